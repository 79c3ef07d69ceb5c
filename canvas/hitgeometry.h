#pragma once

#include <QJsonArray>
#include <QPointF>
#include <QRectF>
#include <QString>

// Tolerances of the canvas's hit tests, in world units.
constexpr double kBoxHitMargin = 6;
constexpr double kStrokeHitDistance = 12;
constexpr double kConnectorHitDistance = 10;
// Resize handles are this many screen pixels wide at every zoom.
constexpr double kHandlePixels = 9;

// Euclidean distance from `p` to the segment a-b (to `a` when the segment has no length).
double pointSegmentDistance(const QPointF& p, const QPointF& a, const QPointF& b);

// Whether any vertex of a stroke's "points" lies within Manhattan distance 12 of `p` (strict).
bool strokePointsHit(const QJsonArray& points, const QPointF& p);

// Whether `p` lies in `box` grown by 6 on every side, edges included.
bool boxHit(const QRectF& box, const QPointF& p);

// Which corner handle ("nw", "ne", "sw", "se", tested in that order) of the normalised `box`
// contains `p`; each handle is a square of side `side` centred on its corner. Empty for none.
QString handleAt(const QRectF& box, const QPointF& p, double side);
