/*
 * Checks the rules of the board element model, from ids and bounding rectangles to table cells and
 * palettes. Most of the checks are table-driven: Qt Test calls the slot ending in _data to fill a
 * table, then runs the slot of the same name once per row, where QFETCH reads the columns by name.
 * The JSON sits in the rows as raw text and is parsed just before the call under test. The slots
 * share no state, so they can run singly or in another order.
 */
#include "model/element.h"

#include "support/jsonliterals.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

class TestElement : public QObject {
    Q_OBJECT
private slots:
    void idsAreTenLowercaseHexDigits();
    void bounds_data();
    void bounds();
    void colours_data();
    void colours();
    void cells_data();
    void cells();
    void votes_data();
    void votes();
    void integerKeys_data();
    void integerKeys();
    void idMapLaterElementWins();
    void contentBounds();
    void palettes();
};

// The anchors make the pattern cover the whole id, so nine or eleven digits fail as well as
// capitals. The set keeps its size of 200 only if no two ids were equal.
void TestElement::idsAreTenLowercaseHexDigits() {
    const QRegularExpression idPattern("^[0-9a-f]{10}$");
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString id = uid();
        QVERIFY2(idPattern.match(id).hasMatch(), qPrintable(id));
        seen.insert(id);
    }
    QCOMPARE(seen.size(), 200);
    // A group id is the letter g and ten digits, hence 11 characters; mid(1) drops the letter so
    // the same pattern can check the rest.
    const QString g = groupUid();
    QCOMPARE(g.size(), 11);
    QVERIFY(g.startsWith('g'));
    QVERIFY(idPattern.match(g.mid(1)).hasMatch());
}

void TestElement::bounds_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QRectF>("expected");
    QTest::newRow("stroke without points") << R"({"type":"stroke"})" << QRectF(0, 0, 0, 0);
    QTest::newRow("stroke with one point") << R"({"type":"stroke","points":[[7,9]]})" << QRectF(7, 9, 0, 0);
    // x runs from -5 to 30 and y from 2 to 40, which gives the corner (-5, 2) and a size of 35 by
    // 38.
    QTest::newRow("stroke spans its points")
        << R"({"type":"stroke","points":[[10,40],[-5,2],[30,20]]})" << QRectF(-5, 2, 35, 38);
    // The top lies one size above y, 200 - 22 = 178, and the height is the size plus 8. The next
    // row gives -18 and 26 by the same rule, so a missing size counts as 18.
    QTest::newRow("text size 22 ignores its text")
        << R"({"type":"text","x":100,"y":200,"size":22,"text":"a very long line of text"})"
        << QRectF(100, 178, 220, 30);
    QTest::newRow("text default size") << R"({"type":"text","x":0,"y":0})" << QRectF(0, -18, 220, 26);
    QTest::newRow("comment is a fixed pin") << R"({"type":"comment","x":5,"y":6})" << QRectF(5, 6, 34, 30);
    // x and y are the centre, so half the default size of 30 comes off both: 100 - 15 = 85.
    QTest::newRow("stamp is centred") << R"({"type":"stamp","x":100,"y":100})" << QRectF(85, 85, 30, 30);
    QTest::newRow("stamp size 40") << R"({"type":"stamp","x":0,"y":0,"size":40})" << QRectF(-20, -20, 40, 40);
    QTest::newRow("table defaults") << R"({"type":"table","x":1,"y":2})" << QRectF(1, 2, 240, 120);
    // A table keeps a negative width as given, while the shape in the next row is flipped to a
    // positive size: 100 - 50 = 50 and 100 - 20 = 80. One shared rule for both types would break
    // one of these rows.
    QTest::newRow("table is not normalised")
        << R"({"type":"table","x":10,"y":10,"w":-50,"h":20})" << QRectF(10, 10, -50, 20);
    QTest::newRow("shape with negative size is normalised")
        << R"({"type":"shape","x":100,"y":100,"w":-50,"h":-20})" << QRectF(50, 80, 50, 20);
    QTest::newRow("sticky without size has zero size")
        << R"({"type":"sticky","x":3,"y":4})" << QRectF(3, 4, 0, 0);
    QTest::newRow("connector has no rectangle")
        << R"({"type":"connector","from":"a","to":"b"})" << QRectF(0, 0, 0, 0);
    QTest::newRow("unknown type uses the rectangle rule")
        << R"({"type":"blob","x":1,"y":1,"w":2,"h":3})" << QRectF(1, 1, 2, 3);
    // The string, the null and the boolean are not converted, so w is the one value that survives.
    QTest::newRow("strings where numbers belong read as zero")
        << R"({"type":"frame","x":"12","y":null,"w":100,"h":true})" << QRectF(0, 0, 100, 0);
}

void TestElement::bounds() {
    QFETCH(QString, json);
    QFETCH(QRectF, expected);
    // The bytes from toUtf8 live until the end of this statement, long enough for obj to read
    // them. Keeping the pointer in a variable for a later line would leave it dangling.
    QCOMPARE(elBounds(obj(json.toUtf8().constData())), expected);
}

void TestElement::colours_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("expected");
    const QColor fallback(Qt::black);
    QTest::newRow("six digits") << "#2563eb" << QColor(0x25, 0x63, 0xeb);
    QTest::newRow("three digits") << "#f00" << QColor(255, 0, 0);
    // Qt reads eight digits with the alpha first, unlike CSS: 80 is the alpha 128 and ff0000 the
    // red.
    QTest::newRow("eight digits carry alpha") << "#80ff0000" << QColor(255, 0, 0, 128);
    QTest::newRow("svg keyword") << "steelblue" << QColor(70, 130, 180);
    QTest::newRow("transparent") << "transparent" << QColor(Qt::transparent);
    QTest::newRow("empty falls back") << "" << fallback;
    QTest::newRow("unknown word falls back") << "notacolour" << fallback;
    QTest::newRow("five digits fall back") << "#12345" << fallback;
    QTest::newRow("markup falls back") << "\"><script>" << fallback;
}

void TestElement::colours() {
    QFETCH(QString, text);
    QFETCH(QColor, expected);
    // Compares packed values, because QColor equality also looks at the colour spec and the 16-bit
    // channels. The black passed here has to match the fallback in colours_data.
    QCOMPARE(col(text, Qt::black).rgba(), expected.rgba());
}

void TestElement::cells_data() {
    QTest::addColumn<QString>("cells");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("cols");
    QTest::addColumn<QString>("expected");
    // The first row gains one empty cell; the 5 is not an array and turns into a whole row of
    // empty cells.
    QTest::newRow("short rows and non-strings are padded")
        << R"([["a"], 5])" << 2 << 2 << R"([["a",""],["",""]])";
    QTest::newRow("extra rows and columns are dropped")
        << R"([["a","b","c"],["d","e","f"],["g"]])" << 1 << 2 << R"([["a","b"]])";
    QTest::newRow("fresh three by three") << "[]" << 3 << 3 << R"([["","",""],["","",""],["","",""]])";
    QTest::newRow("no rows") << R"([["a"]])" << 0 << 3 << "[]";
    QTest::newRow("negative rows") << R"([["a"]])" << -2 << 3 << "[]";
}

void TestElement::cells() {
    QFETCH(QString, cells);
    QFETCH(int, rows);
    QFETCH(int, cols);
    QFETCH(QString, expected);
    const QJsonArray in = QJsonDocument::fromJson(cells.toUtf8()).array();
    const QJsonArray out = normalizeCells(in, rows, cols);
    // Comparing the JSON text checks the cell types too, as a null would print differently from an
    // empty string.
    QCOMPARE(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact)), expected);
}

void TestElement::votes_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<int>("expected");
    // The length of the array decides, so two names give 2 although votes says 7. An empty array
    // in the next row still wins, with 0.
    QTest::newRow("voters win over votes") << R"({"voters":["Ann","Bo"],"votes":7})" << 2;
    QTest::newRow("empty voters array") << R"({"voters":[],"votes":7})" << 0;
    QTest::newRow("votes without voters") << R"({"votes":4})" << 4;
    // Truncation and rounding half to even would both give 2 here.
    QTest::newRow("half rounds away from zero") << R"({"votes":2.5})" << 3;
    QTest::newRow("negative counts zero") << R"({"votes":-4})" << 0;
    QTest::newRow("voters not an array falls to votes") << R"({"voters":"Ann","votes":1})" << 1;
    QTest::newRow("nothing") << R"({})" << 0;
}

void TestElement::votes() {
    QFETCH(QString, json);
    QFETCH(int, expected);
    QCOMPARE(voteCount(obj(json.toUtf8().constData())), expected);
}

void TestElement::integerKeys_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<int>("expected");
    QTest::newRow("whole number") << R"({"rows":4})" << 4;
    QTest::newRow("zero counts as one") << R"({"rows":0})" << 1;
    QTest::newRow("fraction counts as one") << R"({"rows":2.5})" << 1;
    QTest::newRow("string counts as one") << R"({"rows":"3"})" << 1;
    QTest::newRow("absent counts as one") << R"({})" << 1;
    QTest::newRow("huge grid is capped") << R"({"rows":1e9})" << 1000;
}

void TestElement::integerKeys() {
    QFETCH(QString, json);
    QFETCH(int, expected);
    // The fraction is not rounded to 2 or 3 and the string is not parsed; both give the 1 passed
    // as the last argument.
    QCOMPARE(countOr(obj(json.toUtf8().constData()), "rows", 1), expected);
}

void TestElement::idMapLaterElementWins() {
    QJsonArray list;
    list.append(obj(R"({"id":"a","type":"sticky","x":1})"));
    list.append(obj(R"({"id":"b","type":"sticky"})"));
    list.append(obj(R"({"id":"a","type":"sticky","x":2})"));
    const auto map = buildIdMap(list);
    QCOMPARE(map.size(), 2);
    QCOMPARE(map.value("a").value("x").toInt(), 2);
}

void TestElement::contentBounds() {
    QCOMPARE(contentBoundsOf(QJsonArray()), QRectF(0, 0, 800, 600));
    QJsonArray list;
    list.append(obj(R"({"type":"sticky","x":2500,"y":100,"w":200,"h":150})"));
    list.append(obj(R"({"type":"connector","from":"a","to":"b"})"));
    list.append(obj(R"({"type":"shape","x":0,"y":0,"w":0,"h":0})"));
    // The connector and the zero-sized shape must not count: taking in their origin would pull the
    // left edge from 2500 to 0.
    QCOMPARE(contentBoundsOf(list), QRectF(2500, 100, 200, 150));
    list.append(obj(R"({"type":"stamp","x":100,"y":50})"));
    // The stamp covers 85 to 115 across and 35 to 65 down, and the sticky ends at 2700 and 250.
    // The union is 2700 - 85 = 2615 wide and 250 - 35 = 215 high.
    QCOMPARE(contentBoundsOf(list), QRectF(85, 35, 2615, 215));
}

void TestElement::palettes() {
    // Sizes and a few entries are pinned, so changing the number of colours or stamps needs a
    // matching edit here.
    QCOMPARE(kPen.size(), 8);
    QCOMPARE(kPen.first(), QString("#111827"));
    QCOMPARE(kStickyPalette.size(), 6);
    QCOMPARE(kStamps.size(), 8);
    QCOMPARE(kStamps.at(1), QString::fromUtf8("\xE2\x9D\xA4\xEF\xB8\x8F"));
    QCOMPARE(kAccent, QColor("#0EA5A4"));
}

// The moc include below is needed because the Q_OBJECT class is defined in a source file and not
// in a header.
QTEST_GUILESS_MAIN(TestElement)
#include "tst_element.moc"
