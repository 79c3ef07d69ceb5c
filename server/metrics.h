#pragma once

#include <QString>
#include <QVector>

// Counters behind /metrics. The service runs on one event loop, so plain integers suffice.
class Metrics {
public:
    void requestServed() { ++m_requests; }
    void socketOpened() { ++m_openSockets; }
    void socketClosed() { --m_openSockets; }
    void setLiveBoards(int n) { m_liveBoards = n; }
    void messagesRelayed(qint64 n) { m_relayed += n; }
    // One board write, in seconds.
    void saveObserved(double seconds);

    qint64 requests() const { return m_requests; }
    qint64 openSockets() const { return m_openSockets; }
    int liveBoards() const { return m_liveBoards; }
    qint64 relayed() const { return m_relayed; }

    // The Prometheus text exposition of every counter.
    QString render() const;

private:
    qint64 m_requests = 0;
    qint64 m_openSockets = 0;
    int m_liveBoards = 0;
    qint64 m_relayed = 0;
    QVector<qint64> m_saveBuckets = QVector<qint64>(kSaveBounds.size(), 0);
    qint64 m_saveCount = 0;
    double m_saveSum = 0;
    static const QVector<double> kSaveBounds;
};
