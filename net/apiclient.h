#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// One saved version of a board, as listed by the service.
struct VersionMeta {
    QString vid;
    QString ts;
    int elementCount = 0;

    // Lenient: anything that is not an object, or lacks a key, gives the defaults.
    static VersionMeta fromJson(const QJsonValue& v);
};

// Outcome of one request.
struct ApiReply {
    QJsonObject object;    // the reply's top-level JSON object; empty when it is none or on failure
    int status = 0;        // HTTP status; 0 when no answer arrived
    bool ok = false;       // the service was reached and answered with a 2xx status
    bool timedOut = false; // no complete answer within the request time-out
};

// An id as one percent-encoded path segment; empty when the id cannot name a resource ("", ".", "..").
QString pathSegment(const QString& id);

// The REST client. Stateless: every call makes its own request, waits for it in a local event loop
// (bounded by the request time-out) and returns. A 401 on a request that carried a token is
// reported to SessionEvents. Each operation can also say whether it succeeded through `ok`.
class ApiClient {
public:
    // Any method: "PUT", "POST", "DELETE", anything else is a GET. `body` is sent when not null.
    ApiReply request(const QString& method, const QString& path, const QJsonObject* body = nullptr) const;
    // As request(), keeping only the reply object (empty for any failure).
    QJsonObject reqObj(const QString& method, const QString& path, const QJsonObject* body = nullptr,
                       bool* ok = nullptr) const;

    QJsonObject me(bool* ok = nullptr) const;
    QJsonArray listBoards(bool* ok = nullptr) const;
    QJsonObject createBoard(const QString& title, bool* ok = nullptr) const;
    QJsonObject getBoard(const QString& id, bool* ok = nullptr) const;
    // True only when the service stored the board (2xx).
    // `live`: every change in it already went out as live operations on an open session, so the
    // service keeps its live copy, which may hold others' newer operations.
    bool saveBoard(const QString& id, const QString& title, const QJsonArray& elements,
                   bool live = false) const;
    // A save that says which revision of the board `elements` derive from (If-Match), so that the
    // service applies only what changed since; -1 sends none. 412 means the service no longer knows
    // that revision: the reply holds the current board to merge with.
    ApiReply saveBoardOnto(const QString& id, const QString& title, const QJsonArray& elements,
                           qint64 baseRevision) const;
    QString publishBoard(const QString& id, bool* ok = nullptr) const;
    bool unpublishBoard(const QString& id) const;
    QList<VersionMeta> versions(const QString& id, bool* ok = nullptr) const;
    QJsonObject restoreVersion(const QString& id, const QString& vid, bool* ok = nullptr) const;
    // Asks the service to withdraw the current token (sign-out).
    bool revokeToken() const;
};
