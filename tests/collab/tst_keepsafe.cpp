// Edits survive other people's work, undo, the network and restarts: two or more windows against
// the real service on loopback.

#include "livewindows.h"

#include "app/apptest.h"
#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"
#include "net/session.h"
#include "net/wsclient.h"
#include "support/jsonliterals.h"
#include "support/serverfixture.h"

#include <QAbstractSocket>
#include <QLabel>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

QJsonObject sticky(const QString& id, double x) {
    return QJsonObject{{"id", id}, {"type", "sticky"}, {"x", x},    {"y", 40},
                       {"w", 200}, {"h", 150},         {"text", id}};
}

void edit(MainWindow& w, const QString& id, const std::function<void(QJsonObject&)>& change) {
    QJsonObject el = w.canvas->byId(id);
    change(el);
    w.canvas->updateElementById(id, el);
}

QStringList idsOf(const QJsonArray& list) {
    QStringList ids;
    for (const QJsonValue& v : list)
        ids << v.toObject().value("id").toString();
    return ids;
}

} // namespace

class TstKeepSafe : public LiveWindowsTest {
    Q_OBJECT

    QJsonObject stored(const QString& id) {
        return server.request("GET", "/api/boards/" + id, server.alice().token).json;
    }

    QString boardWith(const QJsonArray& elements) {
        const QString id = server.createBoard(server.alice().token, "Kept");
        server.saveBoard(server.alice().token, id, "Kept", elements);
        return id;
    }

    // Two windows live on one board.
    void openPair(MainWindow& w1, MainWindow& w2, const QString& id) {
        openAs(w1, server.alice(), id);
        openAs(w2, server.bob(), id);
        QTRY_COMPARE(w1.presenceLabel->text(), QStringLiteral("\u25CF 2 editing"));
        QTRY_COMPARE(w2.presenceLabel->text(), QStringLiteral("\u25CF 2 editing"));
    }

private slots:
    void initTestCase() { startService(); }
    void init() { forgetRememberedWindow(); }
    void cleanup() { restoreService(); }

    // Undo takes back this window's own change only; an element another participant changed since
    // keeps that participant's change.
    void undoTakesBackOnlyOwnChanges() {
        const QString id = boardWith({sticky("a", 0), sticky("b", 300)});
        MainWindow w1, w2;
        openPair(w1, w2, id);
        edit(w1, "a", [](QJsonObject& el) { el["x"] = 50; });
        edit(w1, "b", [](QJsonObject& el) { el["x"] = 350; });
        QTRY_COMPARE(w2.canvas->byId("b").value("x").toInt(), 350);
        edit(w2, "a", [](QJsonObject& el) { el["text"] = "bob's"; });
        w2.canvas->addElements({sticky("c", 600)});
        QTRY_COMPARE(w1.canvas->byId("a").value("text").toString(), QStringLiteral("bob's"));
        QTRY_VERIFY(w1.canvas->idxOf("c") >= 0);

        w1.undo(); // b back to 300
        w1.undo(); // a was changed by bob since: skipped
        QCOMPARE(w1.canvas->byId("b").value("x").toInt(), 300);
        QCOMPARE(w1.canvas->byId("a").value("x").toInt(), 50);
        QCOMPARE(w1.canvas->byId("a").value("text").toString(), QStringLiteral("bob's"));
        QVERIFY(w1.canvas->idxOf("c") >= 0);
        QTRY_COMPARE(w2.canvas->byId("b").value("x").toInt(), 300);
        QTRY_VERIFY(!w1.hasUnsavedChanges());
        QTRY_COMPARE(stored(id).value("elements").toArray(), w2.canvas->elementList);
        QCOMPARE(w1.canvas->elementList, w2.canvas->elementList);

        w1.redo();
        QTRY_COMPARE(w2.canvas->byId("b").value("x").toInt(), 350);
    }

    // Bringing to front and sending to back reach the others, and stay in the stored board.
    void orderTravels() {
        // As this client makes them: every element carries its order key.
        auto keyed = [](QJsonObject el, double z) {
            el["z"] = z;
            return el;
        };
        const QString id =
            boardWith({keyed(sticky("a", 0), 1), keyed(sticky("b", 300), 2), keyed(sticky("c", 600), 3)});
        MainWindow w1, w2;
        openPair(w1, w2, id);
        w1.canvas->selectedIds = {"a"};
        w1.canvas->bringSelectionToFront();
        QCOMPARE(idsOf(w1.canvas->elementList), QStringList({"b", "c", "a"}));
        QTRY_COMPARE(idsOf(w2.canvas->elementList), QStringList({"b", "c", "a"}));
        w2.canvas->selectedIds = {"c"};
        w2.canvas->sendSelectionToBack();
        QTRY_COMPARE(idsOf(w1.canvas->elementList), QStringList({"c", "b", "a"}));
        QTRY_VERIFY(!w2.hasUnsavedChanges());
        QCOMPARE(idsOf(stored(id).value("elements").toArray()), QStringList({"c", "b", "a"}));

        // Added on both sides at once: one order everywhere.
        w1.canvas->addElements({sticky("n1", 0)});
        w2.canvas->addElements({sticky("n2", 0)});
        QTRY_COMPARE(w1.canvas->elementList.size(), 5);
        QTRY_COMPARE(w2.canvas->elementList.size(), 5);
        QTRY_COMPARE(w1.canvas->elementList, w2.canvas->elementList);
        QTRY_COMPARE(stored(id).value("elements").toArray(), w1.canvas->elementList);

        // Undo of the reorder puts the order back, everywhere.
        w2.undo(); // n2
        w2.undo(); // c to the back
        QTRY_COMPARE(idsOf(w1.canvas->elementList), QStringList({"b", "c", "a", "n1"}));
    }

    // A window without a live session saves a copy that is behind: the service merges it, and the
    // window shows what the service stored. With a revision the service no longer knows, the
    // window merges itself and saves again.
    void staleSavesMerge_data() {
        QTest::addColumn<bool>("unknownRevision");
        QTest::newRow("the service merges") << false;
        QTest::newRow("412, the window merges") << true;
    }
    void staleSavesMerge() {
        QFETCH(bool, unknownRevision);
        const QString id = boardWith({sticky("a", 0), sticky("b", 300)});
        MainWindow w;
        openAs(w, server.alice(), id);
        QTRY_COMPARE(w.presenceLabel->text(), QStringLiteral("\u25CF Live"));
        // Leave the session for good: from now on every change is a whole-board save.
        w.ws->close();
        w.liveBoardId.clear();
        QVERIFY(server.saveBoard(
            server.bob().token, id, "Kept",
            {sticky("a", 0), obj(R"({"id":"b","type":"sticky","x":999,"y":40})"), sticky("other", 700)}));
        if (unknownRevision)
            w.boardRevision = 1000000;
        edit(w, "a", [](QJsonObject& el) { el["x"] = 77; });
        QTRY_COMPARE(w.statusLabel->text(), QStringLiteral("Saved"));
        const QJsonArray kept = stored(id).value("elements").toArray();
        QCOMPARE(idsOf(kept), QStringList({"a", "b", "other"}));
        QCOMPARE(kept.at(0).toObject().value("x").toInt(), 77);
        QCOMPARE(kept.at(1).toObject().value("x").toInt(), 999);
        QCOMPARE(w.canvas->elementList, kept);
    }

    // Changes made while the service is unreachable survive quitting: the next window that opens
    // the board sends them.
    void journalOutlivesTheWindow() {
        const QString id = boardWith({sticky("a", 0)});
        {
            MainWindow w;
            openAs(w, server.alice(), id);
            QTRY_COMPARE(w.presenceLabel->text(), QStringLiteral("\u25CF Live"));
            server.kill();
            QTRY_COMPARE(w.presenceLabel->text(), QStringLiteral("\u25CB Offline \u2014 reconnecting"));
            edit(w, "a", [](QJsonObject& el) { el["text"] = "offline edit"; });
            w.canvas->addElements({sticky("new", 400)});
            QVERIFY(w.hasUnsavedChanges());
            w.show();
            int answered = 0;
            QTimer* answering = answerMessageBoxes(QMessageBox::Yes, &answered, this);
            QVERIFY(w.close());
            delete answering;
            QCOMPARE(answered, 2);
        }
        QVERIFY2(server.restart(), qPrintable(server.lastError()));
        MainWindow next;
        openAs(next, server.alice(), id);
        QCOMPARE(next.canvas->byId("a").value("text").toString(), QStringLiteral("offline edit"));
        QTRY_VERIFY(!next.hasUnsavedChanges());
        QTRY_COMPARE(withoutOrderKeys(stored(id).value("elements").toArray()),
                     withoutOrderKeys(next.canvas->elementList));
        QCOMPARE(next.canvas->elementList.size(), 2);
    }

    // A board other than the one opened at start is merged and saved from its journal.
    void journalOfAnotherBoardIsSentAtStart() {
        const QString id = boardWith({sticky("a", 0)});
        const QString other = boardWith({});
        {
            MainWindow w;
            openAs(w, server.alice(), id);
            QTRY_COMPARE(w.presenceLabel->text(), QStringLiteral("\u25CF Live"));
            server.kill();
            QTRY_COMPARE(w.presenceLabel->text(), QStringLiteral("\u25CB Offline \u2014 reconnecting"));
            edit(w, "a", [](QJsonObject& el) { el["text"] = "kept"; });
            w.show();
            int answered = 0;
            QTimer* answering = answerMessageBoxes(QMessageBox::Yes, &answered, this);
            QVERIFY(w.close());
            delete answering;
        }
        QVERIFY2(server.restart(), qPrintable(server.lastError()));
        // Someone else changed the board meanwhile; both changes are kept.
        QVERIFY(server.saveBoard(server.bob().token, id, "Kept", {sticky("a", 0), sticky("bob", 500)}));
        MainWindow next;
        openAs(next, server.alice(), other);
        QTRY_COMPARE(idsOf(stored(id).value("elements").toArray()), QStringList({"a", "bob"}));
        QTRY_COMPARE(stored(id).value("elements").toArray().at(0).toObject().value("text").toString(),
                     QStringLiteral("kept"));
    }
};

QTEST_MAIN(TstKeepSafe)
#include "tst_keepsafe.moc"
