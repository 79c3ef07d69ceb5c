/*
 * Builds the public HTML pages and serves board pages from a cache. publicPageHtml() draws the
 * board as inline SVG within a byte budget, and page() wraps every body in the same shell.
 * PublicPages::page() looks first in the cache, then among the renders under way, and only then
 * starts a new one on the workers. When that ends, its entry is removed, all who waited get the
 * page, and the result is cached.
 */
#include "server/publicpage.h"

#include "export/svgwriter.h"
#include "model/element.h"
#include "server/workers.h"

#include <QJsonDocument>

namespace {

// Both arguments go in as markup, so callers escape any text beforehand. They are filled in one
// pass: a title holding "%2" is shown as it is and does not pull in the body.
QString page(const QString& escapedTitle, const QString& body) {
    return QStringLiteral("<!DOCTYPE html>\n"
                          "<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
                          "<meta charset=\"utf-8\"/>\n"
                          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n"
                          "<title>%1</title>\n"
                          "<style>body{margin:0;background:#f1f5f9;font-family:sans-serif;color:#0f172a}"
                          "header{padding:12px 20px;font-size:18px;font-weight:600;background:#fff;"
                          "border-bottom:1px solid #e2e8f0}main{padding:20px}"
                          "main svg{max-width:100%;height:auto;display:block;margin:0 auto;"
                          "box-shadow:0 1px 4px rgba(0,0,0,.15)}</style>\n"
                          "</head>\n<body>\n%2</body>\n</html>\n")
        .arg(escapedTitle, body);
}

} // namespace

QByteArray publicPageHtml(const QString& title, const QJsonArray& elements, qint64 maxBytes) {
    // Only a title that is blank throughout is replaced; any other is shown with its own spaces.
    const QString shown = title.trimmed().isEmpty() ? QStringLiteral("Untitled board") : title;
    const QString escaped = xmlEsc(shown);
    const QByteArray tooLarge =
        page(
            escaped + QStringLiteral(" · Quillory"),
            QStringLiteral("<header>%1</header>\n<main>\n<p>This board is too large to show here. Open it in "
                           "Quillory to see it.</p>\n</main>\n")
                .arg(escaped))
            .toUtf8();
    // A null result is taken to mean that the drawing went over the budget.
    QString svg = buildSvg(elements, contentBoundsOf(elements), maxBytes);
    if (svg.isNull())
        return tooLarge;
    // The writer makes a standalone document; only the <svg> element itself goes inline.
    const int start = svg.indexOf(QLatin1String("<svg"));
    // With 50 characters before the tag, `start` is 50 and those go. At 0 there is nothing to cut,
    // and at -1 no tag was found.
    if (start > 0)
        svg.remove(0, start);
    const QByteArray html = page(escaped + QStringLiteral(" · Quillory"),
                                 QStringLiteral("<header>%1</header>\n<main>\n%2</main>\n").arg(escaped, svg))
                                .toUtf8();
    // The budget given to the writer covered the SVG alone. Title, header and styles add to it, so
    // the finished page is measured again, in UTF-8 bytes.
    return html.size() > maxBytes ? tooLarge : html;
}

QByteArray publicNotFoundHtml() {
    return page(
               QStringLiteral("Not found · Quillory"),
               QStringLiteral("<header>This board is not shared, or the link has been withdrawn.</header>\n"))
        .toUtf8();
}

QByteArray publicUnavailableHtml() {
    return page(QStringLiteral("Not available · Quillory"),
                QStringLiteral(
                    "<header>This board cannot be shown right now. Try again in a moment.</header>\n"))
        .toUtf8();
}

QByteArray accountPageHtml() {
    return page(QStringLiteral("Your account · Quillory"),
                QStringLiteral("<header>Your account</header>\n<main>\n"
                               "<p>Accounts on this board service are looked after by its administrators. "
                               "Ask yours to change your name, your e-mail address or your password, or to "
                               "close your account.</p>\n"
                               "<p>Signing out of the desktop client ends its session on this service.</p>\n"
                               "</main>\n"))
        .toUtf8();
}

// The policy blocks everything but the page's own style block and images embedded as data. A
// script, an outside stylesheet or a linked image added to page() would not load until the policy
// allows it.
QList<QPair<QByteArray, QByteArray>> publicPageHeaders() {
    return {
        {"Content-Type", "text/html; charset=utf-8"},
        {"Content-Security-Policy", "default-src 'none'; img-src data:; style-src 'unsafe-inline'; "
                                    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
}

// `workers` is held by reference and has to outlive this object.
PublicPages::PublicPages(const Offload& workers, qint64 maxBytes)
    // Room for the largest page several times over.
    : m_offload(workers), m_maxPageBytes(maxBytes),
      m_rendered(int(std::min<qint64>(4 * maxBytes, 1LL << 30))) {}

void PublicPages::page(const QString& boardId, const QString& title, const QString& elementsText, Done done) {
    if (const Rendered* r = m_rendered.object(boardId)) {
        // The cache is keyed by board alone, so the content is compared too. After an edit the old
        // entry fails here, and the new render replaces it.
        if (r->title == title && r->elementsText == elementsText) {
            done(r->page);
            return;
        }
    }
    QVector<Rendering>& running = m_rendering[boardId];
    // A request for the same content joins the running render. One for changed content gets a
    // render of its own, so nobody receives a page older than what they asked for.
    for (Rendering& r : running) {
        if (r.title == title && r.elementsText == elementsText) {
            r.waiting.append(std::move(done));
            return;
        }
    }
    running.append(Rendering{title, elementsText, {std::move(done)}});
    const qint64 budget = m_maxPageBytes;
    // The first function runs on a worker and uses only its own copies, never this object. The
    // second touches the cache and the waiting list, which have no lock, so it must run on the
    // caller's thread.
    m_offload.run(
        [title, elementsText, budget] {
            return publicPageHtml(title, QJsonDocument::fromJson(elementsText.toUtf8()).array(), budget);
        },
        [this, boardId, title, elementsText](const QByteArray& html) {
            QVector<Done> waiting;
            QVector<Rendering>& under = m_rendering[boardId];
            for (int i = 0; i < under.size(); ++i) {
                if (under.at(i).title == title && under.at(i).elementsText == elementsText) {
                    // The callbacks are moved out and the entry dropped before any of them runs,
                    // so one that calls page() again cannot change the list being walked.
                    waiting = std::move(under[i].waiting);
                    under.remove(i);
                    break;
                }
            }
            if (under.isEmpty())
                m_rendering.remove(boardId);
            for (const Done& d : qAsConst(waiting))
                d(html);
            // QString holds two bytes per character: a page of 10,000 bytes from 3,000 characters
            // of elements costs 16,000. QCache drops an entry that costs more than its whole
            // limit, and such a page is rendered anew each time.
            const qsizetype cost = html.size() + elementsText.size() * 2;
            // Should an older render finish last, it displaces the newer page, but the comparison
            // at the top rejects it on the next request.
            m_rendered.insert(boardId, new Rendered{title, elementsText, html},
                              int(std::min<qsizetype>(cost, 1 << 30)));
        });
}
