/*
 * Checks that the SVG built from a board stays well-formed and inert whatever text the board
 * holds. Each test builds a board that repeats one string across texts, colours, kinds and names,
 * passes it through contentBoundsOf and buildSvg, and hands the result to scan, a strict parser
 * with lists of permitted elements and attributes. The scan also collects what the text elements
 * read back, so that the first of them can be compared with the input. This ties the helpers
 * together: boardWith has to keep its text element in front of the other elements.
 */
#include "export/svgwriter.h"
#include "model/element.h"

#include <QJsonObject>
#include <QSet>
#include <QXmlStreamReader>
#include <QtTest>

namespace {
const QString kSvgNs = QStringLiteral("http://www.w3.org/2000/svg");

// Every element and attribute the writer may emit; anything else could carry behaviour.
const QSet<QString> kElements = {"svg",     "rect",    "text", "line", "polyline",
                                 "polygon", "ellipse", "g",    "image"};
// Namespace declarations are not listed because QXmlStreamReader reports them apart from
// attributes. Names are compared with their prefix, so xlink:href is refused although href is
// listed. An attribute newly emitted by the writer has to be added here, or scan rejects the
// document.
const QSet<QString> kAttributes = {"width",
                                   "height",
                                   "viewBox",
                                   "x",
                                   "y",
                                   "x1",
                                   "y1",
                                   "x2",
                                   "y2",
                                   "cx",
                                   "cy",
                                   "rx",
                                   "ry",
                                   "points",
                                   "fill",
                                   "fill-opacity",
                                   "stroke",
                                   "stroke-width",
                                   "stroke-linecap",
                                   "stroke-linejoin",
                                   "stroke-dasharray",
                                   "opacity",
                                   "transform",
                                   "font-family",
                                   "font-size",
                                   "font-weight",
                                   "font-style",
                                   "text-anchor",
                                   "dominant-baseline",
                                   "href"};

// An empty error means that the document passed. After an error the other two fields cover just
// the part read so far.
struct Scan {
    QString error;
    QStringList texts; // character data of each text element, in document order
    int elements = 0;
};

// Parses the document strictly and reports the first thing that is not plain, inert SVG.
Scan scan(const QString& svg) {
    Scan result;
    QXmlStreamReader xml(svg);
    QString currentText;
    bool inText = false;
    // The loop ends after the token that set an error. Within one start tag a later check can
    // still replace the message of an earlier one.
    while (!xml.atEnd() && result.error.isEmpty()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement: {
            ++result.elements;
            const QString name = xml.name().toString();
            if (xml.namespaceUri() != kSvgNs || !kElements.contains(name))
                result.error = "unexpected element " + xml.qualifiedName().toString();
            // The counter has already been raised for this tag, so 1 means the root, which may
            // carry one declaration. A declaration further down could move a subtree into another
            // vocabulary.
            if (xml.namespaceDeclarations().size() > (result.elements == 1 ? 1 : 0))
                result.error = "unexpected namespace declaration in " + name;
            for (const QXmlStreamAttribute& a : xml.attributes()) {
                const QString attr = a.qualifiedName().toString();
                // The prefix is tested on top of the list, so an event handler stays refused even
                // if one were added to kAttributes by mistake.
                if (!kAttributes.contains(attr) || attr.startsWith("on", Qt::CaseInsensitive))
                    result.error = "unexpected attribute " + attr + " on " + name;
                if (attr == "href" && !a.value().startsWith(QLatin1String("data:")))
                    result.error = "href that is not embedded data: " + a.value().toString();
            }
            if (name == "text") {
                inText = true;
                currentText.clear();
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            // Whichever element ends, the open text is closed, which relies on text elements
            // having no children. An empty text element still adds an empty string.
            if (inText) {
                result.texts << currentText;
                inText = false;
            }
            break;
        case QXmlStreamReader::Characters:
            // The reader may deliver one run of text in several tokens, hence the appending. Line
            // breaks between elements count as whitespace and pass.
            if (inText)
                currentText += xml.text();
            else if (!xml.isWhitespace())
                result.error = "text outside a text element: " + xml.text().toString();
            break;
        case QXmlStreamReader::StartDocument:
        case QXmlStreamReader::EndDocument:
            break;
        default:
            // Comments, doctypes and processing instructions end up here, as does the Invalid
            // token of a syntax error, whose message is replaced after the loop.
            result.error = "unexpected token " + xml.tokenString();
        }
    }
    if (xml.hasError())
        result.error = "not well-formed: " + xml.errorString();
    return result;
}

// A board holding `s` in every text and colour any element type carries.
QJsonArray boardWith(const QString& s) {
    const auto el = [](std::initializer_list<std::pair<QString, QJsonValue>> kv) {
        QJsonObject o;
        for (const auto& [k, v] : kv)
            o.insert(k, v);
        return QJsonValue(o);
    };
    // The text element leads because the tests read it back as texts.first(). The sticky and the
    // first shape own the ids a and b that both connectors refer to. In the last entry the string
    // itself is the element type.
    return QJsonArray{
        el({{"type", "text"}, {"text", s}, {"color", s}, {"x", 10}, {"y", 10}, {"voters", QJsonArray{s}}}),
        el({{"id", "a"}, {"type", "sticky"}, {"text", s + "\n" + s}, {"color", s}, {"groupId", s}}),
        el({{"type", "stroke"}, {"points", QJsonArray{QJsonArray{0, 0}, QJsonArray{5, 5}}}, {"color", s}}),
        el({{"id", "b"},
            {"type", "shape"},
            {"kind", s},
            {"text", s},
            {"color", s},
            {"fill", s},
            {"align", s},
            {"w", 50},
            {"h", 50},
            {"opacity", 0.5},
            {"rot", 10},
            {"dash", true}}),
        el({{"type", "shape"}, {"kind", "line"}, {"color", s}, {"w", 10}, {"h", 10}}),
        el({{"type", "table"}, {"cells", QJsonArray{QJsonArray{s}}}, {"votes", 2}}),
        el({{"type", "connector"}, {"from", "a"}, {"to", "b"}, {"color", s}, {"label", s}, {"route", s}}),
        el({{"type", "connector"},
            {"from", "b"},
            {"to", "a"},
            {"color", s},
            {"label", s},
            {"route", "orthogonal"}}),
        el({{"type", "image"}, {"src", s}, {"w", 10}, {"h", 10}}),
        el({{"type", "image"}, {"src", "data:image/png;base64," + s}, {"w", 10}, {"h", 10}}),
        el({{"type", "frame"}, {"name", s}, {"w", 100}, {"h", 100}}),
        el({{"type", "comment"}, {"text", s}, {"author", s}, {"replies", QJsonArray{s}}}),
        el({{"type", "stamp"}, {"emoji", s}, {"author", s}}),
        el({{"type", s}, {"x", 1}, {"votes", 1}}),
    };
}

// What a text element should read back: the text without the characters XML cannot carry.
QString readable(const QString& s) {
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        // Surrogates are copied as a pair, and the extra increment skips the second half. The
        // bounds check comes before the look-ahead, so a high surrogate at the very end is dropped
        // without reading past the string.
        if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
            out += c;
            out += s.at(++i);
        } else if (!c.isSurrogate() && (c.unicode() >= 0x20 || c == '\t' || c == '\n' || c == '\r') &&
                   c.unicode() != 0xFFFE && c.unicode() != 0xFFFF) {
            out += c;
        }
    }
    return out;
}
} // namespace

class TestSvgSafety : public QObject {
    Q_OBJECT
private slots:
    void everyTypeParses();
    void hostileTexts_data();
    void hostileTexts();
};

void TestSvgSafety::everyTypeParses() {
    const QJsonArray board = boardWith(QStringLiteral("Plan & review"));
    const Scan s = scan(buildSvg(board, contentBoundsOf(board)));
    QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
    // Notices board entries that were left out without an error. The root and the background are
    // counted too.
    QVERIFY(s.elements > 25);
    QCOMPARE(s.texts.first(), QStringLiteral("Plan & review"));
}

void TestSvgSafety::hostileTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("script element") << "<script>alert(1)</script>";
    // The text ends inside an open attribute, so that the quote following the value in the output
    // would complete the tag. The two handler rows below are built the same way, one for each kind
    // of quote.
    QTest::newRow("attribute break-out") << R"("><script>alert(1)</script><rect x=")";
    QTest::newRow("event handler") << R"(" onload="alert(1))";
    QTest::newRow("single-quoted handler") << "' onmouseover='alert(1)' x='";
    QTest::newRow("script address") << "javascript:alert(document.cookie)";
    // The raw string needs a delimiter of its own, because the text contains a closing parenthesis
    // followed by a quote.
    QTest::newRow("foreign object")
        << R"svg(<foreignObject><iframe src="javascript:alert(1)"></iframe></foreignObject>)svg";
    QTest::newRow("animation setting an href")
        << R"svg(<set attributeName="href" to="javascript:alert(1)"/>)svg";
    QTest::newRow("closing the document early") << "</text></svg><svg onload=alert(1)>";
    QTest::newRow("cdata end") << "]]><script>alert(1)</script>";
    QTest::newRow("comment") << "<!-- hidden --><script>alert(1)</script>";
    QTest::newRow("doctype with entity") << R"(<!DOCTYPE svg [<!ENTITY x SYSTEM "file:///etc/passwd">]>&x;)";
    QTest::newRow("processing instruction") << R"(<?xml-stylesheet href="data:text/css,*{}"?>)";
    QTest::newRow("pre-escaped entities") << "&lt;script&gt;alert(1)&lt;/script&gt; &#60;b&#62;";
    QTest::newRow("colour with a style break-out") << R"(red" style="background:url(javascript:alert(1)))";
    // Chained QString::arg calls would take these markers for their own if the text were inserted
    // before a later call.
    QTest::newRow("placeholders") << "%1%2%3 %5";
    QTest::newRow("control characters") << QString::fromUtf16(u"a\u0000b\u0001c\u0008d\u000be\u001bf");
    QTest::newRow("noncharacters") << QString::fromUtf16(u"x\uFFFEy\uFFFF");
    QTest::newRow("unpaired surrogates") << QString(QChar(0xD800)) + "<b>" + QChar(0xDC00);
    // The first emoji occupies UTF-16 units 27 and 28, so a cut after 28 units separates its
    // halves and leaves a lone high surrogate.
    QTest::newRow("emoji cut in half at 28 characters")
        << QString(27, 'a') + QStringLiteral("\U0001F600\U0001F600<x>");
    QTest::newRow("line breaks and tabs") << "one\r\ntwo\tthree\n";
}

void TestSvgSafety::hostileTexts() {
    QFETCH(QString, text);
    const QJsonArray board = boardWith(text);
    const QString svg = buildSvg(board, contentBoundsOf(board));
    const Scan s = scan(svg);
    QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
    // These searches work on the raw string and so do not depend on the parser or the lists. The
    // bare word javascript: may appear as displayed text, which is why it is looked for just
    // behind href.
    QVERIFY(!svg.contains("<script", Qt::CaseInsensitive));
    QVERIFY(!svg.contains("<foreignObject", Qt::CaseInsensitive));
    QVERIFY(!svg.contains("href=\"javascript:", Qt::CaseInsensitive));
    // The text element holds the hostile text as plain characters, neither lost nor escaped twice.
    QVERIFY(!s.texts.isEmpty());
    QString expected = readable(text);
    // The pair has to be replaced first; the other way round, one CR LF would turn into two line
    // feeds.
    expected.replace("\r\n", "\n").replace('\r', '\n'); // XML end-of-line handling
    QCOMPARE(s.texts.first(), expected);
}

QTEST_APPLESS_MAIN(TestSvgSafety)
#include "tst_svgsafety.moc"
