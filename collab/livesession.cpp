#include "collab/boardsession.h"

#include "model/element.h"
#include "net/session.h"
#include "net/wsclient.h"
#include "sync/admission.h"
#include "sync/livemessages.h"
#include "sync/threeway.h"
#include "sync/versionrule.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTimer>
#include <QUrl>
#include <utility>

namespace {

// A dropped connection is tried again at once when the service answers its health check; one
// that keeps dropping right after it opened waits longer each time.
constexpr int kFirstReconnectMs = 250;
constexpr int kLongestReconnectMs = 30000;
// Connections that stayed up this long, or had a batch acknowledged, were working.
constexpr qint64 kSteadyConnectionMs = 10000;
// The service closes a live connection with this status when the board moved to another server
// ("Service Restart"): coming back at once finds it there.
constexpr int kCloseBoardMoved = 1012;
constexpr qint64 kCursorSpacingMs = 54;
// Well below the 4 MiB the service takes in one live message by default.
constexpr qsizetype kMaxOpsMessageBytes = 1024 * 1024;
constexpr qint64 kLaserSpacingMs = 44;

QString idOf(const QJsonValue& el) {
    return el.toObject().value(QLatin1String("id")).toString();
}

// The first position of every id in a list that a batch of operations edits, so that a large
// batch does not scan the board once per operation. Positions the shown board's own index gave
// before the batch are taken when the list still holds the id there and nothing was removed since;
// anything else is answered from a table of the whole list, built when first needed. A removal
// shifts positions, so it makes the table rebuild on the next lookup.
class IdIndex {
public:
    IdIndex(const QJsonArray& list, QHash<QString, int> shownAt)
        : elements(list), hints(std::move(shownAt)) {}

    int find(const QString& id) {
        if (!shifted) {
            const int hint = hints.value(id, -1);
            if (hint >= 0 && hint < elements.size() && idOf(elements.at(hint)) == id)
                return hint;
        }
        if (stale) {
            first.clear();
            for (int i = int(elements.size()) - 1; i >= 0; --i)
                first.insert(idOf(elements.at(i)), i);
            stale = false;
        }
        return first.value(id, -1);
    }
    // After elements[at] was set to an element carrying `id`, or appended when `at` is the end.
    void placed(int at, const QString& opId, const QString& id) {
        if (stale)
            return;
        if (id != opId)
            stale = true;
        else if (!first.contains(id))
            first.insert(id, at);
    }
    void removed() {
        stale = true;
        shifted = true;
    }

private:
    const QJsonArray& elements;
    QHash<QString, int> hints;
    QHash<QString, int> first;
    bool stale = true;
    bool shifted = false;
};

} // namespace

BoardSession::BoardSession(QObject* parent) : QObject(parent), clientId(uid()) {
    saveRetryTimer = new QTimer(this);
    saveRetryTimer->setSingleShot(true);
    connect(saveRetryTimer, &QTimer::timeout, this, [this] { retryUnsavedSaves(); });
}

BoardSession::~BoardSession() = default;

void BoardSession::connectTo(const QString& id, const QJsonArray& elements) {
    elemVersions.clear();
    tombstones.clear();
    syncedJson.clear();
    syncedElements.clear();
    peerCursors.clear();
    opSeq = 0;
    peerCount = 1;
    peerNames.clear();
    outbox.clear();
    committed.clear();
    for (const QJsonValue& v : elements) {
        const QJsonObject el = v.toObject();
        const QString elId = el.value(QLatin1String("id")).toString();
        syncedJson.insert(elId, compactText(el));
        syncedElements.insert(elId, el);
        committed.insert(elId, el);
        elemVersions.insert(elId, qMakePair(qint64(0), clientId));
    }
    orderRange = orderRangeOf(elements);
    emit cursorsChanged();

    if (!ws) {
        ws = new WsClient(this);
        connect(ws, &WsClient::textMessage, this, [this](const QString& text) { onWsText(text); });
        connect(ws, &WsClient::connected, this, [this] { onLiveConnected(); });
        connect(ws, &WsClient::disconnected, this, [this] { onLiveDown(); });
    }
    liveBoardId = id;
    wasLive = false;
    resyncing = false;
    ++resyncGeneration;
    resyncAfterSave = false;
    liveReconnecting = false;
    liveDrops = 0;
    openLive();
    emit presenceChanged();
}

void BoardSession::openLive() {
    QString url = Session::apiBase();
    url.replace(QLatin1String("https://"), QLatin1String("wss://"));
    url.replace(QLatin1String("http://"), QLatin1String("ws://"));
    url += QStringLiteral("/api/boards/ws/") + liveBoardId;
    const QByteArray auth = Session::token.isEmpty() ? QByteArray() : "Bearer " + Session::token.toUtf8();
    ws->open(QUrl(url), auth);
}

bool BoardSession::liveOpen() const {
    return ws && ws->isOpen() && !resyncing;
}

bool BoardSession::liveSuspended() const {
    return wasLive && !boardId.isEmpty() && boardId == liveBoardId && !liveOpen();
}

void BoardSession::endSession() {
    saveRetryTimer->stop();
    liveBoardId.clear();
    liveReconnecting = false;
    if (ws)
        ws->close();
}

void BoardSession::serviceAnswers() {
    if (liveReconnecting && !boardId.isEmpty() && boardId == liveBoardId && ws && !ws->isOpen())
        openLive();
    if (!unsavedBoards.isEmpty()) {
        saveRetryDelayMs = 0;
        saveRetryTimer->start(0);
    }
}

void BoardSession::onLiveConnected() {
    liveReconnecting = false;
    liveOpenedAtMs = QDateTime::currentMSecsSinceEpoch();
    emit presenceChanged();
    resyncLive();
}

void BoardSession::recommit(const QJsonArray& shown) {
    committed.clear();
    for (const QJsonValue& v : shown)
        committed.insert(v.toObject().value(QLatin1String("id")).toString(), v.toObject());
}

// Reads the live copy and merges it with the board shown: what others changed while this client was
// away (or between loading the board and joining) comes in, and what the user changed meanwhile
// goes out as operations, ordered after every version the service has seen.
void BoardSession::resyncLive() {
    const QString id = liveBoardId;
    const quint64 generation = ++resyncGeneration;
    resyncing = true;
    resyncTouched.clear();
    // The live copy read now might predate that save, and would then undo it here.
    if (savesInFlight.contains(id)) {
        resyncAfterSave = true;
        return;
    }
    bool ok = false;
    const QJsonObject reply = api.getBoard(id, &ok);
    // The wait let the world move: another board may be open, or the connection gone and back.
    if (generation != resyncGeneration)
        return;
    resyncing = false;
    if (boardId != id || liveBoardId != id || !ws->isOpen())
        return;
    if (!ok) {
        ws->close();
        onLiveDown();
        return;
    }
    opSeq = qMax(opSeq, truncatedInt64(reply.value(QLatin1String("live_seq"))));
    QHash<QString, QPair<qint64, QString>> liveVersions;
    for (const QJsonValue& row : reply.value(QLatin1String("live_versions")).toArray()) {
        const QJsonArray entry = row.toArray();
        liveVersions.insert(entry.at(0).toString(),
                            qMakePair(truncatedInt64(entry.at(1)), entry.at(2).toString()));
    }

    // An unconfirmed change may already be stored and then undone here: equal to the base again, it
    // would look untouched. Such elements keep this side's state, measured against the live copy.
    const QJsonArray live = reply.value(QLatin1String("elements")).toArray();
    QSet<QString> keepLocal = resyncTouched;
    for (auto it = unconfirmed.constBegin(); it != unconfirmed.constEnd(); ++it)
        keepLocal.insert(it.key());
    writeSyncedTexts();
    ThreeWayResult merged = mergeThreeWay(syncedJson, currentElements(), live, keepLocal);
    if (!unconfirmed.isEmpty()) {
        QHash<QString, QString> liveText;
        for (const QJsonValue& v : live) {
            const QString elId = idOf(v);
            if (unconfirmed.contains(elId) && !liveText.contains(elId))
                liveText.insert(elId, compactText(v.toObject()));
        }
        for (auto it = unconfirmed.constBegin(); it != unconfirmed.constEnd(); ++it) {
            if (resyncTouched.contains(it.key()))
                continue;
            const auto text = liveText.constFind(it.key());
            if (text == liveText.constEnd())
                merged.synced.remove(it.key());
            else
                merged.synced.insert(it.key(), text.value());
        }
    }
    syncedJson = merged.synced;
    syncedElements.clear();
    for (const QString& elId : merged.fromRemote) {
        elemVersions.insert(elId, liveVersions.value(elId, qMakePair(qint64(0), QString())));
        tombstones.remove(elId);
    }
    if (merged.changed) {
        QJsonArray shown = merged.elements;
        sortByOrder(shown);
        emit elementsSynced(shown);
        recommit(shown);
        orderRange = orderRangeOf(shown);
    }
    boardRevision = truncatedInt64(reply.value(QLatin1String("revision")), -1);
    wasLive = true;
    emit presenceChanged();
    // The live copy now holds whatever a kept whole-board save would carry, once the
    // operations below are stored; only its title may still need the save.
    const bool hadChanges = !unconfirmed.isEmpty() || unsavedBoards.contains(id);
    if (unsavedBoards.contains(id))
        persistRaw();
    pushLocal();
    if (hadChanges)
        showSaveOutcome();
}

void BoardSession::resumeResync() {
    if (!resyncAfterSave || savesInFlight.contains(liveBoardId) || !ws || !ws->isOpen())
        return;
    resyncAfterSave = false;
    resyncLive();
}

// Unacknowledged operations may not have been stored: whatever sends the board next must see their
// elements as changed here again. The newest batch is undone first, so each element ends at what
// the service was known to hold before the oldest of them.
void BoardSession::unsendOutbox() {
    for (int k = int(outbox.size()) - 1; k >= 0; --k) {
        const OutboxBatch& batch = outbox.at(k);
        for (auto it = batch.prior.constBegin(); it != batch.prior.constEnd(); ++it) {
            if (it.value().isNull())
                syncedJson.remove(it.key());
            else
                syncedJson.insert(it.key(), it.value());
            syncedElements.remove(it.key());
        }
    }
    outbox.clear();
}

void BoardSession::onLiveDown() {
    unsendOutbox();
    resyncing = false;
    resyncAfterSave = false;
    ++resyncGeneration;
    peerCount = 1;
    peerNames.clear();
    peerCursors.clear();
    emit cursorsChanged();
    // A refused upgrade (the token or the board is gone) does not heal by retrying; a service that
    // cannot serve now (503) does.
    const int status = ws->handshakeStatus();
    const bool refused = status >= 400 && status < 500;
    liveReconnecting = !refused && !boardId.isEmpty() && boardId == liveBoardId;
    if (liveReconnecting)
        scheduleReconnect(ws->closeStatus() == kCloseBoardMoved);
    if (status >= 500)
        emit serviceTrouble(status);
    emit presenceChanged();
}

void BoardSession::scheduleReconnect(bool boardMoved) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (liveOpenedAtMs > 0 && now - liveOpenedAtMs >= kSteadyConnectionMs)
        liveDrops = 0;
    liveOpenedAtMs = 0;
    ++liveDrops;
    // The board went to another server, which is ready for us now; a board that keeps moving is
    // followed at the usual pace.
    if (boardMoved && liveDrops == 1) {
        emit reconnectDue(0);
        return;
    }
    emit reconnectDue(
        int(qMin<qint64>(qint64(kFirstReconnectMs) << qMin(liveDrops - 1, 16), kLongestReconnectMs)));
}

void BoardSession::sendLive(const QJsonObject& msg) {
    ws->sendUtf8(QJsonDocument(msg).toJson(QJsonDocument::Compact));
}

void BoardSession::pushLocal() {
    if (!liveOpen())
        return;
    QList<OutgoingOp> ops;
    OutboxBatch batch;
    // What the session has recorded, not the shown list: an edit still in progress (or a list
    // changed without a word) goes out once it is recorded, and only then.
    QSet<QString> seen;
    for (auto entry = committed.constBegin(); entry != committed.constEnd(); ++entry) {
        const QJsonObject& el = entry.value();
        const QString& id = entry.key();
        seen.insert(id);
        const auto known = syncedElements.constFind(id);
        if (known != syncedElements.constEnd() && known.value() == el)
            continue;
        const QByteArray utf8 = QJsonDocument(el).toJson(QJsonDocument::Compact);
        const QString text = QString::fromUtf8(utf8);
        const bool wasKnown = syncedJson.contains(id);
        const QString prior = wasKnown ? syncedText(id) : QString();
        if (wasKnown && prior == text) {
            syncedJson.insert(id, text);
            syncedElements.insert(id, el);
            continue;
        }
        batch.prior.insert(id, prior);
        batch.stamps.insert(id, unconfirmed.value(id));
        ops.append(updateOp(id, utf8));
        syncedJson.insert(id, text);
        syncedElements.insert(id, el);
    }
    const QStringList synced = syncedJson.keys();
    for (const QString& id : synced) {
        if (seen.contains(id))
            continue;
        batch.prior.insert(id, syncedText(id));
        batch.stamps.insert(id, unconfirmed.value(id));
        ops.append(deleteOp(id));
        syncedJson.remove(id);
        syncedElements.remove(id);
    }
    // Every other change of this user is in the live copy just merged.
    QHash<QString, quint64> settled;
    for (auto it = unconfirmed.constBegin(); it != unconfirmed.constEnd(); ++it) {
        if (!batch.stamps.contains(it.key()))
            settled.insert(it.key(), it.value());
    }
    confirm(settled);
    if (!ops.isEmpty())
        sendOps(ops, std::move(batch));
}

BoardSession::OutgoingOp BoardSession::updateOp(const QString& id, const QByteArray& elementText) {
    ++opSeq;
    elemVersions.insert(id, qMakePair(opSeq, clientId));
    tombstones.remove(id);
    return OutgoingOp{id, upsertOpUtf8(id, elementText, opSeq, clientId)};
}

BoardSession::OutgoingOp BoardSession::deleteOp(const QString& id) {
    ++opSeq;
    tombstones.insert(id, qMakePair(opSeq, clientId));
    elemVersions.remove(id);
    return OutgoingOp{id, deleteOpUtf8(id, opSeq, clientId)};
}

QString BoardSession::syncedText(const QString& id) const {
    const QString text = syncedJson.value(id);
    if (!text.isNull())
        return text;
    const auto element = syncedElements.constFind(id);
    return element == syncedElements.constEnd() ? QString() : compactText(element.value());
}

void BoardSession::writeSyncedTexts() {
    for (auto it = syncedJson.begin(); it != syncedJson.end(); ++it) {
        if (it.value().isNull())
            it.value() = compactText(syncedElements.value(it.key()));
    }
}

void BoardSession::pushChanges(const QList<QString>& ids) {
    if (!liveOpen())
        return;
    QList<OutgoingOp> ops;
    OutboxBatch batch;
    for (const QString& id : ids) {
        const QString prior = syncedJson.contains(id) ? syncedText(id) : QString();
        const auto now = committed.constFind(id);
        if (now == committed.constEnd()) {
            if (prior.isNull())
                continue;
            ops.append(deleteOp(id));
            syncedJson.remove(id);
        } else {
            const QByteArray utf8 = QJsonDocument(now.value()).toJson(QJsonDocument::Compact);
            const QString text = QString::fromUtf8(utf8);
            if (text == prior)
                continue;
            ops.append(updateOp(id, utf8));
            syncedJson.insert(id, text);
        }
        syncedElements.remove(id);
        batch.prior.insert(id, prior);
        batch.stamps.insert(id, unconfirmed.value(id));
    }
    if (!ops.isEmpty())
        sendOps(ops, std::move(batch));
    else
        confirm(batch.stamps);
}

void BoardSession::sendOps(const QList<OutgoingOp>& ops, OutboxBatch batch) {
    // A batch goes out as messages of at most kMaxOpsMessageBytes (or one operation each, when
    // larger), in order and each acknowledged on its own: the service closes the connection over
    // a message above its limit, and the same batch would be refused again after every rejoin.
    QByteArray texts;
    OutboxBatch part;
    const auto sendPart = [&] {
        part.seq = ++sendSeq;
        const QByteArray message = opsMessageUtf8(part.seq, texts);
        outbox.append(std::exchange(part, OutboxBatch()));
        texts.clear();
        ws->sendUtf8(message);
    };
    for (const OutgoingOp& op : ops) {
        if (!texts.isEmpty() && texts.size() + op.text.size() + 1 > kMaxOpsMessageBytes)
            sendPart();
        if (!texts.isEmpty())
            texts += ',';
        texts += op.text;
        const QString& id = op.id;
        const auto prior = batch.prior.constFind(id);
        if (prior != batch.prior.constEnd())
            part.prior.insert(id, prior.value());
        const auto stamp = batch.stamps.constFind(id);
        if (stamp != batch.stamps.constEnd())
            part.stamps.insert(id, stamp.value());
    }
    if (!texts.isEmpty())
        sendPart();
}

void BoardSession::onAck(const QJsonObject& msg) {
    const qint64 seq = truncatedInt64(msg.value(LiveKey::seq), -1);
    bool any = false;
    while (!outbox.isEmpty() && outbox.first().seq <= seq) {
        confirm(outbox.first().stamps);
        outbox.removeFirst();
        any = true;
    }
    if (!any)
        return;
    liveDrops = 0;
    if (msg.contains(LiveKey::revision))
        boardRevision = truncatedInt64(msg.value(LiveKey::revision), boardRevision);
    emit boardCounted(boardId, boardTitle.isEmpty() ? QStringLiteral("Untitled board") : boardTitle,
                      int(currentElements().size()));
    showSaveOutcome();
}

void BoardSession::onWsText(const QString& text) {
    const QJsonObject msg = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString type = msg.value(LiveKey::type).toString();
    if (type == LiveType::ops) {
        applyOps(msg.value(LiveKey::ops).toArray());
    } else if (type == LiveType::ack) {
        onAck(msg);
    } else if (type == LiveType::presence) {
        if (msg.contains(LiveKey::count))
            peerCount = msg.value(LiveKey::count).toInt(0);
        if (msg.value(LiveKey::event).toString() == QLatin1String("leave")) {
            const QString name = msg.value(LiveKey::name).toString();
            peerCursors.remove(name);
            peerNames.removeOne(name);
        }
        emit cursorsChanged();
        emit presenceChanged();
    } else if (type == LiveType::cursor) {
        const QString name = msg.value(LiveKey::name).toString();
        if (name.isEmpty())
            return;
        notePeerName(name);
        peerCursors.insert(name,
                           QPointF(msg.value(LiveKey::x).toDouble(0), msg.value(LiveKey::y).toDouble(0)));
        emit cursorsChanged();
    } else if (type == LiveType::laser) {
        const QString name = msg.value(LiveKey::name).toString();
        notePeerName(name);
        if (!name.isEmpty())
            emit laserMoved(name, msg.value(LiveKey::x).toDouble(0), msg.value(LiveKey::y).toDouble(0));
    } else if (type == LiveType::timer) {
        timerApply(msg);
    } else if (type == LiveType::restored) {
        const QString name = msg.value(LiveKey::name).toString();
        const int number = restoredNumber(msg);
        if (!name.isEmpty() && number > 0)
            emit statusChanged(QStringLiteral("%1 restored version %2").arg(name).arg(number));
    }
}

void BoardSession::applyOps(const QJsonArray& ops) {
    // Where the shown board holds each id named, asked while it still holds its list.
    QHash<QString, int> shownAt;
    shownAt.reserve(ops.size());
    for (const QJsonValue& entry : ops) {
        const QString id = entry.toObject().value(LiveKey::id).toString();
        if (!id.isEmpty() && !shownAt.contains(id))
            shownAt.insert(id, indexOf(id));
    }
    // Taken out rather than copied, so that editing it does not copy the whole board; nothing
    // reads the shown list until it is given back below.
    QJsonArray working = takeElements();
    IdIndex index(working, std::move(shownAt));
    bool changed = false;
    // Replacements in place are shown by renewing just their elements; additions, removals and
    // moves by naming what changed.
    bool reshaped = false;
    QList<int> replacedAt;
    QSet<QString> changedIds;
    for (const QJsonValue& entry : ops) {
        // The service relays only operations it took, so none is refused here (opAcceptable), and
        // every entry, even a skipped one, raises the counter.
        const LiveOp op = readOp(entry.toObject());
        const qint64 v = op.v;
        if (v > opSeq)
            opSeq = v;
        const QString& a = op.a;
        const QString& id = op.id;
        ElementVersion stored;
        bool known = true;
        if (const auto live = elemVersions.constFind(id); live != elemVersions.constEnd())
            stored = ElementVersion{live->first, live->second};
        else if (const auto gone = tombstones.constFind(id); gone != tombstones.constEnd())
            stored = ElementVersion{gone->first, gone->second};
        else
            known = false;
        const OpAdmission admission = admitOp(op, known ? &stored : nullptr, AbsentDelete::Tombstone);
        if (admission.effect == OpAdmission::Effect::Upsert) {
            const QJsonObject& el = op.el;
            const int at = index.find(id);
            if (at >= 0) {
                working.replace(at, el);
                index.placed(at, id, idOf(el));
                replacedAt.append(at);
            } else {
                working.append(el);
                index.placed(int(working.size()) - 1, id, idOf(el));
                reshaped = true;
            }
            changedIds.insert(id);
            elemVersions.insert(id, qMakePair(v, a));
            tombstones.remove(id);
            syncedJson.insert(id, QString());
            syncedElements.insert(id, el);
            committed.insert(id, el);
            orderRange.include(el);
            changed = true;
        } else if (admission.effect == OpAdmission::Effect::Delete) {
            const int at = index.find(id);
            if (at >= 0) {
                working.removeAt(at);
                index.removed();
                changedIds.remove(id);
                changed = true;
                reshaped = true;
            }
            if (admission.records(at >= 0))
                tombstones.insert(id, qMakePair(v, a));
            elemVersions.remove(id);
            syncedJson.remove(id);
            syncedElements.remove(id);
            committed.remove(id);
        } else {
            continue;
        }
        if (resyncing)
            resyncTouched.insert(id);
    }
    if (changed && (sortByOrder(working) || reshaped))
        emit elementsSyncedWith(working, changedIds);
    else if (changed)
        emit elementsSyncedAt(working, replacedAt);
    else
        emit elementsReturned(working);
}

void BoardSession::sendCursor(const QPointF& p) {
    if (!ws || !ws->isOpen())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - lastCursorMs <= kCursorSpacingMs)
        return;
    lastCursorMs = now;
    sendLive(pointerMessage(LiveType::cursor, p.x(), p.y()));
}

void BoardSession::sendLaser(const QPointF& p) {
    if (!ws || !ws->isOpen())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - lastLaserMs <= kLaserSpacingMs)
        return;
    lastLaserMs = now;
    sendLive(pointerMessage(LiveType::laser, p.x(), p.y()));
}

void BoardSession::notePeerName(const QString& name) {
    if (name.isEmpty() || peerNames.contains(name))
        return;
    peerNames.append(name);
    emit presenceChanged();
}
