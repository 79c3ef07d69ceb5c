/*
 * Orders concurrent operations and screens incoming ones, reading versions from JSON without
 * overflow.
 */
#include "sync/versionrule.h"

#include "sync/livemessages.h"

#include <cmath>
#include <limits>

bool versionWins(qint64 v, const QString& a, const ElementVersion& stored) {
    if (v != stored.v)
        return v > stored.v;
    // The same version by the same author compares equal and loses, so a resent operation changes
    // nothing.
    return QString::compare(a, stored.a, Qt::CaseSensitive) > 0;
}

qint64 truncatedInt64(const QJsonValue& v, qint64 fallback) {
    if (!v.isDouble())
        return fallback;
    const double d = std::trunc(v.toDouble());
    // Casting an out-of-range double is undefined; saturate instead.
    if (d >= 9.2233720368547758e18)
        return std::numeric_limits<qint64>::max();
    // The bound is 2^63, which a double holds exactly.
    if (d <= -9.2233720368547758e18)
        return std::numeric_limits<qint64>::min();
    return qint64(d);
}

bool opAcceptable(const QJsonObject& op) {
    // 2^53: from here on a double no longer holds every integer.
    constexpr double kLargestExact = 9007199254740992.0;
    // A version that is no number passes here and later reads as 0.
    const QJsonValue v = op.value(LiveKey::version);
    if (v.isDouble() && std::fabs(v.toDouble()) >= kLargestExact)
        return false;
    if (op.value(LiveKey::op).toString() == LiveOpKind::upsert) {
        const QJsonValue el = op.value(LiveKey::element);
        if (el.isObject() && el.toObject().value(LiveKey::id).toString() != op.value(LiveKey::id).toString())
            return false;
    }
    return true;
}
