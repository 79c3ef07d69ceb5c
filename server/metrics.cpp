/*
 * Keeps the save-time histogram and writes all the metrics as Prometheus text. saveObserved()
 * updates the buckets, the count and the sum together, and render() only reads them, so a scrape
 * changes nothing.
 */
#include "server/metrics.h"

const QVector<double> Metrics::kSaveBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                              0.1,   0.25,   0.5,   1,    2.5};

void Metrics::saveObserved(double seconds) {
    // Buckets are cumulative: a save counts in every bucket whose bound it does not exceed. 0.03 s
    // raises the six from 0.05 to 2.5; 3 s raises none and shows only in the count.
    for (int i = 0; i < kSaveBounds.size(); ++i) {
        if (seconds <= kSaveBounds.at(i))
            ++m_saveBuckets[i];
    }
    ++m_saveCount;
    m_saveSum += seconds;
}

QString Metrics::render() const {
    QString out;
    // The multi-argument arg() fills all places in one pass, and %1 serves three times.
    auto counter = [&out](const char* name, const char* help, const char* type, const QString& value) {
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n%1 %4\n")
                   .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type), value);
    };
    counter("quillory_http_requests_total", "HTTP requests answered.", "counter",
            QString::number(m_requests));
    counter("quillory_open_websockets", "WebSocket connections open now.", "gauge",
            QString::number(m_openSockets));
    counter("quillory_live_boards", "Boards with at least one live participant.", "gauge",
            QString::number(m_liveBoards));
    counter("quillory_relayed_messages_total", "WebSocket messages delivered to participants.", "counter",
            QString::number(m_relayed));
    out += QStringLiteral("# HELP quillory_board_save_seconds Time to write a board.\n"
                          "# TYPE quillory_board_save_seconds histogram\n");
    for (int i = 0; i < kSaveBounds.size(); ++i) {
        out += QStringLiteral("quillory_board_save_seconds_bucket{le=\"%1\"} %2\n")
                   .arg(QString::number(kSaveBounds.at(i)), QString::number(m_saveBuckets.at(i)));
    }
    // The +Inf bucket takes in every save, so it is the count itself.
    out += QStringLiteral("quillory_board_save_seconds_bucket{le=\"+Inf\"} %1\n").arg(m_saveCount);
    out += QStringLiteral("quillory_board_save_seconds_sum %1\n").arg(QString::number(m_saveSum, 'g', 9));
    out += QStringLiteral("quillory_board_save_seconds_count %1\n").arg(m_saveCount);
    return out;
}
