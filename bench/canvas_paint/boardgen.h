#pragma once

#include <QJsonArray>
#include <QtGlobal>

// Generates a board of `count` elements of every type, spread over a square area whose size grows
// with the count so the density stays the same. The same seed gives the same board.
//
// Mix, by share of the count: strokes of 20-60 points 25%, sticky notes 15%, text 10%, shapes of
// every kind (some filled, rotated, dashed, translucent or labelled) 20%, connectors 10% (a quarter
// of them orthogonal, some labelled), frames 3%, tables 4%, comments 5%, stamps 7%, and images
// 1% (at least one), sharing a handful of pictures. About one element in ten carries votes.
QJsonArray generateBoard(int count, quint32 seed = 1);
