// A database written by an earlier build (boards holding their elements in the board row, live
// batches still in the journal as text) is brought up to date when the service starts, and reads
// back whole: the board's elements with its pending batches applied, its revision and its list entry.
#include "support/serverfixture.h"
#include "support/testdatabase.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Qt keeps connections in a registry under their name. Each use here opens the connection inside a
// block and calls removeDatabase after it, since the handle must be gone before the name is
// removed, and the same name is opened again later.
constexpr char kConnection[] = "earlier-build";

// The schema as the earlier build left it, at its version 2.
const char* const kEarlierSchema[] = {
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "INSERT INTO schema_version (version) VALUES (2)",
    "CREATE TABLE orgs (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, created_ms BIGINT NOT NULL)",
    "CREATE TABLE users (id TEXT PRIMARY KEY, org_id TEXT NOT NULL REFERENCES orgs(id), email TEXT NOT NULL "
    "UNIQUE, name TEXT NOT NULL, password_hash TEXT NOT NULL, plan_label TEXT NOT NULL DEFAULT '', included "
    "INTEGER NOT NULL DEFAULT 0, disabled INTEGER NOT NULL DEFAULT 0, created_ms BIGINT NOT NULL)",
    "CREATE TABLE tokens (hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE "
    "CASCADE, "
    "created_ms BIGINT NOT NULL, expires_ms BIGINT NOT NULL)",
    "CREATE INDEX tokens_user ON tokens(user_id)",
    "CREATE TABLE boards (id TEXT PRIMARY KEY, org_id TEXT NOT NULL REFERENCES orgs(id), title TEXT NOT "
    "NULL, "
    "elements TEXT NOT NULL, element_count INTEGER NOT NULL, created_ms BIGINT NOT NULL, updated_ms BIGINT "
    "NOT "
    "NULL, last_version_ms BIGINT NOT NULL DEFAULT 0, publish_token TEXT UNIQUE)",
    "CREATE INDEX boards_org ON boards(org_id, updated_ms)",
    "CREATE TABLE versions (id TEXT PRIMARY KEY, board_id TEXT NOT NULL REFERENCES boards(id) ON DELETE "
    "CASCADE, seq BIGINT NOT NULL, ts_ms BIGINT NOT NULL, elements TEXT NOT NULL, element_count INTEGER NOT "
    "NULL)",
    "CREATE INDEX versions_board ON versions(board_id, seq)",
    "ALTER TABLE boards ADD COLUMN revision BIGINT NOT NULL DEFAULT 0",
    "ALTER TABLE boards ADD COLUMN op_versions TEXT NOT NULL DEFAULT ''",
    "CREATE TABLE board_ops (board_id TEXT NOT NULL REFERENCES boards(id) ON DELETE CASCADE, revision BIGINT "
    "NOT NULL, ops TEXT NOT NULL, PRIMARY KEY (board_id, revision))",
    "INSERT INTO orgs (id, name, created_ms) VALUES ('earlier-org', 'Earlier', 1)",
    "INSERT INTO boards (id, org_id, title, elements, element_count, created_ms, updated_ms, revision) "
    "VALUES "
    "('earlier', 'earlier-org', 'Kept', '[{\"id\":\"a\",\"type\":\"sticky\",\"text\":\"stored\"}]', 1, 1, 1, "
    "3)",
    // One batch folded into the row already, one still pending.
    "INSERT INTO board_ops (board_id, revision, ops) VALUES ('earlier', 3, "
    "'[{\"o\":\"u\",\"id\":\"a\",\"el\":{\"id\":\"a\",\"type\":\"sticky\",\"text\":\"stored\"},\"v\":1,\"a\":"
    "\"x\"}]')",
    "INSERT INTO board_ops (board_id, revision, ops) VALUES ('earlier', 4, "
    "'[{\"o\":\"u\",\"id\":\"b\",\"el\":{\"id\":\"b\",\"type\":\"sticky\",\"text\":\"journal\"},\"v\":2,"
    "\"a\":\"x\"}]')",
};

// Executes one statement and logs it with the database's error when it fails. Setup wraps the
// result in QVERIFY; cleanup ignores it, so there a failure is only a warning.
bool run(QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
    return false;
}

} // namespace

// Builds the earlier database by hand, starts the real service on it and then looks at the outcome
// through HTTP requests. The build chooses between a SQLite file in a temporary directory and a
// PostgreSQL database created for the run. Direct connections are opened only for setup and
// cleanup, each closed and removed before the next.
class TstMigration : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void earlierDatabaseReadsBackWhole();

private:
    QSqlDatabase openDatabase(const QString& name);

    QTemporaryDir dir;
    QString databaseUrl;
    // PostgreSQL: the database made for this run, dropped afterwards.
    QString madeDatabase;
    ServerFixture server;
};

// On PostgreSQL the name replaces the path of the configured URL, and an empty name keeps the
// database that URL points to, which serves for creating and dropping others. On SQLite the name
// is the file's path.
QSqlDatabase TstMigration::openDatabase(const QString& name) {
#ifdef QUILLORY_TEST_ON_PG
    QUrl url(ServerFixture::postgresUrl());
    if (!name.isEmpty())
        url.setPath("/" + name);
    return openPostgres(kConnection, url.toString());
#else
    return openSqlite(kConnection, name);
#endif
}

void TstMigration::initTestCase() {
    QVERIFY(dir.isValid());
#ifdef QUILLORY_TEST_ON_PG
    if (ServerFixture::postgresUrl().isEmpty())
        QSKIP("QUILLORY_TEST_PG_URL is not set");
    {
        QSqlDatabase admin = openDatabase(QString());
        QVERIFY2(admin.isOpen(), qPrintable(admin.lastError().text()));
        // The process id keeps runs at the same time apart. Ids are reused, so a database left
        // under the same name is dropped before the new one is created.
        madeDatabase = QStringLiteral("quillory_migration_%1").arg(QCoreApplication::applicationPid());
        QVERIFY(run(admin, "DROP DATABASE IF EXISTS " + madeDatabase));
        QVERIFY(run(admin, "CREATE DATABASE " + madeDatabase));
        // Closed inside the block so that the handle is destroyed before removeDatabase below.
        admin.close();
    }
    QSqlDatabase::removeDatabase(kConnection);
    QUrl url(ServerFixture::postgresUrl());
    url.setPath("/" + madeDatabase);
    databaseUrl = url.toString();
    const QString name = madeDatabase;
#else
    const QString name = dir.filePath("earlier.db");
    // An absolute path brings its own leading slash, so three slashes follow the scheme.
    databaseUrl = "sqlite://" + name;
#endif
    {
        QSqlDatabase db = openDatabase(name);
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        // The order of the array matters: tables come before those that reference them, and the
        // board row names the revision column, which an ALTER TABLE adds first. QVERIFY leaves at
        // the first statement that fails.
        for (const char* sql : kEarlierSchema)
            QVERIFY(run(db, QString::fromLatin1(sql)));
        db.close();
    }
    QSqlDatabase::removeDatabase(kConnection);
    server.setDatabaseUrl(databaseUrl);
    // The service must start after the old schema is complete and the connection that wrote it is
    // closed, as starting is what brings the database up to date.
    QVERIFY2(server.start(), qPrintable(server.lastError()));
    // The board moves to the organisation of the fixture's accounts, so they can read it.
    {
        QSqlDatabase db = openDatabase(name);
        // Has to follow the start: the subselect looks up the fixture's account, and the earlier
        // data holds no users at all.
        QVERIFY(run(db, "UPDATE boards SET org_id = (SELECT org_id FROM users WHERE email = '" +
                            server.alice().email + "') WHERE id = 'earlier'"));
        db.close();
    }
    QSqlDatabase::removeDatabase(kConnection);
}

void TstMigration::cleanupTestCase() {
    // Stopped first, so that the service no longer uses the database when it is dropped.
    server.stop();
    // Empty on SQLite, where the temporary directory takes the file with it, and when the run was
    // skipped before a database was named.
    if (madeDatabase.isEmpty())
        return;
    {
        QSqlDatabase admin = openDatabase(QString());
        // FORCE makes PostgreSQL end sessions still connected to the database, which would
        // otherwise make the drop fail.
        run(admin, "DROP DATABASE IF EXISTS " + madeDatabase + " WITH (FORCE)");
        admin.close();
    }
    QSqlDatabase::removeDatabase(kConnection);
}

void TstMigration::earlierDatabaseReadsBackWhole() {
    const HttpResult board = server.request("GET", "/api/boards/earlier", server.alice().token);
    QCOMPARE(board.status, 200);
    QCOMPARE(board.json.value("title").toString(), QStringLiteral("Kept"));
    // The row was stored at revision 3 and the pending batch carries 4, so 4 shows that the batch
    // was applied.
    QCOMPARE(board.json.value("revision").toInteger(), 4);
    const QJsonArray elements = board.json.value("elements").toArray();
    // Element a comes from the board row and b from the batch at revision 4. The batch at revision
    // 3 only repeats a, so it must not add a third.
    QCOMPARE(elements.size(), 2);
    QCOMPARE(elements.at(0).toObject().value("text").toString(), QStringLiteral("stored"));
    QCOMPARE(elements.at(1).toObject().value("text").toString(), QStringLiteral("journal"));
    // The pending batch's version came along: the same operation sent again changes nothing.
    QCOMPARE(board.json.value("live_seq").toInteger(), 2);

    const HttpResult list = server.request("GET", "/api/boards", server.alice().token);
    QCOMPARE(list.status, 200);
    bool listed = false;
    // Searches by id, since the organisation's list may hold other boards too.
    for (const QJsonValue& row : list.json.value("boards").toArray())
        listed = listed || row.toObject().value("id").toString() == QStringLiteral("earlier");
    QVERIFY(listed);

    // A save on top of it is stored as usual, and the pending batch stays part of the board.
    QVERIFY(server.saveBoard(server.alice().token, "earlier", "Kept",
                             elements + QJsonObject{{"id", "c"}, {"type", "sticky"}}));
    // After a restart the board has to come back from storage, and the service also starts once on
    // a database already brought up to date.
    QVERIFY(server.restart());
    const HttpResult after = server.request("GET", "/api/boards/earlier", server.alice().token);
    // Two elements from the migration and c from the save.
    QCOMPARE(after.json.value("elements").toArray().size(), 3);
    // The save must have moved the revision past 4; by how much is left open.
    QVERIFY(after.json.value("revision").toInteger() > 4);
}

QTEST_GUILESS_MAIN(TstMigration)
#include "tst_migration.moc"
