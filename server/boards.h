#pragma once

#include "server/boardstore.h"

#include <QJsonArray>
#include <QString>
#include <QVector>

#include <optional>

class Database;
class Metrics;
struct ServerConfig;

struct BoardSummary {
    QString id;
    QString title;
    int elementCount = 0;
};

struct BoardRecord {
    QString id;
    QString orgId;
    QString title;
    QJsonArray elements;
};

struct VersionRecord {
    QString vid;
    qint64 tsMs = 0;
    int elementCount = 0;
};

// Boards and their versions. Every call that takes an organisation only sees that
// organisation's boards: another organisation's board reads as not found.
class Boards : public BoardStore {
public:
    enum class Result { Ok, NotFound, Failed };

    Boards(Database& db, const ServerConfig& cfg, Metrics& metrics);

    std::optional<QVector<BoardSummary>> list(const QString& orgId);
    std::optional<QString> create(const QString& orgId, const QString& title);
    // Ok when board `id` exists and belongs to the organisation.
    Result owned(const QString& orgId, const QString& id);
    Result get(const QString& orgId, const QString& id, BoardRecord* out);
    Result replace(const QString& orgId, const QString& id, const QString& title, const QJsonArray& elements);
    // Returns the board's publish token, making one when it has none.
    Result publish(const QString& orgId, const QString& id, QString* token);
    Result unpublish(const QString& orgId, const QString& id);
    // Newest first.
    Result versions(const QString& orgId, const QString& id, QVector<VersionRecord>* out);
    // Keeps the current state as a version, then makes version `vid` current.
    Result restore(const QString& orgId, const QString& id, const QString& vid, QJsonArray* elements);
    // The published board behind a publish token: id, title and its elements as stored JSON text.
    struct Published {
        QString id;
        QString title;
        QString elementsText;
    };
    std::optional<Published> byPublishToken(const QString& token);
    // Whether the database answers a trivial query.
    bool storageReachable();

    std::optional<QJsonArray> loadElements(const QString& boardId) override;
    bool saveElements(const QString& boardId, const QJsonArray& elements) override;

    // The text a version's "ts" carries.
    static QString formatTimestamp(qint64 ms);

private:
    // Writes a new state of board `id` (of `orgId` when given) and takes a version when the
    // last one is older than the quiet period; one transaction. `title` null keeps the title.
    Result store(const QString& orgId, const QString& id, const QString* title, const QJsonArray& elements);
    bool addVersion(const QString& id, const QString& elementsText, int count, qint64 now);

    Database& m_db;
    const ServerConfig& m_cfg;
    Metrics& m_metrics;
};
