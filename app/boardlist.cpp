#include "app/mainwindow.h"

#include "app/bartexts.h"
#include "canvas/boardcanvas.h"

#include <QJsonDocument>
#include <QListWidget>
#include <QMessageBox>
#include <QSignalBlocker>

void MainWindow::refresh(const QString& selectId) {
    {
        const QSignalBlocker blocker(boardList);
        boardList->clear();
        const QJsonArray boards = api.listBoards();
        for (const QJsonValue& v : boards) {
            const QJsonObject board = v.toObject();
            const int count = board.value(QStringLiteral("element_count")).toInt(0);
            auto* item =
                new QListWidgetItem(boardRowText(board.value(QStringLiteral("title")).toString(), count));
            item->setData(Qt::UserRole, board.value(QStringLiteral("id")).toString());
            boardList->addItem(item);
        }
    }
    if (selectId.isEmpty())
        return;
    for (int i = 0; i < boardList->count(); ++i) {
        if (boardList->item(i)->data(Qt::UserRole).toString() == selectId) {
            boardList->setCurrentRow(i);
            return;
        }
    }
}

void MainWindow::newBoard() {
    const QJsonObject reply = api.createBoard(QStringLiteral("Untitled board"));
    refresh(reply.value(QStringLiteral("id")).toString());
}

void MainWindow::openBoard(const QString& id) {
    const QJsonObject reply = api.getBoard(id);
    boardId = id;
    boardTitle = reply.value(QStringLiteral("title")).toString();
    setWindowTitle(QStringLiteral("Quillory \u2014 ") + boardTitle);

    const QJsonArray elements = reply.value(QStringLiteral("elements")).toArray();
    {
        // The load is not an edit: it is neither saved back nor recorded in the history.
        const QSignalBlocker blocker(canvas);
        canvas->selectedIds.clear();
        canvas->update();
        canvas->elementList = elements;
        canvas->elementsChanged();
        canvas->ensureCanvasSize();
        canvas->update();
    }
    lastJson = QString::fromUtf8(QJsonDocument(elements).toJson(QJsonDocument::Compact));
    undoStack.clear();
    redoStack.clear();
    updateSelectionBar(0);
}

void MainWindow::clearBoard() {
    const auto answer =
        QMessageBox::question(this, QStringLiteral("Quillory"), QStringLiteral("Remove all items?"),
                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    canvas->elementList = QJsonArray();
    canvas->elementsChanged();
    canvas->selectedIds.clear();
    emit canvas->selectionChanged(0);
    canvas->update();
    emit canvas->changed();
}
