#include "canvas/boardcanvas.h"
#include "canvas/connectorgeometry.h"
#include "canvas/elementpainter.h"
#include "canvas/viewgeometry.h"

#include "model/element.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>

namespace {

// How often a drag redraws the minimap's layer at most.
constexpr qint64 kMinimapDragRefreshMs = 150;

const QColor kLockedOutline(0x94, 0xa3, 0xb8);

} // namespace

void BoardCanvas::paintEvent(QPaintEvent* event) {
    // The background and the elements come from the tile cache; only the tiles the event exposes
    // are copied, so a stroke in progress repaints a few pixels, not the board.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    if (!placeholder.isEmpty()) {
        p.fillRect(rect(), darkCanvas ? QColor(0x0E, 0x1A, 0x1A) : QColor(Qt::white));
        paintPlaceholder(p);
        return;
    }
    const QRect exposed = event->rect();
    paintTiles(p, exposed);
    p.scale(zoom, zoom);
    p.translate(-origin);

    if (pressed)
        paintPreview(p);
    paintSelection(p, QRectF(exposed.x() / zoom + origin.x(), exposed.y() / zoom + origin.y(),
                             exposed.width() / zoom, exposed.height() / zoom));
    paintPeers(p);

    p.resetTransform();
    if (!elementList.isEmpty())
        paintMinimap(p);
    // The minimap kept an older layer during a drag: it is brought up to date a moment later,
    // whether or not the drag goes on.
    if (minimapRefreshWanted && !minimapRefreshQueued) {
        minimapRefreshQueued = true;
        QTimer::singleShot(kMinimapDragRefreshMs, this, [this] {
            minimapRefreshQueued = false;
            update(minimapRect().toAlignedRect());
        });
    }
}

void BoardCanvas::paintPlaceholder(QPainter& p) const {
    // Centred in the part of the canvas the viewport shows.
    const QRectF visible = visibleWorldRect().translated(-origin);
    const QRectF area(visible.topLeft() * zoom, visible.size() * zoom);
    QFont font = p.font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    p.setFont(font);
    p.setPen(darkCanvas ? QColor(0x9f, 0xb8, 0xb8) : QColor(0x6b, 0x7c, 0x7c));
    p.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, placeholder);
}

void BoardCanvas::paintPreview(QPainter& p) const {
    const QHash<QString, QJsonObject> none;
    const QPointF d = dragCur - dragStart;
    if (currentTool == QLatin1String("pen") && penPoints.size() > 1) {
        QPainterPath path(penPoints.first());
        for (int i = 1; i < penPoints.size(); ++i)
            path.lineTo(penPoints.at(i));
        p.save();
        p.setPen(QPen(col(currentColor, Qt::black), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
        p.restore();
    } else if (!shapeKind.isEmpty()) {
        drawElement(p,
                    QJsonObject{{"type", "shape"},
                                {"kind", shapeKind},
                                {"color", currentColor},
                                {"x", dragStart.x()},
                                {"y", dragStart.y()},
                                {"w", d.x()},
                                {"h", d.y()}},
                    none);
    } else if (drawingFrame) {
        drawElement(p,
                    QJsonObject{{"type", "frame"},
                                {"name", ""},
                                {"x", dragStart.x()},
                                {"y", dragStart.y()},
                                {"w", d.x()},
                                {"h", d.y()}},
                    none);
    } else if (drawingTable) {
        drawElement(p,
                    QJsonObject{{"type", "table"},
                                {"x", std::min(dragStart.x(), dragCur.x())},
                                {"y", std::min(dragStart.y(), dragCur.y())},
                                {"w", std::max(std::abs(d.x()), 1.0)},
                                {"h", std::max(std::abs(d.y()), 1.0)},
                                {"rows", 3},
                                {"cols", 3}},
                    none);
    } else if (currentTool == QLatin1String("connector") && !connectFrom.isEmpty()) {
        const int i = idxOf(connectFrom);
        if (i < 0)
            return;
        const QRectF b = elBounds(elementList.at(i).toObject());
        p.save();
        p.setPen(QPen(col(currentColor, Qt::black), 2));
        p.drawLine(clipToBox(b, b.center(), dragCur), dragCur);
        p.restore();
    }
}

const QBitArray& BoardCanvas::selectionMask() const {
    const SceneIndex& scene = sceneIndex();
    if (selectionMaskGeneration != scene.idMapGeneration() || selectionMaskBits.size() != scene.size() ||
        selectionMaskIds != selectedIds) {
        selectionMaskBits = QBitArray(scene.size());
        for (const QString& id : selectedIds) {
            const int i = scene.firstIndexOf(id);
            if (i >= 0)
                selectionMaskBits.setBit(i);
        }
        selectionMaskIds = selectedIds;
        selectionMaskGeneration = scene.idMapGeneration();
    }
    return selectionMaskBits;
}

void BoardCanvas::paintSelection(QPainter& p, const QRectF& exposedWorld) const {
    p.save();
    p.setBrush(Qt::NoBrush);
    const SceneIndex& scene = sceneIndex();
    const double m = 4 / zoom;
    // Outlines outside the exposed area are not drawn; the pen reaches past the outline by half
    // its width.
    const QRectF reach = exposedWorld.adjusted(-2 * m, -2 * m, 2 * m, 2 * m);
    // A few selected elements are looked up by id; of a large selection only the elements near the
    // exposed area are visited (where they rest, and where a drag shows them).
    QList<int> outlined;
    if (selectedIds.size() <= 64) {
        for (const QString& id : selectedIds)
            outlined << scene.firstIndexOf(id);
    } else {
        const QBitArray& selected = selectionMask();
        const QRectF near = reach.adjusted(-m, -m, m, m);
        outlined = scene.boundsMeeting(near);
        if (moveLayer.active)
            outlined += scene.boundsMeeting(near.translated(-moveLayer.offset));
        std::sort(outlined.begin(), outlined.end());
        outlined.erase(std::unique(outlined.begin(), outlined.end()), outlined.end());
        outlined.removeIf([&selected](int i) { return !selected.testBit(i); });
    }
    for (const int i : outlined) {
        if (i < 0)
            continue;
        const SceneIndex::Entry& e = scene.at(i);
        if (e.kind == SceneIndex::Kind::Connector)
            continue;
        const QRectF r = e.bounds.normalized().adjusted(-m, -m, m, m).translated(shownOffset(i));
        if (!r.intersects(reach) && !reach.contains(r.topLeft()))
            continue;
        p.setPen(QPen(e.locked ? kLockedOutline : kAccent, 1.6 / zoom));
        // A turned shape's outline turns with it.
        const double rot = numOr(elementList.at(i).toObject(), "rot", 0);
        p.save();
        p.translate(r.center());
        p.rotate(rot);
        p.translate(-r.center());
        p.drawRoundedRect(r, m, m);
        p.restore();
    }

    const QString handleId = singleResizableId();
    if (!handleId.isEmpty()) {
        const int i = idxOf(handleId);
        const QRectF r = elBounds(i < 0 ? QJsonObject() : elementList.at(i).toObject())
                             .normalized()
                             .translated(shownOffset(i));
        const double s = 9 / zoom;
        const double rot = i < 0 ? 0 : numOr(elementList.at(i).toObject(), "rot", 0);
        p.setPen(QPen(kAccent, 1.5 / zoom));
        p.setBrush(Qt::white);
        p.save();
        p.translate(r.center());
        p.rotate(rot);
        p.translate(-r.center());
        for (const QPointF& c : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()})
            p.drawRect(QRectF(c.x() - s / 2, c.y() - s / 2, s, s));
        p.restore();
    }

    if (marqueeActive) {
        QColor fill = kAccent;
        fill.setAlpha(26);
        p.setBrush(fill);
        p.setPen(QPen(kAccent, 1.4 / zoom));
        p.drawRect(marquee.normalized());
    }
    p.restore();
}

QImage BoardCanvas::renderMinimapLayer(const QSizeF& size) const {
    // The element rectangles on a transparent layer: drawn over the minimap's background it gives
    // what drawing them there one by one gives, and it is redrawn only after the board changes.
    const double dpr = devicePixelRatioF();
    QImage layer((size * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing, true);
    const SceneIndex& scene = sceneIndex();
    const QTransform map = minimapTransform(QRectF(QPointF(0, 0), size), contentBounds());
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x64, 0x74, 0x8b, 170));
    for (int i = 0; i < scene.size(); ++i) {
        const SceneIndex::Entry& e = scene.at(i);
        if (e.kind == SceneIndex::Kind::Connector)
            continue;
        const QRectF b = e.bounds.normalized();
        if (b.x() == 0 && b.y() == 0 && b.width() == 0 && b.height() == 0)
            continue;
        const QRectF shown = b.translated(shownOffset(i));
        const QRectF r = map.mapRect(shown);
        p.drawRect(QRectF(r.x(), r.y(), std::max(r.width(), 2.0), std::max(r.height(), 2.0)));
    }
    return layer;
}

void BoardCanvas::paintMinimap(QPainter& p) const {
    const QRectF m = minimapRect();
    const QTransform map = minimapTransform(m, contentBounds());
    p.save();
    p.setPen(QPen(QColor(0x94, 0xa3, 0xb8), 1));
    p.setBrush(darkCanvas ? QColor(0x11, 0x1C, 0x1C, 235) : QColor(255, 255, 255, 235));
    p.drawRoundedRect(m, 8, 8);
    p.setClipRect(m);

    const bool reshaped = minimapLayer.deviceIndependentSize() != m.size() ||
                          minimapLayer.devicePixelRatio() != devicePixelRatioF();
    // Drawing the layer visits every element: while a drag goes on, it is drawn again a few times
    // a second rather than at every step.
    minimapRefreshWanted = minimapStale && !reshaped && moveLayer.active && minimapDrawn.isValid() &&
                           minimapDrawn.elapsed() < kMinimapDragRefreshMs;
    if (!minimapRefreshWanted && (minimapStale || reshaped)) {
        minimapLayer = renderMinimapLayer(m.size());
        minimapStale = false;
        minimapDrawn.start();
    }
    p.drawImage(m.topLeft(), minimapLayer);

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kAccent, 1.5));
    p.drawRect(map.mapRect(visibleWorldRect()));
    p.setClipping(false);
    p.restore();
}
