#pragma once

#include "server/boardstore.h"

#include <QJsonArray>
#include <QSet>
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
    // Fenced: another node owns the board now, and nothing was written.
    enum class Result { Ok, NotFound, Failed, Fenced };

    Boards(Database& db, const ServerConfig& cfg, Metrics& metrics);

    std::optional<QVector<BoardSummary>> list(const QString& orgId);
    std::optional<QString> create(const QString& orgId, const QString& title);
    // Ok when board `id` exists and belongs to the organisation.
    Result owned(const QString& orgId, const QString& id);
    Result get(const QString& orgId, const QString& id, BoardRecord* out);
    // Stores `elements` at a revision past both the stored one and `after` (the live copy's),
    // given back in `revision`.
    // `epoch`: the board's while this node owns it (0 for none); Fenced once another raised it.
    Result replace(const QString& orgId, const QString& id, const QString& title, const QJsonArray& elements,
                   qint64 after, qint64* revision, qint64 epoch = 0);
    // Returns the board's publish token, making one when it has none.
    Result publish(const QString& orgId, const QString& id, QString* token);
    Result unpublish(const QString& orgId, const QString& id);
    // Newest first.
    Result versions(const QString& orgId, const QString& id, QVector<VersionRecord>* out);
    // Keeps the current state as a version, then makes version `vid` current at a revision past
    // both the stored one and `after`.
    Result restore(const QString& orgId, const QString& id, const QString& vid, qint64 after,
                   QJsonArray* elements, qint64* revision, qint64 epoch = 0);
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
    // Appends the entries in one transaction, except those of boards another node owns now (their
    // epoch moved on), which are given back; nothing when nothing was written.
    std::optional<QSet<QString>> appendJournal(const QVector<JournalEntry>& entries);
    std::optional<ContentsWritten> saveLive(const QString& boardId, const StoredBoard& board) override;
    bool saveSummary(const QString& boardId, int elementCount, qint64 epoch) override;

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
        // The board's epoch while this node owns it; 0 for none.
        qint64 epoch = 0;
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
    // Inside a transaction: whether the board's epoch is still `epoch` (always, for 0), holding the
    // row against a takeover until the transaction ends; nothing when storage failed.
    enum class RowLock { Share, Update };
    std::optional<bool> stillOwned(const QString& id, qint64 epoch, RowLock lock);

    Database& m_db;
    const ServerConfig& m_cfg;
    Metrics& m_metrics;
};
