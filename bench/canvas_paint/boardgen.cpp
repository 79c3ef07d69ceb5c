/*
 * Builds synthetic boards as JSON arrays for measuring the canvas. A Generator first encodes its
 * small set of pictures, then build() deals out a type for each element, has make() fill in the
 * fields of that type, and adds the id and sometimes votes. All random values come from one
 * generator in a fixed sequence, so adding, removing or reordering a draw changes whatever follows
 * it on the board for the same seed.
 */
#include "bench/canvas_paint/boardgen.h"

#include "model/element.h"

#include <QBuffer>
#include <QImage>
#include <QJsonObject>
#include <QPainter>
#include <QRandomGenerator>
#include <cmath>

namespace {

// Draws a small picture and returns it as a PNG data URI. The ellipse takes the hue opposite the
// background: variant 3 gives 201 for the background and (201 + 180) % 360 = 21 for the ellipse.
// No random draw is involved.
QString pictureUri(int variant) {
    QImage img(64, 48, QImage::Format_ARGB32);
    img.fill(QColor::fromHsv((variant * 67) % 360, 120, 230));
    QPainter p(&img);
    p.setBrush(QColor::fromHsv((variant * 67 + 180) % 360, 200, 160));
    p.drawEllipse(QRectF(8, 6, 40, 36));
    // Painting has to be finished before the image is encoded.
    p.end();
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

class Generator {
public:
    // The side grows with the square root of the count, so the area grows in step with it: 10000
    // elements give 100 * 160 = 16000. Up to 156 elements the minimum of 2000 applies instead.
    Generator(int count, quint32 seed) : rng(seed), side(std::max(2000.0, std::sqrt(double(count)) * 160)) {
        for (int i = 0; i < 4; ++i)
            pictures << pictureUri(i);
    }

    QJsonArray build(int count) {
        // Type shares per 100 elements, in the order they are dealt out.
        struct Share {
            const char* type;
            int per100;
        };
        // The shares add up to 100, so each entry in the deck stands for one percent.
        static const Share kShares[] = {{"stroke", 25},    {"sticky", 15}, {"text", 10}, {"shape", 20},
                                        {"connector", 10}, {"frame", 3},   {"table", 4}, {"comment", 5},
                                        {"stamp", 7},      {"image", 1}};
        QList<QString> deck;
        for (const Share& s : kShares)
            for (int i = 0; i < s.per100; ++i)
                deck << QString::fromLatin1(s.type);

        QJsonArray out;
        QList<QString> boxIds;
        bool anyImage = false;
        for (int i = 0; i < count; ++i) {
            // The card stays in the deck, so the shares hold on average and not exactly for a
            // given board.
            QString type = deck.at(int(rng.bounded(quint32(deck.size()))));
            // Makes the last element an image if none came up, so even a board of one element
            // contains one.
            if (i == count - 1 && !anyImage)
                type = QStringLiteral("image");
            // A connector needs two different elements to join, so until two exist a sticky note
            // takes its place.
            if (type == QLatin1String("connector") && boxIds.size() < 2)
                type = QStringLiteral("sticky");
            // Called before this element's own id is listed, so a connector can only refer to
            // elements placed earlier.
            QJsonObject el = make(type, boxIds);
            el.insert("id", QStringLiteral("e%1").arg(i));
            // The upper bound is exclusive, which gives 1 to 5 votes.
            if (rng.bounded(10) == 0)
                el.insert("votes", int(rng.bounded(1, 6)));
            // Only elements with a position of their own may be the end of a connector, so strokes
            // and connectors are left out.
            if (type != QLatin1String("stroke") && type != QLatin1String("connector"))
                boxIds << el.value("id").toString();
            anyImage = anyImage || type == QLatin1String("image");
            out.append(el);
        }
        return out;
    }

private:
    double coord() { return rng.bounded(side); }
    // Includes lo and excludes hi.
    double range(double lo, double hi) { return lo + rng.bounded(hi - lo); }
    QString colour() { return kPen.at(int(rng.bounded(quint32(kPen.size())))); }

    QJsonObject make(const QString& type, const QList<QString>& boxIds) {
        QJsonObject el{{"type", type}};
        // Drawn for every type, including connectors, which do not use them.
        const double x = coord(), y = coord();
        if (type == QLatin1String("stroke")) {
            QJsonArray pts;
            double px = x, py = y;
            const int n = int(rng.bounded(20, 61));
            for (int k = 0; k < n; ++k) {
                // Each point moves less than about 8 units from the last on either axis. Only the
                // stored copy is rounded, so rounding errors do not build up along the stroke, and
                // the walk may leave the square.
                px += range(-8, 8);
                py += range(-8, 8);
                pts.append(QJsonArray{std::round(px), std::round(py)});
            }
            el.insert("points", pts);
            el.insert("color", colour());
            el.insert("width", 3);
        } else if (type == QLatin1String("sticky")) {
            el.insert("x", x);
            el.insert("y", y);
            el.insert("w", 200);
            el.insert("h", 150);
            el.insert("color", kStickyPalette.at(int(rng.bounded(quint32(kStickyPalette.size())))));
            el.insert("text",
                      QStringLiteral("Idea %1: something worth discussing at the next review").arg(x));
        } else if (type == QLatin1String("text")) {
            el.insert("x", x);
            el.insert("y", y);
            el.insert("size", 22);
            el.insert("color", colour());
            el.insert("text", QStringLiteral("Heading number %1").arg(int(y)));
            if (rng.bounded(4) == 0)
                el.insert("bold", true);
        } else if (type == QLatin1String("shape")) {
            static const char* const kKinds[] = {"rect",     "ellipse", "line", "diamond",
                                                 "triangle", "arrow",   "star"};
            // The bound must equal the number of kinds in the table above.
            el.insert("kind", QString::fromLatin1(kKinds[rng.bounded(7)]));
            el.insert("x", x);
            el.insert("y", y);
            // Width and height can be negative, so x and y need not be the top left corner.
            el.insert("w", range(-200, 200));
            el.insert("h", range(-150, 150));
            el.insert("color", colour());
            // Optional keys are left out altogether when not drawn, instead of being written with
            // a default.
            if (rng.bounded(2) == 0)
                el.insert("fill", kStickyPalette.at(int(rng.bounded(quint32(kStickyPalette.size())))));
            if (rng.bounded(5) == 0)
                el.insert("rot", double(rng.bounded(360)));
            if (rng.bounded(6) == 0)
                el.insert("dash", true);
            if (rng.bounded(6) == 0)
                el.insert("opacity", 0.5);
            if (rng.bounded(3) == 0)
                el.insert("text", QStringLiteral("Step %1").arg(int(x)));
        } else if (type == QLatin1String("connector")) {
            const int a = int(rng.bounded(quint32(boxIds.size())));
            int b = int(rng.bounded(quint32(boxIds.size())));
            // Avoids joining an element to itself by taking the next one, wrapping at the end:
            // with 5 boxes and both draws at 4, b becomes 5 % 5 = 0. This relies on build() having
            // listed at least two.
            if (b == a)
                b = (a + 1) % int(boxIds.size());
            el.insert("from", boxIds.at(a));
            el.insert("to", boxIds.at(b));
            el.insert("color", colour());
            if (rng.bounded(4) == 0)
                el.insert("route", "orthogonal");
            if (rng.bounded(5) == 0)
                el.insert("label", "depends on");
        } else if (type == QLatin1String("frame")) {
            el.insert("x", x);
            el.insert("y", y);
            el.insert("w", range(400, 900));
            el.insert("h", range(300, 600));
            // Names can repeat, as only the last two digits of the whole part of x are used:
            // 1234.5 gives Frame 34.
            el.insert("name", QStringLiteral("Frame %1").arg(int(x) % 100));
        } else if (type == QLatin1String("table")) {
            // Two to four rows and columns, with about a third of the cells left empty.
            const int rows = int(rng.bounded(2, 5)), cols = int(rng.bounded(2, 5));
            QJsonArray cells;
            for (int r = 0; r < rows; ++r) {
                QJsonArray row;
                for (int c = 0; c < cols; ++c)
                    row.append(rng.bounded(3) == 0 ? QString() : QStringLiteral("r%1c%2").arg(r).arg(c));
                cells.append(row);
            }
            el.insert("x", x);
            el.insert("y", y);
            el.insert("w", 240);
            el.insert("h", 120);
            el.insert("rows", rows);
            el.insert("cols", cols);
            el.insert("cells", cells);
        } else if (type == QLatin1String("comment")) {
            el.insert("x", x);
            el.insert("y", y);
            el.insert("text", "Is this right?");
            el.insert("author", "Ann");
            el.insert("resolved", rng.bounded(3) == 0);
            if (rng.bounded(2) == 0)
                el.insert("replies", QJsonArray{QJsonObject{
                                         {"author", "Bo"}, {"text", "Yes"}, {"ts", "2026-01-01T10:00:00"}}});
        } else if (type == QLatin1String("stamp")) {
            el.insert("x", std::round(x));
            el.insert("y", std::round(y));
            el.insert("emoji", kStamps.at(int(rng.bounded(quint32(kStamps.size())))));
            el.insert("size", 30);
            el.insert("author", "Ann");
        } else {
            // Images end up here, as the one dealt type without a branch of its own. The size is
            // three times the 64 by 48 picture, which keeps its proportions.
            el.insert("x", x);
            el.insert("y", y);
            el.insert("w", 192);
            el.insert("h", 144);
            el.insert("src", pictures.at(int(rng.bounded(quint32(pictures.size())))));
        }
        return el;
    }

    QRandomGenerator rng;
    double side;
    QList<QString> pictures;
};

} // namespace

QJsonArray generateBoard(int count, quint32 seed) {
    Generator g(count, seed);
    return g.build(count);
}
