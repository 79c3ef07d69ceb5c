// A move drag of the select tool drawn from a layer of the moving elements: a step costs a copy of
// rendered tiles, not a rewrite of every moving element. The layer is used only while it draws
// what moving the elements step by step draws; otherwise the drag goes on step by step.

#include "canvas/boardcanvas.h"
#include "canvas/editrules.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QSet>
#include <QTimer>

namespace {

// Past this many resting elements meeting the layer, telling which lie above it costs more than
// moving step by step.
constexpr int kMaxOverlapChecks = 64;
// A release moving up to this many elements writes them at once, in a few milliseconds.
constexpr int kWriteAtOnce = 2000;
// Time a turn of the event loop spends making moved elements, so that pointer, paint and socket
// events keep flowing meanwhile.
constexpr qint64 kSliceNs = 6'000'000;
// Past this many changed areas, drawing the whole board again costs less than finding their tiles.
constexpr int kMostDirtyAreas = 4096;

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
    if (moveLayer.writing) {
        finishMove();
        return;
    }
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
    // Writes still pending were meant for the list that was replaced: the move goes onto the new
    // one the same way, and is reported as soon as the caller is done.
    if (moveLayer.writing) {
        stopMoveWriting();
        QMetaObject::invokeMethod(
            this, [this] { emit changed(); }, Qt::QueuedConnection);
    }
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

bool BoardCanvas::writeMoveLater() {
    MoveLayer& m = moveLayer;
    if (!m.active || m.members.size() <= kWriteAtOnce)
        return false;
    m.writing = true;
    m.movedList = QJsonArray();
    m.movedEntries.clear();
    m.movedEntries.reserve(m.members.size());
    m.movedIds.clear();
    m.movedIds.reserve(m.members.size());
    m.snap = snapToGrid;
    m.snapIds = m.snap ? QSet<QString>(selectedIds.begin(), selectedIds.end()) : QSet<QString>();
    m.anyMoved = false;
    if (!moveWriter) {
        moveWriter = new QTimer(this);
        moveWriter->setInterval(0);
        connect(moveWriter, &QTimer::timeout, this, [this] {
            if (writeMoveSlice(kSliceNs))
                commitMoveWriting();
        });
    }
    moveWriter->start();
    qApp->installEventFilter(this);
    return true;
}

bool BoardCanvas::writeMoveSlice(qint64 budgetNs) {
    MoveLayer& m = moveLayer;
    QElapsedTimer clock;
    clock.start();
    const QFont base = font();
    for (qsizetype k = m.movedEntries.size(); k < m.members.size(); ++k) {
        if (budgetNs >= 0 && k % 64 == 0 && clock.nsecsElapsed() > budgetNs)
            return false;
        const int i = m.members.at(k);
        for (qsizetype j = m.movedList.size(); j < i; ++j)
            m.movedList.append(elementList.at(j));
        const QJsonObject el = elementList.at(i).toObject();
        QJsonObject moved = el;
        const SceneIndex::Entry& was = indexedScene.at(i);
        if (was.kind != SceneIndex::Kind::Connector) {
            moved = editrules::shiftedInSteps(el, m.steps);
            // As the select tool snaps the selection after writing a move.
            if (m.snap && m.snapIds.contains(was.id))
                snapAfterMove(moved);
            m.anyMoved = m.anyMoved || moved != el;
            m.movedIds.insert(was.id);
        }
        m.movedList.append(moved);
        m.movedEntries.append(SceneIndex::describe(moved, base));
    }
    for (qsizetype j = m.movedList.size(); j < elementList.size(); ++j)
        m.movedList.append(elementList.at(j));
    return true;
}

void BoardCanvas::commitMoveWriting() {
    MoveLayer& m = moveLayer;
    const QList<int> members = m.members;
    const QJsonArray moved = m.movedList;
    const QList<SceneIndex::Entry> entries = m.movedEntries;
    QSet<QString> ids = m.movedIds;
    const bool report = m.anyMoved;
    stopMoveWriting();
    elementList = moved;
    if (editTrace.ids.isEmpty())
        editTrace.ids = std::move(ids);
    else
        editTrace.ids.unite(ids);
    if (indexStale || indexedScene.size() != elementList.size()) {
        indexStale = true;
        tiles.clear();
    } else {
        const QList<QRectF> dirty = indexedScene.replaceMoved(members, entries);
        if (dirty.size() > kMostDirtyAreas)
            tiles.clear();
        else
            contentChanged(dirty);
    }
    dropMoveLayer();
    update();
    // The state is complete before the window hears of it: its handler may wait for the service.
    if (report)
        emit changed();
}

void BoardCanvas::stopMoveWriting() {
    MoveLayer& m = moveLayer;
    m.writing = false;
    m.movedList = QJsonArray();
    m.movedEntries.clear();
    m.movedIds.clear();
    m.snapIds.clear();
    if (moveWriter)
        moveWriter->stop();
    qApp->removeEventFilter(this);
}

void BoardCanvas::finishMove() {
    if (!moveLayer.writing)
        return;
    writeMoveSlice(-1);
    commitMoveWriting();
}

bool BoardCanvas::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::Shortcut:
    case QEvent::Drop:
        finishMove();
        break;
    case QEvent::Close:
        // Only this window's: other windows and popups come and go meanwhile.
        if (watched == window())
            finishMove();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}
