// Several service nodes on one PostgreSQL database, behind nginx and HAProxy run from the
// configurations shipped in server/deploy/: a node killed while everybody edits, two nodes
// reached for the same board at once, an owner paused past its lease, the database restarted.
// Each case runs raw participants that resend what was not acknowledged, and ends by checking
// that no acknowledged batch is missing from the board, read through the proxy, from every node
// and from the journal.

#include "support/clusterfixture.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Long enough for a lease (2 s here) to lapse, a participant to reconnect and a batch to be stored.
constexpr int kSettleMs = 30000;

using Peers = std::vector<std::unique_ptr<ClusterPeer>>;

// Only the presence of the variable counts: an empty value or "0" also turns a missing proxy from
// a skip into a failure.
bool proxiesRequired() {
    return qEnvironmentVariableIsSet("QUILLORY_REQUIRE_PROXIES");
}

// True for an empty list, so a wait on this proves something only once the participants have been
// added and have sent a batch.
bool allAcknowledged(const Peers& peers) {
    return std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p->unacknowledged() == 0; });
}

bool allAcknowledged(const std::vector<Peers>& boards) {
    return std::all_of(boards.begin(), boards.end(), [](const Peers& b) { return allAcknowledged(b); });
}

// One batch from every participant of every board.
void sendBatches(const std::vector<Peers>& boards) {
    for (const Peers& board : boards) {
        for (const auto& p : board)
            p->sendBatch();
    }
}

// Gathers what the server has promised to keep. verifyBoard takes this set as the minimum a board
// must contain; batches without an acknowledgement are left out, since they may or may not have
// been stored.
QSet<QString> acknowledgedIds(const Peers& peers) {
    QSet<QString> ids;
    for (const auto& p : peers)
        ids.unite(p->acknowledgedIds());
    return ids;
}

// Gives the ids in `wanted` that `have` lacks, as one string, so that an empty result means
// nothing was lost. Wanted {a, b, c} against {b, x} gives "a c"; the extra x is ignored. Sorting
// makes the message stable, because a QSet has no fixed order.
QString missing(const QSet<QString>& wanted, const QSet<QString>& have) {
    QStringList out;
    for (const QString& id : wanted) {
        if (!have.contains(id))
            out << id;
    }
    out.sort();
    return out.join(QLatin1Char(' '));
}

// Every node's log lines about the board, for failure messages.
QString boardLog(const ClusterFixture& cluster, const QString& board) {
    // Lines with "leases:" are kept whichever board they concern, since they need not carry the
    // board's id. The log line is filled in by the last arg(), so a percent sign followed by a
    // digit inside it is not taken for a placeholder.
    QString out;
    for (int i = 0; i < cluster.nodeCount(); ++i) {
        for (const QString& line : cluster.nodeLog(i).split(QLatin1Char('\n'))) {
            if (line.contains(board) || line.contains(QLatin1String("leases:")))
                out += QStringLiteral("\n  node %1: %2").arg(i).arg(line);
        }
    }
    return out;
}

QString closeCodes(const ClusterPeer& peer) {
    QStringList codes;
    for (const int code : peer.closeCodes())
        codes << QString::number(code);
    return codes.join(QLatin1Char(' '));
}

// A span during which one node said it served a board, from its log: from "taken over" to
// "handed over" or "fenced" (or the end of the log, or the node's death).
struct Ownership {
    // -1 marks a span that has not been opened; ownershipSpans relies on it to tell whether a
    // closing line has a start to belong to.
    int node = -1;
    QDateTime from;
    QDateTime to;
};

// Reads each node's log on its own and pairs every "taken over" with the next closing line of the
// same node. The multiline option lets ^ match at each log line, and the first capture is the
// timestamp there. The board id is escaped so that it matches literally. `end` closes a span still
// open when the log runs out, so callers pass a time no earlier than the last event they care
// about.
QList<Ownership> ownershipSpans(const ClusterFixture& cluster, const QString& board, const QDateTime& end) {
    const QRegularExpression line(QStringLiteral("^(\\S+) live: board %1 (taken over|handed over|fenced)")
                                      .arg(QRegularExpression::escape(board)),
                                  QRegularExpression::MultilineOption);
    QList<Ownership> spans;
    for (int i = 0; i < cluster.nodeCount(); ++i) {
        auto it = line.globalMatch(cluster.nodeLog(i));
        Ownership open;
        while (it.hasNext()) {
            const auto m = it.next();
            const QDateTime at = QDateTime::fromString(m.captured(1), Qt::ISODateWithMs);
            if (m.captured(2) == QLatin1String("taken over")) {
                open = {i, at, QDateTime()};
            } else if (open.node >= 0) {
                // Either closing word ends the span. Resetting `open` afterwards makes a second
                // closing line, or one with no start before it, count for nothing.
                open.to = at;
                spans.append(open);
                open = Ownership();
            }
        }
        if (open.node >= 0) {
            open.to = end;
            spans.append(open);
        }
    }
    // The spans were collected node by node; overlappingOwners compares neighbours and needs them
    // ordered by start time across all nodes.
    std::sort(spans.begin(), spans.end(),
              [](const Ownership& a, const Ownership& b) { return a.from < b.from; });
    return spans;
}

// Empty when no two spans of different nodes overlap; otherwise the first pair that does.
QString overlappingOwners(const QList<Ownership>& spans) {
    // Comparing neighbours is enough. One node's spans follow one another, so the first span to
    // start inside another one belongs to a different node and sits right after it in the list.
    // The comparison is strict: if node 0 holds the board until 12.500, node 1 may start at
    // 12.500, while 12.499 is reported. With no span or just one there is nothing to compare.
    for (int k = 1; k < spans.size(); ++k) {
        if (spans.at(k).from < spans.at(k - 1).to && spans.at(k).node != spans.at(k - 1).node)
            return QStringLiteral("node %1 from %2 to %3, node %4 from %5")
                .arg(spans.at(k - 1).node)
                .arg(spans.at(k - 1).from.toString(Qt::ISODateWithMs),
                     spans.at(k - 1).to.toString(Qt::ISODateWithMs))
                .arg(spans.at(k).node)
                .arg(spans.at(k).from.toString(Qt::ISODateWithMs));
    }
    return QString();
}

// Empty when the journal's revisions follow one another without gap or repeat.
QString journalGaps(const QList<qint64>& revisions) {
    // Expects the revisions in journal order. 4, 5, 7 yields "revision 7 follows 5", and 5, 5
    // yields "revision 5 follows 5". The starting number is not checked, and a list of none or one
    // passes.
    for (int k = 1; k < revisions.size(); ++k) {
        if (revisions.at(k) != revisions.at(k - 1) + 1)
            return QStringLiteral("revision %1 follows %2").arg(revisions.at(k)).arg(revisions.at(k - 1));
    }
    return QString();
}

} // namespace

// Has to be a macro used directly in the test function: QFAIL and QSKIP work by returning from the
// function they are expanded in. `name` must be a string literal, because it is joined to the
// message at compile time. The do/while makes the whole a single statement.
#define REQUIRE_PROGRAM(path, name)                                                                          \
    do {                                                                                                     \
        if ((path).isEmpty()) {                                                                              \
            if (proxiesRequired())                                                                           \
                QFAIL(name " is not installed, and QUILLORY_REQUIRE_PROXIES is set");                        \
            QSKIP(name " is not installed");                                                                 \
        }                                                                                                    \
    } while (false)

// The class has no data members: each case builds its own ClusterFixture and participants as
// locals, so nodes, boards and connections are not carried over from one case to the next. The
// PostgreSQL server is the one thing they share.
class TstCluster : public QObject {
    Q_OBJECT

private:
    // Every acknowledged element is on the board as the proxy (when one runs), every running node
    // and the other participants see it.
    void verifyBoard(const ClusterFixture& cluster, const QString& board, const Peers& peers, bool viaProxy);

private slots:
    void initTestCase();
    void nodeKilledWhileEveryoneEdits();
    void twoNodesReachedAtOnce();
    void pausedOwnerIsFenced();
    void databaseRestartedMidSession();
    void haproxyRoutesAndFailsOver();
};

// Qt Test runs this before the other slots, and a skip here skips all of them, so the cases need
// not check for the database themselves.
void TstCluster::initTestCase() {
    if (ServerFixture::postgresUrl().isEmpty())
        QSKIP("QUILLORY_TEST_PG_URL is not set (run under scripts/with-test-servers.sh)");
}

// The QVERIFY and QCOMPARE macros return from this helper only, not from the test that called it.
// A caller with more boards to go through has to look at QTest::currentTestFailed() afterwards.
void TstCluster::verifyBoard(const ClusterFixture& cluster, const QString& board, const Peers& peers,
                             bool viaProxy) {
    const QSet<QString> acked = acknowledgedIds(peers);
    // With nothing acknowledged, the checks for missing ids below would pass without testing
    // anything.
    QVERIFY(!acked.isEmpty());
    QStringList sources;
    if (viaProxy)
        sources << cluster.proxyUrl();
    // A killed node cannot answer the request, so only running ones are asked.
    for (int i = 0; i < cluster.nodeCount(); ++i) {
        if (cluster.isNodeRunning(i))
            sources << cluster.nodeUrl(i);
    }
    QSet<QString> first;
    for (const QString& source : sources) {
        bool ok = false;
        const QSet<QString> ids = cluster.elementIds(source, board, &ok);
        QVERIFY2(ok, qPrintable(QStringLiteral("GET of board %1 at %2 failed").arg(board, source)));
        QVERIFY2(missing(acked, ids).isEmpty(),
                 qPrintable(
                     QStringLiteral("acknowledged but missing at %1: %2").arg(source, missing(acked, ids))));
        // The first source becomes the reference, and the others must return exactly the same set.
        // This is stricter than the check for missing ids: an element stored but not acknowledged
        // may be on the board, but then every source has to show it.
        if (source == sources.first())
            first = ids;
        QCOMPARE(ids, first);
    }
    const QString gaps = journalGaps(cluster.journalRevisions(board));
    QVERIFY2(gaps.isEmpty(), qPrintable(gaps));
}

// Goes through four stages that build on each other: steady editing through nginx, the death of
// the node that owns the first board, its restart with its boards moving back, and a last round
// that must be both acknowledged and relayed. Participants stay the same throughout, so their
// acknowledgements from before the crash are still checked at the end.
void TstCluster::nodeKilledWhileEveryoneEdits() {
    REQUIRE_PROGRAM(ClusterFixture::nginxBinary(), "nginx");
    ClusterFixture cluster(3);
    QVERIFY2(cluster.start(), qPrintable(cluster.lastError()));
    QVERIFY2(cluster.startNginx(), qPrintable(cluster.lastError()));

    constexpr int kBoards = 4;
    constexpr int kPeersPerBoard = 2;
    QStringList boards;
    // Indexed like `boards`: peers[b] holds the participants of boards.at(b). The latecomers
    // further down use the same index.
    std::vector<Peers> peers(kBoards);
    for (int b = 0; b < kBoards; ++b) {
        boards << cluster.createBoard(cluster.proxyUrl(), cluster.alice().token,
                                      QStringLiteral("Board %1").arg(b));
        QVERIFY(!boards.last().isEmpty());
        for (int p = 0; p < kPeersPerBoard; ++p) {
            // Captured by value in the lambda, because the participant calls it from connectNow(),
            // after the constructor has returned, and this local is gone after the iteration.
            const QString url = cluster.proxyWsUrl(boards.last());
            peers[size_t(b)].push_back(std::make_unique<ClusterPeer>(
                QStringLiteral("b%1p%2").arg(b).arg(p), [url]() { return url; }, cluster.alice().token));
            QVERIFY(peers[size_t(b)].back()->connectNow());
        }
    }
    const auto sendRound = [&]() { sendBatches(peers); };
    const auto everyoneAcknowledged = [&]() { return allAcknowledged(peers); };
    // Names the boards that still have unacknowledged batches, with owner and log lines. It
    // queries the cluster, so it is called only once a wait has failed.
    const auto stillWaiting = [&]() {
        QString out;
        for (int b = 0; b < kBoards; ++b) {
            if (!allAcknowledged(peers[size_t(b)]))
                out +=
                    QStringLiteral("\nboard %1 (owner %2):%3")
                        .arg(boards.at(b), cluster.ownerNode(boards.at(b)), boardLog(cluster, boards.at(b)));
        }
        return out;
    };
    for (int round = 0; round < 3; ++round)
        sendRound();
    QVERIFY(QTest::qWaitFor(everyoneAcknowledged, kSettleMs));

    // nginx sent all of a board's participants to one node.
    for (const QString& board : boards) {
        // Counts nodes, not joins: two participants on the same node give 1. A 2 would mean that
        // the proxy split the board, a 0 that no node logged a join.
        int joinedOn = 0;
        for (int i = 0; i < cluster.nodeCount(); ++i)
            joinedOn += cluster.nodeLog(i).contains(QStringLiteral("joined board ") + board) ? 1 : 0;
        QVERIFY2(joinedOn == 1,
                 qPrintable(QStringLiteral("board %1 was joined on %2 nodes").arg(board).arg(joinedOn)));
    }
    // The board's traffic went through the proxy to one node, which holds it.
    const QString victimAddress = cluster.ownerNode(boards.first());
    // Turns the owner's address back into the fixture's node index, which killNode and startNode
    // take. A negative result means that the address belongs to no node, and the test could not go
    // on.
    const int victim = cluster.nodeOf(victimAddress);
    QVERIFY2(victim >= 0,
             qPrintable(QStringLiteral("owner_node of the first board: '%1'").arg(victimAddress)));
    // Has to be collected before the kill, while ownership still points at the victim. It holds at
    // least the first board, and others if the proxy hashed them to the same node.
    QStringList victimBoards;
    for (const QString& board : boards) {
        if (cluster.ownerNode(board) == victimAddress)
            victimBoards << board;
    }

    // Batches in flight when it dies, and more while the participants find another node.
    sendRound();
    cluster.killNode(victim);
    // Five rounds 300 ms apart spread 40 batches (4 boards, 2 participants each) over about 1.5 s,
    // on top of the 8 sent just before the kill. Some participants are then sending while their
    // connection is gone.
    for (int round = 0; round < 5; ++round) {
        sendRound();
        QTest::qWait(300);
    }
    // The result is kept in a variable so that the logs can be printed first; a failing QVERIFY2
    // leaves the test at once. The two later waits are written the same way.
    const bool acknowledgedAfterCrash = QTest::qWaitFor(everyoneAcknowledged, kSettleMs);
    if (!acknowledgedAfterCrash)
        qWarning().noquote() << stillWaiting();
    QVERIFY2(acknowledgedAfterCrash, "batches sent around the crash were not acknowledged (logs above)");
    for (const QString& board : victimBoards) {
        const int owner = cluster.nodeOf(cluster.ownerNode(board));
        QVERIFY2(owner >= 0 && owner != victim,
                 qPrintable(QStringLiteral("board %1 stayed with the dead node").arg(board)));
    }

    // Back again: the proxy hashes its boards to it once it answers, and the next participant to
    // arrive there brings each board back.
    QVERIFY2(cluster.startNode(victim), qPrintable(cluster.lastError()));
    // One newcomer at a time, each leaving once its batch is stored, until one has brought the
    // board back (the proxy may still count the node as failed for a few seconds).
    std::vector<Peers> latecomers(kBoards);
    for (const QString& board : victimBoards) {
        const QString url = cluster.proxyWsUrl(board);
        Peers& late = latecomers[size_t(boards.indexOf(board))];
        bool returned = false;
        // Each attempt waits up to 5 s for its batch and pauses 1 s after a failure, so 20
        // attempts give the proxy up to about two minutes per board, plus the time to connect.
        for (int attempt = 0; attempt < 20 && !returned; ++attempt) {
            late.push_back(std::make_unique<ClusterPeer>(
                QStringLiteral("late%1-%2").arg(boards.indexOf(board)).arg(attempt), [url]() { return url; },
                cluster.alice().token));
            ClusterPeer* newcomer = late.back().get();
            bool stored = false;
            if (newcomer->connectNow()) {
                newcomer->sendBatch();
                stored = QTest::qWaitFor([&]() { return newcomer->unacknowledged() == 0; }, 5000);
            }
            // Closed whether or not the batch was stored, so that a newcomer routed to another
            // node does not stay there while the next one tries.
            newcomer->close();
            // Both conditions are needed: an acknowledgement alone may come from the node that
            // took the board over, and the owner alone says nothing about the batch being stored.
            returned = stored && cluster.ownerNode(board) == victimAddress;
            if (!returned)
                QTest::qWait(1000);
        }
        QVERIFY2(returned, qPrintable(QStringLiteral("board %1 is owned by %2, not the restarted %3:%4")
                                          .arg(board, cluster.ownerNode(board), victimAddress,
                                               boardLog(cluster, board))));
    }

    // Participants the former owners closed are back before the last round, so that each of them
    // is there to be sent the others' last batch.
    const auto everyoneConnected = [&]() {
        return std::all_of(peers.begin(), peers.end(), [](const Peers& b) {
            return std::all_of(b.begin(), b.end(), [](const auto& p) { return p->isConnected(); });
        });
    };
    const bool reconnected = QTest::qWaitFor(everyoneConnected, kSettleMs);
    if (!reconnected) {
        for (int b = 0; b < kBoards; ++b) {
            for (const auto& p : peers[size_t(b)]) {
                if (!p->isConnected())
                    qWarning().noquote()
                        << "board" << boards.at(b) << "participant" << p->connections().size()
                        << "connections, closed with" << closeCodes(*p) << boardLog(cluster, boards.at(b));
            }
        }
    }
    QVERIFY2(reconnected, "participants did not come back after the boards moved (logs above)");
    sendRound();
    const bool acknowledgedAfterMove = QTest::qWaitFor(everyoneAcknowledged, kSettleMs);
    if (!acknowledgedAfterMove)
        qWarning().noquote() << stillWaiting();
    QVERIFY2(acknowledgedAfterMove,
             "batches sent after the boards moved back were not acknowledged (logs above)");
    for (int b = 0; b < kBoards; ++b) {
        Peers& board = peers[size_t(b)];
        // Each participant saw the others' last batch relayed (through whichever node owns it now).
        for (const auto& p : board) {
            for (const auto& other : board) {
                if (other == p)
                    continue;
                // One id stands for the whole batch. It is taken from the round just sent, after
                // the boards moved back, so finding it among the relayed ids shows that relaying
                // works with the present owner and not just before the crash.
                const QString last = other->batches().last().ids.first();
                QVERIFY2(QTest::qWaitFor([&]() { return p->relayedIds().contains(last); }, kSettleMs),
                         qPrintable(QStringLiteral("%1 was not relayed").arg(last)));
            }
        }
        // Added only now: the latecomers closed their connections before the last round and could
        // not have been sent it. Their acknowledged elements still have to be on the board, so
        // verifyBoard must know them. The moved-from pointers left behind are not used again.
        for (auto& newcomer : latecomers[size_t(b)])
            board.push_back(std::move(newcomer));
        verifyBoard(cluster, boards.at(b), board, true);
        if (QTest::currentTestFailed())
            return;
    }
}

// Connects straight to the nodes, with no proxy to keep a board's participants together, so the
// nodes alone must settle who owns the board. The logs are then used to show that their ownership
// spans did not overlap.
void TstCluster::twoNodesReachedAtOnce() {
    ClusterFixture cluster(2);
    QVERIFY2(cluster.start(), qPrintable(cluster.lastError()));
    const QString board =
        cluster.createBoard(cluster.nodeUrl(0), cluster.alice().token, QStringLiteral("Split"));
    QVERIFY(!board.isEmpty());

    Peers peers;
    // `peers` owns the participant; the raw pointer returned stays valid when the vector grows,
    // because only the unique_ptr is moved. Each peer's URL names one node, so a reconnect goes to
    // that node again.
    const auto fixedPeer = [&](const QString& name, int node) {
        const QString url = cluster.nodeWsUrl(node, board);
        peers.push_back(std::make_unique<ClusterPeer>(
            name, [url]() { return url; }, cluster.alice().token));
        return peers.back().get();
    };
    // One after another: the board goes to whichever node was reached.
    for (int turn = 0; turn < 4; ++turn) {
        // turn % 2 gives nodes 0, 1, 0, 1, so from the second turn on the board is asked for on
        // the node that did not serve the turn before.
        ClusterPeer* p = fixedPeer(QStringLiteral("turn%1").arg(turn), turn % 2);
        QVERIFY(p->connectNow());
        p->sendBatch();
        p->sendBatch();
        QVERIFY2(
            QTest::qWaitFor([&]() { return p->unacknowledged() == 0; }, kSettleMs),
            qPrintable(QStringLiteral("turn %1 on node %2 was not acknowledged").arg(turn).arg(turn % 2)));
        p->close();
    }
    // Both at once, each on its own node, editing together.
    ClusterPeer* a = fixedPeer(QStringLiteral("a"), 0);
    ClusterPeer* b = fixedPeer(QStringLiteral("b"), 1);
    QVERIFY(a->connectNow());
    QVERIFY(b->connectNow());
    // Twenty batches in about a second, alternating between the nodes, so that both have edits for
    // the same board under way together.
    for (int round = 0; round < 10; ++round) {
        a->sendBatch();
        b->sendBatch();
        QTest::qWait(100);
    }
    QVERIFY(
        QTest::qWaitFor([&]() { return a->unacknowledged() == 0 && b->unacknowledged() == 0; }, kSettleMs));
    // Sent once everything earlier is acknowledged, so that the ids looked for below come from a
    // settled state and not from the contested rounds.
    a->sendBatch();
    b->sendBatch();
    QVERIFY(
        QTest::qWaitFor([&]() { return a->unacknowledged() == 0 && b->unacknowledged() == 0; }, kSettleMs));
    const QString lastOfA = a->batches().last().ids.first();
    const QString lastOfB = b->batches().last().ids.first();
    QVERIFY2(QTest::qWaitFor([&]() { return b->relayedIds().contains(lastOfA); }, kSettleMs),
             "b on node 1 did not see a's edit");
    QVERIFY2(QTest::qWaitFor([&]() { return a->relayedIds().contains(lastOfB); }, kSettleMs),
             "a on node 0 did not see b's edit");

    // `peers` also holds the four participants that have left, so their acknowledged batches are
    // checked too. There is no proxy in this case to read through.
    verifyBoard(cluster, board, peers, false);
    const QList<Ownership> spans = ownershipSpans(cluster, board, QDateTime::currentDateTimeUtc());
    QVERIFY2(!spans.isEmpty(), "no node logged taking the board over");
    const QString overlap = overlappingOwners(spans);
    QVERIFY2(overlap.isEmpty(), qPrintable(QStringLiteral("two owners at once: ") + overlap));
}

// Lets a node lose its lease without noticing: it is paused, another node takes the board, and it
// then wakes up with an open connection and a batch waiting. It must refuse that batch, close its
// participant and let the batch be stored by way of a later connection.
void TstCluster::pausedOwnerIsFenced() {
    ClusterFixture cluster(2);
    QVERIFY2(cluster.start(), qPrintable(cluster.lastError()));
    const QString board =
        cluster.createBoard(cluster.nodeUrl(0), cluster.alice().token, QStringLiteral("Fenced"));
    QVERIFY(!board.isEmpty());
    const QString url0 = cluster.nodeWsUrl(0, board);
    const QString url1 = cluster.nodeWsUrl(1, board);

    ClusterPeer first(
        QStringLiteral("first"), [url0]() { return url0; }, cluster.alice().token);
    QVERIFY(first.connectNow());
    first.sendBatch();
    QVERIFY(QTest::qWaitFor([&]() { return first.unacknowledged() == 0; }, kSettleMs));
    // The rest of the case depends on node 0 being the owner at this point; pausing a node that
    // does not hold the board would test nothing.
    QCOMPARE(cluster.ownerNode(board), cluster.nodeAddress(0));

    // Paused past its lease: its connections stay open, the batches sent now wait in its socket.
    cluster.pauseNode(0);
    // The returned number identifies this batch, and is handed to ackConnection() at the end to
    // learn on which connection the acknowledgement came.
    const qint64 sentWhilePaused = first.sendBatch();
    // Four times the 2 s lease, so it has lapsed well before the second participant asks node 1
    // for the board.
    QTest::qWait(8000);
    ClusterPeer second(
        QStringLiteral("second"), [url1]() { return url1; }, cluster.alice().token);
    QVERIFY(second.connectNow());
    second.sendBatch();
    QVERIFY2(QTest::qWaitFor([&]() { return second.unacknowledged() == 0; }, kSettleMs),
             "node 1 did not take over the board of the paused node");
    QCOMPARE(cluster.ownerNode(board), cluster.nodeAddress(1));

    cluster.resumeNode(0);
    // 1012 is the WebSocket close code for a service restart. The participant's URL names node 0,
    // so it comes back to the very node that was fenced.
    QVERIFY2(
        QTest::qWaitFor([&]() { return first.closeCodes().contains(1012); }, kSettleMs),
        qPrintable(QStringLiteral("the resumed node did not close its participant with 1012 (closes: %1):%2")
                       .arg(closeCodes(first), boardLog(cluster, board))));
    QVERIFY2(
        QTest::qWaitFor(
            [&]() { return cluster.nodeLog(0).contains(QStringLiteral("live: board %1 fenced").arg(board)); },
            kSettleMs),
        "the resumed node did not log being fenced");
    // What reached it after it lost the lease it neither stored nor acknowledged: the batch is
    // acknowledged on a later connection, after the participant came back.
    QVERIFY2(QTest::qWaitFor([&]() { return first.unacknowledged() == 0; }, kSettleMs),
             qPrintable(QStringLiteral("the participant's batch was never acknowledged after it came back:%1")
                            .arg(boardLog(cluster, board))));
    // Connections are counted from 0, the one that was open during the pause. An acknowledgement
    // on 0 would mean that node 0 accepted the batch with a lease it no longer had.
    QVERIFY2(first.ackConnection(sentWhilePaused) > 0,
             "the fenced node acknowledged a batch it received after losing the lease");
    first.sendBatch();
    second.sendBatch();
    QVERIFY(QTest::qWaitFor([&]() { return first.unacknowledged() == 0 && second.unacknowledged() == 0; },
                            kSettleMs));

    // The two participants are locals and not in a Peers list, so the check is written out here.
    // It asks each node for the acknowledged ids but does not compare the nodes' answers with each
    // other.
    const QSet<QString> acked = first.acknowledgedIds() + second.acknowledgedIds();
    for (int i = 0; i < cluster.nodeCount(); ++i) {
        bool ok = false;
        const QSet<QString> ids = cluster.elementIds(cluster.nodeUrl(i), board, &ok);
        QVERIFY(ok);
        QVERIFY2(missing(acked, ids).isEmpty(), qPrintable(missing(acked, ids)));
    }
    const QString gaps = journalGaps(cluster.journalRevisions(board));
    QVERIFY2(gaps.isEmpty(), qPrintable(gaps));
}

// Gives each node a board of its own, so that both have batches to store when the database goes
// away and both have to recover from it. The nodes themselves keep running.
void TstCluster::databaseRestartedMidSession() {
    if (qEnvironmentVariableIsEmpty("QUILLORY_TEST_PG_CTL"))
        QSKIP("QUILLORY_TEST_PG_CTL is not set (run under scripts/with-test-servers.sh)");
    ClusterFixture cluster(2);
    QVERIFY2(cluster.start(), qPrintable(cluster.lastError()));
    QStringList boards;
    std::vector<Peers> peers(2);
    for (int node = 0; node < 2; ++node) {
        boards << cluster.createBoard(cluster.nodeUrl(node), cluster.alice().token,
                                      QStringLiteral("Restart"));
        QVERIFY(!boards.last().isEmpty());
        const QString url = cluster.nodeWsUrl(node, boards.last());
        for (int p = 0; p < 2; ++p) {
            peers[size_t(node)].push_back(std::make_unique<ClusterPeer>(
                QStringLiteral("n%1p%2").arg(node).arg(p), [url]() { return url; }, cluster.alice().token));
            QVERIFY(peers[size_t(node)].back()->connectNow());
        }
    }
    const auto sendRound = [&]() { sendBatches(peers); };
    const auto everyoneAcknowledged = [&]() { return allAcknowledged(peers); };
    sendRound();
    QVERIFY(QTest::qWaitFor(everyoneAcknowledged, kSettleMs));

    QVERIFY(ClusterFixture::databaseControl(QStringLiteral("stop")));
    // One round goes out right after the stop and another 3 s later, which leaves four batches per
    // board to be stored after the start: some from the moment of the loss, some from well into
    // the outage.
    sendRound();
    QTest::qWait(3000);
    sendRound();
    QVERIFY(ClusterFixture::databaseControl(QStringLiteral("start")));
    QVERIFY2(QTest::qWaitFor(everyoneAcknowledged, kSettleMs),
             "batches sent while the database was away were not acknowledged once it was back");
    // Shows that the nodes take new work after the backlog, and have not merely finished what was
    // waiting.
    sendRound();
    QVERIFY(QTest::qWaitFor(everyoneAcknowledged, kSettleMs));
    for (int b = 0; b < 2; ++b) {
        verifyBoard(cluster, boards.at(b), peers[size_t(b)], false);
        if (QTest::currentTestFailed())
            return;
    }
}

// Learns from HAProxy's log which node the board is routed to, checks that live connections reach
// the same one, then kills it and expects the participants to be served elsewhere.
void TstCluster::haproxyRoutesAndFailsOver() {
    REQUIRE_PROGRAM(ClusterFixture::haproxyBinary(), "haproxy");
    ClusterFixture cluster(3);
    QVERIFY2(cluster.start(), qPrintable(cluster.lastError()));
    QVERIFY2(cluster.startHaproxy(), qPrintable(cluster.lastError()));
    const QString board =
        cluster.createBoard(cluster.proxyUrl(), cluster.alice().token, QStringLiteral("Routed"));
    QVERIFY(!board.isEmpty());

    // REST: every read of the board goes to the same node, as HAProxy's log names it.
    for (int k = 0; k < 3; ++k)
        QCOMPARE(cluster
                     .request(cluster.proxyUrl(), "GET", QStringLiteral("/api/boards/") + board,
                              cluster.alice().token)
                     .status,
                 200);
    // The log's server names count from 1 and the fixture's nodes from 0, hence the subtraction
    // below: node2 becomes index 1. The space after the board id means the path has to end there,
    // so requests to longer paths under the board are not counted.
    const QRegularExpression routed(
        QStringLiteral("quillory_board/node(\\d+) .*\"GET /api/boards/%1 ").arg(board));
    QSet<int> restNodes;
    // The log may be written after the response has arrived, so it is polled. The set is cleared
    // each time because the whole log is read again.
    QVERIFY2(QTest::qWaitFor(
                 [&]() {
                     restNodes.clear();
                     auto it = routed.globalMatch(cluster.proxyLog());
                     while (it.hasNext())
                         restNodes.insert(it.next().captured(1).toInt() - 1);
                     return !restNodes.isEmpty();
                 },
                 5000),
             qPrintable(QStringLiteral("HAProxy logged no node for the board: ") + cluster.proxyLog()));
    QCOMPARE(restNodes.size(), 1);
    const int node = *restNodes.begin();

    // Live: the participants reach that node too.
    const QString url = cluster.proxyWsUrl(board);
    Peers peers;
    for (int p = 0; p < 2; ++p) {
        peers.push_back(std::make_unique<ClusterPeer>(
            QStringLiteral("h%1").arg(p), [url]() { return url; }, cluster.alice().token));
        QVERIFY(peers.back()->connectNow());
        peers.back()->sendBatch();
    }
    QVERIFY(QTest::qWaitFor([&]() { return allAcknowledged(peers); }, kSettleMs));
    const QString joined = QStringLiteral("joined board ") + board;
    // One join for each participant, both in the log of the node that served the REST reads.
    QCOMPARE(cluster.nodeLog(node).count(joined), 2);

    // That node dies: the participants come back through HAProxy to another node and are
    // acknowledged there.
    cluster.killNode(node);
    for (const auto& p : peers)
        p->sendBatch();
    QVERIFY2(QTest::qWaitFor([&]() { return allAcknowledged(peers); }, kSettleMs),
             "no acknowledgement after the board's node died");
    int elsewhere = 0;
    for (int i = 0; i < cluster.nodeCount(); ++i) {
        if (i != node)
            elsewhere += int(cluster.nodeLog(i).count(joined));
    }
    // Joins are added up over the surviving nodes. At least two are expected, not exactly two,
    // because a participant that has to connect more than once may be logged again.
    QVERIFY(elsewhere >= 2);
    verifyBoard(cluster, board, peers, true);
}

// Runs the cases under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TstCluster)
#include "tst_cluster.moc"
