// Keys, cursors and reachable content of the canvas, driven by real key and pointer events.
#include "tst_edit_fixture.h"

#include "canvas/viewgeometry.h"

#include <QScrollArea>
#include <QScrollBar>

namespace {

// Note a covers (400, 200) to (600, 350) and note b (700, 200) to (900, 350). The tests below rely
// on that: (500, 250) is inside a, (600, 350) is a's bottom-right corner and (300, 500) is empty
// board.
const char* kTwoNotes = R"([
  {"id":"a","type":"sticky","x":400,"y":200,"w":200,"h":150},
  {"id":"b","type":"sticky","x":700,"y":200,"w":200,"h":150}
])";

// A canvas inside a scroll area, as the window holds it.
struct ScrolledCanvas {
    // The members depend on their order. The spy needs a live canvas, so it comes after it, and it
    // is destroyed before the area, which deletes the canvas it was given.
    QScrollArea area;
    // Created without a parent; setWidget in the constructor hands ownership to the area, so
    // nothing here deletes it.
    BoardCanvas* canvas = new BoardCanvas;
    QSignalSpy changed{canvas, &BoardCanvas::changed};

    // The elements and the canvas size are set before the area takes the widget, so the first
    // layout already has the full size to scroll over. A failed exposure ends the run through
    // qFatal, because a QVERIFY would only return from this constructor and let the test go on.
    explicit ScrolledCanvas(const QJsonArray& elements) {
        // The area must leave the canvas at the size it gave itself; a resizable widget would be
        // fitted to the viewport.
        area.setWidgetResizable(false);
        canvas->scrollArea = &area;
        canvas->elementList = elements;
        canvas->ensureCanvasSize();
        area.setWidget(canvas);
        area.resize(900, 600);
        area.show();
        if (!QTest::qWaitForWindowExposed(&area))
            qFatal("scroll area not exposed");
    }
    // Takes a world point to a canvas pixel with the current origin: with origin (-310, 0) and
    // zoom 1, world (500, 250) is pixel (810, 250). The origin can move when content grows, so a
    // result must not be kept across such a change.
    QPoint at(const QPointF& world) const { return ((world - canvas->origin) * canvas->zoom).toPoint(); }
    // Where a world point shows inside the viewport.
    QPoint onScreen(const QPointF& world) const { return canvas->mapTo(area.viewport(), at(world)); }
    // The widget rectangle the content's bounds cover, with the margin kept free around it.
    bool coversContent() const {
        const QRectF b = canvas->contentBounds();
        // The bounds are in world units, so they are shifted and scaled into canvas pixels before
        // being compared with the widget's size.
        const QRectF need((b.topLeft() - canvas->origin) * canvas->zoom, b.size() * canvas->zoom);
        return need.left() >= 0 && need.top() >= 0 && need.right() <= canvas->width() &&
               need.bottom() <= canvas->height();
    }
};

} // namespace

// Each test builds its own canvas, so no selection, tool or spy count carries over from one to the
// next.
class TestCanvasDesktop : public QObject {
    Q_OBJECT

private slots:
    void escapeDeselects() {
        EditCanvas t(jsonArray(kTwoNotes));
        t.click({500, 250});
        QCOMPARE(t.canvas.selectedIds, QList<QString>{"a"});
        QTest::keyClick(&t.canvas, Qt::Key_Escape);
        QVERIFY(t.canvas.selectedIds.isEmpty());
        // The spy's last entry must report 0 as its first argument, so listeners learn of the
        // deselection, while the changed spy stays empty because selecting is no edit.
        QCOMPARE(t.selection.last().at(0).toInt(), 0);
        QCOMPARE(t.changed.size(), 0);
    }

    // With the select tool the starting point picks the gesture: inside note a it moves, on a's
    // bottom-right corner it resizes, and on empty board it draws a marquee.
    void escapeCancelsGestures_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QPointF>("from");
        QTest::newRow("move") << "select" << QPointF(500, 250);
        QTest::newRow("resize") << "select" << QPointF(600, 350);
        QTest::newRow("marquee") << "select" << QPointF(300, 500);
        QTest::newRow("pen") << "pen" << QPointF(300, 500);
        QTest::newRow("rectangle") << "rect" << QPointF(300, 500);
        QTest::newRow("frame") << "frame" << QPointF(300, 500);
    }
    void escapeCancelsGestures() {
        QFETCH(QString, tool);
        QFETCH(QPointF, from);
        EditCanvas t(jsonArray(kTwoNotes), tool);
        // The resize row needs this, since corner handles exist just for a selected element.
        t.select({"a"});
        const QJsonArray before = t.canvas.elementList;
        t.press(from);
        t.move(from + QPointF(60, 40));
        t.move(from + QPointF(120, 80));
        QTest::keyClick(&t.canvas, Qt::Key_Escape);
        // The button comes up after Escape, as it would in real use. This late release must not
        // commit the gesture that was dropped.
        t.release(from + QPointF(120, 80));
        QCOMPARE(t.canvas.elementList, before);
        QVERIFY(!t.canvas.pressed);
        QVERIFY(!t.canvas.marqueeActive);
        QVERIFY(t.canvas.penPoints.isEmpty());
        QCOMPARE(t.changed.size(), 0);
    }

    // An arrow moves by 1 unit and by 10 with Shift; y grows downwards, so up is negative.
    void arrowsNudgeAsOneStepPerBurst_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("shift");
        QTest::addColumn<QPointF>("step");
        QTest::newRow("left") << int(Qt::Key_Left) << false << QPointF(-1, 0);
        QTest::newRow("right") << int(Qt::Key_Right) << false << QPointF(1, 0);
        QTest::newRow("up") << int(Qt::Key_Up) << false << QPointF(0, -1);
        QTest::newRow("down") << int(Qt::Key_Down) << false << QPointF(0, 1);
        QTest::newRow("shift left") << int(Qt::Key_Left) << true << QPointF(-10, 0);
        QTest::newRow("shift down") << int(Qt::Key_Down) << true << QPointF(0, 10);
    }
    void arrowsNudgeAsOneStepPerBurst() {
        QFETCH(int, key);
        QFETCH(bool, shift);
        QFETCH(QPointF, step);
        EditCanvas t(jsonArray(kTwoNotes));
        t.click({500, 250});
        const Qt::KeyboardModifiers mods = shift ? Qt::ShiftModifier : Qt::NoModifier;
        // A held key: the first press, two repeats, then one release.
        QTest::keyPress(&t.canvas, Qt::Key(key), mods);
        for (int i = 0; i < 2; ++i) {
            // QTest::keyPress has no way to mark a repeat, so the event is built by hand with its
            // auto-repeat flag set. sendEvent delivers it at once, which makes an event on the
            // stack fine.
            QKeyEvent repeat(QEvent::KeyPress, key, mods, QString(), true);
            QApplication::sendEvent(&t.canvas, &repeat);
        }
        // The note moves while the key is held, but the edit is recorded on release, so a long
        // burst becomes one change and not three.
        QCOMPARE(t.changed.size(), 0);
        QTest::keyRelease(&t.canvas, Qt::Key(key), mods);
        QCOMPARE(t.changed.size(), 1);
        // One press and two repeats make three steps: Shift with Left takes a from (400, 200) to
        // (370, 200).
        QCOMPARE(xywh(t.el("a")).topLeft(), QPointF(400, 200) + step * 3);
        QCOMPARE(xywh(t.el("b")).topLeft(), QPointF(700, 200));
        // The next burst is the next step.
        QTest::keyClick(&t.canvas, Qt::Key(key), mods);
        QCOMPARE(t.changed.size(), 2);
    }

    // The first key press has no selection to act on, the second has a locked note selected. Both
    // must leave the position and the change count alone.
    void arrowsWithoutSelectionOrOnLockedRecordNothing() {
        EditCanvas t(
            jsonArray(R"([{"id":"a","type":"sticky","x":400,"y":200,"w":200,"h":150,"locked":true}])"));
        QTest::keyClick(&t.canvas, Qt::Key_Right);
        t.select({"a"});
        QTest::keyClick(&t.canvas, Qt::Key_Right);
        QCOMPARE(xywh(t.el("a")).topLeft(), QPointF(400, 200));
        QCOMPARE(t.changed.size(), 0);
    }

    void deleteAndBackspaceDelete_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Delete") << int(Qt::Key_Delete);
        QTest::newRow("Backspace") << int(Qt::Key_Backspace);
    }
    void deleteAndBackspaceDelete() {
        QFETCH(int, key);
        EditCanvas t(jsonArray(kTwoNotes));
        t.click({500, 250});
        QTest::keyClick(&t.canvas, Qt::Key(key));
        QCOMPARE(t.count(), 1);
        // Looking up an id that is gone gives an empty object, which tells that a was deleted and
        // not b.
        QCOMPARE(t.el("a"), QJsonObject());
        QCOMPARE(t.changed.size(), 1);
    }

    // A press and release on the corner without movement is no resize. The same corner then
    // dragged by (50, 30) gives the single change, which shows that the click did hit a working
    // handle's place.
    void plainClickOnHandleRecordsNothing() {
        EditCanvas t(jsonArray(kTwoNotes));
        t.select({"a"});
        t.click({600, 350});
        QCOMPARE(t.changed.size(), 0);
        t.drag({600, 350}, {650, 380});
        QCOMPARE(t.changed.size(), 1);
    }

    // While a placeholder text is set, a pen drag, a sticky click and Ctrl+V must add no element,
    // record no change and open no editor.
    void placeholderMakesToolsInert() {
        EditCanvas t(QJsonArray(), "pen");
        t.canvas.placeholder = QStringLiteral("Create or open a board to start drawing");
        t.drag({300, 300}, {400, 400});
        t.canvas.setTool("sticky");
        t.click({300, 300});
        QTest::keyClick(&t.canvas, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(t.count(), 0);
        QCOMPARE(t.changed.size(), 0);
        QVERIFY(!t.editor());
    }

    void cursorsFollowToolAndHandles_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QPointF>("over");
        QTest::addColumn<int>("shape");
        QTest::newRow("pen") << "pen" << QPointF(300, 500) << int(Qt::CrossCursor);
        QTest::newRow("rectangle") << "rect" << QPointF(300, 500) << int(Qt::CrossCursor);
        QTest::newRow("text") << "text" << QPointF(300, 500) << int(Qt::IBeamCursor);
        QTest::newRow("select") << "select" << QPointF(300, 500) << int(Qt::ArrowCursor);
        // Opposite corners share a cursor: the nw and se handles take one diagonal, ne and sw the
        // other.
        QTest::newRow("nw handle") << "select" << QPointF(400, 200) << int(Qt::SizeFDiagCursor);
        QTest::newRow("se handle") << "select" << QPointF(600, 350) << int(Qt::SizeFDiagCursor);
        QTest::newRow("ne handle") << "select" << QPointF(600, 200) << int(Qt::SizeBDiagCursor);
        QTest::newRow("sw handle") << "select" << QPointF(400, 350) << int(Qt::SizeBDiagCursor);
        // The pen is active here, yet the pointing hand is expected, so the minimap takes
        // precedence over the tool's cross.
        QTest::newRow("minimap") << "pen" << QPointF(100, 720) << int(Qt::PointingHandCursor);
    }
    void cursorsFollowToolAndHandles() {
        QFETCH(QString, tool);
        QFETCH(QPointF, over);
        QFETCH(int, shape);
        EditCanvas t(jsonArray(kTwoNotes), tool);
        t.select({"a"});
        t.move(over);
        QCOMPARE(int(t.canvas.cursor().shape()), shape);
    }

    // The drags carry note a's corner past each side: left to x = -500, up to y = -500, right to x
    // = 3000 and down to y = 2100, the last two beyond the minimum canvas of 2000 by 1400.
    void contentReachableInEveryDirection_data() {
        QTest::addColumn<QPointF>("delta");
        QTest::newRow("left") << QPointF(-900, 0);
        QTest::newRow("up") << QPointF(0, -700);
        QTest::newRow("up and left") << QPointF(-800, -600);
        QTest::newRow("right") << QPointF(2600, 0);
        QTest::newRow("down") << QPointF(0, 1900);
    }
    void contentReachableInEveryDirection() {
        QFETCH(QPointF, delta);
        ScrolledCanvas s(jsonArray(kTwoNotes));
        s.canvas->setTool("select");
        s.canvas->selectedIds = {"a"};
        QTest::mousePress(s.canvas, Qt::LeftButton, {}, s.at({500, 250}));
        QTest::mouseMove(s.canvas, s.at(QPointF(500, 250) + delta));
        // Taken after the move but before the release, so that any shift made when the canvas
        // grows on release shows up in the comparison below.
        const QPoint before = s.onScreen({700, 200});
        QTest::mouseRelease(s.canvas, Qt::LeftButton, {}, s.at(QPointF(500, 250) + delta));
        QCOMPARE(s.changed.size(), 1);
        QVERIFY(s.coversContent());
        // The view did not jump: the other note shows where it showed before.
        QCOMPARE(s.onScreen({700, 200}), before);
        // The moved note can be scrolled to: some scroll position shows its top-left corner.
        const QPointF corner = QPointF(400, 200) + delta;
        // A scroll area cannot scroll to negative widget coordinates, so the origin must have
        // moved far enough to make both non-negative.
        QVERIFY(s.at(corner).x() >= 0 && s.at(corner).y() >= 0);
        s.area.ensureVisible(s.at(corner).x(), s.at(corner).y(), 10, 10);
        QVERIFY(s.area.viewport()->rect().contains(s.onScreen(corner)));
    }

    void originKeepsMarginAndNeverMovesBack() {
        QCOMPARE(grownOrigin(QPointF(0, 0), QRectF(10, 20, 100, 100)), QPointF(0, 0));
        // Content reaching left of the origin pushes it to 300 units beyond the content: -10 - 300
        // = -310. The y axis is untouched because 20 is not above 0.
        QCOMPARE(grownOrigin(QPointF(0, 0), QRectF(-10, 20, 100, 100)), QPointF(-310, 0));
        // The content is back inside, but the origin stays, as the name of the test says.
        QCOMPARE(grownOrigin(QPointF(-310, 0), QRectF(5, 5, 10, 10)), QPointF(-310, 0));
        QCOMPARE(canvasSizeFor(QRectF(-10, 0, 100, 100), 1, QPointF(-310, 0)), QSize(2000, 1400));
        // The right edge 2990, plus 310 to the left of zero and 300 of margin, gives 3600, times
        // zoom 2 is 7200. The height falls back to the minimum, 1400 times 2.
        QCOMPARE(canvasSizeFor(QRectF(-10, 0, 3000, 100), 2, QPointF(-310, 0)), QSize(7200, 2800));
    }

    void pasteAndNudgeAboveTheOriginStayReachable() {
        ScrolledCanvas s(jsonArray(R"([{"id":"a","type":"sticky","x":5,"y":5,"w":100,"h":80}])"));
        s.canvas->setFocus();
        s.canvas->selectedIds = {"a"};
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(s.canvas, Qt::Key_Up, Qt::ShiftModifier);
        // Three Shift steps of 10 take y from 5 to -25.
        QCOMPARE(xywh(s.canvas->byId("a")).y(), -25.0);
        // Strictly less, so some free space remains above the note.
        QVERIFY(s.canvas->origin.y() < -25);
        QVERIFY(s.coversContent());
        QTest::keyClick(s.canvas, Qt::Key_D, Qt::ControlModifier);
        QVERIFY(s.coversContent());
    }

    void zoomIsReportedOnce() {
        EditCanvas t(jsonArray(kTwoNotes));
        QSignalSpy zoomed(&t.canvas, &BoardCanvas::zoomChanged);
        // The second call asks for the zoom already set and must emit nothing.
        t.canvas.setView(2, QPoint());
        t.canvas.setView(2, QPoint());
        QCOMPARE(zoomed.size(), 1);
        QCOMPARE(zoomed.at(0).at(0).toDouble(), 2.0);
    }
};

// Supplies main with a QApplication, which widgets need. The moc output is included after it
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestCanvasDesktop)
#include "tst_canvas_desktop.moc"
