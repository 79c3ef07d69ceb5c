// Cluster load: relay_load's participants through nginx (the shipped configuration) in front of
// one, two and three nodes on one PostgreSQL database, then the failover time: boards with live
// participants that keep sending batches, the node owning most of them killed with SIGKILL, and for
// each of its participants the time from the kill to its first batch acknowledged on a new
// connection (through nginx, on whichever node took the board over). Needs QUILLORY_TEST_PG_URL:
//
//     scripts/with-test-servers.sh build/bench/cluster_load/cluster_load
#include "bench/relay_load/loadrun.h"
#include "support/clusterfixture.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Takes microseconds and prints milliseconds with one decimal, so 12345 becomes "12.3 ms".
QString ms(qint64 us) {
    return QString::number(double(us) / 1000.0, 'f', 1) + QStringLiteral(" ms");
}

// The quantile q is a fraction from 0 to 1, and the histogram's values are read as microseconds.
// An empty histogram is answered with "n/a" before any percentile is asked of it, so a run without
// samples still fills its table cell.
QString percentileOf(const LatencyHistogram& h, double q) {
    return h.count() == 0 ? QStringLiteral("n/a") : ms(h.percentile(q));
}

// The node that serves a board: its owner_node, or, where the service does not record one, the
// node that logged the board's participants joining.
int servingNode(const ClusterFixture& cluster, const QString& board) {
    // A negative index means that no node matched the recorded owner; only then are the logs
    // searched.
    const int owner = cluster.nodeOf(cluster.ownerNode(board));
    if (owner >= 0)
        return owner;
    // Nodes are searched from index 0 up, so if several logged a join for this board, the lowest
    // index is returned.
    for (int i = 0; i < cluster.nodeCount(); ++i) {
        if (cluster.nodeLog(i).contains(QStringLiteral("joined board ") + board))
            return i;
    }
    // Callers must test for -1 before using the result as an index, as measureFailover does when
    // it counts boards per node.
    return -1;
}

// Filled by measureFailover. Each participant of a board on the killed node ends up either as one
// entry in waitsMs or as one count in neverAcknowledged, so the two together give the number
// affected. The waits are stored in participant order, not by size.
struct FailoverResult {
    int boardsMoved = 0;
    // Milliseconds from the kill to each affected participant's first acknowledgement on a new
    // connection; participants never acknowledged again are counted apart.
    QList<double> waitsMs;
    int neverAcknowledged = 0;
};

// Returns false only when the setup fails: the cluster, nginx or a participant's connection. If
// the wait after the kill runs out, it still returns true but leaves a message in error, so the
// caller can print what was measured before it reports the failure.
bool measureFailover(int boardCount, int clientsPerBoard, int batchMs, FailoverResult* out, QString* error) {
    ClusterFixture cluster(3);
    if (!cluster.start() || !cluster.startNginx()) {
        *error = cluster.lastError();
        return false;
    }
    QStringList boards;
    // The position in this list identifies a participant: boardOfPeer and connectionsAtKill use
    // the same index. With 3 clients per board, participant 4 belongs to board 1.
    std::vector<std::unique_ptr<ClusterPeer>> peers;
    QList<int> boardOfPeer;
    for (int b = 0; b < boardCount; ++b) {
        boards << cluster.createBoard(cluster.proxyUrl(), cluster.alice().token,
                                      QStringLiteral("Failover %1").arg(b));
        const QString url = cluster.proxyWsUrl(boards.last());
        for (int c = 0; c < clientsPerBoard; ++c) {
            // The address provider captures url by value because the string lives only for this
            // pass of the loop, while the participant stays in use for the rest of the
            // measurement.
            peers.push_back(std::make_unique<ClusterPeer>(
                QStringLiteral("f%1-%2").arg(b).arg(c), [url]() { return url; }, cluster.alice().token));
            boardOfPeer.append(b);
            if (!peers.back()->connectNow()) {
                *error = QStringLiteral("a participant could not connect through nginx");
                return false;
            }
        }
    }
    // The timer fires only while an event loop runs, which the waits below provide. It is declared
    // after peers and so is destroyed before them, which keeps its captured reference valid for as
    // long as it can fire.
    QTimer sender;
    QObject::connect(&sender, &QTimer::timeout, [&peers]() {
        for (const auto& p : peers)
            p->sendBatch(1);
    });
    sender.start(batchMs);
    // At a batch every 200 ms this gives each participant about ten batches before the boards'
    // nodes are looked up, so the kill hits boards in use.
    QTest::qWait(2000);

    QList<int> served;
    QList<int> perNode(cluster.nodeCount(), 0);
    for (const QString& board : boards) {
        served.append(servingNode(cluster, board));
        // A board whose node is unknown (-1) is left out of the counts. It can't equal victim
        // later either, so its participants are not measured.
        if (served.last() >= 0)
            ++perNode[served.last()];
    }
    // On a tie max_element gives the first maximum: counts of 3, 3 and 3 select node 0.
    const int victim = int(std::max_element(perNode.begin(), perNode.end()) - perNode.begin());
    out->boardsMoved = perNode.at(victim);
    // Taken before the kill, as this count separates old connections from new ones. A participant
    // with one connection so far has the value 1: acknowledgements on connection 0 are skipped and
    // those on connection 1 or later count.
    QList<int> connectionsAtKill;
    for (const auto& p : peers)
        connectionsAtKill.append(int(p->connections().size()));
    // Read just before the kill, so the time killNode itself takes is part of every wait.
    const QDateTime killed = QDateTime::currentDateTimeUtc();
    cluster.killNode(victim);

    // Finds the earliest acknowledgement on a connection opened after the kill. It compares the
    // times of all entries instead of relying on their order, and returns an invalid QDateTime
    // when there is none yet.
    const auto firstAckAfter = [&](int i) {
        const ClusterPeer& p = *peers.at(size_t(i));
        QDateTime first;
        for (auto it = p.acknowledged().cbegin(); it != p.acknowledged().cend(); ++it) {
            if (p.ackConnection(it.key()) < connectionsAtKill.at(i))
                continue;
            const QDateTime at = p.ackTime(it.key());
            if (!first.isValid() || at < first)
                first = at;
        }
        return first;
    };
    const auto affected = [&](int i) { return served.at(boardOfPeer.at(i)) == victim; };
    // qWaitFor keeps processing events while it polls, so the timer goes on sending batches and
    // the participants can receive their acknowledgements. It ends as soon as every affected
    // participant has one, or after 60 seconds.
    const bool allBack = QTest::qWaitFor(
        [&]() {
            for (int i = 0; i < int(peers.size()); ++i) {
                if (affected(i) && !firstAckAfter(i).isValid())
                    return false;
            }
            return true;
        },
        60000);
    sender.stop();
    // Goes through the participants again, since the poll above only says whether all are back.
    // After a timeout this still collects the waits of those that did return.
    for (int i = 0; i < int(peers.size()); ++i) {
        if (!affected(i))
            continue;
        const QDateTime at = firstAckAfter(i);
        if (at.isValid())
            out->waitsMs.append(double(killed.msecsTo(at)));
        else
            ++out->neverAcknowledged;
    }
    if (!allBack)
        *error = QStringLiteral("some participants were not acknowledged within 60 s of the kill");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Relay load through nginx on 1-3 nodes, and failover time"));
    parser.addHelpOption();
    const QCommandLineOption boardsOpt(QStringLiteral("boards"), QStringLiteral("boards of the load"),
                                       QStringLiteral("n"), QStringLiteral("10"));
    const QCommandLineOption clientsOpt(QStringLiteral("clients"), QStringLiteral("participants per board"),
                                        QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption secondsOpt(QStringLiteral("seconds"), QStringLiteral("length of each load run"),
                                        QStringLiteral("s"), QStringLiteral("10"));
    const QCommandLineOption threadsOpt(QStringLiteral("threads"), QStringLiteral("client threads"),
                                        QStringLiteral("n"), QStringLiteral("2"));
    const QCommandLineOption failoverBoardsOpt(
        QStringLiteral("failover-boards"), QStringLiteral("boards with live participants when a node dies"),
        QStringLiteral("n"), QStringLiteral("9"));
    const QCommandLineOption failoverClientsOpt(QStringLiteral("failover-clients"),
                                                QStringLiteral("participants per board when a node dies"),
                                                QStringLiteral("n"), QStringLiteral("3"));
    parser.addOptions({boardsOpt, clientsOpt, secondsOpt, threadsOpt, failoverBoardsOpt, failoverClientsOpt});
    parser.process(app);
    // Both requirements are checked before any cluster is started.
    if (ServerFixture::postgresUrl().isEmpty())
        return fail(
            QStringLiteral("QUILLORY_TEST_PG_URL is not set (run under scripts/with-test-servers.sh)"));
    if (ClusterFixture::nginxBinary().isEmpty())
        return fail(QStringLiteral("nginx is not installed"));

    LoadModel model;
    model.boards = parser.value(boardsOpt).toInt();
    model.clientsPerBoard = parser.value(clientsOpt).toInt();
    model.durationS = parser.value(secondsOpt).toInt();
    const int threads = std::max(1, parser.value(threadsOpt).toInt());

    QList<LoadRun> runs;
    // Each node count gets its own cluster, which is destroyed at the end of the pass, before the
    // next one starts. The runs are appended in the order of the table's columns.
    for (int nodes = 1; nodes <= 3; ++nodes) {
        ClusterFixture cluster(nodes);
        if (!cluster.start() || !cluster.startNginx())
            return fail(cluster.lastError());
        LoadRun run;
        QString error;
        // No one process to read memory of: the nodes' memory is not part of this table.
        if (!runLoad(QUrl(cluster.proxyUrl()), cluster.alice().token.toUtf8(), 0, model, threads, &run,
                     &error))
            return fail(error);
        runs.append(run);
    }
    // Printed only after all three runs, so a run that fails leaves no partial table behind.
    print(QStringLiteral(
              "cluster_load: %1 boards x %2 clients through nginx, %3 s per column, cursor every %4 ms, "
              "ops every %5 ms, %6 client threads")
              .arg(model.boards)
              .arg(model.clientsPerBoard)
              .arg(model.durationS)
              .arg(model.cursorIntervalMs)
              .arg(model.opsIntervalMs)
              .arg(threads));
    print(QStringLiteral("| measure | 1 node | 2 nodes | 3 nodes |"));
    print(QStringLiteral("|---|---|---|---|"));
    // Builds one table line by applying cell to each run in turn, which keeps the values under the
    // 1, 2 and 3 node headings.
    const auto row = [&runs](const QString& name, const std::function<QString(const LoadRun&)>& cell) {
        QString line = QStringLiteral("| ") + name + QStringLiteral(" |");
        for (const LoadRun& r : runs)
            line += QLatin1Char(' ') + cell(r) + QStringLiteral(" |");
        print(line);
    };
    row(QStringLiteral("participants connected"), [](const LoadRun& r) { return QString::number(r.opened); });
    row(QStringLiteral("relay to others p50"),
        [](const LoadRun& r) { return percentileOf(r.total.latency, 0.5); });
    row(QStringLiteral("relay to others p99"),
        [](const LoadRun& r) { return percentileOf(r.total.latency, 0.99); });
    row(QStringLiteral("batch to acknowledgement p50"),
        [](const LoadRun& r) { return percentileOf(r.total.ackLatency, 0.5); });
    row(QStringLiteral("batch to acknowledgement p99"),
        [](const LoadRun& r) { return percentileOf(r.total.ackLatency, 0.99); });
    row(QStringLiteral("batches acknowledged"),
        [](const LoadRun& r) { return QStringLiteral("%1 of %2").arg(r.total.acks).arg(r.total.sentOps); });
    row(QStringLiteral("load average"), [](const LoadRun& r) { return r.load; });

    FailoverResult failover;
    QString error;
    const int failoverBoards = parser.value(failoverBoardsOpt).toInt();
    const int failoverClients = parser.value(failoverClientsOpt).toInt();
    // The interval of 200 ms is repeated in the text printed below; the two must be changed
    // together.
    if (!measureFailover(failoverBoards, failoverClients, 200, &failover, &error))
        return fail(error);
    // The rank lookup in at() needs the waits in ascending order.
    std::sort(failover.waitsMs.begin(), failover.waitsMs.end());
    print(QString());
    print(QStringLiteral(
              "cluster_load failover: 3 nodes behind nginx, %1 boards x %2 participants sending a batch "
              "every 200 ms, the node serving most boards killed with SIGKILL")
              .arg(failoverBoards)
              .arg(failoverClients));
    print(QStringLiteral("| measure | value |"));
    print(QStringLiteral("|---|---|"));
    print(QStringLiteral("| boards on the killed node | %1 |").arg(failover.boardsMoved));
    print(QStringLiteral("| participants acknowledged again | %1 of %2 |")
              .arg(failover.waitsMs.size())
              .arg(failover.waitsMs.size() + failover.neverAcknowledged));
    // Nearest rank on the sorted waits. With 9 waits, q = 0.5 gives ceil(4.5) - 1 = 4, the fifth
    // smallest, and q = 1.0 gives index 8, the largest. The empty case must return first, because
    // clamp would otherwise get an upper bound of -1 below its lower bound of 0.
    const auto at = [&failover](double q) {
        if (failover.waitsMs.isEmpty())
            return QStringLiteral("n/a");
        const int rank = std::clamp(int(std::ceil(q * double(failover.waitsMs.size()))) - 1, 0,
                                    int(failover.waitsMs.size()) - 1);
        return QString::number(failover.waitsMs.at(rank), 'f', 0) + QStringLiteral(" ms");
    };
    print(QStringLiteral("| kill to first acknowledgement on the new owner, p50 | %1 |").arg(at(0.5)));
    print(QStringLiteral("| kill to first acknowledgement on the new owner, max | %1 |").arg(at(1.0)));
    // Reached with a message when the wait for acknowledgements ran out: the table is already
    // printed, and the program still ends through fail.
    if (!error.isEmpty())
        return fail(error);
    return 0;
}
