/*
 * Turns JSON objects into one-line text and JSON numbers into integers.
 */
#include "collab/livejson.h"

#include <QJsonDocument>
#include <cmath>
#include <limits>

QString compactText(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

qint64 truncatedInt64(const QJsonValue& v, qint64 fallback) {
    if (!v.isDouble())
        return fallback;
    // Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2; the limits below are
    // tested on this result.
    const double d = std::trunc(v.toDouble());
    // Casting an out-of-range double is undefined.
    if (d >= 9.2233720368547758e18)
        return std::numeric_limits<qint64>::max();
    if (d <= -9.2233720368547758e18)
        return std::numeric_limits<qint64>::min();
    return qint64(d);
}
