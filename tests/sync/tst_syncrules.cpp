/*
 * Checks the rules by which the peers of a live board reach the same state: how an operation is
 * read from its JSON, how two writes to one element are ordered, and whether an operation then
 * takes effect and leaves a record. An incoming operation is parsed, read into a LiveOp and
 * admitted against the version stored for its id. Messages written by the code under test are read
 * back here, so the writing and the reading side cannot drift apart.
 */
#include "sync/admission.h"
#include "sync/livemessages.h"
#include "sync/versionrule.h"

#include "support/jsonliterals.h"

#include <QtTest>

#include <limits>

class TstSyncRules : public QObject {
    Q_OBJECT
private slots:
    void versionOrder_data();
    void versionOrder();
    void versionReading_data();
    void versionReading();
    void readingOperations_data();
    void readingOperations();
    void operationsReadBackAsWritten();
    void operationTextMatchesOperation_data();
    void operationTextMatchesOperation();
    void restoredNumbers_data();
    void restoredNumbers();
    void admission_data();
    void admission();
};

void TstSyncRules::versionOrder_data() {
    QTest::addColumn<qint64>("v");
    QTest::addColumn<QString>("a");
    QTest::addColumn<qint64>("storedV");
    QTest::addColumn<QString>("storedA");
    QTest::addColumn<bool>("wins");
    QTest::newRow("higher version") << qint64(5) << "a" << qint64(4) << "z" << true;
    QTest::newRow("lower version") << qint64(3) << "z" << qint64(4) << "a" << false;
    QTest::newRow("tie, greater author") << qint64(4) << "b" << qint64(4) << "a" << true;
    QTest::newRow("tie, smaller author") << qint64(4) << "a" << qint64(4) << "b" << false;
    // The comparison is strict: an equal version and author loses, so an operation coming back to
    // its author is not applied twice.
    QTest::newRow("own operation echoed") << qint64(4) << "a" << qint64(4) << "a" << false;
    // Authors compare by character code, a (97) above B (66); a locale's order could put them the
    // other way round, and peers would disagree on the winner.
    QTest::newRow("case-sensitive: lowercase above uppercase")
        << qint64(1) << "a" << qint64(1) << "B" << true;
    // Version 0 with an empty author stands for nothing stored, so a write at version 0 wins if
    // its author is not empty: x sorts above the empty string.
    QTest::newRow("first write over nothing") << qint64(0) << "x" << qint64(0) << "" << true;
    QTest::newRow("empty author at version 0 over nothing") << qint64(0) << "" << qint64(0) << "" << false;
}

void TstSyncRules::versionOrder() {
    QFETCH(qint64, v);
    QFETCH(QString, a);
    QFETCH(qint64, storedV);
    QFETCH(QString, storedA);
    QFETCH(bool, wins);
    QCOMPARE(versionWins(v, a, ElementVersion{storedV, storedA}), wins);
}

void TstSyncRules::versionReading_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("integer") << R"({"v":42})" << qint64(42);
    QTest::newRow("fraction truncated") << R"({"v":3.9})" << qint64(3);
    QTest::newRow("negative fraction truncated toward zero") << R"({"v":-2.5})" << qint64(-2);
    QTest::newRow("string") << R"({"v":"7"})" << qint64(0);
    QTest::newRow("absent") << R"({})" << qint64(0);
    // 1e300 does not fit 64 bits, and C++ leaves such a cast undefined, so the value is clamped to
    // the nearest limit.
    QTest::newRow("huge saturates") << R"({"v":1e300})" << std::numeric_limits<qint64>::max();
    QTest::newRow("huge negative saturates") << R"({"v":-1e300})" << std::numeric_limits<qint64>::min();
}

void TstSyncRules::versionReading() {
    QFETCH(QString, op);
    QFETCH(qint64, expected);
    QCOMPARE(truncatedInt64(obj(op).value("v")), expected);
}

void TstSyncRules::readingOperations_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("id");
    QTest::addColumn<qint64>("v");
    QTest::newRow("upsert") << R"({"o":"u","id":"a","el":{"id":"a"},"v":3,"a":"p"})"
                            << int(LiveOp::Kind::Upsert) << "a" << qint64(3);
    // `el` is an array, so the operation is Unknown although its `o` asks for an upsert; id and
    // version are still read.
    QTest::newRow("upsert without an element object")
        << R"({"o":"u","id":"a","el":[1],"v":3,"a":"p"})" << int(LiveOp::Kind::Unknown) << "a" << qint64(3);
    QTest::newRow("delete") << R"({"o":"d","id":"b","v":4,"a":"p"})" << int(LiveOp::Kind::Delete) << "b"
                            << qint64(4);
    QTest::newRow("a kind added later")
        << R"({"o":"m","id":"c","v":5,"a":"p"})" << int(LiveOp::Kind::Unknown) << "c" << qint64(5);
}

void TstSyncRules::readingOperations() {
    QFETCH(QString, op);
    QFETCH(int, kind);
    QFETCH(QString, id);
    QFETCH(qint64, v);
    const LiveOp read = readOp(obj(op));
    QCOMPARE(int(read.kind), kind);
    QCOMPARE(read.id, id);
    QCOMPARE(read.v, v);
    QCOMPARE(read.a, QStringLiteral("p"));
}

void TstSyncRules::operationsReadBackAsWritten() {
    const QJsonObject el{{"id", "s"}, {"type", "sticky"}};
    const LiveOp up = readOp(upsertOp("s", el, 7, "me"));
    QCOMPARE(int(up.kind), int(LiveOp::Kind::Upsert));
    QCOMPARE(up.el, el);
    QCOMPARE(up.v, 7);
    const LiveOp del = readOp(deleteOp("s", 8, "me"));
    QCOMPARE(int(del.kind), int(LiveOp::Kind::Delete));
    QCOMPARE(del.a, QStringLiteral("me"));
    // opsMessageUtf8() takes the operations as ready text and adds the array around them: one
    // operation goes in without brackets and an array of one comes out.
    const QJsonObject batch =
        QJsonDocument::fromJson(opsMessageUtf8(12, compactText(upsertOp("s", el, 7, "me")).toUtf8()))
            .object();
    QCOMPARE(batch.value(LiveKey::type).toString(), QString(LiveType::ops));
    QCOMPARE(batch.value(LiveKey::seq).toInt(), 12);
    QCOMPARE(batch.value(LiveKey::ops).toArray().size(), 1);
}

void TstSyncRules::operationTextMatchesOperation_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("author");
    QTest::addColumn<qint64>("v");
    QTest::newRow("plain") << "s1"
                           << "me" << qint64(7);
    QTest::newRow("quotes and backslashes") << R"(a"b\c)"
                                            << R"(x"\)" << qint64(1);
    // JSON forbids raw control characters in strings, and the emoji takes two UTF-16 units that
    // must become one UTF-8 character.
    QTest::newRow("control and non-ASCII characters")
        << QStringLiteral("\u0001\n\u00e9\U0001F600") << QStringLiteral("\u2028") << qint64(42);
    // This is 2^53 - 1: above it a double, as JSON numbers are commonly read, no longer holds each
    // integer exactly.
    QTest::newRow("largest exact version") << "s"
                                           << "me" << qint64(9007199254740991);
}

// The text written from an element's text reads back as the operation written as an object.
void TstSyncRules::operationTextMatchesOperation() {
    QFETCH(QString, id);
    QFETCH(QString, author);
    QFETCH(qint64, v);
    const QJsonObject el{{"id", id}, {"type", "sticky"}, {"x", 1.25}, {"text", "h\u00e9"}};
    const QByteArray elementText = QJsonDocument(el).toJson(QJsonDocument::Compact);
    const QJsonDocument up = QJsonDocument::fromJson(upsertOpUtf8(id, elementText, v, author));
    // Both sides are compared as parsed objects, so key order and the style of escaping may differ
    // between the text and the object form.
    QCOMPARE(up.object(), upsertOp(id, el, v, author));
    QVERIFY(opAcceptable(up.object()));
    const QJsonDocument del = QJsonDocument::fromJson(deleteOpUtf8(id, v, author));
    QCOMPARE(del.object(), deleteOp(id, v, author));
}

// A result of 0 means that there is no usable number. Nothing is converted to get one: 1.5 is not
// rounded, the text "3" is not parsed, and 1e12, above the largest int of 2147483647, is not cut
// down.
void TstSyncRules::restoredNumbers_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("number");
    QTest::newRow("as written") << compactText(restoredMessage(3)) << 3;
    QTest::newRow("missing") << R"({"type":"restored"})" << 0;
    QTest::newRow("zero") << R"({"type":"restored","number":0})" << 0;
    QTest::newRow("negative") << R"({"type":"restored","number":-2})" << 0;
    QTest::newRow("fraction") << R"({"type":"restored","number":1.5})" << 0;
    QTest::newRow("text") << R"({"type":"restored","number":"3"})" << 0;
    QTest::newRow("beyond int") << R"({"type":"restored","number":1e12})" << 0;
}

void TstSyncRules::restoredNumbers() {
    QFETCH(QString, message);
    QFETCH(int, number);
    QCOMPARE(restoredNumber(obj(message)), number);
}

// Needed for the enums to serve as column types; the macro has to stand at global scope and before
// their first use in addColumn().
Q_DECLARE_METATYPE(AbsentDelete)
Q_DECLARE_METATYPE(OpAdmission::Effect)

void TstSyncRules::admission_data() {
    QTest::addColumn<QString>("op");
    // `known` says that a version is stored for the id, and `held` that the element is on the
    // board; known but not held is a deleted element whose version is kept.
    QTest::addColumn<bool>("known");
    QTest::addColumn<bool>("held");
    QTest::addColumn<AbsentDelete>("absent");
    QTest::addColumn<OpAdmission::Effect>("effect");
    QTest::addColumn<bool>("records");
    // The record, where there is one, is version 5 by "m".
    const auto service = AbsentDelete::RecordIfKnown;
    const auto client = AbsentDelete::Tombstone;
    using E = OpAdmission::Effect;
    // The versions are chosen against the stored 5 by m: 6 wins and 4 loses whatever the author,
    // while at 5 the author decides, n above m and a below it.
    const QString newer = R"({"o":"u","id":"s","el":{"id":"s"},"v":6,"a":"a"})";
    const QString older = R"({"o":"u","id":"s","el":{"id":"s"},"v":4,"a":"z"})";
    const QString tieGreater = R"({"o":"u","id":"s","el":{"id":"s"},"v":5,"a":"n"})";
    const QString tieSmaller = R"({"o":"u","id":"s","el":{"id":"s"},"v":5,"a":"a"})";
    const QString remove = R"({"o":"d","id":"s","v":6,"a":"a"})";
    QTest::newRow("newer write") << newer << true << true << service << E::Upsert << true;
    // The version 4 write that loses in the next row wins here, as no version is stored to compare
    // it with.
    QTest::newRow("first write of an id") << older << false << false << service << E::Upsert << true;
    QTest::newRow("older write loses") << older << true << true << client << E::None << false;
    QTest::newRow("equal version, greater author")
        << tieGreater << true << true << service << E::Upsert << true;
    QTest::newRow("equal version, smaller author")
        << tieSmaller << true << true << client << E::None << false;
    QTest::newRow("delete of a held element") << remove << true << true << service << E::Delete << true;
    // The stored version moves from 5 to 6, so a late write at 5 loses to the deletion.
    QTest::newRow("service: delete over a tombstone moves it on")
        << remove << true << false << service << E::Delete << true;
    // The effect is Delete but no version is kept, so deletions of ids the board never had leave
    // nothing behind.
    QTest::newRow("service: delete of an id never held leaves no record")
        << remove << false << false << service << E::Delete << false;
    // Keeping version 6 lets the deletion beat an older write of the same id that arrives after
    // it.
    QTest::newRow("client: delete of an unknown id leaves a tombstone")
        << remove << false << false << client << E::Delete << true;
    QTest::newRow("no id") << R"({"o":"u","id":"","el":{"id":""},"v":9,"a":"a"})" << false << false << client
                           << E::None << false;
    QTest::newRow("unknown kind") << R"({"o":"x","id":"s","v":9,"a":"a"})" << true << true << service
                                  << E::None << false;
}

void TstSyncRules::admission() {
    QFETCH(QString, op);
    QFETCH(bool, known);
    QFETCH(bool, held);
    QFETCH(AbsentDelete, absent);
    QFETCH(OpAdmission::Effect, effect);
    QFETCH(bool, records);
    const ElementVersion stored{5, QStringLiteral("m")};
    const LiveOp read = readOp(QJsonDocument::fromJson(op.toUtf8()).object());
    // A null pointer tells admitOp() that no version is stored; whether the element is held
    // matters only afterwards, in records().
    const OpAdmission admission = admitOp(read, known ? &stored : nullptr, absent);
    QCOMPARE(admission.effect, effect);
    QCOMPARE(admission.records(held), records);
}

QTEST_APPLESS_MAIN(TstSyncRules)
#include "tst_syncrules.moc"
