/*
 * Exercises undo and redo of board edits on plain JSON arrays, without a window or service. A step
 * is a list of entries holding an id, the element before and the element after, where an empty
 * object means the element did not exist. The table applies a step backwards and then forwards
 * again, and the last test checks that comparing two boards and recording changes by id find the
 * same number of changes.
 */
#include "collab/history.h"
#include "support/jsonliterals.h"

#include <QtTest>

namespace {

QString idsOf(const QJsonArray& list) {
    QStringList ids;
    for (const QJsonValue& v : list)
        ids << v.toObject().value(QLatin1String("id")).toString();
    return ids.join(QLatin1Char(','));
}

} // namespace

// Lets HistoryStep travel through QVariant, which addColumn and QFETCH rely on; it has to stand at
// global scope, ahead of both uses.
Q_DECLARE_METATYPE(HistoryStep)

class TstHistory : public QObject {
    Q_OBJECT

private slots:
    void undoAndRedo_data() {
        QTest::addColumn<QString>("board");
        QTest::addColumn<HistoryStep>("step");
        QTest::addColumn<QString>("afterUndo");
        QTest::addColumn<int>("undone");

        const QJsonObject a0 = obj(R"({"id":"a","x":0})");
        const QJsonObject a1 = obj(R"({"id":"a","x":10})");
        const QJsonObject b0 = obj(R"({"id":"b","x":5})");
        QTest::newRow("a move goes back, another element stays")
            << R"([{"id":"a","x":10},{"id":"b","x":99}])" << HistoryStep{{"a", a0, a1}}
            << R"([{"id":"a","x":0},{"id":"b","x":99}])" << 1;
        // The step left x at 10 but the board has 77, so the entry no longer matches and nothing
        // is undone.
        QTest::newRow("an element someone changed since is skipped")
            << R"([{"id":"a","x":77}])" << HistoryStep{{"a", a0, a1}} << R"([{"id":"a","x":77}])" << 0;
        QTest::newRow("an element someone removed since stays removed")
            << R"([{"id":"b","x":5}])" << HistoryStep{{"a", a0, a1}} << R"([{"id":"b","x":5}])" << 0;
        QTest::newRow("an addition is taken away")
            << R"([{"id":"b","x":5},{"id":"a","x":10}])" << HistoryStep{{"a", QJsonObject(), a1}}
            << R"([{"id":"b","x":5}])" << 1;
        // Position comes from z, not from the order of the entries: 0.5 lands before c at 1, and 2
        // after it.
        QTest::newRow("a removal comes back in its order")
            << R"([{"id":"c","z":1}])"
            << HistoryStep{{"a", obj(R"({"id":"a","z":0.5})"), QJsonObject()},
                           {"b", obj(R"({"id":"b","z":2})"), QJsonObject()}}
            << R"([{"id":"a","z":0.5},{"id":"c","z":1},{"id":"b","z":2}])" << 2;
        QTest::newRow("a reorder goes back")
            << R"([{"id":"b","z":1},{"id":"a","z":2}])"
            << HistoryStep{{"a", obj(R"({"id":"a","z":0})"), obj(R"({"id":"a","z":2})")}}
            << R"([{"id":"a","z":0},{"id":"b","z":1}])" << 1;
        // Entries are judged one by one: a still has x 10 and returns to 0, while b has 6 instead
        // of the 1 the step left.
        QTest::newRow("one part of a step skipped, the rest undone")
            << R"([{"id":"a","x":10},{"id":"b","x":6}])"
            << HistoryStep{{"a", a0, a1}, {"b", b0, obj(R"({"id":"b","x":1})")}}
            << R"([{"id":"a","x":0},{"id":"b","x":6}])" << 1;
    }
    void undoAndRedo() {
        QFETCH(QString, board);
        QFETCH(HistoryStep, step);
        QFETCH(QString, afterUndo);
        QFETCH(int, undone);
        QJsonArray elements = arr(board);
        // The array is changed in place, and the returned step holds only the entries that took
        // effect, so redoing it leaves skipped elements alone.
        const HistoryStep applied = applyHistoryStep(elements, step, true);
        QCOMPARE(elements, arr(afterUndo));
        QCOMPARE(int(applied.size()), undone);
        // Redo of what was undone gives the board back, as long as nobody changed it meanwhile.
        applyHistoryStep(elements, applied, false);
        QJsonArray expected = arr(board);
        QCOMPARE(idsOf(elements).split(',').size(), idsOf(expected).split(',').size());
        // Whole elements are compared but their order is not.
        for (const QJsonValue& v : qAsConst(expected))
            QVERIFY2(elements.contains(v), qPrintable(idsOf(elements)));
    }

    void recordingAndDiffAgree() {
        const QJsonArray before = arr(R"([{"id":"a","x":0,"z":1},{"id":"b","z":2},{"id":"c","z":3}])");
        const QJsonArray after = arr(R"([{"id":"a","x":1,"z":1},{"id":"c","z":3},{"id":"d","z":4}])");
        const HistoryStep diff = diffElements(before, after);
        QHash<QString, QJsonObject> committed;
        for (const QJsonValue& v : before)
            committed.insert(v.toObject().value("id").toString(), v.toObject());
        // The numbers are indexes into after, with -1 for a removed element. Unchanged c is passed
        // too, yet yields no entry, hence 3 from 4 ids.
        const HistoryStep recorded =
            recordChanges(committed, after, {{"a", 0}, {"b", -1}, {"c", 1}, {"d", 2}});
        QCOMPARE(diff.size(), 3);
        QCOMPARE(recorded.size(), 3);
        // The call also brings committed up to date: a, b, c lose b and gain d.
        QCOMPARE(committed.size(), 3);
        QVERIFY(!committed.contains("b"));
        QCOMPARE(committed.value("d"), obj(R"({"id":"d","z":4})"));
        // Undoing the diff gives the first board back, in its order.
        QJsonArray board = after;
        applyHistoryStep(board, diff, true);
        // Here order counts as well: b with z 2 must return between a at 1 and c at 3.
        QCOMPARE(board, before);
    }
};

QTEST_APPLESS_MAIN(TstHistory)
#include "tst_history.moc"
