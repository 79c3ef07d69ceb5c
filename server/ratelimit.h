#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QVector>

class Database;

// Counts events per key within a sliding time window.
class RateLimiter {
public:
    RateLimiter(int limit, qint64 windowMs) : m_limit(limit), m_windowMs(windowMs) {}

    // True while fewer than the limit of events were recorded for `key` in the window before `nowMs`.
    bool allowed(const QString& key, qint64 nowMs);
    void record(const QString& key, qint64 nowMs);
    void clear(const QString& key) { m_events.remove(key); }
    // Forgets every key whose events have all left the window.
    void sweep(qint64 nowMs);

private:
    void expire(const QString& key, qint64 nowMs);

    int m_limit;
    qint64 m_windowMs;
    QHash<QString, QVector<qint64>> m_events;
};

// The sign-in limits per account and per client address, shared by every sign-in thread. An
// attempt counts against both when it is admitted, before its password is checked, so attempts
// running in parallel cannot pass a limit together; a successful one clears its account's count.
// On PostgreSQL the attempts are counted in the database instead, so that every node serving it
// counts the same attempts; SQLite has one node, which counts in memory.
class SignInLimits {
public:
    SignInLimits(int perAccount, int perAddress, qint64 windowMs)
        : m_perAccount(perAccount, windowMs), m_perAddress(perAddress, windowMs),
          m_limitPerAccount(perAccount), m_limitPerAddress(perAddress), m_windowMs(windowMs) {}

    enum class Admission { Admitted, Limited, Failed };
    // Whether an attempt for `account` from `address` may go ahead now; it is counted when it may.
    // Failed when the database could not be asked: the attempt must not go ahead unchecked.
    Admission admit(Database& db, const QString& account, const QString& address, qint64 nowMs);
    void succeeded(Database& db, const QString& account);
    // Forgets the attempts counted in memory that left the window; the database's are deleted by
    // the accounts' housekeeping.
    void sweep(qint64 nowMs);

private:
    Admission admitShared(Database& db, const QString& account, const QString& address, qint64 nowMs);

    QMutex m_mutex;
    RateLimiter m_perAccount;
    RateLimiter m_perAddress;
    int m_limitPerAccount;
    int m_limitPerAddress;
    qint64 m_windowMs;
};
