#pragma once

#include <QColor>
#include <QJsonArray>
#include <QJsonObject>
#include <QRectF>
#include <QString>
#include <QStringList>

// Board elements are plain JSON objects; these helpers read them leniently: a missing key or a
// key of the wrong JSON type gives the stated default, and nothing is ever rejected.

// A fresh element id: the first 10 lowercase hex digits of a random version-4 UUID.
QString uid();
// A fresh group id: "g" followed by a uid().
QString groupUid();

// The element's rectangle in world units. Normalised for every type but "table".
QRectF elBounds(const QJsonObject& el);

// Parses a colour text as Qt's colour-name parser does; the fallback when it does not parse.
QColor col(const QString& text, const QColor& fallback);

// Exactly `rows` arrays of exactly `cols` strings taken from `cells`.
QJsonArray normalizeCells(const QJsonArray& cells, int rows, int cols);

// The number of dot votes on the element.
int voteCount(const QJsonObject& el);

// Lenient readers.
double numOr(const QJsonObject& el, const QString& key, double fallback);
QString strOr(const QJsonObject& el, const QString& key, const QString& fallback = QString());
bool boolOf(const QJsonObject& el, const QString& key);
// A whole-number key ("rows", "cols"): the fallback unless the value is a whole number >= 1;
// values above kMaxGridCount read as kMaxGridCount.
constexpr int kMaxGridCount = 1000;
int countOr(const QJsonObject& el, const QString& key, int fallback);
// The same for keys written in the source: read as Latin-1 views, with no string made per read.
double numOr(const QJsonObject& el, const char* key, double fallback);
QString strOr(const QJsonObject& el, const char* key, const QString& fallback = QString());
bool boolOf(const QJsonObject& el, const char* key);
int countOr(const QJsonObject& el, const char* key, int fallback);

// Rounds halves away from zero, as the element writers and the grid snap do.
double roundHalfAway(double v);

// The world rectangle holding every element but connectors; (0, 0, 800, 600) for an empty board.
QRectF contentBoundsOf(const QJsonArray& elements);

// The list's elements by id; a later element with the same id replaces an earlier one.
QHash<QString, QJsonObject> buildIdMap(const QJsonArray& elements);

// Fixed palettes.
extern const QStringList kPen;
extern const QStringList kStickyPalette;
extern const QStringList kStamps;
extern const QColor kAccent;
