/*
 * Builds the replies the REST routes share and checks what arrives with a request. Storage
 * outcomes become replies through fromResult, and bodies pass through bodyObject before a route
 * reads a field. withRevision and taggedRevision belong together: one writes a revision as a
 * quoted decimal, the other reads it back. Nothing here keeps state between requests except one
 * compiled pattern.
 */
#include "server/apireplies.h"

#include "server/clienttext.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

namespace {

// An entity tag naming a board revision: the revision in decimal, quoted.
QByteArray revisionTag(qint64 revision) {
    return '"' + QByteArray::number(revision) + '"';
}

} // namespace

namespace apireply {

bool validId(const QString& id) {
    // Static, so the pattern is compiled on the first call only.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return re.match(id).hasMatch();
}

HttpReply notFound() {
    return HttpReply::detail(404, QStringLiteral("Not found."));
}

HttpReply methodNotAllowed() {
    return HttpReply::detail(405, QStringLiteral("Method not allowed."));
}

HttpReply unauthorized() {
    HttpReply r = HttpReply::detail(401, QStringLiteral("Sign in to continue."));
    r.addHeader("WWW-Authenticate", "Bearer");
    return r;
}

HttpReply unavailable() {
    HttpReply r = HttpReply::detail(
        503, QStringLiteral("The service cannot reach its storage right now. Try again in a moment."));
    r.addHeader("Retry-After", kRetryAfterSeconds);
    return r;
}

HttpReply fromResult(Boards::Result result) {
    // For results other than Ok. Failed and Fenced both become a 503 that invites a retry.
    return result == Boards::Result::NotFound ? notFound() : unavailable();
}

std::optional<QJsonObject> bodyObject(const RestRequest& request, bool emptyAllowed, HttpReply* error) {
    const QByteArray body = request.body;
    // A body of nothing but white space counts as empty. When that is not allowed, the parser
    // below refuses it.
    if (body.trimmed().isEmpty() && emptyAllowed)
        return QJsonObject();
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    // Valid JSON is not enough: [1] parses but is not an object.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = HttpReply::detail(400, QStringLiteral("The request body must be a JSON object."));
        return std::nullopt;
    }
    QJsonObject object = doc.object();
    // The raw bytes are checked first, so the object is walked only when they call for it.
    if (hasSurrogateEscape(body))
        replaceLoneSurrogates(&object);
    return object;
}

std::optional<qint64> taggedRevision(QByteArray value) {
    value = value.trimmed();
    // Both "12" in quotes and a bare 12 give 12. W/"12" and * keep their extra characters and fail
    // the conversion.
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
        value = value.mid(1, value.size() - 2);
    bool ok = false;
    const qint64 revision = value.toLongLong(&ok);
    if (!ok || revision < 0)
        return std::nullopt;
    return revision;
}

HttpReply withRevision(HttpReply reply, qint64 revision) {
    reply.addHeader("ETag", revisionTag(revision));
    return reply;
}

HttpReply boardList(Boards& boards, const QString& orgId) {
    const auto found = boards.list(orgId);
    // No value means the query failed; an organisation without boards gets an empty list.
    if (!found)
        return unavailable();
    QJsonArray list;
    for (const BoardSummary& b : *found) {
        list.append(QJsonObject{{QStringLiteral("id"), b.id},
                                {QStringLiteral("title"), b.title},
                                {QStringLiteral("element_count"), b.elementCount}});
    }
    return HttpReply::json({{QStringLiteral("boards"), list}});
}

} // namespace apireply
