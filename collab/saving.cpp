#include "collab/boardsession.h"

#include "sync/livemessages.h"
#include "sync/threeway.h"
#include "sync/versionrule.h"

#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

constexpr int kHistoryLimit = 80;
constexpr int kFirstRetryMs = 1000;
constexpr int kLongestRetryMs = 30000;

} // namespace

void BoardSession::pushStep(QList<HistoryStep>& stack, const HistoryStep& step) {
    stack.append(step);
    if (stack.size() > kHistoryLimit)
        stack.removeFirst();
}

void BoardSession::recordEdit(QJsonArray& elements, const EditReport& report) {
    // Every reported edit is one step, even one that changed nothing (an editor confirmed as is).
    const HistoryStep step = takeLocalEdits(elements, report);
    pushStep(undoStack, step);
    redoStack.clear();
    if (!step.isEmpty())
        localChanged(step);
}

void BoardSession::recordRestore(const QJsonArray& before, const QJsonArray& elements, qint64 liveSeq) {
    // The restore reached the live board as operations that may still be on their way here;
    // this user's next operations must come after them, or they would lose.
    opSeq = std::max(opSeq, liveSeq);
    const HistoryStep step = diffElements(before, elements);
    for (const ElementChange& change : step) {
        if (change.after.isEmpty())
            committed.remove(change.id);
        else
            committed.insert(change.id, change.after);
    }
    orderRange = orderRangeOf(elements);
    pushStep(undoStack, step);
    redoStack.clear();
    if (!step.isEmpty())
        localChanged(step);
}

void BoardSession::announceRestore(int versionNumber) {
    if (liveOpen())
        sendLive(restoredMessage(versionNumber));
}

HistoryStep BoardSession::takeLocalEdits(QJsonArray& elements, const EditReport& report) {
    QSet<QString> ids = report.ids;
    if (report.everything) {
        // Unchanged elements share their data with the recorded ones, so this compares pointers.
        QSet<QString> seen;
        for (const QJsonValue& v : qAsConst(elements)) {
            const QJsonObject el = v.toObject();
            const QString id = el.value(QLatin1String("id")).toString();
            seen.insert(id);
            if (committed.value(id) != el)
                ids.insert(id);
        }
        for (auto it = committed.constBegin(); it != committed.constEnd(); ++it) {
            if (!seen.contains(it.key()))
                ids.insert(it.key());
        }
    }
    for (const QString& id : report.toFront)
        ids.insert(id);
    for (const QString& id : report.toBack)
        ids.insert(id);
    QHash<QString, int> at;
    at.reserve(ids.size());
    for (const QString& id : qAsConst(ids))
        at.insert(id, indexOf(id));
    giveOrderKeys(elements, at, report.toFront, report.toBack);
    return recordChanges(committed, elements, at);
}

// New elements were appended and reordered ones moved to an end of the list; their order keys
// say so, so that every copy of the board sorts them the same way.
void BoardSession::giveOrderKeys(QJsonArray& elements, const QHash<QString, int>& indexOfIds,
                                 const QStringList& toFront, const QStringList& toBack) {
    const auto setZ = [&elements](int i, double z) {
        QJsonObject el = elements.at(i).toObject();
        el.insert(QStringLiteral("z"), z);
        // The key changes neither the drawing nor the index's geometry.
        elements.replace(i, el);
    };
    QList<int> added;
    for (auto it = indexOfIds.constBegin(); it != indexOfIds.constEnd(); ++it) {
        if (it.value() >= 0 && !committed.contains(it.key()))
            added.append(it.value());
    }
    std::sort(added.begin(), added.end());
    for (int i : qAsConst(added))
        setZ(i, orderRange.top += 1);
    for (const QString& id : toFront) {
        const int i = indexOfIds.value(id, -1);
        if (i >= 0)
            setZ(i, orderRange.top += 1);
    }
    for (int k = int(toBack.size()) - 1; k >= 0; --k) {
        const int i = indexOfIds.value(toBack.at(k), -1);
        if (i >= 0)
            setZ(i, orderRange.bottom -= 1);
    }
}

void BoardSession::localChanged(const HistoryStep& step) {
    if (boardId.isEmpty())
        return;
    QList<QString> ids;
    ids.reserve(step.size());
    for (const ElementChange& change : step) {
        unconfirmed.insert(change.id, ++changeStamp);
        ids.append(change.id);
    }
    if (liveOpen()) {
        pushChanges(ids);
    } else if (!liveSuspended()) {
        // No session yet (or none to be had): the change goes out as a merging save.
        persistRaw();
        return;
    }
    scheduleJournal();
    showSaveOutcome();
}

void BoardSession::confirm(const QHash<QString, quint64>& stamps) {
    for (auto it = stamps.constBegin(); it != stamps.constEnd(); ++it) {
        const auto found = unconfirmed.constFind(it.key());
        if (found != unconfirmed.constEnd() && found.value() <= it.value())
            unconfirmed.remove(it.key());
    }
    scheduleJournal();
}

void BoardSession::resetSynced(const QJsonArray& elements) {
    syncedJson.clear();
    syncedElements.clear();
    for (const QJsonValue& v : elements) {
        const QJsonObject el = v.toObject();
        syncedJson.insert(el.value(QLatin1String("id")).toString(), compactText(el));
    }
}

// A whole-board save: the title travels only this way, and it is how changes reach a board that
// has no live session.
void BoardSession::persistRaw() {
    if (boardId.isEmpty())
        return;
    const QString title = boardTitle.isEmpty() ? QStringLiteral("Untitled board") : boardTitle;
    writeSyncedTexts();
    if (liveSuspended()) {
        // Kept like a failed save: another board opened meanwhile lets the retry save it.
        unsavedBoards.insert(boardId,
                             UnsavedBoard{boardTitle, title, currentElements(), boardRevision, syncedJson});
        scheduleJournal();
        showSaveOutcome();
        return;
    }
    emit statusChanged(QStringLiteral("Saving\u2026"));
    attemptSave(boardId, UnsavedBoard{boardTitle, title, currentElements(), boardRevision, syncedJson});
    showSaveOutcome();
}

// Both arguments are copies: the request waits in a local event loop, during which another board
// may be opened (changing `boardId`) and `unsavedBoards` may change or lose this very record.
bool BoardSession::attemptSave(QString id, UnsavedBoard state) {
    const quint64 generation = ++saveGeneration;
    savesInFlight.insert(id, generation);
    const bool live = id == liveBoardId && liveOpen();
    const QHash<QString, quint64> stamps = id == boardId ? unconfirmed : QHash<QString, quint64>();
    const QJsonArray shownBefore = state.elements;
    ApiReply reply;
    if (live) {
        reply.ok = api.saveBoard(id, state.title, state.elements, true);
    } else {
        reply = api.saveBoardOnto(id, state.title, state.elements, state.revision);
        if (reply.status == 412) {
            // The service no longer knows the revision these elements derive from: merge them
            // with its current board here, keeping this side's changes, and save the result.
            const QJsonArray current = reply.object.value(QLatin1String("elements")).toArray();
            const ThreeWayResult merged = mergeThreeWay(state.base, state.elements, current);
            state.elements = merged.elements;
            sortByOrder(state.elements);
            state.base = merged.synced;
            state.revision = truncatedInt64(reply.object.value(QLatin1String("revision")), -1);
            reply = api.saveBoardOnto(id, state.title, state.elements, state.revision);
        }
    }
    if (savesInFlight.value(id) != generation)
        return reply.ok;
    savesInFlight.remove(id);
    if (resyncAfterSave)
        QTimer::singleShot(0, this, [this] { resumeResync(); });
    if (reply.ok) {
        unsavedBoards.remove(id);
        const QJsonValue stored = reply.object.value(QLatin1String("elements"));
        const QJsonArray elements = stored.isArray() ? stored.toArray() : state.elements;
        if (id == boardId && !live) {
            boardRevision = truncatedInt64(reply.object.value(QLatin1String("revision")), -1);
            if (elements != shownBefore) {
                // The service merged others' changes in: show what it stored.
                QJsonArray shown = elements;
                sortByOrder(shown);
                emit elementsSynced(shown);
                recommit(shown);
            }
            resetSynced(elements);
            confirm(stamps);
        } else if (id == boardId) {
            confirm(stamps);
        }
        emit boardCounted(id, state.rowTitle, int(elements.size()));
    } else {
        unsavedBoards.insert(id, std::move(state));
        scheduleJournal();
    }
    return reply.ok;
}

void BoardSession::showSaveOutcome() {
    // While the service says it cannot serve, that is the news, whatever waits to be saved.
    const auto show = [this](const QString& text) {
        emit statusChanged(serviceUnavailable ? QStringLiteral("Service unavailable \u2014 retrying") : text);
    };
    if (unsavedBoards.isEmpty() && !unconfirmed.isEmpty()) {
        saveRetryTimer->stop();
        saveRetryDelayMs = 0;
        show(liveSuspended() ? QStringLiteral("Offline \u2014 changes kept")
                             : QStringLiteral("Saving\u2026"));
        return;
    }
    if (unsavedBoards.isEmpty()) {
        saveRetryTimer->stop();
        saveRetryDelayMs = 0;
        show(QStringLiteral("Saved"));
        return;
    }
    show(unsavedBoards.contains(boardId) && liveSuspended() ? QStringLiteral("Offline \u2014 changes kept")
                                                            : QStringLiteral("Save failed \u2014 retrying"));
    if (!saveRetryTimer->isActive()) {
        saveRetryDelayMs =
            saveRetryDelayMs == 0 ? kFirstRetryMs : qMin(saveRetryDelayMs * 2, kLongestRetryMs);
        saveRetryTimer->start(saveRetryDelayMs);
    }
}

void BoardSession::showServiceUnavailable(bool unavailable) {
    if (unavailable == serviceUnavailable)
        return;
    serviceUnavailable = unavailable;
    showSaveOutcome();
}

void BoardSession::retryUnsavedSaves() {
    const QStringList ids = unsavedBoards.keys();
    for (const QString& id : ids) {
        // A change made while an earlier retry waited may already have saved this board, and a
        // save still in flight carries a newer state than the one kept here. The open board waits
        // while its live session is down: it is saved once merged with what others did meanwhile.
        const auto it = unsavedBoards.constFind(id);
        if (it != unsavedBoards.constEnd() && !savesInFlight.contains(id) &&
            !(id == boardId && liveSuspended()))
            attemptSave(id, *it);
    }
    showSaveOutcome();
}

bool BoardSession::hasUnsavedChanges() const {
    return !unsavedBoards.isEmpty() || !savesInFlight.isEmpty() || !unconfirmed.isEmpty();
}

// The open board is about to be replaced: what the service has not confirmed of it is kept as a
// whole-board save (and in its journal), sent by the retry and merged there with others' work.
void BoardSession::keepUnconfirmed() {
    if (boardId.isEmpty() || unconfirmed.isEmpty())
        return;
    writeJournal();
    // Unacknowledged operations may be lost with this session; the save must carry them.
    if (ws && boardId == liveBoardId)
        unsendOutbox();
    const QString title = boardTitle.isEmpty() ? QStringLiteral("Untitled board") : boardTitle;
    writeSyncedTexts();
    unsavedBoards.insert(boardId,
                         UnsavedBoard{boardTitle, title, currentElements(), boardRevision, syncedJson});
    unconfirmed.clear();
    showSaveOutcome();
}

// Puts back this user's own change, element by element; what others changed since stays.
void BoardSession::applyHistory(bool undo) {
    QList<HistoryStep>& from = undo ? undoStack : redoStack;
    QList<HistoryStep>& to = undo ? redoStack : undoStack;
    if (from.isEmpty())
        return;
    const HistoryStep step = from.takeLast();
    QJsonArray elements = takeElements();
    const HistoryStep applied = applyHistoryStep(elements, step, undo);
    QSet<QString> changedIds;
    for (const ElementChange& change : applied) {
        if (!(undo ? change.before : change.after).isEmpty())
            changedIds.insert(change.id);
    }
    applyingHistory = true;
    emit historyApplied(elements, changedIds);
    applyingHistory = false;
    // A step whose every element was changed by someone else since is used up.
    if (applied.isEmpty() && !step.isEmpty())
        return;
    pushStep(to, applied);
    for (const ElementChange& change : applied) {
        const QJsonObject& now = undo ? change.before : change.after;
        if (now.isEmpty())
            committed.remove(change.id);
        else
            committed.insert(change.id, now);
        orderRange.include(now);
    }
    if (!applied.isEmpty())
        localChanged(applied);
}
