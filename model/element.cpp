/*
 * Reads board elements leniently and derives ids, rectangles, colours, counts and lookups from
 * them. Geometry that depends on the element's type is decided in elBounds, and contentBoundsOf
 * builds on it; the grid counts share one reader that also caps them. The functions leave their
 * arguments unchanged and keep no state between calls, so they can be called in any order.
 */
#include "model/element.h"

#include <QHash>
#include <QJsonValue>
#include <QUuid>
#include <cmath>

const QStringList kPen = {"#111827", "#0ea5a4", "#2563eb", "#16a34a",
                          "#eab308", "#ea580c", "#dc2626", "#9333ea"};
const QStringList kStickyPalette = {"#fde68a", "#fbcfe8", "#bbf7d0", "#bfdbfe", "#e9d5ff", "#fecaca"};
const QStringList kStamps = {QStringLiteral("\U0001F44D"), QStringLiteral("\u2764\uFE0F"),
                             QStringLiteral("\U0001F525"), QStringLiteral("\u2B50"),
                             QStringLiteral("\u2705"),     QStringLiteral("\u2753"),
                             QStringLiteral("\U0001F389"), QStringLiteral("\U0001F600")};
const QColor kAccent(0x0E, 0xA5, 0xA4);

// The Id128 form has no braces or dashes, so the ten characters are all hex digits. At four bits
// each they carry 40 random bits, as the UUID's fixed version digit comes later, in 13th place.
QString uid() {
    return QUuid::createUuid().toString(QUuid::Id128).left(10);
}

QString groupUid() {
    return QStringLiteral("g") + uid();
}

double roundHalfAway(double v) {
    return std::round(v);
}

// A number stored as a string, such as "12", is not a JSON number and gives the fallback.
double numOr(const QJsonObject& el, const QString& key, double fallback) {
    return el.value(key).toDouble(fallback);
}

QString strOr(const QJsonObject& el, const QString& key, const QString& fallback) {
    return el.value(key).toString(fallback);
}

bool boolOf(const QJsonObject& el, const QString& key) {
    return el.value(key).toBool(false);
}

double numOr(const QJsonObject& el, const char* key, double fallback) {
    return el.value(QLatin1String(key)).toDouble(fallback);
}

QString strOr(const QJsonObject& el, const char* key, const QString& fallback) {
    return el.value(QLatin1String(key)).toString(fallback);
}

bool boolOf(const QJsonObject& el, const char* key) {
    return el.value(QLatin1String(key)).toBool(false);
}

namespace {

// With a fallback of 3, the values 0, 2.5 and "4" all read as 3, while 5000 reads as 1000. The cap
// is applied while the value is still a double, so the conversion to int cannot overflow.
int countFrom(const QJsonValue& v, int fallback) {
    if (!v.isDouble())
        return fallback;
    const double d = v.toDouble();
    if (d < 1 || d != std::floor(d))
        return fallback;
    // A hostile grid size must not make painting or export emit millions of lines.
    return int(std::min(d, double(kMaxGridCount)));
}

} // namespace

int countOr(const QJsonObject& el, const char* key, int fallback) {
    return countFrom(el.value(QLatin1String(key)), fallback);
}

int countOr(const QJsonObject& el, const QString& key, int fallback) {
    return countFrom(el.value(key), fallback);
}

// Stroke, text, comment, stamp and table have their own rules; every other type, unknown ones
// included, falls through to the plain x, y, w, h box at the end.
QRectF elBounds(const QJsonObject& el) {
    // Keys as Latin-1 views: reading a key costs no string allocation.
    const auto number = [&el](const char* key, double fallback) {
        return el.value(QLatin1String(key)).toDouble(fallback);
    };
    const QJsonValue typeValue = el.value(QLatin1String("type"));
    const QString type = typeValue.toString();
    if (type == QLatin1String("stroke")) {
        const QJsonArray pts = el.value(QLatin1String("points")).toArray();
        if (pts.isEmpty())
            return QRectF(0, 0, 0, 0);
        double minX = 0, minY = 0, maxX = 0, maxY = 0;
        // The first point seeds all four extremes. Starting from the zeros instead would stretch a
        // stroke drawn around (100, 100) back to the origin.
        bool first = true;
        for (const QJsonValue& v : pts) {
            const QJsonArray p = v.toArray();
            const double x = p.at(0).toDouble(), y = p.at(1).toDouble();
            if (first) {
                minX = maxX = x;
                minY = maxY = y;
                first = false;
                continue;
            }
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
        }
        return QRectF(minX, minY, maxX - minX, maxY - minY);
    }
    const double x = number("x", 0), y = number("y", 0);
    if (type == QLatin1String("text")) {
        // With the default size, a text at y = 100 covers 82 to 108. The width is 220 whatever the
        // text's length.
        const double s = number("size", 18);
        return QRectF(x, y - s, 220, s + 8);
    }
    if (type == QLatin1String("comment"))
        return QRectF(x, y, 34, 30);
    if (type == QLatin1String("stamp")) {
        // For a stamp, x and y are the centre, not the top-left corner.
        const double s = number("size", 30);
        return QRectF(x - s / 2, y - s / 2, s, s);
    }
    // The size is returned as stored, so a negative one stays negative; callers that need ordered
    // edges call normalized().
    if (type == QLatin1String("table"))
        return QRectF(x, y, number("w", 240), number("h", 120));
    // A negative size extends left or up from the stored point: x = 100 with w = -40 covers 60 to
    // 100.
    const double w = number("w", 0), h = number("h", 0);
    return QRectF(std::min(x, x + w), std::min(y, y + h), std::abs(w), std::abs(h));
}

QColor col(const QString& text, const QColor& fallback) {
    const QColor c = QColor::fromString(text);
    return c.isValid() ? c : fallback;
}

// Reading past the end of a QJsonArray gives an undefined value, which becomes an empty row or
// string here. Asking for 2 by 2 from [["a"]] gives [["a", ""], ["", ""]]; surplus cells are
// dropped and non-string cells become empty.
QJsonArray normalizeCells(const QJsonArray& cells, int rows, int cols) {
    QJsonArray out;
    for (int r = 0; r < rows; ++r) {
        const QJsonArray src = cells.at(r).toArray();
        QJsonArray row;
        for (int c = 0; c < cols; ++c)
            row.append(src.at(c).toString());
        out.append(row);
    }
    return out;
}

int voteCount(const QJsonObject& el) {
    // A "voters" array takes precedence over the "votes" number, even when the array is empty.
    const QJsonValue voters = el.value(QLatin1String("voters"));
    if (voters.isArray())
        return int(voters.toArray().size());
    const double n = roundHalfAway(numOr(el, "votes", 0));
    if (n <= 0)
        return 0;
    // The limit comes before the cast, because converting a double beyond int's range is
    // undefined.
    return n > 1e9 ? 1000000000 : int(n);
}

// Elements without an id share the empty key, so only the last of them stays in the map.
QHash<QString, QJsonObject> buildIdMap(const QJsonArray& elements) {
    QHash<QString, QJsonObject> map;
    map.reserve(elements.size());
    for (const QJsonValue& v : elements) {
        const QJsonObject el = v.toObject();
        map.insert(el.value("id").toString(), el);
    }
    return map;
}

QRectF contentBoundsOf(const QJsonArray& elements) {
    QRectF result;
    for (const QJsonValue& v : elements) {
        const QJsonObject el = v.toObject();
        if (el.value("type").toString() == "connector")
            continue;
        const QRectF r = elBounds(el);
        if (r.x() == 0 && r.y() == 0 && r.width() == 0 && r.height() == 0)
            continue;
        result = result | r;
    }
    // Both sizes must be zero for the default area to apply, so a single flat stroke, with width
    // but no height, still counts as content.
    if (result.width() == 0 && result.height() == 0)
        return QRectF(0, 0, 800, 600);
    return result;
}
