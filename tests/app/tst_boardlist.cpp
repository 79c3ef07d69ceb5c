// The board list and the board lifecycle against the real board service.
#include "app/mainwindow.h"
#include "apptest.h"
#include "canvas/boardcanvas.h"
#include "net/session.h"
#include "support/serverfixture.h"

#include <QAbstractButton>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include "net/logindialog.h"

namespace {

// Makes n notes in a row with the ids s0, s1 and so on. Each is 200 wide and starts 230 after the
// one before, at x 40, 270, 500, so they never overlap. Zero gives an empty array.
QJsonArray stickies(int n) {
    QJsonArray out;
    for (int i = 0; i < n; ++i)
        out.append(QJsonObject{{"id", QStringLiteral("s%1").arg(i)},
                               {"type", "sticky"},
                               {"x", 40 + 230 * i},
                               {"y", 40},
                               {"w", 200},
                               {"h", 150},
                               {"text", QStringLiteral("Note %1").arg(i)}});
    return out;
}

// Finds a row by the board id kept in its user data, since titles may repeat. Null when the board
// is not listed.
QListWidgetItem* rowOf(const MainWindow& w, const QString& id) {
    for (int i = 0; i < w.boardList->count(); ++i) {
        if (w.boardList->item(i)->data(Qt::UserRole).toString() == id)
            return w.boardList->item(i);
    }
    return nullptr;
}

// "Clear board" in the template menu of the top tool bar.
QAction* clearBoardAction(MainWindow& w) {
    // The menu is asked for only after the text has matched, because other tool buttons may have
    // none.
    for (QToolButton* b : w.findChildren<QToolButton*>()) {
        if (b->text() != QStringLiteral("Template \u25BE"))
            continue;
        for (QAction* a : b->menu()->actions()) {
            if (a->text() == QStringLiteral("Clear board"))
                return a;
        }
    }
    return nullptr;
}

} // namespace

class TestBoardList : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;
    // One service runs for the whole class, and boards made by earlier tests stay in it. Tests
    // therefore look boards up by id or compare counts with an earlier count, not with a fixed
    // number.
    ServerFixture server;

    // Asks the service directly, so the answer shows what was stored and not what the window
    // holds.
    QJsonObject storedBoard(const QString& id) {
        return server.request("GET", "/api/boards/" + id, server.alice().token).json;
    }

private slots:
    void initTestCase() {
        QVERIFY(settingsDir.isValid());
        isolateSettings(settingsDir.path());
        // Closing a window in a test must not end the local event loops that requests wait in.
        QApplication::setQuitOnLastWindowClosed(false);
        // The address goes into the environment once the service is up and before any test creates
        // a window.
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        qputenv("TARVEX_API", server.baseUrl().toUtf8());
    }

    // Runs before every test and every data row. The token is set again each time because one test
    // replaces it with a refused one.
    void init() {
        Session::token = server.alice().token;
        // Each test starts as a first run: no remembered window or board.
        forgetRememberedWindow();
    }

    void startsSignedInWithTheUsersName() {
        MainWindow w;
        QCOMPARE(w.myName, server.alice().name);
        QCOMPARE(w.canvas->userName, server.alice().name);
        QVERIFY(w.boardId.isEmpty());
        QCOMPARE(w.windowTitle(), QStringLiteral("Quillory"));
    }

    // The expected text starts with the line break, as the test puts the title in front of it.
    void rowsShowTitleAndCount_data() {
        QTest::addColumn<int>("elements");
        QTest::addColumn<QString>("countLine");
        QTest::newRow("none") << 0 << "\n0 items";
        QTest::newRow("one") << 1 << "\n1 item";
        QTest::newRow("two") << 2 << "\n2 items";
    }
    void rowsShowTitleAndCount() {
        QFETCH(int, elements);
        QFETCH(QString, countLine);
        const QString title = QStringLiteral("Counted %1").arg(elements);
        const QString id = server.createBoard(server.alice().token, title);
        // The board is saved before the window exists, so the count has to come from the window's
        // first load of the list.
        QVERIFY(server.saveBoard(server.alice().token, id, title, stickies(elements)));

        MainWindow w;
        QListWidgetItem* row = rowOf(w, id);
        QVERIFY(row);
        QCOMPARE(row->text(), title + countLine);
        // Listing boards must not select or open one.
        QVERIFY(!w.boardList->currentItem());
        QVERIFY(w.boardId.isEmpty());
    }

    void boardsOfAnotherOrganisationAreNotListed() {
        const QString id = server.createBoard(server.carol().token, QStringLiteral("Carol's"));
        MainWindow w;
        QVERIFY(!rowOf(w, id));
    }

    void refreshWithAnUnknownIdOpensNothing() {
        server.createBoard(server.alice().token, QStringLiteral("Some board"));
        MainWindow w;
        w.refresh(QStringLiteral("no-such-board"));
        // Shows that the list was loaded, so the missing selection below is not just the result of
        // an empty list.
        QVERIFY(w.boardList->count() > 0);
        QVERIFY(!w.boardList->currentItem());
        QVERIFY(w.boardId.isEmpty());
    }

    void refreshWithAnIdOpensThatBoard() {
        const QString id = server.createBoard(server.alice().token, QStringLiteral("Pick me"));
        QVERIFY(server.saveBoard(server.alice().token, id, QStringLiteral("Pick me"), stickies(2)));
        MainWindow w;
        // The checks follow without waiting: refresh() has to have loaded the list and opened the
        // board by the time it returns.
        w.refresh(id);
        QCOMPARE(w.boardId, id);
        QCOMPARE(w.boardList->currentItem(), rowOf(w, id));
        QCOMPARE(w.boardTitle, QStringLiteral("Pick me"));
        QCOMPARE(w.windowTitle(), QStringLiteral("Quillory \u2014 Pick me"));
        QCOMPARE(w.canvas->elementList.size(), 2);
    }

    void pickedBoardTakesTheKeyboard_data() {
        QTest::addColumn<bool>("byEnter");
        QTest::newRow("picked by a click") << false;
        QTest::newRow("picked by Enter") << true;
    }
    void pickedBoardTakesTheKeyboard() {
        QFETCH(bool, byEnter);
        const QString first = server.createBoard(server.alice().token, QStringLiteral("Keys first"));
        const QString second = server.createBoard(server.alice().token, QStringLiteral("Keys second"));
        // Three notes on the second board and none on the first, so the selection count further
        // down also tells which board is open.
        QVERIFY(server.saveBoard(server.alice().token, second, QStringLiteral("Keys second"), stickies(3)));
        MainWindow w;
        w.show();
        // Keyboard focus is only given within an active window, so the focus checks depend on this
        // wait.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QListWidgetItem* row = rowOf(w, second);
        QVERIFY(row);
        if (byEnter) {
            w.boardList->setFocus();
            w.boardList->setCurrentItem(rowOf(w, first));
            QTRY_COMPARE(w.boardId, first);
            // The order of the rows is not assumed: each step compares positions and goes up or
            // down by one until the wanted row is current.
            while (w.boardList->currentItem() != row)
                QTest::keyClick(w.boardList, w.boardList->row(row) > w.boardList->currentRow() ? Qt::Key_Down
                                                                                               : Qt::Key_Up);
            QTRY_COMPARE(w.boardId, second);
            // Moving through the list keeps the keyboard there until a board is picked.
            QVERIFY(w.boardList->hasFocus());
            QTest::keyClick(w.boardList, Qt::Key_Return);
        } else {
            // The rectangle is in viewport coordinates, so the click has to be sent to the
            // viewport and not to the list itself.
            const QPoint at = w.boardList->visualItemRect(row).center();
            QTest::mouseClick(w.boardList->viewport(), Qt::LeftButton, {}, at);
        }
        QTRY_COMPARE(w.boardId, second);
        QTRY_VERIFY(w.canvas->hasFocus());
        // Remembered to show that the arrow keys below leave the list's current row alone.
        const QListWidgetItem* current = w.boardList->currentItem();

        // Typed where the keyboard is, as a person would: on the focused widget.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(w.canvas->selectedIds.size(), 3);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
        QCOMPARE(w.boardId, second);
        QCOMPARE(w.boardList->currentItem(), current);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(w.canvas->selectedIds.isEmpty());
        // Escape has emptied the selection, so the notes are selected again for Delete to act on.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
        QVERIFY(w.canvas->elementList.isEmpty());
        // Delete removes the elements but leaves the board open.
        QCOMPARE(w.boardId, second);
    }

    void anotherMembersBoardsShowUpAndTheSelectionStays() {
        const QString mine = server.createBoard(server.alice().token, QStringLiteral("Mine to keep"));
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.boardList->setCurrentItem(rowOf(w, mine));
        QCOMPARE(w.boardId, mine);
        // Created after the board was picked, so it counts only later changes; its zero at the end
        // means that no refresh moved the current row, not even for a moment.
        QSignalSpy opened(w.boardList, &QListWidget::currentItemChanged);

        // The window keeps the focus throughout: nothing but the list's own refresh brings news.
        const QString theirs = server.createBoard(server.bob().token, QStringLiteral("Bob's plan"));
        // The row is looked up again on every attempt, so it may appear with any refresh within
        // the 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(rowOf(w, theirs), 20000);
        QCOMPARE(rowOf(w, theirs)->text(), QStringLiteral("Bob's plan\n0 items"));
        // One save changes both title and count, so the row text has to pick up both.
        QVERIFY(
            server.saveBoard(server.bob().token, theirs, QStringLiteral("Bob's renamed plan"), stickies(2)));
        QTRY_COMPARE_WITH_TIMEOUT(rowOf(w, theirs)->text(), QStringLiteral("Bob's renamed plan\n2 items"),
                                  20000);

        QCOMPARE(w.boardList->currentItem(), rowOf(w, mine));
        QCOMPARE(w.boardId, mine);
        QCOMPARE(opened.size(), 0);
    }

    void selectingRowsOpensBoardsAndResetsHistory() {
        const QString first = server.createBoard(server.alice().token, QStringLiteral("First"));
        const QString second = server.createBoard(server.alice().token, QStringLiteral("Second"));
        QVERIFY(server.saveBoard(server.alice().token, second, QStringLiteral("Second"), stickies(3)));
        MainWindow w;
        w.boardList->setCurrentItem(rowOf(w, first));
        QCOMPARE(w.boardId, first);
        // Adding elements through the canvas records one undo step, which gives the switch to the
        // other board something to discard.
        w.canvas->addElements(stickies(1));
        QCOMPARE(w.undoStack.size(), 1);

        w.boardList->setCurrentItem(rowOf(w, second));
        QCOMPARE(w.boardId, second);
        QCOMPARE(w.canvas->elementList.size(), 3);
        QVERIFY(w.undoStack.isEmpty());
        QVERIFY(w.redoStack.isEmpty());
        // With leftover history this would bring the first board's state into the second; the
        // three notes have to stay.
        w.undo();
        QCOMPARE(w.canvas->elementList.size(), 3);
        // The window is never shown here, so isVisible() would be false in any case; isHidden()
        // tells whether the bar itself was hidden.
        QVERIFY(w.selBar->isHidden());
    }

    void newBoardTwiceCreatesAndOpensTwoBoards() {
        MainWindow w;
        QPushButton* newBoard = nullptr;
        for (QPushButton* b : w.findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("+ New board"))
                newBoard = b;
        }
        QVERIFY(newBoard);
        // Counted first because boards of earlier tests are listed as well.
        const int before = w.boardList->count();

        newBoard->click();
        // Read right after the click, so creating and opening the board must be finished when
        // click() returns.
        const QString firstId = w.boardId;
        QVERIFY(!firstId.isEmpty());
        QCOMPARE(w.windowTitle(), QStringLiteral("Quillory \u2014 Untitled board"));
        QCOMPARE(rowOf(w, firstId)->text(), QStringLiteral("Untitled board\n0 items"));
        QCOMPARE(w.boardList->currentItem(), rowOf(w, firstId));

        newBoard->click();
        QVERIFY(!w.boardId.isEmpty());
        QVERIFY(w.boardId != firstId);
        QCOMPARE(w.boardList->count(), before + 2);
        QCOMPARE(w.boardList->currentItem(), rowOf(w, w.boardId));
    }

    void openingAMissingBoardOpensItEmpty() {
        const QString id = server.createBoard(server.alice().token, QStringLiteral("Full"));
        QVERIFY(server.saveBoard(server.alice().token, id, QStringLiteral("Full"), stickies(2)));
        MainWindow w;
        // A board with content is opened first, so that the empty canvas below proves the old
        // elements were cleared.
        w.openBoard(id);
        QCOMPARE(w.canvas->elementList.size(), 2);

        w.openBoard(QStringLiteral("missing-board"));
        // The id is taken over even though the service has no such board; only title and elements
        // stay empty.
        QCOMPARE(w.boardId, QStringLiteral("missing-board"));
        QVERIFY(w.boardTitle.isEmpty());
        QCOMPARE(w.windowTitle(), QStringLiteral("Quillory \u2014 "));
        QVERIFY(w.canvas->elementList.isEmpty());
        QVERIFY(w.committed.isEmpty());
    }

    void undoRightAfterOpeningHasNothingToUndo() {
        const QString id = server.createBoard(server.alice().token, QStringLiteral("Fresh"));
        QVERIFY(server.saveBoard(server.alice().token, id, QStringLiteral("Fresh"), stickies(2)));
        MainWindow w;
        w.openBoard(id);
        // Loading the two notes must not count as an edit. If it did, this undo would take them
        // away again.
        w.undo();
        w.redo();
        QCOMPARE(w.canvas->elementList.size(), 2);
        QVERIFY(w.statusLabel->text().isEmpty());
    }

    void clearBoard_data() {
        // The button is kept as an int in the table and cast back where it is used.
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("left");
        QTest::newRow("no keeps everything") << int(QMessageBox::No) << 2;
        QTest::newRow("yes removes everything") << int(QMessageBox::Yes) << 0;
    }
    void clearBoard() {
        QFETCH(int, answer);
        QFETCH(int, left);
        const QString id = server.createBoard(server.alice().token, QStringLiteral("To clear"));
        QVERIFY(server.saveBoard(server.alice().token, id, QStringLiteral("To clear"), stickies(2)));
        MainWindow w;
        w.refresh(id);
        // Selects a note and brings up the selection bar by hand, so the yes case can show that
        // clearing the board resets both.
        w.canvas->selectedIds = {QStringLiteral("s0")};
        w.updateSelectionBar(1);

        int answered = 0;
        // The timer has to run before the action is triggered, because the question is answered
        // while trigger() is still waiting for it.
        QTimer* answering = answerMessageBoxes(QMessageBox::StandardButton(answer), &answered, this);
        clearBoardAction(w)->trigger();
        // Removed at once: it holds a pointer to the local counter and would go on to click any
        // later message box.
        delete answering;
        QCOMPARE(answered, 1);

        QCOMPARE(w.canvas->elementList.size(), left);
        // Over a live session the change is stored, and the row updated, once acknowledged.
        QTRY_COMPARE(storedBoard(id).value("elements").toArray().size(), left);
        if (left == 0) {
            QVERIFY(w.canvas->selectedIds.isEmpty());
            QVERIFY(w.selBar->isHidden());
            QTRY_COMPARE(rowOf(w, id)->text(), QStringLiteral("To clear\n0 items"));
            // Clearing is a single undo step, so one undo brings back both notes.
            w.undo();
            QCOMPARE(w.canvas->elementList.size(), 2);
            // The board is live: the service's copy follows the live operations, which travel on
            // their own connection and may land just after the save.
            QTRY_COMPARE(storedBoard(id).value("elements").toArray().size(), 2);
        } else {
            // Refusing must leave no trace: no undo step and no status text.
            QVERIFY(w.undoStack.isEmpty());
            QVERIFY(w.statusLabel->text().isEmpty());
        }
    }

    void refusedTokenLeadsBackToSigningIn() {
        const QString id = server.createBoard(server.alice().token, QStringLiteral("After sign-in"));
        // The service calls of the fixture are given their own token, so only the window is
        // affected by this one.
        Session::token = QStringLiteral("not-a-valid-token");
        MainWindow w;
        // With the token refused the window falls back to a placeholder name and an empty list.
        QCOMPARE(w.myName, QStringLiteral("You"));
        QCOMPARE(w.boardList->count(), 0);

        bool dialogSeen = false;
        // Declared after dialogSeen, which its handler refers to, so the timer is destroyed first.
        QTimer signIn;
        signIn.setInterval(20);
        connect(&signIn, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<LoginDialog*>(QApplication::activeModalWidget());
            // The timer keeps firing while the sign-in request waits in its own event loop. The
            // flag is set before doLogin(), so a later tick cannot submit the form twice.
            if (!dialog || dialogSeen)
                return;
            dialogSeen = true;
            dialog->emailEdit->setText(server.alice().email);
            dialog->passwordEdit->setText(server.alice().password);
            dialog->doLogin();
        });
        // Started before the window is shown, so it is already polling when the modal dialog
        // opens.
        signIn.start();
        w.show();
        QTRY_VERIFY_WITH_TIMEOUT(dialogSeen, 10000);
        // The name changes from the placeholder only once the sign-in has gone through and the
        // user was loaded.
        QTRY_COMPARE_WITH_TIMEOUT(w.myName, server.alice().name, 20000);
        QVERIFY(!Session::token.isEmpty());
        QVERIFY(Session::token != QStringLiteral("not-a-valid-token"));
        // The list has to be loaded again with the new token, without a new window.
        QVERIFY(rowOf(w, id));
    }
};

QTEST_MAIN(TestBoardList)
#include "tst_boardlist.moc"
