#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class DatabaseWorker;

// Several nodes on one PostgreSQL: publishes this node's live connections per account into the
// database and keeps the other nodes' published counts, so that the per-account cap counts every
// node's connections. A change is published within half a second, and every count is marked
// current every two seconds; a node's counts stop counting after three of those marks missed
// (the node died), and are removed when it stops.
class SocketCensus : public QObject {
    Q_OBJECT
public:
    // This node's live connections per account now.
    using Counts = std::function<QHash<QString, int>()>;

    static constexpr int kCheckMs = 500;
    static constexpr int kPublishMs = 2000;
    static constexpr int kFreshMs = 3 * kPublishMs;

    // `node` names this node in the database; `storage` runs the database work.
    SocketCensus(const QString& node, DatabaseWorker& storage, Counts counts, QObject* parent = nullptr);

    void start();
    // Stops publishing and removes this node's counts; before `storage` closes.
    void stop();
    // The live connections `userId` holds on the other nodes, as last read.
    int elsewhere(const QString& userId) const { return m_elsewhere.value(userId); }

private:
    void check();

    const QString m_node;
    DatabaseWorker& m_storage;
    Counts m_counts;
    QTimer m_timer;
    QElapsedTimer m_sincePublished;
    // What the database holds for this node, as far as known; unknown (after a failure, or before
    // the first publication) means the node's rows are all written again.
    QHash<QString, int> m_published;
    bool m_publishedKnown = false;
    bool m_busy = false;
    bool m_stopped = false;
    QHash<QString, int> m_elsewhere;
};
