/*
 * Drives a headless Chromium against a running service and checks what a visitor's browser makes
 * of a published board. initTestCase() publishes a board filled with script payloads, starts the
 * browser, finds its debugging port and connects DevTools to the first page. Each test then loads
 * a link in that same page and judges it by screenshot or by expressions evaluated in it. DevTools
 * sorts incoming messages into replies and events, and its waiting calls run the event loop so
 * that messages can arrive. Without a browser the tests are skipped, unless the environment
 * demands one.
 */
#include "support/jsonliterals.h"
#include "support/serverfixture.h"

#include <QDir>
#include <QEventLoop>
#include <QHostAddress>
#include <QImage>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <QtTest>

#include <memory>

namespace {

// Speaks the browser's remote debugging protocol over its WebSocket: commands with ids and their
// replies, and the events that arrive in between.
class DevTools {
public:
    // The handlers are connected before the socket opens, so that no early signal is lost. The
    // wait ends on connection, on disconnection or after ten seconds, and the socket's state then
    // tells which it was.
    bool open(const QUrl& url) {
        QEventLoop loop;
        QObject::connect(&socket, &QWebSocket::connected, &loop, &QEventLoop::quit);
        QObject::connect(&socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
        // Messages are only stored here. call() and waitForEvent() look them up later, so it does
        // not matter if one arrives before anyone waits for it.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [this](const QString& text) {
            const QJsonObject msg = QJsonDocument::fromJson(text.toUtf8()).object();
            if (msg.contains(QStringLiteral("id")))
                replies.insert(msg.value(QStringLiteral("id")).toInt(), msg);
            else
                events.append(msg);
        });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        socket.open(url);
        loop.exec();
        return socket.state() == QAbstractSocket::ConnectedState;
    }

    // The command's "result"; an empty object (and `error` set) when it failed or timed out.
    QJsonObject call(const QString& method, const QJsonObject& params = QJsonObject(),
                     QString* error = nullptr) {
        // A fresh id for each command, starting at 1, is what ties a reply to its call when other
        // messages come in between.
        const int id = ++lastId;
        socket.sendTextMessage(
            QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("id"), id},
                                                        {QStringLiteral("method"), method},
                                                        {QStringLiteral("params"), params}})
                                  .toJson(QJsonDocument::Compact)));
        // qWaitFor() processes events while it waits; without that the socket would deliver
        // nothing and the reply could not arrive.
        if (!QTest::qWaitFor([&] { return replies.contains(id); }, 30000)) {
            if (error)
                *error = method + QStringLiteral(": no reply");
            return QJsonObject();
        }
        // Taken out of the table, so that answered commands do not pile up there.
        const QJsonObject reply = replies.take(id);
        if (error && reply.contains(QStringLiteral("error")))
            *error =
                method + QStringLiteral(": ") +
                QString::fromUtf8(QJsonDocument(reply.value(QStringLiteral("error")).toObject()).toJson());
        return reply.value(QStringLiteral("result")).toObject();
    }

    // Evaluates an expression in the page and returns its value as JSON text.
    QString evaluate(const QString& expression) {
        // Because of JSON.stringify a string comes back with its quotes and a number without:
        // "undefined" is compared as \"undefined\", and a count of none as 0. Without a reply the
        // result is an empty string.
        const QJsonObject result =
            call(QStringLiteral("Runtime.evaluate"),
                 {{QStringLiteral("expression"), QStringLiteral("JSON.stringify(%1)").arg(expression)},
                  {QStringLiteral("returnByValue"), true},
                  {QStringLiteral("awaitPromise"), true}});
        return result.value(QStringLiteral("result")).toObject().value(QStringLiteral("value")).toString();
    }

    // Events that came in before the call count as well, so a caller that wants a new one has to
    // clear the list first, as load() does.
    bool waitForEvent(const QString& method, int timeoutMs = 30000) {
        return QTest::qWaitFor(
            [&] {
                for (int i = 0; i < events.size(); ++i) {
                    if (events.at(i).value(QStringLiteral("method")).toString() == method) {
                        // Drops the match and everything before it: a match at index 2 removes
                        // three events. The same event therefore cannot satisfy a second wait.
                        events.remove(0, i + 1);
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
    }

    QWebSocket socket;
    QHash<int, QJsonObject> replies;
    QList<QJsonObject> events;
    int lastId = 0;
};

QString chromiumBinary() {
    // A configured path wins and is not checked here, so a wrong one shows up when the browser is
    // started. Otherwise the first name found on the search path is used, and an empty result
    // means there is no browser.
    const QString configured = qEnvironmentVariable("QUILLORY_CHROMIUM");
    if (!configured.isEmpty())
        return configured;
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
        const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

// The debugging endpoint of the browser's first page, from its HTTP listing; empty until there is one.
QString pageDebuggerUrl(quint16 port) {
    QTcpSocket http;
    http.connectToHost(QHostAddress::LocalHost, port);
    if (!http.waitForConnected(2000))
        return QString();
    // Asks the browser to close the connection after the reply, which ends the read loop below
    // without waiting out its two seconds.
    http.write("GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
               "\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (http.waitForReadyRead(2000))
        reply += http.readAll();
    // The 4 skips the blank line between headers and body. If no full reply came, the parsing
    // yields an empty array and the caller tries again.
    const QJsonArray targets = QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).array();
    for (const QJsonValue& t : targets) {
        // The listing can hold other kinds of targets, so the first one of type "page" is picked.
        if (t.toObject().value(QStringLiteral("type")).toString() == QLatin1String("page"))
            return t.toObject().value(QStringLiteral("webSocketDebuggerUrl")).toString();
    }
    return QString();
}

// Board content that would run script if the page let it: every field that reaches the page as
// text or as an attribute value.
const QString kScriptPayloads = QStringLiteral("<script>window.__boardRan=1</script>"
                                               "<img src=x onerror=\"window.__boardRan=2\">"
                                               "<a href=\"javascript:window.__boardRan=3\">link</a>");

QJsonObject element(const QString& json) {
    return obj(json);
}

} // namespace

// The public page of a published board as a real browser shows it: the board's colours where its
// elements are, nothing from the board's content running, the page's content policy blocking
// script that gets into the page anyway, and the notice for a board too large to show.
class TstPublicPageBrowser : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void rendersTheBoardAndRunsNothing();
    void contentPolicyBlocksInjectedScript();
    void tooLargeBoardShowsItsNotice();

private:
    QString publish(const QString& title, const QJsonArray& elements);
    bool load(const QString& link);
    QImage screenshot();

    ServerFixture server;
    // Declared before the browser and so destroyed after it: the folder is removed only once the
    // process object, which kills a process still running, is gone.
    QTemporaryDir profile;
    std::unique_ptr<QProcess> browser;
    DevTools devtools;
    // Published once in initTestCase() and loaded by the two tests that need the payloads.
    QString hostileLink;
};

// Returns the token for the public link, or an empty string if a step failed; callers check for
// that before they load the page.
QString TstPublicPageBrowser::publish(const QString& title, const QJsonArray& elements) {
    const QString t = server.alice().token;
    const QString id = server.createBoard(t, title);
    if (id.isEmpty() || !server.saveBoard(t, id, title, elements))
        return QString();
    return server.request("POST", QStringLiteral("/api/boards/%1/publish").arg(id), t, "{}")
        .json.value(QStringLiteral("token"))
        .toString();
}

bool TstPublicPageBrowser::load(const QString& link) {
    // Has to come before the navigation: the load event may arrive while call() still waits for
    // its reply, and one left from an earlier page would end the wait too soon.
    devtools.events.clear();
    devtools.call(QStringLiteral("Page.navigate"),
                  {{QStringLiteral("url"), server.baseUrl() + QStringLiteral("/board/view.html?t=") + link}});
    return devtools.waitForEvent(QStringLiteral("Page.loadEventFired"));
}

// The browser sends the picture as base64 text. Without a reply there is no data and the image is
// null, which the caller checks.
QImage TstPublicPageBrowser::screenshot() {
    const QJsonObject shot = devtools.call(QStringLiteral("Page.captureScreenshot"),
                                           {{QStringLiteral("format"), QStringLiteral("png")}});
    return QImage::fromData(QByteArray::fromBase64(shot.value(QStringLiteral("data")).toString().toLatin1()),
                            "PNG");
}

void TstPublicPageBrowser::initTestCase() {
    const QString binary = chromiumBinary();
    if (binary.isEmpty()) {
        // A machine without a browser normally skips these tests. The variable turns that into a
        // failure, for setups where a silent skip would hide that nothing was tested.
        if (qEnvironmentVariableIsSet("QUILLORY_REQUIRE_BROWSER"))
            QFAIL("no Chromium found, and QUILLORY_REQUIRE_BROWSER is set");
        QSKIP("no Chromium found (install the chromium package or set QUILLORY_CHROMIUM)");
    }
    // Small enough that a board of a few hundred elements is over it.
    server.setServeArgs({QStringLiteral("--public-page-bytes"), QStringLiteral("16384")});
    QVERIFY2(server.start(), qPrintable(server.lastError()));
    QVERIFY(profile.isValid());

    // Boxes in board coordinates. The rendering test samples the first two by their colours, so
    // moving or recolouring them means changing its expected points as well.
    const QJsonArray elements{
        element(R"({"id":"s1","type":"sticky","x":40,"y":40,"w":200,"h":160,"color":"#22c55e"})"),
        element(R"({"id":"r1","type":"shape","kind":"rect","x":320,"y":40,"w":200,"h":160,"fill":"#2563eb",
                    "color":"#2563eb"})"),
        element(R"({"id":"s2","type":"sticky","x":40,"y":260,"w":200,"h":120})"),
        element(R"({"id":"t1","type":"text","x":320,"y":260})"),
        element(R"({"id":"f1","type":"frame","x":600,"y":40,"w":200,"h":200})"),
        element(R"({"id":"c1","type":"comment","x":620,"y":300})"),
    };
    QJsonArray hostile;
    for (const QJsonValue& v : elements) {
        QJsonObject el = v.toObject();
        const QString type = el.value(QStringLiteral("type")).toString();
        // A frame shows its name and the others their text, so the payload goes where each type
        // has its words. The shape gets none, which keeps its middle plain for the colour sample.
        if (type == QLatin1String("frame"))
            el.insert(QStringLiteral("name"), kScriptPayloads);
        else if (type != QLatin1String("shape"))
            el.insert(QStringLiteral("text"), kScriptPayloads);
        if (type == QLatin1String("comment"))
            el.insert(QStringLiteral("author"), kScriptPayloads);
        hostile.append(el);
    }
    // The payload is also the board's title, so it reaches the page's title as well as the
    // drawing.
    hostileLink = publish(kScriptPayloads, hostile);
    QVERIFY(!hostileLink.isEmpty());

    // Created only here, so cleanupTestCase() can tell from the null pointer that no browser was
    // started.
    browser = std::make_unique<QProcess>();
    // Its log is full of complaints about the missing desktop bus; kept beside the profile.
    browser->setStandardErrorFile(QDir(profile.path()).filePath(QStringLiteral("browser.log")));
    // Port 0 lets the system choose a free port, so runs side by side do not clash. The scale
    // factor of 1 makes a screenshot pixel equal a page pixel, which the colour checks rely on,
    // and the separate profile keeps the user's own browser data out of it.
    browser->start(binary,
                   {QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"),
                    QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
                    QStringLiteral("--disable-extensions"), QStringLiteral("--hide-scrollbars"),
                    QStringLiteral("--force-device-scale-factor=1"), QStringLiteral("--window-size=1200,900"),
                    QStringLiteral("--remote-debugging-port=0"), QStringLiteral("--remote-allow-origins=*"),
                    QStringLiteral("--user-data-dir=") + profile.path(), QStringLiteral("about:blank")});
    QVERIFY2(browser->waitForStarted(), qPrintable(browser->errorString()));
    // The browser writes the port it listens on, and its own endpoint, into the profile folder.
    const QString portFile = QDir(profile.path()).filePath(QStringLiteral("DevToolsActivePort"));
    // Waits for content and not just for the file, which can exist a moment before it is written.
    QVERIFY2(QTest::qWaitFor([&] { return QFileInfo(portFile).size() > 0; }, 30000),
             "the browser did not start");
    QFile file(portFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The port is on the first line, and the line break is trimmed before the conversion.
    // Unreadable text gives 0, which the next check rejects.
    const int port = QString::fromLatin1(file.readLine()).trimmed().toInt();
    QVERIFY(port > 0);

    // The page the browser opened with is the one driven here.
    QString pageUrl;
    // The port may be known before the listing shows a page, so the query is repeated until it
    // names one.
    QVERIFY(QTest::qWaitFor([&] { return !(pageUrl = pageDebuggerUrl(quint16(port))).isEmpty(); }, 30000));
    QVERIFY2(devtools.open(QUrl(pageUrl)), qPrintable(devtools.socket.errorString()));
    QString error;
    // The browser sends page events only after this command; without it load() would wait for a
    // load event that does not come.
    devtools.call(QStringLiteral("Page.enable"), {}, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Runs before the page's own content in every document, whatever its content policy says, so
    // that the policy's reports are seen.
    devtools.call(
        QStringLiteral("Page.addScriptToEvaluateOnNewDocument"),
        {{QStringLiteral("source"), QStringLiteral("window.__violations = [];"
                                                   "document.addEventListener('securitypolicyviolation', e =>"
                                                   "  window.__violations.push(e.effectiveDirective));")}},
        &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// Qt Test calls this even when initTestCase() skipped or failed, so neither the connection nor the
// browser can be taken for granted.
void TstPublicPageBrowser::cleanupTestCase() {
    if (devtools.socket.state() == QAbstractSocket::ConnectedState)
        devtools.call(QStringLiteral("Browser.close"));
    if (browser) {
        // The browser gets ten seconds to close by itself before it is killed; the second wait
        // collects the killed process.
        if (!browser->waitForFinished(10000)) {
            browser->kill();
            browser->waitForFinished(5000);
        }
    }
}

void TstPublicPageBrowser::rendersTheBoardAndRunsNothing() {
    QVERIFY(load(hostileLink));

    // Where the board's coordinates land on the page: the inline drawing scales its view box.
    const QJsonObject box = obj(devtools.evaluate(QStringLiteral(
        "(() => { const s = document.querySelector('main svg'); const r = s.getBoundingClientRect();"
        "  const v = s.viewBox.baseVal;"
        "  return {x: r.x, y: r.y, w: r.width, h: r.height, vx: v.x, vy: v.y, vw: v.width, vh: v.height}; "
        "})()")));
    // Also guards the division below, which would otherwise have a width of zero under it.
    QVERIFY2(box.value(QStringLiteral("vw")).toDouble() > 0, "the board's drawing is not on the page");
    // One factor serves both axes. With a view box that starts at 20 and is 600 wide, drawn 900
    // wide, it is 1.5, and board x 60 lands (60 - 20) * 1.5 = 60 pixels right of the drawing's
    // left edge.
    const double scale =
        box.value(QStringLiteral("w")).toDouble() / box.value(QStringLiteral("vw")).toDouble();
    const auto onPage = [&](double bx, double by) {
        return QPoint(int(box.value(QStringLiteral("x")).toDouble() +
                          (bx - box.value(QStringLiteral("vx")).toDouble()) * scale),
                      int(box.value(QStringLiteral("y")).toDouble() +
                          (by - box.value(QStringLiteral("vy")).toDouble()) * scale));
    };

    const QImage shot = screenshot();
    QVERIFY(!shot.isNull());
    struct Expected {
        const char* what;
        QPointF at;
        QColor colour;
    };
    // Points are in board coordinates. The sticky covers 40 to 240 across and 40 to 200 down, so
    // 60,180 is near its lower left corner; 420,120 is the middle of the rectangle. The negative
    // point stands for a spot near the lower left corner of the window, outside the drawing.
    const Expected expected[] = {
        {"green sticky", {60, 180}, QColor(0x22, 0xc5, 0x5e)},
        {"blue rectangle", {420, 120}, QColor(0x25, 0x63, 0xeb)},
        {"page background beside the board", {-1, -1}, QColor(0xf1, 0xf5, 0xf9)},
    };
    for (const Expected& e : expected) {
        const QPoint p = e.at.x() < 0 ? QPoint(5, shot.height() - 5) : onPage(e.at.x(), e.at.y());
        // The screenshot has only the visible part of the page, and a pixel outside it has no
        // valid colour to compare.
        QVERIFY2(shot.rect().contains(p), e.what);
        const QColor got = shot.pixelColor(p);
        // The sum of the differences in red, green and blue. Being off by 7 in each gives 21 and
        // passes, 8 in each gives 24 and fails, which leaves room for slight rendering differences
        // but not for another colour.
        const int distance = qAbs(got.red() - e.colour.red()) + qAbs(got.green() - e.colour.green()) +
                             qAbs(got.blue() - e.colour.blue());
        QVERIFY2(distance < 24, qPrintable(QStringLiteral("%1 at %2,%3 is %4")
                                               .arg(QLatin1String(e.what))
                                               .arg(p.x())
                                               .arg(p.y())
                                               .arg(got.name())));
    }

    // The payloads are on the page as text, and none of them became markup or ran.
    QVERIFY(devtools.evaluate(QStringLiteral("document.body.textContent"))
                .contains(QStringLiteral("__boardRan=1")));
    // Each payload would set this variable to its own number, so its type stays undefined only if
    // none of them ran.
    QCOMPARE(devtools.evaluate(QStringLiteral("typeof window.__boardRan")), QStringLiteral("\"undefined\""));
    // Looks at the parsed document instead of its source: had a payload become markup, its script,
    // image, link or event attribute would be counted here.
    QCOMPARE(
        devtools.evaluate(QStringLiteral(
            "[...document.querySelectorAll('*')].filter(e => e.localName === 'script' || e.localName === 'a'"
            "  || e.localName === 'img' || [...e.attributes].some(a => a.name.startsWith('on'))).length")),
        QStringLiteral("0"));
    QCOMPARE(devtools.evaluate(QStringLiteral("document.title")).contains(QStringLiteral("<script>")), true);
}

void TstPublicPageBrowser::contentPolicyBlocksInjectedScript() {
    // Loading again gives a new document, and with it an empty list of violations.
    QVERIFY(load(hostileLink));
    // Script that got into the page by any route: an inline element and an event handler.
    devtools.evaluate(QStringLiteral(
        "(() => { const s = document.createElement('script'); s.textContent = 'window.__injectedRan = 1';"
        "  document.body.appendChild(s);"
        "  const d = document.createElement('div'); d.setAttribute('onclick', 'window.__injectedRan = 2');"
        "  document.body.appendChild(d); d.click(); return true; })()"));
    // The browser reports violations some time after the blocked attempt, so the list is polled
    // until both injections have had their report.
    QVERIFY(QTest::qWaitFor(
        [&] { return devtools.evaluate(QStringLiteral("window.__violations.length")).toInt() >= 2; }, 10000));
    // The script element would have set 1 and the click handler 2, so an undefined type shows that
    // neither ran.
    QCOMPARE(devtools.evaluate(QStringLiteral("typeof window.__injectedRan")),
             QStringLiteral("\"undefined\""));
    const QString violations = devtools.evaluate(QStringLiteral("window.__violations"));
    // The browser names the specific directive it applied, even where the policy has only a
    // default-src that covers it: one name for script elements and one for event attributes.
    QVERIFY2(violations.contains(QStringLiteral("script-src-elem")), qPrintable(violations));
    QVERIFY2(violations.contains(QStringLiteral("script-src-attr")), qPrintable(violations));
}

void TstPublicPageBrowser::tooLargeBoardShowsItsNotice() {
    QJsonArray many;
    // Even the shortest of these notes takes 55 characters as JSON, so 400 of them come to at
    // least 22000, well above the 16384 bytes set in initTestCase(). A lower count has to stay
    // over that limit.
    for (int i = 0; i < 400; ++i)
        many.append(element(QStringLiteral(R"({"id":"n%1","type":"sticky","x":%2,"y":0,"text":"note %1"})")
                                .arg(i)
                                .arg(i * 220)));
    const QString link = publish(QStringLiteral("Huge"), many);
    QVERIFY(!link.isEmpty());
    QVERIFY(load(link));
    // innerText leaves out hidden text, so the notice has to be visible to be found.
    const QString text = devtools.evaluate(QStringLiteral("document.body.innerText"));
    QVERIFY2(text.contains(QStringLiteral("This board is too large to show here.")), qPrintable(text));
    // The notice takes the place of the drawing; a partly drawn board beside it would fail here.
    QCOMPARE(devtools.evaluate(QStringLiteral("document.querySelectorAll('svg').length")),
             QStringLiteral("0"));
}

// A QCoreApplication is enough for the sockets, the timers and the process, and the images are
// only read in memory, so the test itself needs no display.
QTEST_GUILESS_MAIN(TstPublicPageBrowser)
#include "tst_publicpage_browser.moc"
