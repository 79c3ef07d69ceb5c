/*
 * Turns a participant's raw text into a classified message and prepares the text to be relayed.
 * parseIncoming() parses and sorts it by "type"; the other two functions work on the parsed body,
 * one filtering operations and one stamping a name. Text is serialised anew only when its content
 * has to change.
 */
#include "server/live/relaymessages.h"

#include "server/clienttext.h"
#include "sync/livemessages.h"
#include "sync/versionrule.h"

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
    // The body is walked only if the text holds a surrogate escape, and rewritten only if one was
    // replaced, so `text` and `body` agree.
    if (hasSurrogateEscape(text) && replaceLoneSurrogates(&msg.body))
        msg.text = QString::fromUtf8(QJsonDocument(msg.body).toJson(QJsonDocument::Compact));
    const QString type = msg.body.value(LiveKey::type).toString();
    if (type == LiveType::ops)
        msg.kind = RelayKind::Ops;
    else if (type == LiveType::cursor)
        msg.kind = RelayKind::Cursor;
    else if (type == LiveType::laser)
        msg.kind = RelayKind::Laser;
    else if (type == LiveType::timer)
        msg.kind = RelayKind::Timer;
    else if (type == LiveType::restored && restoredNumber(msg.body) > 0)
        msg.kind = RelayKind::Restored;
    else
        return {};
    return msg;
}

// `ops` is appended to and then written back whole, so it must come in empty. With three entries
// and the second refused, it ends with two and the text is rebuilt around them.
QString acceptedOpsMessage(const QString& text, const QJsonObject& body, QJsonArray* ops) {
    const QJsonArray sent = body.value(LiveKey::ops).toArray();
    bool refused = false;
    for (const QJsonValue& entry : sent) {
        // Entries that are not objects skip the check and are kept.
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
    kept.insert(LiveKey::ops, *ops);
    return QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact));
}

QString withSenderName(QJsonObject body, const QString& name) {
    body.insert(LiveKey::name, name);
    return QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
}
