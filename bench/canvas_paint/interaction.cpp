// Times the editing paths of the canvas on generated boards: hitTest at random points, a marquee
// selection of a viewport-sized rectangle, one move step of a 100-element selection, and copying
// plus pasting 100 elements, and the main window's handling of one local edit (serialising the
// board and pushing the undo entry). Prints the median of several repetitions per board size.

#include "bench/canvas_paint/boardgen.h"

#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdio>
#include <functional>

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

        std::printf("%-10d %6d %16.1f %16.2f %18.2f %20.2f\n", n, reps, hit, marquee, move, paste);
        std::fflush(stdout);
    }
}

void printSavePathTable(const QList<int>& counts) {
    // No board is open, so nothing is sent; the window's start-up requests meet a closed port.
    qputenv("TARVEX_API", "http://127.0.0.1:9");
    MainWindow window;
    std::printf("\n%-10s %6s %22s\n", "elements", "reps", "onCanvasChanged (ms)");
    for (const int n : counts) {
        const int reps = n >= 20000 ? 5 : 9;
        window.canvas->elementList = generateBoard(n);
        const double changed = medianMs(reps, 1, [&] { window.onCanvasChanged(); });
        std::printf("%-10d %6d %22.2f\n", n, reps, changed);
        std::fflush(stdout);
    }
}
