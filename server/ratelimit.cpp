#include "server/ratelimit.h"

#include <QStringList>

#include <algorithm>

void RateLimiter::expire(const QString& key, qint64 nowMs) {
    auto it = m_events.find(key);
    if (it == m_events.end())
        return;
    QVector<qint64>& times = it.value();
    const auto firstLive =
        std::find_if(times.begin(), times.end(), [&](qint64 t) { return t > nowMs - m_windowMs; });
    times.erase(times.begin(), firstLive);
    if (times.isEmpty())
        m_events.erase(it);
}

bool RateLimiter::allowed(const QString& key, qint64 nowMs) {
    expire(key, nowMs);
    return m_events.value(key).size() < m_limit;
}

void RateLimiter::record(const QString& key, qint64 nowMs) {
    expire(key, nowMs);
    m_events[key].append(nowMs);
}

void RateLimiter::sweep(qint64 nowMs) {
    const QStringList keys = m_events.keys();
    for (const QString& key : keys)
        expire(key, nowMs);
}

bool SignInLimits::admit(const QString& account, const QString& address, qint64 nowMs) {
    const QMutexLocker lock(&m_mutex);
    if (!m_perAddress.allowed(address, nowMs) || !m_perAccount.allowed(account, nowMs))
        return false;
    m_perAddress.record(address, nowMs);
    m_perAccount.record(account, nowMs);
    return true;
}

void SignInLimits::succeeded(const QString& account) {
    const QMutexLocker lock(&m_mutex);
    m_perAccount.clear(account);
}

void SignInLimits::sweep(qint64 nowMs) {
    const QMutexLocker lock(&m_mutex);
    m_perAccount.sweep(nowMs);
    m_perAddress.sweep(nowMs);
}
