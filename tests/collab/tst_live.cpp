// Several real windows sharing boards live through the real board service on loopback.
#include "livewindows.h"

#include "app/apptest.h"
#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"
#include "net/session.h"
#include "net/wsclient.h"
#include "support/jsonliterals.h"
#include "support/serverfixture.h"

#include <QAbstractSocket>
#include <QJsonArray>
#include <QLabel>
#include <QSignalSpy>
#include <QSpinBox>
#include <QToolButton>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Callers vary the id, x and text; the rest is fixed, so the same call builds both an element to
// insert and the expected value to compare it with.
QJsonObject sticky(const QString& id, double x, const QString& text) {
    return QJsonObject{{"id", id}, {"type", "sticky"}, {"x", x},      {"y", 40},
                       {"w", 200}, {"h", 150},         {"text", text}};
}

// A committed edit of one element, as the canvas's commands make it.
void edit(MainWindow& w, const QString& id, const std::function<void(QJsonObject&)>& change) {
    // The change is made on a local object and takes effect only once updateElementById() hands it
    // back to the canvas.
    QJsonObject el = w.canvas->byId(id);
    change(el);
    w.canvas->updateElementById(id, el);
}

// The id must be on the board, since its index goes straight into removeAt(). The list is replaced
// directly, so both notifications are made by hand; changed() is the signal that
// receivedOperationsFollowTheVersionRule takes as the mark of a local edit.
void remove(MainWindow& w, const QString& id) {
    QJsonArray list = w.canvas->elementList;
    list.removeAt(w.canvas->idxOf(id));
    w.canvas->elementList = list;
    w.canvas->elementsChanged();
    emit w.canvas->changed();
}

// Order keys are left out of the comparison, but the order of the array still counts. When a
// window's own list is passed as expected, this proves agreement between the windows and not any
// particular content, so such callers check the values separately.
bool allShow(const QList<MainWindow*>& windows, const QJsonArray& expected) {
    for (const MainWindow* w : windows) {
        if (withoutOrderKeys(w->canvas->elementList) != withoutOrderKeys(expected))
            return false;
    }
    return true;
}

// The count includes the window itself: three windows on a board read "3 editing", and a window
// alone reads "Live".
QString presence(const MainWindow& w) {
    return w.presenceLabel->text();
}

} // namespace

// One service runs for all the tests in the class, so each test that uses it creates its own board
// and leaves the others' data alone. Alice, Bob and Dave are separate accounts, which lets names,
// pointers and saves be told apart.
class TstLive : public LiveWindowsTest {
    Q_OBJECT

    TestAccount dave;

    // Reads the board over REST, past any window. An answer without elements gives an empty array,
    // so a polling caller simply tries again until the save has arrived.
    QJsonArray stored(const QString& id) {
        return server.request("GET", "/api/boards/" + id, server.alice().token)
            .json.value("elements")
            .toArray();
    }

private slots:
    // The order matters: the service must run before Dave can be added, and he must exist before
    // signing in can yield the token his windows use.
    void initTestCase() {
        startService();
        dave = {
            server.alice().org, "dave-" + server.tag() + "@acme.test", "Dave Dunn", "dave-secret-pass", {}};
        QVERIFY(server.addUser(dave));
        dave.token = server.signIn(dave.email, dave.password);
    }

    // A window reopens the board opened last, under the token of the moment; each window here
    // opens its board itself, under its own account.
    void init() { forgetRememberedWindow(); }

    // Qt Test calls this after a failed test too, for instance when serviceRestartHeals gives up
    // between stopping and restarting the service.
    void cleanup() { restoreService(); }

    void editsReachEveryWindow() {
        const QString id = server.createBoard(server.alice().token, "Shared");
        MainWindow w1, w2, w3;
        openAs(w1, server.alice(), id);
        openAs(w2, server.bob(), id);
        openAs(w3, dave, id);
        const QList<MainWindow*> all{&w1, &w2, &w3};
        // Wait until everybody has joined. Otherwise a late window could get the first sticky by
        // loading the board, and the test would not show live delivery.
        QTRY_COMPARE(presence(w1), QStringLiteral("\u25CF 3 editing"));

        w1.canvas->addElements({sticky("s1", 40, "drawn")});
        QTRY_VERIFY(allShow(all, w1.canvas->elementList));
        edit(w2, "s1", [](QJsonObject& el) { el["x"] = 300; });
        // Each edit waits until all windows agree before the next is made, so no two edits here
        // compete. That is left to concurrentEditsFollowTheVersionRule.
        QTRY_VERIFY(allShow(all, w2.canvas->elementList));
        edit(w3, "s1", [](QJsonObject& el) { el["color"] = "#FDE68A"; });
        QTRY_VERIFY(allShow(all, w3.canvas->elementList));
        // An update carries the whole element, so the colour set in w3 keeps x at 300 because w3
        // already had the move from w2.
        QCOMPARE(w1.canvas->byId("s1").value("x").toInt(), 300);
        QCOMPARE(w1.canvas->byId("s1").value("color").toString(), QStringLiteral("#FDE68A"));
        w1.canvas->addElements({sticky("s2", 600, "second")});
        remove(w1, "s1");
        // The expected list is spelled out here: comparing with w1's own list could not show that
        // s1 is really gone.
        QTRY_VERIFY(allShow(all, QJsonArray{sticky("s2", 600, "second")}));
        QTRY_COMPARE(withoutOrderKeys(stored(id)), QJsonArray{sticky("s2", 600, "second")});
        // Received operations are neither saved again nor undoable on the receiving side.
        QCOMPARE(w2.undoStack.size(), 1);
        // The single entry is w3's own colour change; the two added stickies, the move and the
        // removal all came from other windows.
        QCOMPARE(w3.undoStack.size(), 1);
    }

    void concurrentEditsFollowTheVersionRule() {
        const QString id = server.createBoard(server.alice().token, "Contested");
        QVERIFY(server.saveBoard(server.alice().token, id, "Contested", {sticky("c", 40, "start")}));
        MainWindow w1, w2;
        // The ids are set before the boards are opened, so that all operations carry them. They
        // are the authors that break a tie, and "ffffffffff" sorts after "aaaaaaaaaa".
        w1.clientId = "aaaaaaaaaa";
        w2.clientId = "ffffffffff";
        openAs(w1, server.alice(), id);
        openAs(w2, server.bob(), id);
        QTRY_COMPARE(presence(w1), QStringLiteral("\u25CF 2 editing"));
        QTRY_COMPARE(presence(w2), QStringLiteral("\u25CF 2 editing"));
        // With equal counters the next edit in each window gets the same version number. If they
        // differed, the higher version would decide and the author rule would go untested.
        QCOMPARE(w1.opSeq, w2.opSeq);

        // Both change the element before either hears of the other: the same version, so the
        // greater author wins everywhere.
        for (MainWindow* w : {&w1, &w2}) {
            // The loop does not return to the event loop, so neither window can receive the
            // other's edit in between. Each writes its own id as the text, which makes the result
            // name the winner.
            QJsonObject el = w->canvas->byId("c");
            el["text"] = w->clientId;
            w->canvas->updateElementById("c", el);
        }
        // Confirms the tie before the result is judged: same version, different authors.
        QCOMPARE(w1.elemVersions.value("c").first, w2.elemVersions.value("c").first);
        const QJsonArray winner{QJsonObject(sticky("c", 40, "ffffffffff"))};
        QTRY_VERIFY(allShow({&w1, &w2}, winner));
        QTRY_COMPARE(stored(id), winner);
    }

    void presenceAndPeerPointers() {
        const QString id = server.createBoard(server.alice().token, "Pointers");
        MainWindow w1;
        openAs(w1, server.alice(), id);
        QTRY_COMPARE(presence(w1), QStringLiteral("\u25CF Live"));
        // w1 has opened a board by now, and a new window would reopen it under the current token
        // before openAs() gives it its own account.
        forgetRememberedWindow();
        // Held by pointer so that each window can be destroyed, and so leave the board, in the
        // middle of the test.
        auto w2 = std::make_unique<MainWindow>();
        auto w3 = std::make_unique<MainWindow>();
        openAs(*w2, server.bob(), id);
        openAs(*w3, dave, id);
        QTRY_COMPARE(presence(w1), QStringLiteral("\u25CF 3 editing"));

        emit w2->canvas->cursorMoved(QPointF(120, 80));
        // Moves closer together than the spacing are dropped, not delayed.
        emit w2->canvas->cursorMoved(QPointF(999, 999));
        emit w3->canvas->cursorMoved(QPointF(10, 20));
        QTRY_COMPARE(w1.canvas->remoteCursors.size(), 2);
        // Who is there, by name.
        QTRY_VERIFY(w1.presenceLabel->toolTip().contains(dave.name));
        QVERIFY(w1.presenceLabel->toolTip().startsWith(w1.myName + QStringLiteral(" (you), ")));
        QVERIFY(w1.presenceLabel->toolTip().contains(server.bob().name));
        // Gives a postponed second move time to arrive. Bob's pointer must still be at (120, 80)
        // afterwards, not at (999, 999).
        QTest::qWait(150);
        QCOMPARE(w1.peerCursors.value(server.bob().name), QPointF(120, 80));
        QCOMPARE(w1.peerCursors.value(dave.name), QPointF(10, 20));
        QTRY_COMPARE(w1.canvas->remoteCursors.size(), 2);

        // Laser dots are keyed by the sender's name, like the pointers, but each window keeps them
        // on its canvas and lets them expire.
        emit w2->canvas->laserMoved(QPointF(55, 66));
        QTRY_VERIFY(w1.canvas->laserDots.contains(server.bob().name));
        QCOMPARE(w1.canvas->laserDots.value(server.bob().name).pos, QPointF(55, 66));
        QVERIFY(w3->canvas->laserDots.contains(server.bob().name));
        // The sender sees its own dot at once, under its own name.
        QVERIFY(w2->canvas->laserDots.contains(w2->myName));
        // Dots fade and go; the timer stops with the last one.
        QTRY_VERIFY_WITH_TIMEOUT(w1.canvas->laserDots.isEmpty(), 3000);
        QTRY_VERIFY(!w1.canvas->laserTimer->isActive());

        // Destroying a window ends its connection. The others must then drop its name from the
        // tooltip and its pointer from both peerCursors and remoteCursors.
        w3.reset();
        QTRY_COMPARE(presence(w1), QStringLiteral("\u25CF 2 editing"));
        QCOMPARE(w1.presenceLabel->toolTip(),
                 QStringLiteral("%1 (you), %2").arg(w1.myName, server.bob().name));
        QCOMPARE(w1.peerCursors.keys(), QStringList{server.bob().name});
        QCOMPARE(w1.canvas->remoteCursors.size(), 1);
        QCOMPARE(w1.canvas->remoteCursors.first().caption, server.bob().name);
        w2.reset();
        QTRY_COMPARE(presence(w1), QStringLiteral("\u25CF Live"));
        QVERIFY(w1.canvas->remoteCursors.isEmpty());
    }

    // Takes one countdown through idle, running, paused, running and idle again, with different
    // windows giving the commands, and checks that the others follow.
    void countdownIsShared() {
        const QString id = server.createBoard(server.alice().token, "Workshop");
        MainWindow w1, w2;
        openAs(w1, server.alice(), id);
        openAs(w2, server.bob(), id);
        QTRY_COMPARE(presence(w2), QStringLiteral("\u25CF 2 editing"));

        buttonWithText(w1.window(), QStringLiteral("\u23F1 Timer"))->click();
        QVERIFY(w1.timerBar->isVisible() || !w1.timerBar->isHidden());
        // Changing the minutes is shared even before the start: 3 reaches w2 and shows there as
        // "03:00".
        w1.timerSpin->setValue(3);
        QTRY_COMPARE(w2.timerMinutes, 3);
        QCOMPARE(w2.timerLabel->text(), QStringLiteral("03:00"));
        QVERIFY(w2.timerBar->isHidden()); // an idle countdown does not open anybody's bar

        w1.timerStartBtn->click();
        QTRY_COMPARE(w2.timerState, QStringLiteral("running"));
        // The windows share the moment the countdown ends, not a stream of ticks, so each can work
        // out its own label from the same value.
        QCOMPARE(w2.timerEndEpoch, w1.timerEndEpoch);
        QVERIFY(!w2.timerBar->isHidden());
        QCOMPARE(w2.timerStartBtn->text(), QStringLiteral("Restart"));
        QVERIFY(w2.timerPauseBtn->isEnabled());
        // Either text is right, depending on whether the first second has already passed when the
        // label is read.
        QTRY_VERIFY(w2.timerLabel->text() == QStringLiteral("02:59") || w2.timerLabel->text() == "03:00");

        w2.timerPauseBtn->click();
        QTRY_COMPARE(w1.timerState, QStringLiteral("paused"));
        // A paused countdown has no fixed end, so what must agree now is the time remaining.
        QCOMPARE(w1.timerRemain, w2.timerRemain);
        QCOMPARE(w1.timerStartBtn->text(), QStringLiteral("Resume"));
        QVERIFY(!w1.timerPauseBtn->isEnabled());

        // Somebody who joins now is told the countdown as it stands.
        forgetRememberedWindow();
        MainWindow w3;
        openAs(w3, dave, id);
        QTRY_COMPARE(w3.timerState, QStringLiteral("paused"));
        QCOMPARE(w3.timerRemain, w1.timerRemain);
        QCOMPARE(w3.timerMinutes, 3);
        // Unlike an idle countdown, a paused one opens the bar of a window that joins.
        QVERIFY(!w3.timerBar->isHidden());

        w3.timerStartBtn->click(); // resume
        QTRY_COMPARE(w1.timerState, QStringLiteral("running"));
        // Resuming sets a new end from the remaining time, and w2 must take over the one w3 worked
        // out.
        QTRY_COMPARE(w2.timerEndEpoch, w3.timerEndEpoch);
        buttonWithText(w1.timerBar, QStringLiteral("Reset"))->click();
        QTRY_COMPARE(w2.timerState, QStringLiteral("idle"));
        QTRY_COMPARE(w3.timerLabel->text(), QStringLiteral("03:00"));
        // Reset returns to the chosen 3 minutes but does not close a bar that is already open.
        QVERIFY(!w3.timerBar->isHidden());
    }

    void countdownRunsOut() {
        MainWindow w;
        // The message is handed over directly, with no board or service. Its end lies far in the
        // past, so the countdown is over at once and the test need not wait two minutes.
        w.timerApply(QJsonObject{{"type", "timer"}, {"state", "running"}, {"endEpoch", 1000.0}, {"mins", 2}});
        QVERIFY(!w.timerBar->isHidden());
        QTRY_COMPARE(w.statusLabel->text(), QStringLiteral("\u23F0 Time's up"));
        QCOMPARE(w.timerLabel->text(), QStringLiteral("00:00"));
        QVERIFY(w.timeUpShown);
        // Hiding the bar keeps a running countdown ticking.
        w.timerToggle();
        QVERIFY(w.timerBar->isHidden());
        QVERIFY(w.tickTimer->isActive());
        w.timerReset();
        // The tick is called by hand instead of waited for. With the countdown idle and the bar
        // hidden, it finds nothing left to update and stops the timer.
        w.timerTick();
        QVERIFY(!w.tickTimer->isActive());
    }

    void restoreAndOutsideSavesReachTheWindows() {
        const QString id = server.createBoard(server.alice().token, "History");
        QVERIFY(server.saveBoard(server.alice().token, id, "History", {sticky("a", 40, "first")}));
        const QList<VersionMeta> versions = ApiClient().versions(id);
        QVERIFY(!versions.isEmpty());
        // Taken before the second save, so this version holds sticky "a" without "b".
        const QString first = versions.first().vid;
        QVERIFY(server.saveBoard(server.alice().token, id, "History",
                                 {sticky("a", 40, "first"), sticky("b", 300, "second")}));
        MainWindow w1, w2;
        openAs(w1, server.alice(), id);
        openAs(w2, server.bob(), id);
        QTRY_COMPARE(presence(w1), QStringLiteral("\u25CF 2 editing"));
        // A live edit puts the windows ahead of the last REST save, so the restore has to replace
        // newer content as well.
        edit(w2, "b", [](QJsonObject& el) { el["text"] = "live"; });
        QTRY_VERIFY(allShow({&w1, &w2}, w2.canvas->elementList));

        w1.api.restoreVersion(id, first);
        // The window that asked for the restore gets the result in the same way as the other one:
        // "b" disappears from both.
        QTRY_VERIFY(allShow({&w1, &w2}, QJsonArray{sticky("a", 40, "first")}));

        // A save by somebody outside the session (here over plain REST) is not overwritten by the
        // windows' stale copies: they adopt it.
        const QJsonArray outside{sticky("o", 90, "outside")};
        QVERIFY(server.saveBoard(dave.token, id, "History", outside));
        QTRY_VERIFY(allShow({&w1, &w2}, outside));
        // Editing goes on from the adopted list: the new sticky must land behind "o", and none of
        // the earlier elements may come back.
        w1.canvas->addElements({sticky("after", 500, "after")});
        QTRY_VERIFY(allShow({&w1, &w2}, QJsonArray{outside.first(), sticky("after", 500, "after")}));
        QTRY_COMPARE(stored(id), w2.canvas->elementList);
    }

    // Feeds messages straight into onWsText(), without a service, to check each branch of the
    // rule: the higher version wins, and at equal versions the greater author.
    void receivedOperationsFollowTheVersionRule() {
        MainWindow w;
        w.canvas->elementList = {sticky("s", 40, "mine")};
        w.canvas->elementsChanged();
        // The baseline that the messages below are measured against is version 5 by author "m".
        w.elemVersions.insert("s", {5, "m"});
        QSignalSpy edits(w.canvas, &BoardCanvas::changed);
        const auto receive = [&w](const QString& ops) { w.onWsText(R"({"type":"ops","ops":)" + ops + "}"); };

        // Both updates lose. Version 4 is below 5 although "z" is the greater author, and at
        // version 5 author "a" sorts before "m".
        receive(
            R"([{"o":"u","id":"s","el":{"id":"s","type":"sticky","text":"older"},"v":4,"a":"z"},)"
            R"({"o":"u","id":"s","el":{"id":"s","type":"sticky","text":"same, smaller"},"v":5,"a":"a"}])");
        QCOMPARE(w.canvas->elementList, QJsonArray{sticky("s", 40, "mine")});
        QCOMPARE(w.opSeq, qint64(5)); // skipped entries still raise the counter

        // At version 5 author "n" beats "m". Deleting the unknown "gone" still leaves a tombstone
        // (3, "q"), which then refuses the update by "p" at the same version. "new" has no history
        // and is appended, leaving two elements.
        receive(R"([{"o":"u","id":"s","el":{"id":"s","type":"sticky","text":"same, greater"},"v":5,"a":"n"},)"
                R"({"o":"d","id":"gone","v":3,"a":"q"},)"
                R"({"o":"u","id":"gone","el":{"id":"gone","type":"text"},"v":3,"a":"p"},)"
                R"({"o":"u","id":"new","el":{"id":"new","type":"text"},"v":9,"a":"q"}])");
        QCOMPARE(w.canvas->byId("s").value("text").toString(), QStringLiteral("same, greater"));
        QCOMPARE(w.canvas->elementList.size(), 2);
        QCOMPARE(w.canvas->elementList.last().toObject().value("id").toString(), QStringLiteral("new"));
        QCOMPARE(w.tombstones.value("gone"), qMakePair(qint64(3), QStringLiteral("q")));
        QCOMPARE(w.opSeq, qint64(9));
        // The session records the received text as the synced state of the element.
        QCOMPARE(w.session.syncedText("new"), QStringLiteral(R"({"id":"new","type":"text"})"));

        // Nothing here is a local edit: no save, no history, no signal.
        receive(R"([{"o":"d","id":"s","v":10,"a":"q"}, 7, {"o":"x","id":"new","v":11}])");
        QCOMPARE(w.canvas->elementList.size(), 1);
        QCOMPARE(edits.count(), 0);
        QVERIFY(w.undoStack.isEmpty());
        QCOMPARE(w.opSeq, qint64(11));

        // Text that is not JSON, JSON that is not an object, another message type and an "ops"
        // that is not an array must all leave the board as it is.
        for (const char* noise : {"not json", "[1]", R"({"type":"hello"})", R"({"type":"ops","ops":5})"})
            w.onWsText(QString::fromUtf8(noise));
        QCOMPARE(w.canvas->elementList.size(), 1);
    }

    void droppedConnectionHeals() {
        const QString id = server.createBoard(server.alice().token, "Flaky");
        // One sticky for each case: "k" is deleted offline, "m" is edited offline by Bob, and "t"
        // is edited live by Alice meanwhile.
        QVERIFY(server.saveBoard(
            server.alice().token, id, "Flaky",
            {sticky("k", 40, "kept"), sticky("m", 300, "mine"), sticky("t", 600, "theirs")}));
        MainWindow w1, w2;
        openAs(w1, server.alice(), id);
        openAs(w2, server.bob(), id);
        QTRY_COMPARE(presence(w2), QStringLiteral("\u25CF 2 editing"));

        // Bob's connection breaks; both go on editing.
        w2.ws->findChild<QAbstractSocket*>()->abort();
        QTRY_COMPARE(presence(w2), QStringLiteral("\u25CB Offline \u2014 reconnecting"));
        QTRY_COMPARE(presence(w1), QStringLiteral("\u25CF Live"));
        edit(w2, "m", [](QJsonObject& el) { el["text"] = "bob offline"; });
        w2.canvas->addElements({sticky("b1", 900, "bob new")});
        remove(w2, "k");
        QVERIFY(w2.hasUnsavedChanges());
        edit(w1, "t", [](QJsonObject& el) { el["text"] = "alice live"; });
        w1.canvas->addElements({sticky("a1", 1200, "alice new")});

        // The longer timeout leaves room for the delay before the window tries to reconnect.
        QTRY_COMPARE_WITH_TIMEOUT(presence(w2), QStringLiteral("\u25CF 2 editing"), 10000);
        // Both sides' edits and additions survive, and "k" stays deleted although Alice's window
        // still had it.
        const QJsonArray expected{sticky("m", 300, "bob offline"), sticky("t", 600, "alice live"),
                                  sticky("b1", 900, "bob new"), sticky("a1", 1200, "alice new")};
        // Compares without regard to order. QJsonObject keeps its keys sorted, so equal elements
        // give equal text and can be compared as strings in a set. The order itself is checked
        // afterwards, between the two windows.
        auto sameSet = [](const QJsonArray& a, const QJsonArray& b) {
            QSet<QString> x, y;
            for (const QJsonValue& v : a)
                x.insert(QString::fromUtf8(QJsonDocument(withoutOrderKey(v.toObject())).toJson()));
            for (const QJsonValue& v : b)
                y.insert(QString::fromUtf8(QJsonDocument(withoutOrderKey(v.toObject())).toJson()));
            return x == y;
        };
        QTRY_VERIFY(sameSet(w1.canvas->elementList, expected));
        QTRY_VERIFY(sameSet(w2.canvas->elementList, expected));
        QTRY_VERIFY(sameSet(stored(id), expected));
        // Elements added on both sides while apart end in one order everywhere.
        QTRY_COMPARE(w2.canvas->elementList, w1.canvas->elementList);
        QTRY_VERIFY(!w2.hasUnsavedChanges());
        QCOMPARE(w2.statusLabel->text(), QStringLiteral("Saved"));
    }

    // Unlike in droppedConnectionHeals, both windows are cut off here, so neither side's offline
    // work is on the service when they return.
    void serviceRestartHeals() {
        const QString id = server.createBoard(server.alice().token, "Restarted");
        QVERIFY(server.saveBoard(server.alice().token, id, "Restarted", {sticky("x", 40, "x")}));
        MainWindow w1, w2;
        openAs(w1, server.alice(), id);
        openAs(w2, server.bob(), id);
        QTRY_COMPARE(presence(w2), QStringLiteral("\u25CF 2 editing"));
        w1.canvas->addElements({sticky("before", 100, "before")});
        QTRY_VERIFY(allShow({&w1, &w2}, w1.canvas->elementList));

        QVERIFY(server.stop());
        QTRY_COMPARE(presence(w1), QStringLiteral("\u25CB Offline \u2014 reconnecting"));
        QTRY_COMPARE(presence(w2), QStringLiteral("\u25CB Offline \u2014 reconnecting"));
        // The offline edits touch different elements, so both must survive the merge and no
        // version tie is involved.
        edit(w1, "x", [](QJsonObject& el) { el["text"] = "alice offline"; });
        w2.canvas->addElements({sticky("y", 400, "bob offline")});
        QVERIFY(server.restart());

        QTRY_COMPARE_WITH_TIMEOUT(presence(w1), QStringLiteral("\u25CF 2 editing"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(presence(w2), QStringLiteral("\u25CF 2 editing"), 20000);
        QTRY_COMPARE(w1.canvas->byId("y").value("text").toString(), QStringLiteral("bob offline"));
        QTRY_COMPARE(w2.canvas->byId("x").value("text").toString(), QStringLiteral("alice offline"));
        QTRY_VERIFY(allShow({&w1, &w2}, w1.canvas->elementList));
        // Three elements: "x" from the first save, "before" added live, and "y" added offline.
        QCOMPARE(w1.canvas->elementList.size(), 3);
        QTRY_COMPARE(stored(id).size(), 3);
        // Order keys are not stripped here, so the stored board must match the window exactly,
        // order included.
        QTRY_VERIFY(stored(id) == w1.canvas->elementList);
    }
};

// Supplies main(), which runs the private slots in the order they are declared. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TstLive)
#include "tst_live.moc"
