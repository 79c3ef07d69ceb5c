// Double clicks, which edit in place or open a comment or connector, and the canvas's keyboard
// shortcuts.

#include "canvas/boardcanvas.h"
#include "model/element.h"

#include <QKeyEvent>
#include <QMouseEvent>

void BoardCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!placeholder.isEmpty())
        return;
    finishMove();
    if (currentTool != "select") {
        // The base widget treats it as one more press.
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    // The second click of a double click on the minimap is one more jump, not an edit of
    // whatever lies under the minimap.
    if (!elementList.isEmpty() && minimapRect().contains(event->position())) {
        jumpFromMinimap(event->position());
        return;
    }
    const QPointF p = toWorld(event->position());
    const int i = hitTest(p);
    if (i >= 0) {
        editElementAt(i, p);
        return;
    }
    const int j = hitConnector(p);
    if (j >= 0)
        emit connectorActivated(elementList.at(j).toObject().value("id").toString());
}

void BoardCanvas::keyPressEvent(QKeyEvent* event) {
    if (!placeholder.isEmpty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    finishMove();
    const bool control = event->modifiers().testFlag(Qt::ControlModifier);
    const int key = event->key();
    const bool arrow =
        key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
    const bool modifierOnly =
        key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta;
    if (!arrow && !modifierOnly)
        commitNudge();
    // Escape puts the list back as the drag found it; other keys act on the elements moved so far.
    if (key != Qt::Key_Escape && !modifierOnly)
        settleMoveLayer();
    if (arrow && !selectedIds.isEmpty() && !control) {
        const double step = event->modifiers().testFlag(Qt::ShiftModifier) ? 10 : 1;
        const double dx = key == Qt::Key_Left ? -step : key == Qt::Key_Right ? step : 0;
        const double dy = key == Qt::Key_Up ? -step : key == Qt::Key_Down ? step : 0;
        nudgeSelection(dx, dy);
    } else if (key == Qt::Key_Escape && (pressed || !selectedIds.isEmpty())) {
        cancelGesture();
        if (!selectedIds.isEmpty()) {
            selectedIds.clear();
            emit selectionChanged(0);
        }
        update();
    } else if (control && key == Qt::Key_A) {
        selectAll();
    } else if (control && key == Qt::Key_C) {
        copySelection();
    } else if (control && key == Qt::Key_V) {
        // Copied elements come first; without them a picture on the system clipboard is placed.
        if (clipboard.isEmpty())
            pastePicture();
        else
            pasteSelection();
    } else if (control && key == Qt::Key_D) {
        copySelection();
        pasteSelection();
    } else if ((key == Qt::Key_Delete || key == Qt::Key_Backspace) && !selectedIds.isEmpty()) {
        deleteSelection();
    } else {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}
