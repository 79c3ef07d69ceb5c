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
    qint64 revision = 0;
    // The operation versions stored with the board (MergedBoard::versionState()).
    QJsonObject opVersions;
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
    // Stores `elements` at a revision past both the stored one and `after` (the live copy's),
    // given back in `revision`.
    Result replace(const QString& orgId, const QString& id, const QString& title, const QJsonArray& elements,
                   qint64 after, qint64* revision);
    // Returns the board's publish token, making one when it has none.
    Result publish(const QString& orgId, const QString& id, QString* token);
    Result unpublish(const QString& orgId, const QString& id);
    // Newest first.
    Result versions(const QString& orgId, const QString& id, QVector<VersionRecord>* out);
    // Keeps the current state as a version, then makes version `vid` current at a revision past
    // both the stored one and `after`.
    Result restore(const QString& orgId, const QString& id, const QString& vid, qint64 after,
                   QJsonArray* elements, qint64* revision);
    // The published board behind a publish token: id, title and its elements as stored JSON text.
    struct Published {
        QString id;
        QString title;
        QString elementsText;
    };
    Result byPublishToken(const QString& token, Published* out);
    // Whether the database answers a trivial query.
    bool storageReachable();

    std::optional<StoredBoard> loadBoard(const QString& boardId) override;
    // Appends the entries in one transaction; false when nothing was written.
    bool appendJournal(const QVector<JournalEntry>& entries);
    std::optional<ContentsWritten> saveLive(const QString& boardId, const StoredBoard& board) override;
    bool saveSummary(const QString& boardId, int elementCount) override;

    // The text a version's "ts" carries.
    static QString formatTimestamp(qint64 ms);

private:
    // What store() writes besides the elements.
    struct StoreExtras {
        // Null keeps the title.
        const QString* title = nullptr;
        // The revision is past both the stored one and this; an exact revision instead when set.
        qint64 after = 0;
        bool exact = false;
        // Null keeps the stored operation versions.
        const QJsonObject* versions = nullptr;
    };
    // Writes a new state of board `id` (of `orgId` when given), drops the journal rows it
    // includes and takes a version when the last one is older than the quiet period; one
    // transaction. The new revision goes to `revision`, what was written to `written`.
    Result store(const QString& orgId, const QString& id, const QJsonArray& elements,
                 const StoreExtras& extras, qint64* revision, ContentsWritten* written = nullptr);
    // A board as storage holds it: its contents with the journal rows past them applied in memory.
    struct Current {
        QString title;
        // The stored contents as text.
        QString contentsText;
        StoredBoard board;
        bool journalApplied = false;
        // The board's elements as compact JSON text.
        QString elementsText() const;
    };
    // Reads board `id` (of `orgId` when given) without writing anything.
    Result readCurrent(const QString& orgId, const QString& id, Current* out);
    bool addVersion(const QString& id, const QString& elementsText, int count, qint64 now);

    Database& m_db;
    const ServerConfig& m_cfg;
    Metrics& m_metrics;
};
