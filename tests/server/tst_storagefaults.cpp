// The service while its storage is busy or gone: each row names what storage does and what the
// service must still answer. Built for SQLite and again for PostgreSQL; the PostgreSQL rows stop
// and start the throwaway cluster that scripts/with-test-servers.sh runs.
#include "sqlitewritelock.h"
#include "storagechoice.h"

#include "support/livepeer.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace {

QJsonObject upsert(const QString& id, qint64 v) {
    return {{"o", "u"},
            {"id", id},
            {"el", QJsonObject{{"id", id}, {"type", "sticky"}}},
            {"v", double(v)},
            {"a", "load"}};
}

// The throwaway PostgreSQL cluster, stopped and started by the command the test servers script
// exports; the destructor starts it again whatever the test did.
class Cluster {
public:
    static QString control() {
        return QProcessEnvironment::systemEnvironment().value("QUILLORY_TEST_PG_CTL");
    }
    ~Cluster() {
        if (stopped)
            start();
    }
    bool stop() {
        stopped = QProcess::execute(control(), {"stop"}) == 0;
        return stopped;
    }
    bool start() {
        stopped = QProcess::execute(control(), {"start"}) != 0;
        return !stopped;
    }

private:
    bool stopped = false;
};

// The reply to a live upgrade, which the service answers on the raw connection and then closes
// when it refuses.
HttpResult upgradeReply(quint16 port, const QString& boardId, const QString& token) {
    HttpResult out;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return out;
    socket.write("GET /api/boards/ws/" + boardId.toUtf8() +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                 "Authorization: Bearer " +
                 token.toUtf8() + "\r\n\r\n");
    QByteArray reply;
    QDeadlineTimer deadline(30000);
    while (!reply.contains("\r\n\r\n") && !deadline.hasExpired() &&
           socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(100);
        reply += socket.readAll();
    }
    const qsizetype end = reply.indexOf("\r\n\r\n");
    if (end < 0)
        return out;
    out.status = reply.mid(9, 3).toInt();
    for (const QByteArray& line : reply.left(end).split('\n').mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            out.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    // A refusal ends the connection after its body; an accepted upgrade has none.
    if (out.status != 101) {
        while (!deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
            socket.waitForReadyRead(100);
            reply += socket.readAll();
        }
        reply += socket.readAll();
        out.body = reply.mid(end + 4);
        out.json = QJsonDocument::fromJson(out.body).object();
    }
    return out;
}

} // namespace

class TstStorageFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void signInWhileBoardsAreWritten_data();
    void signInWhileBoardsAreWritten();
    void storageCannotAnswer_data();
    void storageCannotAnswer();

private:
    bool onPostgres() const { return !server.databaseUrl().isEmpty(); }
    // One request of storageCannotAnswer's rows; `board` is published as `link`.
    HttpResult attempt(const QString& what, const QString& board, const QString& link);

    ServerFixture server;
};

void TstStorageFaults::initTestCase() {
    QUILLORY_CHOOSE_STORAGE(server);
    QVERIFY2(server.start(), qPrintable(server.lastError()));
}

void TstStorageFaults::signInWhileBoardsAreWritten_data() {
    QTest::addColumn<QString>("load");
    QTest::newRow("two participants, one sending acknowledged batches every 10 ms") << "live";
    QTest::newRow("SQLite: another connection commits while the sign-in waits for the write lock") << "lock";
}

void TstStorageFaults::signInWhileBoardsAreWritten() {
    QFETCH(QString, load);
    if (load == "live") {
        const QString id = server.createBoard(server.alice().token, "Live while signing in");
        LivePeer a, b;
        QVERIFY(a.open(server.wsUrl(id), server.alice().token));
        QVERIFY(b.open(server.wsUrl(id), server.bob().token));
        int seq = 0;
        QTimer sender;
        connect(&sender, &QTimer::timeout, [&] {
            ++seq;
            a.send({upsert(QString("e%1").arg(seq), seq)}, seq);
        });
        sender.start(10);
        QStringList failures;
        for (int i = 0; i < 20; ++i) {
            const HttpResult r =
                server.requestJson("POST", "/api/auth/native-login", QString(),
                                   {{"email", server.bob().email}, {"password", server.bob().password}});
            if (r.status != 200)
                failures << QString("%1: %2 %3").arg(i).arg(r.status).arg(QString::fromUtf8(r.body));
        }
        sender.stop();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        // The batches were being stored all along.
        QTRY_COMPARE(a.count("ack"), seq);
        QVERIFY(seq >= 20);
        return;
    }
    if (onPostgres())
        QSKIP("SQLite's write lock");
    SqliteWriteLock lock(server.dataDir());
    QVERIFY(lock.isHeld());
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(server.baseUrl() + "/api/auth/native-login"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> reply(nam.post(
        request,
        QJsonDocument(QJsonObject{{"email", server.bob().email}, {"password", server.bob().password}})
            .toJson(QJsonDocument::Compact)));
    // Long enough for the sign-in to read the account and hash, well within the busy timeout.
    QTest::qWait(1000);
    QVERIFY(lock.commit());
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 30000);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
}

HttpResult TstStorageFaults::attempt(const QString& what, const QString& board, const QString& link) {
    const QString token = server.alice().token;
    if (what == "me")
        return server.request("GET", "/api/me", token);
    if (what == "list")
        return server.request("GET", "/api/boards", token);
    if (what == "read")
        return server.request("GET", "/api/boards/" + board, token);
    if (what == "save")
        return server.requestJson(
            "PUT", "/api/boards/" + board, token,
            {{"title", "Stored later"}, {"elements", QJsonArray{QJsonObject{{"id", "x"}}}}});
    if (what == "page")
        return server.request("GET", "/board/view.html?t=" + link);
    if (what == "sign-in")
        return server.requestJson("POST", "/api/auth/native-login", QString(),
                                  {{"email", server.alice().email}, {"password", server.alice().password}});
    return upgradeReply(server.port(), board, token);
}

void TstStorageFaults::storageCannotAnswer_data() {
    // What is asked, the status once storage is back, and whether it writes: SQLite's write lock
    // holds up writes only, reads go on beside it.
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("statusWhenBack");
    QTest::addColumn<bool>("writes");
    QTest::newRow("GET /api/me with a valid token") << "me" << 200 << false;
    QTest::newRow("GET /api/boards with a valid token") << "list" << 200 << false;
    QTest::newRow("GET /api/boards/<id> with a valid token") << "read" << 200 << false;
    QTest::newRow("PUT /api/boards/<id> with a valid token") << "save" << 200 << true;
    QTest::newRow("sign-in with the right password") << "sign-in" << 200 << true;
    QTest::newRow("live upgrade with a valid token") << "live" << 101 << false;
    QTest::newRow("public page of a published board") << "page" << 200 << false;
}

void TstStorageFaults::storageCannotAnswer() {
    QFETCH(QString, what);
    QFETCH(int, statusWhenBack);
    QFETCH(bool, writes);
    const QString board = server.createBoard(server.alice().token, "Storage gone");
    QVERIFY(!board.isEmpty());
    const QString link =
        server.requestJson("POST", "/api/boards/" + board + "/publish", server.alice().token, {})
            .json.value("token")
            .toString();
    QVERIFY(!link.isEmpty());
    Cluster cluster;
    std::unique_ptr<SqliteWriteLock> lock;
    if (onPostgres()) {
        if (Cluster::control().isEmpty())
            QSKIP("QUILLORY_TEST_PG_CTL is not set");
        QVERIFY(cluster.stop());
    } else {
        if (!writes)
            QSKIP("reads go on under SQLite's write lock");
        // Held past the busy timeout.
        lock = std::make_unique<SqliteWriteLock>(server.dataDir());
        QVERIFY(lock->isHeld());
    }

    const HttpResult refused = attempt(what, board, link);
    QCOMPARE(refused.status, 503);
    QVERIFY(refused.header("Retry-After").toInt() > 0);
    if (what != "page")
        QVERIFY(!refused.json.value("detail").toString().isEmpty());
    // Without a token there is nothing storage could tell: still 401.
    QCOMPARE(server.request("GET", "/api/me").status, 401);

    if (lock)
        lock->release();
    else
        QVERIFY(cluster.start());
    QTRY_COMPARE_WITH_TIMEOUT(attempt(what, board, link).status, statusWhenBack, 30000);
}

QTEST_GUILESS_MAIN(TstStorageFaults)
#include "tst_storagefaults.moc"
