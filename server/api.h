#pragma once

#include "server/boardstore.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

class Accounts;
class Boards;
class Metrics;
class QHttpServerRequest;
struct ServerConfig;
struct UserRecord;

struct HttpReply {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;

    void addHeader(const QByteArray& name, const QByteArray& value) {
        headers.append(qMakePair(name, value));
    }

    static HttpReply json(const QJsonObject& object, int status = 200);
    // {"detail": text} with the status.
    static HttpReply detail(int status, const QString& text);
};

// Every REST route of the service, from a parsed request to a reply.
class Api {
public:
    // Called after a board's elements were replaced outside the live relay: a PUT or a restore.
    // `savedBy` is the saving user's id for a PUT marked as coming from a live session, else empty.
    using BoardReplaced =
        std::function<void(const QString& boardId, const QJsonArray& elements, const QString& savedBy)>;

    // The elements of a board that is live right now, which may be ahead of the stored copy, and
    // the versions a client joining now needs.
    using LiveElements =
        std::function<bool(const QString& boardId, QJsonArray* elements, QJsonObject* versions)>;

    Api(const ServerConfig& cfg, Accounts& accounts, Boards& boards, Metrics& metrics);
    void onBoardReplaced(BoardReplaced callback) { m_boardReplaced = std::move(callback); }
    void onLiveElements(LiveElements lookup) { m_liveElements = std::move(lookup); }

    HttpReply handle(const QHttpServerRequest& request);

    // Whether the WebSocket upgrade for `path` may go ahead: the participant when it may, or the
    // refusal (401 without a valid token, 404 for a board outside the caller's organisation).
    std::optional<LiveParticipant> checkUpgrade(const QString& path, const QByteArray& authorization,
                                                HttpReply* refusal);
    static bool isLivePath(const QString& path);

private:
    HttpReply route(const QHttpServerRequest& request, const QString& path);
    HttpReply signIn(const QHttpServerRequest& request);
    HttpReply boardRoute(const QHttpServerRequest& request, const UserRecord& user, const QStringList& parts);
    HttpReply publicPage(const QHttpServerRequest& request);

    const ServerConfig& m_cfg;
    Accounts& m_accounts;
    Boards& m_boards;
    Metrics& m_metrics;
    BoardReplaced m_boardReplaced;
    LiveElements m_liveElements;
};
