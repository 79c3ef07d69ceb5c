// Merging a board edited offline with the live copy, against what both last had in common.
#include "sync/livemessages.h"
#include "sync/versionrule.h"
#include "sync/threeway.h"
#include "support/jsonliterals.h"

#include <QtTest>

namespace {

// Maps each id to its element's compact text, the form in which the common state is kept and
// compared. QJsonObject keeps its keys sorted, so equal elements give equal text whatever order
// they were written in; of two elements with the same id, the later one stays.
QHash<QString, QString> baseOf(const QJsonArray& elements) {
    QHash<QString, QString> base;
    for (const QJsonValue& v : elements)
        base.insert(v.toObject().value("id").toString(), compactText(v.toObject()));
    return base;
}

} // namespace

class TstThreeWay : public QObject {
    Q_OBJECT
private slots:
    void merge_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("merged");
        QTest::addColumn<QStringList>("toSend"); // ids whose synced text differs from the result
        // True when the result differs from `local`, that is, when something from the other side
        // has to appear here; an element that only has to be sent leaves it false.
        QTest::addColumn<bool>("changed");

        const QString ab = R"([{"id":"a","t":0},{"id":"b","t":0}])";
        QTest::newRow("nothing changed anywhere") << ab << ab << ab << ab << QStringList() << false;
        QTest::newRow("changed there only")
            << ab << ab << R"([{"id":"a","t":0},{"id":"b","t":2}])"
            << R"([{"id":"a","t":0},{"id":"b","t":2}])" << QStringList() << true;
        QTest::newRow("changed here only")
            << ab << R"([{"id":"a","t":1},{"id":"b","t":0}])" << ab
            << R"([{"id":"a","t":1},{"id":"b","t":0}])" << QStringList{"a"} << false;
        QTest::newRow("different elements on each side")
            << ab << R"([{"id":"a","t":1},{"id":"b","t":0}])"
            << R"([{"id":"a","t":0},{"id":"b","t":2}])"
            << R"([{"id":"a","t":1},{"id":"b","t":2}])" << QStringList{"a"} << true;
        // The local 1 stays and the remote 2 goes into `synced`, so a differs from the common
        // state and is sent.
        QTest::newRow("same element on both sides: ours goes out again")
            << ab << R"([{"id":"a","t":1},{"id":"b","t":0}])"
            << R"([{"id":"a","t":2},{"id":"b","t":0}])"
            << R"([{"id":"a","t":1},{"id":"b","t":0}])" << QStringList{"a"} << false;
        QTest::newRow("added on both sides")
            << ab << R"([{"id":"a","t":0},{"id":"b","t":0},{"id":"h"}])"
            << R"([{"id":"a","t":0},{"id":"b","t":0},{"id":"r"}])"
            << R"([{"id":"a","t":0},{"id":"b","t":0},{"id":"h"},{"id":"r"}])" << QStringList{"h"} << true;
        // `synced` still holds a while the result does not, so the deletion is what has to be
        // sent.
        QTest::newRow("deleted here stays deleted")
            << ab << R"([{"id":"b","t":0}])" << ab << R"([{"id":"b","t":0}])" << QStringList{"a"} << false;
        QTest::newRow("deleted there goes here too") << ab << ab << R"([{"id":"b","t":0}])"
                                                     << R"([{"id":"b","t":0}])" << QStringList() << true;
        QTest::newRow("changed here, deleted there: the edit survives")
            << ab << R"([{"id":"a","t":1},{"id":"b","t":0}])"
            << R"([{"id":"b","t":0}])"
            << R"([{"id":"a","t":1},{"id":"b","t":0}])" << QStringList{"a"} << false;
        // Nothing is left to send only if `synced` drops a as well.
        QTest::newRow("deleted on both sides") << ab << R"([{"id":"b","t":0}])"
                                               << R"([{"id":"b","t":0}])"
                                               << R"([{"id":"b","t":0}])" << QStringList() << false;
    }

    void merge() {
        QFETCH(QString, base);
        QFETCH(QString, local);
        QFETCH(QString, remote);
        QFETCH(QString, merged);
        QFETCH(QStringList, toSend);
        QFETCH(bool, changed);
        const ThreeWayResult r = mergeThreeWay(baseOf(arr(base)), arr(local), arr(remote));
        QCOMPARE(r.elements, arr(merged));
        QCOMPARE(r.changed, changed);
        // What a diff of the result against the new common state would send.
        QStringList differs;
        const QHash<QString, QString> now = baseOf(r.elements);
        for (auto it = now.constBegin(); it != now.constEnd(); ++it) {
            // value() gives an empty string for an id that `synced` lacks, which equals no
            // element's text, so this pass finds both new and changed elements; deleted ones need
            // the second pass.
            if (r.synced.value(it.key()) != it.value())
                differs << it.key();
        }
        for (auto it = r.synced.constBegin(); it != r.synced.constEnd(); ++it) {
            if (!now.contains(it.key()))
                differs << it.key();
        }
        // QHash iterates in no fixed order, so the ids are sorted to compare with the lists above.
        differs.sort();
        QCOMPARE(differs, toSend);
    }

    void settledByAnOperationMeanwhile() {
        // An operation received while the live copy was being read is newer than that copy.
        const QJsonArray ab = arr(R"([{"id":"a","t":5},{"id":"b","t":0}])");
        // The last argument names ids already settled by newer operations. Without it a, unchanged
        // here since the base (5), would count as changed there and fall back to 0, and c, in
        // neither the base nor the local board, would count as created there. With it both keep
        // their local state.
        const ThreeWayResult r = mergeThreeWay(
            baseOf(ab), ab, arr(R"([{"id":"a","t":0},{"id":"b","t":0},{"id":"c"}])"), {"a", "c"});
        QCOMPARE(r.elements, ab);
        QVERIFY(!r.changed);
    }
};

QTEST_GUILESS_MAIN(TstThreeWay)
#include "tst_threeway.moc"
