// Comment threads, driven through the real dialog as a person would.
#include "featuretest.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

namespace {

// What the dialog showed when it opened.
struct Seen {
    // Copied as plain values, so they can still be read once the dialog is gone.
    QString title;
    int minimumWidth = 0;
    // Keeps the order in which findChildren returns the labels, and repeats too: a thread where
    // Bob writes twice holds "Bob" twice.
    QStringList labels;
    QString placeholder;
    QStringList buttons;
};

// Has to run before the test acts on the dialog, because typing or clicking could change what is
// read here.
Seen look(QDialog* dialog) {
    // The values are matched to the members of Seen by position, so a new or moved member needs
    // the same change here.
    Seen seen{dialog->windowTitle(), dialog->minimumWidth(), {}, {}, {}};
    for (QLabel* label : dialog->findChildren<QLabel*>())
        seen.labels << label->text();
    // Without a text field the placeholder stays null, and the comparisons with the expected
    // prompt then fail.
    if (auto* field = dialog->findChild<QPlainTextEdit*>())
        seen.placeholder = field->placeholderText();
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        seen.buttons << b->text();
    return seen;
}

// Types `text` into the thread's field and clicks the button `button`. A missing control rejects
// the dialog instead, which the test then sees as an unchanged comment.
void answer(QDialog* dialog, const QString& text, const QString& button) {
    // Both controls are looked up before anything is typed, so a missing button leaves the field
    // untouched. The reject also ends the dialog's loop, in which the caller of the dialog is
    // still waiting.
    auto* field = dialog->findChild<QPlainTextEdit*>();
    auto* b = buttonWithText<QPushButton>(dialog, button);
    if (!field || !b) {
        dialog->reject();
        return;
    }
    // Line breaks are sent as Return keys between the pieces. "  First point\n" splits into "
    // First point" and an empty piece, so Return is pressed once, after the text. An empty `text`
    // gives a single empty piece and no key at all, which is how a test presses a button without
    // typing.
    const QStringList lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        if (i > 0)
            QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClicks(field, lines.at(i));
    }
    QTest::mouseClick(b, Qt::LeftButton);
}

// Builds a comment element from `json`. The fixed fields are inserted after parsing, so they
// replace any of the same name in `json`. The tests rely on the id "c1" to find the element again.
QJsonObject comment(const QString& json) {
    QJsonObject el = obj(json);
    el.insert("id", "c1");
    el.insert("type", "comment");
    el.insert("x", 100);
    el.insert("y", 100);
    return el;
}

// Accepts whole seconds with neither a fraction nor a zone: "2025-03-01T14:05:09" matches, the
// same text with a trailing "Z" does not.
const QRegularExpression kLocalTime(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"));

} // namespace

// All tests share one running service and one settings directory, but each creates its own window
// and board, so elements don't carry over from one test to the next.
class TestCommentThread : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;
    ServerFixture server;

    // Opens the thread of "c1" and runs `act` on its dialog; returns what the dialog showed.
    Seen openThread(MainWindow& w, const std::function<void(QDialog*)>& act) {
        // The callback writes to this local by reference. That works because openCommentThread
        // returns only after the dialog has closed, so `seen` is complete when it is returned.
        Seen seen;
        // Has to be armed before the thread opens, since the call below blocks in the dialog's
        // loop and the timer fires from within it. `look` comes first so that `seen` holds the
        // state before `act` changes it.
        onNextDialog(&w, [&seen, act](QDialog* dialog) {
            seen = look(dialog);
            act(dialog);
        });
        w.openCommentThread("c1");
        return seen;
    }

private slots:
    // A failure here makes Qt Test skip all the test functions, so none of them runs without a
    // service.
    void initTestCase() {
        QVERIFY2(startFeatureService(server, settingsDir), qPrintable(server.lastError()));
    }

    // Qt Test calls this before each data row as well as before each plain test function.
    void init() { forgetRememberedWindow(); }

    // A text of nothing but spaces counts as no message, just like an empty one: both rows expect
    // the same dialog and the same result.
    void aCommentWithoutMessageTakesTheFirstOne_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("no text") << "";
        QTest::newRow("only spaces") << "   ";
    }
    void aCommentWithoutMessageTakesTheFirstOne() {
        QFETCH(QString, text);
        MainWindow w;
        // The expected author further down is taken from myName, so this first makes sure that it
        // is the name of the signed-in user.
        QCOMPARE(w.myName, server.alice().name);
        QJsonObject start = comment(R"({"author":"Bob","resolved":false})");
        start.insert("text", text);
        const QString board = openBoardWith(w, server, {start});
        // Created after the board is loaded, so that only signals caused by the dialog are
        // counted.
        QSignalSpy changed(w.canvas, &BoardCanvas::changed);

        const Seen seen = openThread(
            w, [](QDialog* d) { answer(d, QStringLiteral("  First point\n"), QStringLiteral("Add")); });
        QCOMPARE(seen.title, QStringLiteral("Comment"));
        QCOMPARE(seen.minimumWidth, 400);
        // With no message there is nothing to list, and the stored author "Bob" isn't shown
        // either.
        QVERIFY(seen.labels.isEmpty());
        QCOMPARE(seen.placeholder, QStringLiteral("Write a comment\u2026"));
        QCOMPARE(seen.buttons, QStringList({"Add", "Resolve", "Delete", "Close"}));

        QCOMPARE(changed.count(), 1);
        // The whole element is compared, not just the changed fields. The text is trimmed to
        // "First point", the author changes from Bob to the user, and no "replies" or other new
        // field may appear.
        QJsonObject expected = start;
        expected.insert("text", "First point");
        expected.insert("author", w.myName);
        QCOMPARE(w.canvas->byId("c1"), expected);
        // Saving may finish after the dialog has closed, so this keeps the event loop running and
        // retries until the service has the comment or the time limit passes.
        QTRY_COMPARE(storedElements(server, board), QJsonArray({expected}));
    }

    // Covers a resolved comment that has a message: the title gains "resolved", Resolve becomes
    // Reopen, and Add becomes Reply.
    void theThreadShowsMessageRepliesAndState() {
        MainWindow w;
        openBoardWith(
            w, server,
            {comment(R"({"text":" Ship it? ","author":"Bob","resolved":true,)"
                     R"("replies":[{"author":"Carol","text":"<b>Yes</b>","ts":"2025-03-01T14:05:09"},)"
                     R"({"author":"Bob","text":"Done","ts":"2025-03-01T14:06:00"}]})")});
        QSignalSpy changed(w.canvas, &BoardCanvas::changed);
        const Seen seen = openThread(w, [](QDialog* d) { answer(d, QString(), QStringLiteral("Close")); });
        QCOMPARE(seen.title, QStringLiteral("Comment \u00B7 resolved"));
        // Authors and texts alternate, with the message first and the replies in stored order.
        // Texts are passed on as stored, with their outer spaces and tags, and the "ts" values
        // don't appear in any label.
        QCOMPARE(seen.labels, QStringList({"Bob", " Ship it? ", "Carol", "<b>Yes</b>", "Bob", "Done"}));
        QCOMPARE(seen.placeholder, QStringLiteral("Reply\u2026"));
        QCOMPARE(seen.buttons, QStringList({"Reply", "Reopen", "Delete", "Close"}));
        QCOMPARE(changed.count(), 0);
    }

    // Covers both ways a post can be made, as a first message and as a reply, since each has its
    // own button.
    void anEmptyPostChangesNothing_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("button");
        QTest::newRow("nothing typed, first message") << R"({"text":""})"
                                                      << ""
                                                      << "Add";
        QTest::newRow("white space, first message") << R"({"text":""})"
                                                    << "  \n\t "
                                                    << "Add";
        QTest::newRow("white space, reply") << R"({"text":"Hi","author":"Bob"})"
                                            << "   "
                                            << "Reply";
    }
    void anEmptyPostChangesNothing() {
        QFETCH(QString, start);
        QFETCH(QString, typed);
        QFETCH(QString, button);
        MainWindow w;
        openBoardWith(w, server, {comment(start)});
        // The list is compared in addition to the signal count, because a change made without a
        // signal would leave the count at 0.
        const QJsonArray before = w.canvas->elementList;
        QSignalSpy changed(w.canvas, &BoardCanvas::changed);
        openThread(w, [typed, button](QDialog* d) { answer(d, typed, button); });
        QCOMPARE(changed.count(), 0);
        QCOMPARE(w.canvas->elementList, before);
    }

    void leavingChangesNothing_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Close") << "Close";
        QTest::newRow("Escape") << "Escape";
        QTest::newRow("window closed") << "window";
    }
    void leavingChangesNothing() {
        QFETCH(QString, how);
        MainWindow w;
        openBoardWith(w, server, {comment(R"({"text":"Hi","author":"Bob"})")});
        const QJsonArray before = w.canvas->elementList;
        QSignalSpy changed(w.canvas, &BoardCanvas::changed);
        openThread(w, [how](QDialog* d) {
            // Text is typed first, so that each way of leaving has a draft to throw away.
            QTest::keyClicks(d->findChild<QPlainTextEdit*>(), QStringLiteral("Never sent"));
            if (how == "Close")
                buttonWithText<QPushButton>(d, QStringLiteral("Close"))->click();
            else if (how == "Escape")
                QTest::keyClick(d, Qt::Key_Escape);
            else
                d->close();
        });
        QCOMPARE(changed.count(), 0);
        QCOMPARE(w.canvas->elementList, before);
    }

    // Starts from a resolved comment to show that a reply doesn't reopen it.
    void aReplyIsAppendedAndLeavesTheStateAlone() {
        MainWindow w;
        const QString board =
            openBoardWith(w, server, {comment(R"({"text":"Hi","author":"Bob","resolved":true})")});
        openThread(w, [](QDialog* d) { answer(d, QStringLiteral(" Agreed "), QStringLiteral("Reply")); });
        const QJsonObject now = w.canvas->byId("c1");
        QCOMPARE(now.value("resolved"), QJsonValue(true));
        QCOMPARE(now.value("text").toString(), QStringLiteral("Hi"));
        const QJsonArray replies = now.value("replies").toArray();
        QCOMPARE(replies.size(), 1);
        const QJsonObject reply = replies.at(0).toObject();
        // keys() returns the names sorted, so the list can be compared directly, and a reply with
        // an additional field would fail.
        QCOMPARE(reply.keys(), QStringList({"author", "text", "ts"}));
        QCOMPARE(reply.value("author").toString(), w.myName);
        QCOMPARE(reply.value("text").toString(), QStringLiteral("Agreed"));
        // The time depends on when the test runs, so only its form is checked.
        QVERIFY2(kLocalTime.match(reply.value("ts").toString()).hasMatch(),
                 qPrintable(reply.value("ts").toString()));
        QTRY_COMPARE(storedElements(server, board).at(0).toObject(), now);
    }

    // The comment starts without a "resolved" field. Resolve adds it as true, and Reopen stores
    // false instead of removing it.
    void resolveAndReopen() {
        MainWindow w;
        openBoardWith(w, server, {comment(R"({"text":"Hi","author":"Bob"})")});
        openThread(w, [](QDialog* d) { answer(d, QString(), QStringLiteral("Resolve")); });
        QCOMPARE(w.canvas->byId("c1").value("resolved"), QJsonValue(true));

        // This is a second dialog, opened on the comment as the first one left it, so its title
        // and buttons must already show the resolved state.
        const Seen seen = openThread(w, [](QDialog* d) { answer(d, QString(), QStringLiteral("Reopen")); });
        QCOMPARE(seen.title, QStringLiteral("Comment \u00B7 resolved"));
        QVERIFY(seen.buttons.contains("Reopen"));
        QCOMPARE(w.canvas->byId("c1").value("resolved"), QJsonValue(false));
        // Each toggle is an undo step of its own.
        QCOMPARE(w.undoStack.size(), 2);
    }

    // Another participant's edits arrive while the dialog is open; the user's change goes into the
    // comment as it is then.
    void editsFromOthersWhileOpenAreKept_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("peerEdit");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("button");
        // In this column "ME" stands for the user's name, and the new reply has no "ts", because
        // neither is a fixed value in the table. The test brings the actual comment into the same
        // form before comparing.
        QTest::addColumn<QString>("expected");
        QTest::newRow("a reply goes after the replies the comment has now")
            << R"({"text":"Hi","author":"Bob","replies":[{"author":"Bob","text":"one","ts":"t1"}]})"
            << R"({"x":300,"text":"Hi!","author":"Bob",)"
               R"("replies":[{"author":"Bob","text":"one","ts":"t1"},{"author":"Carol","text":"two","ts":"t2"}]})"
            << "three"
            << "Reply"
            << R"({"x":300,"text":"Hi!","author":"Bob",)"
               R"("replies":[{"author":"Bob","text":"one","ts":"t1"},{"author":"Carol","text":"two","ts":"t2"},)"
               R"({"author":"ME","text":"three"}]})";
        // The dialog opened on an empty comment and so offers Add, but by the time of the click
        // Carol's message is there. The post must not overwrite it and becomes the first reply.
        QTest::newRow("a first message written meanwhile makes the post a reply")
            << R"({"text":""})"
            << R"({"text":"Mine first","author":"Carol"})"
            << "Second"
            << "Add"
            << R"({"text":"Mine first","author":"Carol","replies":[{"author":"ME","text":"Second"}]})";
        // The button still reads Resolve, as it did when the dialog opened, while the comment is
        // already resolved. The click flips the current value, so true becomes false.
        QTest::newRow("resolved meanwhile: Resolve toggles what is there now")
            << R"({"text":"Hi","author":"Bob","resolved":false})"
            << R"({"text":"Hi","author":"Bob","resolved":true})"
            << ""
            << "Resolve"
            << R"({"text":"Hi","author":"Bob","resolved":false})";
        // Only the "resolved" field may change; writing back the copy from when the dialog opened
        // would lose Carol's reply.
        QTest::newRow("a reply meanwhile survives resolving")
            << R"({"text":"Hi","author":"Bob"})"
            << R"({"text":"Hi","author":"Bob","replies":[{"author":"Carol","text":"two","ts":"t2"}]})"
            << ""
            << "Resolve"
            << R"({"text":"Hi","author":"Bob","resolved":true,"replies":[{"author":"Carol","text":"two","ts":"t2"}]})";
    }
    void editsFromOthersWhileOpenAreKept() {
        QFETCH(QString, start);
        QFETCH(QString, peerEdit);
        QFETCH(QString, typed);
        QFETCH(QString, button);
        QFETCH(QString, expected);
        MainWindow w;
        const QString board = openBoardWith(w, server, {comment(start)});
        QSignalSpy changed(w.canvas, &BoardCanvas::changed);
        const QJsonObject peerVersion = comment(peerEdit);
        // The order matters: the peer's version replaces the comment after the dialog has read the
        // old one and before the user acts.
        openThread(w, [&w, peerVersion, typed, button](QDialog* d) {
            editAsPeer(w.canvas, [&peerVersion](QJsonArray& elements) {
                elements.replace(indexOfId(elements, "c1"), peerVersion);
            });
            answer(d, typed, button);
        });
        // The peer's edit ran with signals blocked, so the one signal comes from the user's
        // change.
        QCOMPARE(changed.count(), 1);

        QJsonObject now = w.canvas->byId("c1");
        // The new reply's time is checked elsewhere; its author is the user.
        QJsonArray replies = now.value("replies").toArray();
        for (int i = 0; i < replies.size(); ++i) {
            QJsonObject reply = replies.at(i).toObject();
            // Replies by others keep their "ts" and are compared in full, which shows that they
            // were carried over unaltered.
            if (reply.value("author").toString() == w.myName) {
                reply.remove("ts");
                reply.insert("author", "ME");
                replies.replace(i, reply);
            }
        }
        // Without this check an empty "replies" array would be added to a comment that has none,
        // and the row about toggling would fail.
        if (!replies.isEmpty())
            now.insert("replies", replies);
        QJsonObject want = comment(expected);
        if (!want.contains("x"))
            want.insert("x", peerVersion.value("x"));
        QCOMPARE(now, want);
        // The peer's edit was made only in the local list, so the service must receive it together
        // with the user's change for the two to match.
        QTRY_COMPARE(storedElements(server, board), w.canvas->elementList);
    }

    // Each button that writes to the comment must cope with its absence, Delete included.
    void aCommentDeletedWhileOpenIsNotWrittenBack_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("button");
        QTest::newRow("Reply") << "Too late"
                               << "Reply";
        QTest::newRow("Resolve") << ""
                                 << "Resolve";
        QTest::newRow("Delete") << ""
                                << "Delete";
    }
    void aCommentDeletedWhileOpenIsNotWrittenBack() {
        QFETCH(QString, typed);
        QFETCH(QString, button);
        MainWindow w;
        // A second element shows that nothing else on the board is touched when the comment can't
        // be found.
        const QJsonObject other = obj(R"({"id":"n1","type":"sticky","x":5,"y":5})");
        openBoardWith(w, server, {comment(R"({"text":"Hi","author":"Bob"})"), other});
        QSignalSpy changed(w.canvas, &BoardCanvas::changed);
        openThread(w, [&w, typed, button](QDialog* d) {
            // By the time the button is clicked, the id "c1" no longer exists in the list,
            // although the dialog is still open on it.
            editAsPeer(w.canvas, [](QJsonArray& elements) { elements.removeAt(indexOfId(elements, "c1")); });
            answer(d, typed, button);
        });
        QCOMPARE(changed.count(), 0);
        QCOMPARE(w.canvas->elementList, QJsonArray({other}));
        QCOMPARE(w.statusLabel->text(), QStringLiteral("The comment was deleted meanwhile"));
    }

    void deleteRemovesTheCommentAndUndoBringsItBack() {
        MainWindow w;
        const QJsonObject start = comment(R"({"text":"Hi","author":"Bob"})");
        const QString board = openBoardWith(w, server, {start});
        openThread(w, [](QDialog* d) { answer(d, QString(), QStringLiteral("Delete")); });
        QVERIFY(w.canvas->elementList.isEmpty());
        // Compared at once, without retrying: the deletion must be stored by the time
        // openCommentThread returns.
        QVERIFY(storedElements(server, board).isEmpty());
        w.undo();
        // Undo restores the element with its id and all its fields, not a new comment with the
        // same text.
        QCOMPARE(w.canvas->elementList, QJsonArray({start}));
        // The live copy reaches storage through the live session's own connection.
        QTRY_COMPARE(storedElements(server, board), QJsonArray({start}));
    }

    void theCommentToolOpensTheThreadOfANewComment() {
        MainWindow w;
        const QString board = openBoardWith(w, server, {});
        w.show();
        // The click on the canvas below is sent to a position in the window, so the window has to
        // be on screen first.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        buttonWithText<QToolButton>(&w, QStringLiteral("\U0001F4AC Comment"))->click();
        Seen seen;
        // Armed before the canvas is clicked, because the dialog opens during that click and
        // mouseClick returns only after it has closed.
        onNextDialog(&w, [&seen](QDialog* d) {
            seen = look(d);
            answer(d, QStringLiteral("Look here"), QStringLiteral("Add"));
        });
        QTest::mouseClick(w.canvas, Qt::LeftButton, Qt::NoModifier, QPoint(300, 200));
        QCOMPARE(seen.placeholder, QStringLiteral("Write a comment\u2026"));
        QCOMPARE(w.canvas->elementList.size(), 1);
        // A new comment doesn't have the fixed id "c1", so it is taken by position; the size check
        // above makes sure there is exactly one.
        const QJsonObject made = w.canvas->elementList.at(0).toObject();
        QCOMPARE(made.value("type").toString(), QStringLiteral("comment"));
        QCOMPARE(made.value("text").toString(), QStringLiteral("Look here"));
        QCOMPARE(made.value("author").toString(), w.myName);
        QTRY_COMPARE(storedElements(server, board), w.canvas->elementList);
    }
};

// Provides main() with a QApplication. The .moc include after it is needed because a class with
// Q_OBJECT is defined in this .cpp.
QTEST_MAIN(TestCommentThread)
#include "tst_commentthread.moc"
