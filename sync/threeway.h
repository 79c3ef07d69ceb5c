#pragma once

#include <QHash>
#include <QJsonArray>
#include <QSet>
#include <QString>

// The outcome of bringing a board that was edited offline together with the live copy.
struct ThreeWayResult {
    QJsonArray elements;            // the board to show
    QHash<QString, QString> synced; // the new common state, as compact JSON text by id
    QSet<QString> fromRemote;       // ids whose element was taken from the live copy
    bool changed = false;           // `elements` differs from the local board
};

// Merges element by element against `base`, what both sides last had in common. An element the
// user changed, added or deleted keeps the user's state, and `synced` keeps the base for it, so
// that diffing the result against `synced` yields exactly the user's changes. Every other element
// follows the live copy: changed, added or deleted there. Ids in `keepLocal` keep the local state
// as it stands (an operation received since the live copy was read already settled them).
ThreeWayResult mergeThreeWay(const QHash<QString, QString>& base, const QJsonArray& local,
                             const QJsonArray& remote, const QSet<QString>& keepLocal = QSet<QString>());
