#include "server/api.h"

#include "server/accounts.h"
#include "server/boards.h"
#include "server/config.h"
#include "server/credentials.h"
#include "server/live/boardhistory.h"
#include "server/live/boardmerge.h"
#include "server/metrics.h"
#include "server/publicpage.h"
#include "server/signins.h"
#include "server/storagereads.h"

#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QUrlQuery>

namespace {

using Method = QHttpServerRequest::Method;

const QString kLivePrefix = QStringLiteral("/api/boards/ws/");
constexpr int kMaxTitleLength = 1000;

bool validId(const QString& id) {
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

HttpReply failed() {
    return HttpReply::detail(500, QStringLiteral("The service could not complete the request. Try again."));
}

HttpReply fromResult(Boards::Result result) {
    return result == Boards::Result::NotFound ? notFound() : failed();
}

// The body as a JSON object; an empty body counts as {} when `emptyAllowed`.
std::optional<QJsonObject> bodyObject(const RestRequest& request, bool emptyAllowed, HttpReply* error) {
    const QByteArray body = request.body;
    if (body.trimmed().isEmpty() && emptyAllowed)
        return QJsonObject();
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = HttpReply::detail(400, QStringLiteral("The request body must be a JSON object."));
        return std::nullopt;
    }
    return doc.object();
}

// An entity tag naming a board revision: the revision in decimal, quoted.
QByteArray revisionTag(qint64 revision) {
    return '"' + QByteArray::number(revision) + '"';
}

// The revision an If-Match value names; nothing for anything but one quoted (or bare) decimal.
std::optional<qint64> taggedRevision(QByteArray value) {
    value = value.trimmed();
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
    if (!found)
        return failed();
    QJsonArray list;
    for (const BoardSummary& b : *found) {
        list.append(QJsonObject{{QStringLiteral("id"), b.id},
                                {QStringLiteral("title"), b.title},
                                {QStringLiteral("element_count"), b.elementCount}});
    }
    return HttpReply::json({{QStringLiteral("boards"), list}});
}

// The routes under /api/ that a bearer token opens: all but the update check and the sign-in.
bool needsSignIn(const QString& path) {
    return path.startsWith(QLatin1String("/api/")) && path != QLatin1String("/api/updates") &&
           path != QLatin1String("/api/auth/native-login");
}

// What storage says about a live upgrade: the token's user, and whether the board is theirs.
struct UpgradeLookup {
    std::optional<UserRecord> user;
    bool boardOwned = false;
};

// Null stores (no connection) find nothing.
UpgradeLookup lookUpUpgrade(Accounts* accounts, Boards* boards, const QString& boardId,
                            const QByteArray& authorization) {
    UpgradeLookup found;
    if (!accounts || !boards)
        return found;
    found.user = accounts->authenticateHeader(authorization);
    found.boardOwned =
        found.user && validId(boardId) && boards->owned(found.user->orgId, boardId) == Boards::Result::Ok;
    return found;
}

} // namespace

RestRequest RestRequest::of(const QHttpServerRequest& request) {
    return RestRequest{request.method(),
                       request.url(),
                       request.value("Authorization"),
                       request.value("If-Match"),
                       request.value("X-Forwarded-For"),
                       request.body(),
                       request.remoteAddress()};
}

HttpReply HttpReply::json(const QJsonObject& object, int status) {
    HttpReply r;
    r.status = status;
    r.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    r.addHeader("Content-Type", "application/json");
    r.addHeader("Cache-Control", "no-store");
    return r;
}

HttpReply HttpReply::detail(int status, const QString& text) {
    return json(QJsonObject{{QStringLiteral("detail"), text}}, status);
}

Api::Api(const ServerConfig& cfg, Accounts& accounts, Boards& boards, BoardHistories& histories,
         Metrics& metrics)
    : m_cfg(cfg), m_accounts(accounts), m_boards(boards), m_histories(histories), m_metrics(metrics),
      m_pages(m_offload, cfg.publicPageBytes) {}

bool Api::isLivePath(const QString& path) {
    return path.startsWith(kLivePrefix);
}

void Api::handle(const RestRequest& request, Done done) {
    m_metrics.requestServed();
    const QString path = request.url.path();
    if (request.body.size() > m_cfg.maxBodyBytes) {
        done(HttpReply::detail(413, QStringLiteral("The request body is too large.")));
        return;
    }
    if (path == QLatin1String("/board/view.html") && request.method == Method::Get)
        publicPage(request, std::move(done));
    else if (path == QLatin1String("/api/auth/native-login") && request.method == Method::Post)
        signIn(request, std::move(done));
    else if (path == QLatin1String("/api/boards") && request.method == Method::Get && m_reads)
        boardListOnStorage(request, std::move(done));
    else if (m_reads && needsSignIn(path))
        apiOnStorage(request, path, std::move(done));
    else
        done(route(request, path));
}

void Api::apiOnStorage(const RestRequest& request, const QString& path, Done done) {
    // The token is read on the storage thread, the route runs here once it is known. Reads of
    // one thread in order, so requests keep their order.
    struct Signed {
        bool storage = false;
        std::optional<UserRecord> user;
    };
    m_reads->run(
        [authorization = request.authorization](Accounts* accounts, Boards*) {
            return accounts ? Signed{true, accounts->authenticateHeader(authorization)} : Signed{};
        },
        [this, request, path, done = std::move(done)](const Signed& found) {
            done(found.storage ? apiRoute(request, path, found.user) : failed());
        });
}

HttpReply Api::route(const RestRequest& request, const QString& path) {
    const Method method = request.method;
    if (path == QLatin1String("/healthz")) {
        if (method != Method::Get)
            return methodNotAllowed();
        HttpReply r;
        const bool healthy = m_boards.storageReachable();
        r.status = healthy ? 200 : 503;
        r.body = healthy ? "ok\n" : "database unreachable\n";
        r.addHeader("Content-Type", "text/plain; charset=utf-8");
        return r;
    }
    if (path == QLatin1String("/metrics")) {
        if (method != Method::Get)
            return methodNotAllowed();
        HttpReply r;
        r.body = m_metrics.render().toUtf8();
        r.addHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        return r;
    }
    // Their accepted methods were taken by handle().
    if (path == QLatin1String("/board/view.html") || path == QLatin1String("/api/auth/native-login"))
        return methodNotAllowed();
    if (path == QLatin1String("/account")) {
        if (method != Method::Get)
            return methodNotAllowed();
        HttpReply r;
        r.headers = publicPageHeaders();
        r.body = accountPageHtml();
        return r;
    }
    if (path == QLatin1String("/api/updates")) {
        if (method != Method::Get)
            return methodNotAllowed();
        return HttpReply::json({{QStringLiteral("version"), m_cfg.latestClientVersion}});
    }
    if (!path.startsWith(QLatin1String("/api/")))
        return notFound();
    return apiRoute(request, path, m_accounts.authenticateHeader(request.authorization));
}

HttpReply Api::apiRoute(const RestRequest& request, const QString& path,
                        const std::optional<UserRecord>& user) {
    const Method method = request.method;
    if (!user)
        return unauthorized();

    if (path == QLatin1String("/api/auth/token")) {
        if (method != Method::Delete)
            return methodNotAllowed();
        const QString token = Accounts::bearerToken(request.authorization);
        if (!m_accounts.revoke(token))
            return failed();
        if (m_tokenEnded)
            m_tokenEnded(tokenHash(token));
        return HttpReply::json({{QStringLiteral("ok"), true}});
    }
    if (path == QLatin1String("/api/me")) {
        if (method != Method::Get)
            return methodNotAllowed();
        return HttpReply::json({
            {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), user->id},
                                                 {QStringLiteral("name"), user->name},
                                                 {QStringLiteral("email"), user->email}}},
            {QStringLiteral("plan_label"), user->planLabel},
            {QStringLiteral("tarvex"), QJsonObject{{QStringLiteral("included"), user->included}}},
            {QStringLiteral("organization"), user->orgName},
            {QStringLiteral("portal_url"),
             m_cfg.accountPortalUrl.isEmpty() ? QStringLiteral("/account") : m_cfg.accountPortalUrl},
        });
    }
    if (path.startsWith(QLatin1String("/api/download/qt/"))) {
        if (method != Method::Post)
            return methodNotAllowed();
        if (!validId(path.mid(17)))
            return notFound();
        return HttpReply::json({{QStringLiteral("url"), m_cfg.downloadPath}});
    }
    if (path == QLatin1String("/api/boards") || path.startsWith(QLatin1String("/api/boards/")))
        return boardRoute(request, *user, path.mid(12).split(QLatin1Char('/')));
    return notFound();
}

void Api::signIn(const RestRequest& request, Done done) {
    HttpReply error;
    const auto body = bodyObject(request, false, &error);
    if (!body) {
        done(error);
        return;
    }
    const QJsonValue email = body->value(QStringLiteral("email"));
    const QJsonValue password = body->value(QStringLiteral("password"));
    if (!email.isString() || !password.isString() || email.toString().trimmed().isEmpty() ||
        password.toString().isEmpty()) {
        done(HttpReply::detail(400, QStringLiteral("Enter your email and password.")));
        return;
    }
    const QString address = clientAddress(request.remoteAddress, request.forwardedFor, m_cfg.trustedProxies);
    if (!m_signIns) {
        done(failed());
        return;
    }
    const bool started = m_signIns->start(
        email.toString(), password.toString(), address,
        [this, done](Accounts::SignIn outcome, const QString& token) { done(signInReply(outcome, token)); });
    if (!started) {
        // Waiting longer would only hold the connection; the client tries again shortly.
        HttpReply busy =
            HttpReply::detail(503, QStringLiteral("The service is busy. Try again in a moment."));
        busy.addHeader("Retry-After", "1");
        done(busy);
    }
}

void Api::boardListOnStorage(const RestRequest& request, Done done) {
    // Only reads, so it may run behind writes handed in after it, which a list can bear; the
    // reply still goes out in its place on the connection.
    m_reads->run(
        [authorization = request.authorization](Accounts* accounts, Boards* boards) {
            if (!accounts || !boards)
                return failed();
            const auto user = accounts->authenticateHeader(authorization);
            if (!user)
                return unauthorized();
            return boardList(*boards, user->orgId);
        },
        std::move(done));
}

HttpReply Api::signInReply(Accounts::SignIn outcome, const QString& token) const {
    switch (outcome) {
    case Accounts::SignIn::Ok:
        return HttpReply::json(
            {{QStringLiteral("token"), token},
             {QStringLiteral("expires_in"), static_cast<double>(m_cfg.tokenLifetimeSeconds)}});
    case Accounts::SignIn::Refused:
        return HttpReply::detail(401, QStringLiteral("Incorrect email or password."));
    case Accounts::SignIn::Limited: {
        HttpReply r =
            HttpReply::detail(429, QStringLiteral("Too many sign-in attempts. Try again in a few minutes."));
        r.addHeader("Retry-After", QByteArray::number(m_cfg.loginWindowSeconds));
        return r;
    }
    case Accounts::SignIn::Failed:
        break;
    }
    return failed();
}

HttpReply Api::boardRoute(const RestRequest& request, const UserRecord& user, const QStringList& parts) {
    const Method method = request.method;
    // parts: [""] for /api/boards, [id], [id, "publish"], [id, "versions"], [id, "versions", vid, "restore"].
    if (parts.size() == 1 && parts.at(0).isEmpty()) {
        if (method == Method::Get)
            return boardList(m_boards, user.orgId);
        if (method == Method::Post) {
            HttpReply error;
            const auto body = bodyObject(request, true, &error);
            if (!body)
                return error;
            const QJsonValue title = body->value(QStringLiteral("title"));
            if (!title.isUndefined() && !title.isString())
                return HttpReply::detail(400, QStringLiteral("\"title\" must be a string."));
            if (title.toString().size() > kMaxTitleLength)
                return HttpReply::detail(400, QStringLiteral("The title is too long."));
            const auto id = m_boards.create(user.orgId, title.isString() ? title.toString()
                                                                         : QStringLiteral("Untitled board"));
            if (!id)
                return failed();
            return HttpReply::json({{QStringLiteral("id"), *id}, {QStringLiteral("title"), title.toString()}},
                                   201);
        }
        return methodNotAllowed();
    }
    const QString id = parts.at(0);
    if (!validId(id))
        return notFound();

    if (parts.size() == 1) {
        if (method == Method::Get) {
            BoardRecord board;
            QJsonObject versions;
            bool live = false;
            const auto result = currentBoard(user, id, &board, &versions, &live);
            if (result != Boards::Result::Ok)
                return fromResult(result);
            QJsonObject reply{{QStringLiteral("id"), board.id},
                              {QStringLiteral("title"), board.title},
                              {QStringLiteral("elements"), board.elements},
                              {QStringLiteral("element_count"), board.elements.size()},
                              {QStringLiteral("revision"), double(board.revision)}};
            if (!versions.isEmpty()) {
                reply.insert(QStringLiteral("live_seq"), versions.value(QStringLiteral("seq")));
                reply.insert(QStringLiteral("live_versions"), versions.value(QStringLiteral("versions")));
            }
            // A save from this copy may name its revision; the history must know it.
            m_histories.sync(id, board.revision, board.elements);
            return withRevision(HttpReply::json(reply), board.revision);
        }
        if (method == Method::Put)
            return putBoard(request, user, id);
        return methodNotAllowed();
    }

    const QString sub = parts.at(1);
    if (parts.size() == 2 && sub == QLatin1String("publish")) {
        if (method == Method::Post) {
            HttpReply error;
            if (!bodyObject(request, true, &error))
                return error;
            QString token;
            const auto result = m_boards.publish(user.orgId, id, &token);
            if (result != Boards::Result::Ok)
                return fromResult(result);
            return HttpReply::json({{QStringLiteral("token"), token}});
        }
        if (method == Method::Delete) {
            const auto result = m_boards.unpublish(user.orgId, id);
            if (result != Boards::Result::Ok)
                return fromResult(result);
            return HttpReply::json({{QStringLiteral("ok"), true}});
        }
        return methodNotAllowed();
    }
    if (parts.size() == 2 && sub == QLatin1String("versions")) {
        if (method != Method::Get)
            return methodNotAllowed();
        QVector<VersionRecord> versions;
        const auto result = m_boards.versions(user.orgId, id, &versions);
        if (result != Boards::Result::Ok)
            return fromResult(result);
        QJsonArray list;
        for (const VersionRecord& v : versions) {
            list.append(QJsonObject{{QStringLiteral("vid"), v.vid},
                                    {QStringLiteral("ts"), Boards::formatTimestamp(v.tsMs)},
                                    {QStringLiteral("element_count"), v.elementCount}});
        }
        return HttpReply::json({{QStringLiteral("versions"), list}});
    }
    if (parts.size() == 4 && sub == QLatin1String("versions") && parts.at(3) == QLatin1String("restore")) {
        if (method != Method::Post)
            return methodNotAllowed();
        if (!validId(parts.at(2)))
            return notFound();
        HttpReply error;
        if (!bodyObject(request, true, &error))
            return error;
        BoardRecord board;
        QJsonObject versions;
        bool live = false;
        auto result = currentBoard(user, id, &board, &versions, &live);
        if (result != Boards::Result::Ok)
            return fromResult(result);
        QJsonArray elements;
        qint64 revision = 0;
        result = m_boards.restore(user.orgId, id, parts.at(2), board.revision, &elements, &revision);
        if (result != Boards::Result::Ok)
            return fromResult(result);
        if (m_boardReplaced)
            m_boardReplaced(id, elements, revision, QString());
        m_histories.sync(id, board.revision, board.elements).recordBoard(revision, elements);
        return withRevision(HttpReply::json({{QStringLiteral("id"), id},
                                             {QStringLiteral("elements"), elements},
                                             {QStringLiteral("revision"), double(revision)}}),
                            revision);
    }
    return notFound();
}

Boards::Result Api::currentBoard(const UserRecord& user, const QString& id, BoardRecord* board,
                                 QJsonObject* versions, bool* live) {
    const auto result = m_boards.get(user.orgId, id, board);
    if (result != Boards::Result::Ok)
        return result;
    // Live edits reach the board row after a short delay; whoever opens the board now sees them.
    *live = m_liveElements && m_liveElements(board->id, &board->elements, versions);
    if (*live) {
        board->revision = versions->value(QStringLiteral("revision")).toInteger();
    } else if (!board->opVersions.isEmpty()) {
        // The board goes live again with the versions it had, which later operations must pass.
        MergedBoard merged(board->elements);
        merged.restoreVersions(board->opVersions);
        versions->insert(QStringLiteral("seq"), double(merged.highestVersion()));
        versions->insert(QStringLiteral("versions"), merged.versionTable());
    }
    return result;
}

HttpReply Api::putBoard(const RestRequest& request, const UserRecord& user, const QString& id) {
    HttpReply error;
    const auto body = bodyObject(request, false, &error);
    if (!body)
        return error;
    const QJsonValue title = body->value(QStringLiteral("title"));
    const QJsonValue elements = body->value(QStringLiteral("elements"));
    if (!title.isString() || !elements.isArray())
        return HttpReply::detail(
            400, QStringLiteral("The body needs \"title\" (a string) and \"elements\" (an array)."));
    if (title.toString().size() > kMaxTitleLength)
        return HttpReply::detail(400, QStringLiteral("The title is too long."));
    const QJsonArray list = elements.toArray();
    for (const QJsonValue& el : list) {
        if (!el.isObject())
            return HttpReply::detail(400, QStringLiteral("Every entry of \"elements\" must be an object."));
    }

    BoardRecord board;
    QJsonObject versions;
    bool isLive = false;
    auto result = currentBoard(user, id, &board, &versions, &isLive);
    if (result != Boards::Result::Ok)
        return fromResult(result);
    const QByteArray ifMatch = request.ifMatch;
    const bool markedLive =
        QUrlQuery(request.url).queryItemValue(QStringLiteral("live")) == QLatin1String("1");
    QJsonArray stored = list;
    QString savedBy;
    if (!ifMatch.isEmpty()) {
        // Only what the saver changed since its copy's revision goes onto the board as it is now.
        const BoardHistory& history = m_histories.sync(id, board.revision, board.elements);
        const std::optional<qint64> base = taggedRevision(ifMatch);
        if (!base || !history.knows(*base)) {
            return withRevision(
                HttpReply::json({{QStringLiteral("error"),
                                  QStringLiteral("The board has changed since this copy was loaded.")},
                                 {QStringLiteral("revision"), double(board.revision)},
                                 {QStringLiteral("title"), board.title},
                                 {QStringLiteral("elements"), board.elements}},
                                412),
                board.revision);
        }
        if (*base != board.revision)
            stored = mergeSave(board.elements, list, history, *base);
    } else if (markedLive) {
        // A participant's save repeats what its operations brought, and others' operations may
        // have arrived since: the live copy is what gets stored.
        savedBy = user.id;
        if (isLive && m_savesAsParticipant && m_savesAsParticipant(id, user.id))
            stored = board.elements;
    }
    qint64 revision = 0;
    result = m_boards.replace(user.orgId, id, title.toString(), stored, board.revision, &revision);
    if (result != Boards::Result::Ok)
        return fromResult(result);
    if (m_boardReplaced)
        m_boardReplaced(id, stored, revision, savedBy);
    m_histories.sync(id, board.revision, board.elements).recordBoard(revision, stored);
    QJsonObject reply{{QStringLiteral("id"), id},
                      {QStringLiteral("element_count"), stored.size()},
                      {QStringLiteral("revision"), double(revision)}};
    if (stored != list)
        reply.insert(QStringLiteral("elements"), stored);
    return withRevision(HttpReply::json(reply), revision);
}

void Api::publicPage(const RestRequest& request, Done done) {
    const QString token = QUrlQuery(request.url).queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded);
    const auto board = m_boards.byPublishToken(token);
    HttpReply r;
    r.headers = publicPageHeaders();
    if (!board) {
        r.status = 404;
        r.body = publicNotFoundHtml();
        done(r);
        return;
    }
    m_pages.page(board->id, board->title, board->elementsText, [r, done](const QByteArray& page) mutable {
        r.body = page;
        done(r);
    });
}

void Api::checkUpgrade(const QString& path, const QByteArray& authorization, UpgradeDone done) {
    const QString id = path.mid(kLivePrefix.size());
    if (!m_reads) {
        const UpgradeLookup found = lookUpUpgrade(&m_accounts, &m_boards, id, authorization);
        HttpReply refusal;
        const auto who = finishUpgrade(found.user, found.boardOwned, id, authorization, &refusal);
        done(who, refusal);
        return;
    }
    m_reads->run(
        [id, authorization](Accounts* accounts, Boards* boards) {
            return lookUpUpgrade(accounts, boards, id, authorization);
        },
        [this, id, authorization, done = std::move(done)](const UpgradeLookup& found) {
            HttpReply refusal;
            const auto who = finishUpgrade(found.user, found.boardOwned, id, authorization, &refusal);
            done(who, refusal);
        });
}

std::optional<LiveParticipant> Api::finishUpgrade(const std::optional<UserRecord>& user, bool boardOwned,
                                                  const QString& boardId, const QByteArray& authorization,
                                                  HttpReply* refusal) const {
    const QString hash = tokenHash(Accounts::bearerToken(authorization));
    // Storage may have been read before the token ended; its end has already closed every socket
    // opened with it, and this one must not open after.
    if (!user || (m_endedLately && m_endedLately(hash))) {
        *refusal = unauthorized();
        return std::nullopt;
    }
    if (!boardOwned) {
        *refusal = notFound();
        return std::nullopt;
    }
    if (m_liveSockets && m_liveSockets(user->id) >= m_cfg.liveSocketsPerAccount) {
        *refusal =
            HttpReply::detail(429, QStringLiteral("Too many live connections for this account. Close a "
                                                  "board elsewhere and try again."));
        return std::nullopt;
    }
    return LiveParticipant{boardId, user->id, user->orgId, user->name, hash};
}
