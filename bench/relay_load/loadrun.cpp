/*
 * Drives one complete load run: it makes or takes boards, spreads their clients over threads and
 * reads the service's memory around the load. One LoadGroup lives on each thread that has clients,
 * and runLoad steers the groups by queued slot calls while their signals raise counters back in
 * the calling thread. The order is connect, start, stop, close, then finish, which merges the
 * measurements only after the threads have ended. Results are added to `run`, so callers pass a
 * fresh one.
 */
#include "bench/relay_load/loadrun.h"

#include "bench/relay_load/eventwait.h"
#include "bench/relay_load/messageformat.h"
#include "bench/relay_load/service.h"

#include <QFile>
#include <QThread>

// Other work on the machine shows in the latencies; the 1-minute load average puts them in context.
QString loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("n/a");
    return QString::fromLatin1(f.readAll().split(' ').value(0));
}

bool runLoad(const QUrl& base, const QByteArray& token, qint64 pid, const LoadModel& model, int threadCount,
             LoadRun* run, QString* error, const QStringList& boardIds) {
    QObject context;
    QVector<QVector<ClientSpec>> perThread(threadCount);
    const int boardCount = boardIds.isEmpty() ? model.boards : int(boardIds.size());
    for (int b = 0; b < boardCount; ++b) {
        const QString id = boardIds.isEmpty()
                               ? createBoard(base, token, QStringLiteral("Relay load %1").arg(b + 1), error)
                               : boardIds.at(b);
        if (id.isEmpty())
            return false;
        const QUrl url = liveUrl(base, id);
        for (int c = 0; c < model.clientsPerBoard; ++c) {
            const int index = b * model.clientsPerBoard + c;
            // Dealing clients out in turn splits a board across threads: with 5 clients per board
            // and 4 threads, board 0 goes to threads 0, 1, 2, 3, 0.
            perThread[index % threadCount].append(ClientSpec{index, url});
        }
    }

    // The groups keep a reference to this object, so it must outlive them; finish() deletes them
    // before either return below.
    const QuilloryFormat format;
    QVector<QThread*> threads;
    QVector<LoadGroup*> groups;
    int groupsConnected = 0, groupsClosed = 0;
    for (const QVector<ClientSpec>& specs : qAsConst(perThread)) {
        if (specs.isEmpty())
            continue;
        auto* group = new LoadGroup(specs, "Bearer " + token, format, model);
        auto* thread = new QThread;
        group->moveToThread(thread);
        // With `context` as receiver the lambda runs in the calling thread, not the group's, so
        // the counters need no lock.
        QObject::connect(group, &LoadGroup::connected, &context, [&](int o, int f) {
            run->opened += o;
            run->failed += f;
            ++groupsConnected;
        });
        QObject::connect(group, &LoadGroup::closed, &context, [&] { ++groupsClosed; });
        thread->start();
        groups.append(group);
        threads.append(thread);
    }
    const auto each = [&](const char* slot) {
        for (LoadGroup* g : qAsConst(groups))
            QMetaObject::invokeMethod(g, slot, Qt::QueuedConnection);
    };
    const auto finish = [&] {
        // A group is read and deleted only after its thread has ended, so nothing can still be
        // writing its measurement.
        for (int i = 0; i < groups.size(); ++i) {
            threads[i]->quit();
            threads[i]->wait();
            run->total.merge(groups[i]->result());
            delete groups[i];
            delete threads[i];
        }
        run->groups = int(groups.size());
    };

    each("connectAll");
    // Some failed clients are tolerated; the run stops here only if a group never reports or
    // nobody got in.
    if (!waitFor([&] { return groupsConnected == groups.size(); }, 60000) || run->opened == 0) {
        *error = run->opened == 0 ? QStringLiteral("no client could connect")
                                  : QStringLiteral("clients did not connect within 60 s");
        each("closeAll");
        waitFor([&] { return groupsClosed == groups.size(); }, 10000);
        finish();
        return false;
    }
    pause(300);
    run->rssBefore = procStatusKb(pid, "VmRSS");
    // Start-up and sign-in (the password hash takes tens of MiB for a moment) would otherwise
    // hide the relay's own peak.
    run->peakBeforeLoad = procStatusKb(pid, "VmHWM");
    run->peakReset = resetPeakMemory(pid);

    each("startLoad");
    pause(model.durationS * 1000);
    each("stopLoad");
    // Messages still in flight are counted.
    pause(1000);
    run->peakKb = procStatusKb(pid, "VmHWM");
    run->rssAfter = procStatusKb(pid, "VmRSS");
    run->load = loadAverage();
    each("closeAll");
    waitFor([&] { return groupsClosed == groups.size(); }, 10000);
    finish();
    if (run->settleS > 0) {
        pause(run->settleS * 1000);
        run->rssSettled = procStatusKb(pid, "VmRSS");
    }
    return true;
}
