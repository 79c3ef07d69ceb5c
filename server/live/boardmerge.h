#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

// The version an element was last written with: a per-client counter and the author's id as
// the tie-break. The service orders concurrent operations exactly as the clients do, so its copy
// of a live board converges with theirs.
struct ElementVersion {
    qint64 v = 0;
    QString a;
};

// Whether an operation (v, a) replaces the stored version: a higher version wins; an equal one
// wins when its author compares greater (case-sensitive, by UTF-16 code units).
bool versionWins(qint64 v, const QString& a, const ElementVersion& stored);

// An operation's "v" as the clients read it: a JSON number truncated to 64 bits, 0 otherwise.
qint64 opVersion(const QJsonValue& v);

// A live board's elements in paint order plus the version of every element id ever written,
// whether the element exists now or was deleted (an id is either, never both, so one table
// serves as the clients' versions and tombstones alike).
class MergedBoard {
public:
    explicit MergedBoard(const QJsonArray& elements = QJsonArray());

    // Applies one "ops" array entry by entry; true when the element list changed.
    bool applyOps(const QJsonArray& ops);
    // Replaces the element list (a whole-board save or a restore). Known versions are kept, so
    // operations older than ones already applied still lose.
    void replaceElements(const QJsonArray& elements);

    QJsonArray elements() const;
    ElementVersion versionOf(const QString& id) const { return versions.value(id); }
    // The highest version of any operation seen, applied or not, as the clients count theirs.
    qint64 highestVersion() const { return highest; }
    // [id, v, "a"] for every current element written by an operation since the board went live.
    QJsonArray versionTable() const;

private:
    bool applyOne(const QJsonObject& op);
    int indexOf(const QString& id);
    void compact();

    // Paint order with holes: a deleted element leaves an empty cell until the next compaction,
    // so clearing a large board one operation at a time stays linear.
    QVector<QJsonValue> cells;
    QVector<bool> alive;
    int holes = 0;
    QHash<QString, ElementVersion> versions;
    qint64 highest = 0;
    // First live cell of every id; rebuilt when a change could move which cell is first.
    QHash<QString, int> firstIndex;
    bool indexStale = true;
    bool repeatedIds = false;
};
