/*
 * Keeps an entry for each board element with the areas where it paints and can be hit, and a hash
 * grid that finds the entries near a rectangle or point. `describe` turns an element's JSON into
 * an entry; `connectorPaintArea` then completes connectors by looking up their ends in the id
 * maps. `place` and `unplace` keep the grid in step, and the edit methods return the world
 * rectangles to redraw. Grid and maps store list positions, so an entry leaves the grid before it
 * is overwritten, and both are rebuilt when positions shift.
 */
#include "canvas/sceneindex.h"

#include "canvas/connectorgeometry.h"
#include "canvas/elementpainter.h"
#include "canvas/hitgeometry.h"

#include "model/element.h"

#include <QFontMetricsF>
#include <QSet>
#include <QTransform>
#include <algorithm>
#include <cmath>

namespace {

// Room left around every painted area: antialiasing, and a zero-width pen, which Qt draws one
// device pixel wide, that is up to 5 world units at the smallest zoom.
constexpr double kPaintSlack = 6;
// Hit areas only choose the elements to test exactly; this keeps rounding from leaving one out.
constexpr double kHitSlack = 1e-6;
// An element reaching over more cells than this on an axis is checked by every query instead.
constexpr double kWideCells = 32;

// Normalising first makes the margin grow outwards even when the width or height is negative.
QRectF grown(const QRectF& r, double m) {
    const QRectF n = r.normalized();
    return n.adjusted(-m, -m, m, m);
}

// Minimum and maximum of two rectangles' normalised corners; zero-size rectangles count as points.
QRectF spanned(const QRectF& a, const QRectF& b) {
    const QRectF x = a.normalized(), y = b.normalized();
    const double l = std::min(x.left(), y.left()), t = std::min(x.top(), y.top());
    const double r = std::max(x.right(), y.right()), bt = std::max(x.bottom(), y.bottom());
    return QRectF(l, t, r - l, bt - t);
}

// Touching edges count, and so do rectangles without area. QRectF::intersects would reject those,
// losing point-sized elements and queries.
bool meets(const QRectF& a, const QRectF& b) {
    return a.left() <= b.right() && b.left() <= a.right() && a.top() <= b.bottom() && b.top() <= a.bottom();
}

// Keys are read as Latin-1 views, which costs no string allocation per read.
double num(const QJsonObject& el, const char* key, double fallback) {
    return el.value(QLatin1String(key)).toDouble(fallback);
}

QString str(const QJsonObject& el, const char* key) {
    return el.value(QLatin1String(key)).toString();
}

bool flag(const QJsonObject& el, const char* key) {
    return el.value(QLatin1String(key)).toBool(false);
}

// The area a point-drawn text covers, its baseline's left end at `origin`.
QRectF textArea(const QFont& f, const QString& text, const QPointF& origin) {
    const QFontMetricsF fm(f);
    const QRectF line(0, -fm.ascent(), fm.horizontalAdvance(text), fm.ascent() + fm.descent());
    const QRectF glyphs = fm.boundingRect(text);
    // The advance box and the glyph box are joined because slanted glyphs can reach outside their
    // advance. Half a line height on each side is added as margin.
    return spanned(line, glyphs)
        .translated(origin)
        .adjusted(-fm.height() / 2, -fm.height() / 2, fm.height() / 2, fm.height() / 2);
}

QRectF textElementArea(const QJsonObject& el, const QFont& base) {
    const double points = 0.6 * num(el, "size", 18);
    // Written as a negation so that a size that is not a number is refused along with zero and
    // negative ones. The default size of 18 gives 10.8 points.
    if (!(points > 0))
        return QRectF();
    QFont f = base;
    if (flag(el, "bold"))
        f.setWeight(QFont::Bold);
    if (flag(el, "italic"))
        f.setItalic(true);
    f.setPointSizeF(points);
    const QString text = str(el, "text");
    double x = num(el, "x", 0);
    const QString align = str(el, "align");
    // For these alignments `x` is the text's middle or right end, while textArea wants the left
    // end. Centred text 100 units wide at x = 50 starts at 0.
    if (align == QLatin1String("center") || align == QLatin1String("right")) {
        const double advance = QFontMetricsF(f).horizontalAdvance(text);
        x -= align == QLatin1String("center") ? advance / 2 : advance;
    }
    return textArea(f, text, QPointF(x, num(el, "y", 0)));
}

QRectF shapeArea(const QJsonObject& el) {
    const double x = num(el, "x", 0), y = num(el, "y", 0), w = num(el, "w", 0), h = num(el, "h", 0);
    // A shape may have a negative width or height: x = 100 with w = -40 covers 60 to 100.
    QRectF r(std::min(x, x + w), std::min(y, y + h), std::abs(w), std::abs(h));
    const double rot = num(el, "rot", 0);
    if (std::abs(rot) > 0.001) {
        const QPointF c = r.center();
        // Rotates about the shape's own centre; mapRect returns the upright box around the turned
        // rectangle.
        r = QTransform().translate(c.x(), c.y()).rotate(rot).translate(-c.x(), -c.y()).mapRect(r);
    }
    // Square caps reach half a pen width past a line's ends; a whole width covers every outline.
    return grown(r, std::abs(num(el, "sw", 2.5)));
}

QRectF frameArea(const QJsonObject& el, const QFont& base) {
    const double x = num(el, "x", 0), y = num(el, "y", 0), w = num(el, "w", 0), h = num(el, "h", 0);
    const QRectF r(std::min(x, x + w), std::min(y, y + h), std::abs(w), std::abs(h));
    const QRectF label = frameLabelArea(el, base);
    return label.isEmpty() ? grown(r, 1.5) : spanned(grown(r, 1.5), label);
}

} // namespace

// Gives the name label's area, its baseline 8 units above the frame's top edge and 6 units in from
// the left. It serves both the paint area and the hit area, so what is drawn can also be picked. A
// frame without a name gives a null rectangle.
QRectF frameLabelArea(const QJsonObject& frame, const QFont& base) {
    const QString name = str(frame, "name").left(48);
    if (name.isEmpty())
        return QRectF();
    const double x = num(frame, "x", 0), y = num(frame, "y", 0), w = num(frame, "w", 0),
                 h = num(frame, "h", 0);
    QFont f = base;
    f.setPointSizeF(10);
    f.setWeight(QFont::Bold);
    return textArea(f, name, QPointF(std::min(x, x + w) + 6, std::min(y, y + h) - 8));
}

quint64 SceneIndex::cellKey(int cx, int cy) {
    // Going through quint32 keeps a negative `cy` from being sign-extended over the half that
    // holds `cx`. Cell (-1, 2) becomes 0xFFFFFFFF00000002.
    return (quint64(quint32(cx)) << 32) | quint32(cy);
}

// Works from the element and the font alone, without looking at other entries. A connector's paint
// area depends on its ends, so only its inputs are gathered here: end ids, route style, label size
// and badge width.
SceneIndex::Entry SceneIndex::describe(const QJsonObject& el, const QFont& base) {
    Entry e;
    const QString type = str(el, "type");
    e.kind = type == QLatin1String("stroke")      ? Kind::Stroke
             : type == QLatin1String("connector") ? Kind::Connector
             : type == QLatin1String("frame")     ? Kind::Frame
                                                  : Kind::Other;
    e.locked = flag(el, "locked");
    e.id = str(el, "id");
    e.groupId = str(el, "groupId");
    e.bounds = elBounds(el);

    if (e.kind == Kind::Connector) {
        e.from = str(el, "from");
        e.to = str(el, "to");
        e.elbow = isOrthogonalRoute(el);
        const QString label = str(el, "label");
        if (!label.isEmpty()) {
            QFont f = base;
            f.setPointSizeF(9);
            const QFontMetricsF fm(f);
            e.labelSize = QSizeF(fm.horizontalAdvance(label) + 10, fm.height() + 4);
        }
        const int votes = voteCount(el);
        // The badge grows with the number of digits: 12 votes give 13 + 6.4 * 3 = 32.2 units.
        if (votes > 0)
            e.badgeWidth = 13 + 6.4 * (QString::number(votes).size() + 1);
        // Leaves before any area is computed; the caller must run connectorPaintArea once the id
        // maps can resolve both ends.
        return e;
    }

    if (e.kind == Kind::Stroke) {
        const qsizetype points = el.value(QLatin1String("points")).toArray().size();
        if (points > 0) {
            e.hittable = true;
            e.hitArea = grown(e.bounds, kStrokeHitDistance + kHitSlack);
        }
        // A stroke of one point paints nothing, not even its badge.
        if (points < 2)
            return e;
        e.paints = true;
        // The bounds follow the stroke's points, and the pen reaches half its width to either side
        // of them.
        e.paintArea = grown(e.bounds, std::abs(num(el, "width", 3)) / 2);
        const QRectF badge = voteBadgeRect(el, {});
        if (!badge.isNull())
            e.paintArea = spanned(e.paintArea, grown(badge, 1));
    } else {
        // This holds for unknown types as well: they can be picked by their bounds even if they
        // paint nothing.
        e.hittable = true;
        e.hitArea = grown(e.bounds, kBoxHitMargin + kHitSlack);
        QRectF area;
        if (type == QLatin1String("sticky"))
            area = grown(QRectF(num(el, "x", 0), num(el, "y", 0), num(el, "w", 160), num(el, "h", 120)), 1);
        else if (type == QLatin1String("text"))
            area = textElementArea(el, base);
        else if (type == QLatin1String("shape"))
            area = shapeArea(el);
        else if (type == QLatin1String("table"))
            area = grown(QRectF(num(el, "x", 0), num(el, "y", 0), num(el, "w", 240), num(el, "h", 120)), 1.6);
        else if (type == QLatin1String("image"))
            area = QRectF(num(el, "x", 0), num(el, "y", 0), std::abs(num(el, "w", 1)),
                          std::abs(num(el, "h", 1)));
        else if (type == QLatin1String("frame")) {
            area = frameArea(el, base);
            // A frame is also picked by its name label, which lies above its box.
            const QRectF label = frameLabelArea(el, base);
            if (!label.isEmpty())
                e.hitArea = spanned(e.hitArea, label);
        } else if (type == QLatin1String("comment"))
            area = QRectF(num(el, "x", 0), num(el, "y", 0), 34, 33);
        else if (type == QLatin1String("stamp")) {
            const double s = num(el, "size", 30);
            // The zero margin is there for the normalising: a negative size gives a rectangle with
            // negative sides, which `grown` turns round.
            area = grown(QRectF(num(el, "x", 0) - s, num(el, "y", 0) - s, 2 * s, 2 * s), 0);
        }
        const QRectF badge = voteBadgeRect(el, {});
        // An element without an area of its own still paints if it carries a vote badge.
        if (!area.isNull() || !badge.isNull()) {
            e.paints = true;
            e.paintArea = area.isNull()    ? grown(badge, 1)
                          : badge.isNull() ? area
                                           : spanned(area, grown(badge, 1));
        }
    }
    // Far out the element may be drawn as a block instead, which covers its bounds.
    const QRectF block = blockArea(el, type, e.bounds);
    // The block only widens the area of an element that paints; it does not make one paint.
    if (e.paints && !block.isNull())
        e.paintArea = spanned(e.paintArea, block);
    if (e.paints)
        e.paintArea = grown(e.paintArea, kPaintSlack);
    return e;
}

// Routes the connector between the stored bounds of its ends and measures what it covers. The id
// maps and both ends' bounds must be current. Where an id is repeated, the last element with it is
// the end, as in the canvas's own drawing.
void SceneIndex::connectorPaintArea(Entry& e) const {
    // Cleared first, so a connector that has lost an end stops painting instead of keeping its
    // former area.
    e.paints = false;
    e.paintArea = QRectF();
    const int i = e.from.isEmpty() ? -1 : lastIndexOf(e.from);
    const int j = e.to.isEmpty() ? -1 : lastIndexOf(e.to);
    if (i < 0 || j < 0)
        return;
    const QRectF a = entries.at(i).bounds, b = entries.at(j).bounds;
    const QList<QPointF> route = connectorRoute(a, b, e.elbow);
    // Starts at the route's first point. A default rectangle would count as the point (0, 0) and
    // stretch the area to the world's origin.
    QRectF area(route.first(), route.first());
    for (const QPointF& p : route)
        area = spanned(area, QRectF(p, p));
    // The arrowhead reaches 14 units back from the tip, the pen one unit either side.
    area = grown(area, 15);
    if (!e.labelSize.isEmpty()) {
        const QPointF l = labelPoint(route, e.labelSize);
        area = spanned(area, QRectF(l.x() - e.labelSize.width() / 2, l.y() - e.labelSize.height() / 2,
                                    e.labelSize.width(), e.labelSize.height()));
    }
    if (e.badgeWidth > 0) {
        // The badge hangs on the midpoint between the ends' centres, not on the route. Its right
        // edge stays 8 units past that point and wider badges grow to the left.
        const QPointF anchor = (a.center() + b.center()) / 2;
        area =
            spanned(area, grown(QRectF(anchor.x() - e.badgeWidth + 8, anchor.y() - 9, e.badgeWidth, 18), 1));
    }
    e.paints = true;
    e.paintArea = grown(area, kPaintSlack);
}

// Joins bounds, hit area and paint area, so that one grid can serve all three kinds of query
// without missing an entry.
QRectF SceneIndex::reachOf(const Entry& e) const {
    QRectF r = e.bounds.normalized();
    if (e.hittable)
        r = spanned(r, e.hitArea);
    if (e.paints)
        r = spanned(r, e.paintArea);
    return r;
}

// Enters the entry into each cell its reach touches, or into the wide lists. Its areas must be
// final by now, and it must not be in the grid already, or its index would be listed twice.
void SceneIndex::place(int i) {
    Entry& e = entries[i];
    const QRectF r = reachOf(e);
    // Rounds down rather than towards zero, so coordinates just left of or above the origin fall
    // in cell -1 and not in cell 0.
    const double x0 = std::floor(r.left() / kCell), x1 = std::floor(r.right() / kCell);
    const double y0 = std::floor(r.top() / kCell), y1 = std::floor(r.bottom() / kCell);
    // Far-off or huge elements (and any coordinate that is not a number) go to the list every query
    // checks, so no cell coordinate ever overflows.
    e.wide = !(x1 - x0 < kWideCells && y1 - y0 < kWideCells && std::abs(x0) < 1e8 && std::abs(y0) < 1e8);
    if (e.wide) {
        wideEntries.insert(std::lower_bound(wideEntries.begin(), wideEntries.end(), i), i);
        // A separate list lets hit queries pass over wide entries that cannot be hit.
        if (e.hittable)
            wideHittable.insert(std::lower_bound(wideHittable.begin(), wideHittable.end(), i), i);
        return;
    }
    // The range is stored because `unplace` finds the entry's cells by it, even if the areas have
    // changed since.
    e.cx0 = int(x0);
    e.cx1 = int(x1);
    e.cy0 = int(y0);
    e.cy1 = int(y1);
    for (int cx = e.cx0; cx <= e.cx1; ++cx) {
        for (int cy = e.cy0; cy <= e.cy1; ++cy) {
            QList<int>& list = cells[cellKey(cx, cy)];
            // Appends are the common case; lists stay sorted either way.
            if (list.isEmpty() || list.last() < i)
                list.append(i);
            else
                list.insert(std::lower_bound(list.begin(), list.end(), i), i);
        }
    }
}

void SceneIndex::unplace(int i) {
    const Entry& e = entries.at(i);
    if (e.wide) {
        // Removing an index that is not in the list does nothing, so an entry that was never
        // hittable needs no test.
        wideEntries.removeOne(i);
        wideHittable.removeOne(i);
        return;
    }
    for (int cx = e.cx0; cx <= e.cx1; ++cx) {
        for (int cy = e.cy0; cy <= e.cy1; ++cy) {
            const auto it = cells.find(cellKey(cx, cy));
            if (it == cells.end())
                continue;
            const auto at = std::lower_bound(it->begin(), it->end(), i);
            if (at != it->end() && *at == i)
                it->erase(at);
            // Empty cells are dropped, so the size of `cells` counts occupied cells, which `query`
            // relies on when it chooses how to search.
            if (it->isEmpty())
                cells.erase(it);
        }
    }
}

// Must be called in ascending order of index: the first call for an id fixes its first position,
// and each later one moves its last position on.
void SceneIndex::mapEntry(int i) {
    ++mapGeneration;
    const Entry& e = entries.at(i);
    if (!firstIndex.contains(e.id))
        firstIndex.insert(e.id, i);
    lastIndex.insert(e.id, i);
    if (e.kind == Kind::Connector) {
        endsOf[e.from].append(i);
        // A connector with the same id at both ends is listed once, so it is not refreshed twice.
        if (e.to != e.from)
            endsOf[e.to].append(i);
    }
}

void SceneIndex::rebuildMaps() {
    ++mapGeneration;
    firstIndex.clear();
    lastIndex.clear();
    endsOf.clear();
    firstIndex.reserve(entries.size());
    lastIndex.reserve(entries.size());
    for (int i = 0; i < entries.size(); ++i)
        mapEntry(i);
    contentCache.reset();
}

void SceneIndex::rebuildGrid() {
    cells.clear();
    wideEntries.clear();
    wideHittable.clear();
    for (int i = 0; i < entries.size(); ++i)
        place(i);
}

void SceneIndex::rebuild(const QJsonArray& elements, const QFont& base) {
    baseFontKey = base.toString();
    entries.clear();
    entries.reserve(elements.size());
    for (const QJsonValue& v : elements)
        entries.append(describe(v.toObject(), base));
    // The order matters: connectors need the maps and every entry's bounds to find their route,
    // and the grid needs the connectors' finished areas.
    rebuildMaps();
    for (Entry& e : entries) {
        if (e.kind == Kind::Connector)
            connectorPaintArea(e);
    }
    rebuildGrid();
}

// Reroutes the connectors that name `id` as an end. Both the area left and the area now covered
// are returned, so the old line is erased as well as the new one drawn.
QList<QRectF> SceneIndex::refreshConnectorsOf(const QString& id) {
    QList<QRectF> dirty;
    for (int c : endsOf.value(id)) {
        Entry& e = entries[c];
        const QRectF before = e.paints ? e.paintArea : QRectF();
        // Taken out and put back around the change, since the new route may touch other cells.
        unplace(c);
        connectorPaintArea(e);
        place(c);
        if (!before.isNull())
            dirty << before;
        if (e.paints && e.paintArea != before)
            dirty << e.paintArea;
    }
    return dirty;
}

QList<QRectF> SceneIndex::replace(int i, const QJsonObject& el, const QFont& base) {
    Entry fresh = describe(el, base);
    // A copy, since the entry is overwritten below while its former id, ends and bounds are still
    // needed.
    const Entry old = entries.at(i);
    QList<QRectF> dirty;
    if (old.paints)
        dirty << old.paintArea;
    // Must come before the overwrite: the fresh entry does not know which cells the old one
    // occupies.
    unplace(i);
    entries[i] = fresh;
    if (fresh.id != old.id || fresh.from != old.from || fresh.to != old.to || fresh.kind != old.kind) {
        // Ids and connector ends change rarely; the maps are rebuilt from the stored entries.
        rebuildMaps();
        // Connectors that ended at the old id may now have no end, or another element with the
        // same id.
        dirty << refreshConnectorsOf(old.id);
    } else {
        contentCache.reset();
    }
    if (fresh.kind == Kind::Connector)
        connectorPaintArea(entries[i]);
    place(i);
    if (entries.at(i).paints)
        dirty << entries.at(i).paintArea;
    // Connectors attach to the last element with an id, so a change of bounds matters to them only
    // there. Recolouring an element leaves its bounds equal and reroutes nothing.
    if (lastIndexOf(fresh.id) == i && fresh.bounds != old.bounds)
        dirty << refreshConnectorsOf(fresh.id);
    else if (fresh.id != old.id)
        dirty << refreshConnectorsOf(fresh.id);
    return dirty;
}

QList<QRectF> SceneIndex::append(const QJsonObject& el, const QFont& base) {
    const int i = int(entries.size());
    entries.append(describe(el, base));
    // Mapped before the refresh below, so that connectors naming this id already resolve to the
    // new element.
    mapEntry(i);
    Entry& e = entries[i];
    if (e.kind == Kind::Connector)
        connectorPaintArea(e);
    contentCache.reset();
    place(i);
    QList<QRectF> dirty;
    if (entries.at(i).paints)
        dirty << entries.at(i).paintArea;
    // Connectors naming this id now end at the new element.
    dirty << refreshConnectorsOf(entries.at(i).id);
    return dirty;
}

// Reorders and drops entries without describing any element again. `oldIndexOf` gives the old
// position for each new one: {2, 0} over three entries puts entry 2 first and entry 0 second, and
// removes entry 1. `movedNew` holds new positions, not old ones.
QList<QRectF> SceneIndex::remap(const QList<int>& oldIndexOf, const QList<int>& movedNew) {
    QList<QRectF> dirty;
    QList<bool> kept(entries.size(), false);
    for (int old : oldIndexOf)
        kept[old] = true;
    QSet<QString> goneIds;
    for (int i = 0; i < entries.size(); ++i) {
        if (kept.at(i))
            continue;
        if (entries.at(i).paints)
            dirty << entries.at(i).paintArea;
        goneIds.insert(entries.at(i).id);
    }
    QList<Entry> next;
    next.reserve(oldIndexOf.size());
    for (int old : oldIndexOf)
        next.append(entries.at(old));
    entries = next;
    for (int k : movedNew) {
        // These entries keep their areas, but what they cover or are covered by has changed, so
        // they are painted again.
        if (entries.at(k).paints)
            dirty << entries.at(k).paintArea;
    }
    rebuildMaps();
    // Connectors whose end went away (or now resolves to another element) are drawn anew.
    for (Entry& e : entries) {
        if (e.kind != Kind::Connector || !(goneIds.contains(e.from) || goneIds.contains(e.to)))
            continue;
        if (e.paints)
            dirty << e.paintArea;
        connectorPaintArea(e);
        if (e.paints)
            dirty << e.paintArea;
    }
    // Every cell holds list positions, which the reordering may have shifted, so the grid is built
    // anew.
    rebuildGrid();
    return dirty;
}

// Collects candidates from the wide list and the grid, tests each against the chosen area and
// returns their positions in ascending order. `point` is read for hit queries only and must not be
// null there.
QList<int> SceneIndex::query(const QRectF& world, Area area, const QPointF* point) const {
    if (seenStamp.size() != entries.size()) {
        seenStamp.fill(0, entries.size());
        stamp = 0;
    }
    // An entry counts as visited when its mark equals this query's stamp, so the marks need no
    // clearing between queries. When the stamp wraps to 0, old marks could match again, so they
    // are cleared and counting restarts at 1.
    if (++stamp == 0) {
        seenStamp.fill(0);
        stamp = 1;
    }
    const QRectF w = world.normalized();
    const auto matches = [&](int i) {
        const Entry& e = entries.at(i);
        switch (area) {
        case Area::Paint:
            return e.paints && meets(e.paintArea, w);
        case Area::Hit:
            return e.hittable && point->x() >= e.hitArea.left() && point->x() <= e.hitArea.right() &&
                   point->y() >= e.hitArea.top() && point->y() <= e.hitArea.bottom();
        case Area::Bounds:
            return meets(e.bounds.normalized(), w);
        }
        return false;
    };
    QList<int> out;
    const auto consider = [&](int i) {
        // An entry spanning several cells turns up once in each of them; it is tested and returned
        // only once.
        if (seenStamp.at(i) == stamp)
            return;
        seenStamp[i] = stamp;
        if (matches(i))
            out.append(i);
    };
    for (int i : area == Area::Hit ? wideHittable : wideEntries)
        consider(i);
    const double x0 = std::floor(w.left() / kCell), x1 = std::floor(w.right() / kCell);
    const double y0 = std::floor(w.top() / kCell), y1 = std::floor(w.bottom() / kCell);
    // A view over 50 × 40 cells with 300 occupied visits those 300 instead of looking up 2000. The
    // product is taken in doubles, so a huge rectangle cannot overflow it.
    if ((x1 - x0 + 1) * (y1 - y0 + 1) > double(cells.size())) {
        // A query wider than the occupied cells walks the cells instead.
        for (auto it = cells.cbegin(); it != cells.cend(); ++it) {
            for (int i : it.value())
                consider(i);
        }
    } else {
        for (double cx = x0; cx <= x1; ++cx) {
            for (double cy = y0; cy <= y1; ++cy) {
                const auto it = cells.constFind(cellKey(int(cx), int(cy)));
                if (it == cells.cend())
                    continue;
                for (int i : it.value())
                    consider(i);
            }
        }
    }
    // List order is painting order, and the canvas draws in the order returned. Wide entries were
    // collected first and must be sorted back among the others.
    std::sort(out.begin(), out.end());
    return out;
}

QList<int> SceneIndex::paintedIn(const QRectF& world) const {
    return query(world, Area::Paint, nullptr);
}

QList<int> SceneIndex::hitCandidates(const QPointF& p) const {
    // A rectangle without size lies in one cell. That is enough, because an entry is listed in
    // each cell its hit area reaches.
    return query(QRectF(p, p), Area::Hit, &p);
}

QList<int> SceneIndex::boundsMeeting(const QRectF& world) const {
    return query(world, Area::Bounds, nullptr);
}

// Joins the bounds of all elements but connectors. The result is cached until an edit resets it.
QRectF SceneIndex::contentBounds() const {
    if (contentCache)
        return *contentCache;
    QRectF result;
    for (const Entry& e : entries) {
        if (e.kind == Kind::Connector)
            continue;
        const QRectF& r = e.bounds;
        if (r.x() == 0 && r.y() == 0 && r.width() == 0 && r.height() == 0)
            continue;
        result = result | r;
    }
    // An empty board, or one whose elements have no extent, gets a default area instead of a
    // rectangle of size zero.
    if (result.width() == 0 && result.height() == 0)
        result = QRectF(0, 0, 800, 600);
    contentCache = result;
    return result;
}

// Adds the other members of each selected element's group. The selection keeps its order and the
// mates follow in list order: with a, b and c in one group, selecting b gives b, a, c.
QStringList SceneIndex::withGroupMates(const QStringList& selection) const {
    QSet<QString> groups;
    for (const QString& id : selection) {
        const int i = firstIndexOf(id);
        // An empty group id means no group; taking it as one would select all ungrouped elements
        // together.
        if (i >= 0 && !entries.at(i).groupId.isEmpty())
            groups.insert(entries.at(i).groupId);
    }
    QStringList out = selection;
    if (groups.isEmpty())
        return out;
    QSet<QString> chosen(selection.begin(), selection.end());
    for (const Entry& e : entries) {
        if (!groups.contains(e.groupId) || chosen.contains(e.id))
            continue;
        out.append(e.id);
        chosen.insert(e.id);
    }
    return out;
}

// Replaces many entries at once, `fresh[k]` taking the place of entry `indices[k]`. The id maps
// are not rebuilt, so the fresh entries must keep their ids, kinds and connector ends.
QList<QRectF> SceneIndex::replaceMoved(const QList<int>& indices, const QList<Entry>& fresh) {
    QList<QRectF> dirty;
    // Placing every entry again costs less than taking many out of their cells one by one.
    const bool regrid = indices.size() * 4 > entries.size();
    // With 100 entries, moving 26 builds the whole grid again, while moving 25 takes them out one
    // by one. Here too `unplace` must run before the overwrite, as the cell range is in the old
    // entry.
    for (int k = 0; k < indices.size(); ++k) {
        const int i = indices.at(k);
        if (entries.at(i).paints)
            dirty << entries.at(i).paintArea;
        if (!regrid)
            unplace(i);
        entries[i] = fresh.at(k);
    }
    contentCache.reset();
    // Every moved end is in place before a moved connector is routed between them.
    for (int i : indices) {
        if (entries.at(i).kind == Kind::Connector)
            connectorPaintArea(entries[i]);
    }
    if (regrid) {
        // This also places connectors that did not move by their old routes; `follow` below takes
        // out those with a moved end and places them again.
        rebuildGrid();
    } else {
        for (int i : indices)
            place(i);
    }
    for (int i : indices) {
        if (entries.at(i).paints)
            dirty << entries.at(i).paintArea;
    }
    // Connectors that did not move follow the ends that did.
    QList<bool> moved(entries.size(), false);
    for (int i : indices)
        moved[i] = true;
    const auto follow = [&](int c) {
        Entry& e = entries[c];
        const int a = e.from.isEmpty() ? -1 : lastIndexOf(e.from);
        const int b = e.to.isEmpty() ? -1 : lastIndexOf(e.to);
        // One moved end is enough to change the route; a connector with neither end moved is left
        // alone.
        if (!((a >= 0 && moved.at(a)) || (b >= 0 && moved.at(b))))
            return;
        if (e.paints)
            dirty << e.paintArea;
        unplace(c);
        connectorPaintArea(e);
        place(c);
        if (e.paints)
            dirty << e.paintArea;
    };
    if (regrid) {
        // With so many entries moved, one pass over the list replaces looking up each one's
        // connectors.
        for (int c = 0; c < entries.size(); ++c) {
            if (entries.at(c).kind == Kind::Connector && !moved.at(c))
                follow(c);
        }
    } else {
        // A set, because a connector between two moved elements is found from both ends but needs
        // following once.
        QSet<int> near;
        for (int i : indices) {
            // An element whose id is repeated later in the list is not the one connectors attach
            // to, so its move affects none of them.
            if (entries.at(i).kind != Kind::Connector && lastIndexOf(entries.at(i).id) == i) {
                for (int c : endsOf.value(entries.at(i).id)) {
                    if (!moved.at(c))
                        near.insert(c);
                }
            }
        }
        for (int c : near)
            follow(c);
    }
    return dirty;
}
