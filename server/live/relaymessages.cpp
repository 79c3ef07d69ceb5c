#include "server/live/relaymessages.h"

#include "server/clienttext.h"
#include "server/live/boardmerge.h"

#include <QJsonDocument>
#include <QJsonParseError>

IncomingMessage parseIncoming(const QString& text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    IncomingMessage msg;
    msg.body = doc.object();
    msg.text = text;
    if (hasSurrogateEscape(text) && replaceLoneSurrogates(&msg.body))
        msg.text = QString::fromUtf8(QJsonDocument(msg.body).toJson(QJsonDocument::Compact));
    const QString type = msg.body.value(QLatin1String("type")).toString();
    if (type == QLatin1String("ops"))
        msg.kind = RelayKind::Ops;
    else if (type == QLatin1String("cursor"))
        msg.kind = RelayKind::Cursor;
    else if (type == QLatin1String("laser"))
        msg.kind = RelayKind::Laser;
    else if (type == QLatin1String("timer"))
        msg.kind = RelayKind::Timer;
    else
        return {};
    return msg;
}

QString acceptedOpsMessage(const QString& text, const QJsonObject& body, QJsonArray* ops) {
    const QJsonArray sent = body.value(QLatin1String("ops")).toArray();
    bool refused = false;
    for (const QJsonValue& entry : sent) {
        if (entry.isObject() && !opAcceptable(entry.toObject()))
            refused = true;
        else
            ops->append(entry);
    }
    if (!refused)
        return text;
    if (ops->isEmpty())
        return QString();
    QJsonObject kept = body;
    kept.insert(QLatin1String("ops"), *ops);
    return QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact));
}

QString withSenderName(QJsonObject body, const QString& name) {
    body.insert(QLatin1String("name"), name);
    return QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
}

QString presenceMessage(int count, const QString& event, const QString& name) {
    QJsonObject msg{{QLatin1String("type"), QLatin1String("presence")}, {QLatin1String("count"), count}};
    if (!event.isEmpty()) {
        msg.insert(QLatin1String("event"), event);
        msg.insert(QLatin1String("name"), name);
    }
    return QString::fromUtf8(QJsonDocument(msg).toJson(QJsonDocument::Compact));
}

QString opsMessage(const QJsonArray& ops) {
    const QJsonObject msg{{QLatin1String("type"), QLatin1String("ops")}, {QLatin1String("ops"), ops}};
    return QString::fromUtf8(QJsonDocument(msg).toJson(QJsonDocument::Compact));
}
