#pragma once

#include "bench/live_sync/windows.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

class QProcess;
class ServerFixture;

// The first window in this process, every other in a process of its own (this program started
// again with "--window"), as separate computers would run them. Arrival times are read from the
// system-wide steady clock, so they compare across processes.
class ProcessWindows : public Windows {
public:
    ProcessWindows(ServerFixture& service, int clients, const QString& boardId);
    ~ProcessWindows() override;

    bool open(QString* error) override;
    bool measure(const std::function<void(MainWindow&)>& make, const Expectation& expected,
                 std::vector<double>* samples) override;
    MainWindow& first() override { return *window; }

private:
    struct Receiver {
        std::unique_ptr<QProcess> process;
        QByteArray pending;
        QList<QByteArray> lines;
    };
    // Reads what each receiver printed into its lines; false when one of them ended.
    bool collect();
    // Waits until every receiver printed a line starting with `word`, taking it out.
    bool awaitAll(const QByteArray& word, int timeoutMs, std::vector<QByteArray>* found);

    ServerFixture& server;
    int count;
    QString board;
    std::unique_ptr<MainWindow> window;
    std::vector<Receiver> receivers;
};
