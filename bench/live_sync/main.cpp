// Live sync latency: C main windows share one board through a quillory-server on loopback. One
// window makes a change on its canvas; the time until every other window's canvas holds it is
// recorded per receiver. Changes: moving one element, and pasting 100 new ones. Boards of 1,000 and
// 10,000 generated elements; 2, 5 and 10 windows per board. Prints p50, p99 and max per case.
// Arguments: [moves per case] [pastes per case] [board size] [window count].
//
// All windows share one process and one event loop, so the sender's own work (diffing the board
// for operations and writing the whole board back) delays the receivers as well; the figures are
// therefore upper bounds of what separate machines would see. Canvas painting is not included.
#include "app/mainwindow.h"
#include "bench/canvas_paint/boardgen.h"
#include "canvas/boardcanvas.h"
#include "net/session.h"
#include "net/wsclient.h"
#include "support/serverfixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

void print(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Runs the event loop until `done` holds or `timeoutMs` passes; false on timeout.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[at];
}

struct Case {
    int clients;
    int boardSize;
};

class Run {
public:
    Run(ServerFixture& service, const Case& c) : server(service), setup(c) {}

    bool open(QString* error) {
        const QJsonArray board = generateBoard(setup.boardSize, 7);
        boardId = server.createBoard(server.alice().token, QStringLiteral("Live sync"));
        if (boardId.isEmpty() ||
            !server.saveBoard(server.alice().token, boardId, QStringLiteral("Live sync"), board)) {
            *error = QStringLiteral("cannot create the board");
            return false;
        }
        for (int i = 0; i < setup.clients; ++i) {
            windows.push_back(std::make_unique<MainWindow>());
            windows.back()->refresh(boardId);
        }
        const QString everyone = QStringLiteral("\u25CF %1 editing").arg(setup.clients);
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

    // Times one change made by `make` on the first window until `arrived` holds on every other.
    bool measure(const std::function<void(MainWindow&)>& make,
                 const std::function<bool(const MainWindow&)>& holds, std::vector<double>* samples) {
        arrived = holds;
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
        arrived = nullptr;
        return ok;
    }

    MainWindow& first() { return *windows[0]; }

private:
    void check(size_t i) {
        if (!arrived || !pending[i] || !arrived(*windows[i]))
            return;
        pending[i] = false;
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }

    ServerFixture& server;
    Case setup;
    QString boardId;
    std::vector<std::unique_ptr<MainWindow>> windows;
    std::function<bool(const MainWindow&)> arrived;
    std::vector<bool> pending;
    std::vector<double> times;
    QElapsedTimer clock;
};

QString row(const Case& c, const QString& change, const std::vector<double>& s) {
    return QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 |")
        .arg(c.clients)
        .arg(c.boardSize)
        .arg(change)
        .arg(percentile(s, 0.5), 0, 'f', 1)
        .arg(percentile(s, 0.99), 0, 'f', 1)
        .arg(s.empty() ? 0.0 : *std::max_element(s.begin(), s.end()), 0, 'f', 1)
        .arg(s.size());
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());

    const int moves = argc > 1 ? std::max(1, atoi(argv[1])) : 60;
    const int pastes = argc > 2 ? std::max(1, atoi(argv[2])) : 15;
    // Optionally one board size and one window count instead of every combination.
    const QList<int> sizes = argc > 3 ? QList<int>{atoi(argv[3])} : QList<int>{1000, 10000};
    const QList<int> counts = argc > 4 ? QList<int>{atoi(argv[4])} : QList<int>{2, 5, 10};

    ServerFixture server;
    if (!server.start()) {
        std::fprintf(stderr, "live_sync: %s\n", qPrintable(server.lastError()));
        return 1;
    }
    qputenv("TARVEX_API", server.baseUrl().toUtf8());
    Session::token = server.alice().token;

    print(QStringLiteral("live_sync: %1 moves and %2 pastes of 100 per case; milliseconds from the change on "
                         "one window to every other window's canvas")
              .arg(moves)
              .arg(pastes));
    print(QStringLiteral("| clients | elements | change | p50 | p99 | max | samples |"));
    print(QStringLiteral("|---|---|---|---|---|---|---|"));
    int failures = 0;
    for (const int size : sizes) {
        for (const int clients : counts) {
            const Case c{clients, size};
            Run run(server, c);
            QString error;
            if (!run.open(&error)) {
                std::fprintf(stderr, "live_sync: %d clients, %d elements: %s\n", clients, size,
                             qPrintable(error));
                ++failures;
                continue;
            }
            std::vector<double> moved;
            const QJsonArray start = run.first().canvas->elementList;
            for (int i = 0; i < moves; ++i) {
                const QJsonObject el = start.at((i * 7919) % start.size()).toObject();
                const QString id = el.value(QStringLiteral("id")).toString();
                const double x = el.value(QStringLiteral("x")).toDouble() + 1 + i;
                const bool ok = run.measure(
                    [&](MainWindow& w) {
                        QJsonObject changed = w.canvas->byId(id);
                        changed.insert(QStringLiteral("x"), x);
                        w.canvas->updateElementById(id, changed);
                    },
                    [&](const MainWindow& w) {
                        return w.canvas->byId(id).value(QStringLiteral("x")).toDouble() == x;
                    },
                    &moved);
                failures += ok ? 0 : 1;
            }
            print(row(c, QStringLiteral("move 1"), moved));

            std::vector<double> pasted;
            for (int i = 0; i < pastes; ++i) {
                QJsonArray batch = generateBoard(100, 100 + quint32(i));
                const QString tag = QStringLiteral("p%1-").arg(i);
                for (int k = 0; k < batch.size(); ++k) {
                    QJsonObject el = batch.at(k).toObject();
                    el.insert(QStringLiteral("id"), tag + QString::number(k));
                    batch.replace(k, el);
                }
                const QString lastId = tag + QString::number(batch.size() - 1);
                const bool ok =
                    run.measure([&](MainWindow& w) { w.canvas->addElements(batch); },
                                [&](const MainWindow& w) { return w.canvas->idxOf(lastId) >= 0; }, &pasted);
                failures += ok ? 0 : 1;
            }
            print(row(c, QStringLiteral("paste 100"), pasted));
        }
    }
    if (failures > 0)
        std::fprintf(stderr, "live_sync: %d changes did not arrive everywhere\n", failures);
    return failures == 0 ? 0 : 1;
}
