#include "model/connector.h"

#include <cmath>

QPointF clipToBox(const QRectF& box, const QPointF& c, const QPointF& target) {
    const QPointF d = target - c;
    if (d.x() == 0 && d.y() == 0)
        return c;
    // Half sizes are taken unsigned: a table may keep a negative size, and a negative half size
    // would send the point away from the target or divide by zero.
    double hw = std::abs(box.width()) / 2, hh = std::abs(box.height()) / 2;
    if (hw == 0)
        hw = 1;
    if (hh == 0)
        hh = 1;
    const double t = std::max(std::abs(d.x()) / hw, std::abs(d.y()) / hh);
    return c + d / t;
}

QList<QPointF> connectorRoute(const QRectF& from, const QRectF& to, bool orthogonal) {
    const QPointF cA = from.center(), cB = to.center();
    const QPointF p1 = clipToBox(from, cA, cB);
    const QPointF p2 = clipToBox(to, cB, cA);
    if (!orthogonal)
        return {p1, p2};
    const double mx = (p1.x() + p2.x()) / 2;
    return {p1, QPointF(mx, p1.y()), QPointF(mx, p2.y()), p2};
}

QPolygonF arrowHead(const QList<QPointF>& route) {
    if (route.size() < 2)
        return {};
    const QPointF tip = route.last();
    const QPointF before = route.at(route.size() - 2);
    const double phi = std::atan2(tip.y() - before.y(), tip.x() - before.x());
    constexpr double kLength = 14, kSpread = 0.45;
    return QPolygonF({tip, tip - kLength * QPointF(std::cos(phi - kSpread), std::sin(phi - kSpread)),
                      tip - kLength * QPointF(std::cos(phi + kSpread), std::sin(phi + kSpread))});
}

QPointF labelPoint(const QList<QPointF>& route) {
    if (route.isEmpty())
        return {};
    const QPointF a = route.at((route.size() - 1) / 2), b = route.at(route.size() / 2);
    return QPointF((a.x() + b.x()) / 2, (a.y() + b.y()) / 2);
}

QPointF labelPoint(const QList<QPointF>& route, const QSizeF& box) {
    const QPointF centre = labelPoint(route);
    if (route.size() < 2)
        return centre;
    double length = 0;
    for (int i = 1; i < route.size(); ++i)
        length += std::hypot(route.at(i).x() - route.at(i - 1).x(), route.at(i).y() - route.at(i - 1).y());
    // The middle segment's direction; an elbow's middle run may have no length, then the whole
    // route's direction stands in.
    QPointF d = route.at(route.size() / 2) - route.at((route.size() - 1) / 2);
    if (std::hypot(d.x(), d.y()) < 1e-9)
        d = route.last() - route.first();
    const double dl = std::hypot(d.x(), d.y());
    if (dl < 1e-9)
        return centre;
    const QPointF u = d / dl;
    // Some line shows on both sides of the box: it stays on the line.
    const double along = std::abs(u.x()) * box.width() + std::abs(u.y()) * box.height();
    if (length >= along + 2 * kLabelClearance)
        return centre;
    QPointF n(-u.y(), u.x());
    if (n.y() > 0 || (n.y() == 0 && n.x() > 0))
        n = -n;
    const double across = std::abs(n.x()) * box.width() / 2 + std::abs(n.y()) * box.height() / 2;
    return centre + n * (across + 4);
}
