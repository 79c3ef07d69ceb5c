/*
 * Runs WsClient against a live board service and checks what two participants see of each other,
 * how a refused upgrade is reported, and what happens when the service dies and returns.
 * Participants store incoming text as JSON and count disconnects, and the tests poll those records
 * with the QTRY macros while the event loop delivers the signals. The server and its board are
 * made once and shared. Qt Test runs the slots in declaration order, so the test that kills the
 * service comes last.
 */
#include "net/wsclient.h"
#include "support/jsonliterals.h"
#include "support/serverfixture.h"

#include <QSignalSpy>
#include <QTest>

namespace {
// One WsClient with everything it received, as JSON objects.
struct Participant {
    WsClient client;
    QList<QJsonObject> got;
    int disconnects = 0;

    Participant() {
        QObject::connect(&client, &WsClient::textMessage, &client,
                         [this](const QString& text) { got.append(obj(text)); });
        QObject::connect(&client, &WsClient::disconnected, &client, [this] { ++disconnects; });
    }
    void open(const QString& url, const QString& token) {
        // An empty token becomes an empty authorization value, which is how the "no token" row
        // asks for an upgrade without credentials.
        client.open(QUrl(url), token.isEmpty() ? QByteArray() : "Bearer " + token.toUtf8());
    }
    QList<QJsonObject> ofType(const QString& type) const {
        QList<QJsonObject> out;
        // A message without a string "type" reads as an empty string here and so matches no named
        // type.
        for (const QJsonObject& m : got)
            if (m.value(QLatin1String("type")).toString() == type)
                out.append(m);
        return out;
    }
};
} // namespace

// The client against our own board service's live endpoint on loopback.
class TestWsLive : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void twoParticipantsExchangeOperations();
    void refusedUpgradeTellsTheStatus_data();
    void refusedUpgradeTellsTheStatus();
    void serviceGoingAwayIsReported();

private:
    ServerFixture server;
    QString board;
};

void TestWsLive::initTestCase() {
    // A failure in this slot makes Qt Test skip the test functions, so they can rely on a started
    // server and a non-empty board id.
    QVERIFY2(server.start(), qPrintable(server.lastError()));
    board = server.createBoard(server.alice().token);
    QVERIFY(!board.isEmpty());
}

void TestWsLive::twoParticipantsExchangeOperations() {
    Participant alice;
    Participant bob;
    alice.open(server.wsUrl(board), server.alice().token);
    // Alice is open before Bob connects, so she gets one presence message for her own arrival and
    // one for his, and the second carries the count of 2.
    QTRY_VERIFY(alice.client.isOpen());
    bob.open(server.wsUrl(board), server.bob().token);
    QTRY_VERIFY(bob.client.isOpen());
    QTRY_COMPARE(alice.ofType(QStringLiteral("presence")).size(), 2);
    QCOMPARE(alice.ofType(QStringLiteral("presence")).last().value(QLatin1String("count")).toInt(), 2);

    // Large enough for the service to relay it in the 8-byte length form.
    const QString note = QString(70000, QLatin1Char('n'));
    // The 2-byte length form ends at 65535, and the 70000 ASCII characters of the note alone
    // exceed that.
    const QString ops =
        QStringLiteral(R"({"type":"ops","ops":[{"o":"u","id":"e1","el":{"id":"e1","type":"sticky",)"
                       R"("text":"%1"},"v":1,"a":"c1"}]})")
            .arg(note);
    alice.client.sendText(ops);
    QTRY_COMPARE(bob.ofType(QStringLiteral("ops")).size(), 1);
    // Compared as parsed objects, so key order and spacing may differ but no value may.
    QCOMPARE(bob.ofType(QStringLiteral("ops")).first(), obj(ops));

    bob.client.sendText(QStringLiteral(R"({"type":"cursor","x":5,"y":6})"));
    QTRY_COMPARE(alice.ofType(QStringLiteral("cursor")).size(), 1);
    QCOMPARE(alice.ofType(QStringLiteral("cursor")).first().value(QLatin1String("name")).toString(),
             server.bob().name);

    bob.client.close();
    QTRY_COMPARE(alice.ofType(QStringLiteral("presence")).last().value(QLatin1String("event")).toString(),
                 QStringLiteral("leave"));
    // Bob ended his connection himself, which emits no disconnected, and his leaving must not
    // disturb Alice's.
    QCOMPARE(alice.disconnects, 0);
    QCOMPARE(bob.disconnects, 0);
}

void TestWsLive::refusedUpgradeTellsTheStatus_data() {
    QTest::addColumn<QString>("who");
    QTest::addColumn<int>("status");
    QTest::newRow("no token") << "nobody" << 401;
    QTest::newRow("token the service does not know") << "forged" << 401;
    // Carol has a token of her own, so she is told there is no such board (404) and not that her
    // credentials failed (401).
    QTest::newRow("board of another organisation") << "carol" << 404;
}

void TestWsLive::refusedUpgradeTellsTheStatus() {
    QFETCH(QString, who);
    QFETCH(int, status);
    const QString token = who == QLatin1String("carol")    ? server.carol().token
                          : who == QLatin1String("forged") ? QStringLiteral("not-a-token")
                                                           : QString();
    Participant p;
    // Set up before open() and read only after the disconnect, so a connected signal at any point
    // of the attempt would be counted.
    QSignalSpy opened(&p.client, &WsClient::connected);
    p.open(server.wsUrl(board), token);
    QTRY_COMPARE(p.disconnects, 1);
    QCOMPARE(opened.size(), 0);
    QCOMPARE(p.client.handshakeStatus(), status);
}

void TestWsLive::serviceGoingAwayIsReported() {
    Participant p;
    p.open(server.wsUrl(board), server.alice().token);
    QTRY_VERIFY(p.client.isOpen());
    server.kill();
    QTRY_COMPARE(p.disconnects, 1);
    QVERIFY(!p.client.isOpen());

    // While it is down, every attempt fails and says so; once it is back, the same URL opens.
    p.open(server.wsUrl(board), server.alice().token);
    QTRY_COMPARE(p.disconnects, 2);
    QVERIFY2(server.restart(), qPrintable(server.lastError()));
    p.open(server.wsUrl(board), server.alice().token);
    QTRY_VERIFY(p.client.isOpen());
    // Still 2: one for the kill, one for the attempt while the service was down, none for the open
    // that worked.
    QCOMPARE(p.disconnects, 2);
}

QTEST_MAIN(TestWsLive)
#include "tst_wslive.moc"
