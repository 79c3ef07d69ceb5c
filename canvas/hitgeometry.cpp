/*
 * Answers whether a point picks a stroke, box, frame border or handle, using only the arguments
 * passed in, with no state kept between calls. Boxes are normalised first, so negative widths and
 * heights work. The tests assume upright boxes: for a turned shape the caller turns the point back
 * with rotatedAbout and then tests the unturned box.
 */
#include "canvas/hitgeometry.h"

#include <QPair>
#include <algorithm>
#include <cmath>

double pointSegmentDistance(const QPointF& p, const QPointF& a, const QPointF& b) {
    const QPointF d = b - a;
    const double len2 = QPointF::dotProduct(d, d);
    double t = 0;
    // The nearest point is clamped to the segment's ends: for (0,0)-(10,0) and p (13,4), t is 1.3,
    // cut to 1, giving a distance of 5. The guard avoids dividing by zero when both ends coincide.
    if (len2 > 0)
        t = std::clamp(QPointF::dotProduct(p - a, d) / len2, 0.0, 1.0);
    const QPointF c = a + t * d;
    return std::hypot(p.x() - c.x(), p.y() - c.y());
}

// An offset of (7, 4) sums to 11 and hits; (6, 6) sums to 12 and misses. A missing coordinate
// reads as 0.
bool strokePointsHit(const QJsonArray& points, const QPointF& p) {
    for (const QJsonValue& v : points) {
        const QJsonArray pt = v.toArray();
        if (std::abs(pt.at(0).toDouble() - p.x()) + std::abs(pt.at(1).toDouble() - p.y()) <
            kStrokeHitDistance)
            return true;
    }
    return false;
}

static bool squareContains(const QPointF& centre, double side, const QPointF& p) {
    return std::abs(p.x() - centre.x()) <= side / 2 && std::abs(p.y() - centre.y()) <= side / 2;
}

bool boxHit(const QRectF& box, const QPointF& p) {
    const QRectF r = box.normalized();
    return p.x() >= r.left() - kBoxHitMargin && p.x() <= r.right() + kBoxHitMargin &&
           p.y() >= r.top() - kBoxHitMargin && p.y() <= r.bottom() + kBoxHitMargin;
}

bool frameChromeHit(const QRectF& box, const QRectF& label, const QPointF& p, double grip) {
    if (!label.isEmpty() && label.contains(p))
        return true;
    const QRectF r = box.normalized();
    const QRectF outer = r.adjusted(-grip, -grip, grip, grip);
    const QRectF inner = r.adjusted(grip, grip, -grip, -grip);
    const bool inOuter =
        p.x() >= outer.left() && p.x() <= outer.right() && p.y() >= outer.top() && p.y() <= outer.bottom();
    // A frame too small to have an inside, such as one 12 wide with a grip of 8 (inner width -4),
    // is picked anywhere on it.
    const bool inInner = inner.width() > 0 && inner.height() > 0 && p.x() > inner.left() &&
                         p.x() < inner.right() && p.y() > inner.top() && p.y() < inner.bottom();
    return inOuter && !inInner;
}

QString handleAt(const QRectF& box, const QPointF& p, double side) {
    const QRectF b = box.normalized();
    const QPair<const char*, QPointF> handles[] = {
        {"nw", b.topLeft()}, {"ne", b.topRight()}, {"sw", b.bottomLeft()}, {"se", b.bottomRight()}};
    // On a box smaller than a handle the squares overlap, and the first in the array wins.
    for (const auto& h : handles) {
        if (squareContains(h.second, side, p))
            return QString::fromLatin1(h.first);
    }
    return QString();
}

QPointF rotatedAbout(const QPointF& p, const QPointF& centre, double degrees) {
    // Unturned points come back exactly, without rounding from the trigonometry.
    if (degrees == 0)
        return p;
    const double a = degrees * 3.14159265358979323846 / 180;
    const QPointF d = p - centre;
    // With y pointing down, 90 degrees takes (10, 0) about the origin to (0, 10); negative degrees
    // undo the turn.
    return centre +
           QPointF(d.x() * std::cos(a) - d.y() * std::sin(a), d.x() * std::sin(a) + d.y() * std::cos(a));
}
