#pragma once

#include <QByteArrayView>
#include <QJsonObject>
#include <QStringView>

// JSON from clients as the service keeps and passes it on. A "\ud800" escape can carry a lone
// surrogate, which no UTF-8 text can: a database would store it as U+FFFD (a title did) or worse,
// while a JSON copy kept it (an element did), and clients would disagree on the text. Every lone
// surrogate in what a client sends becomes U+FFFD before anything reads it, titles and elements
// alike, as the UTF-8 on the wire would have it.

// Whether JSON text holds an escape in the surrogate range (\uD800 to \uDFFF), the only way a
// lone surrogate gets in; most text has none, and is then taken as it is without a closer look.
bool hasSurrogateEscape(QByteArrayView json);
bool hasSurrogateEscape(QStringView json);

// `object` with every lone surrogate in its keys and strings, at any depth, replaced by U+FFFD;
// true when there was one.
bool replaceLoneSurrogates(QJsonObject* object);
