/*
 * Runs a private service process for the benchmark, makes the REST calls to it and reads what the
 * kernel records about a process. LocalServer::start() first creates the organisation and account
 * through short command-line runs, then launches the service on the same data folder and learns
 * its port from the log. With the base URL known, signIn() gives the token that createBoard()
 * takes. The HTTP helpers block until the request has ended.
 */
#include "bench/relay_load/service.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <csignal>

LocalServer::~LocalServer() {
    // processId() is 0 when nothing runs, and kill() with pid 0 would signal the benchmark's own
    // process group.
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process.processId()), SIGTERM);
    // Ten seconds for an orderly stop, then SIGKILL. The process should be over before `dir` is
    // destroyed, which removes the data folder it writes to.
    if (!process.waitForFinished(10000))
        process.kill();
    process.waitForFinished(2000);
}

// Runs one command to its end, with `input` and then end of file on its standard input. The data
// folder and database arguments are the ones start() gives the service, so both work on the same
// data. A crash, a non-zero exit code or more than 60 s count as failure.
bool LocalServer::runCli(const QStringList& args, const QByteArray& input, QString* error) {
    QProcess cli;
    cli.start(binaryPath, args + QStringList{QStringLiteral("--data-dir"), dir.path()} + databaseArgs);
    cli.write(input);
    cli.closeWriteChannel();
    if (!cli.waitForFinished(60000) || cli.exitStatus() != QProcess::NormalExit || cli.exitCode() != 0) {
        *error =
            QStringLiteral("%1 failed: %2")
                .arg(args.join(QLatin1Char(' ')), QString::fromUtf8(cli.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

bool LocalServer::start(const QString& binary, QString* error) {
    binaryPath = binary;
    if (!dir.isValid()) {
        *error = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    // A fresh random password per run; nothing fixed is ever accepted.
    secret = QString::number(QRandomGenerator::system()->generate64(), 36) +
             QString::number(QRandomGenerator::system()->generate64(), 36);
    // The organisation comes first because the account names it. The password goes in through
    // standard input, which keeps it off the command line.
    if (!runCli({QStringLiteral("org"), QStringLiteral("add"), QStringLiteral("Relay load")}, QByteArray(),
                error) ||
        !runCli({QStringLiteral("user"), QStringLiteral("add"), QStringLiteral("--org"),
                 QStringLiteral("Relay load"), QStringLiteral("--email"), email(), QStringLiteral("--name"),
                 QStringLiteral("Load"), QStringLiteral("--plan"), QStringLiteral("Bench")},
                secret.toUtf8() + '\n', error))
        return false;

    // Limits meant for people, not for a benchmark that is one account on one address. Builds
    // that do not know a setting ignore its variable.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUILLORY_LIVE_SOCKETS_PER_ACCOUNT"), QStringLiteral("100000"));
    env.insert(QStringLiteral("QUILLORY_LOGIN_ATTEMPTS_PER_ADDRESS"), QStringLiteral("1000000"));
    env.insert(QStringLiteral("QUILLORY_LOGIN_ATTEMPTS_PER_ACCOUNT"), QStringLiteral("1000000"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    // Port 0 lets the system choose a free port, so runs cannot clash over one; the number is then
    // known only from the log.
    const QStringList serve{
        QStringLiteral("serve"),    QStringLiteral("--data-dir"), dir.path(),
        QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),  QStringLiteral("--port"),
        QStringLiteral("0")};
    process.start(binaryPath, serve + databaseArgs);
    if (!process.waitForStarted(10000)) {
        *error = QStringLiteral("cannot start %1").arg(binaryPath);
        return false;
    }
    // waitForReadyRead() watches the current read channel, by default standard output, which goes
    // to the null device here.
    process.setReadChannel(QProcess::StandardError);
    // The service logs the port it got: "… listening on 127.0.0.1:PORT …".
    static const QRegularExpression listening(QStringLiteral("listening on [^ ]*:(\\d+)"));
    QByteArray log;
    // At most 300 waits of 100 ms, so about 30 s. A process that has ended stops the loop early,
    // and the log collected so far becomes the error text.
    for (int waited = 0; waited < 300; ++waited) {
        process.waitForReadyRead(100);
        log += process.readAllStandardError();
        const QRegularExpressionMatch m = listening.match(QString::fromUtf8(log));
        if (m.hasMatch()) {
            base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m.captured(1)));
            // Later log lines are not needed; keep the pipe from filling up.
            QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                             [this] { process.readAllStandardError(); });
            return true;
        }
        if (process.state() == QProcess::NotRunning)
            break;
    }
    *error = QStringLiteral("the service did not start: %1").arg(QString::fromUtf8(log).trimmed());
    return false;
}

// Makes a request synchronous: a local event loop runs until the reply has finished, and other
// events of this thread are handled meanwhile. The transfer timeout ends a stalled request and
// with it the loop. `status` is 0 when no HTTP answer came.
QJsonObject requestJson(const QByteArray& method, const QUrl& url, const QByteArray& token,
                        const QJsonObject* body, int* status) {
    QNetworkAccessManager nam;
    QNetworkRequest request(url);
    request.setTransferTimeout(30000);
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token);
    QByteArray payload;
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        payload = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }
    QNetworkReply* reply = nam.sendCustomRequest(request, method, payload);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return out;
}

QByteArray signIn(const QUrl& base, const QString& email, const QString& password, QString* error) {
    const QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
    int status = 0;
    const QJsonObject reply = requestJson("POST", apiUrl(base, QStringLiteral("/api/auth/native-login")),
                                          QByteArray(), &body, &status);
    const QByteArray token = reply.value(QStringLiteral("token")).toString().toUtf8();
    // The missing token is what marks a failure; the HTTP status only goes into the message.
    if (token.isEmpty())
        *error = QStringLiteral("sign-in failed (HTTP %1)").arg(status);
    return token;
}

QString createBoard(const QUrl& base, const QByteArray& token, const QString& title, QString* error) {
    const QJsonObject body{{QStringLiteral("title"), title}};
    int status = 0;
    const QJsonObject reply =
        requestJson("POST", apiUrl(base, QStringLiteral("/api/boards")), token, &body, &status);
    const QString id = reply.value(QStringLiteral("id")).toString();
    if (id.isEmpty())
        *error = QStringLiteral("creating a board failed (HTTP %1)").arg(status);
    return id;
}

QUrl apiUrl(const QUrl& base, const QString& path) {
    QUrl url = base;
    QString prefix = base.path();
    // A base path of /app/ gives /app/api/boards and a bare / gives /api/boards, without a doubled
    // slash.
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    url.setPath(prefix + path);
    return url;
}

QUrl liveUrl(const QUrl& base, const QString& boardId) {
    QUrl url = apiUrl(base, QStringLiteral("/api/boards/ws/") + boardId);
    url.setScheme(base.scheme() == QStringLiteral("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    return url;
}

qint64 procStatusKb(qint64 pid, const char* field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return -1;
    // The colon makes the field name match in full. Of "VmRSS: 5120 kB" the number 5120 is
    // returned.
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool resetPeakMemory(qint64 pid) {
    QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return pid > 0 && refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

qint64 storageWriteBytes(qint64 pid) {
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (pid <= 0 || !io.open(QIODevice::ReadOnly))
        return -1;
    // Starting at -1 tells a missing write_bytes line from a true 0, while a missing cancelled
    // line subtracts nothing. 8192 written and 4096 cancelled give 4096.
    qint64 written = -1, cancelled = 0;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("write_bytes:"))
            written = line.mid(12).trimmed().toLongLong();
        else if (line.startsWith("cancelled_write_bytes:"))
            cancelled = line.mid(22).trimmed().toLongLong();
    }
    return written < 0 ? -1 : written - cancelled;
}
