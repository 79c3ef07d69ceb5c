/*
 * Crosses a list of routes with seven kinds of caller and checks the status that each pair gets
 * from one running service. initTestCase first gathers the tokens, a board and a saved version;
 * matrix_data builds its rows from these, and tokenFor turns a caller's name back into a token
 * when a row runs. Upgrade rows go through a raw socket, because the bare status code is wanted
 * there, while a separate slot opens real WebSockets. The slots share one board, so those after
 * the matrix see what its rows left behind.
 */
#include "support/serverfixture.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>

// Who may call what: every route and the WebSocket upgrade, for callers of the board's own
// organisation, of another organisation, and without a valid token.
class TstAuthz : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void matrix_data();
    void matrix();
    void otherOrganisationSeesNothing();
    void liveUpgradeOpensForTheOrganisation();
    void openRoutes();

private:
    // Sends a WebSocket upgrade by hand and returns the status code of the answer.
    int upgradeStatus(const QString& path, const QString& token);
    // Maps the caller names used in matrix_data to tokens; both places must spell them alike.
    QString tokenFor(const QString& caller) const;

    ServerFixture server;
    // ownerToken and revokedToken both belong to alice, from separate sign-ins, so revoking one
    // leaves the other valid. mateToken is bob's, otherToken carol's.
    QString ownerToken, mateToken, otherToken, expiredToken, revokedToken;
    QString boardId, versionId;
};

void TstAuthz::initTestCase() {
    // Tokens made now expire after two seconds; the restart below gives later ones the default.
    server.setServeArgs({QStringLiteral("--token-lifetime-seconds"), QStringLiteral("2"),
                         QStringLiteral("--version-quiet-seconds"), QStringLiteral("0")});
    QVERIFY2(server.start(), qPrintable(server.lastError()));
    // A token's end is fixed when it is issued, so the longer default after the restart doesn't
    // extend this one.
    expiredToken = server.alice().token;
    // Replaces the earlier arguments, which is why the quiet period has to be given again. With
    // zero seconds every save is kept as a version.
    server.setServeArgs({QStringLiteral("--version-quiet-seconds"), QStringLiteral("0")});
    QVERIFY2(server.restart(), qPrintable(server.lastError()));
    ownerToken = server.signIn(server.alice().email, server.alice().password);
    mateToken = server.signIn(server.bob().email, server.bob().password);
    otherToken = server.signIn(server.carol().email, server.carol().password);
    revokedToken = server.signIn(server.alice().email, server.alice().password);
    QVERIFY(!ownerToken.isEmpty() && !mateToken.isEmpty() && !otherToken.isEmpty() &&
            !revokedToken.isEmpty());
    // Signing out is what makes this token a revoked one; the row needs a token that was once
    // valid.
    QCOMPARE(server.request("DELETE", QStringLiteral("/api/auth/token"), revokedToken).status, 200);

    boardId = server.createBoard(ownerToken, QStringLiteral("Plans"));
    QVERIFY(!boardId.isEmpty());
    const QJsonArray one{QJsonObject{{QStringLiteral("id"), QStringLiteral("a1")},
                                     {QStringLiteral("type"), QStringLiteral("sticky")}}};
    // The save exists to produce a version, so that the restore route has a real id to work on.
    QVERIFY(server.saveBoard(ownerToken, boardId, QStringLiteral("Plans"), one));
    const HttpResult versions =
        server.request("GET", QStringLiteral("/api/boards/%1/versions").arg(boardId), ownerToken);
    // A missing field anywhere along this chain gives an empty string instead of a crash, and the
    // check below then stops the suite.
    versionId = versions.json.value(QStringLiteral("versions"))
                    .toArray()
                    .at(0)
                    .toObject()
                    .value(QStringLiteral("vid"))
                    .toString();
    QVERIFY(!versionId.isEmpty());
    // Let the short-lived token run out.
    QTest::qWait(2100);
}

QString TstAuthz::tokenFor(const QString& caller) const {
    if (caller == QLatin1String("owner"))
        return ownerToken;
    if (caller == QLatin1String("same organisation"))
        return mateToken;
    if (caller == QLatin1String("other organisation"))
        return otherToken;
    if (caller == QLatin1String("expired"))
        return expiredToken;
    if (caller == QLatin1String("revoked"))
        return revokedToken;
    if (caller == QLatin1String("made up"))
        return QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    // "no token" ends up here, and so would a misspelt name, which would then be tested as a
    // caller without a token.
    return QString();
}

// Builds 77 rows from 11 routes and 7 callers. Qt Test calls it after initTestCase, so the board
// and version ids are already known.
void TstAuthz::matrix_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("caller");
    QTest::addColumn<int>("status");

    struct Route {
        const char* method;
        QString path;
        QByteArray body;
        // The status for a caller who is allowed in: 200, 201 for a creation, 101 for an upgrade.
        int ok;
        // True when the path names the board, which decides what another organisation gets.
        bool boardRoute;
    };
    const QString b = QStringLiteral("/api/boards/") + boardId;
    // Keeps the title "Plans", so the allowed PUT rows leave the title as the later slot expects
    // it.
    const QByteArray save = R"({"title":"Plans","elements":[{"id":"a1","type":"sticky"}]})";
    // Rows run in this order. Both members withdraw the link one after the other, so the second
    // DELETE finds nothing published and must still answer 200.
    const QVector<Route> routes = {
        {"GET", QStringLiteral("/api/me"), QByteArray(), 200, false},
        {"GET", QStringLiteral("/api/boards"), QByteArray(), 200, false},
        {"POST", QStringLiteral("/api/boards"), QByteArray(R"({"title":"New"})"), 201, false},
        {"POST", QStringLiteral("/api/download/qt/board"), QByteArray(), 200, false},
        {"GET", b, QByteArray(), 200, true},
        {"PUT", b, save, 200, true},
        {"POST", b + QStringLiteral("/publish"), QByteArray("{}"), 200, true},
        {"DELETE", b + QStringLiteral("/publish"), QByteArray(), 200, true},
        {"GET", b + QStringLiteral("/versions"), QByteArray(), 200, true},
        {"POST", b + QStringLiteral("/versions/") + versionId + QStringLiteral("/restore"), QByteArray("{}"),
         200, true},
        {"UPGRADE", QStringLiteral("/api/boards/ws/") + boardId, QByteArray(), 101, true},
    };
    const QStringList callers = {
        QStringLiteral("owner"),    QStringLiteral("same organisation"), QStringLiteral("other organisation"),
        QStringLiteral("no token"), QStringLiteral("expired"),           QStringLiteral("revoked"),
        QStringLiteral("made up")};
    for (const Route& r : routes) {
        for (const QString& caller : callers) {
            // Holds for the four callers without a valid token, whatever the route. A valid token
            // from elsewhere gets 404 on board routes, so that the board isn't even admitted to
            // exist: carol gets 404 for reading this board but 201 for creating one.
            int expected = 401;
            if (caller == QLatin1String("owner") || caller == QLatin1String("same organisation"))
                expected = r.ok;
            else if (caller == QLatin1String("other organisation"))
                expected = r.boardRoute ? 404 : r.ok;
            QString shown = r.path;
            // Ids differ from run to run; placeholders keep the row names stable, so that one row
            // can be picked by name.
            shown.replace(versionId, QStringLiteral("<vid>")).replace(boardId, QStringLiteral("<id>"));
            const QString name = QStringLiteral("%1 %2 / %3").arg(QLatin1String(r.method), shown, caller);
            QTest::newRow(qPrintable(name)) << QByteArray(r.method) << r.path << r.body << caller << expected;
        }
    }
}

void TstAuthz::matrix() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QString, caller);
    QFETCH(int, status);
    const QString token = tokenFor(caller);
    // Not an HTTP method but a marker for rows that need the WebSocket handshake. They return
    // early, so the check for a readable reason below covers the plain requests only.
    if (method == "UPGRADE") {
        QCOMPARE(upgradeStatus(path, token), status);
        return;
    }
    const HttpResult r = server.request(method, path, token, body);
    QCOMPARE(r.status, status);
    if (status >= 400)
        QVERIFY2(!r.json.value(QStringLiteral("detail")).toString().isEmpty(), r.body.constData());
}

void TstAuthz::otherOrganisationSeesNothing() {
    // The matrix let carol create a board, so her list has entries; what matters is that this id
    // is not among them.
    const HttpResult list = server.request("GET", QStringLiteral("/api/boards"), otherToken);
    QVERIFY(!QString::fromUtf8(list.body).contains(boardId));
    // Nothing the other organisation sent changed the board.
    const HttpResult board = server.request("GET", QStringLiteral("/api/boards/") + boardId, ownerToken);
    QCOMPARE(board.json.value(QStringLiteral("title")).toString(), QStringLiteral("Plans"));
}

void TstAuthz::liveUpgradeOpensForTheOrganisation() {
    QWebSocket ws;
    QNetworkRequest req{QUrl(server.wsUrl(boardId))};
    req.setRawHeader("Authorization", "Bearer " + mateToken.toUtf8());
    // The spy is set up before open(), so the signal can't be missed.
    QSignalSpy connected(&ws, &QWebSocket::connected);
    ws.open(req);
    QVERIFY(connected.wait(10000));
    ws.close();

    QWebSocket refused;
    QNetworkRequest bad{QUrl(server.wsUrl(boardId))};
    bad.setRawHeader("Authorization", "Bearer " + otherToken.toUtf8());
    QSignalSpy disconnected(&refused, &QWebSocket::disconnected);
    // Watching both signals tells a refused handshake from a session that opened and was then
    // closed.
    QSignalSpy opened(&refused, &QWebSocket::connected);
    refused.open(bad);
    QVERIFY(disconnected.wait(10000));
    QCOMPARE(opened.count(), 0);
}

void TstAuthz::openRoutes() {
    // No token is passed here or to the next two routes, which have to answer without one.
    const HttpResult updates = server.request("GET", QStringLiteral("/api/updates?client=qt&app=board"));
    QCOMPARE(updates.status, 200);
    QVERIFY(!updates.json.value(QStringLiteral("version")).toString().isEmpty());
    QCOMPARE(server.request("GET", QStringLiteral("/healthz")).status, 200);
    const HttpResult metrics = server.request("GET", QStringLiteral("/metrics"));
    QCOMPARE(metrics.status, 200);
    QVERIFY(metrics.body.contains("quillory_http_requests_total"));
    // An unknown path is 404 even without a token, not 401.
    QCOMPARE(server.request("GET", QStringLiteral("/nothing-here")).status, 404);
    // Sent with a valid token, so that the method is the only thing wrong and a 401 can't hide the
    // 405.
    const HttpResult wrongMethod = server.request("DELETE", QStringLiteral("/api/me"), ownerToken);
    QCOMPARE(wrongMethod.status, 405);
}

// Returns the code from the first line of the answer, -1 when no connection could be made, and 0
// when no readable answer came in time.
int TstAuthz::upgradeStatus(const QString& path, const QString& token) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    if (!socket.waitForConnected(10000))
        return -1;
    QByteArray request = "GET " + path.toUtf8() +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    // Without a token the header is left out altogether and not sent empty.
    if (!token.isEmpty())
        request += "Authorization: Bearer " + token.toUtf8() + "\r\n";
    // The extra line break makes the blank line that ends the headers; until it arrives the
    // service would keep waiting.
    socket.write(request + "\r\n");
    QByteArray answer;
    // Reads in steps of up to 100 ms, for at most ten seconds in all, and stops at the first line
    // break, since the status stands on the first line.
    QDeadlineTimer deadline(10000);
    while (!answer.contains("\r\n") && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    // "HTTP/1.1 101 Switching Protocols"
    return answer.split(' ').value(1).toInt();
}

QTEST_GUILESS_MAIN(TstAuthz)
#include "tst_authz.moc"
