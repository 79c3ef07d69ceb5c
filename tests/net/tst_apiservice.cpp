/*
 * Takes boards through creation, saving, publishing, restoring and access by other users, and
 * reads the state back to confirm what was stored. One server is started for the whole run, so
 * boards pile up and the tests look up their own by id. The client finds the server through an
 * environment variable and identifies itself with the static Session::token. Several slots clear
 * or swap that token, so init sets it back to Alice before the next one.
 */
#include "net/apiclient.h"
#include "net/session.h"
#include "net/sessionevents.h"
#include "support/serverfixture.h"

#include <QSignalSpy>
#include <QTest>

// Every REST operation against the real board service on loopback.
class TestApiService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void me();
    void createListGetSave();
    void saveReportsFailure();
    void publishAndWithdraw();
    void versionsAndRestore();
    void otherOrganisationsBoardsStayClosed();
    void revokeTokenEndsTheSession();

private:
    ServerFixture server;
    ApiClient api;
};

namespace {
// Tests compare what the service returns with this array by value, so element order, keys and
// number values must all survive the round trip.
QJsonArray twoStickies() {
    return QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("s1")},
                                  {QStringLiteral("type"), QStringLiteral("sticky")},
                                  {QStringLiteral("x"), 10},
                                  {QStringLiteral("y"), 20},
                                  {QStringLiteral("text"), QStringLiteral("one")}},
                      QJsonObject{{QStringLiteral("id"), QStringLiteral("s2")},
                                  {QStringLiteral("type"), QStringLiteral("sticky")},
                                  {QStringLiteral("x"), 200},
                                  {QStringLiteral("y"), 20},
                                  {QStringLiteral("text"), QStringLiteral("two")}}};
}

// The list may hold boards made by earlier slots, so the match is by id and not by position. An
// empty object means the board is not listed, which otherOrganisationsBoardsStayClosed relies on.
QJsonObject boardEntry(const QJsonArray& boards, const QString& id) {
    for (const QJsonValue& v : boards)
        if (v.toObject().value(QLatin1String("id")).toString() == id)
            return v.toObject();
    return {};
}
} // namespace

void TestApiService::initTestCase() {
    // A version on every save, so the versions list can be checked without waiting.
    server.setServeArgs({QStringLiteral("--version-quiet-seconds"), QStringLiteral("0")});
    QVERIFY2(server.start(), qPrintable(server.lastError()));
    qputenv("TARVEX_API", (server.baseUrl() + QLatin1Char('/')).toUtf8());
}

void TestApiService::init() {
    Session::token = server.alice().token;
}

void TestApiService::me() {
    bool ok = false;
    const QJsonObject reply = api.me(&ok);
    QVERIFY(ok);
    const QJsonObject user = reply.value(QLatin1String("user")).toObject();
    QCOMPARE(user.value(QLatin1String("name")).toString(), server.alice().name);

    Session::token.clear();
    // ok is still true from the first call, so the next check passes only if the refused call
    // writes false itself.
    QVERIFY(api.me(&ok).value(QLatin1String("user")).toObject().isEmpty());
    QVERIFY(!ok);
}

void TestApiService::createListGetSave() {
    bool ok = false;
    const QString id =
        api.createBoard(QStringLiteral("Untitled board"), &ok).value(QLatin1String("id")).toString();
    QVERIFY(ok);
    QVERIFY(!id.isEmpty());

    QJsonObject entry = boardEntry(api.listBoards(&ok), id);
    QVERIFY(ok);
    QCOMPARE(entry.value(QLatin1String("title")).toString(), QStringLiteral("Untitled board"));
    // The default of -1 makes a missing count fail; a plain toInt would turn it into the expected
    // 0.
    QCOMPARE(entry.value(QLatin1String("element_count")).toInt(-1), 0);

    QVERIFY(api.saveBoard(id, QStringLiteral("Retro"), twoStickies()));
    const QJsonObject board = api.getBoard(id, &ok);
    QVERIFY(ok);
    QCOMPARE(board.value(QLatin1String("title")).toString(), QStringLiteral("Retro"));
    QCOMPARE(board.value(QLatin1String("elements")).toArray(), twoStickies());

    // entry is a copy from before the save, so the list has to be fetched again to see the new
    // title and count.
    entry = boardEntry(api.listBoards(), id);
    QCOMPARE(entry.value(QLatin1String("title")).toString(), QStringLiteral("Retro"));
    QCOMPARE(entry.value(QLatin1String("element_count")).toInt(), 2);

    // Bob is in the same organisation and sees the same board.
    Session::token = server.bob().token;
    QCOMPARE(api.getBoard(id).value(QLatin1String("elements")).toArray().size(), 2);
}

void TestApiService::saveReportsFailure() {
    const QString id = server.createBoard(server.alice().token);
    QVERIFY(!id.isEmpty());
    // A board that does not exist, and ids that try to reach other endpoints.
    QVERIFY(!api.saveBoard(QStringLiteral("no-such-board"), QStringLiteral("T"), twoStickies()));
    // With the slash left unencoded, this path would name the publish endpoint of a board that
    // does exist, and the two dots below would climb out of the boards path.
    QVERIFY(!api.saveBoard(id + QStringLiteral("/publish"), QStringLiteral("T"), twoStickies()));
    QVERIFY(!api.saveBoard(QStringLiteral(".."), QStringLiteral("T"), twoStickies()));
    // Starting from true shows that the failed call sets the flag, not that it was false all
    // along.
    bool ok = true;
    QVERIFY(api.getBoard(QStringLiteral("no-such-board"), &ok)
                .value(QLatin1String("elements"))
                .toArray()
                .isEmpty());
    QVERIFY(!ok);
    // Without a token nothing is stored.
    Session::token.clear();
    QVERIFY(!api.saveBoard(id, QStringLiteral("T"), twoStickies()));
    // Reading needs a valid token again. The board is still empty, so neither the save without a
    // token nor the one with the altered id has stored its stickies here.
    Session::token = server.alice().token;
    QVERIFY(api.getBoard(id).value(QLatin1String("elements")).toArray().isEmpty());
}

void TestApiService::publishAndWithdraw() {
    const QString id = server.createBoard(server.alice().token);
    QVERIFY(api.saveBoard(id, QStringLiteral("Shared"), twoStickies()));
    bool ok = false;
    const QString token = api.publishBoard(id, &ok);
    QVERIFY(ok);
    QVERIFY(!token.isEmpty());
    const QString page = QStringLiteral("/board/view.html?t=") + token;
    // The same link is fetched before and after the withdrawal. The 200 here proves that the
    // address is right, so the later 404 must come from unpublishBoard.
    QCOMPARE(server.request("GET", page).status, 200);

    QVERIFY(api.unpublishBoard(id));
    QCOMPARE(server.request("GET", page).status, 404);

    // ok was left true by the successful publish, so the check after this shows that the failure
    // is reported.
    QVERIFY(api.publishBoard(QStringLiteral("no-such-board"), &ok).isEmpty());
    QVERIFY(!ok);
    QVERIFY(!api.unpublishBoard(QStringLiteral("no-such-board")));
}

void TestApiService::versionsAndRestore() {
    const QString id = server.createBoard(server.alice().token);
    QJsonArray first = twoStickies();
    // The first save holds one sticky and the second two, which lets the element count tell the
    // versions apart below.
    first.removeLast();
    QVERIFY(api.saveBoard(id, QStringLiteral("V"), first));
    QVERIFY(api.saveBoard(id, QStringLiteral("V"), twoStickies()));

    bool ok = false;
    const QList<VersionMeta> list = api.versions(id, &ok);
    QVERIFY(ok);
    // QVERIFY leaves the slot when it fails, so list.at(1) further down is not reached with a
    // shorter list.
    QVERIFY(list.size() >= 2);
    for (const VersionMeta& v : list) {
        QVERIFY(!v.vid.isEmpty());
        QVERIFY(!v.ts.isEmpty());
    }
    // Newest first.
    QCOMPARE(list.first().elementCount, 2);
    const VersionMeta older = list.at(1);
    QCOMPARE(older.elementCount, 1);

    const QJsonObject restored = api.restoreVersion(id, older.vid, &ok);
    QVERIFY(ok);
    QVERIFY(restored.contains(QLatin1String("elements")));
    QCOMPARE(restored.value(QLatin1String("elements")).toArray(), first);
    // The reply to the restore could be right without anything being stored, so the board is also
    // read back.
    QCOMPARE(api.getBoard(id).value(QLatin1String("elements")).toArray(), first);

    api.restoreVersion(id, QStringLiteral("no-such-version"), &ok);
    QVERIFY(!ok);
    QVERIFY(api.versions(QStringLiteral("no-such-board"), &ok).isEmpty());
    QVERIFY(!ok);
}

// Carol must not read the board, overwrite it or find it in her list. The overwrite uses another
// title and no elements, so the unchanged title that Alice reads at the end shows that nothing of
// it was kept.
void TestApiService::otherOrganisationsBoardsStayClosed() {
    const QString id = server.createBoard(server.alice().token);
    QVERIFY(api.saveBoard(id, QStringLiteral("Private"), twoStickies()));
    Session::token = server.carol().token;
    bool ok = true;
    QVERIFY(api.getBoard(id, &ok).value(QLatin1String("elements")).toArray().isEmpty());
    QVERIFY(!ok);
    QVERIFY(!api.saveBoard(id, QStringLiteral("Taken"), {}));
    QVERIFY(boardEntry(api.listBoards(), id).isEmpty());
    Session::token = server.alice().token;
    QCOMPARE(api.getBoard(id).value(QLatin1String("title")).toString(), QStringLiteral("Private"));
}

void TestApiService::revokeTokenEndsTheSession() {
    // Signs in separately to get a token that can be thrown away. Revoking the one in alice()
    // would lock out later slots, since init hands out that same token.
    const QString token = server.signIn(server.alice().email, server.alice().password);
    QVERIFY(!token.isEmpty());
    Session::token = token;
    QSignalSpy refused(SessionEvents::instance(), &SessionEvents::tokenRefused);
    QVERIFY(api.revokeToken());
    // Notices are delivered through the event loop. Without this call a zero count could just mean
    // that a notice is still waiting.
    QCoreApplication::processEvents();
    QCOMPARE(refused.count(), 0);

    // The revoked token is refused from now on, and the window is told to ask for a sign-in.
    bool ok = true;
    QVERIFY(api.listBoards(&ok).isEmpty());
    QVERIFY(!ok);
    // The notice comes after listBoards has returned, so this runs the event loop until the count
    // is reached or the wait ends.
    QTRY_COMPARE(refused.count(), 1);
    QVERIFY(!api.revokeToken());

    // Other sessions of the same user are untouched.
    Session::token = server.alice().token;
    // ok is false at this point, so only a successful call can satisfy the next check.
    api.me(&ok);
    QVERIFY(ok);
}

// Network calls need an event loop, which is why the test runs under a QCoreApplication.
QTEST_GUILESS_MAIN(TestApiService)
#include "tst_apiservice.moc"
