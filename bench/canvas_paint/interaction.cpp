// Times the editing paths of the canvas on generated boards: hitTest at random points, a marquee
// selection of a viewport-sized rectangle, one move step of a 100-element selection, and copying
// plus pasting 100 elements; and in the main window: one local edit (an element moved and the
// window's handling of the change: history entry, save hand-off), the memory 80 such edits keep in
// the history, select all until the selection bar and the frame show it, and one drag step with
// every element selected, frame included: a pointer move of the select tool's drag, then the
// release that ends it, the longest turn of the event loop while the move is written, and the
// time until the window has recorded it. Prints the median of several repetitions per board size.

#include "bench/canvas_paint/boardgen.h"

#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <malloc.h>

namespace {

// Milliseconds of one call of `work`: the median of `reps` timings, each averaged over `inner` calls.
double medianMs(int reps, int inner, const std::function<void()>& work) {
    work();
    QList<double> ms;
    for (int i = 0; i < reps; ++i) {
        QElapsedTimer t;
        t.start();
        for (int k = 0; k < inner; ++k)
            work();
        ms << t.nsecsElapsed() / 1e6 / inner;
    }
    std::sort(ms.begin(), ms.end());
    return ms.at(ms.size() / 2);
}

QPointF randomPoint(QRandomGenerator& rng, const QRectF& area) {
    return QPointF(area.x() + rng.generateDouble() * area.width(),
                   area.y() + rng.generateDouble() * area.height());
}

// Ids of `n` distinct elements picked at random, connectors left out (they cannot be dragged).
QList<QString> randomSelection(QRandomGenerator& rng, const QJsonArray& elements, int n) {
    QList<QString> ids;
    while (ids.size() < n) {
        const QJsonObject el = elements.at(int(rng.bounded(quint32(elements.size())))).toObject();
        const QString id = el.value("id").toString();
        if (el.value("type").toString() != "connector" && !ids.contains(id))
            ids << id;
    }
    return ids;
}

void sendMouse(QWidget* target, QEvent::Type type, const QPointF& pos, Qt::MouseButtons buttons) {
    QMouseEvent event(type, pos, target->mapToGlobal(pos), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// A widget point inside the view, away from the minimap, on an element the select tool grabs.
QPointF grabPoint(const BoardCanvas& canvas) {
    for (int y = 300; y < 900; y += 7) {
        for (int x = 400; x < 1400; x += 11) {
            if (canvas.hitTest(canvas.toWorld(QPointF(x, y))) >= 0)
                return QPointF(x, y);
        }
    }
    return QPointF(800, 500);
}

} // namespace

void printInteractionTable(const QList<int>& counts) {
    std::printf("\n%-10s %6s %16s %16s %18s %20s\n", "elements", "reps", "hitTest (us)", "marquee (ms)",
                "move step (ms)", "copy+paste 100 (ms)");
    for (const int n : counts) {
        const int reps = n >= 20000 ? 5 : 9;
        QRandomGenerator rng(7);
        BoardCanvas canvas;
        canvas.resize(1600, 1000);
        canvas.setTool("select");
        canvas.elementList = generateBoard(n);
        canvas.elementsChanged();
        canvas.ensureCanvasSize();
        const QRectF area = canvas.contentBounds();

        const double hit = 1000 * medianMs(reps, 200, [&] { canvas.hitTest(randomPoint(rng, area)); });

        const double marquee = medianMs(reps, 1, [&] {
            const QPointF at = randomPoint(rng, area.adjusted(0, 0, -1600, -1000));
            canvas.selectInMarquee(QRectF(at, QSizeF(1600, 1000)));
        });

        canvas.selectedIds = randomSelection(rng, canvas.elementList, 100);
        const double move = medianMs(reps, 1, [&] { canvas.shiftSelection(1, 1); });

        // Each paste grows the board by 100; the board is restored afterwards for the next size.
        const QJsonArray board = canvas.elementList;
        const QList<QString> copied = randomSelection(rng, board, 100);
        const double paste = medianMs(reps, 1, [&] {
            canvas.selectedIds = copied;
            canvas.copySelection();
            canvas.pasteSelection();
        });
        canvas.elementList = board;
        canvas.elementsChanged();

        std::printf("%-10d %6d %16.1f %16.2f %18.2f %20.2f\n", n, reps, hit, marquee, move, paste);
        std::fflush(stdout);
    }
}

double heapMb() {
    return double(mallinfo2().uordblks) / (1024 * 1024);
}

void printSavePathTable(const QList<int>& counts) {
    // No board is open, so nothing is sent; the window's start-up requests meet a closed port.
    qputenv("TARVEX_API", "http://127.0.0.1:9");
    std::printf("\n%-10s %6s %20s %20s %18s %20s %22s %20s %20s\n", "elements", "reps", "local edit (ms)",
                "history 80 (MB)", "select all (ms)", "drag all step (ms)", "drag all release (ms)",
                "longest turn (ms)", "written (ms)");
    for (const int n : counts) {
        const int reps = n >= 20000 ? 5 : 9;
        MainWindow window;
        window.resize(1700, 1150);
        window.show();
        BoardCanvas* canvas = window.canvas;
        // As opening a board does: without it the canvas shows its placeholder and ignores the pointer.
        canvas->placeholder.clear();
        canvas->elementList = generateBoard(n);
        canvas->elementsChanged();
        canvas->ensureCanvasSize();
        window.onCanvasChanged();

        // Each edit moves one element a little, as a nudge or a small drag does.
        int next = 0;
        const auto edit = [&] {
            canvas->shiftElAt(next, 1, 0);
            next = (next + 7919) % n;
            window.onCanvasChanged();
        };
        const double before = heapMb();
        for (int i = 0; i < 80; ++i)
            edit();
        const double history = heapMb() - before;
        const double changed = medianMs(reps, 1, edit);

        const double selectAll = medianMs(reps, 1, [&] {
            canvas->selectedIds.clear();
            canvas->selectAll();
            canvas->repaint();
        });
        // The window is never exposed here, so the frame the user would see is rendered explicitly.
        QImage view(canvas->scrollArea->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        const auto frame = [&] {
            canvas->render(&view, QPoint(), QRegion(QRect(canvas->viewScroll(), view.size())));
        };
        canvas->setTool("select");
        QPointF pointer = grabPoint(*canvas);
        sendMouse(canvas, QEvent::MouseButtonPress, pointer, Qt::LeftButton);
        const double drag = medianMs(reps, 1, [&] {
            pointer += QPointF(1, 1);
            sendMouse(canvas, QEvent::MouseMove, pointer, Qt::LeftButton);
            frame();
        });
        QElapsedTimer releaseTimer;
        releaseTimer.start();
        sendMouse(canvas, QEvent::MouseButtonRelease, pointer, Qt::NoButton);
        frame();
        const double release = releaseTimer.nsecsElapsed() / 1e6;
        // A big move is written over the following turns of the event loop: until the window has
        // recorded it, and the longest of those turns, which is how long the interface stalls.
        double longestTurn = 0;
        while (canvas->movePending()) {
            QElapsedTimer turn;
            turn.start();
            QCoreApplication::processEvents();
            longestTurn = std::max(longestTurn, turn.nsecsElapsed() / 1e6);
        }
        const double settled = releaseTimer.nsecsElapsed() / 1e6;
        std::printf("%-10d %6d %20.2f %20.1f %18.2f %20.2f %22.2f %20.2f %20.2f\n", n, reps, changed, history,
                    selectAll, drag, release, longestTurn, settled);
        std::fflush(stdout);
    }
}
