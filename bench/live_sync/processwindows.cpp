/*
 * Times how long a change made in this process's window takes to show up in windows that run as
 * child processes. open() starts the children and waits for each to print "ready"; measure() then
 * writes an expectation line to their stdin, waits for "armed", makes the change and waits for
 * "seen". These waits go through awaitAll(), which polls collect() while the event loop keeps the
 * local window and the pipes moving. runWindowProcess() is the child's end of the exchange, so the
 * words and the "seen" format must change on both sides together.
 */
#include "bench/live_sync/processwindows.h"

#include "app/mainwindow.h"
#include "net/wsclient.h"
#include "support/serverfixture.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSocketNotifier>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

qint64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Flushed per line because stdout is a pipe in a child and would otherwise be buffered, leaving
// the parent waiting for a word already said.
void say(const QByteArray& line) {
    std::fputs((line + '\n').constData(), stdout);
    std::fflush(stdout);
}

} // namespace

ProcessWindows::ProcessWindows(ServerFixture& service, int clients, const QString& boardId)
    : server(service), count(clients), board(boardId) {}

// Closing stdin is the signal to quit: the child's read() returns 0 and its event loop ends. A
// child still running after 5 seconds is killed.
ProcessWindows::~ProcessWindows() {
    for (Receiver& r : receivers) {
        r.process->closeWriteChannel();
        if (!r.process->waitForFinished(5000))
            r.process->kill();
    }
}

bool ProcessWindows::open(QString* error) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARVEX_API"), server.baseUrl());
    env.insert(QStringLiteral("QUILLORY_BENCH_TOKEN"), server.alice().token);
    for (int i = 1; i < count; ++i) {
        Receiver r;
        r.process = std::make_unique<QProcess>();
        r.process->setProcessEnvironment(env);
        // Only stdout is captured, as it carries the protocol; stderr passes through to this
        // program's own.
        r.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        r.process->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--window"), board});
        receivers.push_back(std::move(r));
    }
    window = std::make_unique<MainWindow>();
    window->refresh(board);
    if (!awaitAll("ready", 120000, nullptr)) {
        *error = QStringLiteral("the windows in other processes did not all join");
        return false;
    }
    const QString everyone = QStringLiteral("\u25CF %1 editing").arg(count);
    if (!waitFor(
            [this, &everyone] { return window->presenceLabel->text() == everyone && !window->resyncing; },
            60000)) {
        *error = QStringLiteral("the first window did not see everybody join");
        return false;
    }
    return true;
}

bool ProcessWindows::collect() {
    bool alive = true;
    for (Receiver& r : receivers) {
        r.pending += r.process->readAllStandardOutput();
        // A read may end in the middle of a line, so the tail waits in pending: "rea" followed by
        // "dy\narmed\n" yields "ready" and "armed".
        for (int nl = r.pending.indexOf('\n'); nl >= 0; nl = r.pending.indexOf('\n')) {
            r.lines.append(r.pending.left(nl));
            r.pending.remove(0, nl + 1);
        }
        alive = alive && r.process->state() != QProcess::NotRunning;
    }
    return alive;
}

bool ProcessWindows::awaitAll(const QByteArray& word, int timeoutMs, std::vector<QByteArray>* found) {
    std::vector<QByteArray> lines(receivers.size());
    std::vector<bool> got(receivers.size(), false);
    bool ended = false;
    const bool ok = waitFor(
        [&] {
            ended = !collect();
            bool all = true;
            for (size_t i = 0; i < receivers.size(); ++i) {
                QList<QByteArray>& queue = receivers[i].lines;
                // Lines before the match are dropped, later ones stay queued, so a "seen" that
                // arrives together with "armed" is still there for the next call.
                while (!got[i] && !queue.isEmpty()) {
                    const QByteArray line = queue.takeFirst();
                    if (line.startsWith(word)) {
                        got[i] = true;
                        lines[i] = line;
                    }
                }
                all = all && got[i];
            }
            // A child that ended will never answer, so the wait is cut short instead of running
            // out its timeout.
            return all || ended;
        },
        timeoutMs);
    if (found)
        *found = lines;
    return ok && !ended;
}

bool ProcessWindows::measure(const std::function<void(MainWindow&)>& make, const Expectation& expected,
                             std::vector<double>* samples) {
    const QByteArray line = expected.toLine().toUtf8() + '\n';
    for (Receiver& r : receivers)
        r.process->write(line);
    // Waiting for "armed" before starting the clock keeps delivery of the expectation out of the
    // measured time.
    if (!awaitAll("armed", 30000, nullptr))
        return false;
    const qint64 start = steadyNs();
    make(*window);
    std::vector<QByteArray> seen;
    if (!awaitAll("seen", 30000, &seen))
        return false;
    // mid(5) skips "seen ": with start at 1000000000, "seen 1012500000" gives a sample of 12.5 ms.
    for (const QByteArray& s : seen)
        samples->push_back(double(s.mid(5).toLongLong() - start) / 1e6);
    return true;
}

int runWindowProcess(const QString& boardId) {
    MainWindow window;
    window.refresh(boardId);
    if (!waitFor([&window] { return window.wasLive && !window.resyncing && window.liveOpen(); }, 120000))
        return 1;
    say("ready");

    std::optional<Expectation> expected;
    const auto check = [&] {
        if (expected && expected->heldBy(window)) {
            // Cleared before reporting, so one expectation gets at most one "seen" however many
            // messages follow.
            expected.reset();
            say("seen " + QByteArray::number(steadyNs()));
        }
    };
    // Connected after the window's own handler, so the canvas already holds what arrived.
    QObject::connect(window.ws, &WsClient::textMessage, &window, check);

    QByteArray input;
    QSocketNotifier stdinReady(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinReady, &QSocketNotifier::activated, &window, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        input.append(buffer, n);
        for (int nl = input.indexOf('\n'); nl >= 0; nl = input.indexOf('\n')) {
            expected = Expectation::fromLine(QString::fromUtf8(input.left(nl)));
            input.remove(0, nl + 1);
            say("armed");
            // The window may already hold what is expected, and then no further message need
            // arrive to trigger the check.
            check();
        }
    });
    return QCoreApplication::exec();
}
