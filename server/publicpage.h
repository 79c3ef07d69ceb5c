#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QPair>
#include <QString>

// The read-only page of a published board: the title and the board's SVG inline, no script.
// Written as well-formed XHTML so that it parses as XML too.
QByteArray publicPageHtml(const QString& title, const QJsonArray& elements);
// The page for an unknown or withdrawn link.
QByteArray publicNotFoundHtml();
// The service's own account page, for services without an account portal of their own. The
// browser brings no token, so it tells how accounts are looked after here.
QByteArray accountPageHtml();
// The headers every public page carries.
QList<QPair<QByteArray, QByteArray>> publicPageHeaders();
