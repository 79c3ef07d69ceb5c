#include "server/config.h"
#include "server/credentials.h"
#include "server/database.h"
#include "server/metrics.h"
#include "server/ratelimit.h"
#include "server/requestframing.h"
#include "server/tcplistener.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

class TstServiceUnits : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(initCredentials()); }

    void requestFraming_data() {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<int>("refusal");
        QTest::addColumn<QList<bool>>("keepAlive");
        using Pieces = QList<QByteArray>;
        using Flags = QList<bool>;
        const QByteArray get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
        QTest::newRow("one request") << Pieces{get} << 0 << Flags{true};
        QTest::newRow("a head split byte by byte") << [&get] {
            Pieces p;
            for (char c : get)
                p.append(QByteArray(1, c));
            return p;
        }() << 0 << Flags{true};
        QTest::newRow("bodies by length are skipped, CR LF before a request ignored")
            << Pieces{"POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nGET /",
                      "\r\nGET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"}
            << 0 << Flags{true, false};
        QTest::newRow("chunked bodies are skipped")
            << Pieces{"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nGET \r\n",
                      "0\r\nX-Trailer: 1\r\n\r\n" + get}
            << 0 << Flags{true, true};
        QTest::newRow("HTTP/1.0 closes unless it asks for keep-alive")
            << Pieces{"GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"} << 0
            << Flags{false, true};
        QTest::newRow("close among other Connection tokens")
            << Pieces{"GET / HTTP/1.1\r\nHost: h\r\nConnection: TE, close\r\n\r\n"} << 0 << Flags{false};
        QTest::newRow("bare line feed") << Pieces{"GET / HTTP/1.1\nHost: h\r\n\r\n"} << 400 << Flags{};
        QTest::newRow("bad chunk size")
            << Pieces{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"} << 400
            << Flags{true};
        QTest::newRow("transfer coding other than chunked")
            << Pieces{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"} << 400 << Flags{};
        QTest::newRow("head growing past the limit without an end")
            << Pieces{"GET / HTTP/1.1\r\nX: " + QByteArray(70000, 'a')} << 431 << Flags{};
        QTest::newRow("bare carriage return")
            << Pieces{"GET / HTTP/1.1\r\nHost: h\rX: 1\r\n\r\n"} << 400 << Flags{};
        QTest::newRow("folded header line")
            << Pieces{"GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n 2\r\n\r\n"} << 400 << Flags{};
        QTest::newRow("space before the colon")
            << Pieces{"GET / HTTP/1.1\r\nHost : h\r\n\r\n"} << 400 << Flags{};
        QTest::newRow("control character in a value")
            << Pieces{"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01b\r\n\r\n"} << 400 << Flags{};
        QTest::newRow("missing Host on HTTP/1.1")
            << Pieces{"GET / HTTP/1.1\r\nX: 1\r\n\r\n"} << 400 << Flags{};
        QTest::newRow("two Hosts") << Pieces{"GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n"} << 400
                                   << Flags{};
        QTest::newRow("repeated equal Content-Length")
            << Pieces{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab" + get}
            << 0 << Flags{true, true};
        QTest::newRow("two different Content-Lengths")
            << Pieces{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"}
            << 400 << Flags{};
        QTest::newRow("Content-Length and chunked")
            << Pieces{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n"}
            << 400 << Flags{};
        QTest::newRow("request line with two spaces")
            << Pieces{"GET  / HTTP/1.1\r\nHost: h\r\n\r\n"} << 400 << Flags{};
        QTest::newRow("HTTP/2 request line") << Pieces{"GET / HTTP/2\r\nHost: h\r\n\r\n"} << 400 << Flags{};
        QTest::newRow("one header past the head limit")
            << Pieces{"GET / HTTP/1.1\r\nHost: h\r\nX: " + QByteArray(70000, 'a') + "\r\n\r\n"} << 431
            << Flags{};
        QTest::newRow("folded trailer line") << Pieces{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                                                       "chunked\r\n\r\n0\r\nX: 1\r\n 2\r\n\r\n"}
                                             << 400 << Flags{true};
        QTest::newRow("100 headers") << [] {
            QByteArray h = "GET / HTTP/1.1\r\nHost: h\r\n";
            for (int i = 0; i < 99; ++i)
                h += "X-" + QByteArray::number(i) + ": 1\r\n";
            return Pieces{h + "\r\n"};
        }() << 0 << Flags{true};
        QTest::newRow("101 headers") << [] {
            QByteArray h = "GET / HTTP/1.1\r\nHost: h\r\n";
            for (int i = 0; i < 100; ++i)
                h += "X-" + QByteArray::number(i) + ": 1\r\n";
            return Pieces{h + "\r\n"};
        }() << 431 << Flags{};
    }

    void requestFraming() {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, refusal);
        QFETCH(QList<bool>, keepAlive);
        RequestFraming framing;
        int status = 0;
        for (const QByteArray& piece : pieces)
            status = framing.feed(piece);
        QCOMPARE(status, refusal);
        QList<bool> seen;
        while (framing.hasHead())
            seen.append(framing.takeHead().keepAlive);
        QCOMPARE(seen, keepAlive);
    }

    void upgradeEndsTheFraming() {
        RequestFraming framing;
        QCOMPARE(
            framing.feed("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
                         "\x81\x05 not http at all"),
            0);
        QVERIFY(framing.upgraded());
        QVERIFY(framing.takeHead().upgrade);
    }

    void upgradeHandshakeHeaders_data() {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("authorization");
        QTest::newRow("each once") << QByteArray("Sec-WebSocket-Key: k\r\nAuthorization: Bearer t\r\n")
                                   << QByteArray("k") << QByteArray("Bearer t");
        QTest::newRow("names in any case")
            << QByteArray("sec-websocket-KEY: k\r\nAUTHORIZATION:Bearer t \r\n") << QByteArray("k")
            << QByteArray("Bearer t");
        QTest::newRow("a repeated one counts as missing")
            << QByteArray("Sec-WebSocket-Key: k\r\nSec-WebSocket-Key: k\r\nAuthorization: Bearer t\r\n")
            << QByteArray() << QByteArray("Bearer t");
    }

    void upgradeHandshakeHeaders() {
        QFETCH(QByteArray, headers);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, authorization);
        RequestFraming framing;
        QCOMPARE(
            framing.feed("GET /ws?x=1 HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: keep-alive, "
                         "Upgrade\r\nSec-WebSocket-Version: 13\r\n" +
                         headers + "\r\n"),
            0);
        QVERIFY(framing.hasHead());
        const RequestFraming::Head head = framing.takeHead();
        QVERIFY(head.upgrade);
        QCOMPARE(head.method, QByteArray("GET"));
        QCOMPARE(head.target, QByteArray("/ws?x=1"));
        QCOMPARE(head.wsVersion, QByteArray("13"));
        QCOMPARE(head.wsKey, key);
        QCOMPARE(head.authorization, authorization);
    }

    void configPrecedence() {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("q.ini"));
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(
            "[server]\nport = 9000\nlisten = 0.0.0.0\nversion_retention = 7\nlatest_client_version = 1.0\n");
        f.close();
        qputenv("QUILLORY_PORT", "9100");
        qputenv("QUILLORY_VERSION_RETENTION", "8");
        ServerConfig cfg;
        QString error;
        QVERIFY2(loadConfig(
                     cfg, {QStringLiteral("--config"), ini, QStringLiteral("--port"), QStringLiteral("9200")},
                     &error),
                 qPrintable(error));
        qunsetenv("QUILLORY_PORT");
        qunsetenv("QUILLORY_VERSION_RETENTION");
        QCOMPARE(cfg.port, quint16(9200));                      // flag beats environment and file
        QCOMPARE(cfg.versionRetention, 8);                      // environment beats file
        QCOMPARE(cfg.listenAddress, QStringLiteral("0.0.0.0")); // file beats default
        QCOMPARE(cfg.latestClientVersion, QStringLiteral("1.0"));
    }

    void sampleConfigurationLoads() {
        const QString sample = QFINDTESTDATA("../../server/quillory-server.ini.example");
        QVERIFY(!sample.isEmpty());
        ServerConfig cfg;
        QString error;
        QVERIFY2(applyIniFile(cfg, sample, &error), qPrintable(error));
        QCOMPARE(cfg.dataDir, QStringLiteral("/var/lib/quillory-server"));
        QCOMPARE(cfg.versionRetention, 50);
        QCOMPARE(cfg.signInQueue, 64);
    }

    void configRejects_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("unknown flag") << QStringList{QStringLiteral("--colour"), QStringLiteral("red")};
        QTest::newRow("port not a number") << QStringList{QStringLiteral("--port"), QStringLiteral("http")};
        QTest::newRow("port out of range") << QStringList{QStringLiteral("--port"), QStringLiteral("70000")};
        QTest::newRow("flag without value") << QStringList{QStringLiteral("--port")};
        QTest::newRow("negative sign-in queue")
            << QStringList{QStringLiteral("--sign-in-queue"), QStringLiteral("-1")};
        QTest::newRow("stray word") << QStringList{QStringLiteral("now")};
        QTest::newRow("missing config file")
            << QStringList{QStringLiteral("--config"), QStringLiteral("/nonexistent/q.ini")};
    }
    void configRejects() {
        QFETCH(QStringList, args);
        ServerConfig cfg;
        QString error;
        QVERIFY(!loadConfig(cfg, args, &error));
        QVERIFY(!error.isEmpty());
    }

    void clientAddressBehindProxies_data() {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QByteArray>("forwarded");
        QTest::addColumn<QString>("trusted");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no proxies configured") << "10.0.0.1" << QByteArray("1.2.3.4") << ""
                                               << "10.0.0.1";
        QTest::newRow("trusted proxy") << "127.0.0.1" << QByteArray("1.2.3.4") << "127.0.0.1"
                                       << "1.2.3.4";
        QTest::newRow("client-made entries are ignored")
            << "127.0.0.1" << QByteArray("6.6.6.6, 1.2.3.4") << "127.0.0.1"
            << "1.2.3.4";
        QTest::newRow("untrusted peer") << "10.9.9.9" << QByteArray("1.2.3.4") << "127.0.0.1,10.0.0.2"
                                        << "10.9.9.9";
        QTest::newRow("garbage header") << "127.0.0.1" << QByteArray("not-an-ip") << "127.0.0.1"
                                        << "127.0.0.1";
        QTest::newRow("no header") << "127.0.0.1" << QByteArray() << "127.0.0.1"
                                   << "127.0.0.1";
    }
    void clientAddressBehindProxies() {
        QFETCH(QString, peer);
        QFETCH(QByteArray, forwarded);
        QFETCH(QString, trusted);
        QFETCH(QString, expected);
        QCOMPARE(clientAddress(QHostAddress(peer), forwarded, trusted), expected);
    }

    void sqliteSettingsAndSchemaVersion() {
        QTemporaryDir dir;
        ServerConfig cfg;
        cfg.dataDir = dir.filePath(QStringLiteral("data"));
        QString error;
        {
            Database db;
            QVERIFY2(db.open(cfg, &error), qPrintable(error));
            auto pragma = [&db](const char* name) {
                QSqlQuery q = db.query(QStringLiteral("PRAGMA %1").arg(QLatin1String(name)));
                return Database::run(q) && q.next() ? q.value(0).toString() : QString();
            };
            QCOMPARE(pragma("journal_mode"), QStringLiteral("wal"));
            QCOMPARE(pragma("synchronous"), QStringLiteral("2")); // FULL
            QCOMPARE(pragma("foreign_keys"), QStringLiteral("1"));
            // A user of a missing organisation is refused by the database itself.
            QVERIFY(!db.exec(
                QStringLiteral("INSERT INTO users (id, org_id, email, name, password_hash, created_ms) "
                               "VALUES ('u', 'nope', 'e', 'n', 'h', 0)"),
                {}));
            QVERIFY(db.exec(QStringLiteral("UPDATE schema_version SET version = 99")));
        }
        QCOMPARE(QFile::permissions(cfg.dataDir) & (QFile::ReadOther | QFile::ReadGroup),
                 QFile::Permissions());
        // A database from a newer program is left alone.
        Database newer;
        QVERIFY(!newer.open(cfg, &error));
        QVERIFY(error.contains(QLatin1String("newer")));
    }

    void postgresHostLists_data() {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("refusal");
        // %1 user, %2 password, %3:%4 the test database's host and port, %5 a port nothing
        // listens on, %6 the database's name.
        const QString url =
            QStringLiteral("postgresql://%1:%2@%7/%6?target_session_attrs=read-write&connect_timeout=5");
        const auto hosts = [&url](const char* list) {
            return QString(url).replace(QLatin1String("%7"), QLatin1String(list));
        };
        QTest::newRow("a closed port first, then the database") << hosts("127.0.0.1:%5,%3:%4") << QString();
        QTest::newRow("the database, then a closed port") << hosts("%3:%4,127.0.0.1:%5") << QString();
        QTest::newRow("libpq's keywords, a closed port first")
            << "host=127.0.0.1,%3 port=%5,%4 dbname=%6 user=%1 password=%2 target_session_attrs=read-write"
            << QString();
        QTest::newRow("an empty host in the list") << hosts("%3:%4,,127.0.0.1:%5") << "\"\"";
        QTest::newRow("a port that is not a number") << hosts("%3:%4,127.0.0.1:pg") << "127.0.0.1:pg";
        QTest::newRow("a port out of range") << hosts("%3:%4,127.0.0.1:70000") << "127.0.0.1:70000";
        QTest::newRow("a port without a host") << hosts(":%5,%3:%4") << "\":";
        QTest::newRow("libpq's keywords with a quoted value") << "host=%3 dbname=%6 user=%1 password='%2'"
                                                              << "key=value";
    }

    void postgresHostLists() {
        QFETCH(QString, settings);
        QFETCH(QString, refusal);
        const QUrl real(qEnvironmentVariable("QUILLORY_TEST_PG_URL"));
        if (refusal.isEmpty() && real.isEmpty())
            QSKIP("QUILLORY_TEST_PG_URL is not set");
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 closedPort = closed.serverPort();
        closed.close();
        ServerConfig cfg;
        cfg.databaseUrl = settings.arg(real.isEmpty() ? QStringLiteral("quillory") : real.userName(),
                                       real.isEmpty() ? QStringLiteral("secret") : real.password(),
                                       real.isEmpty() ? QStringLiteral("db.invalid") : real.host(),
                                       QString::number(real.port(5432)), QString::number(closedPort),
                                       real.isEmpty() ? QStringLiteral("quillory") : real.path().mid(1));
        Database db;
        QString error;
        const bool opened = db.open(cfg, &error);
        if (refusal.isEmpty()) {
            QVERIFY2(opened, qPrintable(error));
            QSqlQuery q = db.query(QStringLiteral("SELECT inet_server_port()"));
            QVERIFY(Database::run(q) && q.next());
            QCOMPARE(q.value(0).toInt(), real.port(5432));
        } else {
            QVERIFY(!opened);
            QVERIFY2(error.contains(refusal), qPrintable(error));
            QVERIFY(!error.contains(real.isEmpty() ? QStringLiteral("secret") : real.password()));
        }
    }

    void rateLimiterWindow() {
        RateLimiter limiter(2, 1000);
        const QString key = QStringLiteral("k");
        QVERIFY(limiter.allowed(key, 0));
        limiter.record(key, 0);
        limiter.record(key, 500);
        QVERIFY(!limiter.allowed(key, 900));
        QVERIFY(limiter.allowed(QStringLiteral("other"), 900));
        QVERIFY(limiter.allowed(key, 1001)); // the first event left the window
        limiter.clear(key);
        limiter.record(key, 2000);
        limiter.sweep(5000);
        QVERIFY(limiter.allowed(key, 5000));
    }

    void signInLimitsHoldAcrossThreads_data() {
        QTest::addColumn<bool>("onPostgres");
        QTest::addColumn<bool>("oneAccount");
        QTest::addColumn<int>("expected");
        // Limits of 5 per account and 7 per address; 64 attempts at once on 8 threads, each with
        // a connection of its own. PostgreSQL counts in the database, SQLite in memory.
        QTest::newRow("in memory: one account from many addresses") << false << true << 5;
        QTest::newRow("in memory: many accounts from one address") << false << false << 7;
        QTest::newRow("in PostgreSQL: one account from many addresses") << true << true << 5;
        QTest::newRow("in PostgreSQL: many accounts from one address") << true << false << 7;
    }

    void signInLimitsHoldAcrossThreads() {
        QFETCH(bool, onPostgres);
        QFETCH(bool, oneAccount);
        QFETCH(int, expected);
        QTemporaryDir dir;
        ServerConfig cfg;
        cfg.dataDir = dir.path();
        if (onPostgres) {
            cfg.databaseUrl = qEnvironmentVariable("QUILLORY_TEST_PG_URL");
            if (cfg.databaseUrl.isEmpty())
                QSKIP("QUILLORY_TEST_PG_URL is not set");
        }
        // The database outlives the test; names of this run's own keep earlier runs' rows apart.
        const QString run = randomToken(6);
        const auto account = [&run](int i) { return QStringLiteral("a%1-%2@x").arg(i).arg(run); };
        const auto address = [&run](int i) { return QStringLiteral("10.0.0.%1-%2").arg(i).arg(run); };
        SignInLimits limits(5, 7, 60000);
        std::atomic<int> admitted{0};
        std::atomic<int> failed{0};
        QThreadPool pool;
        pool.setMaxThreadCount(8);
        for (int i = 0; i < 64; ++i) {
            const QString who = account(oneAccount ? 0 : i);
            const QString from = address(oneAccount ? i : 0);
            pool.start([&cfg, &limits, &admitted, &failed, who, from] {
                Database db;
                QString error;
                if (!db.open(cfg, &error)) {
                    ++failed;
                    return;
                }
                const SignInLimits::Admission admission = limits.admit(db, who, from, 1000);
                if (admission == SignInLimits::Admission::Admitted)
                    ++admitted;
                else if (admission == SignInLimits::Admission::Failed)
                    ++failed;
            });
        }
        pool.waitForDone();
        QCOMPARE(failed.load(), 0);
        QCOMPARE(admitted.load(), expected);
        // A success clears the account's count, not the address's.
        Database db;
        QString error;
        QVERIFY2(db.open(cfg, &error), qPrintable(error));
        limits.succeeded(db, account(0));
        QCOMPARE(limits.admit(db, account(0), address(99), 1000), SignInLimits::Admission::Admitted);
        QCOMPARE(limits.admit(db, account(1), address(0), 1000),
                 oneAccount ? SignInLimits::Admission::Admitted : SignInLimits::Admission::Limited);
        limits.sweep(70000);
        QCOMPARE(limits.admit(db, account(1), address(0), 70000), SignInLimits::Admission::Admitted);
    }

    void passwordsAndTokens() {
        const QString hash = hashPassword(QStringLiteral("correct horse"));
        QVERIFY(hash.startsWith(QLatin1String("$argon2id$")));
        QVERIFY(hash.contains(QLatin1String("m=19456")) && hash.contains(QLatin1String("t=2")));
        QVERIFY(verifyPassword(hash, QStringLiteral("correct horse")));
        QVERIFY(!verifyPassword(hash, QStringLiteral("correct horse ")));
        const QString token = randomToken(32);
        QCOMPARE(token.size(), 43); // 32 bytes, base64url without padding
        QVERIFY(token != randomToken(32));
        QCOMPARE(tokenHash(token).size(), 64);
        QVERIFY(!tokenHash(token).contains(token));
    }

    void acceptedConnectionsHaveLowDelay() {
        LowDelayTcpServer listener(1024, 60000, [](HttpConnection*, const RequestFraming::Head&, int) {});
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(listener.waitForNewConnection(5000));
        QTcpSocket* accepted = listener.nextPendingConnection();
        QVERIFY(accepted);
        QCOMPARE(accepted->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
        // Far more than the limit unread: the connection is dropped.
        client.write(QByteArray(4096, 'x'));
        client.flush();
        QTRY_COMPARE_WITH_TIMEOUT(accepted->state(), QAbstractSocket::UnconnectedState, 5000);
    }

    void metricsText() {
        Metrics m;
        m.requestServed();
        m.socketOpened();
        m.messagesRelayed(5);
        m.setLiveBoards(2);
        m.saveObserved(0.003);
        const QString text = m.render();
        QVERIFY(text.contains(QLatin1String("quillory_http_requests_total 1\n")));
        QVERIFY(text.contains(QLatin1String("quillory_open_websockets 1\n")));
        QVERIFY(text.contains(QLatin1String("quillory_live_boards 2\n")));
        QVERIFY(text.contains(QLatin1String("quillory_relayed_messages_total 5\n")));
        QVERIFY(text.contains(QLatin1String("quillory_board_save_seconds_bucket{le=\"0.0025\"} 0\n")));
        QVERIFY(text.contains(QLatin1String("quillory_board_save_seconds_bucket{le=\"0.005\"} 1\n")));
        QVERIFY(text.contains(QLatin1String("quillory_board_save_seconds_count 1\n")));
    }
};

QTEST_GUILESS_MAIN(TstServiceUnits)
#include "tst_service_units.moc"
