/*
 * Pins the exact text the SVG writer produces, so that a change in spacing, attribute order or
 * rounding shows up as a failure. The lowest layer tests numStr, ptStr and xmlEsc by themselves,
 * and two further tests check the header and background of a document. The rest feed small boards
 * written as JSON through buildSvg, let bodyLines strip the frame of the document, and compare
 * what remains. Element rows compare the whole remainder, while badge rows compare its last line,
 * because a vote badge follows the drawing of its element.
 */
#include "export/svgwriter.h"
#include "model/element.h"

#include "support/jsonliterals.h"

#include <QJsonDocument>
#include <QtTest>
#include <cmath>

namespace {
// The lines the writer emits for the elements, without the header, background and closing line.
QStringList bodyLines(const QJsonArray& elements) {
    // The bounds can be fixed because the lines that are kept hold board coordinates; the viewBox
    // does the shifting.
    QStringList lines = buildSvg(elements, QRectF(0, 0, 800, 600)).split('\n');
    // Splitting leaves an empty string after the final line feed, so even an empty board gives
    // four entries: header, background, closing tag and that empty one. The substitute line makes
    // the caller's comparison fail, which an empty list would not do for rows that expect no
    // output.
    if (lines.size() < 4 || !lines.last().isEmpty() || lines.at(lines.size() - 2) != "</svg>")
        return {QStringLiteral("malformed document")};
    // Two entries go at the front and two at the back: a document that splits into 7 yields mid(2,
    // 3).
    return lines.mid(2, lines.size() - 4);
}

// Positions and widths come in as strings because the badge prints one decimal even for whole
// numbers, as in 91.0. The value of half is half of bw and centres the caption.
QString badge(const char* x, const char* y, const char* bw, const char* half, const QString& t) {
    // The call to arg with five strings fills the markers in one pass, so a percent sign in one
    // argument is not taken for a marker by the next.
    return QStringLiteral(
               R"svg(<g transform="translate(%1,%2)"><rect width="%3" height="18" rx="9" )svg"
               R"(fill="#7c3aed" stroke="#fff" stroke-width="1.5"/><text x="%4" y="13" font-size="11" )"
               R"(font-weight="700" fill="#fff" text-anchor="middle">%5</text></g>)")
        .arg(QLatin1String(x), QLatin1String(y), QLatin1String(bw), QLatin1String(half), t);
}

const QString kDot = QStringLiteral("\u25CF");
} // namespace

class TestSvgWriter : public QObject {
    Q_OBJECT
private slots:
    void numbers_data();
    void numbers();
    void points_data();
    void points();
    void escaping_data();
    void escaping();
    void emptyBoard();
    void headerFramesBounds();
    void elementLines_data();
    void elementLines();
    void voteBadge_data();
    void voteBadge();
};

// The rows follow printf's general format: six significant digits, no trailing zeros, and an
// exponent below 1e-4 or from a million up.
void TestSvgWriter::numbers_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zero") << 0.0 << "0";
    QTest::newRow("negative zero keeps its sign as printf does") << -0.0 << "-0";
    QTest::newRow("half") << 0.5 << "0.5";
    QTest::newRow("one decimal") << 152.5 << "152.5";
    QTest::newRow("two decimals") << 152.25 << "152.25";
    QTest::newRow("negative") << -3.75 << "-3.75";
    QTest::newRow("integer") << 880.0 << "880";
    QTest::newRow("six digits stay fixed") << 100000.0 << "100000";
    QTest::newRow("largest fixed") << 999999.0 << "999999";
    // Rounding comes before the choice of notation. At six digits 999999.5 becomes 1000000, which
    // no longer fits the fixed form.
    QTest::newRow("rounding up to a million switches to exponent") << 999999.5 << "1e+06";
    QTest::newRow("a million and a quarter") << 1250000.0 << "1.25e+06";
    QTest::newRow("large, rounded to six digits") << 123456789.0 << "1.23457e+08";
    // This value is held exactly in binary, so it is a true tie, and the even neighbour 123456
    // wins over 123457.
    QTest::newRow("exact tie rounds to even") << 123456.5 << "123456";
    QTest::newRow("three-digit exponent") << 1e300 << "1e+300";
    QTest::newRow("smallest fixed") << 0.0001 << "0.0001";
    QTest::newRow("below 1e-4 switches to exponent") << 0.00001234 << "1.234e-05";
    QTest::newRow("six significant digits") << 2.0 / 3 << "0.666667";
    QTest::newRow("binary noise is dropped") << 0.1 + 0.2 << "0.3";
    QTest::newRow("negative exponent") << -2.5e-7 << "-2.5e-07";
}

void TestSvgWriter::numbers() {
    QFETCH(double, value);
    QFETCH(QString, expected);
    QCOMPARE(numStr(value), expected);
}

// A point ends with a space, so that points can be strung together without a separator. It keeps
// one decimal at large sizes too, where numStr would turn 1250000 into 1.25e+06.
void TestSvgWriter::points_data() {
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<QString>("expected");
    QTest::newRow("integers get one decimal") << 10.0 << 20.5 << "10.0,20.5 ";
    QTest::newRow("rounded to one decimal") << 287.4134 << 43.9103 << "287.4,43.9 ";
    QTest::newRow("thirds") << 100.0 << 83.3333333 << "100.0,83.3 ";
    QTest::newRow("large values stay fixed") << 1250000.0 << -0.0 << "1250000.0,-0.0 ";
    QTest::newRow("small negative rounds to negative zero") << -0.04 << 0.96 << "-0.0,1.0 ";
    // Both numbers are exact binary fractions, so these are real ties and go to the even digit,
    // not upwards.
    QTest::newRow("exact tie rounds to even") << 0.25 << 152.25 << "0.2,152.2 ";
}

void TestSvgWriter::points() {
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(QString, expected);
    QCOMPARE(ptStr(x, y), expected);
}

void TestSvgWriter::escaping_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "Sprint board"
                           << "Sprint board";
    QTest::newRow("empty") << ""
                           << "";
    // The double quote matters inside attributes, which the writer encloses in double quotes. For
    // the same reason the apostrophe in a later row can stay as it is.
    QTest::newRow("markup") << R"(<b class="x">A & B</b>)"
                            << "&lt;b class=&quot;x&quot;&gt;A &amp; B&lt;/b&gt;";
    // An ampersand is escaped even where it already starts an entity, so that an entity typed by a
    // user reads back as the typed characters.
    QTest::newRow("entities are escaped again") << "&lt;&amp;"
                                                << "&amp;lt;&amp;amp;";
    QTest::newRow("apostrophes stay") << "it's"
                                      << "it's";
    QTest::newRow("tab, line feed and carriage return stay") << "a\tb\nc\rd"
                                                             << "a\tb\nc\rd";
    // A universal character name takes exactly four hex digits, so the d after 001f is a plain
    // letter and belongs to the expected text.
    QTest::newRow("control characters are dropped")
        << QString::fromUtf16(u"a\u0001b\u0008c\u001b\u001fd") << "abcd";
    QTest::newRow("nul is dropped") << QString(QChar(0)) + "x"
                                    << "x";
    QTest::newRow("noncharacters are dropped") << QString::fromUtf16(u"a\uFFFEb\uFFFFc") << "abc";
    QTest::newRow("emoji pairs stay")
        << QString::fromUtf16(u"\U0001F44D ok") << QString::fromUtf16(u"\U0001F44D ok");
    // Covers both ways to be unpaired: the first unit is followed by a letter, the second by the
    // end of the string, where there is nothing left to look ahead to.
    QTest::newRow("unpaired high surrogate is dropped")
        << QString(QChar(0xD83D)) + "x" + QChar(0xD83D) << "x";
    QTest::newRow("unpaired low surrogate is dropped") << "x" + QString(QChar(0xDC4D)) << "x";
    QTest::newRow("placeholders are plain text") << "%1 %2"
                                                 << "%1 %2";
}

void TestSvgWriter::escaping() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(xmlEsc(text), expected);
}

void TestSvgWriter::emptyBoard() {
    // The bounds of a board without elements come out as 0, 0, 800, 600. A margin of 40 on each
    // side turns that into an origin of -40 and a size of 880 by 680.
    QCOMPARE(buildSvg(QJsonArray(), contentBoundsOf(QJsonArray())),
             QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"880\" height=\"680\" "
                            "viewBox=\"-40 -40 880 680\">\n"
                            "<rect x=\"-40\" y=\"-40\" width=\"880\" height=\"680\" fill=\"#ffffff\"/>\n"
                            "</svg>\n"));
}

void TestSvgWriter::headerFramesBounds() {
    // The origin moves by 40 and the size grows by 80: 30.25 becomes 110.25, and 1250000 becomes
    // 1249960, printed as 1.24996e+06. The background has to repeat the header's numbers to cover
    // the whole view.
    const QStringList lines = buildSvg(QJsonArray(), QRectF(-1200.5, 1250000, 30.25, 100)).split('\n');
    QCOMPARE(lines.at(0), QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" width="110.25" )"
                                         R"(height="180" viewBox="-1240.5 1.24996e+06 110.25 180">)"));
    QCOMPARE(
        lines.at(1),
        QStringLiteral(R"(<rect x="-1240.5" y="1.24996e+06" width="110.25" height="180" fill="#ffffff"/>)"));
}

// A row holds a board as JSON and the lines expected for it, in order; an empty list states that
// nothing is drawn. Elements of type box are unknown to the writer and draw nothing themselves,
// yet their rectangles serve as connector ends.
void TestSvgWriter::elementLines_data() {
    QTest::addColumn<QString>("elements");
    QTest::addColumn<QStringList>("expected");

    // No space follows the last point here, unlike the polygon rows below. The 12.25 is an exact
    // tie and prints as 12.2.
    QTest::newRow("stroke") << R"([{"type":"stroke","points":[[0,0],[10,5],[12.25,-3]],"color":"#dc2626"}])"
                            << QStringList{R"(<polyline points="0.0,0.0 10.0,5.0 12.2,-3.0" fill="none" )"
                                           R"(stroke="#dc2626" stroke-width="3" stroke-linecap="round" )"
                                           R"(stroke-linejoin="round"/>)"};
    QTest::newRow("stroke with width and default colour")
        << R"([{"type":"stroke","points":[[1,2],[3,4]],"width":6}])"
        << QStringList{R"(<polyline points="1.0,2.0 3.0,4.0" fill="none" stroke="#111827" stroke-width="6" )"
                       R"(stroke-linecap="round" stroke-linejoin="round"/>)"};
    // One point makes no segment, and the three votes do not produce a badge on their own either.
    QTest::newRow("stroke of one point is skipped with its votes")
        << R"([{"type":"stroke","points":[[1,2]],"votes":3}])" << QStringList{};

    // Baselines start 22 below the top and advance by 18: 50 + 22 = 72, then 90 and 108. The blank
    // line still gets an element, and the line after it keeps its place. Border and text colours
    // do not follow the sticky's colour.
    QTest::newRow("sticky keeps empty lines")
        << R"([{"type":"sticky","x":100,"y":50,"w":200,"h":150,"color":"#fde68a","text":"one\n\nthree"}])"
        << QStringList{
               R"(<rect x="100" y="50" width="200" height="150" rx="8" fill="#fde68a" stroke="#e6d99a"/>)",
               R"(<text x="110" y="72" font-family="sans-serif" font-size="14" fill="#372f12">one</text>)",
               R"(<text x="110" y="90" font-family="sans-serif" font-size="14" fill="#372f12"></text>)",
               R"(<text x="110" y="108" font-family="sans-serif" font-size="14" fill="#372f12">three</text>)"};
    {
        // Without a size the sticky is 160 by 120. The long first line is cut at 28 characters
        // without wrapping, and lines after the eighth are dropped. The last baseline is 22 + 18 *
        // 7 = 148, so text may run past the bottom edge at 120.
        QStringList lines{
            R"(<rect x="0" y="0" width="160" height="120" rx="8" fill="#FEF3C7" stroke="#e6d99a"/>)"};
        for (int i = 0; i < 8; ++i)
            lines
                << QStringLiteral(
                       R"(<text x="10" y="%1" font-family="sans-serif" font-size="14" fill="#372f12">%2</text>)")
                       .arg(22 + 18 * i)
                       .arg(i == 0 ? QString(28, 'x') : QString::number(i));
        QTest::newRow("sticky defaults, eight lines of 28 characters")
            << R"([{"type":"sticky","text":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n1\n2\n3\n4\n5\n6\n7\n8\n9"}])"
            << lines;
    }

    // The coordinates go out unchanged, with y as the baseline. The bold and align settings take
    // effect on shape labels but not on text elements.
    QTest::newRow("text escapes and ignores style")
        << R"([{"type":"text","x":10,"y":30,"size":22,"text":"a<b & \"c\"","bold":true,"align":"right"}])"
        << QStringList{R"(<text x="10" y="30" font-family="sans-serif" font-size="22" )"
                       R"(fill="#111827">a&lt;b &amp; &quot;c&quot;</text>)"};
    QTest::newRow("text with colour and default size")
        << R"([{"type":"text","color":"#2563eb","text":"hi"}])"
        << QStringList{
               R"(<text x="0" y="0" font-family="sans-serif" font-size="18" fill="#2563eb">hi</text>)"};

    // The default outline, shared by the rows whose shapes set neither color nor sw.
    const char* stroke25 = R"(stroke="#111827" stroke-width="2.5")";
    QTest::newRow("rect") << R"([{"type":"shape","kind":"rect","x":10,"y":20,"w":100,"h":50}])"
                          << QStringList{
                                 QStringLiteral(
                                     R"(<rect x="10" y="20" width="100" height="50" rx="6" fill="none" %1/>)")
                                     .arg(stroke25)};
    QTest::newRow("unknown kind is a rect")
        << R"([{"type":"shape","kind":"hexagon","x":0,"y":0,"w":10,"h":10,"fill":"none"}])"
        << QStringList{QStringLiteral(R"(<rect x="0" y="0" width="10" height="10" rx="6" fill="none" %1/>)")
                           .arg(stroke25)};
    // A negative size extends to the left and upwards: x 100 with w -50 covers 50 to 100, so the
    // centre is 75 and the radius 25. Dashes scale with the stroke width, here 2.4 * 2.5 = 6 and
    // 1.8 * 2.5 = 4.5.
    QTest::newRow("ellipse flipped, filled and dashed")
        << R"([{"type":"shape","kind":"ellipse","x":100,"y":100,"w":-50,"h":-20,"fill":"#bfdbfe","dash":true}])"
        << QStringList{QStringLiteral(R"(<ellipse cx="75" cy="90" rx="25" ry="10" fill="#bfdbfe" %1 )"
                                      R"(stroke-dasharray="6 4.5"/>)")
                           .arg(stroke25)};
    // The space comes from ptStr and is part of the exact output. The corners run clockwise from
    // the top centre.
    QTest::newRow("diamond keeps the trailing space")
        << R"([{"type":"shape","kind":"diamond","x":0,"y":0,"w":100,"h":60}])"
        << QStringList{
               QStringLiteral(R"(<polygon points="50.0,0.0 100.0,30.0 50.0,60.0 0.0,30.0 " fill="none" %1/>)")
                   .arg(stroke25)};
    QTest::newRow("triangle with negative width")
        << R"([{"type":"shape","kind":"triangle","x":100,"y":0,"w":-100,"h":60,"color":"#16a34a","sw":4}])"
        << QStringList{R"(<polygon points="50.0,0.0 100.0,60.0 0.0,60.0 " fill="none" stroke="#16a34a" )"
                       R"(stroke-width="4"/>)"};
    // The head starts at 62 percent of the width. The shaft runs between 22 and 78 percent of the
    // height, which is 11 and 39 out of 50.
    QTest::newRow("arrow")
        << R"([{"type":"shape","kind":"arrow","x":0,"y":0,"w":100,"h":50}])"
        << QStringList{QStringLiteral(R"(<polygon points="0.0,11.0 62.0,11.0 62.0,0.0 100.0,25.0 62.0,50.0 )"
                                      R"(62.0,39.0 0.0,39.0 " fill="none" %1/>)")
                           .arg(stroke25)};
    // The star is centred in its box at 50, 60, and its outer radius of 50 is half the shorter
    // side, so the first tip lies at y 10. Tips alternate with notches on a radius of 21, as seen
    // in the bottom notch at 60 + 21 = 81.
    QTest::newRow("star")
        << R"([{"type":"shape","kind":"star","x":0,"y":0,"w":100,"h":120}])"
        << QStringList{
               QStringLiteral(R"(<polygon points="50.0,10.0 62.3,43.0 97.6,44.5 70.0,66.5 79.4,100.5 )"
                              R"(50.0,81.0 20.6,100.5 30.0,66.5 2.4,44.5 37.7,43.0 " fill="none" %1/>)")
                   .arg(stroke25)};
    // A line runs from x, y to x + w, y + h. Normalising the size as for other shapes would flip
    // its slope: here the end is 100, 5, above the start. Fill and text are ignored for this kind.
    QTest::newRow("line keeps signs and has no label")
        << R"([{"type":"shape","kind":"line","x":10,"y":10,"w":90,"h":-5,"color":"#2563eb","sw":4,"dash":true,)"
           R"("fill":"#ffffff","text":"never shown"}])"
        << QStringList{R"(<line x1="10" y1="10" x2="100" y2="5" stroke="#2563eb" stroke-width="4" )"
                       R"(stroke-dasharray="9.6 7.2"/>)"};
    // The label is inset by 6 from the right edge, 200 - 6 = 194, and its baseline is 5 below the
    // middle, 50 + 5 = 55. The anchor has to be end for the text to grow back into the shape.
    QTest::newRow("label right, bold, italic, cut to 48")
        << R"([{"type":"shape","kind":"rect","x":0,"y":0,"w":200,"h":100,"align":"right","bold":true,)"
           R"("italic":true,"text":"abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijXYZ"}])"
        << QStringList{
               QStringLiteral(R"(<rect x="0" y="0" width="200" height="100" rx="6" fill="none" %1/>)")
                   .arg(stroke25),
               R"(<text x="194" y="55" font-family="sans-serif" font-size="15" fill="#111827" text-anchor="end" )"
               R"(font-weight="bold" font-style="italic">abcdefghijabcdefghijabcdefghijabcdefghijabcdefgh</text>)"};
    // The inset of 6 is not reduced for small shapes. The ellipse spans 10 to 14, so the label at
    // 16 starts to the right of it.
    QTest::newRow("label left on a tiny shape")
        << R"([{"type":"shape","kind":"ellipse","x":10,"y":10,"w":4,"h":4,"align":"left","text":"a"}])"
        << QStringList{
               QStringLiteral(R"(<ellipse cx="12" cy="12" rx="2" ry="2" fill="none" %1/>)").arg(stroke25),
               R"(<text x="16" y="17" font-family="sans-serif" font-size="15" fill="#111827" )"
               R"(text-anchor="start">a</text>)"};
    // Once a group is needed, its rotation is written even when it is 0. The label sits inside the
    // group and fades with the outline.
    QTest::newRow("translucent shape gets a group rotated by 0")
        << R"([{"type":"shape","x":0,"y":0,"w":100,"h":50,"opacity":0.5,"text":"c"}])"
        << QStringList{R"svg(<g transform="rotate(0 50 25)" opacity="0.5">)svg",
                       QStringLiteral(R"(<rect x="0" y="0" width="100" height="50" rx="6" fill="none" %1/>)")
                           .arg(stroke25),
                       R"(<text x="50" y="30" font-family="sans-serif" font-size="15" fill="#111827" )"
                       R"(text-anchor="middle">c</text>)",
                       "</g>"};
    // Rotation turns about the centre of the box, 50, 25, and the opacity attribute is left out
    // when the shape is opaque.
    QTest::newRow("rotated shape")
        << R"([{"type":"shape","kind":"ellipse","x":0,"y":0,"w":100,"h":50,"rot":30}])"
        << QStringList{
               R"svg(<g transform="rotate(30 50 25)">)svg",
               QStringLiteral(R"(<ellipse cx="50" cy="25" rx="50" ry="25" fill="none" %1/>)").arg(stroke25),
               "</g>"};
    // Zero is a real opacity and must not be mistaken for a missing value, which would show the
    // shape in full.
    QTest::newRow("zero opacity")
        << R"([{"type":"shape","x":0,"y":0,"w":10,"h":10,"opacity":0,"rot":0.0005}])"
        << QStringList{R"svg(<g transform="rotate(0.0005 5 5)" opacity="0">)svg",
                       QStringLiteral(R"(<rect x="0" y="0" width="10" height="10" rx="6" fill="none" %1/>)")
                           .arg(stroke25),
                       "</g>"};
    // Values above 1, values within a thousandth of 1 and values that are not numbers count as
    // opaque. They are pasted into the JSON as they stand, so the string case brings its own
    // quotes.
    for (const char* opacity : {"1.5", "0.9995", "\"half\""})
        QTest::addRow("opacity %s writes no group", opacity)
            << QStringLiteral(R"([{"type":"shape","x":0,"y":0,"w":10,"h":10,"opacity":%1}])").arg(opacity)
            << QStringList{
                   QStringLiteral(R"(<rect x="0" y="0" width="10" height="10" rx="6" fill="none" %1/>)")
                       .arg(stroke25)};

    // Cells measure 100 by 50, and lines are drawn between cells but not on the outer edge. Text
    // sits at 4, 14 within a cell, so row 1, column 1 starts at 104, 64. The empty string, the
    // number 7 and the third row, beyond the two declared, are skipped.
    QTest::newRow("table")
        << R"([{"type":"table","x":0,"y":0,"w":300,"h":100,"rows":2,"cols":3,)"
           R"("cells":[["a","",7],["","xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"],["hidden"]]}])"
        << QStringList{
               R"(<rect x="0" y="0" width="300" height="100" fill="#ffffff" stroke="#64748b" stroke-width="1.6"/>)",
               R"(<line x1="100" y1="0" x2="100" y2="100" stroke="#94a3b8" stroke-width="1"/>)",
               R"(<line x1="200" y1="0" x2="200" y2="100" stroke="#94a3b8" stroke-width="1"/>)",
               R"(<line x1="0" y1="50" x2="300" y2="50" stroke="#94a3b8" stroke-width="1"/>)",
               R"(<text x="4" y="14" font-family="sans-serif" font-size="11" fill="#1f2937">a</text>)",
               R"(<text x="104" y="64" font-family="sans-serif" font-size="11" )"
               R"(fill="#1f2937">xxxxxxxxxxxxxxxxxxxxxxxx</text>)"};
    // Neither a fractional nor a zero count leads to a grid line; what remains is the outline at
    // the default size of 240 by 120.
    QTest::newRow("table defaults and bad counts")
        << R"([{"type":"table","rows":2.5,"cols":0}])"
        << QStringList{R"(<rect x="0" y="0" width="240" height="120" fill="#ffffff" stroke="#64748b" )"
                       R"(stroke-width="1.6"/>)"};

    // The opening element of the connector boards. It ends with a comma, so further elements have
    // to follow where it is inserted.
    const char* ends = R"({"id":"a","type":"box","x":0,"y":0,"w":100,"h":100},)";
    // The line runs between the facing edges, not the centres. The arrowhead has its tip at the
    // end point and its back corners 12.6 behind and 6.1 to either side. The label is centred on
    // the midpoint: 200 - 22 / 2 = 189.
    QTest::newRow("straight connector with label")
        << QStringLiteral(R"([%1{"id":"b","type":"box","x":300,"y":0,"w":100,"h":100},)"
                          R"({"type":"connector","from":"a","to":"b","color":"#dc2626","label":"Hi"}])")
               .arg(ends)
        << QStringList{
               R"(<line x1="100" y1="50" x2="300" y2="50" stroke="#dc2626" stroke-width="2"/>)",
               R"(<polygon points="300.0,50.0 287.4,56.1 287.4,43.9 " fill="#dc2626"/>)",
               R"(<rect x="189" y="42" width="22" height="16" rx="4" fill="#ffffff" fill-opacity="0.92"/>)",
               R"(<text x="200" y="54" font-family="sans-serif" font-size="11" fill="#dc2626" )"
               R"(text-anchor="middle">Hi</text>)"};
    // With 30 units between the boxes the label would hide the line, so its box starts at y 30
    // instead of 42, a shift of 12 upwards.
    QTest::newRow("short connector's label sits above it")
        << QStringLiteral(R"([%1{"id":"b","type":"box","x":130,"y":0,"w":100,"h":100},)"
                          R"({"type":"connector","from":"a","to":"b","color":"#dc2626","label":"Hi"}])")
               .arg(ends)
        << QStringList{
               R"(<line x1="100" y1="50" x2="130" y2="50" stroke="#dc2626" stroke-width="2"/>)",
               R"(<polygon points="130.0,50.0 117.4,56.1 117.4,43.9 " fill="#dc2626"/>)",
               R"(<rect x="104" y="30" width="22" height="16" rx="4" fill="#ffffff" fill-opacity="0.92"/>)",
               R"(<text x="115" y="42" font-family="sans-serif" font-size="11" fill="#dc2626" )"
               R"(text-anchor="middle">Hi</text>)"};
    // The ends lie where the line between the centres 50, 50 and 350, 250 crosses the boxes: 50 +
    // 50 * 200 / 300 = 83.3. The bends share the middle x of 200, and the arrowhead follows the
    // last, horizontal segment.
    QTest::newRow("orthogonal connector")
        << QStringLiteral(R"([%1{"id":"b","type":"box","x":300,"y":200,"w":100,"h":100},)"
                          R"({"type":"connector","from":"a","to":"b","route":"orthogonal"}])")
               .arg(ends)
        << QStringList{R"(<polyline points="100.0,83.3 200.0,83.3 200.0,216.7 300.0,216.7 " fill="none" )"
                       R"(stroke="#111827" stroke-width="2"/>)",
                       R"(<polygon points="300.0,216.7 287.4,222.8 287.4,210.6 " fill="#111827"/>)"};
    QTest::newRow("route names are case-sensitive")
        << QStringLiteral(R"([%1{"id":"b","type":"box","x":300,"y":0,"w":100,"h":100},)"
                          R"({"type":"connector","from":"a","to":"b","route":"Orthogonal"}])")
               .arg(ends)
        << QStringList{R"(<line x1="100" y1="50" x2="300" y2="50" stroke="#111827" stroke-width="2"/>)",
                       R"(<polygon points="300.0,50.0 287.4,56.1 287.4,43.9 " fill="#111827"/>)"};
    // The winning box comes after the connector in the array, so ids have to be collected from the
    // whole board before a connector is drawn.
    QTest::newRow("the later element with an id wins")
        << QStringLiteral(R"([%1{"id":"b","type":"box","x":300,"y":0,"w":100,"h":100},)"
                          R"({"type":"connector","from":"a","to":"b"},)"
                          R"({"id":"b","type":"box","x":0,"y":300,"w":100,"h":100}])")
               .arg(ends)
        << QStringList{R"(<line x1="50" y1="100" x2="50" y2="300" stroke="#111827" stroke-width="2"/>)",
                       R"(<polygon points="50.0,300.0 43.9,287.4 56.1,287.4 " fill="#111827"/>)"};
    // A connector needs both ends to have a position, and without one there is no place for its
    // badge either.
    QTest::newRow("connector with a missing end is skipped with its votes")
        << QStringLiteral(R"([%1{"type":"connector","from":"a","to":"gone","votes":4}])").arg(ends)
        << QStringList{};
    // The box has no id and the connector has no from or to. Two missing values must not count as
    // a match.
    QTest::newRow("connector without ends does not match elements without ids")
        << R"([{"type":"box","x":0,"y":0,"w":10,"h":10},{"type":"connector","voters":["ann"]}])"
        << QStringList{};

    // The negative width loses its sign while x stays at 300. A frame, in contrast, moves its x
    // when it is normalised.
    QTest::newRow("image")
        << R"([{"type":"image","x":300,"y":300,"w":-40,"h":20,"src":"data:image/png;base64,iVBO+w=="}])"
        << QStringList{
               R"(<image x="300" y="300" width="40" height="20" href="data:image/png;base64,iVBO+w=="/>)"};
    // A remote address is not written to the output, so opening the file does not fetch anything
    // for it. The grey rectangle takes the default size of 1 by 1.
    QTest::newRow("image without picture is a placeholder")
        << R"([{"type":"image","src":"https://example.com/track.png"}])"
        << QStringList{R"(<rect x="0" y="0" width="1" height="1" rx="6" fill="#e2e8f0"/>)"};

    // The name is drawn 8 above the top edge, at 100 - 8 = 92, and inset by 6. The limit of 48
    // counts the whole name: 8 characters for the start and 40 of the letters.
    QTest::newRow("frame normalised, name cut to 48")
        << R"([{"type":"frame","x":100,"y":100,"w":-100,"h":50,)"
           R"("name":"Frame 1 abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij"}])"
        << QStringList{
               R"svg(<rect x="0" y="100" width="100" height="50" rx="8" fill="rgba(100,116,139,0.04)" )svg"
               R"(stroke="#94a3b8" stroke-width="1.5" stroke-dasharray="6 4"/>)",
               R"(<text x="6" y="92" font-family="sans-serif" font-size="13" font-weight="bold" )"
               R"(fill="#64748b">Frame 1 abcdefghijabcdefghijabcdefghijabcdefghij</text>)"};
    // The text element is written even when there is no name, so a frame yields two lines in
    // either case.
    QTest::newRow("frame without name")
        << R"([{"type":"frame","x":0,"y":0,"w":10,"h":10}])"
        << QStringList{
               R"svg(<rect x="0" y="0" width="10" height="10" rx="8" fill="rgba(100,116,139,0.04)" )svg"
               R"(stroke="#94a3b8" stroke-width="1.5" stroke-dasharray="6 4"/>)",
               R"(<text x="6" y="-8" font-family="sans-serif" font-size="13" font-weight="bold" )"
               R"(fill="#64748b"></text>)"};

    // The comment's own text counts as a message, so two replies make 3. The marker has a fixed
    // size of 34 by 26, with the number centred at 10 + 17 = 27.
    QTest::newRow("open comment counts its messages")
        << R"([{"type":"comment","x":10,"y":20,"text":"why?","replies":[{"text":"a"},{"text":"b"}]}])"
        << QStringList{R"(<rect x="10" y="20" width="34" height="26" rx="6" fill="#f59e0b"/>)",
                       R"(<text x="27" y="38" font-family="sans-serif" font-size="12" font-weight="bold" )"
                       R"(fill="#ffffff" text-anchor="middle">3</text>)"};
    // Resolving swaps the number for a check mark and greys the marker, whatever the number of
    // replies.
    QTest::newRow("resolved comment")
        << R"([{"type":"comment","resolved":true,"replies":[{"text":"a"}]}])"
        << QStringList{R"(<rect x="0" y="0" width="34" height="26" rx="6" fill="#94a3b8"/>)",
                       QStringLiteral(R"(<text x="17" y="18" font-family="sans-serif" font-size="12" )"
                                      R"(font-weight="bold" fill="#ffffff" text-anchor="middle">%1</text>)")
                           .arg(QChar(0x2713))};

    QTest::newRow("stamp defaults")
        << R"([{"type":"stamp","x":5,"y":6}])"
        << QStringList{QStringLiteral(R"(<text x="5" y="6" font-size="30" text-anchor="middle" )"
                                      R"(dominant-baseline="central">%1</text>)")
                           .arg(QChar(0x2B50))};
    QTest::newRow("stamp") << QStringLiteral(R"([{"type":"stamp","x":5,"y":6,"size":48,"emoji":"%1"}])")
                                  .arg(QStringLiteral("\U0001F525"))
                           << QStringList{
                                  QStringLiteral(R"(<text x="5" y="6" font-size="48" text-anchor="middle" )"
                                                 R"(dominant-baseline="central">%1</text>)")
                                      .arg(QStringLiteral("\U0001F525"))};

    // An unknown type, an object without a type and a plain number in the array are passed over
    // without an error.
    QTest::newRow("unknown types write nothing")
        << R"([{"type":"widget","x":5},{"id":"x"},3])" << QStringList{};
}

void TestSvgWriter::elementLines() {
    QFETCH(QString, elements);
    QFETCH(QStringList, expected);
    const QJsonArray els = arr(elements);
    // Without this check a mistyped fixture could pass in the rows that expect no output, since an
    // empty board draws nothing either.
    QVERIFY2(!els.isEmpty(), "fixture is not valid JSON");
    QCOMPARE(bodyLines(els), expected);
}

// The badge is 13 + 6.4 units per caption character wide, so a dot and one digit take 25.8. It
// reaches 8 past the element's right edge and starts 9 above its top: for the first row x is 300 -
// 25.8 + 8 = 282.2 and y is 100 - 9 = 91.
void TestSvgWriter::voteBadge_data() {
    QTest::addColumn<QString>("elements");
    QTest::addColumn<QString>("expected");
    QTest::newRow("sticky with three votes")
        << R"([{"type":"sticky","x":100,"y":100,"w":200,"h":150,"votes":3}])"
        << badge("282.2", "91.0", "25.8", "12.9", kDot + "3");
    QTest::newRow("frame with twelve voters")
        << R"([{"type":"frame","x":0,"y":0,"w":300,"h":200,"voters":["a","b","c","d","e","f","g","h","i","j","k","l"]}])"
        << badge("275.8", "-9.0", "32.2", "16.1", kDot + "12");
    QTest::newRow("voters win over votes")
        << R"([{"type":"comment","x":0,"y":0,"voters":["ann","bob"],"votes":7}])"
        << badge("16.2", "-9.0", "25.8", "12.9", kDot + "2");
    // A type that draws nothing itself still gets a badge, here placed by its x, y and size.
    QTest::newRow("half a vote rounds up")
        << R"([{"type":"widget","x":10,"y":10,"w":100,"h":10,"votes":2.5}])"
        << badge("92.2", "1.0", "25.8", "12.9", kDot + "3");
    QTest::newRow("table with negative size is normalised")
        << R"([{"type":"table","x":100,"y":100,"w":-100,"h":50,"votes":1}])"
        << badge("82.2", "91.0", "25.8", "12.9", kDot + "1");
    // The centres are 50, 50 and 350, 50. Their midpoint 200, 50 serves as a box without extent,
    // from which the badge is placed as usual.
    QTest::newRow("connector sits between the end centres")
        << R"([{"id":"a","type":"box","x":0,"y":0,"w":100,"h":100},{"id":"b","type":"box","x":300,"y":0,"w":100,"h":100},)"
           R"({"type":"connector","from":"a","to":"b","voters":["x","y"]}])"
        << badge("182.2", "41.0", "25.8", "12.9", kDot + "2");
    // The badge comes after the closing group tag, so it stays readable although the shape's
    // opacity is 0.
    QTest::newRow("badge follows a translucent shape's group")
        << R"([{"type":"shape","x":0,"y":0,"w":10,"h":10,"opacity":0,"votes":100}])"
        << badge("-20.6", "-9.0", "38.6", "19.3", kDot + "100");
}

void TestSvgWriter::voteBadge() {
    QFETCH(QString, elements);
    QFETCH(QString, expected);
    const QStringList lines = bodyLines(arr(elements));
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.last(), expected);
    // Shape groups use rotate, so this counts badges alone and catches one that was written twice.
    QCOMPARE(lines.filter("translate(").size(), 1);
}

QTEST_APPLESS_MAIN(TestSvgWriter)
#include "tst_svgwriter.moc"
