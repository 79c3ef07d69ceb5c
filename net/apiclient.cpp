/*
 * Makes the HTTP calls for boards, their versions and the account, and turns the JSON answers into
 * values. The public methods build a path and an optional body and end in perform, which sends the
 * session's token along, fills the reply and announces refusals and service trouble. An id that
 * cannot stand in a path yields an empty path, on which perform returns before sending anything,
 * so the methods need no id checks of their own.
 */
#include "net/apiclient.h"

#include "net/httpcall.h"
#include "net/session.h"
#include "net/sessionevents.h"

#include <QJsonDocument>
#include <QUrl>

// Missing or wrongly typed keys give empty strings and a count of 0.
VersionMeta VersionMeta::fromJson(const QJsonValue& v) {
    const QJsonObject o = v.toObject();
    return {o.value(QLatin1String("vid")).toString(), o.value(QLatin1String("ts")).toString(),
            o.value(QLatin1String("element_count")).toInt()};
}

// Encoding keeps an id within one path segment: "a/b" becomes "a%2Fb". It leaves dots alone, so
// "." and "..", which a URL treats as steps in the path, are turned away by name.
QString pathSegment(const QString& id) {
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return QString();
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

namespace {

const QString kBoards = QStringLiteral("/api/boards/");

// "/api/boards/<id>" + rest, or empty when the id cannot name a board.
QString boardPath(const QString& id, const QString& rest = QString()) {
    // An empty segment must give a wholly empty path; prefix and rest alone would still look like
    // a path and be sent.
    const QString seg = pathSegment(id);
    return seg.isEmpty() ? QString() : kBoards + seg + rest;
}

void setOk(bool* ok, bool value) {
    if (ok)
        *ok = value;
}

ApiReply perform(const QString& method, const QString& path, const QJsonObject* body, bool reportRefusal,
                 const QByteArray& ifMatch = QByteArray()) {
    ApiReply out;
    if (path.isEmpty())
        return out;
    QByteArray bytes;
    // A null pointer means no body, whereas an empty object is still sent as "{}".
    if (body)
        bytes = QJsonDocument(*body).toJson(QJsonDocument::Indented);
    // The token is copied once, so a refusal is reported for the token this call was sent with,
    // even if the session's token has changed by then.
    const QString token = Session::token;
    const QUrl url(Session::apiBase() + path, QUrl::TolerantMode);
    const HttpExchange http = httpCall(method, url, token, body ? &bytes : nullptr, ifMatch);

    out.status = http.status;
    out.timedOut = http.timedOut;
    out.ok = http.reached2xx();
    // An answer that is not a JSON object leaves `object` as it was without affecting `ok`. Error
    // answers are parsed too, so their details reach the caller.
    const QJsonDocument doc = QJsonDocument::fromJson(http.body);
    if (doc.isObject())
        out.object = doc.object();
    // A 401 on a call made without a token refuses no token, so there is nothing to report.
    if (reportRefusal && http.status == 401 && !token.isEmpty())
        SessionEvents::instance()->reportRefused(token);
    // Status 0 is grouped with the gateway and availability errors; other server errors, such as
    // 500, are left to the caller alone.
    if (http.status == 0 || http.status == 502 || http.status == 503 || http.status == 504)
        SessionEvents::instance()->reportServiceTrouble(http.status);
    return out;
}

} // namespace

ApiReply ApiClient::request(const QString& method, const QString& path, const QJsonObject* body) const {
    return perform(method, path, body, true);
}

// The object is returned on failure as well, so callers that must tell failure from an empty
// answer have to pass `ok`; it may be null.
QJsonObject ApiClient::reqObj(const QString& method, const QString& path, const QJsonObject* body,
                              bool* ok) const {
    const ApiReply reply = request(method, path, body);
    setOk(ok, reply.ok);
    return reply.object;
}

QJsonObject ApiClient::me(bool* ok) const {
    return reqObj(QStringLiteral("GET"), QStringLiteral("/api/me"), nullptr, ok);
}

// A failed call and an account without boards both give an empty array; only `ok` tells them
// apart.
QJsonArray ApiClient::listBoards(bool* ok) const {
    return reqObj(QStringLiteral("GET"), QStringLiteral("/api/boards"), nullptr, ok)
        .value(QLatin1String("boards"))
        .toArray();
}

QJsonObject ApiClient::createBoard(const QString& title, bool* ok) const {
    const QJsonObject body{{QStringLiteral("title"), title}};
    return reqObj(QStringLiteral("POST"), QStringLiteral("/api/boards"), &body, ok);
}

QJsonObject ApiClient::getBoard(const QString& id, bool* ok) const {
    return reqObj(QStringLiteral("GET"), boardPath(id), nullptr, ok);
}

bool ApiClient::saveBoard(const QString& id, const QString& title, const QJsonArray& elements,
                          bool live) const {
    const QJsonObject body{{QStringLiteral("title"), title}, {QStringLiteral("elements"), elements}};
    const QString path = boardPath(id);
    // The query is added only to a usable path. Added to an empty one, it would get past the
    // empty-path check in perform and be sent.
    return request(QStringLiteral("PUT"), live && !path.isEmpty() ? path + QStringLiteral("?live=1") : path,
                   &body)
        .ok;
}

ApiReply ApiClient::saveBoardOnto(const QString& id, const QString& title, const QJsonArray& elements,
                                  qint64 baseRevision) const {
    const QJsonObject body{{QStringLiteral("title"), title}, {QStringLiteral("elements"), elements}};
    // Revision 7 is passed on as "7" with the quotes included, the form of an HTTP entity tag. A
    // negative revision passes an empty value, so the save names no base.
    return perform(QStringLiteral("PUT"), boardPath(id), &body, true,
                   baseRevision >= 0 ? '"' + QByteArray::number(baseRevision) + '"' : QByteArray());
}

QString ApiClient::publishBoard(const QString& id, bool* ok) const {
    const QJsonObject empty;
    return reqObj(QStringLiteral("POST"), boardPath(id, QStringLiteral("/publish")), &empty, ok)
        .value(QLatin1String("token"))
        .toString();
}

bool ApiClient::unpublishBoard(const QString& id) const {
    return request(QStringLiteral("DELETE"), boardPath(id, QStringLiteral("/publish"))).ok;
}

// Each list entry gives one VersionMeta, even an entry that is not an object, which comes out
// blank.
QList<VersionMeta> ApiClient::versions(const QString& id, bool* ok) const {
    const QJsonArray list =
        reqObj(QStringLiteral("GET"), boardPath(id, QStringLiteral("/versions")), nullptr, ok)
            .value(QLatin1String("versions"))
            .toArray();
    QList<VersionMeta> out;
    out.reserve(list.size());
    for (const QJsonValue& v : list)
        out.append(VersionMeta::fromJson(v));
    return out;
}

QJsonObject ApiClient::restoreVersion(const QString& id, const QString& vid, bool* ok) const {
    // `vid` is encoded here because boardPath encodes only the board id and appends the rest as it
    // stands.
    const QString seg = pathSegment(vid);
    const QString path = seg.isEmpty()
                             ? QString()
                             : boardPath(id, QStringLiteral("/versions/") + seg + QStringLiteral("/restore"));
    const QJsonObject empty;
    return reqObj(QStringLiteral("POST"), path, &empty, ok);
}

bool ApiClient::revokeToken() const {
    // Signing out of a token the service already refused must not ask the user to sign in again.
    return perform(QStringLiteral("DELETE"), QStringLiteral("/api/auth/token"), nullptr, false).ok;
}
