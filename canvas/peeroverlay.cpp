/*
 * Paints other participants' cursors and laser dots over the board. Positions are taken in world
 * units, while shape sizes are written in screen pixels and multiplied by `z`. Both painting
 * functions save the painter's state and restore it before returning.
 */
#include "canvas/peeroverlay.h"

#include "canvas/boardcanvas.h"

#include <QPainter>
#include <QPolygonF>
#include <QRadialGradient>
#include <algorithm>

QColor peerColor(const QString& caption) {
    const QString name = caption.isEmpty() ? QStringLiteral("?") : caption;
    // Unsigned arithmetic wraps on long captions, which is well defined. For "AB" the hash is 65 *
    // 31 + 66 = 2081, and 2081 % 360 gives hue 281.
    quint32 h = 0;
    for (const QChar c : name)
        h = h * 31 + c.unicode();
    return QColor::fromHsl(int(h % 360), 174, 115, 255);
}

double laserStrength(qint64 ageMs) {
    // An age of 650 ms gives 0.5. A dot stamped later than now has a negative age and is held at
    // 1.
    return std::clamp(1.0 - double(ageMs) / double(kLaserLifeMs), 0.0, 1.0);
}

void drawPeerCursor(QPainter& p, const PeerCursor& cursor, double z) {
    const QColor c = peerColor(cursor.caption);
    const QPointF at = cursor.pos;
    QPolygonF arrow;
    for (const QPointF& q : {QPointF(0, 0), QPointF(0, 17), QPointF(4.6, 12.6), QPointF(8, 19),
                             QPointF(11, 17.6), QPointF(7.6, 11), QPointF(13, 11)})
        arrow << at + q * z;
    p.save();
    p.setPen(QPen(Qt::white, z));
    p.setBrush(c);
    p.drawPolygon(arrow);

    const QString t = cursor.caption.left(14);
    // The tag's width is estimated from the character count, not measured: 14 characters give 6.5
    // * 14 + 12 = 103 screen pixels.
    const double w = (6.5 * t.size() + 12) * z;
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(at.x() + 13 * z, at.y() + 9 * z, w, 15 * z), 4 * z, 4 * z);
    QFont f = p.font();
    // Zoomed in beyond 11 times the product truncates to 0, and a pixel size must be positive.
    f.setPixelSize(std::max(1, int(11 * z)));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(at.x() + 16 * z, at.y() + 9 * z, w, 15 * z), Qt::AlignLeft | Qt::AlignVCenter, t);
    p.restore();
}

void drawLaserDot(QPainter& p, const LaserDot& dot, qint64 nowMs, double z) {
    const qint64 age = nowMs - dot.ms;
    if (age > kLaserLifeMs)
        return;
    const double f = laserStrength(age);
    const double radius = 20 * z;
    QRadialGradient glow(dot.pos, radius);
    glow.setColorAt(0, QColor(255, 70, 70, int(210 * f)));
    glow.setColorAt(0.45, QColor(240, 30, 30, int(110 * f)));
    glow.setColorAt(1, QColor(220, 0, 0, 0));
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(dot.pos, radius, radius);
    p.setBrush(QColor(255, 90, 90, int(240 * f)));
    p.drawEllipse(dot.pos, 5.5 * z, 5.5 * z);
    p.restore();
}
