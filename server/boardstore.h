#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVector>
#include <optional>

// One person on one live board, as the WebSocket upgrade authenticated them.
struct LiveParticipant {
    QString boardId;
    QString userId;
    QString orgId;
    QString name;
    // The SHA-256 of the bearer token the connection was opened with.
    QString tokenHash;
};

// A board as storage holds it for the live relay.
struct StoredBoard {
    QJsonArray elements;
    qint64 revision = 0;
    // The operation versions the board has seen (MergedBoard::versionState()); empty for none.
    QJsonObject versions;
    // The size of the stored contents and of the journal rows applied on top of them when read.
    qint64 contentBytes = 0;
    qint64 journalBytes = 0;
    // When the board's last version was taken (ms since the epoch; 0 for never).
    qint64 lastVersionMs = 0;
    // The board's epoch while this node owns it (several nodes on one database); writes of it
    // store nothing once another node has raised it. 0 for none.
    qint64 epoch = 0;
};

// What writing a live board's contents stored.
struct ContentsWritten {
    qint64 bytes = 0;
    qint64 lastVersionMs = 0;
    // Nothing was written: another node owns the board now.
    bool fenced = false;
};

// One "ops" batch that changed a live board, as it goes into the operations journal.
struct JournalEntry {
    QString boardId;
    qint64 revision = 0;
    // The batch's applied operations as compact JSON text.
    QString opsText;
    // The board's epoch as its owner took it; 0 for none.
    qint64 epoch = 0;
};

// What the live relay needs from storage. Batches go into a journal first (JournalWriter), which
// is cheap to append to and is the durable record of live edits; the board's contents take the
// live copy only now and then (when the journal has grown comparable to the board, or a version
// is due) and drop the journal rows they include. The implementation takes versions exactly as for
// a REST save.
class BoardStore {
public:
    virtual ~BoardStore() = default;
    // The board with its journal applied; nothing when the board does not exist or could not be
    // read, so that a failed read is never mistaken for an empty board and saved over it.
    virtual std::optional<StoredBoard> loadBoard(const QString& boardId) = 0;
    // Writes the live copy as the board's contents and drops the journal rows up to its revision,
    // in one transaction; nothing when nothing was written.
    virtual std::optional<ContentsWritten> saveLive(const QString& boardId, const StoredBoard& board) = 0;
    // Updates what the board list shows of a live board (its element count and time of change),
    // unless another node owns the board now (`epoch`, 0 for none).
    virtual bool saveSummary(const QString& boardId, int elementCount, qint64 epoch) = 0;
};
