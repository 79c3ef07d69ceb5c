/*
 * Measures how many bytes go to storage while two clients flood one prefilled board.
 * measureStorage() starts a service of its own, on PostgreSQL with a database made for the run,
 * fills a board, reads the write counters, runs the flood and reads them again; the difference is
 * the result. A failed step returns false and leaves `out` untouched. Unreadable counters do not
 * stop a run, they only make its byte figure -1.
 */
#include "bench/relay_load/storagecost.h"

#include "bench/relay_load/eventwait.h"
#include "bench/relay_load/loadrun.h"
#include "bench/relay_load/messageformat.h"
#include "bench/relay_load/service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <optional>

namespace {

constexpr char kAdminConnection[] = "relay-load-admin";

// The PostgreSQL server the admin URL names: a database per run, and the write counters of the
// server's processes.
class PostgresAdmin {
public:
    // The drop needs the connection, so it comes before the close. FORCE ends sessions still using
    // the database. The inner block lets go of `db` before removeDatabase(), which expects no
    // handle in use.
    ~PostgresAdmin() {
        if (!database.isEmpty())
            exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(database));
        {
            QSqlDatabase db = QSqlDatabase::database(QLatin1String(kAdminConnection), false);
            db.close();
        }
        QSqlDatabase::removeDatabase(QLatin1String(kAdminConnection));
    }

    // Opens the admin connection and makes an empty database; its URL goes to `url`.
    bool open(const QString& adminUrl, QString* url, QString* error) {
        const QUrl u(adminUrl);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QLatin1String(kAdminConnection));
        db.setHostName(u.host());
        db.setPort(u.port(5432));
        db.setUserName(u.userName(QUrl::FullyDecoded));
        db.setPassword(u.password(QUrl::FullyDecoded));
        db.setDatabaseName(u.path(QUrl::FullyDecoded).mid(1));
        if (!db.open()) {
            *error = QStringLiteral("cannot open %1: %2")
                         .arg(u.toString(QUrl::RemovePassword), db.lastError().text());
            return false;
        }
        // Process id and counter keep names apart between processes and between runs of one
        // process: relay_load_4242_1, then relay_load_4242_2.
        static int runs = 0;
        const QString name =
            QStringLiteral("relay_load_%1_%2").arg(QCoreApplication::applicationPid()).arg(++runs);
        if (!exec(QStringLiteral("CREATE DATABASE %1").arg(name))) {
            *error = QStringLiteral("cannot create a database for the run");
            return false;
        }
        // Set only once CREATE DATABASE has succeeded, so the destructor drops nothing this object
        // did not make.
        database = name;
        QUrl made = u;
        made.setPath(QLatin1Char('/') + name);
        *url = made.toString();
        // The backend serving this connection is a child of the postmaster, which also starts the
        // server's other processes. If the query fails, `postmaster` stays -1 and writtenBytes()
        // reports -1.
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("SELECT pg_backend_pid()")) && q.next())
            postmaster = parentOf(q.value(0).toLongLong());
        return true;
    }

    // Writes every dirty buffer, so that what a run changed is counted within it.
    bool checkpoint() { return exec(QStringLiteral("CHECKPOINT")); }

    // Bytes the server's processes have caused to be written; -1 when they cannot be read.
    qint64 writtenBytes() const {
        if (postmaster <= 0)
            return -1;
        // Sums the postmaster and its direct children, listed anew on each call because backends
        // come and go. A process whose counters cannot be read adds 0 instead of spoiling the sum.
        qint64 total = 0;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString& entry : entries) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number || (pid != postmaster && parentOf(pid) != postmaster))
                continue;
            total += std::max<qint64>(0, storageWriteBytes(pid));
        }
        return total;
    }

private:
    static qint64 parentOf(qint64 pid) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("PPid:"))
                return line.mid(5).trimmed().toLongLong();
        }
        return -1;
    }

    bool exec(const QString& sql) {
        QSqlQuery q(QSqlDatabase::database(QLatin1String(kAdminConnection), false));
        return q.exec(sql);
    }

    QString database;
    qint64 postmaster = -1;
};

QJsonArray prefilled(int elements) {
    QJsonArray board;
    // These ids cannot collide with those of QuilloryFormat::ops(), which start with "bench".
    for (int i = 0; i < elements; ++i)
        board.append(strokeElement(QStringLiteral("pre-%1").arg(i), i));
    return board;
}

} // namespace

bool measureStorage(const QString& binary, const QString& engine, int elements, const StoragePlan& plan,
                    StorageRun* out, QString* error) {
    // Declared before `server` and so destroyed after it: the service is stopped before its
    // database is dropped.
    std::optional<PostgresAdmin> postgres;
    LocalServer server;
    if (engine == QStringLiteral("PostgreSQL")) {
        QString url;
        postgres.emplace();
        if (!postgres->open(plan.postgresAdminUrl, &url, error))
            return false;
        server.setDatabaseUrl(url);
    }
    if (!server.start(binary, error))
        return false;
    const QUrl base = server.baseUrl();
    const QByteArray token = signIn(base, server.email(), server.password(), error);
    if (token.isEmpty())
        return false;
    const QString id = createBoard(base, token, QStringLiteral("Storage cost"), error);
    if (id.isEmpty())
        return false;
    const QJsonObject body{{QStringLiteral("title"), QStringLiteral("Storage cost")},
                           {QStringLiteral("elements"), prefilled(elements)}};
    int status = 0;
    requestJson("PUT", apiUrl(base, QStringLiteral("/api/boards/") + id), token, &body, &status);
    if (status != 200) {
        *error = QStringLiteral("filling the board failed (HTTP %1)").arg(status);
        return false;
    }
    // What the service still writes during this pause falls before the first reading and is not
    // charged to the flood.
    pause(1500);

    // For SQLite the service's own counter is the whole answer. For PostgreSQL the checkpoint
    // precedes the reading, so pages left dirty by filling the board belong to the baseline. If
    // either part is unreadable the sum is -1.
    const auto written = [&]() -> qint64 {
        const qint64 service = storageWriteBytes(server.pid());
        if (!postgres)
            return service;
        postgres->checkpoint();
        const qint64 database = postgres->writtenBytes();
        return service < 0 || database < 0 ? -1 : service + database;
    };
    const qint64 before = written();
    LoadModel flood = plan.flood;
    flood.boards = 1;
    flood.clientsPerBoard = 2;
    LoadRun run;
    if (!runLoad(base, token, server.pid(), flood, 1, &run, error, {id}))
        return false;
    // The list entry written after the last participant left is part of the cost.
    pause(2000);
    const qint64 after = written();

    out->engine = engine;
    out->elements = elements;
    // Counts acknowledged batches, not sent ones: 3000 in 30 s are 100 per second.
    out->batchesPerSecond = double(run.total.acks) / flood.durationS;
    out->operationBytes = run.total.sentOpsBytes;
    out->writtenBytes = before < 0 || after < 0 ? -1 : after - before;
    return true;
}
