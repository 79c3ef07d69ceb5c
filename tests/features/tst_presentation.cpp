// Presenting the board's frames as slides in the window's own canvas.
#include "canvas/viewgeometry.h"
#include "featuretest.h"

#include <QAbstractScrollArea>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

namespace {

// The id doubles as the name. Width and height go in as given, so a rectangle with negative sizes
// reaches the board unnormalised, which one of the reading-order rows relies on.
QJsonObject frame(const QString& id, const QRectF& r) {
    return {{"id", id},       {"type", "frame"}, {"x", r.x()}, {"y", r.y()},
            {"w", r.width()}, {"h", r.height()}, {"name", id}};
}

// Ids follow the position in the list: the first rectangle becomes f0, the second f1. They say
// nothing about reading order, so tests can delete a frame by id and still look up its rectangle
// by the same index.
QJsonArray framesAt(const QList<QRectF>& rects) {
    // The sticky comes along even when no rectangles are given. A deck that took in every element
    // would therefore be one slide too long, and the board without frames is still not an empty
    // board.
    QJsonArray out{obj(R"({"id":"s","type":"sticky","x":30,"y":30,"w":200,"h":150,"text":"Not a slide"})")};
    for (int i = 0; i < rects.size(); ++i)
        out.append(frame(QStringLiteral("f%1").arg(i), rects.at(i)));
    return out;
}

// The scroll position in pixels. Together with the zoom it makes up the view that a presentation
// has to give back when it ends.
QPoint scrollOf(const MainWindow& w) {
    return {w.canvas->scrollArea->horizontalScrollBar()->value(),
            w.canvas->scrollArea->verticalScrollBar()->value()};
}

// The button is looked up afresh on each call, through the presentation window that is current
// then. The answer is null when no presentation runs, and callers use it unchecked, so they call
// this only while one is running.
QPushButton* control(MainWindow& w, const QString& text) {
    return w.presentWindow ? buttonWithText<QPushButton>(w.presentWindow, text) : nullptr;
}

} // namespace

// Drives presentations through the main window, from its Present button or by a direct start, and
// checks slides, index, label, control window and canvas view. Each test builds its own window and
// board; the server is the one thing started once for all of them.
class TestPresentation : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;
    ServerFixture server;

    // A shown window with a board of `elements` open and the view at zoom 1.7, scrolled to (123, 45).
    void openShown(MainWindow& w, const QJsonArray& elements) {
        openBoardWith(w, server, elements);
        w.show();
        // The wait has to come before the view is set: the viewport gets its real size only when
        // the window is laid out and shown, and both the scroll ranges and the fitted zoom depend
        // on that size.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.canvas->setView(1.7, QPoint(123, 45));
        // Scroll bars clamp a value to their range, so this proves that the board is large enough
        // at zoom 1.7 to be scrolled to this point. The tests that expect the same point back
        // after presenting build on it.
        QCOMPARE(scrollOf(w), QPoint(123, 45));
    }

    // The canvas shows `slide` fitted and centred.
    static bool showsSlide(const MainWindow& w, const QRectF& slide) {
        const QSize viewport = w.canvas->scrollArea->viewport()->size();
        const QPointF centre = w.canvas->visibleWorldRect().center();
        // The zoom must be the one fitZoom gives for this viewport, while the centre may be off by
        // less than two screen pixels, because scroll bars move in whole pixels. In world units
        // that is 2 / zoom, so 4 units at zoom 0.5.
        return qFuzzyCompare(w.canvas->zoom, fitZoom(slide, viewport)) &&
               QLineF(centre, slide.center()).length() < 2 / w.canvas->zoom;
    }

private slots:
    void initTestCase() {
        QVERIFY2(startFeatureService(server, settingsDir), qPrintable(server.lastError()));
    }

    // Runs before each test and before each data row, so no window starts from what an earlier one
    // left remembered.
    void init() { forgetRememberedWindow(); }

    // The frames are listed as the board stores them, the order as top-left corners in the
    // sequence the slides should have.
    void slidesFollowReadingOrder_data() {
        QTest::addColumn<QList<QRectF>>("frames");
        QTest::addColumn<QList<QPointF>>("order");
        // The tops -1, 0 and 3 differ by 4 at most, so x decides among them: 0, 500, 1000. The top
        // at 10 is 7 below the nearest of them and comes last, although its x is 0.
        QTest::newRow("tops within 4 units form a row; a lower frame follows it")
            << QList<QRectF>{{1000, -1, 300, 200}, {0, 10, 300, 200}, {500, 3, 300, 200}, {0, 0, 300, 200}}
            << QList<QPointF>{{0, 0}, {500, 3}, {1000, -1}, {0, 10}};
        // Top 0 shares a row with both -2 and 3, so x puts it first. The tops -2 and 3 are 5
        // apart, so here the higher one wins and x 1000 comes before x 500.
        QTest::newRow("rows are a relation of pairs: tops 5 apart are two rows")
            << QList<QRectF>{{1000, -2, 300, 200}, {500, 3, 300, 200}, {0, 0, 300, 200}}
            << QList<QPointF>{{0, 0}, {1000, -2}, {500, 3}};
        QTest::newRow("one column reads top to bottom")
            << QList<QRectF>{{0, 900, 300, 200}, {0, 0, 300, 200}, {0, 450, 300, 200}}
            << QList<QPointF>{{0, 0}, {0, 450}, {0, 900}};
        QTest::newRow("a grid reads row by row")
            << QList<QRectF>{{400, 300, 300, 200}, {0, 0, 300, 200}, {400, 0, 300, 200}, {0, 300, 300, 200}}
            << QList<QPointF>{{0, 0}, {400, 0}, {0, 300}, {400, 300}};
        // The tops 50 and 52 count as one row, so x 50 goes before x 100 although its frame starts
        // lower. Overlap plays no part.
        QTest::newRow("overlapping frames keep the same rule")
            << QList<QRectF>{{100, 50, 300, 200}, {50, 52, 300, 200}, {0, 0, 300, 200}}
            << QList<QPointF>{{0, 0}, {50, 52}, {100, 50}};
        // From (400, 300) with size -300 by -200 the frame covers the area starting at (100, 100).
        // Its top is then 2 from the other frame's 102, which makes one row, and x 0 goes first.
        // The expected corner also shows that slides hold normalised rectangles.
        QTest::newRow("a frame drawn up and to the left counts from its top-left corner")
            << QList<QRectF>{{400, 300, -300, -200}, {0, 102, 50, 50}}
            << QList<QPointF>{{0, 102}, {100, 100}};
        QTest::newRow("one frame") << QList<QRectF>{{20, 30, 300, 200}} << QList<QPointF>{{20, 30}};
    }
    void slidesFollowReadingOrder() {
        QFETCH(QList<QRectF>, frames);
        QFETCH(QList<QPointF>, order);
        MainWindow w;
        openShown(w, framesAt(frames));
        w.startPresentation();
        QList<QPointF> found;
        for (const QRectF& slide : w.slides)
            found << slide.topLeft();
        QCOMPARE(found, order);
        QVERIFY(w.presentWindow && w.presentWindow->isVisible());
        QCOMPARE(w.slideLabel->text(), QStringLiteral("Frame 1 / %1").arg(order.size()));
    }

    // A sort needs "same row" to be transitive to be well defined. Tops 0, 3 and 6 break that:
    // each neighbour pair is one row, but 0 and 6 are not. Sorting by such a relation can lose
    // entries or run past the end of the list.
    void readingOrderStaysInsideTheListWhenRowsChain() {
        // Tops 3 apart chain row to row, so "same row" is not transitive across the deck.
        QList<QRectF> frames;
        // The columns jump about, so that left-to-right and top-to-bottom disagree along the
        // chain: i = 2 gives x 800 at top 6, i = 3 gives x 100 at top 9, and this pair swaps.
        for (int i = 0; i < 40; ++i)
            frames << QRectF((i * 37) % 11 * 100, i * 3, 80, 60);
        MainWindow w;
        openShown(w, framesAt(frames));
        w.startPresentation();
        // Only the number is checked, since a chain like this has no single right order.
        QCOMPARE(w.slides.size(), frames.size());
    }

    void withoutFramesThereIsNothingToPresent_data() {
        QTest::addColumn<bool>("boardOpen");
        QTest::addColumn<QString>("message");
        QTest::newRow("no frame on the board")
            << true << QStringLiteral("Add frames to present \u2014 each frame becomes a slide.");
        QTest::newRow("no board open") << false << QStringLiteral("Open or create a board first.");
    }
    void withoutFramesThereIsNothingToPresent() {
        QFETCH(bool, boardOpen);
        QFETCH(QString, message);
        MainWindow w;
        if (boardOpen)
            openShown(w, framesAt({}));
        QStringList messages;
        // Set up before the click, because a modal message box would otherwise hold up the test
        // inside click().
        collectMessageBoxes(&messages, &w);
        auto* present = buttonWithText<QToolButton>(&w, QStringLiteral("Present"));
        QVERIFY(present);
        present->click();
        QCOMPARE(messages, QStringList{message});
        // A refused start leaves no trace: neither a control window nor a list of slides.
        QVERIFY(!w.presentWindow);
        QVERIFY(w.slides.isEmpty());
    }

    void buttonsStepThroughTheSlides() {
        // The tops are 2 apart and so form one row, which x orders as listed. That makes
        // frames.at(n) the slide with index n in the checks below.
        const QList<QRectF> frames{{400, 1000, 900, 500}, {1600, 1002, 600, 400}};
        MainWindow w;
        openShown(w, framesAt(frames));
        buttonWithText<QToolButton>(&w, QStringLiteral("Present"))->click();
        QVERIFY(w.presentWindow);
        QCOMPARE(w.presentWindow->windowTitle(), QStringLiteral("Presenting"));
        QVERIFY(w.presentWindow->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        // Window types are overlapping bit patterns rather than single flags, so the type is
        // masked out and compared whole. Testing for the bits of Qt::Tool alone would not rule out
        // a type that contains them.
        QCOMPARE(w.presentWindow->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
        QCOMPARE(w.slideLabel->text(), QStringLiteral("Frame 1 / 2"));
        QVERIFY(showsSlide(w, frames.at(0)));

        // Stepping back from the first slide neither wraps round to the last nor ends the
        // presentation.
        control(w, QStringLiteral("\u2039 Prev"))->click();
        QCOMPARE(w.slideIndex, 0);
        QCOMPARE(w.slideLabel->text(), QStringLiteral("Frame 1 / 2"));

        control(w, QStringLiteral("Next \u203A"))->click();
        QCOMPARE(w.slideLabel->text(), QStringLiteral("Frame 2 / 2"));
        QVERIFY(showsSlide(w, frames.at(1)));

        // The last slide is the other end stop: a further click leaves both index and label as
        // they were.
        control(w, QStringLiteral("Next \u203A"))->click();
        QCOMPARE(w.slideIndex, 1);
        QCOMPARE(w.slideLabel->text(), QStringLiteral("Frame 2 / 2"));

        control(w, QStringLiteral("\u2039 Prev"))->click();
        QCOMPARE(w.slideLabel->text(), QStringLiteral("Frame 1 / 2"));
        QVERIFY(showsSlide(w, frames.at(0)));
    }

    void controlsSitBelowTheSlideAndNextStopsAtTheLast() {
        const QList<QRectF> frames{{400, 1000, 900, 500}, {1600, 1002, 600, 400}};
        MainWindow w;
        openShown(w, framesAt(frames));
        buttonWithText<QToolButton>(&w, QStringLiteral("Present"))->click();
        QVERIFY(w.presentWindow);
        QTRY_VERIFY(w.presentWindow->isVisible());
        QWidget* view = w.canvas->scrollArea;
        // The geometry of a top-level window is in global coordinates, so the view's rectangle is
        // mapped to them before the two are compared.
        const QRect shown(view->mapToGlobal(QPoint(0, 0)), view->size());
        // Below the board view, where the slide is not.
        QVERIFY2(w.presentWindow->geometry().top() >= shown.bottom(),
                 qPrintable(QString("%1 / %2").arg(w.presentWindow->geometry().top()).arg(shown.bottom())));
        QVERIFY(control(w, QStringLiteral("Next \u203A"))->isEnabled());
        control(w, QStringLiteral("Next \u203A"))->click();
        QCOMPARE(w.slideLabel->text(), QStringLiteral("Frame 2 / 2"));
        // The button's state follows the current slide: off at the last one, and on again after
        // one step back.
        QVERIFY(!control(w, QStringLiteral("Next \u203A"))->isEnabled());
        control(w, QStringLiteral("\u2039 Prev"))->click();
        QVERIFY(control(w, QStringLiteral("Next \u203A"))->isEnabled());
    }

    void keysStepThroughTheSlides() {
        const QList<QRectF> frames{{400, 1000, 900, 500}, {1600, 1000, 600, 400}, {2400, 1000, 500, 500}};
        MainWindow w;
        openShown(w, framesAt(frames));
        w.startPresentation();
        QDialog* controls = w.presentWindow;
        // The offscreen platform does not activate tool windows by itself; a click would.
        QApplication::setActiveWindow(controls);
        // Checked before any key is sent, because window shortcuts fire only in the active window;
        // without this a failure to step could come from the setup.
        QCOMPARE(QApplication::activeWindow(), controls);

        // Right and Page Down step forward, Left and Page Up step back, so the index runs 0, 1, 2,
        // 1, 0 and each key is seen to move it once.
        QTest::keyClick(controls, Qt::Key_Right);
        QCOMPARE(w.slideIndex, 1);
        QTest::keyClick(controls, Qt::Key_PageDown);
        QCOMPARE(w.slideIndex, 2);
        QVERIFY(showsSlide(w, frames.at(2)));
        QTest::keyClick(controls, Qt::Key_Left);
        QCOMPARE(w.slideIndex, 1);
        QTest::keyClick(controls, Qt::Key_PageUp);
        QCOMPARE(w.slideIndex, 0);
        QCOMPARE(w.slideLabel->text(), QStringLiteral("Frame 1 / 3"));
    }

    void endingRestoresTheViewBeforePresenting_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Exit") << "Exit";
        QTest::newRow("Escape") << "Escape";
        QTest::newRow("window closed") << "close";
    }
    void endingRestoresTheViewBeforePresenting() {
        QFETCH(QString, how);
        MainWindow w;
        openShown(w, framesAt({{400, 1000, 900, 500}, {1600, 1000, 600, 400}}));
        w.startPresentation();
        // Held apart from the window's own pointer, which is cleared when the presentation ends.
        // The QPointer turns null once the dialog is really destroyed.
        const QPointer<QDialog> controls = w.presentWindow;
        control(w, QStringLiteral("Next \u203A"))->click();
        // Makes sure that presenting has changed the view. If the zoom were still 1.7, the checks
        // for its return below would prove nothing.
        QVERIFY(!qFuzzyCompare(w.canvas->zoom, 1.7));

        if (how == "Exit")
            control(w, QStringLiteral("Exit"))->click();
        else if (how == "Escape")
            QTest::keyClick(controls, Qt::Key_Escape);
        else
            controls->close();

        // The window lets go of its controls at once, whichever way the presentation ended. The
        // dialog object itself may be destroyed later by the event loop, hence the retrying check
        // at the end.
        QVERIFY(!w.presentWindow);
        QVERIFY(!w.slideLabel);
        QCOMPARE(w.canvas->zoom, 1.7);
        QCOMPARE(scrollOf(w), QPoint(123, 45));
        QTRY_VERIFY(controls.isNull());
    }

    void presentingAgainStartsOverFromTheCurrentView() {
        const QList<QRectF> frames{{400, 1000, 900, 500}, {1600, 1000, 600, 400}};
        MainWindow w;
        openShown(w, framesAt(frames));
        w.startPresentation();
        const QPointer<QDialog> first = w.presentWindow;
        control(w, QStringLiteral("Next \u203A"))->click();
        // The second slide's view is what the canvas shows when presenting starts again, so this
        // is the view to come back to, not the 1.7 and (123, 45) from before the first start.
        const double slideZoom = w.canvas->zoom;
        const QPoint slideScroll = scrollOf(w);

        // Started without ending the first presentation: its dialog has to go, and the new one
        // begins at the first slide although the second was on show.
        w.startPresentation();
        QTRY_VERIFY(first.isNull());
        QVERIFY(w.presentWindow);
        QCOMPARE(w.slideLabel->text(), QStringLiteral("Frame 1 / 2"));
        control(w, QStringLiteral("Exit"))->click();
        QCOMPARE(w.canvas->zoom, slideZoom);
        QCOMPARE(scrollOf(w), slideScroll);
    }

    void aFrameDeletedWhilePresentingIsSkipped() {
        const QList<QRectF> frames{{400, 1000, 900, 500}, {1600, 1000, 600, 400}, {2400, 1000, 500, 500}};
        MainWindow w;
        openShown(w, framesAt(frames));
        w.startPresentation();
        // The slide list keeps its positions when a frame goes, while the label counts only the
        // frames that are left. After f1 is gone, Next leads from index 0 to index 2, and the
        // label reads 2 of 2.
        editAsPeer(w.canvas, [](QJsonArray& elements) { elements.removeAt(indexOfId(elements, "f1")); });

        control(w, QStringLiteral("Next \u203A"))->click();
        QCOMPARE(w.slideIndex, 2);
        QCOMPARE(w.slideLabel->text(), QStringLiteral("Frame 2 / 2"));
        QVERIFY(showsSlide(w, frames.at(2)));

        control(w, QStringLiteral("\u2039 Prev"))->click();
        QCOMPARE(w.slideIndex, 0);
        QCOMPARE(w.slideLabel->text(), QStringLiteral("Frame 1 / 2"));

        // Nothing is left after the frame on show: "Next ›" stays where it is.
        editAsPeer(w.canvas, [](QJsonArray& elements) { elements.removeAt(indexOfId(elements, "f2")); });
        control(w, QStringLiteral("Next \u203A"))->click();
        QCOMPARE(w.slideIndex, 0);
        QCOMPARE(w.slideLabel->text(), QStringLiteral("Frame 1 / 1"));

        // With the last frame gone, the next step finds nothing to show. It ends the presentation,
        // says why in the status line and gives back the view from before the start, as a normal
        // exit would.
        editAsPeer(w.canvas, [](QJsonArray& elements) { elements.removeAt(indexOfId(elements, "f0")); });
        control(w, QStringLiteral("\u2039 Prev"))->click();
        QVERIFY(!w.presentWindow);
        QCOMPARE(w.statusLabel->text(), QStringLiteral("No frames left to present"));
        QCOMPARE(w.canvas->zoom, 1.7);
        QCOMPARE(scrollOf(w), QPoint(123, 45));
    }
};

QTEST_MAIN(TestPresentation)
#include "tst_presentation.moc"
