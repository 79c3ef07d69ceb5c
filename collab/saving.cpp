#include "app/mainwindow.h"

#include "app/bartexts.h"
#include "canvas/boardcanvas.h"

#include <QCloseEvent>
#include <QJsonDocument>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTimer>

#include <utility>

namespace {

constexpr int kHistoryLimit = 80;
constexpr int kFirstRetryMs = 1000;
constexpr int kLongestRetryMs = 30000;

QString compactJson(const QJsonArray& elements) {
    return QString::fromUtf8(QJsonDocument(elements).toJson(QJsonDocument::Compact));
}

} // namespace

void MainWindow::onCanvasChanged() {
    if (applyingHistory)
        return;
    undoStack.append(lastJson);
    if (undoStack.size() > kHistoryLimit)
        undoStack.removeFirst();
    redoStack.clear();
    lastJson = compactJson(canvas->elementList);
    persistRaw();
}

void MainWindow::persistRaw() {
    if (boardId.isEmpty())
        return;
    pushLocal();
    // A save now could carry this board over edits others made meanwhile; it is made once the
    // session is back and both sides are merged.
    const QString title = boardTitle.isEmpty() ? QStringLiteral("Untitled board") : boardTitle;
    if (liveSuspended()) {
        // Kept like a failed save: another board opened meanwhile lets the retry save it whole.
        unsavedBoards.insert(boardId, UnsavedBoard{boardTitle, title, canvas->elementList});
        showSaveOutcome();
        return;
    }
    statusLabel->setText(QStringLiteral("Saving\u2026"));
    attemptSave(boardId, UnsavedBoard{boardTitle, title, canvas->elementList});
    showSaveOutcome();
}

void MainWindow::save() {
    persistRaw();
}

// Both arguments are copies: the request waits in a local event loop, during which another board
// may be opened (changing `boardId`) and `unsavedBoards` may change or lose this very record.
bool MainWindow::attemptSave(QString id, UnsavedBoard state) {
    const quint64 generation = ++saveGeneration;
    savesInFlight.insert(id, generation);
    const bool ok = api.saveBoard(id, state.title, state.elements, id == liveBoardId && liveOpen());
    if (savesInFlight.value(id) != generation)
        return ok;
    savesInFlight.remove(id);
    if (resyncAfterSave)
        QTimer::singleShot(0, this, [this] { resumeResync(); });
    if (ok) {
        unsavedBoards.remove(id);
        updateBoardRow(id, state.rowTitle, int(state.elements.size()));
    } else {
        unsavedBoards.insert(id, std::move(state));
    }
    return ok;
}

void MainWindow::showSaveOutcome() {
    if (unsavedBoards.isEmpty()) {
        saveRetryTimer->stop();
        saveRetryDelayMs = 0;
        statusLabel->setText(QStringLiteral("Saved"));
        return;
    }
    statusLabel->setText(unsavedBoards.contains(boardId) && liveSuspended()
                             ? QStringLiteral("Offline \u2014 changes kept")
                             : QStringLiteral("Save failed \u2014 retrying"));
    if (!saveRetryTimer->isActive()) {
        saveRetryDelayMs =
            saveRetryDelayMs == 0 ? kFirstRetryMs : qMin(saveRetryDelayMs * 2, kLongestRetryMs);
        saveRetryTimer->start(saveRetryDelayMs);
    }
}

void MainWindow::retryUnsavedSaves() {
    const QStringList ids = unsavedBoards.keys();
    for (const QString& id : ids) {
        // A change made while an earlier retry waited may already have saved this board, and a
        // save still in flight carries a newer state than the one kept here. The open board waits
        // while its live session is down: it is saved once merged with what others did meanwhile.
        const auto it = unsavedBoards.constFind(id);
        if (it != unsavedBoards.constEnd() && !savesInFlight.contains(id) &&
            !(id == boardId && liveSuspended()))
            attemptSave(id, *it);
    }
    showSaveOutcome();
}

bool MainWindow::hasUnsavedChanges() const {
    return !unsavedBoards.isEmpty() || !savesInFlight.isEmpty();
}

void MainWindow::updateBoardRow(const QString& id, const QString& title, int count) {
    for (int i = 0; i < boardList->count(); ++i) {
        QListWidgetItem* item = boardList->item(i);
        if (item->data(Qt::UserRole).toString() == id)
            item->setText(boardRowText(title, count));
    }
}

void MainWindow::undo() {
    if (undoStack.isEmpty())
        return;
    redoStack.append(lastJson);
    installSnapshot(undoStack.takeLast());
}

void MainWindow::redo() {
    if (redoStack.isEmpty())
        return;
    undoStack.append(lastJson);
    installSnapshot(redoStack.takeLast());
}

void MainWindow::installSnapshot(const QString& json) {
    lastJson = json;
    applyingHistory = true;
    {
        const QSignalBlocker blocker(canvas);
        canvas->selectedIds.clear();
        canvas->update();
        canvas->elementList = QJsonDocument::fromJson(json.toUtf8()).array();
        canvas->elementsChanged();
        canvas->ensureCanvasSize();
        canvas->update();
    }
    applyingHistory = false;
    updateSelectionBar(0);
    persistRaw();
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
    if (hasUnsavedChanges()) {
        const auto answer = QMessageBox::question(
            this, QStringLiteral("Quillory"),
            QStringLiteral("Some changes have not reached the service yet. Quit without saving them?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    rememberWindow();
    event->accept();
}
