#include "server/boards.h"

#include "server/config.h"
#include "server/credentials.h"
#include "server/database.h"
#include "server/live/boardmerge.h"
#include "server/metrics.h"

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

QJsonArray parseElements(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).array();
}

QJsonObject parseObject(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QString compactObject(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

Boards::Boards(Database& db, const ServerConfig& cfg, Metrics& metrics)
    : m_db(db), m_cfg(cfg), m_metrics(metrics) {}

QString Boards::formatTimestamp(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
}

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

std::optional<QString> Boards::create(const QString& orgId, const QString& title) {
    const QString id = randomHex(12);
    const qint64 now = nowMs();
    if (!m_db.exec(
            QStringLiteral("INSERT INTO boards (id, org_id, title, elements, element_count, created_ms, "
                           "updated_ms) VALUES (?, ?, ?, '[]', 0, ?, ?)"),
            {id, orgId, title, now, now}))
        return std::nullopt;
    return id;
}

Boards::Result Boards::owned(const QString& orgId, const QString& id) {
    QSqlQuery q = m_db.query(QStringLiteral("SELECT 1 FROM boards WHERE id = ? AND org_id = ?"), {id, orgId});
    if (!Database::run(q))
        return Result::Failed;
    return q.next() ? Result::Ok : Result::NotFound;
}

Boards::Result Boards::get(const QString& orgId, const QString& id, BoardRecord* out) {
    if (!foldJournal(id))
        return Result::Failed;
    QSqlQuery q = m_db.query(
        QStringLiteral(
            "SELECT title, elements, revision, op_versions FROM boards WHERE id = ? AND org_id = ?"),
        {id, orgId});
    if (!Database::run(q))
        return Result::Failed;
    if (!q.next())
        return Result::NotFound;
    out->id = id;
    out->orgId = orgId;
    out->title = q.value(0).toString();
    out->elements = parseElements(q.value(1).toString());
    out->revision = q.value(2).toLongLong();
    out->opVersions = parseObject(q.value(3).toString());
    return Result::Ok;
}

Boards::Result Boards::replace(const QString& orgId, const QString& id, const QString& title,
                               const QJsonArray& elements, qint64 after, qint64* revision) {
    if (!foldJournal(id))
        return Result::Failed;
    StoreExtras extras;
    extras.title = &title;
    extras.after = after;
    return store(orgId, id, elements, extras, revision);
}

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

Boards::Result Boards::store(const QString& orgId, const QString& id, const QJsonArray& elements,
                             const StoreExtras& extras, qint64* revision) {
    QElapsedTimer timer;
    timer.start();
    const QString text = compact(elements);
    const int count = elements.size();
    Result result = Result::Failed;
    m_db.transaction([&]() {
        QSqlQuery q =
            orgId.isEmpty()
                ? m_db.query(QStringLiteral("SELECT last_version_ms, revision FROM boards WHERE id = ?"),
                             {id})
                : m_db.query(QStringLiteral(
                                 "SELECT last_version_ms, revision FROM boards WHERE id = ? AND org_id = ?"),
                             {id, orgId});
        if (!Database::run(q))
            return false;
        if (!q.next()) {
            result = Result::NotFound;
            return false;
        }
        const qint64 lastVersion = q.value(0).toLongLong();
        const qint64 stored = q.value(1).toLongLong();
        // A live copy written late (by another connection) never goes over a newer state.
        if (extras.exact && stored > extras.after) {
            result = Result::Ok;
            return true;
        }
        const qint64 rev = extras.exact ? extras.after : std::max(stored, extras.after) + 1;
        const qint64 now = nowMs();
        QString sql =
            QStringLiteral("UPDATE boards SET elements = ?, element_count = ?, updated_ms = ?, revision = ?");
        QVariantList values{text, count, now, rev};
        if (extras.title) {
            sql += QStringLiteral(", title = ?");
            values << *extras.title;
        }
        if (extras.versions) {
            sql += QStringLiteral(", op_versions = ?");
            values << compactObject(*extras.versions);
        }
        sql += QStringLiteral(" WHERE id = ?");
        values << id;
        QSqlQuery update = m_db.query(sql, values);
        if (!Database::run(update))
            return false;
        // The journal rows up to here are part of what was just written.
        if (!m_db.exec(QStringLiteral("DELETE FROM board_ops WHERE board_id = ? AND revision <= ?"),
                       {id, rev}))
            return false;
        if (now - lastVersion >= m_cfg.versionQuietSeconds * 1000LL && !addVersion(id, text, count, now))
            return false;
        if (revision)
            *revision = rev;
        result = Result::Ok;
        return true;
    });
    if (result == Result::NotFound)
        return result;
    if (result == Result::Ok)
        m_metrics.saveObserved(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    return result;
}

bool Boards::foldJournal(const QString& id) {
    QSqlQuery probe = m_db.query(QStringLiteral("SELECT 1 FROM board_ops WHERE board_id = ? LIMIT 1"), {id});
    if (!Database::run(probe))
        return false;
    if (!probe.next())
        return true;
    StoredBoard folded;
    bool pending = false;
    const bool read = m_db.transaction([&]() {
        QSqlQuery row = m_db.query(
            QStringLiteral("SELECT elements, revision, op_versions FROM boards WHERE id = ?"), {id});
        if (!Database::run(row) || !row.next())
            return false;
        QSqlQuery rows = m_db.query(
            QStringLiteral("SELECT revision, ops FROM board_ops WHERE board_id = ? ORDER BY revision"), {id});
        if (!Database::run(rows))
            return false;
        MergedBoard merged(parseElements(row.value(0).toString()));
        merged.restoreVersions(parseObject(row.value(2).toString()));
        folded.revision = row.value(1).toLongLong();
        while (rows.next()) {
            const qint64 rev = rows.value(0).toLongLong();
            // Rows the board row already includes are only left to delete.
            if (rev <= folded.revision)
                continue;
            merged.applyOps(parseElements(rows.value(1).toString()));
            folded.revision = rev;
            pending = true;
        }
        folded.elements = merged.elements();
        folded.versions = merged.versionState();
        return true;
    });
    if (!read)
        return false;
    if (!pending)
        return m_db.exec(QStringLiteral("DELETE FROM board_ops WHERE board_id = ? AND revision <= ?"),
                         {id, folded.revision});
    return saveLive(id, folded);
}

bool Boards::foldAllJournals() {
    QSqlQuery q = m_db.query(QStringLiteral("SELECT DISTINCT board_id FROM board_ops"));
    if (!Database::run(q))
        return false;
    QStringList ids;
    while (q.next())
        ids << q.value(0).toString();
    bool ok = true;
    for (const QString& id : qAsConst(ids))
        ok = foldJournal(id) && ok;
    return ok;
}

bool Boards::appendJournal(const QVector<JournalEntry>& entries) {
    // A retry of a write whose commit did reach storage finds its rows there already.
    return m_db.transaction([&]() {
        for (const JournalEntry& entry : entries) {
            if (!m_db.exec(QStringLiteral("INSERT INTO board_ops (board_id, revision, ops) VALUES (?, ?, ?) "
                                          "ON CONFLICT DO NOTHING"),
                           {entry.boardId, entry.revision, entry.opsText}))
                return false;
        }
        return true;
    });
}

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

Boards::Result Boards::unpublish(const QString& orgId, const QString& id) {
    QSqlQuery q = m_db.query(
        QStringLiteral("UPDATE boards SET publish_token = NULL WHERE id = ? AND org_id = ?"), {id, orgId});
    if (!Database::run(q))
        return Result::Failed;
    return q.numRowsAffected() > 0 ? Result::Ok : Result::NotFound;
}

Boards::Result Boards::versions(const QString& orgId, const QString& id, QVector<VersionRecord>* out) {
    if (!foldJournal(id))
        return Result::Failed;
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

Boards::Result Boards::restore(const QString& orgId, const QString& id, const QString& vid, qint64 after,
                               QJsonArray* elements, qint64* revision) {
    if (!foldJournal(id))
        return Result::Failed;
    Result result = Result::Failed;
    m_db.transaction([&]() {
        QSqlQuery current = m_db.query(
            QStringLiteral(
                "SELECT elements, element_count, revision FROM boards WHERE id = ? AND org_id = ?"),
            {id, orgId});
        if (!Database::run(current))
            return false;
        if (!current.next()) {
            result = Result::NotFound;
            return false;
        }
        QSqlQuery version = m_db.query(
            QStringLiteral("SELECT elements, element_count FROM versions WHERE id = ? AND board_id = ?"),
            {vid, id});
        if (!Database::run(version))
            return false;
        if (!version.next()) {
            result = Result::NotFound;
            return false;
        }
        const QString restored = version.value(0).toString();
        const int restoredCount = version.value(1).toInt();
        const qint64 now = nowMs();
        const qint64 rev = std::max(current.value(2).toLongLong(), after) + 1;
        // The state being replaced is kept first, so a restore can itself be undone.
        if (!addVersion(id, current.value(0).toString(), current.value(1).toInt(), now))
            return false;
        if (!m_db.exec(QStringLiteral("UPDATE boards SET elements = ?, element_count = ?, updated_ms = ?, "
                                      "revision = ? WHERE id = ?"),
                       {restored, restoredCount, now, rev, id}) ||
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

Boards::Result Boards::byPublishToken(const QString& token, Published* out) {
    if (token.isEmpty() || token.size() > 128)
        return Result::NotFound;
    QSqlQuery owner = m_db.query(QStringLiteral("SELECT id FROM boards WHERE publish_token = ?"), {token});
    if (!Database::run(owner))
        return Result::Failed;
    if (!owner.next())
        return Result::NotFound;
    if (!foldJournal(owner.value(0).toString()))
        return Result::Failed;
    QSqlQuery q =
        m_db.query(QStringLiteral("SELECT id, title, elements FROM boards WHERE publish_token = ?"), {token});
    if (!Database::run(q))
        return Result::Failed;
    // Withdrawn meanwhile.
    if (!q.next())
        return Result::NotFound;
    *out = Published{q.value(0).toString(), q.value(1).toString(), q.value(2).toString()};
    return Result::Ok;
}

bool Boards::storageReachable() {
    QSqlQuery q = m_db.query(QStringLiteral("SELECT 1"));
    return Database::run(q) && q.next();
}

std::optional<StoredBoard> Boards::loadBoard(const QString& boardId) {
    if (!foldJournal(boardId))
        return std::nullopt;
    QSqlQuery q = m_db.query(
        QStringLiteral("SELECT elements, revision, op_versions FROM boards WHERE id = ?"), {boardId});
    if (!Database::run(q) || !q.next())
        return std::nullopt;
    return StoredBoard{parseElements(q.value(0).toString()), q.value(1).toLongLong(),
                       parseObject(q.value(2).toString())};
}

bool Boards::saveLive(const QString& boardId, const StoredBoard& board) {
    StoreExtras extras;
    extras.after = board.revision;
    extras.exact = true;
    extras.versions = &board.versions;
    return store(QString(), boardId, board.elements, extras, nullptr) == Result::Ok;
}
