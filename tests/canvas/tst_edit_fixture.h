#pragma once

// Shared set-up of the canvas editing tests: a shown canvas driven by real pointer and key events.

#include "canvas/boardcanvas.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTextEdit>
#include <QtTest>

#include <memory>

inline QJsonArray jsonArray(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

inline QJsonObject jsonObject(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// A canvas shown at zoom 1 without a scroll area, with spies on its signals. Widget pixels equal
// world units until a test changes the zoom. The minimap sits at the bottom-left corner, so tests
// keep their pointer away from x < 210, y > 650.
struct EditCanvas {
    BoardCanvas canvas;
    QSignalSpy changed{&canvas, &BoardCanvas::changed};
    QSignalSpy selection{&canvas, &BoardCanvas::selectionChanged};

    explicit EditCanvas(const QJsonArray& elements = QJsonArray(), const QString& tool = "select") {
        canvas.elementList = elements;
        canvas.elementsChanged();
        canvas.setTool(tool);
        canvas.resize(1200, 800);
        canvas.show();
        if (!QTest::qWaitForWindowExposed(&canvas))
            qFatal("canvas window not exposed");
    }

    // World point to widget pixel at the current zoom.
    QPoint at(const QPointF& world) const { return (world * canvas.zoom).toPoint(); }

    void press(const QPointF& world) { QTest::mousePress(&canvas, Qt::LeftButton, {}, at(world)); }
    void move(const QPointF& world) { QTest::mouseMove(&canvas, at(world)); }
    void release(const QPointF& world) { QTest::mouseRelease(&canvas, Qt::LeftButton, {}, at(world)); }
    void click(const QPointF& world) {
        press(world);
        release(world);
    }
    // Press, move in `steps` equal steps, release at the end.
    void drag(const QPointF& from, const QPointF& to, int steps = 4) {
        press(from);
        for (int i = 1; i <= steps; ++i)
            move(from + (to - from) * (double(i) / steps));
        release(to);
    }

    QJsonObject el(const QString& id) const { return canvas.byId(id); }
    QJsonObject last() const { return canvas.elementList.last().toObject(); }
    int count() const { return int(canvas.elementList.size()); }
    void select(const QStringList& ids) { canvas.selectedIds = ids; }

    // The box open over an element for editing its text, or null.
    QTextEdit* editor() const { return canvas.inPlaceEditor(); }
};

inline QRectF xywh(const QJsonObject& el) {
    return QRectF(el.value("x").toDouble(), el.value("y").toDouble(), el.value("w").toDouble(),
                  el.value("h").toDouble());
}
