/*
 * Drives one running server from outside, over HTTP requests and WebSocket peers, and checks what
 * its live board relay passes on, merges and stores. A typical test creates a fresh board, lets
 * several peers join, sends raw JSON text from one of them and polls with QTRY macros until the
 * others have it. A message seen by another peer doubles as the signal that the service has
 * handled it, so the checks that follow need no sleep. Tests that close over stored data let their
 * peers go out of scope first and then read the board again over HTTP.
 */
#include "support/serverfixture.h"

#include "support/jsonliterals.h"
#include "support/livepeer.h"

#include "sync/boardmerge.h"

#include <QJsonDocument>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

// Qt Test runs the private slots in the order they are declared, all against the same server
// process. cleanShutdownKeepsLiveEdits stops and restarts that process, so it belongs at the end,
// and metricsFollowTheRelay has to wait for the peers of earlier tests to disappear.
class TstRelay : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void presenceOnEveryJoinAndLeave();
    // Qt Test pairs a slot with the one of the same name plus _data and runs it once for each row
    // added there.
    void relayToTheOthers_data();
    void relayToTheOthers();
    void unparsableAndUnknownIgnored();
    void opsMergedAndStored();
    void openingALiveBoardShowsItsLiveEdits();
    void participantsSaveLeavesTheLiveCopy();
    void saveFromOutsideReachesTheParticipants();
    void restoreReachesTheParticipants();
    void liveBoardTellsItsVersions();
    void lateJoinerGetsTheCountdown();
    void oversizeClosesWith1009();
    void participantThatStopsReadingIsDropped();
    void upgradeRefused_data();
    void upgradeRefused();
    void metricsFollowTheRelay();
    void cleanShutdownKeepsLiveEdits();

private:
    // Returns the new id, or an empty string after a warning. QVERIFY cannot be used in it because
    // the macro returns without a value.
    QString board(const QString& title);
    // Reads one unlabelled value from the metrics page, or -1 if no line carries that name.
    qint64 metric(const QString& name);
    // Asks over HTTP, so for a board that is live the answer includes edits that storage does not
    // have yet. To see what was really written, call it after the participants have left. A reply
    // without elements gives an empty array.
    QJsonArray storedElements(const QString& id);

    ServerFixture server;
    // In alice's organisation, never in a live session.
    TestAccount dave;
};

// The limit of 4096 bytes is what the oversize and stalled reader tests size their messages by, so
// changing it means changing their padding too.
void TstRelay::initTestCase() {
    // Boards leave memory as soon as they are written, as the metrics row waits for it.
    server.setServeArgs({"--max-message-bytes", "4096", "--live-release-seconds", "0"});
    QVERIFY2(server.start(), qPrintable(server.lastError()));
    dave = {server.alice().org, "dave-" + server.tag() + "@acme.test", "Dave Dunn", "dave-secret-pass", {}};
    QVERIFY(server.addUser(dave));
    // Adding the account gives no token; it comes from signing in and is kept in dave for the
    // later save from outside.
    dave.token = server.signIn(dave.email, dave.password);
    QVERIFY(!dave.token.isEmpty());
}

QString TstRelay::board(const QString& title) {
    const QString id = server.createBoard(server.alice().token, title);
    if (id.isEmpty())
        qWarning("creating a board failed");
    return id;
}

QJsonArray TstRelay::storedElements(const QString& id) {
    return server.request("GET", "/api/boards/" + id, server.alice().token).json.value("elements").toArray();
}

// Peers join one at a time, and each count is awaited before the next one joins, so the numbers 1,
// 2 and 3 are seen in order.
void TstRelay::presenceOnEveryJoinAndLeave() {
    const QString id = board("Presence");
    LivePeer a, b, c;
    QVERIFY(a.open(server.wsUrl(id), server.alice().token));
    QTRY_COMPARE(a.lastPresence().value("count").toInt(), 1);
    QVERIFY(b.open(server.wsUrl(id), server.bob().token));
    QTRY_COMPARE(a.lastPresence().value("count").toInt(), 2);
    QTRY_COMPARE(b.lastPresence().value("count").toInt(), 2);
    // The same account on a second device is a participant of its own.
    QVERIFY(c.open(server.wsUrl(id), server.alice().token));
    for (LivePeer* p : {&a, &b, &c})
        QTRY_COMPARE(p->lastPresence().value("count").toInt(), 3);

    // Both remaining peers have already seen 3, so a last count of 2 can only come from this
    // departure and not from the earlier join.
    b.ws.close();
    for (LivePeer* p : {&a, &c}) {
        QTRY_COMPARE(p->lastPresence().value("count").toInt(), 2);
        // One presence message carries count, event and name together, so once the count has
        // arrived the other two can be compared without waiting.
        QCOMPARE(p->lastPresence().value("event").toString(), QString("leave"));
        QCOMPARE(p->lastPresence().value("name").toString(), server.bob().name);
    }
}

// Both columns are JSON text that the test parses before comparing, so the order of keys in what
// the service sends does not matter.
void TstRelay::relayToTheOthers_data() {
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("expected");
    const QString bob = server.bob().name;
    QTest::newRow("cursor gets the sender's name")
        << R"({"type":"cursor","x":12.5,"y":-3})"
        << QString(R"({"type":"cursor","x":12.5,"y":-3,"name":"%1"})").arg(bob);
    // The name comes from the signed-in account of the connection. A claimed name is overwritten,
    // so a participant cannot pose as another.
    QTest::newRow("laser gets the sender's name, not the one claimed")
        << R"({"type":"laser","x":1,"y":2,"name":"Somebody Else"})"
        << QString(R"({"type":"laser","x":1,"y":2,"name":"%1"})").arg(bob);
    // Timer and ops messages get no name added, unlike cursor and laser, so the expected text
    // equals the sent one.
    QTest::newRow("timer unchanged")
        << R"({"type":"timer","state":"running","endEpoch":1800000000000,"remain":0,"mins":5})"
        << R"({"type":"timer","state":"running","endEpoch":1800000000000,"remain":0,"mins":5})";
    QTest::newRow("ops unchanged")
        << R"({"type":"ops","ops":[{"o":"u","id":"k1","el":{"id":"k1","type":"sticky","text":"hi"},"v":1,"a":"b"}]})"
        << R"({"type":"ops","ops":[{"o":"u","id":"k1","el":{"id":"k1","type":"sticky","text":"hi"},"v":1,"a":"b"}]})";
}

void TstRelay::relayToTheOthers() {
    QFETCH(QString, sent);
    QFETCH(QString, expected);
    const QString id = board("Relay");
    LivePeer a, b, c;
    QVERIFY(a.open(server.wsUrl(id), server.alice().token));
    QVERIFY(b.open(server.wsUrl(id), server.bob().token));
    QVERIFY(c.open(server.wsUrl(id), server.alice().token));
    // Bob must know of all three participants before he sends. A message sent earlier could be
    // relayed before the third peer has joined, and that peer would then miss it.
    QTRY_COMPARE(b.lastPresence().value("count").toInt(), 3);

    const QString type = obj(sent).value("type").toString();
    b.ws.sendTextMessage(sent);
    QTRY_COMPARE(a.ofType(type).size(), 1);
    QTRY_COMPARE(c.ofType(type).size(), 1);
    QCOMPARE(a.ofType(type).first(), obj(expected));
    QCOMPARE(c.ofType(type).first(), obj(expected));
    // Anything relayed back to the sender would arrive before a later message from another peer.
    a.ws.sendTextMessage(R"({"type":"cursor","x":0,"y":0})");
    QTRY_VERIFY(!b.ofType("cursor").isEmpty());
    // In the cursor row bob holds exactly one cursor, the one alice just sent; an echo of his own
    // would make it two. In the other rows he must hold none of the type he sent.
    QCOMPARE(b.ofType(type).size(), type == "cursor" ? 1 : 0);
    // Shows that the cursor bob received is alice's and not his own coming back.
    QCOMPARE(b.ofType("cursor").last().value("name").toString(), server.alice().name);
}

// Sends bad input and then one good message over the same connection. Messages of one connection
// keep their order, so when the good one arrives anything relayed from the bad ones would have
// arrived before it.
void TstRelay::unparsableAndUnknownIgnored() {
    const QString id = board("Noise");
    LivePeer a, b;
    QVERIFY(a.open(server.wsUrl(id), server.alice().token));
    QVERIFY(b.open(server.wsUrl(id), server.bob().token));
    QTRY_COMPARE(a.lastPresence().value("count").toInt(), 2);
    // Taken after both joins are settled, so a late presence message cannot disturb the count of
    // received messages.
    const int before = a.got.size();
    for (const char* noise : {"not json", "[1,2]", "\"text\"", R"({"type":"presence","count":99})",
                              R"({"type":"hello"})", R"({"kind":"cursor"})", "{"})
        b.ws.sendTextMessage(QString::fromUtf8(noise));
    // The content would be a valid cursor, but it travels as a binary message and only text is
    // relayed. Its x of 5 tells it apart from the good one with 7.
    b.ws.sendBinaryMessage(QByteArray(R"({"type":"cursor","x":5,"y":5})"));
    b.ws.sendTextMessage(R"({"type":"cursor","x":7,"y":8})");
    QTRY_COMPARE(a.ofType("cursor").size(), 1);
    QCOMPARE(a.got.size(), before + 1);
    QCOMPARE(a.ofType("cursor").first().value("x").toInt(), 7);
    // Noise is dropped without closing the connection that sent it.
    QCOMPARE(b.ws.state(), QAbstractSocket::ConnectedState);
}

// Follows two batches through merge and storage. For s1 version 2 beats the later-sent version 1,
// so "a" stays. For n1 both sides use version 3, and the delete wins because author "bb" is
// greater than "aa". n2 is new and is appended, which leaves s1 and n2.
void TstRelay::opsMergedAndStored() {
    const QString id = board("Merged");
    QVERIFY(server.saveBoard(server.alice().token, id, "Merged",
                             arr(R"([{"id":"s1","type":"sticky","text":"one"}])")));
    {
        // The inner scope ends the session: both peers are gone before the stored elements are
        // read below.
        LivePeer a, b;
        QVERIFY(a.open(server.wsUrl(id), server.alice().token));
        QVERIFY(b.open(server.wsUrl(id), server.bob().token));
        a.ws.sendTextMessage(
            R"({"type":"ops","ops":[{"o":"u","id":"s1","el":{"id":"s1","type":"sticky","text":"a"},"v":2,"a":"aa"},)"
            R"({"o":"u","id":"n1","el":{"id":"n1","type":"text","text":"new"},"v":3,"a":"aa"}]})");
        // The second batch deletes n1, which this batch creates. Waiting here makes sure the
        // service has them in that order.
        QTRY_COMPARE(b.ofType("ops").size(), 1);
        // Older than what the service holds for s1: relayed, but loses the merge.
        b.ws.sendTextMessage(
            R"({"type":"ops","ops":[{"o":"u","id":"s1","el":{"id":"s1","type":"sticky","text":"stale"},"v":1,"a":"zz"},)"
            R"({"o":"d","id":"n1","v":3,"a":"bb"},)"
            R"({"o":"u","id":"n2","el":{"id":"n2","type":"stamp"},"v":1,"a":"bb"}]})");
        // The batch reaches alice whole, including the entry that loses, since each client merges
        // for itself by the same versions.
        QTRY_COMPARE(a.ofType("ops").size(), 1);
    }
    // Polled, because the peers may still be closing and the write happens after they leave. The
    // result must be the same whether it comes from the live copy or from storage.
    QTRY_COMPARE(storedElements(id),
                 arr(R"([{"id":"s1","type":"sticky","text":"a"},{"id":"n2","type":"stamp"}])"));
}

void TstRelay::openingALiveBoardShowsItsLiveEdits() {
    const QString id = board("Opened while live");
    LivePeer a, b;
    QVERIFY(a.open(server.wsUrl(id), server.alice().token));
    QVERIFY(b.open(server.wsUrl(id), server.bob().token));
    a.ws.sendTextMessage(
        R"({"type":"ops","ops":[{"o":"u","id":"l1","el":{"id":"l1","type":"sticky"},"v":1,"a":"aa"}]})");
    // Bob is here only as a witness: once he has the operation, the service has taken it. The read
    // that follows is a plain compare, so it has no time to wait for storage.
    QTRY_COMPARE(b.ofType("ops").size(), 1);
    // Storage catches up a moment later; a board opened in between must not miss the edit.
    QCOMPARE(storedElements(id), arr(R"([{"id":"l1","type":"sticky"}])"));
}

void TstRelay::participantsSaveLeavesTheLiveCopy() {
    const QString id = board("Saved while live");
    {
        LivePeer a, b;
        QVERIFY(a.open(server.wsUrl(id), server.alice().token));
        QVERIFY(b.open(server.wsUrl(id), server.bob().token));
        b.ws.sendTextMessage(
            R"({"type":"ops","ops":[{"o":"u","id":"p3","el":{"id":"p3","type":"text"},"v":1,"a":"bb"}]})");
        QTRY_COMPARE(a.ofType("ops").size(), 1);
        // Alice's save, marked as made from her live session, was made before bob's operation
        // reached her; it must not undo it.
        const QJsonObject body{{"title", "Saved while live"},
                               {"elements", arr(R"([{"id":"p1","type":"sticky"}])")}};
        // The save is answered with 200 although its elements are not taken over. A client that
        // saves during a session thus sees success while the live copy stays in charge.
        QCOMPARE(
            server.requestJson("PUT", "/api/boards/" + id + "?live=1", server.alice().token, body).status,
            200);
        // p3 from bob's operation is there and p1 from the save is not, so the body neither
        // replaced nor joined the live elements.
        QCOMPARE(
            server.request("GET", "/api/boards/" + id, server.alice().token).json.value("elements").toArray(),
            arr(R"([{"id":"p3","type":"text"}])"));
        // A fence: operations caused by the save would reach bob before this cursor, so after it
        // arrives a count of zero is final.
        a.ws.sendTextMessage(R"({"type":"cursor","x":0,"y":0})");
        QTRY_COMPARE(b.ofType("cursor").size(), 1);
        QCOMPARE(b.ofType("ops").size(), 0);
    }
    // With everybody gone the stored board must hold the live elements too, not those of the save.
    QTRY_COMPARE(storedElements(id), arr(R"([{"id":"p3","type":"text"}])"));
}

// Dave is not in the session, so his save has to be turned into operations for those who are.
// Against the live board it changes k, removes g and adds n, which makes three.
void TstRelay::saveFromOutsideReachesTheParticipants() {
    const QString id = board("Saved from outside");
    QVERIFY(server.saveBoard(server.alice().token, id, "Saved from outside",
                             arr(R"([{"id":"k","type":"sticky","text":"keep"},{"id":"g","type":"text"}])")));
    {
        LivePeer a, b;
        QVERIFY(a.open(server.wsUrl(id), server.alice().token));
        QVERIFY(b.open(server.wsUrl(id), server.bob().token));
        // Version 7 is the highest the service has seen on this board when dave saves, and the
        // operations made from his save have to go above it.
        a.ws.sendTextMessage(R"({"type":"ops","ops":[{"o":"u","id":"k","el":{"id":"k","type":"sticky",)"
                             R"("text":"live"},"v":7,"a":"aa"}]})");
        QTRY_COMPARE(b.ofType("ops").size(), 1);
        QVERIFY(server.saveBoard(
            dave.token, id, "Saved from outside",
            arr(R"([{"id":"k","type":"sticky","text":"outside"},{"id":"n","type":"stamp"}])")));
        // Both participants get the difference, ordered after everything the service has seen.
        QTRY_COMPARE(a.ofType("ops").size(), 1);
        QTRY_COMPARE(b.ofType("ops").size(), 2);
        // Alice gets no copy of her own operation, so the difference is her first batch. For bob
        // it is his last, after the one alice sent.
        const QJsonArray ops = a.ofType("ops").first().value("ops").toArray();
        QCOMPARE(ops, b.ofType("ops").last().value("ops").toArray());
        QCOMPARE(ops.size(), 3);
        // The replay below starts without versions and would accept low ones as well, so the order
        // against version 7 needs this check of its own.
        for (const QJsonValue& op : ops)
            QVERIFY(op.toObject().value("v").toInteger() > 7);
        // Rebuilds what alice has on her screen, with her own edit of k already in it, and applies
        // the batch as her client would. It must end up equal to dave's save.
        MergedBoard seenByA(arr(R"([{"id":"k","type":"sticky","text":"live"},{"id":"g","type":"text"}])"));
        seenByA.applyOps(ops);
        QCOMPARE(seenByA.elements(),
                 arr(R"([{"id":"k","type":"sticky","text":"outside"},{"id":"n","type":"stamp"}])"));
    }
    QTRY_COMPARE(storedElements(id),
                 arr(R"([{"id":"k","type":"sticky","text":"outside"},{"id":"n","type":"stamp"}])"));
}

void TstRelay::restoreReachesTheParticipants() {
    const QString id = board("Restored while live");
    QVERIFY(server.saveBoard(server.alice().token, id, "Restored while live",
                             arr(R"([{"id":"old","type":"text"}])")));
    // Read before the second save, so the version picked here holds the element "old" and cannot
    // contain "new".
    const QJsonArray versions = server.request("GET", "/api/boards/" + id + "/versions", server.alice().token)
                                    .json.value("versions")
                                    .toArray();
    QVERIFY(!versions.isEmpty());
    const QString oldest = versions.first().toObject().value("vid").toString();
    QVERIFY(server.saveBoard(server.alice().token, id, "Restored while live",
                             arr(R"([{"id":"new","type":"text"}])")));
    LivePeer a;
    // Alice joins only after both saves, so the one batch she receives below comes from the
    // restore.
    QVERIFY(a.open(server.wsUrl(id), server.alice().token));
    // A participant's own restore reaches the participants too, itself included.
    QCOMPARE(server
                 .request("POST", "/api/boards/" + id + "/versions/" + oldest + "/restore",
                          server.alice().token, "{}")
                 .status,
             200);
    QTRY_COMPARE(a.ofType("ops").size(), 1);
    // Alice starts from "new", so the batch has to delete that element and also bring back "old";
    // doing only one of the two fails the compare.
    MergedBoard seen(arr(R"([{"id":"new","type":"text"}])"));
    seen.applyOps(a.ofType("ops").first().value("ops").toArray());
    QCOMPARE(seen.elements(), arr(R"([{"id":"old","type":"text"}])"));
}

// While a board is live, its GET reply also carries the highest version seen and the version and
// author of its elements, which lets a client that opens it number its edits above them.
void TstRelay::liveBoardTellsItsVersions() {
    const QString id = board("Versions");
    QVERIFY(server.saveBoard(server.alice().token, id, "Versions", arr(R"([{"id":"s","type":"text"}])")));
    // Without a session the key is absent altogether, not zero.
    QVERIFY(!server.request("GET", "/api/boards/" + id, server.alice().token).json.contains("live_seq"));
    LivePeer a;
    QVERIFY(a.open(server.wsUrl(id), server.alice().token));
    // The delete names an id the board does not hold. It still raises live_seq from 12 to 15 but
    // leaves no entry in live_versions.
    a.ws.sendTextMessage(
        R"({"type":"ops","ops":[{"o":"u","id":"s","el":{"id":"s","type":"text","t":1},"v":12,"a":"aa"},)"
        R"({"o":"d","id":"gone","v":15,"a":"aa"}]})");
    // Alice is alone, so no other peer can confirm the merge; the reply is polled until it shows
    // the batch.
    QTRY_COMPARE(
        server.request("GET", "/api/boards/" + id, server.alice().token).json.value("live_seq").toInteger(),
        qint64(15));
    // Lists are id, version, author. Once live_seq is 15 the whole batch is merged, so no further
    // wait is needed.
    QCOMPARE(server.request("GET", "/api/boards/" + id, server.alice().token)
                 .json.value("live_versions")
                 .toArray(),
             arr(R"([["s",12,"aa"]])"));
}

// The service keeps the last timer message of a board and hands it to whoever joins later. Two are
// sent, running and then paused, to show that just the latest is passed on.
void TstRelay::lateJoinerGetsTheCountdown() {
    const QString id = board("Countdown");
    LivePeer a, c;
    QVERIFY(a.open(server.wsUrl(id), server.alice().token));
    QVERIFY(c.open(server.wsUrl(id), server.alice().token));
    const QString paused = R"({"type":"timer","state":"paused","endEpoch":0,"remain":61000,"mins":3})";
    a.ws.sendTextMessage(
        R"({"type":"timer","state":"running","endEpoch":1800000000000,"remain":0,"mins":3})");
    a.ws.sendTextMessage(paused);
    // The third peer confirms that both messages were handled before bob joins; otherwise he could
    // get them by normal relaying.
    QTRY_COMPARE(c.ofType("timer").size(), 2);
    LivePeer b;
    QVERIFY(b.open(server.wsUrl(id), server.bob().token));
    QTRY_COMPARE(b.ofType("timer").size(), 1);
    QCOMPARE(b.ofType("timer").first(), obj(paused));
    // The replay goes to the newcomer alone, and the sender does not get its own timers back.
    QCOMPARE(a.ofType("timer").size(), 0);
}

void TstRelay::oversizeClosesWith1009() {
    const QString id = board("Oversize");
    LivePeer a, b;
    QVERIFY(a.open(server.wsUrl(id), server.alice().token));
    QVERIFY(b.open(server.wsUrl(id), server.bob().token));
    QTRY_COMPARE(a.lastPresence().value("count").toInt(), 2);
    // The frame around the padding takes 38 characters, so this message has 5038 bytes against a
    // limit of 4096.
    const QString big = QString(R"({"type":"cursor","x":1,"y":1,"pad":"%1"})").arg(QString(5000, 'x'));
    b.ws.sendTextMessage(big);
    QTRY_COMPARE(b.ws.state(), QAbstractSocket::UnconnectedState);
    // 1009 is the WebSocket close code for a message too big to process.
    QCOMPARE(int(b.ws.closeCode()), 1009);
    QTRY_COMPARE(a.lastPresence().value("count").toInt(), 1);
    // Checked after the departure has been announced, so a relayed cursor would already be here.
    QCOMPARE(a.ofType("cursor").size(), 0);
    // A message just under the limit still goes through.
    LivePeer c;
    QVERIFY(c.open(server.wsUrl(id), server.bob().token));
    // 3900 plus 38 makes 3938 bytes, under the limit. It comes from a new connection of the same
    // account, so being closed for size does not keep bob from coming back.
    c.ws.sendTextMessage(QString(R"({"type":"cursor","x":1,"y":1,"pad":"%1"})").arg(QString(3900, 'x')));
    QTRY_COMPARE(a.ofType("cursor").size(), 1);
}

void TstRelay::participantThatStopsReadingIsDropped() {
    const QString id = board("Stalled");
    LivePeer a;
    QVERIFY(a.open(server.wsUrl(id), server.alice().token));
    // A raw connection that upgrades and then never reads what it is sent.
    QTcpSocket stalled;
    // Without a cap Qt would keep pulling data from the system into its own buffer while the event
    // loop runs, and the peer would never look stalled. At 4096 bytes it stops, the system buffers
    // fill up, and the backlog grows on the service's side.
    stalled.setReadBufferSize(4096);
    stalled.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(stalled.waitForConnected(10000));
    // The upgrade is written by hand because a real WebSocket client would read and process the
    // messages.
    stalled.write("GET /api/boards/ws/" + id.toUtf8() +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                  "Authorization: Bearer " +
                  server.bob().token.toUtf8() + "\r\n\r\n");
    // The count of 2 proves that the upgrade was accepted and bob is a participant before the
    // flood begins.
    QTRY_COMPARE(a.lastPresence().value("count").toInt(), 2);

    const QString message = QString(R"({"type":"cursor","x":1,"y":1,"pad":"%1"})").arg(QString(3900, 'x'));
    // Up to 200 MB in rounds of 2 MB; the service gives up after a few tens of MB.
    for (int round = 0; round < 100 && a.lastPresence().value("count").toInt() == 2; ++round) {
        for (int i = 0; i < 500; ++i)
            a.ws.sendTextMessage(message);
        // Lets each round leave alice's own buffer before the next. Otherwise the backlog could
        // pile up in this process instead of at the service.
        QTRY_COMPARE_WITH_TIMEOUT(a.ws.bytesToWrite(), qint64(0), 30000);
        // Runs the event loop so that the leave message can arrive and end the loop early.
        QTest::qWait(20);
    }
    QTRY_COMPARE(a.lastPresence().value("count").toInt(), 1);
    QCOMPARE(a.lastPresence().value("name").toString(), server.bob().name);
    // The sender and the rest of the session are not punished for one slow reader.
    QCOMPARE(a.ws.state(), QAbstractSocket::ConnectedState);
}

void TstRelay::upgradeRefused_data() {
    QTest::addColumn<QString>("who");
    QTest::addColumn<bool>("unknownBoard");
    QTest::newRow("no token") << "none" << false;
    QTest::newRow("made-up token") << "bogus" << false;
    QTest::newRow("another organisation") << "carol" << false;
    QTest::newRow("board that does not exist") << "alice" << true;
}

// Tries to join with each bad combination and checks two things: the attempt gets nothing, and the
// session of the legitimate participants does not notice it.
void TstRelay::upgradeRefused() {
    QFETCH(QString, who);
    QFETCH(bool, unknownBoard);
    const QString id = unknownBoard ? QString("no-such-board") : board("Private");
    // "none" falls through to an empty token. The unknown board is tried with alice's valid token,
    // so there the board is the only reason to refuse.
    const QString token = who == "alice"   ? server.alice().token
                          : who == "carol" ? server.carol().token
                          : who == "bogus" ? QString(64, 'a')
                                           : QString();
    // Makes the board live first, so that there is a session whose presence could leak to the
    // refused peer.
    LivePeer insider;
    if (!unknownBoard)
        QVERIFY(insider.open(server.wsUrl(id), server.alice().token));
    LivePeer p;
    QVERIFY(!p.open(server.wsUrl(id), token));
    QVERIFY(p.got.isEmpty());
    if (!unknownBoard) {
        // The refused attempt never counted as a participant: the next one to join is the second.
        LivePeer later;
        QVERIFY(later.open(server.wsUrl(id), server.bob().token));
        // A single presence message, already at 2, shows that later was counted once and that
        // nobody else is in the session.
        QTRY_COMPARE(later.ofType("presence").size(), 1);
        QCOMPARE(later.lastPresence().value("count").toInt(), 2);
    }
}

qint64 TstRelay::metric(const QString& name) {
    const QString text = QString::fromUtf8(server.request("GET", "/metrics").body);
    for (const QString& line : text.split('\n')) {
        // The space after the name keeps a longer name with the same beginning from matching. For
        // "quillory_live_boards 2" the rest after the space is "2".
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toLongLong();
    }
    // Differs from a real zero, so a test waiting for 0 fails if the metric is missing.
    return -1;
}

void TstRelay::metricsFollowTheRelay() {
    // Sockets of earlier tests may still be closing.
    QTRY_COMPARE(metric("quillory_open_websockets"), qint64(0));
    QTRY_COMPARE(metric("quillory_live_boards"), qint64(0));
    // The counter runs for the life of the server and includes earlier tests, so only its growth
    // can be checked.
    const qint64 relayedBefore = metric("quillory_relayed_messages_total");
    const QString first = board("Metrics one"), second = board("Metrics two");
    {
        LivePeer a, b, c;
        QVERIFY(a.open(server.wsUrl(first), server.alice().token));
        QVERIFY(b.open(server.wsUrl(first), server.bob().token));
        QVERIFY(c.open(server.wsUrl(second), server.bob().token));
        // A board goes live once it has been read on the storage thread, after the upgrade.
        QTRY_COMPARE(metric("quillory_open_websockets"), qint64(3));
        QTRY_COMPARE(metric("quillory_live_boards"), qint64(2));
        a.ws.sendTextMessage(R"({"type":"cursor","x":1,"y":1})");
        QTRY_COMPARE(b.ofType("cursor").size(), 1);
        // Three peers have joined since the first reading, yet the total grew by one: presence
        // messages are not counted, only the relayed cursor.
        QCOMPARE(metric("quillory_relayed_messages_total"), relayedBefore + 1);
    }
    // The open sockets and the live boards both have to return to zero, the latter because boards
    // are released without delay here.
    QTRY_COMPARE(metric("quillory_open_websockets"), qint64(0));
    QTRY_COMPARE(metric("quillory_live_boards"), qint64(0));
}

void TstRelay::cleanShutdownKeepsLiveEdits() {
    const QString id = board("Shutdown");
    LivePeer a, b;
    QVERIFY(a.open(server.wsUrl(id), server.alice().token));
    QVERIFY(b.open(server.wsUrl(id), server.bob().token));
    a.ws.sendTextMessage(
        R"({"type":"ops","ops":[{"o":"u","id":"z1","el":{"id":"z1","type":"sticky"},"v":1,"a":"aa"}]})");
    // Relayed means the service has merged it; stop before the delayed write is due.
    QTRY_COMPARE(b.ofType("ops").size(), 1);
    // Stopping must write what is still only in memory, since the participants have not left and
    // nothing else has asked for a save.
    QVERIFY(server.stop());
    QTRY_COMPARE(a.ws.state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(server.restart(), qPrintable(server.lastError()));
    // The new process has no session for this board, so the answer can only come from storage.
    // Alice's token has to survive the restart as well.
    QCOMPARE(storedElements(id), arr(R"([{"id":"z1","type":"sticky"}])"));
}

// Creates the application object whose event loop the sockets and the QTRY macros need.
QTEST_MAIN(TstRelay)
#include "tst_relay.moc"
