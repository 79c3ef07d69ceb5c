// The service while its storage is busy or gone: each row names what storage does and what the
// service must still answer. Built for SQLite and again for PostgreSQL.
#include "storagechoice.h"

#include "support/livepeer.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>

#include <memory>

namespace {

QJsonObject upsert(const QString& id, qint64 v) {
    return {{"o", "u"},
            {"id", id},
            {"el", QJsonObject{{"id", id}, {"type", "sticky"}}},
            {"v", double(v)},
            {"a", "load"}};
}

// Holds SQLite's write lock from a connection of the test's own; commit() makes a change and lets
// go, as any other writer would.
class WriteLock {
public:
    explicit WriteLock(const QString& dataDir) {
        db = QSqlDatabase::addDatabase("QSQLITE", "write-lock");
        db.setDatabaseName(dataDir + "/quillory.db");
        held = db.open() && QSqlQuery(db).exec("BEGIN IMMEDIATE");
    }
    ~WriteLock() {
        if (held)
            QSqlQuery(db).exec("ROLLBACK");
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("write-lock");
    }
    bool isHeld() const { return held; }
    bool commit() {
        QSqlQuery q(db);
        const bool changed = q.exec(QString("INSERT INTO orgs (id, name, created_ms) VALUES ('%1', '%1', 0)")
                                        .arg(QString::number(++changes) + "-lock-org"));
        held = false;
        return changed && QSqlQuery(db).exec("COMMIT");
    }

private:
    QSqlDatabase db;
    bool held = false;
    static inline int changes = 0;
};

} // namespace

class TstStorageFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void signInWhileBoardsAreWritten_data();
    void signInWhileBoardsAreWritten();

private:
    bool onPostgres() const { return !server.databaseUrl().isEmpty(); }

    ServerFixture server;
};

void TstStorageFaults::initTestCase() {
    QUILLORY_CHOOSE_STORAGE(server);
    QVERIFY2(server.start(), qPrintable(server.lastError()));
}

void TstStorageFaults::signInWhileBoardsAreWritten_data() {
    QTest::addColumn<QString>("load");
    QTest::newRow("two participants, one sending acknowledged batches every 10 ms") << "live";
    QTest::newRow("SQLite: another connection commits while the sign-in waits for the write lock") << "lock";
}

void TstStorageFaults::signInWhileBoardsAreWritten() {
    QFETCH(QString, load);
    if (load == "live") {
        const QString id = server.createBoard(server.alice().token, "Live while signing in");
        LivePeer a, b;
        QVERIFY(a.open(server.wsUrl(id), server.alice().token));
        QVERIFY(b.open(server.wsUrl(id), server.bob().token));
        int seq = 0;
        QTimer sender;
        connect(&sender, &QTimer::timeout, [&] {
            ++seq;
            a.send({upsert(QString("e%1").arg(seq), seq)}, seq);
        });
        sender.start(10);
        QStringList failures;
        for (int i = 0; i < 20; ++i) {
            const HttpResult r =
                server.requestJson("POST", "/api/auth/native-login", QString(),
                                   {{"email", server.bob().email}, {"password", server.bob().password}});
            if (r.status != 200)
                failures << QString("%1: %2 %3").arg(i).arg(r.status).arg(QString::fromUtf8(r.body));
        }
        sender.stop();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        // The batches were being stored all along.
        QTRY_COMPARE(a.count("ack"), seq);
        QVERIFY(seq >= 20);
        return;
    }
    if (onPostgres())
        QSKIP("SQLite's write lock");
    WriteLock lock(server.dataDir());
    QVERIFY(lock.isHeld());
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(server.baseUrl() + "/api/auth/native-login"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> reply(nam.post(
        request,
        QJsonDocument(QJsonObject{{"email", server.bob().email}, {"password", server.bob().password}})
            .toJson(QJsonDocument::Compact)));
    // Long enough for the sign-in to read the account and hash, well within the busy timeout.
    QTest::qWait(1000);
    QVERIFY(lock.commit());
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 30000);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
}

QTEST_GUILESS_MAIN(TstStorageFaults)
#include "tst_storagefaults.moc"
