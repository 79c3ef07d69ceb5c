// Keyboard moves, cancelling a gesture, and the pointer's shape.

#include "canvas/boardcanvas.h"

#include <QEvent>
#include <QKeyEvent>
#include <QNativeGestureEvent>

namespace {

const QStringList kCrosshairTools = {"pen",      "laser",   "rect",  "ellipse",   "line",  "diamond",
                                     "triangle", "arrow",   "star",  "connector", "frame", "table",
                                     "sticky",   "comment", "stamp", "eraser"};

bool isArrow(int key) {
    return key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
}

} // namespace

// Puts the board back as it was when a resize or a move began, then clears the state of every kind
// of gesture, so it can be called with none in progress.
void BoardCanvas::cancelGesture() {
    if (pressed && (resizing || dragMode == QLatin1String("move"))) {
        // Dropped rather than settled: settling would write the drag's steps into a list that is
        // replaced on the next line anyway.
        dropMoveLayer();
        elementList = gestureStartList;
        elementsChanged();
    }
    pressed = false;
    resizing = false;
    resizeHandle.clear();
    resizeId.clear();
    shapeKind.clear();
    connectFrom.clear();
    penPoints.clear();
    marqueeActive = false;
    drawingFrame = false;
    drawingTable = false;
    dragMode.clear();
}

// Only the first step of a burst keeps the starting list, so three arrow presses before the commit
// are compared with the board as it was before the first.
void BoardCanvas::nudgeSelection(double dx, double dy) {
    if (!nudgePending) {
        nudgeStartList = elementList;
        nudgePending = true;
    }
    shiftSelection(dx, dy);
    update();
}

void BoardCanvas::commitNudge() {
    if (!nudgePending)
        return;
    // Cleared before the signal goes out, so a handler that leads back here finds nothing pending
    // and does not report twice.
    nudgePending = false;
    // Locked elements stay put, so a burst may have changed nothing.
    if (elementList != nudgeStartList)
        emit changed();
}

void BoardCanvas::keyReleaseEvent(QKeyEvent* event) {
    // A held key can send auto-repeat releases; skipping them keeps the whole hold one change. The
    // first real release of an arrow ends the burst, even if another arrow is still down.
    if (isArrow(event->key()) && !event->isAutoRepeat() && nudgePending) {
        commitNudge();
        event->accept();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void BoardCanvas::focusOutEvent(QFocusEvent* event) {
    // Once the focus is gone the key's release may go to another widget, so the burst is closed
    // here.
    commitNudge();
    QWidget::focusOutEvent(event);
}

bool BoardCanvas::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        const auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture && placeholder.isEmpty()) {
            // The gesture's value is a relative step: 0.1 at zoom 2 asks for 2.2, about the
            // pointer's position.
            zoomAbout(zoom * (1 + gesture->value()), gesture->position());
            event->accept();
            return true;
        }
    }
    // A window shortcut (undo, say) pressed during a burst acts on the burst as one change.
    if (event->type() == QEvent::ShortcutOverride) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        const bool modifier =
            key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta;
        // An override precedes arrow presses too, so committing on arrows would split a burst into
        // single steps.
        if (!isArrow(key) && !modifier)
            commitNudge();
        // What the shortcut does reads or edits the list, which must hold the drag's move so far.
        if (key != Qt::Key_Escape && !modifier)
            settleMoveLayer();
    }
    return QWidget::event(event);
}

void BoardCanvas::updateCursor(const QPointF& widgetPos) {
    if (!placeholder.isEmpty()) {
        unsetCursor();
        return;
    }
    // Tested only with no button down, so a drag passing over the minimap keeps its own cursor.
    if (!elementList.isEmpty() && !pressed && minimapRect().contains(widgetPos)) {
        setCursor(Qt::PointingHandCursor);
        return;
    }
    if (currentTool == QLatin1String("select")) {
        // A move never starts on a handle, and its element keeps its place under the pointer.
        const QString handle = resizing                                       ? resizeHandle
                               : pressed && dragMode == QLatin1String("move") ? QString()
                                                                              : handleHit(toWorld(widgetPos));
        // During a resize this is the grabbed handle, so the shape holds even when the pointer
        // slips off it. Opposite corners share a diagonal.
        if (handle == QLatin1String("nw") || handle == QLatin1String("se"))
            setCursor(Qt::SizeFDiagCursor);
        else if (handle == QLatin1String("ne") || handle == QLatin1String("sw"))
            setCursor(Qt::SizeBDiagCursor);
        else if (pressed && dragMode == QLatin1String("move"))
            setCursor(Qt::SizeAllCursor);
        else
            setCursor(Qt::ArrowCursor);
    } else if (currentTool == QLatin1String("text")) {
        setCursor(Qt::IBeamCursor);
    } else if (currentTool == QLatin1String("vote")) {
        setCursor(Qt::PointingHandCursor);
    } else if (kCrosshairTools.contains(currentTool)) {
        setCursor(Qt::CrossCursor);
    } else {
        unsetCursor();
    }
}
