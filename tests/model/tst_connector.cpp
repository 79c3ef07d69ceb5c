/*
 * Checks connector geometry against hand-worked coordinates: where a line leaves a box, the route
 * between two boxes, the arrow head at its end and the place of the label. Each function ending in
 * _data fills a table, and the test of the same name runs once per row, fetching columns by name,
 * so names and types must agree on both sides. The routes test passes the computed route on to
 * arrowHead and labelPoint, so it covers the chain as well as its parts. No state is shared
 * between rows.
 */
#include "model/connector.h"

#include <QtTest>
#include <cmath>

namespace {
// The tolerance lets expected values be rounded: 216.667 + 6.1 = 222.767 passes as 222.8. A NaN
// coordinate makes the comparison false, so it can't pass as near.
bool near(const QPointF& a, const QPointF& b) {
    return std::abs(a.x() - b.x()) < 0.05 && std::abs(a.y() - b.y()) < 0.05;
}

QString show(const QPointF& p) {
    return QStringLiteral("(%1, %2)").arg(p.x()).arg(p.y());
}
} // namespace

class TestConnector : public QObject {
    Q_OBJECT
private slots:
    void clip_data();
    void clip();
    void routes_data();
    void routes();
    void labelBesideShortRoutes_data();
    void labelBesideShortRoutes();
};

void TestConnector::clip_data() {
    QTest::addColumn<QRectF>("box");
    QTest::addColumn<QPointF>("target");
    QTest::addColumn<QPointF>("expected");
    const QRectF square(0, 0, 100, 100);
    QTest::newRow("right") << square << QPointF(300, 50) << QPointF(100, 50);
    QTest::newRow("left") << square << QPointF(-300, 50) << QPointF(0, 50);
    QTest::newRow("below") << square << QPointF(50, 400) << QPointF(50, 100);
    QTest::newRow("corner diagonal") << square << QPointF(150, 150) << QPointF(100, 100);
    // From the centre (50, 50) the direction is (25, -250). The top is reached at 50 / 250 = 0.2
    // of the way, so x is 50 + 0.2 * 25 = 55.
    QTest::newRow("steep leaves through the top") << square << QPointF(75, -200) << QPointF(55, 0);
    QTest::newRow("target inside still reaches the border") << square << QPointF(60, 50) << QPointF(100, 50);
    // With no direction to follow, the centre itself is the answer.
    QTest::newRow("target at the centre") << square << QPointF(50, 50) << QPointF(50, 50);
    QTest::newRow("zero width uses half-width 1")
        << QRectF(10, 0, 0, 40) << QPointF(20, 20) << QPointF(11, 20);
    QTest::newRow("zero-size box") << QRectF(5, 5, 0, 0) << QPointF(5, 105) << QPointF(5, 6);
    // The box runs from 100 back to 0 with its centre at (50, 50). Its half-width must count as
    // positive, or the point would land on the left side at x 0.
    QTest::newRow("negative table size keeps the direction")
        << QRectF(100, 100, -100, -100) << QPointF(300, 50) << QPointF(100, 50);
    QTest::newRow("negative width, level target")
        << QRectF(100, 0, -100, 100) << QPointF(50, 300) << QPointF(50, 100);
}

void TestConnector::clip() {
    QFETCH(QRectF, box);
    QFETCH(QPointF, target);
    QFETCH(QPointF, expected);
    const QPointF got = clipToBox(box, box.center(), target);
    // Boxes without size and targets at the centre invite a division by zero, so a result that
    // isn't finite fails here first.
    QVERIFY2(std::isfinite(got.x()) && std::isfinite(got.y()), qPrintable(show(got)));
    QVERIFY2(near(got, expected), qPrintable(show(got) + " != " + show(expected)));
}

void TestConnector::routes_data() {
    QTest::addColumn<QRectF>("from");
    QTest::addColumn<QRectF>("to");
    QTest::addColumn<bool>("orthogonal");
    QTest::addColumn<QList<QPointF>>("route");
    QTest::addColumn<QList<QPointF>>("head");
    QTest::addColumn<QPointF>("label");
    const QRectF a(0, 0, 100, 100);
    // The head lists the tip first, then two corners 12.6 back along the line and 6.1 to either
    // side. The corner order turns with the direction, as the row pointing left shows.
    QTest::newRow("straight, side by side")
        << a << QRectF(300, 0, 100, 100) << false << QList<QPointF>{{100, 50}, {300, 50}}
        << QList<QPointF>{{300, 50}, {287.4, 56.1}, {287.4, 43.9}} << QPointF(200, 50);
    QTest::newRow("straight, pointing left")
        << QRectF(300, 0, 100, 100) << a << false << QList<QPointF>{{300, 50}, {100, 50}}
        << QList<QPointF>{{100, 50}, {112.6, 43.9}, {112.6, 56.1}} << QPointF(200, 50);
    QTest::newRow("straight, pointing down")
        << a << QRectF(0, 300, 100, 100) << false << QList<QPointF>{{50, 100}, {50, 300}}
        << QList<QPointF>{{50, 300}, {43.9, 287.4}, {56.1, 287.4}} << QPointF(50, 200);
    // The centres are (50, 50) and (350, 250). The line leaves the first box at 50 / 300 of the
    // way, at y = 50 + 200 / 6 = 83.333, and the bend lies halfway between the ends, at x 200.
    QTest::newRow("elbow pointing right")
        << a << QRectF(300, 200, 100, 100) << true
        << QList<QPointF>{{100, 83.333}, {200, 83.333}, {200, 216.667}, {300, 216.667}}
        << QList<QPointF>{{300, 216.667}, {287.4, 222.8}, {287.4, 210.6}} << QPointF(200, 150);
    QTest::newRow("elbow pointing left")
        << QRectF(300, 200, 100, 100) << a << true
        << QList<QPointF>{{300, 216.667}, {200, 216.667}, {200, 83.333}, {100, 83.333}}
        << QList<QPointF>{{100, 83.333}, {112.6, 77.2}, {112.6, 89.4}} << QPointF(200, 150);
    QTest::newRow("same centre: zero length, head points right")
        << a << QRectF(25, 25, 50, 50) << false << QList<QPointF>{{50, 50}, {50, 50}}
        << QList<QPointF>{{50, 50}, {37.4, 56.1}, {37.4, 43.9}} << QPointF(50, 50);
}

void TestConnector::routes() {
    QFETCH(QRectF, from);
    QFETCH(QRectF, to);
    QFETCH(bool, orthogonal);
    QFETCH(QList<QPointF>, route);
    QFETCH(QList<QPointF>, head);
    QFETCH(QPointF, label);
    const QList<QPointF> got = connectorRoute(from, to, orthogonal);
    // The sizes are compared first so that at(i) below stays within the computed route.
    QCOMPARE(got.size(), route.size());
    for (int i = 0; i < route.size(); ++i)
        QVERIFY2(near(got.at(i), route.at(i)), qPrintable(QString::number(i) + ": " + show(got.at(i))));
    const QPolygonF tri = arrowHead(got);
    QCOMPARE(tri.size(), 3);
    for (int i = 0; i < 3; ++i)
        QVERIFY2(near(tri.at(i), head.at(i)), qPrintable(QString::number(i) + ": " + show(tri.at(i))));
    QVERIFY2(near(labelPoint(got), label), qPrintable(show(labelPoint(got))));
}

// The rows fit a needed length of the label's extent along the line plus 24: 40 + 24 = 64 across,
// 16 + 24 = 40 upright. Shorter lines push the label off by half its extent plus 4, which is 8 + 4
// = 12 up or 20 + 4 = 24 left.
void TestConnector::labelBesideShortRoutes_data() {
    QTest::addColumn<QList<QPointF>>("route");
    QTest::addColumn<QPointF>("expected");
    // A label box of 40 by 16.
    QTest::newRow("long enough: on the line") << QList<QPointF>{{0, 0}, {64, 0}} << QPointF(32, 0);
    QTest::newRow("too short across: above it") << QList<QPointF>{{0, 0}, {63, 0}} << QPointF(31.5, -12);
    QTest::newRow("upright and long enough: on it") << QList<QPointF>{{0, 0}, {0, 40}} << QPointF(0, 20);
    QTest::newRow("upright and short: left of it") << QList<QPointF>{{0, 0}, {0, 30}} << QPointF(-24, 15);
    // Running the other way must not flip the label to the lower side.
    QTest::newRow("right to left, short: still above") << QList<QPointF>{{30, 0}, {0, 0}} << QPointF(15, -12);
    QTest::newRow("no length at all: the point itself") << QList<QPointF>{{5, 5}, {5, 5}} << QPointF(5, 5);
}

void TestConnector::labelBesideShortRoutes() {
    QFETCH(QList<QPointF>, route);
    QFETCH(QPointF, expected);
    const QPointF got = labelPoint(route, QSizeF(40, 16));
    QVERIFY2(near(got, expected), qPrintable(show(got)));
}

// Only geometry values are used, so no application object is needed.
QTEST_APPLESS_MAIN(TestConnector)
#include "tst_connector.moc"
