#pragma once

#include <QJsonArray>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

// The elements of the ready-made layout called `name` ("Kanban", "Brainstorm", "Mind map",
// "Flowchart", "Retrospective"), in drawing order, each with a fresh id. Empty for any other name.
QJsonArray templateElements(const QString& name);

// Where a layout whose elements span `layout` goes on a board: moved by the returned offset it is
// centred in the `visible` part of the board, unless it would lie over one of the `occupied`
// rectangles; then it goes right of all of them (`content` is their extent), level with the view.
QPointF templateOffset(const QRectF& layout, const QRectF& visible, const QList<QRectF>& occupied,
                       const QRectF& content);
