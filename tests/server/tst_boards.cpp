/*
 * Saves, restores, publishes and live-edits boards on a running service, then reads the results
 * back over HTTP. The shared service is started with small limits, and several tests are built
 * around those exact values: five versions, 65536 bytes a body, 4096 bytes a live message and two
 * idle seconds. Tests that need a board create a fresh one, so they don't disturb each other's
 * contents or version lists. Live changes are stored some time after they are sent, so those tests
 * poll, while a save over HTTP must be readable as soon as it is answered. The last slots kill,
 * cut off or stop the service, and the ones after them need it back.
 */
#include "storagechoice.h"

#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>

// Boards, versions, publishing and durability against the real service.
class TstBoards : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void roundTrip();
    void createWithoutTitle();
    void rejectedBodies_data();
    void rejectedBodies();
    void farOversizedBodyIsDropped();
    void versionsNewestFirstAndRestore();
    void versionRetention();
    void quietPeriodBetweenVersions();
    void publishKeepsLinkUntilWithdrawn();
    void liveOpsAreStored();
    void saveReplacesLiveCopy();
    void oversizedLiveMessageCloses();
    void longLiveSessionIsNotCutByTheBodyLimit();
    void idleConnectionsCloseButLiveSessionsStay();
    void acknowledgedSaveSurvivesKill();
    void reconnectsAfterLosingTheDatabase();
    void cleanShutdownOnSigterm();

private:
    // The rest must bring its own slash: "abc" with "/versions" gives /api/boards/abc/versions. It
    // only builds text, so it serves for another fixture's boards too.
    QString path(const QString& id, const QString& rest = QString()) const {
        return QStringLiteral("/api/boards/") + id + rest;
    }
    HttpResult getBoard(const QString& id) { return server.request("GET", path(id), token()); }
    // Asked of the fixture at each use, so tests that restart the service don't hold on to a copy.
    QString token() const { return server.alice().token; }
    // Newest first, as the service sends them. A failed request also comes out as an empty list,
    // so checks on the size should expect a definite number where they can.
    QJsonArray versionsOf(const QString& id) {
        return server.request("GET", path(id, QStringLiteral("/versions")), token())
            .json.value(QStringLiteral("versions"))
            .toArray();
    }
    // A live connection as the given account; null when it did not open.
    std::unique_ptr<QWebSocket> joinLive(const QString& id, const QString& bearer);

    ServerFixture server;
};

namespace {

// Position and type are fixed, so two notes with the same id and text compare equal as JSON.
QJsonObject sticky(const QString& id, const QString& text) {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("type"), QStringLiteral("sticky")},
            {QStringLiteral("x"), 10},
            {QStringLiteral("y"), 20},
            {QStringLiteral("text"), text}};
}

// Gives n notes with the ids s0 to s(n-1). Saving a different n each time makes the element count
// tell which save a version came from.
QJsonArray stickies(int n) {
    QJsonArray a;
    for (int i = 0; i < n; ++i)
        a.append(sticky(QStringLiteral("s%1").arg(i), QStringLiteral("note %1").arg(i)));
    return a;
}

// Wraps one element in a live message holding a single operation, with the element's own id
// repeated beside it. The qint64 is sent as a JSON number by way of double, which is exact up to
// 2^53, far above the small values used here.
QString opsMessage(const QJsonObject& el, qint64 v) {
    const QJsonObject op{{QStringLiteral("o"), QStringLiteral("u")},
                         {QStringLiteral("id"), el.value(QStringLiteral("id"))},
                         {QStringLiteral("el"), el},
                         {QStringLiteral("v"), static_cast<double>(v)},
                         {QStringLiteral("a"), QStringLiteral("tester")}};
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("ops")},
                                                       {QStringLiteral("ops"), QJsonArray{op}}})
                                 .toJson(QJsonDocument::Compact));
}

} // namespace

void TstBoards::initTestCase() {
    QUILLORY_CHOOSE_STORAGE(server);
    // Changing a value here means changing the tests that count on it: retention in
    // versionRetention, the body limit in rejectedBodies and the two oversize tests, the message
    // limit in oversizedLiveMessageCloses, the idle time in
    // idleConnectionsCloseButLiveSessionsStay.
    server.setServeArgs({QStringLiteral("--version-quiet-seconds"), QStringLiteral("0"),
                         QStringLiteral("--version-retention"), QStringLiteral("5"),
                         QStringLiteral("--max-body-bytes"), QStringLiteral("65536"),
                         QStringLiteral("--max-message-bytes"), QStringLiteral("4096"),
                         QStringLiteral("--http-idle-seconds"), QStringLiteral("2")});
    QVERIFY2(server.start(), qPrintable(server.lastError()));
}

std::unique_ptr<QWebSocket> TstBoards::joinLive(const QString& id, const QString& bearer) {
    auto ws = std::make_unique<QWebSocket>();
    QNetworkRequest req{QUrl(server.wsUrl(id))};
    req.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    // Set up before open() so the signal isn't missed. wait() also runs the event loop, without
    // which the handshake would make no progress.
    QSignalSpy connected(ws.get(), &QWebSocket::connected);
    ws->open(req);
    // Refusal and silence both end here, after at most ten seconds. Callers must check for null
    // before they send.
    if (!connected.wait(10000))
        return nullptr;
    return ws;
}

void TstBoards::roundTrip() {
    const QString id = server.createBoard(token(), QStringLiteral("Roadmap ✏️"));
    QVERIFY(!id.isEmpty());
    HttpResult r = getBoard(id);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json.value(QStringLiteral("id")).toString(), id);
    QCOMPARE(r.json.value(QStringLiteral("title")).toString(), QStringLiteral("Roadmap ✏️"));
    QCOMPARE(r.json.value(QStringLiteral("elements")).toArray(), QJsonArray());

    // Keys the service does not know travel untouched.
    QJsonObject odd = sticky(QStringLiteral("e2"), QStringLiteral("Ünïcødé 🎉 \"quotes\" <tags>"));
    // Mixes an integer, a fraction, a boolean and a null below an unknown key, so a store that
    // keeps only known fields or flattens types fails the comparison.
    odd.insert(QStringLiteral("futureKey"),
               QJsonObject{{QStringLiteral("nested"), QJsonArray{1, 2.5, true, QJsonValue()}}});
    const QJsonArray elements{sticky(QStringLiteral("e1"), QStringLiteral("first")), odd};
    QVERIFY(server.saveBoard(token(), id, QStringLiteral("Renamed"), elements));
    r = getBoard(id);
    QCOMPARE(r.json.value(QStringLiteral("title")).toString(), QStringLiteral("Renamed"));
    // Compares the arrays as a whole, so order and unknown keys count as well.
    QCOMPARE(r.json.value(QStringLiteral("elements")).toArray(), elements);

    // A colleague of the same organisation sees and edits the same board.
    const HttpResult list = server.request("GET", QStringLiteral("/api/boards"), server.bob().token);
    bool listed = false;
    // The list may hold other boards too, so the board is looked up by id and not by position.
    for (const QJsonValue& v : list.json.value(QStringLiteral("boards")).toArray()) {
        const QJsonObject b = v.toObject();
        if (b.value(QStringLiteral("id")).toString() == id) {
            listed = true;
            QCOMPARE(b.value(QStringLiteral("title")).toString(), QStringLiteral("Renamed"));
            // The count in the list must follow the save without the board being opened.
            QCOMPARE(b.value(QStringLiteral("element_count")).toInt(), 2);
        }
    }
    QVERIFY(listed);
    // An empty element list is a valid save that clears the board; it is not taken for a missing
    // field.
    QVERIFY(server.saveBoard(server.bob().token, id, QStringLiteral("Renamed"), QJsonArray{}));
    QCOMPARE(getBoard(id).json.value(QStringLiteral("elements")).toArray(), QJsonArray());
    QCOMPARE(server.request("GET", path(QStringLiteral("does-not-exist")), token()).status, 404);
}

void TstBoards::createWithoutTitle() {
    // An empty body is fine for creating a board, unlike for PUT, where the rows below expect 400.
    const HttpResult r = server.request("POST", QStringLiteral("/api/boards"), token(), QByteArray());
    QCOMPARE(r.status, 201);
    QCOMPARE(getBoard(r.json.value(QStringLiteral("id")).toString())
                 .json.value(QStringLiteral("title"))
                 .toString(),
             QStringLiteral("Untitled board"));
}

// Each row is one bad body. The suffix is added to the board's path, except "-create", which
// rejectedBodies turns into the route for new boards.
void TstBoards::rejectedBodies_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    QTest::newRow("PUT not JSON") << QByteArray("PUT") << QString() << QByteArray("{title: x}") << 400;
    QTest::newRow("PUT JSON array") << QByteArray("PUT") << QString() << QByteArray("[]") << 400;
    QTest::newRow("PUT empty body") << QByteArray("PUT") << QString() << QByteArray("") << 400;
    QTest::newRow("PUT title missing")
        << QByteArray("PUT") << QString() << QByteArray(R"({"elements":[]})") << 400;
    QTest::newRow("PUT title a number")
        << QByteArray("PUT") << QString() << QByteArray(R"({"title":5,"elements":[]})") << 400;
    QTest::newRow("PUT elements an object")
        << QByteArray("PUT") << QString() << QByteArray(R"({"title":"t","elements":{}})") << 400;
    // The first element is good and the second is not: one bad element must sink the whole save,
    // not just be left out.
    QTest::newRow("PUT element not an object")
        << QByteArray("PUT") << QString() << QByteArray(R"({"title":"t","elements":[{"id":"a"},"b"]})")
        << 400;
    // 2000 characters are too many for a title but far below the body limit, so the answer is 400
    // and not 413.
    QTest::newRow("PUT title too long")
        << QByteArray("PUT") << QString() << (R"({"title":")" + QByteArray(2000, 'x') + R"(","elements":[]})")
        << 400;
    // 70000 bytes pass the limit of 65536 by a little. Such a body still gets a proper 413 with a
    // reason, unlike the far larger one in the next test.
    QTest::newRow("PUT over the body limit")
        << QByteArray("PUT") << QString()
        << (R"({"title":"t","elements":[{"id":"a","text":")" + QByteArray(70000, 'x') + "\"}]}") << 413;
    QTest::newRow("POST board title a list")
        << QByteArray("POST") << QStringLiteral("-create") << QByteArray(R"({"title":[]})") << 400;
    QTest::newRow("publish body not JSON")
        << QByteArray("POST") << QStringLiteral("/publish") << QByteArray("yes") << 400;
}

void TstBoards::rejectedBodies() {
    QFETCH(QByteArray, method);
    QFETCH(QString, suffix);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    const QString id = server.createBoard(token(), QStringLiteral("Keep me"));
    // Something must be stored first, otherwise a refused request that wiped the board would go
    // unnoticed.
    const QJsonArray before{sticky(QStringLiteral("k"), QStringLiteral("kept"))};
    QVERIFY(server.saveBoard(token(), id, QStringLiteral("Keep me"), before));
    const QString target =
        suffix == QLatin1String("-create") ? QStringLiteral("/api/boards") : path(id, suffix);
    const HttpResult r = server.request(method, target, token(), body);
    QCOMPARE(r.status, status);
    QVERIFY(!r.json.value(QStringLiteral("detail")).toString().isEmpty());
    // Nothing was half-written.
    const HttpResult after = getBoard(id);
    // Title and elements are both checked, as a save could fail after having written one of them.
    QCOMPARE(after.json.value(QStringLiteral("title")).toString(), QStringLiteral("Keep me"));
    QCOMPARE(after.json.value(QStringLiteral("elements")).toArray(), before);
    // The bad body must not have brought the service down either.
    QCOMPARE(server.request("GET", QStringLiteral("/healthz")).status, 200);
}

void TstBoards::farOversizedBodyIsDropped() {
    const QString id = server.createBoard(token(), QStringLiteral("Small"));
    // Three MiB are well past the limit plus the 1 MiB of headroom, so the connection can be cut
    // while the client is still sending. A client in that position may see no answer at all, which
    // shows as status 0.
    const QByteArray body =
        R"({"title":"t","elements":[{"id":"a","text":")" + QByteArray(3 * 1024 * 1024, 'x') + "\"}]}";
    const HttpResult r = server.request("PUT", path(id), token(), body);
    // Refused before it is buffered whole: either a 413 or a dropped connection.
    QVERIFY2(r.status == 413 || r.status == 0, QByteArray::number(r.status).constData());
    QCOMPARE(getBoard(id).json.value(QStringLiteral("title")).toString(), QStringLiteral("Small"));
    // The log line tells this early refusal from an ordinary 413, which the status alone can't do.
    QVERIFY(server.serverLog().contains(QLatin1String("far over the size limit")));
}

void TstBoards::versionsNewestFirstAndRestore() {
    const QString id = server.createBoard(token(), QStringLiteral("History"));
    // Creating a board makes no version; the first one comes with the first save.
    QCOMPARE(versionsOf(id).size(), 0);
    for (int n = 1; n <= 3; ++n)
        QVERIFY(server.saveBoard(token(), id, QStringLiteral("History"), stickies(n)));
    const QJsonArray versions = versionsOf(id);
    QCOMPARE(versions.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject v = versions.at(i).toObject();
        // Saves of 1, 2 and 3 notes come back as 3, 2, 1, so index 0 is the latest save and index
        // 2 the first.
        QCOMPARE(v.value(QStringLiteral("element_count")).toInt(), 3 - i);
        QVERIFY(!v.value(QStringLiteral("vid")).toString().isEmpty());
        QVERIFY(!v.value(QStringLiteral("ts")).toString().isEmpty());
    }
    const QString oldest = versions.at(2).toObject().value(QStringLiteral("vid")).toString();
    const HttpResult restored =
        server.request("POST", path(id, QStringLiteral("/versions/%1/restore").arg(oldest)), token(), "{}");
    QCOMPARE(restored.status, 200);
    // The answer carries the restored elements, and a fresh read must agree with it.
    QCOMPARE(restored.json.value(QStringLiteral("elements")).toArray(), stickies(1));
    QCOMPARE(getBoard(id).json.value(QStringLiteral("elements")).toArray(), stickies(1));

    // The replaced state was kept first, so the restore can be undone from the list.
    const QJsonArray after = versionsOf(id);
    // Three saves plus the state that the restore replaced. That state is kept although it equals
    // the newest saved version.
    QCOMPARE(after.size(), 4);
    QCOMPARE(after.at(0).toObject().value(QStringLiteral("element_count")).toInt(), 3);
    const QString replaced = after.at(0).toObject().value(QStringLiteral("vid")).toString();
    QCOMPARE(
        server.request("POST", path(id, QStringLiteral("/versions/%1/restore").arg(replaced)), token(), "{}")
            .json.value(QStringLiteral("elements"))
            .toArray(),
        stickies(3));

    // A version of another board is not found through this one.
    const QString other = server.createBoard(token(), QStringLiteral("Other"));
    QVERIFY(server.saveBoard(token(), other, QStringLiteral("Other"), stickies(2)));
    // A real version id, only of another board. It must get the same 404 as the made-up id below,
    // so a version can't be pulled into a board it doesn't belong to.
    const QString foreign = versionsOf(other).at(0).toObject().value(QStringLiteral("vid")).toString();
    QCOMPARE(
        server.request("POST", path(id, QStringLiteral("/versions/%1/restore").arg(foreign)), token(), "{}")
            .status,
        404);
    QCOMPARE(server.request("POST", path(id, QStringLiteral("/versions/nope/restore")), token(), "{}").status,
             404);
}

void TstBoards::versionRetention() {
    const QString id = server.createBoard(token(), QStringLiteral("Busy"));
    for (int n = 1; n <= 8; ++n)
        QVERIFY(server.saveBoard(token(), id, QStringLiteral("Busy"), stickies(n)));
    const QJsonArray versions = versionsOf(id);
    // Eight saves against a retention of five leave the versions with 8, 7, 6, 5 and 4 notes;
    // those with 1 to 3 are dropped. Index 4 is therefore the one with 4.
    QCOMPARE(versions.size(), 5);
    QCOMPARE(versions.at(0).toObject().value(QStringLiteral("element_count")).toInt(), 8);
    QCOMPARE(versions.at(4).toObject().value(QStringLiteral("element_count")).toInt(), 4);
}

void TstBoards::quietPeriodBetweenVersions() {
    // Needs its own service, because the shared one runs with a quiet period of zero and keeps
    // every save.
    ServerFixture calm;
    QUILLORY_CHOOSE_STORAGE(calm);
    // 300 seconds is far longer than the test takes, so all four saves fall into one period.
    calm.setServeArgs({QStringLiteral("--version-quiet-seconds"), QStringLiteral("300")});
    QVERIFY2(calm.start(), qPrintable(calm.lastError()));
    // Requests are written out below because getBoard and versionsOf ask the shared service, which
    // is not the one under test.
    const QString t = calm.alice().token;
    const QString id = calm.createBoard(t, QStringLiteral("Calm"));
    for (int n = 1; n <= 4; ++n)
        QVERIFY(calm.saveBoard(t, id, QStringLiteral("Calm"), stickies(n)));
    // The first save after a quiet period is kept; the ones right after it are not.
    QJsonArray versions = calm.request("GET", path(id, QStringLiteral("/versions")), t)
                              .json.value(QStringLiteral("versions"))
                              .toArray();
    QCOMPARE(versions.size(), 1);
    // It holds one note, so the version kept is the first save and not the latest of the burst.
    QCOMPARE(versions.at(0).toObject().value(QStringLiteral("element_count")).toInt(), 1);
    // A restore always keeps the state it replaces.
    const QString vid = versions.at(0).toObject().value(QStringLiteral("vid")).toString();
    QCOMPARE(calm.request("POST", path(id, QStringLiteral("/versions/%1/restore").arg(vid)), t, "{}").status,
             200);
    versions = calm.request("GET", path(id, QStringLiteral("/versions")), t)
                   .json.value(QStringLiteral("versions"))
                   .toArray();
    QCOMPARE(versions.size(), 2);
    // The state with 4 notes was never kept by a save. The restore adds it in spite of the quiet
    // period, or the last three saves would be lost for good.
    QCOMPARE(versions.at(0).toObject().value(QStringLiteral("element_count")).toInt(), 4);
    QVERIFY(calm.stop());
}

void TstBoards::publishKeepsLinkUntilWithdrawn() {
    const QString id = server.createBoard(token(), QStringLiteral("Shared"));
    // Publishing answers with a token that forms the public link. Repeating it returns the same
    // token, so links already handed out keep working.
    const HttpResult first = server.request("POST", path(id, QStringLiteral("/publish")), token(), "{}");
    QCOMPARE(first.status, 200);
    const QString link = first.json.value(QStringLiteral("token")).toString();
    QVERIFY(link.size() >= 32);
    QCOMPARE(server.request("POST", path(id, QStringLiteral("/publish")), token(), "{}")
                 .json.value(QStringLiteral("token"))
                 .toString(),
             link);
    const QString page = QStringLiteral("/board/view.html?t=") + link;
    // Fetched without a bearer token: knowing the link is enough to view the page.
    QCOMPARE(server.request("GET", page).status, 200);
    QCOMPARE(server.request("DELETE", path(id, QStringLiteral("/publish")), token()).status, 200);
    QCOMPARE(server.request("GET", page).status, 404);
    const QString again = server.request("POST", path(id, QStringLiteral("/publish")), token(), "{}")
                              .json.value(QStringLiteral("token"))
                              .toString();
    // After withdrawal a new token is made. If the old one came back, everyone who had the earlier
    // link would regain access.
    QVERIFY(!again.isEmpty() && again != link);
    QCOMPARE(server.request("GET", page).status, 404);
}

void TstBoards::liveOpsAreStored() {
    const QString id = server.createBoard(token(), QStringLiteral("Live"));
    auto ws = joinLive(id, token());
    QVERIFY(ws);
    // sendTextMessage() only queues the message, and nothing is awaited here that says it was
    // stored. The poll below keeps the event loop running, which sends it, and allows up to 15
    // seconds.
    ws->sendTextMessage(opsMessage(sticky(QStringLiteral("live1"), QStringLiteral("from the socket")), 1));
    QTRY_VERIFY_WITH_TIMEOUT(getBoard(id).json.value(QStringLiteral("elements")).toArray().size() == 1,
                             15000);
    QCOMPARE(getBoard(id)
                 .json.value(QStringLiteral("elements"))
                 .toArray()
                 .at(0)
                 .toObject()
                 .value(QStringLiteral("text"))
                 .toString(),
             QStringLiteral("from the socket"));
}

// Mixes a live change, a whole save over HTTP and another live change while one session stays
// open.
void TstBoards::saveReplacesLiveCopy() {
    const QString id = server.createBoard(token(), QStringLiteral("Live and saved"));
    auto ws = joinLive(id, token());
    QVERIFY(ws);
    ws->sendTextMessage(opsMessage(sticky(QStringLiteral("a"), QStringLiteral("live")), 1));
    // Waits until the first change is stored, so that it can't arrive after the save and muddle
    // the order.
    QTRY_VERIFY_WITH_TIMEOUT(getBoard(id).json.value(QStringLiteral("elements")).toArray().size() == 1,
                             15000);
    // A whole-board save replaces the live copy, so the next live change builds on it.
    const QJsonArray saved{sticky(QStringLiteral("a"), QStringLiteral("live")),
                           sticky(QStringLiteral("b"), QStringLiteral("saved"))};
    QVERIFY(server.saveBoard(token(), id, QStringLiteral("Live and saved"), saved));
    ws->sendTextMessage(opsMessage(sticky(QStringLiteral("c"), QStringLiteral("later")), 2));
    // Three elements mean a, b and c. Had the session gone on from its old copy, the result would
    // be a and c, and the saved b would be gone.
    QTRY_VERIFY_WITH_TIMEOUT(getBoard(id).json.value(QStringLiteral("elements")).toArray().size() == 3,
                             15000);
    const QJsonArray now = getBoard(id).json.value(QStringLiteral("elements")).toArray();
    QCOMPARE(now.at(1).toObject().value(QStringLiteral("text")).toString(), QStringLiteral("saved"));
}

void TstBoards::oversizedLiveMessageCloses() {
    const QString id = server.createBoard(token(), QStringLiteral("Big"));
    auto ws = joinLive(id, token());
    QVERIFY(ws);
    // Watches from before the send, as the close can follow quickly.
    QSignalSpy closed(ws.get(), &QWebSocket::disconnected);
    // 8000 characters of text exceed the message limit of 4096 but not the body limit, so it is
    // the live limit that applies.
    ws->sendTextMessage(opsMessage(sticky(QStringLiteral("huge"), QString(8000, QLatin1Char('x'))), 1));
    QVERIFY(closed.wait(10000));
    // The close code names the reason, which tells this from a crash or a lost connection.
    QCOMPARE(ws->closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    QCOMPARE(getBoard(id).json.value(QStringLiteral("elements")).toArray().size(), 0);
}

void TstBoards::longLiveSessionIsNotCutByTheBodyLimit() {
    // The HTTP side drops connections that send far more than a request may hold; a live session
    // sends far more than that over its life and must keep going.
    const QString id = server.createBoard(token(), QStringLiteral("Long session"));
    auto ws = joinLive(id, token());
    QVERIFY(ws);
    QSignalSpy closed(ws.get(), &QWebSocket::disconnected);
    // A little over 3000 bytes with the padding, so each message on its own stays below 4096 and
    // only the total is large.
    const QString cursor =
        QStringLiteral(R"({"type":"cursor","x":1,"y":2,"pad":"%1"})").arg(QString(3000, QLatin1Char('p')));
    for (int i = 0; i < 800; ++i) // about 2.4 MB, over the 1 MiB headroom past the body limit
        ws->sendTextMessage(cursor);
    // Sent last on the same connection, so it arrives behind the 800 cursor messages. Once it is
    // stored, the session has outlived them all.
    ws->sendTextMessage(opsMessage(sticky(QStringLiteral("after"), QStringLiteral("still here")), 1));
    QTRY_VERIFY_WITH_TIMEOUT(getBoard(id).json.value(QStringLiteral("elements")).toArray().size() == 1,
                             15000);
    QCOMPARE(closed.count(), 0);
}

void TstBoards::idleConnectionsCloseButLiveSessionsStay() {
    const QString id = server.createBoard(token(), QStringLiteral("Quiet"));
    auto ws = joinLive(id, token());
    QVERIFY(ws);
    // A bare connection that never sends a request. It opens after the live session, so the live
    // one has been quiet for at least as long when this one is dropped.
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(idle.waitForConnected(10000));
    QSignalSpy idleClosed(&idle, &QTcpSocket::disconnected);
    // The limit is two seconds; the longer wait only allows for a slow machine.
    QVERIFY(idleClosed.wait(15000));
    // The live session was just as quiet and is still open.
    QCOMPARE(ws->state(), QAbstractSocket::ConnectedState);
    // The state is only the client's view, so a change is sent to show that the other end still
    // listens.
    ws->sendTextMessage(opsMessage(sticky(QStringLiteral("q"), QStringLiteral("quiet")), 1));
    QTRY_VERIFY_WITH_TIMEOUT(getBoard(id).json.value(QStringLiteral("elements")).toArray().size() == 1,
                             15000);
}

void TstBoards::acknowledgedSaveSurvivesKill() {
    const QString id = server.createBoard(token(), QStringLiteral("Durable"));
    QVERIFY(server.saveBoard(token(), id, QStringLiteral("Durable"), stickies(7)));
    // A kill leaves no time to write anything out on the way down, so what was answered as saved
    // must already be stored by then.
    server.kill();
    QVERIFY2(server.restart(), qPrintable(server.lastError()));
    const HttpResult r = getBoard(id);
    QCOMPARE(r.status, 200);
    // All seven notes must come back after the restart, not merely a board that opens.
    QCOMPARE(r.json.value(QStringLiteral("elements")).toArray(), stickies(7));
}

void TstBoards::reconnectsAfterLosingTheDatabase() {
#ifndef QUILLORY_TEST_ON_PG
    QSKIP("only a PostgreSQL connection can be lost");
#else
    const QString id = server.createBoard(token(), QStringLiteral("Reconnect"));
    {
        // Takes the connection data from the test URL. The port falls back to 5432 when none is
        // given, and mid(1) cuts the leading slash: "/test" becomes "test".
        const QUrl url(ServerFixture::postgresUrl());
        QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("admin"));
        admin.setHostName(url.host());
        admin.setPort(url.port(5432));
        admin.setUserName(url.userName(QUrl::FullyDecoded));
        // Decoded in full, since a password with special characters is percent-encoded inside a
        // URL.
        admin.setPassword(url.password(QUrl::FullyDecoded));
        admin.setDatabaseName(url.path().mid(1));
        QVERIFY(admin.open());
        {
            // The query goes out of scope before the connection closes, and the outer block drops
            // the handle before removeDatabase().
            QSqlQuery q(admin);
            q.prepare(QStringLiteral(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = ?"));
            // The name includes the process id, so only this service's connections are cut and not
            // those of another suite on the same database.
            q.addBindValue(QStringLiteral("quillory-server-%1").arg(server.processId()));
            // next() makes sure that at least one connection was found; otherwise nothing would
            // have been cut and the rest would prove nothing.
            QVERIFY(q.exec() && q.next());
        }
        admin.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("admin"));
    // The very next save must succeed, so the reconnect has to happen without the client seeing an
    // error.
    QVERIFY(server.saveBoard(token(), id, QStringLiteral("Reconnect"), stickies(2)));
    QCOMPARE(getBoard(id).json.value(QStringLiteral("elements")).toArray(), stickies(2));
    QVERIFY(server.serverLog().contains(QLatin1String("database: reconnected")));
#endif
}

void TstBoards::cleanShutdownOnSigterm() {
    // Stands last because it stops the shared service, and starts it again to look at what
    // remained.
    QVERIFY(server.stop());
    QVERIFY(server.serverLog().contains(QLatin1String("shutting down")));
    QVERIFY2(server.restart(), qPrintable(server.lastError()));
    // The sign-in is still valid after the restart, so sessions are kept in storage and not just
    // in the memory of the process.
    QCOMPARE(server.request("GET", QStringLiteral("/api/me"), token()).status, 200);
}

QTEST_GUILESS_MAIN(TstBoards)
#include "tst_boards.moc"
