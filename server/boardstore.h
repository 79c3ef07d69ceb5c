#pragma once

#include <QJsonArray>
#include <QString>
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

// What the live relay needs from storage: a board's current elements, and writing them back.
// The implementation takes versions exactly as for a REST save.
class BoardStore {
public:
    virtual ~BoardStore() = default;
    // The board's elements; nothing when the board does not exist or could not be read, so that
    // a failed read is never mistaken for an empty board and saved over it.
    virtual std::optional<QJsonArray> loadElements(const QString& boardId) = 0;
    // Replaces the board's elements and commits; false when nothing was written.
    virtual bool saveElements(const QString& boardId, const QJsonArray& elements) = 0;
};
