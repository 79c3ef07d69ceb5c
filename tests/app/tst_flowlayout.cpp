/*
 * Checks flowPlacement(), which turns a list of item sizes and a row width into one rectangle per
 * item, in the same order. Each table row gives the items, the width and the rectangles expected
 * with a gap of 5 between items and between rows. Only plain sizes go in, so the test needs no
 * application object.
 */
#include "app/flowlayout.h"

#include <QtTest>

Q_DECLARE_METATYPE(QList<FlowItem>)

class TestFlowLayout : public QObject {
    Q_OBJECT

private slots:
    void placement_data() {
        QTest::addColumn<QList<FlowItem>>("items");
        QTest::addColumn<int>("width");
        QTest::addColumn<QList<QRect>>("rects");
        const FlowItem a{QSize(40, 20), false};
        const FlowItem tall{QSize(30, 30), false};
        const FlowItem fill{QSize(0, 0), true};
        QTest::newRow("one row") << QList<FlowItem>{a, a} << 200
                                 << QList<QRect>{{0, 0, 40, 20}, {45, 0, 40, 20}};
        // The third item would end at 130, past 100, so it starts a new row at y 20 + 5 = 25.
        QTest::newRow("wraps when the next does not fit")
            << QList<FlowItem>{a, a, a} << 100
            << QList<QRect>{{0, 0, 40, 20}, {45, 0, 40, 20}, {0, 25, 40, 20}};
        QTest::newRow("an item wider than the row stays alone")
            << QList<FlowItem>{{QSize(150, 20), false}, a} << 100
            << QList<QRect>{{0, 0, 150, 20}, {0, 25, 40, 20}};
        QTest::newRow("centred in a taller row")
            << QList<FlowItem>{a, tall} << 200 << QList<QRect>{{0, 5, 40, 20}, {45, 0, 30, 30}};
        // The stretch gets what the others leave: 200 less two items of 40 and two gaps of 5 is
        // 110. Its height is 0, so centring puts it at y 10.
        QTest::newRow("a stretch pushes the rest to the right edge")
            << QList<FlowItem>{a, fill, a} << 200
            << QList<QRect>{{0, 0, 40, 20}, {45, 10, 110, 0}, {160, 0, 40, 20}};
        QTest::newRow("a stretch fills only what is left of its own row")
            << QList<FlowItem>{a, a, fill, a} << 100
            << QList<QRect>{{0, 0, 40, 20}, {45, 0, 40, 20}, {90, 10, 10, 0}, {0, 25, 40, 20}};
        QTest::newRow("nothing") << QList<FlowItem>{} << 100 << QList<QRect>{};
    }
    void placement() {
        QFETCH(QList<FlowItem>, items);
        QFETCH(int, width);
        QFETCH(QList<QRect>, rects);
        QCOMPARE(flowPlacement(items, width, 5), rects);
    }
};

QTEST_APPLESS_MAIN(TestFlowLayout)
#include "tst_flowlayout.moc"
