// The window's side of the open board's engine: what the engine reports is shown on the canvas and
// the bars, and the window's commands go to it.

#include "app/mainwindow.h"

#include "canvas/boardcanvas.h"
#include "net/servicewatch.h"
#include "net/wsclient.h"

#include <QLabel>
#include <QSignalBlocker>
#include <QTimer>
#include <utility>

// Gives the session its access to the canvas's elements and connects its signals to the window. It
// is meant to run once: a second call would connect every handler again, and each signal would
// then be handled twice.
void MainWindow::showSession() {
    // A drag still being written is written and recorded first: the engine sees the board as the
    // user left it, and this user's move comes before anything it is about to apply.
    session.currentElements = [this] {
        canvas->finishMove();
        return canvas->elementList;
    };
    session.takeElements = [this] {
        canvas->finishMove();
        // The list is moved out rather than copied, and the canvas is left with a defined empty
        // array. Its elements are gone from the canvas until one of the handlers below installs a
        // list again.
        QJsonArray taken = std::move(canvas->elementList);
        canvas->elementList = QJsonArray();
        return taken;
    };
    session.indexOf = [this](const QString& id) {
        // The drag is finished before the lookup, so the index refers to the list as it stands
        // after the move is written.
        canvas->finishMove();
        return canvas->idxOf(id);
    };

    connect(&session, &BoardSession::elementsSynced, this,
            [this](const QJsonArray& elements) { installRemote(elements); });
    connect(&session, &BoardSession::elementsSyncedAt, this,
            [this](const QJsonArray& elements, const QList<int>& replacedAt) {
                // Blocking the canvas's signals keeps the window from taking the session's update
                // for a local edit. The list is installed first, so that the sync call and the
                // size check work on the new elements.
                const QSignalBlocker blocker(canvas);
                canvas->elementList = elements;
                canvas->elementsSyncedAt(replacedAt);
                canvas->ensureCanvasSize();
            });
    connect(&session, &BoardSession::elementsSyncedWith, this,
            [this](const QJsonArray& elements, const QSet<QString>& changedIds) {
                const QSignalBlocker blocker(canvas);
                canvas->elementList = elements;
                // Same steps as the handler above, but the changes are named by element id instead
                // of by position.
                canvas->elementsSyncedWith(changedIds);
                canvas->ensureCanvasSize();
            });
    // Only puts the list back: no sync call, size check or repaint happens here.
    connect(&session, &BoardSession::elementsReturned, this,
            [this](const QJsonArray& elements) { canvas->elementList = elements; });
    connect(&session, &BoardSession::elementsReplayed, this, [this](const QJsonArray& elements) {
        {
            // The blocker's scope ends before takeEditTrace, so the canvas can signal again from
            // there on.
            const QSignalBlocker blocker(canvas);
            canvas->elementList = elements;
            canvas->elementsChanged();
            canvas->ensureCanvasSize();
        }
        // The returned trace is dropped on purpose of the call's effect on the canvas alone.
        canvas->takeEditTrace();
    });
    connect(&session, &BoardSession::historyApplied, this,
            [this](const QJsonArray& elements, const QSet<QString>& changedIds) {
                {
                    const QSignalBlocker blocker(canvas);
                    // An applied history step can remove selected elements, so no selection is
                    // carried over.
                    canvas->selectedIds.clear();
                    canvas->elementList = elements;
                    canvas->elementsSyncedWith(changedIds);
                    canvas->ensureCanvasSize();
                    canvas->update();
                }
                // The blocked canvas could not report the cleared selection, so the bar is told
                // directly.
                updateSelectionBar(0);
            });
    connect(&session, &BoardSession::statusChanged, this,
            [this](const QString& text) { statusLabel->setText(text); });
    connect(&session, &BoardSession::presenceChanged, this, [this] { updatePresence(); });
    connect(&session, &BoardSession::cursorsChanged, this, [this] { rebuildPeerCursors(); });
    connect(&session, &BoardSession::laserMoved, this,
            [this](const QString& name, double x, double y) { canvas->setLaser(name, x, y); });
    connect(&session, &BoardSession::timerApplied, this, [this] {
        if (timerState == QLatin1String("running") && !tickTimer->isActive())
            tickTimer->start();
        // A countdown that is running or paused brings up a hidden bar. An idle one leaves the
        // bar's visibility alone.
        if (timerState != QLatin1String("idle") && timerBar->isHidden())
            timerBar->show();
        timerUpdateUi();
    });
    connect(&session, &BoardSession::boardCounted, this,
            [this](const QString& id, const QString& title, int count) { updateBoardRow(id, title, count); });
    connect(&session, &BoardSession::reconnectDue, this, [this](int delayMs) {
        // The limit is set before the watch starts, so it already holds for this wait.
        serviceWatch->setLongestDelayMs(ServiceWatch::kLongestWhileWaitingMs);
        serviceWatch->start(delayMs);
    });
    connect(&session, &BoardSession::serviceTrouble, this, [this](int status) { onServiceTrouble(status); });
}

void MainWindow::collabConnect(const QString& id) {
    // Hands over the elements now on the canvas, so the board's list must be installed first, as
    // openBoard does.
    session.connectTo(id, canvas->elementList);
}

bool MainWindow::liveOpen() const {
    return session.liveOpen();
}

bool MainWindow::liveSuspended() const {
    return session.liveSuspended();
}

void MainWindow::pushLocal() {
    session.pushLocal();
}

void MainWindow::pushChanges(const QList<QString>& ids) {
    session.pushChanges(ids);
}

void MainWindow::onWsText(const QString& text) {
    session.onWsText(text);
}

void MainWindow::installRemote(const QJsonArray& elements) {
    // Held to the end of the function, so none of the calls below can make the canvas signal a
    // change.
    const QSignalBlocker blocker(canvas);
    canvas->elementList = elements;
    canvas->elementsSynced();
    canvas->ensureCanvasSize();
    canvas->update();
}

void MainWindow::rebuildPeerCursors() {
    QList<PeerCursor> cursors;
    // Builds the whole list anew, so a peer no longer in peerCursors disappears from the canvas
    // too.
    for (auto it = peerCursors.constBegin(); it != peerCursors.constEnd(); ++it)
        cursors.append(PeerCursor{it.value(), it.key()});
    canvas->remoteCursors = cursors;
    canvas->update();
}

void MainWindow::sendCursor(const QPointF& p) {
    session.sendCursor(p);
}

void MainWindow::sendLaser(const QPointF& p) {
    session.sendLaser(p);
}

void MainWindow::updatePresence() {
    if (!presenceLabel)
        return;
    // Who is there, as far as the session has told: the user first, then the others by name, and
    // how many more have not shown themselves yet.
    QStringList here{myName + QStringLiteral(" (you)")};
    here += peerNames;
    // peerCount includes the user, hence the 1 taken off. With a count of 4 and one known name, 4
    // - 1 - 1 leaves "2 more"; zero or less adds nothing.
    const int unnamed = peerCount - 1 - int(peerNames.size());
    if (unnamed > 0)
        here << (unnamed == 1 ? QStringLiteral("1 more") : QStringLiteral("%1 more").arg(unnamed));
    // The names are shown only while the connection is open; otherwise the tool tip is cleared.
    presenceLabel->setToolTip(ws && ws->isOpen() ? here.join(QStringLiteral(", ")) : QString());
    // An open connection reads "3 editing" for a count of 3 and "Live" for 1. Without one, the
    // reconnecting text appears only if the board on screen is the one being reconnected; in other
    // cases the label is emptied.
    if (ws && ws->isOpen())
        presenceLabel->setText(peerCount > 1 ? QStringLiteral("\u25CF %1 editing").arg(peerCount)
                                             : QStringLiteral("\u25CF Live"));
    else if (liveReconnecting && boardId == liveBoardId)
        presenceLabel->setText(QStringLiteral("\u25CB Offline \u2014 reconnecting"));
    else
        presenceLabel->setText(QString());
}
