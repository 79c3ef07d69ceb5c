#pragma once

#include "server/api.h"
#include "server/boards.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// Replies and request checks the REST routes share.
namespace apireply {

constexpr int kMaxTitleLength = 1000;

bool validId(const QString& id);
HttpReply notFound();
HttpReply methodNotAllowed();
HttpReply unauthorized();
// How long a client waits before it asks again when storage did not answer.
constexpr const char* kRetryAfterSeconds = "2";
// 503 with Retry-After: storage did not answer, which says nothing about the request or its token.
HttpReply unavailable();
HttpReply fromResult(Boards::Result result);
// The body as a JSON object; an empty body counts as {} when `emptyAllowed`.
std::optional<QJsonObject> bodyObject(const RestRequest& request, bool emptyAllowed, HttpReply* error);
// The revision an If-Match value names; nothing for anything but one quoted (or bare) decimal.
std::optional<qint64> taggedRevision(QByteArray value);
// `reply` with the revision as its entity tag.
HttpReply withRevision(HttpReply reply, qint64 revision);
HttpReply boardList(Boards& boards, const QString& orgId);

} // namespace apireply
