#pragma once

#include "canvas/sceneindex.h"
#include "canvas/tilecache.h"

#include <QJsonArray>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QString>

// A move drag of the select tool shown without rewriting the moving elements: the list keeps them
// where the drag began until the release writes the whole move at once. Meanwhile the board tiles
// are drawn without them and the moving elements (with the connectors between two of them) are
// drawn once into tiles of their own, copied at the drag's offset over the board.
struct MoveLayer {
    // The drag is drawn this way; the list's moving elements still stand where the drag began.
    bool active = false;
    // The present drag was already looked at: it is drawn from the layer, or moves step by step.
    bool decided = false;
    // How far the moving elements have come, in world units.
    QPointF offset;
    // The steps that make up the offset, to be written one by one as moving step by step does.
    QList<QPointF> steps;
    // Per list index: whether the element is drawn in the layer.
    QList<bool> moving;
    // The layered elements in list order.
    QList<int> members;
    // Selected frames in the layer: one passing over another element picks it up.
    QList<int> frames;
    // Elements left on the board that paint after the first layered one: if one of them meets a
    // layered element, the layer would draw over what the list order puts on top.
    QList<int> above;
    // Where the layered elements paint, and the content bounds of the moving and resting elements,
    // all where the drag began.
    QRectF paintArea;
    QRectF movingBounds;
    QRectF restingBounds;
    TileCache tiles;

    // A released drag of many elements is written over several event-loop turns: the moved
    // elements and their index entries are made a slice at a time while the list and the index
    // still hold them where the drag began and the layer shows them moved; the last slice puts
    // them all in at once. Until then the layer stays.
    bool writing = false;
    // The list as the move leaves it, made in order up to the last member made so far.
    QJsonArray movedList;
    // Per member made so far, in the order of `members`: its index entry where it ends up.
    QList<SceneIndex::Entry> movedEntries;
    // Ids of the members that are written (connectors keep their record).
    QSet<QString> movedIds;
    // Selected elements put on the grid after the move, when snapping was on at the release.
    bool snap = false;
    QSet<QString> snapIds;
    // Some member ends up other than it was (steps that cancel out may move nothing).
    bool anyMoved = false;
};
