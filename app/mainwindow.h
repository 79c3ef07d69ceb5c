#pragma once

#include "net/apiclient.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <functional>

class BoardCanvas;
class QButtonGroup;
class QCloseEvent;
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

    // Presentation.
    QList<QRectF> slides;
    int slideIndex = 0;
    QWidget* presentWindow = nullptr;
    QWidget* slideLabel = nullptr;
    double savedZoom = 1.0;
    int savedScrollX = 0;
    int savedScrollY = 0;

    // Undo history: whole-board snapshots as compact JSON text.
    QStringList undoStack;
    QStringList redoStack;
    QString lastJson = QStringLiteral("[]");
    bool applyingHistory = false;

    bool darkMode = false;

    // Live session.
    WsClient* ws = nullptr;
    QString clientId;
    qint64 opSeq = 0;
    qint64 lastCursorMs = 0;
    qint64 lastLaserMs = 0;
    int peerCount = 1;
    QHash<QString, QPair<qint64, QString>> elemVersions;
    QHash<QString, QPair<qint64, QString>> tombstones;
    QHash<QString, QString> syncedJson;
    QHash<QString, QPointF> peerCursors;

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
    quint64 openGeneration = 0;

    // Sign-in again after the service refused the token; deferred until the window is shown.
    bool reauthRunning = false;
    bool reauthOnShow = false;

    // Board list and lifecycle.
    void refresh(const QString& requestedSelectId);
    void openBoard(const QString& requestedId);
    void newBoard();
    void clearBoard();

    // Selection bar.
    void updateSelectionBar(int count);

    // Saving and undo history.
    void onCanvasChanged();
    void persistRaw();
    void save();
    void undo();
    void redo();
    bool hasUnsavedChanges() const;

    // Sign-in again after the service refused the token.
    void signInAgain();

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
    void installSnapshot(const QString& json);

    QButtonGroup* toolGroup = nullptr;
};
