// Relay load: B boards × C participants per board, each sending cursor messages and ops batches at
// the client's own rates for a fixed time, against a quillory-server it starts itself or one given
// by URL and token. Prints what was sent and received, the fan-out latency and the service's peak
// memory. With --costs it measures instead what a participant costs: memory per idle connection,
// the join time of the N-th participant on one board, and the relay's p99 while sign-ins or
// whole-board saves arrive; with --baseline-server as well, the same for another build, side by side.
// With --new-elements the boards grow with every batch (a flood), and --settle reads the service's
// resident memory again that long after the last participant left. With --storage it measures what
// storage pays for such a flood on boards of several sizes: bytes written per byte of operations and
// the acknowledged batch rate, on SQLite and with --postgresql on PostgreSQL as well.
#include "bench/relay_load/costs.h"
#include "bench/relay_load/eventwait.h"
#include "bench/relay_load/loadgroup.h"
#include "bench/relay_load/loadrun.h"
#include "bench/relay_load/measurement.h"
#include "bench/relay_load/messageformat.h"
#include "bench/relay_load/service.h"
#include "bench/relay_load/storagecost.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <tuple>

namespace {

bool isLoopback(const QUrl& url) {
    if (url.host() == QStringLiteral("localhost"))
        return true;
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

// Thousands of connections need as many descriptors here and in the service, which inherits this.
void raiseFileLimit() {
    // Lifts the soft limit to the hard one, which a process may do without privileges. A failure
    // is ignored and the old limit stays. The call has to come before a service is started,
    // because a child process takes over the limits in force at that moment.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Takes microseconds, the unit of the latency fields: 1234 becomes "1.23 ms".
QString ms(qint64 us) {
    return QString::number(double(us) / 1000.0, 'f', 2) + QStringLiteral(" ms");
}

// Takes kB as read from the process status. A negative value is the mark for "not measured" that
// LoadRun's fields start with, so it prints as n/a; 2048 prints as "2.0 MiB".
QString mib(qint64 kb) {
    return kb < 0 ? QStringLiteral("n/a")
                  : QString::number(double(kb) / 1024.0, 'f', 1) + QStringLiteral(" MiB");
}

// The costs of participants on a service started from `binary`.
bool costsOf(const QString& binary, const CostPlan& plan, ParticipantCosts* out, QString* error) {
    // The service is a local object, so it exists for the whole measurement, and each call
    // measures a newly started one. Two builds compared this way share no process. An empty token
    // counts as a failed sign-in and ends the measurement before any load.
    LocalServer server;
    if (!server.start(binary, error))
        return false;
    const QByteArray token = signIn(server.baseUrl(), server.email(), server.password(), error);
    if (token.isEmpty())
        return false;
    return measureCosts(server.baseUrl(), token, server.pid(), server.email(), server.password(), plan, out,
                        error);
}

// Takes plain bytes, not kB as mib() does, because the memory per connection is a computed average
// and may have a fraction. Negative again stands for "not measured"; 15360 gives "15.0 KiB".
QString kib(double bytes) {
    return bytes < 0 ? QStringLiteral("n/a")
                     : QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" KiB");
}

// The join time around participant `n` (the median of up to five joins ending there).
QString joinAt(const ParticipantCosts& c, int n) {
    // `n` counts from 1 and the list from 0, so for n = 500 the window is the indices 495 to 499,
    // and for n = 1 it is index 0 alone. If fewer joins were recorded the window shrinks, and it
    // is empty when the list ends before it begins.
    QVector<double> window;
    for (int i = std::max(0, n - 5); i < n && i < c.joinMs.size(); ++i)
        window.append(c.joinMs.at(i));
    if (window.isEmpty())
        return QStringLiteral("n/a");
    // Sorting the copy leaves the recorded join order untouched. Five values give the one at index
    // 2, the true median; an even count gives the upper of the two middle values, so a window of 3
    // ms and 5 ms shows 5 ms.
    std::sort(window.begin(), window.end());
    return QString::number(window.at(window.size() / 2), 'f', 2) + QStringLiteral(" ms");
}

void printCosts(const CostPlan& plan, const QVector<QPair<QString, ParticipantCosts>>& runs) {
    // Header and rule grow together, one cell for each run, so the table has one column for a
    // single build and two with a baseline.
    QString header = QStringLiteral("| measure |"), rule = QStringLiteral("|---|");
    for (const auto& run : runs) {
        header += QLatin1Char(' ') + run.first + QStringLiteral(" |");
        rule += QStringLiteral("---|");
    }
    // Each arg() fills the lowest place number still left, whatever its position in the text. The
    // saves rate is %7 and so must stay the last argument, although it is printed before %4.
    print(QStringLiteral(
              "relay_load --costs: %1 idle connections, %2 joiners on one board, %3 sign-ins/s or %7 saves/s "
              "during %4 boards x %5 clients for %6 s")
              .arg(plan.idleSockets)
              .arg(plan.joiners)
              .arg(plan.signInsPerSecond)
              .arg(plan.load.boards)
              .arg(plan.load.clientsPerBoard)
              .arg(plan.load.durationS)
              .arg(plan.savesPerSecond));
    print(header);
    print(rule);
    // Prints one line of the table by asking `cell` for the text of each run, in the same order as
    // the header. A new measure therefore needs only one more row() call, and the columns cannot
    // get out of step.
    const auto row = [&runs](const QString& name,
                             const std::function<QString(const ParticipantCosts&)>& cell) {
        QString line = QStringLiteral("| ") + name + QStringLiteral(" |");
        for (const auto& run : runs)
            line += QLatin1Char(' ') + cell(run.second) + QStringLiteral(" |");
        print(line);
    };
    row(QStringLiteral("memory per idle connection"),
        [](const ParticipantCosts& c) { return kib(c.idleBytesPerConnection); });
    row(QStringLiteral("idle connections open"),
        [](const ParticipantCosts& c) { return QString::number(c.idleConnections); });
    // The first, middle and last joiner show whether joining gets slower as the board fills: 500
    // joiners give rows for 1, 250 and 500. main() demands at least 2 joiners, so the middle one
    // is never 0; with exactly 2 the row for participant 1 appears twice.
    for (const int n : {1, plan.joiners / 2, plan.joiners}) {
        row(QStringLiteral("join time of participant %1 on one board").arg(n),
            [n](const ParticipantCosts& c) { return joinAt(c, n); });
    }
    row(QStringLiteral("relay p99 without sign-ins"),
        [](const ParticipantCosts& c) { return ms(c.p99QuietUs); });
    row(QStringLiteral("relay p99 during %1 sign-ins/s").arg(plan.signInsPerSecond),
        [](const ParticipantCosts& c) { return ms(c.p99BurstUs); });
    // The answered count belongs beside the p99 above it: if few of the sign-ins were answered,
    // that latency was not measured under the full rate named in its row.
    row(QStringLiteral("sign-ins answered during the run"), [](const ParticipantCosts& c) {
        return QStringLiteral("%1 of %2").arg(c.signInsAnswered).arg(c.signInsSent);
    });
    row(QStringLiteral("relay p99 during %1 saves/s of a %2-element board")
            .arg(plan.savesPerSecond)
            .arg(plan.saveElements),
        [](const ParticipantCosts& c) { return ms(c.p99SavesUs); });
    row(QStringLiteral("saves answered during the run"), [](const ParticipantCosts& c) {
        return QStringLiteral("%1 of %2").arg(c.savesAnswered).arg(c.savesSent);
    });
}

// The same load on a service started from `binary`.
bool runOn(const QString& binary, const LoadModel& model, int threadCount, LoadRun* run, QString* error) {
    // Each call starts its own service and signs in anew, so no boards or memory growth carry over
    // from one column or round of the comparison to the next. The service object lasts until
    // runLoad has returned.
    LocalServer server;
    if (!server.start(binary, error))
        return false;
    const QByteArray token = signIn(server.baseUrl(), server.email(), server.password(), error);
    if (token.isEmpty())
        return false;
    return runLoad(server.baseUrl(), token, server.pid(), model, threadCount, run, error);
}

// An empty histogram has no percentile, and printing a number for it would look like a measured
// latency. This happens, for example, when no batch was acknowledged.
QString percentileOf(const LatencyHistogram& h, double q) {
    return h.count() == 0 ? QStringLiteral("n/a") : ms(h.percentile(q));
}

// Relay and acknowledgement latency of a baseline build and this one, each at the load given and
// at ten times its ops batch rate, all in one run.
void printComparison(const LoadModel& model, int rounds, const QVector<QPair<QString, LoadRun>>& runs) {
    // The last argument repeats the calculation main() uses for the heavier columns and has to
    // change together with it. 1000 ms becomes 100 ms, while 5 ms divides to 0 and is raised to 1
    // ms, so below 10 ms the real factor is smaller than ten.
    print(
        QStringLiteral("relay_load --baseline-server: %1 boards x %2 clients, %3 run(s) of %4 s per column, "
                       "cursor every %5 ms, ops every %6 ms (10x: every %7 ms)")
            .arg(model.boards)
            .arg(model.clientsPerBoard)
            .arg(rounds)
            .arg(model.durationS)
            .arg(model.cursorIntervalMs)
            .arg(model.opsIntervalMs)
            .arg(std::max(1, model.opsIntervalMs / 10)));
    QString header = QStringLiteral("| measure |"), rule = QStringLiteral("|---|");
    for (const auto& run : runs) {
        header += QLatin1Char(' ') + run.first + QStringLiteral(" |");
        rule += QStringLiteral("---|");
    }
    print(header);
    print(rule);
    // Same scheme as in printCosts: one callback per measure, applied to each column in header
    // order. The LoadRun it gets is the sum over the rounds, so percentiles come from the merged
    // histogram and are not averages of percentiles.
    const auto row = [&runs](const QString& name, const std::function<QString(const LoadRun&)>& cell) {
        QString line = QStringLiteral("| ") + name + QStringLiteral(" |");
        for (const auto& run : runs)
            line += QLatin1Char(' ') + cell(run.second) + QStringLiteral(" |");
        print(line);
    };
    row(QStringLiteral("relay to others p50"),
        [](const LoadRun& r) { return percentileOf(r.total.latency, 0.5); });
    row(QStringLiteral("relay to others p99"),
        [](const LoadRun& r) { return percentileOf(r.total.latency, 0.99); });
    row(QStringLiteral("relay to others max"), [](const LoadRun& r) { return ms(r.total.latency.max()); });
    row(QStringLiteral("batch to acknowledgement p50"),
        [](const LoadRun& r) { return percentileOf(r.total.ackLatency, 0.5); });
    row(QStringLiteral("batch to acknowledgement p99"),
        [](const LoadRun& r) { return percentileOf(r.total.ackLatency, 0.99); });
    // Acknowledgement latency covers only batches that were acknowledged. This row shows how many
    // were not, which the two percentiles above it cannot reveal.
    row(QStringLiteral("batches acknowledged"),
        [](const LoadRun& r) { return QStringLiteral("%1 of %2").arg(r.total.acks).arg(r.total.sentOps); });
    row(QStringLiteral("relayed probes received"),
        [](const LoadRun& r) { return QString::number(r.total.receivedProbes); });
    // This is the highest peak of the rounds, not their sum or mean, while the counts in the rows
    // above add up over the rounds.
    row(QStringLiteral("service peak memory during load"), [](const LoadRun& r) { return mib(r.peakKb); });
    row(QStringLiteral("machine load average (1 min) after each run"),
        [](const LoadRun& r) { return r.load; });
}

QString megabytes(qint64 bytes) {
    return bytes < 0 ? QStringLiteral("n/a")
                     : QString::number(double(bytes) / 1e6, 'f', 1) + QStringLiteral(" MB");
}

// The storage cost of each build on each engine and board size, one row a run, and the batch rate
// on the largest board against the smallest.
void printStorage(const StoragePlan& plan, const QVector<QPair<QString, StorageRun>>& runs) {
    print(QStringLiteral(
              "relay_load --storage: 2 participants send a batch of %1 new elements every %2 ms each "
              "for %3 s onto one board that starts with the elements given")
              .arg(plan.flood.newElementsPerBatch)
              .arg(plan.flood.opsIntervalMs)
              .arg(plan.flood.durationS));
    print(QStringLiteral("| engine | elements at the start | build | batches acknowledged per second | "
                         "operation bytes sent | bytes written to disk | written per operation byte |"));
    print(QStringLiteral("|---|---|---|---|---|---|---|"));
    for (const auto& run : runs) {
        const StorageRun& r = run.second;
        // Shown only when the disk writes were measured and some operations were sent, which also
        // keeps the division from having a zero below it. 30000000 bytes written for 10000000
        // bytes of operations give 3.00.
        const QString ratio =
            r.writtenBytes < 0 || r.operationBytes == 0
                ? QStringLiteral("n/a")
                : QString::number(double(r.writtenBytes) / double(r.operationBytes), 'f', 2);
        // The last three texts go through one arg() call with several strings, which replaces %5,
        // %6 and %7 in a single pass.
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 |")
                  .arg(r.engine)
                  .arg(r.elements)
                  .arg(run.first)
                  .arg(r.batchesPerSecond, 0, 'f', 0)
                  .arg(megabytes(r.operationBytes), megabytes(r.writtenBytes), ratio));
    }
    // Dereferencing these results needs a list that isn't empty. main() ensures that: splitting
    // yields at least one entry, and an entry that is no number ends the program.
    const int smallest = *std::min_element(plan.sizes.cbegin(), plan.sizes.cend());
    const int largest = *std::max_element(plan.sizes.cbegin(), plan.sizes.cend());
    for (const auto& big : runs) {
        // With a single board size there is nothing to compare, so no line is printed at all.
        if (big.second.elements != largest || largest == smallest)
            continue;
        for (const auto& small : runs) {
            // A pair must match in build and engine, so that only the board size differs between
            // the two rates. The last condition keeps a run without any acknowledged batch out of
            // the divisor. With 200 batches/s on the smallest board and 150 on the largest, the
            // line says 75%.
            if (small.first == big.first && small.second.engine == big.second.engine &&
                small.second.elements == smallest && small.second.batchesPerSecond > 0) {
                print(QStringLiteral("%1, %2: the batch rate on %3 elements is %4% of the rate on %5")
                          .arg(big.second.engine, big.first)
                          .arg(largest)
                          .arg(100.0 * big.second.batchesPerSecond / small.second.batchesPerSecond, 0, 'f', 0)
                          .arg(smallest));
            }
        }
    }
    print(QStringLiteral("machine load average (1 min): %1 on %2 cores")
              .arg(loadAverage())
              .arg(QThread::idealThreadCount()));
}

// Reports a bad value and clears `ok` but still returns, so main() can read several options in a
// row and name each wrong one before it stops. `ok` is never set back to true here; the caller
// starts it as true and must test it before using the values.
int intOption(const QCommandLineParser& p, const QString& name, int min, int max, bool* ok) {
    bool parsed = false;
    const int v = p.value(name).toInt(&parsed);
    if (!parsed || v < min || v > max) {
        fail(QStringLiteral("--%1 must be a whole number from %2 to %3").arg(name).arg(min).arg(max));
        *ok = false;
    }
    return v;
}

} // namespace

int main(int argc, char** argv) {
    // Has to exist before the parser runs and before anything that needs an event loop, such as
    // the sockets and timers of the load groups.
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Live relay load: fan-out latency and service memory."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("boards"), QStringLiteral("Boards (B)."), QStringLiteral("n"), QStringLiteral("10")},
        {QStringLiteral("clients"), QStringLiteral("Clients per board (C)."), QStringLiteral("n"),
         QStringLiteral("5")},
        {QStringLiteral("duration"), QStringLiteral("Seconds of load."), QStringLiteral("s"),
         QStringLiteral("10")},
        {QStringLiteral("cursor-ms"), QStringLiteral("Cursor message spacing."), QStringLiteral("ms"),
         QStringLiteral("55")},
        {QStringLiteral("ops-ms"), QStringLiteral("Ops batch spacing."), QStringLiteral("ms"),
         QStringLiteral("1000")},
        {QStringLiteral("threads"), QStringLiteral("Client threads."), QStringLiteral("n"),
         QStringLiteral("1")},
        {QStringLiteral("new-elements"),
         QStringLiteral("Elements each ops batch creates, so the boards grow (a flood)."),
         QStringLiteral("n"), QStringLiteral("0")},
        {QStringLiteral("settle"),
         QStringLiteral("Also read the service's resident memory this long after the last participant left "
                        "(0: not read)."),
         QStringLiteral("s"), QStringLiteral("0")},
        {QStringLiteral("url"),
         QStringLiteral("Base URL of a running service (loopback only); its bearer token is read from the "
                        "RELAY_LOAD_TOKEN environment variable, never from the command line."),
         QStringLiteral("url")},
        {QStringLiteral("pid"), QStringLiteral("Process id of the service at --url, for its memory."),
         QStringLiteral("pid")},
        {QStringLiteral("server"), QStringLiteral("quillory-server to start."), QStringLiteral("path"),
         QStringLiteral(QUILLORY_SERVER_BINARY)},
        {QStringLiteral("costs"),
         QStringLiteral("Measure the costs of participants instead (a started service).")},
        {QStringLiteral("storage"),
         QStringLiteral("Measure instead what storage pays for a flood of --new-elements (default 10) every "
                        "--ops-ms onto boards of the --sizes given (started services).")},
        {QStringLiteral("sizes"),
         QStringLiteral("With --storage: element counts of the boards, comma-separated."),
         QStringLiteral("list"), QStringLiteral("1000,10000,50000")},
        {QStringLiteral("postgresql"),
         QStringLiteral("With --storage: PostgreSQL as well, through the URL in RELAY_LOAD_PG_URL or else "
                        "QUILLORY_TEST_PG_URL of an account that may create databases and run CHECKPOINT.")},
        {QStringLiteral("baseline-server"),
         QStringLiteral("A quillory-server of an earlier build, measured first as \"before\": with --costs "
                        "the costs of participants, otherwise relay and acknowledgement latency at the load "
                        "given and at ten times its ops rate."),
         QStringLiteral("path")},
        {QStringLiteral("rounds"),
         QStringLiteral("With --baseline-server and without --costs: runs of each column, taking turns."),
         QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("idle-sockets"), QStringLiteral("With --costs: idle connections."),
         QStringLiteral("n"), QStringLiteral("2000")},
        {QStringLiteral("joiners"), QStringLiteral("With --costs: participants joining one board."),
         QStringLiteral("n"), QStringLiteral("500")},
        {QStringLiteral("sign-ins"), QStringLiteral("With --costs: sign-ins per second during the load."),
         QStringLiteral("n"), QStringLiteral("50")},
        {QStringLiteral("saves"),
         QStringLiteral("With --costs: saves per second of one board during the load."), QStringLiteral("n"),
         QStringLiteral("20")},
    });
    // Handles --help and unknown options itself by ending the process, so the code below sees only
    // options that are declared above. Their values are still unchecked text.
    parser.process(app);

    bool ok = true;
    LoadModel model;
    model.boards = intOption(parser, QStringLiteral("boards"), 1, 10000, &ok);
    // At least two clients, because latency is taken from probes of the others: a lone participant
    // would receive none, and the expected count further down would be 0.
    model.clientsPerBoard = intOption(parser, QStringLiteral("clients"), 2, 1000, &ok);
    model.durationS = intOption(parser, QStringLiteral("duration"), 1, 3600, &ok);
    model.cursorIntervalMs = intOption(parser, QStringLiteral("cursor-ms"), 1, 60000, &ok);
    model.opsIntervalMs = intOption(parser, QStringLiteral("ops-ms"), 1, 600000, &ok);
    model.newElementsPerBatch = intOption(parser, QStringLiteral("new-elements"), 0, 10000, &ok);
    const int threadCount = intOption(parser, QStringLiteral("threads"), 1, 64, &ok);
    const int settleS = intOption(parser, QStringLiteral("settle"), 0, 3600, &ok);
    // Tested once after the whole group of options. Status 2 marks wrong usage; the messages were
    // already given by intOption().
    if (!ok)
        return 2;

    // The modes are tried in a fixed order: storage, costs, comparison with a baseline, and last
    // the plain load. If both --storage and --costs are given, --storage wins.
    if (parser.isSet(QStringLiteral("storage"))) {
        StoragePlan plan;
        plan.flood = model;
        // isSet() tells an option typed by the user from its declared default. The flood has other
        // defaults than the plain load: 10 new elements instead of 0, a batch every 1 ms instead
        // of 1000 and a cursor message every 60 s instead of 55 ms. An explicit value is kept,
        // even --new-elements 0.
        if (!parser.isSet(QStringLiteral("new-elements")))
            plan.flood.newElementsPerBatch = 10;
        if (!parser.isSet(QStringLiteral("ops-ms")))
            plan.flood.opsIntervalMs = 1;
        if (!parser.isSet(QStringLiteral("cursor-ms")))
            plan.flood.cursorIntervalMs = 60000;
        // Drops what the plan holds by default, so the list consists of the option's entries
        // alone.
        plan.sizes.clear();
        for (const QString& size : parser.value(QStringLiteral("sizes")).split(QLatin1Char(','))) {
            bool number = false;
            // Blanks around a number are allowed, so "1000, 10000" works. An empty entry, as after
            // a trailing comma, does not parse and is refused.
            const int n = size.trimmed().toInt(&number);
            if (!number || n < 0 || n > 1000000)
                return fail(QStringLiteral("--sizes must list element counts from 0 to 1000000"));
            plan.sizes.append(n);
        }
        QStringList engines{QStringLiteral("SQLite")};
        if (parser.isSet(QStringLiteral("postgresql"))) {
            // The second variable is consulted only if the first is not set at all. A
            // RELAY_LOAD_PG_URL that is set but empty hides it and leads to the message below.
            plan.postgresAdminUrl =
                qEnvironmentVariable("RELAY_LOAD_PG_URL", qEnvironmentVariable("QUILLORY_TEST_PG_URL"));
            if (plan.postgresAdminUrl.isEmpty())
                return fail(QStringLiteral("--postgresql needs RELAY_LOAD_PG_URL or QUILLORY_TEST_PG_URL"));
            engines << QStringLiteral("PostgreSQL");
        }
        QVector<QPair<QString, QString>> builds;
        if (parser.isSet(QStringLiteral("baseline-server")))
            builds.append({QStringLiteral("before"), parser.value(QStringLiteral("baseline-server"))});
        // The label depends on whether a baseline was added just before: alone the build is
        // "this", next to "before" it is "after". printStorage pairs runs by this label, so it
        // must differ between the builds.
        builds.append({builds.isEmpty() ? QStringLiteral("this") : QStringLiteral("after"),
                       parser.value(QStringLiteral("server"))});
        raiseFileLimit();
        QVector<QPair<QString, StorageRun>> runs;
        QString error;
        // The builds are the innermost loop, so before and after on the same engine and size run
        // directly one after the other and meet similar conditions on the machine. Two engines,
        // three sizes and two builds make 12 runs. The first failure ends the program without a
        // table.
        for (const QString& engine : qAsConst(engines)) {
            for (const int size : qAsConst(plan.sizes)) {
                for (const auto& build : qAsConst(builds)) {
                    StorageRun run;
                    if (!measureStorage(build.second, engine, size, plan, &run, &error))
                        return fail(QStringLiteral("%1, %2, %3 elements: %4")
                                        .arg(build.first, engine)
                                        .arg(size)
                                        .arg(error));
                    runs.append({build.first, run});
                }
            }
        }
        printStorage(plan, runs);
        return 0;
    }

    if (parser.isSet(QStringLiteral("costs"))) {
        CostPlan plan;
        plan.load = model;
        // These four options are read only in this mode; elsewhere a wrong value for them goes
        // unnoticed. `ok` is still true at this point, because the earlier check has passed.
        plan.idleSockets = intOption(parser, QStringLiteral("idle-sockets"), 1, 20000, &ok);
        plan.joiners = intOption(parser, QStringLiteral("joiners"), 2, 5000, &ok);
        plan.signInsPerSecond = intOption(parser, QStringLiteral("sign-ins"), 1, 1000, &ok);
        plan.savesPerSecond = intOption(parser, QStringLiteral("saves"), 1, 1000, &ok);
        if (!ok)
            return 2;
        raiseFileLimit();
        QVector<QPair<QString, ParticipantCosts>> runs;
        QString error;
        // The baseline goes first and its service is gone out of scope before the second one
        // starts, so the two builds do not compete for the machine.
        if (parser.isSet(QStringLiteral("baseline-server"))) {
            ParticipantCosts before;
            if (!costsOf(parser.value(QStringLiteral("baseline-server")), plan, &before, &error))
                return fail(QStringLiteral("baseline: ") + error);
            runs.append({QStringLiteral("before"), before});
        }
        ParticipantCosts after;
        if (!costsOf(parser.value(QStringLiteral("server")), plan, &after, &error))
            return fail(error);
        // Without a baseline the only column is headed "value", since there is no "before" to set
        // it against.
        runs.append({runs.isEmpty() ? QStringLiteral("value") : QStringLiteral("after"), after});
        printCosts(plan, runs);
        return 0;
    }

    QString error;
    if (parser.isSet(QStringLiteral("baseline-server"))) {
        raiseFileLimit();
        // Read here because only the comparison has rounds. The total time grows with it: 3 rounds
        // of 10 s on the four columns are 12 runs, or at least 120 s of load.
        const int rounds = intOption(parser, QStringLiteral("rounds"), 1, 100, &ok);
        if (!ok)
            return 2;
        LoadModel heavy = model;
        // Only the ops rate changes; boards, clients, cursor rate and duration stay as given, so a
        // difference between the two pairs of columns comes from the batches.
        heavy.opsIntervalMs = std::max(1, model.opsIntervalMs / 10);
        const QVector<std::tuple<QString, QString, LoadModel>> plans = {
            {QStringLiteral("before"), parser.value(QStringLiteral("baseline-server")), model},
            {QStringLiteral("after"), parser.value(QStringLiteral("server")), model},
            {QStringLiteral("before, 10x ops"), parser.value(QStringLiteral("baseline-server")), heavy},
            {QStringLiteral("after, 10x ops"), parser.value(QStringLiteral("server")), heavy}};
        QVector<QPair<QString, LoadRun>> runs;
        // One empty sum per column, created in the order of `plans`. The loop below relies on
        // this: index i means the same column in both lists.
        for (const auto& plan : plans)
            runs.append({std::get<0>(plan), LoadRun()});
        // Rounds take turns, so other work on the machine weighs on every column alike.
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < plans.size(); ++i) {
                // A fresh LoadRun for each run, because runLoad adds to the counts it finds. Only
                // the fields that printComparison shows are then carried into the sum.
                LoadRun run;
                if (!runOn(std::get<1>(plans.at(i)), std::get<2>(plans.at(i)), threadCount, &run, &error))
                    return fail(std::get<0>(plans.at(i)) + QStringLiteral(": ") + error);
                LoadRun& sum = runs[i].second;
                sum.total.merge(run.total);
                // Both start at -1, so a column whose peak was never read stays negative and
                // prints as n/a.
                sum.peakKb = std::max(sum.peakKb, run.peakKb);
                // Load averages are listed and not averaged, so a single disturbed round remains
                // visible: three rounds may read "0.52, 0.60, 3.10".
                sum.load = sum.load.isEmpty() ? run.load : sum.load + QStringLiteral(", ") + run.load;
            }
        }
        printComparison(model, rounds, runs);
        return 0;
    }
    // Declared outside the branch so that a service started here lives until main() returns,
    // through the load and the later memory readings. With --url it stays null, and the running
    // service is left to whoever started it.
    std::unique_ptr<LocalServer> local;
    QUrl base;
    QByteArray token;
    qint64 pid = -1;
    if (parser.isSet(QStringLiteral("url"))) {
        base = QUrl(parser.value(QStringLiteral("url")));
        token = qgetenv("RELAY_LOAD_TOKEN");
        pid = parser.value(QStringLiteral("pid")).toLongLong();
        // Checked before any request, so the token is not sent to another machine. The memory
        // figures need this too: they are read by process id, which means something only on the
        // same host.
        if (!isLoopback(base))
            return fail(QStringLiteral("the service must be on this machine (loopback)"));
        if (token.isEmpty())
            return fail(QStringLiteral("--url needs the token in RELAY_LOAD_TOKEN"));
    } else {
        local = std::make_unique<LocalServer>();
        if (!local->start(parser.value(QStringLiteral("server")), &error))
            return fail(error);
        base = local->baseUrl();
        pid = local->pid();
        token = signIn(base, local->email(), local->password(), &error);
        if (token.isEmpty())
            return fail(error);
    }

    // Zero or more failed connections are possible in a successful run; runLoad gives up only if
    // nobody connected or the wait timed out. The table therefore states how many clients took
    // part.
    LoadRun run;
    run.settleS = settleS;
    if (!runLoad(base, token, pid, model, threadCount, &run, &error))
        return fail(error);
    const Measurement& total = run.total;
    const int opened = run.opened, failed = run.failed;
    const qint64 peakKb = run.peakKb, peakBeforeLoad = run.peakBeforeLoad, rssBefore = run.rssBefore,
                 rssAfter = run.rssAfter;
    const bool peakReset = run.peakReset;
    const QString load = run.load;

    const qint64 sent = total.sentCursor + total.sentOps;
    // Each message should reach everyone else on its board: 1000 sent with 5 clients per board
    // make 4000. The calculation assumes full boards, so after failed connections the received
    // count falls short of it even if the service relayed everything.
    const qint64 expected = sent * (model.clientsPerBoard - 1);
    // As in printCosts the numbers decide, not the positions: the new elements are %7 and come
    // last in the list, though the text shows them before the thread count %6. That count is the
    // number of groups, which is below --threads when there are fewer clients than threads.
    print(QStringLiteral(
              "relay_load: %1 boards x %2 clients, %3 s, cursor every %4 ms, ops every %5 ms (%7 new "
              "elements each), %6 client thread(s)")
              .arg(model.boards)
              .arg(model.clientsPerBoard)
              .arg(model.durationS)
              .arg(model.cursorIntervalMs)
              .arg(model.opsIntervalMs)
              .arg(run.groups)
              .arg(model.newElementsPerBatch));
    print(QStringLiteral("| measure | value |"));
    print(QStringLiteral("|---|---|"));
    print(QStringLiteral("| clients connected | %1 of %2 |").arg(opened).arg(opened + failed));
    print(QStringLiteral("| sent | %1 (%2 cursor, %3 ops) |")
              .arg(sent)
              .arg(total.sentCursor)
              .arg(total.sentOps));
    // The first number counts everything that arrived, the second only the probes relayed from
    // other participants, which is the one to compare with the expected count.
    print(QStringLiteral("| received | %1 (%2 relayed probes of %3 expected) |")
              .arg(total.received)
              .arg(total.receivedProbes)
              .arg(expected));
    // Divided by the nominal load time, although runLoad goes on counting for another second to
    // catch messages in flight. 200000 messages in a 10 s load give 20000.
    print(
        QStringLiteral("| received per second | %1 |").arg(qint64(double(total.received) / model.durationS)));
    print(QStringLiteral("| fan-out latency p50 | %1 |").arg(ms(total.latency.percentile(0.50))));
    print(QStringLiteral("| fan-out latency p99 | %1 |").arg(ms(total.latency.percentile(0.99))));
    print(QStringLiteral("| fan-out latency max | %1 |").arg(ms(total.latency.max())));
    print(QStringLiteral("| batch to acknowledgement p50 | %1 |").arg(percentileOf(total.ackLatency, 0.5)));
    print(QStringLiteral("| batch to acknowledgement p99 | %1 |").arg(percentileOf(total.ackLatency, 0.99)));
    print(QStringLiteral("| batches acknowledged | %1 of %2 |").arg(total.acks).arg(total.sentOps));
    // VmHWM is the highest resident size since the process began, unless it is reset. After a
    // successful reset it belongs to the load alone, and the earlier peak gets its own row;
    // otherwise the two cannot be told apart, and the label makes no claim about the load.
    if (peakReset) {
        print(QStringLiteral("| service peak memory during load (VmHWM) | %1 |").arg(mib(peakKb)));
        print(QStringLiteral("| service peak memory before load (start-up, sign-in) | %1 |")
                  .arg(mib(peakBeforeLoad)));
    } else {
        print(QStringLiteral("| service peak memory (VmHWM) | %1 |").arg(mib(peakKb)));
    }
    print(QStringLiteral("| service resident before / after load | %1 / %2 |")
              .arg(mib(rssBefore), mib(rssAfter)));
    // Sets the three readings side by side to show how much of the memory taken at the peak is
    // given back once everyone has left. Without --settle the last reading was never made, so the
    // row is omitted.
    if (settleS > 0) {
        print(QStringLiteral("| service resident before / at the peak / %1 s after the last participant left "
                             "(VmRSS, VmHWM) | %2 / %3 / %4 |")
                  .arg(settleS)
                  .arg(mib(rssBefore), mib(peakKb), mib(run.rssSettled)));
    }
    // The load average counts runnable tasks over the whole machine, so it needs the core count
    // beside it: 4.00 is busy on 4 cores and light on 32.
    print(QStringLiteral("| machine load average (1 min) | %1 on %2 cores |")
              .arg(load)
              .arg(QThread::idealThreadCount()));
    return 0;
}
