/*
 * Points ApiClient at a listener in the same process and checks both directions: the recorded
 * requests show what was sent, and prepared replies show how statuses, bodies, redirects and
 * silence are read. Client and listener share one thread, so the listener can answer because the
 * client runs the event loop while its call waits. The tests set the service address in the
 * environment and, where it matters, Session::token. Notices about refused tokens arrive later
 * through SessionEvents, so those checks process events before they count.
 */
#include "net/apiclient.h"
#include "net/httpcall.h"
#include "net/session.h"
#include "net/sessionevents.h"
#include "rawlistener.h"

#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// What the client puts on the wire and how it reads what comes back, seen from a raw listener.
class TestApiWire : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void requestShape_data();
    void requestShape();
    void idsStayOneSegment_data();
    void idsStayOneSegment();
    void unusableIdsSendNothing();
    void replies_data();
    void replies();
    void versionsReadInOrder();
    void tokenNeverFollowsARedirectElsewhere();
    void refusedTokenIsReportedOnce();
    void silentServiceTimesOut();
    void unreachableServiceFails();

private:
    QTemporaryDir settingsDir;
};

namespace {

// Runs one operation by name against Session::apiBase(); returns whether it reported success.
bool runOperation(const QString& op) {
    ApiClient api;
    bool ok = false;
    if (op == QLatin1String("me"))
        api.me(&ok);
    else if (op == QLatin1String("listBoards"))
        api.listBoards(&ok);
    else if (op == QLatin1String("createBoard"))
        api.createBoard(QStringLiteral("Untitled board"), &ok);
    else if (op == QLatin1String("getBoard"))
        api.getBoard(QStringLiteral("b1"), &ok);
    else if (op == QLatin1String("saveBoard"))
        ok = api.saveBoard(QStringLiteral("b1"), QStringLiteral("T"),
                           QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("e1")},
                                                  {QStringLiteral("type"), QStringLiteral("sticky")}}});
    else if (op == QLatin1String("publishBoard"))
        api.publishBoard(QStringLiteral("b1"), &ok);
    else if (op == QLatin1String("unpublishBoard"))
        ok = api.unpublishBoard(QStringLiteral("b1"));
    else if (op == QLatin1String("versions"))
        api.versions(QStringLiteral("b1"), &ok);
    else if (op == QLatin1String("restoreVersion"))
        api.restoreVersion(QStringLiteral("b1"), QStringLiteral("v1"), &ok);
    else if (op == QLatin1String("revokeToken"))
        ok = api.revokeToken();
    return ok;
}

} // namespace

void TestApiWire::initTestCase() {
    QVERIFY(settingsDir.isValid());
    // Where native settings are files, this moves them into the temporary directory, so the
    // timeout stored by a test stays out of the user's own settings. It has to come before the
    // first QSettings is created, since existing objects keep their path.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
}

// Qt Test also calls this before each data row, so a token, address or timeout set by one row does
// not reach the next.
void TestApiWire::init() {
    Session::token.clear();
    qunsetenv("TARVEX_API");
    QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory")).remove(QLatin1String(kTimeoutKey));
}

void TestApiWire::requestShape_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body"); // compact form of the JSON sent; empty for none

    // QJsonObject keeps its keys sorted, so elements comes before title here whatever order the
    // client inserted them in.
    const QByteArray save = R"({"elements":[{"id":"e1","type":"sticky"}],"title":"T"})";
    // Ten operations, signed out and signed in, give 20 rows; the tag keeps their names apart.
    for (const QString& token : {QString(), QStringLiteral("tok-123")}) {
        const QByteArray tag = token.isEmpty() ? " without token" : " with token";
        auto row = [&](const char* op, const char* method, const char* target, const QByteArray& body) {
            QTest::newRow(QByteArray(op + tag).constData())
                << QString::fromLatin1(op) << token << QByteArray(method) << QByteArray(target) << body;
        };
        row("me", "GET", "/api/me", {});
        row("listBoards", "GET", "/api/boards", {});
        row("createBoard", "POST", "/api/boards", R"({"title":"Untitled board"})");
        row("getBoard", "GET", "/api/boards/b1", {});
        row("saveBoard", "PUT", "/api/boards/b1", save);
        // The quoted "{}" is an empty JSON object that must be sent, while a bare {} is an empty
        // byte array and means no body.
        row("publishBoard", "POST", "/api/boards/b1/publish", "{}");
        row("unpublishBoard", "DELETE", "/api/boards/b1/publish", {});
        row("versions", "GET", "/api/boards/b1/versions", {});
        row("restoreVersion", "POST", "/api/boards/b1/versions/v1/restore", "{}");
        row("revokeToken", "DELETE", "/api/auth/token", {});
    }
}

void TestApiWire::requestShape() {
    QFETCH(QString, op);
    QFETCH(QString, token);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);

    RawListener listener;
    // The address ends in a slash, yet the expected targets have a single one, so the client must
    // join the base and "/api/me" without doubling it. Other tests leave the slash out, and both
    // forms have to work.
    qputenv("TARVEX_API", (listener.baseUrl() + QLatin1Char('/')).toUtf8());
    Session::token = token;
    QVERIFY(runOperation(op));
    // One call must make exactly one request, and first() below needs the list not to be empty.
    QCOMPARE(listener.requests.size(), 1);
    const RawListener::Request& req = listener.requests.first();
    QCOMPARE(req.method, method);
    QCOMPARE(req.target, target);
    // Without a token the header must be missing altogether; a "Bearer" with nothing after it
    // would fail.
    if (token.isEmpty())
        QVERIFY(!req.headers.contains("authorization"));
    else
        QCOMPARE(req.headers.value("authorization"), "Bearer " + token.toUtf8());
    if (body.isEmpty()) {
        QVERIFY(req.body.isEmpty());
        QVERIFY(!req.headers.contains("content-type"));
    } else {
        QCOMPARE(req.headers.value("content-type"), QByteArray("application/json"));
        const QJsonDocument sent = QJsonDocument::fromJson(req.body);
        QVERIFY(sent.isObject());
        // Parsing and rewriting in compact form removes the indentation, so this compares content
        // alone. The next check needs the raw bytes, since compact output has no line breaks.
        QCOMPARE(sent.toJson(QJsonDocument::Compact), body);
        QVERIFY2(req.body.contains('\n'), "bodies are sent in indented form");
    }
}

void TestApiWire::idsStayOneSegment_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("vid");
    QTest::addColumn<QByteArray>("target");
    // Only the slashes are encoded and the dots stay, which turns "../../me" into the single
    // segment "..%2F..%2Fme".
    QTest::newRow("slashes and dots") << "../../me"
                                      << "v1" << QByteArray("/api/boards/..%2F..%2Fme/versions/v1/restore");
    QTest::newRow("query in version")
        << "b1"
        << "v?x=1#f" << QByteArray("/api/boards/b1/versions/v%3Fx%3D1%23f/restore");
    // The percent sign is itself encoded, so one round of decoding gives back "a%2Fb" and not
    // "a/b".
    QTest::newRow("encoded slash stays literal")
        << "a%2Fb"
        << "v" << QByteArray("/api/boards/a%252Fb/versions/v/restore");
    QTest::newRow("space") << "a b"
                           << "v 2" << QByteArray("/api/boards/a%20b/versions/v%202/restore");
}

void TestApiWire::idsStayOneSegment() {
    QFETCH(QString, id);
    QFETCH(QString, vid);
    RawListener listener;
    qputenv("TARVEX_API", listener.baseUrl().toUtf8());
    ApiClient().restoreVersion(id, vid);
    QCOMPARE(listener.requests.size(), 1);
    // QTEST fetches the column named target and compares the value with it.
    QTEST(listener.requests.first().target, "target");
}

// Encoding cannot help with these ids: it leaves dots alone, and a path such as /api/boards/..
// resolves to a different place. The client has to report failure before anything is sent.
void TestApiWire::unusableIdsSendNothing() {
    RawListener listener;
    qputenv("TARVEX_API", listener.baseUrl().toUtf8());
    ApiClient api;
    bool ok = true;
    QVERIFY(api.getBoard(QString(), &ok).isEmpty());
    QVERIFY(!ok);
    QVERIFY(!api.saveBoard(QStringLiteral(".."), QStringLiteral("T"), {}));
    // The first call set ok to false, so it is raised again to show that restoreVersion writes its
    // own failure.
    ok = true;
    api.restoreVersion(QStringLiteral("b1"), QStringLiteral("."), &ok);
    QVERIFY(!ok);
    QVERIFY(listener.requests.isEmpty());
}

void TestApiWire::replies_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("keys");
    QTest::newRow("object with 200") << 200 << QByteArray(R"({"boards":[{"id":"b"}],"x":1})")
                                     << QByteArray("application/json") << true << 2;
    // An array is valid JSON but no object: the 200 still makes the call a success, with nothing
    // in the object.
    QTest::newRow("array with 200") << 200 << QByteArray("[]") << QByteArray("application/json") << true << 0;
    QTest::newRow("html error page") << 502 << QByteArray("<html><body>Bad gateway</body></html>")
                                     << QByteArray("text/html") << false << 0;
    QTest::newRow("empty 204") << 204 << QByteArray() << QByteArray("application/json") << true << 0;
    // The body of an error reply stays readable, so a caller can get at the detail although ok is
    // false.
    QTest::newRow("object with 404 kept")
        << 404 << QByteArray(R"({"detail":"not found"})") << QByteArray("application/json") << false << 1;
    QTest::newRow("object with 500 kept")
        << 500 << QByteArray(R"({"detail":"boom"})") << QByteArray("application/json") << false << 1;
}

void TestApiWire::replies() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, type);
    QFETCH(bool, ok);
    QFETCH(int, keys);
    RawListener listener;
    listener.reply(status, body, type);
    qputenv("TARVEX_API", listener.baseUrl().toUtf8());
    ApiClient api;
    const ApiReply reply = api.request(QStringLiteral("GET"), QStringLiteral("/api/boards"));
    QCOMPARE(reply.ok, ok);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.object.size(), keys);
    // Starting from the opposite of the expected value makes the comparison fail if listBoards
    // leaves the flag alone.
    bool listed = !ok;
    // The first row is the one with two keys, and its boards array has one entry. A new row with
    // two keys but no such array would need a different rule here.
    QCOMPARE(api.listBoards(&listed).size(), keys == 2 ? 1 : 0);
    QCOMPARE(listed, ok);
    QVERIFY(api.versions(QStringLiteral("b1")).isEmpty());
}

void TestApiWire::versionsReadInOrder() {
    RawListener listener;
    // The 7 is not an object but keeps its place as an entry with empty fields, so the list has
    // three entries and v1 is at index 2.
    listener.reply(200, R"({"versions":[{"vid":"v2","ts":"later","element_count":3},7,{"vid":"v1"}]})");
    qputenv("TARVEX_API", listener.baseUrl().toUtf8());
    const QList<VersionMeta> list = ApiClient().versions(QStringLiteral("b1"));
    QCOMPARE(list.size(), 3);
    QCOMPARE(list[0].vid, QStringLiteral("v2"));
    QCOMPARE(list[0].ts, QStringLiteral("later"));
    QCOMPARE(list[0].elementCount, 3);
    QVERIFY(list[1].vid.isEmpty());
    QCOMPARE(list[1].elementCount, 0);
    QCOMPARE(list[2].vid, QStringLiteral("v1"));
}

void TestApiWire::tokenNeverFollowsARedirectElsewhere() {
    RawListener elsewhere;
    RawListener listener;
    // The extra header brings its own line ending, because the listener adds just the blank line
    // that closes the headers. The second listener has another port and so is a different origin.
    listener.reply(302, "{}", "application/json",
                   "Location: " + elsewhere.baseUrl().toUtf8() + "/api/me\r\n");
    qputenv("TARVEX_API", listener.baseUrl().toUtf8());
    Session::token = QStringLiteral("tok-123");
    const ApiReply reply = ApiClient().request(QStringLiteral("GET"), QStringLiteral("/api/me"));
    QVERIFY(!reply.ok);
    QCOMPARE(listener.requests.size(), 1);
    // The redirect counts as a failure and is not followed, so the token in the first request does
    // not reach the second listener.
    QVERIFY(elsewhere.requests.isEmpty());
}

void TestApiWire::refusedTokenIsReportedOnce() {
    RawListener listener;
    listener.reply(401, R"({"detail":"Invalid token"})");
    qputenv("TARVEX_API", listener.baseUrl().toUtf8());
    QSignalSpy spy(SessionEvents::instance(), &SessionEvents::tokenRefused);
    ApiClient api;

    // Without a token a 401 is no refusal of anybody's token.
    api.listBoards();
    // Without processing events, the zero below could hide a notice that is still queued.
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 0);

    // Signing out of a refused token does not ask for a sign-in.
    Session::token = QStringLiteral("old");
    QVERIFY(!api.revokeToken());
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 0);

    // The notice arrives after the call has returned its failure, and only once per token.
    bool ok = true;
    QVERIFY(api.listBoards(&ok).isEmpty());
    QVERIFY(!ok);
    // This has to be checked before events are processed again, because it tells a queued notice
    // from one emitted inside the call.
    QCOMPARE(spy.count(), 0);
    // The same token is refused again while the first notice may still be waiting; the count must
    // end at 1 and not 2.
    api.me();
    QTRY_COMPARE(spy.count(), 1);
    // This refusal comes after the delivery, so the token must still be remembered once its notice
    // has gone out.
    api.getBoard(QStringLiteral("b1"));
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 1);

    // A fresh token that is refused in turn is reported again.
    Session::token = QStringLiteral("new");
    api.me();
    QTRY_COMPARE(spy.count(), 2);

    // A refusal that arrives for a token already replaced says nothing about the current one.
    SessionEvents::instance()->reportRefused(QStringLiteral("stale"));
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 2);

    // Nor does one for a token replaced before the notice is delivered.
    Session::token = QStringLiteral("short-lived");
    SessionEvents::instance()->reportRefused(QStringLiteral("short-lived"));
    // The token changes between the report and its delivery, so checking it at the time of the
    // report is not enough.
    Session::token.clear();
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 2);

    // Other failures are not refusals.
    listener.reply(403, R"({"detail":"no"})");
    // This token has not been reported before, so the unchanged count cannot be due to the limit
    // of one notice per token.
    Session::token = QStringLiteral("third");
    api.me();
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 2);
}

void TestApiWire::silentServiceTimesOut() {
    RawListener listener;
    listener.setSilent(true);
    qputenv("TARVEX_API", listener.baseUrl().toUtf8());
    // The setting is in seconds and the timeout in milliseconds, so 1 becomes 1000. It has to be
    // stored before the calls below, and a short value keeps the two waits brief.
    QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory")).setValue(QLatin1String(kTimeoutKey), 1);
    QCOMPARE(requestTimeoutMs(), 1000);

    ApiClient api;
    const ApiReply reply = api.request(QStringLiteral("GET"), QStringLiteral("/api/me"));
    QVERIFY(reply.timedOut);
    QVERIFY(!reply.ok);
    // Status 0 means that no HTTP reply came in, which sets a timeout apart from an error sent by
    // the service.
    QCOMPARE(reply.status, 0);
    QVERIFY(reply.object.isEmpty());
    QVERIFY(!api.saveBoard(QStringLiteral("b1"), QStringLiteral("T"), {}));
    // The listener records a request even when it stays silent. Exactly two for two calls shows
    // that a timed-out request is not sent again.
    QCOMPARE(listener.requests.size(), 2);
}

void TestApiWire::unreachableServiceFails() {
    quint16 port = 0;
    {
        // The listener is destroyed at the end of this block and its port closes, which leaves the
        // number of a port that has just stopped accepting connections.
        RawListener closed;
        port = QUrl(closed.baseUrl()).port();
    }
    qputenv("TARVEX_API", QStringLiteral("http://127.0.0.1:%1").arg(port).toUtf8());
    bool ok = true;
    QVERIFY(ApiClient().me(&ok).isEmpty());
    QVERIFY(!ok);
    // saveBoard has no flag to fill, so an unreachable service has to show in its return value.
    QVERIFY(!ApiClient().saveBoard(QStringLiteral("b1"), QStringLiteral("T"), {}));
}

// The sockets and the event loop need a QCoreApplication, which this macro provides without a
// display.
QTEST_GUILESS_MAIN(TestApiWire)
#include "tst_apiwire.moc"
