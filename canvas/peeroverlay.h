#pragma once

#include <QColor>
#include <QString>

class QPainter;
struct PeerCursor;
struct LaserDot;

// A laser dot fades out over this many milliseconds after its last update.
constexpr qint64 kLaserLifeMs = 1300;

// The colour a participant's cursor keeps for the whole session, derived from the caption.
QColor peerColor(const QString& caption);

// Strength of a laser dot of the given age: 1 when fresh, 0 at the end of its life.
double laserStrength(qint64 ageMs);

// Paint overlays with a painter scaled to world units; `z` is 1/zoom, so sizes stay in screen
// pixels at every zoom.
void drawPeerCursor(QPainter& p, const PeerCursor& cursor, double z);
void drawLaserDot(QPainter& p, const LaserDot& dot, qint64 nowMs, double z);
