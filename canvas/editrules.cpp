/*
 * Computes what the canvas's editing commands do to elements and rectangles: resizing, selecting,
 * moving, aligning, pasting, restyling and placing by drag. Apart from addCentres(), which fills
 * the index handed to it, the functions leave their arguments alone and return new values, so the
 * caller writes results back and reports the change. Finding what a frame carries takes three
 * steps in order: indexBoard(), addCentres() on the same list, then carriedBy(). Optional keys are
 * often removed instead of being stored at their default, so an absent key is a valid state
 * throughout.
 */
#include "canvas/editrules.h"

#include "model/element.h"

#include <QColor>
#include <QHash>
#include <algorithm>
#include <cmath>
#include <numeric>

namespace editrules {

namespace {

// Latin-1 keys: these run once per element on every scan of a large board.
QString typeOf(const QJsonObject& el) {
    return el.value(QLatin1String("type")).toString();
}

QString idOf(const QJsonObject& el) {
    return el.value(QLatin1String("id")).toString();
}

// Points are rebuilt as bare pairs: a missing or non-numeric coordinate counts as 0, and values
// after the second are dropped.
QJsonArray shiftedPoints(const QJsonArray& points, double dx, double dy) {
    QJsonArray out;
    for (const QJsonValue& v : points) {
        const QJsonArray p = v.toArray();
        out.append(QJsonArray{p.at(0).toDouble() + dx, p.at(1).toDouble() + dy});
    }
    return out;
}

} // namespace

// `delta` is measured from `orig`, not from the previous step's result. A handle names the edges
// it moves, so "nw" runs both the 'n' and 'w' branches. Moving 'w' by 30 on x 100, width 200 gives
// x 130, width 170: the right edge stays at 300, provided 170 is not under kMinResize.
QRectF resizedRect(const QString& handle, const QRectF& orig, const QPointF& delta) {
    if (orig.width() < 0 || orig.height() < 0) {
        // A line keeps its signed size, which gives its direction: the handles act on the box it
        // spans and the line keeps running between the same two corners of that box.
        const QRectF box = resizedRect(handle, orig.normalized(), delta);
        // A negative size means the line starts at the far edge of the box. For x 100, width -80
        // the box is x 20, width 80; pulling 'e' by 10 makes it 90 wide, and the line comes back
        // as x 110, width -90 (minimum size aside).
        const bool flipX = orig.width() < 0, flipY = orig.height() < 0;
        return QRectF(flipX ? box.x() + box.width() : box.x(), flipY ? box.y() + box.height() : box.y(),
                      flipX ? -box.width() : box.width(), flipY ? -box.height() : box.height());
    }
    const double x0 = orig.x(), y0 = orig.y(), w0 = orig.width(), h0 = orig.height();
    double x = x0, y = y0, w = w0, h = h0;
    if (handle.contains('e'))
        w = w0 + delta.x();
    if (handle.contains('s'))
        h = h0 + delta.y();
    if (handle.contains('w')) {
        x = x0 + delta.x();
        w = w0 - delta.x();
    }
    if (handle.contains('n')) {
        y = y0 + delta.y();
        h = h0 - delta.y();
    }
    // The minimum also widens an axis the handle does not move. For 'w' and 'n' the position is
    // worked out again from the opposite edge; otherwise the box would slide along once it reached
    // its smallest size.
    if (w < kMinResize) {
        w = kMinResize;
        if (handle.contains('w'))
            x = x0 + w0 - kMinResize;
    }
    if (h < kMinResize) {
        h = kMinResize;
        if (handle.contains('n'))
            y = y0 + h0 - kMinResize;
    }
    return QRectF(x, y, w, h);
}

// A drag is too small only when both sides are under kMarqueeMin, so a long, thin marquee still
// selects.
bool marqueeSelects(const QRectF& marquee) {
    const QRectF r = marquee.normalized();
    return !(r.width() < kMarqueeMin && r.height() < kMarqueeMin);
}

// Strict comparisons: boxes that merely share an edge do not touch, while a perfectly flat line
// strictly inside the marquee does. Boxes are normalized first because a line may have a negative
// size.
QStringList idsTouchedBy(const QJsonArray& elements, const QRectF& marquee) {
    const QRectF r = marquee.normalized();
    QStringList ids;
    for (const QJsonValue& v : elements) {
        const QJsonObject el = v.toObject();
        if (typeOf(el) == "connector")
            continue;
        const QRectF b = elBounds(el).normalized();
        if (b.x() < r.x() + r.width() && r.x() < b.x() + b.width() && b.y() < r.y() + r.height() &&
            r.y() < b.y() + b.height())
            ids.append(idOf(el));
    }
    return ids;
}

// The given selection comes first in its own order, including ids that name no element; group
// mates follow in list order. Two passes are needed because a mate may stand in the list before
// the selected element that brings its group in.
QStringList withGroupMates(const QJsonArray& elements, const QStringList& selection) {
    // The first element with an id answers for it, as the canvas's lookups do.
    const QSet<QString> chosenIds(selection.begin(), selection.end());
    QSet<QString> seen;
    QSet<QString> groups;
    for (const QJsonValue& v : elements) {
        const QJsonObject el = v.toObject();
        const QString id = idOf(el);
        if (!chosenIds.contains(id) || seen.contains(id))
            continue;
        seen.insert(id);
        const QString g = el.value(QLatin1String("groupId")).toString();
        if (!g.isEmpty())
            groups.insert(g);
    }
    QStringList out = selection;
    if (groups.isEmpty())
        return out;
    // Grows along with `out`, so that a mate whose id occurs twice in the list is added once.
    QSet<QString> chosen = chosenIds;
    for (const QJsonValue& v : elements) {
        const QJsonObject el = v.toObject();
        if (!groups.contains(el.value(QLatin1String("groupId")).toString()))
            continue;
        const QString id = idOf(el);
        if (!chosen.contains(id)) {
            out.append(id);
            chosen.insert(id);
        }
    }
    return out;
}

// `ids` covers every element, position for position, while `firstIndex` holds only the wanted ids
// that occur. Centres are left to addCentres(), as they cost a bounds computation per element.
BoardIndex indexBoard(const QJsonArray& elements, const QSet<QString>& wanted) {
    BoardIndex index;
    const qsizetype n = elements.size();
    index.ids.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        const QString id = idOf(elements.at(i).toObject());
        index.ids.append(id);
        if (wanted.contains(id) && !index.firstIndex.contains(id))
            index.firstIndex.insert(id, int(i));
    }
    return index;
}

// Must be given the list the index was made from: carriedBy() pairs centres with ids purely by
// position.
void addCentres(BoardIndex& index, const QJsonArray& elements) {
    index.centres.clear();
    index.centres.reserve(elements.size());
    for (const QJsonValue& v : elements) {
        const QJsonObject el = v.toObject();
        const QString type = typeOf(el);
        // Frames never carry frames or connectors; those get no centre.
        const bool carriable = type != "connector" && type != "frame";
        // The NaN entry holds the place of an element that cannot be carried; skipping it would
        // shift every later centre onto the wrong id.
        index.centres.append(carriable ? elBounds(el).normalized().center() : QPointF(qQNaN(), qQNaN()));
    }
}

// The centre alone decides: for a frame from 0 to 200 across, an element centred at 200 is carried
// even though half of it sticks out. Indices come back ascending, and the result is empty if
// addCentres() has not been run.
QList<int> carriedBy(const BoardIndex& index, const QString& frameId, const QRectF& frameRect) {
    const QRectF r = frameRect.normalized();
    QList<int> out;
    for (int i = 0; i < index.centres.size(); ++i) {
        const QPointF c = index.centres.at(i);
        // Edges included, unlike QRectF::contains; a missing centre (NaN) is never inside.
        if (c.x() >= r.left() && c.x() <= r.x() + r.width() && c.y() >= r.top() &&
            c.y() <= r.y() + r.height() && index.ids.at(i) != frameId)
            out.append(i);
    }
    return out;
}

// For a single query. Asking about several frames is cheaper with one shared index, since this
// scans the whole list each time.
QList<int> carriedBy(const QJsonArray& elements, const QJsonObject& frame) {
    BoardIndex index = indexBoard(elements, {});
    addCentres(index, elements);
    return carriedBy(index, idOf(frame), elBounds(frame));
}

// A connector has no position of its own, only the ids of its ends, so it comes back unchanged and
// follows them. A stroke moves by its points; anything else by x and y, which are written even if
// they were absent.
QJsonObject shifted(const QJsonObject& el, double dx, double dy) {
    const QString type = typeOf(el);
    if (type == "connector")
        return el;
    QJsonObject out = el;
    if (type == "stroke") {
        out["points"] = shiftedPoints(el.value("points").toArray(), dx, dy);
        return out;
    }
    out["x"] = numOr(el, "x", 0) + dx;
    out["y"] = numOr(el, "y", 0) + dy;
    return out;
}

QJsonObject shiftedInSteps(const QJsonObject& el, const QList<QPointF>& steps) {
    const QString type = typeOf(el);
    if (type == "connector" || steps.isEmpty())
        return el;
    const auto along = [&steps](double x, double y) {
        for (const QPointF& d : steps) {
            x += d.x();
            y += d.y();
        }
        return QPointF(x, y);
    };
    QJsonObject out = el;
    if (type == "stroke") {
        QJsonArray points;
        for (const QJsonValue& v : el.value("points").toArray()) {
            const QJsonArray p = v.toArray();
            const QPointF q = along(p.at(0).toDouble(), p.at(1).toDouble());
            points.append(QJsonArray{q.x(), q.y()});
        }
        out["points"] = points;
        return out;
    }
    const QPointF q = along(numOr(el, "x", 0), numOr(el, "y", 0));
    out["x"] = q.x();
    out["y"] = q.y();
    return out;
}

bool snapsAfterMove(const QJsonObject& el) {
    const QString type = typeOf(el);
    return !boolOf(el, "locked") && type != "stroke" && type != "connector";
}

// Inverts a fit that leaves 40 world units around the content and centres it in the minimap. With
// a 200 by 100 minimap at (0, 0) and content 320 by 120 at (0, 0), the scale is 0.5 and the click
// (100, 50) gives (160, 60), the content's centre. The margin also keeps the divisors above zero
// when the content has no size.
QPointF minimapWorldPoint(const QRectF& minimap, const QRectF& content, const QPointF& pos) {
    const QRectF b = content.normalized();
    const double w = b.width() + 80, h = b.height() + 80;
    const double s = std::min(minimap.width() / w, minimap.height() / h);
    const QPointF origin(minimap.x() + (minimap.width() - w * s) / 2,
                         minimap.y() + (minimap.height() - h * s) / 2);
    return QPointF((pos.x() - origin.x()) / s + (b.x() - 40), (pos.y() - origin.y()) / s + (b.y() - 40));
}

// Rectangles are used as they come, without normalizing, so callers wanting true edges pass
// non-negative sizes. An empty list yields the default Span.
Span spanOf(const QList<QRectF>& rects) {
    Span s;
    for (const QRectF& r : rects) {
        s.left = std::min(s.left, r.x());
        s.top = std::min(s.top, r.y());
        s.right = std::max(s.right, r.x() + r.width());
        s.bottom = std::max(s.bottom, r.y() + r.height());
    }
    return s;
}

QPointF alignOffset(const QString& mode, const QRectF& rect, const Span& span) {
    const double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
    // Starting from the rectangle's own position makes the offset zero on the axis a mode does not
    // touch, and on both for an unknown mode. For "cx" with a span of 100 to 500, a width of 60
    // and x 120, the target is 270 and the offset 150.
    double tx = x, ty = y;
    if (mode == "left")
        tx = span.left;
    else if (mode == "right")
        tx = span.right - w;
    else if (mode == "cx")
        tx = (span.left + span.right) / 2 - w / 2;
    else if (mode == "top")
        ty = span.top;
    else if (mode == "bottom")
        ty = span.bottom - h;
    else if (mode == "cy")
        ty = (span.top + span.bottom) / 2 - h / 2;
    return QPointF(tx - x, ty - y);
}

// Spreads the keys evenly between the smallest and largest, which stay put. Offsets are in the
// order of the input: keys 0, 100, 30 have a step of 50 and give 0, 0, 20. Under three keys the
// result is an empty list, not zeros, so check before indexing it.
QList<double> distributeOffsets(const QList<double>& keys) {
    const int n = int(keys.size());
    if (n < 3)
        return {};
    QList<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&keys](int a, int b) { return keys.at(a) < keys.at(b); });
    const double first = keys.at(order.first()), last = keys.at(order.last());
    const double step = (last - first) / (n - 1);
    QList<double> out(n, 0.0);
    for (int i = 0; i < n; ++i)
        out[order.at(i)] = first + i * step - keys.at(order.at(i));
    return out;
}

// The end of the list is the front. Both halves keep their inner order, so several elements moved
// together stay stacked as they were.
QJsonArray reordered(const QJsonArray& elements, const QSet<QString>& ids, bool toFront) {
    QJsonArray picked, rest;
    for (const QJsonValue& v : elements) {
        if (ids.contains(v.toObject().value("id").toString()))
            picked.append(v);
        else
            rest.append(v);
    }
    QJsonArray out = toFront ? rest : picked;
    for (const QJsonValue& v : toFront ? picked : rest)
        out.append(v);
    return out;
}

// Ids are collected before filtering because a connector may come before its ends in the list.
QJsonArray withoutDanglingConnectors(const QJsonArray& elements) {
    QSet<QString> ids;
    for (const QJsonValue& v : elements)
        ids.insert(v.toObject().value("id").toString());
    QJsonArray out;
    for (const QJsonValue& v : elements) {
        const QJsonObject el = v.toObject();
        if (typeOf(el) == "connector" &&
            !(ids.contains(el.value("from").toString()) && ids.contains(el.value("to").toString())))
            continue;
        out.append(v);
    }
    return out;
}

// The first pass gives every copy its new id, so that the second can redirect a connector that
// precedes its ends. `boardIds` needs to hold only those connector ends that are on the board.
QJsonArray pasteCopies(const QJsonArray& clipboard, const QSet<QString>& boardIds) {
    QHash<QString, QString> newIdOf;
    QList<QJsonObject> copies;
    copies.reserve(clipboard.size());
    QSet<QString> existing = boardIds;
    for (const QJsonValue& v : clipboard) {
        QJsonObject copy = v.toObject();
        const QString fresh = uid();
        newIdOf.insert(idOf(copy), fresh);
        copy["id"] = fresh;
        existing.insert(fresh);
        copies.append(copy);
    }
    QHash<QString, QString> newGroupOf;
    QJsonArray out;
    for (QJsonObject copy : copies) {
        const QString g = copy.value("groupId").toString();
        if (!g.isEmpty()) {
            // Copies from one group share one new group id, which keeps them together but apart
            // from the originals.
            auto it = newGroupOf.find(g);
            if (it == newGroupOf.end())
                it = newGroupOf.insert(g, groupUid());
            copy["groupId"] = it.value();
        }
        if (typeOf(copy) == "connector") {
            // An end that was copied too maps to its copy; any other keeps its old id. Copying a
            // connector and only its `from` element gives a link from the new element to the old
            // `to`, kept only while that one is on the board.
            const QString from = newIdOf.value(copy.value("from").toString(), copy.value("from").toString());
            const QString to = newIdOf.value(copy.value("to").toString(), copy.value("to").toString());
            if (!existing.contains(from) || !existing.contains(to))
                continue;
            copy["from"] = from;
            copy["to"] = to;
        } else {
            copy = shifted(copy, kPasteOffset, kPasteOffset);
        }
        out.append(copy);
    }
    return out;
}

// Off is stored as an absent key, not as false.
QJsonObject withFlagToggled(const QJsonObject& el, const QString& flag) {
    QJsonObject out = el;
    if (boolOf(el, flag))
        out.remove(flag);
    else
        out[flag] = true;
    return out;
}

// Cycles left, center, right and back to left, which is stored as no key.
QJsonObject withNextAlign(const QJsonObject& el) {
    const QString align = el.value("align").toString();
    QJsonObject out = el;
    if (align.isEmpty() || align == "left")
        out["align"] = "center";
    else if (align == "center")
        out["align"] = "right";
    else
        out.remove("align");
    return out;
}

// The stored angle stays below 360: 350 turned by 15 gives 5, and 10 turned by -15 gives 355. An
// angle under 0.001 removes the key.
QJsonObject withRotation(const QJsonObject& el, double delta) {
    double r = numOr(el, "rot", 0) + delta;
    if (!std::isfinite(r))
        r = 0;
    r = std::fmod(r, 360.0);
    if (r < 0)
        r += 360;
    // Adding 360 to a tiny negative remainder can round to exactly 360, which this brings back to
    // 0.
    if (r >= 360)
        r -= 360;
    QJsonObject out = el;
    if (r < 0.001)
        out.remove("rot");
    else
        out["rot"] = r;
    return out;
}

QJsonObject withNextOpacity(const QJsonObject& el) {
    QJsonObject out = el;
    const QJsonValue v = el.value("opacity");
    // The limits sit just under each step, so 0.75 stored slightly inexactly still moves on to
    // 0.5. Values in between join the cycle too: 0.6 goes to 0.25. After 0.25 the key is removed,
    // meaning opaque.
    const double o = v.toDouble(1);
    if (v.isUndefined() || o > 0.99)
        out["opacity"] = 0.75;
    else if (o > 0.74)
        out["opacity"] = 0.5;
    else if (o > 0.49)
        out["opacity"] = 0.25;
    else
        out.remove("opacity");
    return out;
}

QJsonObject withNextStroke(const QJsonObject& el) {
    // An absent width counts as 2.5, so the cycle runs 2.5, 4, 6, 1 and back to the absent key.
    const double w = numOr(el, "sw", 2.5);
    QJsonObject out = el;
    if (w < 1.5)
        out.remove("sw");
    else if (w < 3)
        out["sw"] = 4;
    else if (w < 5)
        out["sw"] = 6;
    else
        out["sw"] = 1;
    return out;
}

// Counts are clamped before the cells are refitted, so 39 rows plus 5 gives 40, and removing the
// last row leaves one.
QJsonObject withTableSize(const QJsonObject& el, int dRows, int dCols) {
    const int rows = std::clamp(countOr(el, "rows", 1) + dRows, 1, 40);
    const int cols = std::clamp(countOr(el, "cols", 1) + dCols, 1, 20);
    QJsonObject out = el;
    out["rows"] = rows;
    out["cols"] = cols;
    out["cells"] = normalizeCells(el.value("cells").toArray(), rows, cols);
    return out;
}

QJsonObject withVoteToggled(const QJsonObject& el, const QString& name) {
    QJsonArray voters = el.value("voters").toArray();
    bool withdrawn = false;
    for (int i = 0; i < voters.size(); ++i) {
        // toString() gives an empty string for a non-string entry; the isString() test keeps an
        // empty name from matching it.
        if (voters.at(i).toString() == name && voters.at(i).isString()) {
            voters.removeAt(i);
            withdrawn = true;
            break;
        }
    }
    if (!withdrawn)
        voters.append(name);
    QJsonObject out = el;
    out["voters"] = voters;
    return out;
}

Cell tableCellAt(const QJsonObject& table, const QPointF& p) {
    const double x = numOr(table, "x", 0), y = numOr(table, "y", 0);
    const double w = numOr(table, "w", 240), h = numOr(table, "h", 120);
    const int rows = countOr(table, "rows", 1), cols = countOr(table, "cols", 1);
    // Clamped while still a double: a zero-sized table divides by zero.
    const auto index = [](double v, int count) {
        // std::clamp would let NaN through, and converting that to int is undefined. `count` must
        // be at least 1, or the clamp's upper bound falls below its lower one.
        if (std::isnan(v))
            return 0;
        return int(std::clamp(std::trunc(v), 0.0, double(count - 1)));
    };
    Cell cell;
    // With x 0, width 240 and 3 columns, 170 / 80 is 2.125, so column 2; points outside the table
    // go to the nearest edge cell.
    cell.col = index((p.x() - x) / (w / cols), cols);
    cell.row = index((p.y() - y) / (h / rows), rows);
    return cell;
}

QString stickyTint(const QString& colour) {
    const QColor c = col(colour, QColor(0xFE, 0xF3, 0xC7));
    // Three parts white to one part colour.
    const auto mix = [](int v) { return (3 * 255 + v + 2) / 4; };
    // The added 2 rounds to nearest: channel 0 becomes 191 and 255 stays 255.
    return QColor(mix(c.red()), mix(c.green()), mix(c.blue())).name();
}

// Types without a pen colour come back unchanged, so a mixed selection can be passed through
// element by element.
QJsonObject withColour(const QJsonObject& el, const QString& colour) {
    const QString type = strOr(el, "type");
    QJsonObject out = el;
    if (type == QLatin1String("sticky"))
        out["color"] = stickyTint(colour);
    else if (type == QLatin1String("shape") || type == QLatin1String("text") ||
             type == QLatin1String("connector") || type == QLatin1String("stroke"))
        out["color"] = colour;
    return out;
}

QJsonObject withEditedText(const QJsonObject& el, const QString& key, const Cell& cell, const QString& text) {
    QJsonObject out = el;
    if (key == QLatin1String("cells")) {
        const int rows = countOr(el, "rows", 1), cols = countOr(el, "cols", 1);
        if (cell.row < 0 || cell.col < 0 || cell.row >= rows || cell.col >= cols)
            return el;
        QJsonArray cells = normalizeCells(el.value("cells").toArray(), rows, cols);
        // Qt's JSON arrays are values: `row` is a copy, and the edit is lost unless it is put back
        // into `cells`, and `cells` into `out`.
        QJsonArray row = cells.at(cell.row).toArray();
        row.replace(cell.col, text);
        cells.replace(cell.row, row);
        out["cells"] = cells;
    } else if (key == QLatin1String("text") && text.isEmpty() &&
               strOr(el, "type") == QLatin1String("shape")) {
        out.remove("text");
    } else {
        out[key] = text;
    }
    return out;
}

// A line goes by the sum of both distances, a box by either one: a drag of (3, 2) makes a line but
// no box.
bool shapeDragCounts(const QString& kind, const QPointF& start, const QPointF& end) {
    const double dx = end.x() - start.x(), dy = end.y() - start.y();
    if (kind == "line")
        return std::abs(dx) + std::abs(dy) > 4;
    return std::abs(dx) > 3 || std::abs(dy) > 3;
}

QRectF shapeRect(const QString& kind, const QPointF& start, const QPointF& end) {
    const double dx = end.x() - start.x(), dy = end.y() - start.y();
    // The signed size records the line's direction, which resizedRect() relies on: (100, 50) to
    // (20, 90) is stored with width -80 and height 40.
    if (kind == "line")
        return QRectF(start.x(), start.y(), dx, dy);
    return QRectF(std::min(start.x(), end.x()), std::min(start.y(), end.y()), std::abs(dx), std::abs(dy));
}

// Both sides must pass the limit, unlike for shapes, so a long, flat drag makes no frame.
bool frameDragCounts(const QPointF& start, const QPointF& end) {
    return std::abs(end.x() - start.x()) > 8 && std::abs(end.y() - start.y()) > 8;
}

// A click or tiny drag places a default table at the press point. Otherwise the smallest size
// extends right and down from the top-left corner: dragging from x 100 to 60 gives x 60 and width
// 90, reaching past the start.
QRectF tableRect(const QPointF& start, const QPointF& end) {
    const double ax = std::abs(end.x() - start.x()), ay = std::abs(end.y() - start.y());
    if (ax < 10 && ay < 10)
        return QRectF(start.x(), start.y(), 240, 120);
    return QRectF(std::min(start.x(), end.x()), std::min(start.y(), end.y()), ax > 90 ? ax : 90,
                  ay > 48 ? ay : 48);
}

QJsonArray strokePoints(const QList<QPointF>& points) {
    QJsonArray out;
    for (const QPointF& p : points)
        out.append(QJsonArray{roundHalfAway(p.x()), roundHalfAway(p.y())});
    return out;
}

} // namespace editrules
