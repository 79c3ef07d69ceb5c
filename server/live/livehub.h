#pragma once

#include "server/boardstore.h"
#include "server/cluster/boardleases.h"
#include "sync/boardhistory.h"
#include "sync/boardmerge.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

class JournalWriter;
class Metrics;
class QTimer;
class LiveSocket;

// The live side of the service: every participant's socket, grouped by board. Messages of one
// participant go to the others of the same board; "ops" batches are also merged into the board's
// in-memory copy. A batch that changed the board advances its revision and goes into the store's
// journal; a batch that carries "seq" is acknowledged to its sender once that journal write has
// committed. The journal is the durable record: the board's list entry follows shortly after a
// change, and its contents are written again only once the journal has grown comparable to them
// or a version is due, so that an edit costs storage what it changed. A board nobody has open
// leaves memory, with its revision history, a while after its last write.
class LiveHub : public QObject {
    Q_OBJECT
public:
    LiveHub(BoardStore& store, JournalWriter& journal, BoardHistories& histories, Metrics& metrics,
            qint64 maxMessageBytes, QObject* parent = nullptr);
    ~LiveHub() override;

    // Receives, of the token hashes asked about, those whose sign-in still holds; nothing when
    // storage failed.
    using TokenCheckDone = std::function<void(const std::optional<QSet<QString>>& valid)>;
    // Asks storage which of the token hashes given still hold, answering on this thread later.
    using TokenCheck = std::function<void(const QStringList& tokenHashes, TokenCheckDone done)>;

    // Takes ownership of an upgraded, authenticated socket and joins it to its board. A socket
    // over the account's limit is closed with 1008 instead.
    void attach(LiveSocket* socket, const LiveParticipant& p);
    // Live connections per account; the default is 50.
    void setSocketsPerAccount(int limit) { m_socketsPerAccount = limit; }
    // Live connections `userId` holds now.
    int socketsOf(const QString& userId) const { return m_socketsPerUser.value(userId); }
    const QHash<QString, int>& socketCounts() const { return m_socketsPerUser; }
    // Closes (1008) every live connection opened with the token whose hash is given, and
    // remembers the token for a while (see endedLately).
    void endToken(const QString& tokenHash);
    // Whether the token ended here in the last few minutes: an upgrade checked against storage
    // before the token ended must not open a connection after it.
    bool endedLately(const QString& tokenHash) const;
    // Every `intervalMs`, asks `check` which tokens still hold and closes (1008) the connections
    // of the others: revoked, expired, or of an account changed or disabled elsewhere. One check
    // at a time.
    void checkSessionsEvery(int intervalMs, TokenCheck check);
    // After a whole-board save or a restore, for a board somebody has open; `revision` is the
    // board's revision after it. A save marked as made from the live session by a user who is in
    // it (`savedBy`) changes nothing here: their edits arrived as operations, and others' may have
    // arrived since, so the live copy stands (the caller stores the live copy for such a save).
    // Otherwise the live copy becomes `elements` and the participants get the difference as
    // operations.
    void replaceBoard(const QString& boardId, const QJsonArray& elements, qint64 revision,
                      const QString& savedBy = QString());
    // While a save or restore of a board is on its way to storage: the live board reads none of
    // its participants' messages (they wait in the kernel), so nothing is applied between the
    // save's look at the live copy and its replacement; a board being read for its first
    // participant is read again after the save. True when a live board was held, which one
    // releaseBoard() must then follow.
    bool holdBoard(const QString& boardId);
    void releaseBoard(const QString& boardId);
    // Whether a save by `userId` marked as made from the live session counts as one (see above).
    bool savesAsParticipant(const QString& boardId, const QString& userId) const;
    // The merged elements of a live board; false when the board is not live. `versions` gets the
    // highest operation version seen ("seq"), the version of every element written by an
    // operation ("versions"), so a client joining now orders its operations after them, and the
    // board's revision ("revision").
    bool liveElements(const QString& boardId, QJsonArray* elements, QJsonObject* versions = nullptr) const;
    int participantCount(const QString& boardId) const;

    // How long a changed board waits before it is written; changes in between share the write.
    void setSaveDelay(int ms) { m_saveDelayMs = ms; }
    // How long a board stays in memory once nobody has it open and it is written, so that a
    // participant coming back soon finds it live.
    void setReleaseDelay(int ms) { m_releaseDelayMs = ms; }
    // How often a live board's contents are written so that a version can be taken.
    void setVersionQuiet(qint64 ms) { m_versionQuietMs = ms; }

    // Several nodes on one database: a board is live here only while this node holds its lease.
    // A board another node holds is asked for and waited for; asked for by another node, a board
    // is stored and given up, its participants closed with 1012 so that they come back through
    // the proxy; a board found written by another node (fenced) is given up the same way, with
    // nothing more stored or acknowledged.
    void setLeases(BoardLeases* leases);
    // Where an upgrade for `boardId` goes: here (an empty address), or the node to pass the
    // connection on to, for a board handed over from here lately that another node holds: two
    // nodes reached directly must not hand a board back and forth.
    void placeParticipant(const QString& boardId, std::function<void(const QString& ownerNode)> done);
    // Where a save or restore of `boardId` is written (Api::onPlaceWrite).
    struct WritePlace {
        bool here = true;
        qint64 epoch = 0;
        // The lease was taken for this write; writeDone() gives it back.
        bool leased = false;
        // Empty with `here` false: nowhere for now.
        QString ownerNode;
    };
    void placeWrite(const QString& boardId, std::function<void(const WritePlace&)> done);
    void writeDone(const QString& boardId);

    // Writes every changed board and closes every socket. Later attaches are refused.
    void shutdown();

private:
    struct Peer {
        LiveSocket* socket = nullptr;
        LiveParticipant who;
        // The participant count this peer was last told.
        int toldCount = 0;
    };
    struct LiveBoard {
        explicit LiveBoard(const StoredBoard& stored)
            : merged(stored.elements), revision(stored.revision), contentBytes(stored.contentBytes),
              journalBytes(stored.journalBytes), lastVersionMs(stored.lastVersionMs) {
            merged.restoreVersions(stored.versions);
        }
        MergedBoard merged;
        qint64 revision = 0;
        QVector<Peer> peers;
        // The contents are to be written.
        bool dirty = false;
        // The board's list entry is behind the live copy.
        bool summaryDue = false;
        // The size of the contents as last stored, and of the journal rows stored on top of them.
        qint64 contentBytes = 0;
        qint64 journalBytes = 0;
        qint64 lastVersionMs = 0;
        // A write of this board is on its way to storage.
        bool saving = false;
        QTimer* saveTimer = nullptr;
        // Runs while the board waits to leave memory.
        QTimer* releaseTimer = nullptr;
        // The last countdown message, given to everyone who joins later.
        QString lastTimer;
        bool presencePending = false;
        // Saves and restores on their way to storage (holdBoard).
        int holds = 0;
        // The board's epoch while this node owns it (several nodes); 0 for none.
        qint64 epoch = 0;
        // Being handed over to another node: its participants' messages wait, newcomers are sent
        // away.
        bool leaving = false;
    };

    // Takes the board's lease when several nodes share the database, then reads it.
    void load(const QString& boardId);
    void claimed(const QString& boardId, const BoardLeases::Claim& claim);
    // Reads the board on the journal writer's thread, then joins those waiting for it.
    void read(const QString& boardId);
    // Joins those waiting for the board, or closes them with `refusal` when there is none.
    void boardLoaded(const QString& boardId, const std::optional<StoredBoard>& stored, int refusal = 1011);
    LiveBoard* addBoard(const QString& boardId, const StoredBoard& stored);
    // Joins a counted socket to a board that is live.
    void join(LiveSocket* socket, const LiveParticipant& p, LiveBoard& target);
    // Uncounts a socket that never joined.
    void forget(const QString& userId);
    void onText(LiveSocket* socket, const QString& text);
    void checkSessions();
    // Drops ended tokens past the age or the number kept.
    void forgetEndedTokens();
    // Closes with 1008 every connection whose token hash `ended` accepts.
    void endSessions(const std::function<bool(const QString& tokenHash)>& ended);
    // A presence message with the current count, shortly after a join, to every participant not
    // told that count yet: joins in a burst share it, so a join costs each participant constant
    // work.
    void schedulePresence(const QString& boardId, LiveBoard& board);
    void onDisconnected(LiveSocket* socket);
    void fanOut(const LiveBoard& board, const LiveSocket* from, const QString& text);
    void markDirty(LiveBoard& board);
    // After a batch went into the journal: the list entry is due, the contents when contentsDue().
    void noteChange(LiveBoard& board);
    // Whether the journal on top of the contents has grown comparable to them, or a version is due.
    bool contentsDue(const LiveBoard& board) const;
    // Hands the journal rows waiting to the writer, and sends the acknowledgements waiting behind
    // them once they are written; retried shortly when the write fails. One write at a time, so
    // acknowledgements go out in the order of their batches.
    void writeJournal();
    void scheduleJournalWrite(int delayMs);
    // Has the board's contents or list entry written if due, then unloads it when nobody is left;
    // a failed write is retried after the save delay.
    void flush(const QString& boardId, LiveBoard& board);
    StoredBoard snapshot(const LiveBoard& board) const;
    static bool idle(const LiveBoard& board);
    // Starts the release delay of a board nobody has open whose last write is done.
    void unloadIfIdle(const QString& boardId);
    // Drops a board that is still idle, and its history, and gives the memory back to the system.
    void unload(const QString& boardId);
    // Frees a board taken out of the live boards: its timers, its history and its lease.
    void discard(const QString& boardId, LiveBoard* board);

    // An acknowledgement waiting for the journal write of its batch (and of every batch before it).
    struct PendingAck {
        QPointer<LiveSocket> socket;
        double seq = 0;
        qint64 revision = 0;
        QString boardId;
    };
    void sendAcks(const QVector<PendingAck>& acks);
    // Runs `then` once every batch received so far is written and acknowledged.
    void whenJournalWritten(std::function<void()> then);
    void runAfterJournal();
    // Another node asked for the board: stores it, then gives it up.
    void handOver(const QString& boardId);
    // The board was written by another node since this one took it: nothing more of it is stored.
    void fence(const QString& boardId);
    // Forgets a live board and everything waiting to be written for it, gives its lease back and
    // closes its participants with 1012, so that they reconnect at once and find its owner.
    void dropBoard(const QString& boardId);

    BoardStore& m_store;
    JournalWriter& m_journal;
    BoardHistories& m_histories;
    Metrics& m_metrics;
    const qint64 m_maxMessageBytes;
    int m_saveDelayMs = 1000;
    int m_releaseDelayMs = 10000;
    qint64 m_versionQuietMs = 300000;
    int m_socketsPerAccount = 50;
    QTimer* m_sessionTimer = nullptr;
    TokenCheck m_tokenCheck;
    bool m_sessionCheckRunning = false;
    // Tokens ended lately by hash, with the time they ended (on `m_clock`), and the same in the
    // order they ended, so the oldest are forgotten first; bounded in age and in number.
    QHash<QString, qint64> m_endedTokens;
    QQueue<QPair<qint64, QString>> m_endedOrder;
    QElapsedTimer m_clock;
    QHash<QString, int> m_socketsPerUser;
    bool m_stopped = false;
    QHash<QString, LiveBoard*> m_boards;
    // Boards being read from storage, with the sockets waiting for them.
    struct PendingJoin {
        QPointer<LiveSocket> socket;
        LiveParticipant who;
    };
    QHash<QString, QVector<PendingJoin>> m_loading;
    // Boards replaced by a save or a restore while they were being read; read again.
    QSet<QString> m_staleLoads;
    // Socket → its board, so a message finds its board without a scan.
    QHash<LiveSocket*, QString> m_boardOf;
    // Batches of every board that arrived since the last journal write share the next one.
    QVector<JournalEntry> m_journalRows;
    QVector<PendingAck> m_pendingAcks;
    QTimer* m_journalTimer = nullptr;
    bool m_journalWriting = false;
    QVector<std::function<void()>> m_afterJournal;

    BoardLeases* m_leases = nullptr;
    // Boards whose lease is being waited for: when the wait gives up (on `m_clock`).
    QHash<QString, qint64> m_claimDeadline;
    // The epoch of boards whose lease was taken and that are being read.
    QHash<QString, qint64> m_claimedEpoch;
    // Boards handed over from here, and when (on `m_clock`).
    QHash<QString, qint64> m_handedOver;
};
