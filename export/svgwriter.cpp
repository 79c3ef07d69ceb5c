/*
 * Turns a board's JSON elements into one SVG document, drawn in list order so that later elements
 * cover earlier ones. buildSvg sizes the page, then passes each object to writeElement, which
 * picks a writer by its "type"; if that returns true, writeBadge adds the vote count on top.
 * Everything is appended to one shared string. Connectors hold only the ids of their ends, so an
 * id map built up front is passed down to find the boxes they join. Markup comes from patterns
 * with numbered placeholders that insert values as they are, so any text taken from an element
 * must go through xmlEsc first.
 */
#include "export/svgwriter.h"

#include "model/connector.h"
#include "model/element.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <charconv>
#include <cmath>
#include <initializer_list>

namespace {

using IdMap = QHash<QString, QJsonObject>;

// std::to_chars is locale-independent and rounds exactly as printf does, which QString::number
// does not (it rounds binary ties upwards and drops the sign of negative zero).
QString formatNumber(double v, std::chars_format format, int precision) {
    char buf[400]; // the longest double in fixed notation has 309 integer digits
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, format, precision);
    // to_chars writes no terminating zero, so the length has to come from the end pointer it
    // returns.
    return QString::fromLatin1(buf, r.ptr - buf);
}

// Keeps exactly one decimal, so 3 becomes "3.0". Ties are judged on the exact binary value and go
// to the even digit: 0.25 gives "0.2".
QString fixed1(double v) {
    return formatNumber(v, std::chars_format::fixed, 1);
}

// Fills %1 … %9 in one pass, so a placeholder-like sequence inside a value is never expanded.
void appendFilled(QString& out, const char* pattern, std::initializer_list<QString> args) {
    // The number in a placeholder indexes args without a bounds check, so a pattern must not name
    // a higher number than the values it is given. A value may be used several times or not at
    // all. Only one digit is read: "%10" would be the first value followed by a 0. A percent sign
    // not followed by 1 to 9 is copied as it is.
    const QLatin1String p(pattern);
    qsizetype start = 0;
    for (qsizetype i = 0; i + 1 < p.size(); ++i) {
        const char next = p.at(i + 1).toLatin1();
        if (p.at(i).toLatin1() != '%' || next < '1' || next > '9')
            continue;
        out += p.mid(start, i - start);
        out += *(args.begin() + (next - '1'));
        // Steps i onto the digit and sets start just behind it; the loop's own increment then
        // moves i there too. For "a%1b", i goes from 1 to 2, start becomes 3, and the final append
        // adds "b".
        start = ++i + 1;
    }
    out += p.mid(start);
}

QString fill(const char* pattern, std::initializer_list<QString> args) {
    QString out;
    appendFilled(out, pattern, args);
    return out;
}

void line(QString& out, const char* pattern, std::initializer_list<QString> args) {
    appendFilled(out, pattern, args);
    out += QLatin1Char('\n');
}

// The result is already escaped and goes straight into an attribute; escaping it again would spoil
// any entity in it.
QString colourOf(const QJsonObject& el) {
    return xmlEsc(strOr(el, "color", "#111827"));
}

// Leaves a space after the last pair, which SVG accepts in a points attribute.
QString pointList(const QList<QPointF>& pts) {
    QString s;
    for (const QPointF& p : pts)
        s += ptStr(p.x(), p.y());
    return s;
}

bool writeStroke(QString& out, const QJsonObject& el) {
    const QJsonArray pts = el.value("points").toArray();
    // One point makes no line. Returning false also keeps the vote badge from being drawn for a
    // stroke that isn't visible.
    if (pts.size() < 2)
        return false;
    QString p;
    for (const QJsonValue& v : pts) {
        const QJsonArray xy = v.toArray();
        // A point with a missing or non-numeric coordinate doesn't fail: that coordinate reads as
        // 0.
        p += ptStr(xy.at(0).toDouble(), xy.at(1).toDouble());
    }
    // Removes the space ptStr puts after each pair; with at least two points there is always one
    // to remove.
    p.chop(1);
    line(out,
         R"(<polyline points="%1" fill="none" stroke="%2" stroke-width="%3" stroke-linecap="round" )"
         R"(stroke-linejoin="round"/>)",
         {p, colourOf(el), numStr(numOr(el, "width", 3))});
    return true;
}

void writeSticky(QString& out, const QJsonObject& el) {
    const double x = numOr(el, "x", 0), y = numOr(el, "y", 0);
    line(out, R"(<rect x="%1" y="%2" width="%3" height="%4" rx="8" fill="%5" stroke="#e6d99a"/>)",
         {numStr(x), numStr(y), numStr(numOr(el, "w", 160)), numStr(numOr(el, "h", 120)),
          xmlEsc(strOr(el, "color", "#FEF3C7"))});
    const QStringList parts = strOr(el, "text").split(QLatin1Char('\n'));
    // SVG text does not wrap, so each line of the note becomes its own text element, 18 units
    // apart: baselines at y + 22, y + 40 and so on, up to y + 148 for the eighth. Text is cut
    // before it is escaped, because cutting afterwards could split an entity such as &amp;. If the
    // cut splits a surrogate pair, xmlEsc drops the half left over.
    for (int i = 0; i < parts.size() && i < 8; ++i)
        line(out, R"(<text x="%1" y="%2" font-family="sans-serif" font-size="14" fill="#372f12">%3</text>)",
             {numStr(x + 10), numStr(y + 22 + 18 * i), xmlEsc(parts.at(i).left(28))});
}

void writeText(QString& out, const QJsonObject& el) {
    line(out, R"(<text x="%1" y="%2" font-family="sans-serif" font-size="%3" fill="%4">%5</text>)",
         {numStr(numOr(el, "x", 0)), numStr(numOr(el, "y", 0)), numStr(numOr(el, "size", 18)), colourOf(el),
          xmlEsc(strOr(el, "text"))});
}

QList<QPointF> starPoints(double cx, double cy, double outer) {
    QList<QPointF> pts;
    for (int k = 0; k < 10; ++k) {
        // Ten corners, 36 degrees apart. Subtracting a quarter turn puts the first at the top,
        // since y grows downwards in SVG. Even corners lie on the outer radius and odd ones at
        // 0.42 of it, so an outer radius of 50 gives notches at 21.
        const double a = k * M_PI / 5 - M_PI / 2;
        const double r = k % 2 == 0 ? outer : 0.42 * outer;
        pts.append(QPointF(cx + r * std::cos(a), cy + r * std::sin(a)));
    }
    return pts;
}

// The attribute starts with a space so that it can follow another one directly. An empty result
// means fully opaque, and writeShape relies on that to decide whether it needs a group.
QString opacityAttr(const QJsonObject& el) {
    if (!el.contains("opacity"))
        return {};
    const double o = numOr(el, "opacity", 1);
    if (o >= 0.999)
        return {};
    // Negative values are treated as fully transparent.
    if (o <= 0)
        return QStringLiteral(R"( opacity="0")");
    return fill(R"( opacity="%1")", {numStr(o)});
}

void writeShape(QString& out, const QJsonObject& el) {
    const QString kind = strOr(el, "kind");
    const double x = numOr(el, "x", 0), y = numOr(el, "y", 0), w = numOr(el, "w", 0), h = numOr(el, "h", 0);
    // A shape may have a negative width or height. With x = 100 and w = -40, left is 60, W is 40,
    // right is 100 and cx is 80. SVG does not allow negative sizes, so the box shapes use these
    // values.
    const double left = std::min(x, x + w), top = std::min(y, y + h), W = std::abs(w), H = std::abs(h);
    const double right = left + W, bottom = top + H, cx = left + W / 2, cy = top + H / 2;
    const QString c = colourOf(el);
    const QString f = strOr(el, "fill");
    const QString fillText = f.isEmpty() || f == "none" ? QStringLiteral("none") : xmlEsc(f);
    const double s = numOr(el, "sw", 2.5);
    // The pattern scales with the stroke so that dashes look alike at any thickness: a width of
    // 2.5 gives "6 4.5".
    const QString dash = boolOf(el, "dash")
                             ? fill(R"( stroke-dasharray="%1 %2")", {numStr(2.4 * s), numStr(1.8 * s)})
                             : QString();
    const QString opacity = opacityAttr(el);
    // Shared by all the closed shapes. It is inserted into their patterns as a single value, which
    // works because filling never rescans what it inserted.
    const QString paint =
        fill(R"(fill="%1" stroke="%2" stroke-width="%3"%4)", {fillText, c, numStr(s), dash});
    const double rot = numOr(el, "rot", 0);
    // Rotation and opacity sit on a group so that they also apply to the shape's text. With
    // opacity alone the group has a rotation of about 0. The same flag must control the closing
    // tag at the end.
    const bool group = std::abs(rot) > 0.001 || !opacity.isEmpty();
    // The svg delimiter on the raw string is needed because the pattern contains a parenthesis
    // followed by a quote, which would end a plain raw string early.
    if (group)
        line(out, R"svg(<g transform="rotate(%1 %2 %3)"%4>)svg",
             {numStr(rot), numStr(cx), numStr(cy), opacity});

    const char* polygon = R"(<polygon points="%1" %2/>)";
    // A line uses the raw x, y, w and h, because their signs give its direction: w = -40 with h =
    // 30 runs down to the left, which the normalised box can't express.
    if (kind == "line") {
        line(out, R"(<line x1="%1" y1="%2" x2="%3" y2="%4" stroke="%5" stroke-width="%6"%7/>)",
             {numStr(x), numStr(y), numStr(x + w), numStr(y + h), c, numStr(s), dash});
    } else if (kind == "ellipse") {
        line(out, R"(<ellipse cx="%1" cy="%2" rx="%3" ry="%4" %5/>)",
             {numStr(cx), numStr(cy), numStr(W / 2), numStr(H / 2), paint});
    } else if (kind == "diamond") {
        line(out, polygon, {pointList({{cx, top}, {right, cy}, {cx, bottom}, {left, cy}}), paint});
    } else if (kind == "triangle") {
        line(out, polygon, {pointList({{cx, top}, {right, bottom}, {left, bottom}}), paint});
    } else if (kind == "arrow") {
        // The head starts at 62% of the width and the shaft reaches 28% of the height to each side
        // of the middle. In a 100 by 50 box that is x = left + 62 and a shaft 28 thick. The points
        // run clockwise from the shaft's upper left corner.
        const double a = left + 0.62 * W, t = 0.28 * H;
        line(out, polygon,
             {pointList({{left, cy - t},
                         {a, cy - t},
                         {a, top},
                         {right, cy},
                         {a, bottom},
                         {a, cy + t},
                         {left, cy + t}}),
              paint});
    } else if (kind == "star") {
        // The smaller side sets the radius, so the star keeps its proportions in an oblong box.
        line(out, polygon, {pointList(starPoints(cx, cy, std::min(W, H) / 2)), paint});
    } else {
        // Any other kind, including a missing one, is drawn as a rounded rectangle.
        line(out, R"(<rect x="%1" y="%2" width="%3" height="%4" rx="6" %5/>)",
             {numStr(left), numStr(top), numStr(W), numStr(H), paint});
    }

    const QString text = strOr(el, "text");
    if (!text.isEmpty() && kind != "line") {
        const QString align = strOr(el, "align");
        QString anchor = QStringLiteral("middle");
        double tx = cx;
        if (align == "left") {
            anchor = QStringLiteral("start");
            tx = left + 6;
        } else if (align == "right") {
            anchor = QStringLiteral("end");
            tx = right - 6;
        }
        line(
            out,
            R"(<text x="%1" y="%2" font-family="sans-serif" font-size="15" fill="%3" text-anchor="%4"%5%6>%7</text>)",
            {numStr(tx), numStr(cy + 5), c, anchor,
             boolOf(el, "bold") ? QStringLiteral(R"( font-weight="bold")") : QString(),
             boolOf(el, "italic") ? QStringLiteral(R"( font-style="italic")") : QString(),
             xmlEsc(text.left(48))});
    }
    if (group)
        out += QLatin1String("</g>\n");
}

void writeTable(QString& out, const QJsonObject& el) {
    const double x = numOr(el, "x", 0), y = numOr(el, "y", 0), w = numOr(el, "w", 240),
                 h = numOr(el, "h", 120);
    const int rows = countOr(el, "rows", 1), cols = countOr(el, "cols", 1);
    const double cw = w / cols, rh = h / rows;
    line(out,
         R"(<rect x="%1" y="%2" width="%3" height="%4" fill="#ffffff" stroke="#64748b" stroke-width="1.6"/>)",
         {numStr(x), numStr(y), numStr(w), numStr(h)});
    // Starts at 1 because the outer rectangle already draws the border. Three columns in a width
    // of 240 need lines at 80 and 160 only.
    for (int i = 1; i < cols; ++i)
        line(out, R"(<line x1="%1" y1="%2" x2="%1" y2="%3" stroke="#94a3b8" stroke-width="1"/>)",
             {numStr(x + i * cw), numStr(y), numStr(y + h)});
    for (int j = 1; j < rows; ++j)
        line(out, R"(<line x1="%1" y1="%2" x2="%3" y2="%2" stroke="#94a3b8" stroke-width="1"/>)",
             {numStr(x), numStr(y + j * rh), numStr(x + w)});
    // Only stored cells can hold text; walking the whole grid would let a huge "rows" × "cols" stall.
    const QJsonArray cells = el.value("cells").toArray();
    // Rows may be fewer or shorter than the grid says, and cells beyond the grid are ignored, so
    // both limits are checked.
    for (int i = 0; i < rows && i < cells.size(); ++i) {
        const QJsonArray row = cells.at(i).toArray();
        for (int j = 0; j < cols && j < row.size(); ++j) {
            const QString t = row.at(j).toString();
            if (!t.isEmpty())
                line(
                    out,
                    R"(<text x="%1" y="%2" font-family="sans-serif" font-size="11" fill="#1f2937">%3</text>)",
                    {numStr(x + j * cw + 4), numStr(y + i * rh + 14), xmlEsc(t.left(24))});
        }
    }
}

// The connector's two ends, or false when either id names no element.
bool connectorEnds(const QJsonObject& el, const IdMap& byId, QRectF& from, QRectF& to) {
    const QString a = strOr(el, "from"), b = strOr(el, "to");
    const auto fa = byId.constFind(a), fb = byId.constFind(b);
    // On failure from and to keep their old values, so callers must test the result before using
    // them. Empty ids are refused even if the map has an entry under an empty key.
    if (a.isEmpty() || b.isEmpty() || fa == byId.constEnd() || fb == byId.constEnd())
        return false;
    from = elBounds(fa.value());
    to = elBounds(fb.value());
    return true;
}

bool writeConnector(QString& out, const QJsonObject& el, const IdMap& byId) {
    QRectF from, to;
    if (!connectorEnds(el, byId, from, to))
        return false;
    const bool orthogonal = strOr(el, "route") == "orthogonal";
    const QList<QPointF> route = connectorRoute(from, to, orthogonal);
    const QString c = colourOf(el);
    if (orthogonal) {
        line(out, R"(<polyline points="%1" fill="none" stroke="%2" stroke-width="2"/>)",
             {pointList(route), c});
    } else {
        // A straight connector needs only the two ends of the route, while an orthogonal one draws
        // every bend.
        const QPointF p1 = route.first(), p2 = route.last();
        line(out, R"(<line x1="%1" y1="%2" x2="%3" y2="%4" stroke="%5" stroke-width="2"/>)",
             {numStr(p1.x()), numStr(p1.y()), numStr(p2.x()), numStr(p2.y()), c});
    }
    line(out, R"(<polygon points="%1" fill="%2"/>)", {pointList(arrowHead(route)), c});
    const QString label = strOr(el, "label");
    if (!label.isEmpty()) {
        // The text width is estimated at 6 units per character plus 10 for padding, so a
        // five-letter label gets a box 40 wide. The box is centred on the label point and drawn
        // after the line, to keep the text readable where they cross.
        const double boxW = 6.0 * label.size() + 10;
        const QPointF lp = labelPoint(route, QSizeF(boxW, 16));
        line(out, R"(<rect x="%1" y="%2" width="%3" height="16" rx="4" fill="#ffffff" fill-opacity="0.92"/>)",
             {numStr(lp.x() - boxW / 2), numStr(lp.y() - 8), numStr(boxW)});
        line(
            out,
            R"(<text x="%1" y="%2" font-family="sans-serif" font-size="11" fill="%3" text-anchor="middle">%4</text>)",
            {numStr(lp.x()), numStr(lp.y() + 4), c, xmlEsc(label)});
    }
    return true;
}

void writeImage(QString& out, const QJsonObject& el) {
    const QString x = numStr(numOr(el, "x", 0)), y = numStr(numOr(el, "y", 0));
    const QString w = numStr(std::abs(numOr(el, "w", 1))), h = numStr(std::abs(numOr(el, "h", 1)));
    const QString src = strOr(el, "src");
    // Only embedded pictures are referenced: any other address would make the viewer fetch it
    // (or, for a script address, offer to run it). The rest get the canvas's grey placeholder.
    if (!src.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) {
        line(out, R"(<rect x="%1" y="%2" width="%3" height="%4" rx="6" fill="#e2e8f0"/>)", {x, y, w, h});
        return;
    }
    line(out, R"(<image x="%1" y="%2" width="%3" height="%4" href="%5"/>)", {x, y, w, h, xmlEsc(src)});
}

void writeFrame(QString& out, const QJsonObject& el) {
    const QRectF r = elBounds(el);
    line(
        out,
        R"svg(<rect x="%1" y="%2" width="%3" height="%4" rx="8" fill="rgba(100,116,139,0.04)" stroke="#94a3b8" )svg"
        R"(stroke-width="1.5" stroke-dasharray="6 4"/>)",
        {numStr(r.x()), numStr(r.y()), numStr(r.width()), numStr(r.height())});
    // The name stands above the frame, with its baseline 8 units over the top edge.
    line(
        out,
        R"(<text x="%1" y="%2" font-family="sans-serif" font-size="13" font-weight="bold" fill="#64748b">%3</text>)",
        {numStr(r.x() + 6), numStr(r.y() - 8), xmlEsc(strOr(el, "name").left(48))});
}

void writeComment(QString& out, const QJsonObject& el) {
    const double x = numOr(el, "x", 0), y = numOr(el, "y", 0);
    const bool resolved = boolOf(el, "resolved");
    line(out, R"(<rect x="%1" y="%2" width="34" height="26" rx="6" fill="%3"/>)",
         {numStr(x), numStr(y), resolved ? QStringLiteral("#94a3b8") : QStringLiteral("#f59e0b")});
    // An open comment shows the length of its thread, counting the comment itself: 1 without
    // replies, 4 with three. A resolved one shows a tick instead.
    const QString mark =
        resolved ? QStringLiteral("\u2713") : QString::number(el.value("replies").toArray().size() + 1);
    line(out,
         R"(<text x="%1" y="%2" font-family="sans-serif" font-size="12" font-weight="bold" fill="#ffffff" )"
         R"(text-anchor="middle">%3</text>)",
         {numStr(x + 17), numStr(y + 18), mark});
}

void writeStamp(QString& out, const QJsonObject& el) {
    line(out,
         R"(<text x="%1" y="%2" font-size="%3" text-anchor="middle" dominant-baseline="central">%4</text>)",
         {numStr(numOr(el, "x", 0)), numStr(numOr(el, "y", 0)), numStr(numOr(el, "size", 30)),
          xmlEsc(strOr(el, "emoji", QStringLiteral("\u2B50")))});
}

// Writes the element's own lines; false when it is skipped entirely (and so gets no badge).
bool writeElement(QString& out, const QJsonObject& el, const IdMap& byId) {
    const QString type = strOr(el, "type");
    if (type == "stroke")
        return writeStroke(out, el);
    if (type == "connector")
        return writeConnector(out, el, byId);
    if (type == "sticky")
        writeSticky(out, el);
    else if (type == "text")
        writeText(out, el);
    else if (type == "shape")
        writeShape(out, el);
    else if (type == "table")
        writeTable(out, el);
    else if (type == "image")
        writeImage(out, el);
    else if (type == "frame")
        writeFrame(out, el);
    else if (type == "comment")
        writeComment(out, el);
    else if (type == "stamp")
        writeStamp(out, el);
    // An element of an unknown type writes nothing but still counts as written, so its votes are
    // shown.
    return true;
}

void writeBadge(QString& out, const QJsonObject& el, const IdMap& byId) {
    const int n = voteCount(el);
    if (n <= 0)
        return;
    QPointF anchor;
    double width = 0;
    QRectF from, to;
    if (strOr(el, "type") == "connector") {
        if (!connectorEnds(el, byId, from, to))
            return;
        // With width left at 0, the badge is placed from the midpoint between the centres of the
        // two joined boxes.
        anchor = (from.center() + to.center()) / 2;
    } else {
        const QRectF r = elBounds(el).normalized();
        anchor = r.topLeft();
        width = r.width();
    }
    const QString t = QStringLiteral("\u25CF") + QString::number(n);
    // The width grows with the digits: "●3" is two characters, giving 25.8. The badge sticks out 8
    // units past the right edge of the bounds and straddles the top edge. With that edge at x =
    // 100, it runs from 82.2 to 108.
    const double bw = 13 + 6.4 * t.size();
    line(
        out,
        R"svg(<g transform="translate(%1,%2)"><rect width="%3" height="18" rx="9" fill="#7c3aed" stroke="#fff" )svg"
        R"(stroke-width="1.5"/><text x="%4" y="13" font-size="11" font-weight="700" fill="#fff" )"
        R"(text-anchor="middle">%5</text></g>)",
        {fixed1(anchor.x() + width - bw + 8), fixed1(anchor.y() - 9), fixed1(bw), fixed1(bw / 2), xmlEsc(t)});
}

} // namespace

// Six significant digits without trailing zeros: 160 stays "160" and 0.1 + 0.2 becomes "0.3". From
// a million up it switches to exponents, as in "1.23457e+06", which SVG can read.
QString numStr(double v) {
    return formatNumber(v, std::chars_format::general, 6);
}

// The trailing space lets callers build a point list by plain concatenation.
QString ptStr(double x, double y) {
    return fixed1(x) + QLatin1Char(',') + fixed1(y) + QLatin1Char(' ');
}

// Apostrophes are left alone, so the result fits element text and double-quoted attributes but not
// single-quoted ones.
QString xmlEsc(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        const char16_t u = ch.unicode();
        if (u == '&')
            out += QLatin1String("&amp;");
        else if (u == '<')
            out += QLatin1String("&lt;");
        else if (u == '>')
            out += QLatin1String("&gt;");
        else if (u == '"')
            out += QLatin1String("&quot;");
        else if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            // A valid pair is copied whole, and i moves past its second half so that the next
            // branch doesn't drop it. That branch removes lone surrogates and the control
            // characters XML 1.0 forbids even in escaped form; one of them would make the whole
            // document unreadable to a parser.
            out += ch;
            out += text.at(++i);
        } else if (ch.isSurrogate() || (u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0xFFFE ||
                   u == 0xFFFF)
            continue;
        else
            out += ch;
    }
    return out;
}

QString buildSvg(const QJsonArray& elements, const QRectF& bounds, qsizetype maxChars) {
    const IdMap byId = buildIdMap(elements);
    QString out;
    // Leaves a margin of 40 on every side. Bounds of 100 by 50 at (10, 20) give a page of 180 by
    // 130 whose view starts at (-30, -20).
    const QString w = numStr(bounds.width() + 80), h = numStr(bounds.height() + 80);
    const QString x = numStr(bounds.x() - 40), y = numStr(bounds.y() - 40);
    line(out, R"(<svg xmlns="http://www.w3.org/2000/svg" width="%1" height="%2" viewBox="%3 %4 %1 %2">)",
         {w, h, x, y});
    line(out, R"(<rect x="%1" y="%2" width="%3" height="%4" fill="#ffffff"/>)", {x, y, w, h});
    for (const QJsonValue& v : elements) {
        const QJsonObject el = v.toObject();
        if (writeElement(out, el, byId))
            writeBadge(out, el, byId);
        // A negative maxChars means no limit. The size is checked after each element, so the text
        // can exceed the limit by one element and its badge before the work stops. The null string
        // returned then tells the caller that the drawing was too large; a partial document is
        // never returned.
        if (maxChars >= 0 && out.size() > maxChars)
            return QString();
    }
    out += QLatin1String("</svg>\n");
    return out;
}
