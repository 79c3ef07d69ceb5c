/*
 * Converts between widget pixels and world units, and keeps zoom, world origin, canvas size and
 * scroll bars in step. A world point is the widget position divided by zoom, plus origin; scroll
 * values are widget pixels. Code that changes the zoom must set it first, then call
 * ensureCanvasSize, which may move the origin, and only then work out scroll positions from the
 * new origin. Tool switching, grid snapping and drawing the whole element list are handled here
 * too.
 */
#include "canvas/boardcanvas.h"
#include "canvas/elementpainter.h"
#include "canvas/viewgeometry.h"

#include "model/element.h"

#include <QAbstractScrollArea>
#include <QCursor>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

QPoint BoardCanvas::viewScroll() const {
    if (!scrollArea)
        return QPoint(0, 0);
    return QPoint(scrollArea->horizontalScrollBar()->value(), scrollArea->verticalScrollBar()->value());
}

QRectF BoardCanvas::visibleWorldRect() const {
    if (scrollArea && scrollArea->viewport()) {
        const QPoint s = viewScroll();
        const QSize v = scrollArea->viewport()->size();
        // With scroll (300, 100), zoom 2 and origin (-400, 0), the top-left is (-250, 50), and a
        // viewport of 800 x 600 pixels covers 400 x 300 world units.
        return QRectF(s.x() / zoom + origin.x(), s.y() / zoom + origin.y(), v.width() / zoom,
                      v.height() / zoom);
    }
    return QRectF(origin.x(), origin.y(), width() / zoom, height() / zoom);
}

QRectF BoardCanvas::minimapRect() const {
    if (scrollArea && scrollArea->viewport()) {
        const QPoint s = viewScroll();
        const int vh = scrollArea->viewport()->height();
        // The scroll is added because the rectangle is in widget coordinates and has to stay at
        // the viewport's bottom-left: scroll y 100 and height 600 give y 556.
        return QRectF(s.x() + 14, s.y() + vh - 14 - 130, 190, 130);
    }
    return QRectF(14, height() - 144, 190, 130);
}

QRectF BoardCanvas::contentBounds() const {
    if (moveLayer.active)
        return shownContentBounds();
    return sceneIndex().contentBounds();
}

QPointF BoardCanvas::toWorld(const QPointF& widgetPos) const {
    return widgetPos / zoom + origin;
}

void BoardCanvas::ensureCanvasSize() {
    const QRectF content = contentBounds();
    const QPointF grown = grownOrigin(origin, content);
    // Taken before origin is overwritten. Growing from 0 to -400 at zoom 0.5 gives a shift of 200
    // pixels.
    const QPointF shift = (origin - grown) * zoom;
    origin = grown;
    // The canvas grows before the scroll bars move, since a scroll bar clamps its value to its
    // current range.
    setMinimumSize(canvasSizeFor(content, zoom, origin));
    updateGeometry();
    // The view keeps showing the same world area when the canvas grows up or left.
    if (scrollArea && !shift.isNull()) {
        QScrollBar* h = scrollArea->horizontalScrollBar();
        QScrollBar* v = scrollArea->verticalScrollBar();
        h->setValue(h->value() + int(std::lround(shift.x())));
        v->setValue(v->value() + int(std::lround(shift.y())));
    }
    // Callers only set zoom; the signal goes out from here, once for each value that differs from
    // the last one reported.
    if (zoom != reportedZoom) {
        reportedZoom = zoom;
        emit zoomChanged(zoom);
    }
}

void BoardCanvas::applyZoom() {
    ensureCanvasSize();
    update();
}

void BoardCanvas::setView(double z, const QPoint& scroll) {
    zoom = clampZoom(z);
    ensureCanvasSize();
    update();
    if (scrollArea) {
        // Set last, because ensureCanvasSize may itself shift the scroll bars when the origin
        // grows.
        scrollArea->horizontalScrollBar()->setValue(scroll.x());
        scrollArea->verticalScrollBar()->setValue(scroll.y());
    }
}

void BoardCanvas::fitWorldRect(const QRectF& r) {
    // Written as !(x > 0) so that a NaN size is refused along with zero and negative ones.
    if (!scrollArea || !scrollArea->viewport() || !(r.width() > 0) || !(r.height() > 0))
        return;
    const QSize v = scrollArea->viewport()->size();
    zoom = fitZoom(r, v);
    ensureCanvasSize();
    update();
    // Uses the origin as ensureCanvasSize left it. A centre 500 units from it at zoom 2, in a
    // viewport 1000 wide, scrolls to 1000 - 500 = 500.
    const QPointF c = r.center() - origin;
    scrollArea->horizontalScrollBar()->setValue(int(c.x() * zoom - v.width() / 2.0));
    scrollArea->verticalScrollBar()->setValue(int(c.y() * zoom - v.height() / 2.0));
}

void BoardCanvas::addElements(const QJsonArray& list) {
    for (const QJsonValue& v : list)
        elementList.append(v);
    // Noted once after the loop, so the whole list counts as a single change.
    noteAppended();
    ensureCanvasSize();
    update();
    emit changed();
}

void BoardCanvas::setTool(const QString& t) {
    if (t == currentTool)
        return;
    // Open text is committed while the old tool is still current. The state of a half-done drag is
    // then dropped, so a press begun with one tool cannot finish with another.
    commitInPlaceEdit();
    shapeKind.clear();
    connectFrom.clear();
    penPoints.clear();
    marqueeActive = false;
    drawingFrame = false;
    drawingTable = false;
    settleMoveLayer();
    pressed = false;
    dragMode.clear();
    currentTool = t;
    updateCursor(mapFromGlobal(QCursor::pos()));
    update();
}

double BoardCanvas::snapV(double v) const {
    if (!snapToGrid)
        return v;
    // Rounds to the nearest multiple of 13: 19 becomes 13, 20 becomes 26 and -20 becomes -26.
    return roundHalfAway(v / 13) * 13;
}

void BoardCanvas::renderContent(QPainter& painter) const {
    // Built once for the whole pass, for elements that refer to others by id, as connectors do.
    // List order is drawing order, so later elements cover earlier ones.
    const QHash<QString, QJsonObject> ids = buildIdMap(elementList);
    for (const QJsonValue& v : elementList)
        drawElement(painter, v.toObject(), ids);
}

void BoardCanvas::wheelEvent(QWheelEvent* event) {
    if (!(event->modifiers() & Qt::ControlModifier)) {
        QWidget::wheelEvent(event);
        return;
    }
    // The point under the pointer stays under it.
    zoomAbout(event->angleDelta().y() > 0 ? zoom * 1.1 : zoom * (1 / 1.1), event->position());
    event->accept();
}

void BoardCanvas::zoomAbout(double z, const QPointF& widgetPos) {
    commitInPlaceEdit();
    // Both positions must be read before zoom changes, as they depend on the old zoom, origin and
    // scroll.
    const QPointF world = toWorld(widgetPos);
    const QPointF inViewport = widgetPos - QPointF(viewScroll());
    zoom = clampZoom(z);
    ensureCanvasSize();
    update();
    if (!scrollArea || !scrollArea->viewport())
        return;
    QPointF scroll = anchoredScroll(world, inViewport, origin, zoom);
    const QSizeF viewport = scrollArea->viewport()->size();
    const QRectF shown(scroll / zoom + origin, viewport / zoom);
    // A view that would show none of the board's content moves to the nearest of it.
    if (!elementList.isEmpty() && sceneIndex().boundsMeeting(shown).isEmpty()) {
        QList<QRectF> boxes;
        for (const QJsonValue& v : qAsConst(elementList)) {
            // Connectors are left out because they store the ids of their ends, not a box of their
            // own.
            if (v.toObject().value(QLatin1String("type")).toString() != QLatin1String("connector"))
                boxes.append(elBounds(v.toObject()));
        }
        const QPointF target = nearestBoxCentre(boxes, shown.center());
        // Puts the target in the middle of the viewport, giving up the anchored position.
        scroll = (target - origin) * zoom - QPointF(viewport.width() / 2, viewport.height() / 2);
    }
    scrollArea->horizontalScrollBar()->setValue(int(std::lround(scroll.x())));
    scrollArea->verticalScrollBar()->setValue(int(std::lround(scroll.y())));
}

void BoardCanvas::zoomAtCentre(double z) {
    if (!scrollArea || !scrollArea->viewport()) {
        zoomAbout(z, rect().center());
        return;
    }
    const QSize v = scrollArea->viewport()->size();
    // Adding the scroll turns the viewport's centre into the widget coordinates zoomAbout expects.
    zoomAbout(z, QPointF(viewScroll()) + QPointF(v.width() / 2.0, v.height() / 2.0));
}
