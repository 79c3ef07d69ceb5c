// Times canvas frames of generated boards through a 1600 x 1000 viewport: the straightforward
// full paint (every element through drawElement, in order) as the reference, the canvas's own
// frame at zoom 1 and 0.25 when its content is cached (warm) and while panning, the first frame
// after a board is opened, and renderContent of the whole board fitted into an image of the same
// size. Prints the median of several repetitions per board size and the ratio to the reference.
//
// Usage: canvas_paint [element counts...]   (default 1000 10000 50000 100000)

#include "bench/canvas_paint/boardgen.h"

#include "canvas/boardcanvas.h"
#include "canvas/elementpainter.h"
#include "model/element.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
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

// One frame painted the straightforward way: background, then every element in list order.
void referenceFrame(const BoardCanvas& canvas, QImage& img) {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setFont(canvas.font());
    p.fillRect(img.rect(), Qt::white);
    const QPoint scroll = canvas.viewScroll();
    p.translate(-scroll.x(), -scroll.y());
    p.scale(canvas.zoom, canvas.zoom);
    const QHash<QString, QJsonObject> ids = buildIdMap(canvas.elementList);
    for (const QJsonValue& v : canvas.elementList)
        drawElement(p, v.toObject(), ids);
}

void frame(QScrollArea& area, BoardCanvas& canvas, QImage& img) {
    canvas.render(&img, QPoint(), QRegion(QRect(canvas.viewScroll(), area.viewport()->size())));
}

double referenceAtZoom(BoardCanvas& canvas, double zoom, int reps) {
    canvas.setView(zoom, QPoint(0, 0));
    QImage img(kViewport, QImage::Format_ARGB32_Premultiplied);
    return medianMs(reps, [&] { referenceFrame(canvas, img); });
}

double warmFrameAtZoom(QScrollArea& area, BoardCanvas& canvas, double zoom, int reps) {
    canvas.setView(zoom, QPoint(0, 0));
    QImage img(kViewport, QImage::Format_ARGB32_Premultiplied);
    return medianMs(reps, [&] { frame(area, canvas, img); });
}

// Each frame scrolls on by 48 pixels both ways, so new tiles come into view now and then.
double panFrameAtZoom(QScrollArea& area, BoardCanvas& canvas, double zoom, int reps) {
    canvas.setView(zoom, QPoint(0, 0));
    QImage img(kViewport, QImage::Format_ARGB32_Premultiplied);
    return medianMs(reps * 4, [&] {
        area.horizontalScrollBar()->setValue(area.horizontalScrollBar()->value() + 48);
        area.verticalScrollBar()->setValue(area.verticalScrollBar()->value() + 48);
        frame(area, canvas, img);
    });
}

double firstFrame(QScrollArea& area, BoardCanvas& canvas, int reps) {
    canvas.setView(1.0, QPoint(0, 0));
    QImage img(kViewport, QImage::Format_ARGB32_Premultiplied);
    return medianMs(reps, [&] {
        canvas.elementsChanged();
        canvas.ensureCanvasSize();
        frame(area, canvas, img);
    });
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
// Opening a board from the service, and the heap per element (opening.cpp).
void printOpeningTable(const QList<int>& counts);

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
        counts = {1000, 10000, 50000, 100000};

    std::printf("%-9s %5s %12s %12s %10s %10s %10s %10s %10s %9s %9s %14s\n", "elements", "reps", "ref z=1",
                "ref z=0.25", "frame z=1", "z=0.25", "pan z=1", "z=0.25", "first", "ratio z=1", "z=0.25",
                "renderContent");
    std::printf("%-9s %5s %12s %12s %10s %10s %10s %10s %10s %9s %9s %14s\n", "", "", "(ms)", "(ms)", "(ms)",
                "(ms)", "(ms)", "(ms)", "(ms)", "(x)", "(x)", "(ms)");
    for (const int n : counts) {
        const int reps = n >= 20000 ? 3 : 5;
        // The reference takes seconds per frame on big boards.
        const int refReps = n >= 20000 ? 1 : 3;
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
        canvas->elementsChanged();
        canvas->ensureCanvasSize();

        const double first = firstFrame(area, *canvas, reps);
        const double ref1 = referenceAtZoom(*canvas, 1.0, refReps);
        const double refq = referenceAtZoom(*canvas, 0.25, refReps);
        const double z1 = warmFrameAtZoom(area, *canvas, 1.0, reps);
        const double zq = warmFrameAtZoom(area, *canvas, 0.25, reps);
        const double pan1 = panFrameAtZoom(area, *canvas, 1.0, reps);
        const double panq = panFrameAtZoom(area, *canvas, 0.25, reps);
        const double rc = renderContentMs(*canvas, reps);
        std::printf("%-9d %5d %12.1f %12.1f %10.2f %10.2f %10.2f %10.2f %10.1f %9.0f %9.0f %14.1f\n", n, reps,
                    ref1, refq, z1, zq, pan1, panq, first, ref1 / z1, refq / zq, rc);
        std::fflush(stdout);
    }
    printInteractionTable(counts);
    printSavePathTable(counts);
    printOpeningTable(counts);
    return 0;
}
