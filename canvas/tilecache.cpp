/*
 * Keeps rendered tiles in a hash keyed by tile coordinates, counted from the current key's origin
 * at its zoom. Call use before find or insert, since tiles carry no key of their own. Lookups and
 * inserts stamp tiles from one clock, and eviction drops the lowest stamps.
 */
#include "canvas/tilecache.h"

#include <algorithm>
#include <cmath>

namespace {

// About 50 MB of tiles at a pixel ratio of 1: several screens' worth for panning back and forth.
constexpr int kMaxTiles = 200;

// Floors so that -1 falls in tile -1, not 0; the clamp keeps the result within int.
int floorDiv(double v) {
    return int(std::floor(std::clamp(v, -1e9, 1e9) / TileCache::kSide));
}

} // namespace

void TileCache::use(const Key& key) {
    if (key == current)
        return;
    tiles.clear();
    current = key;
}

void TileCache::clear() {
    tiles.clear();
}

void TileCache::invalidate(const QRectF& world) {
    if (tiles.isEmpty() || world.isNull())
        return;
    // With origin x 100 and zoom 2, world x 300 to 400 becomes pixels 400 to 600, so tiles 1 to 2.
    const QRectF w = world.normalized().translated(-current.origin);
    const double z = current.zoom;
    const int x0 = floorDiv(w.left() * z), x1 = floorDiv(w.right() * z);
    const int y0 = floorDiv(w.top() * z), y1 = floorDiv(w.bottom() * z);
    // Walks whichever is fewer, cached tiles or covered coordinates; the product is a double
    // because it can exceed int.
    if (double(x1 - x0 + 1) * double(y1 - y0 + 1) > double(tiles.size())) {
        for (auto it = tiles.begin(); it != tiles.end();) {
            const QPoint t = it.key();
            if (t.x() >= x0 && t.x() <= x1 && t.y() >= y0 && t.y() <= y1)
                it = tiles.erase(it);
            else
                ++it;
        }
        return;
    }
    for (int x = x0; x <= x1; ++x) {
        for (int y = y0; y <= y1; ++y)
            tiles.remove(QPoint(x, y));
    }
}

QRect TileCache::tilesCovering(const QRect& widgetRect) {
    const int x0 = floorDiv(widgetRect.left()), x1 = floorDiv(widgetRect.right());
    const int y0 = floorDiv(widgetRect.top()), y1 = floorDiv(widgetRect.bottom());
    return QRect(QPoint(x0, y0), QPoint(x1, y1));
}

// The pointer leads into the hash, so don't hold it across a call that adds or drops tiles.
const QImage* TileCache::find(const QPoint& tile) {
    const auto it = tiles.find(tile);
    if (it == tiles.end())
        return nullptr;
    it->used = ++clock;
    return &it->image;
}

void TileCache::insert(const QPoint& tile, const QImage& image) {
    tiles.insert(tile, Tile{image, ++clock});
    evict();
}

void TileCache::evict() {
    if (tiles.size() <= kMaxTiles)
        return;
    QList<quint64> ages;
    ages.reserve(tiles.size());
    for (const Tile& t : tiles)
        ages.append(t.used);
    // Drop the least recently used quarter at once, so eviction stays rare.
    const auto cut = ages.begin() + (tiles.size() - kMaxTiles * 3 / 4);
    // With 201 tiles the cut is index 51; stamps are unique, so 51 tiles go and 150 stay.
    std::nth_element(ages.begin(), cut, ages.end());
    const quint64 oldest = *cut;
    for (auto it = tiles.begin(); it != tiles.end();) {
        if (it->used < oldest)
            it = tiles.erase(it);
        else
            ++it;
    }
}
