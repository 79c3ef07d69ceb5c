/*
 * Runs the shared countdown through its idle, running and paused states without any ticking:
 * running keeps an end time, paused a remaining length, idle only the minutes. Local actions
 * update the fields first and then broadcast them. A received message goes through timerApply,
 * which fills the same fields and signals locally but does not broadcast, so messages do not echo.
 */
#include "collab/countdown.h"

#include "collab/boardsession.h"
#include "net/wsclient.h"
#include "sync/livemessages.h"
#include "sync/versionrule.h"

#include <QDateTime>
#include <cmath>

namespace {

constexpr int kMinMinutes = 1;
constexpr int kMaxMinutes = 180;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 fullLengthMs(int minutes) {
    return qint64(qMax(minutes, 1)) * 60000;
}

} // namespace

QString timerFmt(qint64 ms) {
    // Rounds up, so 1 ms still shows 00:01 and 59001 ms shows 01:00; 00:00 appears only when
    // nothing is left. Minutes may take three digits, as in 180:00.
    const qint64 s = ms < 1 ? 0 : (ms + 999) / 1000;
    return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

int timerClampMinutes(double minutes) {
    if (std::isnan(minutes))
        return kMinMinutes;
    // Bounded while still a double, so a huge value cannot overflow the conversion to int.
    return int(qBound(double(kMinMinutes), std::round(minutes), double(kMaxMinutes)));
}

qint64 BoardSession::timerRemainMs() const {
    if (timerState == QLatin1String("running"))
        return qMax<qint64>(0, timerEndEpoch - nowMs());
    if (timerState == QLatin1String("paused"))
        return qMax<qint64>(0, timerRemain);
    return fullLengthMs(timerMinutes);
}

void BoardSession::timerStart() {
    // A countdown paused with nothing left starts again at full length.
    const bool resume = timerState == QLatin1String("paused") && timerRemainMs() >= 1;
    const qint64 duration = resume ? timerRemain : fullLengthMs(timerMinutes);
    timerEndEpoch = nowMs() + duration;
    timerState = QStringLiteral("running");
    timeUpShown = false;
    timerBroadcast();
}

bool BoardSession::timerPause() {
    if (timerState != QLatin1String("running"))
        return false;
    // The end time becomes a length here, because a fixed end would keep coming nearer during the
    // pause.
    timerRemain = qMax<qint64>(0, timerEndEpoch - nowMs());
    timerState = QStringLiteral("paused");
    timerBroadcast();
    return true;
}

void BoardSession::timerReset() {
    timerState = QStringLiteral("idle");
    timeUpShown = false;
    timerRemain = 0;
    timerBroadcast();
}

bool BoardSession::timerSetMinutes(int minutes) {
    // Stored in every state, but while running or paused it only affects the next full-length
    // start, hence no broadcast and a false result.
    timerMinutes = qBound(kMinMinutes, minutes, kMaxMinutes);
    if (timerState != QLatin1String("idle"))
        return false;
    timerBroadcast();
    return true;
}

void BoardSession::timerBroadcast() {
    if (!ws || !ws->isOpen())
        return;
    // The idle state travels under the name "reset".
    const QString state = timerState == QLatin1String("idle") ? QStringLiteral("reset") : timerState;
    sendLive(timerMessage(state, timerEndEpoch, timerRemain, timerMinutes));
}

void BoardSession::timerApply(const QJsonObject& msg) {
    const QJsonValue mins = msg.value(QLatin1String("mins"));
    // Missing or non-numeric minutes keep the present setting.
    timerMinutes = timerClampMinutes(mins.isDouble() ? mins.toDouble() : double(timerMinutes));
    const QString state = msg.value(QLatin1String("state")).toString();
    if (state == QLatin1String("running")) {
        timerState = QStringLiteral("running");
        timerEndEpoch = truncatedInt64(msg.value(QLatin1String("endEpoch")), 0);
        timeUpShown = false;
    } else if (state == QLatin1String("paused")) {
        timerState = QStringLiteral("paused");
        timerRemain = qMax<qint64>(0, truncatedInt64(msg.value(QLatin1String("remain")), 0));
    } else {
        // Any other state, "reset" and unknown names included, ends in idle.
        timerState = QStringLiteral("idle");
        timerRemain = 0;
        timeUpShown = false;
    }
    emit timerApplied();
}
