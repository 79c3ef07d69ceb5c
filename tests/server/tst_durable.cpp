/*
 * Drives a running board service over HTTP and WebSocket and checks that revisions, merging saves,
 * acknowledgements and stored data agree, also after a restart or a kill. HTTP saves go through
 * put() and get(), live batches through a LivePeer, and nextAck() waits for the service's answer
 * to a batch. Most tests share one server whose boards leave memory as soon as they are written;
 * two start their own because they need other arguments. Tests create their own boards on the
 * shared server, so revisions can be counted from a known start. A test that stops or kills the
 * shared server has to restart it, since later tests use the same one.
 */
#include "storagechoice.h"

#include "support/jsonliterals.h"
#include "support/livepeer.h"
#include "support/testdatabase.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>

#include <functional>

namespace {

// The id goes into the element as well as the operation, and insert() overwrites an id already
// present in `el`, so the two always agree. A batch in which they differ has to be written out as
// JSON, as acknowledgements_data() does.
QJsonObject upsert(const QString& id, const QJsonObject& el, qint64 v, const QString& a) {
    QJsonObject full = el;
    full.insert("id", id);
    return {{"o", "u"}, {"id", id}, {"el", full}, {"v", double(v)}, {"a", a}};
}

// The quotes are part of an entity tag in HTTP: revision 2 becomes the three characters "2" with
// its quotes. The same form serves for sending If-Match and for comparing ETag.
QByteArray tag(qint64 revision) {
    return '"' + QByteArray::number(revision) + '"';
}

// The ids of a board's elements.
QSet<QString> idsOf(const QJsonArray& elements) {
    // A set ignores order and folds duplicates, so comparisons made with it show which elements
    // are there but not how often or where. An element without an id counts as the empty string.
    QSet<QString> ids;
    for (const QJsonValue& el : elements)
        ids.insert(el.toObject().value("id").toString());
    return ids;
}

} // namespace

// Qt Test runs the private slots in the order declared, with initTestCase() first. A slot ending
// in _data fills the table for the slot of the same name, which then runs once per row, so the two
// names must change together.
class TstDurable : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void revisionOnReadAndSave();
    void mergingSave_data();
    void mergingSave();
    void unknownBaseGets412WithTheBoard_data();
    void unknownBaseGets412WithTheBoard();
    void saveWithoutIfMatchReplaces();
    void mergingSaveOnALiveBoard();
    void restoreIsARevision();
    void revisionCarriesOverWhenTheBoardGoesQuiet();
    void releasedBoardComesBackWhole();
    void revisionRecordKeepsToItsBudget();
    void liveEditsLeaveTheContentsAlone();
    void acknowledgedOnlyOnceStored();
    void acknowledgements_data();
    void acknowledgements();
    void resendAfterRestartChangesNothing();
    void acknowledgedBatchesSurviveKill();

private:
    QString token() const { return server.alice().token; }
    HttpResult get(const QString& id) const { return server.request("GET", "/api/boards/" + id, token()); }
    HttpResult put(const QString& id, const QJsonArray& elements,
                   const QByteArray& ifMatch = QByteArray()) const;
    // A new board holding `elements`, and its revision.
    QString boardWith(const QJsonArray& elements, qint64* revision);
    // The next acknowledgement the peer receives, or an empty object after a few seconds.
    QJsonObject nextAck(LivePeer& peer, int before);
    // A connection of the test's own to the service's database ("reader").
    QSqlDatabase openStorage() const;
    // The element count the board list shows for board `id`; -1 when it is not listed.
    int listedCount(const QString& id) const;

    // Lives for the whole run, so boards made by earlier tests are still in its storage.
    // Assertions therefore look at one board by id and not at totals, apart from the count of live
    // boards in /metrics, which reaches 0 only when no board at all is live.
    ServerFixture server;
};

void TstDurable::initTestCase() {
    // Storage and arguments are settled before start(). openStorage() later reads the choice back
    // from the fixture to reach the same database.
    QUILLORY_CHOOSE_STORAGE(server);
    // Boards leave memory as soon as they are written, as some rows wait for it.
    server.setServeArgs({"--live-release-seconds", "0"});
    // A failure here makes Qt Test skip the test functions, so none of them needs to check that
    // the server came up.
    QVERIFY2(server.start(), qPrintable(server.lastError()));
}

HttpResult TstDurable::put(const QString& id, const QJsonArray& elements, const QByteArray& ifMatch) const {
    // The title is always the one the boards are created with, so a save through here changes
    // elements only. The 412 test relies on reading this title back.
    const QByteArray body = QJsonDocument(QJsonObject{{"title", "Durable"}, {"elements", elements}})
                                .toJson(QJsonDocument::Compact);
    QList<QPair<QByteArray, QByteArray>> headers;
    // Null and empty differ here: the default argument is null and sends no If-Match at all, which
    // asks for a plain replacement, while an empty but non-null value would still be sent as a
    // header.
    if (!ifMatch.isNull())
        headers.append({"If-Match", ifMatch});
    return server.request("PUT", "/api/boards/" + id, token(), body, headers);
}

QString TstDurable::boardWith(const QJsonArray& elements, qint64* revision) {
    const QString id = server.createBoard(token(), "Durable");
    // Saved without If-Match, so the elements are stored exactly as given. A new board is at
    // revision 0 and this save makes it 1, which is the base the callers count from. A reply
    // without a revision yields -1.
    const HttpResult r = put(id, elements);
    *revision = r.json.value("revision").toInteger(-1);
    return id;
}

QJsonObject TstDurable::nextAck(LivePeer& peer, int before) {
    // `before` is the number of acknowledgements to skip, so it is also the index of the one
    // wanted: nextAck(peer, 39) waits for the fortieth. One that has already arrived is returned
    // at once. Waiting with qWait() keeps the event loop running, without which the socket could
    // deliver nothing. After a timeout the empty object reads as revision 0, so callers expecting
    // a higher one fail.
    QDeadlineTimer deadline(5000);
    while (peer.ofType("ack").size() <= before && !deadline.hasExpired())
        QTest::qWait(5);
    return peer.ofType("ack").size() > before ? peer.ofType("ack").at(before) : QJsonObject();
}

void TstDurable::revisionOnReadAndSave() {
    const QString id = server.createBoard(token(), "Durable");
    HttpResult r = get(id);
    // The default of -1 tells a missing revision from the genuine 0 of a board never saved.
    QCOMPARE(r.json.value("revision").toInteger(-1), 0);
    QCOMPARE(r.header("ETag"), QByteArray("\"0\""));
    r = put(id, arr(R"([{"id":"a"}])"));
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json.value("revision").toInteger(-1), 1);
    QCOMPARE(r.header("ETag"), QByteArray("\"1\""));
    // The body was stored as sent, so the reply does not repeat it.
    QVERIFY(!r.json.contains("elements"));
    // Revision 1 is still the current one, so there is nothing to merge and the reply leaves the
    // elements out, just as for a save without If-Match.
    r = put(id, arr(R"([{"id":"a"},{"id":"b"}])"), tag(1));
    QCOMPARE(r.json.value("revision").toInteger(-1), 2);
    QVERIFY(!r.json.contains("elements"));
    QCOMPARE(get(id).header("ETag"), QByteArray("\"2\""));
}

void TstDurable::mergingSave_data() {
    // The board holds `start`; another client saves `others` from it; then this client saves
    // `mine`, also made from `start`.
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("others");
    QTest::addColumn<QString>("mine");
    QTest::addColumn<QString>("expected");
    // The null `others` makes mergingSave() skip the other client's save, so `start` is still
    // current when `mine` arrives.
    QTest::newRow("current base: stored as sent")
        << R"([{"id":"a","t":0}])" << QString() << R"([{"id":"a","t":5},{"id":"n"}])"
        << R"([{"id":"a","t":5},{"id":"n"}])";
    // Measured against `start`, the other client changed a and added o, while this client changed
    // b, dropped c and added m. All five changes survive: this client's a with t 0 is merely its
    // old copy and must not undo t 1, and c goes because the other client left it untouched. The
    // new m lands after o.
    QTest::newRow("older base, disjoint changes")
        << R"([{"id":"a","t":0},{"id":"b","t":0},{"id":"c"}])"
        << R"([{"id":"a","t":1},{"id":"b","t":0},{"id":"c"},{"id":"o"}])"
        << R"([{"id":"a","t":0},{"id":"b","t":2},{"id":"m"}])"
        << R"([{"id":"a","t":1},{"id":"b","t":2},{"id":"o"},{"id":"m"}])";
    // Both moved a away from t 0, one to 1 and the other to 2. The conflict is settled for the
    // whole element by order of saving, so the result equals `mine` and the reply need not carry
    // it.
    QTest::newRow("older base, same element changed: the later save wins")
        << R"([{"id":"a","t":0},{"id":"b"}])"
        << R"([{"id":"a","t":1},{"id":"b"}])"
        << R"([{"id":"a","t":2},{"id":"b"}])"
        << R"([{"id":"a","t":2},{"id":"b"}])";
    // `mine` still contains b, but identical to `start`, which counts as no change. The deletion
    // stands, and the reply has to carry the board because it differs from what was sent.
    QTest::newRow("older base, others deleted what this client kept unchanged")
        << R"([{"id":"a"},{"id":"b"}])"
        << R"([{"id":"a"}])"
        << R"([{"id":"a"},{"id":"b"}])"
        << R"([{"id":"a"}])";
    // A deletion counts as a change too, so the later save wins here as well and the other
    // client's t 1 on b is lost.
    QTest::newRow("older base, this client deleted what others changed") << R"([{"id":"a"},{"id":"b","t":0}])"
                                                                         << R"([{"id":"a"},{"id":"b","t":1}])"
                                                                         << R"([{"id":"a"}])"
                                                                         << R"([{"id":"a"}])";
    // Raising a from z 1 to 4 must also move it in the array: the merged order follows z as 2, 3,
    // 4, which places a behind the c that this client never saw.
    QTest::newRow("older base, a raised element goes to the top")
        << R"([{"id":"a","z":1},{"id":"b","z":2}])"
        << R"([{"id":"a","z":1},{"id":"b","z":2},{"id":"c","z":3}])"
        << R"([{"id":"a","z":4},{"id":"b","z":2}])"
        << R"([{"id":"b","z":2},{"id":"c","z":3},{"id":"a","z":4}])";
}

void TstDurable::mergingSave() {
    QFETCH(QString, start);
    QFETCH(QString, others);
    QFETCH(QString, mine);
    QFETCH(QString, expected);
    qint64 base = 0;
    const QString id = boardWith(arr(start), &base);
    qint64 current = base;
    // The other client saves from the current base, so its elements are stored as sent and the
    // board moves from revision 1 to 2. The base used below then lies one revision back.
    if (!others.isNull()) {
        const HttpResult r = put(id, arr(others), tag(base));
        QCOMPARE(r.status, 200);
        current = r.json.value("revision").toInteger();
    }
    const HttpResult r = put(id, arr(mine), tag(base));
    QCOMPARE(r.status, 200);
    // A merge counts as a single revision however many elements it combines: with base 1 and the
    // other save at 2, this one gives 3.
    QCOMPARE(r.json.value("revision").toInteger(), current + 1);
    QCOMPARE(r.header("ETag"), tag(current + 1));
    QCOMPARE(r.json.value("element_count").toInt(), arr(expected).size());
    // The reply carries the stored board whenever it is not what this client sent.
    QCOMPARE(r.json.contains("elements"), arr(expected) != arr(mine));
    if (r.json.contains("elements"))
        QCOMPARE(r.json.value("elements").toArray(), arr(expected));
    // Read back separately, since the reply may omit the elements and would then say nothing about
    // what was stored.
    QCOMPARE(get(id).json.value("elements").toArray(), arr(expected));
}

void TstDurable::unknownBaseGets412WithTheBoard_data() {
    QTest::addColumn<QByteArray>("ifMatch");
    QTest::addColumn<bool>("restartFirst");
    QTest::newRow("a revision the board never had") << QByteArray("\"99\"") << false;
    QTest::newRow("not a revision") << QByteArray("\"abc\"") << false;
    // By then the board is at revision 2, so 1 is a real earlier revision, the kind of base that
    // mergingSave() sees merged. What the restart takes away is the ability to merge from it, and
    // the client must get a 412 instead of a guess.
    QTest::newRow("older base after a restart") << QByteArray("\"1\"") << true;
}

void TstDurable::unknownBaseGets412WithTheBoard() {
    QFETCH(QByteArray, ifMatch);
    QFETCH(bool, restartFirst);
    qint64 revision = 0;
    const QString id = boardWith(arr(R"([{"id":"a"}])"), &revision);
    // Moves the board to revision + 1, so that the rows have a current revision distinct from the
    // first one and the stored a with t 1 is recognisable in the refusal.
    QCOMPARE(put(id, arr(R"([{"id":"a","t":1}])"), tag(revision)).status, 200);
    if (restartFirst) {
        QVERIFY(server.stop());
        QVERIFY2(server.restart(), qPrintable(server.lastError()));
    }
    const HttpResult r = put(id, arr(R"([{"id":"x"}])"), ifMatch);
    QCOMPARE(r.status, 412);
    QCOMPARE(r.header("ETag"), tag(revision + 1));
    QCOMPARE(r.json.value("revision").toInteger(), revision + 1);
    QCOMPARE(r.json.value("title").toString(), QString("Durable"));
    // The refusal hands over the whole current board, without the x just sent, so a client can
    // redo its change on top of it with no further request.
    QCOMPARE(r.json.value("elements").toArray(), arr(R"([{"id":"a","t":1}])"));
    QVERIFY(!r.json.value("error").toString().isEmpty());
    // Nothing was stored; saving again from the revision given goes through.
    QCOMPARE(get(id).json.value("elements").toArray(), arr(R"([{"id":"a","t":1}])"));
    // The ETag of the refusal is used unaltered as the next If-Match, which is how a client
    // recovers. The save succeeds because it now names the current revision.
    QCOMPARE(put(id, arr(R"([{"id":"a","t":1},{"id":"x"}])"), r.header("ETag")).status, 200);
}

void TstDurable::saveWithoutIfMatchReplaces() {
    qint64 base = 0;
    const QString id = boardWith(arr(R"([{"id":"a"},{"id":"b"}])"), &base);
    QCOMPARE(put(id, arr(R"([{"id":"a","t":1},{"id":"c"}])"), tag(base)).status, 200);
    // With no base given there is no merge: c, added by the save in between, disappears although
    // this client never mentioned it. The revision still advances by one, from base + 1 to base +
    // 2.
    const HttpResult r = put(id, arr(R"([{"id":"z","z":1},{"id":"y"}])"));
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json.value("revision").toInteger(), base + 2);
    QVERIFY(!r.json.contains("elements"));
    // Stored exactly as sent, unsorted too.
    QCOMPARE(get(id).json.value("elements").toArray(), arr(R"([{"id":"z","z":1},{"id":"y"}])"));
}

void TstDurable::mergingSaveOnALiveBoard() {
    qint64 base = 0;
    const QString id = boardWith(arr(R"([{"id":"a","t":0},{"id":"b","t":0}])"), &base);
    LivePeer other;
    QVERIFY(other.open(server.wsUrl(id), server.bob().token));
    // A change made over the socket rather than by a save, so the board is live while the HTTP
    // save below arrives from an older base.
    other.send({upsert("a", obj(R"({"t":1})"), 1, "bob")}, 1);
    const QJsonObject ack = nextAck(other, 0);
    QCOMPARE(ack.value("revision").toInteger(), base + 1);
    // The live copy and its revision are what a reader gets.
    HttpResult r = get(id);
    QCOMPARE(r.json.value("revision").toInteger(), base + 1);
    QCOMPARE(r.header("ETag"), tag(base + 1));
    QVERIFY(r.json.contains("live_seq"));

    // Only b differs from the base. The a with t 0 is this client's old copy, so the live change
    // to t 1 stays, and the merge takes the revision after the one the live batch got.
    r = put(id, arr(R"([{"id":"a","t":0},{"id":"b","t":2}])"), tag(base));
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json.value("revision").toInteger(), base + 2);
    const QJsonArray expected = arr(R"([{"id":"a","t":1},{"id":"b","t":2}])");
    QCOMPARE(r.json.value("elements").toArray(), expected);
    QCOMPARE(get(id).json.value("elements").toArray(), expected);
    // The participant gets this client's change as operations.
    QTRY_VERIFY(!other.ofType("ops").isEmpty());
    const QJsonArray ops = other.ofType("ops").last().value("ops").toArray();
    // Exactly one operation, for b. Sending a as well would tell the participant about a change
    // that nobody made.
    QCOMPARE(ops.size(), 1);
    QCOMPARE(ops.at(0).toObject().value("el").toObject(), obj(R"({"id":"b","t":2})"));
    // Later batches continue from the save's revision.
    other.send({upsert("c", {}, 2, "bob")}, 2);
    // Saves and live batches draw on one sequence of revisions: the first batch took base + 1, the
    // HTTP save base + 2 and this batch base + 3. Index 1 is this peer's second acknowledgement,
    // as the save gave it none.
    QCOMPARE(nextAck(other, 1).value("revision").toInteger(), base + 3);
}

void TstDurable::restoreIsARevision() {
    qint64 base = 0;
    const QString id = boardWith(arr(R"([{"id":"a","t":0},{"id":"b","t":0}])"), &base);
    // Listed before the next save, so no entry can contain that save's content. The first one is
    // restored below and brings back a and b with t 0.
    const QJsonArray versions =
        server.request("GET", "/api/boards/" + id + "/versions", token()).json.value("versions").toArray();
    QVERIFY(!versions.isEmpty());
    QCOMPARE(put(id, arr(R"([{"id":"a","t":1}])"), tag(base)).status, 200);
    const HttpResult restored = server.request(
        "POST",
        "/api/boards/" + id + "/versions/" + versions.first().toObject().value("vid").toString() + "/restore",
        token(), "{}");
    QCOMPARE(restored.status, 200);
    // Restoring goes forward and not back: the save made base + 1, and the restored content
    // becomes base + 2 instead of reusing the old number.
    QCOMPARE(restored.json.value("revision").toInteger(), base + 2);
    QCOMPARE(restored.header("ETag"), tag(base + 2));
    // A save from before the restore keeps the restore's content where it changed nothing.
    const HttpResult r = put(id, arr(R"([{"id":"a","t":1},{"id":"n"}])"), tag(base + 1));
    QCOMPARE(r.status, 200);
    // The save was made from base + 1, where a had t 1 and b was absent. Its a with t 1 is
    // therefore unchanged and yields to the restored t 0, the restored b stays, and only n is
    // added.
    QCOMPARE(r.json.value("elements").toArray(), arr(R"([{"id":"a","t":0},{"id":"b","t":0},{"id":"n"}])"));
}

void TstDurable::revisionCarriesOverWhenTheBoardGoesQuiet() {
    const QString id = server.createBoard(token(), "Durable");
    {
        // The inner scope ends the peer's connection. While it was open the board would count as
        // in use and could not leave memory.
        LivePeer peer;
        QVERIFY(peer.open(server.wsUrl(id), token()));
        peer.send({upsert("a", {}, 40, "alice")}, 1);
        peer.send({upsert("b", {}, 41, "alice")}, 2);
        QCOMPARE(nextAck(peer, 1).value("revision").toInteger(), 2);
    }
    // Once everybody has left, the board is written and leaves memory; it keeps its revision and
    // the versions its operations had.
    QTRY_COMPARE(server.request("GET", "/metrics").body.contains("quillory_live_boards 0"), true);
    HttpResult r = get(id);
    QCOMPARE(r.json.value("revision").toInteger(), 2);
    // live_seq is the highest operation version applied, here 41, and is separate from the
    // revision, which counts batches and is 2. Both have to survive the release.
    QCOMPARE(r.json.value("live_seq").toInteger(), 41);
    QCOMPARE(put(id, arr(R"([{"id":"a"},{"id":"b"},{"id":"c"}])"), tag(2)).json.value("revision").toInteger(),
             3);
    LivePeer peer;
    QVERIFY(peer.open(server.wsUrl(id), token()));
    peer.send({upsert("d", {}, 42, "alice")}, 1);
    // The count runs on across the ways of changing a board: 2 from the live batches, 3 from the
    // HTTP save and 4 from this batch after the board went live again.
    QCOMPARE(nextAck(peer, 0).value("revision").toInteger(), 4);
    QCOMPARE(get(id).json.value("element_count").toInt(), 4);
}

void TstDurable::releasedBoardComesBackWhole() {
    // A server of its own, because the shared one releases boards without delay and this test
    // needs one that lingers for a second first.
    ServerFixture quick;
    QUILLORY_CHOOSE_STORAGE(quick);
    quick.setServeArgs({"--live-release-seconds", "1"});
    QVERIFY2(quick.start(), qPrintable(quick.lastError()));
    const QString t = quick.alice().token;
    const QString id = quick.createBoard(t, "Released");
    QSet<QString> sent;
    {
        LivePeer a, b;
        QVERIFY(a.open(quick.wsUrl(id), t));
        QVERIFY(b.open(quick.wsUrl(id), quick.bob().token));
        // The two peers use separate version ranges, 1 to 10 and 101 to 110, and separate ids, so
        // no operation can lose to another. Twenty batches then give revision 20 and a highest
        // version of 110, whatever order they arrive in.
        for (int i = 1; i <= 10; ++i) {
            a.send({upsert(QString("a%1").arg(i), {}, i, "alice")}, i);
            b.send({upsert(QString("b%1").arg(i), {}, 100 + i, "bob")}, i);
            sent << QString("a%1").arg(i) << QString("b%1").arg(i);
        }
        // Both tenth acknowledgements must be in before the peers go, or batches still on their
        // way would make the expected set uncertain.
        QVERIFY(!nextAck(a, 9).isEmpty());
        QVERIFY(!nextAck(b, 9).isEmpty());
    }
    // Written, then out of memory once the release delay has passed.
    QTRY_COMPARE(quick.request("GET", "/metrics").body.contains("quillory_live_boards 0"), true);
    HttpResult r = quick.request("GET", "/api/boards/" + id, t);
    QCOMPARE(r.json.value("revision").toInteger(), 20);
    QCOMPARE(idsOf(r.json.value("elements").toArray()), sent);
    QCOMPARE(r.json.value("live_seq").toInteger(), 110);
    // Live again from what was read back: later batches continue from its revision.
    LivePeer again;
    QVERIFY(again.open(quick.wsUrl(id), t));
    // Version 111 is one above the live_seq read back, as a client joining now would choose.
    again.send({upsert("c", {}, 111, "alice")}, 1);
    QCOMPARE(nextAck(again, 0).value("revision").toInteger(), 21);
    r = quick.request("GET", "/api/boards/" + id, t);
    QCOMPARE(r.json.value("revision").toInteger(), 21);
    QCOMPARE(idsOf(r.json.value("elements").toArray()), sent + QSet<QString>{"c"});
}

void TstDurable::revisionRecordKeepsToItsBudget() {
    ServerFixture small;
    QUILLORY_CHOOSE_STORAGE(small);
    small.setServeArgs({"--board-history-bytes", "4096"});
    QVERIFY2(small.start(), qPrintable(small.lastError()));
    const QString t = small.alice().token;
    const QString id = small.createBoard(t, "Budget");
    QJsonArray ten;
    for (int k = 0; k < 10; ++k)
        ten.append(QJsonObject{{"id", QString("e%1").arg(k)}, {"n", 0}});
    // Does what put() does, but against this test's own server, which put() cannot reach.
    const auto save = [&](const QJsonArray& elements, const QByteArray& ifMatch) {
        const QByteArray body = QJsonDocument(QJsonObject{{"title", "Budget"}, {"elements", elements}})
                                    .toJson(QJsonDocument::Compact);
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!ifMatch.isNull())
            headers.append({"If-Match", ifMatch});
        return small.request("PUT", "/api/boards/" + id, t, body, headers);
    };
    // A missing revision reads as -1 and stops the test at the check below. Otherwise every later
    // sum with base would be wrong.
    const qint64 base = save(ten, QByteArray()).json.value("revision").toInteger(-1);
    QVERIFY(base > 0);
    // Forty revisions that change every element: far more than 4096 bytes of record, far fewer
    // revisions than the count kept.
    LivePeer peer;
    QVERIFY(peer.open(small.wsUrl(id), t));
    // Each batch replaces all ten elements under a rising version, so none is dropped as older.
    // That makes 400 operations, for which 4096 bytes leave about ten bytes each.
    for (int n = 1; n <= 40; ++n) {
        QJsonArray ops;
        for (int k = 0; k < 10; ++k)
            ops.append(upsert(QString("e%1").arg(k), QJsonObject{{"n", n}}, n, "alice"));
        peer.send(ops, n);
    }
    QCOMPARE(nextAck(peer, 39).value("revision").toInteger(), base + 40);
    QJsonArray mine = ten;
    mine.append(QJsonObject{{"id", "x"}});
    // The base lies 40 revisions back, further than the trimmed record reaches, so the service
    // cannot tell what this client changed and refuses with 412.
    const HttpResult r = save(mine, tag(base));
    QCOMPARE(r.status, 412);
    QCOMPARE(r.json.value("revision").toInteger(), base + 40);
    // A save from the current revision needs no record of earlier ones, so trimming must not get
    // in its way.
    QCOMPARE(save(mine, tag(base + 40)).status, 200);
}

// An empty database URL means the server keeps its data in an SQLite file under its data
// directory; otherwise it uses PostgreSQL. The connection is registered under a fixed name, so
// callers must close it, drop their handles and remove the name before it is opened again.
QSqlDatabase TstDurable::openStorage() const {
    return server.databaseUrl().isEmpty() ? openSqlite("reader", server.dataDir() + "/quillory.db")
                                          : openPostgres("reader", server.databaseUrl());
}

// Reads the list rather than the board, because the list entry is stored apart and may lag behind.
// Returning -1 keeps a board that is not listed distinct from an empty one, which shows 0.
int TstDurable::listedCount(const QString& id) const {
    const HttpResult list = server.request("GET", "/api/boards", token());
    for (const QJsonValue& row : list.json.value("boards").toArray()) {
        if (row.toObject().value("id").toString() == id)
            return row.toObject().value("element_count").toInt();
    }
    return -1;
}

void TstDurable::liveEditsLeaveTheContentsAlone() {
    QJsonArray many;
    for (int i = 0; i < 300; ++i)
        many.append(
            QJsonObject{{"id", QString("m%1").arg(i)}, {"type", "sticky"}, {"text", QString(40, 'x')}});
    qint64 base = 0;
    const QString id = boardWith(many, &base);
    {
        // The handle lives in this inner scope so that it and the queries on it are gone before
        // removeDatabase() runs. Qt warns and leaves queries unusable if a connection is removed
        // while in use.
        QSqlDatabase db = openStorage();
        QVERIFY(db.isOpen());
        const auto contents = [&] {
            QSqlQuery q(db);
            q.prepare("SELECT elements FROM board_contents WHERE board_id = ?");
            q.addBindValue(id);
            return q.exec() && q.next() ? q.value(0).toString() : QString();
        };
        const QString before = contents();
        // contents() gives an empty string when the query fails or finds no row. Without this
        // check, two failed reads would compare equal and the test would pass having seen nothing.
        QVERIFY(!before.isEmpty());
        {
            LivePeer peer;
            QVERIFY(peer.open(server.wsUrl(id), token()));
            for (int i = 1; i <= 20; ++i)
                peer.send({upsert(QString("n%1").arg(i), {}, i, "alice")}, i);
            QTRY_COMPARE(peer.ofType("ack").size(), 20);
            // The list entry follows within moments; the stored contents are not written again.
            QTRY_COMPARE_WITH_TIMEOUT(listedCount(id), 320, 5000);
            QCOMPARE(contents(), before);
        }
        const HttpResult r = get(id);
        // The stored contents still hold 300 elements, yet a reader gets 320: the 20 live
        // additions have to be combined with them on the way out.
        QCOMPARE(r.json.value("elements").toArray().size(), 320);
        QCOMPARE(r.json.value("revision").toInteger(), base + 20);
        // Nor when the last participant has left and the board has left memory.
        QTest::qWait(1500);
        QCOMPARE(contents(), before);
        db.close();
    }
    QSqlDatabase::removeDatabase("reader");
    // A restart reads the board back whole from its journal.
    QVERIFY(server.restart());
    QCOMPARE(get(id).json.value("elements").toArray().size(), 320);
}

void TstDurable::acknowledgedOnlyOnceStored() {
    const QString id = server.createBoard(token(), "Durable");
    LivePeer peer;
    QVERIFY(peer.open(server.wsUrl(id), token()));
    QSqlDatabase db = openStorage();
    QVERIFY(db.isOpen());
    // At the moment each acknowledgement arrives, its batch is in storage already.
    int checked = 0;
    // The query runs inside the handler, as the acknowledgement arrives. Checking after the loop
    // would also accept a service that acknowledges first and stores a little later.
    peer.onText = [&](const QJsonObject& msg) {
        if (msg.value("type").toString() != "ack")
            return;
        QSqlQuery q(db);
        // A batch counts as stored in either of two places: as operations under its own revision,
        // or within a board row whose revision has reached it. A failed query leaves `checked` as
        // it is, so the total falls short of 20 and the test fails.
        q.prepare("SELECT (SELECT COUNT(*) FROM board_ops WHERE board_id = ? AND revision = ?) + "
                  "(SELECT COUNT(*) FROM boards WHERE id = ? AND revision >= ?)");
        const qint64 revision = msg.value("revision").toInteger();
        q.addBindValue(id);
        q.addBindValue(revision);
        q.addBindValue(id);
        q.addBindValue(revision);
        if (q.exec() && q.next() && q.value(0).toInt() > 0)
            ++checked;
    };
    for (int i = 1; i <= 20; ++i)
        peer.send({upsert(QString("e%1").arg(i), {}, i, "alice")}, i);
    QTRY_COMPARE(peer.ofType("ack").size(), 20);
    QCOMPARE(checked, 20);
    // Acknowledgements come in the order of sending. The board starts at revision 0 and each batch
    // adds one, so sequence number and revision are both i + 1.
    for (int i = 0; i < 20; ++i) {
        QCOMPARE(peer.ofType("ack").at(i).value("seq").toInt(), i + 1);
        QCOMPARE(peer.ofType("ack").at(i).value("revision").toInteger(), i + 1);
    }
    // The handler refers to `db` and `checked`, and `checked` is destroyed before `peer`. Clearing
    // it first means no late message can reach either.
    peer.onText = nullptr;
    db.close();
    // Assigning an empty handle gives up the last reference to the connection, which has to happen
    // before its name is removed.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("reader");
}

void TstDurable::acknowledgements_data() {
    // Two batches, the second carrying "seq" 7, each with the acknowledgements expected after both.
    QTest::addColumn<QString>("first");
    QTest::addColumn<bool>("firstHasSeq");
    QTest::addColumn<QString>("second");
    QTest::addColumn<int>("acks");
    QTest::addColumn<int>("revisionsAdvanced");
    // The first batch is applied in silence, so there is one acknowledgement for two revisions.
    QTest::newRow("without seq: no acknowledgement")
        << R"([{"o":"u","id":"a","el":{"id":"a"},"v":1,"a":"p"}])" << false
        << R"([{"o":"u","id":"b","el":{"id":"b"},"v":2,"a":"p"}])" << 1 << 2;
    // The second batch has an element whose id differs from its operation's, and a version of 2^53
    // + 1, which a double cannot hold exactly. It gets its acknowledgement with the revision left
    // at 1, and its other content is not stored.
    QTest::newRow("refused batch is acknowledged, nothing stored")
        << R"([{"o":"u","id":"a","el":{"id":"a"},"v":1,"a":"p"}])" << true
        << R"([{"o":"u","id":"b","el":{"id":"other"},"v":2,"a":"p"},{"o":"d","id":"a","v":9007199254740993,"a":"p"}])"
        << 2 << 1;
    QTest::newRow("duplicate resend changes nothing")
        << R"([{"o":"u","id":"a","el":{"id":"a","t":1},"v":1,"a":"p"}])" << true
        << R"([{"o":"u","id":"a","el":{"id":"a","t":1},"v":1,"a":"p"}])" << 2 << 1;
    // Version 4 arrives after 5 for the same element and changes nothing. An acknowledgement
    // therefore means that a batch is settled, not that it altered the board, and a client can
    // stop resending it.
    QTest::newRow("batch that loses to a newer version is acknowledged")
        << R"([{"o":"u","id":"a","el":{"id":"a","t":2},"v":5,"a":"p"}])" << true
        << R"([{"o":"u","id":"a","el":{"id":"a","t":1},"v":4,"a":"p"}])" << 2 << 1;
}

void TstDurable::acknowledgements() {
    QFETCH(QString, first);
    QFETCH(bool, firstHasSeq);
    QFETCH(QString, second);
    QFETCH(int, acks);
    QFETCH(int, revisionsAdvanced);
    const QString id = server.createBoard(token(), "Durable");
    LivePeer peer;
    QVERIFY(peer.open(server.wsUrl(id), token()));
    // The undefined value stands for a batch without a sequence number, in contrast to 0 or null,
    // which would be values.
    peer.send(arr(first), firstHasSeq ? QJsonValue(6) : QJsonValue(QJsonValue::Undefined));
    peer.send(arr(second), 7);
    QTRY_COMPARE(peer.ofType("ack").size(), acks);
    const QJsonObject last = peer.ofType("ack").last();
    // The whole object is compared, so an additional field in the acknowledgement would fail the
    // test too.
    QCOMPARE(last, (QJsonObject{{"type", "ack"}, {"seq", 7}, {"revision", revisionsAdvanced}}));
    QCOMPARE(get(id).json.value("revision").toInteger(), revisionsAdvanced);
    // Nothing else arrives for them.
    QTest::qWait(100);
    QCOMPARE(peer.ofType("ack").size(), acks);
}

void TstDurable::resendAfterRestartChangesNothing() {
    const QString id = server.createBoard(token(), "Durable");
    // Version 5 is kept for the resend, which must be the same batch and not a fresh one with a
    // higher version.
    const QJsonArray mine{upsert("k", obj(R"({"t":"mine"})"), 5, "alice")};
    {
        LivePeer a, b;
        QVERIFY(a.open(server.wsUrl(id), token()));
        QVERIFY(b.open(server.wsUrl(id), server.bob().token));
        a.send(mine, 1);
        QVERIFY(!nextAck(a, 0).isEmpty());
        // Sent only after the first acknowledgement, so the order is certain: version 5 makes
        // revision 1 and version 6 makes revision 2.
        b.send({upsert("k", obj(R"({"t":"later"})"), 6, "bob")}, 1);
        QVERIFY(!nextAck(b, 0).isEmpty());
        // Killed while both peers are still connected, so the board has no chance to be written on
        // their departure and must come back from what was stored with each batch.
        server.kill();
    }
    QVERIFY2(server.restart(), qPrintable(server.lastError()));
    // The first batch again, as a client that missed its acknowledgement resends it.
    LivePeer a;
    QVERIFY(a.open(server.wsUrl(id), token()));
    a.send(mine, 1);
    const QJsonObject ack = nextAck(a, 0);
    // Still 2 and not 3: the resent version 5 loses to the stored 6, so it is acknowledged without
    // a new revision and "later" remains.
    QCOMPARE(ack.value("revision").toInteger(), 2);
    const HttpResult r = get(id);
    QCOMPARE(r.json.value("elements").toArray(), arr(R"([{"id":"k","t":"later"}])"));
    // A client joining now orders its operations after the versions already applied.
    QCOMPARE(r.json.value("live_seq").toInteger(), 6);
}

void TstDurable::acknowledgedBatchesSurviveKill() {
    // QUILLORY_KILL_SEED replays the moments of an earlier run.
    bool seeded = false;
    const quint32 given = qEnvironmentVariable("QUILLORY_KILL_SEED").toUInt(&seeded);
    const quint32 seed = seeded ? given : QRandomGenerator::global()->generate();
    QRandomGenerator rng(seed);
    const QString replay = QString("QUILLORY_KILL_SEED=%1").arg(seed);
    const QString id = server.createBoard(token(), "Durable");
    // Kept across the rounds, as is opVersion, so each restart is checked against the batches of
    // all earlier rounds as well and not just the latest.
    QSet<QString> acknowledged;
    qint64 opVersion = 0;
    for (int round = 0; round < 20; ++round) {
        LivePeer peer;
        QVERIFY2(peer.open(server.wsUrl(id), token()), qPrintable(replay));
        // Batches go out every few milliseconds; the service is killed right after the k-th
        // acknowledgement, or a random moment later, with more batches in flight.
        const int killAt = int(rng.bounded(1, 10));
        const int delayMs = rng.bounded(2) ? int(rng.bounded(15)) : 0;
        QHash<int, QStringList> idsOfSeq;
        int seq = 0;
        int acks = 0;
        bool killed = false;
        QTimer sender;
        connect(&sender, &QTimer::timeout, [&] {
            // The timer goes on firing after the kill until the wait below ends, so ticks without
            // a usable connection are passed over.
            if (killed || peer.ws.state() != QAbstractSocket::ConnectedState)
                return;
            QJsonArray ops;
            const int count = int(rng.bounded(1, 6));
            for (int i = 0; i < count; ++i) {
                // Ids are unique over the whole test, for example r3-7-0 for the first element of
                // batch 7 in round 3. They are filed under seq + 1 because seq is raised only when
                // the batch is sent, just below.
                const QString elementId = QString("r%1-%2-%3").arg(round).arg(seq + 1).arg(i);
                idsOfSeq[seq + 1].append(elementId);
                ops.append(upsert(elementId, obj(R"({"type":"sticky"})"), ++opVersion, "alice"));
            }
            peer.send(ops, ++seq);
        });
        peer.onText = [&](const QJsonObject& msg) {
            if (msg.value("type").toString() != "ack" || killed)
                return;
            // The ids are recorded before the kill that this same message may trigger, so the k-th
            // batch is held to the promise too. Later acknowledgements are ignored, which can only
            // make the check more lenient.
            for (const QString& elementId : idsOfSeq.value(msg.value("seq").toInt()))
                acknowledged.insert(elementId);
            if (++acks == killAt) {
                killed = true;
                if (delayMs == 0)
                    server.kill();
                else
                    QTimer::singleShot(delayMs, [this] { server.kill(); });
            }
        };
        sender.start(int(rng.bounded(1, 4)));
        // Waiting runs the event loop that drives the sender, the socket and the delayed kill.
        // Both conditions are needed, as `killed` is set before a delayed kill takes place.
        QTRY_VERIFY2_WITH_TIMEOUT(killed && !server.isRunning(), qPrintable(replay), 10000);
        sender.stop();
        // The handler uses counters declared after `peer`, which are destroyed before it, so it is
        // taken away while they still exist.
        peer.onText = nullptr;
        QVERIFY2(server.restart(), qPrintable(server.lastError()));
        // The check goes one way only: what was acknowledged must be stored. Batches in flight at
        // the kill may be stored or not, so extra elements are no failure.
        const QSet<QString> stored = idsOf(get(id).json.value("elements").toArray());
        for (const QString& elementId : qAsConst(acknowledged))
            QVERIFY2(stored.contains(elementId), qPrintable(replay + ": lost " + elementId));
    }
}

// Provides an event loop without needing a display, which the sockets and timers here depend on.
// The moc output is included below because the Q_OBJECT class is defined in this source and not in
// a header.
QTEST_GUILESS_MAIN(TstDurable)
#include "tst_durable.moc"
