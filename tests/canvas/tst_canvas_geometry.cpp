/*
 * Checks the canvas's free functions for distances, hit areas, view and minimap mapping, vote
 * badges, peer colours, laser fading and picture decoding against numbers worked out by hand,
 * without building a canvas. Qt Test runs a slot ending in _data first to fill a table, then runs
 * the slot of the same name once for each row. That slot reads its row with QFETCH, so column
 * names and types must agree between the two. The tests share no state of their own; the one thing
 * that outlasts a call is the picture cache behind decodeDataUri.
 */
#include "canvas/boardcanvas.h"
#include "canvas/connectorgeometry.h"
#include "canvas/elementpainter.h"
#include "canvas/hitgeometry.h"
#include "canvas/peeroverlay.h"
#include "canvas/viewgeometry.h"

#include "model/element.h"

#include "support/jsonliterals.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QtTest>

namespace {

// Encodes a 2 by 2 picture in memory, so the decoding test needs no file. PNG is lossless, which
// lets the test compare a pixel's colour exactly.
QString pngDataUri(const QColor& colour) {
    QImage img(2, 2, QImage::Format_ARGB32);
    img.fill(colour);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    // Base64 is plain ASCII, so reading it as Latin-1 loses nothing.
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

} // namespace

// Qt Test finds the tests through the private slots, so a test that is not declared here does not
// run.
class TestCanvasGeometry : public QObject {
    Q_OBJECT
private slots:
    void segmentDistance_data();
    void segmentDistance();
    void strokeHit_data();
    void strokeHit();
    void boxMargin_data();
    void boxMargin();
    void handles_data();
    void handles();
    void frameChrome_data();
    void frameChrome();
    void anchorKeepsWorldPoint();
    void turnAboutCentre();
    void emptyViewMovesToContent_data();
    void emptyViewMovesToContent();
    void canvasSize_data();
    void canvasSize();
    void fitZoomLeavesMargin();
    void minimapMapsContentIntoItsBox();
    void routeKind_data();
    void routeKind();
    void badgeRect_data();
    void badgeRect();
    void peerColourHashesTheCaption();
    void laserStrength_data();
    void laserStrength();
    void dataUrisDecodeOnce();
};

void TestCanvasGeometry::segmentDistance_data() {
    QTest::addColumn<QPointF>("p");
    QTest::addColumn<QPointF>("a");
    QTest::addColumn<QPointF>("b");
    QTest::addColumn<double>("expected");
    QTest::newRow("above the middle") << QPointF(50, 9.9) << QPointF(0, 0) << QPointF(100, 0) << 9.9;
    // The foot of the perpendicular would lie before a, so it is held at the end point and the
    // distance is 5 along the line.
    QTest::newRow("before the start measures to the start")
        << QPointF(-5, 0) << QPointF(0, 0) << QPointF(100, 0) << 5.0;
    // From (103, 4) to the end (100, 0) is a 3-4-5 triangle, while the distance to the endless
    // line would be just 4.
    QTest::newRow("past the end measures to the end")
        << QPointF(103, 4) << QPointF(0, 0) << QPointF(100, 0) << 5.0;
    // Both ends coincide, so there is no direction to project on and the distance to that single
    // point counts: again 3-4-5.
    QTest::newRow("zero-length segment") << QPointF(3, 4) << QPointF(0, 0) << QPointF(0, 0) << 5.0;
    // The nearest point is (5, 5), which is 5 away on each axis, hence the root of 50.
    QTest::newRow("diagonal") << QPointF(0, 10) << QPointF(0, 0) << QPointF(10, 10) << std::sqrt(50.0);
}

void TestCanvasGeometry::segmentDistance() {
    QFETCH(QPointF, p);
    QFETCH(QPointF, a);
    QFETCH(QPointF, b);
    QFETCH(double, expected);
    // Roots and divisions leave rounding errors, so the result is compared within a tolerance.
    QVERIFY(qAbs(pointSegmentDistance(p, a, b) - expected) < 1e-9);
}

void TestCanvasGeometry::strokeHit_data() {
    QTest::addColumn<QPointF>("p");
    QTest::addColumn<bool>("hit");
    // Points (0, 0) and (100, 0): only the vertices count, at Manhattan distance below 12.
    QTest::newRow("middle of the segment misses") << QPointF(50, 0) << false;
    // 6 + 5.9 = 11.9 is below 12, whereas 6 + 6 in the next row is exactly 12 and misses.
    QTest::newRow("just inside the diamond") << QPointF(6, 5.9) << true;
    QTest::newRow("on the diamond's edge misses") << QPointF(6, 6) << false;
    QTest::newRow("near the second point") << QPointF(111, 0) << true;
    QTest::newRow("exactly at a vertex") << QPointF(100, 0) << true;
}

void TestCanvasGeometry::strokeHit() {
    QFETCH(QPointF, p);
    QFETCH(bool, hit);
    // The obj helper parses an object, so the point list is wrapped in one and taken out again.
    const QJsonArray pts = obj(R"({"p":[[0,0],[100,0]]})").value("p").toArray();
    QCOMPARE(strokePointsHit(pts, p), hit);
}

// A box is hit up to 6 units outside it, edges included: the sticky from (100, 100) to (300, 250)
// reaches from (94, 94) to (306, 256).
void TestCanvasGeometry::boxMargin_data() {
    QTest::addColumn<QRectF>("box");
    QTest::addColumn<QPointF>("p");
    QTest::addColumn<bool>("hit");
    const QRectF sticky(100, 100, 200, 150);
    QTest::newRow("corner of the margin is inside") << sticky << QPointF(94, 94) << true;
    QTest::newRow("just outside the margin") << sticky << QPointF(93.9, 100) << false;
    QTest::newRow("far edge of the margin") << sticky << QPointF(306, 256) << true;
    QTest::newRow("past the far edge") << sticky << QPointF(306.1, 200) << false;
    // A width of -200 from x = 300 covers 100 to 300, the same box as the sticky above.
    QTest::newRow("negative size is normalised") << QRectF(300, 250, -200, -150) << QPointF(150, 150) << true;
    // The margin alone makes a square from (4, 4) to (16, 16), and (16, 4) is its corner.
    QTest::newRow("zero-size box still has a margin") << QRectF(10, 10, 0, 0) << QPointF(16, 4) << true;
}

void TestCanvasGeometry::boxMargin() {
    QFETCH(QRectF, box);
    QFETCH(QPointF, p);
    QFETCH(bool, hit);
    QCOMPARE(boxHit(box, p), hit);
}

void TestCanvasGeometry::handles_data() {
    QTest::addColumn<QRectF>("box");
    QTest::addColumn<QPointF>("p");
    QTest::addColumn<double>("side");
    QTest::addColumn<QString>("handle");
    const QRectF r(100, 100, 200, 150);
    QTest::newRow("north-west corner") << r << QPointF(100, 100) << 9.0 << "nw";
    QTest::newRow("north-east, edge of the square") << r << QPointF(304.5, 95.5) << 9.0 << "ne";
    QTest::newRow("south-west") << r << QPointF(98, 252) << 9.0 << "sw";
    QTest::newRow("south-east") << r << QPointF(300, 250) << 9.0 << "se";
    QTest::newRow("just outside a square") << r << QPointF(304.6, 100) << 9.0 << "";
    QTest::newRow("middle of the box") << r << QPointF(200, 175) << 9.0 << "";
    // Half of 4.5 is 2.25, so the square ends at 102.25 and 102.3 is outside.
    QTest::newRow("zoom 2 makes the square 4.5 wide") << r << QPointF(102.3, 100) << 4.5 << "";
    // Half of 18 is 9, so the square reaches 109 and 108.9 is still inside.
    QTest::newRow("zoom 0.5 makes it 18 wide") << r << QPointF(108.9, 108.9) << 18.0 << "nw";
    // All four squares cover (1, 1) here, so the result depends on the order in which the corners
    // are tried.
    QTest::newRow("tiny box: nw wins the overlap") << QRectF(0, 0, 2, 2) << QPointF(1, 1) << 9.0 << "nw";
    // The stored position (300, 250) is the bottom-right corner once the box is normalised; nw
    // must mean the corner that is top-left on the board.
    QTest::newRow("negative size is normalised")
        << QRectF(300, 250, -200, -150) << QPointF(100, 100) << 9.0 << "nw";
}

void TestCanvasGeometry::handles() {
    QFETCH(QRectF, box);
    QFETCH(QPointF, p);
    QFETCH(double, side);
    QFETCH(QString, handle);
    // An empty string stands for no handle.
    QCOMPARE(handleAt(box, p, side), handle);
}

void TestCanvasGeometry::frameChrome_data() {
    QTest::addColumn<QRectF>("box");
    QTest::addColumn<QPointF>("p");
    QTest::addColumn<bool>("chrome");
    // The frame spans (100, 100) to (500, 400). Its border can be gripped up to 8 units to either
    // side, and its inside is left free so that a click there does not take the frame.
    const QRectF f(100, 100, 400, 300);
    // Every row is checked against a name label at (106, 80), 50 by 15.
    QTest::newRow("on the name label") << f << QPointF(120, 90) << true;
    QTest::newRow("on the left border") << f << QPointF(100, 200) << true;
    QTest::newRow("inside, within the grip") << f << QPointF(107.9, 200) << true;
    QTest::newRow("inside, past the grip") << f << QPointF(108.1, 200) << false;
    // 7 units below the bottom edge at 400, so within the grip from outside.
    QTest::newRow("outside, within the grip") << f << QPointF(300, 407) << true;
    QTest::newRow("middle of the frame") << f << QPointF(300, 250) << false;
    QTest::newRow("negative size is normalised") << QRectF(500, 400, -400, -300) << QPointF(499, 250) << true;
    // The centre of a 10 by 10 frame is 5 units from each edge, less than the grip of 8.
    QTest::newRow("frame smaller than two grips is all border")
        << QRectF(0, 0, 10, 10) << QPointF(5, 5) << true;
}

void TestCanvasGeometry::frameChrome() {
    QFETCH(QRectF, box);
    QFETCH(QPointF, p);
    QFETCH(bool, chrome);
    // The point (120, 90) of the first row is 10 above the frame, out of reach of the grip, so
    // only the label passed here can make it a hit.
    QCOMPARE(frameChromeHit(box, QRectF(106, 80, 50, 15), p, 8), chrome);
}

void TestCanvasGeometry::turnAboutCentre() {
    // Sines and cosines of right angles are not exact in floating point, so coordinates that
    // should be 0 need an absolute tolerance.
    const auto close = [](const QPointF& a, const QPointF& b) {
        return std::abs(a.x() - b.x()) < 1e-9 && std::abs(a.y() - b.y()) < 1e-9;
    };
    // The offset (100, 50) from the centre turns into (-50, 100). With y pointing down, a positive
    // angle is clockwise on screen.
    QVERIFY(close(rotatedAbout(QPointF(500, 400), QPointF(400, 350), 90), QPointF(350, 450)));
    QVERIFY(close(rotatedAbout(QPointF(350, 450), QPointF(400, 350), -90), QPointF(500, 400)));
    QVERIFY(close(rotatedAbout(QPointF(10, 0), QPointF(), 180), QPointF(-10, 0)));
    QCOMPARE(rotatedAbout(QPointF(3, 4), QPointF(1, 1), 0), QPointF(3, 4));
}

void TestCanvasGeometry::anchorKeepsWorldPoint() {
    // World (500, 400) at zoom 2 on a canvas whose top-left is world (-100, -50): canvas pixel
    // (1200, 900); shown 300 by 200 pixels into the viewport, the scroll is (900, 700).
    QCOMPARE(anchoredScroll(QPointF(500, 400), QPointF(300, 200), QPointF(-100, -50), 2), QPointF(900, 700));
    QCOMPARE(anchoredScroll(QPointF(0, 0), QPointF(0, 0), QPointF(0, 0), 0.5), QPointF(0, 0));
}

void TestCanvasGeometry::emptyViewMovesToContent_data() {
    QTest::addColumn<QPointF>("from");
    QTest::addColumn<QPointF>("expected");
    // A note at (0, 0) and one at (3000, 2000), both 100 by 100.
    QTest::newRow("nearer the first") << QPointF(900, 700) << QPointF(50, 50);
    QTest::newRow("nearer the second") << QPointF(2500, 1500) << QPointF(3050, 2050);
    // The point is 300 below the second note's bottom edge at 2100.
    QTest::newRow("beside the second, measured to its edge") << QPointF(3050, 2400) << QPointF(3050, 2050);
}

void TestCanvasGeometry::emptyViewMovesToContent() {
    QFETCH(QPointF, from);
    QFETCH(QPointF, expected);
    const QList<QRectF> notes{QRectF(0, 0, 100, 100), QRectF(3000, 2000, 100, 100)};
    QCOMPARE(nearestBoxCentre(notes, from), expected);
    // With no notes the starting point comes back unchanged, so the view of an empty board has no
    // reason to move.
    QCOMPARE(nearestBoxCentre({}, from), from);
}

// Each side is the content's far edge plus 300, at least 2000 by 1400, then scaled by the zoom and
// cut to whole pixels.
void TestCanvasGeometry::canvasSize_data() {
    QTest::addColumn<QRectF>("content");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("empty board at zoom 1") << QRectF(0, 0, 800, 600) << 1.0 << QSize(2000, 1400);
    // 2500 + 200 + 300 = 3000, times 2 is 6000; the height, 550, is below the minimum, so it
    // becomes 1400 times 2.
    QTest::newRow("far sticky at zoom 2") << QRectF(2500, 100, 200, 150) << 2.0 << QSize(6000, 2800);
    // 2300.7 times 0.5 is 1150.35 and 1800.9 times 0.5 is 900.45; both lose their fraction.
    QTest::newRow("truncates toward zero") << QRectF(0, 0, 2000.7, 1500.9) << 0.5 << QSize(1150, 900);
    QTest::newRow("minimum at zoom 0.2") << QRectF(0, 0, 10, 10) << 0.2 << QSize(400, 280);
}

void TestCanvasGeometry::canvasSize() {
    QFETCH(QRectF, content);
    QFETCH(double, zoom);
    QFETCH(QSize, expected);
    QCOMPARE(canvasSizeFor(content, zoom), expected);
}

void TestCanvasGeometry::fitZoomLeavesMargin() {
    // The content gets 120 units added to each dimension, making 1020 by 620. The width allows
    // 1100 / 1020, about 1.08, and the height 700 / 620, about 1.13; the smaller one wins so that
    // both fit.
    QVERIFY(qFuzzyCompare(fitZoom(QRectF(0, 0, 900, 500), QSize(1100, 700)), 1100.0 / 1020.0));
    // The fit would be 4000 / 130, about 31, so the upper limit applies; the next check hits the
    // lower limit in the same way.
    QCOMPARE(fitZoom(QRectF(0, 0, 10, 10), QSize(4000, 4000)), kMaxZoom);
    QCOMPARE(fitZoom(QRectF(0, 0, 100000, 100), QSize(800, 600)), kMinZoom);
}

void TestCanvasGeometry::minimapMapsContentIntoItsBox() {
    const QRectF m(14, 656, 190, 130);
    // Content 920 x 520 is framed to 1000 x 600 from (0, 0); the width limits, s = 0.19, and the
    // 114-pixel-high picture is centred vertically.
    const QTransform t = minimapTransform(m, QRectF(40, 40, 920, 520));
    const QPointF topLeft = t.map(QPointF(0, 0));
    QVERIFY(qAbs(topLeft.x() - 14) < 1e-9);
    // The picture leaves 130 - 114 = 16 pixels free, half of them above it: 656 + 8 = 664.
    QVERIFY(qAbs(topLeft.y() - 664) < 1e-9);
    const QPointF bottomRight = t.map(QPointF(1000, 600));
    QVERIFY(qAbs(bottomRight.x() - 204) < 1e-9);
    QVERIFY(qAbs(bottomRight.y() - 778) < 1e-9);
    // The inverse leads from a minimap pixel back to the board: (109 - 14) / 0.19 = 500 and (721 -
    // 664) / 0.19 = 300.
    const QPointF centre = t.inverted().map(QPointF(109, 721));
    QVERIFY(qAbs(centre.x() - 500) < 1e-9);
    QVERIFY(qAbs(centre.y() - 300) < 1e-9);
}

void TestCanvasGeometry::routeKind_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("orthogonal");
    QTest::newRow("orthogonal") << R"({"route":"orthogonal"})" << true;
    QTest::newRow("case matters") << R"({"route":"Orthogonal"})" << false;
    QTest::newRow("absent") << R"({})" << false;
    // A number where text is expected counts as no route kind and is not an error.
    QTest::newRow("wrong type") << R"({"route":1})" << false;
}

void TestCanvasGeometry::routeKind() {
    QFETCH(QString, json);
    QFETCH(bool, orthogonal);
    QCOMPARE(isOrthogonalRoute(QJsonDocument::fromJson(json.toUtf8()).object()), orthogonal);
}

// A badge is 18 high and centred on the element's top edge, with its right side 8 past the
// element's. It is 25.8 wide for one digit and 6.4 wider for a second. For the first sticky, x =
// 100 + 200 + 8 - 25.8 = 282.2 and y = 100 - 9 = 91.
void TestCanvasGeometry::badgeRect_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QRectF>("expected");
    QTest::newRow("sticky with three voters")
        << R"({"type":"sticky","x":100,"y":100,"w":200,"h":150,"voters":["a","b","c"]})"
        << QRectF(282.2, 91, 25.8, 18);
    QTest::newRow("two digits widen it") << R"({"type":"sticky","x":0,"y":0,"w":100,"h":100,"votes":12})"
                                         << QRectF(100 + 8 - 32.2, -9, 32.2, 18);
    QTest::newRow("no votes, no badge") << R"({"type":"sticky","x":0,"y":0,"w":100,"h":100})" << QRectF();
    // The end centres (50, 50) and (350, 50) have their middle at (200, 50), which then serves as
    // the anchor in place of a box corner.
    QTest::newRow("connector anchors between the end centres")
        << R"({"type":"connector","from":"a","to":"b","votes":1})" << QRectF(200 + 8 - 25.8, 41, 25.8, 18);
    QTest::newRow("connector with a missing end")
        << R"({"type":"connector","from":"a","to":"gone","votes":1})" << QRectF();
    // The width of -10 is normalised, so the right edge is at 10, and the missing height counts as
    // 0.
    QTest::newRow("unknown type takes its plain bounds")
        << R"({"type":"blob","x":10,"y":20,"w":-10,"votes":1})" << QRectF(10 + 8 - 25.8, 11, 25.8, 18);
}

void TestCanvasGeometry::badgeRect() {
    QFETCH(QString, json);
    QFETCH(QRectF, expected);
    QHash<QString, QJsonObject> ids;
    ids.insert("a", obj(R"({"id":"a","type":"sticky","x":0,"y":0,"w":100,"h":100})"));
    ids.insert("b", obj(R"({"id":"b","type":"sticky","x":300,"y":0,"w":100,"h":100})"));
    const QRectF r = voteBadgeRect(QJsonDocument::fromJson(json.toUtf8()).object(), ids);
    // A null rectangle in the table means that no badge is due, so there are no coordinates to
    // compare.
    if (expected.isNull()) {
        QVERIFY(r.isNull());
        return;
    }
    QVERIFY2(qAbs(r.x() - expected.x()) < 1e-9 && qAbs(r.y() - expected.y()) < 1e-9 &&
                 qAbs(r.width() - expected.width()) < 1e-9 && r.height() == expected.height(),
             qPrintable(QString("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height())));
}

void TestCanvasGeometry::peerColourHashesTheCaption() {
    // "Ann": ((65·31 + 110)·31 + 110) mod 360 = 105.
    QCOMPARE(peerColor("Ann"), QColor::fromHsl(105, 174, 115, 255));
    // An empty caption falls back to the colour of a question mark, so a peer without a caption
    // still gets one.
    QCOMPARE(peerColor(""), peerColor("?"));
    QCOMPARE(peerColor("Bea"), peerColor("Bea"));
    // A long caption wraps the hash in 32 bits instead of overflowing.
    const QColor longName = peerColor(QString(200, QChar('z')));
    // QColor::fromHsl returns an invalid colour for a hue out of range, so this would reveal a
    // hash that left 0 to 359.
    QVERIFY(longName.isValid());
    QCOMPARE(longName.hslSaturation(), 174);
}

// The strength falls in a straight line over 1300 ms and is held between 0 and 1: an age of 1400
// would otherwise give about -0.08, and an age of -50 about 1.04.
void TestCanvasGeometry::laserStrength_data() {
    QTest::addColumn<qint64>("age");
    QTest::addColumn<double>("strength");
    QTest::newRow("fresh") << qint64(0) << 1.0;
    QTest::newRow("half way") << qint64(650) << 0.5;
    QTest::newRow("end of life") << qint64(1300) << 0.0;
    QTest::newRow("past its life") << qint64(1400) << 0.0;
    QTest::newRow("clock behind the sender") << qint64(-50) << 1.0;
}

void TestCanvasGeometry::laserStrength() {
    QFETCH(qint64, age);
    QFETCH(double, strength);
    // The leading :: is required, because inside the class the plain name means this test slot.
    QCOMPARE(::laserStrength(age), strength);
}

void TestCanvasGeometry::dataUrisDecodeOnce() {
    const QString uri = pngDataUri(Qt::red);
    const QImage first = decodeDataUri(uri);
    QVERIFY(!first.isNull());
    QCOMPARE(first.size(), QSize(2, 2));
    QCOMPARE(QColor(first.pixel(0, 0)), QColor(Qt::red));
    // The second answer is the cached picture itself, not a fresh decode.
    QCOMPARE(decodeDataUri(uri).cacheKey(), first.cacheKey());
    // A link that is not a data URI gives a null picture, and so does a well-formed prefix
    // followed by data that is no picture.
    QVERIFY(decodeDataUri("https://example.org/cat.png").isNull());
    QVERIFY(decodeDataUri("data:image/png;base64,not-a-picture").isNull());
    // The media type before "base64," is not checked.
    QVERIFY(!decodeDataUri(QString(uri).replace("image/png", "x/y")).isNull());
}

QTEST_MAIN(TestCanvasGeometry)
#include "tst_canvas_geometry.moc"
