/*
 * Tracks how each element's content changed over a board's revisions, as hashes, and uses that to
 * merge a save made from an older copy. Changes come in through record() and recordBoard();
 * advance() then moves the window of known revisions and trims it to the budget, for which `bytes`
 * must follow every insertion and removal. mergeSave() reads the history at the saver's base,
 * which has to be a known revision. BoardHistories holds one history per board and evicts the
 * least recently used.
 */
#include "sync/boardhistory.h"

#include "model/order.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>

namespace {

// A value that is no object, or has no string id, gives an empty id, which callers treat as
// unnamed.
QString idOf(const QJsonValue& el) {
    return el.toObject().value(QLatin1String("id")).toString();
}

// Roughly what one element's record costs besides its changes: the hash table's node, the id's
// and the list's allocations.
qint64 entryBytes(const QString& id) {
    return 128 + qint64(id.size()) * qint64(sizeof(QChar));
}
constexpr qint64 kChangeBytes = 2 * sizeof(qint64);

} // namespace

BoardHistory::BoardHistory(qint64 revision, const QJsonArray& elements, qint64 keepRevisions,
                           qint64 budgetBytes)
    : current(revision), floor(revision), keep(keepRevisions), budget(budgetBytes) {
    start(elements);
}

void BoardHistory::start(const QJsonArray& elements) {
    for (const QJsonValue& el : elements) {
        const QString id = idOf(el);
        // Only the first element of a repeated id counts, as in recordBoard() and mergeSave().
        if (id.isEmpty() || changes.contains(id))
            continue;
        changes.insert(id, {Change{current, contentHash(el)}});
        bytes += entryBytes(id) + kChangeBytes;
        // Stopped early: a large board is not hashed whole only to be forgotten.
        if (bytes > budget / 2) {
            forgetAll();
            return;
        }
    }
}

quint64 BoardHistory::contentHash(const QJsonValue& element) {
    // Object keys are serialised sorted, so equal content gives equal text.
    const quint64 h = qHash(QJsonDocument(element.toObject()).toJson(QJsonDocument::Compact), 0x5eed);
    // In the change lists 0 means that the element does not exist, so a real hash of 0 becomes 1.
    return h == 0 ? 1 : h;
}

void BoardHistory::prune(QVector<Change>& list) {
    int drop = 0;
    // With a floor of 5 and changes at 2, 4 and 7, only the one at 2 goes: the one at 4 still
    // tells the content at 5 and 6.
    while (drop + 1 < list.size() && list.at(drop + 1).rev <= floor)
        ++drop;
    if (drop > 0) {
        list.remove(0, drop);
        bytes -= drop * kChangeBytes;
    }
}

void BoardHistory::record(qint64 rev, const QString& id, const QJsonValue& element) {
    if (bare)
        return;
    const quint64 hash = element.isUndefined() ? 0 : contentHash(element);
    auto it = changes.find(id);
    if (it == changes.end()) {
        it = changes.insert(id, {});
        bytes += entryBytes(id);
    }
    QVector<Change>& list = *it;
    // Unchanged content needs no entry, because hashAt() falls back to the last change before the
    // revision asked for.
    if (!list.isEmpty() && list.last().hash == hash)
        return;
    // Several changes within one revision fold into the last: an element changed and then deleted
    // keeps only the hash 0.
    if (!list.isEmpty() && list.last().rev == rev) {
        list.last().hash = hash;
    } else {
        list.append(Change{rev, hash});
        bytes += kChangeBytes;
    }
    prune(list);
}

void BoardHistory::advance(qint64 rev) {
    current = std::max(current, rev);
    // With `keep` at 5000 and `current` at 12000 the floor is 7000, or higher if the budget raised
    // it. It must not fall, since the changes pruned below it are gone.
    floor = bare ? current : std::max(floor, current - keep);
    fitBudget();
}

void BoardHistory::fitBudget() {
    if (bare || bytes <= budget)
        return;
    // Freeing half of the budget at once leaves room for many changes before the next pass.
    while (bytes > budget / 2 && floor < current) {
        floor = current - (current - floor) / 2;
        for (auto it = changes.begin(); it != changes.end();) {
            prune(*it);
            // Deleted before every revision still known: as good as never there.
            if (it->size() == 1 && it->first().hash == 0 && it->first().rev <= floor) {
                bytes -= entryBytes(it.key()) + kChangeBytes;
                it = changes.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The window is down to the newest revision and the content hashes still take too much.
    if (bytes > budget / 2)
        forgetAll();
}

void BoardHistory::forgetAll() {
    changes = {};
    bytes = 0;
    // From here record() does nothing until recordBoard() brings a whole board.
    bare = true;
    floor = current;
}

void BoardHistory::recordBoard(qint64 rev, const QJsonArray& elements) {
    if (bare) {
        // The whole board is known again from here.
        current = std::max(current, rev);
        floor = current;
        bare = false;
        // Uses `current` as the revision of its entries, so that is set above. It turns the
        // history bare again if the board is still too large.
        start(elements);
        return;
    }
    QSet<QString> present;
    for (const QJsonValue& el : elements) {
        const QString id = idOf(el);
        if (id.isEmpty() || present.contains(id))
            continue;
        present.insert(id);
        record(rev, id, el);
    }
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        // What the new board lacks was deleted at `rev`; a last hash of 0 means that the deletion
        // is already recorded.
        if (!present.contains(it.key()) && !it->isEmpty() && it->last().hash != 0) {
            it->append(Change{rev, 0});
            bytes += kChangeBytes;
            prune(*it);
        }
    }
    advance(rev);
}

quint64 BoardHistory::hashAt(const QString& id, qint64 rev) const {
    const auto it = changes.constFind(id);
    if (it == changes.constEnd())
        return 0;
    // Searched from the newest change back: with changes at 3 and 8, revision 5 gives the content
    // of 3, and revision 2 gives 0.
    for (int i = int(it->size()) - 1; i >= 0; --i) {
        if (it->at(i).rev <= rev)
            return it->at(i).hash;
    }
    return 0;
}

QVector<QString> BoardHistory::idsAt(qint64 rev) const {
    QVector<QString> ids;
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        if (hashAt(it.key(), rev) != 0)
            ids.append(it.key());
    }
    return ids;
}

// Say the base held A1 and B1, the board now holds A2, B1 and C1, and the save holds A1 and B2. A1
// matches its base hash, so only B2 is taken. C1 was not in the base, so its absence is no
// deletion. The result is A2, B2 and C1.
QJsonArray mergeSave(const QJsonArray& now, const QJsonArray& saved, const BoardHistory& history,
                     qint64 base) {
    // What the saver changed since `base`: a new content, or undefined for a deletion.
    QHash<QString, QJsonValue> taken;
    QSet<QString> inSaved;
    QVector<QString> savedOrder;
    QJsonArray savedUnnamed;
    for (const QJsonValue& el : saved) {
        const QString id = idOf(el);
        if (id.isEmpty()) {
            savedUnnamed.append(el);
            continue;
        }
        if (inSaved.contains(id))
            continue;
        inSaved.insert(id);
        savedOrder.append(id);
        if (BoardHistory::contentHash(el) != history.hashAt(id, base))
            taken.insert(id, el);
    }
    for (const QString& id : history.idsAt(base)) {
        if (!inSaved.contains(id))
            taken.insert(id, QJsonValue(QJsonValue::Undefined));
    }

    QJsonArray out;
    QSet<QString> placed;
    QJsonArray nowUnnamed;
    for (const QJsonValue& el : now) {
        const QString id = idOf(el);
        if (id.isEmpty())
            nowUnnamed.append(el);
        const auto it = taken.constFind(id);
        if (id.isEmpty() || it == taken.constEnd()) {
            out.append(el);
            continue;
        }
        // The saver's version takes the place of the first element of its id.
        if (!placed.contains(id) && !it->isUndefined())
            out.append(*it);
        // Marked for deletions as well; further elements of a taken id are then dropped.
        placed.insert(id);
    }
    // These are missing from the board now: created by the saver, or changed by the saver and
    // deleted by someone else, in which case they return. `taken` has no order of its own, so the
    // save's order is followed.
    for (const QString& id : savedOrder) {
        const auto it = taken.constFind(id);
        if (it != taken.constEnd() && !it->isUndefined() && !placed.contains(id))
            out.append(*it);
    }
    // Elements without an id cannot be told apart; the saver's are added unless already there.
    for (const QJsonValue& el : savedUnnamed) {
        // Compared by whole content. An unnamed element that the saver removed stays, as nothing
        // tells that it was removed.
        if (!nowUnnamed.contains(el))
            out.append(el);
    }
    if (!isOrderSorted(out))
        sortByOrder(out);
    return out;
}

BoardHistory* BoardHistories::at(const QString& boardId, qint64 revision) {
    const auto it = boards.find(boardId);
    // A history at another revision does not describe the board asked about; sync() replaces it.
    if (it == boards.end() || it->history.revision() != revision)
        return nullptr;
    it->used = ++clock;
    return &it->history;
}

// The reference points into the hash table, so use it before the next sync() or forget(), which
// may move or remove the entry.
BoardHistory& BoardHistories::sync(const QString& boardId, qint64 revision, const QJsonArray& elements) {
    if (BoardHistory* known = at(boardId, revision))
        return *known;
    // Room is needed only for a new id, since inserting a known one replaces its entry.
    if (!boards.contains(boardId) && boards.size() >= maxBoards) {
        const auto oldest = std::min_element(boards.begin(), boards.end(),
                                             [](const Entry& a, const Entry& b) { return a.used < b.used; });
        boards.erase(oldest);
    }
    const auto it =
        boards.insert(boardId, Entry{BoardHistory(revision, elements, keepRevisions, budgetBytes), ++clock});
    return it->history;
}
