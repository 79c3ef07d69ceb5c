#pragma once

#include "bench/relay_load/loadgroup.h"
#include "bench/relay_load/measurement.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

// What one load run measured.
struct LoadRun {
    Measurement total;
    int opened = 0;
    int failed = 0;
    int groups = 0;
    qint64 rssBefore = -1;
    qint64 rssAfter = -1;
    // Resident memory `settleS` seconds after the last participant left; -1 when not measured.
    qint64 rssSettled = -1;
    int settleS = 0;
    qint64 peakBeforeLoad = -1;
    qint64 peakKb = -1;
    bool peakReset = false;
    QString load;
};

// Runs `model` against the service at `base` with `threadCount` client threads, on new boards or
// on the boards given; with `run->settleS` set, reads the service's resident memory that long after
// everybody left.
bool runLoad(const QUrl& base, const QByteArray& token, qint64 pid, const LoadModel& model, int threadCount,
             LoadRun* run, QString* error, const QStringList& boardIds = {});

// Other work on the machine shows in the latencies; the 1-minute load average puts them in context.
QString loadAverage();
