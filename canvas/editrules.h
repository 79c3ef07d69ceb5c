#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QStringList>

// Geometry and rules of the canvas's editing gestures and commands, kept free of the widget so that
// they can be checked on their own. Points and rectangles are world coordinates.

namespace editrules {

// Smallest width and height a handle drag leaves an element with.
constexpr double kMinResize = 12;
// A marquee narrower and lower than this is a click on empty space, not a selection.
constexpr double kMarqueeMin = 4;
// Offset of pasted copies from the copied elements.
constexpr double kPasteOffset = 16;

// The element's new "x", "y", "w", "h" after dragging `handle` ("nw", "ne", "sw", "se") by `delta`
// from its rectangle `orig`; the opposite corner stays fixed. A negative size (a line drawn up or
// left) is kept negative: the handles act on the box the line spans.
QRectF resizedRect(const QString& handle, const QRectF& orig, const QPointF& delta);

// Whether a marquee of this (possibly negative) size selects at all.
bool marqueeSelects(const QRectF& marquee);
// Ids of the non-connector elements whose rectangle overlaps `marquee` with a positive area.
QStringList idsTouchedBy(const QJsonArray& elements, const QRectF& marquee);

// Ids of `selection` followed by every element that shares a group with a selected element.
QStringList withGroupMates(const QJsonArray& elements, const QStringList& selection);

// A board indexed once for moves that look up many ids and frame contents: every element's id,
// the first index of each wanted id, and (after addCentres) the centre of every element a frame can
// carry, NaN for frames and connectors.
struct BoardIndex {
    QList<QString> ids;
    QHash<QString, int> firstIndex;
    QList<QPointF> centres;
};
BoardIndex indexBoard(const QJsonArray& elements, const QSet<QString>& wanted);
void addCentres(BoardIndex& index, const QJsonArray& elements);

// Indices of the elements a frame carries: neither frames nor connectors, centre inside its rectangle.
QList<int> carriedBy(const QJsonArray& elements, const QJsonObject& frame);
QList<int> carriedBy(const BoardIndex& index, const QString& frameId, const QRectF& frameRect);

// The element moved by (dx, dy): strokes move their points, connectors never move.
QJsonObject shifted(const QJsonObject& el, double dx, double dy);
// The element shifted by each of `steps` in turn: the same numbers as one shifted() per step, whose
// sums round differently from one shift by the total.
QJsonObject shiftedInSteps(const QJsonObject& el, const QList<QPointF>& steps);

// Whether a selected element is put on the grid after a move.
bool snapsAfterMove(const QJsonObject& el);

// The world point under a widget position inside the minimap `minimap` that shows `content`.
QPointF minimapWorldPoint(const QRectF& minimap, const QRectF& content, const QPointF& pos);

// The extremes of several rectangles, as the align command needs them.
struct Span {
    double left = 1e18, top = 1e18, right = -1e18, bottom = -1e18;
};
Span spanOf(const QList<QRectF>& rects);
// How far `rect` moves to align it by `mode` ("left", "right", "cx", "top", "bottom", "cy").
QPointF alignOffset(const QString& mode, const QRectF& rect, const Span& span);

// Offsets along one axis that space the centres `keys` evenly, in the order of `keys`; the smallest
// and largest stay put. Fewer than three keys give no offsets.
QList<double> distributeOffsets(const QList<double>& keys);

// The list reordered with the elements whose id is in `ids` at the end (`toFront`) or at the start.
QJsonArray reordered(const QJsonArray& elements, const QSet<QString>& ids, bool toFront);

// The list without connectors whose "from" or "to" names no element.
QJsonArray withoutDanglingConnectors(const QJsonArray& elements);

// Copies of `clipboard` ready to append to a board: fresh ids, groups mapped to fresh groups,
// connectors re-pointed at the copies and dropped when an end is neither copied nor in `boardIds`
// (the board's ids, or at least those the copied connectors name), everything else offset by
// kPasteOffset.
QJsonArray pasteCopies(const QJsonArray& clipboard, const QSet<QString>& boardIds);

// Text and shape styling; each returns the changed element, a default stored as an absent key.
QJsonObject withFlagToggled(const QJsonObject& el, const QString& flag);
QJsonObject withNextAlign(const QJsonObject& el);
QJsonObject withRotation(const QJsonObject& el, double delta);
QJsonObject withNextOpacity(const QJsonObject& el);
QJsonObject withNextStroke(const QJsonObject& el);
// The element in `colour` (a "#rrggbb" pen colour) as its type shows colour: a sticky note's fill
// becomes a light tint of it, so that its dark text stays readable; shapes, texts, connectors and
// strokes take it as their "color"; other types have no colour and come back unchanged.
QJsonObject withColour(const QJsonObject& el, const QString& colour);
// The light tint of a pen colour a sticky note is filled with.
QString stickyTint(const QString& colour);
// The table with rows and columns changed by the deltas (kept in 1..40 and 1..20) and its cells fitted.
QJsonObject withTableSize(const QJsonObject& el, int dRows, int dCols);
// The element with `name`'s vote added, or withdrawn when it is already there.
QJsonObject withVoteToggled(const QJsonObject& el, const QString& name);

// Row and column of the table cell under `p`, clamped to the grid.
struct Cell {
    int row = 0, col = 0;
};
Cell tableCellAt(const QJsonObject& table, const QPointF& p);

// The element with one text written: `key` "text" or "name" as given (a shape's empty text removes
// the key), or for "cells" the cell at `cell` with the grid brought to the table's size. Every
// other key is left as the element has it now. A cell the table no longer has changes nothing.
QJsonObject withEditedText(const QJsonObject& el, const QString& key, const Cell& cell, const QString& text);

// Whether a rubber band from `start` to `end` is big enough to add a shape of `kind`.
bool shapeDragCounts(const QString& kind, const QPointF& start, const QPointF& end);
// The new shape's "x", "y", "w", "h": signed from the start for a line, the normalised box otherwise.
QRectF shapeRect(const QString& kind, const QPointF& start, const QPointF& end);
// Whether a frame rubber band is big enough (over 8 units on both axes).
bool frameDragCounts(const QPointF& start, const QPointF& end);
// The new table's rectangle: a default table for a click, a minimum size otherwise.
QRectF tableRect(const QPointF& start, const QPointF& end);
// A stroke's "points", each coordinate rounded to a whole number.
QJsonArray strokePoints(const QList<QPointF>& points);

} // namespace editrules
