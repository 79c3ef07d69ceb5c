// The operations that bring the live participants from one board state to another.
#include "sync/boardmerge.h"
#include "server/live/replaceops.h"

#include "support/jsonliterals.h"

#include <QtTest>

class TstReplaceOps : public QObject {
    Q_OBJECT
private slots:
    void reachesTheTarget_data();
    void reachesTheTarget();
    void winsOverEveryEarlierVersion();
    void versionsForJoiners();
};

void TstReplaceOps::reachesTheTarget_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("kinds"); // the "o" of every operation, in order

    QTest::newRow("same board, nothing to send") << R"([{"id":"a"},{"id":"b","t":1}])"
                                                 << R"([{"id":"a"},{"id":"b","t":1}])"
                                                 << "";
    QTest::newRow("one element changed in place") << R"([{"id":"a"},{"id":"b","t":1},{"id":"c"}])"
                                                  << R"([{"id":"a"},{"id":"b","t":2},{"id":"c"}])"
                                                  << "u";
    QTest::newRow("added at the end") << R"([{"id":"a"}])"
                                      << R"([{"id":"a"},{"id":"n"}])"
                                      << "u";
    QTest::newRow("removed") << R"([{"id":"a"},{"id":"b"}])"
                             << R"([{"id":"b"}])"
                             << "d";
    QTest::newRow("everything cleared") << R"([{"id":"a"},{"id":"b"}])"
                                        << "[]"
                                        << "dd";
    QTest::newRow("restored onto an empty board") << "[]"
                                                  << R"([{"id":"a"},{"id":"b"}])"
                                                  << "uu";
    QTest::newRow("last two swapped: both appended again in order") << R"([{"id":"a"},{"id":"b"},{"id":"c"}])"
                                                                    << R"([{"id":"a"},{"id":"c"},{"id":"b"}])"
                                                                    << "dudu";
    QTest::newRow("new element before a kept one") << R"([{"id":"a"},{"id":"b"}])"
                                                   << R"([{"id":"a"},{"id":"n"},{"id":"b"}])"
                                                   << "udu";
    QTest::newRow("removed and changed together") << R"([{"id":"a"},{"id":"b"},{"id":"c","t":1}])"
                                                  << R"([{"id":"a"},{"id":"c","t":2}])"
                                                  << "du";
}

void TstReplaceOps::reachesTheTarget() {
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, kinds);
    const QJsonArray ops = replacementOps(arr(from), arr(to), 1, "service");
    QString seen;
    for (const QJsonValue& op : ops)
        seen += op.toObject().value("o").toString();
    QCOMPARE(seen, kinds);
    // The participants apply them by the same rule as the service's copy.
    MergedBoard board(arr(from));
    board.applyOps(ops);
    QCOMPARE(board.elements(), arr(to));
}

void TstReplaceOps::winsOverEveryEarlierVersion() {
    MergedBoard board(arr(R"([{"id":"a"},{"id":"b"}])"));
    QVERIFY(board.applyOps(arr(R"([{"o":"u","id":"a","el":{"id":"a","t":9},"v":41,"a":"zz"},)"
                               R"({"o":"d","id":"b","v":40,"a":"zz"}])")));
    // An entry that applies nothing still counts towards the highest version, as the clients
    // count it.
    QVERIFY(!board.applyOps(arr(R"([{"v":60},{"o":"u","id":"a","el":{"id":"a"},"v":12,"a":"zz"}])")));
    QCOMPARE(board.highestVersion(), qint64(60));
    const QJsonArray target = arr(R"([{"id":"b","t":"back"},{"id":"a","t":"old"}])");
    board.applyOps(replacementOps(board.elements(), target, board.highestVersion() + 1, "service"));
    QCOMPARE(board.elements(), target);
}

void TstReplaceOps::versionsForJoiners() {
    MergedBoard board(arr(R"([{"id":"a"},{"id":"b"},{"id":"c"}])"));
    board.applyOps(arr(R"([{"o":"u","id":"b","el":{"id":"b","t":1},"v":3,"a":"p"},)"
                       R"({"o":"d","id":"c","v":4,"a":"q"}])"));
    // Only elements that exist, and only those an operation wrote.
    QCOMPARE(board.versionTable(), arr(R"([["b",3,"p"]])"));
    QCOMPARE(board.highestVersion(), qint64(4));
}

QTEST_GUILESS_MAIN(TstReplaceOps)
#include "tst_replaceops.moc"
