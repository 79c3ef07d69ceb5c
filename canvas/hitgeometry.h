#pragma once

#include <QJsonArray>
#include <QPointF>
#include <QRectF>
#include <QString>

// Tolerances of the canvas's hit tests, in world units.
constexpr double kBoxHitMargin = 6;
constexpr double kStrokeHitDistance = 12;
constexpr double kConnectorHitDistance = 10;
// A frame's border picks the frame within this many screen pixels on either side.
constexpr double kFrameGripPixels = 8;
// Resize handles are this many screen pixels wide at every zoom.
constexpr double kHandlePixels = 9;

// Euclidean distance from `p` to the segment a-b (to `a` when the segment has no length).
double pointSegmentDistance(const QPointF& p, const QPointF& a, const QPointF& b);

// Whether any vertex of a stroke's "points" lies within Manhattan distance 12 of `p` (strict).
bool strokePointsHit(const QJsonArray& points, const QPointF& p);

// Whether `p` lies in `box` grown by 6 on every side, edges included.
bool boxHit(const QRectF& box, const QPointF& p);

// Whether `p` picks a frame itself rather than what lies inside it: on its name label, or within
// `grip` of its border on either side. Inside a frame, its content and then its empty space are
// what a point picks.
bool frameChromeHit(const QRectF& box, const QRectF& label, const QPointF& p, double grip);

// Which corner handle ("nw", "ne", "sw", "se", tested in that order) of the normalised `box`
// contains `p`; each handle is a square of side `side` centred on its corner. Empty for none.
QString handleAt(const QRectF& box, const QPointF& p, double side);

// `p` turned by `degrees` (clockwise on screen, as a shape's "rot" turns it) about `centre`.
QPointF rotatedAbout(const QPointF& p, const QPointF& centre, double degrees);
