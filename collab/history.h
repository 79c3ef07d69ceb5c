#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

// One element as a history step changed it. An empty object stands for "not on the board": an
// element always carries at least its id.
struct ElementChange {
    QString id;
    QJsonObject before;
    QJsonObject after;
};

// What one edit of this user changed, element by element. Order changes are changes of "z".
using HistoryStep = QList<ElementChange>;

// Puts one side of a step back on the board: `before` for an undo, `after` for a redo. An element
// that no longer is what the other side says (another participant changed or removed it since) is
// skipped, so that undo never takes back someone else's work. Returns the changes that were
// applied, which is the step to keep for the opposite direction. The list is left sorted by the
// order key.
HistoryStep applyHistoryStep(QJsonArray& elements, const HistoryStep& step, bool undo);

// What changed from one board to another, element by element.
HistoryStep diffElements(const QJsonArray& before, const QJsonArray& after);

// The changes between the elements last recorded (`committed`, by id) and the board, for the
// given ids; `committed` is brought up to date with them.
HistoryStep recordChanges(QHash<QString, QJsonObject>& committed, const QJsonArray& elements,
                          const QHash<QString, int>& indexOfIds);
