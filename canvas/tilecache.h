#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>

// Rendered board content in square tiles of widget pixels at one zoom, so that a frame copies
// pictures instead of drawing elements again. A tile is dropped when an element it shows changes;
// everything is dropped when the zoom, background, font, pixel ratio or origin changes.
class TileCache {
public:
    // Tile side in widget pixels.
    static constexpr int kSide = 256;

    struct Key {
        double zoom = 0;
        QColor background;
        QString font;
        double pixelRatio = 0;
        // The world point at the widget's top-left corner.
        QPointF origin;
        bool operator==(const Key& o) const {
            return zoom == o.zoom && background == o.background && font == o.font &&
                   pixelRatio == o.pixelRatio && origin == o.origin;
        }
    };

    // Empties the cache unless it was filled for `key`.
    void use(const Key& key);
    void clear();
    // Drops the tiles that show any part of the world rectangle.
    void invalidate(const QRectF& world);
    // Tile coordinates covering a widget rectangle.
    static QRect tilesCovering(const QRect& widgetRect);

    const QImage* find(const QPoint& tile);
    void insert(const QPoint& tile, const QImage& image);

private:
    struct Tile {
        QImage image;
        quint64 used = 0;
    };
    void evict();

    Key current;
    QHash<QPoint, Tile> tiles;
    quint64 clock = 0;
};
