/*
 * Checks the merge of board operations and the building and parsing of relay messages directly, in
 * one process and without a server or sockets. Most tests build a MergedBoard from JSON, apply one
 * or more batches and compare both the returned flag and the resulting elements. The rule behind
 * them is that the higher version wins and, for equal versions, the greater author, with deletions
 * remembered so that older edits cannot bring an element back. The remaining tests cover what
 * happens to a message's text around that merge: which kind it is, which entries are let through
 * and which name it carries.
 */
#include "sync/boardmerge.h"
#include "server/live/relaymessages.h"

#include "support/jsonliterals.h"

#include <QJsonDocument>
#include <QtTest>

class TstRelayMerge : public QObject {
    Q_OBJECT
private slots:
    void applyBatch_data();
    void applyBatch();
    void sequenceOfBatches();
    void replaceKeepsVersions();
    void clearingALargeBoard();
    void deletionRecordsOnlyForHeldIds();
    void mismatchedIdsKeepTheIndexRight();
    void acceptedOps_data();
    void acceptedOps();
    void parseIncoming_data();
    void parseIncoming();
    void senderNameReplacesClaimedName();
    void presenceShapes();
};

// The last column is what applyOps returns: true if at least one entry of the batch changed the
// elements, even when others were refused.
void TstRelayMerge::applyBatch_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("ops");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("changed");

    // Elements given at construction have no version yet, so version 1 is enough to change them in
    // the rows below.
    const QString ab = R"([{"id":"a","n":1},{"id":"b","n":1}])";
    QTest::newRow("upsert of a new id appends")
        << ab << R"([{"o":"u","id":"c","el":{"id":"c","n":1},"v":1,"a":"p"}])"
        << R"([{"id":"a","n":1},{"id":"b","n":1},{"id":"c","n":1}])" << true;
    QTest::newRow("upsert of a known id replaces in place")
        << ab << R"([{"o":"u","id":"a","el":{"id":"a","n":2},"v":1,"a":"p"}])"
        << R"([{"id":"a","n":2},{"id":"b","n":1}])" << true;
    QTest::newRow("delete removes") << ab << R"([{"o":"d","id":"a","v":1,"a":"p"}])"
                                    << R"([{"id":"b","n":1}])" << true;
    QTest::newRow("delete of an unknown id changes nothing")
        << ab << R"([{"o":"d","id":"zz","v":1,"a":"p"}])" << ab << false;
    // The versions are equal at 5, so the authors decide: "o" is smaller than "p" and the upsert
    // loses.
    QTest::newRow("tombstone holds against an older upsert")
        << ab
        << R"([{"o":"d","id":"a","v":5,"a":"p"},{"o":"u","id":"a","el":{"id":"a","n":9},"v":5,"a":"o"}])"
        << R"([{"id":"b","n":1}])" << true;
    // Version 6 beats the deletion at 5. The old position is gone with the delete, so a comes back
    // behind b.
    QTest::newRow("tombstone yields to a newer upsert, which appends")
        << ab
        << R"([{"o":"d","id":"a","v":5,"a":"p"},{"o":"u","id":"a","el":{"id":"a","n":9},"v":6,"a":"o"}])"
        << R"([{"id":"b","n":1},{"id":"a","n":9}])" << true;
    // The version is compared before the author, so "z" being greater than "p" does not help
    // version 2 against 3.
    QTest::newRow("older upsert after a newer one is ignored")
        << ab
        << R"([{"o":"u","id":"a","el":{"id":"a","n":2},"v":3,"a":"p"},{"o":"u","id":"a","el":{"id":"a","n":3},"v":2,"a":"z"}])"
        << R"([{"id":"a","n":2},{"id":"b","n":1}])" << true;
    QTest::newRow("same version: greater author wins either order")
        << ab
        << R"([{"o":"u","id":"a","el":{"id":"a","n":"q"},"v":3,"a":"q"},{"o":"u","id":"a","el":{"id":"a","n":"p"},"v":3,"a":"p"}])"
        << R"([{"id":"a","n":"q"},{"id":"b","n":1}])" << true;
    // In order: a number, a string, an upsert without an id, one without an element, and an
    // operation of unknown kind. None may stop the batch or leave a trace.
    QTest::newRow("entries that are not objects, have no id or no element are skipped")
        << ab
        << R"([7,"x",{"o":"u","el":{"id":"q"},"v":1,"a":"p"},{"o":"u","id":"a","v":1,"a":"p"},{"o":"x","id":"a","v":1}])"
        << ab << false;
    QTest::newRow("repeated id: the first one is replaced")
        << R"([{"id":"a","n":1},{"id":"a","n":2}])"
        << R"([{"o":"u","id":"a","el":{"id":"a","n":3},"v":1,"a":"p"}])"
        << R"([{"id":"a","n":3},{"id":"a","n":2}])" << true;
    // The delete takes the first a, and the index must then point to the second one, now behind b.
    // The upsert at version 2 replaces it there instead of appending.
    QTest::newRow("repeated id: a delete uncovers the next one")
        << R"([{"id":"a","n":1},{"id":"b"},{"id":"a","n":2}])"
        << R"([{"o":"d","id":"a","v":1,"a":"p"},{"o":"u","id":"a","el":{"id":"a","n":3},"v":2,"a":"p"}])"
        << R"([{"id":"b"},{"id":"a","n":3}])" << true;
    // Deleting a moves c from position 2 to 1. With a stale position the upsert of c would miss
    // its cell.
    QTest::newRow("positions after a delete stay right")
        << R"([{"id":"a"},{"id":"b"},{"id":"c"}])"
        << R"([{"o":"d","id":"a","v":1,"a":"p"},{"o":"u","id":"c","el":{"id":"c","n":2},"v":1,"a":"p"}])"
        << R"([{"id":"b"},{"id":"c","n":2}])" << true;
    // The entry for a would otherwise write a second b into a's cell. It also must not record a
    // version for b, as the next entry changes b at version 1.
    QTest::newRow("element carrying another id than its operation is refused")
        << ab
        << R"([{"o":"u","id":"a","el":{"id":"b","n":7},"v":1,"a":"p"},{"o":"u","id":"b","el":{"id":"b","n":8},"v":1,"a":"p"}])"
        << R"([{"id":"a","n":1},{"id":"b","n":8}])" << true;
    // JSON numbers are doubles, which hold whole numbers exactly only up to 2^53. If such a
    // version were taken, or cut to the largest allowed one, hardly any later edit could win; here
    // version 2 still does.
    QTest::newRow("version of 2^53 is refused, not pinned at the largest version")
        << ab
        << R"([{"o":"u","id":"a","el":{"id":"a","n":7},"v":9007199254740992,"a":"p"},{"o":"u","id":"a","el":{"id":"a","n":8},"v":2,"a":"p"}])"
        << R"([{"id":"a","n":8},{"id":"b","n":1}])" << true;
    QTest::newRow("version of -2^53 is refused")
        << ab << R"([{"o":"d","id":"a","v":-9007199254740992,"a":"p"}])" << ab << false;
    // 2^53 - 1 is the largest version accepted, so the bound itself is excluded.
    QTest::newRow("version just under 2^53 is taken")
        << ab << R"([{"o":"d","id":"a","v":9007199254740991,"a":"p"}])"
        << R"([{"id":"b","n":1}])" << true;
    // The second delete needs version 2, since a repeat of version 1 by the same author would lose
    // to the first. Each delete removes one cell, and the upsert finds the last one, behind b.
    QTest::newRow("repeated id: deletes uncover the later cells in order")
        << R"([{"id":"a","n":1},{"id":"a","n":2},{"id":"b"},{"id":"a","n":3}])"
        << R"([{"o":"d","id":"a","v":1,"a":"p"},{"o":"d","id":"a","v":2,"a":"p"},{"o":"u","id":"a","el":{"id":"a","n":9},"v":3,"a":"p"}])"
        << R"([{"id":"b"},{"id":"a","n":9}])" << true;
}

void TstRelayMerge::applyBatch() {
    QFETCH(QString, before);
    QFETCH(QString, ops);
    QFETCH(QString, after);
    QFETCH(bool, changed);
    MergedBoard board(arr(before.toUtf8().constData()));
    // applyOps changes the board, so it has to run before the elements are compared.
    QCOMPARE(board.applyOps(arr(ops.toUtf8().constData())), changed);
    QCOMPARE(board.elements(), arr(after.toUtf8().constData()));
}

void TstRelayMerge::sequenceOfBatches() {
    // Two authors editing one element in turns, as the clients raise their counters.
    MergedBoard board(arr(R"([{"id":"s","t":"x"}])"));
    QVERIFY(board.applyOps(arr(R"([{"o":"u","id":"s","el":{"id":"s","t":"p1"},"v":1,"a":"p"}])")));
    QVERIFY(board.applyOps(arr(R"([{"o":"u","id":"s","el":{"id":"s","t":"q2"},"v":2,"a":"q"}])")));
    // Repeats the first batch, as if it arrived late. Version 1 loses to 2, nothing changes and
    // the call returns false.
    QVERIFY(!board.applyOps(arr(R"([{"o":"u","id":"s","el":{"id":"s","t":"p1"},"v":1,"a":"p"}])")));
    QCOMPARE(board.elements(), arr(R"([{"id":"s","t":"q2"}])"));
    // The record stays with the winner; the refused batch did not touch it.
    QCOMPARE(board.versionOf("s").v, qint64(2));
    QCOMPARE(board.versionOf("s").a, QString("q"));
}

// A save replaces the content but not the memory of versions. a stays at version 4, so an edit at
// 3 still loses to the saved content, while b has no version and takes its first edit at 1.
void TstRelayMerge::replaceKeepsVersions() {
    MergedBoard board(arr(R"([{"id":"a"}])"));
    QVERIFY(board.applyOps(arr(R"([{"o":"u","id":"a","el":{"id":"a","n":4},"v":4,"a":"p"}])")));
    board.replaceElements(arr(R"([{"id":"a","n":"saved"},{"id":"b"}])"));
    QVERIFY(!board.applyOps(arr(R"([{"o":"u","id":"a","el":{"id":"a","n":3},"v":3,"a":"z"}])")));
    QVERIFY(board.applyOps(arr(R"([{"o":"u","id":"b","el":{"id":"b","n":1},"v":1,"a":"p"}])")));
    QCOMPARE(board.elements(), arr(R"([{"id":"a","n":"saved"},{"id":"b","n":1}])"));
}

void TstRelayMerge::clearingALargeBoard() {
    // Enough deletions to compact the storage several times within one batch.
    QJsonArray start, ops, expected;
    for (int i = 0; i < 1000; ++i)
        start.append(QJsonObject{{"id", QString("e%1").arg(i)}});
    for (int i = 0; i < 1000; ++i) {
        // Spares e7, e107 and so on up to e907, ten elements spread over the board, and deletes
        // the other 990.
        if (i % 100 != 7)
            ops.append(QJsonObject{{"o", "d"}, {"id", QString("e%1").arg(i)}, {"v", 1}, {"a", "p"}});
    }
    // e507 is one of the survivors and has had no operation yet, so version 1 is enough. It must
    // be replaced in place although hundreds of cells before it have just gone.
    ops.append(QJsonObject{
        {"o", "u"}, {"id", "e507"}, {"el", QJsonObject{{"id", "e507"}, {"n", 1}}}, {"v", 1}, {"a", "p"}});
    ops.append(
        QJsonObject{{"o", "u"}, {"id", "new"}, {"el", QJsonObject{{"id", "new"}}}, {"v", 1}, {"a", "p"}});
    ops.append(
        QJsonObject{{"o", "u"}, {"id", "e3"}, {"el", QJsonObject{{"id", "e3"}}}, {"v", 1}, {"a", "p"}});
    // The survivors keep their original order, and the new element follows after them.
    for (int i = 7; i < 1000; i += 100)
        expected.append(i == 507 ? QJsonObject{{"id", "e507"}, {"n", 1}}
                                 : QJsonObject{{"id", QString("e%1").arg(i)}});
    expected.append(QJsonObject{{"id", "new"}});
    MergedBoard board(start);
    QVERIFY(board.applyOps(ops));
    // e3 was deleted at version 1 by the same author, so its re-creation at that version loses.
    QCOMPARE(board.elements(), expected);
}

// Deletes of ids the board does not hold must leave no record. Otherwise a client could make the
// service's memory grow without limit by deleting made-up ids.
void TstRelayMerge::deletionRecordsOnlyForHeldIds() {
    MergedBoard board(arr(R"([{"id":"held"}])"));
    QJsonArray ops;
    for (int i = 0; i < 10000; ++i)
        ops.append(QJsonObject{{"o", "d"}, {"id", QString("never%1").arg(i)}, {"v", i + 1}, {"a", "p"}});
    // Comes after 10000 ineffective deletes and is the one entry that changes the board, which
    // makes applyOps return true.
    ops.append(QJsonObject{{"o", "d"}, {"id", "held"}, {"v", 1}, {"a", "p"}});
    QVERIFY(board.applyOps(ops));
    QCOMPARE(board.versionRecords(), 1);
    // The one record still holds the deleted element down against an older re-creation.
    QVERIFY(!board.applyOps(arr(R"([{"o":"u","id":"held","el":{"id":"held"},"v":1,"a":"a"}])")));
    QVERIFY(board.elements().isEmpty());
}

void TstRelayMerge::mismatchedIdsKeepTheIndexRight() {
    // Entries whose element names another id, mixed with good ones on a board with repeated ids.
    MergedBoard board(arr(R"([{"id":"x"},{"id":"y"},{"id":"x","n":2}])"));
    QJsonArray ops;
    // None of these 2000 entries may add a cell or an index entry for x. If they did, the delete
    // and upsert of x that follow would hit the wrong cell.
    for (int i = 0; i < 2000; ++i) {
        ops.append(QJsonObject{{"o", "u"},
                               {"id", QString("m%1").arg(i)},
                               {"el", QJsonObject{{"id", "x"}}},
                               {"v", 1},
                               {"a", "p"}});
    }
    // Removes the first x, so the upsert at version 2 lands in the second one behind y, and z goes
    // to the end.
    ops.append(QJsonObject{{"o", "d"}, {"id", "x"}, {"v", 1}, {"a", "p"}});
    ops.append(QJsonObject{
        {"o", "u"}, {"id", "x"}, {"el", QJsonObject{{"id", "x"}, {"n", 3}}}, {"v", 2}, {"a", "p"}});
    ops.append(QJsonObject{{"o", "u"}, {"id", "z"}, {"el", QJsonObject{{"id", "z"}}}, {"v", 1}, {"a", "p"}});
    QVERIFY(board.applyOps(ops));
    QCOMPARE(board.elements(), arr(R"([{"id":"y"},{"id":"x","n":3},{"id":"z"}])"));
}

// Entries are filtered before a batch is relayed, so that other clients do not receive what the
// service itself refuses.
void TstRelayMerge::acceptedOps_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("relayed");
    QTest::addColumn<int>("taken");
    const QString good = R"({"o":"u","id":"a","el":{"id":"a"},"v":1,"a":"p"})";
    const QString foreign = R"({"o":"u","id":"a","el":{"id":"b"},"v":1,"a":"p"})";
    // 1e300 is valid JSON but far beyond the version bound of 2^53.
    const QString huge = R"({"o":"d","id":"a","v":1e300,"a":"p"})";
    const auto batch = [](const QString& entries) {
        return QString(R"({"type":"ops","ops":[%1]})").arg(entries);
    };
    // The same entry twice counts as two: this step checks the form of entries and leaves
    // duplicates to the merge.
    QTest::newRow("nothing refused: relayed as sent")
        << batch(good + "," + good) << batch(good + "," + good) << 2;
    QTest::newRow("element with another id dropped") << batch(good + "," + foreign) << batch(good) << 1;
    QTest::newRow("version past 2^53 dropped") << batch(huge + "," + good) << batch(good) << 1;
    // An empty result stands for having nothing to send on, which is not the same as a message
    // with an empty list.
    QTest::newRow("everything refused: nothing relayed") << batch(foreign + "," + huge) << QString() << 0;
}

void TstRelayMerge::acceptedOps() {
    QFETCH(QString, text);
    QFETCH(QString, relayed);
    QFETCH(int, taken);
    QJsonArray ops;
    // The function hands back two things: the text to relay as its result, and the accepted
    // entries through the pointer for merging.
    const QString out = acceptedOpsMessage(text, obj(text), &ops);
    QCOMPARE(ops.size(), taken);
    if (relayed.isEmpty())
        QVERIFY(out.isEmpty());
    else
        QCOMPARE(obj(out), obj(relayed));
}

// The kind travels as an int because a column of the enum type would need to be registered with
// Qt's type system.
void TstRelayMerge::parseIncoming_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind");
    QTest::newRow("not JSON") << "{nope" << int(RelayKind::Ignore);
    QTest::newRow("array") << R"([{"type":"ops"}])" << int(RelayKind::Ignore);
    QTest::newRow("no type") << R"({"x":1})" << int(RelayKind::Ignore);
    QTest::newRow("type not a string") << R"({"type":3})" << int(RelayKind::Ignore);
    // Presence is something the service tells its clients, so a client sending it is ignored like
    // any unknown type.
    QTest::newRow("unknown type") << R"({"type":"presence","count":9})" << int(RelayKind::Ignore);
    // An empty list is still of kind Ops; the kind is decided without looking for usable entries.
    QTest::newRow("ops") << R"({"type":"ops","ops":[]})" << int(RelayKind::Ops);
    QTest::newRow("cursor") << R"({"type":"cursor","x":1,"y":2})" << int(RelayKind::Cursor);
    QTest::newRow("laser") << R"({"type":"laser","x":1,"y":2})" << int(RelayKind::Laser);
    QTest::newRow("timer") << R"({"type":"timer","state":"reset"})" << int(RelayKind::Timer);
    QTest::newRow("restored") << R"({"type":"restored","number":2})" << int(RelayKind::Restored);
    // For this type the kind depends on more than the type name: without its number the message is
    // ignored.
    QTest::newRow("restored without a number") << R"({"type":"restored"})" << int(RelayKind::Ignore);
}

void TstRelayMerge::parseIncoming() {
    QFETCH(QString, text);
    QFETCH(int, kind);
    // The leading colons are needed because the test slot has the same name and would hide the
    // function under test.
    QCOMPARE(int(::parseIncoming(text).kind), kind);
}

// The claimed name is replaced, not added next to the real one, and the coordinates come through
// unchanged, fraction and sign included.
void TstRelayMerge::senderNameReplacesClaimedName() {
    const QJsonObject out =
        obj(withSenderName(obj(R"({"type":"cursor","x":1.5,"y":-2,"name":"Mallory"})"), "Ada"));
    QCOMPARE(out, obj(R"({"type":"cursor","x":1.5,"y":-2,"name":"Ada"})"));
}

void TstRelayMerge::presenceShapes() {
    // With null strings the keys event and name are left out entirely instead of being sent empty.
    QCOMPARE(obj(presenceMessage(3, QString(), QString())), obj(R"({"type":"presence","count":3})"));
    QCOMPARE(obj(presenceMessage(1, "leave", "Ada")),
             obj(R"({"type":"presence","count":1,"event":"leave","name":"Ada"})"));
}

// Runs without an application object, which is enough because nothing here needs an event loop. A
// test that uses sockets or timers would need another main.
QTEST_APPLESS_MAIN(TstRelayMerge)
#include "tst_relay_merge.moc"
