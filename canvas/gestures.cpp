// Pointer handlers: the dispatch of a press, move and release among the tools, and the select tool's
// gestures (resize by handle, click and marquee selection, moving).

#include "canvas/boardcanvas.h"
#include "canvas/editrules.h"
#include "canvas/hitgeometry.h"
#include "model/element.h"

#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QScrollBar>

namespace {

// Turns mouse input into edits of elementList through gesture state shared by the three handlers.
// A press on the board copies the list into gestureStartList and picks a mode, moves act on that
// mode while `pressed` is set, and the release closes it. Resizes and ordinary moves are reported
// by comparing the list with that copy, so a gesture that ends where it began emits no changed().
// The selection is held as ids and looked up as indices when needed. Each element replaced here is
// passed to noteReplaced, because the hit, marquee and frame queries read sceneIndex().
const QStringList kShapeTools = {"rect", "ellipse", "line", "diamond", "triangle", "arrow", "star"};

} // namespace

void BoardCanvas::mousePressEvent(QMouseEvent* event) {
    if (!placeholder.isEmpty())
        return;
    // Work left over from earlier input is finished before gestureStartList is copied and before
    // any hit test. Otherwise an open text edit would be counted as part of the new gesture.
    finishMove();
    commitInPlaceEdit();
    commitNudge();
    // A drag whose release never came ends here, as the release would have ended it.
    settleMoveLayer();
    const QPointF pos = event->position();
    // The minimap wins over every tool, and its press returns without setting `pressed`, so it
    // starts no drag. An empty board skips the test.
    if (!elementList.isEmpty() && minimapRect().contains(pos)) {
        jumpFromMinimap(pos);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    // The copy is cheap: QJsonArray shares its data until one of the two is written.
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
    // Handles are tried before the elements, so a corner lying over another element still resizes
    // the selected one. With no handle hit, the press reaches pressSelect through the last branch
    // below.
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
    // Hovering stops here, once the cursor shape and cursorMoved have been served.
    if (!pressed)
        return;
    // `resizing` is tested before the tool, here and on release, so a resize in progress keeps the
    // pointer whatever currentTool says.
    if (resizing) {
        resizeStep(p);
    } else if (currentTool == "pen") {
        penPoints.append(p);
        updateStrokeTail();
    } else if (currentTool == "laser") {
        emit laserMoved(p);
    } else if (!shapeKind.isEmpty() || drawingFrame || drawingTable) {
        dragCur = QPointF(snapV(p.x()), snapV(p.y()));
        update();
    } else if (currentTool == "connector" && !connectFrom.isEmpty()) {
        dragCur = p;
        update();
    } else if (currentTool == "select" && dragMode == "move") {
        // moveStep gets the distance since the last event, not since the press, so lastMovePt must
        // advance each time. A press at x 10 followed by moves to 13 and 18 passes 3 and then 5, 8
        // in all.
        moveStep(p.x() - lastMovePt.x(), p.y() - lastMovePt.y());
        lastMovePt = p;
        update();
    } else if (currentTool == "select" && dragMode == "marquee") {
        // Width and height are negative when dragging left or up; selectInMarquee normalises the
        // rectangle.
        marquee = QRectF(dragStart.x(), dragStart.y(), p.x() - dragStart.x(), p.y() - dragStart.y());
        update();
    }
}

void BoardCanvas::mouseReleaseEvent(QMouseEvent*) {
    // Presses that began no drag, such as a vote or a minimap jump, have nothing to finish.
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
    // Puts the world point in the middle of the viewport. A point 500 units right of origin at
    // zoom 2 lies at pixel 1000; in a view 800 wide the bar goes to 600. The scroll bar clamps
    // values outside its range.
    scrollArea->horizontalScrollBar()->setValue(int((w.x() - origin.x()) * zoom - view.width() / 2));
    scrollArea->verticalScrollBar()->setValue(int((w.y() - origin.y()) * zoom - view.height() / 2));
}

// Relies on handleHit having just found a handle, which means exactly one resizable element is
// selected and singleResizableId is not empty.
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

// Each step applies the whole offset since the press to resizeOrig, not to the previous step's
// result, so errors do not build up. The offset is turned back by the element's "rot": at 90
// degrees a drag of (0, 10) becomes (10, 0), a change along the shape's own width.
void BoardCanvas::resizeStep(const QPointF& p) {
    const int i = idxOf(resizeId);
    // The element may have left the list during the drag; the resize then ends without an edit.
    if (i < 0) {
        resizing = false;
        return;
    }
    QJsonObject el = elementList.at(i).toObject();
    // A turned shape is resized along its own sides.
    const QPointF delta = rotatedAbout(p - resizeStart, QPointF(), -numOr(el, "rot", 0));
    const QRectF r = editrules::resizedRect(resizeHandle, resizeOrig, delta);
    el["x"] = r.x();
    el["y"] = r.y();
    el["w"] = r.width();
    el["h"] = r.height();
    elementList.replace(i, el);
    noteReplaced(i);
    update();
}

void BoardCanvas::pressSelect(const QPointF& p) {
    const int i = hitTest(p);
    if (i < 0) {
        // selectionChanged(0) is sent only if something was selected, so repeated clicks on empty
        // space stay silent.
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
            // Group mates join before the signal, so the count it carries includes them.
            expandGroups();
            emit selectionChanged(int(selectedIds.size()));
        }
        dragMode = "move";
        moveLayer.decided = false;
        lastMovePt = p;
        pressed = true;
    }
    update();
}

void BoardCanvas::releaseSelect() {
    if (dragMode == "marquee") {
        // A marquee too small to select leaves the list as pressSelect left it, which is empty,
        // and the count is still reported.
        selectInMarquee(marquee);
        marqueeActive = false;
        emit selectionChanged(int(selectedIds.size()));
    } else if (dragMode == "move") {
        // A big move is written over the next turns of the event loop and reported then.
        if (writeMoveLater()) {
            dragMode.clear();
            return;
        }
        settleMoveLayer();
        if (snapToGrid)
            snapSelection();
        // A plain click selects; only a real move (or snap) is an edit to save and undo.
        if (elementList != gestureStartList)
            emit changed();
    }
    dragMode.clear();
}

// Ids that are no longer on the board are left out, so callers must allow for a missing key.
QHash<QString, int> BoardCanvas::selectionIndices() const {
    QHash<QString, int> at;
    for (const QString& id : selectedIds) {
        const int i = idxOf(id);
        if (i >= 0)
            at.insert(id, i);
    }
    return at;
}

// The indices are looked up once, before the loop. That holds because replacing an element keeps
// its position; `edit` must therefore not add, remove or reorder elements. It works on a copy,
// which takes effect only when written back.
void BoardCanvas::editSelected(const std::function<void(QJsonObject&)>& edit) {
    const QHash<QString, int> at = selectionIndices();
    for (const QString& id : selectedIds) {
        const int i = at.value(id, -1);
        if (i < 0)
            continue;
        QJsonObject el = elementList.at(i).toObject();
        edit(el);
        elementList.replace(i, el);
        noteReplaced(i);
    }
}

// Only the position is snapped, never the size. A missing coordinate counts as 0 and is then
// stored.
void BoardCanvas::snapAfterMove(QJsonObject& el) const {
    if (!editrules::snapsAfterMove(el))
        return;
    el["x"] = snapV(numOr(el, "x", 0));
    el["y"] = snapV(numOr(el, "y", 0));
}

void BoardCanvas::snapSelection() {
    editSelected([this](QJsonObject& el) { snapAfterMove(el); });
}

void BoardCanvas::selectInMarquee(const QRectF& rect) {
    if (!editrules::marqueeSelects(rect))
        return;
    // The index names the elements near the marquee; each is then tested as a scan would.
    const QRectF r = rect.normalized();
    const SceneIndex& scene = sceneIndex();
    selectedIds.clear();
    for (int i : scene.boundsMeeting(r)) {
        const SceneIndex::Entry& e = scene.at(i);
        // Connectors are not picked by the marquee itself.
        if (e.kind == SceneIndex::Kind::Connector)
            continue;
        // Any overlap selects, but touching edges do not: with a marquee from x 0 to 10, an
        // element starting at 9 can be taken and one starting at 10 cannot. An element of zero
        // width or height inside it still counts, where QRectF::intersects would refuse it.
        const QRectF b = e.bounds.normalized();
        if (b.x() < r.x() + r.width() && r.x() < b.x() + b.width() && b.y() < r.y() + r.height() &&
            r.y() < b.y() + b.height())
            selectedIds.append(e.id);
    }
    expandGroups();
}

void BoardCanvas::expandGroups() {
    selectedIds = sceneIndex().withGroupMates(selectedIds);
}

// An element belongs to a frame when its centre lies inside. In a frame from x 0 to 100, one
// spanning 90 to 108 (centre 99) is in, and one spanning 90 to 112 (centre 101) is out. Frames and
// connectors are left out, so a frame does not carry a frame nested in it. The indices returned
// hold only until the list is reordered.
QList<int> BoardCanvas::elementsInFrame(const QJsonObject& frame) const {
    const QRectF r = elBounds(frame).normalized();
    const QString frameId = frame.value(QLatin1String("id")).toString();
    const SceneIndex& scene = sceneIndex();
    QList<int> out;
    for (int i : scene.boundsMeeting(r)) {
        const SceneIndex::Entry& e = scene.at(i);
        if (e.kind == SceneIndex::Kind::Connector || e.kind == SceneIndex::Kind::Frame || e.id == frameId)
            continue;
        // Edges included, unlike QRectF::contains.
        const QPointF c = e.bounds.normalized().center();
        if (c.x() >= r.left() && c.x() <= r.x() + r.width() && c.y() >= r.top() &&
            c.y() <= r.y() + r.height())
            out.append(i);
    }
    return out;
}

void BoardCanvas::shiftElAt(int index, double dx, double dy) {
    if (index < 0 || index >= elementList.size())
        return;
    elementList.replace(index, editrules::shifted(elementList.at(index).toObject(), dx, dy));
    noteReplaced(index);
}

void BoardCanvas::shiftSelection(double dx, double dy) {
    // Moving never reorders the list, and the index follows every element as it moves, so a
    // frame selected after another one carries by the centres as they are now.
    const QList<QString> selection = selectedIds;
    const QSet<QString> selected(selection.begin(), selection.end());
    // `moved` and `selected` together keep an element from shifting twice: a selected element
    // inside a selected frame moves on its own turn only, and one shared by two overlapping frames
    // goes with the first.
    QSet<QString> moved;
    for (const QString& id : selection) {
        const int i = idxOf(id);
        if (i < 0)
            continue;
        const QJsonObject el = elementList.at(i).toObject();
        // A locked frame stays put and carries nothing; a locked element inside a moving frame is
        // left behind.
        if (isLocked(el))
            continue;
        QList<int> carried;
        // The contents are gathered before the frame shifts; afterwards they would be tested
        // against its new place.
        if (el.value(QLatin1String("type")).toString() == "frame")
            carried = elementsInFrame(el);
        shiftElAt(i, dx, dy);
        moved.insert(id);
        for (int j : carried) {
            const QString innerId = sceneIndex().at(j).id;
            if (selected.contains(innerId) || moved.contains(innerId) || sceneIndex().at(j).locked)
                continue;
            shiftElAt(j, dx, dy);
            moved.insert(innerId);
        }
    }
}

void BoardCanvas::updateStrokeTail() {
    // Only the newest segment of the stroke is repainted, over the cached board.
    const int n = int(penPoints.size());
    // A single point has no segment to bound, so the whole widget is repainted.
    if (n < 2) {
        update();
        return;
    }
    // Normalised first, because a segment drawn left or up has a negative size and the margin
    // added below would shrink it.
    const QRectF seg = QRectF(penPoints.at(n - 2), penPoints.at(n - 1)).normalized().translated(-origin);
    const QRectF px(seg.x() * zoom, seg.y() * zoom, seg.width() * zoom, seg.height() * zoom);
    // The margin covers the line's thickness: at zoom 2 it is 5 pixels a side, so a level segment
    // of zero height still repaints a strip 10 pixels high.
    const double pen = 1.5 * zoom + 2;
    update(px.adjusted(-pen, -pen, pen, pen).toAlignedRect());
}
