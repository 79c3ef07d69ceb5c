/*
 * Spreads sign-ins over a fixed set of database workers and passes each outcome and token to the
 * caller's callback. start() picks a lane and raises its `outstanding`; the continuation lowers it
 * again when the answer is back. The counters have no lock, so start() belongs on the thread of
 * `context`, where the continuations run.
 */
#include "server/signins.h"

#include "server/config.h"
#include "server/databaseworker.h"

#include <QDateTime>
#include <QPair>
#include <QThread>

#include <algorithm>
#include <utility>

struct SignIns::Lane {
    Lane(const ServerConfig& cfg, QObject* context)
        : worker(cfg, context, QStringLiteral("sign-in"), QThread::LowPriority) {}

    DatabaseWorker worker;
    // Sign-ins handed to this thread and not answered yet, the one being worked on included.
    int outstanding = 0;
};

SignIns::SignIns(const ServerConfig& cfg, QObject* context)
    : m_cfg(cfg),
      m_limits(std::make_shared<SignInLimits>(cfg.loginAttemptsPerAccount, cfg.loginAttemptsPerAddress,
                                              cfg.loginWindowSeconds * 1000LL)) {
    // Eight ideal threads give seven lanes; one still gives one lane, so start() can rely on
    // finding one.
    const int threads = std::max(1, QThread::idealThreadCount() - 1);
    for (int i = 0; i < threads; ++i)
        m_lanes.push_back(std::make_unique<Lane>(cfg, context));
}

SignIns::~SignIns() {
    close();
}

bool SignIns::start(const QString& email, const QString& password, const QString& address, Done done) {
    Lane* lane = nullptr;
    int waiting = 0;
    for (const auto& candidate : m_lanes) {
        // One sign-in per lane is being worked on and the rest wait: lanes with 3, 1 and 0
        // outstanding add 2, 0 and 0.
        waiting += std::max(0, candidate->outstanding - 1);
        if (!lane || candidate->outstanding < lane->outstanding)
            lane = candidate.get();
    }
    // An idle lane takes the sign-in whatever the limit, even one of 0.
    if (lane->outstanding > 0 && waiting >= m_cfg.signInQueue)
        return false;
    ++lane->outstanding;
    lane->worker.run(
        [limits = m_limits, email, password, address](Accounts* accounts, Boards*) {
            QString token;
            const Accounts::SignIn outcome = accounts
                                                 ? accounts->signIn(email, password, address, *limits, &token)
                                                 : Accounts::SignIn::Failed;
            return qMakePair(outcome, token);
        },
        [lane, done = std::move(done)](const QPair<Accounts::SignIn, QString>& result) {
            // Lowered before `done`, so that a sign-in started from inside it sees the lane's true
            // load.
            --lane->outstanding;
            done(result.first, result.second);
        });
    return true;
}

void SignIns::housekeeping() {
    m_limits->sweep(QDateTime::currentMSecsSinceEpoch());
}

void SignIns::close() {
    for (const auto& lane : m_lanes)
        lane->worker.close();
}
