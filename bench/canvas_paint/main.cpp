// Times full canvas paints of generated boards: one paintEvent rendered offscreen at zoom 1 and at
// zoom 0.25 through a 1600 x 1000 viewport, and renderContent of the whole board fitted into an
// image of the same size. Prints the median of several repetitions per board size.
//
// Usage: canvas_paint [element counts...]   (default 1000 10000 50000)

#include "bench/canvas_paint/boardgen.h"

#include "canvas/boardcanvas.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

const QSize kViewport(1600, 1000);

double medianMs(int reps, const std::function<void()>& work) {
    work(); // warm-up: decodes pictures and fills font caches, as the first paint of a session does
    QList<double> ms;
    for (int i = 0; i < reps; ++i) {
        QElapsedTimer t;
        t.start();
        work();
        ms << t.nsecsElapsed() / 1e6;
    }
    std::sort(ms.begin(), ms.end());
    return ms.at(ms.size() / 2);
}

double paintAtZoom(QScrollArea& area, BoardCanvas& canvas, double zoom, int reps) {
    canvas.setView(zoom, QPoint(0, 0));
    QImage img(kViewport, QImage::Format_ARGB32_Premultiplied);
    const QRect visible(canvas.viewScroll(), area.viewport()->size());
    return medianMs(reps, [&] { canvas.render(&img, QPoint(), QRegion(visible)); });
}

double renderContentMs(const BoardCanvas& canvas, int reps) {
    const QRectF b = canvas.contentBounds();
    const double s = std::min(kViewport.width() / b.right(), kViewport.height() / b.bottom());
    QImage img(kViewport, QImage::Format_ARGB32_Premultiplied);
    return medianMs(reps, [&] {
        img.fill(Qt::white);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(s, s);
        canvas.renderContent(p);
    });
}

} // namespace

// The editing paths' tables (interaction.cpp).
void printInteractionTable(const QList<int>& counts);
void printSavePathTable(const QList<int>& counts);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QList<int> counts;
    for (int i = 1; i < argc; ++i) {
        const int n = QString::fromLocal8Bit(argv[i]).toInt();
        if (n > 0)
            counts << n;
    }
    if (counts.isEmpty())
        counts = {1000, 10000, 50000};

    std::printf("%-10s %6s %18s %18s %18s\n", "elements", "reps", "paint z=1 (ms)", "paint z=0.25 (ms)",
                "renderContent (ms)");
    for (const int n : counts) {
        const int reps = n >= 20000 ? 3 : 5;
        QScrollArea area;
        area.setFrameShape(QFrame::NoFrame);
        area.setWidgetResizable(false);
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* canvas = new BoardCanvas;
        area.setWidget(canvas);
        canvas->scrollArea = &area;
        area.resize(kViewport);
        area.show();
        canvas->elementList = generateBoard(n);
        canvas->ensureCanvasSize();

        const double z1 = paintAtZoom(area, *canvas, 1.0, reps);
        const double zq = paintAtZoom(area, *canvas, 0.25, reps);
        const double rc = renderContentMs(*canvas, reps);
        std::printf("%-10d %6d %18.1f %18.1f %18.1f\n", n, reps, z1, zq, rc);
        std::fflush(stdout);
    }
    printInteractionTable(counts);
    printSavePathTable(counts);
    return 0;
}
