#pragma once

#include "server/boardstore.h"
#include "server/databaseworker.h"

#include <QObject>
#include <QSet>

#include <functional>
#include <optional>
#include <utility>

struct ServerConfig;

// Appends live batches to the operations journal, writes live boards into their rows and reads
// them when they go live, on a database worker of its own, so that a commit's wait for the disk
// never holds up the relay. The REST routes that read or write a board row do their storage work
// here too (run()), so that they stay in order with the live writes. Work is done in the order it
// was handed in.
class JournalWriter : public QObject {
    Q_OBJECT
public:
    explicit JournalWriter(const ServerConfig& cfg, QObject* parent = nullptr);
    ~JournalWriter() override;

    // Receives the boards whose entries were not written because another node owns them now, or
    // nothing when the write failed.
    using AppendDone = std::function<void(const std::optional<QSet<QString>>& fenced)>;
    // Writes `entries` in one transaction (Boards::appendJournal), then calls `done` on this
    // object's thread. Appends are written in the order they were made.
    void append(const QVector<JournalEntry>& entries, AppendDone done);
    // Writes a live board's contents (BoardStore::saveLive), then calls `done` with what was
    // written (nothing when the write failed) and the seconds it took, on this object's thread.
    void saveBoard(const QString& boardId, const StoredBoard& board,
                   std::function<void(const std::optional<ContentsWritten>&, double)> done);
    // Writes a live board's list entry (BoardStore::saveSummary), then calls `done` with whether it
    // was written, on this object's thread.
    void saveSummary(const QString& boardId, int elementCount, qint64 epoch, std::function<void(bool)> done);
    // Reads a board for its live session (BoardStore::loadBoard, which applies its pending journal
    // rows first), after every write handed in before; `done` gets it, or nothing when storage
    // cannot give it, on this object's thread.
    void loadBoard(const QString& boardId, std::function<void(const std::optional<StoredBoard>&)> done);
    // `then(work(accounts, boards))`: `work` on the writer's thread after everything handed in
    // before it, `then` on this object's thread. Both pointers are null when there is no
    // connection (it could not be opened, or it was closed).
    template <typename Work, typename Then> void run(Work work, Then then) {
        m_worker.run(std::move(work), std::move(then));
    }
    // Waits until every append made so far has been written and closes the connection; later
    // appends are refused.
    void close();

private:
    DatabaseWorker m_worker;
};
