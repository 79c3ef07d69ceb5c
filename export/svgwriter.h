#pragma once

#include <QJsonArray>
#include <QRectF>
#include <QString>

// The board as a standalone SVG document, one element per line or few, framing `bounds` (the
// content bounds) with a 40-unit margin. Any element list gives a well-formed document: every
// text taken from the board, colours included, is escaped.
QString buildSvg(const QJsonArray& elements, const QRectF& bounds);

// Text made safe for XML character data and double-quoted attributes: & < > and " become
// entities, and characters XML cannot carry (control characters other than tab, line feed and
// carriage return, unpaired surrogates, U+FFFE, U+FFFF) are dropped. Apostrophes stay.
QString xmlEsc(const QString& text);

// A point for a points list: both coordinates with exactly one decimal, a comma between them
// and one trailing space ("10.0,20.5 ").
QString ptStr(double x, double y);

// A number as printf's "%g" writes it (six significant digits), whatever the process's locale.
QString numStr(double v);
