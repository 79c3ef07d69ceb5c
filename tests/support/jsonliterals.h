#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

// JSON written inline in tests, such as R"({"type":"sticky"})", read as an object or an array.
inline QJsonObject obj(const QString& json) {
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

inline QJsonArray arr(const QString& json) {
    return QJsonDocument::fromJson(json.toUtf8()).array();
}
