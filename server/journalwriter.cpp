#include "server/journalwriter.h"

#include "server/boards.h"
#include "server/database.h"
#include "server/log.h"
#include "server/metrics.h"

// The writer thread's connection, opened on first use on that thread.
class JournalWriter::Desk {
public:
    explicit Desk(const ServerConfig& cfg) : m_cfg(cfg) {}

    bool write(const QVector<JournalEntry>& entries) {
        if (!m_boards) {
            QString error;
            if (!m_db.open(m_cfg, &error)) {
                logLine(QStringLiteral("journal: cannot open the database: %1").arg(error));
                return false;
            }
            m_boards = std::make_unique<Boards>(m_db, m_cfg, m_metrics);
        }
        return m_boards->appendJournal(entries);
    }

private:
    const ServerConfig& m_cfg;
    Database m_db;
    // Journal appends record no save metrics; this one only satisfies the constructor.
    Metrics m_metrics;
    std::unique_ptr<Boards> m_boards;
};

JournalWriter::JournalWriter(const ServerConfig& cfg, QObject* parent)
    : QObject(parent), m_desk(std::make_shared<Desk>(cfg)) {
    // One thread, kept for good, so appends stay in order on one connection.
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);
    m_offload = Offload(this, &m_pool);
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
