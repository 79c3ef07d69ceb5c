#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The version an element was last written with: a per-client counter and the author's id as the
// tie-break. Clients and the service order concurrent operations by this one rule, so every copy
// of a board converges.
struct ElementVersion {
    qint64 v = 0;
    QString a;
};

// Whether an operation (v, a) replaces the stored version: a higher version wins; an equal one
// wins when its author compares greater (case-sensitive, by UTF-16 code units).
bool versionWins(qint64 v, const QString& a, const ElementVersion& stored);

// A JSON number truncated to a 64-bit integer, saturating outside that range; `fallback` when the
// value is not a number. An operation's "v" is read this way.
qint64 truncatedInt64(const QJsonValue& v, qint64 fallback = 0);

// Whether an operation is taken at all. A version of 2^53 or more in size is refused (beyond what
// a JSON number carries exactly; it would pin the element at the largest version for good), and
// so is an upsert whose element carries another id than the operation names.
bool opAcceptable(const QJsonObject& op);
