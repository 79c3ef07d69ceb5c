#include "app/mainwindow.h"

#include "app/bartexts.h"
#include "canvas/boardcanvas.h"

#include <QJsonDocument>
#include <QListWidget>
#include <QMessageBox>
#include <QSignalBlocker>

void MainWindow::refresh(const QString& requestedSelectId) {
    const QString selectId = requestedSelectId;
    // The list is fetched before the rows are touched: the request waits in a local event loop, and
    // a newer refresh that runs meanwhile owns the list from then on.
    const quint64 generation = ++refreshGeneration;
    const QJsonArray boards = api.listBoards();
    if (generation != refreshGeneration)
        return;
    {
        const QSignalBlocker blocker(boardList);
        boardList->clear();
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

void MainWindow::openBoard(const QString& requestedId) {
    // A copy: the caller's string may change while the request waits. An open that finishes after
    // a newer one started (the user picked another row meanwhile) is dropped.
    const QString id = requestedId;
    const quint64 generation = ++openGeneration;
    const QJsonObject reply = api.getBoard(id);
    if (generation != openGeneration)
        return;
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
        canvas->ensureCanvasSize();
        canvas->update();
    }
    lastJson = QString::fromUtf8(QJsonDocument(elements).toJson(QJsonDocument::Compact));
    undoStack.clear();
    redoStack.clear();
    updateSelectionBar(0);
}

void MainWindow::clearBoard() {
    const QString askedFor = boardId;
    const auto answer =
        QMessageBox::question(this, QStringLiteral("Quillory"), QStringLiteral("Remove all items?"),
                              QMessageBox::Yes | QMessageBox::No);
    // The question waits in its own event loop; the answer is about the board open when it was asked.
    if (answer != QMessageBox::Yes || boardId != askedFor)
        return;
    canvas->elementList = QJsonArray();
    canvas->selectedIds.clear();
    emit canvas->selectionChanged(0);
    canvas->update();
    emit canvas->changed();
}
