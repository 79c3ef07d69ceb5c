// Live sync latency: C main windows share one board through a quillory-server on loopback. One
// window makes a change on its canvas; the time until every other window's canvas holds it is
// recorded per receiver. Changes: moving one element, pasting 100 new ones, and on boards large
// enough, moving 6,000 selected elements at once and undoing that. Boards of 1,000 and 10,000
// generated elements; 2, 5 and 10 windows per board. Prints p50, p99 and max per case.
//
// Each case runs twice: with all windows in this one process ("shared"), where the sender's own
// work (diffing the board for operations, writing the whole board back) delays the receivers as
// well, and with every receiving window in a process of its own ("processes"), as separate
// computers would run them. Canvas painting is not included.
//
// Arguments: [moves per case] [pastes per case] [board size] [window count] [6,000-moves per case]
// [shared|processes|both].
#include "app/mainwindow.h"
#include "bench/canvas_paint/boardgen.h"
#include "bench/live_sync/processwindows.h"
#include "bench/live_sync/windows.h"
#include "canvas/boardcanvas.h"
#include "net/session.h"
#include "net/wsclient.h"
#include "support/serverfixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The size of the selection dragged at once.
constexpr int kGroupSize = 6000;

void print(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[at];
}

struct Case {
    QString mode;
    int clients;
    int boardSize;
};

// Every window in this process, sharing its event loop.
class SharedWindows : public Windows {
public:
    SharedWindows(int clients, const QString& boardId) : count(clients), board(boardId) {}

    bool open(QString* error) override {
        for (int i = 0; i < count; ++i) {
            windows.push_back(std::make_unique<MainWindow>());
            windows.back()->refresh(board);
        }
        const QString everyone = QStringLiteral("\u25CF %1 editing").arg(count);
        if (!waitFor(
                [this, &everyone] {
                    return std::all_of(windows.begin(), windows.end(), [&everyone](const auto& w) {
                        return w->presenceLabel->text() == everyone && !w->resyncing;
                    });
                },
                60000)) {
            *error = QStringLiteral("the windows did not all join");
            return false;
        }
        for (size_t i = 1; i < windows.size(); ++i) {
            MainWindow* w = windows[i].get();
            // Runs after the window's own handler, so the canvas already holds what arrived.
            QObject::connect(w->ws, &WsClient::textMessage, w, [this, i] { check(i); });
        }
        return true;
    }

    bool measure(const std::function<void(MainWindow&)>& make, const Expectation& expected,
                 std::vector<double>* samples) override {
        arrived = expected;
        pending.assign(windows.size(), true);
        pending[0] = false;
        clock.start();
        make(*windows[0]);
        for (size_t i = 1; i < windows.size(); ++i)
            check(i);
        const bool ok = waitFor(
            [this] { return std::none_of(pending.begin(), pending.end(), [](bool p) { return p; }); }, 30000);
        for (double ms : times)
            samples->push_back(ms);
        times.clear();
        arrived.reset();
        return ok;
    }

    MainWindow& first() override { return *windows[0]; }

private:
    void check(size_t i) {
        if (!arrived || !pending[i] || !arrived->heldBy(*windows[i]))
            return;
        pending[i] = false;
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }

    int count;
    QString board;
    std::vector<std::unique_ptr<MainWindow>> windows;
    std::optional<Expectation> arrived;
    std::vector<bool> pending;
    std::vector<double> times;
    QElapsedTimer clock;
};

QString row(const Case& c, const QString& change, const std::vector<double>& s) {
    return QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 |")
        .arg(c.mode)
        .arg(c.clients)
        .arg(c.boardSize)
        .arg(change)
        .arg(percentile(s, 0.5), 0, 'f', 1)
        .arg(percentile(s, 0.99), 0, 'f', 1)
        .arg(s.empty() ? 0.0 : *std::max_element(s.begin(), s.end()), 0, 'f', 1)
        .arg(s.size());
}

struct Counts {
    int moves;
    int pastes;
    int groupMoves;
};

// Runs one case's changes; returns how many did not arrive everywhere.
int runCase(const Case& c, Windows& run, const Counts& counts) {
    int failures = 0;
    std::vector<double> moved;
    const QJsonArray start = run.first().canvas->elementList;
    for (int i = 0; i < counts.moves; ++i) {
        const QJsonObject el = start.at((i * 7919) % start.size()).toObject();
        const QString id = el.value(QStringLiteral("id")).toString();
        const double x = el.value(QStringLiteral("x")).toDouble() + 1 + i;
        const bool ok = run.measure(
            [&](MainWindow& w) {
                QJsonObject changed = w.canvas->byId(id);
                changed.insert(QStringLiteral("x"), x);
                w.canvas->updateElementById(id, changed);
            },
            Expectation{id, x}, &moved);
        failures += ok ? 0 : 1;
    }
    print(row(c, QStringLiteral("move 1"), moved));

    std::vector<double> pasted;
    for (int i = 0; i < counts.pastes; ++i) {
        QJsonArray batch = generateBoard(100, 100 + quint32(i));
        const QString tag = QStringLiteral("%1-p%2-").arg(c.mode).arg(i);
        for (int k = 0; k < batch.size(); ++k) {
            QJsonObject el = batch.at(k).toObject();
            el.insert(QStringLiteral("id"), tag + QString::number(k));
            batch.replace(k, el);
        }
        const QString lastId = tag + QString::number(batch.size() - 1);
        const bool ok = run.measure([&](MainWindow& w) { w.canvas->addElements(batch); },
                                    Expectation{lastId, std::nullopt}, &pasted);
        failures += ok ? 0 : 1;
    }
    print(row(c, QStringLiteral("paste 100"), pasted));

    // A selection of many elements dragged at once, and the drag undone: every other window must
    // show all of them at their new place.
    if (counts.groupMoves == 0 || start.size() < kGroupSize)
        return failures;
    std::vector<double> groupMoved;
    std::vector<double> groupUndone;
    QList<QString> group;
    QString probe;
    for (int k = 0; k < kGroupSize; ++k) {
        const QJsonObject el = start.at(k).toObject();
        group.append(el.value(QStringLiteral("id")).toString());
        // A sticky's place is its "x"; lines and connectors keep theirs elsewhere.
        if (el.value(QStringLiteral("type")).toString() == QLatin1String("sticky"))
            probe = group.last();
    }
    for (int i = 0; i < counts.groupMoves; ++i) {
        const double before = run.first().canvas->byId(probe).value(QStringLiteral("x")).toDouble();
        bool ok = run.measure(
            [&](MainWindow& w) {
                w.canvas->selectedIds = group;
                w.canvas->shiftSelection(10, 0);
                w.onCanvasChanged();
            },
            Expectation{probe, before + 10}, &groupMoved);
        ok = ok && run.measure([](MainWindow& w) { w.undo(); }, Expectation{probe, before}, &groupUndone);
        failures += ok ? 0 : 1;
    }
    print(row(c, QStringLiteral("move %1").arg(kGroupSize), groupMoved));
    print(row(c, QStringLiteral("undo move %1").arg(kGroupSize), groupUndone));
    return failures;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());

    if (argc == 3 && QByteArray(argv[1]) == "--window") {
        Session::token = qEnvironmentVariable("QUILLORY_BENCH_TOKEN");
        return runWindowProcess(QString::fromLocal8Bit(argv[2]));
    }

    const Counts counts{argc > 1 ? std::max(1, atoi(argv[1])) : 60,
                        argc > 2 ? std::max(1, atoi(argv[2])) : 15,
                        argc > 5 ? std::max(0, atoi(argv[5])) : 3};
    // Optionally one board size and one window count instead of every combination.
    const QList<int> sizes = argc > 3 ? QList<int>{atoi(argv[3])} : QList<int>{1000, 10000};
    const QList<int> clientCounts = argc > 4 ? QList<int>{atoi(argv[4])} : QList<int>{2, 5, 10};
    const QString modeArg = argc > 6 ? QString::fromLocal8Bit(argv[6]) : QStringLiteral("both");
    QStringList modes;
    if (modeArg != QLatin1String("processes"))
        modes << QStringLiteral("shared");
    if (modeArg != QLatin1String("shared"))
        modes << QStringLiteral("processes");

    ServerFixture server;
    if (!server.start()) {
        std::fprintf(stderr, "live_sync: %s\n", qPrintable(server.lastError()));
        return 1;
    }
    qputenv("TARVEX_API", server.baseUrl().toUtf8());
    Session::token = server.alice().token;

    print(
        QStringLiteral("live_sync: %1 moves, %2 pastes of 100 and %3 moves of %4 per case; milliseconds from "
                       "the change on one window to every other window's canvas")
            .arg(counts.moves)
            .arg(counts.pastes)
            .arg(counts.groupMoves)
            .arg(kGroupSize));
    print(QStringLiteral("| windows | clients | elements | change | p50 | p99 | max | samples |"));
    print(QStringLiteral("|---|---|---|---|---|---|---|---|"));
    int failures = 0;
    for (const QString& mode : modes) {
        for (const int size : sizes) {
            for (const int clients : clientCounts) {
                const Case c{mode, clients, size};
                const QString boardId = server.createBoard(server.alice().token, QStringLiteral("Live sync"));
                if (boardId.isEmpty() ||
                    !server.saveBoard(server.alice().token, boardId, QStringLiteral("Live sync"),
                                      generateBoard(size, 7))) {
                    std::fprintf(stderr, "live_sync: cannot create the board\n");
                    return 1;
                }
                std::unique_ptr<Windows> run;
                if (mode == QLatin1String("shared"))
                    run = std::make_unique<SharedWindows>(clients, boardId);
                else
                    run = std::make_unique<ProcessWindows>(server, clients, boardId);
                QString error;
                if (!run->open(&error)) {
                    std::fprintf(stderr, "live_sync: %s, %d clients, %d elements: %s\n", qPrintable(mode),
                                 clients, size, qPrintable(error));
                    ++failures;
                    continue;
                }
                failures += runCase(c, *run, counts);
            }
        }
    }
    if (failures > 0)
        std::fprintf(stderr, "live_sync: %d changes did not arrive everywhere\n", failures);
    return failures == 0 ? 0 : 1;
}
