#pragma once

#include "sync/livemessages.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// What the relay does with one text message from a participant.
enum class RelayKind { Ignore, Ops, Cursor, Laser, Timer, Restored };

struct IncomingMessage {
    RelayKind kind = RelayKind::Ignore;
    QJsonObject body;
    // The message as the service passes it on: what was sent, or `body` written anew when a lone
    // surrogate in it was replaced (clienttext.h).
    QString text;
};

// Reads one participant message. Anything that is not a JSON object with a known "type" is
// ignored, as the clients ignore what they do not understand.
IncomingMessage parseIncoming(const QString& text);

// What of an "ops" message the service takes: the entries it accepts (opAcceptable) go into
// `ops`, and the text to relay is returned: `text` itself when nothing was refused, the message
// rewritten without the refused entries otherwise, and empty when no entry is left to relay.
QString acceptedOpsMessage(const QString& text, const QJsonObject& body, QJsonArray* ops);

// A cursor or laser message as the other participants receive it: the sender's display name is
// set as "name", replacing whatever the sender put there.
QString withSenderName(QJsonObject body, const QString& name);
