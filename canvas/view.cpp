#include "canvas/boardcanvas.h"
#include "canvas/elementpainter.h"
#include "canvas/viewgeometry.h"

#include "model/element.h"

#include <QAbstractScrollArea>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

QPoint BoardCanvas::viewScroll() const {
    if (!scrollArea)
        return QPoint(0, 0);
    return QPoint(scrollArea->horizontalScrollBar()->value(), scrollArea->verticalScrollBar()->value());
}

QRectF BoardCanvas::visibleWorldRect() const {
    if (scrollArea && scrollArea->viewport()) {
        const QPoint s = viewScroll();
        const QSize v = scrollArea->viewport()->size();
        return QRectF(s.x() / zoom, s.y() / zoom, v.width() / zoom, v.height() / zoom);
    }
    return QRectF(0, 0, width() / zoom, height() / zoom);
}

QRectF BoardCanvas::minimapRect() const {
    if (scrollArea && scrollArea->viewport()) {
        const QPoint s = viewScroll();
        const int vh = scrollArea->viewport()->height();
        return QRectF(s.x() + 14, s.y() + vh - 14 - 130, 190, 130);
    }
    return QRectF(14, height() - 144, 190, 130);
}

QRectF BoardCanvas::contentBounds() const {
    return sceneIndex().contentBounds();
}

void BoardCanvas::ensureCanvasSize() {
    setMinimumSize(canvasSizeFor(contentBounds(), zoom));
    updateGeometry();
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
        scrollArea->horizontalScrollBar()->setValue(scroll.x());
        scrollArea->verticalScrollBar()->setValue(scroll.y());
    }
}

void BoardCanvas::fitWorldRect(const QRectF& r) {
    if (!scrollArea || !scrollArea->viewport() || !(r.width() > 0) || !(r.height() > 0))
        return;
    const QSize v = scrollArea->viewport()->size();
    zoom = fitZoom(r, v);
    ensureCanvasSize();
    update();
    const QPointF c = r.center();
    scrollArea->horizontalScrollBar()->setValue(int(c.x() * zoom - v.width() / 2.0));
    scrollArea->verticalScrollBar()->setValue(int(c.y() * zoom - v.height() / 2.0));
}

void BoardCanvas::addElements(const QJsonArray& list) {
    for (const QJsonValue& v : list)
        elementList.append(v);
    noteAppended();
    ensureCanvasSize();
    update();
    emit changed();
}

void BoardCanvas::setTool(const QString& t) {
    if (t == currentTool)
        return;
    shapeKind.clear();
    connectFrom.clear();
    penPoints.clear();
    marqueeActive = false;
    drawingFrame = false;
    drawingTable = false;
    pressed = false;
    dragMode.clear();
    currentTool = t;
    update();
}

double BoardCanvas::snapV(double v) const {
    if (!snapToGrid)
        return v;
    return roundHalfAway(v / 13) * 13;
}

void BoardCanvas::renderContent(QPainter& painter) const {
    const QHash<QString, QJsonObject> ids = buildIdMap(elementList);
    for (const QJsonValue& v : elementList)
        drawElement(painter, v.toObject(), ids);
}

void BoardCanvas::wheelEvent(QWheelEvent* event) {
    if (!(event->modifiers() & Qt::ControlModifier)) {
        QWidget::wheelEvent(event);
        return;
    }
    // Zoom about the widget's origin; the scroll position stays where it is.
    zoom = clampZoom(event->angleDelta().y() > 0 ? zoom * 1.1 : zoom * (1 / 1.1));
    ensureCanvasSize();
    update();
    event->accept();
}
