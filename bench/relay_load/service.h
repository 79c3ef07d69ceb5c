#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

// A quillory-server of its own: a temporary data folder, one organisation and account made with
// the service's command line, listening on a free loopback port. Stopped with SIGTERM on
// destruction.
class LocalServer {
public:
    ~LocalServer();
    // The database the service uses instead of SQLite in its temporary folder (before start()).
    void setDatabaseUrl(const QString& url) { databaseArgs = {QStringLiteral("--database-url"), url}; }
    bool start(const QString& binary, QString* error);

    QUrl baseUrl() const { return base; }
    qint64 pid() const { return process.processId(); }
    QString email() const { return QStringLiteral("bench@relay-load.invalid"); }
    QString password() const { return secret; }

private:
    bool runCli(const QStringList& args, const QByteArray& input, QString* error);

    QString binaryPath;
    QStringList databaseArgs;
    QTemporaryDir dir;
    QProcess process;
    QUrl base;
    QString secret;
};

// The REST calls the benchmark makes. A reply that is not a JSON object reads as empty.
QJsonObject requestJson(const QByteArray& method, const QUrl& url, const QByteArray& token,
                        const QJsonObject* body, int* status);
QByteArray signIn(const QUrl& base, const QString& email, const QString& password, QString* error);
QString createBoard(const QUrl& base, const QByteArray& token, const QString& title, QString* error);
// `path` under the base URL, keeping any path prefix the base has.
QUrl apiUrl(const QUrl& base, const QString& path);
// The live endpoint of a board: the base URL with ws(s) for http(s).
QUrl liveUrl(const QUrl& base, const QString& boardId);

// Restarts the kernel's peak-memory record (VmHWM) of a process of this user; false when refused.
bool resetPeakMemory(qint64 pid);
// Bytes process `pid` has caused to be written to storage (/proc/<pid>/io: write_bytes less
// cancelled_write_bytes); -1 when it cannot be read.
qint64 storageWriteBytes(qint64 pid);
// A line of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when it cannot be read.
qint64 procStatusKb(qint64 pid, const char* field);
