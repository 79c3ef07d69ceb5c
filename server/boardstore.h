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
};

// One "ops" batch that changed a live board, as it goes into the operations journal.
struct JournalEntry {
    QString boardId;
    qint64 revision = 0;
    // The batch's applied operations as compact JSON text.
    QString opsText;
};

// What the live relay needs from storage. Batches go into a journal first (JournalWriter), which
// is cheap to append to; the board row takes the live copy later and drops the journal rows it
// includes. The implementation takes versions exactly as for a REST save.
class BoardStore {
public:
    virtual ~BoardStore() = default;
    // The board with its journal applied; nothing when the board does not exist or could not be
    // read, so that a failed read is never mistaken for an empty board and saved over it.
    virtual std::optional<StoredBoard> loadBoard(const QString& boardId) = 0;
    // Writes the live copy as the board row and drops the journal rows up to its revision, in one
    // transaction; false when nothing was written.
    virtual bool saveLive(const QString& boardId, const StoredBoard& board) = 0;
};
