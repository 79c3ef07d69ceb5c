/*
 * Checks that elements are sorted by their optional z, then by id, and that the lowest and highest
 * z are reported. Lists are parsed from text, sorted in place and compared as a string of ids or
 * as whole arrays.
 */
#include "model/order.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

QJsonArray parse(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

// Joins the ids into text such as "c,a,b", so a failed comparison prints both orders in readable
// form.
QString idsOf(const QJsonArray& list) {
    QStringList ids;
    for (const QJsonValue& v : list)
        ids << v.toObject().value(QLatin1String("id")).toString();
    return ids.join(QLatin1Char(','));
}

} // namespace

class TstOrder : public QObject {
    Q_OBJECT

private slots:
    void sorting_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("moved");
        QTest::newRow("a board without z keeps its order") << R"([{"id":"c"},{"id":"a"},{"id":"b"}])"
                                                           << "c,a,b" << false;
        QTest::newRow("z above the unnumbered goes last") << R"([{"id":"x","z":1},{"id":"c"},{"id":"a"}])"
                                                          << "c,a,x" << true;
        QTest::newRow("negative z goes first") << R"([{"id":"c"},{"id":"a","z":-2}])"
                                               << "a,c" << true;
        // m has no z and goes first; b and q tie at 3, so their ids decide.
        QTest::newRow("equal z sorts by id, whatever order they arrived in")
            << R"([{"id":"q","z":3},{"id":"b","z":3},{"id":"m"}])"
            << "m,b,q" << true;
        // If a missing z were simply read as 0, the two would tie and a would stay in front.
        QTest::newRow("z 0 sorts after the unnumbered") << R"([{"id":"a","z":0},{"id":"b"}])"
                                                        << "b,a" << true;
        QTest::newRow("a z that is not a number counts as none") << R"([{"id":"a","z":"9"},{"id":"b"}])"
                                                                 << "a,b" << false;
    }
    void sorting() {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        QFETCH(bool, moved);
        QJsonArray list = parse(json.toUtf8().constData());
        // This sorts list itself, so it has to run before the two checks below.
        QCOMPARE(sortByOrder(list), moved);
        QCOMPARE(idsOf(list), expected);
        QVERIFY(isOrderSorted(list));
    }

    // Two copies that received the same elements in different orders end up alike.
    void arrivalOrderDoesNotMatter() {
        QJsonArray one = parse(R"([{"id":"base"},{"id":"p","z":1},{"id":"k","z":1},{"id":"f","z":-1}])");
        QJsonArray two = parse(R"([{"id":"f","z":-1},{"id":"base"},{"id":"k","z":1},{"id":"p","z":1}])");
        sortByOrder(one);
        sortByOrder(two);
        QCOMPARE(one, two);
        const OrderRange range = orderRangeOf(one);
        QCOMPARE(range.bottom, -1.0);
        QCOMPARE(range.top, 1.0);
    }
};

// The sorting needs no event loop, so no application object is created.
QTEST_APPLESS_MAIN(TstOrder)
#include "tst_order.moc"
