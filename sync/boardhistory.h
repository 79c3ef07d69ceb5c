#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QVector>

// What a board looked like at its recent revisions, element by element, so that a save made from
// an older copy can be applied as just what its author changed. For every element id it keeps a
// hash of the element's content after each change, with the revision of the change; a revision
// older than the window kept (or than the moment the board was first seen) is unknown. The window
// is bounded by a count of revisions and by a byte budget: past the budget the oldest revisions
// are forgotten until half of it is free, and a board whose newest state alone takes more than
// half of it is known at its newest revision only.
class BoardHistory {
public:
    // The board as it stands at `revision`; revisions back to `keep` before the newest are known,
    // as far as `budgetBytes` allows.
    BoardHistory(qint64 revision, const QJsonArray& elements, qint64 keep, qint64 budgetBytes);

    qint64 revision() const { return current; }
    // Whether the content at `rev` can be told.
    bool knows(qint64 rev) const { return rev >= floor && rev <= current; }
    // An estimate of the memory held, which the budget bounds.
    qint64 bytesUsed() const { return bytes; }

    // One element at revision `rev` (not older than revision()): its new content, or undefined
    // when it was deleted. Call advance(rev) once all of the revision's changes are recorded.
    void record(qint64 rev, const QString& id, const QJsonValue& element);
    void advance(qint64 rev);
    // The whole board became `elements` at `rev` (a save or a restore).
    void recordBoard(qint64 rev, const QJsonArray& elements);

    // The content hash of element `id` at known revision `rev`; 0 when it did not exist then.
    quint64 hashAt(const QString& id, qint64 rev) const;
    // Every id that existed at known revision `rev`.
    QVector<QString> idsAt(qint64 rev) const;

    // The hash recorded for an element's content; never 0.
    static quint64 contentHash(const QJsonValue& element);

private:
    struct Change {
        qint64 rev = 0;
        quint64 hash = 0;
    };
    // Drops the changes no known revision needs: all but the last one at or before the floor.
    void prune(QVector<Change>& changes);
    // Records every element of `elements` at the current revision, which becomes the floor.
    void start(const QJsonArray& elements);
    // Raises the floor, or forgets every change, until the budget holds.
    void fitBudget();
    // Keeps only the newest revision, without content: a save onto it replaces, it never merges.
    void forgetAll();

    qint64 current = 0;
    qint64 floor = 0;
    qint64 keep = 0;
    qint64 budget = 0;
    qint64 bytes = 0;
    // Only the newest revision is known, and no element's content.
    bool bare = false;
    QHash<QString, QVector<Change>> changes;
};

// A save made from the board at revision `base` applied onto the board as it stands: `saved`'s
// elements that differ from their content at `base` (created or changed by the saver), and the
// deletion of elements that existed at `base` but are missing from `saved`, replace what the
// board holds now; everything else the board holds now stays. The saver's change counts as the
// later write where both sides changed an element. The result is in the order key's sequence.
QJsonArray mergeSave(const QJsonArray& now, const QJsonArray& saved, const BoardHistory& history,
                     qint64 base);

// The histories of the boards the service has seen lately, so that memory stays bounded.
class BoardHistories {
public:
    explicit BoardHistories(int boardLimit = 256, qint64 revisionsKept = 5000,
                            qint64 bytesPerBoard = 16 * 1024 * 1024)
        : maxBoards(boardLimit), keepRevisions(revisionsKept), budgetBytes(bytesPerBoard) {}
    void setBytesPerBoard(qint64 bytes) { budgetBytes = bytes; }

    // The history of `boardId` when it is at `revision`; null otherwise.
    BoardHistory* at(const QString& boardId, qint64 revision);
    // The history of `boardId` at `revision` holding `elements`, started afresh unless it is
    // already at that revision.
    BoardHistory& sync(const QString& boardId, qint64 revision, const QJsonArray& elements);
    void forget(const QString& boardId) { boards.remove(boardId); }

private:
    struct Entry {
        BoardHistory history;
        quint64 used = 0;
    };
    int maxBoards;
    qint64 keepRevisions;
    qint64 budgetBytes;
    quint64 clock = 0;
    QHash<QString, Entry> boards;
};
