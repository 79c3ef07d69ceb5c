#include "server/journalwriter.h"

#include "server/accounts.h"
#include "server/boards.h"
#include "server/database.h"
#include "server/log.h"
#include "server/metrics.h"

#include <QElapsedTimer>

#include <utility>

// The writer thread's connection, opened on first use on that thread.
class JournalWriter::Desk {
public:
    explicit Desk(const ServerConfig& cfg) : m_cfg(cfg) {}

    bool write(const QVector<JournalEntry>& entries) { return ready() && m_boards->appendJournal(entries); }
    std::optional<ContentsWritten> save(const QString& boardId, const StoredBoard& board) {
        return ready() ? m_boards->saveLive(boardId, board) : std::nullopt;
    }
    bool saveSummary(const QString& boardId, int elementCount) {
        return ready() && m_boards->saveSummary(boardId, elementCount);
    }

    std::optional<StoredBoard> load(const QString& boardId) {
        return ready() ? m_boards->loadBoard(boardId) : std::nullopt;
    }

    Accounts* accounts() { return ready() ? m_accounts.get() : nullptr; }
    Boards* boards() { return ready() ? m_boards.get() : nullptr; }

private:
    bool ready() {
        if (m_boards)
            return true;
        QString error;
        if (!m_db.open(m_cfg, &error)) {
            logLine(QStringLiteral("journal: cannot open the database: %1").arg(error));
            return false;
        }
        m_boards = std::make_unique<Boards>(m_db, m_cfg, m_metrics);
        m_accounts = std::make_unique<Accounts>(m_db, m_cfg);
        return true;
    }

    const ServerConfig& m_cfg;
    Database m_db;
    // Not shared across threads: the caller records the time of a board write itself.
    Metrics m_metrics;
    std::unique_ptr<Boards> m_boards;
    std::unique_ptr<Accounts> m_accounts;
};

JournalWriter::JournalWriter(const ServerConfig& cfg, QObject* parent)
    : QObject(parent), m_desk(std::make_shared<Desk>(cfg)) {
    // One thread, kept for good, so appends stay in order on one connection.
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);
    m_offload = Offload(this, &m_pool);
}

Accounts* JournalWriter::accounts(Desk& desk) {
    return desk.accounts();
}

Boards* JournalWriter::boards(Desk& desk) {
    return desk.boards();
}

JournalWriter::~JournalWriter() {
    close();
}

void JournalWriter::append(const QVector<JournalEntry>& entries, std::function<void(bool)> done) {
    if (!m_desk) {
        done(false);
        return;
    }
    m_offload.run([desk = m_desk, entries] { return desk->write(entries); },
                  [done = std::move(done)](bool written) { done(written); });
}

void JournalWriter::saveBoard(const QString& boardId, const StoredBoard& board,
                              std::function<void(const std::optional<ContentsWritten>&, double)> done) {
    if (!m_desk) {
        done(std::nullopt, 0);
        return;
    }
    m_offload.run(
        [desk = m_desk, boardId, board] {
            QElapsedTimer timer;
            timer.start();
            const std::optional<ContentsWritten> saved = desk->save(boardId, board);
            return std::make_pair(saved, static_cast<double>(timer.nsecsElapsed()) / 1e9);
        },
        [done = std::move(done)](const std::pair<std::optional<ContentsWritten>, double>& result) {
            done(result.first, result.second);
        });
}

void JournalWriter::saveSummary(const QString& boardId, int elementCount, std::function<void(bool)> done) {
    if (!m_desk) {
        done(false);
        return;
    }
    m_offload.run([desk = m_desk, boardId, elementCount] { return desk->saveSummary(boardId, elementCount); },
                  [done = std::move(done)](bool saved) { done(saved); });
}

void JournalWriter::loadBoard(const QString& boardId,
                              std::function<void(const std::optional<StoredBoard>&)> done) {
    if (!m_desk) {
        done(std::nullopt);
        return;
    }
    m_offload.run([desk = m_desk, boardId] { return desk->load(boardId); },
                  [done = std::move(done)](const std::optional<StoredBoard>& board) { done(board); });
}

void JournalWriter::close() {
    if (!m_desk)
        return;
    // The connection is closed on the thread that opened it.
    m_offload.run(
        [desk = std::move(m_desk)]() mutable {
            desk.reset();
            return true;
        },
        [](bool) {});
    m_pool.waitForDone();
}
