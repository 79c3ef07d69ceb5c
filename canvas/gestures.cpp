// Pointer handlers: the dispatch of a press, move and release among the tools, and the select tool's
// gestures (resize by handle, click and marquee selection, moving).

#include "canvas/boardcanvas.h"
#include "canvas/editrules.h"
#include "model/element.h"

#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QScrollBar>

namespace {

const QStringList kShapeTools = {"rect", "ellipse", "line", "diamond", "triangle", "arrow", "star"};

} // namespace

void BoardCanvas::mousePressEvent(QMouseEvent* event) {
    if (!placeholder.isEmpty())
        return;
    commitNudge();
    const QPointF pos = event->position();
    if (!elementList.isEmpty() && minimapRect().contains(pos)) {
        jumpFromMinimap(pos);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    gestureStartList = elementList;
    const QPointF p = toWorld(pos);
    const QString& tool = currentTool;
    if (tool == "vote") {
        const int i = hitTest(p);
        if (i >= 0)
            castVote(elementList.at(i).toObject().value("id").toString());
        return;
    }
    if (tool == "stamp") {
        placeStamp(p);
        return;
    }
    if (tool == "select") {
        const QString handle = handleHit(p);
        if (!handle.isEmpty()) {
            beginResize(handle, p);
            return;
        }
    }
    if (tool == "pen") {
        beginStroke(p);
    } else if (tool == "laser") {
        pressed = true;
        emit laserMoved(p);
    } else if (kShapeTools.contains(tool) || tool == "frame" || tool == "table") {
        beginRubberBand(p);
    } else if (tool == "connector") {
        beginConnector(p);
    } else if (tool == "sticky") {
        placeSticky(p);
    } else if (tool == "text") {
        placeText(p);
    } else if (tool == "comment") {
        placeComment(p);
    } else if (tool == "eraser") {
        eraseAt(p);
    } else if (tool == "select") {
        pressSelect(p);
    }
}

void BoardCanvas::mouseMoveEvent(QMouseEvent* event) {
    updateCursor(event->position());
    const QPointF p = toWorld(event->position());
    emit cursorMoved(p);
    if (!pressed)
        return;
    if (resizing) {
        resizeStep(p);
    } else if (currentTool == "pen") {
        penPoints.append(p);
        update();
    } else if (currentTool == "laser") {
        emit laserMoved(p);
    } else if (!shapeKind.isEmpty() || drawingFrame || drawingTable) {
        dragCur = QPointF(snapV(p.x()), snapV(p.y()));
        update();
    } else if (currentTool == "connector" && !connectFrom.isEmpty()) {
        dragCur = p;
        update();
    } else if (currentTool == "select" && dragMode == "move") {
        shiftSelection(p.x() - lastMovePt.x(), p.y() - lastMovePt.y());
        lastMovePt = p;
        update();
    } else if (currentTool == "select" && dragMode == "marquee") {
        marquee = QRectF(dragStart.x(), dragStart.y(), p.x() - dragStart.x(), p.y() - dragStart.y());
        update();
    }
}

void BoardCanvas::mouseReleaseEvent(QMouseEvent*) {
    if (!pressed)
        return;
    pressed = false;
    if (resizing) {
        resizing = false;
        resizeHandle.clear();
        resizeId.clear();
        ensureCanvasSize();
        // A press on a handle that did not move it changes nothing.
        if (elementList != gestureStartList)
            emit changed();
    } else if (currentTool == "pen") {
        finishStroke();
    } else if (!shapeKind.isEmpty()) {
        finishShape();
    } else if (drawingFrame) {
        finishFrame();
    } else if (drawingTable) {
        finishTable();
    } else if (currentTool == "connector" && !connectFrom.isEmpty()) {
        finishConnector();
    } else if (currentTool == "select") {
        releaseSelect();
    }
    update();
}

void BoardCanvas::jumpFromMinimap(const QPointF& widgetPos) {
    if (!scrollArea || !scrollArea->viewport())
        return;
    const QPointF w = editrules::minimapWorldPoint(minimapRect(), contentBounds(), widgetPos);
    const QSize view = scrollArea->viewport()->size();
    scrollArea->horizontalScrollBar()->setValue(int((w.x() - origin.x()) * zoom - view.width() / 2));
    scrollArea->verticalScrollBar()->setValue(int((w.y() - origin.y()) * zoom - view.height() / 2));
}

void BoardCanvas::beginResize(const QString& handle, const QPointF& p) {
    resizeId = singleResizableId();
    const QJsonObject el = byId(resizeId);
    // A table is drawn 240 by 120 when it stores no size; its handles sit there, so start from there.
    const bool table = el.value("type").toString() == "table";
    resizing = true;
    resizeHandle = handle;
    resizeStart = p;
    resizeOrig = QRectF(numOr(el, "x", 0), numOr(el, "y", 0), numOr(el, "w", table ? 240 : 0),
                        numOr(el, "h", table ? 120 : 0));
    pressed = true;
}

void BoardCanvas::resizeStep(const QPointF& p) {
    const int i = idxOf(resizeId);
    if (i < 0) {
        resizing = false;
        return;
    }
    const QRectF r = editrules::resizedRect(resizeHandle, resizeOrig, p - resizeStart);
    QJsonObject el = elementList.at(i).toObject();
    el["x"] = r.x();
    el["y"] = r.y();
    el["w"] = r.width();
    el["h"] = r.height();
    elementList.replace(i, el);
    update();
}

void BoardCanvas::pressSelect(const QPointF& p) {
    const int i = hitTest(p);
    if (i < 0) {
        if (!selectedIds.isEmpty()) {
            selectedIds.clear();
            emit selectionChanged(0);
        }
        marqueeActive = true;
        marquee = QRectF(p, QSizeF(0, 0));
        dragStart = p;
        dragMode = "marquee";
        pressed = true;
    } else {
        const QString id = elementList.at(i).toObject().value("id").toString();
        // A press on a selected element keeps the selection so that all of it can be dragged.
        if (!selectedIds.contains(id)) {
            selectedIds = {id};
            expandGroups();
            emit selectionChanged(int(selectedIds.size()));
        }
        dragMode = "move";
        lastMovePt = p;
        pressed = true;
    }
    update();
}

void BoardCanvas::releaseSelect() {
    if (dragMode == "marquee") {
        selectInMarquee(marquee);
        marqueeActive = false;
        emit selectionChanged(int(selectedIds.size()));
    } else if (dragMode == "move") {
        if (snapToGrid)
            snapSelection();
        // A plain click selects; only a real move (or snap) is an edit to save and undo.
        if (elementList != gestureStartList)
            emit changed();
    }
    dragMode.clear();
}

QHash<QString, int> BoardCanvas::selectionIndices() const {
    return editrules::indexBoard(elementList, QSet<QString>(selectedIds.begin(), selectedIds.end()))
        .firstIndex;
}

void BoardCanvas::editSelected(const std::function<void(QJsonObject&)>& edit) {
    const QHash<QString, int> at = selectionIndices();
    for (const QString& id : selectedIds) {
        const int i = at.value(id, -1);
        if (i < 0)
            continue;
        QJsonObject el = elementList.at(i).toObject();
        edit(el);
        elementList.replace(i, el);
    }
}

void BoardCanvas::snapSelection() {
    editSelected([this](QJsonObject& el) {
        if (!editrules::snapsAfterMove(el))
            return;
        el["x"] = snapV(numOr(el, "x", 0));
        el["y"] = snapV(numOr(el, "y", 0));
    });
}

void BoardCanvas::selectInMarquee(const QRectF& rect) {
    if (!editrules::marqueeSelects(rect))
        return;
    selectedIds = editrules::idsTouchedBy(elementList, rect);
    expandGroups();
}

void BoardCanvas::expandGroups() {
    selectedIds = editrules::withGroupMates(elementList, selectedIds);
}

QList<int> BoardCanvas::elementsInFrame(const QJsonObject& frame) const {
    return editrules::carriedBy(elementList, frame);
}

void BoardCanvas::shiftElAt(int index, double dx, double dy) {
    if (index < 0 || index >= elementList.size())
        return;
    elementList.replace(index, editrules::shifted(elementList.at(index).toObject(), dx, dy));
}

void BoardCanvas::shiftSelection(double dx, double dy) {
    // Moving never reorders the list, so one index of the board serves the whole call; with
    // frames selected it also holds the centres, kept current as elements move, so that several
    // frames cost one pass over the board.
    const QList<QString> selection = selectedIds;
    const QSet<QString> selected(selection.begin(), selection.end());
    editrules::BoardIndex index = editrules::indexBoard(elementList, selected);
    bool anyFrame = false;
    for (const QString& id : selectedIds) {
        const int i = index.firstIndex.value(id, -1);
        anyFrame =
            anyFrame || (i >= 0 && elementList.at(i).toObject().value(QLatin1String("type")) == "frame");
    }
    if (anyFrame)
        editrules::addCentres(index, elementList);
    QSet<QString> moved;
    const auto move = [&](int i) {
        shiftElAt(i, dx, dy);
        if (anyFrame)
            index.centres[i] += QPointF(dx, dy);
    };
    for (const QString& id : selection) {
        const int i = index.firstIndex.value(id, -1);
        if (i < 0)
            continue;
        const QJsonObject el = elementList.at(i).toObject();
        if (isLocked(el))
            continue;
        QList<int> carried;
        if (el.value(QLatin1String("type")).toString() == "frame")
            carried = editrules::carriedBy(index, id, elBounds(el));
        move(i);
        moved.insert(id);
        for (int j : carried) {
            const QString& innerId = index.ids.at(j);
            if (selected.contains(innerId) || moved.contains(innerId) ||
                isLocked(elementList.at(j).toObject()))
                continue;
            move(j);
            moved.insert(innerId);
        }
    }
}
