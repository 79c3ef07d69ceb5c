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

// The vote badge's rectangle in world units, or a null rectangle when the element shows none.
QRectF voteBadgeRect(const QJsonObject& el, const QHash<QString, QJsonObject>& byId);

// The picture held by a base64 data URI, or a null picture. Every answer is cached for the run,
// so a board's pictures are decoded once however often they are painted.
QImage decodeDataUri(const QString& uri);
