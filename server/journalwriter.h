#pragma once

#include "server/boardstore.h"
#include "server/workers.h"

#include <QObject>
#include <QThreadPool>

#include <functional>
#include <memory>

struct ServerConfig;

// Appends live batches to the operations journal, writes live boards into their rows and reads
// them when they go live, on a thread and database connection of its own, so that a commit's wait for the
// disk never holds up the relay. Work is done in the order it was handed in.
class JournalWriter : public QObject {
    Q_OBJECT
public:
    explicit JournalWriter(const ServerConfig& cfg, QObject* parent = nullptr);
    ~JournalWriter() override;

    // Writes `entries` in one transaction, then calls `done` with whether they were written, on
    // this object's thread. Appends are written in the order they were made.
    void append(const QVector<JournalEntry>& entries, std::function<void(bool)> done);
    // Writes a live board into its row (BoardStore::saveLive), then calls `done` with whether it
    // was written and the seconds the write took, on this object's thread.
    void saveBoard(const QString& boardId, const StoredBoard& board, std::function<void(bool, double)> done);
    // Reads a board for its live session (BoardStore::loadBoard, which applies its pending journal
    // rows first), after every write handed in before; `done` gets it, or nothing when storage
    // cannot give it, on this object's thread.
    void loadBoard(const QString& boardId, std::function<void(const std::optional<StoredBoard>&)> done);
    // Waits until every append made so far has been written and closes the connection; later
    // appends are refused.
    void close();

private:
    class Desk;
    std::shared_ptr<Desk> m_desk;
    QThreadPool m_pool;
    Offload m_offload;
};
