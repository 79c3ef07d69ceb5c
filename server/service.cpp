/*
 * Builds the server from its parts, connects them, and carries requests and WebSocket upgrades
 * through them. Service::start() opens the database, creates the workers, the Api and the live
 * hub, joins the last two by callbacks, and then listens. A REST request goes from HttpFront to
 * Api::handle(), whose callback writes the reply into a slot reserved on the connection. An
 * upgrade is checked in upgrade() and then joined to the hub by accept() or piped to the node that
 * owns the board. stop() takes the parts down in an order that lets live boards be written first.
 */
#include "server/service.h"

#include "server/cluster/boardleases.h"
#include "server/cluster/livepipe.h"
#include "server/cluster/passrequest.h"
#include "server/httpconnection.h"
#include "server/journalwriter.h"
#include "server/live/livehub.h"
#include "server/live/livesocket.h"
#include "server/log.h"

#include "wire/wshandshake.h"

#include <QElapsedTimer>
#include <QHttpServerRequest>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

QString methodName(QHttpServerRequest::Method m) {
    switch (m) {
    case QHttpServerRequest::Method::Get:
        return QStringLiteral("GET");
    case QHttpServerRequest::Method::Post:
        return QStringLiteral("POST");
    case QHttpServerRequest::Method::Put:
        return QStringLiteral("PUT");
    case QHttpServerRequest::Method::Delete:
        return QStringLiteral("DELETE");
    case QHttpServerRequest::Method::Head:
        return QStringLiteral("HEAD");
    case QHttpServerRequest::Method::Options:
        return QStringLiteral("OPTIONS");
    case QHttpServerRequest::Method::Patch:
        return QStringLiteral("PATCH");
    default:
        return QStringLiteral("OTHER");
    }
}

// The request as a log line: method and path only, since a query string can carry a publish
// token.
QString describe(const QHttpServerRequest& request, int status, qint64 micros) {
    // One arg() call fills all the places at once, so a "%2" inside a path is not taken for a
    // placeholder. 1540 microseconds are shown as "1.5ms".
    return QStringLiteral("%1 %2 %3 %4ms from %5")
        .arg(methodName(request.method()), request.url().path(), QString::number(status),
             QString::number(static_cast<double>(micros) / 1000.0, 'f', 1),
             request.remoteAddress().toString());
}

// The status line and headers of `reply` as they go on the wire.
QByteArray replyHead(const HttpReply& reply) {
    // The empty line that ends a head is not added here; each header, the last included, ends with
    // its own CRLF.
    QByteArray head = statusLine(reply.status);
    for (const auto& header : reply.headers)
        head += header.first + ": " + header.second + "\r\n";
    return head;
}

// glibc raises its trim threshold as large blocks are freed (up to 64 MiB) and keeps that much free
// at the top of every thread's heap, where malloc_trim() does not reach: the storage thread would
// hold a large board's worth long after the board left memory. Fixed thresholds keep the heaps
// trimmed; blocks of a few MiB and more (a whole board as text) get mappings of their own, which go
// back to the system when freed, while the relay's everyday blocks stay on the heaps.
void keepHeapsTrimmed() {
#if defined(__GLIBC__)
    // Setting either value also turns off glibc's own adjusting of both. The limits are 4 MiB for
    // blocks with their own mapping and 1 MiB for free space at the top of the heap.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
#endif
}

} // namespace

HttpFront::HttpFront(Api& api, QObject* parent) : QAbstractHttpServer(parent), m_api(api) {}

// A socket without an HttpConnection has nowhere to put a reply, so the reply is dropped.
void HttpFront::send(QTcpSocket* socket, int slot, const HttpReply& reply, bool close) {
    HttpConnection* connection = HttpConnection::of(socket);
    if (!connection)
        return;
    connection->reply(slot, replyHead(reply), reply.body, close);
}

// Reserves the reply's place, hands the request to the Api and returns; the callback sends the
// reply whenever it is ready. It returns true even without a connection, since false would make Qt
// call missingHandler().
bool HttpFront::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    HttpConnection* connection = HttpConnection::of(socket);
    if (!connection)
        return true;
    // Reserved before the Api runs, so the reply keeps this request's place even if a later
    // request on the connection is answered sooner.
    const int slot = connection->reserve();
    QElapsedTimer timer;
    timer.start();
    // The reply may come later (slow work on a worker thread); the socket may be gone by then.
    QPointer<QTcpSocket> target(socket);
    // Copied now because the callback can run after this call, when `request` may no longer exist.
    const QString what = methodName(request.method()) + QLatin1Char(' ') + request.url().path();
    const QString from = request.remoteAddress().toString();
    m_api.handle(RestRequest::of(request), [this, target, slot, timer, what, from](const HttpReply& reply) {
        if (target)
            send(target, slot, reply, false);
        // Logged even when the socket is gone, with the status the Api gave. The time runs from
        // the reserved slot to the reply, so waiting for a worker is included.
        logLine(QStringLiteral("%1 %2 %3ms from %4")
                    .arg(what, QString::number(reply.status),
                         QString::number(static_cast<double>(timer.nsecsElapsed()) / 1e6, 'f', 1), from));
    });
    return true;
}

// Closes the connection after the 404. Nothing was timed, so the log shows 0.0ms.
void HttpFront::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    const HttpReply refusal = HttpReply::detail(404, QStringLiteral("Not found."));
    if (HttpConnection* connection = HttpConnection::of(socket))
        send(socket, connection->reserve(), refusal, true);
    logLine(describe(request, refusal.status, 0));
}

Service::Service(const ServerConfig& cfg, QObject* parent) : QObject(parent), m_cfg(cfg) {}

// The order matters: the hub uses the leases and the journal writer, so it goes before both.
// Pointers that start() did not get to set are null, and deleting them does nothing.
Service::~Service() {
    stop();
    // They hold references to members that are destroyed before the QObject children are.
    delete m_front;
    delete m_hub;
    delete m_leases;
    delete m_journal;
}

// Returns false when the database, the address or the port cannot be used, with the reason for the
// last two put in `error`. What was created by then is left for the destructor.
bool Service::start(QString* error) {
    keepHeapsTrimmed();
    if (!m_db.open(m_cfg, error))
        return false;
    m_boards = std::make_unique<Boards>(m_db, m_cfg, m_metrics);
    m_histories.setBytesPerBoard(m_cfg.boardHistoryBytes);
    // Password hashing and page rendering get the cores the relay does not need, at low priority.
    m_workers.setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
    m_workers.setThreadPriority(QThread::LowPriority);
    m_signIns = std::make_unique<SignIns>(m_cfg, this);
    m_reads = std::make_unique<DatabaseWorker>(m_cfg, this, QStringLiteral("storage"));
    m_journal = new JournalWriter(m_cfg, this);
    // The Api gets references to the boards, histories and workers, so they are created before it.
    m_api = std::make_unique<Api>(m_cfg, *m_boards, m_histories, m_metrics,
                                  Api::Workers{Offload(this, m_workers), *m_signIns, *m_reads, *m_journal});
    m_hub = new LiveHub(*m_boards, *m_journal, m_histories, m_metrics, m_cfg.maxMessageBytes, this);
    // The Api reaches the hub through the callbacks below, which read m_hub when they run. They
    // are set before the server listens, so no request finds one missing.
    m_api->onBoardReplaced(
        [this](const QString& id, const QJsonArray& elements, qint64 revision, const QString& savedBy) {
            m_hub->replaceBoard(id, elements, revision, savedBy);
        });
    m_api->onSavesAsParticipant(
        [this](const QString& id, const QString& userId) { return m_hub->savesAsParticipant(id, userId); });
    m_api->onLiveElements([this](const QString& id, QJsonArray* elements, QJsonObject* versions) {
        return m_hub->liveElements(id, elements, versions);
    });
    m_api->onTokenEnded([this](const QString& tokenHash) { m_hub->endToken(tokenHash); });
    m_api->onEndedLately([this](const QString& tokenHash) { return m_hub->endedLately(tokenHash); });
    m_api->onLiveSockets([this](const QString& userId) { return m_hub->socketsOf(userId); });
    // A pair: the second callback releases the board that the first one held.
    m_api->onHoldBoard([this](const QString& id) { return m_hub->holdBoard(id); },
                       [this](const QString& id) { m_hub->releaseBoard(id); });
    // The configuration counts in seconds, the hub in milliseconds. The LL makes the version
    // interval a 64-bit product.
    m_hub->setSocketsPerAccount(m_cfg.liveSocketsPerAccount);
    m_hub->setReleaseDelay(m_cfg.liveReleaseSeconds * 1000);
    m_hub->setVersionQuiet(m_cfg.versionQuietSeconds * 1000LL);
    m_hub->checkSessionsEvery(m_cfg.sessionCheckSeconds * 1000,
                              [this](const QStringList& hashes, LiveHub::TokenCheckDone done) {
                                  // The lookup runs on the storage worker, so the event loop does
                                  // not wait for the database. The job carries its own copy of the
                                  // hashes and touches nothing of this object.
                                  m_reads->run(
                                      [hashes](Accounts* accounts, Boards*) -> std::optional<QSet<QString>> {
                                          // No value means the check could not be made, which
                                          // differs from an empty set, where none of the tokens is
                                          // valid.
                                          if (!accounts)
                                              return std::nullopt;
                                          return accounts->validTokenHashes(hashes);
                                      },
                                      std::move(done));
                              });

    // Headroom over the body limit for the request line and headers; the API answers 413 below it.
    m_listener = new LowDelayTcpServer(
        m_cfg.maxBodyBytes + 1024 * 1024, m_cfg.httpIdleSeconds * 1000,
        [this](HttpConnection* connection, const RequestFraming::Head& head, int slot) {
            upgrade(connection, head, slot);
        },
        this);
    // Connections that arrive faster than the event loop accepts them wait in the kernel, up to the
    // system's own limit (net.core.somaxconn, which caps any larger value), not Qt's 50, past which
    // the kernel drops them and clients try again a second or more later.
    m_listener->setListenBacklogSize(std::numeric_limits<int>::max());
    QHostAddress address;
    // setAddress() parses numeric addresses and looks up no names, so a host name such as
    // "localhost" ends here.
    if (!address.setAddress(m_cfg.listenAddress)) {
        *error = QStringLiteral("not an IP address: %1").arg(m_cfg.listenAddress);
        return false;
    }
    if (!m_listener->listen(address, m_cfg.port)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(m_cfg.listenAddress, QString::number(m_cfg.port), m_listener->errorString());
        return false;
    }
    m_front = new HttpFront(*m_api, this);
    // bind() works on a server that already listens, hence the order. Connections that arrived
    // since listen() are accepted once the event loop runs.
    m_front->bind(m_listener);
    if (m_db.kind() == Database::Kind::Postgres)
        startOwnership();

    m_housekeeping.setInterval(10 * 60 * 1000);
    connect(&m_housekeeping, &QTimer::timeout, this, &Service::housekeeping);
    m_housekeeping.start();
    // The first run is made at once, as the timer first fires after ten minutes.
    housekeeping();

    logLine(QStringLiteral("listening on %1:%2 (%3 database%4)")
                .arg(m_listener->serverAddress().toString(), QString::number(m_listener->serverPort()),
                     m_db.kind() == Database::Kind::Postgres ? QStringLiteral("PostgreSQL")
                                                             : QStringLiteral("SQLite"),
                     m_cfg.publicBaseUrl.isEmpty() ? QString()
                                                   : QStringLiteral(", public at ") + m_cfg.publicBaseUrl));
    return true;
}

// Gives the hub its leases and the Api two more callbacks: one asks where a write belongs, the
// other passes a request to the owning node. Call it after listen(), because the node's default
// name contains the actual port.
void Service::startOwnership() {
    // port() asks the listener, so a configured port of 0 still gives the port the system picked.
    const QString node = m_cfg.nodeAddress.isEmpty()
                             ? QStringLiteral("%1:%2").arg(m_cfg.listenAddress, QString::number(port()))
                             : m_cfg.nodeAddress;
    m_leases = new BoardLeases(m_cfg, node, this);
    m_hub->setLeases(m_leases);
    // Created before the callback below, which dereferences it for each request it passes.
    m_network = new QNetworkAccessManager(this);
    m_api->onPlaceWrite(
        [this](const QString& id, Api::WritePlaceDone done) {
            m_hub->placeWrite(id, [done](const LiveHub::WritePlace& place) {
                Api::WritePlace answer;
                // Three cases: the board is here, another node is named as its owner, or it is not
                // here and no owner is known, which becomes Unavailable.
                answer.kind = place.here ? Api::WritePlace::Kind::Here
                                         : (place.ownerNode.isEmpty() ? Api::WritePlace::Kind::Unavailable
                                                                      : Api::WritePlace::Kind::Owner);
                answer.epoch = place.epoch;
                answer.leased = place.leased;
                answer.ownerNode = place.ownerNode;
                done(answer);
            });
        },
        [this](const QString& id) { m_hub->writeDone(id); });
    m_api->onPassRequest([this](const RestRequest& request, const QString& ownerNode, Api::Done done) {
        passRequest(*m_network, request, ownerNode, std::move(done));
    });
    logLine(QStringLiteral("node %1: live boards are owned through leases in PostgreSQL").arg(node));
}

// 0 before start() has created the listener and after stop().
quint16 Service::port() const {
    return m_listener ? m_listener->serverPort() : 0;
}

// Checks the request itself first, then asks the Api who the participant is and the hub where the
// board lives. Both answer through callbacks, so each step tests again whether the connection
// still exists. Each way out uses `slot`: a refusal, a 101 or a pass to another node.
void Service::upgrade(HttpConnection* connection, const RequestFraming::Head& head, int slot) {
    QTcpSocket* socket = connection->tcpSocket();
    const QString path = QUrl::fromEncoded(head.target).path();
    const QString from = socket->peerAddress().toString();
    // The storage check answers later; the connection may be gone by then.
    const QPointer<HttpConnection> target(connection);
    // Captures copies, since it is also called from the storage check's callback after this
    // function has returned. The connection is closed after the refusal.
    const auto refuse = [target, slot, path, from](const HttpReply& refusal) {
        if (!target)
            return;
        target->reply(slot, replyHead(refusal), refusal.body, true);
        logLine(QStringLiteral("upgrade refused: %1 %2 from %3")
                    .arg(path, QString::number(refusal.status), from));
    };
    if (!Api::isLivePath(path)) {
        refuse(HttpReply::detail(404, QStringLiteral("Not found.")));
        return;
    }
    // A missing or repeated version header arrives as an empty value and is refused here too. The
    // added header tells the client which version to use.
    if (head.wsVersion != "13") {
        HttpReply refusal =
            HttpReply::detail(426, QStringLiteral("This service speaks WebSocket version 13."));
        refusal.addHeader("Sec-WebSocket-Version", "13");
        refuse(refusal);
        return;
    }
    // The key must decode to 16 bytes, which take 24 base64 characters. A missing or repeated key
    // is empty, decodes to 0 bytes and is refused.
    if (head.method != "GET" || QByteArray::fromBase64(head.wsKey).size() != 16) {
        refuse(HttpReply::detail(400, QStringLiteral("The request is malformed.")));
        return;
    }
    // Built before the checks that answer later and sent by accept() alone. As in replyHead(), the
    // empty line that ends the head is not included.
    const QByteArray accepted =
        statusLine(101) +
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + wsAcceptFor(head.wsKey) +
        "\r\n";
    const bool passedAlready =
        QUrlQuery(QUrl::fromEncoded(head.target)).hasQueryItem(QStringLiteral("passed"));
    m_api->checkUpgrade(
        path, head.authorization,
        [this, target, slot, accepted, refuse, passedAlready, head, from](std::optional<LiveParticipant> who,
                                                                          const HttpReply& refusal) {
            if (!target)
                return;
            // No participant means the check failed, and `refusal` holds the reply to give.
            if (!who) {
                refuse(refusal);
                return;
            }
            const LiveParticipant participant = *who;
            // An upgrade with `passed` in its query is taken here without asking for the board's
            // place, so two nodes that disagree about the owner cannot send it back and forth.
            if (passedAlready) {
                accept(target, slot, accepted, participant);
                return;
            }
            m_hub->placeParticipant(participant.boardId, [this, target, slot, accepted, participant, head,
                                                          from](const QString& ownerNode) {
                if (!target)
                    return;
                // An empty owner means the board is served on this node.
                if (ownerNode.isEmpty()) {
                    accept(target, slot, accepted, participant);
                    return;
                }
                logLine(QStringLiteral("live: passing board %1 to %2").arg(participant.boardId, ownerNode));
                // The owner gets the client's own target, authorization and handshake key along
                // with the client's address. `accepted` is not sent on this path.
                const QByteArray passed = LivePipe::passedHead(head.target, head.authorization, head.wsKey,
                                                               head.wsVersion, ownerNode, from);
                // Captures neither the connection nor this object, just copies of what the pipe
                // needs. `received` goes along so that bytes already read from the socket are not
                // lost.
                target->passUpgrade(slot, [passed, ownerNode](QTcpSocket* s, const QByteArray& received) {
                    LivePipe::start(s, passed, received, ownerNode);
                });
            });
        });
}

// Hands the 101 to the connection with a callback that takes over the raw socket. That callback
// wraps the socket in a LiveSocket, with the bytes already received, and attaches it to the hub.
void Service::accept(HttpConnection* connection, int slot, const QByteArray& accepted,
                     const LiveParticipant& participant) {
    connection->acceptUpgrade(slot, accepted, [this, participant](QTcpSocket* s, const QByteArray& received) {
        LiveSocket* live = LiveSocket::take(s, m_cfg.maxMessageBytes, received);
        // Without a LiveSocket there is nothing to attach, and no join is logged.
        if (!live)
            return;
        logLine(QStringLiteral("live: user %1 joined board %2").arg(participant.userId, participant.boardId));
        m_hub->attach(live, participant);
    });
}

// Runs from start() and then from the timer. The accounts' part is queued on the journal writer,
// the sign-ins' part is called directly.
void Service::housekeeping() {
    m_journal->run(
        [](Accounts* accounts, Boards*) {
            // Without accounts this round is skipped; the result is ignored, and the next round
            // tries again.
            if (accounts)
                accounts->housekeeping();
            return true;
        },
        [](bool) {});
    m_signIns->housekeeping();
}

// m_listener marks a started service, so a second call, or one before start() got that far, does
// nothing. The journal writer is not closed here; the destructor deletes it after the hub.
void Service::stop() {
    if (!m_listener)
        return;
    // Stopped first, so that no new housekeeping is queued while the workers are closing.
    m_housekeeping.stop();
    m_hub->shutdown();
    // Every live board is written: the leases go with the connection.
    if (m_leases)
        m_leases->close();
    // What the workers still finish is answered into closed sockets.
    m_workers.waitForDone();
    m_signIns->close();
    m_reads->close();
    m_listener->close();
    // The object itself is left to its parent to delete; null makes port() return 0 and a repeated
    // stop() return at once.
    m_listener = nullptr;
    logLine(QStringLiteral("stopped"));
}
