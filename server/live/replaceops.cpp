#include "server/live/replaceops.h"

#include "sync/livemessages.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

namespace {

QString idOf(const QJsonValue& el) {
    return el.toObject().value(QLatin1String("id")).toString();
}

} // namespace

QJsonArray replacementOps(const QJsonArray& from, const QJsonArray& to, qint64 v, const QString& a) {
    // Operations address the first element of an id, as the participants apply them.
    QHash<QString, QJsonObject> held;
    QStringList heldOrder;
    for (const QJsonValue& el : from) {
        const QString id = idOf(el);
        if (!id.isEmpty() && !held.contains(id)) {
            held.insert(id, el.toObject());
            heldOrder.append(id);
        }
    }
    QHash<QString, int> wanted; // id → position among the distinct ids of `to`
    QStringList wantedOrder;
    for (const QJsonValue& el : to) {
        const QString id = idOf(el);
        if (!id.isEmpty() && !wanted.contains(id)) {
            wanted.insert(id, int(wantedOrder.size()));
            wantedOrder.append(id);
        }
    }

    // Where the participants' list would be after upserts and deletions alone: the kept elements
    // in their old order, then the new ones in the order of `to`.
    QStringList reached;
    for (const QString& id : qAsConst(heldOrder)) {
        if (wanted.contains(id))
            reached.append(id);
    }
    for (const QString& id : qAsConst(wantedOrder)) {
        if (!held.contains(id))
            reached.append(id);
    }
    int firstMisplaced = 0;
    while (firstMisplaced < wantedOrder.size() &&
           reached.at(firstMisplaced) == wantedOrder.at(firstMisplaced))
        ++firstMisplaced;

    QJsonArray ops;
    for (const QString& id : qAsConst(heldOrder)) {
        if (!wanted.contains(id))
            ops.append(deleteOp(id, v + 1, a));
    }
    QSet<QString> emitted;
    for (const QJsonValue& value : to) {
        const QString id = idOf(value);
        if (id.isEmpty() || emitted.contains(id))
            continue;
        emitted.insert(id);
        const QJsonObject el = value.toObject();
        const bool misplaced = wanted.value(id) >= firstMisplaced;
        if (misplaced && held.contains(id))
            ops.append(deleteOp(id, v, a));
        if (misplaced || held.value(id) != el)
            ops.append(upsertOp(id, el, v + 1, a));
    }
    return ops;
}
