/*
 * Writes live messages as JSON and reads operations and restored numbers back out of parsed
 * objects. There are two ways to write an operation. One builds a QJsonObject from the LiveKey
 * constants, which compactText() turns into text when needed. The other joins UTF-8 pieces by
 * hand, so that element text already at hand can be spliced in. The hand-written pieces spell out
 * the keys and kinds themselves, so a change to a constant in LiveKey, LiveType or LiveOpKind has
 * to be repeated in those literals.
 */
#include "sync/livemessages.h"

#include "sync/versionrule.h"

#include <QJsonDocument>

#include <algorithm>
#include <cmath>

LiveOp readOp(const QJsonObject& op) {
    LiveOp read;
    read.id = op.value(LiveKey::id).toString();
    // A fraction is cut off, so 3.9 reads as 3; a missing or non-numeric version reads as 0.
    read.v = truncatedInt64(op.value(LiveKey::version));
    read.a = op.value(LiveKey::author).toString();
    const QString kind = op.value(LiveKey::op).toString();
    if (kind == LiveOpKind::upsert) {
        const QJsonValue el = op.value(LiveKey::element);
        // Without an element object the kind stays Unknown, although id, v and a are already
        // filled in.
        if (el.isObject()) {
            read.kind = LiveOp::Kind::Upsert;
            read.el = el.toObject();
        }
    } else if (kind == LiveOpKind::remove) {
        read.kind = LiveOp::Kind::Delete;
    }
    return read;
}

QJsonObject upsertOp(const QString& id, const QJsonObject& el, qint64 v, const QString& a) {
    return QJsonObject{{LiveKey::op, LiveOpKind::upsert},
                       {LiveKey::id, id},
                       {LiveKey::element, el},
                       {LiveKey::version, double(v)},
                       {LiveKey::author, a}};
}

QJsonObject deleteOp(const QString& id, qint64 v, const QString& a) {
    return QJsonObject{{LiveKey::op, LiveOpKind::remove},
                       {LiveKey::id, id},
                       {LiveKey::version, double(v)},
                       {LiveKey::author, a}};
}

namespace {

// A JSON string literal, quotes included. Ids and authors are plain ASCII as this program makes
// them, which needs no escaping; anything else is written by the JSON writer.
QByteArray jsonString(const QString& text) {
    // An empty text counts as plain and gives just the two quotes.
    const bool plain = std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7f && c != QLatin1Char('"') && c != QLatin1Char('\\');
    });
    if (plain)
        return '"' + text.toLatin1() + '"';
    // The text is wrapped in an array to get a complete document, and mid() then drops the two
    // brackets: ["é"] becomes "é".
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// The shared middle of both operation texts, with no comma at either end and no braces; the
// callers add those.
QByteArray versionFields(const QString& id, qint64 v, const QString& a) {
    return R"("id":)" + jsonString(id) + R"(,"v":)" + QByteArray::number(v) + R"(,"a":)" + jsonString(a);
}

} // namespace

QByteArray upsertOpUtf8(const QString& id, const QByteArray& elementText, qint64 v, const QString& a) {
    // The element text goes in unparsed, so it must be one complete JSON value.
    return R"({"o":"u",)" + versionFields(id, v, a) + R"(,"el":)" + elementText + '}';
}

QByteArray deleteOpUtf8(const QString& id, qint64 v, const QString& a) {
    return R"({"o":"d",)" + versionFields(id, v, a) + '}';
}

QString compactText(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString opsMessage(const QJsonArray& ops) {
    return compactText({{LiveKey::type, LiveType::ops}, {LiveKey::ops, ops}});
}

QByteArray opsMessageUtf8(qint64 seq, const QByteArray& joinedOps) {
    return R"({"type":"ops","seq":)" + QByteArray::number(seq) + R"(,"ops":[)" + joinedOps + "]}";
}

QString ackMessage(double seq, qint64 revision) {
    return compactText(
        {{LiveKey::type, LiveType::ack}, {LiveKey::seq, seq}, {LiveKey::revision, double(revision)}});
}

QString presenceMessage(int count, const QString& event, const QString& name) {
    QJsonObject msg{{LiveKey::type, LiveType::presence}, {LiveKey::count, count}};
    // Without an event the name is left out too, even when one is given.
    if (!event.isEmpty()) {
        msg.insert(LiveKey::event, event);
        msg.insert(LiveKey::name, name);
    }
    return compactText(msg);
}

QJsonObject pointerMessage(QLatin1String type, double x, double y) {
    return {{LiveKey::type, type}, {LiveKey::x, x}, {LiveKey::y, y}};
}

QJsonObject restoredMessage(int versionNumber) {
    return {{LiveKey::type, LiveType::restored}, {LiveKey::number, versionNumber}};
}

int restoredNumber(const QJsonObject& msg) {
    const QJsonValue number = msg.value(LiveKey::number);
    const double n = number.toDouble(0);
    // The upper bound keeps the cast within int. 7 gives 7, while 0, 2.5, 2e9 and the string "7"
    // all give 0.
    return number.isDouble() && n >= 1 && n <= 1e9 && n == std::floor(n) ? int(n) : 0;
}

QJsonObject timerMessage(const QString& state, qint64 endEpoch, qint64 remain, int minutes) {
    return {{LiveKey::type, LiveType::timer},
            {QLatin1String("state"), state},
            {QLatin1String("endEpoch"), double(endEpoch)},
            {QLatin1String("remain"), double(remain)},
            {QLatin1String("mins"), minutes}};
}
