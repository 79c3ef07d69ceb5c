/*
 * Checks whether a window holds an expected element, carries that expectation between processes as
 * a line of text, and waits on a condition while events are still processed.
 */
#include "bench/live_sync/windows.h"

#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

bool Expectation::heldBy(const MainWindow& window) const {
    const int at = window.canvas->idxOf(id);
    if (at < 0)
        return false;
    return !x || window.canvas->elementList.at(at).toObject().value(QStringLiteral("x")).toDouble() == *x;
}

QString Expectation::toLine() const {
    // 17 significant digits bring a double back unchanged, which the exact comparison in heldBy()
    // relies on: 0.1 travels as 0.10000000000000001.
    if (x)
        return QStringLiteral("x %1 %2").arg(id).arg(*x, 0, 'g', 17);
    return QStringLiteral("has %1").arg(id);
}

// The number of space-separated parts selects the form, so an id must not contain a space. "x e1
// abc" gives nullopt because its number does not parse.
std::optional<Expectation> Expectation::fromLine(const QString& line) {
    const QStringList parts = line.trimmed().split(QLatin1Char(' '));
    if (parts.size() == 2 && parts[0] == QLatin1String("has"))
        return Expectation{parts[1], std::nullopt};
    bool ok = false;
    const double x = parts.size() == 3 ? parts[2].toDouble(&ok) : 0;
    if (ok && parts[0] == QLatin1String("x"))
        return Expectation{parts[1], x};
    return std::nullopt;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}
