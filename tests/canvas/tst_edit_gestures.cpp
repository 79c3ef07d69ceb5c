/*
 * Drives a shown canvas through presses, moves and releases and checks which elements end up
 * selected, moved, resized or erased. A typical test builds an EditCanvas from a JSON board, sends
 * a gesture in world coordinates, then reads the element list and the signal spies. The signal
 * counts matter as much as the geometry: the changed spy tells a finished edit from a mere
 * selection, and the selection spy shows when the selected ids were reported. Methods ending in
 * _data supply rows for the test of the same name, and no canvas is shared between tests.
 */
#include "tst_edit_fixture.h"

#include "canvas/editrules.h"
#include "model/element.h"

#include <QScrollArea>
#include <QScrollBar>

namespace {

// Three notes of one group in a row, 100 units apart, and a lone note 200 units below the first.
// The order of the ids here also decides the order the tests expect in selectedIds.
const char* kGroupBoard = R"([
    {"id":"a","type":"sticky","x":300,"y":100,"w":100,"h":100,"groupId":"g1"},
    {"id":"b","type":"sticky","x":500,"y":100,"w":100,"h":100,"groupId":"g1"},
    {"id":"c","type":"sticky","x":700,"y":100,"w":100,"h":100,"groupId":"g1"},
    {"id":"d","type":"sticky","x":300,"y":400,"w":100,"h":100}])";

} // namespace

class TestEditGestures : public QObject {
    Q_OBJECT
private slots:
    void clickSelectsWithGroupAndRecordsNothing();
    void pressOnSelectedMemberDragsWholeSelection();
    void pressOnEmptySpaceClearsSelection();
    void marquee_data();
    void marquee();
    void resizeByHandle_data();
    void resizeByHandle();
    void handlesOnlyForSingleResizableSelection_data();
    void handlesOnlyForSingleResizableSelection();
    void resizeOfRemovedElementEndsQuietly();
    void turnedShapeHandlesTurnWithIt();
    void frameHoldsItsContent_data();
    void frameHoldsItsContent();
    void toolsReachContentInsideFrame();
    void movingFrameCarriesContents();
    void noteInTwoSelectedFramesMovesOnce();
    void snapAfterMove_data();
    void snapAfterMove();
    void minimapClickScrollsOnly();
    void cursorFollowsPointer();
};

void TestEditGestures::clickSelectsWithGroupAndRecordsNothing() {
    EditCanvas t(jsonArray(kGroupBoard));
    t.click({550, 150});
    // The click lands in the middle of b, so b leads the list and its group mates follow in board
    // order. They are reported together in one signal, not one per member.
    QCOMPARE(t.canvas.selectedIds, (QList<QString>{"b", "a", "c"}));
    QCOMPARE(t.selection.size(), 1);
    QCOMPARE(t.selection.at(0).at(0).toInt(), 3);
    // Selecting changes no element, so there is nothing to save or undo.
    QCOMPARE(t.changed.size(), 0);
    QCOMPARE(xywh(t.el("b")), QRectF(500, 100, 100, 100));
}

void TestEditGestures::pressOnSelectedMemberDragsWholeSelection() {
    EditCanvas t(jsonArray(kGroupBoard));
    t.select({"a", "b", "c"});
    // The press lands inside c, which is already selected, so the selection keeps its order and is
    // not reported again. The travel of (30, 40) applies to all three members: a goes from (300,
    // 100) to (330, 140).
    t.drag({720, 120}, {750, 160});
    QCOMPARE(t.canvas.selectedIds, (QList<QString>{"a", "b", "c"}));
    QCOMPARE(t.selection.size(), 0);
    QCOMPARE(xywh(t.el("a")).topLeft(), QPointF(330, 140));
    QCOMPARE(xywh(t.el("b")).topLeft(), QPointF(530, 140));
    QCOMPARE(xywh(t.el("c")).topLeft(), QPointF(730, 140));
    QCOMPARE(xywh(t.el("d")).topLeft(), QPointF(300, 400));
    QCOMPARE(t.changed.size(), 1);
}

void TestEditGestures::pressOnEmptySpaceClearsSelection() {
    EditCanvas t(jsonArray(kGroupBoard));
    t.select({"d"});
    // Press and release are sent apart so the state between them can be seen: the press alone
    // drops the selection, reports 0 and starts the marquee.
    t.press({900, 500});
    QCOMPARE(t.canvas.selectedIds.size(), 0);
    QCOMPARE(t.selection.size(), 1);
    QCOMPARE(t.selection.at(0).at(0).toInt(), 0);
    QVERIFY(t.canvas.marqueeActive);
    t.release({900, 500});
    QVERIFY(!t.canvas.marqueeActive);
    // The release reports the (still empty) selection again; no edit happened.
    QCOMPARE(t.selection.size(), 2);
    QCOMPARE(t.changed.size(), 0);
}

void TestEditGestures::marquee_data() {
    QTest::addColumn<QPointF>("from");
    QTest::addColumn<QPointF>("to");
    QTest::addColumn<QList<QString>>("selected");
    // The marquee spans x 250 to 450 and y 180 to 450. It covers the lowest 20 units of a and the
    // upper half of d, listed in board order; b and c lie outside it and follow because they share
    // a's group.
    QTest::newRow("top-left to bottom-right touches d and a's group")
        << QPointF(250, 180) << QPointF(450, 450) << QList<QString>{"a", "d", "b", "c"};
    QTest::newRow("bottom-right to top-left selects the same")
        << QPointF(450, 450) << QPointF(250, 180) << QList<QString>{"a", "d", "b", "c"};
    QTest::newRow("only the lone note") << QPointF(850, 550) << QPointF(380, 480) << QList<QString>{"d"};
    QTest::newRow("3 by 3 selects nothing") << QPointF(850, 300) << QPointF(847, 303) << QList<QString>{};
    QTest::newRow("2 wide and 100 high touches")
        << QPointF(350, 380) << QPointF(352, 480) << QList<QString>{"d"};
}

void TestEditGestures::marquee() {
    QFETCH(QPointF, from);
    QFETCH(QPointF, to);
    QFETCH(QList<QString>, selected);
    // Presses must land on empty space: start beside the elements.
    EditCanvas t(jsonArray(kGroupBoard));
    // Both ends of this connector are touched by the marquee of the first two rows, yet its id is
    // absent from the expected lists: a marquee does not pick up connectors.
    t.canvas.elementList.append(jsonObject(R"({"id":"x","type":"connector","from":"a","to":"d"})"));
    t.canvas.elementsChanged();
    t.drag(from, to);
    QCOMPARE(t.canvas.selectedIds, selected);
    QCOMPARE(t.selection.last().at(0).toInt(), int(selected.size()));
    QVERIFY(!t.canvas.marqueeActive);
    QCOMPARE(t.changed.size(), 0);
}

// A line may have a negative w: x 400 with w -60 spans 340 to 400. Dragging the south-east corner
// of its box by 10 moves the right end to 410, so x becomes 410 and w -70, while the left end
// stays at 340.
void TestEditGestures::resizeByHandle_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QString>("element");
    QTest::addColumn<QPointF>("grab");
    QTest::addColumn<QPointF>("delta");
    QTest::addColumn<QRectF>("expected");
    const QString note = R"({"id":"n","type":"sticky","x":300,"y":200,"w":200,"h":150})";
    // The handle would go to x 550, past the right edge at 500. The width stops at the minimum of
    // 12 and the right edge stays fixed, so x becomes 500 - 12 = 488. The bottom stays at 350, so
    // y 210 leaves a height of 140.
    QTest::newRow("nw past the right edge")
        << 1.0 << note << QPointF(300, 200) << QPointF(250, 10) << QRectF(488, 210, 12, 140);
    QTest::newRow("se shrinks to the minimum")
        << 1.0 << note << QPointF(500, 350) << QPointF(-300, -300) << QRectF(300, 200, 12, 12);
    // The press is 4 units off the corner on both axes. The box changes by the pointer's travel,
    // not to its position: the width becomes 200 + 20 = 220, where jumping to the pointer at x 524
    // would give 224.
    QTest::newRow("ne grabbed inside the handle square")
        << 1.0 << note << QPointF(504, 196) << QPointF(20, -20) << QRectF(300, 180, 220, 170);
    QTest::newRow("sw at zoom 2") << 2.0 << note << QPointF(301, 351) << QPointF(-50, 25)
                                  << QRectF(250, 200, 250, 175);
    // The test turns snapToGrid on, yet 107 and 103 are the raw travel of 7 and 3 added to 100:
    // resizing does not round.
    QTest::newRow("shape without snapping")
        << 1.0 << R"({"id":"n","type":"shape","kind":"rect","x":300,"y":200,"w":100,"h":100})"
        << QPointF(400, 300) << QPointF(7, 3) << QRectF(300, 200, 107, 103);
    // A line drawn up and to the right keeps running between the same corners of its box.
    QTest::newRow("line keeps its direction")
        << 1.0 << R"({"id":"n","type":"shape","kind":"line","x":400,"y":400,"w":-60,"h":60})"
        << QPointF(400, 460) << QPointF(10, 10) << QRectF(410, 400, -70, 70);
    QTest::newRow("table") << 1.0
                           << R"({"id":"n","type":"table","x":300,"y":200,"w":240,"h":120,"rows":3,"cols":3})"
                           << QPointF(540, 320) << QPointF(60, 30) << QRectF(300, 200, 300, 150);
}

void TestEditGestures::resizeByHandle() {
    QFETCH(double, zoom);
    QFETCH(QString, element);
    QFETCH(QPointF, grab);
    QFETCH(QPointF, delta);
    QFETCH(QRectF, expected);
    EditCanvas t(QJsonArray{jsonObject(element.toUtf8().constData())});
    t.canvas.zoom = zoom;
    t.canvas.snapToGrid = true;
    t.select({"n"});
    t.press(grab);
    QVERIFY(t.canvas.resizing);
    t.move(grab + delta / 2);
    t.move(grab + delta);
    QCOMPARE(xywh(t.el("n")), expected);
    // The element already has its new size here, but nothing is reported until the release, which
    // makes the whole gesture one change.
    QCOMPARE(t.changed.size(), 0);
    t.release(grab + delta);
    QVERIFY(!t.canvas.resizing);
    QCOMPARE(t.canvas.selectedIds, QList<QString>{"n"});
    QCOMPARE(t.changed.size(), 1);
    QCOMPARE(t.selection.size(), 0);
}

void TestEditGestures::handlesOnlyForSingleResizableSelection_data() {
    QTest::addColumn<QString>("board");
    QTest::addColumn<QList<QString>>("selection");
    QTest::newRow("two selected") << R"([{"id":"n","type":"sticky","x":300,"y":200,"w":200,"h":150},
        {"id":"m","type":"sticky","x":700,"y":200,"w":50,"h":50}])"
                                  << QList<QString>{"n", "m"};
    QTest::newRow("locked note")
        << R"([{"id":"n","type":"sticky","x":300,"y":200,"w":200,"h":150,"locked":true}])"
        << QList<QString>{"n"};
}

void TestEditGestures::handlesOnlyForSingleResizableSelection() {
    QFETCH(QString, board);
    QFETCH(QList<QString>, selection);
    EditCanvas t(jsonArray(board.toUtf8().constData()));
    t.select(selection);
    // The corner is still on the element (its 6-unit margin), so the press starts a move instead.
    t.drag({500, 350}, {540, 370});
    // The size tells the two gestures apart: a move leaves 200 by 150 untouched, while a resize by
    // the travel of (40, 20) would make it 240 by 170.
    QCOMPARE(xywh(t.el("n")).size(), QSizeF(200, 150));
    QVERIFY(!t.canvas.resizing);
}

void TestEditGestures::resizeOfRemovedElementEndsQuietly() {
    EditCanvas t(jsonArray(R"([{"id":"n","type":"sticky","x":300,"y":200,"w":200,"h":150}])"));
    t.select({"n"});
    t.press({500, 350});
    QVERIFY(t.canvas.resizing);
    // The element vanishes while its handle is held. The next move has to end the resize by
    // itself, so that the release finds nothing to finish and reports no change.
    t.canvas.elementList = QJsonArray();
    t.canvas.elementsChanged();
    t.move({520, 360});
    QVERIFY(!t.canvas.resizing);
    t.release({520, 360});
    QCOMPARE(t.changed.size(), 0);
}

void TestEditGestures::turnedShapeHandlesTurnWithIt() {
    // A 200 by 100 shape turned a quarter clockwise about its centre (400, 350): its south-east
    // corner shows at (350, 450).
    EditCanvas t(
        jsonArray(R"([{"id":"s","type":"shape","kind":"rect","x":300,"y":300,"w":200,"h":100,"rot":90}])"));
    t.select({"s"});
    QCOMPARE(t.canvas.handleHit({350, 450}), QString("se"));
    QCOMPARE(t.canvas.handleHit({500, 400}), QString());
    // Dragging that corner down lengthens the shape along its own width.
    t.drag({350, 450}, {350, 470});
    // The travel (0, 20) is turned back by 90 degrees into (20, 0) along the shape's own axes, so
    // w grows to 220 and h stays 100. x and y describe the unturned box and keep their values.
    QCOMPARE(xywh(t.el("s")), QRectF(300, 300, 220, 100));
    QCOMPARE(t.changed.size(), 1);
}

void TestEditGestures::frameHoldsItsContent_data() {
    QTest::addColumn<bool>("frameFirst");
    QTest::addColumn<QPointF>("point");
    QTest::addColumn<QString>("selected");
    // Both draw orders run through the same points because the result must not depend on them:
    // what the frame holds wins over the frame even when the frame is drawn on top.
    for (const bool frameFirst : {true, false}) {
        const char* order = frameFirst ? "frame drawn first" : "frame drawn last";
        const auto row = [&](const char* where, const QPointF& p, const char* id) {
            QTest::addRow("%s: %s", order, where) << frameFirst << p << QString(id);
        };
        row("inside on the sticky", {400, 200}, "s");
        row("inside on the table", {560, 250}, "t");
        row("inside on empty space", {620, 360}, "f");
        row("on the name label", {318, 88}, "f");
        row("on the left border", {302, 250}, "f");
        // x 296 is 4 units outside the left edge at 300, within the hit margin of 6. x 290 in the
        // last row is 10 units outside and selects nothing.
        row("just outside the border", {296, 250}, "f");
        row("on the bottom border", {450, 398}, "f");
        row("outside, past the margin", {290, 250}, "");
    }
}

void TestEditGestures::frameHoldsItsContent() {
    QFETCH(bool, frameFirst);
    QFETCH(QPointF, point);
    QFETCH(QString, selected);
    const QJsonObject frame =
        jsonObject(R"({"id":"f","type":"frame","x":300,"y":100,"w":400,"h":300,"name":"Frame 1"})");
    QJsonArray board = jsonArray(R"([{"id":"s","type":"sticky","x":350,"y":150,"w":100,"h":100},
        {"id":"t","type":"table","x":500,"y":200,"w":150,"h":100,"rows":2,"cols":2}])");
    if (frameFirst)
        board.prepend(frame);
    else
        board.append(frame);
    EditCanvas t(board);
    t.click(point);
    QCOMPARE(t.canvas.selectedIds, selected.isEmpty() ? QList<QString>() : QList<QString>{selected});
}

void TestEditGestures::toolsReachContentInsideFrame() {
    // The frame is drawn after what it holds, over it.
    EditCanvas t(jsonArray(R"([{"id":"s","type":"sticky","x":350,"y":150,"w":100,"h":100},
        {"id":"c","type":"comment","x":600,"y":150,"text":"hm"},
        {"id":"f","type":"frame","x":300,"y":100,"w":400,"h":300,"name":"Frame 1"}])"));
    QSignalSpy comments(&t.canvas, &BoardCanvas::commentActivated);
    // The order of the tools matters: the eraser comes last because it removes the sticky that the
    // vote needs.
    t.canvas.setTool("vote");
    t.click({400, 200});
    QCOMPARE(voteCount(t.el("s")), 1);
    QCOMPARE(voteCount(t.el("f")), 0);
    t.canvas.setTool("comment");
    t.click({610, 160});
    QCOMPARE(comments.size(), 1);
    QCOMPARE(comments.at(0).at(0).toString(), QString("c"));
    t.canvas.setTool("eraser");
    t.click({400, 200});
    QCOMPARE(t.canvas.idxOf("s"), -1);
    QVERIFY(t.canvas.idxOf("f") >= 0);
    // Empty space inside the frame still reaches the frame.
    t.click({500, 300});
    QCOMPARE(t.canvas.idxOf("f"), -1);
}

void TestEditGestures::movingFrameCarriesContents() {
    EditCanvas t(jsonArray(R"([
        {"id":"f","type":"frame","x":250,"y":100,"w":400,"h":300,"name":"Frame 1"},
        {"id":"note","type":"sticky","x":550,"y":300,"w":200,"h":150},
        {"id":"out","type":"sticky","x":600,"y":350,"w":200,"h":150},
        {"id":"stroke","type":"stroke","points":[[300,150],[320,170]]},
        {"id":"inner","type":"frame","x":280,"y":120,"w":50,"h":50},
        {"id":"lockedNote","type":"sticky","x":400,"y":150,"w":50,"h":50,"locked":true},
        {"id":"conn","type":"connector","from":"note","to":"out"}])"));
    t.drag({260, 380}, {290, 400}, 3);
    QCOMPARE(t.canvas.selectedIds, QList<QString>{"f"});
    QCOMPARE(xywh(t.el("f")).topLeft(), QPointF(280, 120));
    // note and out both stick out of the frame, which ends at x 650 and y 400. note has its centre
    // at (650, 375), on the right edge, and is carried; out has its centre at (700, 425), outside,
    // and stays.
    QCOMPARE(xywh(t.el("note")).topLeft(), QPointF(580, 320));
    QCOMPARE(xywh(t.el("out")).topLeft(), QPointF(600, 350));
    QCOMPARE(t.el("stroke").value("points").toArray(), jsonArray("[[330,170],[350,190]]"));
    QCOMPARE(xywh(t.el("inner")).topLeft(), QPointF(280, 120));
    QCOMPARE(xywh(t.el("lockedNote")).topLeft(), QPointF(400, 150));
    QCOMPARE(t.el("conn"), jsonObject(R"({"id":"conn","type":"connector","from":"note","to":"out"})"));
    QCOMPARE(t.changed.size(), 1);
}

void TestEditGestures::noteInTwoSelectedFramesMovesOnce() {
    EditCanvas t(jsonArray(R"([
        {"id":"f1","type":"frame","x":250,"y":100,"w":400,"h":300},
        {"id":"f2","type":"frame","x":300,"y":150,"w":400,"h":300},
        {"id":"note","type":"sticky","x":400,"y":250,"w":100,"h":100}])"));
    t.select({"f1", "f2"});
    // The note's centre (450, 300) is inside both frames. Carried once, it goes from (400, 250) to
    // (410, 270); carried by each frame in turn, it would end at (420, 290).
    t.drag({260, 110}, {270, 130}, 2);
    QCOMPARE(xywh(t.el("note")).topLeft(), QPointF(410, 270));
    QCOMPARE(xywh(t.el("f2")).topLeft(), QPointF(310, 170));
}

void TestEditGestures::snapAfterMove_data() {
    QTest::addColumn<bool>("snap");
    QTest::addColumn<double>("x");
    QTest::addColumn<QJsonArray>("strokePoints");
    // The drag adds 7 on both axes: x 107 goes to 8 * 13 = 104, since 117 is farther away, and y
    // 207 goes to 16 * 13 = 208. The stroke keeps its raw 7 in both rows, as its points are not
    // snapped.
    QTest::newRow("snapped to the nearest multiple of 13")
        << true << 104.0 << jsonArray("[[307,207],[337,217]]");
    QTest::newRow("unsnapped") << false << 107.0 << jsonArray("[[307,207],[337,217]]");
}

void TestEditGestures::snapAfterMove() {
    QFETCH(bool, snap);
    QFETCH(double, x);
    QFETCH(QJsonArray, strokePoints);
    EditCanvas t(jsonArray(R"([{"id":"n","type":"sticky","x":100,"y":200,"w":100,"h":100},
        {"id":"s","type":"stroke","points":[[300,200],[330,210]]}])"));
    t.canvas.snapToGrid = snap;
    t.select({"n", "s"});
    t.drag({150, 250}, {157, 257}, 1);
    QCOMPARE(t.el("n").value("x").toDouble(), x);
    QCOMPARE(t.el("n").value("y").toDouble(), snap ? 208.0 : 207.0);
    QCOMPARE(t.el("s").value("points").toArray(), strokePoints);
    QCOMPARE(t.changed.size(), 1);
}

void TestEditGestures::minimapClickScrollsOnly() {
    QScrollArea area;
    area.resize(900, 700);
    auto* canvas = new BoardCanvas;
    area.setWidget(canvas);
    canvas->scrollArea = &area;
    canvas->elementList = jsonArray(R"([{"id":"n","type":"sticky","x":0,"y":0,"w":3000,"h":2000}])");
    canvas->elementsChanged();
    canvas->ensureCanvasSize();
    canvas->resize(canvas->minimumSize());
    // With the stamp tool, a click that got through to the board would add an element, which the
    // count at the end would show.
    canvas->setTool("stamp");
    area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&area));
    QSignalSpy changed(canvas, &BoardCanvas::changed);
    const QRectF m = canvas->minimapRect();
    const QPoint click = m.center().toPoint() + QPoint(20, 10);
    const QPointF world = editrules::minimapWorldPoint(m, canvas->contentBounds(), click);
    const QSize view = area.viewport()->size();
    QTest::mouseClick(canvas, Qt::LeftButton, {}, click);
    // The clicked world point goes to the middle of the view, so each bar stands half a view
    // before it. The cast drops the fraction, as a scroll bar holds whole numbers.
    QCOMPARE(area.horizontalScrollBar()->value(), int(world.x() - view.width() / 2));
    QCOMPARE(area.verticalScrollBar()->value(), int(world.y() - view.height() / 2));
    QCOMPARE(canvas->elementList.size(), 1);
    QCOMPARE(changed.size(), 0);
}

void TestEditGestures::cursorFollowsPointer() {
    EditCanvas t;
    t.canvas.zoom = 2;
    QSignalSpy cursor(&t.canvas, &BoardCanvas::cursorMoved);
    QTest::mouseMove(&t.canvas, QPoint(300, 500));
    QVERIFY(!cursor.isEmpty());
    // The signal carries world coordinates: pixel (300, 500) at zoom 2 is (150, 250).
    QCOMPARE(cursor.last().at(0).toPointF(), QPointF(150, 250));
    t.drag({200, 300}, {210, 320}, 2);
    QCOMPARE(cursor.last().at(0).toPointF(), QPointF(210, 320));
}

QTEST_MAIN(TestEditGestures)
#include "tst_edit_gestures.moc"
