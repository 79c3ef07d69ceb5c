/*
 * Builds one UTC-stamped line, turning inner newlines into spaces so one call gives one line, and
 * flushes it at once.
 */
#include "server/log.h"

#include <QDateTime>

#include <cstdio>

void logLine(const QString& message) {
    QString line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + message;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    line += QLatin1Char('\n');
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}
