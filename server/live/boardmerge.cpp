/*
 * Keeps a live board's element list up to date by replaying operations, with the last write
 * winning for each element id. A batch goes through applyOps to applyOne, which compares versions
 * first, then finds the cell through indexOf and overwrites, appends or blanks it. Deleted cells
 * stay as holes until compact closes them. Whatever moves cells or may change which one is first
 * for an id marks the index stale, and the next indexOf rebuilds it.
 */
#include "server/live/boardmerge.h"

#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <limits>

bool versionWins(qint64 v, const QString& a, const ElementVersion& stored) {
    if (v != stored.v)
        return v > stored.v;
    return QString::compare(a, stored.a, Qt::CaseSensitive) > 0;
}

qint64 opVersion(const QJsonValue& v) {
    if (!v.isDouble())
        return 0;
    // Rounds toward zero, so 3.9 counts as 3 and -3.9 as -3.
    const double d = std::trunc(v.toDouble());
    // Casting an out-of-range double is undefined; saturate instead.
    if (d >= 9.2233720368547758e18)
        return std::numeric_limits<qint64>::max();
    if (d <= -9.2233720368547758e18)
        return std::numeric_limits<qint64>::min();
    return qint64(d);
}

MergedBoard::MergedBoard(const QJsonArray& elements) {
    replaceElements(elements);
}

void MergedBoard::replaceElements(const QJsonArray& elements) {
    cells.clear();
    cells.reserve(elements.size());
    for (const QJsonValue& el : elements)
        cells.append(el);
    alive = QVector<bool>(cells.size(), true);
    holes = 0;
    indexStale = true;
}

QJsonArray MergedBoard::elements() const {
    QJsonArray out;
    for (int i = 0; i < cells.size(); ++i) {
        if (alive.at(i))
            out.append(cells.at(i));
    }
    return out;
}

QJsonArray MergedBoard::versionTable() const {
    QJsonArray table;
    for (int i = 0; i < cells.size(); ++i) {
        if (!alive.at(i))
            continue;
        // Elements never written by an operation get no row, and a repeated id gets one row per
        // live cell.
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
        // The target never passes the cell being read, so moving in place loses nothing: with cell
        // 1 of three dead, cell 2 moves to 1.
        if (alive.at(i))
            cells[to++] = cells.at(i);
    }
    cells.resize(to);
    alive = QVector<bool>(to, true);
    holes = 0;
    indexStale = true;
}

int MergedBoard::indexOf(const QString& id) {
    if (indexStale) {
        firstIndex.clear();
        int count = 0;
        // Walking backwards leaves the first cell of a repeated id in the table.
        for (int i = int(cells.size()) - 1; i >= 0; --i) {
            if (!alive.at(i))
                continue;
            firstIndex.insert(cells.at(i).toObject().value(QLatin1String("id")).toString(), i);
            ++count;
        }
        // Ids a, b, a give three live cells but two keys, so an id is repeated.
        repeatedIds = firstIndex.size() < count;
        indexStale = false;
    }
    return firstIndex.value(id, -1);
}

bool MergedBoard::applyOps(const QJsonArray& ops) {
    bool changed = false;
    // The call stands left of the "or", so later entries still run after one has changed the
    // board.
    for (const QJsonValue& entry : ops)
        changed = applyOne(entry.toObject()) || changed;
    return changed;
}

bool MergedBoard::applyOne(const QJsonObject& op) {
    const QString id = op.value(QLatin1String("id")).toString();
    if (id.isEmpty()) {
        highest = std::max(highest, opVersion(op.value(QLatin1String("v"))));
        return false;
    }
    const qint64 v = opVersion(op.value(QLatin1String("v")));
    highest = std::max(highest, v);
    const QString a = op.value(QLatin1String("a")).toString();
    // An id not yet written compares against version 0 with an empty author.
    if (!versionWins(v, a, versions.value(id)))
        return false;
    const QString o = op.value(QLatin1String("o")).toString();
    if (o == QLatin1String("u")) {
        const QJsonValue el = op.value(QLatin1String("el"));
        // Refused before the version is stored, so a valid operation with the same version can
        // still win.
        if (!el.isObject())
            return false;
        versions.insert(id, ElementVersion{v, a});
        const int at = indexOf(id);
        if (at >= 0) {
            cells[at] = el;
        } else {
            cells.append(el);
            alive.append(true);
        }
        // The element put in place may carry another id than the operation names.
        if (el.toObject().value(QLatin1String("id")).toString() != id)
            indexStale = true;
        else if (at < 0)
            firstIndex.insert(id, int(cells.size()) - 1);
        return true;
    }
    if (o == QLatin1String("d")) {
        // Recorded even when no such element exists, so an older write arriving late cannot bring
        // it back.
        versions.insert(id, ElementVersion{v, a});
        const int at = indexOf(id);
        if (at < 0)
            return false;
        alive[at] = false;
        cells[at] = QJsonValue();
        ++holes;
        // With a repeated id, a later cell becomes the first one.
        if (repeatedIds)
            indexStale = true;
        else
            firstIndex.remove(id);
        // Of 100 cells, the 65th hole triggers this; of 200, the 101st.
        if (holes > 64 && holes > cells.size() / 2)
            compact();
        return true;
    }
    return false;
}
