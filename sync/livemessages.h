#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QLatin1String>
#include <QString>

// The live messages clients and the service exchange, with one definition of their keys.
namespace LiveKey {
inline constexpr QLatin1String type{"type"};
inline constexpr QLatin1String ops{"ops"};
inline constexpr QLatin1String seq{"seq"};
inline constexpr QLatin1String revision{"revision"};
inline constexpr QLatin1String op{"o"};
inline constexpr QLatin1String id{"id"};
inline constexpr QLatin1String element{"el"};
inline constexpr QLatin1String version{"v"};
inline constexpr QLatin1String author{"a"};
inline constexpr QLatin1String count{"count"};
inline constexpr QLatin1String event{"event"};
inline constexpr QLatin1String name{"name"};
inline constexpr QLatin1String x{"x"};
inline constexpr QLatin1String y{"y"};
inline constexpr QLatin1String number{"number"};
} // namespace LiveKey

// The values of "type".
namespace LiveType {
inline constexpr QLatin1String ops{"ops"};
inline constexpr QLatin1String ack{"ack"};
inline constexpr QLatin1String presence{"presence"};
inline constexpr QLatin1String cursor{"cursor"};
inline constexpr QLatin1String laser{"laser"};
inline constexpr QLatin1String timer{"timer"};
// A participant brought back a saved version of the board.
inline constexpr QLatin1String restored{"restored"};
} // namespace LiveType

// The values of an operation's "o".
namespace LiveOpKind {
inline constexpr QLatin1String upsert{"u"};
inline constexpr QLatin1String remove{"d"};
} // namespace LiveOpKind

// One operation as read from an "ops" array.
struct LiveOp {
    enum class Kind { Upsert, Delete, Unknown };
    Kind kind = Kind::Unknown;
    QString id;
    qint64 v = 0;
    QString a;
    // The element an upsert writes.
    QJsonObject el;
};

// Reads an operation: an upsert needs an element object; anything else is Unknown, which every
// reader skips, so that operation kinds added later pass older readers by.
LiveOp readOp(const QJsonObject& op);
// {"o":"u","id":…,"el":…,"v":…,"a":…} and {"o":"d","id":…,"v":…,"a":…}.
QJsonObject upsertOp(const QString& id, const QJsonObject& el, qint64 v, const QString& a);
QJsonObject deleteOp(const QString& id, qint64 v, const QString& a);

// The same operations as compact JSON text in UTF-8, the upsert's element given as compact JSON
// text already, so that a client that keeps that text anyway need not write the element twice.
QByteArray upsertOpUtf8(const QString& id, const QByteArray& elementText, qint64 v, const QString& a);
QByteArray deleteOpUtf8(const QString& id, qint64 v, const QString& a);

// A JSON object as compact text.
QString compactText(const QJsonObject& object);

// {"type":"ops","ops":…}, as the service sends operations of its own.
QString opsMessage(const QJsonArray& ops);
// {"type":"ops","seq":…,"ops":[…]} from operations already written as compact JSON text and joined
// with commas, as a client sends a batch.
QByteArray opsMessageUtf8(qint64 seq, const QByteArray& joinedOps);
// {"type":"ack","seq":…,"revision":…}.
QString ackMessage(double seq, qint64 revision);
// {"type":"presence","count":…} with "event" and "name" when an event is given.
QString presenceMessage(int count, const QString& event, const QString& name);
// {"type":"timer","state":…,"endEpoch":…,"remain":…,"mins":…}: the shared countdown.
QJsonObject timerMessage(const QString& state, qint64 endEpoch, qint64 remain, int minutes);
// {"type":"cursor"|"laser","x":…,"y":…}.
QJsonObject pointerMessage(QLatin1String type, double x, double y);
// {"type":"restored","number":…}: the sender restored the version listed under this number; the
// service relays it to the others with the sender's "name".
QJsonObject restoredMessage(int versionNumber);
// The version number of a relayed "restored" message; 0 when it names none.
int restoredNumber(const QJsonObject& msg);
