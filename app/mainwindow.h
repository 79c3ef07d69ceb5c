#pragma once

#include "collab/history.h"
#include "model/order.h"
#include "net/apiclient.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

class BoardCanvas;
class QButtonGroup;
class QCloseEvent;
class QDialog;
class QShowEvent;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QSpinBox;
class QSplitter;
class QEvent;
class QTimer;
class QToolBar;
class QToolButton;
class QWidget;
class ServiceWatch;
class WsClient;

// The single top-level window. It owns the canvas, the board list and every bar, and its board
// features are member functions kept in their own sources (app/, collab/, features/). Its state is
// public like the canvas's: those features and the tests read and write it directly.
class MainWindow : public QMainWindow {
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    ApiClient api;
    QListWidget* boardList = nullptr;
    BoardCanvas* canvas = nullptr;
    QString boardId;
    QString boardTitle;
    QLabel* statusLabel = nullptr;
    QLabel* presenceLabel = nullptr;

    // Selection bar.
    QWidget* selBar = nullptr;
    QLabel* selCountLabel = nullptr;
    QLabel* textSep = nullptr;
    QToolButton* boldBtn = nullptr;
    QToolButton* italicBtn = nullptr;
    QToolButton* alignTextBtn = nullptr;
    QLabel* rotSep = nullptr;
    QToolButton* rotLeftBtn = nullptr;
    QLabel* rotLabel = nullptr;
    QToolButton* rotRightBtn = nullptr;
    QLabel* styleSep = nullptr;
    QToolButton* opacityBtn = nullptr;
    QToolButton* dashBtn = nullptr;
    QToolButton* widthBtn = nullptr;
    QLabel* tableSep = nullptr;
    QLabel* tableLabel = nullptr;
    QToolButton* rowAddBtn = nullptr;
    QToolButton* rowDelBtn = nullptr;
    QToolButton* colAddBtn = nullptr;
    QToolButton* colDelBtn = nullptr;

    QString myName = QStringLiteral("You");
    // Who is signed in, as the service names the account: keeps one account's offline journal
    // apart from another's on a shared computer.
    QString accountKey;

    // Presentation.
    QList<QRectF> slides;
    QStringList slideIds; // the frame of each slide, so that a frame deleted meanwhile is skipped
    int slideIndex = 0;
    QDialog* presentWindow = nullptr;
    QLabel* slideLabel = nullptr;
    double savedZoom = 1.0;
    int savedScrollX = 0;
    int savedScrollY = 0;

    // Undo history: what this user changed, step by step, element by element.
    QList<HistoryStep> undoStack;
    QList<HistoryStep> redoStack;
    // Every element as the last recorded change left it, by id; the next change is measured
    // against it. Peers' operations update it too, so they never count as this user's change.
    QHash<QString, QJsonObject> committed;
    // The range of order keys on the board: new elements go on top, reorders to either end.
    OrderRange orderRange;
    bool applyingHistory = false;

    bool darkMode = false;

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
    QHash<QString, QString> syncedJson;
    QHash<QString, QPointF> peerCursors;
    // Elements known to serialise to their syncedJson text, so that a diff need not serialise
    // every unchanged element again. Only ever holds an element whose text matched at the time.
    QHash<QString, QJsonObject> syncedElements;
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
    QWidget* timerBar = nullptr;
    QLabel* timerLabel = nullptr;
    QSpinBox* timerSpin = nullptr;
    QToolButton* timerStartBtn = nullptr;
    QToolButton* timerPauseBtn = nullptr;
    QTimer* tickTimer = nullptr;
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

    // Raised by every board-list fetch and board open; a request that finishes after a newer one
    // started (both wait in local event loops) drops its outcome.
    quint64 refreshGeneration = 0;
    // Lists the boards again every few seconds while the window shows, so that boards others
    // create, rename or delete, and the counts, show up without a focus change.
    QTimer* listRefreshTimer = nullptr;
    // What the last successful fetch listed; the rows are rebuilt only when it changes.
    QJsonArray listedBoards;
    quint64 openGeneration = 0;

    // Sign-in again after the service refused the token; deferred until the window is shown.
    bool reauthRunning = false;
    bool reauthOnShow = false;

    // Asks the service's health check while it does not answer; everything that waits for it
    // (the live session, kept saves, the board list) goes on once it does.
    ServiceWatch* serviceWatch = nullptr;
    // The service said it cannot serve requests now (its storage is unreachable).
    bool serviceUnavailable = false;
    // The board list shows what the last successful fetch listed; a newer fetch failed.
    bool boardListStale = false;
    // The user confirmed signing out: quitting asks nothing more.
    bool signingOut = false;

    // Board list and lifecycle.
    // Lists the boards again; a fetch that fails keeps the last list, shown as not current.
    void refresh(const QString& requestedSelectId);
    void showBoardListStale(bool stale);
    void openBoard(const QString& requestedId);
    void giveBoardTheKeyboard();
    void newBoard();
    void keepUnconfirmed();
    void clearBoard();

    // Selection bar.
    void updateSelectionBar(int count);

    // Live session.
    void collabConnect(const QString& id);
    void onWsText(const QString& text);
    void pushLocal();
    // Sends the given elements of the open board as operations, as they stand now.
    void pushChanges(const QList<QString>& ids);
    void sendOps(const QJsonArray& ops, OutboxBatch batch);
    void sendCursor(const QPointF& p);
    void sendLaser(const QPointF& p);
    void notePeerName(const QString& name);
    void updatePresence();
    // The connection is open and local edits may go out as operations.
    bool liveOpen() const;
    // The session was open for the open board and is not now: its edits wait for the merge.
    bool liveSuspended() const;

    // Shared countdown.
    void timerToggle();
    void timerStart();
    void timerPause();
    void timerReset();
    void timerSetMinutes(int minutes);
    void timerTick();
    void timerApply(const QJsonObject& msg);
    void timerBroadcast();
    void timerUpdateUi();
    qint64 timerRemainMs() const;

    // Saving and undo history.
    void onCanvasChanged();
    void persistRaw();
    void save();
    void undo();
    void redo();
    bool hasUnsavedChanges() const;

    // Sign-in again after the service refused the token.
    void signInAgain();
    // Before the account menu signs out: asks about changes the service has not confirmed, keeps
    // them in the offline journal and ends the live session. False when the user keeps working.
    bool prepareSignOut();
    // Makes the service watch and listens for requests that found the service in trouble.
    void watchService();
    // Says "Service unavailable — retrying" in the status label while the service cannot serve.
    void showServiceUnavailable(bool unavailable);
    // A request found the service unreachable or unable to serve (`status` 0, 502, 503 or 504).
    void onServiceTrouble(int status);
    // The health check answers again: the live session, kept saves and the board list go on.
    void onServiceAnswering();

    // Board features: templates, presentation, comment threads and the connector editor.
    void applyTemplate(const QString& name);
    void startPresentation();
    void presentGoto(int index);
    void endPresentation();
    void openCommentThread(const QString& requestedId);
    void editConnector(const QString& requestedId);

    // Sharing and version history.
    void shareBoard();
    void showVersions();

    // Pictures and export.
    void insertImage();
    void exportSvg();
    void exportPng();
    void exportPdf();

    // A file name the user picks in an open or a save dialog; empty when cancelled. Tests answer
    // through `fileDialogHook`; without it the platform's dialog asks.
    struct FileRequest {
        bool save = false;
        QString caption;
        QString suggested;
        QString filter;
    };
    std::function<QString(const FileRequest& request)> fileDialogHook;
    QString askFileName(const FileRequest& request);

    // Desktop conveniences: keys, the zoom read-out, board rename and the remembered window.
    QLabel* zoomLabel = nullptr;
    QSplitter* splitter = nullptr;
    void renameOpenBoard(const QString& title);
    void rememberWindow() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildTopBar(QToolBar* bar);
    void buildTimerBar(QWidget* bar);
    void buildToolPalette(QWidget* bar);
    void buildSelectionBar(QWidget* bar);
    void buildShortcuts();
    void buildEditorKeys();
    void nameControls();
    void restoreWindow();
    void setupBoardRename();
    bool activatedOnce = false;
    void loadUser();
    bool attemptSave(QString id, UnsavedBoard state);
    void showSaveOutcome();
    void retryUnsavedSaves();
    void updateBoardRow(const QString& id, const QString& title, int count);
    // The canvas's edits since the last call as one history step, with order keys given to new
    // and reordered elements.
    HistoryStep takeLocalEdits();
    void giveOrderKeys(const QHash<QString, int>& indexOfIds, const QStringList& toFront,
                       const QStringList& toBack);
    // Sends, keeps or saves a change the user made to the open board.
    void localChanged(const HistoryStep& step);
    void applyHistory(bool undo);
    // A restored version, measured from the board before it, as one undoable step.
    void recordRestore(const QJsonArray& before);
    void confirm(const QHash<QString, quint64>& stamps);
    // The board state as the service is known to hold it, from a fresh copy of it.
    void resetSynced(const QJsonArray& elements);
    // Offline journal of unconfirmed changes, one file per board, in the user's data folder.
    void scheduleJournal();
    void writeJournal();
    void replayJournal(const QString& id);
    void replayOtherJournals();
    void openLive();
    void onLiveConnected();
    void onLiveDown();
    void scheduleReconnect();
    void resyncLive();
    void resumeResync();
    void applyOps(const QJsonArray& ops);
    void onAck(const QJsonObject& msg);
    void unsendOutbox();
    // One operation of this client, numbered after every version seen so far.
    QJsonObject updateOp(const QString& id, const QJsonObject& el);
    QJsonObject deleteOp(const QString& id);
    void rebuildPeerCursors();
    void sendLive(const QJsonObject& msg);
    // Replaces the canvas's elements without reporting an edit.
    void installRemote(const QJsonArray& elements);

    QButtonGroup* toolGroup = nullptr;
};
