/*
 * Runs the service as a child process on a temporary data folder and talks to it over HTTP,
 * blocking until each step is done. start() seeds organisations and accounts through the command
 * line, launches the service, then signs each account in and keeps its token. launch() learns the
 * port from the service's log, and baseUrl() and wsUrl() build on that port, so they are useful
 * only after a successful launch. The log buffer, process and port are shared by launch(), stop(),
 * kill() and restart().
 */
#include "support/serverfixture.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <csignal>

namespace {

// Also bounds how long runCli() waits for a command to finish and how long stop() waits for a
// clean exit.
constexpr int kStartTimeoutMs = 30000;
constexpr int kRequestTimeoutMs = 30000;

} // namespace

// Names compare without regard to case and the first match wins. An absent header and one with an
// empty value both give an empty result.
QByteArray HttpResult::header(const QByteArray& name) const {
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

ServerFixture::ServerFixture() {
    // At most ten hex digits of a random number, put into every organisation name, address and
    // password, so that fixtures sharing one database do not collide.
    m_tag = QString::number(QRandomGenerator::global()->generate64(), 16).left(10);
    const QString pw = QStringLiteral("pw-%1-").arg(m_tag);
    m_alice = {QStringLiteral("Acme %1").arg(m_tag), QStringLiteral("alice-%1@acme.test").arg(m_tag),
               QStringLiteral("Alice Archer"), pw + QStringLiteral("alice"), QString()};
    // Bob shares Alice's organisation, while Carol belongs to another one, which gives tests both
    // a colleague and an outsider.
    m_bob = {m_alice.org, QStringLiteral("bob-%1@acme.test").arg(m_tag), QStringLiteral("Bob Baker"),
             pw + QStringLiteral("bob"), QString()};
    m_carol = {QStringLiteral("Globex %1").arg(m_tag), QStringLiteral("carol-%1@globex.test").arg(m_tag),
               QStringLiteral("Carol Cole"), pw + QStringLiteral("carol"), QString()};
}

ServerFixture::~ServerFixture() {
    if (isRunning())
        kill();
}

QString ServerFixture::serverBinary() {
    // The environment variable wins over the path compiled in; with neither, the bare name is left
    // for QProcess to find on the search path.
    const QString fromEnv =
        QProcessEnvironment::systemEnvironment().value(QStringLiteral("QUILLORY_SERVER_BINARY"));
    if (!fromEnv.isEmpty())
        return fromEnv;
#ifdef QUILLORY_SERVER_BINARY
    return QStringLiteral(QUILLORY_SERVER_BINARY);
#else
    return QStringLiteral("quillory-server");
#endif
}

QString ServerFixture::postgresUrl() {
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("QUILLORY_TEST_PG_URL"));
}

QString ServerFixture::dataDir() const {
    return m_dir ? m_dir->path() : QString();
}

// Both runCli() and launch() append these, so accounts added on the command line land in the
// storage the service reads.
QStringList ServerFixture::storageArgs() const {
    QStringList args{QStringLiteral("--data-dir"), dataDir()};
    if (!m_databaseUrl.isEmpty())
        args << QStringLiteral("--database-url") << m_databaseUrl;
    return args;
}

// Returns the command's exit code, or -1 when it did not start, ran past the timeout or crashed.
// After a failed start or a timeout, out and err are left untouched.
int ServerFixture::runCli(const QStringList& args, const QByteArray& stdinData, QByteArray* out,
                          QByteArray* err) const {
    QProcess p;
    p.start(serverBinary(), args + storageArgs());
    if (!p.waitForStarted(kStartTimeoutMs))
        return -1;
    p.write(stdinData);
    // Closing the channel gives the command an end of input, so one that reads to the end does not
    // wait until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(kStartTimeoutMs)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool ServerFixture::addOrg(const QString& name) {
    QByteArray err;
    if (runCli({QStringLiteral("org"), QStringLiteral("add"), name}, QByteArray(), nullptr, &err) != 0) {
        m_error = QStringLiteral("org add failed: ") + QString::fromUtf8(err);
        return false;
    }
    return true;
}

bool ServerFixture::addUser(const TestAccount& account, const QStringList& extraFlags) {
    QByteArray err;
    const QStringList args = QStringList{QStringLiteral("user"),    QStringLiteral("add"),
                                         QStringLiteral("--org"),   account.org,
                                         QStringLiteral("--email"), account.email,
                                         QStringLiteral("--name"),  account.name} +
                             extraFlags;
    // The password goes in as one line on standard input and so stays out of the argument list.
    if (runCli(args, account.password.toUtf8() + '\n', nullptr, &err) != 0) {
        m_error = QStringLiteral("user add failed: ") + QString::fromUtf8(err);
        return false;
    }
    return true;
}

bool ServerFixture::start() {
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        m_error = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    // Organisations come before the users that name them. The chain stops at the first failure,
    // whose message is already in m_error.
    if (!addOrg(m_alice.org) || !addOrg(m_carol.org) ||
        !addUser(m_alice,
                 {QStringLiteral("--plan"), QStringLiteral("Team plan"), QStringLiteral("--included")}) ||
        !addUser(m_bob) || !addUser(m_carol))
        return false;
    if (!launch())
        return false;
    // Pointers, so that the tokens are stored in the members themselves; signing in needs the
    // running service, hence after launch().
    for (TestAccount* a : {&m_alice, &m_bob, &m_carol}) {
        a->token = signIn(a->email, a->password);
        if (a->token.isEmpty()) {
            m_error = QStringLiteral("sign-in of %1 failed").arg(a->email);
            return false;
        }
    }
    return true;
}

bool ServerFixture::restart() {
    // The result of stop() is ignored: a process that outlasts the wait is killed there, and the
    // launch goes ahead either way.
    if (isRunning())
        stop();
    return launch();
}

bool ServerFixture::launch() {
    // The log must start empty, or the search for the listening line below would match the one
    // from the previous run.
    m_log.clear();
    m_process = std::make_unique<QProcess>();
    QProcess* p = m_process.get();
    p->setProcessChannelMode(QProcess::SeparateChannels);
    // The first run picks a free port; a restart asks for the same one, so URLs stay valid.
    QStringList args =
        QStringList{QStringLiteral("serve"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                    QStringLiteral("--port"), QString::number(m_port)} +
        storageArgs() + m_serveArgs;
    // Keeps collecting the log whenever an event loop runs after launch() has returned. Reading
    // takes the bytes out of the process, so this and the polling loop do not append the same
    // bytes twice.
    QObject::connect(p, &QProcess::readyReadStandardError,
                     [this, p]() { m_log += p->readAllStandardError(); });
    p->start(serverBinary(), args);
    if (!p->waitForStarted(kStartTimeoutMs)) {
        m_error = QStringLiteral("cannot run %1").arg(serverBinary());
        return false;
    }
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QDeadlineTimer deadline(kStartTimeoutMs);
    while (!deadline.hasExpired()) {
        const auto match = listening.match(QString::fromUtf8(m_log));
        if (match.hasMatch()) {
            m_port = static_cast<quint16>(match.captured(1).toUInt());
            return true;
        }
        // A service that exits early is reported at once with its log, without using up the whole
        // deadline.
        if (p->state() == QProcess::NotRunning) {
            m_error = QStringLiteral("the service exited: ") + QString::fromUtf8(m_log);
            return false;
        }
        // Waits in short slices, so that the log, the process state and the deadline are looked at
        // again at least about every 100 ms.
        p->waitForReadyRead(100);
        m_log += p->readAllStandardError();
    }
    m_error = QStringLiteral("the service did not start: ") + QString::fromUtf8(m_log);
    return false;
}

// Sends SIGTERM and returns true only for a normal exit with code 0. It is false when nothing was
// running, and also when the wait ran out and the process had to be killed.
bool ServerFixture::stop() {
    if (!isRunning())
        return false;
    ::kill(static_cast<pid_t>(m_process->processId()), SIGTERM);
    const bool finished = m_process->waitForFinished(kStartTimeoutMs);
    m_log += m_process->readAllStandardError();
    if (!finished) {
        kill();
        return false;
    }
    return m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
}

// Does nothing before the first launch. Waiting after the kill lets the last log output be read
// once the process has ended.
void ServerFixture::kill() {
    if (!m_process)
        return;
    m_process->kill();
    m_process->waitForFinished();
    m_log += m_process->readAllStandardError();
}

bool ServerFixture::isRunning() const {
    return m_process && m_process->state() != QProcess::NotRunning;
}

qint64 ServerFixture::processId() const {
    return isRunning() ? m_process->processId() : 0;
}

QString ServerFixture::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QString ServerFixture::wsUrl(const QString& boardId) const {
    return QStringLiteral("ws://127.0.0.1:%1/api/boards/ws/%2").arg(m_port).arg(boardId);
}

QString ServerFixture::serverLog() const {
    return QString::fromUtf8(m_log);
}

HttpResult ServerFixture::request(const QByteArray& method, const QString& path, const QString& token,
                                  const QByteArray& body) const {
    return request(method, path, token, body, {});
}

HttpResult ServerFixture::request(const QByteArray& method, const QString& path, const QString& token,
                                  const QByteArray& body,
                                  const QList<QPair<QByteArray, QByteArray>>& headers) const {
    return requestAt(baseUrl(), method, path, token, body, headers);
}

// Makes one request and blocks in a local event loop until it finishes or times out. Other events
// of the thread run meanwhile, so callers may see their own slots called.
HttpResult ServerFixture::requestAt(const QString& baseUrl, const QByteArray& method, const QString& path,
                                    const QString& token, const QByteArray& body,
                                    const QList<QPair<QByteArray, QByteArray>>& headers) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(baseUrl + path));
    for (const auto& header : headers)
        req.setRawHeader(header.first, header.second);
    if (!token.isEmpty())
        req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    // A null body sends neither content nor a content type, whereas an empty but non-null one is
    // sent as JSON with zero bytes.
    if (!body.isNull())
        req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply =
        body.isNull() ? nam.sendCustomRequest(req, method) : nam.sendCustomRequest(req, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop is the timer's context, so a timer still pending when this function returns is
    // dropped with it.
    QTimer::singleShot(kRequestTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    HttpResult result;
    // Still unfinished means the timer ended the loop; the caller gets a default result without
    // any reply data.
    if (!reply->isFinished()) {
        reply->abort();
        reply->deleteLater();
        return result;
    }
    // When no HTTP response arrived, as with a refused connection, the attribute is unset and the
    // status becomes 0.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    // A body that is not a JSON object leaves json empty; the raw bytes remain in body.
    result.json = QJsonDocument::fromJson(result.body).object();
    for (const auto& pair : reply->rawHeaderPairs())
        result.headers.append(pair);
    reply->deleteLater();
    return result;
}

// Even an empty object serialises to "{}", so the body is never null and the JSON content type is
// always set.
HttpResult ServerFixture::requestJson(const QByteArray& method, const QString& path, const QString& token,
                                      const QJsonObject& body) const {
    return request(method, path, token, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

QString ServerFixture::signIn(const QString& email, const QString& password) {
    const HttpResult r =
        requestJson("POST", QStringLiteral("/api/auth/native-login"), QString(),
                    {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
    // Any status other than 200, or a reply without a token, gives an empty string, which start()
    // treats as a failed sign-in.
    return r.status == 200 ? r.json.value(QStringLiteral("token")).toString() : QString();
}

QString ServerFixture::createBoard(const QString& token, const QString& title) const {
    const HttpResult r =
        requestJson("POST", QStringLiteral("/api/boards"), token, {{QStringLiteral("title"), title}});
    // The status is not looked at: a reply without an "id" string gives an empty id, which is how
    // callers notice a failure.
    return r.json.value(QStringLiteral("id")).toString();
}

// Sends the title and the elements together in one PUT; any status but 200 counts as failure.
bool ServerFixture::saveBoard(const QString& token, const QString& id, const QString& title,
                              const QJsonArray& elements) const {
    const HttpResult r =
        requestJson("PUT", QStringLiteral("/api/boards/") + id, token,
                    {{QStringLiteral("title"), title}, {QStringLiteral("elements"), elements}});
    return r.status == 200;
}
