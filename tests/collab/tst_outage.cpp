// Windows against a service that is stopped and started again while people work: nothing
// crashes, nothing is lost, and every state the window shows stays true.

#include "livewindows.h"

#include "app/apptest.h"
#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"
#include "canvas/picture.h"
#include "net/desktop.h"
#include "net/servicewatch.h"
#include "net/session.h"
#include "net/sessionevents.h"
#include "net/wsclient.h"
#include "support/serverfixture.h"

#include <QAbstractSocket>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QtTest>

#include <memory>

namespace {

const QString kLive = QStringLiteral("\u25CF Live");

QJsonObject sticky(const QString& id, double x) {
    return QJsonObject{{"id", id}, {"type", "sticky"}, {"x", x},    {"y", 40},
                       {"w", 200}, {"h", 150},         {"text", id}};
}

QStringList sortedIds(const QJsonArray& list) {
    QStringList ids;
    for (const QJsonValue& v : list)
        ids << v.toObject().value("id").toString();
    ids.sort();
    return ids;
}

QStringList listedIds(const MainWindow& w) {
    QStringList ids;
    for (int i = 0; i < w.boardList->count(); ++i)
        ids << w.boardList->item(i)->data(Qt::UserRole).toString();
    return ids;
}

// A picture as large as the window ever sends: noise, so that PNG cannot shrink it.
QImage noisePicture(bool alpha) {
    QImage image(kPictureMaxPixels, kPictureMaxPixels, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    QRandomGenerator rng(alpha ? 7 : 11);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = rng.generate() | (alpha ? 0 : 0xff000000u);
    }
    return image;
}

void dropConnection(MainWindow& w) {
    if (auto* socket = w.ws->findChild<QAbstractSocket*>())
        socket->abort();
}

} // namespace

class TstOutage : public LiveWindowsTest {
    Q_OBJECT

    QJsonArray storedElements(const QString& id) {
        return server.request("GET", "/api/boards/" + id, server.alice().token)
            .json.value("elements")
            .toArray();
    }

    QString boardWith(const QString& title, const QJsonArray& elements) {
        const QString id = server.createBoard(server.alice().token, title);
        server.saveBoard(server.alice().token, id, title, elements);
        return id;
    }

    void openLiveAs(MainWindow& w, const TestAccount& who, const QString& id) {
        openAs(w, who, id);
        QCOMPARE(w.boardId, id);
        QTRY_VERIFY(w.presenceLabel->text().startsWith(QStringLiteral("\u25CF")));
    }

private slots:
    void initTestCase() { startService(); }
    void init() { forgetRememberedWindow(); }
    void cleanup() {
        Desktop::restartHook = nullptr;
        restoreService();
    }

    // A board opened the moment the service is back, while the live connection of the board
    // before is being re-established underneath the request.
    void openingABoardRightAfterARestart() {
        const QString a = boardWith("A", {sticky("a1", 0)});
        const QString b = boardWith("B", {sticky("b1", 0)});
        MainWindow w;
        openLiveAs(w, server.alice(), a);
        QVERIFY(server.stop());
        w.canvas->addElements({sticky("offline", 300)});
        QVERIFY(w.statusLabel->text() != QStringLiteral("Saved"));
        QTRY_COMPARE(w.presenceLabel->text(), QStringLiteral("\u25CB Offline \u2014 reconnecting"));
        QVERIFY2(server.restart(), qPrintable(server.lastError()));
        w.refresh(b);
        QCOMPARE(w.boardId, b);
        QTRY_COMPARE(w.presenceLabel->text(), kLive);
        QTRY_VERIFY(!w.hasUnsavedChanges());
        QCOMPARE(sortedIds(storedElements(a)), QStringList({"a1", "offline"}));
    }

    // A refresh that fails keeps the list it had, marked as not current, and the list refreshes
    // by itself once the service answers again.
    void boardListOutlivesAnOutage() {
        boardWith("Listed", {});
        MainWindow w;
        const QStringList before = listedIds(w);
        QVERIFY(!before.isEmpty());
        QVERIFY(!w.boardListStale);
        QVERIFY(server.stop());
        w.refresh(QString());
        QCOMPARE(listedIds(w), before);
        QVERIFY(w.boardListStale);
        QVERIFY(!w.boardList->item(0)->toolTip().isEmpty());

        QVERIFY2(server.restart(), qPrintable(server.lastError()));
        const QString added = server.createBoard(server.alice().token, "Made meanwhile");
        QTRY_VERIFY(listedIds(w).contains(added));
        QVERIFY(!w.boardListStale);
        QVERIFY(w.boardList->item(0)->toolTip().isEmpty());
    }

    // Pictures as large as the window makes them: the other participant sees them and the
    // window says "Saved" as soon as the service has stored them.
    void largestPicturesAreSavedPromptly_data() {
        QTest::addColumn<bool>("alpha");
        QTest::addColumn<bool>("offline");
        QTest::newRow("opaque") << false << false;
        QTest::newRow("with transparency") << true << false;
        QTest::newRow("inserted offline, sent together on return") << true << true;
    }
    void largestPicturesAreSavedPromptly() {
        QFETCH(bool, alpha);
        QFETCH(bool, offline);
        const QString id = boardWith("Pictures", {});
        MainWindow w1, w2;
        openLiveAs(w1, server.alice(), id);
        openLiveAs(w2, server.bob(), id);
        if (offline)
            QVERIFY(server.stop());
        const QImage picture = noisePicture(alpha);
        w1.canvas->addElements({pictureElement(picture, QPointF(0, 0))});
        w1.canvas->addElements({pictureElement(picture, QPointF(400, 0))});
        if (offline)
            QVERIFY2(server.restart(), qPrintable(server.lastError()));
        QTRY_COMPARE_WITH_TIMEOUT(w2.canvas->elementList.size(), 2, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(storedElements(id).size(), 2, 20000);
        QTRY_COMPARE(w1.statusLabel->text(), QStringLiteral("Saved"));
        QCOMPARE(w1.presenceLabel->text(), QStringLiteral("\u25CF 2 editing"));
        QCOMPARE(storedElements(id), w2.canvas->elementList);
        for (const QJsonValue& el : w2.canvas->elementList)
            QCOMPARE(el.toObject().value("w").toDouble(), kPictureDisplaySize);
    }

    // A service back after a longer outage is rejoined within moments of its answering, not
    // after a back-off grown during the outage.
    void rejoinsSoonAfterALongOutage() {
        const QString id = boardWith("Rejoin", {});
        MainWindow w;
        openLiveAs(w, server.alice(), id);
        QVERIFY(server.stop());
        QTRY_COMPARE(w.presenceLabel->text(), QStringLiteral("\u25CB Offline \u2014 reconnecting"));
        // Long enough for a back-off that doubles from a second to wait several seconds more.
        QTest::qWait(8500);
        QVERIFY2(server.restart(), qPrintable(server.lastError()));
        QTRY_COMPARE_WITH_TIMEOUT(w.presenceLabel->text(), kLive, 3500);
    }

    // "Sign out" with unsaved changes asks first. Keeping the window changes nothing; going on
    // revokes the token, keeps the changes for the account's next sign-in, and only then starts
    // the new copy.
    void signOutAsksFirst_data() {
        QTest::addColumn<bool>("goOn");
        QTest::newRow("keep working") << false;
        QTest::newRow("sign out") << true;
    }
    void signOutAsksFirst() {
        QFETCH(bool, goOn);
        const QString id = boardWith("Signing out", {});
        const QString token = server.signIn(server.bob().email, server.bob().password);
        Session::token = token;
        auto w = std::make_unique<MainWindow>();
        w->show();
        w->refresh(id);
        QTRY_COMPARE(w->presenceLabel->text(), kLive);
        QVERIFY(server.stop());
        w->canvas->addElements({sticky("unsaved", 0)});
        QVERIFY(w->hasUnsavedChanges());
        // Held offline while the service is back, so that the change is still unsaved when asked.
        w->serviceWatch->stop();
        QVERIFY2(server.restart(), qPrintable(server.lastError()));

        int answered = 0;
        int restarts = 0;
        int answeredAtRestart = -1;
        Desktop::restartHook = [&] {
            ++restarts;
            answeredAtRestart = answered;
        };
        QTimer* answering = answerMessageBoxes(goOn ? QMessageBox::Yes : QMessageBox::No, &answered, this);
        QAction* signOut = nullptr;
        for (QAction* action : w->findChildren<QAction*>()) {
            if (action->text() == QStringLiteral("Sign out"))
                signOut = action;
        }
        QVERIFY(signOut);
        signOut->trigger();
        delete answering;
        QCOMPARE(answered, 1);
        if (!goOn) {
            QCOMPARE(restarts, 0);
            QCOMPARE(Session::token, token);
            QCOMPARE(server.request("GET", QStringLiteral("/api/me"), token).status, 200);
            QCOMPARE(w->boardId, id);
            w->serviceWatch->start(0);
            QTRY_VERIFY(!w->hasUnsavedChanges());
            QCOMPARE(sortedIds(storedElements(id)), QStringList({"unsaved"}));
            return;
        }
        QCOMPARE(restarts, 1);
        QCOMPARE(answeredAtRestart, 1);
        QVERIFY(Session::token.isEmpty());
        QCOMPARE(server.request("GET", QStringLiteral("/api/me"), token).status, 401);
        w.reset();
        QVERIFY(storedElements(id).isEmpty());

        // The next sign-in of the same account sends what was kept.
        Session::token = server.signIn(server.bob().email, server.bob().password);
        MainWindow next;
        QTRY_COMPARE(sortedIds(storedElements(id)), QStringList({"unsaved"}));
        Session::token = server.alice().token;
    }

    // The service's storage goes away (PostgreSQL stopped) and comes back: the service answers 503,
    // and the window keeps the token and its board list, says so, and carries on by itself.
    void storageOutageKeepsTheSession() {
        const QString url = ServerFixture::postgresUrl();
        const QString control = qEnvironmentVariable("QUILLORY_TEST_PG_CTL");
        if (url.isEmpty() || control.isEmpty())
            QSKIP("needs a PostgreSQL cluster to stop (QUILLORY_TEST_PG_URL, QUILLORY_TEST_PG_CTL)");
        ServerFixture pg;
        pg.setDatabaseUrl(url);
        QVERIFY2(pg.start(), qPrintable(pg.lastError()));
        qputenv("TARVEX_API", pg.baseUrl().toUtf8());
        Session::token = pg.alice().token;
        int refusals = 0;
        const QMetaObject::Connection counting = connect(
            SessionEvents::instance(), &SessionEvents::tokenRefused, this, [&refusals] { ++refusals; });
        const auto restore = qScopeGuard([&] {
            disconnect(counting);
            QProcess::execute(control, {"start"});
            qputenv("TARVEX_API", server.baseUrl().toUtf8());
        });
        const QString id = pg.createBoard(pg.alice().token, "On PostgreSQL");
        MainWindow w;
        w.refresh(id);
        QTRY_COMPARE(w.presenceLabel->text(), kLive);
        const QStringList listed = listedIds(w);

        QCOMPARE(QProcess::execute(control, {"stop"}), 0);
        w.refresh(QString());
        QCOMPARE(listedIds(w), listed);
        QVERIFY(w.boardListStale);
        QTRY_COMPARE(w.statusLabel->text(), QStringLiteral("Service unavailable \u2014 retrying"));
        dropConnection(w);
        QTRY_COMPARE(w.presenceLabel->text(), QStringLiteral("\u25CB Offline \u2014 reconnecting"));
        QTest::qWait(1500);
        QCOMPARE(refusals, 0);
        QCOMPARE(Session::token, pg.alice().token);

        QCOMPARE(QProcess::execute(control, {"start"}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(w.presenceLabel->text(), kLive, 15000);
        QTRY_VERIFY(!w.boardListStale);
        QTRY_COMPARE(w.statusLabel->text(), QStringLiteral("Saved"));
        QCOMPARE(refusals, 0);
    }

    // Rounds of stop, edit, start, switch board, edit, in two windows. Nothing may crash, and at
    // the end every window and the service hold the same boards with every edit in them.
    void restartsWhileTwoWindowsWork() {
        const int rounds = qEnvironmentVariableIsSet("QUILLORY_OUTAGE_ROUNDS")
                               ? qEnvironmentVariableIntValue("QUILLORY_OUTAGE_ROUNDS")
                               : 20;
        const QStringList boards{boardWith("First", {}), boardWith("Second", {})};
        QHash<QString, QStringList> expected;
        MainWindow w1, w2;
        openLiveAs(w1, server.alice(), boards.at(0));
        openLiveAs(w2, server.bob(), boards.at(0));
        const std::array<MainWindow*, 2> windows{&w1, &w2};
        int added = 0;
        const auto addSticky = [&](int k) {
            MainWindow& w = *windows.at(k);
            const QString id = QStringLiteral("w%1-%2").arg(k).arg(added++);
            w.canvas->addElements({sticky(id, 10.0 * added)});
            expected[w.boardId] << id;
        };
        for (int round = 0; round < rounds; ++round) {
            QVERIFY(server.stop());
            addSticky(0);
            addSticky(1);
            QVERIFY2(server.restart(), qPrintable(server.lastError()));
            const QString next = boards.at((round + 1) % 2);
            openAs(w1, server.alice(), next);
            openAs(w2, server.bob(), next);
            QCOMPARE(w1.boardId, next);
            QCOMPARE(w2.boardId, next);
            addSticky(0);
            addSticky(1);
            QTest::qWait(int(QRandomGenerator::global()->bounded(300)));
        }
        for (MainWindow* w : windows) {
            QTRY_VERIFY_WITH_TIMEOUT(!w->hasUnsavedChanges(), 30000);
            QTRY_COMPARE(w->presenceLabel->text(), QStringLiteral("\u25CF 2 editing"));
        }
        for (const QString& id : boards) {
            QStringList want = expected.value(id);
            want.sort();
            const QStringList got = sortedIds(storedElements(id));
            QStringList missing;
            for (const QString& el : want) {
                if (!got.contains(el))
                    missing << el;
            }
            QVERIFY2(got == want, qPrintable(QStringLiteral("board %1 lacks %2").arg(id, missing.join(' '))));
        }
        QTRY_COMPARE(w1.canvas->elementList, storedElements(w1.boardId));
        QTRY_COMPARE(w2.canvas->elementList, storedElements(w1.boardId));
    }
};

QTEST_MAIN(TstOutage)
#include "tst_outage.moc"
