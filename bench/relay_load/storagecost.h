#pragma once

#include "bench/relay_load/loadgroup.h"

#include <QString>
#include <QVector>

// What storage pays for live editing: two participants flood one board that starts with a given
// number of elements, and the bytes the service (and, on PostgreSQL, the database server's
// processes) caused to be written to disk are set against the bytes of operations sent.
struct StoragePlan {
    QVector<int> sizes{1000, 10000, 50000};
    // The flood: its boards and clients per board are set by the measurement itself.
    LoadModel flood;
    // PostgreSQL: a URL of an account that may create databases and run CHECKPOINT; every run gets a
    // database of its own, dropped afterwards. Empty: SQLite only.
    QString postgresAdminUrl;
};

struct StorageRun {
    QString engine;
    int elements = 0;
    double batchesPerSecond = 0;
    qint64 operationBytes = 0;
    qint64 writtenBytes = -1;
};

// One run of the flood against a service started from `binary` on `engine` ("SQLite" or
// "PostgreSQL"), on a board of `elements` elements.
bool measureStorage(const QString& binary, const QString& engine, int elements, const StoragePlan& plan,
                    StorageRun* out, QString* error);
