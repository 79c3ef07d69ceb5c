/*
 * Fills three strips of the main window: the top command bar, the countdown bar and the tool
 * palette. Controls are created as children of the bar they sit in, and their signals run small
 * lambdas that either call a MainWindow method or set state on the canvas directly. The countdown
 * bar and the palette must arrive with their layouts installed, and the canvas must exist before
 * the palette is built, because the zoom label connects to it at once. Stored state such as
 * darkMode and timerMinutes is read while building, so it has to be loaded earlier.
 */
#include "app/mainwindow.h"

#include "app/accent.h"
#include "app/flowlayout.h"
#include "canvas/boardcanvas.h"
#include "model/element.h"
#include "net/profilemenu.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QMenu>
#include <QProxyStyle>
#include <QPushButton>
#include <QSettings>
#include <QSizePolicy>
#include <QSpinBox>
#include <QToolBar>
#include <QToolButton>

namespace {

// Put before the picked glyph on the Stamp button, so the button keeps the symbol it starts with.
const QString kStampPrefix = QStringLiteral("\U0001F3F7\uFE0F ");

// One palette entry: label is the text on the button, id is the string handed to
// canvas->setTool().
struct Tl {
    QString label;
    QString id;
};

// Gives a tool bar's overflow button room for a word instead of a bare arrow.
class OverflowButtonStyle : public QProxyStyle {
public:
    explicit OverflowButtonStyle(int width) : extent(width) {}
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        // Only the overflow extent is replaced; every other metric goes to the base style, so the
        // rest of the bar keeps its normal measurements.
        if (metric == PM_ToolBarExtensionExtent)
            return extent;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

private:
    int extent;
};

// The text doubles as the accessible name, so a caller whose text is a bare symbol has to set a
// spoken name afterwards, as the countdown's close button does. The parent owns the button.
QToolButton* toolButton(const QString& text, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setText(text);
    b->setAccessibleName(text);
    return b;
}

} // namespace

void MainWindow::buildTopBar(QToolBar* bar) {
    auto* title = new QLabel(QStringLiteral("<b style='font-size:15px;'>Quillory</b>"), bar);
    title->setTextFormat(Qt::RichText);
    bar->addWidget(title);

    auto* spacer = new QWidget(bar);
    // The empty widget takes up all spare width, which pushes the widgets added after it to the
    // right end of the bar.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);

    auto* templateBtn = toolButton(QStringLiteral("Template \u25BE"), bar);
    templateBtn->setPopupMode(QToolButton::InstantPopup);
    // The label already ends in its own arrow; the style's indicator would draw a second one.
    templateBtn->setStyleSheet(QStringLiteral("QToolButton::menu-indicator{image:none;}"));
    auto* templateMenu = new QMenu(templateBtn);
    // The menu text is also the argument of applyTemplate(), so rewording an entry changes what
    // that method receives. Each lambda copies the name, because the list being looped over is
    // gone by the time an action fires.
    for (const QString& name :
         {QStringLiteral("Kanban"), QStringLiteral("Brainstorm"), QStringLiteral("Mind map"),
          QStringLiteral("Flowchart"), QStringLiteral("Retrospective")})
        templateMenu->addAction(name, this, [this, name] { applyTemplate(name); });
    templateMenu->addSeparator();
    templateMenu->addAction(QStringLiteral("Clear board"), this, [this] { clearBoard(); });
    templateBtn->setMenu(templateMenu);
    bar->addWidget(templateBtn);

    // Looks buttons up by their text while the bar is being built. The texts used with wire()
    // below must match these exactly; a text that is not in the table yields a null button and no
    // connection.
    QHash<QString, QToolButton*> commands;
    for (const QString& text :
         {QStringLiteral("Image"), QStringLiteral("Export PNG"), QStringLiteral("Export PDF"),
          QStringLiteral("Export SVG"), QStringLiteral("History"), QStringLiteral("Present")}) {
        auto* b = toolButton(text, bar);
        commands.insert(text, b);
        bar->addWidget(b);
    }
    // The table is captured by reference, which works because wire() is only called inside this
    // method. The inner lambda outlives it, and so copies just the member pointer.
    const auto wire = [this, &commands](const QString& text, void (MainWindow::*command)()) {
        connect(commands.value(text), &QToolButton::clicked, this, [this, command] { (this->*command)(); });
    };
    wire(QStringLiteral("Image"), &MainWindow::insertImage);
    wire(QStringLiteral("Export PNG"), &MainWindow::exportPng);
    wire(QStringLiteral("Export PDF"), &MainWindow::exportPdf);
    wire(QStringLiteral("Export SVG"), &MainWindow::exportSvg);
    wire(QStringLiteral("History"), &MainWindow::showVersions);
    wire(QStringLiteral("Present"), &MainWindow::startPresentation);

    auto* darkBtn = toolButton(QStringLiteral("Dark"), bar);
    darkBtn->setCheckable(true);
    // Set before connecting, so that building the window never writes the preference.
    darkBtn->setChecked(darkMode);
    // darkCanvas is a plain field, so the repaint has to be requested explicitly after setting it.
    // The preference is stored on each toggle rather than when the window closes.
    connect(darkBtn, &QToolButton::toggled, this, [this](bool on) {
        darkMode = on;
        canvas->darkCanvas = on;
        canvas->update();
        QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory"))
            .setValue(QStringLiteral("board/dark"), on);
    });
    bar->addWidget(darkBtn);

    auto* timerBtn = toolButton(QStringLiteral("\u23F1 Timer"), bar);
    timerBtn->setToolTip(QStringLiteral("Shared workshop countdown"));
    connect(timerBtn, &QToolButton::clicked, this, [this] { timerToggle(); });
    bar->addWidget(timerBtn);

    auto* clearVotesBtn = toolButton(QStringLiteral("Clear votes"), bar);
    clearVotesBtn->setToolTip(QStringLiteral("Remove all dot-votes from every element"));
    connect(clearVotesBtn, &QToolButton::clicked, this, [this] { canvas->clearVotes(); });
    bar->addWidget(clearVotesBtn);

    auto* shareBtn = toolButton(QStringLiteral("Share"), bar);
    connect(shareBtn, &QToolButton::clicked, this, [this] { shareBoard(); });
    bar->addWidget(shareBtn);

    // The version macro must expand to a string literal, since QStringLiteral cannot take a
    // variable. The two callbacks let the menu reach this window: one returns the result of
    // prepareSignOut(), the other applies a chosen accent colour to the window.
    bar->addWidget(ProfileMenu::makeButton(
        this, QStringLiteral("Board"), QStringLiteral("board"), QStringLiteral(QUILLORY_VERSION),
        [this] { return prepareSignOut(); }, [this](const QString& colour) { applyAccent(this, colour); }));

    // In a narrow window the bar's overflow button holds the commands that do not fit. It says so
    // in words, white on the bar like the commands it stands for, and is wide enough to show them.
    if (auto* more = bar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"))) {
        const QString label = QStringLiteral("More \u25BE");
        // The bar lays the button out at the width its style gives overflow buttons.
        auto* style = new OverflowButtonStyle(more->fontMetrics().horizontalAdvance(label) + 22);
        // setStyle() does not take ownership, so the bar is made the parent and the style lives as
        // long as the bar does.
        style->setParent(bar);
        bar->setStyle(style);
        // A style set on the bar does not pass to its children, so the button is given the same
        // one itself.
        more->setStyle(style);
        more->setStyleSheet(QStringLiteral("QToolButton{color:white;font-weight:600;border:1px solid #d6f3f1;"
                                           "border-radius:5px;padding:3px 6px;}"));
        more->setToolButtonStyle(Qt::ToolButtonTextOnly);
        more->setText(label);
        more->setToolTip(QStringLiteral("More commands"));
        more->setAccessibleName(QStringLiteral("More commands"));
    }
}

// The bar must already have a QHBoxLayout. Widgets are appended from left to right, so the order
// of the code is the order on screen.
void MainWindow::buildTimerBar(QWidget* bar) {
    auto* layout = qobject_cast<QHBoxLayout*>(bar->layout());
    timerLabel = new QLabel(QStringLiteral("05:00"), bar);
    timerLabel->setStyleSheet(
        QStringLiteral("color:white;font-weight:700;font-size:20px;font-family:monospace;min-width:70px;"));
    layout->addWidget(timerLabel);

    auto* minutes = new QLabel(QStringLiteral("Minutes"), bar);
    minutes->setStyleSheet(QStringLiteral("color:#cdeeee;"));
    layout->addWidget(minutes);

    timerSpin = new QSpinBox(bar);
    // The range comes before the value because a spin box clamps to its current range, 0 to 99 by
    // default: a stored 120 would otherwise turn into 99. The signal is connected last, so filling
    // in the stored value does not call timerSetMinutes().
    timerSpin->setRange(1, 180);
    timerSpin->setValue(timerMinutes);
    timerSpin->setFixedWidth(64);
    timerSpin->setAccessibleName(QStringLiteral("Countdown minutes"));
    connect(timerSpin, QOverload<int>::of(&QSpinBox::valueChanged), this,
            [this](int value) { timerSetMinutes(value); });
    layout->addWidget(timerSpin);

    const QString secondary =
        QStringLiteral("QToolButton{padding:5px 12px;background:#0e9a98;color:white;border-radius:4px;}");
    timerStartBtn = toolButton(QStringLiteral("Start"), bar);
    timerStartBtn->setStyleSheet(QStringLiteral(
        "QToolButton{padding:5px 12px;background:white;color:#0b7c7b;border-radius:4px;font-weight:600;}"));
    connect(timerStartBtn, &QToolButton::clicked, this, [this] { timerStart(); });
    layout->addWidget(timerStartBtn);
    timerPauseBtn = toolButton(QStringLiteral("Pause"), bar);
    timerPauseBtn->setStyleSheet(secondary);
    connect(timerPauseBtn, &QToolButton::clicked, this, [this] { timerPause(); });
    layout->addWidget(timerPauseBtn);
    auto* reset = toolButton(QStringLiteral("Reset"), bar);
    reset->setStyleSheet(secondary);
    connect(reset, &QToolButton::clicked, this, [this] { timerReset(); });
    layout->addWidget(reset);

    // Takes the spare width, so the close button sits at the far right, apart from the timer
    // controls.
    layout->addStretch();

    auto* close = toolButton(QStringLiteral("\u2715"), bar);
    close->setStyleSheet(QStringLiteral("QToolButton{color:white;padding:5px 10px;}"));
    // Replaces the cross symbol that toolButton() set as the accessible name.
    close->setAccessibleName(QStringLiteral("Hide countdown"));
    // Calls the same toggle as the Timer button in the top bar.
    connect(close, &QToolButton::clicked, this, [this] { timerToggle(); });
    layout->addWidget(close);
}

// Adds the tool buttons, the stamp button, the colour swatches and the action buttons in that
// order. The bar's layout must be a FlowLayout, since the cast is not checked at run time.
void MainWindow::buildToolPalette(QWidget* bar) {
    auto* layout = static_cast<FlowLayout*>(bar->layout());
    toolGroup = new QButtonGroup(this);
    // Checking one tool unchecks the previous one. The stamp button joins this group too, so it
    // takes part in the same single choice.
    toolGroup->setExclusive(true);

    const QList<Tl> tools = {
        {QStringLiteral("Select"), QStringLiteral("select")},
        {QStringLiteral("\u270F Pen"), QStringLiteral("pen")},
        {QStringLiteral("\U0001F534 Laser"), QStringLiteral("laser")},
        {QStringLiteral("\u25A2 Sticky"), QStringLiteral("sticky")},
        {QStringLiteral("T Text"), QStringLiteral("text")},
        {QStringLiteral("\u25AD Rect"), QStringLiteral("rect")},
        {QStringLiteral("\u25EF Ellipse"), QStringLiteral("ellipse")},
        {QStringLiteral("\uFF0F Line"), QStringLiteral("line")},
        {QStringLiteral("\u25C7 Diamond"), QStringLiteral("diamond")},
        {QStringLiteral("\u25B3 Triangle"), QStringLiteral("triangle")},
        {QStringLiteral("\u279C Arrow"), QStringLiteral("arrow")},
        {QStringLiteral("\u2606 Star"), QStringLiteral("star")},
        {QStringLiteral("\u21B3 Connector"), QStringLiteral("connector")},
        {QStringLiteral("\u25A6 Frame"), QStringLiteral("frame")},
        {QStringLiteral("\u229E Table"), QStringLiteral("table")},
        {QStringLiteral("\U0001F4AC Comment"), QStringLiteral("comment")},
        {QStringLiteral("\U0001F5F3\uFE0F Vote"), QStringLiteral("vote")},
        {QStringLiteral("\u232B Eraser"), QStringLiteral("eraser")},
    };
    for (const Tl& tool : tools) {
        auto* b = toolButton(tool.label, bar);
        b->setCheckable(true);
        b->setObjectName(QStringLiteral("toolButton"));
        b->setStyleSheet(paletteToolStyle(accentShades(kBoardTeal)));
        // Checking the button here does not emit clicked, so the canvas is not told about the pen.
        // Its own starting tool has to agree with this one.
        b->setChecked(tool.id == QLatin1String("pen"));
        // The object name is the same on each tool button, so the id is stored as a property to
        // tell them apart. The stamp button carries no such property.
        b->setProperty("toolId", tool.id);
        toolGroup->addButton(b);
        // Copied for the lambda, because the list of tools ends with this method while the button
        // lives on.
        const QString id = tool.id;
        connect(b, &QToolButton::clicked, this, [this, id] { canvas->setTool(id); });
        layout->addWidget(b);
    }

    auto* stampBtn = toolButton(QStringLiteral("\U0001F3F7\uFE0F Stamp"), bar);
    stampBtn->setCheckable(true);
    stampBtn->setObjectName(QStringLiteral("toolButton"));
    stampBtn->setStyleSheet(paletteToolStyle(accentShades(kBoardTeal)));
    // Splits the button: the main part selects the stamp tool with the glyph last picked, and the
    // arrow part opens the menu of glyphs.
    stampBtn->setPopupMode(QToolButton::MenuButtonPopup);
    // A picked glyph is shorter than the word; the button keeps its width so the palette stays put.
    stampBtn->ensurePolished();
    // Measured once the style sheet has been applied and while the label is still the full word,
    // so the hint is that of the starting text.
    stampBtn->setMinimumWidth(stampBtn->sizeHint().width());
    toolGroup->addButton(stampBtn);
    auto* stampMenu = new QMenu(stampBtn);
    for (const QString& glyph : kStamps) {
        // Choosing a menu entry does not click the button, so the button is checked by hand.
        // Without that the palette would still mark the previous tool while the canvas had
        // switched to stamping. The glyph is stored before the tool changes, so it is in place
        // when setTool() runs.
        stampMenu->addAction(glyph, this, [this, stampBtn, glyph] {
            canvas->currentStamp = glyph;
            canvas->setTool(QStringLiteral("stamp"));
            stampBtn->setText(kStampPrefix + glyph);
            stampBtn->setChecked(true);
        });
    }
    stampBtn->setMenu(stampMenu);
    connect(stampBtn, &QToolButton::clicked, this, [this] { canvas->setTool(QStringLiteral("stamp")); });
    layout->addWidget(stampBtn);

    layout->addSpacing(10);

    // The swatches wrap as one group when the palette needs a further row.
    auto* swatches = new QWidget(bar);
    auto* swatchLayout = new QHBoxLayout(swatches);
    swatchLayout->setContentsMargins(0, 0, 0, 0);
    // The current colour's swatch is the checked one, ringed so that it stands out.
    auto* swatchGroup = new QButtonGroup(swatches);
    for (const QString& colour : kPen) {
        auto* swatch = new QToolButton(swatches);
        swatch->setFixedSize(22, 22);
        swatch->setCursor(Qt::PointingHandCursor);
        swatch->setCheckable(true);
        // The first pen colour starts out ringed. This only marks the swatch and does not set the
        // canvas colour.
        swatch->setChecked(colour == kPen.first());
        swatch->setAccessibleName(QStringLiteral("Pen colour %1").arg(colour));
        swatch->setToolTip(colour);
        swatchGroup->addButton(swatch);
        swatch->setStyleSheet(QStringLiteral("QToolButton{background:%1;border:none;border-radius:11px;} "
                                             "QToolButton:checked{border:3px solid #9fd8d5;}")
                                  .arg(colour));
        // Lets the click handler find the swatch that belongs to the canvas's current colour.
        swatch->setProperty("colour", colour);
        // With elements selected the swatch recolours them, and keeps showing the colour of what
        // is drawn next; with none it picks that colour.
        connect(swatch, &QToolButton::clicked, this, [this, colour, swatchGroup] {
            if (canvas->selectedIds.isEmpty()) {
                canvas->currentColor = colour;
                return;
            }
            canvas->recolourSelection(colour);
            // The click has already checked the clicked swatch. If A is the current colour and B
            // was clicked, the loop checks A again and the exclusive group then unchecks B. If no
            // swatch matches the current colour, the clicked one stays checked, since an exclusive
            // group does not let go of its last choice.
            for (QAbstractButton* b : swatchGroup->buttons())
                b->setChecked(b->property("colour").toString() == canvas->currentColor);
        });
        swatchLayout->addWidget(swatch);
    }
    layout->addWidget(swatches);

    layout->addStretch();

    // Palette buttons leave the keyboard focus with the canvas, and Snap shows when it is on.
    const QString pushStyle = QStringLiteral(
        "QPushButton{padding:4px 12px;border:1px solid "
        "#c9d9d9;border-radius:5px;background:white;color:#1f2d2d;} "
        "QPushButton:hover{background:#eef7f7;} QPushButton:pressed{background:#d6f3f1;} "
        "QPushButton:checked{background:#d6f3f1;border:1px solid #0EA5A4;color:#0b7c7b;font-weight:600;}");
    auto* snap = new QPushButton(QStringLiteral("Snap"), bar);
    snap->setCheckable(true);
    snap->setStyleSheet(pushStyle);
    // A push button normally takes the focus when clicked, whereas a QToolButton by default takes
    // it only through Tab. That is why the policy is set on the push buttons and not on the tools
    // above.
    snap->setFocusPolicy(Qt::TabFocus);
    snap->setToolTip(QStringLiteral("Snap shapes/frames/moves to a 13px grid"));
    connect(snap, &QPushButton::toggled, this, [this](bool on) { canvas->snapToGrid = on; });
    layout->addWidget(snap);

    auto* undoBtn = new QPushButton(QStringLiteral("Undo"), bar);
    undoBtn->setStyleSheet(pushStyle);
    undoBtn->setFocusPolicy(Qt::TabFocus);
    connect(undoBtn, &QPushButton::clicked, this, [this] { undo(); });
    layout->addWidget(undoBtn);
    auto* redoBtn = new QPushButton(QStringLiteral("Redo"), bar);
    redoBtn->setStyleSheet(pushStyle);
    redoBtn->setFocusPolicy(Qt::TabFocus);
    connect(redoBtn, &QPushButton::clicked, this, [this] { redo(); });
    layout->addWidget(redoBtn);

    auto* resetZoom = new QPushButton(QStringLiteral("Reset zoom"), bar);
    resetZoom->setToolTip(QStringLiteral("Ctrl+scroll to zoom the canvas"));
    resetZoom->setStyleSheet(pushStyle);
    resetZoom->setFocusPolicy(Qt::TabFocus);
    connect(resetZoom, &QPushButton::clicked, this, [this] { canvas->zoomAtCentre(1.0); });
    layout->addWidget(resetZoom);

    zoomLabel = new QLabel(QStringLiteral("100%"), bar);
    zoomLabel->setStyleSheet(QStringLiteral("color:#0b7c7b;"));
    zoomLabel->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    // Sized for a three-digit percentage plus a little slack, so the label does not change width
    // when the zoom goes from, say, 90% to 110%.
    zoomLabel->setFixedWidth(zoomLabel->fontMetrics().horizontalAdvance(QStringLiteral("500%")) + 8);
    // The factor is turned into a whole percentage, so 1.25 shows as 125%. Using the label as the
    // receiver ends the connection when the label is destroyed.
    connect(canvas, &BoardCanvas::zoomChanged, zoomLabel,
            [this](double z) { zoomLabel->setText(QStringLiteral("%1%").arg(qRound(z * 100))); });
    layout->addWidget(zoomLabel);
}
