/*
 * Runs the board's frames as slides, moving the canvas view from one to the next under a small
 * non-modal control window. startPresentation collects the frames, puts them in reading order and
 * saves the view; the buttons and shortcuts then go through presentGoto, and closing the window
 * leads through its finished signal to endPresentation, which hands the saved view back. slides
 * and slideIds run in parallel, one entry per frame, and presentGoto leaves them as they are: a
 * frame deleted during the show is skipped, not taken out of the lists.
 */
#include "features/presentation.h"

#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"
#include "model/element.h"

#include <QAbstractScrollArea>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>

#include <cmath>

namespace {

// Tops at 0, 3 and 6 show how rows can overlap: 0 and 3 share a row, 3 and 6 do too, but 0 and 6
// do not. The comparisons are strict, so of two rectangles at the same place neither comes before
// the other.
bool readsBefore(const QRectF& a, const QRectF& b) {
    if (std::abs(a.y() - b.y()) > 4)
        return a.y() < b.y();
    return a.x() < b.x();
}

QPushButton* controlButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setAccessibleName(text);
    return b;
}

} // namespace

QList<int> readingOrder(const QList<QRectF>& rects) {
    // "Same row" is not transitive, so the relation is no strict weak ordering and std::sort could
    // run past the ends of the list. Insertion sort stays well defined for any relation and gives
    // the expected order wherever the relation is consistent; a deck has few frames.
    QList<int> order;
    order.reserve(rects.size());
    for (int i = 0; i < rects.size(); ++i) {
        int at = int(order.size());
        // Each index moves left past the entries it reads before. With top left corners (200, 0),
        // (0, 3) and (50, 100) the list grows from 0 to 1, 0, since the first two share a row, and
        // then to 1, 0, 2. Rectangles at the same place keep their original order.
        while (at > 0 && readsBefore(rects.at(i), rects.at(order.at(at - 1))))
            --at;
        order.insert(at, i);
    }
    return order;
}

void MainWindow::startPresentation() {
    if (boardId.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Quillory"),
                                 QStringLiteral("Open or create a board first."));
        return;
    }
    QList<QRectF> frames;
    QStringList frameIds;
    for (const QJsonValue& v : canvas->elementList) {
        const QJsonObject el = v.toObject();
        if (el.value(QStringLiteral("type")).toString() != QLatin1String("frame"))
            continue;
        // Normalizing makes x() and y() the left and top edges even for a negative size, which the
        // reading order relies on.
        frames.append(elBounds(el).normalized());
        frameIds.append(strOr(el, QStringLiteral("id")));
    }
    slides.clear();
    slideIds.clear();
    if (frames.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Quillory"),
                                 QStringLiteral("Add frames to present \u2014 each frame becomes a slide."));
        return;
    }
    for (int i : readingOrder(frames)) {
        slides.append(frames.at(i));
        slideIds.append(frameIds.at(i));
    }

    savedZoom = canvas->zoom;
    savedScrollX = canvas->scrollArea ? canvas->scrollArea->horizontalScrollBar()->value() : 0;
    savedScrollY = canvas->scrollArea ? canvas->scrollArea->verticalScrollBar()->value() : 0;
    slideIndex = 0;

    if (presentWindow) {
        // Starting over: the old window goes without restoring the view.
        disconnect(presentWindow, &QDialog::finished, this, nullptr);
        presentWindow->hide();
        presentWindow->deleteLater();
        presentWindow = nullptr;
        slideLabel = nullptr;
    }

    auto* dialog = new QDialog(this);
    dialog->setWindowTitle(QStringLiteral("Presenting"));
    dialog->setAccessibleName(QStringLiteral("Presenting"));
    dialog->setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint);
    auto* layout = new QHBoxLayout(dialog);
    auto* prev = controlButton(QStringLiteral("\u2039 Prev"), dialog);
    auto* label = new QLabel(dialog);
    label->setStyleSheet(QStringLiteral("font-weight:600;padding:0 8px;"));
    label->setAccessibleName(QStringLiteral("Slide"));
    auto* next = controlButton(QStringLiteral("Next \u203A"), dialog);
    next->setObjectName(QStringLiteral("presentNext"));
    auto* exit = controlButton(QStringLiteral("Exit"), dialog);
    exit->setStyleSheet(QStringLiteral("color:#b00020;"));
    layout->addWidget(prev);
    layout->addWidget(label);
    layout->addWidget(next);
    layout->addStretch();
    layout->addWidget(exit);

    connect(prev, &QPushButton::clicked, this, [this] { presentGoto(slideIndex - 1); });
    connect(next, &QPushButton::clicked, this, [this] { presentGoto(slideIndex + 1); });
    connect(exit, &QPushButton::clicked, dialog, &QDialog::reject);
    // The keys of a presenter's remote as well as the arrows.
    for (const auto key : {Qt::Key_Left, Qt::Key_PageUp})
        connect(new QShortcut(QKeySequence(key), dialog), &QShortcut::activated, this,
                [this] { presentGoto(slideIndex - 1); });
    for (const auto key : {Qt::Key_Right, Qt::Key_PageDown})
        connect(new QShortcut(QKeySequence(key), dialog), &QShortcut::activated, this,
                [this] { presentGoto(slideIndex + 1); });
    connect(dialog, &QDialog::finished, this, [this] { endPresentation(); });

    // Set before the first presentGoto, which writes the label and finds the Next button through
    // these two members.
    presentWindow = dialog;
    slideLabel = label;
    presentGoto(0);
    dialog->show();
    // The controls sit along the bottom edge of the board view, below the slide rather than over it.
    if (QWidget* view = canvas->scrollArea) {
        dialog->adjustSize();
        const QPoint bottom = view->mapToGlobal(QPoint(view->width() / 2, view->height()));
        dialog->move(bottom.x() - dialog->width() / 2, bottom.y());
    }
}

void MainWindow::presentGoto(int index) {
    if (slides.isEmpty())
        return;
    // Prev on the first slide asks for -1 and gets 0; Next on the last slide is held there in the
    // same way.
    index = qBound(0, index, int(slides.size()) - 1);
    // A frame deleted since the start is skipped in the direction of travel; at the end of the deck
    // the nearest remaining frame the other way is shown instead.
    const auto remains = [this](int i) {
        const QString& id = slideIds.at(i);
        // A frame without an id cannot be looked up, so it counts as still there.
        if (id.isEmpty())
            return true;
        const QJsonObject el = canvas->byId(id);
        return el.value(QStringLiteral("type")).toString() == QLatin1String("frame");
    };
    // With slide 1 of 0 to 4 showing and frame 2 deleted, Next starts at 2 and lands on 3. If 2, 3
    // and 4 are all gone, the first loop runs off the end and the second goes back from 1, which
    // stays on show.
    const int step = index < slideIndex ? -1 : 1;
    int target = -1;
    for (int i = index; target < 0 && i >= 0 && i < slides.size(); i += step) {
        if (remains(i))
            target = i;
    }
    for (int i = index - step; target < 0 && i >= 0 && i < slides.size(); i -= step) {
        if (remains(i))
            target = i;
    }
    // reject() emits finished, so by the time it returns endPresentation has run and presentWindow
    // is null; nothing after it may use the window.
    if (target < 0) {
        statusLabel->setText(QStringLiteral("No frames left to present"));
        if (presentWindow)
            presentWindow->reject();
        return;
    }

    slideIndex = target;
    canvas->fitWorldRect(slides.at(slideIndex));
    if (slideLabel) {
        // Only the remaining frames are numbered: with five slides, the second deleted and the
        // fourth showing, the label reads "Frame 3 / 4".
        int shown = 0, position = 0;
        for (int i = 0; i < slides.size(); ++i) {
            if (!remains(i))
                continue;
            ++shown;
            if (i == slideIndex)
                position = shown;
        }
        slideLabel->setText(QStringLiteral("Frame %1 / %2").arg(position).arg(shown));
        if (auto* next = presentWindow ? presentWindow->findChild<QPushButton*>(QStringLiteral("presentNext"))
                                       : nullptr)
            next->setEnabled(position < shown);
    }
}

void MainWindow::endPresentation() {
    canvas->setView(savedZoom, QPoint(savedScrollX, savedScrollY));
    // This runs inside a signal of the dialog itself, so the deletion has to wait for the event
    // loop. The label is the dialog's child and goes with it, hence both pointers are cleared.
    if (presentWindow) {
        presentWindow->deleteLater();
        presentWindow = nullptr;
        slideLabel = nullptr;
    }
}
