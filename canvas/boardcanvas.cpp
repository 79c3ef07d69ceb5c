#include "canvas/boardcanvas.h"

#include "model/element.h"

#include <QPalette>
#include <QTimer>

BoardCanvas::BoardCanvas(QWidget* parent) : QWidget(parent) {
    // Pointer moves arrive without a button pressed so that peers can follow this pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    setMinimumSize(1200, 800);
    setStyleSheet(QStringLiteral("background:white;"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::All, QPalette::Window, Qt::white);
    setPalette(pal);

    laserTimer = new QTimer(this);
    laserTimer->setInterval(60);
    connect(laserTimer, &QTimer::timeout, this, [this] { expireLasers(); });
    // Every local edit may move content past an edge; the canvas follows it in every direction.
    connect(this, &BoardCanvas::changed, this, [this] { ensureCanvasSize(); });
    updateCursor(QPointF(-1, -1));
}

int BoardCanvas::idxOf(const QString& id) const {
    return indexOfId(id);
}

QJsonObject BoardCanvas::byId(const QString& id) const {
    const int i = idxOf(id);
    return i < 0 ? QJsonObject() : elementList.at(i).toObject();
}

QJsonObject BoardCanvas::elementById(const QString& id) const {
    return byId(id);
}

void BoardCanvas::updateElementById(const QString& id, const QJsonObject& el) {
    const int i = idxOf(id);
    if (i < 0)
        return;
    elementList.replace(i, el);
    noteReplaced(i);
    update();
    emit changed();
}

bool BoardCanvas::isLocked(const QJsonObject& el) {
    return boolOf(el, QStringLiteral("locked"));
}

QString BoardCanvas::groupIdOf(const QJsonObject& el) {
    return strOr(el, QStringLiteral("groupId"));
}
