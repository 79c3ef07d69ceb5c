#include "server/live/livehub.h"

#include "server/journalwriter.h"
#include "server/live/relaymessages.h"
#include "server/live/replaceops.h"
#include "server/log.h"
#include "server/metrics.h"

#include "server/live/livesocket.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {
// A participant that stops reading would make the service buffer everything sent to it; past
// this many pending bytes it is disconnected instead.
qint64 pendingLimit(qint64 maxMessageBytes) {
    return std::max<qint64>(16 * 1024 * 1024, 4 * maxMessageBytes);
}

// How long a failed journal write waits before it is tried again.
constexpr int kJournalRetryMs = 200;
// Small boards take a journal of this size before their contents are written again, so that a
// busy small board is not rewritten for every few batches.
constexpr qint64 kContentsRewriteFloorBytes = 1 << 20;

// How long, and how many, ended tokens are remembered. An upgrade's storage read takes far less
// than this; past the count the oldest go first, and the periodic session check still closes a
// connection whose token ended.
constexpr qint64 kEndedTokenMs = 5 * 60 * 1000;
constexpr int kEndedTokensKept = 10000;

// glibc keeps memory freed by the process for later allocations; a released board's, often tens
// of MiB spread over the heap, goes back to the system instead.
void returnFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace

LiveHub::LiveHub(BoardStore& boardStore, JournalWriter& journalWriter, BoardHistories& boardHistories,
                 Metrics& serviceMetrics, qint64 maxBytes, QObject* parent)
    : QObject(parent), store(boardStore), journal(journalWriter), histories(boardHistories),
      metrics(serviceMetrics), maxMessageBytes(maxBytes) {
    journalTimer = new QTimer(this);
    journalTimer->setSingleShot(true);
    connect(journalTimer, &QTimer::timeout, this, &LiveHub::writeJournal);
    clock.start();
}

LiveHub::~LiveHub() {
    shutdown();
}

void LiveHub::attach(LiveSocket* socket, const LiveParticipant& p) {
    socket->setParent(this);
    if (stopped) {
        socket->close(1001);
        socket->deleteLater();
        return;
    }
    // Gone between the upgrade and now: its disconnect has already been signalled.
    if (!socket->isOpen()) {
        socket->deleteLater();
        return;
    }
    // "101" may have waited behind earlier replies on its connection while the token ended.
    if (endedLately(p.tokenHash)) {
        socket->close(1008, QStringLiteral("The session has ended. Sign in again."));
        socket->deleteLater();
        return;
    }
    if (socketsOf(p.userId) >= socketsPerAccount) {
        logLine(QStringLiteral("live: user %1 is at the limit of live connections; participant refused")
                    .arg(p.userId));
        socket->close(1008, QStringLiteral("Too many live connections for this account."));
        socket->deleteLater();
        return;
    }
    // Counted from here, so the limit holds while the board is still being read.
    metrics.socketOpened();
    ++socketsPerUser[p.userId];
    if (LiveBoard* board = boards.value(p.boardId)) {
        join(socket, p, *board);
        return;
    }
    // The board is read on the journal writer's thread, in order with the writes of its last
    // session; the socket reads nothing until it has joined.
    socket->hold();
    QVector<PendingJoin>& waiting = loading[p.boardId];
    waiting.append(PendingJoin{socket, p});
    if (waiting.size() == 1)
        load(p.boardId);
}

void LiveHub::load(const QString& boardId) {
    journal.loadBoard(boardId,
                      [hub = QPointer<LiveHub>(this), boardId](const std::optional<StoredBoard>& stored) {
                          if (hub)
                              hub->boardLoaded(boardId, stored);
                      });
}

void LiveHub::boardLoaded(const QString& boardId, const std::optional<StoredBoard>& stored) {
    if (stopped)
        return;
    // Replaced by a save or a restore while it was being read: what was read is out of date.
    if (staleLoads.remove(boardId)) {
        load(boardId);
        return;
    }
    const QVector<PendingJoin> waiting = loading.take(boardId);
    LiveBoard* board = boards.value(boardId);
    if (!board && stored)
        board = addBoard(boardId, *stored);
    for (const PendingJoin& pending : waiting) {
        LiveSocket* socket = pending.socket;
        if (!socket)
            continue;
        if (!board || !socket->isOpen() || endedLately(pending.who.tokenHash))
            forget(pending.who.userId);
        if (!board) {
            logLine(QStringLiteral("live: board %1 could not be loaded; participant refused").arg(boardId));
            socket->close(1011);
            socket->deleteLater();
        } else if (!socket->isOpen()) {
            socket->deleteLater();
        } else if (endedLately(pending.who.tokenHash)) {
            socket->close(1008, QStringLiteral("The session has ended. Sign in again."));
            socket->deleteLater();
        } else {
            join(socket, pending.who, *board);
        }
    }
}

void LiveHub::forget(const QString& userId) {
    metrics.socketClosed();
    const auto user = socketsPerUser.find(userId);
    if (user != socketsPerUser.end() && --user.value() <= 0)
        socketsPerUser.erase(user);
}

void LiveHub::join(LiveSocket* socket, const LiveParticipant& p, LiveBoard& target) {
    LiveBoard* board = &target;
    board->releaseTimer->stop();
    board->peers.append(Peer{socket, p, int(board->peers.size()) + 1});
    boardOf.insert(socket, p.boardId);

    connect(socket, &LiveSocket::textReceived, this,
            [this, socket](const QString& text) { onText(socket, text); });
    // Queued: a socket can drop while a fan-out is writing to the peers of its board.
    connect(
        socket, &LiveSocket::disconnected, this, [this, socket] { onDisconnected(socket); },
        Qt::QueuedConnection);
    if (board->holds == 0)
        socket->release();
    else
        socket->hold();

    socket->sendText(presenceMessage(int(board->peers.size()), QString(), QString()));
    if (!board->lastTimer.isEmpty())
        socket->sendText(board->lastTimer);
    schedulePresence(p.boardId, *board);
}

void LiveHub::schedulePresence(const QString& boardId, LiveBoard& board) {
    if (board.presencePending)
        return;
    board.presencePending = true;
    QTimer::singleShot(50, this, [this, boardId] {
        LiveBoard* b = boards.value(boardId);
        if (!b)
            return;
        b->presencePending = false;
        const int count = int(b->peers.size());
        const QByteArray message = LiveSocket::textFrame(presenceMessage(count, QString(), QString()));
        for (Peer& peer : b->peers) {
            if (peer.toldCount != count) {
                peer.socket->sendFrame(message);
                peer.toldCount = count;
            }
        }
    });
}

void LiveHub::endToken(const QString& tokenHash) {
    const qint64 now = clock.elapsed();
    endedTokens.insert(tokenHash, now);
    endedOrder.enqueue(qMakePair(now, tokenHash));
    forgetEndedTokens();
    endSessions([&tokenHash](const QString& hash) { return hash == tokenHash; });
}

bool LiveHub::endedLately(const QString& tokenHash) const {
    const auto it = endedTokens.constFind(tokenHash);
    return it != endedTokens.constEnd() && clock.elapsed() - it.value() < kEndedTokenMs;
}

void LiveHub::forgetEndedTokens() {
    const qint64 now = clock.elapsed();
    while (!endedOrder.isEmpty() &&
           (endedOrder.size() > kEndedTokensKept || now - endedOrder.head().first >= kEndedTokenMs)) {
        const QPair<qint64, QString> oldest = endedOrder.dequeue();
        // A token ended twice is kept by its later end.
        const auto it = endedTokens.find(oldest.second);
        if (it != endedTokens.end() && it.value() == oldest.first)
            endedTokens.erase(it);
    }
}

void LiveHub::checkSessionsEvery(int intervalMs, TokenCheck check) {
    tokenCheck = std::move(check);
    if (!sessionTimer) {
        sessionTimer = new QTimer(this);
        connect(sessionTimer, &QTimer::timeout, this, &LiveHub::checkSessions);
    }
    sessionTimer->start(intervalMs);
}

void LiveHub::checkSessions() {
    QSet<QString> hashes;
    for (const LiveBoard* board : qAsConst(boards)) {
        for (const Peer& peer : board->peers)
            hashes.insert(peer.who.tokenHash);
    }
    if (hashes.isEmpty() || !tokenCheck || sessionCheckRunning)
        return;
    sessionCheckRunning = true;
    const QPointer<LiveHub> self(this);
    tokenCheck(hashes.values(), [self, hashes](const std::optional<QSet<QString>>& valid) {
        if (!self)
            return;
        self->sessionCheckRunning = false;
        // Storage that cannot answer ends nobody's session. Connections opened since the check
        // began with a token it did not ask about wait for the next one.
        if (!valid)
            return;
        self->endSessions(
            [&](const QString& hash) { return hashes.contains(hash) && !valid->contains(hash); });
    });
}

void LiveHub::endSessions(const std::function<bool(const QString& tokenHash)>& ended) {
    for (const LiveBoard* board : qAsConst(boards)) {
        for (const Peer& peer : board->peers) {
            if (peer.socket->isOpen() && ended(peer.who.tokenHash)) {
                logLine(QStringLiteral("live: session of user %1 ended; closing its connection to board %2")
                            .arg(peer.who.userId, peer.who.boardId));
                peer.socket->close(1008, QStringLiteral("The session has ended. Sign in again."));
            }
        }
    }
}

LiveHub::LiveBoard* LiveHub::addBoard(const QString& boardId, const StoredBoard& stored) {
    auto* board = new LiveBoard(stored);
    histories.sync(boardId, board->revision, stored.elements);
    board->saveTimer = new QTimer(this);
    board->saveTimer->setSingleShot(true);
    connect(board->saveTimer, &QTimer::timeout, this, [this, boardId] {
        if (LiveBoard* b = boards.value(boardId))
            flush(boardId, *b);
    });
    board->releaseTimer = new QTimer(this);
    board->releaseTimer->setSingleShot(true);
    connect(board->releaseTimer, &QTimer::timeout, this, [this, boardId] { unload(boardId); });
    boards.insert(boardId, board);
    metrics.setLiveBoards(int(boards.size()));
    return board;
}

void LiveHub::onText(LiveSocket* socket, const QString& text) {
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
    case RelayKind::Ops: {
        QJsonArray ops;
        const QString relayed = acceptedOpsMessage(msg.text, msg.body, &ops);
        if (!relayed.isEmpty())
            fanOut(*board, socket, relayed);
        QJsonArray applied;
        if (!ops.isEmpty() && board->merged.applyOps(ops, &applied)) {
            const qint64 revision = board->revision + 1;
            if (BoardHistory* history = histories.at(boardId, board->revision)) {
                for (const QJsonValue& op : qAsConst(applied)) {
                    const QString id = op.toObject().value(QLatin1String("id")).toString();
                    history->record(revision, id, board->merged.elementOf(id));
                }
                history->advance(revision);
            }
            board->revision = revision;
            const QString opsText = QString::fromUtf8(QJsonDocument(applied).toJson(QJsonDocument::Compact));
            board->journalBytes += opsText.size();
            journalRows.append(JournalEntry{boardId, revision, opsText});
            noteChange(*board);
        }
        // A batch with nothing to store is acknowledged too, behind the batches before it.
        const QJsonValue seq = msg.body.value(LiveKey::seq);
        if (seq.isDouble())
            pendingAcks.append(PendingAck{socket, seq.toDouble(), board->revision});
        if (!journalRows.isEmpty() || !pendingAcks.isEmpty())
            scheduleJournalWrite(0);
        return;
    }
    case RelayKind::Timer:
        board->lastTimer = msg.text;
        fanOut(*board, socket, msg.text);
        return;
    case RelayKind::Cursor:
    case RelayKind::Laser:
    case RelayKind::Restored: {
        const auto sender = std::find_if(board->peers.cbegin(), board->peers.cend(),
                                         [socket](const Peer& p) { return p.socket == socket; });
        if (sender != board->peers.cend())
            fanOut(*board, socket, withSenderName(msg.body, sender->who.name));
        return;
    }
    }
}

void LiveHub::fanOut(const LiveBoard& board, const LiveSocket* from, const QString& text) {
    qint64 sent = 0;
    const qint64 limit = pendingLimit(maxMessageBytes);
    const QByteArray frame = LiveSocket::textFrame(text);
    for (const Peer& peer : board.peers) {
        if (peer.socket == from || !peer.socket->isOpen())
            continue;
        if (peer.socket->bytesToWrite() > limit) {
            // A close frame would wait behind everything buffered; drop the connection instead.
            logLine(QStringLiteral("live: dropping a participant of board %1 that stopped reading")
                        .arg(peer.who.boardId));
            peer.socket->abort();
            continue;
        }
        peer.socket->sendFrame(frame);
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

void LiveHub::noteChange(LiveBoard& board) {
    board.summaryDue = true;
    if (contentsDue(board))
        board.dirty = true;
    if (!board.saveTimer->isActive())
        board.saveTimer->start(saveDelayMs);
}

bool LiveHub::contentsDue(const LiveBoard& board) const {
    if (board.journalBytes == 0)
        return false;
    // Rewriting the contents once the journal has grown to twice their size keeps the cost of
    // storing an edit a small multiple of its own size, whatever the board's.
    return board.journalBytes >= std::max(kContentsRewriteFloorBytes, 2 * board.contentBytes) ||
           QDateTime::currentMSecsSinceEpoch() - board.lastVersionMs >= versionQuietMs;
}

void LiveHub::scheduleJournalWrite(int delayMs) {
    // Every message already received is handled before a zero-delay timer fires, so batches that
    // arrive together share one commit.
    if (!journalTimer->isActive())
        journalTimer->start(delayMs);
}

void LiveHub::writeJournal() {
    if (journalWriting || stopped)
        return;
    const QVector<PendingAck> acks = std::exchange(pendingAcks, {});
    if (journalRows.isEmpty()) {
        sendAcks(acks);
        return;
    }
    const QVector<JournalEntry> rows = std::exchange(journalRows, {});
    journalWriting = true;
    journal.append(rows, [hub = QPointer<LiveHub>(this), rows, acks](bool written) {
        if (!hub)
            return;
        hub->journalWriting = false;
        if (!written) {
            logLine(QStringLiteral("live: writing %1 operation batches failed; will retry").arg(rows.size()));
            hub->journalRows = rows + hub->journalRows;
            hub->pendingAcks = acks + hub->pendingAcks;
            hub->scheduleJournalWrite(kJournalRetryMs);
            return;
        }
        hub->sendAcks(acks);
        if (!hub->journalRows.isEmpty() || !hub->pendingAcks.isEmpty())
            hub->scheduleJournalWrite(0);
    });
}

void LiveHub::sendAcks(const QVector<PendingAck>& acks) {
    for (const PendingAck& ack : acks) {
        if (ack.socket && ack.socket->isOpen())
            ack.socket->sendText(ackMessage(ack.seq, ack.revision));
    }
}

StoredBoard LiveHub::snapshot(const LiveBoard& board) const {
    return StoredBoard{board.merged.elements(), board.revision, board.merged.versionState()};
}

void LiveHub::flush(const QString& boardId, LiveBoard& board) {
    if (board.saving)
        return;
    if (contentsDue(board))
        board.dirty = true;
    const auto settled = [hub = QPointer<LiveHub>(this), boardId](bool saved) -> LiveBoard* {
        LiveBoard* b = hub ? hub->boards.value(boardId) : nullptr;
        if (!b)
            return nullptr;
        b->saving = false;
        if (!saved)
            logLine(QStringLiteral("live: saving board %1 failed; will retry").arg(boardId));
        return b;
    };
    const auto next = [hub = QPointer<LiveHub>(this), boardId](LiveBoard* b) {
        // Changes made while the write was on its way get a write of their own.
        if (b->dirty || b->summaryDue) {
            if (!b->saveTimer->isActive())
                b->saveTimer->start(hub->saveDelayMs);
            return;
        }
        hub->unloadIfIdle(boardId);
    };
    if (board.dirty) {
        board.dirty = false;
        board.summaryDue = false;
        board.saving = true;
        const qint64 journalled = board.journalBytes;
        journal.saveBoard(boardId, snapshot(board),
                          [hub = QPointer<LiveHub>(this), settled, next,
                           journalled](const std::optional<ContentsWritten>& written, double seconds) {
                              LiveBoard* b = settled(written.has_value());
                              if (!b)
                                  return;
                              if (written) {
                                  hub->metrics.saveObserved(seconds);
                                  if (written->bytes > 0)
                                      b->contentBytes = written->bytes;
                                  b->journalBytes = std::max<qint64>(0, b->journalBytes - journalled);
                                  b->lastVersionMs = written->lastVersionMs;
                              } else {
                                  b->dirty = true;
                                  b->summaryDue = true;
                              }
                              next(b);
                          });
        return;
    }
    if (board.summaryDue) {
        board.summaryDue = false;
        board.saving = true;
        journal.saveSummary(boardId, board.merged.elementCount(), [settled, next](bool saved) {
            LiveBoard* b = settled(saved);
            if (!b)
                return;
            if (!saved)
                b->summaryDue = true;
            next(b);
        });
        return;
    }
    unloadIfIdle(boardId);
}

void LiveHub::onDisconnected(LiveSocket* socket) {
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
    const auto user = socketsPerUser.find(gone->who.userId);
    if (user != socketsPerUser.end() && --user.value() <= 0)
        socketsPerUser.erase(user);
    board->peers.erase(gone);

    const QByteArray left =
        LiveSocket::textFrame(presenceMessage(int(board->peers.size()), QStringLiteral("leave"), name));
    for (Peer& peer : board->peers) {
        peer.socket->sendFrame(left);
        peer.toldCount = int(board->peers.size());
    }

    if (board->peers.isEmpty()) {
        board->saveTimer->stop();
        flush(boardId, *board);
    }
}

bool LiveHub::idle(const LiveBoard& board) {
    return board.peers.isEmpty() && !board.dirty && !board.summaryDue && !board.saving && board.holds == 0;
}

void LiveHub::unloadIfIdle(const QString& boardId) {
    LiveBoard* board = boards.value(boardId);
    if (board && idle(*board))
        board->releaseTimer->start(releaseDelayMs);
}

void LiveHub::unload(const QString& boardId) {
    LiveBoard* board = boards.value(boardId);
    if (!board || !idle(*board))
        return;
    boards.remove(boardId);
    board->saveTimer->stop();
    board->saveTimer->deleteLater();
    // This runs inside the release timer's own timeout.
    board->releaseTimer->deleteLater();
    delete board;
    // A save from a copy older than the board's revision now gets 412 with the board as it is.
    histories.forget(boardId);
    metrics.setLiveBoards(int(boards.size()));
    returnFreeMemory();
}

bool LiveHub::holdBoard(const QString& boardId) {
    LiveBoard* board = boards.value(boardId);
    if (!board) {
        // Its read went to the writer's thread ahead of the save and would miss it: read it again.
        if (loading.contains(boardId))
            staleLoads.insert(boardId);
        return false;
    }
    ++board->holds;
    for (const Peer& peer : qAsConst(board->peers))
        peer.socket->hold();
    return true;
}

void LiveHub::releaseBoard(const QString& boardId) {
    LiveBoard* board = boards.value(boardId);
    if (!board || board->holds == 0)
        return;
    if (--board->holds > 0)
        return;
    for (const Peer& peer : qAsConst(board->peers))
        peer.socket->release();
    unloadIfIdle(boardId);
}

bool LiveHub::savesAsParticipant(const QString& boardId, const QString& userId) const {
    const LiveBoard* board = boards.value(boardId);
    return board && !userId.isEmpty() &&
           std::any_of(board->peers.cbegin(), board->peers.cend(),
                       [&userId](const Peer& p) { return p.who.userId == userId; });
}

void LiveHub::replaceBoard(const QString& boardId, const QJsonArray& elements, qint64 revision,
                           const QString& savedBy) {
    LiveBoard* board = boards.value(boardId);
    if (!board) {
        if (loading.contains(boardId))
            staleLoads.insert(boardId);
        return;
    }
    board->revision = revision;
    // What was stored includes every journal row.
    board->journalBytes = 0;
    const bool byParticipant = savesAsParticipant(boardId, savedBy);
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
    // The caller has just stored exactly this state, and dropped the journal.
    board->dirty = false;
    board->summaryDue = false;
    board->journalBytes = 0;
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
        versions->insert(QStringLiteral("revision"), double(board->revision));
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
    journalTimer->stop();
    // What is still on its way to the journal is part of the boards written below.
    journal.close();
    for (auto it = boards.begin(); it != boards.end(); ++it) {
        LiveBoard* board = it.value();
        // The writer is closed; what it had not finished is written here, over this connection.
        // The journal holds every batch; what is left is a participant's save and the list entry.
        if ((board->dirty || board->saving) && !store.saveLive(it.key(), snapshot(*board)))
            logLine(QStringLiteral("live: board %1 not saved at shutdown").arg(it.key()));
        else if (board->summaryDue && !store.saveSummary(it.key(), board->merged.elementCount()))
            logLine(QStringLiteral("live: list entry of board %1 not saved at shutdown").arg(it.key()));
        for (const Peer& peer : qAsConst(board->peers)) {
            disconnect(peer.socket, nullptr, this, nullptr);
            peer.socket->close(1001);
            peer.socket->deleteLater();
            metrics.socketClosed();
        }
        delete board->saveTimer;
        delete board->releaseTimer;
        delete board;
    }
    boards.clear();
    for (const QVector<PendingJoin>& waiting : qAsConst(loading)) {
        for (const PendingJoin& pending : waiting) {
            if (pending.socket) {
                pending.socket->close(1001);
                pending.socket->deleteLater();
                metrics.socketClosed();
            }
        }
    }
    loading.clear();
    staleLoads.clear();
    boardOf.clear();
    socketsPerUser.clear();
    if (sessionTimer)
        sessionTimer->stop();
    metrics.setLiveBoards(0);
}
