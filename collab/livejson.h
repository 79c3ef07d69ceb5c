#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// One element (or message) as compact JSON text.
QString compactText(const QJsonObject& object);

// A JSON number truncated to a 64-bit integer, saturating outside that range; `fallback` when the
// value is not a number.
qint64 truncatedInt64(const QJsonValue& v, qint64 fallback = 0);
