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
// Several nodes: how often a board held by another node is asked for again, and how long its
// participants wait for it before they are told to come back later. An owner that died keeps the
// lease until the database notices (about the lease timeout); one that is alive lets go at once.
constexpr int kClaimRetryMs = 250;
constexpr qint64 kClaimWaitMs = 20000;
// How long a board handed over from here is passed on to its owner rather than asked back.
constexpr qint64 kPassOnMs = 10 * 60 * 1000;
// Tells a participant to reconnect at once: the board moved to another node.
constexpr int kCloseMoved = 1012;
// Tells a participant to come back later: the board's owner did not let go in time.
constexpr int kCloseTryLater = 1013;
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
    : QObject(parent), m_store(boardStore), m_journal(journalWriter), m_histories(boardHistories),
      m_metrics(serviceMetrics), m_maxMessageBytes(maxBytes) {
    m_journalTimer = new QTimer(this);
    m_journalTimer->setSingleShot(true);
    connect(m_journalTimer, &QTimer::timeout, this, &LiveHub::writeJournal);
    m_clock.start();
}

LiveHub::~LiveHub() {
    shutdown();
}

void LiveHub::attach(LiveSocket* socket, const LiveParticipant& p) {
    socket->setParent(this);
    if (m_stopped) {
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
    if (socketsOf(p.userId) >= m_socketsPerAccount) {
        logLine(QStringLiteral("live: user %1 is at the limit of live connections; participant refused")
                    .arg(p.userId));
        socket->close(1008, QStringLiteral("Too many live connections for this account."));
        socket->deleteLater();
        return;
    }
    // Counted from here, so the limit holds while the board is still being read.
    m_metrics.socketOpened();
    ++m_socketsPerUser[p.userId];
    if (LiveBoard* board = m_boards.value(p.boardId)) {
        if (board->leaving) {
            forget(p.userId);
            socket->close(kCloseMoved, QStringLiteral("The board moved to another node."));
            socket->deleteLater();
            return;
        }
        join(socket, p, *board);
        return;
    }
    // The board is read on the journal writer's thread, in order with the writes of its last
    // session; the socket reads nothing until it has joined.
    socket->hold();
    QVector<PendingJoin>& waiting = m_loading[p.boardId];
    waiting.append(PendingJoin{socket, p});
    if (waiting.size() == 1)
        load(p.boardId);
}

void LiveHub::load(const QString& boardId) {
    if (!m_leases) {
        read(boardId);
        return;
    }
    if (!m_claimDeadline.contains(boardId))
        m_claimDeadline.insert(boardId, m_clock.elapsed() + kClaimWaitMs);
    m_leases->claim(boardId, [hub = QPointer<LiveHub>(this), boardId](const BoardLeases::Claim& claim) {
        if (hub)
            hub->claimed(boardId, claim);
    });
}

void LiveHub::claimed(const QString& boardId, const BoardLeases::Claim& claim) {
    using Outcome = BoardLeases::Claim::Outcome;
    if (m_stopped) {
        if (claim.outcome == Outcome::Granted)
            m_leases->release(boardId);
        return;
    }
    switch (claim.outcome) {
    case Outcome::Granted:
        m_claimDeadline.remove(boardId);
        m_claimedEpoch.insert(boardId, claim.epoch);
        m_handedOver.remove(boardId);
        logLine(QStringLiteral("live: board %1 taken over (epoch %2)")
                    .arg(boardId, QString::number(claim.epoch)));
        read(boardId);
        return;
    case Outcome::Missing:
        m_claimDeadline.remove(boardId);
        boardLoaded(boardId, std::nullopt);
        return;
    case Outcome::HeldElsewhere:
        m_leases->askToLetGo(boardId);
        break;
    case Outcome::Failed:
        break;
    }
    const QVector<PendingJoin> waiting = m_loading.value(boardId);
    const bool someoneWaits = std::any_of(waiting.cbegin(), waiting.cend(), [](const PendingJoin& p) {
        return p.socket && p.socket->isOpen();
    });
    if (!someoneWaits || m_clock.elapsed() >= m_claimDeadline.value(boardId)) {
        m_claimDeadline.remove(boardId);
        if (someoneWaits)
            logLine(
                QStringLiteral("live: board %1 is held by another node that did not let go").arg(boardId));
        boardLoaded(boardId, std::nullopt, kCloseTryLater);
        return;
    }
    QTimer::singleShot(kClaimRetryMs, this, [this, boardId] {
        if (!m_stopped && m_loading.contains(boardId))
            load(boardId);
    });
}

void LiveHub::read(const QString& boardId) {
    m_journal.loadBoard(boardId,
                        [hub = QPointer<LiveHub>(this), boardId](const std::optional<StoredBoard>& stored) {
                            if (hub)
                                hub->boardLoaded(boardId, stored);
                        });
}

void LiveHub::boardLoaded(const QString& boardId, const std::optional<StoredBoard>& stored, int refusal) {
    if (m_stopped)
        return;
    // Replaced by a save or a restore while it was being read: what was read is out of date.
    if (m_staleLoads.remove(boardId)) {
        read(boardId);
        return;
    }
    const QVector<PendingJoin> waiting = m_loading.take(boardId);
    const bool leased = m_claimedEpoch.contains(boardId);
    const qint64 epoch = m_claimedEpoch.take(boardId);
    LiveBoard* board = m_boards.value(boardId);
    if (!board && stored) {
        board = addBoard(boardId, *stored);
        board->epoch = epoch;
    } else if (leased) {
        m_leases->release(boardId);
    }
    for (const PendingJoin& pending : waiting) {
        LiveSocket* socket = pending.socket;
        if (!socket)
            continue;
        if (!board || !socket->isOpen() || endedLately(pending.who.tokenHash))
            forget(pending.who.userId);
        if (!board) {
            logLine(QStringLiteral("live: board %1 could not be loaded; participant refused").arg(boardId));
            socket->close(refusal);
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
    m_metrics.socketClosed();
    const auto user = m_socketsPerUser.find(userId);
    if (user != m_socketsPerUser.end() && --user.value() <= 0)
        m_socketsPerUser.erase(user);
}

void LiveHub::join(LiveSocket* socket, const LiveParticipant& p, LiveBoard& target) {
    LiveBoard* board = &target;
    board->releaseTimer->stop();
    board->peers.append(Peer{socket, p, int(board->peers.size()) + 1});
    m_boardOf.insert(socket, p.boardId);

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
        LiveBoard* b = m_boards.value(boardId);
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
    const qint64 now = m_clock.elapsed();
    m_endedTokens.insert(tokenHash, now);
    m_endedOrder.enqueue(qMakePair(now, tokenHash));
    forgetEndedTokens();
    endSessions([&tokenHash](const QString& hash) { return hash == tokenHash; });
}

bool LiveHub::endedLately(const QString& tokenHash) const {
    const auto it = m_endedTokens.constFind(tokenHash);
    return it != m_endedTokens.constEnd() && m_clock.elapsed() - it.value() < kEndedTokenMs;
}

void LiveHub::forgetEndedTokens() {
    const qint64 now = m_clock.elapsed();
    while (!m_endedOrder.isEmpty() &&
           (m_endedOrder.size() > kEndedTokensKept || now - m_endedOrder.head().first >= kEndedTokenMs)) {
        const QPair<qint64, QString> oldest = m_endedOrder.dequeue();
        // A token ended twice is kept by its later end.
        const auto it = m_endedTokens.find(oldest.second);
        if (it != m_endedTokens.end() && it.value() == oldest.first)
            m_endedTokens.erase(it);
    }
}

void LiveHub::checkSessionsEvery(int intervalMs, TokenCheck check) {
    m_tokenCheck = std::move(check);
    if (!m_sessionTimer) {
        m_sessionTimer = new QTimer(this);
        connect(m_sessionTimer, &QTimer::timeout, this, &LiveHub::checkSessions);
    }
    m_sessionTimer->start(intervalMs);
}

void LiveHub::checkSessions() {
    QSet<QString> hashes;
    for (const LiveBoard* board : qAsConst(m_boards)) {
        for (const Peer& peer : board->peers)
            hashes.insert(peer.who.tokenHash);
    }
    if (hashes.isEmpty() || !m_tokenCheck || m_sessionCheckRunning)
        return;
    m_sessionCheckRunning = true;
    const QPointer<LiveHub> self(this);
    m_tokenCheck(hashes.values(), [self, hashes](const std::optional<QSet<QString>>& valid) {
        if (!self)
            return;
        self->m_sessionCheckRunning = false;
        // Storage that cannot answer ends nobody's session. Connections opened since the check
        // began with a token it did not ask about wait for the next one.
        if (!valid)
            return;
        self->endSessions(
            [&](const QString& hash) { return hashes.contains(hash) && !valid->contains(hash); });
    });
}

void LiveHub::endSessions(const std::function<bool(const QString& tokenHash)>& ended) {
    for (const LiveBoard* board : qAsConst(m_boards)) {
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
    m_histories.sync(boardId, board->revision, stored.elements);
    board->saveTimer = new QTimer(this);
    board->saveTimer->setSingleShot(true);
    connect(board->saveTimer, &QTimer::timeout, this, [this, boardId] {
        if (LiveBoard* b = m_boards.value(boardId))
            flush(boardId, *b);
    });
    board->releaseTimer = new QTimer(this);
    board->releaseTimer->setSingleShot(true);
    connect(board->releaseTimer, &QTimer::timeout, this, [this, boardId] { unload(boardId); });
    m_boards.insert(boardId, board);
    m_metrics.setLiveBoards(int(m_boards.size()));
    return board;
}

void LiveHub::onText(LiveSocket* socket, const QString& text) {
    const auto it = m_boardOf.constFind(socket);
    if (it == m_boardOf.constEnd())
        return;
    const QString boardId = it.value();
    LiveBoard* board = m_boards.value(boardId);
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
            if (BoardHistory* history = m_histories.at(boardId, board->revision)) {
                for (const QJsonValue& op : qAsConst(applied)) {
                    const QString id = op.toObject().value(QLatin1String("id")).toString();
                    history->record(revision, id, board->merged.elementOf(id));
                }
                history->advance(revision);
            }
            board->revision = revision;
            const QString opsText = QString::fromUtf8(QJsonDocument(applied).toJson(QJsonDocument::Compact));
            board->journalBytes += opsText.size();
            m_journalRows.append(JournalEntry{boardId, revision, opsText, board->epoch});
            noteChange(*board);
        }
        // A batch with nothing to store is acknowledged too, behind the batches before it.
        const QJsonValue seq = msg.body.value(LiveKey::seq);
        if (seq.isDouble())
            m_pendingAcks.append(PendingAck{socket, seq.toDouble(), board->revision, boardId});
        if (!m_journalRows.isEmpty() || !m_pendingAcks.isEmpty())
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
    const qint64 limit = pendingLimit(m_maxMessageBytes);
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
    m_metrics.messagesRelayed(sent);
}

void LiveHub::markDirty(LiveBoard& board) {
    board.dirty = true;
    // Started once and not restarted, so steady editing still gets written every delay.
    if (!board.saveTimer->isActive())
        board.saveTimer->start(m_saveDelayMs);
}

void LiveHub::noteChange(LiveBoard& board) {
    board.summaryDue = true;
    if (contentsDue(board))
        board.dirty = true;
    if (!board.saveTimer->isActive())
        board.saveTimer->start(m_saveDelayMs);
}

bool LiveHub::contentsDue(const LiveBoard& board) const {
    if (board.journalBytes == 0)
        return false;
    // Rewriting the contents once the journal has grown to twice their size keeps the cost of
    // storing an edit a small multiple of its own size, whatever the board's.
    return board.journalBytes >= std::max(kContentsRewriteFloorBytes, 2 * board.contentBytes) ||
           QDateTime::currentMSecsSinceEpoch() - board.lastVersionMs >= m_versionQuietMs;
}

void LiveHub::scheduleJournalWrite(int delayMs) {
    // Every message already received is handled before a zero-delay timer fires, so batches that
    // arrive together share one commit.
    if (!m_journalTimer->isActive())
        m_journalTimer->start(delayMs);
}

void LiveHub::writeJournal() {
    if (m_journalWriting || m_stopped)
        return;
    const QVector<PendingAck> acks = std::exchange(m_pendingAcks, {});
    if (m_journalRows.isEmpty()) {
        sendAcks(acks);
        runAfterJournal();
        return;
    }
    const QVector<JournalEntry> rows = std::exchange(m_journalRows, {});
    m_journalWriting = true;
    m_journal.append(rows, [hub = QPointer<LiveHub>(this), rows,
                            acks](const std::optional<QSet<QString>>& fenced) {
        if (!hub)
            return;
        hub->m_journalWriting = false;
        if (!fenced) {
            logLine(QStringLiteral("live: writing %1 operation batches failed; will retry").arg(rows.size()));
            hub->m_journalRows = rows + hub->m_journalRows;
            hub->m_pendingAcks = acks + hub->m_pendingAcks;
            hub->scheduleJournalWrite(kJournalRetryMs);
            return;
        }
        if (fenced->isEmpty()) {
            hub->sendAcks(acks);
        } else {
            // Nothing of a fenced board was stored: none of its batches is acknowledged.
            QVector<PendingAck> stored;
            for (const PendingAck& ack : acks) {
                if (!fenced->contains(ack.boardId))
                    stored.append(ack);
            }
            hub->sendAcks(stored);
            for (const QString& boardId : *fenced)
                hub->fence(boardId);
        }
        if (!hub->m_journalRows.isEmpty() || !hub->m_pendingAcks.isEmpty())
            hub->scheduleJournalWrite(0);
        else
            hub->runAfterJournal();
    });
}

void LiveHub::whenJournalWritten(std::function<void()> then) {
    m_afterJournal.append(std::move(then));
    if (!m_journalWriting && m_journalRows.isEmpty() && m_pendingAcks.isEmpty())
        runAfterJournal();
}

void LiveHub::runAfterJournal() {
    // Each may drop a board and with it rows still waiting; they run once nothing waits.
    const QVector<std::function<void()>> waiting = std::exchange(m_afterJournal, {});
    for (const std::function<void()>& then : waiting)
        then();
}

void LiveHub::sendAcks(const QVector<PendingAck>& acks) {
    for (const PendingAck& ack : acks) {
        if (ack.socket && ack.socket->isOpen())
            ack.socket->sendText(ackMessage(ack.seq, ack.revision));
    }
}

StoredBoard LiveHub::snapshot(const LiveBoard& board) const {
    StoredBoard stored{board.merged.elements(), board.revision, board.merged.versionState()};
    stored.epoch = board.epoch;
    return stored;
}

void LiveHub::flush(const QString& boardId, LiveBoard& board) {
    if (board.saving)
        return;
    if (contentsDue(board))
        board.dirty = true;
    const auto settled = [hub = QPointer<LiveHub>(this), boardId](bool saved) -> LiveBoard* {
        LiveBoard* b = hub ? hub->m_boards.value(boardId) : nullptr;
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
                b->saveTimer->start(hub->m_saveDelayMs);
            return;
        }
        hub->unloadIfIdle(boardId);
    };
    if (board.dirty) {
        board.dirty = false;
        board.summaryDue = false;
        board.saving = true;
        const qint64 journalled = board.journalBytes;
        m_journal.saveBoard(boardId, snapshot(board),
                            [hub = QPointer<LiveHub>(this), settled, next, boardId,
                             journalled](const std::optional<ContentsWritten>& written, double seconds) {
                                LiveBoard* b = settled(written.has_value());
                                if (!b)
                                    return;
                                if (written && written->fenced) {
                                    hub->fence(boardId);
                                    return;
                                }
                                if (written) {
                                    hub->m_metrics.saveObserved(seconds);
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
        m_journal.saveSummary(boardId, board.merged.elementCount(), board.epoch, [settled, next](bool saved) {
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
    const auto it = m_boardOf.find(socket);
    if (it == m_boardOf.end())
        return;
    const QString boardId = it.value();
    m_boardOf.erase(it);
    m_metrics.socketClosed();
    socket->deleteLater();

    LiveBoard* board = m_boards.value(boardId);
    if (!board)
        return;
    const auto gone = std::find_if(board->peers.begin(), board->peers.end(),
                                   [socket](const Peer& p) { return p.socket == socket; });
    if (gone == board->peers.end())
        return;
    const QString name = gone->who.name;
    const auto user = m_socketsPerUser.find(gone->who.userId);
    if (user != m_socketsPerUser.end() && --user.value() <= 0)
        m_socketsPerUser.erase(user);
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
    LiveBoard* board = m_boards.value(boardId);
    if (board && idle(*board))
        board->releaseTimer->start(m_releaseDelayMs);
}

void LiveHub::unload(const QString& boardId) {
    LiveBoard* board = m_boards.value(boardId);
    if (!board || !idle(*board))
        return;
    m_boards.remove(boardId);
    discard(boardId, board);
    returnFreeMemory();
}

void LiveHub::discard(const QString& boardId, LiveBoard* board) {
    board->saveTimer->stop();
    board->saveTimer->deleteLater();
    // This may run inside the release timer's own timeout.
    board->releaseTimer->stop();
    board->releaseTimer->deleteLater();
    delete board;
    // A save from a copy older than the board's revision now gets 412 with the board as it is.
    m_histories.forget(boardId);
    m_metrics.setLiveBoards(int(m_boards.size()));
    if (m_leases)
        m_leases->release(boardId);
}

bool LiveHub::holdBoard(const QString& boardId) {
    LiveBoard* board = m_boards.value(boardId);
    if (!board) {
        // Its read went to the writer's thread ahead of the save and would miss it: read it again.
        if (m_loading.contains(boardId))
            m_staleLoads.insert(boardId);
        return false;
    }
    ++board->holds;
    for (const Peer& peer : qAsConst(board->peers))
        peer.socket->hold();
    return true;
}

void LiveHub::releaseBoard(const QString& boardId) {
    LiveBoard* board = m_boards.value(boardId);
    if (!board || board->holds == 0)
        return;
    if (--board->holds > 0)
        return;
    for (const Peer& peer : qAsConst(board->peers))
        peer.socket->release();
    unloadIfIdle(boardId);
}

bool LiveHub::savesAsParticipant(const QString& boardId, const QString& userId) const {
    const LiveBoard* board = m_boards.value(boardId);
    return board && !userId.isEmpty() &&
           std::any_of(board->peers.cbegin(), board->peers.cend(),
                       [&userId](const Peer& p) { return p.who.userId == userId; });
}

void LiveHub::replaceBoard(const QString& boardId, const QJsonArray& elements, qint64 revision,
                           const QString& savedBy) {
    LiveBoard* board = m_boards.value(boardId);
    if (!board) {
        if (m_loading.contains(boardId))
            m_staleLoads.insert(boardId);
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
    const LiveBoard* board = m_boards.value(boardId);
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
    const LiveBoard* board = m_boards.value(boardId);
    return board ? int(board->peers.size()) : 0;
}

void LiveHub::shutdown() {
    if (m_stopped)
        return;
    m_stopped = true;
    m_journalTimer->stop();
    // What is still on its way to the journal is part of the boards written below.
    m_journal.close();
    for (auto it = m_boards.begin(); it != m_boards.end(); ++it) {
        LiveBoard* board = it.value();
        // The writer is closed; what it had not finished is written here, over this connection.
        // The journal holds every batch; what is left is a participant's save and the list entry.
        if ((board->dirty || board->saving) && !m_store.saveLive(it.key(), snapshot(*board)))
            logLine(QStringLiteral("live: board %1 not saved at shutdown").arg(it.key()));
        else if (board->summaryDue &&
                 !m_store.saveSummary(it.key(), board->merged.elementCount(), board->epoch))
            logLine(QStringLiteral("live: list entry of board %1 not saved at shutdown").arg(it.key()));
        for (const Peer& peer : qAsConst(board->peers)) {
            disconnect(peer.socket, nullptr, this, nullptr);
            peer.socket->close(1001);
            peer.socket->deleteLater();
            m_metrics.socketClosed();
        }
        delete board->saveTimer;
        delete board->releaseTimer;
        delete board;
    }
    m_boards.clear();
    for (const QVector<PendingJoin>& waiting : qAsConst(m_loading)) {
        for (const PendingJoin& pending : waiting) {
            if (pending.socket) {
                pending.socket->close(1001);
                pending.socket->deleteLater();
                m_metrics.socketClosed();
            }
        }
    }
    m_loading.clear();
    m_staleLoads.clear();
    m_boardOf.clear();
    m_socketsPerUser.clear();
    if (m_sessionTimer)
        m_sessionTimer->stop();
    m_metrics.setLiveBoards(0);
}

void LiveHub::setLeases(BoardLeases* leases) {
    m_leases = leases;
    connect(leases, &BoardLeases::letGoAsked, this, &LiveHub::handOver);
    connect(leases, &BoardLeases::leasesLost, this, [this](const QStringList& boardIds) {
        for (const QString& boardId : boardIds)
            fence(boardId);
    });
}

void LiveHub::handOver(const QString& boardId) {
    LiveBoard* board = m_boards.value(boardId);
    // A board still being read here is asked for again shortly; the asker keeps asking.
    if (!board || board->leaving || m_stopped)
        return;
    board->leaving = true;
    for (const Peer& peer : qAsConst(board->peers))
        peer.socket->hold();
    // Every batch received is stored and acknowledged before the lease goes: the next owner reads
    // the board after it.
    whenJournalWritten([this, boardId] {
        if (!m_boards.contains(boardId) || m_stopped)
            return;
        logLine(QStringLiteral("live: board %1 handed over").arg(boardId));
        m_handedOver.insert(boardId, m_clock.elapsed());
        dropBoard(boardId);
    });
    scheduleJournalWrite(0);
}

void LiveHub::fence(const QString& boardId) {
    if (!m_boards.contains(boardId))
        return;
    logLine(QStringLiteral("live: board %1 fenced: another node owns it now").arg(boardId));
    // What waits for the journal of this board would be refused by it.
    m_journalRows.erase(std::remove_if(m_journalRows.begin(), m_journalRows.end(),
                                       [&boardId](const JournalEntry& e) { return e.boardId == boardId; }),
                        m_journalRows.end());
    m_pendingAcks.erase(std::remove_if(m_pendingAcks.begin(), m_pendingAcks.end(),
                                       [&boardId](const PendingAck& a) { return a.boardId == boardId; }),
                        m_pendingAcks.end());
    dropBoard(boardId);
}

void LiveHub::dropBoard(const QString& boardId) {
    LiveBoard* board = m_boards.take(boardId);
    if (!board)
        return;
    const QVector<Peer> peers = board->peers;
    discard(boardId, board);
    // The board is gone before the sockets are closed: a close can report synchronously.
    for (const Peer& peer : peers) {
        m_boardOf.remove(peer.socket);
        disconnect(peer.socket, nullptr, this, nullptr);
        forget(peer.who.userId);
    }
    for (const Peer& peer : peers) {
        peer.socket->close(kCloseMoved, QStringLiteral("The board moved to another node."));
        peer.socket->deleteLater();
    }
    returnFreeMemory();
}

void LiveHub::placeParticipant(const QString& boardId, std::function<void(const QString& ownerNode)> done) {
    const auto handed = m_handedOver.constFind(boardId);
    if (!m_leases || m_boards.contains(boardId) || m_loading.contains(boardId) ||
        handed == m_handedOver.constEnd() || m_clock.elapsed() - handed.value() > kPassOnMs) {
        done(QString());
        return;
    }
    m_leases->claim(boardId, [hub = QPointer<LiveHub>(this), boardId, done](const BoardLeases::Claim& claim) {
        if (!hub)
            return;
        using Outcome = BoardLeases::Claim::Outcome;
        if (claim.outcome == Outcome::Granted) {
            // Nobody holds it now: it is served here again, under a lease of the participant's own.
            hub->m_leases->release(boardId);
            hub->m_handedOver.remove(boardId);
            done(QString());
            return;
        }
        const bool elsewhere = claim.outcome == Outcome::HeldElsewhere && !claim.ownerNode.isEmpty() &&
                               claim.ownerNode != hub->m_leases->nodeAddress();
        done(elsewhere ? claim.ownerNode : QString());
    });
}

void LiveHub::placeWrite(const QString& boardId, std::function<void(const WritePlace&)> done) {
    if (!m_leases) {
        done(WritePlace{});
        return;
    }
    if (const LiveBoard* board = m_boards.value(boardId); board && !board->leaving) {
        done(WritePlace{true, board->epoch, false, QString()});
        return;
    }
    m_leases->claim(boardId, [hub = QPointer<LiveHub>(this), done](const BoardLeases::Claim& claim) {
        if (!hub)
            return;
        using Outcome = BoardLeases::Claim::Outcome;
        switch (claim.outcome) {
        case Outcome::Granted:
            done(WritePlace{true, claim.epoch, true, QString()});
            return;
        case Outcome::Missing:
            // Reading it answers 404.
            done(WritePlace{});
            return;
        case Outcome::HeldElsewhere:
            if (claim.ownerNode != hub->m_leases->nodeAddress()) {
                done(WritePlace{false, 0, false, claim.ownerNode});
                return;
            }
            break;
        case Outcome::Failed:
            break;
        }
        done(WritePlace{false, 0, false, QString()});
    });
}

void LiveHub::writeDone(const QString& boardId) {
    if (m_leases)
        m_leases->release(boardId);
}
