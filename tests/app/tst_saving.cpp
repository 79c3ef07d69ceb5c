// Saving every change and the undo history, against the real board service.
#include "app/mainwindow.h"
#include "apptest.h"
#include "canvas/boardcanvas.h"
#include "model/element.h"
#include "net/session.h"
#include "support/delayrelay.h"
#include "support/serverfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The index drives id, place and text: sticky(2) is "n2" at x 50 with the text "Idea 2".
// Neighbours lie only 10 apart and are 200 wide, so they overlap unless a test sets its own x and
// y.
QJsonObject sticky(int i) {
    return QJsonObject{{"id", QStringLiteral("n%1").arg(i)},
                       {"type", "sticky"},
                       {"x", 30 + 10 * i},
                       {"y", 30},
                       {"w", 200},
                       {"h", 150},
                       {"text", QStringLiteral("Idea %1").arg(i)}};
}

// Keeps the order of the array, so comparing two results checks the stacking order as well as
// membership. An element without an id gives an empty string rather than being skipped.
QStringList idsOf(const QJsonArray& elements) {
    QStringList ids;
    for (const QJsonValue& v : elements)
        ids << v.toObject().value("id").toString();
    return ids;
}

// Finds the row by the board id kept in Qt::UserRole, because titles need not be unique. A missing
// row gives a marker text, so a failed comparison prints the reason.
QString rowText(const MainWindow& w, const QString& id) {
    for (int i = 0; i < w.boardList->count(); ++i) {
        if (w.boardList->item(i)->data(Qt::UserRole).toString() == id)
            return w.boardList->item(i)->text();
    }
    return QStringLiteral("<no row>");
}

} // namespace

// Drives a real MainWindow against a running service and checks both sides: the window's canvas,
// status, board row and history, and the board as the service returns it. The service, the
// TARVEX_API address and Session::token are shared by all tests, while each test makes its own
// window, and its own boards where it needs them. Tests that stop the service or move the address
// have to leave both usable for the next one.
class TestSaving : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;
    // One service runs for the whole class. Boards of earlier tests stay in it, so tests look
    // boards up by id and never count them.
    ServerFixture server;

    // Asks the service directly instead of through the window, so the answer shows what was really
    // saved, whatever the window believes.
    QJsonObject stored(const QString& id) {
        return server.request("GET", "/api/boards/" + id, server.alice().token).json;
    }
    QStringList storedIds(const QString& id) { return idsOf(stored(id).value("elements").toArray()); }

    // A window with a fresh board of `title` open through the list.
    QString openFresh(MainWindow& w, const QString& title) {
        const QString id = server.createBoard(server.alice().token, title);
        // The board was created behind the window's back, so the list has to be loaded again
        // before it can be opened. On return the board is open and has its row in the list.
        w.refresh(id);
        return id;
    }

private slots:
    void initTestCase() {
        QVERIFY(settingsDir.isValid());
        // Has to come before the first init(), which clears the application's settings: they must
        // be the ones in the temporary directory by then.
        isolateSettings(settingsDir.path());
        // Closing a window in a test must not end the local event loops that requests wait in.
        QApplication::setQuitOnLastWindowClosed(false);
        // A failure here makes Qt Test skip every test of the class. The address and the token
        // used below are read only after the start has succeeded.
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        qputenv("TARVEX_API", server.baseUrl().toUtf8());
        Session::token = server.alice().token;
    }

    // Each test starts as a first run: no remembered window or board.
    void init() { QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory")).clear(); }

    // Runs after every test and every data row, also after a failed check has returned early
    // between a stop and a restart. TARVEX_API is not set again here, so the tests count on the
    // service coming back at the same address.
    void cleanup() {
        if (!server.isRunning())
            QVERIFY2(server.restart(), qPrintable(server.lastError()));
    }

    void everyChangeIsSavedWhole() {
        MainWindow w;
        const QString id = openFresh(w, QStringLiteral("Saved board"));
        w.canvas->addElements({sticky(1)});
        // Checked without waiting: the first save runs inside addElements, which returns once the
        // outcome is known.
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Saved"));
        const QJsonObject board = stored(id);
        QCOMPARE(board.value("title").toString(), QStringLiteral("Saved board"));
        // Compares whole elements with the canvas's own list, not with the sticky passed in, so
        // fields the canvas adds itself must reach the service too.
        QCOMPARE(board.value("elements").toArray(), w.canvas->elementList);
        QCOMPARE(rowText(w, id), QStringLiteral("Saved board\n1 item"));

        w.canvas->addElements({sticky(2)});
        // From the second change on the stored board is polled, so the test does not depend on the
        // write having arrived when addElements returns.
        QTRY_COMPARE(storedIds(id), QStringList({"n1", "n2"}));
        QCOMPARE(rowText(w, id), QStringLiteral("Saved board\n2 items"));
        QVERIFY(!w.hasUnsavedChanges());
    }

    void emptyTitleIsSavedAsUntitled() {
        MainWindow w;
        const QString id = openFresh(w, QString());
        // The replacement title exists only in what is saved. The window keeps the empty title,
        // and so the row below begins with a bare line break before its item count.
        QVERIFY(w.boardTitle.isEmpty());
        w.canvas->addElements({sticky(1)});
        QCOMPARE(stored(id).value("title").toString(), QStringLiteral("Untitled board"));
        QCOMPARE(rowText(w, id), QStringLiteral("\n1 item"));
    }

    // No refresh() is made, so there is no board to save to. The change still gets its undo step,
    // but it sets no status and does not count as unsaved, since nothing could ever settle it.
    void changesWithNoBoardOpenAreOnlyRemembered() {
        MainWindow w;
        w.canvas->addElements({sticky(1)});
        QCOMPARE(w.undoStack.size(), 1);
        QVERIFY(w.statusLabel->text().isEmpty());
        QVERIFY(!w.hasUnsavedChanges());
    }

    // Each change pushes the state before it. The 81 additions push the empty board, then n1, up
    // to n1 to n80; the limit of 80 drops the oldest, the empty board. Eighty undos therefore end
    // at n1 alone, not at an empty canvas.
    void historyKeepsEightyStates() {
        MainWindow w;
        const QString id = openFresh(w, QStringLiteral("Long history"));
        for (int i = 1; i <= 81; ++i)
            w.canvas->addElements({sticky(i)});
        QCOMPARE(w.undoStack.size(), 80);
        for (int i = 0; i < 80; ++i)
            w.undo();
        QCOMPARE(idsOf(w.canvas->elementList), QStringList({"n1"}));
        // With the history used up, a further undo must change nothing: the canvas keeps n1, and
        // the redo stack stays at 80 rather than gaining an entry.
        w.undo();
        QCOMPARE(idsOf(w.canvas->elementList), QStringList({"n1"}));
        QTRY_COMPARE(storedIds(id), QStringList({"n1"}));
        QCOMPARE(w.redoStack.size(), 80);
    }

    void undoAndRedoSaveWhatTheyInstall() {
        MainWindow w;
        const QString id = openFresh(w, QStringLiteral("Undo board"));
        w.canvas->addElements({sticky(1)});
        w.canvas->addElements({sticky(2)});
        // Selects the very element the undo will remove. Assigning selectedIds notifies nobody, so
        // the bar is brought up by hand to give the undo something to hide.
        w.canvas->selectedIds = {QStringLiteral("n2")};
        w.updateSelectionBar(1);

        w.undo();
        QCOMPARE(idsOf(w.canvas->elementList), QStringList({"n1"}));
        QTRY_COMPARE(storedIds(id), QStringList({"n1"}));
        QVERIFY(w.canvas->selectedIds.isEmpty());
        // The window is never shown in this test, so isVisible() would be false in any case.
        // isHidden() tells whether the bar itself was hidden.
        QVERIFY(w.selBar->isHidden());
        QCOMPARE(rowText(w, id), QStringLiteral("Undo board\n1 item"));
        // Two additions left two undo steps, and the undo moved one over to the redo stack. The
        // redo below moves it back, giving 2 and 0.
        QCOMPARE(w.undoStack.size(), 1);

        w.redo();
        QCOMPARE(idsOf(w.canvas->elementList), QStringList({"n1", "n2"}));
        QTRY_COMPARE(storedIds(id), QStringList({"n1", "n2"}));
        QCOMPARE(w.undoStack.size(), 2);
        QVERIFY(w.redoStack.isEmpty());
    }

    // An undo redraws only the elements it changed: what the canvas answers afterwards must be what
    // the list holds, whichever elements moved, went or came back.
    void undoneStepsLeaveTheCanvasAnsweringForTheList_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("a moved selection") << "move";
        QTest::newRow("a deletion from the middle") << "delete";
        QTest::newRow("an addition") << "add";
    }

    void undoneStepsLeaveTheCanvasAnsweringForTheList() {
        QFETCH(QString, change);
        MainWindow w;
        openFresh(w, QStringLiteral("Undo redraw"));
        QJsonArray board;
        for (int i = 1; i <= 60; ++i) {
            QJsonObject el = sticky(i);
            // Spreads the stickies over six rows 170 apart. Those sharing a row are 60 apart in x
            // and 200 wide, so each overlaps its neighbours and hit testing has to choose the
            // topmost.
            el["y"] = 30 + 170 * (i % 6);
            board.append(el);
        }
        w.canvas->addElements(board);
        // Takes the 30 ids from n11 to n40, with elements left on both sides. Deleting them moves
        // n41 from index 40 to 10, so an index lookup left over from before would show up.
        w.canvas->selectedIds = idsOf(board).mid(10, 30);
        if (change == "move") {
            w.canvas->shiftSelection(500, 40);
            // shiftSelection only moves the elements, so the change is reported by hand to get its
            // undo step. The other two branches need no such call.
            w.onCanvasChanged();
        } else if (change == "delete") {
            w.canvas->deleteSelection();
        } else {
            w.canvas->addElements({sticky(99)});
        }
        // Compares three canvas answers with values worked out from the list alone: index by id,
        // topmost element at a point, and overall bounds. A failed QVERIFY2 leaves only this
        // lambda, so the test goes on; the text in `when` names the step that failed.
        const auto answersForList = [&w](const char* when) {
            const QJsonArray& els = w.canvas->elementList;
            for (int k = 0; k < int(els.size()); ++k) {
                const QJsonObject el = els.at(k).toObject();
                QVERIFY2(w.canvas->idxOf(el.value("id").toString()) == k, when);
                // Half of a sticky's 200 by 150. The centre may be covered by a later sticky: on
                // the untouched board the centre of n1, (140, 275), also lies in n7, so index 6 is
                // expected there, not 0.
                const QPointF centre(el.value("x").toDouble() + 100, el.value("y").toDouble() + 75);
                // Every element is a sticky: the topmost one whose box holds the point.
                int topmost = -1;
                // Later elements are drawn above earlier ones, so the search runs from the end and
                // stops at its first hit.
                for (int j = int(els.size()) - 1; j >= 0 && topmost < 0; --j) {
                    const QJsonObject other = els.at(j).toObject();
                    const QRectF box(other.value("x").toDouble(), other.value("y").toDouble(),
                                     other.value("w").toDouble(), other.value("h").toDouble());
                    if (box.contains(centre))
                        topmost = j;
                }
                QVERIFY2(w.canvas->hitTest(centre) == topmost, when);
            }
            QVERIFY2(w.canvas->contentBounds() == contentBoundsOf(els), when);
        };
        // Taken from the canvas, so the redo can be compared field by field. `board` holds the
        // elements as they were before the canvas took them in, which is why the undo is compared
        // by ids only.
        const QJsonArray changed = w.canvas->elementList;
        answersForList("changed");
        w.undo();
        QCOMPARE(idsOf(w.canvas->elementList), idsOf(board));
        answersForList("undone");
        w.redo();
        QCOMPARE(w.canvas->elementList, changed);
        answersForList("redone");
        // Undoes a step that a redo has just put back, so the redraw is also checked when it
        // starts from a state the redo installed.
        w.undo();
        answersForList("undone again");
    }

    void aNewChangeAfterUndoDropsTheRedoHistory() {
        MainWindow w;
        openFresh(w, QStringLiteral("Branching"));
        w.canvas->addElements({sticky(1)});
        w.canvas->addElements({sticky(2)});
        w.undo();
        QCOMPARE(w.redoStack.size(), 1);
        // Starts a new branch from n1. The state with n2 can no longer be reached, so the redo
        // that follows must leave n1 and n3 as they are.
        w.canvas->addElements({sticky(3)});
        QVERIFY(w.redoStack.isEmpty());
        w.redo();
        QCOMPARE(idsOf(w.canvas->elementList), QStringList({"n1", "n3"}));
    }

    void keyboardShortcutsUndoAndRedo_data() {
        QTest::addColumn<int>("redoKey");
        QTest::addColumn<int>("redoModifiers");
        // Keys and modifiers travel as int, a type the data table already knows, and are cast back
        // where the key is pressed.
        QTest::newRow("control shift Z") << int(Qt::Key_Z) << int(Qt::ControlModifier | Qt::ShiftModifier);
        QTest::newRow("control Y") << int(Qt::Key_Y) << int(Qt::ControlModifier);
    }
    void keyboardShortcutsUndoAndRedo() {
        QFETCH(int, redoKey);
        QFETCH(int, redoModifiers);
        MainWindow w;
        const QString id = openFresh(w, QStringLiteral("Keys"));
        w.show();
        QApplication::setActiveWindow(&w);
        // Shortcuts are delivered only in an active window, so the keys must not be sent before
        // the window has become active and the canvas has the focus.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.canvas->setFocus();
        w.canvas->addElements({sticky(1)});

        QTest::keyClick(w.canvas, Qt::Key_Z, Qt::ControlModifier);
        QVERIFY(w.canvas->elementList.isEmpty());
        QVERIFY(storedIds(id).isEmpty());
        QTest::keyClick(w.canvas, Qt::Key(redoKey), Qt::KeyboardModifiers(redoModifiers));
        QCOMPARE(idsOf(w.canvas->elementList), QStringList({"n1"}));
        QTRY_COMPARE(storedIds(id), QStringList({"n1"}));
    }

    void aSaveWhileTheServiceIsDownIsRetried() {
        MainWindow w;
        const QString id = openFresh(w, QStringLiteral("Offline"));
        w.canvas->addElements({sticky(1)});
        // The service is stopped only after the live session has come up and the window has noted
        // it. Otherwise the test would meet a connection that never existed instead of one that
        // was lost.
        QTRY_COMPARE(w.presenceLabel->text(), QStringLiteral("\u25CF Live"));
        QTRY_VERIFY(w.wasLive);
        QVERIFY(server.stop());

        // The board's live session notices first: its changes wait to be merged on return.
        QTRY_COMPARE(w.presenceLabel->text(), QStringLiteral("\u25CB Offline \u2014 reconnecting"));
        w.canvas->addElements({sticky(2)});
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Offline \u2014 changes kept"));
        QVERIFY(w.hasUnsavedChanges());
        // The canvas already holds two elements, but the row still counts one: it follows what has
        // been saved, not what is on screen.
        QCOMPARE(rowText(w, id), QStringLiteral("Offline\n1 item"));
        w.canvas->addElements({sticky(3)});
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Offline \u2014 changes kept"));

        QVERIFY2(server.restart(), qPrintable(server.lastError()));
        // Reconnecting, merging and saving all have to happen within this wait, so it gets far
        // longer than the default five seconds of the QTRY macros.
        QTRY_COMPARE_WITH_TIMEOUT(w.statusLabel->text(), QStringLiteral("Saved"), 30000);
        QTRY_COMPARE(storedIds(id), QStringList({"n1", "n2", "n3"}));
        QCOMPARE(rowText(w, id), QStringLiteral("Offline\n3 items"));
        QVERIFY(!w.hasUnsavedChanges());
    }

    // The retried save and the saves it encloses wait in local event loops while the user keeps
    // editing and opens another board; each must record its own board's outcome, and nothing may
    // touch a record another save has already settled. Repeated, so that a dangling record shows up
    // under the address sanitizer.
    void aRetryWithChangesAndABoardSwitchDuringItsWait() {
        // The relay stands between window and service and holds traffic back by 150, so that the
        // 50 ms timers below fire while a request is still waiting.
        DelayRelay relay(server.port(), 150);
        QVERIFY(relay.listen());
        qputenv("TARVEX_API", relay.baseUrl().toUtf8());
        // Puts the direct address back even when a check returns early; later tests would
        // otherwise talk to a relay that is gone. The window is declared after the guard and the
        // relay, so it is destroyed before both.
        const auto restoreApi = qScopeGuard([this] { qputenv("TARVEX_API", server.baseUrl().toUtf8()); });

        MainWindow w;
        for (int round = 0; round < 3; ++round) {
            const QString a =
                server.createBoard(server.alice().token, QStringLiteral("Retry A%1").arg(round));
            const QString b =
                server.createBoard(server.alice().token, QStringLiteral("Retry B%1").arg(round));
            w.refresh(a);
            QCOMPARE(w.boardId, a);
            w.canvas->addElements({sticky(1)});
            QVERIFY(server.stop());
            // This save fails because the service is down and leaves the unsaved record that the
            // retry below works on.
            w.canvas->addElements({sticky(2)});
            QVERIFY(w.hasUnsavedChanges());
            QVERIFY2(server.restart(), qPrintable(server.lastError()));

            // While the retry waits: one more change to A, and while that save waits, B is opened.
            QTimer::singleShot(50, &w, [&] {
                // Armed before addElements, because that call waits in an event loop until its
                // save is done. Armed after it, the switch to B would come too late to fall into
                // the wait.
                QTimer::singleShot(50, &w, [&] { w.refresh(b); });
                w.canvas->addElements({sticky(3)});
            });
            // Makes the retry due at once instead of after its usual delay, so that it begins
            // waiting before the 50 ms timer fires.
            w.saveRetryTimer->start(0);

            QTRY_COMPARE_WITH_TIMEOUT(w.boardId, b, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!w.hasUnsavedChanges(), 10000);
            QCOMPARE(w.statusLabel->text(), QStringLiteral("Saved"));
            // Both n2 from the retry and n3 from the nested save must reach A although B is open
            // by now, and B must stay empty on the service and on the canvas.
            QTRY_COMPARE(storedIds(a), QStringList({"n1", "n2", "n3"}));
            QTRY_COMPARE(storedIds(b), QStringList());
            QCOMPARE(w.canvas->elementList.size(), 0);
        }
    }

    // The user picks another board while the first one is still loading: the later choice stays open.
    void anOpenThatFinishesLateIsDropped() {
        DelayRelay relay(server.port(), 150);
        QVERIFY(relay.listen());
        qputenv("TARVEX_API", relay.baseUrl().toUtf8());
        const auto restoreApi = qScopeGuard([this] { qputenv("TARVEX_API", server.baseUrl().toUtf8()); });

        const QString slow = server.createBoard(server.alice().token, QStringLiteral("Picked first"));
        // Both boards are filled through the fixture with different stickies, so the ids on the
        // canvas tell which load won.
        QVERIFY(server.saveBoard(server.alice().token, slow, QStringLiteral("Picked first"), {sticky(1)}));
        const QString chosen = server.createBoard(server.alice().token, QStringLiteral("Picked second"));
        QVERIFY(server.saveBoard(server.alice().token, chosen, QStringLiteral("Picked second"),
                                 {sticky(7), sticky(8)}));
        MainWindow w;
        // openBoard returns only when its load has ended, so the second choice has to be queued
        // first. It then runs inside the wait of the first, whose late answer must be dropped.
        QTimer::singleShot(50, &w, [&] { w.openBoard(chosen); });
        w.openBoard(slow);
        QCOMPARE(w.boardId, chosen);
        QCOMPARE(w.boardTitle, QStringLiteral("Picked second"));
        QCOMPARE(idsOf(w.canvas->elementList), QStringList({"n7", "n8"}));
    }

    void theNextChangeSavesAfterAFailure() {
        MainWindow w;
        const QString id = openFresh(w, QStringLiteral("Next change"));
        QVERIFY(server.stop());
        w.canvas->addElements({sticky(1)});
        QVERIFY(w.hasUnsavedChanges());
        QVERIFY2(server.restart(), qPrintable(server.lastError()));
        // No retry is awaited: a save carries the whole board, so the next successful one also
        // brings in n1 from the failed save.
        w.canvas->addElements({sticky(2)});
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Saved"));
        QTRY_COMPARE(storedIds(id), QStringList({"n1", "n2"}));
        QVERIFY(!w.hasUnsavedChanges());
    }

    void closingWithAnUnsavedChangeAsks_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<int>("boxes");
        // Staying shows only the question. Quitting shows a second box after it, so two answers
        // are counted.
        QTest::newRow("stay") << int(QMessageBox::No) << false << 1;
        // Quitting tells where the changes are kept.
        QTest::newRow("quit anyway") << int(QMessageBox::Yes) << true << 2;
    }
    void closingWithAnUnsavedChangeAsks() {
        QFETCH(int, answer);
        QFETCH(bool, closes);
        QFETCH(int, boxes);
        MainWindow w;
        openFresh(w, QStringLiteral("Closing"));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(server.stop());
        w.canvas->addElements({sticky(1)});

        int answered = 0;
        // close() blocks inside its message box, so the timer that answers has to be running
        // before the call. It is deleted straight afterwards so that it cannot answer boxes of a
        // later row.
        QTimer* answering = answerMessageBoxes(QMessageBox::StandardButton(answer), &answered, this);
        QCOMPARE(w.close(), closes);
        delete answering;
        QCOMPARE(answered, boxes);
        QCOMPARE(w.isVisible(), !closes);
    }

    void closingWithEverythingSavedDoesNotAsk() {
        MainWindow w;
        openFresh(w, QStringLiteral("Closing saved"));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.canvas->addElements({sticky(1)});
        int answered = 0;
        // If a box did appear, the answer No would keep the window open, so the test would fail at
        // close() instead of hanging.
        QTimer* answering = answerMessageBoxes(QMessageBox::No, &answered, this);
        QVERIFY(w.close());
        delete answering;
        QCOMPARE(answered, 0);
    }

    void aBigDragIsRecordedWholeWhateverComesFirst_data() {
        QTest::addColumn<QString>("next");
        QTest::newRow("nothing until the writes are done") << "wait";
        QTest::newRow("an undo at once") << "undo";
        QTest::newRow("a save at once") << "save";
        QTest::newRow("another participant's change of a moved element") << "operation";
    }

    void aBigDragIsRecordedWholeWhateverComesFirst() {
        // A drag of thousands of elements is written after the release; whatever reads the board
        // meanwhile finds the move written and recorded as one step first.
        QFETCH(QString, next);
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QString id = openFresh(w, QStringLiteral("Big drag"));
        QJsonArray many;
        for (int i = 0; i < 2600; ++i) {
            QJsonObject el = sticky(i);
            // Lays the 2600 stickies out in 52 columns and 50 rows with gaps of 20, so none
            // overlap. Element 53 lands in the second column of the second row, at (240, 190).
            el["x"] = 20 + (i % 52) * 220;
            el["y"] = 20 + (i / 52) * 170;
            many.append(el);
        }
        w.canvas->addElements(many);
        const QJsonArray before = w.canvas->elementList;
        // The service must hold the starting positions before the drag, otherwise the stored board
        // compared at the end could not be told from a late first save.
        QTRY_COMPARE(stored(id).value("elements").toArray(), before);
        QJsonArray moved;
        for (const QJsonValue& v : before) {
            QJsonObject el = v.toObject();
            // The drag below runs from (40, 40) to (100, 70), so every element is expected 60
            // further right and 30 further down.
            el["x"] = el.value("x").toDouble() + 60;
            el["y"] = el.value("y").toDouble() + 30;
            moved.append(el);
        }
        QJsonArray shown = moved;
        const qsizetype steps = w.undoStack.size();

        w.canvas->setTool(QStringLiteral("select"));
        w.canvas->selectAll();
        // Presses inside n0, which covers x 20 to 220 and y 20 to 170, so the drag takes hold of
        // the selection instead of empty canvas.
        QTest::mousePress(w.canvas, Qt::LeftButton, {}, QPoint(40, 40));
        QTest::mouseMove(w.canvas, QPoint(80, 60));
        QTest::mouseMove(w.canvas, QPoint(100, 70));
        QTest::mouseRelease(w.canvas, Qt::LeftButton, {}, QPoint(100, 70));
        // The release has only left the move pending: the elements are not all written and no undo
        // step exists yet. Each branch below starts from this state.
        QVERIFY(w.canvas->movePending());
        QCOMPARE(w.undoStack.size(), steps);

        if (next == "wait") {
            QTRY_VERIFY(!w.canvas->movePending());
        } else if (next == "undo") {
            // The undo must first finish and record the move and then take back that step. Were
            // the move still unrecorded, the undo would remove the addition of the stickies
            // instead.
            w.undo();
            QCOMPARE(w.canvas->elementList, before);
            QTRY_COMPARE(stored(id).value("elements").toArray(), before);
            w.redo();
        } else if (next == "save") {
            w.save();
        } else {
            // Drawn at the same place in the order as the element it replaces.
            const QJsonObject theirs{{"id", "n5"},       {"type", "sticky"},
                                     {"x", 5000},        {"y", 5000},
                                     {"text", "Theirs"}, {"z", before.at(5).toObject().value("z")}};
            const QJsonObject op{{"o", "u"}, {"id", "n5"}, {"el", theirs}, {"v", 1e12}, {"a", "peer"}};
            // Handed over as the text of a socket message, so it takes the same path as a change
            // from the service. It replaces n5 while that element's own move is still pending.
            w.session.onWsText(
                QString::fromUtf8(QJsonDocument(QJsonObject{{"type", "ops"}, {"ops", QJsonArray{op}}})
                                      .toJson(QJsonDocument::Compact)));
            shown.replace(5, theirs);
        }
        QVERIFY(!w.canvas->movePending());
        // However the move was finished, it makes exactly one step, and the state kept for it
        // holds the whole board rather than a part.
        QCOMPARE(w.undoStack.size(), steps + 1);
        QCOMPARE(w.undoStack.last().size(), before.size());
        QCOMPARE(w.canvas->elementList, shown);
        // The other participant's change came from nowhere but this test: the service has the move.
        QTRY_COMPARE(stored(id).value("elements").toArray(), moved);
    }
};

// Supplies main() with a QApplication, which widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestSaving)
#include "tst_saving.moc"
