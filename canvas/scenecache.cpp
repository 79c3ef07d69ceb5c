// The canvas's index of the board and its rendered tiles: kept current by every edit the canvas
// makes, rebuilt when other code tells it the list changed.

#include "canvas/boardcanvas.h"
#include "canvas/elementpainter.h"

#include "model/element.h"

#include <QPainter>
#include <QVector>

#include <algorithm>
#include <cmath>

void BoardCanvas::elementsChanged() {
    elementsSynced();
    editTrace.everything = true;
}

void BoardCanvas::elementsSynced() {
    settleMoveLayerOnNewList();
    indexStale = true;
    tiles.clear();
    minimapStale = true;
    update();
}

void BoardCanvas::elementsSyncedAt(const QList<int>& indices) {
    if (moveLayer.active || indexStale || indexedScene.size() != elementList.size()) {
        elementsSynced();
        return;
    }
    for (int i : indices)
        contentChanged(indexedScene.replace(i, elementList.at(i).toObject(), font()));
    update();
}

void BoardCanvas::elementsSyncedWith(const QSet<QString>& changedIds) {
    if (moveLayer.active || indexStale) {
        elementsSynced();
        return;
    }
    const int count = int(elementList.size());
    // Where each element of the new list was in the old one; new elements must all come last.
    QList<int> oldIndexOf;
    oldIndexOf.reserve(count);
    QList<int> movedNew;
    QVector<bool> taken(indexedScene.size(), false);
    int firstAdded = count;
    int furthestOld = -1;
    for (int k = 0; k < count; ++k) {
        const QString id = elementList.at(k).toObject().value(QLatin1String("id")).toString();
        const int old = indexedScene.firstIndexOf(id);
        if (old < 0 || indexedScene.lastIndexOf(id) != old) {
            if (old >= 0 || id.isEmpty()) {
                // Repeated ids cannot be followed by id.
                elementsSynced();
                return;
            }
            if (firstAdded == count)
                firstAdded = k;
            continue;
        }
        if (k > firstAdded || taken.at(old)) {
            elementsSynced();
            return;
        }
        taken[old] = true;
        // An element now painted before one it used to follow changed its place in the order.
        if (old < furthestOld)
            movedNew.append(k);
        furthestOld = std::max(furthestOld, old);
        oldIndexOf.append(old);
    }
    if (oldIndexOf.size() != indexedScene.size() || !movedNew.isEmpty())
        contentChanged(indexedScene.remap(oldIndexOf, movedNew));
    for (const QString& id : changedIds) {
        const int at = indexedScene.firstIndexOf(id);
        if (at >= 0)
            contentChanged(indexedScene.replace(at, elementList.at(at).toObject(), font()));
    }
    for (int k = firstAdded; k < count; ++k)
        contentChanged(indexedScene.append(elementList.at(k).toObject(), font()));
    update();
}

BoardCanvas::EditTrace BoardCanvas::takeEditTrace() {
    EditTrace taken = std::move(editTrace);
    editTrace = EditTrace();
    return taken;
}

void BoardCanvas::syncIndex() const {
    // A list of another length than the index's was changed without a word; rebuild rather than
    // answer from a stale index.
    if (!indexStale && indexedScene.size() == elementList.size())
        return;
    if (!indexStale)
        editTrace.everything = true;
    indexedScene.rebuild(elementList, font());
    indexStale = false;
    tiles.clear();
    minimapStale = true;
}

const SceneIndex& BoardCanvas::sceneIndex() const {
    syncIndex();
    return indexedScene;
}

int BoardCanvas::indexOfId(const QString& id) const {
    syncIndex();
    const int i = indexedScene.firstIndexOf(id);
    if (i >= 0 && elementList.at(i).toObject().value(QLatin1String("id")).toString() != id) {
        // The list was changed in place without a word: answer from a fresh index.
        indexStale = true;
        editTrace.everything = true;
        syncIndex();
        return indexedScene.firstIndexOf(id);
    }
    return i;
}

void BoardCanvas::contentChanged(const QList<QRectF>& dirtyWorld) {
    for (const QRectF& r : dirtyWorld)
        tiles.invalidate(r);
    minimapStale = true;
}

void BoardCanvas::noteReplaced(int i) {
    editTrace.ids.insert(elementList.at(i).toObject().value(QLatin1String("id")).toString());
    if (indexStale || indexedScene.size() != elementList.size()) {
        syncIndex();
        return;
    }
    contentChanged(indexedScene.replace(i, elementList.at(i).toObject(), font()));
}

void BoardCanvas::noteAppended() {
    if (indexStale || indexedScene.size() > elementList.size()) {
        editTrace.everything = true;
        syncIndex();
        return;
    }
    for (int i = indexedScene.size(); i < elementList.size(); ++i)
        editTrace.ids.insert(elementList.at(i).toObject().value(QLatin1String("id")).toString());
    for (int i = indexedScene.size(); i < elementList.size(); ++i)
        contentChanged(indexedScene.append(elementList.at(i).toObject(), font()));
}

void BoardCanvas::noteRemapped(const QList<int>& oldIndexOf, const QList<int>& movedNew) {
    if (indexStale || oldIndexOf.size() != elementList.size()) {
        editTrace.everything = true;
        indexStale = true;
        syncIndex();
        return;
    }
    // Whatever the remap leaves out was removed.
    QVector<bool> kept(indexedScene.size(), false);
    for (int old : oldIndexOf)
        kept[old] = true;
    for (int old = 0; old < kept.size(); ++old) {
        if (!kept.at(old))
            editTrace.ids.insert(indexedScene.at(old).id);
    }
    contentChanged(indexedScene.remap(oldIndexOf, movedNew));
}

void BoardCanvas::paintElementsIn(QPainter& p, const QRectF& world, Layer layer) const {
    QList<int> shown = indexedScene.paintedIn(world);
    if (moveLayer.active) {
        const bool moving = layer == Layer::Moving;
        shown.removeIf([this, moving](int i) { return moveLayer.moving.value(i) != moving; });
    }
    // Connectors find their ends through the id map; only the ends of these connectors are needed.
    QHash<QString, QJsonObject> ends;
    for (int i : shown) {
        const SceneIndex::Entry& e = indexedScene.at(i);
        if (e.kind != SceneIndex::Kind::Connector)
            continue;
        for (const QString& id : {e.from, e.to}) {
            const int j = indexedScene.lastIndexOf(id);
            if (j >= 0 && !ends.contains(id))
                ends.insert(id, elementList.at(j).toObject());
        }
    }
    for (int i : shown)
        drawElementAtScale(p, elementList.at(i).toObject(), ends, zoom);
}

QImage BoardCanvas::renderBlock(const QRect& range, Layer layer) const {
    // Tiles side by side are rendered as one picture, so an element reaching over several of them
    // is laid out and drawn once.
    const double dpr = devicePixelRatioF();
    const int side = TileCache::kSide;
    QImage img(range.size() * side * dpr, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(dpr);
    // Fonts given in points come out at the widget's size.
    img.setDotsPerMeterX(qRound(logicalDpiX() / 0.0254));
    img.setDotsPerMeterY(qRound(logicalDpiY() / 0.0254));
    if (layer == Layer::Moving)
        img.fill(Qt::transparent);
    else
        img.fill(darkCanvas ? QColor(0x0E, 0x1A, 0x1A) : QColor(Qt::white));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setFont(font());
    p.translate(-range.x() * side, -range.y() * side);
    p.scale(zoom, zoom);
    p.translate(-origin);
    paintElementsIn(p,
                    QRectF(range.x() * side / zoom + origin.x(), range.y() * side / zoom + origin.y(),
                           range.width() * side / zoom, range.height() * side / zoom),
                    layer);
    return img;
}

void BoardCanvas::fillTiles(TileCache& cache, const QRect& range, Layer layer) {
    // Runs of missing tiles in a row, joined with the same run of the rows below: the tiles a pan
    // uncovers make a row and a column, the first frame one block.
    QList<QRect> blocks;
    for (int ty = range.top(); ty <= range.bottom(); ++ty) {
        for (int tx = range.left(); tx <= range.right(); ++tx) {
            if (cache.find(QPoint(tx, ty)))
                continue;
            int end = tx;
            while (end < range.right() && !cache.find(QPoint(end + 1, ty)))
                ++end;
            const QRect run(QPoint(tx, ty), QPoint(end, ty));
            auto joined = std::find_if(blocks.begin(), blocks.end(), [&run](const QRect& b) {
                return b.bottom() == run.top() - 1 && b.left() == run.left() && b.right() == run.right();
            });
            if (joined != blocks.end())
                joined->setBottom(run.bottom());
            else
                blocks << run;
            tx = end;
        }
    }
    // A block of at most three by three tiles: one picture much larger renders slower again, as its
    // pixels no longer stay in the processor's caches while the elements are drawn into it.
    constexpr int kBlockTiles = 3;
    QList<QRect> pieces;
    for (const QRect& b : blocks) {
        for (int y = b.top(); y <= b.bottom(); y += kBlockTiles) {
            for (int x = b.left(); x <= b.right(); x += kBlockTiles)
                pieces << QRect(QPoint(x, y), QPoint(std::min(x + kBlockTiles - 1, b.right()),
                                                     std::min(y + kBlockTiles - 1, b.bottom())));
        }
    }
    const double dpr = devicePixelRatioF();
    const int px = qRound(TileCache::kSide * dpr);
    for (const QRect& b : pieces) {
        const QImage img = renderBlock(b, layer);
        for (int ty = b.top(); ty <= b.bottom(); ++ty) {
            for (int tx = b.left(); tx <= b.right(); ++tx) {
                QImage tile = img.copy((tx - b.left()) * px, (ty - b.top()) * px, px, px);
                tile.setDevicePixelRatio(dpr);
                cache.insert(QPoint(tx, ty), tile);
                ++tileRenders;
            }
        }
    }
}

void BoardCanvas::paintTiles(QPainter& p, const QRect& exposed) {
    const QString fontKey = font().toString();
    if (fontKey != indexedScene.fontKey()) {
        // Text extents depend on the font.
        indexStale = true;
    }
    syncIndex();
    const TileCache::Key key{zoom, darkCanvas ? QColor(0x0E, 0x1A, 0x1A) : QColor(Qt::white), fontKey,
                             devicePixelRatioF(), origin};
    tiles.use(key);
    const QRect range = TileCache::tilesCovering(exposed);
    fillTiles(tiles, range, Layer::Board);
    drawTiles(p, tiles, range, QPointF(), Layer::Board);
    if (!moveLayer.active)
        return;
    // The layer is copied at the drag's offset rounded to whole device pixels, where copying
    // rendered pixels gives what rendering there gives.
    const double dpr = devicePixelRatioF();
    const QPointF shift(std::round(moveLayer.offset.x() * zoom * dpr) / dpr,
                        std::round(moveLayer.offset.y() * zoom * dpr) / dpr);
    moveLayer.tiles.use(key);
    const QRect layerRange = TileCache::tilesCovering(QRectF(exposed).translated(-shift).toAlignedRect());
    fillTiles(moveLayer.tiles, layerRange, Layer::Moving);
    drawTiles(p, moveLayer.tiles, layerRange, shift, Layer::Moving);
}

void BoardCanvas::drawTiles(QPainter& p, TileCache& cache, const QRect& range, const QPointF& shift,
                            Layer layer) {
    const int side = TileCache::kSide;
    for (int ty = range.top(); ty <= range.bottom(); ++ty) {
        for (int tx = range.left(); tx <= range.right(); ++tx) {
            const QPoint t(tx, ty);
            const QImage* img = cache.find(t);
            if (!img) {
                // A view wider than the cache holds drops tiles of the same frame.
                fillTiles(cache, QRect(t, t), layer);
                img = cache.find(t);
            }
            p.drawImage(QPointF(tx * side, ty * side) + shift, *img);
        }
    }
}
