/*
 * Keeps boards in the database: a row with title, revision and times, a contents row with the
 * elements, a journal of operations the contents do not include yet, and kept versions.
 * readCurrent joins contents and journal into the present state, and the other reads of a board's
 * elements build on it. store and restore write the contents whole and delete the journal rows
 * they cover. Revisions tie the parts together: a journal row counts only while its revision is
 * above the board's. Writes that carry a nonzero epoch check it against the board row first.
 */
#include "server/boards.h"

#include "server/config.h"
#include "server/credentials.h"
#include "server/database.h"
#include "server/metrics.h"
#include "sync/boardmerge.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <algorithm>

namespace {

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

QString compact(const QJsonArray& elements) {
    return QString::fromUtf8(QJsonDocument(elements).toJson(QJsonDocument::Compact));
}

// Text that is not a JSON array gives an empty array, with no error reported.
QJsonArray parseElements(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).array();
}

// An empty or null column gives an empty object, which readers take as a board without operation
// versions.
QJsonObject parseObject(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QString compactObject(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A journal row's operations as SQLite stores them: compressed, since every commit writes whole
// pages and a batch of a few kilobytes would otherwise spill into overflow pages of its own.
// PostgreSQL compresses long values by itself.
QVariant journalValue(Database::Kind kind, const QString& opsText) {
    if (kind != Database::Kind::Sqlite)
        return opsText;
    // Level 1 is zlib's fastest. The result is a byte array, and that type is how journalText
    // later tells it from plain text.
    return qCompress(opsText.toUtf8(), 1);
}

// Rows written before compression, and PostgreSQL's, are text.
QString journalText(const QVariant& stored) {
    if (stored.typeId() == QMetaType::QByteArray)
        return QString::fromUtf8(qUncompress(stored.toByteArray()));
    return stored.toString();
}

} // namespace

Boards::Boards(Database& db, const ServerConfig& cfg, Metrics& metrics)
    : m_db(db), m_cfg(cfg), m_metrics(metrics) {}

// Fixed to UTC, so the text does not depend on the server's time zone. 0 gives "1970-01-01
// 00:00:00 UTC"; milliseconds are cut off.
QString Boards::formatTimestamp(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
}

// No value means the query failed, an empty vector that there are no boards. The count comes from
// the board row, so no contents are read. The id settles the order of boards updated in the same
// millisecond.
std::optional<QVector<BoardSummary>> Boards::list(const QString& orgId) {
    QSqlQuery q = m_db.query(QStringLiteral("SELECT id, title, element_count FROM boards WHERE org_id = ? "
                                            "ORDER BY updated_ms DESC, id"),
                             {orgId});
    if (!Database::run(q))
        return std::nullopt;
    QVector<BoardSummary> boards;
    while (q.next())
        boards.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toInt()});
    return boards;
}

// Both rows are made in one transaction because readCurrent joins them: a board without its
// contents row would read as NotFound.
std::optional<QString> Boards::create(const QString& orgId, const QString& title) {
    const QString id = randomHex(12);
    const qint64 now = nowMs();
    const bool made = m_db.transaction([&]() {
        return m_db.exec(QStringLiteral("INSERT INTO boards (id, org_id, title, element_count, created_ms, "
                                        "updated_ms) VALUES (?, ?, ?, 0, ?, ?)"),
                         {id, orgId, title, now, now}) &&
               m_db.exec(QStringLiteral("INSERT INTO board_contents (board_id, elements) VALUES (?, '[]')"),
                         {id});
    });
    if (!made)
        return std::nullopt;
    return id;
}

// A board of another organisation gives NotFound, just like one that does not exist, while a query
// that could not run gives Failed.
Boards::Result Boards::owned(const QString& orgId, const QString& id) {
    QSqlQuery q = m_db.query(QStringLiteral("SELECT 1 FROM boards WHERE id = ? AND org_id = ?"), {id, orgId});
    if (!Database::run(q))
        return Result::Failed;
    return q.next() ? Result::Ok : Result::NotFound;
}

// Builds the present state from the stored contents plus the journal rows that are newer. An empty
// orgId skips the ownership condition, which store, byPublishToken and loadBoard rely on. out is
// complete only when the result is Ok.
Boards::Result Boards::readCurrent(const QString& orgId, const QString& id, Current* out) {
    // The journal first: a write that stores the contents drops the journal rows they include,
    // so contents read after the journal never miss a row read before them.
    QSqlQuery rows = m_db.query(
        QStringLiteral("SELECT revision, ops FROM board_ops WHERE board_id = ? ORDER BY revision"), {id});
    if (!Database::run(rows))
        return Result::Failed;
    // Copied out and unpacked, so this query can be closed before the contents are read.
    QVector<QPair<qint64, QString>> journal;
    while (rows.next())
        journal.append({rows.value(0).toLongLong(), journalText(rows.value(1))});
    rows.finish();
    QString sql = QStringLiteral("SELECT b.title, b.revision, b.last_version_ms, c.elements, c.op_versions "
                                 "FROM boards b JOIN board_contents c ON c.board_id = b.id WHERE b.id = ?");
    QVariantList values{id};
    if (!orgId.isEmpty()) {
        sql += QStringLiteral(" AND b.org_id = ?");
        values << orgId;
    }
    QSqlQuery row = m_db.query(sql, values);
    if (!Database::run(row))
        return Result::Failed;
    if (!row.next())
        return Result::NotFound;
    out->title = row.value(0).toString();
    StoredBoard& board = out->board;
    board.revision = row.value(1).toLongLong();
    board.lastVersionMs = row.value(2).toLongLong();
    out->contentsText = row.value(3).toString();
    board.contentBytes = out->contentsText.size();
    const QString versionsText = row.value(4).toString();
    row.finish();
    out->journalApplied = false;
    std::optional<MergedBoard> merged;
    // Rows come in rising revision order and each applied one raises board.revision. With contents
    // at 10 and rows 9 to 12, rows 9 and 10 are skipped, 11 and 12 are applied, and the board ends
    // at 12.
    for (const auto& entry : qAsConst(journal)) {
        // Rows the contents already include are only left to delete.
        if (entry.first <= board.revision)
            continue;
        // Built at the first newer row, so a board with nothing pending skips the merge. The
        // versions must be restored before any operation is applied, since operations are weighed
        // against them.
        if (!merged) {
            merged.emplace(parseElements(out->contentsText));
            merged->restoreVersions(parseObject(versionsText));
        }
        merged->applyOps(parseElements(entry.second));
        board.revision = entry.first;
        // Adds the size of the unpacked text, not of the compressed value in the table.
        board.journalBytes += entry.second.size();
    }
    if (merged) {
        // Tells elementsText that contentsText no longer matches the elements.
        out->journalApplied = true;
        board.elements = merged->elements();
        board.versions = merged->versionState();
    } else {
        board.elements = parseElements(out->contentsText);
        board.versions = parseObject(versionsText);
    }
    return Result::Ok;
}

// Without applied rows the stored text is returned as it was read, which saves writing the same
// elements out as JSON again.
QString Boards::Current::elementsText() const {
    return journalApplied ? compact(board.elements) : contentsText;
}

// Copies the present state into out, journal included, so the revision may be higher than the one
// in the board row.
Boards::Result Boards::get(const QString& orgId, const QString& id, BoardRecord* out) {
    Current current;
    const Result result = readCurrent(orgId, id, &current);
    if (result != Result::Ok)
        return result;
    out->id = id;
    out->orgId = orgId;
    out->title = current.title;
    out->elements = current.board.elements;
    out->revision = current.board.revision;
    out->opVersions = current.board.versions;
    return Result::Ok;
}

// A save through the API: it brings a title and the revision the caller decided on, and store
// picks a number above it.
Boards::Result Boards::replace(const QString& orgId, const QString& id, const QString& title,
                               const QJsonArray& elements, qint64 after, qint64* revision, qint64 epoch) {
    StoreExtras extras;
    extras.title = &title;
    extras.after = after;
    extras.epoch = epoch;
    return store(orgId, id, elements, extras, revision);
}

// Keeps elementsText as the newest version and drops the oldest ones. It must run inside the
// caller's transaction, since the number is read first and used afterwards. Numbers count up per
// board from 1. With versionRetention at 50, adding number 120 deletes those up to 70 and leaves
// 71 to 120.
bool Boards::addVersion(const QString& id, const QString& elementsText, int count, qint64 now) {
    QSqlQuery seqQuery =
        m_db.query(QStringLiteral("SELECT COALESCE(MAX(seq), 0) FROM versions WHERE board_id = ?"), {id});
    if (!Database::run(seqQuery) || !seqQuery.next())
        return false;
    const qint64 seq = seqQuery.value(0).toLongLong() + 1;
    return m_db.exec(
               QStringLiteral("INSERT INTO versions (id, board_id, seq, ts_ms, elements, element_count) "
                              "VALUES (?, ?, ?, ?, ?, ?)"),
               {randomHex(12), id, seq, now, elementsText, count}) &&
           m_db.exec(QStringLiteral("UPDATE boards SET last_version_ms = ? WHERE id = ?"), {now, id}) &&
           m_db.exec(QStringLiteral("DELETE FROM versions WHERE board_id = ? AND seq <= ?"),
                     {id, seq - m_cfg.versionRetention});
}

// Writes the whole contents in one transaction, in one of two ways. With extras.exact the revision
// is the live copy's own and an older copy is passed over; without it the write gets the next free
// number. An empty orgId skips the ownership condition. revision and written may be null.
Boards::Result Boards::store(const QString& orgId, const QString& id, const QJsonArray& elements,
                             const StoreExtras& extras, qint64* revision, ContentsWritten* written) {
    QElapsedTimer timer;
    timer.start();
    // Done before the transaction starts, so the row lock is not held while a large board is
    // turned into text.
    const QString text = compact(elements);
    const int count = elements.size();
    Result result = Result::Failed;
    m_db.transaction([&]() {
        // First in the transaction, so the row is locked before anything is read from it.
        const std::optional<bool> owned = stillOwned(id, extras.epoch, RowLock::Update);
        if (!owned)
            return false;
        // An empty optional was a failed query and leaves the result at Failed. False means the
        // epoch no longer matches, which the caller must be able to tell apart.
        if (!*owned) {
            result = Result::Fenced;
            return false;
        }
        QString sql = QStringLiteral("SELECT last_version_ms, revision, (SELECT MAX(revision) FROM board_ops "
                                     "WHERE board_id = boards.id) FROM boards WHERE id = ?");
        QVariantList values{id};
        if (!orgId.isEmpty()) {
            sql += QStringLiteral(" AND org_id = ?");
            values << orgId;
        }
        QSqlQuery q = m_db.query(sql, values);
        if (!Database::run(q))
            return false;
        if (!q.next()) {
            result = Result::NotFound;
            return false;
        }
        const qint64 lastVersion = q.value(0).toLongLong();
        const qint64 stored = q.value(1).toLongLong();
        // MAX over no rows is null: a board with an empty journal counts as 0.
        const qint64 journalled = q.value(2).isNull() ? 0 : q.value(2).toLongLong();
        q.finish();
        // A live copy written late (by another connection) never goes over a newer state.
        if (extras.exact && stored > extras.after) {
            // Still reported as Ok, with size 0 and the version time unchanged, because storage
            // already holds something newer. With the row at 8, a copy at 7 is passed over; a copy
            // at 8 is written again.
            if (written)
                *written = ContentsWritten{0, lastVersion};
            result = Result::Ok;
            return true;
        }
        const QJsonObject* versions = extras.versions;
        Current current;
        // Needed only when the caller brings no versions and the journal has rows beyond the
        // contents. In the other cases the op_versions column is already right or is supplied.
        if (!versions && journalled > stored) {
            // The journal's operation versions must outlive the rows dropped below.
            if (readCurrent(QString(), id, &current) != Result::Ok)
                return false;
            // Points into current, which is declared outside this block so that it lives until the
            // update below.
            versions = &current.board.versions;
        }
        // With the row at 10, the journal at 12 and the caller at 11, the write becomes 13. That
        // is above every revision in use, so the delete below clears the whole journal read here.
        const qint64 rev = extras.exact ? extras.after : std::max({stored, journalled, extras.after}) + 1;
        const qint64 now = nowMs();
        sql = QStringLiteral("UPDATE boards SET element_count = ?, updated_ms = ?, revision = ?");
        values = {count, now, rev};
        // saveLive gives no title, so the stored one stays.
        if (extras.title) {
            sql += QStringLiteral(", title = ?");
            values << *extras.title;
        }
        sql += QStringLiteral(" WHERE id = ?");
        values << id;
        QSqlQuery update = m_db.query(sql, values);
        if (!Database::run(update))
            return false;
        // Without versions the op_versions column is left out of the update and keeps its value.
        const bool contentsWritten =
            versions
                ? m_db.exec(QStringLiteral(
                                "UPDATE board_contents SET elements = ?, op_versions = ? WHERE board_id = ?"),
                            {text, compactObject(*versions), id})
                : m_db.exec(QStringLiteral("UPDATE board_contents SET elements = ? WHERE board_id = ?"),
                            {text, id});
        // The journal rows up to here are part of what was just written.
        if (!contentsWritten ||
            !m_db.exec(QStringLiteral("DELETE FROM board_ops WHERE board_id = ? AND revision <= ?"),
                       {id, rev}))
            return false;
        // A version is kept when the last one is old enough. With 600 quiet seconds, a save 500000
        // ms after the last version adds none and one after 600000 ms does. A null or zero time
        // makes a version due at once. The 1000LL keeps the product in 64 bits.
        const bool versionDue = now - lastVersion >= m_cfg.versionQuietSeconds * 1000LL;
        if (versionDue && !addVersion(id, text, count, now))
            return false;
        if (revision)
            *revision = rev;
        if (written)
            *written = ContentsWritten{text.size(), versionDue ? now : lastVersion};
        result = Result::Ok;
        return true;
    });
    if (result == Result::NotFound || result == Result::Fenced)
        return result;
    // The time covers the conversion to text as well as the transaction.
    if (result == Result::Ok)
        m_metrics.saveObserved(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    return result;
}

// Adds the operations of many boards in one transaction. Boards whose epoch no longer matches are
// skipped and returned, while the rest are still stored: for entries A, B, A with B fenced, both
// rows of A go in and the set holds B. No value means the transaction failed.
std::optional<QSet<QString>> Boards::appendJournal(const QVector<JournalEntry>& entries) {
    QSet<QString> fenced;
    QHash<QString, qint64> checked;
    // A retry of a write whose commit did reach storage finds its rows there already.
    const bool written = m_db.transaction([&]() {
        for (const JournalEntry& entry : entries) {
            // The first entry of a board decides for all its entries in this call, so its row is
            // queried and locked once.
            if (!checked.contains(entry.boardId)) {
                checked.insert(entry.boardId, entry.epoch);
                const std::optional<bool> owned = stillOwned(entry.boardId, entry.epoch, RowLock::Share);
                if (!owned)
                    return false;
                if (!*owned)
                    fenced.insert(entry.boardId);
            }
            if (fenced.contains(entry.boardId))
                continue;
            if (!m_db.exec(QStringLiteral("INSERT INTO board_ops (board_id, revision, ops) VALUES (?, ?, ?) "
                                          "ON CONFLICT DO NOTHING"),
                           {entry.boardId, entry.revision, journalValue(m_db.kind(), entry.opsText)}))
                return false;
        }
        return true;
    });
    if (!written)
        return std::nullopt;
    return fenced;
}

// Tells whether the board row still carries this epoch. Epoch 0 means the caller has no ownership
// to prove, so nothing is queried or locked. The row locks need a database that supports FOR SHARE
// and FOR UPDATE, as PostgreSQL does and SQLite's syntax does not.
std::optional<bool> Boards::stillOwned(const QString& id, qint64 epoch, RowLock lock) {
    if (epoch == 0)
        return true;
    // The row lock makes a new owner's raise of the epoch wait for this transaction, so a write
    // that passes here commits before the takeover, never after it. A transaction that goes on to
    // update the row takes it for update at once: upgrading a share lock while the raise waits
    // would deadlock.
    const QString sql = lock == RowLock::Share
                            ? QStringLiteral("SELECT epoch FROM boards WHERE id = ? FOR SHARE")
                            : QStringLiteral("SELECT epoch FROM boards WHERE id = ? FOR UPDATE");
    QSqlQuery q = m_db.query(sql, {id});
    if (!Database::run(q))
        return std::nullopt;
    // A missing row also gives false, so a write with an epoch to a deleted board is reported as
    // Fenced, not NotFound.
    return q.next() && q.value(0).toLongLong() == epoch;
}

// Gives the board a public token, or returns the one it has, so publishing twice yields the same
// link. Reading and setting it share one transaction.
Boards::Result Boards::publish(const QString& orgId, const QString& id, QString* token) {
    Result result = Result::Failed;
    m_db.transaction([&]() {
        QSqlQuery q = m_db.query(
            QStringLiteral("SELECT publish_token FROM boards WHERE id = ? AND org_id = ?"), {id, orgId});
        if (!Database::run(q))
            return false;
        if (!q.next()) {
            result = Result::NotFound;
            return false;
        }
        // A board keeps its link while it stays published, so links already handed out work.
        QString existing = q.value(0).toString();
        if (existing.isEmpty()) {
            existing = randomToken(24);
            if (!m_db.exec(QStringLiteral("UPDATE boards SET publish_token = ? WHERE id = ?"),
                           {existing, id}))
                return false;
        }
        *token = existing;
        result = Result::Ok;
        return true;
    });
    return result;
}

// One statement checks the owner and clears the token. A board that was not published still
// matches, so repeating the call is Ok. The old token is gone, and the next publish makes a new
// one.
Boards::Result Boards::unpublish(const QString& orgId, const QString& id) {
    QSqlQuery q = m_db.query(
        QStringLiteral("UPDATE boards SET publish_token = NULL WHERE id = ? AND org_id = ?"), {id, orgId});
    if (!Database::run(q))
        return Result::Failed;
    return q.numRowsAffected() > 0 ? Result::Ok : Result::NotFound;
}

// The versions query filters by board only, so ownership is checked first. That also separates an
// unknown board from one that has no versions yet.
Boards::Result Boards::versions(const QString& orgId, const QString& id, QVector<VersionRecord>* out) {
    const Result owner = owned(orgId, id);
    if (owner != Result::Ok)
        return owner;
    QSqlQuery q = m_db.query(
        QStringLiteral("SELECT id, ts_ms, element_count FROM versions WHERE board_id = ? ORDER BY seq DESC"),
        {id});
    if (!Database::run(q))
        return Result::Failed;
    while (q.next())
        out->append({q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toInt()});
    return Result::Ok;
}

// Puts a kept version back as a new revision instead of turning the number back. The steps depend
// on each other: check the epoch, read the present state, read the version, keep the present state
// as a version, then overwrite.
Boards::Result Boards::restore(const QString& orgId, const QString& id, const QString& vid, qint64 after,
                               QJsonArray* elements, qint64* revision, qint64 epoch) {
    Result result = Result::Failed;
    m_db.transaction([&]() {
        const std::optional<bool> owned = stillOwned(id, epoch, RowLock::Update);
        if (!owned)
            return false;
        if (!*owned) {
            result = Result::Fenced;
            return false;
        }
        Current current;
        result = readCurrent(orgId, id, &current);
        if (result != Result::Ok)
            return false;
        // readCurrent left this at Ok. It must go back to Failed, or an early return below would
        // report success.
        result = Result::Failed;
        QSqlQuery version = m_db.query(
            QStringLiteral("SELECT elements, element_count FROM versions WHERE id = ? AND board_id = ?"),
            {vid, id});
        if (!Database::run(version))
            return false;
        // The query also asks for the board id, so a version of another board is NotFound here.
        if (!version.next()) {
            result = Result::NotFound;
            return false;
        }
        // Taken out before addVersion runs, which may delete this very version if it is the oldest
        // one kept.
        const QString restored = version.value(0).toString();
        const int restoredCount = version.value(1).toInt();
        version.finish();
        const qint64 now = nowMs();
        // The live copy may be ahead of storage: with storage at 14 and after at 16, the restore
        // becomes 17.
        const qint64 rev = std::max(current.board.revision, after) + 1;
        // The state being replaced is kept first, so a restore can itself be undone.
        if (!addVersion(id, current.elementsText(), current.board.elements.size(), now))
            return false;
        // Only the elements come from the kept version. The operation versions stay those of the
        // board as it stood, so they do not fall back with the elements.
        if (!m_db.exec(QStringLiteral("UPDATE boards SET element_count = ?, updated_ms = ?, revision = ? "
                                      "WHERE id = ?"),
                       {restoredCount, now, rev, id}) ||
            !m_db.exec(
                QStringLiteral("UPDATE board_contents SET elements = ?, op_versions = ? WHERE board_id = ?"),
                {restored, compactObject(current.board.versions), id}) ||
            !m_db.exec(QStringLiteral("DELETE FROM board_ops WHERE board_id = ? AND revision <= ?"),
                       {id, rev}))
            return false;
        *revision = rev;
        *elements = parseElements(restored);
        result = Result::Ok;
        return true;
    });
    return result;
}

// Finds a published board by its token alone, without an organisation. An empty or overlong token
// is refused before any query. The text includes journal rows not yet in the contents.
Boards::Result Boards::byPublishToken(const QString& token, Published* out) {
    if (token.isEmpty() || token.size() > 128)
        return Result::NotFound;
    QSqlQuery owner = m_db.query(QStringLiteral("SELECT id FROM boards WHERE publish_token = ?"), {token});
    if (!Database::run(owner))
        return Result::Failed;
    if (!owner.next())
        return Result::NotFound;
    const QString id = owner.value(0).toString();
    owner.finish();
    Current current;
    const Result result = readCurrent(QString(), id, &current);
    if (result != Result::Ok)
        return result;
    *out = Published{id, current.title, current.elementsText()};
    return Result::Ok;
}

// Reads no table, so it tells whether the database answers, not whether the board tables are in
// order.
bool Boards::storageReachable() {
    QSqlQuery q = m_db.query(QStringLiteral("SELECT 1"));
    return Database::run(q) && q.next();
}

// For callers that already know the board may be loaded: no organisation is checked. A missing
// board and a failed read both give no value.
std::optional<StoredBoard> Boards::loadBoard(const QString& boardId) {
    Current current;
    if (readCurrent(QString(), boardId, &current) != Result::Ok)
        return std::nullopt;
    return current.board;
}

// Stores a live copy under its own revision. A lost epoch comes back as a value with fenced set,
// while a missing board or failed storage gives no value, so the caller can tell them apart. The
// pointer to board.versions is used only during this call.
std::optional<ContentsWritten> Boards::saveLive(const QString& boardId, const StoredBoard& board) {
    StoreExtras extras;
    extras.after = board.revision;
    extras.exact = true;
    extras.versions = &board.versions;
    extras.epoch = board.epoch;
    ContentsWritten written;
    const Result result = store(QString(), boardId, board.elements, extras, nullptr, &written);
    if (result == Result::Fenced)
        written.fenced = true;
    else if (result != Result::Ok)
        return std::nullopt;
    return written;
}

// Updates the count and time shown in the list and leaves revision and contents alone. With an
// epoch the condition sits in the statement itself, so a former owner's update matches no row and
// changes nothing.
bool Boards::saveSummary(const QString& boardId, int elementCount, qint64 epoch) {
    if (epoch == 0)
        return m_db.exec(QStringLiteral("UPDATE boards SET element_count = ?, updated_ms = ? WHERE id = ?"),
                         {elementCount, nowMs(), boardId});
    return m_db.exec(
        QStringLiteral("UPDATE boards SET element_count = ?, updated_ms = ? WHERE id = ? AND epoch = ?"),
        {elementCount, nowMs(), boardId, epoch});
}
