/*
 * Compares this node's connection counts with those last stored, on a timer, and sends the
 * difference to the database. The answer carries the other nodes' counts, which elsewhere() then
 * serves from memory. `m_busy` keeps a check from publishing while an earlier publication is
 * unanswered.
 */
#include "server/socketcensus.h"

#include "server/accounts.h"
#include "server/databaseworker.h"

#include <optional>
#include <utility>

SocketCensus::SocketCensus(const QString& node, DatabaseWorker& storage, Counts counts, QObject* parent)
    : QObject(parent), m_node(node), m_storage(storage), m_counts(std::move(counts)) {
    m_timer.setInterval(kCheckMs);
    connect(&m_timer, &QTimer::timeout, this, &SocketCensus::check);
}

void SocketCensus::start() {
    m_stopped = false;
    m_timer.start();
    check();
}

void SocketCensus::stop() {
    if (m_stopped)
        return;
    // Set before the removal is queued, so that no later check publishes again and an answer still
    // on its way is dropped.
    m_stopped = true;
    m_timer.stop();
    m_storage.run([node = m_node](Accounts* accounts,
                                  Boards*) { return accounts && accounts->forgetLiveSockets(node); },
                  [](bool) {});
}

void SocketCensus::check() {
    if (m_busy || m_stopped)
        return;
    const QHash<QString, int> current = m_counts();
    QHash<QString, int> changed;
    if (m_publishedKnown) {
        for (auto it = current.constBegin(); it != current.constEnd(); ++it) {
            if (m_published.value(it.key()) != it.value())
                changed.insert(it.key(), it.value());
        }
        // An account that has gone is sent as 0: with {a: 2, b: 1} stored and {a: 3} now,
        // `changed` is {a: 3, b: 0}.
        for (auto it = m_published.constBegin(); it != m_published.constEnd(); ++it) {
            if (!current.contains(it.key()))
                changed.insert(it.key(), 0);
        }
        // Once kPublishMs have passed, even an empty difference is sent, to mark the stored counts
        // current.
        if (changed.isEmpty() && m_sincePublished.isValid() && m_sincePublished.elapsed() < kPublishMs)
            return;
    }
    const bool replace = !m_publishedKnown;
    m_busy = true;
    m_sincePublished.start();
    m_storage.run(
        [node = m_node, counts = replace ? current : changed, replace](Accounts* accounts, Boards*) {
            return accounts ? accounts->shareLiveSockets(node, counts, replace, kFreshMs)
                            : std::optional<QHash<QString, int>>();
        },
        [this, current](const std::optional<QHash<QString, int>>& elsewhere) {
            // Cleared before the check for a stop, or a later start() could not publish.
            m_busy = false;
            if (m_stopped)
                return;
            m_publishedKnown = elsewhere.has_value();
            if (!elsewhere)
                return;
            // The snapshot that was sent, not the counts of this moment, so that changes made
            // meanwhile still show up in the next check.
            m_published = current;
            m_elsewhere = *elsewhere;
        });
}
