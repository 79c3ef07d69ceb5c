// A move drag of the select tool drawn from a layer of the moving elements: a step costs a copy of
// rendered tiles, not a rewrite of every moving element. The layer is used only while it draws
// what moving the elements step by step draws; otherwise the drag goes on step by step.

#include "canvas/boardcanvas.h"
#include "canvas/editrules.h"

#include <QSet>

namespace {

// Past this many resting elements meeting the layer, telling which lie above it costs more than
// moving step by step.
constexpr int kMaxOverlapChecks = 64;

} // namespace

QPointF BoardCanvas::shownOffset(int index) const {
    if (moveLayer.active && index >= 0 && index < moveLayer.moving.size() && moveLayer.moving.at(index))
        return moveLayer.offset;
    return QPointF();
}

bool BoardCanvas::beginMoveLayer() {
    MoveLayer& m = moveLayer;
    const SceneIndex& scene = sceneIndex();
    const int n = scene.size();
    m.moving.fill(false, n);
    m.members.clear();
    m.frames.clear();
    m.above.clear();
    m.offset = QPointF();
    m.steps.clear();

    // What a step moves: every selected element that is not locked, and what a moving frame carries.
    const QSet<QString> selected(selectedIds.begin(), selectedIds.end());
    for (const QString& id : selectedIds) {
        const int i = scene.firstIndexOf(id);
        if (i < 0 || scene.at(i).locked || scene.at(i).kind == SceneIndex::Kind::Connector || m.moving.at(i))
            continue;
        m.moving[i] = true;
        if (scene.at(i).kind == SceneIndex::Kind::Frame)
            m.frames << i;
    }
    for (int f : m.frames) {
        for (int j : elementsInFrame(elementList.at(f).toObject())) {
            if (!selected.contains(scene.at(j).id) && !scene.at(j).locked)
                m.moving[j] = true;
        }
    }
    // A connector with both ends moving keeps its look and moves with them; one that stretches
    // between a moving and a resting end is redrawn at every step, so the drag goes step by step.
    bool anyResting = false;
    for (int i = 0; i < n; ++i) {
        const SceneIndex::Entry& e = scene.at(i);
        if (e.kind != SceneIndex::Kind::Connector) {
            anyResting = anyResting || (!m.moving.at(i) && !e.locked && e.kind != SceneIndex::Kind::Frame);
            continue;
        }
        const int a = scene.lastIndexOf(e.from), b = scene.lastIndexOf(e.to);
        if (a < 0 || b < 0)
            continue;
        if (m.moving.at(a) && m.moving.at(b))
            m.moving[i] = true;
        else if (m.moving.at(a) || m.moving.at(b))
            return false;
    }
    // Without resting elements a frame has nothing to pick up on its way.
    if (!anyResting)
        m.frames.clear();

    m.paintArea = m.movingBounds = m.restingBounds = QRectF();
    bool restingPaints = false;
    for (int i = 0; i < n; ++i) {
        const SceneIndex::Entry& e = scene.at(i);
        if (m.moving.at(i)) {
            m.members << i;
            if (e.paints)
                m.paintArea |= e.paintArea;
        } else if (e.paints) {
            restingPaints = true;
            if (!m.members.isEmpty())
                m.above << i;
        }
        if (e.kind != SceneIndex::Kind::Connector)
            (m.moving.at(i) ? m.movingBounds : m.restingBounds) |= e.bounds;
    }
    if (m.members.isEmpty())
        return false;
    m.active = true;
    // When nothing stays behind, the board's tiles already show the layer over a bare background
    // and need not be rendered again.
    if (restingPaints)
        m.tiles.clear();
    else
        m.tiles = tiles;
    // The board's tiles are drawn again without the moving elements.
    for (int i : m.members) {
        if (scene.at(i).paints)
            tiles.invalidate(scene.at(i).paintArea);
    }
    minimapStale = true;
    return true;
}

bool BoardCanvas::moveLayerPicksUp() const {
    // A moving frame carries every resting element whose centre it covers at the start of a step.
    const SceneIndex& scene = indexedScene;
    for (int f : moveLayer.frames) {
        const QJsonObject frame =
            editrules::shifted(elementList.at(f).toObject(), moveLayer.offset.x(), moveLayer.offset.y());
        for (int j : elementsInFrame(frame)) {
            if (!moveLayer.moving.at(j) && !scene.at(j).locked)
                return true;
        }
    }
    return false;
}

bool BoardCanvas::moveLayerMisorders() const {
    // A resting element after a layered one in the list that meets it must be drawn over it.
    const SceneIndex& scene = indexedScene;
    const QRectF area = moveLayer.paintArea.translated(moveLayer.offset);
    int checks = 0;
    for (int s : moveLayer.above) {
        const QRectF r = scene.at(s).paintArea;
        if (!r.intersects(area))
            continue;
        if (++checks > kMaxOverlapChecks)
            return true;
        for (int i : scene.paintedIn(r.translated(-moveLayer.offset))) {
            if (i >= s)
                break;
            if (moveLayer.moving.at(i) && scene.at(i).paintArea.translated(moveLayer.offset).intersects(r))
                return true;
        }
    }
    return false;
}

void BoardCanvas::moveStep(double dx, double dy) {
    if (!moveLayer.decided) {
        moveLayer.decided = true;
        if (!beginMoveLayer())
            moveLayer.moving.clear();
    }
    if (!moveLayer.active) {
        shiftSelection(dx, dy);
        return;
    }
    if (moveLayerPicksUp()) {
        settleMoveLayer();
        shiftSelection(dx, dy);
        return;
    }
    moveLayer.offset += QPointF(dx, dy);
    moveLayer.steps << QPointF(dx, dy);
    minimapStale = true;
    if (moveLayerMisorders())
        settleMoveLayer();
}

void BoardCanvas::settleMoveLayer() {
    if (!moveLayer.active)
        return;
    moveLayer.active = false;
    const QList<QPointF> steps = moveLayer.steps;
    const QList<int> members = moveLayer.members;
    moveLayer.tiles.clear();
    moveLayer.members.clear();
    moveLayer.frames.clear();
    moveLayer.above.clear();
    moveLayer.moving.clear();
    // The tiles drawn meanwhile lack the layered elements where the drag began; writing an element
    // redraws both its old and new place and the connectors that follow it.
    for (int i : members) {
        if (indexedScene.at(i).kind == SceneIndex::Kind::Connector) {
            contentChanged({indexedScene.at(i).paintArea});
            continue;
        }
        moveElementAt(i, steps);
    }
    minimapStale = true;
}

void BoardCanvas::settleMoveLayerOnNewList() {
    // The list was replaced while the layer stood in for the moving elements, which it still holds
    // where the drag began: the move so far goes onto the elements of the same ids.
    if (!moveLayer.active)
        return;
    QList<QString> ids;
    for (int i : moveLayer.members) {
        if (indexedScene.at(i).kind != SceneIndex::Kind::Connector)
            ids << indexedScene.at(i).id;
    }
    const QList<QPointF> steps = moveLayer.steps;
    dropMoveLayer();
    indexStale = true;
    for (const QString& id : ids)
        moveElementAt(indexOfId(id), steps);
}

void BoardCanvas::moveElementAt(int index, const QList<QPointF>& steps) {
    if (index < 0 || index >= elementList.size())
        return;
    elementList.replace(index, editrules::shiftedInSteps(elementList.at(index).toObject(), steps));
    noteReplaced(index);
}

void BoardCanvas::dropMoveLayer() {
    moveLayer.active = false;
    moveLayer.tiles.clear();
    moveLayer.members.clear();
    moveLayer.frames.clear();
    moveLayer.above.clear();
    moveLayer.moving.clear();
    minimapStale = true;
}

QRectF BoardCanvas::shownContentBounds() const {
    QRectF result = moveLayer.restingBounds | moveLayer.movingBounds.translated(moveLayer.offset);
    if (result.width() == 0 && result.height() == 0)
        result = QRectF(0, 0, 800, 600);
    return result;
}
