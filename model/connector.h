#pragma once

#include <QList>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QSizeF>

// Connector lines are computed from the boxes of the two elements they join, every time they are
// painted, hit-tested or exported, so they follow both ends as those move.

// Where the ray from the box's centre `c` toward `target` leaves the box; `c` itself when the
// target is the centre. A zero-size side counts as 2 units wide so nothing is divided by zero.
QPointF clipToBox(const QRectF& box, const QPointF& c, const QPointF& target);

// The route's vertices from the `from` box's border to the `to` box's border along the line
// joining their centres: two for a straight route, four for an elbow (horizontal, vertical,
// horizontal, the vertical run halfway across).
QList<QPointF> connectorRoute(const QRectF& from, const QRectF& to, bool orthogonal);

// The arrowhead triangle at the route's last point, tip first, aligned with the last segment.
// Empty for a route of fewer than two points.
QPolygonF arrowHead(const QList<QPointF>& route);

// How much of a connector must show on each side of its label for the label to sit on it.
constexpr double kLabelClearance = 12;

// Where the label's box is centred: the middle of the route's middle segment.
QPointF labelPoint(const QList<QPointF>& route);
// The same for a label box of `box`, moved off the line beside its middle segment (above it, or
// left of an upright one) when the route is too short to show past both ends of the box, so that
// a short connector stays visible under its label.
QPointF labelPoint(const QList<QPointF>& route, const QSizeF& box);
