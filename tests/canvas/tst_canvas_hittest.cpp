/*
 * Checks what the canvas answers about a point or a selection: the element, connector or resize
 * handle found there, the route a connector takes, and which single element a selection stands
 * for. Tests that need a board assign elementList, call elementsChanged, and set selectedIds or
 * zoom directly before they ask, without showing the widget. Element and connector hits are
 * indexes into that list, with -1 for a miss, and a later element lies above an earlier one.
 * Handles and ids come back as strings, empty when there is none.
 */
#include "canvas/boardcanvas.h"

#include "support/jsonliterals.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// The box centres are (50, 50) and (350, 50), with a gap from x = 100 to 300. Several tests append
// a connector by replacing the closing "}]" or move b by replacing its coordinates, so that text
// must stay exactly as written and occur once.
const char* const kTwoBoxes = R"([
    {"id":"a","type":"sticky","x":0,"y":0,"w":100,"h":100},
    {"id":"b","type":"sticky","x":300,"y":0,"w":100,"h":100}])";

} // namespace

// A list index in an expected result counts from 0, so a connector appended to the two boxes is
// index 2.
class TestCanvasHitTest : public QObject {
    Q_OBJECT
private slots:
    void emptyBoard();
    void hitTest_data();
    void hitTest();
    void hitConnector_data();
    void hitConnector();
    void connectorPoly_data();
    void connectorPoly();
    void connectorPolyKeepsListWhenAnEndIsMissing();
    void handleHit_data();
    void handleHit();
    void singleSelection_data();
    void singleSelection();
    void resizable_data();
    void resizable();
};

// The list is left empty and elementsChanged is not called, so the queries have to work on a
// freshly built canvas too.
void TestCanvasHitTest::emptyBoard() {
    BoardCanvas c;
    QCOMPARE(c.hitTest(QPointF(0, 0)), -1);
    QCOMPARE(c.hitConnector(QPointF(0, 0)), -1);
    QVERIFY(c.handleHit(QPointF(0, 0)).isEmpty());
    QVERIFY(c.singleResizableId().isEmpty());
    QVERIFY(c.singleSelectedTextId().isEmpty());
    QVERIFY(c.singleSelectedShapeId().isEmpty());
    QVERIFY(c.singleSelectedTableId().isEmpty());
}

void TestCanvasHitTest::hitTest_data() {
    QTest::addColumn<QString>("board");
    QTest::addColumn<QPointF>("p");
    QTest::addColumn<int>("index");
    const QString sticky = R"([{"id":"s","type":"sticky","x":100,"y":100,"w":200,"h":150}])";
    // Boxes are hit up to 6 units outside, edge included: 100 - 6 = 94.
    QTest::newRow("margin corner, edge included") << sticky << QPointF(94, 94) << 0;
    QTest::newRow("just past the margin") << sticky << QPointF(93.9, 100) << -1;
    const QString overlap = R"([{"id":"a","type":"sticky","x":0,"y":0,"w":100,"h":100},
                                {"id":"b","type":"shape","kind":"rect","x":50,"y":50,"w":100,"h":100}])";
    // (75, 75) lies in both boxes, so the search has to prefer the higher index.
    QTest::newRow("overlap: later element wins") << overlap << QPointF(75, 75) << 1;
    QTest::newRow("overlap: only the lower one") << overlap << QPointF(10, 10) << 0;
    // A stroke is hit near its points and not along the lines between them, so (50, 0) misses
    // although it lies on the drawn line. Near (0, 0) the sum 6 + 5.9 is below 12, while 6 + 6 is
    // not.
    const QString stroke = R"([{"id":"p","type":"stroke","points":[[0,0],[100,0]]}])";
    QTest::newRow("stroke between its points misses") << stroke << QPointF(50, 0) << -1;
    QTest::newRow("stroke near a point") << stroke << QPointF(6, 5.9) << 0;
    QTest::newRow("stroke on the Manhattan edge misses") << stroke << QPointF(6, 6) << -1;
    const QString connectorOnTop =
        QString(kTwoBoxes).replace("}]", R"(},{"id":"c","type":"connector","from":"a","to":"b"}])");
    // The point is on the connector's line in the gap between the boxes; connectors are found by
    // hitConnector alone.
    QTest::newRow("connectors are skipped") << connectorOnTop << QPointF(200, 50) << -1;
    QTest::newRow("box under a connector") << connectorOnTop << QPointF(50, 50) << 0;
    // The lock does not hide an element from the search, so a caller that must spare locked
    // elements has to check for itself.
    QTest::newRow("locked elements are hit too")
        << R"([{"id":"l","type":"sticky","x":0,"y":0,"w":10,"h":10,"locked":true}])" << QPointF(5, 5) << 0;
    // The text's x range is 0 to 220. The point is 10 above the stored y of 100, more than the
    // margin of 6, so the bounds must reach above that y.
    QTest::newRow("text uses its 220-wide bounds")
        << R"([{"id":"t","type":"text","x":0,"y":100,"size":20,"text":"x"}])" << QPointF(215, 90) << 0;
    // Normalised, the table covers (100, 150) to (200, 200), which contains the point.
    QTest::newRow("table with negative size")
        << R"([{"id":"t","type":"table","x":200,"y":200,"w":-100,"h":-50}])" << QPointF(150, 170) << 0;
}

void TestCanvasHitTest::hitTest() {
    QFETCH(QString, board);
    QFETCH(QPointF, p);
    QFETCH(int, index);
    BoardCanvas c;
    c.elementList = arr(board);
    // Assigning the field tells the canvas nothing, so it is told here that the elements were
    // replaced before it is queried.
    c.elementsChanged();
    QCOMPARE(c.hitTest(p), index);
}

void TestCanvasHitTest::hitConnector_data() {
    QTest::addColumn<QString>("board");
    QTest::addColumn<QPointF>("p");
    QTest::addColumn<int>("index");
    // Two zero-size stickies put the straight route exactly on (0, 0) to (100, 0).
    const QString line = R"([{"id":"a","type":"sticky","x":0,"y":0},{"id":"b","type":"sticky","x":100,"y":0},
                             {"id":"c","type":"connector","from":"a","to":"b"}])";
    QTest::newRow("just inside 10") << line << QPointF(50, 9.9) << 2;
    // The distance must be below 10, unlike the box margin, whose edge counts as a hit.
    QTest::newRow("exactly 10 misses") << line << QPointF(50, 10) << -1;
    // The point lies past the end of the line, but the distance to that end is still below 10.
    QTest::newRow("beyond the end point") << line << QPointF(-5, 0) << 2;
    // The second connector runs the same way in reverse, so both are equally close and the list
    // order decides.
    const QString twoConnectors = QString(line).replace(
        "}]", R"(},{"id":"d","type":"connector","from":"b","to":"a","color":"#ff0000"}])");
    QTest::newRow("topmost connector wins") << twoConnectors << QPointF(50, 0) << 3;
    // The connector names an element that is not on the board, so it has no route, and even a
    // point on its remaining end finds nothing.
    const QString deleted = R"([{"id":"a","type":"sticky","x":0,"y":0},
                                {"id":"c","type":"connector","from":"a","to":"gone"}])";
    QTest::newRow("missing end is never found") << deleted << QPointF(0, 0) << -1;
    // With b moved down to y = 200, the route has its vertical run at x = 200, from about 83.3 to
    // 216.7.
    const QString elbow = QString(kTwoBoxes)
                              .replace(R"("x":300,"y":0)", R"("x":300,"y":200)")
                              .replace("}]", R"(},{"id":"c","type":"connector","from":"a","to":"b",
                                              "route":"orthogonal"}])");
    // 5 units to the right of the vertical run.
    QTest::newRow("elbow's vertical run") << elbow << QPointF(205, 150) << 2;
    // About 16.7 below the first horizontal run and 40 left of the vertical one, so out of reach
    // of both.
    QTest::newRow("elbow: straight diagonal misses") << elbow << QPointF(160, 100) << -1;
}

void TestCanvasHitTest::hitConnector() {
    QFETCH(QString, board);
    QFETCH(QPointF, p);
    QFETCH(int, index);
    BoardCanvas c;
    c.elementList = arr(board);
    c.elementsChanged();
    QCOMPARE(c.hitConnector(p), index);
}

void TestCanvasHitTest::connectorPoly_data() {
    QTest::addColumn<QString>("board");
    QTest::addColumn<QList<QPointF>>("route");
    // The centres are 300 apart across and 200 down. A line from a's centre reaches the side 50
    // units away after falling 50 * 200 / 300 = 100 / 3.
    const double third = 100.0 / 3;
    QTest::newRow("straight between two boxes")
        << QString(kTwoBoxes).replace("}]", R"(},{"id":"c","type":"connector","from":"a","to":"b"}])")
        << QList<QPointF>{QPointF(100, 50), QPointF(300, 50)};
    // The elbow leaves a and enters b where the straight line would cross their sides, and turns
    // at x = 200, halfway between 100 and 300.
    QTest::newRow("elbow")
        << QString(kTwoBoxes)
               .replace(R"("x":300,"y":0)", R"("x":300,"y":200)")
               .replace("}]", R"(},{"id":"c","type":"connector","from":"a","to":"b","route":"orthogonal"}])")
        << QList<QPointF>{QPointF(100, 50 + third), QPointF(200, 50 + third), QPointF(200, 250 - third),
                          QPointF(300, 250 - third)};
    // Both centres are (50, 50), so there is no direction in which to look for a side. The route
    // still has two points, which spares callers a special case.
    QTest::newRow("same centre gives a zero-length route")
        << R"([{"id":"a","type":"sticky","x":0,"y":0,"w":100,"h":100},
              {"id":"b","type":"shape","x":25,"y":25,"w":50,"h":50},
              {"id":"c","type":"connector","from":"a","to":"b"}])"
        << QList<QPointF>{QPointF(50, 50), QPointF(50, 50)};
    // The second a has its centre at (50, 550); had it been used, the route would not run level at
    // y = 50.
    QTest::newRow("first element with a shared id is used")
        << R"([{"id":"a","type":"sticky","x":0,"y":0,"w":100,"h":100},
              {"id":"b","type":"sticky","x":300,"y":0,"w":100,"h":100},
              {"id":"a","type":"sticky","x":0,"y":500,"w":100,"h":100},
              {"id":"c","type":"connector","from":"a","to":"b"}])"
        << QList<QPointF>{QPointF(100, 50), QPointF(300, 50)};
    // From (0, 0) to the centre (350, 50) the line falls 1 in 7. A half-width of 1 therefore gives
    // (1, 1/7), and at b, 50 units before the centre, y is 50 - 50/7.
    QTest::newRow("zero-width end uses a half-width of 1")
        << R"([{"id":"a","type":"sticky","x":0,"y":0},
              {"id":"b","type":"sticky","x":300,"y":0,"w":100,"h":100},
              {"id":"c","type":"connector","from":"a","to":"b"}])"
        << QList<QPointF>{QPointF(1, 1.0 / 7), QPointF(300, 50 - 50.0 / 7)};
}

void TestCanvasHitTest::connectorPoly() {
    QFETCH(QString, board);
    QFETCH(QList<QPointF>, route);
    BoardCanvas c;
    c.elementList = arr(board);
    c.elementsChanged();
    // The list starts with a stray point, so the size check below fails if the route is appended
    // instead of replacing what was there.
    QList<QPointF> out{QPointF(9, 9)};
    QVERIFY(c.connectorPoly(c.byId("c"), out));
    // Comes before the loop, which indexes out by the expected size.
    QCOMPARE(out.size(), route.size());
    for (int i = 0; i < route.size(); ++i) {
        QVERIFY2(qAbs(out.at(i).x() - route.at(i).x()) < 1e-9 && qAbs(out.at(i).y() - route.at(i).y()) < 1e-9,
                 qPrintable(QString("vertex %1: %2, %3").arg(i).arg(out.at(i).x()).arg(out.at(i).y())));
    }
}

void TestCanvasHitTest::connectorPolyKeepsListWhenAnEndIsMissing() {
    BoardCanvas c;
    // One element has an empty id on purpose. A connector whose "to" is absent or empty must count
    // as incomplete and not attach to that element.
    c.elementList = arr(R"([{"id":"a","type":"sticky","x":0,"y":0,"w":10,"h":10},
                            {"id":"","type":"sticky","x":50,"y":0,"w":10,"h":10}])");
    c.elementsChanged();
    const QList<QPointF> before{QPointF(1, 2), QPointF(3, 4)};
    for (const char* json :
         {R"({"type":"connector","from":"a","to":"gone"})", R"({"type":"connector","from":"gone","to":"a"})",
          R"({"type":"connector","from":"a"})", R"({"type":"connector","from":"a","to":""})"}) {
        // A fresh copy for each case, so that a list changed by one does not affect the next.
        QList<QPointF> out = before;
        // On failure the JSON text itself is the message, which tells the cases apart.
        QVERIFY2(!c.connectorPoly(QJsonDocument::fromJson(json).object(), out), json);
        QCOMPARE(out, before);
    }
}

// Handles show for a single selected element that can be resized. They keep 9 screen pixels, so in
// world units their side is 9 divided by the zoom.
void TestCanvasHitTest::handleHit_data() {
    QTest::addColumn<QString>("board");
    QTest::addColumn<QStringList>("selection");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QPointF>("p");
    QTest::addColumn<QString>("handle");
    const QString board = R"([{"id":"s","type":"sticky","x":100,"y":100,"w":200,"h":150},
                              {"id":"t","type":"sticky","x":500,"y":100,"w":200,"h":150},
                              {"id":"l","type":"sticky","x":100,"y":400,"w":200,"h":150,"locked":true},
                              {"id":"x","type":"text","x":0,"y":0,"text":"hi"}])";
    QTest::newRow("south-east corner") << board << QStringList{"s"} << 1.0 << QPointF(300, 250) << "se";
    // The point is 4.5 left of and 4.5 below the corner (100, 100), just on the edge of its
    // square.
    QTest::newRow("edge of the 9-pixel square")
        << board << QStringList{"s"} << 1.0 << QPointF(95.5, 104.5) << "nw";
    // The point is the corner of s, which would have a handle if s were selected alone.
    QTest::newRow("two selected: no handles")
        << board << QStringList{"s", "t"} << 1.0 << QPointF(300, 250) << "";
    QTest::newRow("locked: no handles") << board << QStringList{"l"} << 1.0 << QPointF(100, 400) << "";
    QTest::newRow("text: no handles") << board << QStringList{"x"} << 1.0 << QPointF(0, -18) << "";
    // At zoom 2 the square reaches 2.25 from the corner, so it ends at 302.25: 302.3 is outside
    // and 302.2 in the next row is inside.
    QTest::newRow("zoom 2: 4.5 units") << board << QStringList{"s"} << 2.0 << QPointF(302.3, 250) << "";
    QTest::newRow("zoom 2: inside 4.5 units")
        << board << QStringList{"s"} << 2.0 << QPointF(302.2, 250) << "se";
    // At zoom 0.5 it reaches 9, so from the corner at x = 300 it starts at 291, edge included.
    QTest::newRow("zoom 0.5: 18 units") << board << QStringList{"s"} << 0.5 << QPointF(291, 100) << "ne";
    // A selection may outlive its element. The point is on the corner of s, yet nothing is found,
    // because the id leads to no element.
    QTest::newRow("selected id no longer exists")
        << board << QStringList{"gone"} << 1.0 << QPointF(100, 100) << "";
}

void TestCanvasHitTest::handleHit() {
    QFETCH(QString, board);
    QFETCH(QStringList, selection);
    QFETCH(double, zoom);
    QFETCH(QPointF, p);
    QFETCH(QString, handle);
    BoardCanvas c;
    c.elementList = arr(board);
    c.elementsChanged();
    // The selection and the zoom are set as fields, so the test depends on neither clicks nor view
    // changes.
    c.selectedIds = selection;
    c.zoom = zoom;
    QCOMPARE(c.handleHit(p), handle);
}

// After the selection, the columns give the expected id from each of the four queries, empty where
// the query does not apply.
void TestCanvasHitTest::singleSelection_data() {
    QTest::addColumn<QStringList>("selection");
    QTest::addColumn<QString>("resizable");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shape");
    QTest::addColumn<QString>("table");
    QTest::newRow("text") << QStringList{"x"} << ""
                          << "x"
                          << ""
                          << "";
    QTest::newRow("shape") << QStringList{"sh"} << "sh"
                           << ""
                           << "sh"
                           << "";
    // The lock takes away resizing only: the element is still reported as the selected shape.
    QTest::newRow("locked shape is not resizable") << QStringList{"lk"} << ""
                                                   << ""
                                                   << "lk"
                                                   << "";
    QTest::newRow("table") << QStringList{"tb"} << "tb"
                           << ""
                           << ""
                           << "tb";
    // Both are resizable on their own, but with two selected no query may choose one of them.
    QTest::newRow("two selected") << QStringList{"sh", "tb"} << ""
                                  << ""
                                  << ""
                                  << "";
    QTest::newRow("nothing selected") << QStringList{} << ""
                                      << ""
                                      << ""
                                      << "";
    QTest::newRow("missing id") << QStringList{"gone"} << ""
                                << ""
                                << ""
                                << "";
}

void TestCanvasHitTest::singleSelection() {
    QFETCH(QStringList, selection);
    QFETCH(QString, resizable);
    QFETCH(QString, text);
    QFETCH(QString, shape);
    QFETCH(QString, table);
    BoardCanvas c;
    // Text and table come without sizes, which shows that the answers follow the type and the lock
    // and not the extent.
    c.elementList = arr(R"([{"id":"x","type":"text","x":0,"y":0},
                            {"id":"sh","type":"shape","kind":"ellipse","x":0,"y":0,"w":5,"h":5},
                            {"id":"lk","type":"shape","x":0,"y":0,"w":5,"h":5,"locked":true},
                            {"id":"tb","type":"table","x":0,"y":0}])");
    c.elementsChanged();
    c.selectedIds = selection;
    QCOMPARE(c.singleResizableId(), resizable);
    QCOMPARE(c.singleSelectedTextId(), text);
    QCOMPARE(c.singleSelectedShapeId(), shape);
    QCOMPARE(c.singleSelectedTableId(), table);
}

void TestCanvasHitTest::resizable_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("resizable");
    // The types that can be resized come first, the others after; "blob" stands for a type the
    // canvas does not know, which is refused.
    for (const char* type : {"sticky", "shape", "frame", "image", "table"})
        QTest::newRow(type) << QString(R"({"type":"%1"})").arg(type) << true;
    for (const char* type : {"text", "stroke", "comment", "stamp", "connector", "blob"})
        QTest::newRow(type) << QString(R"({"type":"%1"})").arg(type) << false;
    QTest::newRow("locked sticky") << R"({"type":"sticky","locked":true})" << false;
    // Only a real true locks an element, so the string "yes" leaves it resizable.
    QTest::newRow("lock that is not a bool") << R"({"type":"sticky","locked":"yes"})" << true;
}

void TestCanvasHitTest::resizable() {
    QFETCH(QString, json);
    QFETCH(bool, resizable);
    // A static function that looks at the element alone, so it needs neither a canvas nor a
    // selection.
    QCOMPARE(BoardCanvas::isResizable(QJsonDocument::fromJson(json.toUtf8()).object()), resizable);
}

QTEST_MAIN(TestCanvasHitTest)
#include "tst_canvas_hittest.moc"
