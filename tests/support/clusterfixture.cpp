/*
 * Runs several nodes of the service as child processes on one PostgreSQL database of their own,
 * optionally behind nginx or HAProxy, and provides reconnecting WebSocket clients to load them.
 * Starting creates the database, lets a seeding service set up the sign-ins and stop, then starts
 * the nodes; a proxy is started separately once nodes are up to forward to. Teardown runs the
 * other way, with the database dropped last. Process output and socket traffic arrive through Qt's
 * event loop, so the polling loops spin it instead of sleeping. A client keeps its batches and
 * repeats the unacknowledged ones after a reconnect.
 */
#include "support/clusterfixture.h"

#include "support/testdatabase.h"
#include "wire/wshandshake.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <array>
#include <csignal>

namespace {

constexpr int kStartTimeoutMs = 30000;
// A participant whose connection ended tries again after this long.
constexpr int kReconnectMs = 200;
// Well above any board the tests build.
constexpr qint64 kMaxMessageBytes = 64 * 1024 * 1024;

// Port 0 lets the system pick an unused port. The probe closes on return, which frees the number
// for the process that is about to listen on it.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The configurations shipped for operators, read from the source tree.
QString deployFile(const QString& name) {
    // A file that cannot be read comes back as empty text, not as an error.
    QFile f(QStringLiteral(QUILLORY_SOURCE_DIR "/server/deploy/") + name);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The sbin folders are often left out of an ordinary user's PATH, yet packages commonly install
// proxies there.
QString findProgram(const QString& name) {
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty()
               ? QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
               : found;
}

bool portAnswers(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(200);
}

} // namespace

// Nodes are held by pointer so that their addresses stay fixed; the output handler in startNode
// keeps such an address.
ClusterFixture::ClusterFixture(int nodes) {
    for (int i = 0; i < nodes; ++i)
        m_nodes.push_back(std::make_unique<Node>());
    // Qt's connection names are shared by the whole process, so the tag keeps two fixtures from
    // replacing each other's connections.
    m_connection = QStringLiteral("cluster-") + m_seed.tag();
}

// The processes go before the database they are connected to.
ClusterFixture::~ClusterFixture() {
    stopProxy();
    for (int i = 0; i < nodeCount(); ++i) {
        if (isNodeRunning(i)) {
            resumeNode(i);
            killNode(i);
        }
    }
    dropDatabase();
}

bool ClusterFixture::createDatabase() {
    m_adminUrl = ServerFixture::postgresUrl();
    if (m_adminUrl.isEmpty()) {
        m_error = QStringLiteral("QUILLORY_TEST_PG_URL is not set");
        return false;
    }
    // A database of this fixture's own: boards, leases and sign-ins of other test programs on
    // the same test cluster stay out of its way, and it may be dropped whole afterwards.
    m_databaseName = QStringLiteral("quillory_cluster_") + m_seed.tag();
    // The inner block matters: QSqlDatabase::removeDatabase must run only after the handles and
    // queries on that connection are gone, hence the result is carried out in a variable.
    bool ok = false;
    {
        QSqlDatabase admin = openPostgres(m_connection + QStringLiteral("-admin"), m_adminUrl);
        // An identifier cannot be a bound parameter, so the name is pasted in unquoted and
        // PostgreSQL folds it to lower case. The URL built below is not folded, so the tag has to
        // be lower case for the two to agree.
        ok = admin.isOpen() && QSqlQuery(admin).exec(QStringLiteral("CREATE DATABASE ") + m_databaseName);
        if (!ok)
            m_error = QStringLiteral("cannot create the database: ") + admin.lastError().text();
    }
    QSqlDatabase::removeDatabase(m_connection + QStringLiteral("-admin"));
    QUrl url(m_adminUrl);
    // Only the path is swapped; host, user and options stay those of the admin URL. With the tag
    // "ab1" the path becomes /quillory_cluster_ab1.
    url.setPath(QLatin1Char('/') + m_databaseName);
    m_databaseUrl = url.toString();
    return ok;
}

// Does nothing if createDatabase stopped before choosing a name. After a failed CREATE the name is
// already set, which IF EXISTS tolerates; FORCE ends sessions still connected, which would
// otherwise make the drop fail.
void ClusterFixture::dropDatabase() {
    if (m_databaseName.isEmpty())
        return;
    {
        QSqlDatabase admin = openPostgres(m_connection + QStringLiteral("-admin"), m_adminUrl);
        if (admin.isOpen())
            QSqlQuery(admin).exec(
                QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_databaseName));
    }
    QSqlDatabase::removeDatabase(m_connection + QStringLiteral("-admin"));
}

// On failure m_error tells which step gave up, and nodes already started keep running until the
// destructor ends them.
bool ClusterFixture::start() {
    if (!createDatabase())
        return false;
    // The seeding fixture runs one service of its own on the new database for the sign-ins; the
    // tokens are rows in the shared database, so they hold on every node.
    m_seed.setDatabaseUrl(m_databaseUrl);
    if (!m_seed.start()) {
        m_error = m_seed.lastError();
        return false;
    }
    m_seed.stop();
    for (int i = 0; i < nodeCount(); ++i) {
        if (!startNode(i))
            return false;
    }
    return true;
}

// Starts node i, or starts it again after it has ended, and returns once its log says it is
// listening. Port and data folder are made on the first start and kept, so a restarted node comes
// back under the same address with the same files.
bool ClusterFixture::startNode(int i) {
    Node& node = *m_nodes.at(size_t(i));
    if (node.port == 0)
        node.port = freePort();
    if (!node.dir)
        node.dir = std::make_unique<QTemporaryDir>();
    // Replacing the QProcess destroys the old one, and its destructor kills a process that still
    // runs, so stop the node first as restartNode does.
    node.process = std::make_unique<QProcess>();
    QProcess* p = node.process.get();
    p->setProcessChannelMode(QProcess::SeparateChannels);
    const QString port = QString::number(node.port);
    const QStringList args = QStringList{QStringLiteral("serve"),
                                         QStringLiteral("--data-dir"),
                                         node.dir->path(),
                                         QStringLiteral("--database-url"),
                                         m_databaseUrl,
                                         QStringLiteral("--listen"),
                                         QStringLiteral("127.0.0.1"),
                                         QStringLiteral("--port"),
                                         port,
                                         QStringLiteral("--node-address"),
                                         nodeAddress(i),
                                         QStringLiteral("--lease-timeout-seconds"),
                                         QStringLiteral("2"),
                                         QStringLiteral("--trusted-proxies"),
                                         QStringLiteral("127.0.0.1")} +
                             m_serveArgs;
    Node* target = &node;
    QObject::connect(p, &QProcess::readyReadStandardError,
                     [target, p]() { target->log += p->readAllStandardError(); });
    // The log runs on across restarts. If it already holds 500 bytes from an earlier run, only
    // what follows byte 500 is searched, or the old "listening" line would pass for the new one.
    const int logStart = int(node.log.size());
    p->start(ServerFixture::serverBinary(), args);
    if (!p->waitForStarted(kStartTimeoutMs)) {
        m_error = QStringLiteral("cannot run %1").arg(ServerFixture::serverBinary());
        return false;
    }
    const QString listening = QStringLiteral("listening on 127.0.0.1:") + port;
    QDeadlineTimer deadline(kStartTimeoutMs);
    while (!deadline.hasExpired()) {
        if (QString::fromUtf8(node.log.mid(logStart)).contains(listening))
            return true;
        // A node that exits early, for instance over a refused argument, is reported at once with
        // its output instead of after the full timeout.
        if (p->state() == QProcess::NotRunning) {
            m_error =
                QStringLiteral("node %1 exited: %2").arg(i).arg(QString::fromUtf8(node.log.mid(logStart)));
            return false;
        }
        // Handles events while it waits; the loop depends on this, because node.log grows only
        // when the output handler above gets to run.
        QTest::qWait(50);
    }
    m_error =
        QStringLiteral("node %1 did not start: %2").arg(i).arg(QString::fromUtf8(node.log.mid(logStart)));
    return false;
}

// True only for a clean stop: the node was running, ended by itself after SIGTERM and returned 0.
// A paused node does not act on SIGTERM until it is continued, so call resumeNode first or the
// wait runs out and the node is killed.
bool ClusterFixture::stopNode(int i) {
    Node& node = *m_nodes.at(size_t(i));
    if (!isNodeRunning(i))
        return false;
    ::kill(pid_t(node.process->processId()), SIGTERM);
    const bool finished = node.process->waitForFinished(kStartTimeoutMs);
    node.log += node.process->readAllStandardError();
    if (!finished) {
        killNode(i);
        return false;
    }
    return node.process->exitStatus() == QProcess::NormalExit && node.process->exitCode() == 0;
}

// SIGKILL leaves the node no chance to finish work or give anything up, which is how a crash looks
// to the other nodes. Harmless on a node that was never started or has ended.
void ClusterFixture::killNode(int i) {
    Node& node = *m_nodes.at(size_t(i));
    if (!node.process)
        return;
    node.process->kill();
    node.process->waitForFinished();
    node.log += node.process->readAllStandardError();
}

// SIGSTOP freezes the process while the kernel keeps its sockets open, so peers see a node that
// hangs, not one that is gone. It still counts as running, which resumeNode relies on.
void ClusterFixture::pauseNode(int i) {
    if (isNodeRunning(i))
        ::kill(pid_t(m_nodes.at(size_t(i))->process->processId()), SIGSTOP);
}

void ClusterFixture::resumeNode(int i) {
    if (isNodeRunning(i))
        ::kill(pid_t(m_nodes.at(size_t(i))->process->processId()), SIGCONT);
}

// The result speaks for the new start only; whether the old process stopped cleanly is not passed
// on.
bool ClusterFixture::restartNode(int i) {
    if (isNodeRunning(i))
        stopNode(i);
    return startNode(i);
}

bool ClusterFixture::isNodeRunning(int i) const {
    const Node& node = *m_nodes.at(size_t(i));
    return node.process && node.process->state() != QProcess::NotRunning;
}

QString ClusterFixture::nodeAddress(int i) const {
    return QStringLiteral("127.0.0.1:%1").arg(nodePort(i));
}

QString ClusterFixture::nodeUrl(int i) const {
    return QStringLiteral("http://") + nodeAddress(i);
}

QString ClusterFixture::nodeWsUrl(int i, const QString& board) const {
    return QStringLiteral("ws://%1/api/boards/ws/%2").arg(nodeAddress(i), board);
}

// Turns an address in the form given to --node-address back into a node index; -1 for an empty or
// unknown one.
int ClusterFixture::nodeOf(const QString& address) const {
    for (int i = 0; i < nodeCount(); ++i) {
        if (nodeAddress(i) == address)
            return i;
    }
    return -1;
}

QString ClusterFixture::nodeLog(int i) const {
    // The method is const, but the node behind the pointer is not, so output still waiting in the
    // process can be moved into the log. Reading removes it from the process, so the handler in
    // startNode will not add it twice.
    Node& node = *m_nodes.at(size_t(i));
    if (node.process)
        node.log += node.process->readAllStandardError();
    return QString::fromUtf8(node.log);
}

QString ClusterFixture::nginxBinary() {
    return findProgram(QStringLiteral("nginx"));
}

QString ClusterFixture::haproxyBinary() {
    return findProgram(QStringLiteral("haproxy"));
}

QString ClusterFixture::proxyConfig(const QString& shipped, const QString& shippedListen,
                                    const QString& listen) {
    // The shipped configurations name three example nodes on 127.0.0.1:8701…8703; the first
    // node's line stands for every node here, with the real ports, and the others go. The
    // proxy listens on a free port instead of 8080.
    const QRegularExpression example(QStringLiteral("^(.*)127\\.0\\.0\\.1:870([1-9])\\b(.*)$"));
    QString out;
    for (const QString& line : shipped.split(QLatin1Char('\n'))) {
        const auto m = example.match(line);
        if (!m.hasMatch()) {
            out += line + QLatin1Char('\n');
            continue;
        }
        if (m.captured(2) != QLatin1String("1"))
            continue;
        for (int i = 0; i < nodeCount(); ++i) {
            QString own = m.captured(1) + nodeAddress(i) + m.captured(3);
            own.replace(QStringLiteral("node1"), QStringLiteral("node%1").arg(i + 1));
            out += own + QLatin1Char('\n');
        }
    }
    // Plain text replacement: shippedListen has to match the shipped file to the letter, or the
    // proxy keeps its shipped port and startProxy waits on the wrong one.
    out.replace(shippedListen, listen);
    return out;
}

bool ClusterFixture::startNginx() {
    const QString program = nginxBinary();
    if (program.isEmpty()) {
        m_error = QStringLiteral("nginx is not installed");
        return false;
    }
    m_proxyDir = std::make_unique<QTemporaryDir>();
    // Worker processes may run as another user and write temporary files here.
    QFile::setPermissions(m_proxyDir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                  QFileDevice::WriteOther | QFileDevice::ExeOther);
    const QString dir = m_proxyDir->path();
    m_proxyPort = freePort();
    QString config =
        proxyConfig(deployFile(QStringLiteral("nginx-cluster.conf")), QStringLiteral("listen 8080;"),
                    QStringLiteral("listen 127.0.0.1:%1;").arg(m_proxyPort));
    // Moves the system paths into the fixture's folder, so nginx needs no rights on them.
    config.replace(QStringLiteral("/run/"), dir + QLatin1Char('/'));
    config.replace(QStringLiteral("/var/log/nginx/"), dir + QLatin1Char('/'));
    // Temporary files in the fixture's folder rather than the system's.
    QString temps;
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        temps += QStringLiteral("    %1_temp_path %2/%1;\n").arg(QLatin1String(kind), dir);
    // The directives belong inside the http block, so they go right after its opening line, which
    // must stand alone in exactly this form. One of them reads "client_body_temp_path
    // <folder>/client_body;".
    config.replace(QStringLiteral("\nhttp {\n"), QStringLiteral("\nhttp {\n") + temps);
    m_proxyLogFile = dir + QStringLiteral("/quillory-error.log");
    // "daemon off;" keeps nginx in the foreground. Otherwise the started process would fork and
    // exit, and startProxy would take that for a failure. The configuration path has to stay last,
    // since startProxy writes the file there.
    return startProxy(program,
                      {QStringLiteral("-e"), QStringLiteral("stderr"), QStringLiteral("-g"),
                       QStringLiteral("daemon off;"), QStringLiteral("-c"),
                       dir + QStringLiteral("/nginx.conf")},
                      config);
}

bool ClusterFixture::startHaproxy() {
    const QString program = haproxyBinary();
    if (program.isEmpty()) {
        m_error = QStringLiteral("haproxy is not installed");
        return false;
    }
    m_proxyDir = std::make_unique<QTemporaryDir>();
    m_proxyPort = freePort();
    const QString config =
        proxyConfig(deployFile(QStringLiteral("haproxy-cluster.cfg")), QStringLiteral("bind :8080"),
                    QStringLiteral("bind 127.0.0.1:%1").arg(m_proxyPort));
    // Forgets the log file of an earlier nginx, which proxyLog would otherwise append. As with
    // nginx, -db keeps HAProxy in the foreground.
    m_proxyLogFile.clear();
    return startProxy(
        program,
        {QStringLiteral("-db"), QStringLiteral("-f"), m_proxyDir->path() + QStringLiteral("/haproxy.cfg")},
        config);
}

// Writes the configuration to the path in the last argument, runs the program and waits until it
// serves requests. The callers set m_proxyPort beforehand, since the readiness check uses it.
bool ClusterFixture::startProxy(const QString& program, const QStringList& args, const QString& config) {
    const QString path = args.last();
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(config.toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    // Flushes the buffered text to disk before the proxy reads it.
    f.close();
    m_proxyLog.clear();
    m_proxy = std::make_unique<QProcess>();
    QProcess* p = m_proxy.get();
    p->setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(p, &QProcess::readyRead, [this, p]() { m_proxyLog += p->readAll(); });
    p->start(program, args);
    if (!p->waitForStarted(kStartTimeoutMs)) {
        m_error = QStringLiteral("cannot run %1").arg(program);
        return false;
    }
    QDeadlineTimer deadline(kStartTimeoutMs);
    while (!deadline.hasExpired()) {
        if (p->state() == QProcess::NotRunning) {
            m_error = QStringLiteral("%1 exited: %2").arg(program, QString::fromUtf8(m_proxyLog));
            return false;
        }
        // An open port is not enough: /healthz must also come back with 200 through the proxy. The
        // short connection test comes first so that no request is spent on a port nobody listens
        // on yet.
        if (portAnswers(m_proxyPort) &&
            request(proxyUrl(), "GET", QStringLiteral("/healthz"), QString()).status == 200)
            return true;
        QTest::qWait(50);
    }
    m_error = QStringLiteral("%1 did not start: %2").arg(program, QString::fromUtf8(m_proxyLog));
    return false;
}

// Leaves m_proxyLog and the proxy's folder alone, so proxyLog still works after the stop, until
// the next start.
void ClusterFixture::stopProxy() {
    if (!m_proxy)
        return;
    m_proxy->kill();
    m_proxy->waitForFinished();
    m_proxy.reset();
}

QString ClusterFixture::proxyLog() const {
    QString log = QString::fromUtf8(m_proxyLog);
    if (!m_proxyLogFile.isEmpty()) {
        QFile f(m_proxyLogFile);
        if (f.open(QIODevice::ReadOnly))
            log += QString::fromUtf8(f.readAll());
    }
    return log;
}

QString ClusterFixture::proxyUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(m_proxyPort);
}

QString ClusterFixture::proxyWsUrl(const QString& board) const {
    return QStringLiteral("ws://127.0.0.1:%1/api/boards/ws/%2").arg(m_proxyPort).arg(board);
}

// Runs the control command and waits up to a minute for it. False covers an unset variable as well
// as a failed command, so a test that should skip has to check the variable itself.
bool ClusterFixture::databaseControl(const QString& command) {
    const QString ctl =
        QProcessEnvironment::systemEnvironment().value(QStringLiteral("QUILLORY_TEST_PG_CTL"));
    if (ctl.isEmpty())
        return false;
    QProcess p;
    p.start(ctl, {command});
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

HttpResult ClusterFixture::request(const QString& baseUrl, const QByteArray& method, const QString& path,
                                   const QString& token, const QByteArray& body) const {
    return ServerFixture::requestAt(baseUrl, method, path, token, body, {});
}

// Returns an empty id when the reply carries none, as after a refusal.
QString ClusterFixture::createBoard(const QString& baseUrl, const QString& token,
                                    const QString& title) const {
    const HttpResult r = request(baseUrl, "POST", QStringLiteral("/api/boards"), token,
                                 QJsonDocument(QJsonObject{{QStringLiteral("title"), title}}).toJson());
    return r.json.value(QStringLiteral("id")).toString();
}

// An empty set can mean an empty board or a failed request; *ok tells them apart and must not be
// null.
QSet<QString> ClusterFixture::elementIds(const QString& baseUrl, const QString& board, bool* ok) const {
    const HttpResult r = request(baseUrl, "GET", QStringLiteral("/api/boards/") + board, alice().token);
    QSet<QString> ids;
    *ok = r.status == 200;
    for (const QJsonValue& e : r.json.value(QStringLiteral("elements")).toArray())
        ids.insert(e.toObject().value(QStringLiteral("id")).toString());
    return ids;
}

// Reads the row directly from the database, so it works whatever state the nodes are in. The
// result is empty if there is no such row, the query fails or owner_node is NULL. The epoch is
// written only when a row is found, so give it a starting value.
QString ClusterFixture::ownerNode(const QString& board, qint64* epoch) const {
    QString owner;
    const QString name = m_connection + QStringLiteral("-read");
    {
        QSqlDatabase db = openPostgres(name, m_databaseUrl);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT owner_node, epoch FROM boards WHERE id = ?"));
        q.addBindValue(board);
        if (db.isOpen() && q.exec() && q.next()) {
            owner = q.value(0).toString();
            if (epoch)
                *epoch = q.value(1).toLongLong();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return owner;
}

// Revisions in ascending order, so a gap or a repeat shows up between neighbours. A failed query
// looks the same as a board without journal rows: an empty list.
QList<qint64> ClusterFixture::journalRevisions(const QString& board) const {
    QList<qint64> revisions;
    const QString name = m_connection + QStringLiteral("-read");
    {
        QSqlDatabase db = openPostgres(name, m_databaseUrl);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT revision FROM board_ops WHERE board_id = ? ORDER BY revision"));
        q.addBindValue(board);
        if (db.isOpen() && q.exec()) {
            while (q.next())
                revisions.append(q.value(0).toLongLong());
        }
    }
    QSqlDatabase::removeDatabase(name);
    return revisions;
}

// The address is a function, called afresh for each attempt, so a reconnect can go to another node
// than the one before.
ClusterPeer::ClusterPeer(const QString& name, std::function<QString()> url, const QString& token)
    : m_name(name), m_url(std::move(url)), m_token(token), m_reader(kMaxMessageBytes, WsRole::Client) {
    connect(&m_socket, &QTcpSocket::connected, this, [this]() {
        m_socket.write(wsUpgradeRequest(wsEndpoint(QUrl(m_target)), m_key, "Bearer " + m_token.toUtf8()));
    });
    connect(&m_socket, &QTcpSocket::readyRead, this, &ClusterPeer::onReadable);
    // A refused connection attempt never emits disconnected, but it does return to
    // UnconnectedState. Watching the state therefore brings failed attempts, drops and aborts
    // alike to onEnded.
    connect(&m_socket, &QTcpSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState)
            onEnded();
    });
}

ClusterPeer::~ClusterPeer() {
    // abort() reports the state change at once and so calls onEnded, while the members it uses
    // still exist. The flag has to be set first, or onEnded would schedule another attempt.
    m_closing = true;
    m_socket.abort();
}

// Waits for the list of connections to grow, not for m_open, so only a handshake completed after
// the call counts. Meant for a peer that is not connected: on an open one, open() returns without
// doing anything.
bool ClusterPeer::connectNow() {
    const int before = int(m_connections.size());
    open();
    return QTest::qWaitFor([&]() { return m_connections.size() > before; }, 10000);
}

void ClusterPeer::open() {
    // Also covers a retry timer that fires after connectNow has already begun an attempt: the
    // socket is busy, so the timer changes nothing.
    if (m_closing || m_socket.state() != QAbstractSocket::UnconnectedState)
        return;
    m_target = m_url();
    m_key = newWsKey();
    // Whatever belongs to one connection is reset here, so half a reply or half a frame from the
    // last one cannot mix with the new bytes. Batches, acknowledgements and sequence numbers live
    // on across connections.
    m_head.clear();
    m_reader.clear();
    m_open = false;
    m_closeStatus = 0;
    const WsEndpoint endpoint = wsEndpoint(QUrl(m_target));
    m_socket.connectToHost(endpoint.host, endpoint.port);
}

// Records how an open connection ended and schedules the next attempt. A status of 0 means no
// close frame came, which is noted as 1006, the WebSocket code for an abnormal end.
void ClusterPeer::onEnded() {
    // An attempt that never opened (refused, upgrade declined) records no close.
    if (m_open)
        m_closeCodes.append(m_closeStatus != 0 ? m_closeStatus : 1006);
    m_open = false;
    if (!m_closing)
        QTimer::singleShot(kReconnectMs, this, &ClusterPeer::open);
}

// WebSocket requires client frames to be masked with a fresh random key. The key is taken from the
// low byte up: 0x11223344 gives 44, 33, 22, 11.
void ClusterPeer::sendFrame(quint8 opcode, const QByteArray& payload) {
    const quint32 bits = QRandomGenerator::global()->generate();
    const std::array<quint8, 4> mask{quint8(bits), quint8(bits >> 8), quint8(bits >> 16), quint8(bits >> 24)};
    m_socket.write(encodeWsFrame(opcode, payload, mask));
}

// Collects the upgrade reply first, which may arrive in pieces, and after that feeds the bytes to
// the frame reader.
void ClusterPeer::onReadable() {
    QByteArray bytes = m_socket.readAll();
    if (!m_open) {
        m_head += bytes;
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        if (!wsUpgradeAccepted(m_head.left(end), m_key)) {
            m_socket.abort();
            return;
        }
        // The first frames may arrive in the same read as the reply. What follows the blank line
        // is kept and goes to the reader below.
        bytes = m_head.mid(end + 4);
        m_head.clear();
        m_open = true;
        // Must come before any message is handled, because onText notes the index of the latest
        // connection with each acknowledgement.
        m_connections.append(m_target);
        // Sends again what is still unacknowledged, in the original order. This covers batches
        // made while disconnected and those whose acknowledgement was lost; the latter reach the
        // service a second time with the same sequence number and ids.
        for (const PeerBatch& batch : m_batches) {
            if (m_pending.contains(batch.seq))
                sendBatchNow(batch);
        }
    }
    m_reader.append(bytes);
    // One read can hold several messages, so events are taken until the reader has none left.
    for (WsReader::Event event = m_reader.next(); event.kind != WsReader::Kind::None;
         event = m_reader.next()) {
        switch (event.kind) {
        case WsReader::Kind::Text:
            onText(QString::fromUtf8(event.payload));
            break;
        case WsReader::Kind::Ping:
            sendFrame(kWsOpPong, event.payload);
            break;
        case WsReader::Kind::Close:
            // The status is two bytes, high byte first: 0x03 0xE9 is 3 * 256 + 233 = 1001. A close
            // frame without a status counts as 1005.
            m_closeStatus =
                event.payload.size() >= 2 ? (quint8(event.payload[0]) << 8) | quint8(event.payload[1]) : 1005;
            sendFrame(kWsOpClose, event.payload.left(2));
            // Unlike abort(), this lets the close reply go out before the connection ends. onEnded
            // then records the status taken above.
            m_socket.disconnectFromHost();
            return;
        default:
            // Any other event ends the connection without a close handshake, and onEnded schedules
            // a new attempt.
            m_socket.abort();
            return;
        }
    }
}

void ClusterPeer::sendBatchNow(const PeerBatch& batch) {
    const QJsonObject msg{{QStringLiteral("type"), QStringLiteral("ops")},
                          {QStringLiteral("ops"), batch.ops},
                          {QStringLiteral("seq"), batch.seq}};
    sendFrame(kWsOpText, QJsonDocument(msg).toJson(QJsonDocument::Compact));
}

// Makes a batch of new stickies and returns its sequence number. For a peer named "a", batch 3
// with two elements has the ids "a-3-0" and "a-3-1" at x 30 and y 0 and 10. Peers on one board
// need different names, or their ids collide.
qint64 ClusterPeer::sendBatch(int elements) {
    PeerBatch batch;
    batch.seq = m_nextSeq++;
    for (int k = 0; k < elements; ++k) {
        const QString id = QStringLiteral("%1-%2-%3").arg(m_name).arg(batch.seq).arg(k);
        const QJsonObject el{{QStringLiteral("id"), id},
                             {QStringLiteral("type"), QStringLiteral("sticky")},
                             {QStringLiteral("x"), double(batch.seq * 10)},
                             {QStringLiteral("y"), double(k * 10)},
                             {QStringLiteral("w"), 100},
                             {QStringLiteral("h"), 80},
                             {QStringLiteral("color"), QStringLiteral("#22c55e")}};
        batch.ids.append(id);
        batch.ops.append(QJsonObject{{QStringLiteral("o"), QStringLiteral("u")},
                                     {QStringLiteral("id"), id},
                                     {QStringLiteral("el"), el},
                                     {QStringLiteral("v"), 1},
                                     {QStringLiteral("a"), m_name}});
    }
    // Recorded before sending, so a batch made while disconnected is not lost: onReadable sends it
    // after the next handshake.
    m_batches.append(batch);
    m_pending.append(batch.seq);
    if (m_open)
        sendBatchNow(batch);
    return batch.seq;
}

void ClusterPeer::close() {
    // Set first so that the coming end of the connection schedules no retry; open() also refuses
    // from here on.
    m_closing = true;
    if (m_open)
        sendFrame(kWsOpClose, wsClosePayload(1000));
    m_socket.disconnectFromHost();
}

// The ids of acknowledged batches only, to be set against elementIds or another peer's relayed
// ids. Batches still pending are left out, since their fate is unknown.
QSet<QString> ClusterPeer::acknowledgedIds() const {
    QSet<QString> ids;
    for (const PeerBatch& batch : m_batches) {
        if (m_acked.contains(batch.seq)) {
            for (const QString& id : batch.ids)
                ids.insert(id);
        }
    }
    return ids;
}

// Text that is not a JSON object gives an empty type and is ignored, as are other message types.
void ClusterPeer::onText(const QString& text) {
    const QJsonObject msg = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString type = msg.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("ack")) {
        const qint64 seq = msg.value(QStringLiteral("seq")).toInteger();
        m_pending.removeAll(seq);
        // A batch that was sent twice may be acknowledged twice. The first acknowledgement stands,
        // so its revision, time and connection are not overwritten.
        if (!m_acked.contains(seq)) {
            m_acked.insert(seq, msg.value(QStringLiteral("revision")).toInteger());
            m_ackTime.insert(seq, QDateTime::currentDateTimeUtc());
            m_ackConnection.insert(seq, int(m_connections.size()) - 1);
        }
    } else if (type == QLatin1String("ops")) {
        for (const QJsonValue& op : msg.value(QStringLiteral("ops")).toArray())
            m_relayed.insert(op.toObject().value(QStringLiteral("id")).toString());
    }
}
