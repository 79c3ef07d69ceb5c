/*
 * Tests how BoardCanvas shows and holds a board: canvas size, scrolling, zooming, fitting a
 * rectangle, grid snapping, tool switches, id lookups, element updates and laser dots. Tests that
 * need scrolling build a ScrolledCanvas, which ties a canvas to a real QScrollArea; the others use
 * a lone BoardCanvas, whose scroll position stays at (0, 0). Input arrives as wheel events or
 * direct method calls, and results are read from public fields, getters and the changed signal. A
 * test that assigns elementList itself calls elementsChanged() straight afterwards, before it uses
 * the new content.
 */
#include "canvas/boardcanvas.h"

#include "support/jsonliterals.h"

#include <QJsonDocument>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest>

namespace {

// A scroll area whose viewport is exactly `size` pixels, holding `canvas` as the main window does.
struct ScrolledCanvas {
    QScrollArea area;
    // setWidget() hands this canvas to the area, which deletes it, so nothing here may delete it
    // again.
    BoardCanvas* canvas = new BoardCanvas;

    explicit ScrolledCanvas(const QSize& size) {
        // With no frame and no scroll bars, nothing takes pixels from the viewport, so tests can
        // work out world rectangles from the size they pass in.
        area.setFrameShape(QFrame::NoFrame);
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The canvas must keep its own size. A resizable widget would be stretched to the
        // viewport, and the size checks would measure that instead.
        area.setWidgetResizable(false);
        area.setWidget(canvas);
        // The canvas finds its scroll position through this pointer; while it is null,
        // viewScroll() gives (0, 0).
        canvas->scrollArea = &area;
        area.resize(size);
        area.show();
    }
};

// sendEvent() returns after the event is handled, so the caller can read the new zoom at once and
// the event can live on the stack. `at` is in canvas coordinates, so a caller that starts from a
// viewport position has to add the scroll position first. A deltaY of 120 is one notch of a common
// mouse wheel.
void sendWheel(BoardCanvas& c, int deltaY, Qt::KeyboardModifiers mods, const QPointF& at = QPointF(10, 10)) {
    QWheelEvent ev(at, c.mapToGlobal(at), QPoint(), QPoint(0, deltaY), Qt::NoButton, mods, Qt::NoScrollPhase,
                   false);
    QCoreApplication::sendEvent(&c, &ev);
}

// Where the world point `world` shows in the viewport.
QPointF onScreen(const BoardCanvas& c, const QPointF& world) {
    // Scaling gives a canvas pixel, and taking off the scroll position turns that into a viewport
    // pixel. With origin (0, 0), zoom 2 and scroll (300, 200), world (200, 150) shows at (100,
    // 100).
    return (world - c.origin) * c.zoom - QPointF(c.viewScroll());
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the test of
// the same name, which then runs once per row, so the two names must stay in step.
class TestCanvasView : public QObject {
    Q_OBJECT
private slots:
    void constructionDefaults();
    void canvasSize_data();
    void canvasSize();
    void canvasNeverShrinks();
    void viewWithoutScrollArea();
    void viewWithScrollArea();
    void setViewClampsAndScrolls_data();
    void setViewClampsAndScrolls();
    void fitWorldRectCentres();
    void wheelZoomKeepsPointUnderPointer_data();
    void wheelZoomKeepsPointUnderPointer();
    void zoomingOutNeverLeavesAnEmptyView();
    void keyboardZoomKeepsTheCentre();
    void fitWorldRectNeedsAreaAndSize();
    void wheelZoom_data();
    void wheelZoom();
    void snap_data();
    void snap();
    void setToolSameNameKeepsGesture();
    void setToolOtherNameDropsGesture();
    void lookups();
    void updateElementById();
    void addElementsEmitsOnce();
    void laserKeysAndReplacement();
    void laserExpiry();
};

void TestCanvasView::constructionDefaults() {
    BoardCanvas c;
    QCOMPARE(c.currentTool, QString("pen"));
    QCOMPARE(c.currentColor, QString("#111827"));
    QCOMPARE(c.currentStamp, QString::fromUtf8("\xF0\x9F\x91\x8D"));
    QCOMPARE(c.userName, QString("You"));
    QCOMPARE(c.zoom, 1.0);
    QVERIFY(c.elementList.isEmpty() && c.selectedIds.isEmpty() && c.clipboard.isEmpty());
    QVERIFY(!c.pressed && !c.darkCanvas && !c.snapToGrid && !c.marqueeActive && !c.resizing);
    QVERIFY(c.scrollArea == nullptr);
    QVERIFY(c.hasMouseTracking());
    QCOMPARE(c.focusPolicy(), Qt::StrongFocus);
    QVERIFY(c.autoFillBackground());
    QCOMPARE(c.palette().color(QPalette::Inactive, QPalette::Window), QColor(Qt::white));
    // As a child of the canvas the timer is destroyed with it. It stays idle until there is a
    // laser dot to expire.
    QVERIFY(c.laserTimer && c.laserTimer->parent() == &c);
    QCOMPARE(c.laserTimer->interval(), 60);
    QVERIFY(!c.laserTimer->isActive());
}

// The expected size is the larger of 2000 by 1400 and the content's far edge plus 300, times the
// zoom. The far sticky ends at x 2700, so the width is (2700 + 300) * 2 = 6000 while the height
// stays 1400 * 2 = 2800. The tall frame ends at y 4000, which gives 4300 * 0.5 = 2150.
void TestCanvasView::canvasSize_data() {
    QTest::addColumn<QString>("board");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QSize>("minimum");
    QTest::newRow("empty board") << "[]" << 1.0 << QSize(2000, 1400);
    QTest::newRow("far sticky at zoom 2")
        << R"([{"id":"s","type":"sticky","x":2500,"y":100,"w":200,"h":150}])" << 2.0 << QSize(6000, 2800);
    // If connectors were measured, the x of 9000 would push the width past 2000.
    QTest::newRow("connectors do not count")
        << R"([{"id":"c","type":"connector","from":"a","to":"b","x":9000}])" << 1.0 << QSize(2000, 1400);
    QTest::newRow("tall content at zoom 0.5")
        << R"([{"id":"s","type":"frame","x":0,"y":3000,"w":100,"h":1000}])" << 0.5 << QSize(1000, 2150);
}

void TestCanvasView::canvasSize() {
    QFETCH(QString, board);
    QFETCH(double, zoom);
    QFETCH(QSize, minimum);
    BoardCanvas c;
    c.elementList = arr(board);
    c.elementsChanged();
    // Writing the field does not resize anything, so ensureCanvasSize() has to apply the new zoom.
    c.zoom = zoom;
    c.ensureCanvasSize();
    QCOMPARE(c.minimumSize(), minimum);
}

// Qt enlarges a widget when its minimum size rises above its current size, but does not shrink it
// when the minimum falls. Zooming out therefore lowers the minimum and leaves the widget at 4000
// by 2800.
void TestCanvasView::canvasNeverShrinks() {
    ScrolledCanvas s(QSize(800, 600));
    s.canvas->setView(2.0, QPoint());
    QCOMPARE(s.canvas->size(), QSize(4000, 2800));
    s.canvas->setView(0.5, QPoint());
    QCOMPARE(s.canvas->minimumSize(), QSize(1000, 700));
    QCOMPARE(s.canvas->size(), QSize(4000, 2800));
}

// Without a scroll area the widget itself is the view, so 1200 by 800 pixels at zoom 2 show 600 by
// 400 world units. The minimap is 190 by 130 and sits 14 pixels from the left and bottom edges,
// which puts its top at 800 - 14 - 130 = 656.
void TestCanvasView::viewWithoutScrollArea() {
    BoardCanvas c;
    c.resize(1200, 800);
    c.zoom = 2;
    QCOMPARE(c.viewScroll(), QPoint(0, 0));
    QCOMPARE(c.visibleWorldRect(), QRectF(0, 0, 600, 400));
    QCOMPARE(c.minimapRect(), QRectF(14, 656, 190, 130));
    // The zoom still takes effect; the requested scroll position has nothing to act on.
    c.setView(3, QPoint(50, 60));
    QCOMPARE(c.zoom, 3.0);
    QCOMPARE(c.viewScroll(), QPoint(0, 0));
}

// Scroll (300, 200) at zoom 2 puts world (150, 100) in the top left corner. The minimap rectangle
// is in canvas coordinates, so it has to move with the scroll position to stay still on screen:
// 300 + 14 across, and 144 (its height plus the margin) above the bottom of the view.
void TestCanvasView::viewWithScrollArea() {
    ScrolledCanvas s(QSize(1000, 600));
    s.canvas->setView(2, QPoint(300, 200));
    QCOMPARE(s.canvas->viewScroll(), QPoint(300, 200));
    QCOMPARE(s.canvas->visibleWorldRect(), QRectF(150, 100, 500, 300));
    QCOMPARE(s.canvas->minimapRect(), QRectF(314, 200 + 600 - 144, 190, 130));
}

void TestCanvasView::setViewClampsAndScrolls_data() {
    QTest::addColumn<double>("requested");
    QTest::addColumn<double>("zoom");
    QTest::newRow("inside the range") << 1.5 << 1.5;
    QTest::newRow("above 5") << 7.0 << 5.0;
    QTest::newRow("below 0.2") << 0.05 << 0.2;
}

void TestCanvasView::setViewClampsAndScrolls() {
    QFETCH(double, requested);
    QFETCH(double, zoom);
    ScrolledCanvas s(QSize(400, 300));
    s.canvas->setView(requested, QPoint(40, 30));
    QCOMPARE(s.canvas->zoom, zoom);
    // At zoom 0.2 the minimum is 400 by 280, lower than the viewport. Scrolling to (40, 30) still
    // works because the widget itself has stayed larger than that.
    QCOMPARE(s.canvas->minimumSize(), QSize(int(2000 * zoom), int(1400 * zoom)));
    QCOMPARE(s.canvas->viewScroll(), QPoint(40, 30));
}

void TestCanvasView::wheelZoomKeepsPointUnderPointer_data() {
    QTest::addColumn<QPointF>("pointer");
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("steps");
    QTest::newRow("in, near the top-left") << QPointF(150, 120) << 120 << 3;
    QTest::newRow("in, near the bottom-right") << QPointF(700, 500) << 120 << 5;
    QTest::newRow("out, in the middle") << QPointF(400, 300) << -120 << 3;
}

void TestCanvasView::wheelZoomKeepsPointUnderPointer() {
    QFETCH(QPointF, pointer);
    QFETCH(int, delta);
    QFETCH(int, steps);
    ScrolledCanvas s(QSize(800, 600));
    QVERIFY(QTest::qWaitForWindowExposed(&s.area));
    // The note is larger than the area viewed in these rows, so the view stays on content and the
    // pointer alone decides where it goes. Three steps out from the middle show about x 167 to
    // 1233 and y 100 to 900, still inside 2000 by 1500.
    s.canvas->elementList = arr(R"([{"id":"a","type":"sticky","x":0,"y":0,"w":2000,"h":1500}])");
    s.canvas->elementsChanged();
    s.canvas->setView(1.0, QPoint(300, 200));
    for (int i = 0; i < steps; ++i) {
        // Worked out afresh on each pass, because the previous zoom moved the scroll position.
        const QPointF widgetPos = pointer + QPointF(s.canvas->viewScroll());
        const QPointF world = s.canvas->toWorld(widgetPos);
        const double before = s.canvas->zoom;
        sendWheel(*s.canvas, delta, Qt::ControlModifier, widgetPos);
        QVERIFY(s.canvas->zoom != before);
        // Scroll positions are whole pixels.
        const QPointF after = onScreen(*s.canvas, world);
        QVERIFY2(std::abs(after.x() - pointer.x()) <= 1 && std::abs(after.y() - pointer.y()) <= 1,
                 qPrintable(QString("%1,%2").arg(after.x()).arg(after.y())));
    }
}

// Here keeping content in view has to win over holding the point under the pointer. The view
// starts at world (1500, 1100), 400 by 300, and shows neither note. Holding the pointer's world
// point (1895, 1395) through the first step would give a view of 440 by 330 from about (1460,
// 1070), which is still empty, yet the check applies from that step on.
void TestCanvasView::zoomingOutNeverLeavesAnEmptyView() {
    ScrolledCanvas s(QSize(800, 600));
    QVERIFY(QTest::qWaitForWindowExposed(&s.area));
    // A small note far from where the view looks, and a pointer at the far corner of the view.
    s.canvas->elementList = arr(R"([{"id":"a","type":"sticky","x":0,"y":0,"w":100,"h":100},
        {"id":"b","type":"sticky","x":3000,"y":2000,"w":100,"h":100}])");
    s.canvas->elementsChanged();
    s.canvas->setView(2.0, QPoint(3000, 2200));
    for (int i = 0; i < 12; ++i) {
        const QPointF widgetPos = QPointF(790, 590) + QPointF(s.canvas->viewScroll());
        sendWheel(*s.canvas, -120, Qt::ControlModifier, widgetPos);
        const QRectF view = s.canvas->visibleWorldRect();
        const bool showsNote =
            view.intersects(QRectF(0, 0, 100, 100)) || view.intersects(QRectF(3000, 2000, 100, 100));
        QVERIFY2(showsNote, qPrintable(QString("step %1 zoom %2").arg(i).arg(s.canvas->zoom)));
    }
}

// The centre is taken once, before the loop, so rounding that piled up over the four zooms would
// show too. It starts at (500 + 400, 400 + 300) = (900, 700), and the values passed are zoom
// levels, not factors.
void TestCanvasView::keyboardZoomKeepsTheCentre() {
    ScrolledCanvas s(QSize(800, 600));
    QVERIFY(QTest::qWaitForWindowExposed(&s.area));
    s.canvas->elementList = arr(R"([{"id":"a","type":"sticky","x":0,"y":0,"w":2000,"h":1500}])");
    s.canvas->elementsChanged();
    s.canvas->setView(1.0, QPoint(500, 400));
    const QPointF centre = s.canvas->visibleWorldRect().center();
    for (const double z : {1.5, 3.0, 0.8, 1.0}) {
        s.canvas->zoomAtCentre(z);
        QCOMPARE(s.canvas->zoom, z);
        const QPointF now = s.canvas->visibleWorldRect().center();
        QVERIFY2(std::abs(now.x() - centre.x()) <= 1 && std::abs(now.y() - centre.y()) <= 1,
                 qPrintable(QString("%1,%2 at zoom %3").arg(now.x()).arg(now.y()).arg(z)));
    }
}

void TestCanvasView::fitWorldRectCentres() {
    ScrolledCanvas s(QSize(1100, 700));
    s.canvas->fitWorldRect(QRectF(100, 100, 900, 500));
    // The 900 by 500 rectangle gets 60 units of padding on each side, making 1020 by 620. The
    // width allows 1100 / 1020, about 1.078, and the height 700 / 620, about 1.129; the smaller
    // one is used so that both fit. The rectangle's centre (550, 350) then lands on the viewport's
    // centre, giving scroll (43, 27).
    const double z = 1100.0 / 1020.0;
    QVERIFY(qFuzzyCompare(s.canvas->zoom, z));
    QCOMPARE(s.canvas->viewScroll(), QPoint(int(550 * z - 550), int(350 * z - 350)));
}

// A canvas without a scroll area and a rectangle with no positive width or height both leave the
// zoom untouched.
void TestCanvasView::fitWorldRectNeedsAreaAndSize() {
    BoardCanvas lone;
    lone.fitWorldRect(QRectF(0, 0, 100, 100));
    QCOMPARE(lone.zoom, 1.0);
    ScrolledCanvas s(QSize(800, 600));
    s.canvas->fitWorldRect(QRectF(0, 0, 0, 100));
    s.canvas->fitWorldRect(QRectF(0, 0, 100, -5));
    QCOMPARE(s.canvas->zoom, 1.0);
}

// One step multiplies or divides the zoom by 1.1, whatever the row's delta, and the result is
// clamped to 0.2 to 5. From 4.8 a step up would reach 5.28. Going down from 1.0, the 17th step
// would pass 0.2, so 40 steps end well inside the clamp.
void TestCanvasView::wheelZoom_data() {
    QTest::addColumn<double>("start");
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("steps");
    QTest::addColumn<bool>("control");
    QTest::addColumn<double>("expected");
    QTest::newRow("one step up") << 1.0 << 120 << 1 << true << 1.1;
    QTest::newRow("one step down") << 1.0 << -120 << 1 << true << 1 / 1.1;
    QTest::newRow("clamped at 5, not 5.28") << 4.8 << 120 << 1 << true << 5.0;
    QTest::newRow("many steps down stop at 0.2") << 1.0 << -120 << 40 << true << 0.2;
    // A delta of zero is treated like a negative one.
    QTest::newRow("zero delta zooms out") << 1.0 << 0 << 1 << true << 1 / 1.1;
    QTest::newRow("without Control nothing zooms") << 1.0 << 120 << 3 << false << 1.0;
}

void TestCanvasView::wheelZoom() {
    QFETCH(double, start);
    QFETCH(int, delta);
    QFETCH(int, steps);
    QFETCH(bool, control);
    QFETCH(double, expected);
    BoardCanvas c;
    c.zoom = start;
    for (int i = 0; i < steps; ++i)
        sendWheel(c, delta, control ? Qt::ControlModifier : Qt::NoModifier);
    QVERIFY2(qFuzzyCompare(c.zoom, expected), qPrintable(QString::number(c.zoom)));
    // Control zooming resizes the canvas to the new zoom; plain wheeling leaves it alone.
    const QSize expectedSize = control ? QSize(int(2000 * c.zoom), int(1400 * c.zoom)) : QSize(1200, 800);
    QCOMPARE(c.minimumSize(), expectedSize);
}

void TestCanvasView::snap_data() {
    QTest::addColumn<bool>("on");
    QTest::addColumn<double>("v");
    QTest::addColumn<double>("snapped");
    QTest::newRow("up to 26") << true << 19.5 << 26.0;
    QTest::newRow("half away from zero, negative") << true << -6.5 << -13.0;
    QTest::newRow("down to 0") << true << 6.4 << 0.0;
    QTest::newRow("exact multiple") << true << 39.0 << 39.0;
    QTest::newRow("off leaves it") << false << 19.5 << 19.5;
}

void TestCanvasView::snap() {
    QFETCH(bool, on);
    QFETCH(double, v);
    QFETCH(double, snapped);
    BoardCanvas c;
    c.snapToGrid = on;
    QCOMPARE(c.snapV(v), snapped);
}

// A new canvas already has the pen as its tool, so choosing it again in the middle of a stroke
// must not lose the points.
void TestCanvasView::setToolSameNameKeepsGesture() {
    BoardCanvas c;
    c.pressed = true;
    c.penPoints = {QPointF(1, 1), QPointF(2, 2)};
    c.setTool("pen");
    QVERIFY(c.pressed);
    QCOMPARE(c.penPoints.size(), 2);
}

// Switching tools clears the half-finished work of the old one: the press, pen points, shape kind,
// connector start, marquee and drag mode.
void TestCanvasView::setToolOtherNameDropsGesture() {
    BoardCanvas c;
    c.pressed = true;
    c.penPoints = {QPointF(1, 1), QPointF(2, 2)};
    c.shapeKind = "rect";
    c.connectFrom = "a";
    c.marqueeActive = c.drawingFrame = c.drawingTable = true;
    c.dragMode = "move";
    c.selectedIds = {"a"};
    c.resizing = true;
    c.setTool("select");
    QCOMPARE(c.currentTool, QString("select"));
    QVERIFY(!c.pressed && !c.marqueeActive && !c.drawingFrame && !c.drawingTable);
    QVERIFY(c.penPoints.isEmpty() && c.shapeKind.isEmpty() && c.connectFrom.isEmpty() &&
            c.dragMode.isEmpty());
    // The selection and the resizing flag are not part of that reset.
    QCOMPARE(c.selectedIds, QList<QString>{"a"});
    QVERIFY(c.resizing);
}

// Ids match by exact case, and the first of two elements with the same id wins. An unknown id
// gives -1 or an empty object. Fields count only with the right JSON type: the number 7 is no
// group id, and the string "true" does not lock.
void TestCanvasView::lookups() {
    BoardCanvas c;
    c.elementList = arr(R"([{"id":"a","type":"sticky","text":"first"},{"id":"b","type":"text"},
                            {"id":"a","type":"sticky","text":"second"},{"type":"stroke"},
                            {"id":"g","type":"shape","groupId":"gx","locked":true},
                            {"id":"w","type":"shape","groupId":7,"locked":"true"}])");
    c.elementsChanged();
    QCOMPARE(c.idxOf("a"), 0);
    QCOMPARE(c.idxOf("b"), 1);
    QCOMPARE(c.idxOf("A"), -1);
    QCOMPARE(c.idxOf("missing"), -1);
    QCOMPARE(c.byId("a").value("text").toString(), QString("first"));
    QCOMPARE(c.elementById("a"), c.byId("a"));
    QVERIFY(c.byId("missing").isEmpty());
    QVERIFY(BoardCanvas::isLocked(c.byId("g")));
    QCOMPARE(BoardCanvas::groupIdOf(c.byId("g")), QString("gx"));
    QVERIFY(!BoardCanvas::isLocked(c.byId("w")));
    QVERIFY(BoardCanvas::groupIdOf(c.byId("w")).isEmpty());
}

// An unknown id is ignored: nothing is appended and no signal goes out.
void TestCanvasView::updateElementById() {
    BoardCanvas c;
    c.elementList = arr(R"([{"id":"a","type":"sticky"},{"id":"b","type":"text"}])");
    c.elementsChanged();
    QSignalSpy changed(&c, &BoardCanvas::changed);
    c.updateElementById("b", obj(R"({"id":"b","type":"text","text":"new"})"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(c.elementList.at(1).toObject().value("text").toString(), QString("new"));
    c.updateElementById("missing", obj(R"({"id":"missing"})"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(c.elementList.size(), 2);
}

void TestCanvasView::addElementsEmitsOnce() {
    BoardCanvas c;
    QSignalSpy changed(&c, &BoardCanvas::changed);
    c.addElements(
        arr(R"([{"id":"a","type":"sticky","x":3000,"y":0,"w":10,"h":10},{"id":"b","type":"text"}])"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(c.elementList.size(), 2);
    QCOMPARE(c.idxOf("b"), 1);
    // The first element ends at x 3010, and the 300 margin makes 3310. No elementsChanged() call
    // is needed here, since addElements() updates the lookup and the canvas size itself.
    QCOMPARE(c.minimumWidth(), 3310);
}

// Dots are keyed by peer, so a second position moves the existing dot. An empty peer name is
// ignored and does not start the timer.
void TestCanvasView::laserKeysAndReplacement() {
    BoardCanvas c;
    c.setLaser("", 1, 2);
    QVERIFY(c.laserDots.isEmpty());
    QVERIFY(!c.laserTimer->isActive());
    c.setLaser("peer", 10, 20);
    c.setLaser("peer", 30, 40);
    QCOMPARE(c.laserDots.size(), 1);
    QCOMPARE(c.laserDots.value("peer").pos, QPointF(30, 40));
    QCOMPARE(c.laserDots.value("peer").peer, QString("peer"));
    QVERIFY(c.laserTimer->isActive());
}

// ms is a point in time, so lowering it makes a dot older. No event loop runs between these calls,
// so the timer cannot fire and dots expire only through the direct calls. The timer has to keep
// running while a dot remains and stop with the last one.
void TestCanvasView::laserExpiry() {
    BoardCanvas c;
    c.setLaser("fresh", 0, 0);
    c.setLaser("stale", 0, 0);
    // Age the dots by hand instead of waiting: one well past its life, one at its very end.
    c.laserDots["stale"].ms -= 5000;
    c.expireLasers();
    QCOMPARE(c.laserDots.keys(), QList<QString>{"fresh"});
    QVERIFY(c.laserTimer->isActive());
    c.laserDots["fresh"].ms -= 1301 + 1000;
    c.expireLasers();
    QVERIFY(c.laserDots.isEmpty());
    QVERIFY(!c.laserTimer->isActive());
    c.expireLasers();
    QVERIFY(!c.laserTimer->isActive());
}

// Widgets need a QApplication, which this macro creates. The moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestCanvasView)
#include "tst_canvas_view.moc"
