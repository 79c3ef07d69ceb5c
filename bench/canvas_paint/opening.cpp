// Opening a board as the user does: a main window asks a quillory-server on loopback for a board of
// generated elements (GET and parse), puts it on its canvas and draws the first frame of the view.
// Also the client's heap per element once the first frame is drawn: what the window
// holds after opening minus what it held before, divided by the element count.

#include "bench/canvas_paint/boardgen.h"

#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"
#include "net/session.h"
#include "support/serverfixture.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <memory>

namespace {

// The heap in use: the main arena's chunks and the blocks mapped on their own (big buffers).
double heapBytes() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd);
}

} // namespace

void printOpeningTable(const QList<int>& counts) {
    // The windows must not reopen a board of an earlier run, nor keep one for the next.
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    ServerFixture server;
    // A board of 100,000 elements is a request body of some tens of megabytes.
    server.setServeArgs({QStringLiteral("--max-body-bytes"), QStringLiteral("1000000000")});
    if (!server.start()) {
        std::fprintf(stderr, "canvas_paint: no service for the opening table: %s\n",
                     qPrintable(server.lastError()));
        return;
    }
    qputenv("TARVEX_API", server.baseUrl().toUtf8());
    Session::token = server.alice().token;

    std::printf("\n%-10s %6s %32s %28s\n", "elements", "reps", "opening (GET, parse, first frame)",
                "memory per element");
    std::printf("%-10s %6s %32s %28s\n", "", "", "(ms)", "(bytes)");
    for (const int n : counts) {
        const int reps = n >= 20000 ? 3 : 5;
        const QString id = server.createBoard(server.alice().token, QStringLiteral("Opening"));
        if (id.isEmpty() ||
            !server.saveBoard(server.alice().token, id, QStringLiteral("Opening"), generateBoard(n, 5))) {
            std::fprintf(stderr, "canvas_paint: cannot store a board of %d elements\n", n);
            continue;
        }
        QList<double> ms;
        QList<double> bytes;
        for (int r = 0; r < reps; ++r) {
            // What the previous window left to be deleted later goes first, or its board would be
            // freed during this opening and counted against it.
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QApplication::processEvents();
            // A window reopens the board last opened as it starts; each opening here is counted from
            // an empty window.
            QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory"))
                .remove(QStringLiteral("board/last"));
            auto window = std::make_unique<MainWindow>();
            window->resize(1700, 1150);
            window->show();
            QApplication::processEvents();
            BoardCanvas* canvas = window->canvas;
            QImage view(canvas->scrollArea->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
            const double before = heapBytes();
            QElapsedTimer clock;
            clock.start();
            window->openBoard(id);
            // The window is never exposed here, so the frame the user would see is rendered explicitly.
            canvas->render(&view, QPoint(), QRegion(QRect(canvas->viewScroll(), view.size())));
            ms << clock.nsecsElapsed() / 1e6;
            if (canvas->elementList.size() != n) {
                std::fprintf(stderr, "canvas_paint: the window opened %d of %d elements\n",
                             int(canvas->elementList.size()), n);
                return;
            }
            bytes << (heapBytes() - before) / n;
        }
        std::sort(ms.begin(), ms.end());
        std::sort(bytes.begin(), bytes.end());
        std::printf("%-10d %6d %32.1f %28.0f\n", n, reps, ms.at(ms.size() / 2), bytes.at(bytes.size() / 2));
        std::fflush(stdout);
    }
}
