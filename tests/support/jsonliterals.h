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

// The elements without their order key "z", which the window gives every element it adds.
inline QJsonObject withoutOrderKey(QJsonObject el) {
    el.remove(QStringLiteral("z"));
    return el;
}

inline QJsonArray withoutOrderKeys(const QJsonArray& elements) {
    QJsonArray out;
    for (const QJsonValue& v : elements)
        out.append(withoutOrderKey(v.toObject()));
    return out;
}
