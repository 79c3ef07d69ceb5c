#pragma once

#include "server/accounts.h"
#include "server/boards.h"
#include "server/boardstore.h"
#include "server/databaseworker.h"
#include "server/journalwriter.h"
#include "server/publicpage.h"
#include "server/workers.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>

class BoardHistories;
class Metrics;
class SignIns;
struct ServerConfig;
struct UserRecord;

// What the routes need of a request, kept after the HTTP server is done with it, so that a route
// can wait for storage.
struct RestRequest {
    QHttpServerRequest::Method method = QHttpServerRequest::Method::Unknown;
    QUrl url;
    QByteArray authorization;
    QByteArray ifMatch;
    QByteArray forwardedFor;
    QByteArray body;
    QHostAddress remoteAddress;

    static RestRequest of(const QHttpServerRequest& request);
};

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

// What storage says about a live upgrade: the token's user, and whether the board is theirs
// (NotFound also for a token without a user).
struct UpgradeLookup {
    TokenOwner owner;
    Boards::Result board = Boards::Result::NotFound;
};

// Every REST route of the service, from a parsed request to a reply.
class Api {
public:
    // Receives a request's reply, on the thread that handed in the request.
    using Done = std::function<void(const HttpReply& reply)>;

    // Called after a board's elements were replaced outside the live relay: a PUT or a restore,
    // stored at `revision`. `savedBy` is the saving user's id for a PUT marked as coming from a
    // live session, else empty.
    using BoardReplaced = std::function<void(const QString& boardId, const QJsonArray& elements,
                                             qint64 revision, const QString& savedBy)>;

    // The elements of a board that is live right now, which may be ahead of the stored copy, and
    // the versions a client joining now needs ("seq", "versions") with the live revision
    // ("revision").
    using LiveElements =
        std::function<bool(const QString& boardId, QJsonArray* elements, QJsonObject* versions)>;
    // Whether a save by the user, marked as made from the live session, yields to the live copy.
    using SavesAsParticipant = std::function<bool(const QString& boardId, const QString& userId)>;

    // Called after a bearer token was revoked, with the token's hash.
    using TokenEnded = std::function<void(const QString& tokenHash)>;
    // Live connections an account holds now.
    using LiveSockets = std::function<int(const QString& userId)>;
    // Holds a live board still while its save or restore is on its way to storage; true when it
    // held one, which the release must then follow.
    using HoldBoard = std::function<bool(const QString& boardId)>;
    using ReleaseBoard = std::function<void(const QString& boardId)>;

    // Where slow work runs: rendering public pages on `pages`, sign-ins on `signIns`, reads for
    // live upgrades and the routes' tokens and board list on `reads`, the storage work of the
    // routes that read or write a board row (and of sign-out) on `writer`, in order with the live
    // writes.
    struct Workers {
        Offload pages;
        SignIns& signIns;
        DatabaseWorker& reads;
        JournalWriter& writer;
    };

    Api(const ServerConfig& cfg, Boards& boards, BoardHistories& histories, Metrics& metrics,
        const Workers& workers);
    void onBoardReplaced(BoardReplaced callback) { m_boardReplaced = std::move(callback); }
    void onLiveElements(LiveElements lookup) { m_liveElements = std::move(lookup); }
    void onSavesAsParticipant(SavesAsParticipant check) { m_savesAsParticipant = std::move(check); }
    void onTokenEnded(TokenEnded callback) { m_tokenEnded = std::move(callback); }
    void onLiveSockets(LiveSockets count) { m_liveSockets = std::move(count); }
    void onHoldBoard(HoldBoard hold, ReleaseBoard release) {
        m_holdBoard = std::move(hold);
        m_releaseBoard = std::move(release);
    }

    // Where a save or restore of a board is written, with several nodes on one database: here
    // (at the board's epoch while this node owns it, 0 for none; `leased` when the lease was taken
    // for this write and must be given back after it), passed to the node that owns the board,
    // or nowhere for now.
    struct WritePlace {
        enum class Kind { Here, Owner, Unavailable };
        Kind kind = Kind::Here;
        qint64 epoch = 0;
        bool leased = false;
        QString ownerNode;
    };
    using WritePlaceDone = std::function<void(const WritePlace& place)>;
    using PlaceWrite = std::function<void(const QString& boardId, WritePlaceDone done)>;
    // Gives back a lease taken for a write.
    using WriteDone = std::function<void(const QString& boardId)>;
    void onPlaceWrite(PlaceWrite place, WriteDone finished) {
        m_placeWrite = std::move(place);
        m_writeDone = std::move(finished);
    }
    // Sends `request` to the node at `ownerNode` and answers with its reply.
    using PassRequest = std::function<void(const RestRequest& request, const QString& ownerNode, Done done)>;
    void onPassRequest(PassRequest pass) { m_passRequest = std::move(pass); }

    // Whether a token, by its hash, ended so lately that a live upgrade checked against storage
    // before that may not go ahead.
    using EndedLately = std::function<bool(const QString& tokenHash)>;
    void onEndedLately(EndedLately check) { m_endedLately = std::move(check); }

    // Answers `request` through `done`: at once, or later when it waits for slow work.
    void handle(const RestRequest& request, Done done);

    // Whether the WebSocket upgrade for `path` may go ahead: the participant when it may, or the
    // refusal (401 without a valid token or with one ended meanwhile, 404 for a board outside the
    // caller's organisation, 429 for an account at its limit of live connections, 503 when storage
    // did not answer). The reads run on the storage thread; `done` is called on this thread.
    using UpgradeDone = std::function<void(std::optional<LiveParticipant> who, const HttpReply& refusal)>;
    void checkUpgrade(const QString& path, const QByteArray& authorization, UpgradeDone done);
    static bool isLivePath(const QString& path);

private:
    // The routes that answer at once, without a signed-in user.
    HttpReply route(const RestRequest& request, const QString& path);
    // The routes under /api/ that need a signed-in user; `owner` is what storage said of the token.
    void apiRoute(const RestRequest& request, const QString& path, const TokenOwner& owner, Done done);
    // /api/me and the download link.
    HttpReply accountRoute(const RestRequest& request, const QString& path, const UserRecord& user);
    void signIn(const RestRequest& request, Done done);
    void signOut(const RestRequest& request, Done done);
    // An /api/ route whose token is read on the storage thread.
    void apiOnStorage(const RestRequest& request, const QString& path, Done done);
    // GET /api/boards, token and list read on the storage thread.
    void boardListOnStorage(const RestRequest& request, Done done);
    HttpReply signInReply(Accounts::SignIn outcome, const QString& token) const;

    // The board routes (apiboards.cpp).
    void boardRoute(const RestRequest& request, const UserRecord& user, const QStringList& parts, Done done);
    void createBoard(const RestRequest& request, const UserRecord& user, Done done);
    void getBoard(const UserRecord& user, const QString& id, Done done);
    void putBoard(const RestRequest& request, const UserRecord& user, const QString& id, Done done);
    void restoreBoard(const RestRequest& request, const UserRecord& user, const QString& id,
                      const QString& versionId, Done done);
    void boardVersions(const UserRecord& user, const QString& id, Done done);
    void publishBoard(const RestRequest& request, const UserRecord& user, const QString& id, Done done);
    // Calls `then` with the stored board, its journal applied, read after every write handed in
    // before.
    using BoardRead = std::function<void(Boards::Result result, BoardRecord board)>;
    void readBoard(const QString& orgId, const QString& id, BoardRead then);
    // The board as a client sees it now: the live copy when there is one, else `board` as stored.
    // `versions` gets what a client joining now orders its operations after ("seq", "versions";
    // empty when no operation has been recorded), `live` whether the board is live.
    void overlayLive(BoardRecord* board, QJsonObject* versions, bool* live) const;
    // A board written by a save or a restore.
    struct BoardWrite {
        Boards::Result result = Boards::Result::Failed;
        qint64 revision = 0;
        QJsonArray elements;
        double seconds = 0;
    };
    // What a save or restore does once it has seen the board as a client sees it now: refuse at
    // once, or `write` on the writer's thread and, once that worked, `stored` back here (tell the
    // live board and the history, and give the reply).
    struct Replacement {
        std::optional<HttpReply> refusal;
        // `epoch`: the board's while this node owns it, 0 for none.
        std::function<BoardWrite(Boards& boards, qint64 epoch)> write;
        std::function<HttpReply(const BoardWrite& written)> stored;
    };
    using DecideReplacement = std::function<Replacement(const BoardRecord& board, bool live)>;
    // Saves and restores of one board take turns. A live board reads none of its participants'
    // messages from the decision until the write has replaced its live copy, so no operation
    // falls between the two.
    // With several nodes, the board's owner writes it: a request for a board another node owns is
    // passed to that node.
    void replaceInTurn(const RestRequest& request, const QString& orgId, const QString& id,
                       DecideReplacement decide, Done done);
    // Runs `task` once every task handed in before it for the same board has called its
    // `finished`: a save or restore decides on the board as the one before it left it.
    void replaceHere(const QString& orgId, const QString& id, const WritePlace& place,
                     DecideReplacement decide, Done done);
    using Turn = std::function<void(std::function<void()> finished)>;
    void inTurn(const QString& boardId, Turn task);
    void nextTurn(const QString& boardId);
    // `then(work(accounts, boards))`: the work on the board writer's thread.
    template <typename Work, typename Then> void onWriter(Work work, Then then) {
        m_writer.run(std::move(work), std::move(then));
    }

    void publicPage(const RestRequest& request, Done done);
    // The upgrade's answer from what storage said.
    std::optional<LiveParticipant> finishUpgrade(const UpgradeLookup& found, const QString& boardId,
                                                 const QByteArray& authorization, HttpReply* refusal) const;

    const ServerConfig& m_cfg;
    Boards& m_boards;
    BoardHistories& m_histories;
    Metrics& m_metrics;
    BoardReplaced m_boardReplaced;
    LiveElements m_liveElements;
    SavesAsParticipant m_savesAsParticipant;
    TokenEnded m_tokenEnded;
    Offload m_offload;
    PublicPages m_pages;
    SignIns& m_signIns;
    DatabaseWorker& m_reads;
    JournalWriter& m_writer;
    LiveSockets m_liveSockets;
    EndedLately m_endedLately;
    HoldBoard m_holdBoard;
    ReleaseBoard m_releaseBoard;
    QHash<QString, QVector<Turn>> m_turns;
    PlaceWrite m_placeWrite;
    WriteDone m_writeDone;
    PassRequest m_passRequest;
};
