// The live upgrade check against real storage on its own thread, in process, so that a token can
// be ended at a chosen moment: after storage was read, before the answer reached the relay.
#include "server/accounts.h"
#include "server/api.h"
#include "server/boards.h"
#include "server/config.h"
#include "server/credentials.h"
#include "server/database.h"
#include "server/databaseworker.h"
#include "server/journalwriter.h"
#include "server/live/livehub.h"
#include "server/metrics.h"
#include "server/ratelimit.h"
#include "server/signins.h"
#include "sync/boardhistory.h"

#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>

// Runs the check on the test's own thread while storage is read on a worker, so the answer can
// only arrive once this thread returns to its event loop. That leaves a window in which the read
// is done but the callback has not run, and a token can be ended inside it. The objects are built
// once in initTestCase and shared by the test functions.
class TstLiveCheck : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void upgradeChecked_data();
    void upgradeChecked();
    void endedTokensKeptBounded();
    void cleanupTestCase();

private:
    QString signedIn(const QString& org, const QString& email);

    QTemporaryDir dir;
    ServerConfig cfg;
    Metrics metrics;
    BoardHistories histories;
    // Declared ahead of accounts and boards, which are built on it: members are destroyed in
    // reverse order, so the database outlives both.
    std::unique_ptr<Database> db;
    std::unique_ptr<Accounts> accounts;
    std::unique_ptr<Boards> boards;
    std::unique_ptr<JournalWriter> journal;
    std::unique_ptr<LiveHub> hub;
    QThreadPool pages;
    std::unique_ptr<SignIns> signIns;
    std::unique_ptr<DatabaseWorker> reads;
    std::unique_ptr<Api> api;
    SignInLimits limits{1000, 1000, 60000};
    QString board;
    QString otherBoard;
};

void TstLiveCheck::initTestCase() {
    QVERIFY(initCredentials());
    cfg.dataDir = dir.filePath(QStringLiteral("data"));
    db = std::make_unique<Database>();
    QString error;
    QVERIFY2(db->open(cfg, &error), qPrintable(error));
    accounts = std::make_unique<Accounts>(*db, cfg);
    boards = std::make_unique<Boards>(*db, cfg, metrics);
    journal = std::make_unique<JournalWriter>(cfg);
    // The hub comes before signIns, reads and api, because each of them is handed its pointer.
    hub = std::make_unique<LiveHub>(*boards, *journal, histories, metrics, cfg.maxMessageBytes);
    signIns = std::make_unique<SignIns>(cfg, hub.get());
    reads = std::make_unique<DatabaseWorker>(cfg, hub.get(), QStringLiteral("storage"));
    api = std::make_unique<Api>(cfg, *boards, histories, metrics,
                                Api::Workers{Offload(hub.get(), pages), *signIns, *reads, *journal});
    // Lets the api ask the hub about a token that storage still reported as good. The key is the
    // token's hash, the same form upgradeChecked passes to endToken.
    api->onEndedLately([this](const QString& hash) { return hub->endedLately(hash); });

    const QString mine = signedIn(QStringLiteral("one"), QStringLiteral("owner@one.invalid"));
    const QString theirs = signedIn(QStringLiteral("two"), QStringLiteral("owner@two.invalid"));
    // The lines below dereference the authenticated user without a test, so a failed sign-in has
    // to stop here.
    QVERIFY(!mine.isEmpty() && !theirs.isEmpty());
    board =
        boards->create(accounts->authenticate(mine).user->orgId, QStringLiteral("Mine")).value_or(QString());
    otherBoard = boards->create(accounts->authenticate(theirs).user->orgId, QStringLiteral("Theirs"))
                     .value_or(QString());
    QVERIFY(!board.isEmpty() && !otherBoard.isEmpty());
}

void TstLiveCheck::cleanupTestCase() {
    // Taken down against the order of construction: api refers to the workers, and they were given
    // the hub.
    api.reset();
    reads.reset();
    signIns.reset();
    // Pool work was offloaded with the hub's pointer, so it has to finish before the hub goes.
    pages.waitForDone();
    hub.reset();
    journal.reset();
}

// Returns an empty string when the organisation or the user can't be added; the error text is
// dropped.
QString TstLiveCheck::signedIn(const QString& org, const QString& email) {
    QString error;
    if (!accounts->addOrg(org, &error) ||
        !accounts->addUser(UserRecord{{}, {}, org, email, {}, {}, false, false}, QStringLiteral("secret"),
                           &error))
        return QString();
    QString token;
    accounts->signIn(email, QStringLiteral("secret"), QStringLiteral("127.0.0.1"), limits, &token);
    return token;
}

void TstLiveCheck::upgradeChecked_data() {
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("ownBoard");
    // Whether the token is signed out after storage was read, before the answer arrives.
    QTest::addColumn<bool>("endedMeanwhile");
    QTest::addColumn<int>("status");
    QTest::newRow("own board") << "fresh" << true << false << 101;
    QTest::newRow("another organisation's board") << "fresh" << false << false << 404;
    QTest::newRow("unknown token") << "unknown" << true << false << 401;
    // Same input as the first row; only the timing differs, so a 401 here comes from the ending
    // alone.
    QTest::newRow("token ended while its check was in flight") << "fresh" << true << true << 401;
}

void TstLiveCheck::upgradeChecked() {
    QFETCH(QString, which);
    QFETCH(bool, ownBoard);
    QFETCH(bool, endedMeanwhile);
    QFETCH(int, status);
    // A random token that no account holds, kept for the "unknown" row; signing in replaces it for
    // "fresh".
    QString token = randomToken(32);
    if (which == QLatin1String("fresh")) {
        accounts->signIn(QStringLiteral("owner@one.invalid"), QStringLiteral("secret"),
                         QStringLiteral("127.0.0.1"), limits, &token);
    }
    bool answered = false;
    int answer = 0;
    std::optional<LiveParticipant> who;
    api->checkUpgrade(QStringLiteral("/api/boards/ws/") + (ownBoard ? board : otherBoard),
                      "Bearer " + token.toUtf8(),
                      [&](std::optional<LiveParticipant> participant, const HttpReply& refusal) {
                          answered = true;
                          who = participant;
                          answer = participant ? 101 : refusal.status;
                      });
    // Reads run in order: once a later one ran, the check's read is done, its answer not yet
    // delivered (this thread has not returned to its event loop).
    QSemaphore readDone;
    reads->run(
        [&readDone](Accounts*, Boards*) {
            readDone.release();
            return true;
        },
        [](bool) {});
    // Blocks without running the event loop. A QTest wait here would deliver the answer and close
    // the window.
    readDone.acquire();
    QVERIFY(!answered);
    if (endedMeanwhile) {
        // Revoking changes storage, which the check has already read; the hub's record is what can
        // still turn the answer into a refusal.
        QVERIFY(accounts->revoke(token));
        hub->endToken(tokenHash(token));
    }
    // Runs the event loop, which lets the waiting answer through.
    QTRY_VERIFY(answered);
    QCOMPARE(answer, status);
    if (who) {
        QCOMPARE(who->boardId, board);
        QCOMPARE(who->tokenHash, tokenHash(token));
    }
}

void TstLiveCheck::endedTokensKeptBounded() {
    // The record of ended tokens is capped; the oldest go first.
    for (int i = 0; i <= 10000; ++i)
        hub->endToken(QStringLiteral("ended-%1").arg(i));
    QVERIFY(!hub->endedLately(QStringLiteral("ended-0")));
    QVERIFY(hub->endedLately(QStringLiteral("ended-1")));
    QVERIFY(hub->endedLately(QStringLiteral("ended-10000")));
    QVERIFY(!hub->endedLately(QStringLiteral("never-ended")));
}

QTEST_GUILESS_MAIN(TstLiveCheck)
#include "tst_livecheck.moc"
