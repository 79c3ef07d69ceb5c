#pragma once

#include <QList>
#include <QRectF>
#include <QSize>
#include <QTransform>

// Pure view arithmetic of the canvas, kept apart from the widget so it can be tested alone.

// Zoom factors stay within these limits.
constexpr double kMinZoom = 0.2;
constexpr double kMaxZoom = 5.0;
double clampZoom(double z);

// The minimap's world-to-widget mapping: `content` grown by 40 on every side, scaled to fit
// `minimap` and centred in it. Its inverse maps a minimap click back to the world.
QTransform minimapTransform(const QRectF& minimap, const QRectF& content);

// Widget minimum size for content bounds `content` at zoom `z` with the world point `origin` at
// the widget's top-left: 300 world units beyond the content, and at least 2000 x 1400 world units.
QSize canvasSizeFor(const QRectF& content, double z, const QPointF& origin = QPointF());

// World units of free canvas kept around the content.
constexpr double kCanvasMargin = 300;

// The widget's world origin once `content` is placed: it stays at (0, 0) while the content lies
// right of and below the world origin, and otherwise moves up or left to leave the margin. It
// never moves back, so the view does not jump when content returns.
QPointF grownOrigin(const QPointF& origin, const QRectF& content);

// Zoom that fits `world` with a 60-unit margin into a viewport of `viewport` pixels.
double fitZoom(const QRectF& world, const QSize& viewport);

// Scroll position that shows the world point `world` at `inViewport` (pixels from the viewport's
// top-left) on a canvas at zoom `z` whose top-left is the world point `origin`.
QPointF anchoredScroll(const QPointF& world, const QPointF& inViewport, const QPointF& origin, double z);

// The centre of the box in `boxes` nearest to `from` (by the distance to its edge), or `from`
// itself when there are none: where a view that shows nothing goes to show something.
QPointF nearestBoxCentre(const QList<QRectF>& boxes, const QPointF& from);
