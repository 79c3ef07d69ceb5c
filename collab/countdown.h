#pragma once

#include <QString>

// The countdown's display: whole seconds rounded up, as minutes and seconds of at least two
// digits each ("05:00", "00:01", "180:00").
QString timerFmt(qint64 ms);

// A received length in minutes: rounded half away from zero, then kept within 1 to 180.
int timerClampMinutes(double minutes);
