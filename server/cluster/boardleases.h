#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QThread>
#include <QVector>

#include <functional>

struct ServerConfig;

// Which node serves a live board, when several nodes share one PostgreSQL. A node merges and
// stores a board's operations only while it holds the board's lease: a session-level advisory
// lock on a connection of its own (never one that does other work), so the lease goes with the
// node's database session. The session ends when the node dies, when it stops answering for
// `lease_timeout_seconds` (idle_session_timeout against a heartbeat; a paused process sends
// none), or when its machine drops off the network (TCP keep-alives on the server side).
//
// A lease alone cannot stop a node that was paused and does not know yet that it lost it, so each
// new owner also raises the board's epoch and names itself in `owner_node`; every write of the
// board checks the epoch it holds (Boards, "fenced") and stores nothing once another node raised
// it.
//
// Other nodes ask an owner to let go by NOTIFY on channel "quillory_handover" with the board id as
// the payload: a doorbell only, the board itself never travels that way.
//
// Claims are counted: a board claimed twice on this node (a live session and a save) is released
// in PostgreSQL only after both let go.
class BoardLeases : public QObject {
    Q_OBJECT
public:
    struct Claim {
        enum class Outcome {
            Granted,
            // Another node holds the lease; `ownerNode` names it when known.
            HeldElsewhere,
            // No board of that id.
            Missing,
            // The database did not answer.
            Failed,
        };
        Outcome outcome = Outcome::Failed;
        qint64 epoch = 0;
        QString ownerNode;
    };
    using ClaimDone = std::function<void(const Claim&)>;

    // `nodeAddress` is what other nodes are told to reach this one at.
    BoardLeases(const ServerConfig& cfg, const QString& nodeAddress, QObject* parent = nullptr);
    ~BoardLeases() override;

    const QString& nodeAddress() const { return m_nodeAddress; }
    // Takes the board's lease (or counts one more claim on a lease held here), answering later on
    // this thread. A new lease raises the board's epoch.
    void claim(const QString& boardId, ClaimDone done);
    // Drops one claim; the last gives the lease back.
    void release(const QString& boardId);
    // Asks whoever holds the board's lease to let go of it.
    void askToLetGo(const QString& boardId);
    bool holds(const QString& boardId) const { return m_held.contains(boardId); }
    // The epoch the board was taken at here; 0 when it is not held here.
    qint64 epochOf(const QString& boardId) const { return m_held.value(boardId).epoch; }
    // Gives every lease back and closes the connection.
    void close();

signals:
    // Another node wants a board whose lease this node holds.
    void letGoAsked(const QString& boardId);
    // Leases this node held and lost: its connection was lost and the board was taken by another
    // node meanwhile, or could not be taken again. Whoever holds claims on them must stop
    // writing them at once; the claims are gone.
    void leasesLost(const QStringList& boardIds);

private:
    class Keeper;
    struct Held {
        int claims = 0;
        qint64 epoch = 0;
    };
    void settleClaim(const QString& boardId, const Claim& claim);
    // The connection was opened again: takes the leases held before again, at their epochs.
    void reclaimAfterReconnect();

    const QString m_nodeAddress;
    QThread m_thread;
    Keeper* m_keeper = nullptr;
    QHash<QString, Held> m_held;
    // Claims waiting for the database's answer, by board.
    QHash<QString, QVector<ClaimDone>> m_claiming;
    bool m_closed = false;
};
