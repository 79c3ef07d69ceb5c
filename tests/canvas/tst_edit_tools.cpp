/*
 * Plays mouse and keyboard gestures on a board canvas and checks what each tool leaves behind. A
 * test builds an EditCanvas from starting elements and a tool name, sets zoom, snapping, colour or
 * user on t.canvas before the gesture, then compares t.count(), the reports gathered in t.changed
 * and the newest element from t.last(). For the drawing tools, a finished gesture adds one element
 * and reports one change, while an abandoned or too small one adds nothing and reports nothing.
 * Functions ending in _data supply rows to the test of the same name, which runs once per row.
 */
#include "tst_edit_fixture.h"

#include "model/element.h"

// Qt Test finds the tests through the private slots, so a function declared outside that section
// would not run. Each test makes its own canvas and shares no state with the others, so they can
// run alone or in a different order.
class TestEditTools : public QObject {
    Q_OBJECT
private slots:
    void penClickDrawsNothing();
    void penStrokeKeepsRoundedPoints();
    void changingToolDropsStroke();
    void laserAddsNothing();
    void shapes_data();
    void shapes();
    void frames_data();
    void frames();
    void tables_data();
    void tables();
    void connector_data();
    void connector();
    void stickyNote_data();
    void stickyNote();
    void text_data();
    void text();
    void commentOpensOrPlaces();
    void stampIsNeverSnapped();
    void voteToggles();
    void eraser();
};

// A press and release without a move collects too little for a stroke. Besides adding nothing, the
// canvas must forget the collected point and the pressed state, or the next gesture would start
// from leftovers.
void TestEditTools::penClickDrawsNothing() {
    EditCanvas t({}, "pen");
    t.click({300, 200});
    QCOMPARE(t.count(), 0);
    QCOMPARE(t.changed.size(), 0);
    QVERIFY(t.canvas.penPoints.isEmpty());
    QVERIFY(!t.canvas.pressed);
}

void TestEditTools::penStrokeKeepsRoundedPoints() {
    EditCanvas t({}, "pen");
    // At zoom 10 a tenth of a board unit is a whole pixel, so a position such as 30.4 can be hit
    // exactly with a mouse event.
    t.canvas.zoom = 10;
    // Snapping is switched on to show that the pen ignores it: the points expected below are
    // rounded to whole units, not moved to the grid.
    t.canvas.snapToGrid = true;
    t.canvas.currentColor = "#2563eb";
    t.press({30.4, 20.5});
    t.move({31.6, 22.5});
    t.move({40.5, 25.4});
    QCOMPARE(t.canvas.penPoints.size(), 3);
    // The release is at the place of the last move and adds no fourth point.
    t.release({40.5, 25.4});
    QCOMPARE(t.count(), 1);
    const QJsonObject s = t.last();
    QCOMPARE(s.value("type").toString(), QString("stroke"));
    QCOMPARE(s.value("color").toString(), QString("#2563eb"));
    QCOMPARE(s.value("width").toInt(), 3);
    // Coordinates are rounded to the nearest whole number with halves going up: 30.4 becomes 30,
    // 20.5 becomes 21, 31.6 becomes 32 and 40.5 becomes 41.
    QCOMPARE(s.value("points").toArray(), jsonArray("[[30,21],[32,23],[41,25]]"));
    QCOMPARE(s.value("id").toString().size(), 10);
    QCOMPARE(t.changed.size(), 1);
    QVERIFY(t.canvas.penPoints.isEmpty());
}

void TestEditTools::changingToolDropsStroke() {
    EditCanvas t({}, "pen");
    t.press({300, 200});
    t.move({320, 220});
    // Choosing the tool that is already active must leave the running stroke alone, so both points
    // are still there.
    t.canvas.setTool("pen");
    QCOMPARE(t.canvas.penPoints.size(), 2);
    // A different tool abandons the stroke. The move and release that follow belong to a press
    // made under the pen, so they must not produce a rectangle either.
    t.canvas.setTool("rect");
    t.move({340, 240});
    t.release({340, 240});
    QCOMPARE(t.count(), 0);
    QCOMPARE(t.changed.size(), 0);
}

void TestEditTools::laserAddsNothing() {
    EditCanvas t({}, "laser");
    QSignalSpy laser(&t.canvas, &BoardCanvas::laserMoved);
    // The drag gives three reports, the first at the press point and the last at the end point, so
    // the laser is already reported on the press and not just on moves.
    t.drag({300, 200}, {340, 260}, 2);
    QCOMPARE(laser.size(), 3);
    QCOMPARE(laser.at(0).at(0).toPointF(), QPointF(300, 200));
    QCOMPARE(laser.at(2).at(0).toPointF(), QPointF(340, 260));
    QCOMPARE(t.count(), 0);
    QCOMPARE(t.changed.size(), 0);
    QVERIFY(!t.canvas.pressed);
}

// The rows cover direction, minimum size and snapping. An expected rectangle is given even where
// nothing is added, because a row must fill all columns; shapes() returns before reading it.
void TestEditTools::shapes_data() {
    QTest::addColumn<QString>("tool");
    QTest::addColumn<bool>("snap");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QPointF>("from");
    QTest::addColumn<QPointF>("to");
    QTest::addColumn<bool>("added");
    QTest::addColumn<QRectF>("rect");
    // A closed shape is stored with its top left corner and positive sizes: from (400, 400) to
    // (340, 460) gives x 340, y 400 and 60 by 60.
    QTest::newRow("rect dragged up-left") << "rect" << false << 1.0 << QPointF(400, 400) << QPointF(340, 460)
                                          << true << QRectF(340, 400, 60, 60);
    // The same drag with a line keeps the press point as its origin and a width of -60.
    // Normalising it would turn the line onto the other diagonal.
    QTest::newRow("line keeps its direction") << "line" << false << 1.0 << QPointF(400, 400)
                                              << QPointF(340, 460) << true << QRectF(400, 400, -60, 60);
    // This row and the next one fix the limit for closed shapes: 3 by 3 is dropped, while 3 by 3.5
    // is kept although its width is still 3. Zoom 2 makes the half unit a whole pixel.
    QTest::newRow("ellipse 3 by 3 is too small")
        << "ellipse" << false << 2.0 << QPointF(300, 300) << QPointF(303, 303) << false << QRectF();
    QTest::newRow("diamond 3 by 3.5") << "diamond" << false << 2.0 << QPointF(300, 300) << QPointF(303, 303.5)
                                      << true << QRectF(300, 300, 3, 3.5);
    // Lines have a lower limit than closed shapes: 2 by 2 is dropped and 2 by 2.5 is kept.
    QTest::newRow("line 2 by 2 is too small")
        << "line" << false << 2.0 << QPointF(300, 300) << QPointF(302, 302) << false << QRectF();
    QTest::newRow("line 2 by 2.5") << "line" << false << 2.0 << QPointF(300, 300) << QPointF(302, 302.5)
                                   << true << QRectF(300, 300, 2, 2.5);
    // Both ends are snapped before the size is taken. The expected values are multiples of 13: 250
    // goes to 247, 318 to 312 and 330 to 325, which leaves 65 by 78.
    QTest::newRow("triangle snapped") << "triangle" << true << 1.0 << QPointF(250, 250) << QPointF(318, 330)
                                      << true << QRectF(247, 247, 65, 78);
    // Both 250 and 253 snap to 247, so the size is zero after snapping and the shape is dropped.
    // The size check must therefore use the snapped points.
    QTest::newRow("snapped drag that collapses")
        << "star" << true << 1.0 << QPointF(250, 250) << QPointF(253, 253) << false << QRectF();
    // The drag of the snapped triangle again, now without snapping, keeps its exact size of 68 by
    // 80.
    QTest::newRow("arrow unsnapped") << "arrow" << false << 1.0 << QPointF(250, 250) << QPointF(318, 330)
                                     << true << QRectF(250, 250, 68, 80);
}

void TestEditTools::shapes() {
    QFETCH(QString, tool);
    QFETCH(bool, snap);
    QFETCH(double, zoom);
    QFETCH(QPointF, from);
    QFETCH(QPointF, to);
    QFETCH(bool, added);
    QFETCH(QRectF, rect);
    EditCanvas t({}, tool);
    t.canvas.zoom = zoom;
    t.canvas.snapToGrid = snap;
    t.canvas.currentColor = "#dc2626";
    t.drag(from, to);
    // The shape being drawn must be cleared after a rejected drag as well, so this is checked
    // before the rows part ways.
    QVERIFY(t.canvas.shapeKind.isEmpty());
    QCOMPARE(t.count(), added ? 1 : 0);
    QCOMPARE(t.changed.size(), added ? 1 : 0);
    if (!added)
        return;
    const QJsonObject s = t.last();
    QCOMPARE(s.value("type").toString(), QString("shape"));
    QCOMPARE(s.value("kind").toString(), tool);
    QCOMPARE(s.value("color").toString(), QString("#dc2626"));
    QCOMPARE(xywh(s), rect);
}

// For a frame both sides count: 100 by 8 is dropped for its height alone, while 9 by 9 is enough.
// A long side does not make up for a short one, unlike with the closed shapes.
void TestEditTools::frames_data() {
    QTest::addColumn<QPointF>("to");
    QTest::addColumn<bool>("added");
    QTest::newRow("100 by 8 is too thin") << QPointF(400, 308) << false;
    QTest::newRow("9 by 9") << QPointF(309, 309) << true;
    QTest::newRow("drawn up-left") << QPointF(250, 200) << true;
}

void TestEditTools::frames() {
    QFETCH(QPointF, to);
    QFETCH(bool, added);
    // Two frames with a note between them, so that the number in the new name can be told apart
    // from the number of elements.
    EditCanvas t(jsonArray(R"([{"id":"f1","type":"frame","x":600,"y":100,"w":100,"h":100},
        {"id":"n","type":"sticky","x":800,"y":100,"w":10,"h":10},
        {"id":"f2","type":"frame","x":900,"y":100,"w":100,"h":100}])"),
                 "frame");
    t.drag({300, 300}, to);
    QVERIFY(!t.canvas.drawingFrame);
    QCOMPARE(t.count(), added ? 4 : 3);
    QCOMPARE(t.changed.size(), added ? 1 : 0);
    if (!added)
        return;
    const QJsonObject f = t.last();
    QCOMPARE(f.value("type").toString(), QString("frame"));
    // The name counts the frames and not the elements: two are there already, so the new one is
    // number 3, where counting all elements would give 4.
    QCOMPARE(f.value("name").toString(), QString("Frame 3"));
    // The expected rectangle is normalised because a frame may be drawn up-left: from (300, 300)
    // to (250, 200) gives x 250, y 200 and 50 by 100.
    QCOMPARE(xywh(f), QRectF(QPointF(300, 300), to).normalized());
}

// There is no column for a rejected gesture, since even a plain click makes a table. What varies
// is whether the size comes from the default, the minimum or the drag.
void TestEditTools::tables_data() {
    QTest::addColumn<bool>("snap");
    QTest::addColumn<QPointF>("to");
    QTest::addColumn<QRectF>("rect");
    QTest::newRow("click gives the default table")
        << false << QPointF(300, 300) << QRectF(300, 300, 240, 120);
    // A drag of 9 by 9 still counts as a click. The table starts at the press point (300, 300),
    // not at the upper edge of the drag at 291.
    QTest::newRow("small drag keeps the default") << false << QPointF(309, 291) << QRectF(300, 300, 240, 120);
    // Past the click range the drag sets the size, but each side is raised to its minimum: 50
    // becomes 90 and 20 becomes 48.
    QTest::newRow("50 by 20 grows to the minimum") << false << QPointF(350, 320) << QRectF(300, 300, 90, 48);
    QTest::newRow("300 by 200 up-left") << false << QPointF(1, 100) << QRectF(1, 100, 299, 200);
    // The origin snaps from 300 to 299, while the default size of 240 by 120 stays as it is.
    QTest::newRow("snapped click") << true << QPointF(300, 300) << QRectF(299, 299, 240, 120);
}

void TestEditTools::tables() {
    QFETCH(bool, snap);
    QFETCH(QPointF, to);
    QFETCH(QRectF, rect);
    EditCanvas t({}, "table");
    t.canvas.snapToGrid = snap;
    t.drag({300, 300}, to);
    QVERIFY(!t.canvas.drawingTable);
    QCOMPARE(t.count(), 1);
    QCOMPARE(t.changed.size(), 1);
    const QJsonObject table = t.last();
    QCOMPARE(table.value("type").toString(), QString("table"));
    QCOMPARE(xywh(table), rect);
    QCOMPARE(table.value("rows").toInt(), 3);
    QCOMPARE(table.value("cols").toInt(), 3);
    // The cells hold one empty string per row and column, so their layout must agree with the rows
    // and cols checked above.
    QCOMPARE(table.value("cells").toArray(), jsonArray(R"([["","",""],["","",""],["","",""]])"));
}

// An empty "to" means that no connector is expected; otherwise it is the id of the element the new
// connector ends at.
void TestEditTools::connector_data() {
    QTest::addColumn<QPointF>("from");
    QTest::addColumn<QPointF>("lastMove");
    QTest::addColumn<QPointF>("releaseAt");
    QTest::addColumn<QString>("to");
    QTest::newRow("note to note") << QPointF(350, 150) << QPointF(650, 150) << QPointF(650, 150) << "b";
    QTest::newRow("back onto the same note")
        << QPointF(350, 150) << QPointF(380, 170) << QPointF(380, 170) << "";
    QTest::newRow("dropped on empty space")
        << QPointF(350, 150) << QPointF(500, 500) << QPointF(500, 500) << "";
    QTest::newRow("pressed on empty space")
        << QPointF(500, 500) << QPointF(650, 150) << QPointF(650, 150) << "";
    // The comment has no stored width or height, yet a drop 10 units inside its position must
    // still find it.
    QTest::newRow("dropped on a comment")
        << QPointF(350, 150) << QPointF(910, 110) << QPointF(910, 110) << "c";
    // The drop target is where the last move ended, not where the button came up.
    QTest::newRow("release elsewhere uses the last move")
        << QPointF(350, 150) << QPointF(650, 150) << QPointF(500, 500) << "b";
}

void TestEditTools::connector() {
    QFETCH(QPointF, from);
    QFETCH(QPointF, lastMove);
    QFETCH(QPointF, releaseAt);
    QFETCH(QString, to);
    // The board already has a connector from a to b, and the first row expects another one between
    // the same notes, so an existing link does not block a new one.
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky","x":300,"y":100,"w":100,"h":100},
        {"id":"b","type":"sticky","x":600,"y":100,"w":100,"h":100},
        {"id":"c","type":"comment","x":900,"y":100},
        {"id":"ab","type":"connector","from":"a","to":"b"}])"),
                 "connector");
    t.canvas.currentColor = "#16a34a";
    t.canvas.snapToGrid = true;
    t.press(from);
    t.move(lastMove);
    // A press on empty space starts no connector, and dragCur has no meaning then. Where one was
    // started, the free end follows the pointer exactly although snapping is on.
    if (!t.canvas.connectFrom.isEmpty())
        QCOMPARE(t.canvas.dragCur, lastMove);
    t.release(releaseAt);
    QVERIFY(t.canvas.connectFrom.isEmpty());
    QCOMPARE(t.count(), to.isEmpty() ? 4 : 5);
    QCOMPARE(t.changed.size(), to.isEmpty() ? 0 : 1);
    if (to.isEmpty())
        return;
    const QJsonObject c = t.last();
    QCOMPARE(c.value("type").toString(), QString("connector"));
    QCOMPARE(c.value("from").toString(), QString("a"));
    QCOMPARE(c.value("to").toString(), to);
    QCOMPARE(c.value("color").toString(), QString("#16a34a"));
}

// A new note is kept when it is committed, even if it is empty, and removed when it is cancelled.
// Control with Enter commits because plain Enter begins a new line in a note.
void TestEditTools::stickyNote_data() {
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("snap");
    QTest::addColumn<QPointF>("at");
    QTest::newRow("committed, snapped") << "control enter"
                                        << "Idea\nsecond line" << true << QPointF(320, 320);
    QTest::newRow("committed empty, unsnapped") << "control enter"
                                                << "" << false << QPointF(321, 322);
    QTest::newRow("committed by a click elsewhere") << "click"
                                                    << "Idea" << false << QPointF(321, 322);
    QTest::newRow("cancelled") << "escape"
                               << "Idea" << false << QPointF(321, 322);
}

void TestEditTools::stickyNote() {
    QFETCH(QString, ending);
    QFETCH(QString, typed);
    QFETCH(bool, snap);
    QFETCH(QPointF, at);
    EditCanvas t(
        jsonArray(R"([{"id":"1","type":"comment","x":900,"y":600},{"id":"2","type":"comment","x":900,"y":500},
        {"id":"3","type":"comment","x":900,"y":400}])"),
        "sticky");
    t.canvas.snapToGrid = snap;
    t.click(at);
    QTextEdit* box = t.editor();
    QVERIFY(box);
    QVERIFY(box->hasFocus());
    QCOMPARE(box->accessibleName(), QString("Edit sticky"));
    QVERIFY(box->toPlainText().isEmpty());
    QVERIFY(!t.canvas.pressed);
    // The note shows while its text is typed, but is no change of the board yet.
    QCOMPARE(t.count(), 4);
    // Splitting an empty text gives one empty line, so the loop then types nothing. Line breaks
    // are sent as key presses to show that Return does not close the editor.
    const QStringList lines = typed.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        if (i > 0)
            QTest::keyClick(box, Qt::Key_Return);
        QTest::keyClicks(box, lines.at(i));
    }
    QCOMPARE(t.changed.size(), 0);
    if (ending == "escape") {
        QTest::keyClick(box, Qt::Key_Escape);
    } else if (ending == "click") {
        // With the note tool still active, the click at (700, 300) could place a second note and
        // spoil the count.
        t.canvas.setTool("select");
        t.click({700, 300});
    } else {
        QTest::keyClick(box, Qt::Key_Return, Qt::ControlModifier);
    }
    QVERIFY(!t.editor());
    const bool kept = ending != "escape";
    QCOMPARE(t.count(), kept ? 4 : 3);
    QCOMPARE(t.changed.size(), kept ? 1 : 0);
    if (!kept)
        return;
    const QJsonObject n = t.last();
    QCOMPARE(n.value("type").toString(), QString("sticky"));
    QCOMPARE(n.value("text").toString(), typed);
    // Needed for the empty row: a missing key also reads as an empty string, so the comparison
    // above would not notice it.
    QVERIFY(n.contains("text"));
    // The colour follows from the number of elements before the note was placed, which is 3 here,
    // wrapped round at the end of the palette.
    QCOMPARE(n.value("color").toString(), kStickyPalette.at(3 % kStickyPalette.size()));
    // The snapped row clicks at 320, whose nearest multiple of 13 is 325.
    const QPointF expected = snap ? QPointF(325, 325) : at;
    QCOMPARE(xywh(n), QRectF(expected, QSizeF(200, 150)));
}

// Text differs from a note in two ways: plain Enter commits it, and committing without any text
// adds nothing.
void TestEditTools::text_data() {
    QTest::addColumn<bool>("commit");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("added");
    QTest::newRow("committed with Enter") << true << "Heading" << true;
    QTest::newRow("committed empty adds nothing") << true << "" << false;
    QTest::newRow("cancelled") << false << "Heading" << false;
}

void TestEditTools::text() {
    QFETCH(bool, commit);
    QFETCH(QString, typed);
    QFETCH(bool, added);
    EditCanvas t({}, "text");
    t.canvas.snapToGrid = true;
    t.canvas.currentColor = "#9333ea";
    t.click({320, 320});
    QTextEdit* box = t.editor();
    QVERIFY(box);
    QCOMPARE(box->accessibleName(), QString("Edit text"));
    QTest::keyClicks(box, typed);
    QTest::keyClick(box, commit ? Qt::Key_Return : Qt::Key_Escape);
    QVERIFY(!t.editor());
    QCOMPARE(t.count(), added ? 1 : 0);
    QCOMPARE(t.changed.size(), added ? 1 : 0);
    if (!added)
        return;
    const QJsonObject el = t.last();
    QCOMPARE(el.value("type").toString(), QString("text"));
    QCOMPARE(el.value("text").toString(), typed);
    QCOMPARE(el.value("color").toString(), QString("#9333ea"));
    QCOMPARE(el.value("size").toInt(), 22);
    // The click at 320 was snapped to 325, so the text tool obeys the grid.
    QCOMPARE(el.value("x").toDouble(), 325.0);
    QCOMPARE(el.value("y").toDouble(), 325.0);
}

void TestEditTools::commentOpensOrPlaces() {
    EditCanvas t(jsonArray(R"([{"id":"c","type":"comment","x":600,"y":100,"author":"Ann"},
        {"id":"n","type":"sticky","x":300,"y":300,"w":200,"h":150}])"),
                 "comment");
    t.canvas.userName = "Bea";
    t.canvas.snapToGrid = true;
    QSignalSpy opened(&t.canvas, &BoardCanvas::commentActivated);
    // The click lands on the existing comment, which is opened. That is no change of the board, so
    // nothing is added or reported.
    t.click({610, 110});
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened.at(0).at(0).toString(), QString("c"));
    QCOMPARE(t.count(), 2);
    QCOMPARE(t.changed.size(), 0);

    // This point lies inside the note, which does not stop a new comment from being placed there.
    // Both coordinates would become 325 if comments were snapped.
    t.click({320, 321});
    QCOMPARE(t.count(), 3);
    const QJsonObject c = t.last();
    // The whole object is compared, so an extra or missing field fails too. The id is generated,
    // so it is taken from the result itself.
    QCOMPARE(c, QJsonObject({{"id", c.value("id")},
                             {"type", "comment"},
                             {"x", 320},
                             {"y", 321},
                             {"text", ""},
                             {"author", "Bea"},
                             {"resolved", false}}));
    QCOMPARE(t.changed.size(), 1);
    // Placing a comment also opens it, with the id of the new element.
    QCOMPARE(opened.size(), 2);
    QCOMPARE(opened.at(1).at(0).toString(), c.value("id").toString());
}

void TestEditTools::stampIsNeverSnapped() {
    EditCanvas t({}, "stamp");
    t.canvas.zoom = 2;
    t.canvas.snapToGrid = true;
    t.canvas.userName = "Bea";
    t.canvas.currentStamp = kStamps.at(2);
    // The click is given in widget pixels. At zoom 2, 641 and 441 are 320.5 and 220.5 on the
    // board, which round to 321 and 221. Snapping would have moved x to 325; y shows no
    // difference, as 221 is already a multiple of 13.
    QTest::mouseClick(&t.canvas, Qt::LeftButton, {}, QPoint(641, 441));
    QCOMPARE(t.count(), 1);
    QCOMPARE(t.last(), QJsonObject({{"id", t.last().value("id")},
                                    {"type", "stamp"},
                                    {"x", 321},
                                    {"y", 221},
                                    {"emoji", kStamps.at(2)},
                                    {"author", "Bea"},
                                    {"size", 30}}));
    QCOMPARE(t.changed.size(), 1);
    QVERIFY(!t.canvas.pressed);
}

void TestEditTools::voteToggles() {
    // The note is locked, which protects it from the eraser but must not keep people from voting
    // on it.
    EditCanvas t(jsonArray(R"([{"id":"n","type":"sticky","x":300,"y":300,"w":200,"h":150,"locked":true,
        "voters":["Ann"]}])"),
                 "vote");
    t.canvas.userName = "Bea";
    t.click({400, 400});
    QCOMPARE(t.el("n").value("voters").toArray(), jsonArray(R"(["Ann","Bea"])"));
    // A second vote by the same user takes the first one back and leaves Ann's alone.
    t.click({400, 400});
    QCOMPARE(t.el("n").value("voters").toArray(), jsonArray(R"(["Ann"])"));
    QCOMPARE(t.changed.size(), 2);
    // A click on empty space has nothing to vote on, so the number of reported changes stays at 2.
    t.click({800, 200});
    QCOMPARE(t.changed.size(), 2);
}

void TestEditTools::eraser() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky","x":300,"y":100,"w":100,"h":100},
        {"id":"b","type":"sticky","x":600,"y":100,"w":100,"h":100},
        {"id":"l","type":"sticky","x":300,"y":400,"w":100,"h":100,"locked":true},
        {"id":"ab","type":"connector","from":"a","to":"b"},
        {"id":"ba","type":"connector","from":"b","to":"a"},
        {"id":"bl","type":"connector","from":"b","to":"l"}])"),
                 "eraser");
    t.select({"a"});
    // This click hits the locked note, which must survive together with its connector.
    t.click({350, 450});
    QCOMPARE(t.count(), 6);
    QCOMPARE(t.changed.size(), 0);
    // The press erases a, and the drag then ends on b without erasing it. The connectors ab and ba
    // go along with a, since they would lose an end. What remains is b, l and bl, and the whole
    // removal is one reported change.
    t.drag({350, 150}, {650, 150});
    QCOMPARE(t.count(), 3);
    QCOMPARE(t.canvas.idxOf("a"), -1);
    QCOMPARE(t.canvas.idxOf("ab"), -1);
    QCOMPARE(t.canvas.idxOf("ba"), -1);
    QVERIFY(t.canvas.idxOf("b") >= 0);
    QVERIFY(t.canvas.idxOf("bl") >= 0);
    QCOMPARE(t.changed.size(), 1);
    QCOMPARE(t.canvas.selectedIds, QList<QString>{"a"});
}

QTEST_MAIN(TestEditTools)
#include "tst_edit_tools.moc"
