/*
 * Checks the canvas editing rules of editrules against fixed inputs and expected results: geometry
 * for resizing, selecting, aligning and drawing, and changes to elements held as JSON.
 * Table-driven slots take their cases from the slot of the same name ending in _data, fetch one
 * row, call the rule and compare what it returns; the others build their elements inline. Results
 * are compared as values, as parsed JSON or as compact text. The class has no fields, so no test
 * depends on another having run before it.
 */
#include "canvas/editrules.h"

#include "support/jsonliterals.h"

#include <QJsonDocument>
#include <QtTest>

using namespace editrules;

namespace {

// QJsonObject keeps its keys sorted, so expected strings compared with this text must list their
// keys alphabetically and without spaces. Comparing text also tells a removed key from one set to
// false or empty.
QString compact(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

// Qt Test finds the private slots by name: for resize it runs resize_data first, then resize once
// per row. Renaming one of a pair without the other leaves QFETCH with no columns to read.
class TestEditRules : public QObject {
    Q_OBJECT
private slots:
    void resize_data();
    void resize();
    void marquee_data();
    void marquee();
    void groupMates();
    void frameCarries();
    void shiftByType_data();
    void shiftByType();
    void snapAfterMove_data();
    void snapAfterMove();
    void minimapPoint();
    void align_data();
    void align();
    void distribute_data();
    void distribute();
    void reorder();
    void danglingConnectors();
    void pasteMapsIdsGroupsAndConnectors();
    void pasteDropsConnectorToMissingEnd();
    void style_data();
    void style();
    void tableSize_data();
    void tableSize();
    void votes();
    void tableCell_data();
    void tableCell();
    void editedText_data();
    void editedText();
    void shapeDrag_data();
    void shapeDrag();
    void frameAndTableDrag_data();
    void frameAndTableDrag();
    void strokeRounding();
};

// The sides a handle does not name must stay where they are, and a box may not get smaller than 12
// by 12. The note spans x 100 to 300 and y 100 to 250.
void TestEditRules::resize_data() {
    // Column names and types must match the QFETCH lines in resize(). A plain string literal
    // streamed into a row is stored as a QString, which is why text columns can take "se"
    // directly.
    QTest::addColumn<QString>("handle");
    QTest::addColumn<QRectF>("orig");
    QTest::addColumn<QPointF>("delta");
    QTest::addColumn<QRectF>("expected");
    const QRectF note(100, 100, 200, 150);
    QTest::newRow("se grows") << "se" << note << QPointF(20, 30) << QRectF(100, 100, 220, 180);
    QTest::newRow("se shrinks to the minimum, top-left fixed")
        << "se" << note << QPointF(-300, -300) << QRectF(100, 100, 12, 12);
    // The left edge would land at 350, beyond the right edge at 300, so it stops at 300 - 12 =
    // 288. The top still moves by 10 on its own, which leaves a height of 140.
    QTest::newRow("nw past the right edge keeps the right edge")
        << "nw" << note << QPointF(250, 10) << QRectF(288, 110, 12, 140);
    QTest::newRow("nw grows up and left") << "nw" << note << QPointF(-10, -20) << QRectF(90, 80, 210, 170);
    QTest::newRow("ne moves the top and the right")
        << "ne" << note << QPointF(15, 25) << QRectF(100, 125, 215, 125);
    // The top would go to 500, past the bottom at 250, so it stops at 250 - 12 = 238. The axes are
    // limited separately: the width stays 200.
    QTest::newRow("ne past the bottom keeps the bottom edge")
        << "ne" << note << QPointF(0, 400) << QRectF(100, 238, 200, 12);
    QTest::newRow("sw moves the left and the bottom")
        << "sw" << note << QPointF(-5, 5) << QRectF(95, 100, 205, 155);
    // 200 - 188 and 150 - 138 both give 12, so the limit itself is an allowed size and nothing is
    // clamped.
    QTest::newRow("exactly the minimum is kept")
        << "se" << note << QPointF(-188, -138) << QRectF(100, 100, 12, 12);
    // A line drawn up and to the left keeps running between the same corners of its box.
    QTest::newRow("line with negative size keeps its direction")
        << "se" << QRectF(100, 100, -60, 60) << QPointF(10, 10) << QRectF(110, 100, -70, 70);
    // The box spans x 40 to 100. Moving its left side by -20 gives 20 to 100, written from the
    // unchanged start at x 100 as a width of -80.
    QTest::newRow("line nw handle moves its end")
        << "nw" << QRectF(100, 100, -60, 60) << QPointF(-20, 0) << QRectF(100, 100, -80, 60);
}

void TestEditRules::resize() {
    QFETCH(QString, handle);
    QFETCH(QRectF, orig);
    QFETCH(QPointF, delta);
    QFETCH(QRectF, expected);
    QCOMPARE(resizedRect(handle, orig, delta), expected);
}

// Covers two decisions: whether a drag is large enough to be a marquee, and which elements it then
// touches. The ids column of a row that does not select is never compared.
void TestEditRules::marquee_data() {
    QTest::addColumn<QRectF>("marquee");
    QTest::addColumn<bool>("selects");
    QTest::addColumn<QStringList>("ids");
    QTest::newRow("3 by 3 is a click") << QRectF(0, 0, 3, 3) << false << QStringList{};
    // One long side is enough to count as a drag, even though the other is below 3. The strip ends
    // at y 150 and so overlaps "a", which starts at y 100.
    QTest::newRow("2 by 150 selects what it touches") << QRectF(150, 0, 2, 150) << true << QStringList{"a"};
    // The negative size must be normalised first: the area is x 100 to 600, y 50 to 400. Connector
    // "c" joins two touched notes yet is not listed, and stroke "s" starts at y 505, below the
    // area.
    QTest::newRow("drawn backwards") << QRectF(600, 400, -500, -350) << true << QStringList{"a", "b"};
    // The marquee starts at x 300, exactly where "a" ends, so the shared area is zero. The next
    // row moves it by half a unit and "a" is selected.
    QTest::newRow("touching an edge is no overlap") << QRectF(300, 120, 50, 50) << true << QStringList{};
    QTest::newRow("overlapping by a sliver") << QRectF(299.5, 99.5, 50, 50) << true << QStringList{"a"};
    // The stroke has no x, y, w or h; its box comes from its points and runs from 505 to 600 on
    // both axes, overlapping this marquee by 5 by 5.
    QTest::newRow("stroke bounds count") << QRectF(500, 500, 10, 10) << true << QStringList{"s"};
}

void TestEditRules::marquee() {
    QFETCH(QRectF, marquee);
    QFETCH(bool, selects);
    QFETCH(QStringList, ids);
    const QJsonArray els = arr(R"([
        {"id":"a","type":"sticky","x":100,"y":100,"w":200,"h":150},
        {"id":"b","type":"sticky","x":400,"y":300,"w":100,"h":100},
        {"id":"c","type":"connector","from":"a","to":"b"},
        {"id":"s","type":"stroke","points":[[505,505],[600,600]]}])");
    QCOMPARE(marqueeSelects(marquee), selects);
    if (selects)
        QCOMPARE(idsTouchedBy(els, marquee), ids);
}

// The ids passed in come first in their given order, then the missing group mates in element
// order. A missing or empty groupId means no group, so "b" and "f" do not pull each other in.
void TestEditRules::groupMates() {
    const QJsonArray els = arr(R"([
        {"id":"a","groupId":"g1"},{"id":"b"},{"id":"c","groupId":"g1"},
        {"id":"d","groupId":"g2"},{"id":"e","groupId":"g1"},{"id":"f","groupId":""}])");
    // The parentheses round the expected list are needed because the preprocessor splits macro
    // arguments at commas inside braces.
    QCOMPARE(withGroupMates(els, {"c"}), (QStringList{"c", "a", "e"}));
    QCOMPARE(withGroupMates(els, {"b"}), QStringList{"b"});
    QCOMPARE(withGroupMates(els, {"f"}), QStringList{"f"});
    // An id that matches no element is passed through. "a" brings in "c" and "e", while "d" is
    // alone in g2 and adds nothing.
    QCOMPARE(withGroupMates(els, {"d", "a", "gone"}), (QStringList{"d", "a", "gone", "c", "e"}));
}

// The centre of an element decides whether the frame carries it: "in" has its centre at (350,
// 250), inside 400 by 300, while "out" has it at (410, 310) although its top-left corner is
// inside. Frames and connectors are left behind wherever they lie.
void TestEditRules::frameCarries() {
    const QJsonArray els = arr(R"([
        {"id":"f","type":"frame","x":0,"y":0,"w":400,"h":300},
        {"id":"in","type":"sticky","x":300,"y":200,"w":100,"h":100},
        {"id":"out","type":"sticky","x":360,"y":260,"w":100,"h":100},
        {"id":"nested","type":"frame","x":10,"y":10,"w":50,"h":50},
        {"id":"conn","type":"connector","from":"in","to":"out"},
        {"id":"stroke","type":"stroke","points":[[10,10],[30,30]]},
        {"id":"edge","type":"comment","x":383,"y":285}])");
    // "edge" is a 34 by 30 pin whose centre (400, 300) lies on the frame's corner.
    QCOMPARE(carriedBy(els, els.at(0).toObject()), (QList<int>{1, 5, 6}));
}

// Rows are shifted by (10, -5). Where the position is stored depends on the type: x and y for
// boxes, the point list for strokes, and nothing for connectors, which only name their ends.
void TestEditRules::shiftByType_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("note") << R"({"type":"sticky","x":1,"y":2})"
                          << R"({"type":"sticky","x":11,"y":-3})";
    QTest::newRow("missing position counts as 0") << R"({"type":"frame"})"
                                                  << R"({"type":"frame","x":10,"y":-5})";
    QTest::newRow("stroke moves its points") << R"({"points":[[0,0],[10,5]],"type":"stroke"})"
                                             << R"({"points":[[10,-5],[20,0]],"type":"stroke"})";
    QTest::newRow("connector stays") << R"({"from":"a","to":"b","type":"connector"})"
                                     << R"({"from":"a","to":"b","type":"connector"})";
}

void TestEditRules::shiftByType() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QCOMPARE(compact(shifted(obj(before.toUtf8().constData()), 10, -5)), after);
}

// Strokes and connectors do not snap, and neither does an element that is locked, whatever its
// type would allow.
void TestEditRules::snapAfterMove_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("snaps");
    QTest::newRow("note") << R"({"type":"sticky"})" << true;
    QTest::newRow("locked note") << R"({"type":"sticky","locked":true})" << false;
    QTest::newRow("stroke") << R"({"type":"stroke"})" << false;
    QTest::newRow("connector") << R"({"type":"connector"})" << false;
    QTest::newRow("text") << R"({"type":"text"})" << true;
}

void TestEditRules::snapAfterMove() {
    QFETCH(QString, json);
    QFETCH(bool, snaps);
    QCOMPARE(snapsAfterMove(obj(json.toUtf8().constData())), snaps);
}

void TestEditRules::minimapPoint() {
    // Content 920 by 520 framed as 1000 by 600; the 190 by 130 minimap scales it by 0.19 and
    // centres it vertically (image 190 by 114, 8 pixels above and below).
    const QRectF m(14, 656, 190, 130);
    const QRectF content(40, 40, 920, 520);
    // The frame adds 40 on each side of the content, so it starts at world (0, 0). On the minimap
    // that corner sits 8 pixels below the top, at 656 + 8 = 664.
    QCOMPARE(minimapWorldPoint(m, content, QPointF(14, 664)), QPointF(0, 0));
    // 95 / 0.19 = 500 and 57 / 0.19 = 300. The division by a scale that has no exact binary form
    // is why the result is checked within a tolerance.
    const QPointF centre = minimapWorldPoint(m, content, QPointF(14 + 95, 664 + 57));
    QVERIFY(qAbs(centre.x() - 500) < 1e-9 && qAbs(centre.y() - 300) < 1e-9);
}

// The span of both boxes is x 40 to 300 and y 10 to 250. An offset moves a box to the span's edge
// or centre, so the box already on that edge gets 0.
void TestEditRules::align_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QPointF>("noteOffset");
    QTest::addColumn<QPointF>("strokeOffset");
    // A 200 by 150 note at (100, 100) and a stroke box (40, 10, 20, 30).
    QTest::newRow("left") << "left" << QPointF(-60, 0) << QPointF(0, 0);
    QTest::newRow("right") << "right" << QPointF(0, 0) << QPointF(240, 0);
    // The middle of the span is x 170. The note's centre is at 200 and moves by -30; the stroke's
    // is at 50 and moves by 120.
    QTest::newRow("cx") << "cx" << QPointF(-30, 0) << QPointF(120, 0);
    QTest::newRow("top") << "top" << QPointF(0, -90) << QPointF(0, 0);
    QTest::newRow("bottom") << "bottom" << QPointF(0, 0) << QPointF(0, 210);
    // The middle of the span is y 130, against centres of 175 for the note and 25 for the stroke.
    QTest::newRow("cy") << "cy" << QPointF(0, -45) << QPointF(0, 105);
    QTest::newRow("unknown mode") << "diagonal" << QPointF(0, 0) << QPointF(0, 0);
}

void TestEditRules::align() {
    QFETCH(QString, mode);
    QFETCH(QPointF, noteOffset);
    QFETCH(QPointF, strokeOffset);
    const QRectF note(100, 100, 200, 150), stroke(40, 10, 20, 30);
    const Span span = spanOf({note, stroke});
    QCOMPARE(alignOffset(mode, note, span), noteOffset);
    QCOMPARE(alignOffset(mode, stroke, span), strokeOffset);
}

// The smallest and largest keys stay put and the ones between are spaced evenly. Offsets come back
// in the order of the input, so callers can pair them with the items by index.
void TestEditRules::distribute_data() {
    QTest::addColumn<QList<double>>("keys");
    QTest::addColumn<QList<double>>("offsets");
    // With fewer than three items there is nothing in between, and the result is an empty list
    // rather than a list of zeros.
    QTest::newRow("two items do nothing") << QList<double>{0, 10} << QList<double>{};
    QTest::newRow("middle moves to the midpoint") << QList<double>{0, 10, 100} << QList<double>{0, 40, 0};
    QTest::newRow("in selection order, not sorted") << QList<double>{100, 0, 10} << QList<double>{0, 0, 40};
    // Sorted, the keys are 0, 20, 30, 90, so the step is 90 / 3 = 30. Key 20 goes to 30 and key 30
    // goes to 60, giving offsets 10 and 30 in their original places.
    QTest::newRow("four items") << QList<double>{0, 90, 20, 30} << QList<double>{0, 0, 10, 30};
    QTest::newRow("equal keys keep their order") << QList<double>{5, 5, 5} << QList<double>{0, 0, 0};
}

void TestEditRules::distribute() {
    QFETCH(QList<double>, keys);
    QFETCH(QList<double>, offsets);
    QCOMPARE(distributeOffsets(keys), offsets);
}

// The flag picks the end of the array the items move to: true for the last places, false for the
// first.
void TestEditRules::reorder() {
    const QJsonArray list = arr(R"([{"id":"n1"},{"id":"n2"},{"id":"n3"}])");
    QCOMPARE(reordered(list, {"n1"}, true), arr(R"([{"id":"n2"},{"id":"n3"},{"id":"n1"}])"));
    QCOMPARE(reordered(list, {"n3"}, false), arr(R"([{"id":"n3"},{"id":"n1"},{"id":"n2"}])"));
    // The moved items keep the order they have in the list, not the order in which their ids are
    // passed: n1 still comes before n3.
    QCOMPARE(reordered(list, {"n3", "n1"}, false), arr(R"([{"id":"n1"},{"id":"n3"},{"id":"n2"}])"));
}

// Both ends of a connector must name an element of the list. "c1" goes because "b" is absent, and
// "c3" because it has no "from".
void TestEditRules::danglingConnectors() {
    const QJsonArray list = arr(R"([
        {"id":"a","type":"sticky"},{"id":"c1","type":"connector","from":"a","to":"b"},
        {"id":"c2","type":"connector","from":"a","to":"c1"},{"id":"c3","type":"connector","to":"a"}])");
    // "c2" stays although its target "c1" is dropped: ends are looked up in the list as it was
    // passed in, not in the result.
    QCOMPARE(withoutDanglingConnectors(list),
             arr(R"([{"id":"a","type":"sticky"},{"id":"c2","type":"connector","from":"a","to":"c1"}])"));
}

// Copies come back in clipboard order, which the index-based checks rely on. They get new ids and
// are moved by 16 on both axes so that they do not cover their originals.
void TestEditRules::pasteMapsIdsGroupsAndConnectors() {
    const QJsonArray clip = arr(R"([
        {"id":"a","type":"sticky","x":0,"y":0,"groupId":"g1"},
        {"id":"b","type":"sticky","x":100,"groupId":"g1"},
        {"id":"c","type":"sticky","y":5,"groupId":"g2"},
        {"id":"ab","type":"connector","from":"a","to":"b"},
        {"id":"ax","type":"connector","from":"a","to":"x"},
        {"id":"s","type":"stroke","points":[[0,0],[10,5]]}])");
    // The second argument holds the ids a connector may still point to outside the clipboard; "x"
    // is there but is not copied.
    const QJsonArray out = pasteCopies(clip, {"a", "b", "c", "ab", "ax", "s", "x"});
    // A failed QCOMPARE leaves the test function, so the at() calls below never run past the end
    // of a shorter array.
    QCOMPARE(out.size(), 6);
    const QJsonObject a = out.at(0).toObject(), b = out.at(1).toObject(), c = out.at(2).toObject();
    QSet<QString> ids;
    for (const QJsonValue& v : out)
        ids.insert(v.toObject().value("id").toString());
    // A set drops duplicates, so six entries mean six distinct ids; the next check makes sure none
    // of the old ones is reused.
    QCOMPARE(ids.size(), 6);
    QVERIFY(!ids.intersects({"a", "b", "c", "ab", "ax", "s"}));
    QCOMPARE(a.value("x").toDouble(), 16.0);
    QCOMPARE(a.value("y").toDouble(), 16.0);
    QCOMPARE(b.value("x").toDouble(), 116.0);
    // "b" has no y in the clipboard. It counts as 0 and the copy gets an explicit 16.
    QCOMPARE(b.value("y").toDouble(), 16.0);
    QCOMPARE(c.value("y").toDouble(), 21.0);
    QVERIFY(a.value("groupId").toString().startsWith('g'));
    // One new group id is made per old one: "a" and "b" stay together, "c" stays apart from them,
    // and no copy joins the group of its original.
    QCOMPARE(a.value("groupId"), b.value("groupId"));
    QVERIFY(a.value("groupId").toString() != "g1");
    QVERIFY(c.value("groupId") != a.value("groupId"));
    QVERIFY(c.value("groupId").toString() != "g2");
    const QJsonObject ab = out.at(3).toObject(), ax = out.at(4).toObject();
    // A connector between two copied elements must follow the copies, or it would tie the pasted
    // notes to the originals.
    QCOMPARE(ab.value("from"), a.value("id"));
    QCOMPARE(ab.value("to"), b.value("id"));
    QCOMPARE(ax.value("from"), a.value("id"));
    // An end that was not copied but still exists keeps its old id, so "ax" runs from the new "a"
    // to the existing "x".
    QCOMPARE(ax.value("to").toString(), QString("x"));
    // Connectors have no position of their own, so the shift must not give them one.
    QVERIFY(!ab.contains("x"));
    QCOMPARE(out.at(5).toObject().value("points").toArray(), arr("[[16,16],[26,21]]"));
}

// Here "x" is neither in the clipboard nor among the known ids, so the connector would have
// nothing to attach to and is left out.
void TestEditRules::pasteDropsConnectorToMissingEnd() {
    const QJsonArray clip = arr(R"([
        {"id":"a","type":"sticky"},{"id":"ax","type":"connector","from":"a","to":"x"}])");
    const QJsonArray out = pasteCopies(clip, {"a"});
    QCOMPARE(out.size(), 1);
    QCOMPARE(out.at(0).toObject().value("type").toString(), QString("sticky"));
}

// Style values step through a cycle, and returning to the default removes the key instead of
// storing the default value.
void TestEditRules::style_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("bold on") << "bold"
                             << R"({})"
                             << R"({"bold":true})";
    QTest::newRow("bold off removes the key") << "bold"
                                              << R"({"bold":true})"
                                              << R"({})";
    // A value that is not a boolean counts as off, so the toggle turns it on and overwrites the
    // string.
    QTest::newRow("bold of wrong type reads false") << "bold"
                                                    << R"({"bold":"yes"})"
                                                    << R"({"bold":true})";
    QTest::newRow("align from absent") << "align"
                                       << R"({})"
                                       << R"({"align":"center"})";
    QTest::newRow("align left") << "align"
                                << R"({"align":"left"})"
                                << R"({"align":"center"})";
    QTest::newRow("align center") << "align"
                                  << R"({"align":"center"})"
                                  << R"({"align":"right"})";
    QTest::newRow("align right") << "align"
                                 << R"({"align":"right"})"
                                 << R"({})";
    // An alignment outside the cycle goes back to the default, the same result as stepping on from
    // "right".
    QTest::newRow("align unknown") << "align"
                                   << R"({"align":"justify"})"
                                   << R"({})";
    // Angles are kept from 0 up to but not including 360, so 0 - 15 is stored as 345.
    QTest::newRow("rotate -15 from none") << "rot-15"
                                          << R"({})"
                                          << R"({"rot":345})";
    QTest::newRow("rotate back to 0 removes") << "rot+15"
                                              << R"({"rot":345})"
                                              << R"({})";
    // 1075 + 15 = 1090, and 1090 - 3 * 360 = 10. Taking off a single turn would not be enough.
    QTest::newRow("rotate wraps far values") << "rot+15"
                                             << R"({"rot":1075})"
                                             << R"({"rot":10})";
    QTest::newRow("opacity from absent") << "opacity"
                                         << R"({})"
                                         << R"({"opacity":0.75})";
    QTest::newRow("opacity from 1") << "opacity"
                                    << R"({"opacity":1})"
                                    << R"({"opacity":0.75})";
    QTest::newRow("opacity from 0.75") << "opacity"
                                       << R"({"opacity":0.75})"
                                       << R"({"opacity":0.5})";
    // An in-between value does not simply drop to the next quarter below: 0.6 gives 0.25, not 0.5.
    QTest::newRow("opacity from 0.6") << "opacity"
                                      << R"({"opacity":0.6})"
                                      << R"({"opacity":0.25})";
    QTest::newRow("opacity from 0.2") << "opacity"
                                      << R"({"opacity":0.2})"
                                      << R"({})";
    QTest::newRow("dash on") << "dash"
                             << R"({})"
                             << R"({"dash":true})";
    QTest::newRow("dash off") << "dash"
                              << R"({"dash":true})"
                              << R"({})";
    // A missing width steps to 4 exactly as a stored 2 does, so absent behaves as 2.
    QTest::newRow("stroke from default") << "sw"
                                         << R"({})"
                                         << R"({"sw":4})";
    QTest::newRow("stroke 2") << "sw"
                              << R"({"sw":2})"
                              << R"({"sw":4})";
    QTest::newRow("stroke 4") << "sw"
                              << R"({"sw":4})"
                              << R"({"sw":6})";
    // Widths past the largest step wrap to 1, and from 1 the key is removed, which closes the
    // cycle.
    QTest::newRow("stroke 7") << "sw"
                              << R"({"sw":7})"
                              << R"({"sw":1})";
    QTest::newRow("stroke 1") << "sw"
                              << R"({"sw":1})"
                              << R"({})";
}

// The command column picks the function under test. Flags pass the command on as the JSON key to
// toggle; commands not named in the chain, here only "sw", reach the stroke function.
void TestEditRules::style() {
    QFETCH(QString, command);
    QFETCH(QString, before);
    QFETCH(QString, after);
    const QJsonObject el = obj(before.toUtf8().constData());
    QJsonObject out;
    if (command == "bold" || command == "dash")
        out = withFlagToggled(el, command);
    else if (command == "align")
        out = withNextAlign(el);
    else if (command == "rot-15")
        out = withRotation(el, -15);
    else if (command == "rot+15")
        out = withRotation(el, 15);
    else if (command == "opacity")
        out = withNextOpacity(el);
    else
        out = withNextStroke(el);
    QCOMPARE(compact(out), after);
}

// The grid is rebuilt to the new size: added cells are empty strings, cut cells lose their text,
// and neither count falls below one.
void TestEditRules::tableSize_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("dRows");
    QTest::addColumn<int>("dCols");
    QTest::addColumn<QString>("after");
    QTest::newRow("add a row") << R"({"rows":1,"cols":2,"cells":[["a","b"]]})" << 1 << 0
                               << R"({"cells":[["a","b"],["",""]],"cols":2,"rows":2})";
    QTest::newRow("drop a column with its text") << R"({"rows":1,"cols":2,"cells":[["a","b"]]})" << 0 << -1
                                                 << R"({"cells":[["a"]],"cols":1,"rows":1})";
    QTest::newRow("one column stays one")
        << R"({"rows":1,"cols":1,"cells":[["a"]]})" << 0 << -1 << R"({"cells":[["a"]],"cols":1,"rows":1})";
    // Zero rows count as one before the change is added, giving two. The missing cells array is
    // filled in to match.
    QTest::newRow("rows zero reads as one")
        << R"({"rows":0,"cols":1})" << 1 << 0 << R"({"cells":[[""],[""]],"cols":1,"rows":2})";
}

void TestEditRules::tableSize() {
    QFETCH(QString, before);
    QFETCH(int, dRows);
    QFETCH(int, dCols);
    QFETCH(QString, after);
    QCOMPARE(compact(withTableSize(obj(before.toUtf8().constData()), dRows, dCols)), after);
}

// A new voter is added at the end, and voting again takes the name out.
void TestEditRules::votes() {
    const QJsonObject none = obj(R"({"id":"a"})");
    const QJsonObject one = withVoteToggled(none, "Ann");
    QCOMPARE(one.value("voters").toArray(), arr(R"(["Ann"])"));
    QCOMPARE(withVoteToggled(one, "Bob").value("voters").toArray(), arr(R"(["Ann","Bob"])"));
    const QJsonObject back = withVoteToggled(one, "Ann");
    // Taking back the last vote leaves an empty array; unlike the style keys, "voters" is not
    // removed.
    QVERIFY(back.contains("voters"));
    QCOMPARE(back.value("voters").toArray(), QJsonArray());
    // With a name stored twice, one toggle removes only the first entry.
    QCOMPARE(withVoteToggled(obj(R"({"voters":["Ann","Bob","Ann"]})"), "Ann").value("voters").toArray(),
             arr(R"(["Bob","Ann"])"));
}

// The point is given as x then y, the expected cell as row then column. A 240 by 120 table with
// three rows and columns has cells of 80 by 40, so (100, 50) falls in row 1, column 1.
void TestEditRules::tableCell_data() {
    QTest::addColumn<QString>("table");
    QTest::addColumn<QPointF>("p");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("col");
    const QString t = R"({"x":0,"y":0,"w":240,"h":120,"rows":3,"cols":3})";
    QTest::newRow("middle cell") << t << QPointF(100, 50) << 1 << 1;
    QTest::newRow("last cell at the far corner") << t << QPointF(239, 119) << 2 << 2;
    // Points outside the table are clamped to the nearest row and column, so the result is an
    // existing cell.
    QTest::newRow("outside the top-left edge") << t << QPointF(-4, -4) << 0 << 0;
    QTest::newRow("outside the bottom-right edge") << t << QPointF(245, 125) << 2 << 2;
    // A table without counts has one column: the same point falls in column 1 in the next row,
    // where cols is 2.
    QTest::newRow("defaults of a bare table") << R"({})" << QPointF(200, 100) << 0 << 0;
    QTest::newRow("rows zero reads as one") << R"({"rows":0,"cols":2})" << QPointF(200, 100) << 0 << 1;
    // The cell size is zero here, so the position cannot be found by plain division; the first
    // cell is the expected answer.
    QTest::newRow("zero-sized table") << R"({"w":0,"h":0,"rows":3,"cols":3})" << QPointF(0, 0) << 0 << 0;
}

void TestEditRules::tableCell() {
    QFETCH(QString, table);
    QFETCH(QPointF, p);
    QFETCH(int, row);
    QFETCH(int, col);
    const Cell cell = tableCellAt(obj(table.toUtf8().constData()), p);
    QCOMPARE(cell.row, row);
    QCOMPARE(cell.col, col);
}

// Row and column matter only for the "cells" key; the text and name rows pass 0 for both.
void TestEditRules::editedText_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("col");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("after");
    QTest::newRow("sticky text, other keys kept") << R"({"type":"sticky","color":"#fff","text":"a"})"
                                                  << "text" << 0 << 0 << "b"
                                                  << R"({"type":"sticky","color":"#fff","text":"b"})";
    QTest::newRow("sticky keeps an empty text") << R"({"type":"sticky","text":"a"})"
                                                << "text" << 0 << 0 << ""
                                                << R"({"type":"sticky","text":""})";
    // A shape loses its "text" key when the text is emptied, whereas a sticky keeps an empty
    // string.
    QTest::newRow("shape drops an empty text") << R"({"type":"shape","text":"a","fill":"#000"})"
                                               << "text" << 0 << 0 << ""
                                               << R"({"type":"shape","fill":"#000"})";
    QTest::newRow("frame name") << R"({"type":"frame","name":"Frame 1"})"
                                << "name" << 0 << 0 << "Intro"
                                << R"({"type":"frame","name":"Intro"})";
    // The grid is first filled up to 2 by 2 with empty strings, because the row and column being
    // written do not exist yet.
    QTest::newRow("cell of a ragged grid")
        << R"({"type":"table","rows":2,"cols":2,"cells":[["a"]]})"
        << "cells" << 1 << 1 << "x"
        << R"({"type":"table","rows":2,"cols":2,"cells":[["a",""],["","x"]]})";
    // The table may have shrunk since the cell was chosen. Row 2 of a one-row table is ignored and
    // the element comes back unchanged, not enlarged.
    QTest::newRow("cell the table no longer has") << R"({"type":"table","rows":1,"cols":1,"cells":[["a"]]})"
                                                  << "cells" << 2 << 0 << "x"
                                                  << R"({"type":"table","rows":1,"cols":1,"cells":[["a"]]})";
}

void TestEditRules::editedText() {
    QFETCH(QString, before);
    QFETCH(QString, key);
    QFETCH(int, row);
    QFETCH(int, col);
    QFETCH(QString, text);
    QFETCH(QString, after);
    // Both sides are parsed objects, so the key order in the expected strings does not matter
    // here.
    QCOMPARE(withEditedText(obj(before), key, {row, col}, text), obj(after));
}

// Small drags do not count, and lines have a lower limit than other shapes: 2 by 2.5 is enough for
// a line, while 3 by 3 is too small for a rect.
void TestEditRules::shapeDrag_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QPointF>("end");
    QTest::addColumn<bool>("counts");
    QTest::addColumn<QRectF>("rect");
    const QPointF start(100, 100);
    QTest::newRow("rect dragged up-left is normalised")
        << "rect" << QPointF(40, 160) << true << QRectF(40, 100, 60, 60);
    // For the same drag a rect becomes a positive box at (40, 100), but a line stays at its start
    // with width -60, since the sign holds its direction.
    QTest::newRow("line keeps its signed size")
        << "line" << QPointF(40, 160) << true << QRectF(100, 100, -60, 60);
    QTest::newRow("rect 3 by 3 is too small") << "rect" << QPointF(103, 103) << false << QRectF();
    QTest::newRow("rect 3 by 3.5 counts")
        << "rect" << QPointF(103, 103.5) << true << QRectF(100, 100, 3, 3.5);
    QTest::newRow("line 2 by 2 is too small") << "line" << QPointF(102, 102) << false << QRectF();
    QTest::newRow("line 2 by 2.5 counts")
        << "line" << QPointF(102, 102.5) << true << QRectF(100, 100, 2, 2.5);
    // Zero width is accepted because the height of 10 is enough alone. The drag goes upward, so
    // the box starts at y 90.
    QTest::newRow("star tall and thin") << "star" << QPointF(100, 90) << true << QRectF(100, 90, 0, 10);
}

void TestEditRules::shapeDrag() {
    QFETCH(QString, kind);
    QFETCH(QPointF, end);
    QFETCH(bool, counts);
    QFETCH(QRectF, rect);
    const QPointF start(100, 100);
    QCOMPARE(shapeDragCounts(kind, start, end), counts);
    if (counts)
        QCOMPARE(shapeRect(kind, start, end), rect);
}

// The same drag is judged twice. A frame needs both sides above 8, while a table is always given a
// rectangle: 240 by 120 for a click, otherwise the dragged one enlarged to at least 90 by 48.
void TestEditRules::frameAndTableDrag_data() {
    QTest::addColumn<QPointF>("end");
    QTest::addColumn<bool>("frameCounts");
    QTest::addColumn<QRectF>("table");
    QTest::newRow("click") << QPointF(50, 50) << false << QRectF(50, 50, 240, 120);
    QTest::newRow("100 by 8") << QPointF(150, 58) << false << QRectF(50, 50, 100, 48);
    // Large enough for a frame, yet still a click for a table, which therefore gets its default
    // size.
    QTest::newRow("9 by 9") << QPointF(59, 59) << true << QRectF(50, 50, 240, 120);
    // The corners are put in order first, giving (0, 30) with 50 by 20. The minimum then extends
    // it right and down from that top-left corner.
    QTest::newRow("50 by 20 up-left") << QPointF(0, 30) << true << QRectF(0, 30, 90, 48);
    QTest::newRow("300 by 200") << QPointF(350, 250) << true << QRectF(50, 50, 300, 200);
    QTest::newRow("10 by 0 is a drag for tables") << QPointF(60, 50) << false << QRectF(50, 50, 90, 48);
}

void TestEditRules::frameAndTableDrag() {
    QFETCH(QPointF, end);
    QFETCH(bool, frameCounts);
    QFETCH(QRectF, table);
    const QPointF start(50, 50);
    QCOMPARE(frameDragCounts(start, end), frameCounts);
    QCOMPARE(tableRect(start, end), table);
}

void TestEditRules::strokeRounding() {
    // Coordinates are stored as whole numbers, with halves rounded away from zero: 20.5 becomes 21
    // and -2.5 becomes -3.
    QCOMPARE(strokePoints({QPointF(10.4, 20.5), QPointF(30.6, -2.5)}), arr("[[10,21],[31,-3]]"));
}

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc include
// must follow the class, because Q_OBJECT is used in a source file and its generated code needs
// the full definition.
QTEST_GUILESS_MAIN(TestEditRules)
#include "tst_edit_rules.moc"
