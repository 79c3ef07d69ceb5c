#pragma once

#include <QJsonArray>
#include <QString>

// One person on one live board, as the WebSocket upgrade authenticated them.
struct LiveParticipant {
    QString boardId;
    QString userId;
    QString orgId;
    QString name;
};

// What the live relay needs from storage: a board's current elements, and writing them back.
// The implementation takes versions exactly as for a REST save.
class BoardStore {
public:
    virtual ~BoardStore() = default;
    // The board's elements; an empty array when the board does not exist.
    virtual QJsonArray loadElements(const QString& boardId) = 0;
    // Replaces the board's elements and commits; false when nothing was written.
    virtual bool saveElements(const QString& boardId, const QJsonArray& elements) = 0;
};
