#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// One account seeded by the fixture; `token` is filled by start() through a real sign-in.
struct TestAccount {
    QString org;
    QString email;
    QString name;
    QString password;
    QString token;
};

struct HttpResult {
    int status = 0;
    QByteArray body;
    // The body as a JSON object; empty when it is not one.
    QJsonObject json;
    QList<QPair<QByteArray, QByteArray>> headers;

    // A reply header by name, case-insensitively; empty when absent.
    QByteArray header(const QByteArray& name) const;
};

// Runs the real quillory-server binary on a free loopback port with a temporary SQLite data
// folder (or the database URL given), seeded through its command line with two organisations:
// alice and bob in one, carol in the other, all signed in. Usable from any test:
//
//     ServerFixture server;
//     QVERIFY2(server.start(), qPrintable(server.lastError()));
//     ApiClient-under-test pointed at server.baseUrl(), token server.alice().token
//
// The binary is the one built alongside the tests; QUILLORY_SERVER_BINARY overrides it.
class ServerFixture {
public:
    ServerFixture();
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    // Before start(): use this database instead of a fresh SQLite file (PostgreSQL tests).
    void setDatabaseUrl(const QString& url) { m_databaseUrl = url; }
    // Before start(): extra "serve" flags, e.g. {"--login-attempts-per-account", "3"}.
    void setServeArgs(const QStringList& args) { m_serveArgs = args; }

    // Creates the data folder, seeds the accounts, starts the service and signs everybody in.
    bool start();
    // Starts the service again on the same data (after stop() or kill()); tokens stay valid.
    bool restart();
    // SIGTERM, then waits for the process to end; true when it exited cleanly with code 0.
    bool stop();
    // SIGKILL: the process ends at once, as in a crash.
    void kill();
    bool isRunning() const;
    // The service's process id; 0 when it is not running.
    qint64 processId() const;

    QString baseUrl() const;
    // "ws://127.0.0.1:port/api/boards/ws/" + board id.
    QString wsUrl(const QString& boardId) const;
    quint16 port() const { return m_port; }
    QString dataDir() const;
    QString databaseUrl() const { return m_databaseUrl; }
    // What the service wrote to standard error so far.
    QString serverLog() const;
    QString lastError() const { return m_error; }

    const TestAccount& alice() const { return m_alice; }
    const TestAccount& bob() const { return m_bob; }
    // In the second organisation.
    const TestAccount& carol() const { return m_carol; }
    // A suffix unique to this fixture, used in seeded names and e-mails.
    QString tag() const { return m_tag; }

    // Runs the binary with `args` plus this fixture's --data-dir / --database-url; returns the
    // exit code (-1 when it could not run).
    int runCli(const QStringList& args, const QByteArray& stdinData = QByteArray(), QByteArray* out = nullptr,
               QByteArray* err = nullptr) const;
    bool addOrg(const QString& name);
    bool addUser(const TestAccount& account, const QStringList& extraFlags = QStringList());
    // The token of a successful sign-in; empty otherwise.
    QString signIn(const QString& email, const QString& password);

    // One HTTP request against the service; `token` goes into "Authorization: Bearer …" when
    // not empty; `body` is sent with Content-Type application/json when not null.
    HttpResult request(const QByteArray& method, const QString& path, const QString& token = QString(),
                       const QByteArray& body = QByteArray()) const;
    HttpResult requestJson(const QByteArray& method, const QString& path, const QString& token,
                           const QJsonObject& body) const;
    // The same with extra request headers, e.g. {{"If-Match", "\"3\""}}.
    HttpResult request(const QByteArray& method, const QString& path, const QString& token,
                       const QByteArray& body, const QList<QPair<QByteArray, QByteArray>>& headers) const;
    // The same against any base URL ("http://host:port"), e.g. another node or a proxy.
    static HttpResult requestAt(const QString& baseUrl, const QByteArray& method, const QString& path,
                                const QString& token, const QByteArray& body,
                                const QList<QPair<QByteArray, QByteArray>>& headers);
    // POST /api/boards; the new id, or empty.
    QString createBoard(const QString& token, const QString& title = QStringLiteral("Test board")) const;
    bool saveBoard(const QString& token, const QString& id, const QString& title,
                   const QJsonArray& elements) const;

    static QString serverBinary();
    // The PostgreSQL URL for storage tests, empty when none is configured.
    static QString postgresUrl();

private:
    bool launch();
    QStringList storageArgs() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    QString m_databaseUrl;
    QStringList m_serveArgs;
    QString m_tag;
    quint16 m_port = 0;
    QString m_error;
    QByteArray m_log;
    TestAccount m_alice;
    TestAccount m_bob;
    TestAccount m_carol;
};
