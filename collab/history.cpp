/*
 * Builds and replays edits as before/after pairs of whole JSON elements. diffElements derives a
 * step from two full boards, recordChanges from a running record and the positions of selected
 * ids, and applyHistoryStep walks a step in either direction. Since absence is an empty object
 * throughout, additions, edits and removals all go through the same comparisons.
 */
#include "collab/history.h"

#include "model/order.h"

namespace {

QString idOf(const QJsonValue& v) {
    return v.toObject().value(QLatin1String("id")).toString();
}

} // namespace

HistoryStep applyHistoryStep(QJsonArray& elements, const HistoryStep& step, bool undo) {
    QHash<QString, int> at;
    // Walks from the end so that, with duplicate ids, the first position is the one kept.
    for (int i = int(elements.size()) - 1; i >= 0; --i)
        at.insert(idOf(elements.at(i)), i);
    HistoryStep applied;
    QList<int> doomed;
    QSet<int> doomedAt;
    // Elements put back go on in the step's own order, whichever way it is walked.
    QList<QJsonObject> readded;
    // Later changes of one step were made on top of earlier ones: undo walks them backwards.
    for (int k = 0; k < step.size(); ++k) {
        const ElementChange& change = step.at(undo ? step.size() - 1 - k : k);
        const QJsonObject& from = undo ? change.after : change.before;
        const QJsonObject& to = undo ? change.before : change.after;
        const auto found = at.constFind(change.id);
        const bool present =
            found != at.constEnd() && found.value() >= 0 && !doomedAt.contains(found.value());
        const QJsonObject now = present ? elements.at(found.value()).toObject() : QJsonObject();
        // Both are empty when the element is absent as expected, so putting back a removed element
        // passes too.
        if (now != from)
            continue;
        if (to.isEmpty()) {
            // Removal waits until the walk is over, since removing here would shift the positions
            // held in `at`; doomedAt makes later changes of this id see it as absent.
            doomed.append(found.value());
            doomedAt.insert(found.value());
        } else if (present) {
            elements.replace(found.value(), to);
        } else {
            readded.prepend(to);
            at.insert(change.id, -1);
        }
        applied.append(change);
    }
    if (!doomed.isEmpty()) {
        std::sort(doomed.begin(), doomed.end());
        // Highest position first: with 1 and 3 doomed, removing 3 leaves 1 valid.
        for (int k = int(doomed.size()) - 1; k >= 0; --k)
            elements.removeAt(doomed.at(k));
    }
    if (!undo)
        std::reverse(readded.begin(), readded.end());
    for (const QJsonObject& el : qAsConst(readded))
        elements.append(el);
    sortByOrder(elements);
    // An undo collected these newest first; reversing restores the step's order, which a later
    // redo walks forwards.
    if (undo)
        std::reverse(applied.begin(), applied.end());
    return applied;
}

HistoryStep diffElements(const QJsonArray& before, const QJsonArray& after) {
    QHash<QString, QJsonObject> old;
    QStringList oldOrder;
    for (const QJsonValue& v : before) {
        old.insert(idOf(v), v.toObject());
        oldOrder.append(idOf(v));
    }
    HistoryStep step;
    for (const QJsonValue& v : after) {
        const QJsonObject el = v.toObject();
        const QString id = idOf(v);
        // Taking entries out leaves in `old` just the elements missing from `after`, reported
        // below as removals.
        const QJsonObject was = old.take(id);
        if (was != el)
            step.append(ElementChange{id, was, el});
    }
    for (const QString& id : oldOrder) {
        if (old.contains(id))
            step.append(ElementChange{id, old.take(id), QJsonObject()});
    }
    return step;
}

HistoryStep recordChanges(QHash<QString, QJsonObject>& committed, const QJsonArray& elements,
                          const QHash<QString, int>& indexOfIds) {
    HistoryStep step;
    for (auto it = indexOfIds.constBegin(); it != indexOfIds.constEnd(); ++it) {
        // A negative position means the element is gone, which gives an empty `now`.
        const QJsonObject now = it.value() >= 0 ? elements.at(it.value()).toObject() : QJsonObject();
        const QJsonObject before = committed.value(it.key());
        if (now == before)
            continue;
        step.append(ElementChange{it.key(), before, now});
        if (now.isEmpty())
            committed.remove(it.key());
        else
            committed.insert(it.key(), now);
    }
    return step;
}
