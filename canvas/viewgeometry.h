#pragma once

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

// Widget minimum size for content bounds `content` at zoom `z`: 300 world units beyond the
// content, and at least 2000 x 1400 world units.
QSize canvasSizeFor(const QRectF& content, double z);

// Zoom that fits `world` with a 60-unit margin into a viewport of `viewport` pixels.
double fitZoom(const QRectF& world, const QSize& viewport);
