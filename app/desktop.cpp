// What makes the window behave like a desktop editor: tool and zoom keys, accessible names for
// every control, renaming the open board, refreshing on return and remembering the window.

#include "app/mainwindow.h"

#include "canvas/boardcanvas.h"
#include "net/servicewatch.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QButtonGroup>
#include <QEvent>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QTextDocumentFragment>
#include <QToolButton>

namespace {

// A button's text without the glyphs and arrows around its words: "Template ▾" reads "Template".
QString spokenText(const QString& text) {
    int from = 0, to = int(text.size());
    while (from < to && !text.at(from).isLetterOrNumber())
        ++from;
    while (to > from && !text.at(to - 1).isLetterOrNumber())
        --to;
    return text.mid(from, to - from);
}

} // namespace

void MainWindow::buildEditorKeys() {
    const QHash<QString, QString> letters = {
        {"select", "V"},    {"pen", "P"},     {"sticky", "S"}, {"text", "T"},
        {"rect", "R"},      {"ellipse", "O"}, {"line", "L"},   {"arrow", "A"},
        {"connector", "C"}, {"frame", "F"},   {"eraser", "E"}, {"laser", "K"},
    };
    for (QAbstractButton* b : toolGroup->buttons()) {
        const QString id = b->property("toolId").toString();
        const QString label = b->text();
        const int space = int(label.indexOf(QLatin1Char(' ')));
        const QString name = space < 0 ? label : label.mid(space + 1);
        b->setAccessibleName(name);
        const QString letter = letters.value(id);
        if (letter.isEmpty())
            continue;
        b->setToolTip(QStringLiteral("%1 (%2)").arg(name, letter));
        // Clicking the button keeps the palette showing the tool the key picked.
        connect(new QShortcut(QKeySequence(letter), this), &QShortcut::activated, b, &QAbstractButton::click);
    }
    // Zooming from the keyboard keeps the middle of the view where it is.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_0), this), &QShortcut::activated, this,
            [this] { canvas->zoomAtCentre(1.0); });
    for (const QKeySequence& in :
         {QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)})
        connect(new QShortcut(in, this), &QShortcut::activated, this,
                [this] { canvas->zoomAtCentre(canvas->zoom * 1.1); });
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus), this), &QShortcut::activated, this,
            [this] { canvas->zoomAtCentre(canvas->zoom / 1.1); });
}

void MainWindow::nameControls() {
    canvas->setAccessibleName(QStringLiteral("Board canvas"));
    if (canvas->scrollArea) {
        canvas->scrollArea->setAccessibleName(QStringLiteral("Board view"));
        canvas->scrollArea->horizontalScrollBar()->setAccessibleName(QStringLiteral("Scroll sideways"));
        canvas->scrollArea->verticalScrollBar()->setAccessibleName(QStringLiteral("Scroll up and down"));
    }
    boardList->setAccessibleName(QStringLiteral("Boards"));
    statusLabel->setAccessibleName(QStringLiteral("Status"));
    presenceLabel->setAccessibleName(QStringLiteral("Presence"));
    selCountLabel->setAccessibleName(QStringLiteral("Selected elements"));
    boldBtn->setAccessibleName(QStringLiteral("Bold"));
    italicBtn->setAccessibleName(QStringLiteral("Italic"));
    alignTextBtn->setAccessibleName(QStringLiteral("Text alignment"));
    rotLabel->setAccessibleName(QStringLiteral("Rotation"));
    opacityBtn->setAccessibleName(QStringLiteral("Opacity"));
    widthBtn->setAccessibleName(QStringLiteral("Stroke width"));
    tableLabel->setAccessibleName(QStringLiteral("Table size"));
    rowAddBtn->setAccessibleName(QStringLiteral("Add row"));
    rowDelBtn->setAccessibleName(QStringLiteral("Remove row"));
    colAddBtn->setAccessibleName(QStringLiteral("Add column"));
    colDelBtn->setAccessibleName(QStringLiteral("Remove column"));
    timerLabel->setAccessibleName(QStringLiteral("Countdown"));
    timerSpin->setAccessibleName(QStringLiteral("Countdown minutes"));
    if (zoomLabel)
        zoomLabel->setAccessibleName(QStringLiteral("Zoom"));
    for (QLabel* sep : {textSep, rotSep, styleSep, tableSep})
        sep->setAccessibleName(QStringLiteral("Separator"));

    // Every other control is named after its words, or its tool tip when it shows only a glyph.
    for (QAbstractButton* b : findChildren<QAbstractButton*>()) {
        if (!b->accessibleName().isEmpty())
            continue;
        const QString words = spokenText(b->text());
        if (!words.isEmpty())
            b->setAccessibleName(words);
        else if (!b->toolTip().isEmpty())
            b->setAccessibleName(b->toolTip());
        else if (b->objectName() == QLatin1String("qt_toolbar_ext_button"))
            b->setAccessibleName(QStringLiteral("More commands"));
    }
    for (QLabel* l : findChildren<QLabel*>()) {
        if (l->accessibleName().isEmpty())
            l->setAccessibleName(spokenText(QTextDocumentFragment::fromHtml(l->text()).toPlainText()));
    }
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::ActivationChange || !isActiveWindow())
        return;
    // The first activation is the window's opening, which has just listed the boards.
    if (!activatedOnce) {
        activatedOnce = true;
        return;
    }
    // A service being waited for is asked at once: the user may be back because it is.
    serviceWatch->probeNow();
    // Boards made or renamed elsewhere show up when the user comes back to the window.
    if (!reauthRunning)
        refresh(QString());
}

void MainWindow::restoreWindow() {
    QSettings settings(QStringLiteral("Olvenn"), QStringLiteral("Quillory"));
    restoreGeometry(settings.value(QStringLiteral("window/geometry")).toByteArray());
    splitter->restoreState(settings.value(QStringLiteral("window/splitter")).toByteArray());
    // The board open when the window last closed opens again; a board gone since opens nothing.
    refresh(settings.value(QStringLiteral("board/last")).toString());
}

void MainWindow::rememberWindow() const {
    QSettings settings(QStringLiteral("Olvenn"), QStringLiteral("Quillory"));
    settings.setValue(QStringLiteral("window/geometry"), saveGeometry());
    settings.setValue(QStringLiteral("window/splitter"), splitter->saveState());
}
