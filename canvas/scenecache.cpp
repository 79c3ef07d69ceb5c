// The canvas's index of the board and its rendered tiles: kept current by every edit the canvas
// makes, rebuilt when other code tells it the list changed.

#include "canvas/boardcanvas.h"
#include "canvas/elementpainter.h"

#include "model/element.h"

#include <QPainter>
#include <QVector>

void BoardCanvas::elementsChanged() {
    elementsSynced();
    trace_.everything = true;
}

void BoardCanvas::elementsSynced() {
    indexStale = true;
    tiles.clear();
    minimapStale = true;
    update();
}

BoardCanvas::EditTrace BoardCanvas::takeEditTrace() {
    EditTrace taken = std::move(trace_);
    trace_ = EditTrace();
    return taken;
}

void BoardCanvas::syncIndex() const {
    // A list of another length than the index's was changed without a word; rebuild rather than
    // answer from a stale index.
    if (!indexStale && scene_.size() == elementList.size())
        return;
    if (!indexStale)
        trace_.everything = true;
    scene_.rebuild(elementList, font());
    indexStale = false;
    tiles.clear();
    minimapStale = true;
}

const SceneIndex& BoardCanvas::sceneIndex() const {
    syncIndex();
    return scene_;
}

int BoardCanvas::indexOfId(const QString& id) const {
    syncIndex();
    const int i = scene_.firstIndexOf(id);
    if (i >= 0 && elementList.at(i).toObject().value(QLatin1String("id")).toString() != id) {
        // The list was changed in place without a word: answer from a fresh index.
        indexStale = true;
        trace_.everything = true;
        syncIndex();
        return scene_.firstIndexOf(id);
    }
    return i;
}

void BoardCanvas::contentChanged(const QList<QRectF>& dirtyWorld) {
    for (const QRectF& r : dirtyWorld)
        tiles.invalidate(r);
    minimapStale = true;
}

void BoardCanvas::noteReplaced(int i) {
    trace_.ids.insert(elementList.at(i).toObject().value(QLatin1String("id")).toString());
    if (indexStale || scene_.size() != elementList.size()) {
        syncIndex();
        return;
    }
    contentChanged(scene_.replace(i, elementList.at(i).toObject(), font()));
}

void BoardCanvas::noteAppended() {
    if (indexStale || scene_.size() > elementList.size()) {
        trace_.everything = true;
        syncIndex();
        return;
    }
    for (int i = scene_.size(); i < elementList.size(); ++i)
        trace_.ids.insert(elementList.at(i).toObject().value(QLatin1String("id")).toString());
    for (int i = scene_.size(); i < elementList.size(); ++i)
        contentChanged(scene_.append(elementList.at(i).toObject(), font()));
}

void BoardCanvas::noteRemapped(const QList<int>& oldIndexOf, const QList<int>& movedNew) {
    if (indexStale || oldIndexOf.size() != elementList.size()) {
        trace_.everything = true;
        indexStale = true;
        syncIndex();
        return;
    }
    // Whatever the remap leaves out was removed.
    QVector<bool> kept(scene_.size(), false);
    for (int old : oldIndexOf)
        kept[old] = true;
    for (int old = 0; old < kept.size(); ++old) {
        if (!kept.at(old))
            trace_.ids.insert(scene_.at(old).id);
    }
    contentChanged(scene_.remap(oldIndexOf, movedNew));
}

void BoardCanvas::paintElementsIn(QPainter& p, const QRectF& world) const {
    const QList<int> shown = scene_.paintedIn(world);
    // Connectors find their ends through the id map; only the ends of these connectors are needed.
    QHash<QString, QJsonObject> ends;
    for (int i : shown) {
        const SceneIndex::Entry& e = scene_.at(i);
        if (e.kind != SceneIndex::Kind::Connector)
            continue;
        for (const QString& id : {e.from, e.to}) {
            const int j = scene_.lastIndexOf(id);
            if (j >= 0 && !ends.contains(id))
                ends.insert(id, elementList.at(j).toObject());
        }
    }
    for (int i : shown)
        drawElement(p, elementList.at(i).toObject(), ends);
}

QImage BoardCanvas::renderTile(const QPoint& tile) const {
    const double dpr = devicePixelRatioF();
    const int side = TileCache::kSide;
    QImage img(QSize(side, side) * dpr, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(dpr);
    // Fonts given in points come out at the widget's size.
    img.setDotsPerMeterX(qRound(logicalDpiX() / 0.0254));
    img.setDotsPerMeterY(qRound(logicalDpiY() / 0.0254));
    img.fill(darkCanvas ? QColor(0x0E, 0x1A, 0x1A) : QColor(Qt::white));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setFont(font());
    p.translate(-tile.x() * side, -tile.y() * side);
    p.scale(zoom, zoom);
    p.translate(-origin);
    paintElementsIn(p, QRectF(tile.x() * side / zoom + origin.x(), tile.y() * side / zoom + origin.y(),
                              side / zoom, side / zoom));
    return img;
}

void BoardCanvas::paintTiles(QPainter& p, const QRect& exposed) {
    const QString fontKey = font().toString();
    if (fontKey != scene_.fontKey()) {
        // Text extents depend on the font.
        indexStale = true;
    }
    syncIndex();
    tiles.use({zoom, darkCanvas ? QColor(0x0E, 0x1A, 0x1A) : QColor(Qt::white), fontKey, devicePixelRatioF(),
               origin});
    const QRect range = TileCache::tilesCovering(exposed);
    for (int ty = range.top(); ty <= range.bottom(); ++ty) {
        for (int tx = range.left(); tx <= range.right(); ++tx) {
            const QPoint t(tx, ty);
            const QImage* img = tiles.find(t);
            if (!img) {
                tiles.insert(t, renderTile(t));
                ++tileRenders;
                img = tiles.find(t);
            }
            p.drawImage(QPointF(tx * TileCache::kSide, ty * TileCache::kSide), *img);
        }
    }
}
