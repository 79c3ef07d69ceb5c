#include "server/database.h"

#include "server/config.h"
#include "server/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlError>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>

namespace {

// Connections are opened on more than one thread (sign-ins have their own).
std::atomic<int> g_connections{0};

// Each entry brings the schema from version (index) to version (index + 1). Types are chosen
// so that both engines read the same text: ids are random text, times are milliseconds since
// the epoch in BIGINT, flags are INTEGER 0/1, element arrays are JSON text.
const QVector<QStringList>& migrations() {
    static const QVector<QStringList> steps = {
        {
            QStringLiteral("CREATE TABLE orgs (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
                           "created_ms BIGINT NOT NULL)"),
            QStringLiteral("CREATE TABLE users (id TEXT PRIMARY KEY, "
                           "org_id TEXT NOT NULL REFERENCES orgs(id), email TEXT NOT NULL UNIQUE, "
                           "name TEXT NOT NULL, password_hash TEXT NOT NULL, "
                           "plan_label TEXT NOT NULL DEFAULT '', included INTEGER NOT NULL DEFAULT 0, "
                           "disabled INTEGER NOT NULL DEFAULT 0, created_ms BIGINT NOT NULL)"),
            QStringLiteral("CREATE TABLE tokens (hash TEXT PRIMARY KEY, "
                           "user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
                           "created_ms BIGINT NOT NULL, expires_ms BIGINT NOT NULL)"),
            QStringLiteral("CREATE INDEX tokens_user ON tokens(user_id)"),
            QStringLiteral("CREATE TABLE boards (id TEXT PRIMARY KEY, "
                           "org_id TEXT NOT NULL REFERENCES orgs(id), title TEXT NOT NULL, "
                           "elements TEXT NOT NULL, element_count INTEGER NOT NULL, "
                           "created_ms BIGINT NOT NULL, updated_ms BIGINT NOT NULL, "
                           "last_version_ms BIGINT NOT NULL DEFAULT 0, publish_token TEXT UNIQUE)"),
            QStringLiteral("CREATE INDEX boards_org ON boards(org_id, updated_ms)"),
            QStringLiteral("CREATE TABLE versions (id TEXT PRIMARY KEY, "
                           "board_id TEXT NOT NULL REFERENCES boards(id) ON DELETE CASCADE, "
                           "seq BIGINT NOT NULL, ts_ms BIGINT NOT NULL, elements TEXT NOT NULL, "
                           "element_count INTEGER NOT NULL)"),
            QStringLiteral("CREATE INDEX versions_board ON versions(board_id, seq)"),
        },
        {
            // Every stored change advances a board's revision; saves name the one they start from.
            QStringLiteral("ALTER TABLE boards ADD COLUMN revision BIGINT NOT NULL DEFAULT 0"),
            // The operation versions of the live copy last written, so that an operation resent
            // after a restart is ordered against what it was ordered against before.
            QStringLiteral("ALTER TABLE boards ADD COLUMN op_versions TEXT NOT NULL DEFAULT ''"),
            // Live batches, appended once each and folded into the board row later.
            QStringLiteral("CREATE TABLE board_ops (board_id TEXT NOT NULL REFERENCES boards(id) ON DELETE "
                           "CASCADE, revision BIGINT NOT NULL, ops TEXT NOT NULL, "
                           "PRIMARY KEY (board_id, revision))"),
        },
        {
            // A board's contents in a row of their own, so that its list entry (count, time of the
            // last change) is updated without writing the elements again; the journal is the
            // durable record of live edits and the contents are rewritten only now and then.
            QStringLiteral(
                "CREATE TABLE board_contents (board_id TEXT PRIMARY KEY REFERENCES boards(id) "
                "ON DELETE CASCADE, elements TEXT NOT NULL, op_versions TEXT NOT NULL DEFAULT '')"),
            QStringLiteral("INSERT INTO board_contents (board_id, elements, op_versions) "
                           "SELECT id, elements, op_versions FROM boards"),
            QStringLiteral("ALTER TABLE boards DROP COLUMN elements"),
            QStringLiteral("ALTER TABLE boards DROP COLUMN op_versions"),
        },
        {
            // Several nodes on one PostgreSQL: the node that owns a live board raises its epoch
            // when it takes the board over and names itself, so a former owner's writes are
            // refused and other nodes know where to pass the board's traffic.
            QStringLiteral("ALTER TABLE boards ADD COLUMN epoch BIGINT NOT NULL DEFAULT 0"),
            QStringLiteral("ALTER TABLE boards ADD COLUMN owner_node TEXT NOT NULL DEFAULT ''"),
            // Sign-in attempts within the limits' window, counted by every node alike.
            QStringLiteral("CREATE TABLE signin_attempts (key TEXT NOT NULL, at_ms BIGINT NOT NULL)"),
            QStringLiteral("CREATE INDEX signin_attempts_key ON signin_attempts(key, at_ms)"),
            // Each node's live connections per account, so the per-account cap holds across nodes.
            QStringLiteral("CREATE TABLE node_sockets (node TEXT NOT NULL, user_id TEXT NOT NULL, "
                           "sockets INTEGER NOT NULL, updated_ms BIGINT NOT NULL, "
                           "PRIMARY KEY (node, user_id))"),
        },
    };
    return steps;
}

// Passes `options` (libpq conninfo keywords) to the driver.
void setConnectOptions(QSqlDatabase& db, QStringList options) {
    // Names the connection in pg_stat_activity, so an operator can tell the nodes apart.
    options << QStringLiteral("application_name=quillory-server-%1").arg(QCoreApplication::applicationPid());
    db.setConnectOptions(options.join(QLatin1Char(';')));
}

// The connection options of a URL's query that pass through to libpq.
bool passesThrough(const QString& key) {
    static const QStringList keys = {QStringLiteral("sslmode"), QStringLiteral("connect_timeout"),
                                     QStringLiteral("target_session_attrs")};
    return keys.contains(key) || key.startsWith(QLatin1String("keepalives"));
}

// postgresql://user:password@host:port/name?options, where "host:port" may be a comma-separated
// list of hosts tried in turn (with target_session_attrs=read-write, the one that takes writes).
bool openPostgres(QSqlDatabase& db, const QString& url, QString* error) {
    static const QRegularExpression shape(
        QStringLiteral("^postgres(?:ql)?://(?:([^@/?#]*)@)?([^@/?#]+)/([^/?#]+)(?:\\?([^#]*))?$"));
    static const QRegularExpression hostPort(
        QStringLiteral("^(\\[[0-9A-Fa-f:.]+\\]|[^:\\[\\]]+)(?::(\\d{1,5}))?$"));
    const QRegularExpressionMatch parts = shape.match(url);
    if (!parts.hasMatch()) {
        *error = QStringLiteral("the database URL must look like postgresql://user:password@host:port/name");
        return false;
    }
    QStringList hosts;
    QStringList ports;
    for (const QString& entry : parts.captured(2).split(QLatin1Char(','))) {
        const QRegularExpressionMatch m = hostPort.match(entry);
        const int port = m.captured(2).isEmpty() ? 5432 : m.captured(2).toInt();
        if (!m.hasMatch() || port < 1 || port > 65535) {
            *error =
                QStringLiteral("the database URL names a host as \"%1\"; list hosts as host:port, separated "
                               "by commas")
                    .arg(entry);
            return false;
        }
        QString host = QUrl::fromPercentEncoding(m.captured(1).toUtf8());
        if (host.startsWith(QLatin1Char('[')))
            host = host.mid(1, host.size() - 2);
        hosts << host;
        ports << QString::number(port);
    }
    const QString userInfo = parts.captured(1);
    const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
    db.setUserName(QUrl::fromPercentEncoding(userInfo.left(colon).toUtf8()));
    if (colon >= 0)
        db.setPassword(QUrl::fromPercentEncoding(userInfo.mid(colon + 1).toUtf8()));
    db.setDatabaseName(QUrl::fromPercentEncoding(parts.captured(3).toUtf8()));
    QStringList options;
    if (hosts.size() == 1) {
        db.setHostName(hosts.first());
        db.setPort(ports.first().toInt());
    } else {
        // libpq takes lists for both; the driver's own port is a single number.
        options << QStringLiteral("host=") + hosts.join(QLatin1Char(','))
                << QStringLiteral("port=") + ports.join(QLatin1Char(','));
    }
    const QUrlQuery query(parts.captured(4));
    for (const auto& option : query.queryItems(QUrl::FullyDecoded)) {
        if (!passesThrough(option.first))
            continue;
        // The driver splits options at ';' and passes them on separated by spaces.
        if (option.second.contains(QLatin1Char(';')) || option.second.contains(QLatin1Char(' '))) {
            *error =
                QStringLiteral("the database URL's %1 has a value libpq does not take").arg(option.first);
            return false;
        }
        options << option.first + QLatin1Char('=') + option.second;
    }
    setConnectOptions(db, options);
    return true;
}

// libpq's keyword form, "host=a,b port=5432,5433 dbname=name user=u password=p …", with values
// that hold no spaces, quotes or ';'.
bool openPostgresKeywords(QSqlDatabase& db, const QString& conninfo, QString* error) {
    static const QRegularExpression pair(QStringLiteral("^[a-z_]+=[^'\\\\;]+$"));
    const QStringList options = conninfo.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& option : options) {
        if (!pair.match(option).hasMatch()) {
            // Not the entry itself: it may be a mistyped password.
            *error = QStringLiteral("the database settings must be key=value pairs separated by spaces, with "
                                    "values without spaces, quotes or ';'");
            return false;
        }
    }
    setConnectOptions(db, options);
    return true;
}

} // namespace

Database::~Database() {
    if (m_name.isEmpty())
        return;
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_name);
}

QString Database::sqlitePath(const QString& dataDir) {
    return QDir(dataDir).filePath(QStringLiteral("quillory.db"));
}

bool Database::open(const ServerConfig& cfg, QString* error) {
    m_name = QStringLiteral("quillory-%1").arg(++g_connections);
    const QString& url = cfg.databaseUrl;
    if (url.startsWith(QLatin1String("postgresql://")) || url.startsWith(QLatin1String("postgres://"))) {
        m_kind = Kind::Postgres;
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
        if (!openPostgres(m_db, url, error))
            return false;
    } else if (url.startsWith(QLatin1String("host=")) || url.startsWith(QLatin1String("dbname="))) {
        m_kind = Kind::Postgres;
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
        if (!openPostgresKeywords(m_db, url, error))
            return false;
    } else if (url.isEmpty() || url.startsWith(QLatin1String("sqlite:"))) {
        m_kind = Kind::Sqlite;
        QString path = url.mid(url.startsWith(QLatin1String("sqlite://")) ? 9 : 7);
        if (url.isEmpty()) {
            if (cfg.dataDir.isEmpty()) {
                *error = QStringLiteral("no data folder given (--data-dir)");
                return false;
            }
            if (!QDir().mkpath(cfg.dataDir)) {
                *error = QStringLiteral("cannot create the data folder %1").arg(cfg.dataDir);
                return false;
            }
            QFile::setPermissions(cfg.dataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            path = sqlitePath(cfg.dataDir);
        }
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        m_db.setDatabaseName(path);
        m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    } else {
        *error = QStringLiteral("unsupported database URL scheme (use postgresql://…, libpq's host=… "
                                "dbname=… or leave it empty)");
        return false;
    }
    if (!m_db.open()) {
        *error = QStringLiteral("cannot open the database: %1").arg(m_db.lastError().text());
        return false;
    }
    if (m_kind == Kind::Sqlite) {
        // WAL for concurrent readers, FULL so that a committed write survives a power cut,
        // and foreign keys, which SQLite leaves off unless asked.
        for (const char* pragma :
             {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
            QSqlQuery q(m_db);
            if (!q.exec(QString::fromLatin1(pragma))) {
                *error = QStringLiteral("cannot configure SQLite: %1").arg(q.lastError().text());
                return false;
            }
        }
    }
    return migrate(error);
}

bool Database::migrate(QString* error) {
    const auto& steps = migrations();
    const bool ok = transaction([&]() {
        // Several nodes may start at once against one PostgreSQL; one migrates, the others wait.
        if (m_kind == Kind::Postgres && !exec(QStringLiteral("SELECT pg_advisory_xact_lock(7270431)")))
            return false;
        if (!exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")))
            return false;
        QSqlQuery q = query(QStringLiteral("SELECT MAX(version) FROM schema_version"));
        if (!run(q))
            return false;
        const int current = q.next() ? q.value(0).toInt() : 0;
        if (current > steps.size()) {
            *error =
                QStringLiteral("the database schema (version %1) is newer than this program").arg(current);
            return false;
        }
        for (int v = current; v < steps.size(); ++v) {
            for (const QString& sql : steps.at(v)) {
                if (!exec(sql))
                    return false;
            }
            if (!exec(QStringLiteral("DELETE FROM schema_version")) ||
                !exec(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"), {v + 1}))
                return false;
            logLine(QStringLiteral("database schema migrated to version %1").arg(v + 1));
        }
        return true;
    });
    if (!ok && error->isEmpty())
        *error = QStringLiteral("cannot migrate the database schema");
    return ok;
}

bool Database::reconnectIfLost() {
    // Only PostgreSQL connections get lost (a server restart, an idle timeout on the way); never
    // in the middle of a transaction, whose earlier statements would be gone.
    if (m_kind != Kind::Postgres || m_inTransaction)
        return false;
    QSqlQuery probe(m_db);
    if (probe.exec(QStringLiteral("SELECT 1")))
        return false;
    m_db.close();
    if (!m_db.open()) {
        logLine(QStringLiteral("database: reconnecting failed: %1").arg(m_db.lastError().text()));
        return false;
    }
    logLine(QStringLiteral("database: reconnected"));
    return true;
}

QSqlQuery Database::query(const QString& sql, std::initializer_list<QVariant> values) {
    return query(sql, QVariantList(values));
}

QSqlQuery Database::query(const QString& sql, const QVariantList& values) {
    QSqlQuery q(m_db);
    if (!q.prepare(sql)) {
        if (reconnectIfLost()) {
            q = QSqlQuery(m_db);
            q.prepare(sql);
        }
        if (q.lastError().isValid())
            logLine(QStringLiteral("database: cannot prepare statement: %1").arg(q.lastError().text()));
    }
    // A null QString would be bound as SQL NULL; every text column here means "empty" instead.
    for (const QVariant& v : values) {
        const bool nullText = v.typeId() == QMetaType::QString && v.toString().isNull();
        q.addBindValue(nullText ? QVariant(QLatin1String("")) : v);
    }
    return q;
}

bool Database::run(QSqlQuery& q) {
    if (!q.exec()) {
        logLine(QStringLiteral("database: %1").arg(q.lastError().text()));
        return false;
    }
    if (q.isSelect()) {
        // Reads every row now and lets go of the statement. An SQLite statement left on a row
        // keeps its read transaction open, so the connection's next write is an upgrade from
        // read to write, which SQLite refuses at once ("database is locked", no busy wait) while
        // another connection writes or has written since.
        q.last();
        if (q.lastError().isValid()) {
            logLine(QStringLiteral("database: %1").arg(q.lastError().text()));
            return false;
        }
        q.seek(QSql::BeforeFirstRow);
    }
    return true;
}

bool Database::exec(const QString& sql, std::initializer_list<QVariant> values) {
    if (values.size() == 0) {
        // PostgreSQL cannot prepare schema statements; a statement without values needs no binding.
        QSqlQuery q(m_db);
        if (q.exec(sql))
            return true;
        logLine(QStringLiteral("database: %1").arg(q.lastError().text()));
        return false;
    }
    QSqlQuery q = query(sql, values);
    return run(q);
}

bool Database::begin() {
    if (m_kind != Kind::Sqlite)
        return m_db.transaction();
    // Takes the write lock at once, waiting for it under the busy timeout: a transaction that
    // read first could not write after another connection's commit (the journal writer has one).
    QSqlQuery q(m_db);
    return q.exec(QStringLiteral("BEGIN IMMEDIATE"));
}

bool Database::transaction(const std::function<bool()>& work) {
    if (!begin() && !(reconnectIfLost() && begin())) {
        logLine(QStringLiteral("database: cannot begin a transaction: %1").arg(m_db.lastError().text()));
        return false;
    }
    m_inTransaction = true;
    const bool worked = work();
    m_inTransaction = false;
    if (!worked) {
        m_db.rollback();
        return false;
    }
    if (!m_db.commit()) {
        logLine(QStringLiteral("database: commit failed: %1").arg(m_db.lastError().text()));
        m_db.rollback();
        return false;
    }
    return true;
}
