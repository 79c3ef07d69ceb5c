/*
 * Assembles the window and wires it to the canvas, the session engine and the service signals. The
 * constructor depends on its order: the canvas exists before anything connects to it, the
 * selection bar has its layout before it is filled, and the handlers for a refused token and a
 * service in trouble are connected before loadUser asks for the account. From then on, input
 * travels from canvas and list signals through small lambdas into the window's methods. The
 * account details go to both the canvas and the session.
 */
#include "app/mainwindow.h"

#include "app/accent.h"
#include "app/flowlayout.h"
#include "canvas/boardcanvas.h"
#include "model/element.h"
#include "net/profilemenu.h"
#include "net/sessionevents.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Quillory"));
    resize(1200, 780);

    // Without a stored setting the window starts light. Both names are spelled out because qMain
    // sets an application name but no organisation.
    darkMode = QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory"))
                   .value(QStringLiteral("board/dark"), false)
                   .toBool();

    canvas = new BoardCanvas(this);

    auto* top = new QToolBar(QStringLiteral("top"), this);
    addToolBar(Qt::TopToolBarArea, top);
    top->setMovable(false);
    top->setObjectName(QStringLiteral("topBar"));
    top->setStyleSheet(topBarStyle(accentShades(kBoardTeal)));
    buildTopBar(top);

    splitter = new QSplitter(Qt::Horizontal, this);
    setCentralWidget(splitter);

    auto* left = new QWidget(splitter);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(8, 8, 8, 8);
    auto* newBoardBtn = new QPushButton(QStringLiteral("+ New board"), left);
    newBoardBtn->setObjectName(QStringLiteral("primaryButton"));
    newBoardBtn->setStyleSheet(primaryButtonStyle(accentShades(kBoardTeal)));
    boardList = new QListWidget(left);
    leftLayout->addWidget(newBoardBtn, 0);
    leftLayout->addWidget(boardList, 1);
    connect(newBoardBtn, &QPushButton::clicked, this, [this] { newBoard(); });
    connect(boardList, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* current) {
        // The current item is null when the list has none, as after it is cleared; the open board
        // is then left alone.
        if (current)
            openBoard(current->data(Qt::UserRole).toString());
    });
    // A board picked by a click or Enter takes the keyboard, so that selection keys act on it
    // rather than moving through the list; Tab still leads back to the list.
    connect(boardList, &QListWidget::itemClicked, this, [this] { giveBoardTheKeyboard(); });
    connect(boardList, &QListWidget::itemActivated, this, [this] { giveBoardTheKeyboard(); });
    splitter->addWidget(left);

    auto* right = new QWidget(splitter);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);

    timerBar = new QWidget(right);
    timerBar->setStyleSheet(QStringLiteral("background:#0b7c7b;"));
    auto* timerLayout = new QHBoxLayout(timerBar);
    timerLayout->setContentsMargins(12, 6, 12, 6);
    timerLayout->setSpacing(10);
    buildTimerBar(timerBar);
    timerBar->hide();
    rightLayout->addWidget(timerBar);

    tickTimer = new QTimer(this);
    // Four ticks a second, so a tick notices a new second at most about 250 ms late. The timer is
    // only prepared here, not started.
    tickTimer->setInterval(250);
    connect(tickTimer, &QTimer::timeout, this, [this] { timerTick(); });

    auto* scroll = new QScrollArea(right);
    scroll->setStyleSheet(QStringLiteral("background:#eef4f4;"));
    // The canvas keeps its own size and is scrolled, instead of being stretched to the viewport.
    scroll->setWidgetResizable(false);
    canvas->scrollArea = scroll;
    canvas->darkCanvas = darkMode;
    canvas->placeholder = QStringLiteral("Create or open a board to start drawing");
    canvas->update();
    connect(canvas, &BoardCanvas::changed, this, [this] { onCanvasChanged(); });
    connect(canvas, &BoardCanvas::cursorMoved, this, [this](const QPointF& world) { sendCursor(world); });
    connect(canvas, &BoardCanvas::laserMoved, this, [this](const QPointF& world) {
        // The user's own laser is drawn here as well as sent. myName is read on each move, so a
        // name changed by a later sign-in is used at once.
        canvas->setLaser(myName, world.x(), world.y());
        sendLaser(world);
    });
    connect(canvas, &BoardCanvas::selectionChanged, this, [this](int count) { updateSelectionBar(count); });
    connect(canvas, &BoardCanvas::commentActivated, this,
            [this](const QString& id) { openCommentThread(id); });
    connect(canvas, &BoardCanvas::connectorActivated, this, [this](const QString& id) { editConnector(id); });
    // Ownership of the canvas passes from the window to the scroll area here.
    scroll->setWidget(canvas);
    rightLayout->addWidget(scroll, 1);

    selBar = new QWidget(right);
    // Scoped to the bar itself: unscoped, every control inside drew its own top border.
    selBar->setObjectName(QStringLiteral("selBar"));
    selBar->setStyleSheet(QStringLiteral("#selBar{background:#eafaf9;border-top:1px solid #cbe9e7;}"));
    // Like the palette, the bar wraps rather than widening the window.
    auto* selLayout = new FlowLayout(selBar);
    selLayout->setContentsMargins(10, 4, 10, 4);
    selLayout->setSpacing(4);
    // Needs the layout installed above: buildSelectionBar adds its controls through bar->layout().
    buildSelectionBar(selBar);
    selLayout->addStretch();
    selBar->hide();
    rightLayout->addWidget(selBar);

    auto* palette = new QWidget(right);
    palette->setObjectName(QStringLiteral("toolPalette"));
    palette->setAttribute(Qt::WA_StyledBackground, true);
    palette->setStyleSheet(QStringLiteral("#toolPalette{background:#fbfefe;border-top:1px solid #e4efef;}"));
    // The palette wraps onto a second row rather than widening the window past the screen.
    auto* paletteLayout = new FlowLayout(palette);
    paletteLayout->setContentsMargins(8, 6, 8, 6);
    buildToolPalette(palette);
    statusLabel = new QLabel(palette);
    statusLabel->setStyleSheet(QStringLiteral("color:#6b7c7c;"));
    // Wide enough for the longest status, so that the controls beside it keep their places.
    statusLabel->setFixedWidth(
        statusLabel->fontMetrics().horizontalAdvance(QStringLiteral("Service unavailable \u2014 retrying")) +
        12);
    presenceLabel = new QLabel(palette);
    presenceLabel->setStyleSheet(QStringLiteral("color:#0EA5A4;font-weight:600;"));
    paletteLayout->addWidget(statusLabel);
    paletteLayout->addWidget(presenceLabel);
    rightLayout->addWidget(palette);

    splitter->addWidget(right);
    splitter->setSizes({230, 970});

    canvas->currentColor = kPen.first();

    listRefreshTimer = new QTimer(this);
    listRefreshTimer->setInterval(4000);
    connect(listRefreshTimer, &QTimer::timeout, this, [this] {
        // Not while a row is being renamed, which a rebuilt list would drop, nor while hidden.
        const auto* renaming = boardList->viewport()->findChild<QLineEdit*>();
        // The sign-in dialog runs an event loop of its own in which this timer still fires, hence
        // the reauthRunning test. The rename editor is a child of the list's viewport; one that
        // exists but is hidden does not hold up the refresh.
        if (isVisible() && !isMinimized() && !reauthRunning && !(renaming && renaming->isVisible()))
            refresh(QString());
    });
    listRefreshTimer->start();

    showSession();
    buildShortcuts();
    buildEditorKeys();
    setupBoardRename();
    // Connected before loadUser below, so that a token refused during that request is noticed. The
    // window is not visible yet at that point, so signInAgain only sets reauthOnShow and showEvent
    // starts the sign-in later.
    connect(SessionEvents::instance(), &SessionEvents::tokenRefused, this, [this] { signInAgain(); });
    watchService();

    selBar->setAttribute(Qt::WA_StyledBackground, true);
    nameControls();
    const QString accent = storedAccent(QStringLiteral("Board"));
    // With no stored accent the kBoardTeal styles set above stay.
    if (!accent.isEmpty())
        applyAccent(this, accent);

    loadUser();
    restoreWindow();
    // Changes of other boards kept at the last quit go out once the window is up.
    QTimer::singleShot(0, this, [this] { replayOtherJournals(); });
}

// The members, session among them, are destroyed before the base class deletes the child widgets
// and timers, so a child's destructor must not reach back into the window's state.
MainWindow::~MainWindow() = default;

// Runs at construction and again after each renewed sign-in, since another account may have signed
// in. accountKey is a reference into session, so assigning it here updates the engine too.
void MainWindow::loadUser() {
    const QJsonObject user = api.me().value(QStringLiteral("user")).toObject();
    const QString name = user.value(QStringLiteral("name")).toString();
    const QJsonValue accountId = user.value(QStringLiteral("id"));
    // A numeric id is written in full, without decimals or exponent: 12345678 gives "12345678",
    // where the default format would give "1.23457e+07".
    accountKey = accountId.isString() ? accountId.toString() : QString::number(accountId.toDouble(), 'f', 0);
    myName = name.isEmpty() ? QStringLiteral("You") : name;
    canvas->userName = myName;
}
