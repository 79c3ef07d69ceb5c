// The share dialog and the version history, through the real dialogs against the real service.
#include "app/apptest.h"
#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"
#include "features/modalanswers.h"
#include "net/desktop.h"
#include "net/session.h"
#include "support/serverfixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Nothing is expected to listen here, so requests sent to it fail locally.
const QByteArray kDeadService = "http://127.0.0.1:1";

// State n holds exactly n stickies with fixed ids and places, s1 at x 40, s2 at x 80 and so on.
// The item count thus tells the versions apart, and a whole board can be compared with
// stickies(n).
QJsonArray stickies(int n) {
    QJsonArray list;
    for (int i = 1; i <= n; ++i)
        list.append(
            QJsonObject{{"id", QStringLiteral("s%1").arg(i)}, {"type", "sticky"}, {"x", 40 * i}, {"y", 40}});
    return list;
}

// Each row's text has two lines, so an entry in the result contains a line break.
QStringList rowsOf(QListWidget* list) {
    QStringList rows;
    for (int i = 0; i < list->count(); ++i)
        rows << list->item(i)->text();
    return rows;
}

} // namespace

// Runs the share dialog and the version history as a user would. Both are modal, so each test
// first registers a DialogAction that works the dialog while it is open, and BoxAnswers for
// message boxes, then calls the command. The lambdas only note what they saw; the checks follow
// once the command has returned. Results are compared in the window and, where it matters, at the
// service.
class TestSharing : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;
    ServerFixture server;
    QStringList opened;

    // A board of `title` holding `states` saved one after another, open in `w`.
    QString openWithVersions(MainWindow& w, const QString& title, int states) {
        const QString id = server.createBoard(server.alice().token, title);
        // The saves hold 1, 2, 3 and so on stickies, and each is kept as a version. After three
        // saves there are versions 1 to 3, and the current board has the same content as version
        // 3. With 0 states the board has no version.
        for (int n = 1; n <= states; ++n)
            server.saveBoard(server.alice().token, id, title, stickies(n));
        w.refresh(id);
        return id;
    }

    // Asks the service and not the dialog, so it also notices versions that a window did not show.
    // An answer without a list counts as 0.
    int versionCount(const QString& id) {
        return int(server.request("GET", "/api/boards/" + id + "/versions", server.alice().token)
                       .json.value("versions")
                       .toArray()
                       .size());
    }

    // Requests the shared page without a token, as someone who only has the link. The link must
    // begin with the server's base address, which is cut off because request() takes a path.
    int pageStatus(const QString& link) {
        return server.request("GET", link.mid(server.baseUrl().size())).status;
    }

private slots:
    void initTestCase() {
        QVERIFY(settingsDir.isValid());
        isolateSettings(settingsDir.path());
        // Tests close dialogs and windows all the time; by default Qt would quit the application
        // when the last one closes.
        QApplication::setQuitOnLastWindowClosed(false);
        // Every save keeps a version, so that a test can make as many as it needs.
        server.setServeArgs({QStringLiteral("--version-quiet-seconds"), QStringLiteral("0")});
        // The start has to follow the arguments above, which are meant for the service's launch.
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        Session::token = server.alice().token;
        Desktop::openUrlHook = [this](const QUrl& url) {
            opened << url.toString();
            return true;
        };
    }

    void init() {
        // Several tests change the address, to a dead one or to one with a trailing slash, so each
        // test and data row starts by putting it back.
        qputenv("TARVEX_API", server.baseUrl().toUtf8());
        opened.clear();
    }

    void withoutOpenBoardBothCommandsAskForOne() {
        MainWindow w;
        BoxAnswers boxes(QMessageBox::Ok);
        w.shareBoard();
        w.showVersions();
        // Two equal entries, one for each command, and no other box.
        QCOMPARE(boxes.seen, QStringList(2, QStringLiteral("Quillory|Open or create a board first.|")));
        QVERIFY(w.statusLabel->text().isEmpty());
    }

    void shareShowsCopiesAndOpensTheLink() {
        MainWindow w;
        w.refresh(server.createBoard(server.alice().token, QStringLiteral("Shared board")));
        // One trailing slash on the base URL never doubles the one before the path.
        qputenv("TARVEX_API", server.baseUrl().toUtf8() + "/");
        QString link, selected, statusAfterCopy;
        int minimumWidth = 0;
        bool readOnly = false, stayedOpen = false;
        // Registered before shareBoard(), which does not return until the dialog is closed. Values
        // are carried out by reference because a failed check inside the lambda would leave only
        // the lambda, not the test.
        DialogAction action(QStringLiteral("Public share link"), [&](QDialog* d) {
            minimumWidth = d->minimumWidth();
            auto* field = d->findChild<QLineEdit*>();
            link = field->text();
            selected = field->selectedText();
            readOnly = field->isReadOnly();
            buttonWithText(d, QStringLiteral("Copy link"))->click();
            statusAfterCopy = w.statusLabel->text();
            buttonWithText(d, QStringLiteral("Open"))->click();
            stayedOpen = d->isVisible();
            // Neither Copy link nor Open closes the dialog, so it has to be closed here or
            // shareBoard() would not return.
            d->reject();
        });
        w.shareBoard();
        // Without this a dialog that never appeared would be reported as a wrong width or an empty
        // link.
        QVERIFY(action.ran);
        QCOMPARE(minimumWidth, 460);
        QVERIFY(readOnly);
        QVERIFY(stayedOpen);

        const QString prefix = server.baseUrl() + QStringLiteral("/board/view.html?t=");
        QVERIFY2(link.startsWith(prefix) && link.size() > prefix.size(), qPrintable(link));
        // The whole link is selected from the start, ready to be copied by hand.
        QCOMPARE(selected, link);
        QCOMPARE(statusAfterCopy, QStringLiteral("Link copied"));
        QCOMPARE(QGuiApplication::clipboard()->text(), link);
        QCOMPARE(opened, QStringList{link});
        // Closing the dialog leaves the board published.
        QCOMPARE(pageStatus(link), 200);
    }

    void stopSharingWithdrawsTheLink() {
        MainWindow w;
        w.refresh(server.createBoard(server.alice().token, QStringLiteral("Briefly shared")));
        QString link;
        bool closed = false;
        DialogAction action(QStringLiteral("Public share link"), [&](QDialog* d) {
            link = d->findChild<QLineEdit*>()->text();
            buttonWithText(d, QStringLiteral("Stop sharing"))->click();
            // Nothing here rejects the dialog: a successful stop has to close it by itself.
            closed = !d->isVisible();
        });
        w.shareBoard();
        QVERIFY(closed);
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Sharing stopped"));
        QCOMPARE(pageStatus(link), 404);
    }

    void stopSharingThatFailsSaysSoAndKeepsTheDialog() {
        MainWindow w;
        w.refresh(server.createBoard(server.alice().token, QStringLiteral("Still shared")));
        QString link, status;
        bool stayedOpen = false;
        BoxAnswers boxes(QMessageBox::Ok);
        DialogAction action(QStringLiteral("Public share link"), [&](QDialog* d) {
            link = d->findChild<QLineEdit*>()->text();
            // The service goes away only once the dialog is open. Publishing has then succeeded,
            // and the request to stop sharing is the one that fails.
            qputenv("TARVEX_API", kDeadService);
            buttonWithText(d, QStringLiteral("Stop sharing"))->click();
            stayedOpen = d->isVisible();
            status = w.statusLabel->text();
            qputenv("TARVEX_API", server.baseUrl().toUtf8());
            d->reject();
        });
        w.shareBoard();
        QVERIFY(stayedOpen);
        QCOMPARE(status, QStringLiteral("Stop sharing failed"));
        QCOMPARE(boxes.seen, QStringList{QStringLiteral(
                                 "Quillory|Couldn't stop sharing this board. The link still works.|")});
        // Bears out what the message claims: the board is still published after the failed
        // attempt.
        QCOMPARE(pageStatus(link), 200);
    }

    void publishThatFailsIsReported() {
        MainWindow w;
        w.refresh(server.createBoard(server.alice().token, QStringLiteral("Never shared")));
        // The board is opened while the service can still be reached, so that publishing is the
        // step that fails. No DialogAction is registered, because no dialog should come up.
        qputenv("TARVEX_API", kDeadService);
        BoxAnswers boxes(QMessageBox::Ok);
        w.shareBoard();
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Share failed"));
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("Quillory|Couldn't publish this board.|")});
    }

    void historyListsNewestFirst() {
        MainWindow w;
        openWithVersions(w, QStringLiteral("Three states"), 3);
        QStringList rows;
        DialogAction action(QStringLiteral("Version history"), [&](QDialog* d) {
            rows = rowsOf(d->findChild<QListWidget*>());
            d->reject();
        });
        w.showVersions();
        // "Latest" is the board as it is now, above every saved version.
        QCOMPARE(rows.size(), 4);
        const QStringList names = {QStringLiteral("Latest"), QStringLiteral("Version 3"),
                                   QStringLiteral("Version 2"), QStringLiteral("Version 1")};
        const QStringList counts = {QStringLiteral("3 items"), QStringLiteral("3 items"),
                                    QStringLiteral("2 items"), QStringLiteral("1 item")};
        QCOMPARE(rows.at(0), QStringLiteral("Latest\nnow \u00B7 3 items"));
        // The text before the dot depends on when the version was saved, so for each row only the
        // name and the item count at the end are compared.
        for (int i = 0; i < 4; ++i) {
            const QStringList lines = rows.at(i).split(QLatin1Char('\n'));
            QCOMPARE(lines.size(), 2);
            QCOMPARE(lines.at(0), names.at(i));
            QVERIFY2(lines.at(1).endsWith(QStringLiteral(" \u00B7 ") + counts.at(i)),
                     qPrintable(lines.at(1)));
            // The 3 stands for the separator, a dot with a space on each side. For "1 item" the
            // line must be longer than 6 + 3 = 9 characters, so some text has to stand before the
            // separator.
            QVERIFY(lines.at(1).size() > counts.at(i).size() + 3);
        }
    }

    void noVersionsShowTheEmptyText() {
        MainWindow w;
        // The board is created but not saved again, and creating it alone leaves no version.
        w.refresh(server.createBoard(server.alice().token, QStringLiteral("Brand new")));
        QString text;
        bool hasList = true;
        DialogAction action(QStringLiteral("Version history"), [&](QDialog* d) {
            hasList = d->findChild<QListWidget*>() != nullptr;
            text = d->findChild<QLabel*>()->text();
            d->reject();
        });
        w.showVersions();
        QVERIFY(!hasList);
        QCOMPARE(text, QStringLiteral("No saved versions yet \u2014 edits are snapshotted as you work."));
    }

    void restoreNeedsASelectedRow() {
        MainWindow w;
        const QString id = openWithVersions(w, QStringLiteral("Nothing chosen"), 2);
        bool stayedOpen = false;
        DialogAction action(QStringLiteral("Version history"), [&](QDialog* d) {
            // Clicked without choosing a row first: the dialog opens with none selected, and the
            // button then does nothing, not even close it.
            buttonWithText(d, QStringLiteral("Restore selected"))->click();
            stayedOpen = d->isVisible();
            d->reject();
        });
        w.showVersions();
        QVERIFY(stayedOpen);
        // A restore would have added a version of the state it replaced.
        QCOMPARE(versionCount(id), 2);
        QCOMPARE(w.canvas->elementList, stickies(2));
        QVERIFY(w.statusLabel->text().isEmpty());
    }

    void restoreAsksFirst_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        QTest::addColumn<QString>("question");
        // With three versions the rows are Latest, 3, 2, 1, so row 3 is version 1. Declining
        // returns to the dialog, where another version can be chosen.
        QTest::newRow("declined") << 3 << QMessageBox::No
                                  << "Quillory|Restore version 1? Everyone on this board will see it.|";
        // The answer would be Yes, so an unwanted question would lead to a restore. The test
        // expects no question at all and the dialog still open.
        QTest::newRow("the board as it is now asks nothing") << 0 << QMessageBox::Yes << "";
    }
    void restoreAsksFirst() {
        QFETCH(int, row);
        QFETCH(QMessageBox::StandardButton, answer);
        QFETCH(QString, question);
        MainWindow w;
        const QString id = openWithVersions(w, QStringLiteral("Asked"), 3);
        BoxAnswers boxes(answer);
        bool stayedOpen = false;
        DialogAction action(QStringLiteral("Version history"), [&](QDialog* d) {
            d->findChild<QListWidget*>()->setCurrentRow(row);
            buttonWithText(d, QStringLiteral("Restore selected"))->click();
            stayedOpen = d->isVisible();
            d->reject();
        });
        w.showVersions();
        QVERIFY(stayedOpen);
        QCOMPARE(boxes.seen, question.isEmpty() ? QStringList() : QStringList{question});
        QCOMPARE(w.canvas->elementList, stickies(3));
        QCOMPARE(versionCount(id), 3);
        // A restore that did not happen must not leave an undo step that changes nothing.
        QVERIFY(w.undoStack.isEmpty());
    }

    void restoreInstallsTheVersionAsOneUndoableChange() {
        MainWindow w;
        const QString id = openWithVersions(w, QStringLiteral("Restored"), 3);
        // s3 does not exist in version 1. Selected before the restore, it would be left as a
        // selection of a missing element unless the restore clears it.
        w.canvas->selectedIds = {QStringLiteral("s3")};
        w.updateSelectionBar(1);
        // Attached after the selection is set up, so it counts only what the restore itself emits.
        QSignalSpy selection(w.canvas, &BoardCanvas::selectionChanged);
        BoxAnswers boxes(QMessageBox::Yes);
        bool closed = false;
        DialogAction action(QStringLiteral("Version history"), [&](QDialog* d) {
            auto* list = d->findChild<QListWidget*>();
            list->setCurrentRow(3); // "Version 1"
            buttonWithText(d, QStringLiteral("Restore selected"))->click();
            closed = !d->isVisible();
        });
        w.showVersions();
        QVERIFY(closed);
        QCOMPARE(boxes.seen, QStringList{QStringLiteral(
                                 "Quillory|Restore version 1? Everyone on this board will see it.|")});
        // The state the restore replaced is listed as the newest version, to be brought back.
        QStringList rows;
        DialogAction listing(QStringLiteral("Version history"), [&](QDialog* d) {
            rows = rowsOf(d->findChild<QListWidget*>());
            d->reject();
        });
        w.showVersions();
        QVERIFY2(rows.at(0).startsWith(QStringLiteral("Latest\nnow \u00B7 1 item")), qPrintable(rows.at(0)));
        bool replacedListed = false;
        for (const QString& r : rows.mid(1)) {
            // Takes the number out of the row's first line: "Version 4" gives 4. Numbers above 3
            // were given during the restore, and 3 items mark the state it replaced.
            const int number = r.section(QLatin1Char('\n'), 0, 0).section(QLatin1Char(' '), 1).toInt();
            // Any such row will do, since the test does not fix how many versions a restore adds
            // or where this one stands.
            replacedListed = replacedListed || (number > 3 && r.endsWith(QStringLiteral(" 3 items")));
        }
        QVERIFY2(replacedListed, qPrintable(rows.join(QStringLiteral(" | "))));
        QCOMPARE(w.canvas->elementList, stickies(1));
        QVERIFY(w.canvas->selectedIds.isEmpty());
        // One signal with a count of 0, which is also what hides the selection bar.
        QCOMPARE(selection.size(), 1);
        QCOMPARE(selection.first().first().toInt(), 0);
        QVERIFY(w.selBar->isHidden());
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Version restored"));
        // Compared without waiting: the service already holds the restored state when the command
        // returns.
        QCOMPARE(
            server.request("GET", "/api/boards/" + id, server.alice().token).json.value("elements").toArray(),
            stickies(1));

        // A single step brings back all three stickies, so the restore counts as one change
        // however many elements it touched.
        w.undo();
        QCOMPARE(w.canvas->elementList, stickies(3));
        // Through the live session when it is open, which the service applies on its own time.
        QTRY_COMPARE(
            server.request("GET", "/api/boards/" + id, server.alice().token).json.value("elements").toArray(),
            stickies(3));
    }

    void restoreReachesTheOthersAndKeepsTheirUndo() {
        MainWindow w;
        const QString id = openWithVersions(w, QStringLiteral("Shared restore"), 3);
        MainWindow peer;
        peer.refresh(id);
        // Both live sessions must be open before the first edit, since the changes below are
        // expected to travel between the windows.
        QTRY_VERIFY(w.liveOpen() && peer.liveOpen());
        // The other participant's own change before the restore.
        QJsonObject moved = peer.canvas->byId(QStringLiteral("s1"));
        moved.insert(QStringLiteral("x"), 400);
        // Gives the other window an undo step of its own, from x 40 to 400, which the restore then
        // overtakes.
        peer.canvas->updateElementById(QStringLiteral("s1"), moved);
        QTRY_COMPARE(w.canvas->byId(QStringLiteral("s1")).value(QStringLiteral("x")).toInt(), 400);

        BoxAnswers boxes(QMessageBox::Yes);
        DialogAction action(QStringLiteral("Version history"), [&](QDialog* d) {
            auto* list = d->findChild<QListWidget*>();
            for (int row = 0; row < list->count(); ++row) {
                // The row is searched for because the edit above may have added versions and
                // shifted the list. The line break in the pattern keeps "Version 10" from
                // matching.
                if (list->item(row)->text().startsWith(QStringLiteral("Version 1\n")))
                    list->setCurrentRow(row);
            }
            buttonWithText(d, QStringLiteral("Restore selected"))->click();
        });
        w.showVersions();
        QCOMPARE(w.canvas->elementList, stickies(1));
        QTRY_COMPARE(peer.canvas->elementList, stickies(1));
        // The other window is told who restored what, and not just shown a changed board.
        QTRY_COMPARE(peer.statusLabel->text(), server.alice().name + QStringLiteral(" restored version 1"));

        // The peer's undo still takes back its own steps: a new one, then the one the restore
        // overtook, which leaves the restored element as the restore made it.
        peer.canvas->elementList.append(
            QJsonObject{{"id", "p1"}, {"type", "sticky"}, {"x", 600}, {"y", 40}, {"z", "t"}});
        // The element was put into the list directly, so the canvas has to be told, and changed()
        // is what passes the edit on as a user's change would be.
        peer.canvas->elementsChanged();
        emit peer.canvas->changed();
        QTRY_VERIFY(w.canvas->idxOf(QStringLiteral("p1")) >= 0);
        peer.undo();
        QTRY_VERIFY(w.canvas->idxOf(QStringLiteral("p1")) < 0);
        // This step belongs to the move to x 400. The restore has since put s1 back to x 40, and
        // the undo must leave that in place and not bring in an older state.
        peer.undo();
        QCOMPARE(peer.canvas->elementList, stickies(1));
        QTRY_COMPARE(
            server.request("GET", "/api/boards/" + id, server.alice().token).json.value("elements").toArray(),
            stickies(1));
        // The window that restored also ends with the restored board, so neither undo has reached
        // it as a stray change.
        QCOMPARE(w.canvas->elementList, stickies(1));
    }

    void restoreThatFailsLeavesTheBoard() {
        MainWindow w;
        openWithVersions(w, QStringLiteral("Unrestored"), 2);
        // The live session opens before the service goes away, so that only the restore meets it.
        QTRY_VERIFY(w.liveOpen());
        BoxAnswers boxes(QMessageBox::Yes);
        bool closed = false;
        DialogAction action(QStringLiteral("Version history"), [&](QDialog* d) {
            d->findChild<QListWidget*>()->setCurrentRow(1);
            // The address changes after the list is loaded and a row is chosen, so the dialog has
            // something to restore and only that request fails.
            qputenv("TARVEX_API", kDeadService);
            buttonWithText(d, QStringLiteral("Restore selected"))->click();
            closed = !d->isVisible();
        });
        w.showVersions();
        // Unlike a failed attempt to stop sharing, a failed restore closes the dialog. Board and
        // undo stack stay as they were.
        QVERIFY(closed);
        QCOMPARE(w.canvas->elementList, stickies(2));
        QVERIFY(w.undoStack.isEmpty());
        QVERIFY2(w.statusLabel->text().isEmpty(), qPrintable(w.statusLabel->text()));
    }
};

QTEST_MAIN(TestSharing)
#include "tst_sharing.moc"
