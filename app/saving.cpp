/*
 * Carries canvas edits, undo steps and save requests to the session, which holds the history and
 * the unsaved changes. The window adds what the session cannot do itself: it takes the edit trace
 * from the canvas, finishes a drag before a history step, and asks the user before closing with
 * changes the service has not confirmed.
 */
#include "app/mainwindow.h"

#include "app/bartexts.h"
#include "canvas/boardcanvas.h"

#include <QCloseEvent>
#include <QKeySequence>
#include <QListWidget>
#include <QMessageBox>
#include <QShortcut>

void MainWindow::onCanvasChanged() {
    // Putting a history step on the canvas can report a change as well; recording that would turn
    // the undo itself into a new edit.
    if (applyingHistory)
        return;
    const BoardCanvas::EditTrace trace = canvas->takeEditTrace();
    session.recordEdit(canvas->elementList,
                       BoardSession::EditReport{trace.everything, trace.ids, trace.toFront, trace.toBack});
}

void MainWindow::recordRestore(const QJsonArray& before, qint64 liveSeq) {
    // The trace is taken only to empty it. The step is measured from `before`, and a leftover
    // trace would be counted again with the next edit.
    canvas->takeEditTrace();
    session.recordRestore(before, canvas->elementList, liveSeq);
}

void MainWindow::persistRaw() {
    session.persistRaw();
}

void MainWindow::save() {
    persistRaw();
}

void MainWindow::showSaveOutcome() {
    session.showSaveOutcome();
}

void MainWindow::retryUnsavedSaves() {
    session.retryUnsavedSaves();
}

bool MainWindow::hasUnsavedChanges() const {
    return session.hasUnsavedChanges();
}

void MainWindow::keepUnconfirmed() {
    session.keepUnconfirmed();
}

void MainWindow::writeJournal() {
    session.writeJournal();
}

void MainWindow::replayJournal(const QString& id) {
    session.replayJournal(id);
}

void MainWindow::replayOtherJournals() {
    session.replayOtherJournals();
}

// Finds the row by the id kept under Qt::UserRole, the same value openBoard receives. An id that
// is not listed changes nothing.
void MainWindow::updateBoardRow(const QString& id, const QString& title, int count) {
    for (int i = 0; i < boardList->count(); ++i) {
        QListWidgetItem* item = boardList->item(i);
        if (item->data(Qt::UserRole).toString() == id)
            item->setText(boardRowText(title, count));
    }
}

void MainWindow::undo() {
    applyHistory(true);
}

void MainWindow::redo() {
    applyHistory(false);
}

void MainWindow::applyHistory(bool undo) {
    // A drag still being written is the newest step.
    canvas->finishMove();
    // Tested only after finishMove, so that a drag which is the very first step can still be
    // undone.
    if ((undo ? undoStack : redoStack).isEmpty())
        return;
    // Whatever the canvas has not reported yet is recorded first, so the step applies on top of it.
    canvas->takeEditTrace();
    session.applyHistory(undo);
}

void MainWindow::buildShortcuts() {
    const auto bind = [this](const QKeySequence& keys, auto command) {
        connect(new QShortcut(keys, this), &QShortcut::activated, this, command);
    };
    bind(QKeySequence(Qt::CTRL | Qt::Key_Z), [this] { undo(); });
    bind(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), [this] { redo(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_Y), [this] { redo(); });
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // prepareSignOut has already asked and kept the changes when signingOut is set, so the user is
    // not asked twice.
    if (!signingOut && hasUnsavedChanges()) {
        const auto answer = QMessageBox::question(
            this, QStringLiteral("Quillory"),
            QStringLiteral("Some changes have not reached the service yet. Quit without saving them?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        // Dismissing the question with Escape counts as No and keeps the window open.
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        keepUnconfirmed();
        QMessageBox::information(this, QStringLiteral("Quillory"),
                                 QStringLiteral("Your changes are kept on this computer and will be sent "
                                                "the next time you open Quillory."));
    }
    rememberWindow();
    event->accept();
}
