#pragma once

#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QRectF>
#include <QString>

class QPainter;

// Paints one element in world units with the painter's current transform, then its vote badge.
// `byId` resolves a connector's ends. The painter's state is left as it was found.
void drawElement(QPainter& painter, const QJsonObject& el, const QHash<QString, QJsonObject>& byId);

// Far out, an element smaller on screen than this many pixels along its longer side is drawn as a
// block of its colour: at that size its text and outline cannot be told apart anyway.
constexpr double kBlockPixels = 8;

// The world rectangle an element is drawn as when it is too small to show in full; null for an
// element that is always drawn in full (connectors) or draws nothing.
QRectF blockArea(const QJsonObject& el);
// The same, from the element's type and elBounds already read.
QRectF blockArea(const QJsonObject& el, const QString& type, const QRectF& bounds);

// Whether the element is drawn as its block at `scale` widget pixels per world unit.
bool drawnAsBlock(const QRectF& block, double scale);

// drawElement, or the element's block when drawnAsBlock says so. Every painting of the board that
// must agree pixel for pixel goes through this one rule.
void drawElementAtScale(QPainter& painter, const QJsonObject& el, const QHash<QString, QJsonObject>& byId,
                        double scale);

// The vote badge's rectangle in world units, or a null rectangle when the element shows none.
QRectF voteBadgeRect(const QJsonObject& el, const QHash<QString, QJsonObject>& byId);

// The picture held by a base64 data URI, or a null picture. Every answer is cached for the run,
// so a board's pictures are decoded once however often they are painted.
QImage decodeDataUri(const QString& uri);
