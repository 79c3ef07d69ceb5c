/*
 * Tests the editing commands of the canvas: grouping, locking, aligning, ordering, deleting,
 * copying and pasting, styling, table resizing, voting and recolouring. A test loads a board from
 * JSON into an EditCanvas, selects elements by id, runs a command and then compares the resulting
 * JSON. The recorded changed and selection signals are checked as well, because a command that
 * alters nothing often has to stay silent. Selecting through t.select() is not recorded as a
 * selection signal, so those counts come from the commands alone.
 */
#include "tst_edit_fixture.h"

namespace {

// The notes stand in a row with gaps of 100, so a point such as (350, 150) hits n1 and no other.
const char* kThreeNotes = R"([
    {"id":"n1","type":"sticky","x":300,"y":100,"w":100,"h":100},
    {"id":"n2","type":"sticky","x":500,"y":100,"w":100,"h":100},
    {"id":"n3","type":"sticky","x":700,"y":100,"w":100,"h":100}])";

// Keeps the order of the list, so tests can check stacking order as well as membership.
QStringList idsOf(const QJsonArray& list) {
    QStringList ids;
    for (const QJsonValue& v : list)
        ids.append(v.toObject().value("id").toString());
    return ids;
}

} // namespace

// Each test builds its own EditCanvas, so signal counts start at zero and no clipboard or
// selection carries over.
class TestEditCommands : public QObject {
    Q_OBJECT
private slots:
    void groupNeedsTwo();
    void groupAndUngroup();
    void lockToggles();
    void lockedElementsStayPut();
    void alignNoteAndStroke_data();
    void alignNoteAndStroke();
    void alignSkipsConnectorsAndNeedsTwo();
    void distribute_data();
    void distribute();
    void reorder();
    void selectAllSkipsLocked();
    void deletePrunesConnectors();
    void deleteWithEmptySelectionDoesNothing();
    void removeElementById();
    void copyNothingPastesNothing();
    void pasteNotesWithConnector();
    void pasteConnectorToUncopiedNote();
    void pasteTwiceStacksAtSameOffset();
    void pasteOnAnotherBoard();
    void textStyle();
    void shapeStyle();
    void styleNeedsMatchingSingleSelection();
    void tableResize();
    void recolour_data();
    void recolour();
    void recolourOfColourlessSelectionChangesNothing();
    void votes();
};

// A group of one is refused without writing a groupId or reporting a change.
void TestEditCommands::groupNeedsTwo() {
    EditCanvas t(jsonArray(kThreeNotes));
    t.select({"n1"});
    t.canvas.groupSelection();
    QVERIFY(!t.el("n1").contains("groupId"));
    QCOMPARE(t.changed.size(), 0);
}

void TestEditCommands::groupAndUngroup() {
    EditCanvas t(jsonArray(kThreeNotes));
    t.canvas.elementList.append(jsonObject(R"({"id":"c","type":"connector","from":"n1","to":"n2"})"));
    t.canvas.elementsChanged();
    // The id "gone" is on no element and has to be skipped. The connector is grouped like the
    // notes.
    t.select({"n1", "n2", "c", "gone"});
    t.canvas.groupSelection();
    const QString g = t.el("n1").value("groupId").toString();
    QVERIFY(g.startsWith('g'));
    // The group id is the letter g followed by ten more characters.
    QCOMPARE(g.size(), 11);
    QCOMPARE(t.el("n2").value("groupId").toString(), g);
    QCOMPARE(t.el("c").value("groupId").toString(), g);
    QVERIFY(!t.el("n3").contains("groupId"));
    QCOMPARE(t.changed.size(), 1);

    // A click on one member now selects the whole group.
    t.select({});
    t.click({350, 150});
    QCOMPARE(t.canvas.selectedIds, (QList<QString>{"n1", "n2", "c"}));

    // Ungrouping works on the selected elements alone, so n2 keeps the id although its partner has
    // left.
    t.select({"n1"});
    t.canvas.ungroupSelection();
    QVERIFY(!t.el("n1").contains("groupId"));
    QCOMPARE(t.el("n2").value("groupId").toString(), g);
    // With nothing selected, ungrouping still reports a change, and the count below includes it.
    t.select({});
    t.canvas.ungroupSelection();
    // Group and the two ungroups; the click only selected.
    QCOMPARE(t.changed.size(), 3);
}

// A mixed selection is locked as a whole first; it is unlocked when everything in it is already
// locked. Unlocking removes the key instead of storing false, so the element looks as if it had
// never been locked.
void TestEditCommands::lockToggles() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky","locked":true},{"id":"b","type":"sticky"}])"));
    t.select({"a", "b"});
    t.canvas.toggleLockSelection();
    QCOMPARE(t.el("a").value("locked"), QJsonValue(true));
    QCOMPARE(t.el("b").value("locked"), QJsonValue(true));
    t.canvas.toggleLockSelection();
    QVERIFY(!t.el("a").contains("locked"));
    QVERIFY(!t.el("b").contains("locked"));
    QCOMPARE(t.changed.size(), 2);
}

// A locked element can still be selected with a click, but a drag does not move it and the eraser
// does not remove it.
void TestEditCommands::lockedElementsStayPut() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky","x":300,"y":300,"w":100,"h":100,"locked":true}])"));
    t.click({350, 350});
    QCOMPARE(t.canvas.selectedIds, QList<QString>{"a"});
    t.drag({350, 350}, {400, 420});
    QCOMPARE(xywh(t.el("a")).topLeft(), QPointF(300, 300));
    t.canvas.setTool("eraser");
    t.click({350, 350});
    QCOMPARE(t.count(), 1);
}

// The note spans (100, 100) to (300, 250) and the stroke (40, 10) to (60, 40), and elements line
// up with their common bounds. For "right" the edge is x 300, so the stroke moves by 240. For "cy"
// the bounds run from y 10 to 250 with the middle at 130, so the note's top becomes 130 - 75 = 55
// and the stroke runs from 115 to 145.
void TestEditCommands::alignNoteAndStroke_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QPointF>("note");
    QTest::addColumn<QJsonArray>("stroke");
    QTest::newRow("left") << "left" << QPointF(40, 100) << jsonArray("[[40,10],[60,40]]");
    QTest::newRow("right") << "right" << QPointF(100, 100) << jsonArray("[[280,10],[300,40]]");
    QTest::newRow("top") << "top" << QPointF(100, 10) << jsonArray("[[40,10],[60,40]]");
    QTest::newRow("cy") << "cy" << QPointF(100, 55) << jsonArray("[[40,115],[60,145]]");
}

void TestEditCommands::alignNoteAndStroke() {
    QFETCH(QString, mode);
    QFETCH(QPointF, note);
    QFETCH(QJsonArray, stroke);
    EditCanvas t(jsonArray(R"([{"id":"n","type":"sticky","x":100,"y":100,"w":200,"h":150},
        {"id":"s","type":"stroke","points":[[40,10],[60,40]]}])"));
    t.select({"n", "s"});
    t.canvas.alignSelection(mode);
    QCOMPARE(xywh(t.el("n")).topLeft(), note);
    // A stroke has no x and y to set, so aligning it shifts its points by the same amount and
    // keeps its form.
    QCOMPARE(t.el("s").value("points").toArray(), stroke);
    QCOMPARE(t.changed.size(), 1);
}

// The connector and the unknown id do not count, which leaves one note and nothing to line it up
// with.
void TestEditCommands::alignSkipsConnectorsAndNeedsTwo() {
    EditCanvas t(jsonArray(R"([{"id":"n","type":"sticky","x":100,"y":100,"w":200,"h":150},
        {"id":"m","type":"sticky","x":400,"y":100,"w":200,"h":150},
        {"id":"c","type":"connector","from":"n","to":"m"}])"));
    t.select({"n", "c", "gone"});
    t.canvas.alignSelection("right");
    QCOMPARE(t.changed.size(), 0);
    QCOMPARE(xywh(t.el("n")).topLeft(), QPointF(100, 100));
}

// The outermost centres stay and the one between them moves to an even spacing, whatever the order
// of selection. Horizontally n2 at 0 and n3 at 100 are the ends, so n1's centre goes to 50 and its
// x to 40. Vertically n1 at 10 and n2 at 40 are the ends, so n3's centre goes to 25 and its y to
// 15.
void TestEditCommands::distribute_data() {
    QTest::addColumn<bool>("horizontal");
    QTest::addColumn<QList<QString>>("selection");
    QTest::addColumn<QList<double>>("xs");
    QTest::addColumn<QList<double>>("ys");
    QTest::addColumn<int>("changes");
    // Centres along x: n1 at 10, n2 at 0, n3 at 100; along y: 10, 40, 20.
    QTest::newRow("horizontal") << true << QList<QString>{"n1", "n2", "n3"} << QList<double>{40, -10, 90}
                                << QList<double>{0, 30, 10} << 1;
    QTest::newRow("vertical") << false << QList<QString>{"n3", "n1", "n2"} << QList<double>{0, -10, 90}
                              << QList<double>{0, 30, 15} << 1;
    QTest::newRow("two do nothing") << true << QList<QString>{"n1", "n3"} << QList<double>{0, -10, 90}
                                    << QList<double>{0, 30, 10} << 0;
}

void TestEditCommands::distribute() {
    QFETCH(bool, horizontal);
    QFETCH(QList<QString>, selection);
    QFETCH(QList<double>, xs);
    QFETCH(QList<double>, ys);
    QFETCH(int, changes);
    EditCanvas t(jsonArray(R"([{"id":"n1","type":"sticky","x":0,"y":0,"w":20,"h":20},
        {"id":"n2","type":"sticky","x":-10,"y":30,"w":20,"h":20},
        {"id":"n3","type":"sticky","x":90,"y":10,"w":20,"h":20}])"));
    t.select(selection);
    t.canvas.distributeSelection(horizontal);
    const QStringList ids = {"n1", "n2", "n3"};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(t.el(ids.at(i)).value("x").toDouble(), xs.at(i));
        // The other axis is compared too, since distributing along one must leave it alone.
        QCOMPARE(t.el(ids.at(i)).value("y").toDouble(), ys.at(i));
    }
    QCOMPARE(t.changed.size(), changes);
}

// Front is the end of the list and back is its start. The notes that are not selected keep their
// order among themselves.
void TestEditCommands::reorder() {
    EditCanvas t(jsonArray(kThreeNotes));
    t.select({"n1"});
    t.canvas.bringSelectionToFront();
    QCOMPARE(idsOf(t.canvas.elementList), (QStringList{"n2", "n3", "n1"}));
    // Putting the board back this way emits no changed signal, so the count below covers the two
    // commands alone.
    t.canvas.elementList = jsonArray(kThreeNotes);
    t.canvas.elementsChanged();
    t.select({"n3"});
    t.canvas.sendSelectionToBack();
    QCOMPARE(idsOf(t.canvas.elementList), (QStringList{"n3", "n1", "n2"}));
    QCOMPARE(t.changed.size(), 2);
}

// The connector is selected even though one of its ends is locked. The selection signal carries
// the number of selected elements, here 2.
void TestEditCommands::selectAllSkipsLocked() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky"},{"id":"l","type":"sticky","locked":true},
        {"id":"c","type":"connector","from":"a","to":"l"}])"));
    t.canvas.selectAll();
    QCOMPARE(t.canvas.selectedIds, (QList<QString>{"a", "c"}));
    QCOMPARE(t.selection.size(), 1);
    QCOMPARE(t.selection.at(0).at(0).toInt(), 2);
    QCOMPARE(t.changed.size(), 0);
}

// Connectors go when either of their ends is deleted, so ab, ba and bl disappear without being
// selected. The lock on l holds off dragging and erasing, but not this command. The whole deletion
// is reported as one change.
void TestEditCommands::deletePrunesConnectors() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky"},{"id":"b","type":"sticky"},
        {"id":"l","type":"sticky","locked":true},{"id":"ab","type":"connector","from":"a","to":"b"},
        {"id":"ba","type":"connector","from":"b","to":"a"},{"id":"bl","type":"connector","from":"b","to":"l"}])"));
    t.select({"a", "l"});
    t.canvas.deleteSelection();
    QCOMPARE(idsOf(t.canvas.elementList), QStringList{"b"});
    QVERIFY(t.canvas.selectedIds.isEmpty());
    QCOMPARE(t.selection.size(), 1);
    QCOMPARE(t.selection.at(0).at(0).toInt(), 0);
    QCOMPARE(t.changed.size(), 1);
}

void TestEditCommands::deleteWithEmptySelectionDoesNothing() {
    EditCanvas t(jsonArray(kThreeNotes));
    t.canvas.deleteSelection();
    QCOMPARE(t.count(), 3);
    QCOMPARE(t.changed.size(), 0);
    QCOMPARE(t.selection.size(), 0);
}

void TestEditCommands::removeElementById() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky"},{"id":"b","type":"sticky"},
        {"id":"ab","type":"connector","from":"a","to":"b"}])"));
    // The id a is selected twice on purpose: both entries must go when the element is removed.
    // Removing an unknown id leaves the board, the selection and both signals untouched.
    t.select({"a", "b", "a"});
    t.canvas.removeElementById("nope");
    QCOMPARE(t.count(), 3);
    QCOMPARE(t.changed.size(), 0);
    QCOMPARE(t.selection.size(), 0);
    t.canvas.removeElementById("a");
    QCOMPARE(idsOf(t.canvas.elementList), QStringList{"b"});
    QCOMPARE(t.canvas.selectedIds, QList<QString>{"b"});
    QCOMPARE(t.selection.at(0).at(0).toInt(), 1);
    QCOMPARE(t.changed.size(), 1);
}

// Copying an empty selection empties the clipboard, so an older copy cannot be pasted by mistake
// afterwards.
void TestEditCommands::copyNothingPastesNothing() {
    EditCanvas t(jsonArray(kThreeNotes));
    t.canvas.clipboard = jsonArray(R"([{"id":"old","type":"sticky"}])");
    t.canvas.copySelection();
    QVERIFY(t.canvas.clipboard.isEmpty());
    t.canvas.pasteSelection();
    QCOMPARE(t.count(), 3);
    QCOMPARE(t.changed.size(), 0);
    QCOMPARE(t.selection.size(), 0);
}

// Pasted elements are appended with new ids and moved by 16 in both directions. The copied
// connector has to join the new notes and not the originals, so its ends are translated to the new
// ids. The pasted elements then become the selection.
void TestEditCommands::pasteNotesWithConnector() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky","x":300,"y":100,"w":100,"h":100},
        {"id":"b","type":"sticky","x":500,"y":100,"w":100,"h":100},
        {"id":"ab","type":"connector","from":"a","to":"b"}])"));
    t.select({"ab", "b", "a"});
    t.canvas.copySelection();
    // The clipboard follows board order, not the order in which the ids were selected.
    QCOMPARE(idsOf(t.canvas.clipboard), (QStringList{"a", "b", "ab"}));
    t.canvas.pasteSelection();
    QCOMPARE(t.count(), 6);
    const QJsonObject a2 = t.canvas.elementList.at(3).toObject(), b2 = t.canvas.elementList.at(4).toObject();
    const QJsonObject c2 = t.canvas.elementList.at(5).toObject();
    QCOMPARE(xywh(a2), QRectF(316, 116, 100, 100));
    QCOMPARE(xywh(b2), QRectF(516, 116, 100, 100));
    QCOMPARE(c2.value("from"), a2.value("id"));
    QCOMPARE(c2.value("to"), b2.value("id"));
    QCOMPARE(t.canvas.selectedIds, (QList<QString>{a2.value("id").toString(), b2.value("id").toString(),
                                                   c2.value("id").toString()}));
    QCOMPARE(t.selection.at(0).at(0).toInt(), 3);
    QCOMPARE(t.changed.size(), 1);
}

// An end that was not copied keeps its old id as long as that element is on the board, so the
// pasted connector runs from the new a to the original b.
void TestEditCommands::pasteConnectorToUncopiedNote() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky","x":300,"y":100,"w":100,"h":100},
        {"id":"b","type":"sticky","x":500,"y":100,"w":100,"h":100},
        {"id":"ab","type":"connector","from":"a","to":"b"}])"));
    t.select({"a", "ab"});
    t.canvas.copySelection();
    t.canvas.pasteSelection();
    QCOMPARE(t.count(), 5);
    QCOMPARE(t.last().value("from"), t.canvas.elementList.at(3).toObject().value("id"));
    QCOMPARE(t.last().value("to").toString(), QString("b"));

    // Deleting b takes the original connector and the pasted one with it, leaving a and its copy.
    // The clipboard still holds the connector, but its end b no longer exists, so the next paste
    // adds the note alone.
    t.select({"b"});
    t.canvas.deleteSelection();
    // The pasted connector to b went with it; pasting again drops the connector.
    QCOMPARE(t.count(), 2);
    t.canvas.pasteSelection();
    QCOMPARE(t.count(), 3);
    QCOMPARE(t.last().value("type").toString(), QString("sticky"));
    QCOMPARE(t.canvas.selectedIds.size(), 1);
}

// Both pastes start from the unchanged clipboard, so the second lands exactly on the first instead
// of 16 further on: (10, 5) becomes (26, 21) each time. The copies still need different ids.
void TestEditCommands::pasteTwiceStacksAtSameOffset() {
    EditCanvas t(jsonArray(R"([{"id":"s","type":"stroke","points":[[0,0],[10,5]]}])"));
    t.select({"s"});
    t.canvas.copySelection();
    t.canvas.pasteSelection();
    t.canvas.pasteSelection();
    QCOMPARE(t.count(), 3);
    const QJsonObject p1 = t.canvas.elementList.at(1).toObject(), p2 = t.canvas.elementList.at(2).toObject();
    QCOMPARE(p1.value("points").toArray(), jsonArray("[[16,16],[26,21]]"));
    QCOMPARE(p2.value("points").toArray(), jsonArray("[[16,16],[26,21]]"));
    QVERIFY(p1.value("id") != p2.value("id"));
    QCOMPARE(t.canvas.clipboard, jsonArray(R"([{"id":"s","type":"stroke","points":[[0,0],[10,5]]}])"));
}

// The clipboard survives a change of board, and a pasted note keeps its place plus the offset of
// 16 even when its original is not there.
void TestEditCommands::pasteOnAnotherBoard() {
    EditCanvas t(jsonArray(kThreeNotes));
    t.select({"n2"});
    t.canvas.copySelection();
    t.canvas.elementList = jsonArray(R"([{"id":"other","type":"sticky"}])");
    t.canvas.elementsChanged();
    t.select({});
    t.canvas.pasteSelection();
    QCOMPARE(t.count(), 2);
    QCOMPARE(xywh(t.last()).topLeft(), QPointF(516, 116));
}

// Default values are stored as a missing key: switching bold off removes it.
void TestEditCommands::textStyle() {
    EditCanvas t(jsonArray(R"([{"id":"t","type":"text","x":300,"y":100,"text":"Hi"}])"));
    t.select({"t"});
    t.canvas.toggleTextFlag("bold");
    QCOMPARE(t.el("t").value("bold"), QJsonValue(true));
    t.canvas.toggleTextFlag("bold");
    QVERIFY(!t.el("t").contains("bold"));
    t.canvas.toggleTextFlag("italic");
    QCOMPARE(t.el("t").value("italic"), QJsonValue(true));
    QStringList aligns;
    // The fourth step shows the cycle closing: no key, center, right, no key, then center again.
    for (int i = 0; i < 4; ++i) {
        t.canvas.cycleTextAlign();
        aligns.append(t.el("t").contains("align") ? t.el("t").value("align").toString() : "-");
    }
    QCOMPARE(aligns, (QStringList{"center", "right", "-", "center"}));
    QCOMPARE(t.changed.size(), 7);
}

// The shape is locked throughout, and styling works all the same.
void TestEditCommands::shapeStyle() {
    EditCanvas t(jsonArray(R"([{"id":"s","type":"shape","kind":"rect","x":300,"y":100,"w":50,"h":50,
        "locked":true}])"));
    t.select({"s"});
    // Angles wrap into one turn, so -15 is stored as 345. Turning back by 15 reaches 360, which is
    // 0, and the key is dropped.
    t.canvas.rotateShape(-15);
    QCOMPARE(t.el("s").value("rot").toDouble(), 345.0);
    t.canvas.rotateShape(15);
    QVERIFY(!t.el("s").contains("rot"));
    t.canvas.cycleShapeOpacity();
    QCOMPARE(t.el("s").value("opacity").toDouble(), 0.75);
    t.canvas.toggleShapeDash();
    QCOMPARE(t.el("s").value("dash"), QJsonValue(true));
    t.canvas.toggleShapeDash();
    QVERIFY(!t.el("s").contains("dash"));
    t.canvas.cycleShapeStroke();
    QCOMPARE(t.el("s").value("sw").toDouble(), 4.0);
    QCOMPARE(t.changed.size(), 6);
}

// Style commands need exactly one selected element of the matching type. A note ignores the text,
// shape and table commands, and two selected texts ignore the text commands; neither case reports
// a change.
void TestEditCommands::styleNeedsMatchingSingleSelection() {
    EditCanvas t(jsonArray(R"([{"id":"n","type":"sticky","x":300,"y":100,"w":50,"h":50},
        {"id":"t","type":"text","x":300,"y":300},{"id":"u","type":"text","x":300,"y":400}])"));
    t.select({"n"});
    t.canvas.toggleTextFlag("bold");
    t.canvas.rotateShape(15);
    t.canvas.tableResize(1, 0);
    t.select({"t", "u"});
    t.canvas.toggleTextFlag("bold");
    t.canvas.cycleTextAlign();
    QCOMPARE(t.changed.size(), 0);
    QVERIFY(!t.el("n").contains("bold"));
    QVERIFY(!t.el("t").contains("bold"));
}

// Cells are cut or padded at the end to fit the new row and column counts. Removing the second row
// loses "b" for good, so adding a row again brings an empty cell. The outer size of the table
// stays the same.
void TestEditCommands::tableResize() {
    EditCanvas t(jsonArray(R"([{"id":"t","type":"table","x":300,"y":100,"w":240,"h":120,"rows":2,"cols":1,
        "cells":[["a"],["b"]]}])"));
    t.select({"t"});
    t.canvas.tableResize(-1, 0);
    QCOMPARE(t.el("t").value("cells").toArray(), jsonArray(R"([["a"]])"));
    t.canvas.tableResize(1, 0);
    QCOMPARE(t.el("t").value("cells").toArray(), jsonArray(R"([["a"],[""]])"));
    // A table keeps at least one column. The refused step still reports a change, which is why
    // four calls give four signals.
    t.canvas.tableResize(0, -1);
    QCOMPARE(t.el("t").value("cols").toInt(), 1);
    t.canvas.tableResize(0, 1);
    QCOMPARE(t.el("t").value("cells").toArray(), jsonArray(R"([["a",""],["",""]])"));
    QCOMPARE(xywh(t.el("t")), QRectF(300, 100, 240, 120));
    QCOMPARE(t.changed.size(), 4);

    QJsonObject big = t.el("t");
    // 40 rows is the upper limit. The table holds two rows of cells at this point, and the resize
    // pads them to 40 even though the row count itself cannot grow.
    big["rows"] = 40;
    t.canvas.elementList = QJsonArray{big};
    t.canvas.elementsChanged();
    t.canvas.tableResize(1, 0);
    QCOMPARE(t.el("t").value("rows").toInt(), 40);
    QCOMPARE(t.el("t").value("cells").toArray().size(), 40);
    QCOMPARE(t.changed.size(), 5);
}

void TestEditCommands::votes() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky"},{"id":"b","type":"sticky","votes":3},
        {"id":"c","type":"sticky"}])"));
    t.canvas.userName = "Ann";
    t.canvas.castVote("gone");
    QCOMPARE(t.changed.size(), 0);
    // A second vote by the same user takes the first one back. The voters key remains as an empty
    // array, and both calls count as changes.
    t.canvas.castVote("a");
    t.canvas.castVote("a");
    QCOMPARE(t.el("a").value("voters").toArray(), QJsonArray());
    QCOMPARE(t.changed.size(), 2);
    // Clearing removes the voters and votes keys themselves. When no element has either key left,
    // the second call stays silent.
    t.canvas.clearVotes();
    QVERIFY(!t.el("a").contains("voters"));
    QVERIFY(!t.el("b").contains("votes"));
    QCOMPARE(t.changed.size(), 3);
    t.canvas.clearVotes();
    QCOMPARE(t.changed.size(), 3);
}

// Stickies get a pale version of the chosen colour, and the other types get the colour itself. The
// expected #f6c9c9 matches one quarter #dc2626 and three quarters white: 255 - 35 / 4 rounds to
// 246 (f6), and 255 - 217 / 4 rounds to 201 (c9).
void TestEditCommands::recolour_data() {
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("colour");
    QTest::newRow("sticky fill, a light tint") << R"({"id":"x","type":"sticky","color":"#fde68a"})"
                                               << "#f6c9c9";
    QTest::newRow("shape outline and text") << R"({"id":"x","type":"shape","kind":"rect"})"
                                            << "#dc2626";
    QTest::newRow("text") << R"({"id":"x","type":"text","text":"hi","color":"#111827"})"
                          << "#dc2626";
    QTest::newRow("connector") << R"({"id":"x","type":"connector","from":"a","to":"b"})"
                               << "#dc2626";
    QTest::newRow("pen stroke") << R"({"id":"x","type":"stroke","points":[[0,0],[9,9]]})"
                                << "#dc2626";
}

void TestEditCommands::recolour() {
    QFETCH(QString, element);
    QFETCH(QString, colour);
    // The byte array from toUtf8() lives until the end of this statement, so the pointer from
    // constData() stays valid while the JSON is parsed.
    EditCanvas t(QJsonArray{jsonObject(element.toUtf8().constData()),
                            jsonObject(R"({"id":"f","type":"frame","x":0,"y":0,"w":50,"h":50})")});
    // The frame is selected along with the element, to show that it is skipped without stopping
    // the command for the rest.
    t.select({"x", "f"});
    t.canvas.recolourSelection("#dc2626");
    QCOMPARE(t.el("x").value("color").toString(), colour);
    // A frame has no colour of its own.
    QCOMPARE(t.el("f"), jsonObject(R"({"id":"f","type":"frame","x":0,"y":0,"w":50,"h":50})"));
    // Colour for what is drawn next stays as it was.
    QCOMPARE(t.canvas.currentColor, QString("#111827"));
    QCOMPARE(t.changed.size(), 1);
}

// Two cases must stay silent: a selection with nothing to colour, and a shape that already has the
// chosen colour.
void TestEditCommands::recolourOfColourlessSelectionChangesNothing() {
    const QJsonArray board = jsonArray(R"([{"id":"f","type":"frame","x":0,"y":0,"w":50,"h":50},
        {"id":"s","type":"shape","kind":"rect","color":"#dc2626"}])");
    EditCanvas t(board);
    t.select({"f"});
    t.canvas.recolourSelection("#dc2626");
    t.select({"s"});
    t.canvas.recolourSelection("#dc2626");
    QCOMPARE(t.canvas.elementList, board);
    QCOMPARE(t.changed.size(), 0);
}

QTEST_MAIN(TestEditCommands)
#include "tst_edit_commands.moc"
