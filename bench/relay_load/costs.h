#pragma once

#include "bench/relay_load/loadgroup.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVector>

// What one participant costs the service, measured against one running service.
struct ParticipantCosts {
    // Resident memory the service gains per idle live connection (RSS difference over many).
    double idleBytesPerConnection = -1;
    int idleConnections = 0;
    // Milliseconds from opening the connection to the first presence message, per participant
    // joining one board one after another.
    QVector<double> joinMs;
    // Fan-out latency of the relay load without and with sign-ins arriving meanwhile, and with
    // whole-board saves arriving meanwhile.
    qint64 p99QuietUs = -1;
    qint64 p99BurstUs = -1;
    int signInsSent = 0;
    int signInsAnswered = 0;
    qint64 p99SavesUs = -1;
    int savesSent = 0;
    int savesAnswered = 0;
};

struct CostPlan {
    int idleSockets = 2000;
    int joiners = 500;
    int signInsPerSecond = 50;
    // Saves (PUT) of one board of `saveElements` elements per second, on a board nobody has open.
    int savesPerSecond = 20;
    int saveElements = 2000;
    // The relay load run three times: quiet, during the sign-ins, during the saves.
    LoadModel load;
};

// Runs the measurements against the service at `base` (process `pid`); false with `error`
// when one could not run at all.
bool measureCosts(const QUrl& base, const QByteArray& token, qint64 pid, const QString& email,
                  const QString& password, const CostPlan& plan, ParticipantCosts* out, QString* error);
