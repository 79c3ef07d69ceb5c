#include "support/livepeer.h"
#include "support/serverfixture.h"

#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

// Two nodes on one PostgreSQL: the sign-in limits and the live connection cap count what both
// nodes see, not what each sees alone.
class TstNodeLimits : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void signInAttemptsCountOnEveryNode();
    void liveConnectionsCountOnEveryNode();

private:
    static QJsonObject creds(const QString& email, const QString& password) {
        return {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
    }
    // The status a live upgrade on `node` is answered with; a connection that opens (101) is
    // closed again at once.
    static int upgradeStatus(const ServerFixture& node, const QString& boardId, const QString& token);

    ServerFixture a;
    ServerFixture b;
};

void TstNodeLimits::initTestCase() {
    if (ServerFixture::postgresUrl().isEmpty())
        QSKIP("QUILLORY_TEST_PG_URL is not set");
    for (ServerFixture* node : {&a, &b}) {
        node->setDatabaseUrl(ServerFixture::postgresUrl());
        node->setServeArgs({QStringLiteral("--login-attempts-per-account"), QStringLiteral("4"),
                            QStringLiteral("--live-sockets-per-account"), QStringLiteral("2")});
        QVERIFY2(node->start(), qPrintable(node->lastError()));
    }
}

void TstNodeLimits::signInAttemptsCountOnEveryNode() {
    const TestAccount gus{a.alice().org, QStringLiteral("gus-%1@acme.test").arg(a.tag()),
                          QStringLiteral("Gus"), QStringLiteral("secret-gus-%1").arg(a.tag()), QString()};
    QVERIFY2(a.addUser(gus), qPrintable(a.lastError()));
    const QString path = QStringLiteral("/api/auth/native-login");
    // Four wrong passwords, taking turns between the nodes, use up the limit of four.
    for (int i = 0; i < 4; ++i) {
        const ServerFixture& node = i % 2 ? b : a;
        QCOMPARE(node.requestJson("POST", path, QString(), creds(gus.email, QStringLiteral("guess%1").arg(i)))
                     .status,
                 401);
    }
    QCOMPARE(a.requestJson("POST", path, QString(), creds(gus.email, gus.password)).status, 429);
    QCOMPARE(b.requestJson("POST", path, QString(), creds(gus.email, gus.password)).status, 429);
}

int TstNodeLimits::upgradeStatus(const ServerFixture& node, const QString& boardId, const QString& token) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, node.port());
    if (!socket.waitForConnected(10000))
        return -1;
    socket.write("GET /api/boards/ws/" + boardId.toUtf8() +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                 "Authorization: Bearer " +
                 token.toUtf8() + "\r\n\r\n");
    QByteArray answer;
    QDeadlineTimer deadline(10000);
    while (!answer.contains("\r\n") && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    // "HTTP/1.1 101 Switching Protocols"
    const int status = answer.split(' ').value(1).toInt();
    socket.disconnectFromHost();
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(10000);
    return status;
}

void TstNodeLimits::liveConnectionsCountOnEveryNode() {
    const QString token = a.alice().token;
    const QString id = a.createBoard(token);
    QVERIFY(!id.isEmpty());
    // The cap of two, held on node b.
    std::vector<std::unique_ptr<LivePeer>> onB;
    for (int i = 0; i < 2; ++i) {
        onB.push_back(std::make_unique<LivePeer>());
        QVERIFY(onB.back()->open(b.wsUrl(id), token));
    }
    // Node a refuses a third once b's count reached it.
    QTRY_COMPARE_WITH_TIMEOUT(upgradeStatus(a, id, token), 429, 15000);
    QCOMPARE(upgradeStatus(a, id, token), 429);
    // A node that died stops counting: a admits again once b's count is stale.
    b.kill();
    QTRY_COMPARE_WITH_TIMEOUT(upgradeStatus(a, id, token), 101, 20000);
}

QTEST_GUILESS_MAIN(TstNodeLimits)
#include "tst_nodelimits.moc"
