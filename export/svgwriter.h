#pragma once

#include <QJsonArray>
#include <QRectF>
#include <QString>

// The board as a standalone SVG document, one element per line or few, framing `bounds` (the
// content bounds) with a 40-unit margin. Any element list gives a well-formed document: every
// text taken from the board, colours included, is escaped.
// With `maxChars` of 0 or more, gives up as soon as the document grows past that many characters
// and returns a null string (a single element adds a bounded amount, so little more is made).
QString buildSvg(const QJsonArray& elements, const QRectF& bounds, qsizetype maxChars = -1);

// Text made safe for XML character data and double-quoted attributes: & < > and " become
// entities, and characters XML cannot carry (control characters other than tab, line feed and
// carriage return, unpaired surrogates, U+FFFE, U+FFFF) are dropped. Apostrophes stay.
QString xmlEsc(const QString& text);

// A point for a points list: both coordinates with exactly one decimal, a comma between them
// and one trailing space ("10.0,20.5 ").
QString ptStr(double x, double y);

// A number as printf's "%g" writes it (six significant digits), whatever the process's locale.
QString numStr(double v);
