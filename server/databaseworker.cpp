/*
 * Runs storage jobs on one thread that holds its own database connection. post() queues a job to
 * an object living on that thread, and Session::run() there opens the connection if needed and
 * passes the job both stores or two nulls. The queued lambdas share ownership of the session.
 * close() goes through the same queue but blocks its caller.
 */
#include "server/databaseworker.h"

#include "server/accounts.h"
#include "server/boards.h"
#include "server/database.h"
#include "server/log.h"
#include "server/metrics.h"

// The thread's connection and the stores over it.
class DatabaseWorker::Session {
public:
    Session(const ServerConfig& cfg, const QString& role) : m_cfg(cfg), m_role(role) {}

    bool ready() {
        // Set last, so a non-null value means the database and both stores are there.
        if (m_boards)
            return true;
        // Keeps a late job from reopening what close() shut.
        if (m_closed)
            return false;
        QString error;
        m_db = std::make_unique<Database>();
        if (!m_db->open(m_cfg, &error)) {
            logLine(QStringLiteral("%1: cannot open the database: %2").arg(m_role, error));
            // m_closed stays false, so the next job tries again with a fresh Database.
            m_db.reset();
            return false;
        }
        m_accounts = std::make_unique<Accounts>(*m_db, m_cfg);
        m_boards = std::make_unique<Boards>(*m_db, m_cfg, m_metrics);
        return true;
    }
    void run(const std::function<void(Accounts*, Boards*)>& job) {
        if (ready())
            job(m_accounts.get(), m_boards.get());
        else
            job(nullptr, nullptr);
    }
    // The stores go before the database they were built over. A second call finds nothing left to
    // release.
    void close() {
        m_closed = true;
        m_boards.reset();
        m_accounts.reset();
        m_db.reset();
    }

private:
    // Held by reference and read at each attempt to open, so the configuration must outlive the
    // worker.
    const ServerConfig& m_cfg;
    const QString m_role;
    bool m_closed = false;
    std::unique_ptr<Database> m_db;
    // Not shared across threads: a caller that times a board write records the time itself.
    Metrics m_metrics;
    std::unique_ptr<Accounts> m_accounts;
    std::unique_ptr<Boards> m_boards;
};

DatabaseWorker::DatabaseWorker(const ServerConfig& cfg, QObject* context, const QString& role,
                               QThread::Priority priority)
    : m_context(context), m_inbox(std::make_unique<QObject>()),
      m_session(std::make_shared<Session>(cfg, role)) {
    m_thread.setObjectName(role);
    m_inbox->moveToThread(&m_thread);
    m_thread.start(priority);
}

DatabaseWorker::~DatabaseWorker() {
    // Needs the thread's event loop still running, so it comes before quit().
    close();
    m_thread.quit();
    m_thread.wait();
}

void DatabaseWorker::post(std::function<void(Accounts*, Boards*)> job) {
    QMetaObject::invokeMethod(
        m_inbox.get(), [session = m_session, job = std::move(job)] { session->run(job); },
        Qt::QueuedConnection);
}

// Calling this from a job would deadlock: the blocking call would wait for its own thread.
void DatabaseWorker::close() {
    // Queued behind every job handed in before; the connection is closed on the thread that
    // opened it.
    QMetaObject::invokeMethod(
        m_inbox.get(), [session = m_session] { session->close(); }, Qt::BlockingQueuedConnection);
}
