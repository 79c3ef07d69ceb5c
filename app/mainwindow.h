#pragma once

#include "collab/boardsession.h"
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
// features are member functions kept in their own sources (app/, features/). The open board's
// engine is `session`; the window names the engine's state through the references below, so that
// its features and the tests read and write it as before. Its own state is public like the
// canvas's.
class MainWindow : public QMainWindow {
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // First: the references below are bound to it.
    BoardSession session;
    using OutboxBatch = BoardSession::OutboxBatch;
    using UnsavedBoard = BoardSession::UnsavedBoard;

    ApiClient api;
    QListWidget* boardList = nullptr;
    BoardCanvas* canvas = nullptr;
    QString& boardId = session.boardId;
    QString& boardTitle = session.boardTitle;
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
    QString& accountKey = session.accountKey;

    // Presentation.
    QList<QRectF> slides;
    QStringList slideIds; // the frame of each slide, so that a frame deleted meanwhile is skipped
    int slideIndex = 0;
    QDialog* presentWindow = nullptr;
    QLabel* slideLabel = nullptr;
    double savedZoom = 1.0;
    int savedScrollX = 0;
    int savedScrollY = 0;

    // The engine's state, under the names the window's features and the tests know.
    QList<HistoryStep>& undoStack = session.undoStack;
    QList<HistoryStep>& redoStack = session.redoStack;
    QHash<QString, QJsonObject>& committed = session.committed;
    OrderRange& orderRange = session.orderRange;
    bool& applyingHistory = session.applyingHistory;

    bool darkMode = false;

    WsClient*& ws = session.ws;
    QString& clientId = session.clientId;
    qint64& opSeq = session.opSeq;
    qint64& lastCursorMs = session.lastCursorMs;
    qint64& lastLaserMs = session.lastLaserMs;
    int& peerCount = session.peerCount;
    QStringList& peerNames = session.peerNames;
    QHash<QString, QPair<qint64, QString>>& elemVersions = session.elemVersions;
    QHash<QString, QPair<qint64, QString>>& tombstones = session.tombstones;
    QHash<QString, QString>& syncedJson = session.syncedJson;
    QHash<QString, QPointF>& peerCursors = session.peerCursors;
    QHash<QString, QJsonObject>& syncedElements = session.syncedElements;
    QString& liveBoardId = session.liveBoardId;
    bool& wasLive = session.wasLive;
    bool& resyncing = session.resyncing;
    quint64& resyncGeneration = session.resyncGeneration;
    QSet<QString>& resyncTouched = session.resyncTouched;
    bool& resyncAfterSave = session.resyncAfterSave;
    bool& liveReconnecting = session.liveReconnecting;
    int& liveDrops = session.liveDrops;
    qint64& liveOpenedAtMs = session.liveOpenedAtMs;
    QList<OutboxBatch>& outbox = session.outbox;
    qint64& sendSeq = session.sendSeq;
    qint64& boardRevision = session.boardRevision;
    QHash<QString, quint64>& unconfirmed = session.unconfirmed;
    quint64& changeStamp = session.changeStamp;
    QTimer*& journalTimer = session.journalTimer;

    // Shared countdown.
    QWidget* timerBar = nullptr;
    QLabel* timerLabel = nullptr;
    QSpinBox* timerSpin = nullptr;
    QToolButton* timerStartBtn = nullptr;
    QToolButton* timerPauseBtn = nullptr;
    QTimer* tickTimer = nullptr;
    QString& timerState = session.timerState;
    qint64& timerEndEpoch = session.timerEndEpoch;
    qint64& timerRemain = session.timerRemain;
    int& timerMinutes = session.timerMinutes;
    bool& timeUpShown = session.timeUpShown;

    QHash<QString, UnsavedBoard>& unsavedBoards = session.unsavedBoards;
    QTimer*& saveRetryTimer = session.saveRetryTimer;
    int& saveRetryDelayMs = session.saveRetryDelayMs;
    QHash<QString, quint64>& savesInFlight = session.savesInFlight;
    quint64& saveGeneration = session.saveGeneration;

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
    bool& serviceUnavailable = session.serviceUnavailable;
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
    void sendCursor(const QPointF& p);
    void sendLaser(const QPointF& p);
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
    void showSaveOutcome();
    void retryUnsavedSaves();
    void updateBoardRow(const QString& id, const QString& title, int count);
    void applyHistory(bool undo);
    // A restored version, measured from the board before it, as one undoable step.
    void recordRestore(const QJsonArray& before, qint64 liveSeq);
    void writeJournal();
    void replayJournal(const QString& id);
    void replayOtherJournals();
    // Connects the engine's hooks and reports to the canvas and the bars.
    void showSession();
    void rebuildPeerCursors();
    // Replaces the canvas's elements without reporting an edit.
    void installRemote(const QJsonArray& elements);

    QButtonGroup* toolGroup = nullptr;
};
