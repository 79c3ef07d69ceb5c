/*
 * Sorts latencies in microseconds into histograms of fixed size and sums the counts of several
 * client groups into one. A sample goes in through bucketOf(), and percentile() walks the buckets
 * and comes back out through lowerEdge(), so these two must stay exact counterparts. Merging adds
 * bucket by bucket, which works because the constructor gives every histogram the same layout.
 * Small helpers supply the clock and write to the standard streams.
 */
#include "bench/relay_load/measurement.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {
constexpr qint64 kFineLimit = 10'000;
constexpr qint64 kMidLimit = 1'000'000;
constexpr int kFineBuckets = int(kFineLimit);
constexpr int kMidBuckets = int((kMidLimit - kFineLimit) / 100);
constexpr int kCoarseBuckets = 10'000;

// 12'345 µs lands in bucket 10'000 + 2'345 / 100 = 10'023, whose lower edge is 12'300. A negative
// duration counts as 0, and everything from 100.99 s up shares the last bucket, so the index stays
// within the 29'900 buckets.
int bucketOf(qint64 us) {
    if (us < kFineLimit)
        return int(std::max<qint64>(us, 0));
    if (us < kMidLimit)
        return kFineBuckets + int((us - kFineLimit) / 100);
    return kFineBuckets + kMidBuckets + int(std::min<qint64>((us - kMidLimit) / 10'000, kCoarseBuckets - 1));
}

qint64 lowerEdge(int bucket) {
    if (bucket < kFineBuckets)
        return bucket;
    if (bucket < kFineBuckets + kMidBuckets)
        return kFineLimit + qint64(bucket - kFineBuckets) * 100;
    return kMidLimit + qint64(bucket - kFineBuckets - kMidBuckets) * 10'000;
}
} // namespace

qint64 monotonicUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

LatencyHistogram::LatencyHistogram() : buckets(kFineBuckets + kMidBuckets + kCoarseBuckets, 0) {}

void LatencyHistogram::add(qint64 us) {
    ++buckets[bucketOf(us)];
    ++total;
    maxUs = std::max(maxUs, us);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
    for (int i = 0; i < buckets.size(); ++i)
        buckets[i] += other.buckets[i];
    total += other.total;
    maxUs = std::max(maxUs, other.maxUs);
}

qint64 LatencyHistogram::percentile(double q) const {
    if (total == 0)
        return 0;
    // The rank is at least 1, so a tiny q still finds the first filled bucket; q = 0.5 of 5
    // samples asks for rank 3.
    const qint64 rank = std::max<qint64>(1, qint64(std::ceil(q * double(total))));
    qint64 seen = 0;
    for (int i = 0; i < buckets.size(); ++i) {
        seen += buckets[i];
        if (seen >= rank)
            return lowerEdge(i);
    }
    return maxUs;
}

void Measurement::merge(const Measurement& other) {
    sentCursor += other.sentCursor;
    sentOps += other.sentOps;
    sentOpsBytes += other.sentOpsBytes;
    received += other.received;
    receivedProbes += other.receivedProbes;
    latency.merge(other.latency);
    acks += other.acks;
    ackLatency.merge(other.ackLatency);
}

void print(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

int fail(const QString& message) {
    std::fputs(
        qPrintable(QCoreApplication::applicationName() + QStringLiteral(": ") + message + QLatin1Char('\n')),
        stderr);
    return 1;
}
