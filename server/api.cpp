/*
 * Answers the service's REST requests and decides whether a live WebSocket upgrade may go ahead.
 * handle() sorts a request by path and method: what needs neither a token nor a worker is answered
 * at once by route(), the rest is handed to a worker together with a callback that finishes the
 * reply. Token lookups go to the reads worker, sign-out and public page lookups to the writer,
 * passwords to the sign-in worker. Storage that could not answer becomes a 503, kept apart from
 * the 401 for an unknown token. Optional callbacks tie sign-out and upgrades to the live
 * connections.
 */
#include "server/api.h"

#include "server/accounts.h"
#include "server/apireplies.h"
#include "server/boards.h"
#include "server/config.h"
#include "server/credentials.h"
#include "server/metrics.h"
#include "server/publicpage.h"
#include "server/signins.h"

#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QUrlQuery>

using namespace apireply;

namespace {

using Method = QHttpServerRequest::Method;

// The trailing slash matters: what follows the prefix is taken as the board id, so
// "/api/boards/ws/abc" names board "abc", while "/api/boards/ws" is no live path.
const QString kLivePrefix = QStringLiteral("/api/boards/ws/");

// The routes under /api/ that a bearer token opens: all but the update check and the sign-in.
bool needsSignIn(const QString& path) {
    // An /api/ path that no route knows counts as needing a token too, so a caller without a valid
    // one gets 401 and only a signed-in caller gets the 404.
    return path.startsWith(QLatin1String("/api/")) && path != QLatin1String("/api/updates") &&
           path != QLatin1String("/api/auth/native-login");
}

// Null stores (no connection) cannot answer.
UpgradeLookup lookUpUpgrade(Accounts* accounts, Boards* boards, const QString& boardId,
                            const QByteArray& authorization) {
    UpgradeLookup found;
    if (!accounts || !boards) {
        // `answered` is true by default; left so, a missing connection would look like an unknown
        // token and give 401 instead of 503.
        found.owner.answered = false;
        return found;
    }
    found.owner = accounts->authenticateHeader(authorization);
    // The board is looked for in the organisation of the token's own user, and only when the id is
    // well formed. Otherwise `board` keeps its default NotFound and the boards are not asked.
    if (found.owner.user && validId(boardId))
        found.board = boards->owned(found.owner.user->orgId, boardId);
    return found;
}

} // namespace

// The values are matched to the fields by position. Three of them in a row are header values of
// the same type, so a changed order here or in the struct would still compile and mix them up.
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
    // Replies can carry a bearer token or account data, so caches are told not to keep them.
    r.addHeader("Cache-Control", "no-store");
    return r;
}

HttpReply HttpReply::detail(int status, const QString& text) {
    return json(QJsonObject{{QStringLiteral("detail"), text}}, status);
}

// The configuration, stores and workers are held by reference and must outlive this object; only
// `pages` is copied. m_pages is built from m_offload, so m_offload has to stay declared before it
// in the class: members are initialised in declaration order, not in the order of this list.
Api::Api(const ServerConfig& cfg, Boards& boards, BoardHistories& histories, Metrics& metrics,
         const Workers& workers)
    : m_cfg(cfg), m_boards(boards), m_histories(histories), m_metrics(metrics), m_offload(workers.pages),
      m_pages(m_offload, cfg.publicPageBytes), m_signIns(workers.signIns), m_reads(workers.reads),
      m_writer(workers.writer) {}

bool Api::isLivePath(const QString& path) {
    return path.startsWith(kLivePrefix);
}

void Api::handle(const RestRequest& request, Done done) {
    m_metrics.requestServed();
    const QString path = request.url.path();
    // Checked before the path is looked at, so it holds for every route. A body of exactly
    // maxBodyBytes still passes.
    if (request.body.size() > m_cfg.maxBodyBytes) {
        done(HttpReply::detail(413, QStringLiteral("The request body is too large.")));
        return;
    }
    // The first three branches also match the method; another method falls through. A POST to
    // /board/view.html ends in route() with 405, and a POST to /api/boards goes through
    // apiOnStorage() to the board routes. GET /api/boards has to be tested before needsSignIn(),
    // which would take it as well.
    if (path == QLatin1String("/board/view.html") && request.method == Method::Get)
        publicPage(request, std::move(done));
    else if (path == QLatin1String("/api/auth/native-login") && request.method == Method::Post)
        signIn(request, std::move(done));
    else if (path == QLatin1String("/api/boards") && request.method == Method::Get)
        boardListOnStorage(request, std::move(done));
    else if (needsSignIn(path))
        apiOnStorage(request, path, std::move(done));
    else
        done(route(request, path));
}

void Api::apiOnStorage(const RestRequest& request, const QString& path, Done done) {
    // The token is read on the storage thread, the route runs here once it is known. Reads of
    // one thread in order, so requests keep their order.
    m_reads.run(
        [authorization = request.authorization](Accounts* accounts, Boards*) {
            // Without a connection the token is reported as not looked up, which apiRoute()
            // answers with 503, so a client is not told that a good token is invalid.
            return accounts ? accounts->authenticateHeader(authorization) : TokenOwner{std::nullopt, false};
        },
        [this, request, path, done = std::move(done)](const TokenOwner& owner) {
            apiRoute(request, path, owner, done);
        });
}

HttpReply Api::route(const RestRequest& request, const QString& path) {
    const Method method = request.method;
    if (path == QLatin1String("/healthz")) {
        if (method != Method::Get)
            return methodNotAllowed();
        HttpReply r;
        // Asked anew for each request, on the thread that called handle().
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
        // The assignment replaces the whole header list, so any further header has to be added
        // after it.
        r.headers = publicPageHeaders();
        r.body = accountPageHtml();
        return r;
    }
    if (path == QLatin1String("/api/updates")) {
        if (method != Method::Get)
            return methodNotAllowed();
        return HttpReply::json({{QStringLiteral("version"), m_cfg.latestClientVersion}});
    }
    return notFound();
}

void Api::apiRoute(const RestRequest& request, const QString& path, const TokenOwner& owner, Done done) {
    const Method method = request.method;
    // A token storage could not look up may well be valid; only one it does not know is refused.
    if (!owner.answered) {
        done(unavailable());
        return;
    }
    if (!owner.user) {
        done(unauthorized());
        return;
    }
    const UserRecord& user = *owner.user;
    if (path == QLatin1String("/api/boards") || path.startsWith(QLatin1String("/api/boards/"))) {
        // The prefix "/api/boards/" is 12 characters long: "/api/boards/abc/versions" gives the
        // parts "abc" and "versions". For the bare "/api/boards" mid() runs past the end and the
        // result is one empty part, not an empty list.
        boardRoute(request, user, path.mid(12).split(QLatin1Char('/')), std::move(done));
        return;
    }
    if (path == QLatin1String("/api/auth/token")) {
        if (method == Method::Delete)
            signOut(request, std::move(done));
        else
            done(methodNotAllowed());
        return;
    }
    done(accountRoute(request, path, user));
}

HttpReply Api::accountRoute(const RestRequest& request, const QString& path, const UserRecord& user) {
    const Method method = request.method;
    if (path == QLatin1String("/api/me")) {
        if (method != Method::Get)
            return methodNotAllowed();
        // Without a configured portal the client is sent to "/account", the page that route()
        // serves without a token.
        return HttpReply::json({
            {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), user.id},
                                                 {QStringLiteral("name"), user.name},
                                                 {QStringLiteral("email"), user.email}}},
            {QStringLiteral("plan_label"), user.planLabel},
            {QStringLiteral("tarvex"), QJsonObject{{QStringLiteral("included"), user.included}}},
            {QStringLiteral("organization"), user.orgName},
            {QStringLiteral("portal_url"),
             m_cfg.accountPortalUrl.isEmpty() ? QStringLiteral("/account") : m_cfg.accountPortalUrl},
        });
    }
    if (path.startsWith(QLatin1String("/api/download/qt/"))) {
        if (method != Method::Post)
            return methodNotAllowed();
        // The prefix is 17 characters long, so "/api/download/qt/abc" is checked for "abc". The id
        // is checked for its form only; the reply is the configured path whichever id was given.
        if (!validId(path.mid(17)))
            return notFound();
        return HttpReply::json({{QStringLiteral("url"), m_cfg.downloadPath}});
    }
    return notFound();
}

// The token is taken from the header again because the lookup before this passes on only its user.
// A missing connection counts as not revoked, so the client gets 503 and is not told it has signed
// out.
void Api::signOut(const RestRequest& request, Done done) {
    const QString token = Accounts::bearerToken(request.authorization);
    onWriter([token](Accounts* accounts, Boards*) { return accounts && accounts->revoke(token); },
             [this, token, done = std::move(done)](bool revoked) {
                 if (!revoked) {
                     done(unavailable());
                     return;
                 }
                 // Runs only after storage has revoked the token, and before the client hears of
                 // it. Live participants carry the token's hash, not the token, so the hash is
                 // what the listener can match.
                 if (m_tokenEnded)
                     m_tokenEnded(tokenHash(token));
                 done(HttpReply::json({{QStringLiteral("ok"), true}}));
             });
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
    // A missing key gives an undefined value, which is no string and so ends here too. Only the
    // e-mail is trimmed for the test: a password made of spaces is passed on as it is.
    if (!email.isString() || !password.isString() || email.toString().trimmed().isEmpty() ||
        password.toString().isEmpty()) {
        done(HttpReply::detail(400, QStringLiteral("Enter your email and password.")));
        return;
    }
    const QString address = clientAddress(request.remoteAddress, request.forwardedFor, m_cfg.trustedProxies);
    // `done` is copied into the callback, not moved, because it is still needed below when the
    // sign-in was not started. One reply per request relies on the callback staying uncalled in
    // that case.
    const bool started = m_signIns.start(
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
    m_reads.run(
        [authorization = request.authorization](Accounts* accounts, Boards* boards) {
            if (!accounts || !boards)
                return unavailable();
            const TokenOwner owner = accounts->authenticateHeader(authorization);
            if (!owner.answered)
                return unavailable();
            if (!owner.user)
                return unauthorized();
            // The organisation comes from the token's user, not from the request, so a caller
            // cannot ask for another one's list.
            return boardList(*boards, owner.user->orgId);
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
        // This is the whole configured window, not the time left in it: with a window of 300
        // seconds the client is told 300 even when the window is nearly over.
        r.addHeader("Retry-After", QByteArray::number(m_cfg.loginWindowSeconds));
        return r;
    }
    // Leaves the switch for the 503 below. With no default case, a compiler can warn when an
    // outcome is added and not handled here.
    case Accounts::SignIn::Failed:
        break;
    }
    return unavailable();
}

void Api::publicPage(const RestRequest& request, Done done) {
    // Percent escapes are fully decoded before the lookup, so "?t=a%2Db" looks for "a-b".
    const QString token = QUrlQuery(request.url).queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded);
    // The lookup applies the board's journal, a write, so it takes its turn with the live writes.
    struct Lookup {
        // Starts as Failed so that a missing connection, which skips the lookup, gives the 503
        // page and not a 404 for a board that may well be published.
        Boards::Result result = Boards::Result::Failed;
        Boards::Published board;
    };
    onWriter(
        [token](Accounts*, Boards* boards) {
            Lookup found;
            if (boards)
                found.result = boards->byPublishToken(token, &found.board);
            return found;
        },
        [this, done = std::move(done)](const Lookup& found) {
            HttpReply r;
            r.headers = publicPageHeaders();
            if (found.result == Boards::Result::NotFound) {
                r.status = 404;
                r.body = publicNotFoundHtml();
                done(r);
                return;
            }
            if (found.result == Boards::Result::Failed) {
                r.status = 503;
                r.body = publicUnavailableHtml();
                r.addHeader("Retry-After", kRetryAfterSeconds);
                done(r);
                return;
            }
            const Boards::Published& board = found.board;
            // The page may be ready only after this callback has returned, when `found` is no
            // longer valid, so the inner callback holds its own copies of the reply and `done`.
            // The reply still has its default status 200 and the page headers; only the body is
            // filled in.
            m_pages.page(board.id, board.title, board.elementsText,
                         [r, done](const QByteArray& page) mutable {
                             r.body = page;
                             done(r);
                         });
        });
}

// `path` must be one that isLivePath() accepts, as the prefix is cut off by length alone. Token
// and board are read in one visit to the storage thread; the checks against live state follow back
// on the calling thread.
void Api::checkUpgrade(const QString& path, const QByteArray& authorization, UpgradeDone done) {
    const QString id = path.mid(kLivePrefix.size());
    m_reads.run(
        [id, authorization](Accounts* accounts, Boards* boards) {
            return lookUpUpgrade(accounts, boards, id, authorization);
        },
        [this, id, authorization, done = std::move(done)](const UpgradeLookup& found) {
            // When the upgrade may go ahead this stays a default reply with status 200, so the
            // receiver has to decide by `who`, not by the status.
            HttpReply refusal;
            const auto who = finishUpgrade(found, id, authorization, &refusal);
            done(who, refusal);
        });
}

// The order of the checks decides the answer. Failed storage comes first, since nothing is known
// then; the token comes before the board, because a lookup without a user leaves the board at
// NotFound and would otherwise give 404 where 401 is due; the connection limit comes last, so it
// is counted only for a board the caller may open.
std::optional<LiveParticipant> Api::finishUpgrade(const UpgradeLookup& found, const QString& boardId,
                                                  const QByteArray& authorization, HttpReply* refusal) const {
    const QString hash = tokenHash(Accounts::bearerToken(authorization));
    const std::optional<UserRecord>& user = found.owner.user;
    if (!found.owner.answered || found.board == Boards::Result::Failed) {
        *refusal = unavailable();
        return std::nullopt;
    }
    // Storage may have been read before the token ended; its end has already closed every socket
    // opened with it, and this one must not open after.
    if (!user || (m_endedLately && m_endedLately(hash))) {
        *refusal = unauthorized();
        return std::nullopt;
    }
    if (found.board != Boards::Result::Ok) {
        *refusal = notFound();
        return std::nullopt;
    }
    // The connection being asked for is not counted yet, hence the >=: with a limit of 5, an
    // account holding 4 gets its fifth and one holding 5 is refused. When no counter has been set,
    // there is no limit.
    if (m_liveSockets && m_liveSockets(user->id) >= m_cfg.liveSocketsPerAccount) {
        *refusal =
            HttpReply::detail(429, QStringLiteral("Too many live connections for this account. Close a "
                                                  "board elsewhere and try again."));
        return std::nullopt;
    }
    return LiveParticipant{boardId, user->id, user->orgId, user->name, hash};
}
