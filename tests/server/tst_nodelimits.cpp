#include "support/livepeer.h"
#include "support/serverfixture.h"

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
    // Whether a live connection opens on `node`; closed again at once, and gone from the node's
    // count before this returns.
    static bool opensAndCloses(const ServerFixture& node, const QString& boardId, const QString& token);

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

bool TstNodeLimits::opensAndCloses(const ServerFixture& node, const QString& boardId, const QString& token) {
    LivePeer probe;
    if (!probe.open(node.wsUrl(boardId), token))
        return false;
    QEventLoop loop;
    QObject::connect(&probe.ws, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    probe.ws.close();
    loop.exec();
    return true;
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
    QTRY_VERIFY_WITH_TIMEOUT(!opensAndCloses(a, id, token), 15000);
    LivePeer refused;
    QVERIFY(!refused.open(a.wsUrl(id), token));
    // A node that died stops counting: a admits again once b's count is stale.
    b.kill();
    QTRY_VERIFY_WITH_TIMEOUT(opensAndCloses(a, id, token), 20000);
}

QTEST_GUILESS_MAIN(TstNodeLimits)
#include "tst_nodelimits.moc"
