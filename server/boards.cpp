#include "server/boards.h"

#include "server/config.h"
#include "server/credentials.h"
#include "server/database.h"
#include "server/metrics.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>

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
    QSqlQuery q = m_db.query(QStringLiteral("SELECT title, elements FROM boards WHERE id = ? AND org_id = ?"),
                             {id, orgId});
    if (!Database::run(q))
        return Result::Failed;
    if (!q.next())
        return Result::NotFound;
    out->id = id;
    out->orgId = orgId;
    out->title = q.value(0).toString();
    out->elements = parseElements(q.value(1).toString());
    return Result::Ok;
}

Boards::Result Boards::replace(const QString& orgId, const QString& id, const QString& title,
                               const QJsonArray& elements) {
    return store(orgId, id, &title, elements);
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

Boards::Result Boards::store(const QString& orgId, const QString& id, const QString* title,
                             const QJsonArray& elements) {
    QElapsedTimer timer;
    timer.start();
    const QString text = compact(elements);
    const int count = elements.size();
    Result result = Result::Failed;
    m_db.transaction([&]() {
        QSqlQuery q =
            orgId.isEmpty()
                ? m_db.query(QStringLiteral("SELECT last_version_ms FROM boards WHERE id = ?"), {id})
                : m_db.query(QStringLiteral("SELECT last_version_ms FROM boards WHERE id = ? AND org_id = ?"),
                             {id, orgId});
        if (!Database::run(q))
            return false;
        if (!q.next()) {
            result = Result::NotFound;
            return false;
        }
        const qint64 lastVersion = q.value(0).toLongLong();
        const qint64 now = nowMs();
        const bool ok =
            title ? m_db.exec(QStringLiteral("UPDATE boards SET title = ?, elements = ?, element_count = ?, "
                                             "updated_ms = ? WHERE id = ?"),
                              {*title, text, count, now, id})
                  : m_db.exec(
                        QStringLiteral("UPDATE boards SET elements = ?, element_count = ?, updated_ms = ? "
                                       "WHERE id = ?"),
                        {text, count, now, id});
        if (!ok)
            return false;
        if (now - lastVersion >= m_cfg.versionQuietSeconds * 1000LL && !addVersion(id, text, count, now))
            return false;
        result = Result::Ok;
        return true;
    });
    if (result == Result::NotFound)
        return result;
    if (result == Result::Ok)
        m_metrics.saveObserved(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    return result;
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

Boards::Result Boards::restore(const QString& orgId, const QString& id, const QString& vid,
                               QJsonArray* elements) {
    Result result = Result::Failed;
    m_db.transaction([&]() {
        QSqlQuery current = m_db.query(
            QStringLiteral("SELECT elements, element_count FROM boards WHERE id = ? AND org_id = ?"),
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
        // The state being replaced is kept first, so a restore can itself be undone.
        if (!addVersion(id, current.value(0).toString(), current.value(1).toInt(), now))
            return false;
        if (!m_db.exec(QStringLiteral(
                           "UPDATE boards SET elements = ?, element_count = ?, updated_ms = ? WHERE id = ?"),
                       {restored, restoredCount, now, id}))
            return false;
        *elements = parseElements(restored);
        result = Result::Ok;
        return true;
    });
    return result;
}

std::optional<Boards::Published> Boards::byPublishToken(const QString& token) {
    if (token.isEmpty() || token.size() > 128)
        return std::nullopt;
    QSqlQuery q =
        m_db.query(QStringLiteral("SELECT id, title, elements FROM boards WHERE publish_token = ?"), {token});
    if (!Database::run(q) || !q.next())
        return std::nullopt;
    return Published{q.value(0).toString(), q.value(1).toString(), q.value(2).toString()};
}

bool Boards::storageReachable() {
    QSqlQuery q = m_db.query(QStringLiteral("SELECT 1"));
    return Database::run(q) && q.next();
}

std::optional<QJsonArray> Boards::loadElements(const QString& boardId) {
    QSqlQuery q = m_db.query(QStringLiteral("SELECT elements FROM boards WHERE id = ?"), {boardId});
    if (!Database::run(q) || !q.next())
        return std::nullopt;
    return parseElements(q.value(0).toString());
}

bool Boards::saveElements(const QString& boardId, const QJsonArray& elements) {
    return store(QString(), boardId, nullptr, elements) == Result::Ok;
}
