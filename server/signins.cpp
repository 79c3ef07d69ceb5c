#include "server/signins.h"

#include "server/config.h"
#include "server/database.h"
#include "server/log.h"
#include "server/workers.h"

#include <QDateTime>
#include <QPair>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <utility>

namespace {

// One sign-in thread's connection, opened there on first use and used from that thread only.
class SignInDesk {
public:
    SignInDesk(const ServerConfig& cfg, std::shared_ptr<SignInLimits> limits)
        : m_cfg(cfg), m_limits(std::move(limits)) {}

    Accounts::SignIn signIn(const QString& email, const QString& password, const QString& address,
                            QString* token) {
        if (!m_accounts) {
            QString error;
            m_db = std::make_unique<Database>();
            if (!m_db->open(m_cfg, &error)) {
                logLine(QStringLiteral("sign-in: cannot open the database: %1").arg(error));
                m_db.reset();
                return Accounts::SignIn::Failed;
            }
            m_accounts = std::make_unique<Accounts>(*m_db, m_cfg);
        }
        return m_accounts->signIn(email, password, address, *m_limits, token);
    }

    void close() {
        m_accounts.reset();
        m_db.reset();
    }

private:
    const ServerConfig& m_cfg;
    std::shared_ptr<SignInLimits> m_limits;
    std::unique_ptr<Database> m_db;
    std::unique_ptr<Accounts> m_accounts;
};

} // namespace

struct SignIns::Lane {
    QThreadPool pool;
    std::shared_ptr<SignInDesk> desk;
    Offload offload;
    // Sign-ins handed to this thread and not answered yet, the one being worked on included.
    int outstanding = 0;
};

SignIns::SignIns(const ServerConfig& cfg, QObject* context)
    : m_cfg(cfg),
      m_limits(std::make_shared<SignInLimits>(cfg.loginAttemptsPerAccount, cfg.loginAttemptsPerAddress,
                                              cfg.loginWindowSeconds * 1000LL)) {
    const int threads = std::max(1, QThread::idealThreadCount() - 1);
    for (int i = 0; i < threads; ++i) {
        auto lane = std::make_unique<Lane>();
        // Kept for good, so the thread keeps its connection.
        lane->pool.setMaxThreadCount(1);
        lane->pool.setExpiryTimeout(-1);
        lane->pool.setThreadPriority(QThread::LowPriority);
        lane->desk = std::make_shared<SignInDesk>(cfg, m_limits);
        lane->offload = Offload(context, &lane->pool);
        m_lanes.push_back(std::move(lane));
    }
}

SignIns::~SignIns() {
    close();
}

bool SignIns::start(const QString& email, const QString& password, const QString& address, Done done) {
    if (m_closed) {
        done(Accounts::SignIn::Failed, QString());
        return true;
    }
    Lane* lane = nullptr;
    int waiting = 0;
    for (const auto& candidate : m_lanes) {
        waiting += std::max(0, candidate->outstanding - 1);
        if (!lane || candidate->outstanding < lane->outstanding)
            lane = candidate.get();
    }
    if (lane->outstanding > 0 && waiting >= m_cfg.signInQueue)
        return false;
    ++lane->outstanding;
    lane->offload.run(
        [desk = lane->desk, email, password, address] {
            QString token;
            const Accounts::SignIn outcome = desk->signIn(email, password, address, &token);
            return qMakePair(outcome, token);
        },
        [lane, done = std::move(done)](const QPair<Accounts::SignIn, QString>& result) {
            --lane->outstanding;
            done(result.first, result.second);
        });
    return true;
}

void SignIns::housekeeping() {
    m_limits->sweep(QDateTime::currentMSecsSinceEpoch());
}

void SignIns::close() {
    if (m_closed)
        return;
    m_closed = true;
    for (const auto& lane : m_lanes) {
        lane->pool.start([desk = lane->desk] { desk->close(); });
        lane->pool.waitForDone();
    }
}
