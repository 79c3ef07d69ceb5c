/*
 * Works out zoom limits, canvas size, origin, scroll positions and the minimap mapping purely from
 * its arguments, keeping no state. The origin from grownOrigin is what canvasSizeFor and
 * anchoredScroll subtract from world coordinates before scaling.
 */
#include "canvas/viewgeometry.h"

#include <QSize>
#include <algorithm>
#include <cmath>

double clampZoom(double z) {
    return std::clamp(z, kMinZoom, kMaxZoom);
}

QTransform minimapTransform(const QRectF& minimap, const QRectF& content) {
    const QRectF b = content.normalized();
    // The added 80 also keeps both divisors above zero when the content is empty.
    const double w = b.width() + 80, h = b.height() + 80;
    const QPointF origin(b.x() - 40, b.y() - 40);
    // The tighter side decides. Content of 680 x 320 in a 190 x 130 minimap gives min(190/760,
    // 130/400) = 0.25, leaving 15 pixels free above and below.
    const double s = std::min(minimap.width() / w, minimap.height() / h);
    const QPointF offset(minimap.x() + (minimap.width() - w * s) / 2,
                         minimap.y() + (minimap.height() - h * s) / 2);
    QTransform t;
    // QTransform applies the last call first: a point is moved by -origin, then scaled, then
    // offset.
    t.translate(offset.x(), offset.y());
    t.scale(s, s);
    t.translate(-origin.x(), -origin.y());
    return t;
}

QSize canvasSizeFor(const QRectF& content, double z, const QPointF& origin) {
    const int w =
        std::max(int((content.x() + content.width() + kCanvasMargin - origin.x()) * z), int(2000 * z));
    const int h =
        std::max(int((content.y() + content.height() + kCanvasMargin - origin.y()) * z), int(1400 * z));
    return QSize(w, h);
}

QPointF grownOrigin(const QPointF& origin, const QRectF& content) {
    const QRectF b = content.normalized();
    const auto axis = [](double current, double low) {
        // A low edge of -50.5 gives floor(-350.5) = -351, while a current origin of -400 is kept.
        return low < 0 ? std::min(current, std::floor(low - kCanvasMargin)) : current;
    };
    return QPointF(axis(origin.x(), b.left()), axis(origin.y(), b.top()));
}

double fitZoom(const QRectF& world, const QSize& viewport) {
    // Clamping wins over fitting, so a very large world can still overflow the viewport at
    // kMinZoom.
    return clampZoom(
        std::min(viewport.width() / (world.width() + 120), viewport.height() / (world.height() + 120)));
}

QPointF anchoredScroll(const QPointF& world, const QPointF& inViewport, const QPointF& origin, double z) {
    return (world - origin) * z - inViewport;
}

QPointF nearestBoxCentre(const QList<QRectF>& boxes, const QPointF& from) {
    QPointF best = from;
    double bestDistance = -1;
    for (const QRectF& box : boxes) {
        const QRectF b = box.normalized();
        // Zero while the point lies between the two edges, so a box containing it has distance 0.
        const double dx = std::max({b.left() - from.x(), 0.0, from.x() - b.right()});
        const double dy = std::max({b.top() - from.y(), 0.0, from.y() - b.bottom()});
        const double d = std::hypot(dx, dy);
        // A negative distance means no box has been taken yet; on a tie the earlier box stays.
        if (bestDistance < 0 || d < bestDistance) {
            bestDistance = d;
            best = b.center();
        }
    }
    return best;
}
