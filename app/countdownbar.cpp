// The countdown's bar: its controls drive the engine's shared countdown, and it shows what the
// countdown says.

#include "collab/countdown.h"

#include "app/mainwindow.h"

#include <QLabel>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>

qint64 MainWindow::timerRemainMs() const {
    return session.timerRemainMs();
}

void MainWindow::timerStart() {
    session.timerStart();
    if (!tickTimer->isActive())
        tickTimer->start();
    timerUpdateUi();
}

void MainWindow::timerPause() {
    // The bar is redrawn only when the session answers true.
    if (session.timerPause())
        timerUpdateUi();
}

void MainWindow::timerReset() {
    session.timerReset();
    timerUpdateUi();
}

void MainWindow::timerSetMinutes(int minutes) {
    if (session.timerSetMinutes(minutes))
        timerUpdateUi();
}

void MainWindow::timerBroadcast() {
    session.timerBroadcast();
}

// Does not redraw the bar itself; showSession connects the session's timerApplied signal to a
// handler that does.
void MainWindow::timerApply(const QJsonObject& msg) {
    session.timerApply(msg);
}

void MainWindow::timerUpdateUi() {
    if (!timerBar)
        return;
    {
        // Without the blocker, setting the value here would emit valueChanged as if the user had
        // turned the spin box.
        const QSignalBlocker blocker(timerSpin);
        timerSpin->setValue(timerMinutes);
    }
    const bool running = timerState == QLatin1String("running");
    timerPauseBtn->setEnabled(running);
    // Any state other than idle and running offers to resume.
    timerStartBtn->setText(timerState == QLatin1String("idle") ? QStringLiteral("Start")
                           : running                           ? QStringLiteral("Restart")
                                                               : QStringLiteral("Resume"));
    timerLabel->setText(timerFmt(timerRemainMs()));
    if (running && !tickTimer->isActive())
        tickTimer->start();
}

void MainWindow::timerTick() {
    const bool running = timerState == QLatin1String("running");
    // timeUpShown keeps later ticks at zero from writing the message over the status label again.
    if (running && timerRemainMs() == 0 && !timeUpShown) {
        timeUpShown = true;
        statusLabel->setText(QStringLiteral("\u23F0 Time's up"));
    }
    timerLabel->setText(timerFmt(timerRemainMs()));
    // Ticks go on while the countdown runs or the bar is visible, so the timer stops only when
    // neither holds.
    if (!running && timerBar->isHidden())
        tickTimer->stop();
}

void MainWindow::timerToggle() {
    const bool show = timerBar->isHidden();
    timerBar->setVisible(show);
    if (show) {
        if (!tickTimer->isActive())
            tickTimer->start();
        timerUpdateUi();
    } else if (timerState != QLatin1String("running")) {
        tickTimer->stop();
    }
}
