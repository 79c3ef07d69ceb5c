/*
 * Merges in two passes. The first walks the local board in its order and decides for each element
 * whether the local or the live state stands; the second appends live elements that are new to
 * both the base and the local board. `synced` starts as the base and moves on only for ids that
 * follow the live copy.
 */
#include "sync/threeway.h"

#include "sync/livemessages.h"
#include "sync/versionrule.h"

#include <QJsonObject>

ThreeWayResult mergeThreeWay(const QHash<QString, QString>& base, const QJsonArray& local,
                             const QJsonArray& remote, const QSet<QString>& keepLocal) {
    QHash<QString, QJsonObject> remoteById;
    for (const QJsonValue& v : remote) {
        const QJsonObject el = v.toObject();
        const QString id = el.value(QLatin1String("id")).toString();
        // When the live copy repeats an id, its first element counts.
        if (!remoteById.contains(id))
            remoteById.insert(id, el);
    }

    ThreeWayResult out;
    out.synced = base;
    QSet<QString> localIds;
    for (const QJsonValue& v : local) {
        const QJsonObject el = v.toObject();
        const QString id = el.value(QLatin1String("id")).toString();
        const bool repeated = localIds.contains(id);
        localIds.insert(id);
        const auto baseIt = base.constFind(id);
        // Comparing text works because QJsonObject keeps its keys sorted; the base must hold
        // compactText() output as well.
        const bool editedHere = baseIt == base.constEnd() || baseIt.value() != compactText(el);
        // Later local copies of an id stay as they are, so the live element is put in at most
        // once.
        if (repeated || editedHere || keepLocal.contains(id)) {
            out.elements.append(el);
            continue;
        }
        const auto remoteIt = remoteById.constFind(id);
        if (remoteIt == remoteById.constEnd()) {
            // Deleted in the live copy and untouched here.
            out.synced.remove(id);
            out.changed = true;
            continue;
        }
        const QString remoteText = compactText(remoteIt.value());
        if (remoteText != baseIt.value())
            out.changed = true;
        out.elements.append(remoteIt.value());
        out.synced.insert(id, remoteText);
        out.fromRemote.insert(id);
    }

    QSet<QString> appended;
    for (const QJsonValue& v : remote) {
        const QJsonObject el = v.toObject();
        const QString id = el.value(QLatin1String("id")).toString();
        if (localIds.contains(id) || keepLocal.contains(id) || appended.contains(id))
            continue;
        // The id also stays in `synced`, so that a later diff finds the deletion to send.
        if (base.contains(id))
            continue; // deleted here: the deletion is the user's change
        appended.insert(id);
        out.elements.append(el);
        out.synced.insert(id, compactText(el));
        out.fromRemote.insert(id);
        out.changed = true;
    }
    // Deleted on both sides: nothing left to send.
    for (auto it = out.synced.begin(); it != out.synced.end();) {
        if (!localIds.contains(it.key()) && !remoteById.contains(it.key()) && !appended.contains(it.key()))
            it = out.synced.erase(it);
        else
            ++it;
    }
    return out;
}
