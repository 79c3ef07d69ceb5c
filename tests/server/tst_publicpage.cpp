/*
 * Starts one service for the whole run and checks the HTML it sends to visitors: the page of a
 * freshly published board, the account page and the answer to a link that leads nowhere. Each of
 * these replies passes through verifySecurityHeaders(). The account page, the pages for bad links
 * and the pages with hostile content also go through problemsIn(), which reads them as XML and
 * lists what could run or load. publishedPage() takes a board through create, save and publish
 * before it fetches the page without a sign-in. The data functions supply the bad links and the
 * hostile strings row by row.
 */
#include "support/serverfixture.h"

#include <QJsonDocument>
#include <QXmlStreamReader>
#include <QtTest>

// The public page of a published board: exact security headers, and hostile board content that
// can neither break the markup nor run anything.
class TstPublicPage : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before the other slots and skips them if it fails, so they can rely on a
    // running service.
    void initTestCase();
    void headers();
    void accountPage();
    void unknownAndMissingLinks_data();
    void unknownAndMissingLinks();
    void hostileContent_data();
    void hostileContent();

private:
    // Publishes a board with this title and these elements; the page's reply.
    HttpResult publishedPage(const QString& title, const QJsonArray& elements);

    // Shared by the tests. Boards from earlier rows stay in it, but each published page gets a new
    // board, so rows do not affect one another.
    ServerFixture server;
};

namespace {

// Compared as a whole, so a change in the order or spacing of the directives fails the tests too.
// Scripts have no directive of their own and fall under default-src 'none'; only data: images and
// inline styles are let through.
const QByteArray kCsp =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";

// A failed check returns from this helper only. The calling test is marked as failed but carries
// on with its next line.
void verifySecurityHeaders(const HttpResult& r) {
    QCOMPARE(r.header("Content-Security-Policy"), kCsp);
    QCOMPARE(r.header("X-Content-Type-Options"), QByteArray("nosniff"));
    QCOMPARE(r.header("Referrer-Policy"), QByteArray("no-referrer"));
    // Only the start is compared, as a charset may follow the type.
    QVERIFY(r.header("Content-Type").startsWith("text/html"));
}

// Parses the page as XML; the problems found, empty when the page is well-formed and inert.
// `title` receives the text of <title>.
QStringList problemsIn(const QByteArray& page, QString* title) {
    // Compared with the local name, so a prefixed element such as svg:script is found as well. The
    // comparison is case-sensitive, hence the mixed case of foreignObject.
    static const QStringList forbidden = {QStringLiteral("script"),
                                          QStringLiteral("iframe"),
                                          QStringLiteral("object"),
                                          QStringLiteral("embed"),
                                          QStringLiteral("foreignObject"),
                                          QStringLiteral("a"),
                                          QStringLiteral("use"),
                                          QStringLiteral("animate"),
                                          QStringLiteral("set"),
                                          QStringLiteral("form"),
                                          QStringLiteral("base"),
                                          QStringLiteral("link"),
                                          QStringLiteral("meta http-equiv")};
    QStringList problems;
    // This holds the HTML to XML rules: an unclosed tag or an entity that XML does not know, such
    // as &nbsp;, counts as a problem.
    QXmlStreamReader xml(page);
    bool inTitle = false;
    // atEnd() is also true after a parse error, so the reading stops there and the rest of the
    // page goes unexamined. That is why the error itself is reported at the end.
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const QString name = xml.name().toString();
            if (forbidden.contains(name))
                problems << QStringLiteral("element <%1>").arg(name);
            if (name == QLatin1String("meta") && xml.attributes().hasAttribute(QStringLiteral("http-equiv")))
                problems << QStringLiteral("meta http-equiv");
            // A start tag inside the title switches collecting off again, so only plain text
            // counts. Text from each title element is appended, so one inside the drawing would
            // follow the page's own.
            inTitle = name == QLatin1String("title");
            for (const QXmlStreamAttribute& a : xml.attributes()) {
                const QString attr = a.name().toString().toLower();
                // Browsers ignore case and surrounding spaces in a URL scheme, so a value like "
                // JavaScript:" is brought to the plain form first.
                const QString value = a.value().toString().trimmed().toLower();
                if (attr.startsWith(QLatin1String("on")))
                    problems << QStringLiteral("event attribute %1 on <%2>").arg(attr, name);
                // Only embedded images and references within the page pass. An image with src=x,
                // as one of the payloads carries, is reported as "link src=x".
                if ((attr == QLatin1String("href") || attr == QLatin1String("src")) &&
                    !value.startsWith(QLatin1String("data:image/")) && !value.startsWith(QLatin1Char('#')))
                    problems << QStringLiteral("link %1=%2").arg(attr, value);
                // A colour text may hold anything; it is inert as a paint value, but never in a URL or style.
                if (value.contains(QLatin1String("javascript:")) &&
                    (attr.endsWith(QLatin1String("href")) || attr == QLatin1String("src") ||
                     attr == QLatin1String("style") || attr.endsWith(QLatin1String("action"))))
                    problems << QStringLiteral("javascript: in %1").arg(attr);
            }
        } else if (xml.isCharacters() && inTitle) {
            *title += xml.text().toString();
        } else if (xml.isEndElement()) {
            inTitle = false;
        }
    }
    // Comes last, so problems found before the error are listed ahead of it.
    if (xml.hasError())
        problems
            << QStringLiteral("not well-formed: %1 at line %2").arg(xml.errorString()).arg(xml.lineNumber());
    return problems;
}

QJsonObject el(std::initializer_list<QPair<QString, QJsonValue>> pairs) {
    QJsonObject o;
    for (const auto& p : pairs)
        o.insert(p.first, p.second);
    return o;
}

} // namespace

void TstPublicPage::initTestCase() {
    QVERIFY2(server.start(), qPrintable(server.lastError()));
}

// The board is created under a neutral name, and the save then brings in the title under test
// together with the elements.
HttpResult TstPublicPage::publishedPage(const QString& title, const QJsonArray& elements) {
    const QString t = server.alice().token;
    const QString id = server.createBoard(t, QStringLiteral("x"));
    if (!server.saveBoard(t, id, title, elements))
        return HttpResult();
    // If publishing fails the link is empty, and the page request then gets the 404 that
    // unknownAndMissingLinks() demands for an empty token. The status check in the calling test
    // catches that.
    const QString link = server.request("POST", QStringLiteral("/api/boards/%1/publish").arg(id), t, "{}")
                             .json.value(QStringLiteral("token"))
                             .toString();
    // Sent without a sign-in token, as a visitor with just the link would do.
    return server.request("GET", QStringLiteral("/board/view.html?t=") + link);
}

void TstPublicPage::headers() {
    // A harmless board shows that the page does carry the drawing and the board's text; the
    // hostile rows look only for problems and the title.
    const HttpResult r = publishedPage(QStringLiteral("Plain"),
                                       QJsonArray{el({{QStringLiteral("id"), QStringLiteral("a")},
                                                      {QStringLiteral("type"), QStringLiteral("sticky")},
                                                      {QStringLiteral("text"), QStringLiteral("hello")}})});
    QCOMPARE(r.status, 200);
    verifySecurityHeaders(r);
    QVERIFY(r.body.contains("<svg"));
    QVERIFY(r.body.contains("hello"));
}

void TstPublicPage::accountPage() {
    // Without an account portal configured, the profile names the service's own page.
    const HttpResult me = server.request("GET", QStringLiteral("/api/me"), server.alice().token);
    QCOMPARE(me.json.value(QStringLiteral("portal_url")).toString(), QStringLiteral("/account"));

    const HttpResult r = server.request("GET", QStringLiteral("/account"));
    QCOMPARE(r.status, 200);
    verifySecurityHeaders(r);
    QString title;
    QCOMPARE(problemsIn(r.body, &title), QStringList());
    // Compared exactly, so this also shows that no other title text was collected from the page.
    QCOMPARE(title, QStringLiteral("Your account \u00B7 Quillory"));
    QVERIFY(r.body.contains("administrators"));

    // The page can only be read; another method gets 405, Method Not Allowed.
    QCOMPARE(server.request("POST", QStringLiteral("/account"), QString(), "{}").status, 405);
}

void TstPublicPage::unknownAndMissingLinks_data() {
    QTest::addColumn<QString>("query");
    QTest::newRow("unknown token") << QStringLiteral("?t=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    QTest::newRow("empty token") << QStringLiteral("?t=");
    QTest::newRow("no token") << QString();
    // Decodes to ' OR '1'='1, which would match each row if the token were pasted into an SQL
    // statement.
    QTest::newRow("token with quotes") << QStringLiteral("?t=%27%20OR%20%271%27%3D%271");
}

void TstPublicPage::unknownAndMissingLinks() {
    QFETCH(QString, query);
    const HttpResult r = server.request("GET", QStringLiteral("/board/view.html") + query);
    // A wrong, an empty and an absent token all get the same status, and the error page is held to
    // the same headers and markup rules as a real one.
    QCOMPARE(r.status, 404);
    verifySecurityHeaders(r);
    QString title;
    QCOMPARE(problemsIn(r.body, &title), QStringList());
}

void TstPublicPage::hostileContent_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QJsonArray>("elements");

    // The strings try different ways out of their place: closing a tag, an attribute, the title or
    // a CDATA section, or declaring an entity. The text that is already escaped must not be
    // unescaped on the way, and "%1 %2" shows up a page filled in by chained QString::arg() calls,
    // where inserted text can be taken for a placeholder.
    const QStringList nasty = {
        QStringLiteral("<script>alert(1)</script>"),
        QStringLiteral("\"><img src=x onerror=alert(1)>"),
        QStringLiteral("' onmouseover='alert(1)"),
        QStringLiteral("]]><script>alert(1)</script><![CDATA["),
        QStringLiteral("</title><script>alert(1)</script>"),
        QStringLiteral("<svg onload=alert(1)>"),
        QStringLiteral("&amp; &lt;b&gt; &#x3C;script&#x3E;"),
        QStringLiteral("control \x01\x02\x1b characters"),
        QStringLiteral("<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]>&e;"),
        QStringLiteral("%1 %2 placeholders"),
        QStringLiteral("javascript:alert(1)"),
    };
    // Each string gives two rows: one as the title of an empty board, and one in the elements of a
    // board with a plain title. A failure thus points to the place that let it through.
    for (const QString& bad : nasty) {
        // Percent-encoding makes control characters printable in the row name, while the listed
        // punctuation stays readable. The percent sign itself is encoded too, so "%1" appears as
        // "%251".
        QTest::newRow(
            qPrintable(QStringLiteral("title ") + bad.toUtf8().toPercentEncoding(" <>\"'&;:()=!/[]")))
            << bad << QJsonArray();
        const QString id = QStringLiteral("e1");
        // The string goes into the text, colour, kind, name, author, emoji and image source
        // fields. Ids, types and sizes stay valid, and the connector joins two existing elements,
        // so that the elements are not unusable for another reason.
        const QJsonArray elements{
            el({{QStringLiteral("id"), id},
                {QStringLiteral("type"), QStringLiteral("sticky")},
                {QStringLiteral("text"), bad},
                {QStringLiteral("color"), bad}}),
            el({{QStringLiteral("id"), QStringLiteral("e2")},
                {QStringLiteral("type"), QStringLiteral("text")},
                {QStringLiteral("text"), bad},
                {QStringLiteral("color"), bad},
                {QStringLiteral("x"), 300}}),
            el({{QStringLiteral("id"), QStringLiteral("e3")},
                {QStringLiteral("type"), QStringLiteral("shape")},
                {QStringLiteral("kind"), bad},
                {QStringLiteral("fill"), bad},
                {QStringLiteral("color"), bad},
                {QStringLiteral("text"), bad},
                {QStringLiteral("w"), 50},
                {QStringLiteral("h"), 50}}),
            el({{QStringLiteral("id"), QStringLiteral("e4")},
                {QStringLiteral("type"), QStringLiteral("table")},
                {QStringLiteral("rows"), 1},
                {QStringLiteral("cols"), 2},
                {QStringLiteral("cells"), QJsonArray{QJsonArray{bad, bad}}}}),
            el({{QStringLiteral("id"), QStringLiteral("e5")},
                {QStringLiteral("type"), QStringLiteral("frame")},
                {QStringLiteral("name"), bad},
                {QStringLiteral("w"), 100},
                {QStringLiteral("h"), 100}}),
            el({{QStringLiteral("id"), QStringLiteral("e6")},
                {QStringLiteral("type"), QStringLiteral("connector")},
                {QStringLiteral("from"), id},
                {QStringLiteral("to"), QStringLiteral("e2")},
                {QStringLiteral("label"), bad},
                {QStringLiteral("color"), bad}}),
            el({{QStringLiteral("id"), QStringLiteral("e7")},
                {QStringLiteral("type"), QStringLiteral("comment")},
                {QStringLiteral("text"), bad},
                {QStringLiteral("author"), bad}}),
            el({{QStringLiteral("id"), QStringLiteral("e8")},
                {QStringLiteral("type"), QStringLiteral("stamp")},
                {QStringLiteral("emoji"), bad}}),
            el({{QStringLiteral("id"), QStringLiteral("e9")},
                {QStringLiteral("type"), QStringLiteral("image")},
                {QStringLiteral("src"), bad},
                {QStringLiteral("w"), 10},
                {QStringLiteral("h"), 10}}),
            el({{QStringLiteral("id"), QStringLiteral("e10")},
                {QStringLiteral("type"), QStringLiteral("stroke")},
                {QStringLiteral("color"), bad},
                {QStringLiteral("points"), QJsonArray{QJsonArray{0, 0}, QJsonArray{5, 5}}},
                {QStringLiteral("voters"), QJsonArray{bad}}}),
        };
        QTest::newRow(
            qPrintable(QStringLiteral("elements ") + bad.toUtf8().toPercentEncoding(" <>\"'&;:()=!/[]")))
            << QStringLiteral("Board") << elements;
    }
}

void TstPublicPage::hostileContent() {
    QFETCH(QString, title);
    QFETCH(QJsonArray, elements);
    const HttpResult r = publishedPage(title, elements);
    QCOMPARE(r.status, 200);
    verifySecurityHeaders(r);
    QString shownTitle;
    const QStringList problems = problemsIn(r.body, &shownTitle);
    // The whole page is printed with the problems, since the row name alone does not show where
    // the string ended up.
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; ")) + QStringLiteral("\n") +
                                            QString::fromUtf8(r.body)));
    // The title comes through as text (characters XML cannot carry are dropped).
    QString expected = title;
    // Tab, line feed and carriage return are left in, as XML allows them. The string with control
    // characters becomes "control  characters", with two spaces where the three characters stood.
    expected.remove(QRegularExpression(QStringLiteral("[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f]")));
    // Only the start is compared, because the page may add its own text after the board's title.
    QVERIFY2(shownTitle.startsWith(expected), qPrintable(shownTitle));
}

QTEST_GUILESS_MAIN(TstPublicPage)
#include "tst_publicpage.moc"
