#pragma once

#include "collab/history.h"
#include "model/order.h"
#include "net/apiclient.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointF>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

class QTimer;
class WsClient;

// The open board's engine: the state the service is known to hold, this user's undo history, the
// live session with its outbox and acknowledgements, saves with their merges and retries, the
// offline journal and the shared countdown's state. It shows nothing: it reads the board's element
// list through the hooks below and reports through its signals, which the window turns into what
// the user sees. Its state is public like the window's: the window names it, and tests read it.
class BoardSession : public QObject {
    Q_OBJECT
public:
    explicit BoardSession(QObject* parent = nullptr);
    ~BoardSession() override;

    // The board's element list as shown now; a shared copy, so cheap to take.
    std::function<QJsonArray()> currentElements;
    // The shown list moved out, leaving it empty until one of the element signals gives it back:
    // editing it then copies nothing.
    std::function<QJsonArray()> takeElements;
    // Where an element stands in the shown list; -1 when absent.
    std::function<int(const QString& id)> indexOf;

    // What the canvas reports of an edit: the elements it touched, or that anything may have
    // changed, and the ids brought to either end.
    struct EditReport {
        bool everything = false;
        QSet<QString> ids;
        QStringList toFront;
        QStringList toBack;
    };

    ApiClient api;
    QString boardId;
    QString boardTitle;
    // Who is signed in, as the service names the account: keeps one account's offline journal
    // apart from another's on a shared computer.
    QString accountKey;

    // Undo history: what this user changed, step by step, element by element.
    QList<HistoryStep> undoStack;
    QList<HistoryStep> redoStack;
    // Every element as the last recorded change left it, by id; the next change is measured
    // against it. Peers' operations update it too, so they never count as this user's change.
    QHash<QString, QJsonObject> committed;
    // The range of order keys on the board: new elements go on top, reorders to either end.
    OrderRange orderRange;
    bool applyingHistory = false;

    // Live session.
    WsClient* ws = nullptr;
    QString clientId;
    qint64 opSeq = 0;
    qint64 lastCursorMs = 0;
    qint64 lastLaserMs = 0;
    int peerCount = 1;
    // The others on the open board whose names the session has told (by their pointers or laser),
    // in the order first heard of; a leave takes the name out.
    QStringList peerNames;
    QHash<QString, QPair<qint64, QString>> elemVersions;
    QHash<QString, QPair<qint64, QString>> tombstones;
    // The service's element of every id as compact JSON text. A null text stands for the text of
    // the element kept in `syncedElements`, not written yet: a received operation names elements
    // that often never change here again, and writing each one would cost more than applying it.
    // Read single texts with syncedText(); writeSyncedTexts() before handing the table on whole.
    QHash<QString, QString> syncedJson;
    QHash<QString, QPointF> peerCursors;
    // Elements known to serialise to their syncedJson text, so that a diff need not serialise
    // every unchanged element again. Only ever holds an element whose text matched at the time.
    QHash<QString, QJsonObject> syncedElements;
    QString syncedText(const QString& id) const;
    void writeSyncedTexts();
    // The board the live session belongs to; a dropped connection is retried while it stays open.
    QString liveBoardId;
    // The session has been open for this board, so a drop means its edits must be merged on return.
    bool wasLive = false;
    // The live copy is being read after the connection opened; local edits wait until it is merged.
    bool resyncing = false;
    quint64 resyncGeneration = 0;
    // Ids settled by operations received while the live copy was being read.
    QSet<QString> resyncTouched;
    // The session opened while a save of its board was on its way; the merge waits for that save.
    bool resyncAfterSave = false;
    // The live connection dropped and is to be opened again once the service answers.
    bool liveReconnecting = false;
    // Connections dropped one after another without the session proving itself in between (an
    // acknowledgement, or staying up a while); each waits longer before the next attempt.
    int liveDrops = 0;
    qint64 liveOpenedAtMs = 0;

    // Operations sent and not yet acknowledged as stored, oldest first. Each batch keeps what
    // `syncedJson` said of its elements before it went out, so that after a drop the merge sees
    // them as the user's changes again and sends them once more.
    struct OutboxBatch {
        qint64 seq = 0;
        QHash<QString, QString> prior;  // a null text: the element was unknown to the service
        QHash<QString, quint64> stamps; // the change of each element the batch carries
    };
    QList<OutboxBatch> outbox;
    qint64 sendSeq = 0;
    // The board revision the synchronised state belongs to; -1 when unknown.
    qint64 boardRevision = -1;
    // Elements of the open board changed here and not yet confirmed by the service, with the
    // stamp of their latest change: a confirmation of an older change leaves them unconfirmed.
    QHash<QString, quint64> unconfirmed;
    quint64 changeStamp = 0;
    QTimer* journalTimer = nullptr;

    // Shared countdown.
    QString timerState = QStringLiteral("idle");
    qint64 timerEndEpoch = 0;
    qint64 timerRemain = 0;
    int timerMinutes = 5;
    bool timeUpShown = false;

    // A board state the service has not confirmed yet, kept to be sent again.
    struct UnsavedBoard {
        QString rowTitle; // the title its board-list row shows
        QString title;    // the title it is saved with
        QJsonArray elements;
        qint64 revision = -1;         // the revision `base` belongs to
        QHash<QString, QString> base; // the service's elements at that revision, as compact text
    };
    // Failed saves by board id; retried after a growing back-off until the service takes them.
    QHash<QString, UnsavedBoard> unsavedBoards;
    QTimer* saveRetryTimer = nullptr;
    int saveRetryDelayMs = 0;
    // The newest save attempt in flight for each board. An older attempt that finishes later (its
    // wait encloses the newer one's) must not record its now stale outcome.
    QHash<QString, quint64> savesInFlight;
    quint64 saveGeneration = 0;
    // The service said it cannot serve requests now (its storage is unreachable).
    bool serviceUnavailable = false;

    // Live session.
    // Starts the session of board `id` from the elements just loaded.
    void connectTo(const QString& id, const QJsonArray& elements);
    void onWsText(const QString& text);
    void pushLocal();
    // Sends the given elements of the open board as operations, as they stand now.
    void pushChanges(const QList<QString>& ids);
    // One operation of this client as it goes out: the id it names and its compact JSON text.
    struct OutgoingOp {
        QString id;
        QByteArray text;
    };
    void sendOps(const QList<OutgoingOp>& ops, OutboxBatch batch);
    void sendCursor(const QPointF& p);
    void sendLaser(const QPointF& p);
    // The connection is open and local edits may go out as operations.
    bool liveOpen() const;
    // The session was open for the open board and is not now: its edits wait for the merge.
    bool liveSuspended() const;
    void openLive();
    // Unacknowledged operations may not have been stored: their elements count as changed here
    // again, so that whatever sends the board next sends them too.
    void unsendOutbox();
    // Sign-out: no more retries, no more session.
    void endSession();

    // Shared countdown. Each returns whether the countdown changed.
    qint64 timerRemainMs() const;
    void timerStart();
    bool timerPause();
    void timerReset();
    bool timerSetMinutes(int minutes);
    void timerApply(const QJsonObject& msg);
    void timerBroadcast();

    // Saving and undo history.
    // Records the canvas's edit of `elements` (the shown list, given order keys here) as one step.
    void recordEdit(QJsonArray& elements, const EditReport& report);
    // A restored version, measured from the board before it, as one undoable step. `liveSeq` is
    // the live board's highest operation version after the restore (0 when it was not live).
    void recordRestore(const QJsonArray& before, const QJsonArray& elements, qint64 liveSeq);
    // Tells the others on the live board that this user restored the version of that number.
    void announceRestore(int versionNumber);
    void applyHistory(bool undo);
    void persistRaw();
    bool hasUnsavedChanges() const;
    void retryUnsavedSaves();
    void showSaveOutcome();
    void keepUnconfirmed();

    // Offline journal of unconfirmed changes, one file per board, in the user's data folder.
    void writeJournal();
    void replayJournal(const QString& id);
    void replayOtherJournals();

    // The service's trouble and its end.
    void showServiceUnavailable(bool unavailable);
    void serviceAnswers();

signals:
    // The shown list, whole, as the session holds it now: to be shown without counting as an edit.
    void elementsSynced(const QJsonArray& elements);
    // As elementsSynced, where only the elements at `replacedAt` changed, each in its place.
    void elementsSyncedAt(const QJsonArray& elements, const QList<int>& replacedAt);
    // As elementsSynced, where only the elements named in `changedIds` were replaced or added;
    // others may be gone, or in another order.
    void elementsSyncedWith(const QJsonArray& elements, const QSet<QString>& changedIds);
    // The shown list given back unchanged after takeElements().
    void elementsReturned(const QJsonArray& elements);
    // Changes kept in a journal put back on the board, to be shown as an edit not yet recorded.
    void elementsReplayed(const QJsonArray& elements);
    // An undo or a redo: the board with it applied, where only the elements named in `changedIds`
    // were replaced or added; others may be gone.
    void historyApplied(const QJsonArray& elements, const QSet<QString>& changedIds);
    void statusChanged(const QString& text);
    void presenceChanged();
    void cursorsChanged();
    void laserMoved(const QString& name, double x, double y);
    void timerApplied();
    // A board's row in the list shows its title and element count.
    void boardCounted(const QString& id, const QString& title, int count);
    // The live connection dropped: it is opened again once the service answers, asked first after
    // `delayMs`.
    void reconnectDue(int delayMs);
    // The service turned the connection away as unable to serve (`status` 5xx).
    void serviceTrouble(int status);

private:
    bool attemptSave(QString id, UnsavedBoard state);
    HistoryStep takeLocalEdits(QJsonArray& elements, const EditReport& report);
    void giveOrderKeys(QJsonArray& elements, const QHash<QString, int>& indexOfIds,
                       const QStringList& toFront, const QStringList& toBack);
    // Sends, keeps or saves a change the user made to the open board.
    void localChanged(const HistoryStep& step);
    void pushStep(QList<HistoryStep>& stack, const HistoryStep& step);
    void confirm(const QHash<QString, quint64>& stamps);
    // The board state as the service is known to hold it, from a fresh copy of it.
    void resetSynced(const QJsonArray& elements);
    void scheduleJournal();
    void onLiveConnected();
    void onLiveDown();
    void scheduleReconnect(bool boardMoved);
    void resyncLive();
    void resumeResync();
    void applyOps(const QJsonArray& ops);
    void onAck(const QJsonObject& msg);
    // One operation of this client, numbered after every version seen so far.
    OutgoingOp updateOp(const QString& id, const QByteArray& elementText);
    OutgoingOp deleteOp(const QString& id);
    void notePeerName(const QString& name);
    void sendLive(const QJsonObject& msg);
    // The committed state taken from the elements now shown.
    void recommit(const QJsonArray& shown);
};
