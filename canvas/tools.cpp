// The drawing and placing tools: what their presses, moves and releases add to the board.

#include "canvas/boardcanvas.h"
#include "canvas/editrules.h"
#include "model/element.h"

// Last step shared by the stroke, shape, frame, table and stamp tools. The append is noted before
// ensureCanvasSize, which reads the content bounds, and changed goes out last, when list and
// canvas size already agree.
void BoardCanvas::commitElement(const QJsonObject& el) {
    elementList.append(el);
    noteAppended();
    ensureCanvasSize();
    update();
    emit changed();
}

void BoardCanvas::beginStroke(const QPointF& p) {
    penPoints = {p};
    pressed = true;
}

void BoardCanvas::finishStroke() {
    // A list that still holds only the point from beginStroke adds no element.
    if (penPoints.size() > 1) {
        commitElement({{"id", uid()},
                       {"type", "stroke"},
                       {"color", currentColor},
                       {"width", 3},
                       {"points", editrules::strokePoints(penPoints)}});
    }
    // Cleared whether or not a stroke was added; the repaint also covers the case without a
    // commit.
    penPoints.clear();
    update();
}

// Any tool other than frame and table is taken as a shape kind, so callers must come here only
// with tools that drag out a rectangle.
void BoardCanvas::beginRubberBand(const QPointF& p) {
    if (currentTool == "frame")
        drawingFrame = true;
    else if (currentTool == "table")
        drawingTable = true;
    else
        shapeKind = currentTool;
    // The start is snapped and dragCur set equal to it, so a release without a move measures as a
    // drag of zero size.
    dragStart = QPointF(snapV(p.x()), snapV(p.y()));
    dragCur = dragStart;
    pressed = true;
}

void BoardCanvas::finishShape() {
    if (editrules::shapeDragCounts(shapeKind, dragStart, dragCur)) {
        const QRectF r = editrules::shapeRect(shapeKind, dragStart, dragCur);
        commitElement({{"id", uid()},
                       {"type", "shape"},
                       {"kind", shapeKind},
                       {"color", currentColor},
                       {"x", r.x()},
                       {"y", r.y()},
                       {"w", r.width()},
                       {"h", r.height()}});
    }
    // Cleared after the commit, which still reads the kind, and also when the drag did not count.
    shapeKind.clear();
}

void BoardCanvas::finishFrame() {
    if (editrules::frameDragCounts(dragStart, dragCur)) {
        // The name follows the number of frames now on the board, counted before this one is
        // appended: with two present, the new one is "Frame 3".
        int frames = 0;
        const SceneIndex& scene = sceneIndex();
        for (int i = 0; i < scene.size(); ++i) {
            if (scene.at(i).kind == SceneIndex::Kind::Frame)
                ++frames;
        }
        // A drag up or left still gives a positive size: from (130, 130) to (26, 52) becomes x 26,
        // y 52, w 104, h 78.
        const QRectF r = QRectF(dragStart, dragCur).normalized();
        commitElement({{"id", uid()},
                       {"type", "frame"},
                       {"x", r.x()},
                       {"y", r.y()},
                       {"w", r.width()},
                       {"h", r.height()},
                       {"name", QString("Frame %1").arg(frames + 1)}});
    }
    drawingFrame = false;
}

// Unlike finishShape and finishFrame, this adds an element on every call, with no test of the
// drag's length; tableRect alone decides the size.
void BoardCanvas::finishTable() {
    const QRectF r = editrules::tableRect(dragStart, dragCur);
    commitElement({{"id", uid()},
                   {"type", "table"},
                   {"x", r.x()},
                   {"y", r.y()},
                   {"w", r.width()},
                   {"h", r.height()},
                   {"rows", 3},
                   {"cols", 3},
                   {"cells", normalizeCells(QJsonArray(), 3, 3)}});
    drawingTable = false;
}

void BoardCanvas::beginConnector(const QPointF& p) {
    const int i = hitTest(p);
    // Pressing on empty canvas leaves connectFrom empty, which keeps pressed false, so no
    // connector drag begins.
    connectFrom = i >= 0 ? elementList.at(i).toObject().value("id").toString() : QString();
    dragCur = p;
    pressed = !connectFrom.isEmpty();
}

void BoardCanvas::finishConnector() {
    const int j = hitTest(dragCur);
    // Copied before clearing, so that each early return below also leaves no connector half drawn.
    const QString from = connectFrom;
    connectFrom.clear();
    // The start is looked up again by id, because the list may have changed since the press.
    if (j < 0 || idxOf(from) < 0)
        return;
    const QJsonObject end = elementList.at(j).toObject();
    const QString to = end.value("id").toString();
    // A connector may not end on another connector or on the element it started from.
    if (end.value("type").toString() == "connector" || to == from)
        return;
    // Only the ids of the two ends are stored, no coordinates, so the canvas size is not
    // recomputed here as commitElement would.
    elementList.append(QJsonObject{
        {"id", uid()}, {"type", "connector"}, {"from", from}, {"to", to}, {"color", currentColor}});
    noteAppended();
    update();
    emit changed();
}

void BoardCanvas::placeSticky(const QPointF& p) {
    // The colour steps through the palette by the count of all elements, not just stickies: with a
    // palette of five, a board of seven elements would give index 2. The palette must not be
    // empty.
    const QString color = kStickyPalette.at(int(elementList.size() % kStickyPalette.size()));
    placeForText({{"id", uid()},
                  {"type", "sticky"},
                  {"color", color},
                  {"x", snapV(p.x())},
                  {"y", snapV(p.y())},
                  {"w", 200},
                  {"h", 150},
                  {"text", QString()}},
                 p);
}

void BoardCanvas::placeText(const QPointF& p) {
    placeForText({{"id", uid()},
                  {"type", "text"},
                  {"color", currentColor},
                  {"x", snapV(p.x())},
                  {"y", snapV(p.y())},
                  {"size", 22},
                  {"text", QString()}},
                 p);
}

void BoardCanvas::placeForText(const QJsonObject& el, const QPointF& p) {
    // Shown at once, but only an edit that ends in a commit makes it a change of the board: the
    // element and its text are then one change and one undo step.
    elementList.append(el);
    noteAppended();
    ensureCanvasSize();
    update();
    // Opened after ensureCanvasSize, which can move the world origin and the scroll bars. No
    // changed signal is sent from here, unlike in commitElement.
    openInPlaceEditor(el, "text", p);
    inPlacePlaced = true;
}

void BoardCanvas::placeComment(const QPointF& p) {
    const int i = hitTest(p);
    if (i >= 0) {
        const QJsonObject el = elementList.at(i).toObject();
        // A press on an existing comment activates it instead of stacking a second one on top.
        if (el.value("type").toString() == "comment") {
            emit commentActivated(el.value("id").toString());
            return;
        }
    }
    const QString id = uid();
    elementList.append(QJsonObject{{"id", id},
                                   {"type", "comment"},
                                   {"x", p.x()},
                                   {"y", p.y()},
                                   {"text", ""},
                                   {"author", userName},
                                   {"resolved", false}});
    noteAppended();
    update();
    // Sent before commentActivated, so listeners hear of the new element before they are asked to
    // act on its id.
    emit changed();
    emit commentActivated(id);
}

void BoardCanvas::placeStamp(const QPointF& p) {
    // Stamps are rounded to whole world units and ignore the grid, even when snapping is on.
    commitElement({{"id", uid()},
                   {"type", "stamp"},
                   {"x", roundHalfAway(p.x())},
                   {"y", roundHalfAway(p.y())},
                   {"emoji", currentStamp},
                   {"author", userName},
                   {"size", 30}});
}

void BoardCanvas::eraseAt(const QPointF& p) {
    const int i = hitTest(p);
    if (i < 0 || isLocked(elementList.at(i).toObject()))
        return;
    // Connectors are pruned after the removal, when those naming the erased element have lost an
    // end; one changed signal then covers both steps.
    removeIndices({i});
    pruneConnectors();
    update();
    emit changed();
}
