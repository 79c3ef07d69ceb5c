/*
 * Carries out two one-shot operator commands: copying a SQLite database to a file, and moving its
 * rows into PostgreSQL. Each checks its arguments, then the configuration, then the databases, and
 * stops at the first failure with a message on standard error. Exit code 2 means the command or
 * configuration does not fit, 1 that the work could not be done, 0 success. The migration goes
 * table by table through copyTable(), which passes each value through portable().
 */
#include "server/operatortools.h"

#include "server/config.h"
#include "server/database.h"

#include <QFileInfo>
#include <QSqlRecord>

#include <cstdio>
#include <sys/stat.h>

namespace {

// Tables in an order in which every row's references are copied before it.
const char* const kTables[] = {"orgs",           "users",    "tokens",   "boards",
                               "board_contents", "versions", "board_ops"};

void fail(const QString& text) {
    std::fputs(qPrintable(QStringLiteral("quillory-server: ") + text + QLatin1Char('\n')), stderr);
}

// Results go to standard output and failures to standard error, so a script can tell them apart.
void say(const QString& text) {
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// SQLite keeps journal operations compressed and PostgreSQL as text; see journalValue().
// A NULL goes over as an invalid variant: Database::query() would bind a null text as ''.
QVariant portable(const QString& table, const QString& column, const QVariant& value) {
    if (value.isNull())
        return QVariant();
    // Only this one column differs between the two stores. The type check lets a value that is
    // already text pass unchanged.
    if (table == QLatin1String("board_ops") && column == QLatin1String("ops") &&
        value.typeId() == QMetaType::QByteArray)
        return QString::fromUtf8(qUncompress(value.toByteArray()));
    return value;
}

// Copies every row of `table`; false at the first failed statement, which makes the caller's
// transactions fail too. `copied` is the full count only when this returns true.
bool copyTable(Database& from, Database& to, const QString& table, qint64* copied) {
    QSqlQuery rows = from.query(QStringLiteral("SELECT * FROM %1").arg(table));
    if (!Database::run(rows))
        return false;
    const QSqlRecord record = rows.record();
    QStringList columns;
    QStringList marks;
    for (int i = 0; i < record.count(); ++i) {
        columns << record.fieldName(i);
        marks << QStringLiteral("?");
    }
    // The columns are named as the source reports them, so the two databases may order them
    // differently but must share the names. Columns a and b of table t give "INSERT INTO t (a,b)
    // VALUES (?,?)". The table name is put in as text because a placeholder can stand only for a
    // value.
    const QString insert = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                               .arg(table, columns.join(QLatin1Char(',')), marks.join(QLatin1Char(',')));
    *copied = 0;
    while (rows.next()) {
        QVariantList values;
        for (int i = 0; i < columns.size(); ++i)
            values << portable(table, columns.at(i), rows.value(i));
        QSqlQuery q = to.query(insert, values);
        if (!Database::run(q))
            return false;
        ++*copied;
    }
    return true;
}

} // namespace

int backupCommand(QStringList args) {
    // A first argument starting with "--" is an option, which means the file name was left out.
    if (args.isEmpty() || args.first().startsWith(QLatin1String("--"))) {
        fail(QStringLiteral("usage: quillory-server backup FILE [options]"));
        return 2;
    }
    // Taking the file name out leaves only options for loadConfig().
    const QString target = QFileInfo(args.takeFirst()).absoluteFilePath();
    ServerConfig cfg;
    QString error;
    if (!loadConfig(cfg, args, &error)) {
        fail(error);
        return 2;
    }
    // Checked before the database is opened, so an earlier backup is never written over.
    if (QFileInfo::exists(target)) {
        fail(QStringLiteral("%1 exists; a backup is written to a new file").arg(target));
        return 1;
    }
    Database db;
    if (!db.open(cfg, &error)) {
        fail(error);
        return 1;
    }
    if (db.kind() != Database::Kind::Sqlite) {
        fail(QStringLiteral("backup copies SQLite installations; for PostgreSQL use pg_dump"));
        return 2;
    }
    // VACUUM INTO reads in one transaction, so the copy is the database at one moment however the
    // service writes meanwhile. The copy holds password hashes and tokens: only the owner reads it.
    const mode_t previous = ::umask(077);
    // The file is created within this call, so the mask must be in force around it: a mode of 0644
    // comes out as 0600. The result is kept first so that the old mask returns on failure as well.
    const bool ok = db.exec(QStringLiteral("VACUUM INTO ?"), {target});
    ::umask(previous);
    if (!ok) {
        fail(QStringLiteral("cannot write the backup %1").arg(target));
        return 1;
    }
    say(QStringLiteral("Wrote the backup %1.").arg(target));
    return 0;
}

int migrateCommand(QStringList args) {
    // The option needs a value behind it; as the last argument it counts as missing.
    const int at = args.indexOf(QStringLiteral("--from-data-dir"));
    if (at < 0 || at + 1 >= args.size()) {
        fail(QStringLiteral("usage: quillory-server migrate --from-data-dir DIR --database-url URL"));
        return 2;
    }
    ServerConfig source;
    source.dataDir = args.at(at + 1);
    // Removes the option and its value, since the rest goes to loadConfig() for the target.
    // "--from-data-dir D --database-url U" leaves "--database-url U".
    args.remove(at, 2);
    ServerConfig cfg;
    QString error;
    if (!loadConfig(cfg, args, &error)) {
        fail(error);
        return 2;
    }
    if (!cfg.databaseUrl.startsWith(QLatin1String("postgresql://")) &&
        !cfg.databaseUrl.startsWith(QLatin1String("postgres://"))) {
        fail(QStringLiteral("migrate needs a PostgreSQL database (--database-url postgresql://…)"));
        return 2;
    }
    // A wrong directory ends the command here, before either database is opened.
    if (!QFileInfo::exists(Database::sqlitePath(source.dataDir))) {
        fail(QStringLiteral("no database in %1").arg(source.dataDir));
        return 1;
    }
    Database from;
    Database to;
    if (!from.open(source, &error) || !to.open(cfg, &error)) {
        fail(error);
        return 1;
    }
    // All the tables are checked before the first row is copied, so rows in the last one also stop
    // the migration with nothing written.
    for (const char* table : kTables) {
        QSqlQuery q = to.query(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table)));
        if (!Database::run(q) || !q.next()) {
            fail(QStringLiteral("cannot read the PostgreSQL database"));
            return 1;
        }
        if (q.value(0).toLongLong() > 0) {
            fail(QStringLiteral("the PostgreSQL database is not empty (table %1 has rows); migrate only "
                                "into a new database")
                     .arg(QLatin1String(table)));
            return 1;
        }
    }
    QStringList counts;
    // One transaction on each side: the source is read at one moment and the target gets all of it
    // or nothing.
    const bool ok = from.transaction([&]() {
        // The target's transaction runs inside the source's, and its result becomes the outer
        // one's, so `ok` is true only if both succeeded.
        return to.transaction([&]() {
            for (const char* table : kTables) {
                qint64 copied = 0;
                if (!copyTable(from, to, QLatin1String(table), &copied))
                    return false;
                // Gives parts such as "3 orgs" and "12 users", joined below into "Copied 3 orgs,
                // 12 users, …".
                counts << QStringLiteral("%1 %2").arg(copied).arg(QLatin1String(table));
            }
            return true;
        });
    });
    if (!ok) {
        fail(QStringLiteral("the copy failed; the PostgreSQL database was left as it was"));
        return 1;
    }
    say(QStringLiteral("Copied %1.").arg(counts.join(QStringLiteral(", "))));
    return 0;
}
