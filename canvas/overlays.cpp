/*
 * Keeps one short-lived laser dot per peer and paints the dots and remote cursors over the board.
 * A new dot starts the timer if it is idle; expiry removes old dots and stops it when none remain.
 */
#include "canvas/boardcanvas.h"
#include "canvas/peeroverlay.h"

#include <QDateTime>
#include <QPainter>
#include <QTimer>

void BoardCanvas::setLaser(const QString& peer, double x, double y) {
    if (peer.isEmpty())
        return;
    // Inserting under the same peer replaces the earlier dot and restarts its lifetime.
    laserDots.insert(peer, LaserDot{QPointF(x, y), QDateTime::currentMSecsSinceEpoch(), peer});
    if (!laserTimer->isActive())
        laserTimer->start();
    update();
}

void BoardCanvas::expireLasers() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = laserDots.begin(); it != laserDots.end();) {
        if (now - it->ms > kLaserLifeMs)
            it = laserDots.erase(it);
        else
            ++it;
    }
    // The timer runs only while there is something left to fade.
    if (laserDots.isEmpty())
        laserTimer->stop();
    update();
}

void BoardCanvas::paintPeers(QPainter& p) const {
    // One screen pixel in world units: 0.25 at zoom 4.
    const double z = 1 / zoom;
    for (const PeerCursor& c : remoteCursors)
        drawPeerCursor(p, c, z);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const LaserDot& d : laserDots)
        drawLaserDot(p, d, now, z);
}
