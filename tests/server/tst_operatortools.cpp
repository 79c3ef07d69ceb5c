// The operator's commands against real installations: "backup" copies a running SQLite service's
// database while boards are being written, and the copy serves the same boards; "migrate" copies
// an SQLite installation (boards, versions, pending journal rows, accounts, sign-ins) into an
// empty PostgreSQL database, which then serves it, and refuses a database that holds anything.
#include "support/serverfixture.h"
#include "support/testdatabase.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

namespace {

// Bounds each command run by runServer() and the write loop of the backup test, so that a hung
// service binary fails the test after a minute instead of blocking the run.
constexpr int kCommandTimeoutMs = 60000;
// dump() reads just these tables, so data in a table that is not listed here is not compared after
// a migration. Each name also becomes the prefix of its dumped rows, which the migration test
// filters on.
const char* const kTables[] = {"orgs",           "users",    "tokens",   "boards",
                               "board_contents", "versions", "board_ops"};

// The code stays -1 unless the process exited by itself in time. The refusal tests accept any code
// but 0, so they also look for the reason in the output.
struct Command {
    int code = -1;
    QString output;
};

// Runs the service binary; the database URL, which carries a password, goes by the environment.
Command runServer(const QStringList& args, const QString& databaseUrl = QString()) {
    QProcess p;
    // setProcessEnvironment() replaces the whole environment, so this starts from the test's own
    // and adds to it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!databaseUrl.isEmpty())
        env.insert(QStringLiteral("QUILLORY_DATABASE_URL"), databaseUrl);
    p.setProcessEnvironment(env);
    // Merged so that a message is found whether the binary writes it to standard output or to
    // standard error.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(ServerFixture::serverBinary(), args);
    Command c;
    // After a timeout, a crash or a failed start the code keeps its -1, and the output holds
    // whatever had arrived by then. The QProcess destructor kills a process that is still running.
    if (p.waitForFinished(kCommandTimeoutMs) && p.exitStatus() == QProcess::NormalExit)
        c.code = p.exitCode();
    c.output = QString::fromUtf8(p.readAll());
    return c;
}

// Ids count up from the prefix: stickies("m", 3) gives m0, m1 and m2, so a later call with a
// larger count keeps the earlier elements and adds to them.
QJsonArray stickies(const QString& prefix, int count) {
    QJsonArray elements;
    for (int i = 0; i < count; ++i)
        elements.append(
            QJsonObject{{"id", prefix + QString::number(i)}, {"type", "sticky"}, {"text", prefix}});
    return elements;
}

// Every row of every table, ordered, as text; journal operations decompressed where SQLite keeps
// them compressed, so the two engines' copies compare equal.
QStringList dump(QSqlDatabase& db) {
    QStringList rows;
    for (const char* table : kTables) {
        QSqlQuery q(db);
        // SELECT * takes the columns in each schema's own order, so the rows of both engines match
        // only while their tables declare the columns alike.
        if (!q.exec(QStringLiteral("SELECT * FROM %1").arg(QLatin1String(table)))) {
            // A failed query becomes a row of its own, so the comparison shows the cause. It has a
            // colon after the table name instead of a bar, which keeps it out of the counts the
            // migration test makes with "versions|" and the like.
            rows << QStringLiteral("%1: %2").arg(QLatin1String(table), q.lastError().text());
            continue;
        }
        while (q.next()) {
            QStringList fields;
            for (int i = 0; i < q.record().count(); ++i) {
                const QVariant v = q.value(i);
                // NULL is spelled out because toString() would turn it into the same empty text as
                // an empty string. A byte array is taken to be qCompress() output.
                fields << (v.isNull() ? QStringLiteral("NULL")
                           : v.typeId() == QMetaType::QByteArray
                               ? QString::fromUtf8(qUncompress(v.toByteArray()))
                               : v.toString());
            }
            rows << QLatin1String(table) + QLatin1Char('|') + fields.join(QLatin1Char('|'));
        }
    }
    // Sorted here: the two engines collate text differently.
    rows.sort();
    return rows;
}

} // namespace

// Keeps no state between tests: each one builds its own installation or folder, so each can be run
// alone.
class TstOperatorTools : public QObject {
    Q_OBJECT
private slots:
    void backupUnderWritesServesTheSameBoards();
    void backupRefuses_data();
    void backupRefuses();
    void migrateCopiesEverythingAndRefusesAgain();
};

void TstOperatorTools::backupUnderWritesServesTheSameBoards() {
    ServerFixture server;
    QVERIFY2(server.start(), qPrintable(server.lastError()));
    const QString token = server.alice().token;
    // Board id to its number of stickies, 1 to 5. The map is sorted by id, so firstKey() and
    // first() name the same board each time round the loop below.
    QMap<QString, int> before;
    for (int i = 0; i < 5; ++i) {
        const QString id = server.createBoard(token, QStringLiteral("Before %1").arg(i));
        QVERIFY(server.saveBoard(token, id, QStringLiteral("Before %1").arg(i), stickies("b", i + 1)));
        before.insert(id, i + 1);
    }

    QTemporaryDir out;
    // Only the folder exists at this point; the backup command refuses a target file that is
    // already there.
    const QString file = out.filePath("copy.db");
    QProcess backup;
    backup.start(ServerFixture::serverBinary(), {"backup", file, "--data-dir", server.dataDir()});
    QVERIFY(backup.waitForStarted());
    // Boards are created and written until the copy is done, and on one board that is in the copy.
    QStringList during;
    QElapsedTimer timer;
    timer.start();
    // The body runs at least once, so there is a write after the start of the backup even if the
    // copy is quick. waitForFinished(0) lets QProcess notice the exit without blocking, and the
    // timer ends the loop if the command hangs, which the state check after it reports.
    do {
        const QString id = server.createBoard(token, QStringLiteral("During"));
        QVERIFY(!id.isEmpty());
        QVERIFY(server.saveBoard(token, id, QStringLiteral("During"), stickies("d", 3)));
        // Rewritten with the same number of stickies, so the count expected below holds whichever
        // of the two contents the copy caught.
        QVERIFY(server.saveBoard(token, before.firstKey(), QStringLiteral("Rewritten"),
                                 stickies("b", before.first())));
        during << id;
    } while (backup.state() != QProcess::NotRunning && !backup.waitForFinished(0) &&
             timer.elapsed() < kCommandTimeoutMs);
    QCOMPARE(backup.state(), QProcess::NotRunning);
    QCOMPARE(backup.exitCode(), 0);
    // The copy holds accounts and sign-ins, so no one but the owner may have access to it.
    const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
    QVERIFY((QFileInfo(file).permissions() & others) == 0);

    // The copy replaces the installation's database, and the service serves it.
    QVERIFY(server.stop());
    const QString db = server.dataDir() + QStringLiteral("/quillory.db");
    // QFile::copy() does not overwrite, so the old database has to go first. Its write-ahead log
    // goes too, since SQLite could otherwise apply the old log to the copied file.
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(db + QLatin1String(suffix));
    QVERIFY(QFile::copy(file, db));
    QVERIFY(server.restart());
    const HttpResult list = server.request("GET", "/api/boards", token);
    QCOMPARE(list.status, 200);
    QStringList listed;
    for (const QJsonValue& row : list.json.value("boards").toArray())
        listed << row.toObject().value("id").toString();
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        QVERIFY2(listed.contains(it.key()), qPrintable(it.key()));
        const HttpResult board = server.request("GET", "/api/boards/" + it.key(), token);
        QCOMPARE(board.status, 200);
        QCOMPARE(board.json.value("elements").toArray().size(), it.value());
    }
    // A board written during the copy is in it whole or not at all.
    for (const QString& id : listed) {
        if (before.contains(id))
            continue;
        QVERIFY2(during.contains(id), qPrintable(id));
        const HttpResult board = server.request("GET", "/api/boards/" + id, token);
        QCOMPARE(board.status, 200);
        // Creating and saving are two requests. A copy taken between them has the board with 0
        // elements, one taken after them has all 3; 1 or 2 would mean a torn write.
        const int count = static_cast<int>(board.json.value("elements").toArray().size());
        QVERIFY2(count == 0 || count == 3, qPrintable(QString::number(count)));
    }
}

void TstOperatorTools::backupRefuses_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("onPostgres");
    QTest::addColumn<QString>("says");
    QTest::newRow("a file that exists") << "exists.db" << false << "exists";
    QTest::newRow("no file named") << "" << false << "usage";
    QTest::newRow("a PostgreSQL installation") << "pg.db" << true << "pg_dump";
}

void TstOperatorTools::backupRefuses() {
    QFETCH(QString, target);
    QFETCH(bool, onPostgres);
    QFETCH(QString, says);
    if (onPostgres && ServerFixture::postgresUrl().isEmpty())
        QSKIP("QUILLORY_TEST_PG_URL is not set");
    // Serves both as the data folder and as the place of the target. The file exists.db is made
    // for each row, but only the first row names it as the target.
    QTemporaryDir dir;
    QFile existing(dir.filePath("exists.db"));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("kept");
    existing.close();
    QStringList args{"backup"};
    // For the row without a file the argument is left out altogether, not passed as empty text.
    if (!target.isEmpty())
        args << dir.filePath(target);
    args << "--data-dir" << dir.path();
    const Command c = runServer(args, onPostgres ? ServerFixture::postgresUrl() : QString());
    QVERIFY2(c.code != 0, qPrintable(c.output));
    QVERIFY2(c.output.contains(says), qPrintable(c.output));
    // A refusal must not leave a file behind; this matters for the PostgreSQL row, the one that
    // names pg.db.
    QVERIFY(!QFile::exists(dir.filePath("pg.db")));
    QVERIFY(existing.open(QIODevice::ReadOnly));
    QCOMPARE(existing.readAll(), QByteArray("kept"));
}

void TstOperatorTools::migrateCopiesEverythingAndRefusesAgain() {
    if (ServerFixture::postgresUrl().isEmpty())
        QSKIP("QUILLORY_TEST_PG_URL is not set");
    ServerFixture sqlite;
    sqlite.setServeArgs({"--version-quiet-seconds", "0"});
    QVERIFY2(sqlite.start(), qPrintable(sqlite.lastError()));
    const QString token = sqlite.alice().token;
    const QString board = sqlite.createBoard(token, QStringLiteral("Moved"));
    // Each save replaces the content with one more sticky, so the board ends with m0, m1 and m2,
    // and the saves give the versions table its rows.
    for (int i = 1; i <= 3; ++i)
        QVERIFY(sqlite.saveBoard(token, board, QStringLiteral("Moved"), stickies("m", i)));
    // A second account in another organisation, so that the copy is compared for more than one
    // tenant.
    QVERIFY(!sqlite.createBoard(sqlite.carol().token, QStringLiteral("Other organisation's")).isEmpty());
    QVERIFY(sqlite.stop());

    // Live batches not yet folded into the board, one compressed as SQLite writes them now and
    // one as text as earlier builds did.
    const QString dbPath = sqlite.dataDir() + QStringLiteral("/quillory.db");
    {
        // The handle and its queries live in a block of their own because removeDatabase() needs
        // them gone; otherwise Qt warns that the connection is still in use. The other connections
        // in this test follow the same pattern.
        QSqlDatabase db = openSqlite("migrate-source", dbPath);
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QVERIFY(q.exec("SELECT revision FROM boards WHERE id = '" + board + "'") && q.next());
        // The journal rows must continue from the board's stored revision: with 3 stored, the two
        // rows get 4 and 5.
        const qint64 revision = q.value(0).toLongLong();
        const QString op =
            R"([{"o":"u","id":"%1","el":{"id":"%1","type":"sticky","text":"journal"},"v":%2,"a":"x"}])";
        QVERIFY(q.prepare("INSERT INTO board_ops (board_id, revision, ops) VALUES (?, ?, ?)"));
        q.addBindValue(board);
        q.addBindValue(revision + 1);
        // Bound as a byte array, this is stored as a blob, while the second row is bound as a
        // string and stored as text. dump() tells them apart by that type.
        q.addBindValue(qCompress(op.arg("j1").arg(1).toUtf8(), 1));
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        q.addBindValue(board);
        q.addBindValue(revision + 2);
        q.addBindValue(op.arg("j2").arg(2));
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase("migrate-source");

    // A database of its own on the test cluster.
    const QString name = QStringLiteral("quillory_migrate_%1").arg(QCoreApplication::applicationPid());
    {
        QSqlDatabase admin = openPostgres("migrate-admin", ServerFixture::postgresUrl());
        QVERIFY2(admin.isOpen(), qPrintable(admin.lastError().text()));
        QSqlQuery q(admin);
        QVERIFY(q.exec("DROP DATABASE IF EXISTS " + name));
        QVERIFY(q.exec("CREATE DATABASE " + name));
        admin.close();
    }
    QSqlDatabase::removeDatabase("migrate-admin");
    QUrl url(ServerFixture::postgresUrl());
    // Only the database name changes; host, user and password stay those of the test URL.
    url.setPath("/" + name);
    const QString target = url.toString();

    const Command first = runServer({"migrate", "--from-data-dir", sqlite.dataDir()}, target);
    QVERIFY2(first.code == 0, qPrintable(first.output));

    QStringList source;
    QStringList copied;
    {
        QSqlDatabase from = openSqlite("migrate-from", dbPath);
        QSqlDatabase to = openPostgres("migrate-to", target);
        QVERIFY2(to.isOpen(), qPrintable(to.lastError().text()));
        source = dump(from);
        copied = dump(to);
        from.close();
        to.close();
    }
    QSqlDatabase::removeDatabase("migrate-from");
    QSqlDatabase::removeDatabase("migrate-to");
    // Two empty dumps would be equal as well, so this makes sure there was something to copy.
    for (const char* table : {"versions|", "board_ops|", "board_contents|", "tokens|"})
        QVERIFY2(source.filter(QLatin1String(table)).size() >= 2, table);
    QCOMPARE(copied, source);

    // Refused once the database holds anything, and left as it was.
    const Command again = runServer({"migrate", "--from-data-dir", sqlite.dataDir()}, target);
    QVERIFY2(again.code != 0 && again.output.contains("not empty"), qPrintable(again.output));

    // The service on PostgreSQL knows the old sign-in and the board with its pending batches.
    ServerFixture postgres;
    postgres.setDatabaseUrl(target);
    QVERIFY2(postgres.start(), qPrintable(postgres.lastError()));
    const HttpResult moved = postgres.request("GET", "/api/boards/" + board, token);
    QCOMPARE(moved.status, 200);
    const QJsonArray elements = moved.json.value("elements").toArray();
    // Three saved stickies plus j1 and j2 make 5. The last is j2, the batch stored as text, so
    // both journal formats were applied and in revision order.
    QCOMPARE(elements.size(), 5);
    QCOMPARE(elements.at(4).toObject().value("text").toString(), QStringLiteral("journal"));
    QVERIFY(postgres.stop());
    {
        QSqlDatabase admin = openPostgres("migrate-admin", ServerFixture::postgresUrl());
        // FORCE ends sessions that are still connected, which would otherwise block the drop. The
        // result is not checked, as this only tidies up.
        QSqlQuery(admin).exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
        admin.close();
    }
    QSqlDatabase::removeDatabase("migrate-admin");
}

QTEST_GUILESS_MAIN(TstOperatorTools)
#include "tst_operatortools.moc"
