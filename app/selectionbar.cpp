/*
 * Builds the bar of commands for the selected elements and keeps it in step with the canvas.
 * buildSelectionBar runs once and stores in members the controls that change later;
 * updateSelectionBar then fills, checks, shows or hides them whenever the canvas reports a
 * selection. Commands follow one of two paths: those that act on the whole selection rely on the
 * canvas's own signal, while those that alter one text, shape or table refresh the bar themselves.
 * The build has to come first, because the update uses the stored controls without testing for
 * null.
 */
#include "app/mainwindow.h"

#include "app/bartexts.h"
#include "canvas/boardcanvas.h"
#include "model/element.h"

#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QToolButton>

#include <initializer_list>

namespace {

const QString kPlain = QStringLiteral("QToolButton{padding:4px 8px;}");
// Holds only the checked look, so it is appended to a rule that sets the padding.
const QString kChecked = QStringLiteral(
    "QToolButton:checked{background:#d6f3f1;border:1px solid #0EA5A4;border-radius:4px;color:#0b7c7b;}");

// The parent owns the button, but the caller still has to add it to the layout and connect it.
QToolButton* barButton(const QString& text, const QString& style, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setText(text);
    b->setStyleSheet(style);
    return b;
}

void setShown(std::initializer_list<QWidget*> widgets, bool shown) {
    for (QWidget* w : widgets)
        w->setVisible(shown);
}

QLabel* separator(QWidget* parent) {
    auto* sep = new QLabel(QStringLiteral("\u2502"), parent);
    sep->setStyleSheet(QStringLiteral("color:#9fd8d5;"));
    return sep;
}

} // namespace

// The order of the addWidget calls is the order on the bar: commands for any selection first, then
// the text, shape and table groups, each led by a separator that is shown and hidden with its
// group.
void MainWindow::buildSelectionBar(QWidget* bar) {
    QLayout* layout = bar->layout();
    // A command on the selection, with no refresh of the bar of its own: the canvas reports the
    // selection it leaves behind.
    const auto add = [this, bar, layout](const QString& text, auto command) {
        auto* b = barButton(text, kPlain, bar);
        connect(b, &QToolButton::clicked, this, command);
        layout->addWidget(b);
    };
    // A command on one selected element, after which the bar shows the element's new values.
    const auto wire = [this](QToolButton* b, auto command) {
        // A checkable button flips itself on a click, before the command runs. The refresh
        // afterwards sets it from the element, so it shows the real value even when the command
        // changed nothing. setChecked does not emit clicked, so this cannot loop.
        connect(b, &QToolButton::clicked, this, [this, command] {
            command();
            updateSelectionBar(int(canvas->selectedIds.size()));
        });
    };

    selCountLabel = new QLabel(bar);
    selCountLabel->setStyleSheet(QStringLiteral("color:#0b7c7b;font-weight:600;"));
    layout->addWidget(selCountLabel);

    add(QStringLiteral("Group"), [this] { canvas->groupSelection(); });
    add(QStringLiteral("Ungroup"), [this] { canvas->ungroupSelection(); });

    // The label already ends in its own arrow; the style's indicator would draw a second one.
    auto* alignBtn = barButton(QStringLiteral("Align \u25BE"),
                               kPlain + QStringLiteral(" QToolButton::menu-indicator{image:none;}"), bar);
    // A press opens the menu at once; the button has no command of its own.
    alignBtn->setPopupMode(QToolButton::InstantPopup);
    // Parented to the button because setMenu does not take ownership.
    auto* alignMenu = new QMenu(alignBtn);
    // Each pair is the menu text and the key passed to alignSelection, so the text can be reworded
    // but the key has to stay one the canvas knows.
    const QList<QPair<QString, QString>> aligns = {
        {QStringLiteral("Align left"), QStringLiteral("left")},
        {QStringLiteral("Align center"), QStringLiteral("cx")},
        {QStringLiteral("Align right"), QStringLiteral("right")},
        {QStringLiteral("Align top"), QStringLiteral("top")},
        {QStringLiteral("Align middle"), QStringLiteral("cy")},
        {QStringLiteral("Align bottom"), QStringLiteral("bottom")},
    };
    for (const auto& entry : aligns) {
        // Copied so that the lambda can hold it by value: the action fires long after this list is
        // gone.
        const QString key = entry.second;
        alignMenu->addAction(entry.first, this, [this, key] { canvas->alignSelection(key); });
    }
    alignMenu->addSeparator();
    alignMenu->addAction(QStringLiteral("Distribute horizontally"), this,
                         [this] { canvas->distributeSelection(true); });
    alignMenu->addAction(QStringLiteral("Distribute vertically"), this,
                         [this] { canvas->distributeSelection(false); });
    alignBtn->setMenu(alignMenu);
    layout->addWidget(alignBtn);

    add(QStringLiteral("Front"), [this] { canvas->bringSelectionToFront(); });
    add(QStringLiteral("Back"), [this] { canvas->sendSelectionToBack(); });
    add(QStringLiteral("Lock"), [this] { canvas->toggleLockSelection(); });
    add(QStringLiteral("Delete"), [this] { canvas->deleteSelection(); });

    auto* deselect = barButton(QStringLiteral("Deselect"), kPlain, bar);
    connect(deselect, &QToolButton::clicked, this, [this] {
        // The selection is emptied directly, so the signal has to be emitted by hand. It reaches
        // updateSelectionBar with 0, which hides the bar, and the repaint removes the selection
        // marks from the canvas.
        canvas->selectedIds.clear();
        emit canvas->selectionChanged(0);
        canvas->update();
    });
    layout->addWidget(deselect);

    textSep = separator(bar);
    layout->addWidget(textSep);
    boldBtn = barButton(QStringLiteral("B"),
                        QStringLiteral("QToolButton{padding:4px 9px;font-weight:700;} ") + kChecked, bar);
    boldBtn->setCheckable(true);
    wire(boldBtn, [this] { canvas->toggleTextFlag(QStringLiteral("bold")); });
    layout->addWidget(boldBtn);
    italicBtn =
        barButton(QStringLiteral("I"),
                  QStringLiteral("QToolButton{padding:4px 10px;font-style:italic;} ") + kChecked, bar);
    italicBtn->setCheckable(true);
    wire(italicBtn, [this] { canvas->toggleTextFlag(QStringLiteral("italic")); });
    layout->addWidget(italicBtn);
    // Has no text yet; updateSelectionBar writes the current alignment on it. The opacity and
    // width buttons below work the same way.
    alignTextBtn = barButton(QString(), kPlain, bar);
    wire(alignTextBtn, [this] { canvas->cycleTextAlign(); });
    layout->addWidget(alignTextBtn);

    rotSep = separator(bar);
    layout->addWidget(rotSep);
    rotLeftBtn = barButton(QStringLiteral("\u27F2"), QStringLiteral("QToolButton{padding:4px 9px;}"), bar);
    rotLeftBtn->setToolTip(QStringLiteral("Rotate 15\u00B0 counter-clockwise"));
    // Negative degrees turn counter-clockwise. 24 clicks of 15 degrees make a full turn.
    wire(rotLeftBtn, [this] { canvas->rotateShape(-15); });
    layout->addWidget(rotLeftBtn);
    rotLabel = new QLabel(bar);
    rotLabel->setAlignment(Qt::AlignCenter);
    // The minimum width keeps the right-hand button from shifting when the angle goes from one
    // digit to three.
    rotLabel->setStyleSheet(QStringLiteral("color:#0b7c7b;min-width:34px;"));
    layout->addWidget(rotLabel);
    rotRightBtn = barButton(QStringLiteral("\u27F3"), QStringLiteral("QToolButton{padding:4px 9px;}"), bar);
    rotRightBtn->setToolTip(QStringLiteral("Rotate 15\u00B0 clockwise"));
    wire(rotRightBtn, [this] { canvas->rotateShape(15); });
    layout->addWidget(rotRightBtn);

    styleSep = separator(bar);
    layout->addWidget(styleSep);
    opacityBtn = barButton(QString(), kPlain, bar);
    opacityBtn->setToolTip(QStringLiteral("Cycle opacity"));
    wire(opacityBtn, [this] { canvas->cycleShapeOpacity(); });
    layout->addWidget(opacityBtn);
    dashBtn =
        barButton(QStringLiteral("Dash"), QStringLiteral("QToolButton{padding:4px 8px;} ") + kChecked, bar);
    dashBtn->setCheckable(true);
    dashBtn->setToolTip(QStringLiteral("Toggle dashed outline"));
    wire(dashBtn, [this] { canvas->toggleShapeDash(); });
    layout->addWidget(dashBtn);
    widthBtn = barButton(QString(), kPlain, bar);
    widthBtn->setToolTip(QStringLiteral("Cycle stroke width"));
    wire(widthBtn, [this] { canvas->cycleShapeStroke(); });
    layout->addWidget(widthBtn);

    tableSep = separator(bar);
    layout->addWidget(tableSep);
    tableLabel = new QLabel(bar);
    tableLabel->setStyleSheet(QStringLiteral("color:#0b7c7b;"));
    layout->addWidget(tableLabel);
    rowAddBtn = barButton(QStringLiteral("+Row"), kPlain, bar);
    // The arguments are changes in rows and columns, not a new size: (1, 0) adds a row and (0, -1)
    // removes a column.
    wire(rowAddBtn, [this] { canvas->tableResize(1, 0); });
    layout->addWidget(rowAddBtn);
    rowDelBtn = barButton(QStringLiteral("\u2212Row"), kPlain, bar);
    wire(rowDelBtn, [this] { canvas->tableResize(-1, 0); });
    layout->addWidget(rowDelBtn);
    colAddBtn = barButton(QStringLiteral("+Col"), kPlain, bar);
    wire(colAddBtn, [this] { canvas->tableResize(0, 1); });
    layout->addWidget(colAddBtn);
    colDelBtn = barButton(QStringLiteral("\u2212Col"), kPlain, bar);
    wire(colDelBtn, [this] { canvas->tableResize(0, -1); });
    layout->addWidget(colDelBtn);
}

// Called with the number of selected elements, by the canvas's signal and after each wired
// command. With 0 the bar is hidden and the count label keeps its old text, but the controls below
// are still updated.
void MainWindow::updateSelectionBar(int count) {
    selBar->setVisible(count > 0);
    if (count > 0)
        selCountLabel->setText(QStringLiteral("%1 selected").arg(count));

    // Turns "no such element" into an empty object without asking the canvas for an empty id. The
    // groups below use that emptiness to hide themselves.
    const auto single = [this](const QString& id) { return id.isEmpty() ? QJsonObject() : canvas->byId(id); };

    const QJsonObject text = single(canvas->singleSelectedTextId());
    // The setters that follow also run for a hidden group, so the text helpers must accept an
    // empty object.
    setShown({textSep, boldBtn, italicBtn, alignTextBtn}, !text.isEmpty());
    boldBtn->setChecked(boolOf(text, QStringLiteral("bold")));
    italicBtn->setChecked(boolOf(text, QStringLiteral("italic")));
    alignTextBtn->setText(alignButtonText(text));

    // Text, shape and table are looked up independently, so which groups appear depends only on
    // which ids the canvas returns. Rotation and style share one test and appear together.
    const QJsonObject shape = single(canvas->singleSelectedShapeId());
    setShown({rotSep, rotLeftBtn, rotRightBtn, rotLabel, styleSep, opacityBtn, dashBtn, widthBtn},
             !shape.isEmpty());
    rotLabel->setText(rotationText(shape));
    opacityBtn->setText(opacityText(shape));
    dashBtn->setChecked(boolOf(shape, QStringLiteral("dash")));
    widthBtn->setText(strokeWidthText(shape));

    const QJsonObject table = single(canvas->singleSelectedTableId());
    setShown({tableSep, tableLabel, rowAddBtn, rowDelBtn, colAddBtn, colDelBtn}, !table.isEmpty());
    tableLabel->setText(tableSizeText(table));
}
