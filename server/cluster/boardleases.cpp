#include "server/cluster/boardleases.h"

#include "server/config.h"
#include "server/database.h"
#include "server/log.h"

#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

const QString kHandoverChannel = QStringLiteral("quillory_handover");

// The advisory lock's key: a 64-bit hash of the board id, in a name space of its own.
const QString kLockKey = QStringLiteral("hashtextextended('board:' || ?, 0)");

} // namespace

// Lives on the leases' thread and owns the lease connection there. Every call runs on that
// thread in the order it was made, so a lease given back is given back before a later claim of it.
class BoardLeases::Keeper : public QObject {
public:
    Keeper(const ServerConfig& cfg, BoardLeases* owner) : m_cfg(cfg), m_owner(owner) {}

    // Opens the connection when it is not open; true when it is.
    bool ensureOpen() {
        if (m_db)
            return true;
        if (m_closed)
            return false;
        QString error;
        auto db = std::make_unique<Database>();
        if (!db->open(m_cfg, &error)) {
            if (!m_openFailureLogged)
                logLine(QStringLiteral("leases: cannot open the database: %1").arg(error));
            m_openFailureLogged = true;
            return false;
        }
        m_openFailureLogged = false;
        const int timeoutMs = m_cfg.leaseTimeoutSeconds * 1000;
        // The session, and with it every lease, ends once this node has been silent for the lease
        // timeout: a paused process sends no heartbeat, a vanished machine answers no keep-alive.
        for (const QString& setting : {QStringLiteral("SET idle_session_timeout = %1").arg(timeoutMs),
                                       QStringLiteral("SET tcp_keepalives_idle = 1"),
                                       QStringLiteral("SET tcp_keepalives_interval = 1"),
                                       QStringLiteral("SET tcp_keepalives_count = %1")
                                           .arg(std::max(1, m_cfg.leaseTimeoutSeconds - 1))}) {
            QSqlQuery q(db->connection());
            if (!q.exec(setting))
                logLine(QStringLiteral("leases: %1 failed: %2").arg(setting, q.lastError().text()));
        }
        QSqlDriver* driver = db->connection().driver();
        if (!driver->subscribeToNotification(kHandoverChannel)) {
            logLine(
                QStringLiteral("leases: cannot listen for handovers: %1").arg(driver->lastError().text()));
            return false;
        }
        QObject::connect(
            driver, &QSqlDriver::notification, this,
            [this](const QString& name, QSqlDriver::NotificationSource source, const QVariant& payload) {
                if (name != kHandoverChannel || source == QSqlDriver::SelfSource)
                    return;
                const QString boardId = payload.toString();
                if (m_locked.contains(boardId))
                    QMetaObject::invokeMethod(
                        m_owner, [owner = m_owner, boardId] { emit owner->letGoAsked(boardId); });
            });
        m_db = std::move(db);
        if (!m_heartbeat) {
            m_heartbeat = new QTimer(this);
            QObject::connect(m_heartbeat, &QTimer::timeout, this, [this] { heartbeat(); });
            m_heartbeat->start(std::max(250, timeoutMs / 4));
        }
        if (m_wasLost) {
            m_wasLost = false;
            logLine(QStringLiteral("leases: connection opened again"));
            QMetaObject::invokeMethod(m_owner, [owner = m_owner] { owner->reclaimAfterReconnect(); });
        }
        return true;
    }

    Claim claim(const QString& boardId, const QString& nodeAddress) {
        const Claim first = claimOnce(boardId, nodeAddress);
        // A connection lost since its last use (the database restarted) is opened again at once.
        if (first.outcome == Claim::Outcome::Failed && !m_db)
            return claimOnce(boardId, nodeAddress);
        return first;
    }

    Claim claimOnce(const QString& boardId, const QString& nodeAddress) {
        Claim out;
        if (!ensureOpen())
            return out;
        QSqlQuery lock(m_db->connection());
        lock.prepare(QStringLiteral("SELECT pg_try_advisory_lock(%1)").arg(kLockKey));
        lock.addBindValue(boardId);
        if (!lock.exec() || !lock.next())
            return lost(lock);
        if (!lock.value(0).toBool()) {
            QSqlQuery owner(m_db->connection());
            owner.prepare(QStringLiteral("SELECT owner_node FROM boards WHERE id = ?"));
            owner.addBindValue(boardId);
            if (!owner.exec())
                return lost(owner);
            out.outcome = Claim::Outcome::HeldElsewhere;
            if (owner.next())
                out.ownerNode = owner.value(0).toString();
            return out;
        }
        m_locked.insert(boardId);
        // Waits for the writes a former owner has under way (they hold the row FOR SHARE); any
        // write of its after this finds the epoch changed.
        QSqlQuery take(m_db->connection());
        take.prepare(QStringLiteral("UPDATE boards SET epoch = epoch + 1, owner_node = ? WHERE id = ? "
                                    "RETURNING epoch"));
        take.addBindValue(nodeAddress);
        take.addBindValue(boardId);
        if (!take.exec()) {
            const Claim failed = lost(take);
            unlock(boardId);
            return failed;
        }
        if (!take.next()) {
            unlock(boardId);
            out.outcome = Claim::Outcome::Missing;
            return out;
        }
        out.outcome = Claim::Outcome::Granted;
        out.epoch = take.value(0).toLongLong();
        return out;
    }

    void unlock(const QString& boardId) {
        if (!m_locked.remove(boardId) || !m_db)
            return;
        QSqlQuery q(m_db->connection());
        q.prepare(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(kLockKey));
        q.addBindValue(boardId);
        if (!q.exec())
            lost(q);
    }

    void notify(const QString& boardId) {
        if (!ensureOpen())
            return;
        QSqlQuery q(m_db->connection());
        q.prepare(QStringLiteral("SELECT pg_notify(?, ?)"));
        q.addBindValue(kHandoverChannel);
        q.addBindValue(boardId);
        if (!q.exec())
            lost(q);
    }

    // Takes the leases held before a reconnect again; those another node holds now, or took and
    // gave back meanwhile (the epoch moved on), are lost.
    QStringList reclaim(const QHash<QString, qint64>& held) {
        QStringList gone;
        for (auto it = held.constBegin(); it != held.constEnd(); ++it) {
            if (m_locked.contains(it.key()))
                continue;
            if (!ensureOpen()) {
                gone << it.key();
                continue;
            }
            QSqlQuery lock(m_db->connection());
            lock.prepare(QStringLiteral("SELECT pg_try_advisory_lock(%1)").arg(kLockKey));
            lock.addBindValue(it.key());
            if (!lock.exec() || !lock.next() || !lock.value(0).toBool()) {
                gone << it.key();
                continue;
            }
            m_locked.insert(it.key());
            QSqlQuery epoch(m_db->connection());
            epoch.prepare(QStringLiteral("SELECT epoch FROM boards WHERE id = ?"));
            epoch.addBindValue(it.key());
            if (!epoch.exec() || !epoch.next() || epoch.value(0).toLongLong() != it.value()) {
                unlock(it.key());
                gone << it.key();
            }
        }
        return gone;
    }

    void close() {
        m_closed = true;
        delete m_heartbeat;
        m_heartbeat = nullptr;
        // Closing the session gives every advisory lock back at once.
        m_locked.clear();
        m_db.reset();
    }

private:
    void heartbeat() {
        if (!m_db) {
            ensureOpen();
            return;
        }
        QSqlQuery q(m_db->connection());
        if (!q.exec(QStringLiteral("SELECT 1"))) {
            lost(q);
            return;
        }
        // A doorbell that arrived while a statement was reading the connection waits in the
        // driver until the socket is readable again, which may not happen soon: look now.
        QSqlDriver* driver = m_db->connection().driver();
        QMetaObject::invokeMethod(driver, "_q_handleNotification");
    }

    // A statement failed. When the connection did, every lease it held is gone with its session;
    // a statement that failed on a working connection (a lock wait given up) changes nothing.
    Claim lost(const QSqlQuery& failed) {
        QSqlQuery probe(m_db->connection());
        if (probe.exec(QStringLiteral("SELECT 1"))) {
            logLine(QStringLiteral("leases: %1").arg(failed.lastError().text()));
            return Claim{};
        }
        logLine(QStringLiteral("leases: connection lost: %1").arg(failed.lastError().text()));
        m_locked.clear();
        m_db.reset();
        m_wasLost = true;
        return Claim{};
    }

    const ServerConfig& m_cfg;
    BoardLeases* const m_owner;
    std::unique_ptr<Database> m_db;
    // The boards whose advisory lock the current session holds.
    QSet<QString> m_locked;
    QTimer* m_heartbeat = nullptr;
    bool m_wasLost = false;
    bool m_closed = false;
    bool m_openFailureLogged = false;
};

BoardLeases::BoardLeases(const ServerConfig& cfg, const QString& nodeAddress, QObject* parent)
    : QObject(parent), m_nodeAddress(nodeAddress), m_keeper(new Keeper(cfg, this)) {
    m_thread.setObjectName(QStringLiteral("leases"));
    m_keeper->moveToThread(&m_thread);
    m_thread.start();
    QMetaObject::invokeMethod(m_keeper, [keeper = m_keeper] { keeper->ensureOpen(); });
}

BoardLeases::~BoardLeases() {
    close();
    m_thread.quit();
    m_thread.wait();
    delete m_keeper;
}

void BoardLeases::claim(const QString& boardId, ClaimDone done) {
    if (m_closed) {
        done(Claim{});
        return;
    }
    const auto held = m_held.find(boardId);
    if (held != m_held.end()) {
        ++held->claims;
        Claim granted;
        granted.outcome = Claim::Outcome::Granted;
        granted.epoch = held->epoch;
        done(granted);
        return;
    }
    QVector<ClaimDone>& waiting = m_claiming[boardId];
    waiting.append(std::move(done));
    if (waiting.size() > 1)
        return;
    QMetaObject::invokeMethod(m_keeper, [this, keeper = m_keeper, boardId, node = m_nodeAddress] {
        const Claim result = keeper->claim(boardId, node);
        QMetaObject::invokeMethod(this, [this, boardId, result] { settleClaim(boardId, result); });
    });
}

void BoardLeases::settleClaim(const QString& boardId, const Claim& claim) {
    const QVector<ClaimDone> waiting = m_claiming.take(boardId);
    if (claim.outcome == Claim::Outcome::Granted) {
        if (m_closed) {
            QMetaObject::invokeMethod(m_keeper, [keeper = m_keeper, boardId] { keeper->unlock(boardId); });
            for (const ClaimDone& done : waiting)
                done(Claim{});
            return;
        }
        m_held.insert(boardId, Held{int(waiting.size()), claim.epoch});
    }
    for (const ClaimDone& done : waiting)
        done(claim);
}

void BoardLeases::release(const QString& boardId) {
    const auto held = m_held.find(boardId);
    if (held == m_held.end() || --held->claims > 0)
        return;
    m_held.erase(held);
    QMetaObject::invokeMethod(m_keeper, [keeper = m_keeper, boardId] { keeper->unlock(boardId); });
}

void BoardLeases::askToLetGo(const QString& boardId) {
    if (!m_closed)
        QMetaObject::invokeMethod(m_keeper, [keeper = m_keeper, boardId] { keeper->notify(boardId); });
}

void BoardLeases::reclaimAfterReconnect() {
    if (m_closed || m_held.isEmpty())
        return;
    QHash<QString, qint64> epochs;
    for (auto it = m_held.constBegin(); it != m_held.constEnd(); ++it)
        epochs.insert(it.key(), it->epoch);
    QMetaObject::invokeMethod(m_keeper, [this, keeper = m_keeper, epochs] {
        const QStringList gone = keeper->reclaim(epochs);
        if (gone.isEmpty())
            return;
        QMetaObject::invokeMethod(this, [this, gone, epochs] {
            QStringList lost;
            for (const QString& boardId : gone) {
                // Released and perhaps claimed again meanwhile: that is a lease of its own.
                const auto held = m_held.constFind(boardId);
                if (held != m_held.constEnd() && held->epoch == epochs.value(boardId)) {
                    m_held.remove(boardId);
                    lost << boardId;
                }
            }
            if (!lost.isEmpty()) {
                logLine(
                    QStringLiteral("leases: lost %1 board(s) while the database was away").arg(lost.size()));
                emit leasesLost(lost);
            }
        });
    });
}

void BoardLeases::close() {
    if (m_closed)
        return;
    m_closed = true;
    m_held.clear();
    QMetaObject::invokeMethod(
        m_keeper, [keeper = m_keeper] { keeper->close(); }, Qt::BlockingQueuedConnection);
}
