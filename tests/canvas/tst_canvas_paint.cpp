/*
 * Draws board elements and whole canvases into ARGB32 images and compares chosen pixels, or entire
 * pictures, with expected results. Tests of a single element go through drawOne, which calls
 * drawElement on a white picture. Tests of canvas state set BoardCanvas members directly, call
 * elementsChanged after assigning a list, and read the picture back through renderCanvas.
 * Table-driven tests take their rows from the matching _data slot by way of QFETCH. Probe
 * coordinates are worked out by hand from the element geometry, so moving an element means moving
 * its probes.
 */
#include "canvas/boardcanvas.h"
#include "canvas/elementpainter.h"
#include "canvas/peeroverlay.h"

#include "support/jsonliterals.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QPainter>
#include <QtTest>

namespace {

// The image takes the widget's current size and no test sets one, so the probes rely on the size a
// newly built canvas has. They reach as far as x 622 and y 550; a smaller canvas would put them
// outside the picture.
QImage renderCanvas(BoardCanvas& c) {
    QImage img(c.size(), QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    c.render(&img);
    return img;
}

// One element drawn on a white picture at the painter's opacity `opacity`.
QImage drawOne(const QJsonObject& el, double opacity = 1, const QHash<QString, QJsonObject>& ids = {}) {
    QImage img(400, 300, QImage::Format_ARGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Set before drawElement so that an element's own opacity has to combine with it instead of
    // replacing it.
    p.setOpacity(opacity);
    drawElement(p, el, ids);
    return img;
}

// The tolerance is inclusive and applies to each channel separately, alpha included, so a
// transparent pixel does not pass for an opaque one of the same colour.
bool near(const QColor& a, const QColor& b, int tolerance = 2) {
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance && qAbs(a.alpha() - b.alpha()) <= tolerance;
}

QString describe(const QColor& c) {
    return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// A macro because QVERIFY2 returns from the function it stands in: inside a helper function a
// failure would leave just the helper and the test would run on. The arguments can be evaluated
// more than once, so they must have no side effects.
#define QCOMPARE_COLOR(actual, expected, tolerance)                                                          \
    QVERIFY2(near(actual, expected, tolerance),                                                              \
             qPrintable(describe(actual) + " instead of " + describe(expected)))

QColor at(const QImage& img, int x, int y) {
    return img.pixelColor(x, y);
}

// `over` with alpha `a` painted on the opaque colour `under`.
QColor blend(const QColor& over, int a, const QColor& under) {
    // Integer source-over with 127 added to round to nearest. For example 100 at alpha 170 over
    // 255 gives (17000 + 21675 + 127) / 255 = 152. The alpha of `under` is ignored, which is why
    // it has to be opaque.
    const auto mix = [a](int o, int u) { return (o * a + u * (255 - a) + 127) / 255; };
    return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()),
                  mix(over.blue(), under.blue()));
}

// PNG is lossless and the picture is a single colour, so the caller can expect exactly `colour` in
// the middle of the scaled image.
QString pngDataUri(const QColor& colour) {
    QImage img(4, 4, QImage::Format_ARGB32);
    img.fill(colour);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

// These expected colours are spelled out here, so a change of palette in the drawing code has to
// be repeated in this place. The dark background is compared with no tolerance at all.
const QColor kDarkBackground(0x0E, 0x1A, 0x1A);
const QColor kAccentColour(0x0E, 0xA5, 0xA4);
const QColor kBadge(0x7c, 0x3a, 0xed);

} // namespace

// Qt Test runs the private slots in the order they are declared here, not the order of the
// definitions below. A slot whose name ends in _data supplies rows to the slot of the same name
// without the suffix and is not run as a test itself.
class TestCanvasPaint : public QObject {
    Q_OBJECT
private slots:
    void heartStampIsRed();
    void stickyFill_data();
    void stickyFill();
    void background_data();
    void background();
    void minimap_data();
    void minimap();
    void voteBadgePosition();
    void onePointStrokeDrawsNothing();
    void shapeOpacity_data();
    void shapeOpacity();
    void labelOnlyInsideRoomyShapes();
    void triangleIgnoresWidthSign();
    void tableCellsFillOnlyTheirCell();
    void connectorWithMissingEndDrawsNothing();
    void imagePlaceholderAndPicture();
    void commentColours_data();
    void commentColours();
    void painterStateIsRestored_data();
    void painterStateIsRestored();
    void selectionOutlineColours_data();
    void selectionOutlineColours();
    void resizeHandlesAndMarquee();
    void previews();
    void peerCursorAndLaser();
    void namePillWidth_data();
    void namePillWidth();
    void laserDotAlpha_data();
    void laserDotAlpha();
    void renderContentDrawsOnlyElements();
};

void TestCanvasPaint::stickyFill_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QPoint>("probe");
    QTest::addColumn<QColor>("expected");
    QTest::newRow("own colour") << R"({"type":"sticky","x":100,"y":100,"w":200,"h":150,"color":"#fde68a"})"
                                << QPoint(200, 200) << QColor("#fde68a");
    QTest::newRow("unparsable colour falls back") << R"({"type":"sticky","x":100,"y":100,"w":200,"h":150,
                                                        "color":"nonsense"})"
                                                  << QPoint(200, 200) << QColor("#FEF3C7");
    // From (10, 10) the default size ends at (170, 130), so the probe sits 5 pixels inside the
    // bottom-right corner and a smaller default in either direction would miss it.
    QTest::newRow("default size reaches 160 x 120")
        << R"({"type":"sticky","x":10,"y":10})" << QPoint(165, 125) << QColor("#FEF3C7");
    // x 175 is 5 pixels past the right edge at 170 while y 60 is well within the height, so this
    // row limits the default width.
    QTest::newRow("nothing past the default size")
        << R"({"type":"sticky","x":10,"y":10})" << QPoint(175, 60) << QColor(Qt::white);
}

void TestCanvasPaint::stickyFill() {
    QFETCH(QString, json);
    QFETCH(QPoint, probe);
    QFETCH(QColor, expected);
    QCOMPARE_COLOR(at(drawOne(obj(json)), probe.x(), probe.y()), expected, 0);
}

void TestCanvasPaint::background_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TestCanvasPaint::background() {
    QFETCH(bool, dark);
    BoardCanvas c;
    c.darkCanvas = dark;
    c.elementList = arr(R"([{"id":"s","type":"sticky","x":100,"y":100,"w":200,"h":150,"color":"#bbf7d0"}])");
    // The list is assigned directly, so the canvas has to be told before it is rendered. Each test
    // that sets elementList does this.
    c.elementsChanged();
    const QImage img = renderCanvas(c);
    // (600, 400) lies clear of both the sticky, which ends at (300, 250), and the minimap, which
    // ends at x 204.
    QCOMPARE_COLOR(at(img, 600, 400), dark ? kDarkBackground : QColor(Qt::white), 0);
    // Elements keep their own colours in dark mode.
    QCOMPARE_COLOR(at(img, 200, 200), QColor("#bbf7d0"), 0);
}

void TestCanvasPaint::minimap_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("withElement");
    QTest::newRow("empty light board: no minimap") << false << false;
    QTest::newRow("empty dark board: no minimap") << true << false;
    QTest::newRow("light board with an element") << false << true;
    QTest::newRow("dark board with an element") << true << true;
}

void TestCanvasPaint::minimap() {
    QFETCH(bool, dark);
    QFETCH(bool, withElement);
    BoardCanvas c;
    c.darkCanvas = dark;
    if (withElement)
        c.elementList = arr(R"([{"id":"s","type":"sticky","x":600,"y":100,"w":200,"h":150}])");
    c.elementsChanged();
    const QImage img = renderCanvas(c);
    const QRectF m = c.minimapRect();
    // The rectangle is 14 pixels from the left and bottom edges, since 144 is the height of 130
    // plus that margin. It is the same for an empty board, even though nothing is painted there
    // then.
    QCOMPARE(m, QRectF(14, c.height() - 144, 190, 130));
    const QColor background = dark ? kDarkBackground : QColor(Qt::white);
    // The minimap's centre shows the only element; a spot near its left edge shows the panel.
    const QPoint centre = m.center().toPoint(), panelSpot(int(m.x()) + 10, int(m.y()) + 65);
    // Without elements both spots must show the bare background exactly, so even a faint panel
    // would fail.
    if (!withElement) {
        QCOMPARE_COLOR(at(img, centre.x(), centre.y()), background, 0);
        QCOMPARE_COLOR(at(img, panelSpot.x(), panelSpot.y()), background, 0);
        return;
    }
    // In the dark case this gives (17, 28, 28) over a background of (14, 26, 26). Red differs by
    // just 3, so a tolerance above 2 in the next check would accept a missing panel. In the light
    // case the panel is white on white, and the element's colour is what shows that the minimap
    // was drawn.
    const QColor panel = blend(dark ? QColor(0x11, 0x1C, 0x1C) : QColor(Qt::white), 235, background);
    QCOMPARE_COLOR(at(img, panelSpot.x(), panelSpot.y()), panel, 2);
    // The element is blended over the panel, not over the board, so the two blends must be nested
    // in this order. Its red comes to 152 on the light board and 72 on the dark one.
    QCOMPARE_COLOR(at(img, centre.x(), centre.y()), blend(QColor(0x64, 0x74, 0x8b), 170, panel), 2);
}

void TestCanvasPaint::voteBadgePosition() {
    // The %1 before the closing brace lets both pictures share one geometry and differ in nothing
    // but the voters.
    const QString sticky = R"({"type":"sticky","x":100,"y":100,"w":200,"h":150%1})";
    const QImage voted = drawOne(obj(sticky.arg(R"(,"voters":["a","b","c"])")));
    const QImage plain = drawOne(obj(sticky.arg("")));
    // The badge spans x 282.2 to 308 and y 91 to 109, straddling the top edge.
    QCOMPARE_COLOR(at(voted, 295, 92), kBadge, 2);
    QCOMPARE_COLOR(at(voted, 286, 105), kBadge, 2);
    QCOMPARE_COLOR(at(plain, 295, 92), QColor(Qt::white), 0);
    // The three outside probes lie just above, right and left of the badge. Each is also outside
    // the sticky, whose top is y 100 and right edge x 300, so white is the right answer for all of
    // them.
    QCOMPARE_COLOR(at(voted, 295, 88), QColor(Qt::white), 0);
    QCOMPARE_COLOR(at(voted, 310, 100), QColor(Qt::white), 0);
    QCOMPARE_COLOR(at(voted, 280, 95), QColor(Qt::white), 0);
}

void TestCanvasPaint::onePointStrokeDrawsNothing() {
    QImage blank(400, 300, QImage::Format_ARGB32);
    blank.fill(Qt::white);
    // Whole pictures are compared here, so a vote badge on a stroke with too few points would fail
    // as well as a dot would.
    QCOMPARE(drawOne(obj(R"({"type":"stroke","points":[[50,50]],"width":20,"voters":["a"]})")), blank);
    QCOMPARE(drawOne(obj(R"({"type":"stroke","points":[],"votes":3})")), blank);
    // With width 6 the line covers y 47 to 53, so row 50 is fully covered and must be pure black,
    // which is also the default colour.
    const QImage line = drawOne(obj(R"({"type":"stroke","points":[[50,50],[150,50]],"width":6})"));
    QCOMPARE_COLOR(at(line, 100, 50), QColor(Qt::black), 0);
}

// The expected grey is 255 * (1 - element opacity * painter opacity) for a black fill on white.
// Half inside half leaves 0.25, so 255 * 0.75 = 191. The opacity column is pasted into the JSON as
// it stands, which is how a row can supply a string in place of a number.
void TestCanvasPaint::shapeOpacity_data() {
    QTest::addColumn<QString>("opacity");
    QTest::addColumn<double>("painterOpacity");
    QTest::addColumn<int>("grey");
    QTest::newRow("half inside half") << "0.5" << 0.5 << 191;
    QTest::newRow("above 1 is opaque") << "1.2" << 1.0 << 0;
    QTest::newRow("just under 1 changes nothing") << "0.9995" << 1.0 << 0;
    QTest::newRow("zero hides the shape") << "0" << 1.0 << 255;
    QTest::newRow("negative hides it too") << "-1" << 1.0 << 255;
    QTest::newRow("not a number reads as 1") << R"("x")" << 1.0 << 0;
}

void TestCanvasPaint::shapeOpacity() {
    QFETCH(QString, opacity);
    QFETCH(double, painterOpacity);
    QFETCH(int, grey);
    const QImage img = drawOne(obj(QString(R"({"type":"shape","kind":"rect","x":20,"y":40,"w":100,"h":100,
        "fill":"#000000","text":"Label","opacity":%1,"votes":2})")
                                       .arg(opacity)),
                               painterOpacity);
    QCOMPARE_COLOR(at(img, 70, 130), QColor(grey, grey, grey), 1);
    // The badge is painted after the opacity is restored.
    const QColor badge = painterOpacity < 1 ? blend(kBadge, int(255 * painterOpacity), Qt::white) : kBadge;
    // (120, 33) is 7 pixels above the shape's top edge at 40, so the badge alone can colour it. It
    // must show even when the shape's opacity is 0, and it carries the painter's opacity once: at
    // 0.5 the alpha is 127 and red comes to 190, not the paler value that 0.25 would give.
    QCOMPARE_COLOR(at(img, 120, 33), badge, 2);
}

// Each case compares the same shape with and without text, so the test needs no knowledge of
// fonts. A 6-pixel-wide rectangle and a line must ignore the label; the 200 x 100 rectangle proves
// that labels are drawn at all.
void TestCanvasPaint::labelOnlyInsideRoomyShapes() {
    const QString narrow = R"({"type":"shape","kind":"rect","x":50,"y":50,"w":6,"h":100%1})";
    QCOMPARE(drawOne(obj(narrow.arg(R"(,"text":"WWWWWW")"))), drawOne(obj(narrow.arg(""))));
    const QString line = R"({"type":"shape","kind":"line","x":50,"y":50,"w":200,"h":100%1})";
    QCOMPARE(drawOne(obj(line.arg(R"(,"text":"WWWWWW")"))), drawOne(obj(line.arg(""))));
    const QString roomy = R"({"type":"shape","kind":"rect","x":50,"y":50,"w":200,"h":100%1})";
    QVERIFY(drawOne(obj(roomy.arg(R"(,"text":"WWWWWW")"))) != drawOne(obj(roomy.arg(""))));
}

// Starting at x 300 with width -200 covers 100 to 300, the same span as the second triangle, so
// the pictures must match pixel for pixel.
void TestCanvasPaint::triangleIgnoresWidthSign() {
    QCOMPARE(drawOne(obj(
                 R"({"type":"shape","kind":"triangle","x":300,"y":50,"w":-200,"h":150,"fill":"#ff0000"})")),
             drawOne(obj(
                 R"({"type":"shape","kind":"triangle","x":100,"y":50,"w":200,"h":150,"fill":"#ff0000"})")));
}

void TestCanvasPaint::tableCellsFillOnlyTheirCell() {
    const QString table = R"({"type":"table","x":30,"y":30,"w":300,"h":200,"rows":2,"cols":3%1})";
    const QImage empty = drawOne(obj(table.arg("")));
    const QImage filled = drawOne(obj(table.arg(R"(,"cells":[["a"]])")));
    // Three columns in 300 pixels and two rows in 200 make each cell 100 x 100. The insets of 4
    // and 3 pixels leave x 34 to 125 and y 33 to 126, so text touching the grid lines counts as a
    // change outside the cell. The cells array holds one entry for six cells, so the others must
    // stay as they are in the empty table.
    const QRect topLeftCell(30 + 4, 30 + 3, 100 - 8, 100 - 6);
    bool differsInside = false;
    for (int y = 0; y < empty.height(); ++y) {
        for (int x = 0; x < empty.width(); ++x) {
            if (empty.pixel(x, y) == filled.pixel(x, y))
                continue;
            QVERIFY2(topLeftCell.contains(x, y), qPrintable(QString("changed at %1, %2").arg(x).arg(y)));
            differsInside = true;
        }
    }
    // Without this the loop would also pass if the text were never drawn.
    QVERIFY(differsInside);
}

void TestCanvasPaint::connectorWithMissingEndDrawsNothing() {
    QHash<QString, QJsonObject> ids;
    ids.insert("a", obj(R"({"id":"a","type":"sticky","x":0,"y":0,"w":100,"h":100})"));
    ids.insert("b", obj(R"({"id":"b","type":"sticky","x":300,"y":0,"w":100,"h":100})"));
    QImage blank(400, 300, QImage::Format_ARGB32);
    blank.fill(Qt::white);
    // The id "gone" is not in the map. The votes are there so that a stray badge would also break
    // the match with the blank picture.
    QCOMPARE(drawOne(obj(R"({"type":"connector","from":"a","to":"gone","votes":4})"), 1, ids), blank);
    const QImage drawn =
        drawOne(obj(R"({"type":"connector","from":"a","to":"b","color":"#ff0000"})"), 1, ids);
    // Both stickies have their middle at y 50 and the gap between them runs from x 100 to 300, so
    // this is halfway along, in the row just above the connecting line.
    QCOMPARE_COLOR(at(drawn, 200, 49), QColor(Qt::red), 0);
    // The arrowhead fills the space just before the "to" end.
    QCOMPARE_COLOR(at(drawn, 290, 53), QColor(Qt::red), 0);
}

void TestCanvasPaint::imagePlaceholderAndPicture() {
    const QImage placeholder =
        drawOne(obj(R"({"type":"image","x":50,"y":50,"w":100,"h":80,"src":"cat.png"})"));
    QCOMPARE_COLOR(at(placeholder, 100, 90), QColor(0xe2, 0xe8, 0xf0), 0);
    // Despite the negative width the picture stays to the right of x: (100, 90) is blue and (30,
    // 90) stays white. A negative width on the triangle, by contrast, extends to the left of x.
    const QImage picture = drawOne(obj(QString(R"({"type":"image","x":50,"y":50,"w":-100,"h":80,"src":"%1"})")
                                           .arg(pngDataUri(QColor(0, 0, 255)))));
    QCOMPARE_COLOR(at(picture, 100, 90), QColor(0, 0, 255), 0);
    QCOMPARE_COLOR(at(picture, 30, 90), QColor(Qt::white), 0);
}

void TestCanvasPaint::commentColours_data() {
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("open") << false << QColor(0xf5, 0x9e, 0x0b);
    QTest::newRow("resolved") << true << QColor(0x94, 0xa3, 0xb8);
}

void TestCanvasPaint::commentColours() {
    QFETCH(bool, resolved);
    QFETCH(QColor, colour);
    // The flag goes in as a bare JSON literal, because a quoted "true" would be a string and not a
    // boolean.
    const QImage img = drawOne(obj(QString(R"({"type":"comment","x":100,"y":100,"resolved":%1,
                                               "replies":[{"text":"a"},{"text":"b"}]})")
                                       .arg(resolved ? "true" : "false")));
    QCOMPARE_COLOR(at(img, 102, 113), colour, 0);
    QCOMPARE_COLOR(at(img, 110, 129), colour, 0);
}

// The rows exercise different painter state: large bold italic text, a rotation together with an
// opacity, and elements with a badge or a nested text. The table and the comment leave out their
// position, so state must be restored for defaulted geometry too.
void TestCanvasPaint::painterStateIsRestored_data() {
    QTest::addColumn<QString>("json");
    QTest::newRow("text")
        << R"({"type":"text","x":10,"y":50,"size":80,"bold":true,"italic":true,"text":"Big"})";
    QTest::newRow("frame") << R"({"type":"frame","x":10,"y":50,"w":100,"h":100,"name":"Frame 1","votes":1})";
    QTest::newRow("rotated translucent shape")
        << R"({"type":"shape","kind":"star","x":10,"y":10,"w":90,"h":90,"rot":30,"opacity":0.25,"text":"x"})";
    QTest::newRow("table") << R"({"type":"table","cells":[["x"]]})";
    QTest::newRow("stamp") << R"({"type":"stamp","x":50,"y":50,"size":70})";
    QTest::newRow("comment") << R"({"type":"comment"})";
}

void TestCanvasPaint::painterStateIsRestored() {
    QFETCH(QString, json);
    // The image is left unfilled because the painter's state is compared here and the pixels are
    // not.
    QImage img(200, 200, QImage::Format_ARGB32);
    QPainter p(&img);
    // Font, pen, brush, opacity and scale are all moved away from their defaults, so drawing code
    // that resets the painter instead of restoring it is caught.
    QFont base = p.font();
    base.setPointSize(13);
    p.setFont(base);
    p.setPen(QPen(Qt::green, 3));
    p.setBrush(Qt::yellow);
    p.setOpacity(0.7);
    p.scale(1.5, 1.5);
    const QTransform transform = p.transform();
    drawElement(p, obj(json), {});
    QCOMPARE(p.font(), base);
    QCOMPARE(p.pen(), QPen(Qt::green, 3));
    QCOMPARE(p.brush(), QBrush(Qt::yellow));
    QCOMPARE(p.opacity(), 0.7);
    QCOMPARE(p.transform(), transform);
}

void TestCanvasPaint::selectionOutlineColours_data() {
    QTest::addColumn<bool>("locked");
    QTest::addColumn<double>("zoom");
    QTest::newRow("accent at zoom 1") << false << 1.0;
    QTest::newRow("grey when locked") << true << 1.0;
    QTest::newRow("accent at zoom 2") << false << 2.0;
}

void TestCanvasPaint::selectionOutlineColours() {
    QFETCH(bool, locked);
    QFETCH(double, zoom);
    BoardCanvas c;
    c.zoom = zoom;
    c.elementList = arr(QString(R"([{"id":"s","type":"sticky","x":100,"y":100,"w":200,"h":150,"locked":%1}])")
                            .arg(locked ? "true" : "false"));
    c.elementsChanged();
    c.selectedIds = {"s"};
    const QImage img = renderCanvas(c);
    // The outline runs 4 screen pixels outside the element whatever the zoom.
    const int x = int(100 * zoom) - 4;
    // An outline centred on a whole coordinate straddles two pixel columns, so both are read
    // halfway down the element. On white the column with less red holds more of the outline. At
    // zoom 2 these are columns 195 and 196.
    const QColor left = at(img, x - 1, int(175 * zoom)), right = at(img, x, int(175 * zoom));
    const QColor strongest = left.red() < right.red() ? left : right;
    // Bare white fails either branch: its blue is not greater than its green, and its red is not
    // below 100. A missing outline can therefore not pass for grey or for the accent.
    if (locked)
        QVERIFY2(strongest.red() > 140 && strongest.blue() > strongest.green(),
                 qPrintable(describe(strongest)));
    else
        QVERIFY2(strongest.red() < 100 && strongest.green() > 150, qPrintable(describe(strongest)));
    QCOMPARE_COLOR(at(img, x - 3, int(175 * zoom)), QColor(Qt::white), 0);
}

void TestCanvasPaint::resizeHandlesAndMarquee() {
    BoardCanvas c;
    c.elementList = arr(R"([{"id":"s","type":"shape","kind":"rect","x":100,"y":100,"w":200,"h":150,
                             "fill":"#000000"}])");
    c.elementsChanged();
    QCOMPARE_COLOR(at(renderCanvas(c), 102, 102), QColor(Qt::black), 0);
    c.selectedIds = {"s"};
    QImage img = renderCanvas(c);
    // The same pixel was black before the selection, 2 pixels inside the corner, so white here
    // means a handle covers it. The centre must stay black, showing that the selection does not
    // paint over the whole shape.
    QCOMPARE_COLOR(at(img, 102, 102), QColor(Qt::white), 0);
    QCOMPARE_COLOR(at(img, 298, 248), QColor(Qt::white), 0);
    QCOMPARE_COLOR(at(img, 200, 175), QColor(Qt::black), 0);

    c.marqueeActive = true;
    // The negative size stands for a drag up and to the left, covering 500 to 600 both ways. Its
    // fill is the accent at alpha 26, which takes red from 255 to 230 at the centre.
    c.marquee = QRectF(600, 600, -100, -100);
    img = renderCanvas(c);
    QCOMPARE_COLOR(at(img, 550, 550), blend(kAccentColour, 26, Qt::white), 1);
}

void TestCanvasPaint::previews() {
    BoardCanvas c;
    c.elementList = arr(R"([{"id":"t","type":"table","x":100,"y":100,"w":200,"h":100}])");
    c.elementsChanged();
    c.currentColor = "#ff0000";
    c.currentTool = "connector";
    c.pressed = true;
    c.connectFrom = "t";
    c.dragCur = QPointF(600, 150);
    QImage img = renderCanvas(c);
    QCOMPARE_COLOR(at(img, 400, 149), QColor(Qt::red), 0);
    // The table's centre is (200, 150). Pure red has green 0, so this shows that the preview line
    // starts at the table's edge and does not run across it from the centre.
    QVERIFY(at(img, 200, 149).green() > 200);

    // The drag is still active, but with no element to start from there must be no line.
    c.connectFrom = "gone";
    img = renderCanvas(c);
    QCOMPARE_COLOR(at(img, 400, 149), QColor(Qt::white), 0);

    c.setTool("pen");
    // Set after setTool, here and for the rectangle below, so the preview does not depend on what
    // changing tools does to a drag.
    c.pressed = true;
    c.penPoints = {QPointF(10, 400), QPointF(500, 400)};
    QCOMPARE_COLOR(at(renderCanvas(c), 250, 400), QColor(Qt::red), 0);
    // penPoints keeps its two points, so it is the end of the press that must hide the preview.
    c.pressed = false;
    QCOMPARE_COLOR(at(renderCanvas(c), 250, 400), QColor(Qt::white), 0);

    c.setTool("rect");
    c.pressed = true;
    c.shapeKind = "rect";
    c.dragStart = QPointF(700, 500);
    // The drag runs up and left and spans (500, 300) to (700, 500). The left edge must be close to
    // red while the centre stays white, so the preview is an outline without a fill.
    c.dragCur = QPointF(500, 300);
    img = renderCanvas(c);
    QCOMPARE_COLOR(at(img, 500, 400), QColor(Qt::red), 30);
    QCOMPARE_COLOR(at(img, 600, 400), QColor(Qt::white), 0);
}

void TestCanvasPaint::peerCursorAndLaser() {
    BoardCanvas c;
    c.zoom = 2;
    // Board positions are multiplied by the zoom of 2: the tip appears at (200, 200), and the
    // laser set below at (600, 400).
    c.remoteCursors = {PeerCursor{QPointF(100, 100), "Ann"}};
    // The dot fades with wall-clock time: a first paint loads fonts and caches, so the measured one
    // follows the laser at once even in a slow (sanitizer) build.
    renderCanvas(c);
    c.setLaser("Bo", 300, 200);
    const QImage img = renderCanvas(c);
    // The arrow keeps its pixel size: a point 2 px right and 10 px down of the tip is inside it.
    QCOMPARE_COLOR(at(img, 202, 210), peerColor("Ann"), 0);
    const QColor dot = at(img, 600, 400);
    // Some milliseconds pass before painting, so bounds are used instead of an exact colour. As
    // the red dot fades over white its red stays at 255 and its green rises, which makes green the
    // measure of fading.
    QVERIFY2(dot.red() == 255 && dot.green() < 120, qPrintable(describe(dot)));
    // The glow is 20 pixels wide at every zoom.
    QCOMPARE_COLOR(at(img, 600 + 22, 400), QColor(Qt::white), 0);
}

// An empty pill is 12 pixels wide, so "mo" adds 13 and the 14 characters kept from the long name
// add 91. These widths depend on the metrics of the font the tests run with.
void TestCanvasPaint::namePillWidth_data() {
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("width");
    QTest::newRow("empty caption: bare 12-pixel pill") << "" << 12;
    QTest::newRow("short caption") << "mo" << 25;
    QTest::newRow("20 characters show 14") << "acemnorsuvwxzacemnor" << 103;
}

void TestCanvasPaint::namePillWidth() {
    QFETCH(QString, caption);
    QFETCH(int, width);
    for (const double zoom : {1.0, 2.0}) {
        BoardCanvas c;
        c.zoom = zoom;
        // Dividing by the zoom keeps the tip at screen position (100, 100) in both passes, so the
        // same probes show that the pill keeps its pixel size.
        c.remoteCursors = {PeerCursor{QPointF(100, 100) / zoom, caption}};
        const QImage img = renderCanvas(c);
        // The pill starts 13 pixels right of the tip and spans rows 109 to 124; its top-right
        // corner, above the glyphs of a name without ascenders, shows the pill's own colour.
        const QColor colour = peerColor(caption);
        // The two probes bracket the right edge. For width 25 it lies at x 138: column 134 must
        // still be pill and column 139 must be white.
        QCOMPARE_COLOR(at(img, 113 + width - 4, 110), colour, 0);
        QCOMPARE_COLOR(at(img, 113 + width + 1, 116), QColor(Qt::white), 0);
    }
}

// Strength falls in a straight line over 1300 ms, from 210 for the glow and 240 for the core, so
// 650 ms gives 105 and 120. The last two rows look alike because a dot at zero strength and a
// skipped dot both leave the image transparent.
void TestCanvasPaint::laserDotAlpha_data() {
    QTest::addColumn<qint64>("age");
    QTest::addColumn<int>("glow");
    QTest::addColumn<int>("core");
    QTest::newRow("fresh") << qint64(0) << 210 << 240;
    QTest::newRow("half strength at 650 ms") << qint64(650) << 105 << 120;
    QTest::newRow("kept but invisible at 1300 ms") << qint64(1300) << 0 << 0;
    QTest::newRow("past its life is skipped") << qint64(1301) << 0 << 0;
}

void TestCanvasPaint::laserDotAlpha() {
    QFETCH(qint64, age);
    QFETCH(int, glow);
    QFETCH(int, core);
    QImage img(100, 100, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The current time is passed in as 10000 + age, so this test does not depend on the clock. The
    // position 50.5 is the middle of pixel 50, which puts that pixel at the exact centre of the
    // dot.
    drawLaserDot(p, LaserDot{QPointF(50.5, 50.5), 10000, "peer"}, 10000 + age, 1);
    p.end();
    // The centre pixel holds the core over the glow's centre.
    const int expected = core + glow * (255 - core) / 255;
    QVERIFY2(qAbs(img.pixelColor(50, 50).alpha() - expected) <= 3,
             qPrintable(QString("alpha %1, expected %2").arg(img.pixelColor(50, 50).alpha()).arg(expected)));
    QCOMPARE(img.pixelColor(50 + 21, 50).alpha(), 0);
}

void TestCanvasPaint::renderContentDrawsOnlyElements() {
    BoardCanvas c;
    c.darkCanvas = true;
    c.elementList = arr(R"([{"id":"s","type":"sticky","x":100,"y":100,"w":200,"h":150,"color":"#bfdbfe"}])");
    c.elementsChanged();
    c.selectedIds = {"s"};
    // Zoom, dark mode and selection are all set so that each would show if renderContent used it.
    // At zoom 3 the sticky would start at 300 and leave (200, 200) empty, a dark background would
    // make (50, 50) opaque, and (97, 175) lies beside the sticky, near the selection outline.
    c.zoom = 3;
    QImage img(400, 300, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    c.renderContent(p);
    p.end();
    QCOMPARE_COLOR(at(img, 200, 200), QColor("#bfdbfe"), 0);
    QCOMPARE(at(img, 50, 50).alpha(), 0);
    QCOMPARE(at(img, 97, 175).alpha(), 0);
}

// U+FE0F asks for the emoji form of the heart, while a plain text glyph would come out in a dark
// pen colour. Counting pixels by broad colour ranges allows for different emoji fonts: over 50
// reddish pixels are required and not one near-black pixel is accepted. Pale edge pixels fall in
// neither group.
void TestCanvasPaint::heartStampIsRed() {
    const QImage img = drawOne(QJsonObject{
        {"type", "stamp"}, {"x", 200}, {"y", 150}, {"size", 60}, {"emoji", QStringLiteral("\u2764\uFE0F")}});
    int red = 0, dark = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.red() > 150 && c.green() < 110 && c.blue() < 140)
                ++red;
            else if (c.red() < 60 && c.green() < 60 && c.blue() < 60)
                ++dark;
        }
    }
    QVERIFY2(red > 50, qPrintable(QString::number(red)));
    QCOMPARE(dark, 0);
}

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// here, after the definition.
QTEST_MAIN(TestCanvasPaint)
#include "tst_canvas_paint.moc"
