#pragma once

#include "sync/versionrule.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

#include <deque>

// A live board's elements in paint order plus the version of every element id the board has
// held, whether the element exists now or was deleted (an id is either, never both, so one table
// serves as the clients' versions and tombstones alike). Deleting an id the board never held
// leaves no record, so that memory follows what the board held, not what anybody sent.
class MergedBoard {
public:
    explicit MergedBoard(const QJsonArray& elements = QJsonArray());

    // Applies one "ops" array entry by entry, skipping refused entries (opAcceptable); true when
    // the element list changed. The entries that changed it go to `applied`. Linear in the batch's
    // size, unless the batch moved an element out of the order key's sequence, which sorts the list.
    bool applyOps(const QJsonArray& ops, QJsonArray* applied = nullptr);
    // Replaces the element list (a whole-board save or a restore). Known versions are kept, so
    // operations older than ones already applied still lose.
    void replaceElements(const QJsonArray& elements);

    QJsonArray elements() const;
    int elementCount() const { return int(cells.size()) - holes; }
    // The first element of an id; undefined when the board holds none.
    QJsonValue elementOf(const QString& id) const;
    ElementVersion versionOf(const QString& id) const { return versions.value(id); }
    // The highest version of any operation seen, applied or not, as the clients count theirs.
    qint64 highestVersion() const { return highest; }
    // [id, v, "a"] for every current element written by an operation since the board went live.
    QJsonArray versionTable() const;
    // Ids with a version record.
    int versionRecords() const { return int(versions.size()); }
    // Every version record, tombstones included, and the highest version, for storage:
    // {"seq": n, "records": [[id, v, "a"], …]}. restoreVersions() takes it back, so an operation
    // resent after a restart still loses against what was applied before it.
    QJsonObject versionState() const;
    void restoreVersions(const QJsonObject& state);

private:
    bool applyOne(const QJsonObject& op);
    // Whether `el`, appended now, would follow the last element in the order key's sequence.
    bool followsLast(const QJsonObject& el);
    int indexOf(const QString& id) const { return firstIndex.value(id, -1); }
    void rebuildIndex();
    void compact();

    // Paint order with holes: a deleted element leaves an empty cell until the next compaction,
    // so clearing a large board one operation at a time stays linear.
    QVector<QJsonValue> cells;
    QVector<bool> alive;
    int holes = 0;
    // Set by an operation that may have put an element out of the order key's sequence.
    bool orderMoved = false;
    QHash<QString, ElementVersion> versions;
    qint64 highest = 0;
    // First live cell of every id, and the later cells of an id the board holds more than once
    // (in ascending order), so deleting a repeated id uncovers the next cell without a scan.
    QHash<QString, int> firstIndex;
    QHash<QString, std::deque<int>> laterCells;
};
