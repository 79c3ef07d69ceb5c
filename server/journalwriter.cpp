/*
 * Turns each board operation into a pair of functions for the worker: one calls Boards on the
 * worker's thread, the other passes the result to the caller's `done` on this object's thread.
 * Without a connection the first returns an empty optional or false, so callers handle that like a
 * failed operation.
 */
#include "server/journalwriter.h"

#include "server/boards.h"

#include <QElapsedTimer>

#include <utility>

JournalWriter::JournalWriter(const ServerConfig& cfg, QObject* parent)
    : QObject(parent), m_worker(cfg, this, QStringLiteral("journal")) {}

JournalWriter::~JournalWriter() {
    // Callbacks still queued to this object when it is destroyed are discarded by Qt, so their
    // `done` does not run.
    close();
}

void JournalWriter::append(const QVector<JournalEntry>& entries, AppendDone done) {
    m_worker.run(
        [entries](Accounts*, Boards* boards) {
            // An empty optional means failure, while an empty set means that no board was fenced.
            return boards ? boards->appendJournal(entries) : std::optional<QSet<QString>>();
        },
        [done = std::move(done)](const std::optional<QSet<QString>>& fenced) { done(fenced); });
}

void JournalWriter::saveBoard(const QString& boardId, const StoredBoard& board,
                              std::function<void(const std::optional<ContentsWritten>&, double)> done) {
    m_worker.run(
        [boardId, board](Accounts*, Boards* boards) {
            // Started inside the job, so time spent waiting in the queue is not counted.
            // 250,000,000 ns is reported as 0.25.
            QElapsedTimer timer;
            timer.start();
            const std::optional<ContentsWritten> saved =
                boards ? boards->saveLive(boardId, board) : std::nullopt;
            return std::make_pair(saved, static_cast<double>(timer.nsecsElapsed()) / 1e9);
        },
        [done = std::move(done)](const std::pair<std::optional<ContentsWritten>, double>& result) {
            done(result.first, result.second);
        });
}

void JournalWriter::saveSummary(const QString& boardId, int elementCount, qint64 epoch,
                                std::function<void(bool)> done) {
    m_worker.run(
        [boardId, elementCount, epoch](Accounts*, Boards* boards) {
            return boards && boards->saveSummary(boardId, elementCount, epoch);
        },
        [done = std::move(done)](bool saved) { done(saved); });
}

void JournalWriter::loadBoard(const QString& boardId,
                              std::function<void(const std::optional<StoredBoard>&)> done) {
    m_worker.run(
        [boardId](Accounts*, Boards* boards) { return boards ? boards->loadBoard(boardId) : std::nullopt; },
        [done = std::move(done)](const std::optional<StoredBoard>& board) { done(board); });
}

void JournalWriter::close() {
    m_worker.close();
}
