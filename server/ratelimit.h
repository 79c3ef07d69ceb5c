#pragma once

#include <QHash>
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
