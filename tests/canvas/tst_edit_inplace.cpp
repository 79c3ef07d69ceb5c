/*
 * Opens a text box over an element by a double click, types into it with key events and checks
 * what ends up in the element list. Typing alone leaves the board as it was. Committing writes one
 * key of one element and is reported as one change, Escape writes nothing, and both hand the
 * keyboard back to the canvas. Further tests cover double clicks that open no box, changes by a
 * peer while a box is open, and the canvas's own keys for select all, copy, paste, duplicate and
 * delete.
 */
#include "tst_edit_fixture.h"

#include <QScopeGuard>
#include <QScrollArea>
#include <QTextEdit>

namespace {

// What a person's double click delivers: press, release, double click, release.
void doubleClick(EditCanvas& t, const QPointF& world) {
    // The leading click acts on the canvas as a plain click, so with the select tool the element
    // is already selected when the double click arrives. All events share one point, so nothing is
    // dragged.
    t.click(world);
    QTest::mouseDClick(&t.canvas, Qt::LeftButton, {}, t.at(world));
    t.release(world);
}

// Counts the key presses the canvas passes on to its parent.
class KeySink : public QWidget {
public:
    // Qt offers a key press that a widget ignores to its parent, so a count above 0 means the
    // canvas did not handle the key. Accepting the event here stops it from travelling further up.
    int passed = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        ++passed;
        event->accept();
    }
};

// Tests rely on the order: index 0 is the sticky and index 2 the shape. The sticky is locked, so
// its rows also show that a lock does not block editing the text. The text element has no w or h.
const char* kBoard = R"([
    {"id":"n","type":"sticky","x":300,"y":100,"w":200,"h":150,"text":"old note","locked":true},
    {"id":"t","type":"text","x":600,"y":150,"size":22,"text":"old text"},
    {"id":"s","type":"shape","kind":"rect","x":300,"y":400,"w":100,"h":100,"text":"old shape"},
    {"id":"f","type":"frame","x":900,"y":100,"w":200,"h":200,"name":"Frame 1"}])";

// The box open over an element after a double click, or null.
QTextEdit* editor(EditCanvas& t) {
    return t.canvas.inPlaceEditor();
}

// Replaces the box's whole text by typing: the box opens with its text selected, so typing
// replaces it; "\n" is the Enter key.
void typeText(QTextEdit* box, const QString& text) {
    // Splitting an empty string gives one empty line, which would type nothing and leave the old
    // text in place; Delete removes the selected text instead.
    if (text.isEmpty()) {
        QTest::keyClick(box, Qt::Key_Delete);
        return;
    }
    const QStringList lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        if (i > 0)
            QTest::keyClick(box, Qt::Key_Return);
        QTest::keyClicks(box, lines.at(i));
    }
}

} // namespace

class TestEditInPlace : public QObject {
    Q_OBJECT
private slots:
    void editsContent_data();
    void editsContent();
    void waysToEnd_data();
    void waysToEnd();
    void escapeCancels_data();
    void escapeCancels();
    void tableCell_data();
    void tableCell();
    void sitsOverElementAtZoom();
    void growsWithText();
    void endingKeepsTheView_data();
    void endingKeepsTheView();
    void peerChangeToAnotherKeyKept();
    void elementRemovedDuringEdit();
    void commentAndConnectorAskTheWindow();
    void otherToolsTreatItAsPress();
    void doubleClickOnMinimapEditsNothing();
    void controlShortcuts();
    void duplicateKeepsClipboard();
    void deleteKeys_data();
    void deleteKeys();
};

void TestEditInPlace::editsContent_data() {
    QTest::addColumn<QPointF>("at");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("key");
    // Tells whether the key still exists after the commit: clearing a sticky or a text leaves the
    // key in place, while clearing a shape takes it out of the element.
    QTest::addColumn<bool>("present");
    QTest::newRow("locked sticky, empty text kept") << QPointF(400, 150) << ""
                                                    << "Edit sticky"
                                                    << "old note"
                                                    << "n"
                                                    << "text" << true;
    QTest::newRow("sticky, several lines") << QPointF(400, 150) << "one\ntwo\nthree"
                                           << "Edit sticky"
                                           << "old note"
                                           << "n"
                                           << "text" << true;
    QTest::newRow("text, empty text kept") << QPointF(650, 140) << ""
                                           << "Edit text"
                                           << "old text"
                                           << "t"
                                           << "text" << true;
    QTest::newRow("shape, two lines") << QPointF(350, 450) << "two\nlines"
                                      << "Shape text"
                                      << "old shape"
                                      << "s"
                                      << "text" << true;
    QTest::newRow("shape, empty text removes the key") << QPointF(350, 450) << ""
                                                       << "Shape text"
                                                       << "old shape"
                                                       << "s"
                                                       << "text" << false;
    QTest::newRow("frame, on empty space inside") << QPointF(1000, 200) << "Intro"
                                                  << "Rename frame"
                                                  << "Frame 1"
                                                  << "f"
                                                  << "name" << true;
    QTest::newRow("frame, on its name label") << QPointF(915, 88) << "Intro"
                                              << "Rename frame"
                                              << "Frame 1"
                                              << "f"
                                              << "name" << true;
}

void TestEditInPlace::editsContent() {
    QFETCH(QPointF, at);
    QFETCH(QString, typed);
    QFETCH(QString, name);
    QFETCH(QString, initial);
    QFETCH(QString, id);
    QFETCH(QString, key);
    QFETCH(bool, present);
    EditCanvas t(jsonArray(kBoard));
    doubleClick(t, at);
    QTextEdit* box = editor(t);
    QVERIFY(box);
    // The test sends its keys straight to the box, which would receive them without focus too, so
    // the focus is checked on its own: on the box before typing and on the canvas after the
    // commit.
    QVERIFY(box->hasFocus());
    QCOMPARE(box->accessibleName(), name);
    QCOMPARE(box->toPlainText(), initial);
    typeText(box, typed);
    // Typing is not an edit of the board until the box commits.
    QCOMPARE(t.changed.size(), 0);
    QTest::keyClick(box, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(!editor(t));
    QVERIFY(t.canvas.hasFocus());
    QCOMPARE(t.el(id).contains(key), present);
    if (present)
        QCOMPARE(t.el(id).value(key).toString(), typed);
    // The first click of the pair only selects; the edit is the one change reported.
    QCOMPARE(t.changed.size(), 1);
    QCOMPARE(t.count(), 4);
}

void TestEditInPlace::waysToEnd_data() {
    QTest::addColumn<QPointF>("at");
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::newRow("Enter commits a text") << QPointF(650, 140) << "enter"
                                          << "t"
                                          << "text"
                                          << "new";
    QTest::newRow("Enter commits a frame name") << QPointF(1000, 200) << "enter"
                                                << "f"
                                                << "name"
                                                << "new";
    QTest::newRow("Enter adds a line in a sticky, then a click elsewhere commits")
        << QPointF(400, 150) << "enter, click"
        << "n"
        << "text"
        << "new\n";
    QTest::newRow("Enter adds a line in a shape, then Control+Enter commits")
        << QPointF(350, 450) << "enter, control enter"
        << "s"
        << "text"
        << "new\n";
    QTest::newRow("click elsewhere commits") << QPointF(650, 140) << "click"
                                             << "t"
                                             << "text"
                                             << "new";
    QTest::newRow("a tool change commits") << QPointF(400, 150) << "tool"
                                           << "n"
                                           << "text"
                                           << "new";
}

void TestEditInPlace::waysToEnd() {
    QFETCH(QPointF, at);
    QFETCH(QString, ending);
    QFETCH(QString, id);
    QFETCH(QString, key);
    QFETCH(QString, stored);
    EditCanvas t(jsonArray(kBoard));
    doubleClick(t, at);
    QTextEdit* box = editor(t);
    QVERIFY(box);
    QTest::keyClicks(box, "new");
    // ending is a small script read by its start and its end: a leading "enter" presses Enter in
    // the box, and the last part picks how the edit is closed. A row of just "enter" matches no
    // closing step, so Enter itself must have closed the box.
    if (ending.startsWith("enter"))
        QTest::keyClick(box, Qt::Key_Return);
    // The closing step sends the keypad's Key_Enter, while other tests send Key_Return, so both
    // keys are covered. The click goes to empty space at (800, 600), where it adds no change of
    // its own to the count.
    if (ending.endsWith("click"))
        t.click({800, 600});
    else if (ending.endsWith("control enter"))
        QTest::keyClick(box, Qt::Key_Enter, Qt::ControlModifier);
    else if (ending == "tool")
        t.canvas.setTool("pen");
    QVERIFY(!editor(t));
    QCOMPARE(t.el(id).value(key).toString(), stored);
    QCOMPARE(t.changed.size(), 1);
}

void TestEditInPlace::escapeCancels_data() {
    QTest::addColumn<QPointF>("at");
    QTest::newRow("sticky") << QPointF(400, 150);
    QTest::newRow("text") << QPointF(650, 140);
    QTest::newRow("shape") << QPointF(350, 450);
    QTest::newRow("frame") << QPointF(1000, 200);
}

void TestEditInPlace::escapeCancels() {
    QFETCH(QPointF, at);
    EditCanvas t(jsonArray(kBoard));
    doubleClick(t, at);
    QTextEdit* box = editor(t);
    QVERIFY(box);
    QTest::keyClicks(box, "ignored");
    QTest::keyClick(box, Qt::Key_Escape);
    QVERIFY(!editor(t));
    QCOMPARE(t.canvas.elementList, jsonArray(kBoard));
    // Neither the selecting click nor the cancelled edit changed anything.
    QCOMPARE(t.changed.size(), 0);
    // The keyboard is back on the board: the next Escape clears the selection.
    QVERIFY(t.canvas.hasFocus());
    // The selection made by the first click outlives the cancelled edit, which shows that the box
    // used up the first Escape and the canvas did not act on it.
    QVERIFY(!t.canvas.selectedIds.isEmpty());
    QTest::keyClick(&t.canvas, Qt::Key_Escape);
    QVERIFY(t.canvas.selectedIds.isEmpty());
}

void TestEditInPlace::tableCell_data() {
    QTest::addColumn<QString>("table");
    QTest::addColumn<QPointF>("at");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QJsonArray>("cells");
    const QString t3 = R"({"id":"t","type":"table","x":300,"y":300,"w":240,"h":120,"rows":3,"cols":3,
        "cells":[["a","b","c"],["d","e","f"],["g","h","i"]]})";
    // The 240 by 120 table has cells of 80 by 40. (400, 350) is 100 right and 50 down from its
    // corner: 100 / 80 gives column index 1 and 50 / 40 row index 1, shown as R2C2 because the
    // names count from 1.
    QTest::newRow("middle") << t3 << QPointF(400, 350) << "Cell R2C2"
                            << "e" << jsonArray(R"([["a","b","c"],["d","X","f"],["g","h","i"]])");
    QTest::newRow("far corner") << t3 << QPointF(539, 419) << "Cell R3C3"
                                << "i" << jsonArray(R"([["a","b","c"],["d","e","f"],["g","h","X"]])");
    // (296, 296) is 4 units outside the table but within the hit margin. The offset of -4 has to
    // be held at the first row and column and not turn into a negative index.
    QTest::newRow("just outside the top-left")
        << t3 << QPointF(296, 296) << "Cell R1C1"
        << "a" << jsonArray(R"([["X","b","c"],["d","e","f"],["g","h","i"]])");
    // The stored grid has one row of three entries for a 2 by 2 table. The commit writes a full
    // grid: "extra" is dropped and the absent second row is added to take the X.
    QTest::newRow("ragged grid is repaired")
        << R"({"id":"t","type":"table","x":300,"y":300,"rows":2,"cols":2,"cells":[["a","b","extra"]]})"
        << QPointF(310, 410) << "Cell R2C1"
        << "" << jsonArray(R"([["a","b"],["X",""]])");
    // With 0 rows stored, one row is still assumed, so there is a cell to edit and the commit
    // writes a grid of one row and two columns.
    QTest::newRow("zero rows read as one") << R"({"id":"t","type":"table","x":300,"y":300,"rows":0,"cols":2})"
                                           << QPointF(500, 400) << "Cell R1C2"
                                           << "" << jsonArray(R"([["","X"]])");
}

void TestEditInPlace::tableCell() {
    QFETCH(QString, table);
    QFETCH(QPointF, at);
    QFETCH(QString, name);
    QFETCH(QString, initial);
    QFETCH(QJsonArray, cells);
    EditCanvas t(QJsonArray{jsonObject(table.toUtf8().constData())});
    doubleClick(t, at);
    QTextEdit* box = editor(t);
    QVERIFY(box);
    QCOMPARE(box->accessibleName(), name);
    QCOMPARE(box->toPlainText(), initial);
    QTest::keyClicks(box, "X");
    QTest::keyClick(box, Qt::Key_Return);
    QVERIFY(!editor(t));
    QCOMPARE(t.el("t").value("cells").toArray(), cells);
    QCOMPARE(t.changed.size(), 1);
}

void TestEditInPlace::sitsOverElementAtZoom() {
    EditCanvas t(jsonArray(kBoard));
    t.canvas.zoom = 2;
    t.canvas.applyZoom();
    const QFont base = t.canvas.font();
    doubleClick(t, {400, 150});
    QTextEdit* box = editor(t);
    QVERIFY(box);
    // The sticky at (300, 100), 200 by 150, shown at twice its size.
    QCOMPARE(box->geometry().topLeft(), t.at({300, 100}));
    QCOMPARE(box->width(), 400);
    QVERIFY(box->height() >= 300);
    QCOMPARE(box->font().pointSizeF(), base.pointSizeF() * 2);
    QTest::keyClick(box, Qt::Key_Escape);
}

void TestEditInPlace::growsWithText() {
    EditCanvas t(jsonArray(kBoard));
    doubleClick(t, {400, 150});
    QTextEdit* box = editor(t);
    QVERIFY(box);
    const QSize start = box->size();
    typeText(box, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12");
    QCOMPARE(box->width(), start.width());
    QVERIFY(box->height() > start.height());
    QTest::keyClick(box, Qt::Key_Escape);

    // A single-line box grows to the right.
    doubleClick(t, {1000, 200});
    // The first box was closed by Escape, so the pointer has to be fetched again; the old one no
    // longer refers to the open box.
    box = editor(t);
    QVERIFY(box);
    const int width = box->width();
    QTest::keyClicks(box, "A frame name much longer than the box it started in");
    QVERIFY(box->width() > width);
    QTest::keyClick(box, Qt::Key_Escape);
}

void TestEditInPlace::endingKeepsTheView_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Control+Enter") << int(Qt::Key_Return) << int(Qt::ControlModifier);
    QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier);
}

void TestEditInPlace::endingKeepsTheView() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    EditCanvas t(jsonArray(kBoard));
    QScrollArea area;
    area.setWidgetResizable(false);
    area.resize(700, 450);
    // The area takes ownership here and would delete the canvas, which is a member of t. The guard
    // is declared after the area, so it runs before the area is destroyed and takes the canvas out
    // in time.
    area.setWidget(&t.canvas);
    // The canvas belongs to the fixture, not to the area.
    const auto giveBack = qScopeGuard([&area] { area.takeWidget(); });
    t.canvas.scrollArea = &area;
    area.show();
    QVERIFY(QTest::qWaitForWindowActive(&area));
    t.canvas.ensureCanvasSize();
    t.canvas.setView(1.0, QPoint(250, 60));
    const QPoint before = t.canvas.viewScroll();
    // Confirms that the scroll position was really reached and not cut to a smaller range; with a
    // view stuck at the origin, the comparison at the end would prove little.
    QCOMPARE(before, QPoint(250, 60));
    doubleClick(t, {400, 150});
    QTextEdit* box = editor(t);
    QVERIFY(box);
    QTest::keyClicks(box, "kept in view");
    QTest::keyClick(box, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QVERIFY(!editor(t));
    QVERIFY(t.canvas.hasFocus());
    QCOMPARE(t.canvas.viewScroll(), before);
}

void TestEditInPlace::peerChangeToAnotherKeyKept() {
    EditCanvas t(jsonArray(kBoard));
    doubleClick(t, {350, 450});
    QTextEdit* box = editor(t);
    QVERIFY(box);
    QTest::keyClicks(box, "mine");
    // A peer recolours the shape, moves it to the front and changes its text meanwhile.
    QJsonArray peer = jsonArray(kBoard);
    // Taking the shape out and appending it moves it from index 2 to 3 while the box is open. The
    // commit has to find it by id and write the text key alone: the peer's colour stays, and the
    // peer's text is overwritten.
    QJsonObject shape = peer.takeAt(2).toObject();
    shape["color"] = "#dc2626";
    shape["text"] = "peer";
    peer.append(shape);
    t.canvas.elementList = peer;
    // Taking in the peer's list is not reported as a change of this canvas: the count of 1 at the
    // end belongs to the commit.
    t.canvas.elementsSynced();
    QTest::keyClick(box, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(t.canvas.idxOf("s"), 3);
    QCOMPARE(t.el("s").value("color").toString(), QString("#dc2626"));
    QCOMPARE(t.el("s").value("text").toString(), QString("mine"));
    QCOMPARE(t.changed.size(), 1);
}

void TestEditInPlace::elementRemovedDuringEdit() {
    EditCanvas t(jsonArray(kBoard));
    doubleClick(t, {400, 150});
    QTextEdit* box = editor(t);
    QVERIFY(box);
    QTest::keyClicks(box, "mine");
    QJsonArray peer = jsonArray(kBoard);
    peer.removeAt(0);
    t.canvas.elementList = peer;
    t.canvas.elementsSynced();
    // The box is still open although its element is gone, so the typed text has nowhere to go.
    // Committing has to close the box without bringing the element back or reporting a change.
    QTest::keyClick(box, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(!editor(t));
    QCOMPARE(t.canvas.elementList, peer);
    QCOMPARE(t.changed.size(), 0);
}

void TestEditInPlace::commentAndConnectorAskTheWindow() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky","x":300,"y":100,"w":100,"h":100},
        {"id":"b","type":"sticky","x":600,"y":100,"w":100,"h":100},
        {"id":"ab","type":"connector","from":"a","to":"b"},
        {"id":"c","type":"comment","x":300,"y":400}])"));
    QSignalSpy comment(&t.canvas, &BoardCanvas::commentActivated);
    QSignalSpy connector(&t.canvas, &BoardCanvas::connectorActivated);
    doubleClick(t, {310, 410});
    QCOMPARE(comment.size(), 1);
    QCOMPARE(comment.at(0).at(0).toString(), QString("c"));

    QList<QPointF> route;
    QVERIFY(t.canvas.connectorPoly(t.el("ab"), route));
    // The route runs level at y 150, the middle of both notes, which makes the next two double
    // clicks a test of distance: 162 is 12 units off and misses, 158 is 8 units off and hits.
    QCOMPARE(route.first().y(), 150.0);
    QCOMPARE(route.last().y(), 150.0);
    doubleClick(t, {500, 162});
    QCOMPARE(connector.size(), 0);
    doubleClick(t, {500, 158});
    QCOMPARE(connector.size(), 1);
    QCOMPARE(connector.at(0).at(0).toString(), QString("ab"));
    doubleClick(t, {800, 500});
    QCOMPARE(connector.size(), 1);
    QCOMPARE(comment.size(), 1);
    QVERIFY(!editor(t));
    QCOMPARE(t.count(), 4);
}

void TestEditInPlace::otherToolsTreatItAsPress() {
    EditCanvas t(jsonArray(kBoard), "pen");
    doubleClick(t, {400, 150});
    // Pressing and releasing the pen at one point adds no stroke; it takes a move to draw one.
    QVERIFY(!editor(t));
    QCOMPARE(t.count(), 4);
    // The double click began a new stroke; moving and releasing draws it.
    t.press({400, 150});
    // The first press is not released before the double click, and a press must still be under way
    // after it. The stroke then has exactly two points, so the repeated press at (400, 150) leaves
    // no second starting point.
    QTest::mouseDClick(&t.canvas, Qt::LeftButton, {}, t.at({400, 150}));
    QVERIFY(t.canvas.pressed);
    t.move({430, 170});
    t.release({430, 170});
    QCOMPARE(t.count(), 5);
    QCOMPARE(t.last().value("points").toArray(), jsonArray("[[400,150],[430,170]]"));
}

void TestEditInPlace::doubleClickOnMinimapEditsNothing() {
    // A note lies under the minimap at the bottom-left corner of the canvas.
    EditCanvas t(jsonArray(R"([{"id":"n","type":"sticky","x":0,"y":0,"w":1200,"h":800}])"));
    // The note covers the whole canvas, so a click that passed through the minimap would select or
    // open it. The minimap's place is given in widget pixels, so the events are sent directly and
    // not through at().
    const QPoint inMinimap = t.canvas.minimapRect().center().toPoint();
    QTest::mouseClick(&t.canvas, Qt::LeftButton, {}, inMinimap);
    QTest::mouseDClick(&t.canvas, Qt::LeftButton, {}, inMinimap);
    QTest::mouseRelease(&t.canvas, Qt::LeftButton, {}, inMinimap);
    QVERIFY(!editor(t));
    QVERIFY(t.canvas.selectedIds.isEmpty());
    QCOMPARE(t.changed.size(), 0);
}

void TestEditInPlace::controlShortcuts() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky","x":300,"y":100,"w":100,"h":100},
        {"id":"l","type":"sticky","x":600,"y":100,"w":100,"h":100,"locked":true}])"));
    t.canvas.setFocus();
    QTest::keyClick(&t.canvas, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(t.canvas.selectedIds, QList<QString>{"a"});
    QTest::keyClick(&t.canvas, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(t.canvas.clipboard.size(), 1);
    QTest::keyClick(&t.canvas, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(t.count(), 3);
    // The paste is shifted by 16 on both axes from (300, 100). Select all skipped the locked l, so
    // a alone was copied, and neither of those two keys counts as a change.
    QCOMPARE(xywh(t.last()).topLeft(), QPointF(316, 116));
    QCOMPARE(t.canvas.selectedIds, QList<QString>{t.last().value("id").toString()});
    QCOMPARE(t.changed.size(), 1);
    // Plain letters are not shortcuts.
    QTest::keyClick(&t.canvas, Qt::Key_V);
    QCOMPARE(t.count(), 3);
}

void TestEditInPlace::duplicateKeepsClipboard() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky","x":300,"y":100,"w":100,"h":100},
        {"id":"b","type":"sticky","x":600,"y":100,"w":100,"h":100}])"));
    t.select({"a", "b"});
    QTest::keyClick(&t.canvas, Qt::Key_D, Qt::ControlModifier);
    QCOMPARE(t.count(), 4);
    QCOMPARE(t.canvas.selectedIds.size(), 2);
    QCOMPARE(xywh(t.canvas.elementList.at(2).toObject()).topLeft(), QPointF(316, 116));
    QCOMPARE(xywh(t.canvas.elementList.at(3).toObject()).topLeft(), QPointF(616, 116));
    // Control+D leaves the originals on the clipboard at their unshifted positions. The paste that
    // follows therefore lands at (316, 116) again, on top of the duplicate, and not at (332, 132).
    QCOMPARE(t.canvas.clipboard, jsonArray(R"([{"id":"a","type":"sticky","x":300,"y":100,"w":100,"h":100},
        {"id":"b","type":"sticky","x":600,"y":100,"w":100,"h":100}])"));
    QTest::keyClick(&t.canvas, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(t.count(), 6);
    QCOMPARE(xywh(t.canvas.elementList.at(4).toObject()).topLeft(), QPointF(316, 116));
}

void TestEditInPlace::deleteKeys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("withSelection");
    QTest::newRow("Delete") << int(Qt::Key_Delete) << true;
    QTest::newRow("Backspace") << int(Qt::Key_Backspace) << true;
    QTest::newRow("Delete with nothing selected") << int(Qt::Key_Delete) << false;
    QTest::newRow("Backspace with nothing selected") << int(Qt::Key_Backspace) << false;
}

void TestEditInPlace::deleteKeys() {
    QFETCH(int, key);
    QFETCH(bool, withSelection);
    KeySink sink;
    EditCanvas t(jsonArray(kBoard));
    t.canvas.setParent(&sink);
    sink.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sink));
    // Both go, although n is locked: once selected, a locked element can be deleted. The two
    // removals are reported as one change.
    if (withSelection)
        t.select({"t", "n"});
    QTest::keyClick(&t.canvas, Qt::Key(key));
    QCOMPARE(t.count(), withSelection ? 2 : 4);
    QCOMPARE(t.changed.size(), withSelection ? 1 : 0);
    QCOMPARE(sink.passed, withSelection ? 0 : 1);
    // A QWidget deletes its children, and the canvas is a member of t, so the two are parted
    // before either is destroyed.
    t.canvas.setParent(nullptr);
}

QTEST_MAIN(TestEditInPlace)
#include "tst_edit_inplace.moc"
