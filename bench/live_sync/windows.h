#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

class MainWindow;

// What every receiving window must come to hold: element `id`, with "x" equal to `x` when given.
struct Expectation {
    QString id;
    std::optional<double> x;

    bool heldBy(const MainWindow& window) const;
    // One line of text, as a window in another process is told it, and back.
    QString toLine() const;
    static std::optional<Expectation> fromLine(const QString& line);
};

// C windows on one board: the first makes changes, the others receive them.
class Windows {
public:
    virtual ~Windows() = default;
    virtual bool open(QString* error) = 0;
    // Times one change made by `make` on the first window until every other window holds
    // `expected`; one sample per receiver. False when some window did not get there.
    virtual bool measure(const std::function<void(MainWindow&)>& make, const Expectation& expected,
                         std::vector<double>* samples) = 0;
    virtual MainWindow& first() = 0;
};

// Runs the event loop until `done` holds or `timeoutMs` passes; false on timeout.
bool waitFor(const std::function<bool()>& done, int timeoutMs);

// A receiving window in a process of its own, started by ProcessWindows: opens `boardId`, says
// "ready" once live, then answers each expectation line with "armed" and, once it holds, with
// "seen <steady clock nanoseconds>".
int runWindowProcess(const QString& boardId);
