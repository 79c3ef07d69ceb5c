/*
 * Checks how a board stays consistent when several people change it: whole-board saves are merged
 * through the revision history, and batches of operations through the merged board itself. Rows
 * hold boards and operations as JSON text, which the slots parse and compare as arrays, so element
 * order counts while key order and spacing do not. Qt Test runs a slot ending in _data first and
 * then the slot of the same name once per row, so the two names must change together.
 */
#include "sync/boardhistory.h"
#include "sync/boardmerge.h"

#include "support/jsonliterals.h"

#include <QtTest>

class TstBoardHistory : public QObject {
    Q_OBJECT
private slots:
    void mergeSave_data();
    void mergeSave();
    void knownRevisions();
    void contentAtEachRevision();
    void batchesKeepTheOrderKey_data();
    void batchesKeepTheOrderKey();
    void versionsSurviveStorage();
};

void TstBoardHistory::mergeSave_data() {
    // The board at revision 1 is `base`; someone else made it `now` at revision 2; the saver's
    // copy, derived from revision 1, is `saved`.
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("now");
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing changed on either side") << R"([{"id":"a"},{"id":"b"}])"
                                                    << R"([{"id":"a"},{"id":"b"}])"
                                                    << R"([{"id":"a"},{"id":"b"}])"
                                                    << R"([{"id":"a"},{"id":"b"}])";
    // The merge works element by element: a differs from `base` only in `now` (0 to 1) and b only
    // in `saved` (0 to 2), so each side's change is taken and neither copy wins as a whole.
    QTest::newRow("disjoint changes both stand") << R"([{"id":"a","t":0},{"id":"b","t":0}])"
                                                 << R"([{"id":"a","t":1},{"id":"b","t":0}])"
                                                 << R"([{"id":"a","t":0},{"id":"b","t":2}])"
                                                 << R"([{"id":"a","t":1},{"id":"b","t":2}])";
    QTest::newRow("same element changed on both sides: the save is the later write")
        << R"([{"id":"a","t":0}])"
        << R"([{"id":"a","t":1}])"
        << R"([{"id":"a","t":2}])"
        << R"([{"id":"a","t":2}])";
    QTest::newRow("others' creation stays") << R"([{"id":"a"}])"
                                            << R"([{"id":"a"},{"id":"n"}])"
                                            << R"([{"id":"a"}])"
                                            << R"([{"id":"a"},{"id":"n"}])";
    QTest::newRow("both create") << R"([{"id":"a"}])"
                                 << R"([{"id":"a"},{"id":"n"}])"
                                 << R"([{"id":"a"},{"id":"m"}])"
                                 << R"([{"id":"a"},{"id":"n"},{"id":"m"}])";
    // The saver's b still equals its text in `base`, so sending it back is no write and the
    // deletion in `now` holds. Had the saver changed b, it would come back.
    QTest::newRow("others' deletion of an untouched element stays") << R"([{"id":"a"},{"id":"b"}])"
                                                                    << R"([{"id":"a"}])"
                                                                    << R"([{"id":"a"},{"id":"b"}])"
                                                                    << R"([{"id":"a"}])";
    QTest::newRow("the saver's deletion applies") << R"([{"id":"a"},{"id":"b"}])"
                                                  << R"([{"id":"a"},{"id":"b"}])"
                                                  << R"([{"id":"a"}])"
                                                  << R"([{"id":"a"}])";
    QTest::newRow("deleted by the saver, changed by others: deleted") << R"([{"id":"a"},{"id":"b","t":0}])"
                                                                      << R"([{"id":"a"},{"id":"b","t":1}])"
                                                                      << R"([{"id":"a"}])"
                                                                      << R"([{"id":"a"}])";
    QTest::newRow("changed by the saver, deleted by others: back") << R"([{"id":"a"},{"id":"b","t":0}])"
                                                                   << R"([{"id":"a"}])"
                                                                   << R"([{"id":"a"},{"id":"b","t":3}])"
                                                                   << R"([{"id":"a"},{"id":"b","t":3}])";
    // The save raises a from z 1 to 9 while others add c at 3, so sorting by z gives 2, 3, 9: b,
    // c, a.
    QTest::newRow("the result follows the order key")
        << R"([{"id":"a","z":1},{"id":"b","z":2}])"
        << R"([{"id":"a","z":1},{"id":"b","z":2},{"id":"c","z":3}])"
        << R"([{"id":"a","z":9},{"id":"b","z":2}])"
        << R"([{"id":"b","z":2},{"id":"c","z":3},{"id":"a","z":9}])";
    // There is no id to pair these by, so they are told apart by content: x stands in both copies
    // and appears once, y is only in the save and is added.
    QTest::newRow("elements without an id are added once") << R"([{"t":"x"}])"
                                                           << R"([{"t":"x"}])"
                                                           << R"([{"t":"x"},{"t":"y"}])"
                                                           << R"([{"t":"x"},{"t":"y"}])";
}

void TstBoardHistory::mergeSave() {
    QFETCH(QString, base);
    QFETCH(QString, now);
    QFETCH(QString, saved);
    QFETCH(QString, expected);
    BoardHistory history(1, arr(base), 100, 1 << 20);
    history.recordBoard(2, arr(now));
    // The leading :: is needed: inside this slot the plain name would find the slot itself, not
    // the function under test.
    QCOMPARE(::mergeSave(arr(now), arr(saved), history, 1), arr(expected));
}

void TstBoardHistory::knownRevisions() {
    // Room for three steps back: after revision 20 the oldest known one is 20 - 3 = 17, and 16 is
    // forgotten. Before any change only the starting revision 10 is known.
    BoardHistory history(10, arr(R"([{"id":"a"}])"), 3, 1 << 20);
    QVERIFY(history.knows(10));
    QVERIFY(!history.knows(9));
    QVERIFY(!history.knows(11));
    for (qint64 rev = 11; rev <= 20; ++rev) {
        history.record(rev, "a", obj(QStringLiteral(R"({"id":"a","n":%1})").arg(rev)));
        history.advance(rev);
    }
    QVERIFY(history.knows(20));
    QVERIFY(history.knows(17));
    QVERIFY(!history.knows(16));
    QCOMPARE(history.hashAt("a", 17), BoardHistory::contentHash(obj(R"({"id":"a","n":17})")));
}

void TstBoardHistory::contentAtEachRevision() {
    BoardHistory history(0, arr(R"([{"id":"a"},{"id":"b"}])"), 100, 1 << 20);
    history.record(1, "b", QJsonValue(QJsonValue::Undefined));
    history.record(1, "c", obj(R"({"id":"c"})"));
    history.advance(1);
    // Recording a whole board also records what it lacks: a is missing here, so it is gone at
    // revision 2 without a deletion of its own.
    history.recordBoard(2, arr(R"([{"id":"c","t":1}])"));
    QCOMPARE(history.idsAt(0).size(), 2);
    QCOMPARE(history.hashAt("b", 0), BoardHistory::contentHash(obj(R"({"id":"b"})")));
    // 0 stands for an element that is not on the board, whether already deleted like b or not yet
    // created like c at revision 0.
    QCOMPARE(history.hashAt("b", 1), quint64(0));
    QCOMPARE(history.hashAt("c", 0), quint64(0));
    QCOMPARE(history.hashAt("c", 1), BoardHistory::contentHash(obj(R"({"id":"c"})")));
    QCOMPARE(history.hashAt("c", 2), BoardHistory::contentHash(obj(R"({"id":"c","t":1})")));
    QCOMPARE(history.idsAt(2), QVector<QString>{"c"});
}

void TstBoardHistory::batchesKeepTheOrderKey_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("ops");
    QTest::addColumn<QString>("expected");
    QTest::newRow("appended above the top stays last")
        << R"([{"id":"a","z":1}])"
        << R"([{"o":"u","id":"b","el":{"id":"b","z":2},"v":1,"a":"p"}])"
        << R"([{"id":"a","z":1},{"id":"b","z":2}])";
    QTest::newRow("appended below the bottom moves first")
        << R"([{"id":"a","z":1}])"
        << R"([{"o":"u","id":"b","el":{"id":"b","z":-1},"v":1,"a":"p"}])"
        << R"([{"id":"b","z":-1},{"id":"a","z":1}])";
    QTest::newRow("raised element moves up") << R"([{"id":"a","z":1},{"id":"b","z":2}])"
                                             << R"([{"o":"u","id":"a","el":{"id":"a","z":3},"v":1,"a":"p"}])"
                                             << R"([{"id":"b","z":2},{"id":"a","z":3}])";
    // With b at 5 gone, the top is a at 1 again: c at 3 goes above it although it is below the
    // deleted b, and d at 0 goes to the bottom.
    QTest::newRow("appended after the top was deleted")
        << R"([{"id":"a","z":1},{"id":"b","z":5}])"
        << R"([{"o":"d","id":"b","v":1,"a":"p"},{"o":"u","id":"c","el":{"id":"c","z":3},"v":2,"a":"p"},)"
           R"({"o":"u","id":"d","el":{"id":"d","z":0},"v":3,"a":"p"}])"
        << R"([{"id":"d","z":0},{"id":"a","z":1},{"id":"c","z":3}])";
    QTest::newRow("elements without z keep their places")
        << R"([{"id":"b"},{"id":"a"}])"
        << R"([{"o":"u","id":"c","el":{"id":"c"},"v":1,"a":"p"}])"
        << R"([{"id":"b"},{"id":"a"},{"id":"c"}])";
}

void TstBoardHistory::batchesKeepTheOrderKey() {
    QFETCH(QString, start);
    QFETCH(QString, ops);
    QFETCH(QString, expected);
    MergedBoard board(arr(start));
    QVERIFY(board.applyOps(arr(ops)));
    QCOMPARE(board.elements(), arr(expected));
}

void TstBoardHistory::versionsSurviveStorage() {
    MergedBoard live(arr(R"([{"id":"a"},{"id":"b"}])"));
    QJsonArray applied;
    // a gets version 7 and b is deleted at version 8; the third operation, version 2 on a, loses
    // to 7, so `applied` holds two operations.
    QVERIFY(live.applyOps(
        arr(R"([{"o":"u","id":"a","el":{"id":"a","t":1},"v":7,"a":"p"},)"
            R"({"o":"d","id":"b","v":8,"a":"q"},{"o":"u","id":"a","el":{"id":"a"},"v":2,"a":"z"}])"),
        &applied));
    QCOMPARE(applied.size(), 2);
    // The elements alone no longer mention b, so the version of its deletion reaches the reloaded
    // board only through versionState(). It has to be restored before operations are applied, or
    // old writes would look new.
    MergedBoard reloaded(live.elements());
    reloaded.restoreVersions(live.versionState());
    QCOMPARE(reloaded.highestVersion(), qint64(8));
    // The same batch again, or an older write, changes nothing after the reload.
    QVERIFY(!reloaded.applyOps(applied));
    // The write ties with b's deletion at version 8, and author p sorts below q, so it loses;
    // without the restored version it would bring b back.
    QVERIFY(!reloaded.applyOps(arr(R"([{"o":"u","id":"b","el":{"id":"b"},"v":8,"a":"p"}])")));
    QCOMPARE(reloaded.elements(), live.elements());
}

// The moc include after this has to stay, since the Q_OBJECT class is declared in a .cpp and not
// in a header.
QTEST_GUILESS_MAIN(TstBoardHistory)
#include "tst_boardhistory.moc"
