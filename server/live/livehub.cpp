#include "server/live/livehub.h"

#include "server/live/relaymessages.h"
#include "server/live/replaceops.h"
#include "server/log.h"
#include "server/metrics.h"

#include <QJsonArray>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>

namespace {
// A participant that stops reading would make the service buffer everything sent to it; past
// this many pending bytes it is disconnected instead.
qint64 pendingLimit(qint64 maxMessageBytes) {
    return std::max<qint64>(16 * 1024 * 1024, 4 * maxMessageBytes);
}
} // namespace

LiveHub::LiveHub(BoardStore& boardStore, Metrics& serviceMetrics, qint64 maxBytes, QObject* parent)
    : QObject(parent), store(boardStore), metrics(serviceMetrics), maxMessageBytes(maxBytes) {}

LiveHub::~LiveHub() {
    shutdown();
}

void LiveHub::attach(QWebSocket* socket, const LiveParticipant& p) {
    socket->setParent(this);
    if (stopped) {
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
        socket->deleteLater();
        return;
    }
    // Gone between the upgrade and now: its disconnect has already been signalled.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->deleteLater();
        return;
    }
    LiveBoard* board = boardFor(p.boardId);
    if (!board) {
        logLine(QStringLiteral("live: board %1 could not be loaded; participant refused").arg(p.boardId));
        socket->close(QWebSocketProtocol::CloseCodeBadOperation);
        socket->deleteLater();
        return;
    }
    socket->setMaxAllowedIncomingMessageSize(quint64(maxMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(quint64(maxMessageBytes));
    metrics.socketOpened();

    board->peers.append(Peer{socket, p});
    boardOf.insert(socket, p.boardId);

    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString& text) { onText(socket, text); });
    // Queued: a socket can drop while a fan-out is writing to the peers of its board.
    connect(
        socket, &QWebSocket::disconnected, this, [this, socket] { onDisconnected(socket); },
        Qt::QueuedConnection);

    const QString joined = presenceMessage(int(board->peers.size()), QStringLiteral("join"), p.name);
    for (const Peer& peer : qAsConst(board->peers))
        peer.socket->sendTextMessage(joined);
    if (!board->lastTimer.isEmpty())
        socket->sendTextMessage(board->lastTimer);
}

LiveHub::LiveBoard* LiveHub::boardFor(const QString& boardId) {
    LiveBoard* board = boards.value(boardId);
    if (board)
        return board;
    const std::optional<QJsonArray> stored = store.loadElements(boardId);
    if (!stored)
        return nullptr;
    board = new LiveBoard(*stored);
    board->saveTimer = new QTimer(this);
    board->saveTimer->setSingleShot(true);
    connect(board->saveTimer, &QTimer::timeout, this, [this, boardId] {
        LiveBoard* b = boards.value(boardId);
        if (!b)
            return;
        if (!flush(boardId, *b))
            b->saveTimer->start(saveDelayMs);
        else
            unloadIfIdle(boardId);
    });
    boards.insert(boardId, board);
    metrics.setLiveBoards(int(boards.size()));
    return board;
}

void LiveHub::onText(QWebSocket* socket, const QString& text) {
    // The socket's own limit counts bytes before decoding; a UTF-16 length above the limit
    // means more bytes than that too.
    if (text.size() > maxMessageBytes) {
        socket->close(QWebSocketProtocol::CloseCodeTooMuchData);
        return;
    }
    const auto it = boardOf.constFind(socket);
    if (it == boardOf.constEnd())
        return;
    const QString boardId = it.value();
    LiveBoard* board = boards.value(boardId);
    if (!board)
        return;
    const IncomingMessage msg = parseIncoming(text);
    switch (msg.kind) {
    case RelayKind::Ignore:
        return;
    case RelayKind::Ops:
        fanOut(*board, socket, text);
        if (board->merged.applyOps(msg.body.value(QLatin1String("ops")).toArray()))
            markDirty(*board);
        return;
    case RelayKind::Timer:
        board->lastTimer = text;
        fanOut(*board, socket, text);
        return;
    case RelayKind::Cursor:
    case RelayKind::Laser: {
        const auto sender = std::find_if(board->peers.cbegin(), board->peers.cend(),
                                         [socket](const Peer& p) { return p.socket == socket; });
        if (sender != board->peers.cend())
            fanOut(*board, socket, withSenderName(msg.body, sender->who.name));
        return;
    }
    }
}

void LiveHub::fanOut(const LiveBoard& board, const QWebSocket* from, const QString& text) {
    qint64 sent = 0;
    const qint64 limit = pendingLimit(maxMessageBytes);
    for (const Peer& peer : board.peers) {
        if (peer.socket == from || peer.socket->state() != QAbstractSocket::ConnectedState)
            continue;
        if (peer.socket->bytesToWrite() > limit) {
            // A close frame would wait behind everything buffered; drop the connection instead.
            logLine(QStringLiteral("live: dropping a participant of board %1 that stopped reading")
                        .arg(peer.who.boardId));
            peer.socket->abort();
            continue;
        }
        peer.socket->sendTextMessage(text);
        ++sent;
    }
    metrics.messagesRelayed(sent);
}

void LiveHub::markDirty(LiveBoard& board) {
    board.dirty = true;
    // Started once and not restarted, so steady editing still gets written every delay.
    if (!board.saveTimer->isActive())
        board.saveTimer->start(saveDelayMs);
}

bool LiveHub::flush(const QString& boardId, LiveBoard& board) {
    if (!board.dirty)
        return true;
    if (!store.saveElements(boardId, board.merged.elements())) {
        logLine(QStringLiteral("live: saving board %1 failed; will retry").arg(boardId));
        return false;
    }
    board.dirty = false;
    return true;
}

void LiveHub::onDisconnected(QWebSocket* socket) {
    const auto it = boardOf.find(socket);
    if (it == boardOf.end())
        return;
    const QString boardId = it.value();
    boardOf.erase(it);
    metrics.socketClosed();
    socket->deleteLater();

    LiveBoard* board = boards.value(boardId);
    if (!board)
        return;
    const auto gone = std::find_if(board->peers.begin(), board->peers.end(),
                                   [socket](const Peer& p) { return p.socket == socket; });
    if (gone == board->peers.end())
        return;
    const QString name = gone->who.name;
    board->peers.erase(gone);

    const QString left = presenceMessage(int(board->peers.size()), QStringLiteral("leave"), name);
    for (const Peer& peer : qAsConst(board->peers))
        peer.socket->sendTextMessage(left);

    if (board->peers.isEmpty()) {
        if (flush(boardId, *board)) {
            board->saveTimer->stop();
            unloadIfIdle(boardId);
        } else if (!board->saveTimer->isActive()) {
            board->saveTimer->start(saveDelayMs);
        }
    }
}

void LiveHub::unloadIfIdle(const QString& boardId) {
    LiveBoard* board = boards.value(boardId);
    if (!board || !board->peers.isEmpty() || board->dirty)
        return;
    boards.remove(boardId);
    // This may run inside the timer's own timeout.
    board->saveTimer->stop();
    board->saveTimer->deleteLater();
    delete board;
    metrics.setLiveBoards(int(boards.size()));
}

void LiveHub::replaceBoard(const QString& boardId, const QJsonArray& elements, const QString& savedBy) {
    LiveBoard* board = boards.value(boardId);
    if (!board)
        return;
    const bool byParticipant =
        !savedBy.isEmpty() && std::any_of(board->peers.cbegin(), board->peers.cend(),
                                          [&savedBy](const Peer& p) { return p.who.userId == savedBy; });
    const QJsonArray live = board->merged.elements();
    if (byParticipant) {
        if (live != elements)
            markDirty(*board);
        return;
    }
    // The empty author loses a tie: a participant's edit made at the same version, before it
    // heard of this replacement, stands on every side.
    const QJsonArray ops = replacementOps(live, elements, board->merged.highestVersion() + 1, QString());
    board->merged.applyOps(ops);
    // Ids that operations cannot address (missing or repeated) still reach the stored copy.
    if (board->merged.elements() != elements)
        board->merged.replaceElements(elements);
    if (!ops.isEmpty())
        fanOut(*board, nullptr, opsMessage(ops));
    // The caller has just stored exactly this state.
    board->dirty = false;
    board->saveTimer->stop();
    unloadIfIdle(boardId);
}

bool LiveHub::liveElements(const QString& boardId, QJsonArray* elements, QJsonObject* versions) const {
    const LiveBoard* board = boards.value(boardId);
    if (!board)
        return false;
    *elements = board->merged.elements();
    if (versions) {
        versions->insert(QStringLiteral("seq"), double(board->merged.highestVersion()));
        versions->insert(QStringLiteral("versions"), board->merged.versionTable());
    }
    return true;
}

int LiveHub::participantCount(const QString& boardId) const {
    const LiveBoard* board = boards.value(boardId);
    return board ? int(board->peers.size()) : 0;
}

void LiveHub::shutdown() {
    if (stopped)
        return;
    stopped = true;
    for (auto it = boards.begin(); it != boards.end(); ++it) {
        LiveBoard* board = it.value();
        if (!flush(it.key(), *board))
            logLine(QStringLiteral("live: board %1 not saved at shutdown").arg(it.key()));
        for (const Peer& peer : qAsConst(board->peers)) {
            disconnect(peer.socket, nullptr, this, nullptr);
            peer.socket->close(QWebSocketProtocol::CloseCodeGoingAway);
            peer.socket->deleteLater();
            metrics.socketClosed();
        }
        delete board->saveTimer;
        delete board;
    }
    boards.clear();
    boardOf.clear();
    metrics.setLiveBoards(0);
}
