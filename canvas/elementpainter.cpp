/*
 * Paints the elements of a board, held as JSON objects, onto a QPainter. drawElement picks a
 * helper by the element's "type", runs it between save and restore so that it may change pen,
 * font, transform and opacity freely, and then adds the vote badge. Connectors hold only the ids
 * of their ends, so their painting and badge look both elements up in the id map passed in.
 * drawElementAtScale is the entry for zoomed views: it asks blockArea and drawnAsBlock whether the
 * element is too small to make out, and then fills one rectangle instead of drawing it. Decoded
 * images are kept in a cache shared by all calls.
 */
#include "canvas/elementpainter.h"

#include "canvas/connectorgeometry.h"

#include "model/element.h"

#include <QFontMetricsF>
#include <QJsonArray>
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>
#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

QString str(const QJsonObject& el, const char* key, const QString& fallback = QString()) {
    return strOr(el, QLatin1String(key), fallback);
}

double num(const QJsonObject& el, const char* key, double fallback) {
    return numOr(el, QLatin1String(key), fallback);
}

bool flag(const QJsonObject& el, const char* key) {
    return boolOf(el, QLatin1String(key));
}

// The flags only add to the base font: a base that is already bold or italic stays so when the
// element lacks the flag.
QFont styledFont(const QFont& base, const QJsonObject& el) {
    QFont f = base;
    if (flag(el, "bold"))
        f.setWeight(QFont::Bold);
    if (flag(el, "italic"))
        f.setItalic(true);
    return f;
}

QFont pointFont(const QFont& base, double points, bool bold) {
    QFont f = base;
    f.setPointSizeF(points);
    if (bold)
        f.setWeight(QFont::Bold);
    return f;
}

// Both ends of a connector, resolved through the id map; false when either is missing.
bool connectorEnds(const QJsonObject& el, const QHash<QString, QJsonObject>& byId, QJsonObject& from,
                   QJsonObject& to) {
    const QString a = str(el, "from"), b = str(el, "to");
    if (a.isEmpty() || b.isEmpty())
        return false;
    const auto fa = byId.constFind(a), fb = byId.constFind(b);
    if (fa == byId.constEnd() || fb == byId.constEnd())
        return false;
    // The outputs are written only once both ends are found, so a caller that gets false must not
    // use them.
    from = *fa;
    to = *fb;
    return true;
}

// Expects at least two points, which drawElement checks first. A coordinate that is missing or not
// a number reads as 0.
void drawStroke(QPainter& p, const QJsonObject& el, const QJsonArray& pts) {
    QPainterPath path;
    for (int i = 0; i < pts.size(); ++i) {
        const QJsonArray pt = pts.at(i).toArray();
        const QPointF q(pt.at(0).toDouble(), pt.at(1).toDouble());
        if (i == 0)
            path.moveTo(q);
        else
            path.lineTo(q);
    }
    p.setPen(QPen(col(str(el, "color"), Qt::black), num(el, "width", 3), Qt::SolidLine, Qt::RoundCap,
                  Qt::RoundJoin));
    // drawPath fills as well as strokes, so a leftover brush would fill the area the open line
    // encloses.
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

void drawSticky(QPainter& p, const QJsonObject& el) {
    const QRectF r(num(el, "x", 0), num(el, "y", 0), num(el, "w", 160), num(el, "h", 120));
    p.setPen(QPen(QColor(0xe6, 0xd9, 0x9a), 1));
    p.setBrush(col(str(el, "color"), QColor(0xFE, 0xF3, 0xC7)));
    p.drawRoundedRect(r, 8, 8);
    p.setPen(QColor(0x37, 0x2f, 0x12));
    // The 8 unit inset keeps the text clear of the rounded corners; the default 160 by 120 note
    // leaves 144 by 104 for it.
    p.drawText(r.adjusted(8, 8, -8, -8), Qt::AlignTop | Qt::AlignLeft | Qt::TextWordWrap, str(el, "text"));
}

void drawText(QPainter& p, const QJsonObject& el) {
    // Turns the element's size into font points: the default 18 gives 10.8.
    const double points = 0.6 * num(el, "size", 18);
    // A text of no size shows nothing; Qt refuses fonts of zero or negative size.
    if (!(points > 0))
        return;
    QFont f = styledFont(p.font(), el);
    f.setPointSizeF(points);
    p.setFont(f);
    p.setPen(col(str(el, "color"), Qt::black));
    const QString text = str(el, "text");
    double x = num(el, "x", 0);
    const QString align = str(el, "align");
    // "x" is the anchor the text is aligned to, not always its left end. With an advance of 100
    // and x at 200, centred text starts at 150 and right-aligned text at 100; any other value
    // starts at 200.
    if (align == QLatin1String("center") || align == QLatin1String("right")) {
        const double advance = QFontMetricsF(f).horizontalAdvance(text);
        x -= align == QLatin1String("center") ? advance / 2 : advance;
    }
    // Drawing at a point rather than in a rectangle makes "y" the baseline, so the letters stand
    // above it, and the text is not wrapped.
    p.drawText(QPointF(x, num(el, "y", 0)), text);
}

// Expects a normalised rectangle. A kind that matches none of the tests ends up as the star, so
// the caller has to check the kind beforehand.
QPolygonF shapeOutline(const QString& kind, const QRectF& r) {
    const QPointF c = r.center();
    if (kind == QLatin1String("diamond"))
        return QPolygonF({QPointF(c.x(), r.top()), QPointF(r.right(), c.y()), QPointF(c.x(), r.bottom()),
                          QPointF(r.left(), c.y())});
    if (kind == QLatin1String("triangle"))
        return QPolygonF({QPointF(c.x(), r.top()), r.bottomRight(), r.bottomLeft()});
    if (kind == QLatin1String("arrow")) {
        // The head starts at 62% of the width and the shaft reaches 28% of the height to either
        // side of the middle. In a 100 by 50 box at the origin the head begins at x 62 and the
        // shaft runs from y 11 to y 39.
        const double a = r.x() + 0.62 * r.width(), t = 0.28 * r.height();
        return QPolygonF({QPointF(r.left(), c.y() - t), QPointF(a, c.y() - t), QPointF(a, r.top()),
                          QPointF(r.right(), c.y()), QPointF(a, r.bottom()), QPointF(a, c.y() + t),
                          QPointF(r.left(), c.y() + t)});
    }
    // The star: ten points alternating between the outer and inner radius, the first straight up.
    const double outer = std::min(r.width(), r.height()) / 2;
    QPolygonF star;
    for (int k = 0; k < 10; ++k) {
        // Steps of 36 degrees starting at -90, which points up because y grows downwards. An outer
        // radius of 50 gives an inner one of 21.
        const double angle = k * kPi / 5 - kPi / 2;
        const double radius = k % 2 == 0 ? outer : 0.42 * outer;
        star << c + radius * QPointF(std::cos(angle), std::sin(angle));
    }
    return star;
}

void drawShape(QPainter& p, const QJsonObject& el) {
    const QString kind = str(el, "kind");
    const double x = num(el, "x", 0), y = num(el, "y", 0), w = num(el, "w", 0), h = num(el, "h", 0);
    // Sizes may be negative when the shape was dragged up or left: x 100 with w -40 becomes a box
    // from 60 to 100. The signed values are kept too, as the line needs them.
    const QRectF r(std::min(x, x + w), std::min(y, y + h), std::abs(w), std::abs(h));
    const QPointF c = r.center();

    const double rot = num(el, "rot", 0);
    if (std::abs(rot) > 0.001) {
        // Moves the origin to the centre, turns by degrees and moves back, so the shape spins in
        // place. Everything drawn afterwards, the text included, turns with it.
        p.translate(c);
        p.rotate(rot);
        p.translate(-c);
    }
    if (el.contains(QLatin1String("opacity"))) {
        const double o = num(el, "opacity", 1);
        // Zero or less hides the shape, values from 0.999 up leave the painter as it is, and those
        // between multiply what the painter already has: 0.5 on a painter at 0.8 gives 0.4.
        if (o <= 0)
            p.setOpacity(0);
        else if (o < 0.999)
            p.setOpacity(p.opacity() * o);
    }

    QPen pen(col(str(el, "color"), Qt::black), num(el, "sw", 2.5));
    if (flag(el, "dash"))
        pen.setStyle(Qt::DashLine);
    p.setPen(pen);
    const QString fill = str(el, "fill");
    if (fill.isEmpty() || fill == QLatin1String("none"))
        p.setBrush(Qt::NoBrush);
    else
        p.setBrush(col(fill, Qt::black));

    if (kind == QLatin1String("line")) {
        // Uses the signed size because the normalised box has lost the direction: x 100, y 0, w
        // -40, h 30 runs from (100, 0) to (60, 30). Returning here also means that a line shows no
        // text.
        p.drawLine(QPointF(x, y), QPointF(x + w, y + h));
        return;
    }
    // Kinds not named in this chain are drawn as a rounded rectangle, so shapeOutline only ever
    // sees the four it knows.
    if (kind == QLatin1String("ellipse"))
        p.drawEllipse(r);
    else if (kind == QLatin1String("diamond") || kind == QLatin1String("triangle") ||
             kind == QLatin1String("arrow") || kind == QLatin1String("star"))
        p.drawPolygon(shapeOutline(kind, r), Qt::OddEvenFill);
    else
        p.drawRoundedRect(r, 6, 6);

    const QString text = str(el, "text");
    if (text.isEmpty() || !(r.width() > 6) || !(r.height() > 6))
        return;
    p.setFont(styledFont(p.font(), el));
    // Replaces the outline pen, so its width and dashes do not carry over to the text.
    p.setPen(col(str(el, "color"), Qt::black));
    const QString align = str(el, "align");
    Qt::Alignment h_align = Qt::AlignHCenter;
    if (align == QLatin1String("left"))
        h_align = Qt::AlignLeft;
    else if (align == QLatin1String("right"))
        h_align = Qt::AlignRight;
    p.drawText(r.adjusted(6, 4, -6, -4), int(h_align | Qt::AlignVCenter) | Qt::TextWordWrap, text);
}

void drawTable(QPainter& p, const QJsonObject& el) {
    const double x = num(el, "x", 0), y = num(el, "y", 0), w = num(el, "w", 240), h = num(el, "h", 120);
    const QRectF r(x, y, w, h);
    // Both counts are divisors on the next line and must not be 0.
    const int rows = countOr(el, QStringLiteral("rows"), 1), cols = countOr(el, QStringLiteral("cols"), 1);
    const double cw = w / cols, rh = h / rows;

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 235));
    p.drawRect(r);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x94, 0xa3, 0xb8), 1.2));
    // Only the inner lines are drawn here, hence the start at 1. The outer border follows with a
    // heavier pen, over the ends of these lines.
    for (int i = 1; i < cols; ++i)
        p.drawLine(QPointF(x + i * cw, y), QPointF(x + i * cw, y + h));
    for (int j = 1; j < rows; ++j)
        p.drawLine(QPointF(x, y + j * rh), QPointF(x + w, y + j * rh));
    p.setPen(QPen(QColor(0x64, 0x74, 0x8b), 1.6));
    p.drawRect(r);

    const QJsonArray cells = el.value(QLatin1String("cells")).toArray();
    if (cells.isEmpty())
        return;
    p.setFont(pointFont(p.font(), 9, false));
    p.setPen(QColor(0x1f, 0x29, 0x37));
    QTextOption option(Qt::AlignTop | Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The stored cells may disagree with the row and column counts. Taking the smaller number
    // ignores surplus cells and leaves missing ones blank: 3 rows with 2 stored give 2 rows of
    // text.
    const int shownRows = std::min<qsizetype>(rows, cells.size());
    for (int i = 0; i < shownRows; ++i) {
        const QJsonArray row = cells.at(i).toArray();
        const int shownCols = std::min<qsizetype>(cols, row.size());
        for (int j = 0; j < shownCols; ++j) {
            const QString t = row.at(j).toString();
            if (t.isEmpty())
                continue;
            // Insets the text by 4 units at the sides and 3 above and below, so an 80 by 40 cell
            // leaves 72 by 34.
            const QRectF cell(x + j * cw + 4, y + i * rh + 3, cw - 8, rh - 6);
            // Each cell needs its own save and restore: the clip is intersected with the current
            // one, so without them the next cell would be cut down to nothing.
            p.save();
            p.setClipRect(cell, Qt::IntersectClip);
            p.drawText(cell, t, option);
            p.restore();
        }
    }
}

void drawConnector(QPainter& p, const QJsonObject& el, const QJsonObject& from, const QJsonObject& to) {
    // The route is worked out from the current bounds of both ends at each painting, so a
    // connector follows its elements when they move.
    const QList<QPointF> route = connectorRoute(elBounds(from), elBounds(to), isOrthogonalRoute(el));
    const QColor k = col(str(el, "color"), Qt::black);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(k, 2));
    p.drawPolyline(route.constData(), int(route.size()));
    p.setPen(Qt::NoPen);
    p.setBrush(k);
    p.drawPolygon(arrowHead(route));

    const QString label = str(el, "label");
    if (label.isEmpty())
        return;
    const QFont f = pointFont(p.font(), 9, false);
    p.setFont(f);
    const QFontMetricsF fm(f);
    const double a = fm.horizontalAdvance(label), h = fm.height();
    const QPointF l = labelPoint(route, QSizeF(a + 10, h + 4));
    // The label point is the centre of the box, whose padding is 5 units at the sides and 2 above
    // and below. A label 40 wide and 14 high gets a box of 50 by 18, starting 25 left of the point
    // and 9 above it.
    const QRectF box(l.x() - a / 2 - 5, l.y() - h / 2 - 2, a + 10, h + 4);
    p.setBrush(QColor(255, 255, 255, 235));
    p.drawRoundedRect(box, 4, 4);
    p.setPen(k);
    p.drawText(box, Qt::AlignCenter, label);
}

void drawImage(QPainter& p, const QJsonObject& el) {
    const QRectF r(num(el, "x", 0), num(el, "y", 0), std::abs(num(el, "w", 1)), std::abs(num(el, "h", 1)));
    const QImage img = decodeDataUri(str(el, "src"));
    // A source that cannot be decoded shows as a plain placeholder, in the same grey that
    // blockColour gives to images.
    if (img.isNull()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xe2, 0xe8, 0xf0));
        p.drawRoundedRect(r, 6, 6);
        return;
    }
    // The picture is stretched to the rectangle, whatever its own proportions.
    p.drawImage(r, img);
}

void drawFrame(QPainter& p, const QJsonObject& el) {
    const double x = num(el, "x", 0), y = num(el, "y", 0), w = num(el, "w", 0), h = num(el, "h", 0);
    const QRectF r(std::min(x, x + w), std::min(y, y + h), std::abs(w), std::abs(h));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x64, 0x74, 0x8b, 10));
    p.drawRoundedRect(r, 8, 8);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x94, 0xa3, 0xb8), 1.5, Qt::DashLine));
    p.drawRoundedRect(r, 8, 8);
    p.setFont(pointFont(p.font(), 10, true));
    p.setPen(QColor(0x64, 0x74, 0x8b));
    // The title stands outside the frame, its baseline 8 units above the top edge, and is cut to
    // 48 characters.
    p.drawText(QPointF(r.x() + 6, r.y() - 8), str(el, "name").left(48));
}

void drawComment(QPainter& p, const QJsonObject& el) {
    const double x = num(el, "x", 0), y = num(el, "y", 0);
    const bool resolved = flag(el, "resolved");
    p.setPen(Qt::NoPen);
    p.setBrush(resolved ? QColor(0x94, 0xa3, 0xb8) : QColor(0xf5, 0x9e, 0x0b));
    // The pin has a fixed size; the element's "w" and "h" play no part. The triangle below it
    // forms a tail that ends 7 units under its lower edge.
    const QRectF pin(x, y, 34, 26);
    p.drawRoundedRect(pin, 6, 6);
    p.drawPolygon(QPolygonF({QPointF(x + 8, y + 26), QPointF(x + 8, y + 33), QPointF(x + 16, y + 26)}));
    p.setFont(pointFont(p.font(), 9, true));
    p.setPen(Qt::white);
    // An open comment counts itself along with its replies, so it shows 1 without replies and 3
    // with two.
    const QString mark = resolved ? QStringLiteral("\u2713")
                                  : QString::number(el.value(QLatin1String("replies")).toArray().size() + 1);
    p.drawText(pin, Qt::AlignCenter, mark);
}

void drawStamp(QPainter& p, const QJsonObject& el) {
    const double s = num(el, "size", 30), x = num(el, "x", 0), y = num(el, "y", 0);
    QFont f = p.font();
    // The clamp comes before the cast because converting a double outside the range of int is
    // undefined, and the minimum of 1 is there because Qt refuses pixel sizes of 0 or less. A size
    // of 0.4 therefore becomes 1.
    f.setPixelSize(std::max(1, int(std::clamp(s, -1e6, 1e6))));
    p.setFont(f);
    const QString glyph = str(el, "emoji", QStringLiteral("\u2B50"));
    // Without a colour emoji font the heart would come out as a black outline glyph.
    p.setPen(glyph.startsWith(QChar(0x2764)) ? QColor(0xe1, 0x1d, 0x48) : QColor(Qt::black));
    // "x" and "y" are the middle of the stamp, and the box is twice its size to give the glyph
    // room: size 30 at (100, 100) uses the square from 70 to 130.
    p.drawText(QRectF(x - s, y - s, 2 * s, 2 * s), Qt::AlignCenter, glyph);
}

// Used both for measuring and for drawing the badge, so that its width always fits the text it
// shows.
QString badgeText(int n) {
    return QStringLiteral("\u25CF") + QString::number(n);
}

void drawVoteBadge(QPainter& p, const QJsonObject& el, const QHash<QString, QJsonObject>& byId) {
    const QRectF badge = voteBadgeRect(el, byId);
    if (badge.isNull())
        return;
    p.setPen(QPen(Qt::white, 1.5));
    p.setBrush(QColor(0x7c, 0x3a, 0xed));
    p.drawRoundedRect(badge, 9, 9);
    QFont f = p.font();
    f.setPixelSize(11);
    f.setWeight(QFont::Bold);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(badge, Qt::AlignCenter, badgeText(voteCount(el)));
}

} // namespace

// Returns a null rectangle when there is no badge: no votes, or a connector with an end missing
// from the map.
QRectF voteBadgeRect(const QJsonObject& el, const QHash<QString, QJsonObject>& byId) {
    const int n = voteCount(el);
    if (n <= 0)
        return QRectF();
    QPointF anchor;
    double width = 0;
    if (str(el, "type") == QLatin1String("connector")) {
        QJsonObject from, to;
        if (!connectorEnds(el, byId, from, to))
            return QRectF();
        // A connector's badge sits by the midpoint between the centres of its ends, not on the
        // drawn route; width stays 0 for it.
        anchor = (elBounds(from).center() + elBounds(to).center()) / 2;
    } else {
        const QRectF r = elBounds(el).normalized();
        anchor = r.topLeft();
        width = r.width();
    }
    const double bw = 13 + 6.4 * badgeText(n).size();
    // The badge ends 8 units past the right edge and straddles the top edge. Five votes make a
    // two-character text, so the width is 13 + 12.8 = 25.8; on an element at (100, 50) that is 160
    // wide it runs from x 242.2 to 268 and from y 41 to 59.
    return QRectF(anchor.x() + width - bw + 8, anchor.y() - 9, bw, 18);
}

void drawElement(QPainter& painter, const QJsonObject& el, const QHash<QString, QJsonObject>& byId) {
    const QString type = str(el, "type");
    QJsonObject from, to;
    if (type == QLatin1String("stroke")) {
        const QJsonArray pts = el.value(QLatin1String("points")).toArray();
        // A single click is not a line: neither the stroke nor its votes show.
        if (pts.size() < 2)
            return;
        painter.save();
        drawStroke(painter, el, pts);
        painter.restore();
    } else if (type == QLatin1String("connector")) {
        // A connector that lacks an end shows neither its line nor its votes.
        if (!connectorEnds(el, byId, from, to))
            return;
        painter.save();
        drawConnector(painter, el, from, to);
        painter.restore();
    } else {
        // A type not listed below paints nothing here but still goes on to the badge step.
        painter.save();
        if (type == QLatin1String("sticky"))
            drawSticky(painter, el);
        else if (type == QLatin1String("text"))
            drawText(painter, el);
        else if (type == QLatin1String("shape"))
            drawShape(painter, el);
        else if (type == QLatin1String("table"))
            drawTable(painter, el);
        else if (type == QLatin1String("image"))
            drawImage(painter, el);
        else if (type == QLatin1String("frame"))
            drawFrame(painter, el);
        else if (type == QLatin1String("comment"))
            drawComment(painter, el);
        else if (type == QLatin1String("stamp"))
            drawStamp(painter, el);
        painter.restore();
    }
    // The badge is painted after the element's opacity and rotation are undone.
    painter.save();
    drawVoteBadge(painter, el, byId);
    painter.restore();
}

QRectF blockArea(const QJsonObject& el) {
    return blockArea(el, str(el, "type"), elBounds(el));
}

// For callers that already have the type and bounds. A null result means that no block can stand
// for the element, and drawElementAtScale then passes it to drawElement.
QRectF blockArea(const QJsonObject& el, const QString& type, const QRectF& bounds) {
    if (type == QLatin1String("connector"))
        return QRectF();
    if (type == QLatin1String("stroke")) {
        // A stroke of one point draws nothing; a line's pen reaches half its width past the points.
        const QJsonArray pts = el.value(QLatin1String("points")).toArray();
        if (pts.size() < 2)
            return QRectF();
        const double half = std::abs(num(el, "width", 3)) / 2;
        // Normalising has to come first, since growing a rectangle of negative size would shrink
        // it. With width 3, a level stroke of no height becomes 3 units high.
        return bounds.normalized().adjusted(-half, -half, half, half);
    }
    // Matches the test in drawText, which shows nothing for such a size.
    if (type == QLatin1String("text") && !(num(el, "size", 18) > 0))
        return QRectF();
    static const QStringList kBoxed = {QStringLiteral("sticky"),  QStringLiteral("text"),
                                       QStringLiteral("shape"),   QStringLiteral("table"),
                                       QStringLiteral("image"),   QStringLiteral("frame"),
                                       QStringLiteral("comment"), QStringLiteral("stamp")};
    if (!kBoxed.contains(type))
        return QRectF();
    const QRectF r = bounds.normalized();
    // The painter draws nothing for an area that is not a number; neither does the block.
    if (!std::isfinite(r.x()) || !std::isfinite(r.y()) || !std::isfinite(r.width()) ||
        !std::isfinite(r.height()))
        return QRectF();
    return r;
}

// The longer side decides, so a long thin element is still drawn in full. A 160 by 120 block at
// scale 0.02 counts as 3.2 pixels.
bool drawnAsBlock(const QRectF& block, double scale) {
    return !block.isNull() && std::max(block.width(), block.height()) * scale < kBlockPixels;
}

namespace {

// The colour that stands for the element at a glance: its fill where it has one, else its pen.
QColor blockColour(const QJsonObject& el) {
    // Most of these colours and defaults repeat those in the draw helpers; change both together,
    // or an element will change colour as the zoom crosses the block limit.
    const QString type = str(el, "type");
    if (type == QLatin1String("sticky"))
        return col(str(el, "color"), QColor(0xFE, 0xF3, 0xC7));
    if (type == QLatin1String("shape")) {
        const QString fill = str(el, "fill");
        return fill.isEmpty() || fill == QLatin1String("none") ? col(str(el, "color"), Qt::black)
                                                               : col(fill, Qt::black);
    }
    if (type == QLatin1String("table") || type == QLatin1String("frame"))
        return QColor(0x94, 0xa3, 0xb8);
    if (type == QLatin1String("image"))
        return QColor(0xe2, 0xe8, 0xf0);
    if (type == QLatin1String("comment"))
        return flag(el, "resolved") ? QColor(0x94, 0xa3, 0xb8) : QColor(0xf5, 0x9e, 0x0b);
    if (type == QLatin1String("stamp"))
        return str(el, "emoji", QStringLiteral("\u2B50")).startsWith(QChar(0x2764))
                   ? QColor(0xe1, 0x1d, 0x48)
                   : QColor(0xf5, 0x9e, 0x0b);
    return col(str(el, "color"), Qt::black);
}

} // namespace

void drawElementAtScale(QPainter& painter, const QJsonObject& el, const QHash<QString, QJsonObject>& byId,
                        double scale) {
    const QRectF block = blockArea(el);
    if (!drawnAsBlock(block, scale)) {
        drawElement(painter, el, byId);
        return;
    }
    // fillRect takes the colour directly and leaves the painter's pen and brush alone, so no save
    // and restore is needed. Text and vote badge are left out at this size.
    painter.fillRect(block, blockColour(el));
}

QImage decodeDataUri(const QString& uri) {
    // Keyed by the whole URI and kept until the program ends. The hash has no lock, so calls must
    // not overlap across threads.
    static QHash<QString, QImage> cache;
    const auto hit = cache.constFind(uri);
    if (hit != cache.constEnd())
        return *hit;
    QImage img;
    // Whatever stands before the marker is ignored, the media type included; Qt detects the format
    // from the bytes. The 7 added below is the length of the marker, and a URI without it yields a
    // null image.
    const int at = int(uri.indexOf(QLatin1String("base64,")));
    if (at >= 0)
        img = QImage::fromData(QByteArray::fromBase64(uri.mid(at + 7).toLatin1()));
    // Failures are stored as null images too, so a bad source is not decoded again at every
    // repaint.
    cache.insert(uri, img);
    return img;
}
