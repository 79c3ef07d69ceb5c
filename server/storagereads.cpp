/*
 * Keeps one database connection on a single pool thread and lends it to the reads queued there.
 * The desk opens it when a read first asks, and builds the account and board access on top.
 * Closing is queued like a read, so it comes after those already handed in.
 */
#include "server/storagereads.h"

#include "server/accounts.h"
#include "server/boards.h"
#include "server/database.h"
#include "server/log.h"
#include "server/metrics.h"

class StorageReads::Desk {
public:
    explicit Desk(const ServerConfig& cfg) : m_cfg(cfg) {}

    bool ready() {
        // Set last in this method, so it also stands for an open database and a ready
        // `m_accounts`.
        if (m_boards)
            return true;
        // Without this a read queued after close() would open a new connection.
        if (m_closed)
            return false;
        QString error;
        m_db = std::make_unique<Database>();
        if (!m_db->open(m_cfg, &error)) {
            logLine(QStringLiteral("storage: cannot open the database: %1").arg(error));
            // With nothing left set, the next read tries to open the database again.
            m_db.reset();
            return false;
        }
        m_accounts = std::make_unique<Accounts>(*m_db, m_cfg);
        m_boards = std::make_unique<Boards>(*m_db, m_cfg, m_metrics);
        return true;
    }
    Accounts* accounts() { return ready() ? m_accounts.get() : nullptr; }
    Boards* boards() { return ready() ? m_boards.get() : nullptr; }
    void close() {
        m_closed = true;
        // Both objects were built on `*m_db`, so they go before it.
        m_boards.reset();
        m_accounts.reset();
        m_db.reset();
    }

private:
    const ServerConfig& m_cfg;
    bool m_closed = false;
    std::unique_ptr<Database> m_db;
    // Not shared across threads; these reads write no boards.
    Metrics m_metrics;
    std::unique_ptr<Accounts> m_accounts;
    std::unique_ptr<Boards> m_boards;
};

StorageReads::StorageReads(const ServerConfig& cfg, QObject* context) : m_desk(std::make_shared<Desk>(cfg)) {
    // One thread, kept for good, so it keeps its connection.
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);
    m_offload = Offload(context, &m_pool);
}

StorageReads::~StorageReads() {
    close();
}

Accounts* StorageReads::accounts(Desk& desk) {
    return desk.accounts();
}

Boards* StorageReads::boards(Desk& desk) {
    return desk.boards();
}

void StorageReads::close() {
    // The destructor calls this again after an explicit close().
    if (m_closed)
        return;
    m_closed = true;
    m_pool.start([desk = m_desk] { desk->close(); });
    m_pool.waitForDone();
}
