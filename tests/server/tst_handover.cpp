#include "support/serverfixture.h"

#include "support/livepeer.h"

#include "sync/livemessages.h"

#include <QJsonDocument>
#include <QtTest>

#include <csignal>

// Two nodes on one PostgreSQL, reached directly: a live board is served by one of them at a time,
// and whatever reaches the other goes to it.
class TstHandover : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void boardMovesToTheNodeAskedAndIsPassedOnAfter();
    void saveOnTheOtherNodeReachesTheParticipants();
    void pausedOwnerStoresNothingMore();

private:
    // A one-element batch of sticky `id`, sent with `seq` by `peer`.
    static void sendSticky(LivePeer& peer, const QString& id, int seq);
    static bool acknowledged(const LivePeer& peer, int seq);
    QStringList storedIds(ServerFixture& node, const QString& boardId);

    ServerFixture first;
    ServerFixture second;
};

void TstHandover::initTestCase() {
    if (ServerFixture::postgresUrl().isEmpty())
        QSKIP("QUILLORY_TEST_PG_URL is not set");
    for (ServerFixture* node : {&first, &second}) {
        node->setDatabaseUrl(ServerFixture::postgresUrl());
        node->setServeArgs({"--lease-timeout-seconds", "2"});
        QVERIFY2(node->start(), qPrintable(node->lastError()));
    }
}

void TstHandover::sendSticky(LivePeer& peer, const QString& id, int seq) {
    const QJsonObject el{{"id", id}, {"type", "sticky"}, {"text", id}};
    peer.send(QJsonArray{upsertOp(id, el, seq, QStringLiteral("peer-") + id)}, seq);
}

bool TstHandover::acknowledged(const LivePeer& peer, int seq) {
    const QList<QJsonObject> acks = peer.ofType("ack");
    return std::any_of(acks.cbegin(), acks.cend(),
                       [seq](const QJsonObject& ack) { return ack.value("seq").toInt() == seq; });
}

QStringList TstHandover::storedIds(ServerFixture& node, const QString& boardId) {
    const HttpResult got = node.request("GET", "/api/boards/" + boardId, first.alice().token);
    QStringList ids;
    for (const QJsonValue& el : got.json.value("elements").toArray())
        ids << el.toObject().value("id").toString();
    ids.sort();
    return ids;
}

void TstHandover::boardMovesToTheNodeAskedAndIsPassedOnAfter() {
    const QString token = first.alice().token;
    const QString id = first.createBoard(token, QStringLiteral("Handed over"));
    LivePeer onFirst;
    QVERIFY(onFirst.open(first.wsUrl(id), token));
    sendSticky(onFirst, "a", 1);
    QTRY_VERIFY(acknowledged(onFirst, 1));

    // A participant reaching the other node takes the board there; the first node's participant
    // is told to come back at once.
    LivePeer onSecond;
    QVERIFY(onSecond.open(second.wsUrl(id), first.bob().token));
    QTRY_COMPARE_WITH_TIMEOUT(onFirst.ws.state(), QAbstractSocket::UnconnectedState, 10000);
    sendSticky(onSecond, "b", 1);
    QTRY_VERIFY_WITH_TIMEOUT(acknowledged(onSecond, 1), 10000);
    QVERIFY(first.serverLog().contains("board " + id + " handed over"));
    QVERIFY(second.serverLog().contains("board " + id + " taken over"));

    // Coming back to the first node, which just gave the board away, reaches the second node
    // through it: both hear each other and nothing moves again.
    LivePeer back;
    QVERIFY(back.open(first.wsUrl(id), token));
    QTRY_COMPARE(back.lastPresence().value("count").toInt(), 2);
    sendSticky(back, "c", 2);
    QTRY_VERIFY(acknowledged(back, 2));
    QTRY_COMPARE(onSecond.count("ops"), 1);
    sendSticky(onSecond, "d", 3);
    QTRY_COMPARE(back.count("ops"), 1);
    QVERIFY(first.serverLog().contains("passing board " + id));
    QCOMPARE(onSecond.ws.state(), QAbstractSocket::ConnectedState);

    // Either node reads every acknowledged batch.
    const QStringList all{"a", "b", "c", "d"};
    QTRY_COMPARE(storedIds(first, id), all);
    QCOMPARE(storedIds(second, id), all);
}

void TstHandover::saveOnTheOtherNodeReachesTheParticipants() {
    const QString token = first.alice().token;
    const QString id = first.createBoard(token, QStringLiteral("Saved elsewhere"));
    LivePeer owner;
    QVERIFY(owner.open(second.wsUrl(id), token));
    QTRY_VERIFY(second.serverLog().contains("board " + id + " taken over"));

    const QJsonArray saved{QJsonObject{{"id", "s"}, {"type", "sticky"}, {"text", "saved"}}};
    QVERIFY(first.saveBoard(first.bob().token, id, QStringLiteral("Saved elsewhere"), saved));
    // The owner wrote it: its participant got the change, and it still owns the board.
    QTRY_COMPARE(owner.count("ops"), 1);
    QCOMPARE(owner.ws.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(storedIds(first, id), QStringList{"s"});
    QVERIFY(!first.serverLog().contains("board " + id + " taken over"));
}

void TstHandover::pausedOwnerStoresNothingMore() {
    const QString token = first.alice().token;
    const QString id = first.createBoard(token, QStringLiteral("Paused owner"));
    LivePeer stale;
    QVERIFY(stale.open(first.wsUrl(id), token));
    sendSticky(stale, "before", 1);
    QTRY_VERIFY(acknowledged(stale, 1));

    // Paused past its lease: the other node takes the board over.
    QCOMPARE(::kill(pid_t(first.processId()), SIGSTOP), 0);
    LivePeer fresh;
    QVERIFY(fresh.open(second.wsUrl(id), first.bob().token));
    QTRY_VERIFY_WITH_TIMEOUT(second.serverLog().contains("board " + id + " taken over"), 15000);
    sendSticky(fresh, "new-owner", 1);
    QTRY_VERIFY(acknowledged(fresh, 1));
    // What the participant sent meanwhile waits for the paused node, which then finds its lease gone.
    sendSticky(stale, "after", 2);
    QCOMPARE(::kill(pid_t(first.processId()), SIGCONT), 0);
    QTRY_COMPARE_WITH_TIMEOUT(stale.ws.state(), QAbstractSocket::UnconnectedState, 15000);
    QVERIFY(!acknowledged(stale, 2));
    QTRY_VERIFY(first.serverLog().contains("board " + id + " fenced"));
    QCOMPARE(storedIds(second, id), (QStringList{"before", "new-owner"}));
    QCOMPARE(fresh.count("ops"), 0);
}

QTEST_GUILESS_MAIN(TstHandover)
#include "tst_handover.moc"
