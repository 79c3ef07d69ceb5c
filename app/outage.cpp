// A service that stops answering, or answers that it cannot serve: the window keeps everything
// as it was (the token, the board list, unsaved changes), asks the service's health check until it
// answers, and then carries on by itself.

#include "app/mainwindow.h"

#include "net/servicewatch.h"
#include "net/sessionevents.h"

#include <QTimer>

void MainWindow::watchService() {
    serviceWatch = new ServiceWatch(this);
    connect(serviceWatch, &ServiceWatch::answering, this, [this] { onServiceAnswering(); });
    connect(serviceWatch, &ServiceWatch::stillDown, this,
            [this](int status) { showServiceUnavailable(status >= 500); });
    connect(SessionEvents::instance(), &SessionEvents::serviceTrouble, this,
            [this](int status) { onServiceTrouble(status); });
}

void MainWindow::showServiceUnavailable(bool unavailable) {
    session.showServiceUnavailable(unavailable);
}

void MainWindow::onServiceTrouble(int status) {
    const bool userWaiting = !boardId.isEmpty() || !unsavedBoards.isEmpty();
    if (!serviceWatch->isWatching())
        serviceWatch->setLongestDelayMs(userWaiting ? ServiceWatch::kLongestWhileWaitingMs
                                                    : ServiceWatch::kLongestIdleMs);
    serviceWatch->start();
    if (status >= 500)
        showServiceUnavailable(true);
}

void MainWindow::onServiceAnswering() {
    showServiceUnavailable(false);
    session.serviceAnswers();
    // Refreshing waits in a local event loop: not from inside the watch's signal.
    if (boardListStale) {
        QTimer::singleShot(0, this, [this] {
            if (boardListStale)
                refresh(QString());
        });
    }
}
