#include "app/mainwindow.h"

#include "app/bartexts.h"
#include "canvas/boardcanvas.h"
#include "sync/livemessages.h"
#include "sync/versionrule.h"

#include <QJsonDocument>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QScrollBar>
#include <QSettings>
#include <QSignalBlocker>
#include <QStyledItemDelegate>

namespace {

// The board's own title, kept beside the row's two-line text for renaming.
constexpr int kTitleRole = Qt::UserRole + 1;

QListWidgetItem* rowOf(QListWidget* list, const QString& id) {
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->data(Qt::UserRole).toString() == id)
            return list->item(i);
    }
    return nullptr;
}

// Renaming edits the title alone, not the row's count line.
class TitleDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        if (auto* line = qobject_cast<QLineEdit*>(editor))
            line->setText(index.data(kTitleRole).toString());
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        if (auto* line = qobject_cast<QLineEdit*>(editor))
            model->setData(index, line->text(), kTitleRole);
    }
};

} // namespace

void MainWindow::refresh(const QString& requestedSelectId) {
    const QString selectId = requestedSelectId;
    // The list is fetched before the rows are touched: the request waits in a local event loop, and
    // a newer refresh that runs meanwhile owns the list from then on.
    const quint64 generation = ++refreshGeneration;
    bool ok = false;
    const QJsonArray boards = api.listBoards(&ok);
    if (generation != refreshGeneration)
        return;
    if (!ok) {
        // The last good list stays, marked as not current, until a fetch succeeds.
        showBoardListStale(true);
    } else if (boards != listedBoards || boardList->count() != boards.size()) {
        listedBoards = boards;
        showBoardListStale(false);
        const QSignalBlocker blocker(boardList);
        const int scrolled = boardList->verticalScrollBar()->value();
        boardList->clear();
        for (const QJsonValue& v : boards) {
            const QJsonObject board = v.toObject();
            const int count = board.value(QStringLiteral("element_count")).toInt(0);
            auto* item =
                new QListWidgetItem(boardRowText(board.value(QStringLiteral("title")).toString(), count));
            item->setData(Qt::UserRole, board.value(QStringLiteral("id")).toString());
            item->setData(kTitleRole, board.value(QStringLiteral("title")).toString());
            item->setFlags(item->flags() | Qt::ItemIsEditable);
            boardList->addItem(item);
        }
        // The open board's row stays marked, without opening the board again.
        if (!boardId.isEmpty() && selectId != boardId) {
            if (QListWidgetItem* open = rowOf(boardList, boardId))
                boardList->setCurrentItem(open);
        }
        boardList->verticalScrollBar()->setValue(scrolled);
    } else if (boardListStale) {
        showBoardListStale(false);
    }
    if (selectId.isEmpty())
        return;
    if (QListWidgetItem* row = rowOf(boardList, selectId))
        boardList->setCurrentItem(row);
}

void MainWindow::showBoardListStale(bool stale) {
    boardListStale = stale;
    const QString note =
        stale ? QStringLiteral("Not current \u2014 the service could not be reached") : QString();
    boardList->setToolTip(note);
    const QBrush text = stale ? boardList->palette().brush(QPalette::Disabled, QPalette::Text) : QBrush();
    const QSignalBlocker blocker(boardList);
    for (int i = 0; i < boardList->count(); ++i) {
        boardList->item(i)->setForeground(text);
        boardList->item(i)->setToolTip(note);
    }
}

void MainWindow::setupBoardRename() {
    boardList->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    boardList->setItemDelegate(new TitleDelegate(boardList));
    connect(boardList, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        if (item->data(Qt::UserRole).toString() == boardId && item->data(kTitleRole).toString() != boardTitle)
            renameOpenBoard(item->data(kTitleRole).toString());
    });
}

void MainWindow::renameOpenBoard(const QString& title) {
    const QString trimmed = title.trimmed();
    QListWidgetItem* row = rowOf(boardList, boardId);
    if (trimmed.isEmpty() || trimmed == boardTitle) {
        if (row)
            row->setData(kTitleRole, boardTitle);
        return;
    }
    boardTitle = trimmed;
    setWindowTitle(QStringLiteral("Quillory \u2014 ") + boardTitle);
    if (row)
        row->setData(kTitleRole, boardTitle);
    updateBoardRow(boardId, boardTitle, int(canvas->elementList.size()));
    // The board goes out with its new title through the usual whole-board save.
    persistRaw();
}

void MainWindow::newBoard() {
    const QJsonObject reply = api.createBoard(QStringLiteral("Untitled board"));
    refresh(reply.value(QStringLiteral("id")).toString());
}

void MainWindow::openBoard(const QString& requestedId) {
    // A copy: the caller's string may change while the request waits. An open that finishes after
    // a newer one started (the user picked another row meanwhile) is dropped.
    const QString id = requestedId;
    const quint64 generation = ++openGeneration;
    const QJsonObject reply = api.getBoard(id);
    if (generation != openGeneration)
        return;
    keepUnconfirmed();
    boardId = id;
    boardRevision = truncatedInt64(reply.value(QStringLiteral("revision")), -1);
    boardTitle = reply.value(QStringLiteral("title")).toString();
    canvas->placeholder.clear();
    QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory"))
        .setValue(QStringLiteral("board/last"), id);
    setWindowTitle(QStringLiteral("Quillory \u2014 ") + boardTitle);

    QJsonArray elements = reply.value(QStringLiteral("elements")).toArray();
    sortByOrder(elements);
    {
        // The load is not an edit: it is neither saved back nor recorded in the history.
        const QSignalBlocker blocker(canvas);
        canvas->selectedIds.clear();
        canvas->update();
        canvas->elementList = elements;
        canvas->elementsSynced();
        canvas->ensureCanvasSize();
        canvas->update();
    }
    undoStack.clear();
    redoStack.clear();
    updateSelectionBar(0);
    collabConnect(id);
    replayJournal(id);
}

void MainWindow::giveBoardTheKeyboard() {
    // Also while the board is still loading (the click's release can arrive during the request):
    // the canvas passes keys on until a board is open.
    canvas->setFocus(Qt::OtherFocusReason);
}

void MainWindow::clearBoard() {
    const QString askedFor = boardId;
    const auto answer =
        QMessageBox::question(this, QStringLiteral("Quillory"), QStringLiteral("Remove all items?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // The question waits in its own event loop; the answer is about the board open when it was asked.
    if (answer != QMessageBox::Yes || boardId != askedFor)
        return;
    canvas->elementList = QJsonArray();
    canvas->elementsChanged();
    canvas->selectedIds.clear();
    emit canvas->selectionChanged(0);
    canvas->update();
    emit canvas->changed();
}
