/*
 * Applies live operations to a copy of a board and keeps a version per id, so that an older write
 * arriving late loses. Elements sit in `cells` in board order. A delete leaves a hole marked in
 * `alive`, which keeps the other indexes in `firstIndex` and `laterCells` valid until compact()
 * closes the gaps. applyOps() feeds operations one by one to applyOne() and sorts at most once,
 * after the batch.
 */
#include "sync/boardmerge.h"

#include "model/order.h"
#include "sync/admission.h"
#include "sync/livemessages.h"

#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <limits>

MergedBoard::MergedBoard(const QJsonArray& elements) {
    replaceElements(elements);
}

// Leaves `versions` and `highest` alone, so applyOps() can use it to put a sorted list back
// without losing records.
void MergedBoard::replaceElements(const QJsonArray& elements) {
    cells.clear();
    cells.reserve(elements.size());
    for (const QJsonValue& el : elements)
        cells.append(el);
    alive = QVector<bool>(cells.size(), true);
    holes = 0;
    rebuildIndex();
}

QJsonArray MergedBoard::elements() const {
    QJsonArray out;
    for (int i = 0; i < cells.size(); ++i) {
        if (alive.at(i))
            out.append(cells.at(i));
    }
    return out;
}

// Covers only ids that the board holds; versionState() includes the records of deleted ones.
QJsonArray MergedBoard::versionTable() const {
    QJsonArray table;
    for (int i = 0; i < cells.size(); ++i) {
        if (!alive.at(i))
            continue;
        const QString id = cells.at(i).toObject().value(QLatin1String("id")).toString();
        const auto it = versions.constFind(id);
        if (it != versions.constEnd())
            table.append(QJsonArray{id, double(it->v), it->a});
    }
    return table;
}

void MergedBoard::compact() {
    int to = 0;
    for (int i = 0; i < cells.size(); ++i) {
        // `to` never passes `i`, so no cell is overwritten before it has been moved.
        if (alive.at(i))
            cells[to++] = cells.at(i);
    }
    cells.resize(to);
    alive = QVector<bool>(to, true);
    holes = 0;
    rebuildIndex();
}

void MergedBoard::rebuildIndex() {
    firstIndex.clear();
    laterCells.clear();
    // Going from front to back keeps each list in `laterCells` ascending, so its front is the next
    // cell of that id.
    for (int i = 0; i < cells.size(); ++i) {
        if (!alive.at(i))
            continue;
        const QString id = cells.at(i).toObject().value(QLatin1String("id")).toString();
        const auto first = firstIndex.constFind(id);
        if (first == firstIndex.constEnd())
            firstIndex.insert(id, i);
        else
            laterCells[id].push_back(i);
    }
}

QJsonValue MergedBoard::elementOf(const QString& id) const {
    const int at = indexOf(id);
    return at >= 0 ? cells.at(at) : QJsonValue(QJsonValue::Undefined);
}

QJsonObject MergedBoard::versionState() const {
    // Versions become JSON doubles, which are exact for whole numbers up to 2^53.
    QJsonArray records;
    for (auto it = versions.constBegin(); it != versions.constEnd(); ++it)
        records.append(QJsonArray{it.key(), double(it->v), it->a});
    return QJsonObject{{QLatin1String("seq"), double(highest)}, {QLatin1String("records"), records}};
}

void MergedBoard::restoreVersions(const QJsonObject& state) {
    highest = std::max(highest, truncatedInt64(state.value(QLatin1String("seq"))));
    // A restored record replaces the one held for its id without comparing versions. An entry that
    // is no array yields an empty id and is skipped.
    for (const QJsonValue& entry : state.value(QLatin1String("records")).toArray()) {
        const QJsonArray record = entry.toArray();
        const QString id = record.at(0).toString();
        if (!id.isEmpty())
            versions.insert(id, ElementVersion{truncatedInt64(record.at(1)), record.at(2).toString()});
    }
}

bool MergedBoard::applyOps(const QJsonArray& ops, QJsonArray* applied) {
    bool changed = false;
    for (const QJsonValue& entry : ops) {
        if (applyOne(entry.toObject())) {
            changed = true;
            if (applied)
                applied->append(entry);
        }
    }
    // Sorting waits for the end of the batch, so many moved elements cost one sort and one index
    // rebuild.
    if (orderMoved) {
        orderMoved = false;
        QJsonArray list = elements();
        if (sortByOrder(list))
            replaceElements(list);
    }
    return changed;
}

bool MergedBoard::followsLast(const QJsonObject& el) {
    // Holes at the end are dropped on the way, so each is passed over once.
    int last = int(cells.size()) - 1;
    while (last >= 0 && !alive.at(last))
        --last;
    // With 10 cells and the last live one at index 6, three holes go. No index entry points at a
    // hole, so the maps need no update.
    if (last + 1 < cells.size()) {
        holes -= int(cells.size()) - (last + 1);
        cells.resize(last + 1);
        alive.resize(last + 1);
    }
    // An element that ties with the last one may follow it; only one that must come before it
    // calls for a sort.
    return last < 0 || !orderPrecedes(el, cells.at(last).toObject());
}

bool MergedBoard::applyOne(const QJsonObject& entry) {
    if (!opAcceptable(entry))
        return false;
    const LiveOp op = readOp(entry);
    // Raised even by an operation that loses below.
    highest = std::max(highest, op.v);
    const QString& id = op.id;
    const auto known = versions.constFind(id);
    const OpAdmission admission =
        admitOp(op, known == versions.constEnd() ? nullptr : &known.value(), AbsentDelete::RecordIfKnown);
    const int at = indexOf(id);
    // Done before the return for an absent element: deleting an id that has a record but no
    // element still moves its tombstone on, though the board does not change. `known` is not used
    // after this, as the insertion may invalidate it.
    if (admission.records(at >= 0))
        versions.insert(id, ElementVersion{op.v, op.a});
    if (admission.effect == OpAdmission::Effect::Upsert) {
        if (at >= 0) {
            // Only a different `z` can move an element that is already placed; other changes stay
            // in their cell.
            if (cells.at(at).toObject().value(QLatin1String("z")) != op.el.value(QLatin1String("z")))
                orderMoved = true;
            cells[at] = op.el;
        } else {
            if (!followsLast(op.el))
                orderMoved = true;
            cells.append(op.el);
            alive.append(true);
            firstIndex.insert(id, int(cells.size()) - 1);
        }
        return true;
    }
    if (admission.effect != OpAdmission::Effect::Delete || at < 0)
        return false;
    alive[at] = false;
    // Releases the content at once; the hole itself is marked by `alive`.
    cells[at] = QJsonValue();
    ++holes;
    const auto later = laterCells.find(id);
    if (later == laterCells.end()) {
        firstIndex.remove(id);
    } else {
        // With a repeated id, the next cell becomes the first one.
        firstIndex.insert(id, later->front());
        later->pop_front();
        if (later->empty())
            laterCells.erase(later);
    }
    // Rebuilding costs a pass over the whole board, so it waits for more than 64 holes that are
    // also over half of the cells: 101 of 200 compact, 100 do not.
    if (holes > 64 && holes > cells.size() / 2)
        compact();
    return true;
}
