#pragma once

#include <QList>
#include <QRectF>

// The order in which slides are read: rows top to bottom, each row left to right. Two rectangles
// share a row when their tops lie within 4 world units of each other. Returns indices into `rects`.
QList<int> readingOrder(const QList<QRectF>& rects);
