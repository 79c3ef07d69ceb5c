/*
 * Drives a running service over HTTP and through its command line, checking how sign-in answers,
 * when tokens stop working, how repeated guesses are held back and what the account commands
 * print. One service with a limit of three attempts per account is started in initTestCase and
 * shared by the slots, except where a slot needs other limits or a fresh data folder. Qt Test runs
 * the slots in declaration order, so wrong passwords add up across them, and the log search at the
 * end sees the traffic of the slots before it. Tests that lock an account or change its password
 * make an account of their own.
 */
#include "storagechoice.h"
#include "support/testdatabase.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <sys/stat.h>

// Sign-in, tokens, rate limits and the account commands, against the real service.
class TstAuth : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void signIn_data();
    void signIn();
    void unknownAndWrongAnswerAlike();
    void profileShape();
    void signOutRevokesOnlyThatToken();
    void rateLimitPerAccount();
    void rateLimitPerAddressAndExpiry();
    void passwordChangeEndsSessions();
    void userListAndNoPasswordFlag();
    void initCreatesFirstAccountOnce();
    void logsHoldNoSecrets();

private:
    // Hands back the whole answer, so a refusal's status and body can be checked; server.signIn
    // yields just the token, empty when refused.
    HttpResult login(const QJsonObject& body) {
        return server.requestJson("POST", QStringLiteral("/api/auth/native-login"), QString(), body);
    }
    static QJsonObject creds(const QString& email, const QString& password) {
        return {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
    }
    // Only describes an account in alice's organisation; the service knows it once it is passed to
    // addUser. For "erin" the address is erin-<tag>@acme.test, and the token stays empty since
    // nobody has signed in.
    TestAccount extra(const QString& who) const {
        return {server.alice().org, QStringLiteral("%1-%2@acme.test").arg(who, server.tag()), who,
                QStringLiteral("secret-%1-%2").arg(who, server.tag()), QString()};
    }

    ServerFixture server;
    // Disabled in initTestCase and left so; the "disabled user" row and the user list both rely on
    // it.
    TestAccount dave;
};

void TstAuth::initTestCase() {
    QUILLORY_CHOOSE_STORAGE(server);
    // Set before start(), as these are arguments of the serve process. rateLimitPerAccount counts
    // on exactly three.
    server.setServeArgs({QStringLiteral("--login-attempts-per-account"), QStringLiteral("3")});
    QVERIFY2(server.start(), qPrintable(server.lastError()));
    dave = extra(QStringLiteral("dave"));
    QVERIFY2(server.addUser(dave), qPrintable(server.lastError()));
    // The account is disabled with its password still correct, so its sign-in row can fail for no
    // other reason.
    QCOMPARE(server.runCli(
                 {QStringLiteral("user"), QStringLiteral("disable"), QStringLiteral("--email"), dave.email}),
             0);
}

void TstAuth::signIn_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");

    // Wrong password, unknown address and disabled account share one text, so the answer doesn't
    // tell which of them it was.
    const QString refused = QStringLiteral("Incorrect email or password.");
    const QString empty = QStringLiteral("Enter your email and password.");
    auto json = [](const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };
    const TestAccount& a = server.alice();
    QTest::newRow("good") << json(creds(a.email, a.password)) << 200 << QString();
    // The address is matched without regard to case or surrounding spaces. The password gets no
    // such leniency, as the trailing-space row shows.
    QTest::newRow("e-mail in other case with spaces")
        << json(creds(QStringLiteral("  ") + a.email.toUpper(), a.password)) << 200 << QString();
    // Wrong guesses are spread over bob, carol and dave, so that no shared account reaches the
    // limit of three and gets locked for later slots.
    QTest::newRow("wrong password") << json(creds(server.bob().email, QStringLiteral("nope"))) << 401
                                    << refused;
    QTest::newRow("password with a trailing space")
        << json(creds(server.carol().email, server.carol().password + QLatin1Char(' '))) << 401 << refused;
    QTest::newRow("unknown e-mail") << json(creds(QStringLiteral("nobody-%1@acme.test").arg(server.tag()),
                                                  a.password))
                                    << 401 << refused;
    QTest::newRow("disabled user") << json(creds(dave.email, dave.password)) << 401 << refused;
    QTest::newRow("empty e-mail") << json(creds(QString(), a.password)) << 400 << empty;
    QTest::newRow("blank e-mail") << json(creds(QStringLiteral("   "), a.password)) << 400 << empty;
    QTest::newRow("empty password") << json(creds(a.email, QString())) << 400 << empty;
    // A number is treated like a missing password and not converted to "12345", hence 400 and not
    // 401.
    QTest::newRow("password not a string")
        << json({{QStringLiteral("email"), a.email}, {QStringLiteral("password"), 12345}}) << 400 << empty;
    QTest::newRow("no fields") << QByteArray("{}") << 400 << empty;
    // A body that can't be read as an object gets its own message, different from the one for an
    // object with empty or missing fields.
    QTest::newRow("not JSON") << QByteArray("email=a&password=b") << 400
                              << QStringLiteral("The request body must be a JSON object.");
    QTest::newRow("JSON array") << QByteArray("[]") << 400
                                << QStringLiteral("The request body must be a JSON object.");
}

void TstAuth::signIn() {
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, detail);
    const HttpResult r = server.request("POST", QStringLiteral("/api/auth/native-login"), QString(), body);
    QCOMPARE(r.status, status);
    if (status == 200) {
        const QString token = r.json.value(QStringLiteral("token")).toString();
        QCOMPARE(token.size(), 43);
        // The token is used at once, since a string of the right length alone would not prove that
        // a session exists.
        QCOMPARE(server.request("GET", QStringLiteral("/api/me"), token).status, 200);
    } else {
        // Each refusal must carry the exact text of its row and no token field at all, not even an
        // empty one.
        QCOMPARE(r.json.value(QStringLiteral("detail")).toString(), detail);
        QVERIFY(!r.json.contains(QStringLiteral("token")));
    }
}

void TstAuth::unknownAndWrongAnswerAlike() {
    // This is carol's second wrong password after the trailing-space row. A third would reach the
    // account limit, and signOutRevokesOnlyThatToken still has to sign her in.
    const HttpResult wrong = login(creds(server.carol().email, QStringLiteral("bad")));
    const HttpResult unknown =
        login(creds(QStringLiteral("ghost-%1@acme.test").arg(server.tag()), QStringLiteral("bad")));
    QCOMPARE(wrong.status, unknown.status);
    // The raw bytes are compared, so even an extra field or another key order would count as a
    // difference between a known and an unknown address.
    QCOMPARE(wrong.body, unknown.body);
}

void TstAuth::profileShape() {
    const HttpResult a = server.request("GET", QStringLiteral("/api/me"), server.alice().token);
    QCOMPARE(a.status, 200);
    const QJsonObject user = a.json.value(QStringLiteral("user")).toObject();
    QCOMPARE(user.value(QStringLiteral("name")).toString(), server.alice().name);
    QCOMPARE(user.value(QStringLiteral("email")).toString(), server.alice().email);
    QCOMPARE(a.json.value(QStringLiteral("plan_label")).toString(), QStringLiteral("Team plan"));
    // Compared as a QJsonValue and not through toBool(), which would read a missing key as false
    // and let bob's check below pass without the field.
    QCOMPARE(a.json.value(QStringLiteral("tarvex")).toObject().value(QStringLiteral("included")),
             QJsonValue(true));
    const HttpResult b = server.request("GET", QStringLiteral("/api/me"), server.bob().token);
    QCOMPARE(b.json.value(QStringLiteral("tarvex")).toObject().value(QStringLiteral("included")),
             QJsonValue(false));
    // toString() gives an empty string for a missing key too, so bob's answer may leave the label
    // out.
    QCOMPARE(b.json.value(QStringLiteral("plan_label")).toString(), QString());
}

// Signs carol in twice, ends the first session and checks both tokens. Revoking by account instead
// of by token would fail the last line.
void TstAuth::signOutRevokesOnlyThatToken() {
    const QString first = server.signIn(server.carol().email, server.carol().password);
    const QString second = server.signIn(server.carol().email, server.carol().password);
    QVERIFY(!first.isEmpty() && first != second);
    QCOMPARE(server.request("DELETE", QStringLiteral("/api/auth/token"), first).status, 200);
    QCOMPARE(server.request("GET", QStringLiteral("/api/me"), first).status, 401);
    // A revoked token can't even sign itself out again: the second DELETE is refused as
    // unauthenticated.
    QCOMPARE(server.request("DELETE", QStringLiteral("/api/auth/token"), first).status, 401);
    QCOMPARE(server.request("GET", QStringLiteral("/api/me"), second).status, 200);
}

void TstAuth::rateLimitPerAccount() {
    // A throwaway account, because it stays locked after this test and the shared ones are still
    // needed.
    const TestAccount erin = extra(QStringLiteral("erin"));
    QVERIFY2(server.addUser(erin), qPrintable(server.lastError()));
    // Guesses 0, 1 and 2 are still answered 401; the limit bites on the fourth attempt.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(login(creds(erin.email, QStringLiteral("guess%1").arg(i))).status, 401);
    // Locked now, even with the right password, and with a readable reason.
    const HttpResult limited = login(creds(erin.email, erin.password));
    // The correct password gets 429 as well, so a lucky guess made during the lock can't be told
    // from a wrong one.
    QCOMPARE(limited.status, 429);
    QVERIFY(!limited.json.value(QStringLiteral("detail")).toString().isEmpty());
    QVERIFY(!limited.header("Retry-After").isEmpty());
    // Other accounts from the same address are not affected.
    QVERIFY(!server.signIn(server.bob().email, server.bob().password).isEmpty());
}

void TstAuth::rateLimitPerAddressAndExpiry() {
    // A service of its own, since five attempts per address and two-second tokens would break the
    // other slots.
    ServerFixture strict;
    QUILLORY_CHOOSE_STORAGE(strict);
    if (!strict.databaseUrl().isEmpty()) {
        // On PostgreSQL every suite's sign-ins from this address are counted in the one test
        // database; this count starts from none.
        {
            // The handle and the query live in this inner block because Qt wants both gone before
            // removeDatabase() is called for the connection.
            QSqlDatabase db = openPostgres(QStringLiteral("attempts"), strict.databaseUrl());
            QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
            QSqlQuery q(db);
            // Has to run before strict.start(), whose sign-ins are part of the count below. Only
            // the address rows go; counts per account stay.
            QVERIFY(q.exec(QStringLiteral("DELETE FROM signin_attempts WHERE key LIKE 'address:%'")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("attempts"));
    }
    // The fixture's own three sign-ins count towards the address limit.
    strict.setServeArgs({QStringLiteral("--login-attempts-per-address"), QStringLiteral("5"),
                         QStringLiteral("--token-lifetime-seconds"), QStringLiteral("2")});
    QVERIFY2(strict.start(), qPrintable(strict.lastError()));
    const QString token = strict.alice().token;
    // Shows that the token worked before its two seconds ran out, so the 401 at the end can be put
    // down to age.
    QCOMPARE(strict.request("GET", QStringLiteral("/api/me"), token).status, 200);
    // Each call uses another address, so the limit per account can't be what stops the third one.
    auto attempt = [&strict](const QString& email) {
        return strict.requestJson("POST", QStringLiteral("/api/auth/native-login"), QString(),
                                  creds(email, QStringLiteral("wrong")));
    };
    // Three sign-ins by the fixture plus x1 and x2 make five, which is still allowed; x3 is the
    // sixth and gets 429.
    QCOMPARE(attempt(QStringLiteral("x1@acme.test")).status, 401);
    QCOMPARE(attempt(QStringLiteral("x2@acme.test")).status, 401);
    const HttpResult limited = attempt(QStringLiteral("x3@acme.test"));
    QCOMPARE(limited.status, 429);
    QVERIFY(!limited.json.value(QStringLiteral("detail")).toString().isEmpty());

    // A little more than the two-second lifetime, to leave room for rounding.
    QTest::qWait(2200);
    QCOMPARE(strict.request("GET", QStringLiteral("/api/me"), token).status, 401);
    QVERIFY(strict.stop());
}

void TstAuth::passwordChangeEndsSessions() {
    const TestAccount fay = extra(QStringLiteral("fay"));
    QVERIFY2(server.addUser(fay), qPrintable(server.lastError()));
    // Signed in before the change, as the test is about a session that already exists.
    const QString token = server.signIn(fay.email, fay.password);
    QVERIFY(!token.isEmpty());
    const QString fresh = QStringLiteral("new-secret-%1").arg(server.tag());
    // The new password goes in on standard input, ended by a newline. The command runs as a
    // separate process, and the running service must honour the change without a restart.
    QCOMPARE(server.runCli(
                 {QStringLiteral("user"), QStringLiteral("passwd"), QStringLiteral("--email"), fay.email},
                 fresh.toUtf8() + '\n'),
             0);
    QCOMPARE(server.request("GET", QStringLiteral("/api/me"), token).status, 401);
    QVERIFY(server.signIn(fay.email, fay.password).isEmpty());
    QVERIFY(!server.signIn(fay.email, fresh).isEmpty());
}

void TstAuth::userListAndNoPasswordFlag() {
    QByteArray out;
    QCOMPARE(server.runCli({QStringLiteral("user"), QStringLiteral("list"), QStringLiteral("--org"),
                            server.alice().org},
                           QByteArray(), &out),
             0);
    const QString text = QString::fromUtf8(out);
    QVERIFY(text.contains(server.alice().email));
    QVERIFY(text.contains(server.bob().email));
    // carol belongs to another organisation, so --org must keep her out.
    QVERIFY(!text.contains(server.carol().email));
    // The tab ties the match to a whole address at the end of its column.
    QVERIFY(text.contains(dave.email + QLatin1Char('\t')) && text.contains(QLatin1String("disabled")));
    // Encoded Argon2 hashes contain this word, so its absence shows that no hash is printed.
    QVERIFY(!text.contains(QLatin1String("argon2")));

    QByteArray err;
    // Standard input carries a password too, so the command can't be failing for want of one; the
    // flag itself must be what it refuses.
    QVERIFY(server.runCli({QStringLiteral("user"), QStringLiteral("add"), QStringLiteral("--org"),
                           server.alice().org, QStringLiteral("--email"),
                           QStringLiteral("gus-%1@acme.test").arg(server.tag()), QStringLiteral("--password"),
                           QStringLiteral("x")},
                          QByteArray("x\n"), nullptr, &err) != 0);
    QVERIFY(QString::fromUtf8(err).contains(QLatin1String("never given as flags")));
    // Adding to a missing organisation or twice fails without a half-made account.
    QVERIFY(!server.addUser({QStringLiteral("No such org %1").arg(server.tag()),
                             QStringLiteral("hal-%1@x.test").arg(server.tag()), QStringLiteral("Hal"),
                             QStringLiteral("pw"), QString()}));
    QVERIFY(!server.addUser(server.alice()));
}

void TstAuth::initCreatesFirstAccountOnce() {
#ifdef QUILLORY_TEST_ON_PG
    QSKIP("init is about a fresh local data folder");
#else
    QTemporaryDir dir;
    QProcess p;
    // Runs the binary directly, as init needs no running service, just an empty folder.
    p.start(ServerFixture::serverBinary(),
            {QStringLiteral("init"), QStringLiteral("--data-dir"), dir.path()});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    const QString said = QString::fromUtf8(p.readAllStandardOutput());
    const QString file = dir.filePath(QStringLiteral("first-login.txt"));
    // The output must name the file, while the password itself may appear only inside it, as
    // checked further down.
    QVERIFY2(said.contains(file), qPrintable(said));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for anyone else.
    QCOMPARE(st.st_mode & 0777, 0600u);
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(f.readAll());
    // The first section() takes all that follows the label, the second cuts at the line end:
    // "Password: abc\nmore" gives "abc\nmore", then "abc". Without the label the result is empty
    // and the length check fails.
    const QString password =
        content.section(QStringLiteral("Password: "), 1).section(QLatin1Char('\n'), 0, 0).trimmed();
    const QString email =
        content.section(QStringLiteral("E-mail:"), 1).section(QLatin1Char('\n'), 0, 0).trimmed();
    QVERIFY(password.size() >= 12);
    QVERIFY(!said.contains(password));

    // A second run leaves everything as it is.
    p.start(ServerFixture::serverBinary(),
            {QStringLiteral("init"), QStringLiteral("--data-dir"), dir.path()});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(QFile(file).size() == content.toUtf8().size());

    // The account works.
    QProcess serve;
    // Lists the accounts straight from the folder and exits by itself, so no port or sign-in is
    // involved.
    serve.start(ServerFixture::serverBinary(),
                {QStringLiteral("user"), QStringLiteral("list"), QStringLiteral("--data-dir"), dir.path()});
    QVERIFY(serve.waitForFinished(30000));
    QVERIFY(QString::fromUtf8(serve.readAllStandardOutput()).contains(email));
#endif
}

void TstAuth::logsHoldNoSecrets() {
    const QString log = server.serverLog();
    // Proves that sign-ins are logged at all; on an empty log the searches below would pass
    // without meaning anything.
    QVERIFY(log.contains(QLatin1String("/api/auth/native-login")));
    for (const TestAccount* a : {&server.alice(), &server.bob(), &server.carol()}) {
        QVERIFY(!log.contains(a->password));
        QVERIFY(!log.contains(a->token));
    }
}

QTEST_GUILESS_MAIN(TstAuth)
#include "tst_auth.moc"
