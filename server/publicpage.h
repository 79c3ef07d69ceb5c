#pragma once

#include <QByteArray>
#include <QCache>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVector>

#include <functional>

class Offload;

// The read-only page of a published board: the title and the board's SVG inline, no script.
// Written as well-formed XHTML so that it parses as XML too. A page that would grow past
// `maxBytes` is not finished: a short page saying the board is too large to show here stands in.
QByteArray publicPageHtml(const QString& title, const QJsonArray& elements, qint64 maxBytes);
// The page for an unknown or withdrawn link.
QByteArray publicNotFoundHtml();
// The page for a link that storage could not look up just now.
QByteArray publicUnavailableHtml();
// The service's own account page, for services without an account portal of their own. The
// browser brings no token, so it tells how accounts are looked after here.
QByteArray accountPageHtml();
// The headers every public page carries.
QList<QPair<QByteArray, QByteArray>> publicPageHeaders();

// Public pages as served: each board's page is rendered once, off the caller's thread, and kept
// until the board's title or elements change; requests that arrive while it renders share it.
class PublicPages {
public:
    using Done = std::function<void(const QByteArray& page)>;

    PublicPages(const Offload& offload, qint64 maxPageBytes);
    // The page of board `boardId` as stored now (its title and elements as JSON text) to `done`,
    // on the caller's thread: at once from the cache, or once rendered.
    void page(const QString& boardId, const QString& title, const QString& elementsText, Done done);

private:
    struct Rendered {
        QString title;
        QString elementsText;
        QByteArray page;
    };
    struct Rendering {
        QString title;
        QString elementsText;
        QVector<Done> waiting;
    };

    const Offload& m_offload;
    const qint64 m_maxPageBytes;
    // Costed by size in bytes.
    QCache<QString, Rendered> m_rendered;
    // Renders under way per board; more than one only when the board changed meanwhile.
    QHash<QString, QVector<Rendering>> m_rendering;
};
