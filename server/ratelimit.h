#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QVector>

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
class SignInLimits {
public:
    SignInLimits(int perAccount, int perAddress, qint64 windowMs)
        : m_perAccount(perAccount, windowMs), m_perAddress(perAddress, windowMs) {}

    // Whether an attempt for `account` from `address` may go ahead now; it is counted when it may.
    bool admit(const QString& account, const QString& address, qint64 nowMs);
    void succeeded(const QString& account);
    void sweep(qint64 nowMs);

private:
    QMutex m_mutex;
    RateLimiter m_perAccount;
    RateLimiter m_perAddress;
};
