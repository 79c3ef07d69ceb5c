#pragma once

#include <QJsonArray>
#include <QJsonObject>

// Elements are drawn in list order, and every copy of a board must show the same order whatever
// order concurrent additions and reorders reached it in. An element may carry a number "z"; the
// list is kept sorted by the key (z, then id), where an element without "z" counts as z = 0 and
// sorts before the elements whose "z" is 0, keeping its place among the others without one.
// Boards saved before "z" existed are therefore sorted as they stand.

// True when `a` sorts before `b` by that key (false for two elements without "z").
bool orderPrecedes(const QJsonObject& a, const QJsonObject& b);
// The element's key number: its "z", or 0 without one.
double orderZ(const QJsonObject& el);
bool isOrderSorted(const QJsonArray& elements);
// A stable sort by the key; returns whether anything moved.
bool sortByOrder(QJsonArray& elements);

// The range of "z" a board holds (0 included), from which new elements and reorders take theirs.
struct OrderRange {
    double bottom = 0;
    double top = 0;
    void include(const QJsonObject& el);
};
OrderRange orderRangeOf(const QJsonArray& elements);
