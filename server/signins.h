#pragma once

#include "server/accounts.h"
#include "server/ratelimit.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QObject;
struct ServerConfig;

// Sign-ins away from the thread that relays live messages: each takes tens of milliseconds of
// argon2id and a database write. They run on up to one database worker per spare core, each
// with a connection of its own; the limits per account and per address are shared by all.
// Past `sign_in_queue` sign-ins waiting for a thread, more are turned away at once.
class SignIns {
public:
    using Done = std::function<void(Accounts::SignIn outcome, const QString& token)>;

    // Results come back on the thread of `context`, which must outlive this object.
    SignIns(const ServerConfig& cfg, QObject* context);
    ~SignIns();
    SignIns(const SignIns&) = delete;
    SignIns& operator=(const SignIns&) = delete;

    // Starts a sign-in on the least busy thread; `done` gets its outcome. False, and `done` is
    // never called, when the queue is full.
    bool start(const QString& email, const QString& password, const QString& address, Done done);
    // Forgets old rate-limit entries.
    void housekeeping();
    // Waits for every sign-in handed in so far and closes every thread's connection on that
    // thread; later sign-ins fail.
    void close();

private:
    struct Lane;
    const ServerConfig& m_cfg;
    std::shared_ptr<SignInLimits> m_limits;
    std::vector<std::unique_ptr<Lane>> m_lanes;
};
