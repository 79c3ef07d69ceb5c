#pragma once

#include <QString>
#include <QVector>

// Microseconds on a monotonic clock shared by every thread of the benchmark.
qint64 monotonicUs();

// Latency distribution in constant memory: 1 µs buckets below 10 ms, 100 µs buckets below 1 s,
// 10 ms buckets above. The maximum is kept exactly.
class LatencyHistogram {
public:
    LatencyHistogram();
    void add(qint64 us);
    void merge(const LatencyHistogram& other);
    qint64 count() const { return total; }
    qint64 max() const { return maxUs; }
    // Nearest-rank percentile, q in (0, 1]; the lower edge of its bucket. 0 when empty.
    qint64 percentile(double q) const;

private:
    QVector<qint64> buckets;
    qint64 total = 0;
    qint64 maxUs = 0;
};

// What one group of clients counted.
struct Measurement {
    qint64 sentCursor = 0;
    qint64 sentOps = 0;
    // The ops messages' size in UTF-8 bytes.
    qint64 sentOpsBytes = 0;
    qint64 received = 0;
    qint64 receivedProbes = 0;
    LatencyHistogram latency;
    // Acknowledgements of the sender's own batches, from sending a batch to its acknowledgement.
    qint64 acks = 0;
    LatencyHistogram ackLatency;

    void merge(const Measurement& other);
};

// One line of the report on standard output, written at once.
void print(const QString& line);
// Reports a failure on standard error under the program's name; returns the exit status.
int fail(const QString& message);
