// The board engine alone, with no window: its hooks and reports are wired to a plain element list,
// against the real board service on loopback.
#include "collab/boardsession.h"
#include "net/session.h"
#include "net/wsclient.h"
#include "support/livepeer.h"
#include "support/serverfixture.h"

#include <QAbstractSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <utility>

namespace {

// Position and type are fixed, so two notes with the same id differ in their text alone and the
// tests can follow an edit by its text.
QJsonObject note(const QString& id, const QString& text) {
    return QJsonObject{{"id", id}, {"type", "sticky"}, {"x", 10}, {"y", 20}, {"text", text}};
}

// Gives a null string when the element is absent. That compares equal to an empty text, so a test
// for a removal has to check the number of elements as well.
QString textOf(const QJsonArray& elements, const QString& id) {
    for (const QJsonValue& v : elements) {
        if (v.toObject().value("id").toString() == id)
            return v.toObject().value("text").toString();
    }
    return QString();
}

// The list a view would show, kept as the engine reports it.
struct ShownBoard {
    // The hooks and connections capture this object's address, so it must stay in place for as
    // long as the engine may call them.
    explicit ShownBoard(BoardSession& engine) : session(engine) {
        session.currentElements = [this] { return elements; };
        // Hands the list over and leaves the shown one empty until a later report sets it again.
        session.takeElements = [this] { return std::exchange(elements, QJsonArray()); };
        session.indexOf = [this](const QString& id) {
            for (int i = 0; i < elements.size(); ++i) {
                if (elements.at(i).toObject().value("id").toString() == id)
                    return i;
            }
            return -1;
        };
        // These reports carry the complete list, so showing one means replacing what was there.
        const auto show = [this](const QJsonArray& shown) { elements = shown; };
        QObject::connect(&session, &BoardSession::elementsSynced, &session, show);
        QObject::connect(&session, &BoardSession::elementsReturned, &session, show);
        QObject::connect(&session, &BoardSession::elementsReplayed, &session, show);
        QObject::connect(&session, &BoardSession::historyApplied, &session, show);
        // This report and the next have a second argument with the affected ids or positions. A
        // real view could use it to update less; here the full list is enough.
        QObject::connect(&session, &BoardSession::elementsSyncedWith, &session,
                         [this](const QJsonArray& shown, const QSet<QString>&) { elements = shown; });
        QObject::connect(&session, &BoardSession::elementsSyncedAt, &session,
                         [this](const QJsonArray& shown, const QList<int>&) { elements = shown; });
    }

    // The user sets element `id` to `text` (adding it when absent), as the canvas reports an edit.
    void edit(const QString& id, const QString& text) {
        const int at = session.indexOf(id);
        if (at >= 0)
            elements.replace(at, note(id, text));
        else
            elements.append(note(id, text));
        // The list is changed first, because the engine is given the state after the edit together
        // with the id that was touched.
        session.recordEdit(elements, BoardSession::EditReport{false, {id}, {}, {}});
    }

    BoardSession& session;
    QJsonArray elements;
};

// Breaks the engine's live connection as a network failure would.
void dropConnection(BoardSession& session) {
    // Aborting closes the socket at once and discards data still waiting to be written, unlike an
    // orderly close. Without a live socket this does nothing.
    if (auto* socket = session.ws->findChild<QAbstractSocket*>())
        socket->abort();
}

} // namespace

class TstBoardSession : public QObject {
    Q_OBJECT

    QJsonArray stored(const QString& id) {
        // Asks the service itself rather than the engine, so it shows what was really stored. An
        // edit arrives there with a delay, so callers that have not waited for its confirmation
        // retry the comparison.
        return server.request("GET", "/api/boards/" + id, server.alice().token)
            .json.value("elements")
            .toArray();
    }

    // Opens board `id` in the engine as the window does: its elements shown, then the session.
    void open(ShownBoard& board, const QString& id) {
        // A failed check here leaves this helper but not the calling test, which then goes on to
        // its own checks.
        bool ok = false;
        const QJsonObject reply = board.session.api.getBoard(id, &ok);
        QVERIFY(ok);
        // The board's id, its revision and the shown elements are set before connecting, so that
        // the session starts from the state just loaded. A reply without a revision gives -1.
        board.session.boardId = id;
        board.session.boardRevision = reply.value("revision").toInteger(-1);
        board.elements = reply.value("elements").toArray();
        board.session.connectTo(id, board.elements);
        QTRY_VERIFY(board.session.liveOpen());
    }

private slots:
    void initTestCase() {
        QVERIFY(dataDir.isValid());
        // Set before any engine is created, so that its data goes into the temporary folder and
        // not into the user's own.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataDir.path()));
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        // The address is known once the service has started, so this cannot move above the start.
        qputenv("TARVEX_API", server.baseUrl().toUtf8());
        Session::token = server.alice().token;
    }

    void undoSkipsWhatOthersChanged_data() {
        QTest::addColumn<bool>("peerEdits");
        QTest::addColumn<QString>("afterUndo");
        QTest::newRow("untouched since: the edit is taken back") << false << "before";
        QTest::newRow("changed by a peer since: the peer's change stays") << true << "peer's";
    }

    void undoSkipsWhatOthersChanged() {
        QFETCH(bool, peerEdits);
        QFETCH(QString, afterUndo);
        const QString id = server.createBoard(server.alice().token, "Undo");
        // The note is saved before the engine opens the board, so it belongs to the starting state
        // and the edit below is the one step to undo.
        QVERIFY(server.saveBoard(server.alice().token, id, "Undo", QJsonArray{note("a", "before")}));
        BoardSession session;
        ShownBoard board(session);
        open(board, id);

        board.edit("a", "mine");
        // The edit must be confirmed before the peer acts. Otherwise the two changes would race
        // and the peer's might not be the later one.
        QTRY_VERIFY(session.unconfirmed.isEmpty());
        QCOMPARE(session.undoStack.size(), 1);
        if (peerEdits) {
            LivePeer peer;
            QVERIFY(peer.open(server.wsUrl(id), server.bob().token));
            // The version is one above the engine's own count, which makes the peer's change newer
            // than "mine".
            peer.send(QJsonArray{QJsonObject{{"o", "u"},
                                             {"id", "a"},
                                             {"el", note("a", "peer's")},
                                             {"v", double(session.opSeq + 1)},
                                             {"a", "peer"}}},
                      1);
            QTRY_COMPARE(textOf(board.elements, "a"), QStringLiteral("peer's"));
        }

        // True means undo. In the peer row the step finds a newer change on the element and leaves
        // it alone, but is still used up.
        session.applyHistory(true);
        QCOMPARE(textOf(board.elements, "a"), afterUndo);
        QVERIFY(session.undoStack.isEmpty());
        // A used-up step is not kept for a redo.
        QCOMPARE(session.redoStack.size(), peerEdits ? 0 : 1);
        QTRY_COMPARE(textOf(stored(id), "a"), afterUndo);
    }

    void outboxSentAgainAfterADrop() {
        const QString id = server.createBoard(server.alice().token, "Outbox");
        BoardSession session;
        ShownBoard board(session);
        int reconnects = 0;
        // Reconnects at once instead of after the suggested delay. The zero timer lets the engine
        // finish the report before it is called again, and is dropped if the session goes away
        // first.
        connect(&session, &BoardSession::reconnectDue, &session, [&](int) {
            ++reconnects;
            QTimer::singleShot(0, &session, [&session] { session.serviceAnswers(); });
        });
        open(board, id);

        // Gone before any acknowledgement can come back.
        board.edit("a", "sent into the void");
        // No event loop has run since the edit, so the operation is still waiting to be sent when
        // the connection breaks.
        QCOMPARE(session.outbox.size(), 1);
        dropConnection(session);
        // The drop empties the outbox, but the edit stays among the unconfirmed ones, and from
        // there it is sent again after the reconnect.
        QTRY_VERIFY(session.outbox.isEmpty());
        QVERIFY(!session.unconfirmed.isEmpty());

        QTRY_VERIFY(reconnects > 0);
        QTRY_VERIFY(session.liveOpen());
        QTRY_VERIFY(session.unconfirmed.isEmpty());
        QVERIFY(session.outbox.isEmpty());
        // Comparing the whole lists also shows that sending again did not add the note twice.
        QCOMPARE(stored(id), board.elements);
        QCOMPARE(textOf(stored(id), "a"), QStringLiteral("sent into the void"));
    }

    void editsMergedOnReconnect() {
        const QString id = server.createBoard(server.alice().token, "Merge");
        QVERIFY(server.saveBoard(server.alice().token, id, "Merge",
                                 QJsonArray{note("a", "a0"), note("b", "b0"), note("c", "c0")}));
        BoardSession session;
        ShownBoard board(session);
        QStringList statuses;
        connect(&session, &BoardSession::statusChanged, &session,
                [&statuses](const QString& text) { statuses.append(text); });
        open(board, id);

        dropConnection(session);
        // Unlike in the outbox test, nothing is connected to reconnectDue, so the test itself
        // picks the moment to reconnect and the peer can act in between.
        QTRY_VERIFY(session.liveSuspended());
        board.edit("a", "mine while away");
        QCOMPARE(statuses.last(), QStringLiteral("Offline \u2014 changes kept"));
        // Meanwhile another participant changes another element and removes a third.
        LivePeer peer;
        QVERIFY(peer.open(server.wsUrl(id), server.bob().token));
        // One operation updates b and the other removes c. Neither touches a, so all three changes
        // can be kept in the merge.
        peer.send(
            QJsonArray{
                QJsonObject{{"o", "u"}, {"id", "b"}, {"el", note("b", "theirs")}, {"v", 1}, {"a", "peer"}},
                QJsonObject{{"o", "d"}, {"id", "c"}, {"v", 1}, {"a", "peer"}}},
            1);
        // The service must have accepted the peer's changes before the engine returns, or the
        // reconnect would have nothing to merge.
        QTRY_COMPARE(peer.count("ack"), 1);

        session.serviceAnswers();
        QTRY_VERIFY(session.liveOpen());
        QTRY_VERIFY(session.unconfirmed.isEmpty());
        QCOMPARE(textOf(board.elements, "a"), QStringLiteral("mine while away"));
        QCOMPARE(textOf(board.elements, "b"), QStringLiteral("theirs"));
        QCOMPARE(textOf(board.elements, "c"), QString());
        // Two elements confirm that c is gone and not merely without text.
        QCOMPARE(board.elements.size(), 2);
        QTRY_COMPARE(stored(id), board.elements);
        QCOMPARE(statuses.last(), QStringLiteral("Saved"));
    }

private:
    QTemporaryDir dataDir;
    ServerFixture server;
};

// No window is needed, but the sockets and timers still need the event loop of a core application.
QTEST_GUILESS_MAIN(TstBoardSession)
#include "tst_boardsession.moc"
