#pragma once

#include "app/apptest.h"
#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"
#include "net/session.h"
#include "support/jsonliterals.h"
#include "support/serverfixture.h"

#include <QApplication>
#include <QDialog>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <functional>

// Points the client at a fresh board service and keeps its preferences in `settingsDir`.
inline bool startFeatureService(ServerFixture& server, const QTemporaryDir& settingsDir) {
    if (!settingsDir.isValid() || !server.start())
        return false;
    isolateSettings(settingsDir.path());
    // Closing a dialog in a test must not end the local event loops that requests wait in.
    QApplication::setQuitOnLastWindowClosed(false);
    qputenv("TARVEX_API", server.baseUrl().toUtf8());
    Session::token = server.alice().token;
    return true;
}

// Opens a new board holding `elements` in `w`, through the service and the board list as a
// person would.
inline QString openBoardWith(MainWindow& w, const ServerFixture& server, const QJsonArray& elements) {
    const QString id = server.createBoard(server.alice().token, QStringLiteral("Feature board"));
    server.saveBoard(server.alice().token, id, QStringLiteral("Feature board"), elements);
    w.refresh(id);
    return id;
}

// The board as the service stores it.
inline QJsonArray storedElements(const ServerFixture& server, const QString& id) {
    return server.request("GET", "/api/boards/" + id, server.alice().token)
        .json.value(QStringLiteral("elements"))
        .toArray();
}

// Changes the board the way an operation received from another participant does: with the
// canvas's signals blocked, so that it is not taken for a local edit.
inline void editAsPeer(BoardCanvas* canvas, const std::function<void(QJsonArray&)>& edit) {
    const QSignalBlocker blocker(canvas);
    edit(canvas->elementList);
    canvas->elementsChanged();
}

inline int indexOfId(const QJsonArray& elements, const QString& id) {
    for (int i = 0; i < elements.size(); ++i) {
        if (elements.at(i).toObject().value(QStringLiteral("id")).toString() == id)
            return i;
    }
    return -1;
}

// Runs `act` on the next modal dialog once it shows, from a timer inside the dialog's own event
// loop, as a person acting on it would. The timer belongs to `owner` and stops with it.
inline void onNextDialog(QObject* owner, const std::function<void(QDialog*)>& act) {
    auto* timer = new QTimer(owner);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, act] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || qobject_cast<QMessageBox*>(dialog))
            return;
        timer->stop();
        timer->deleteLater();
        act(dialog);
    });
    timer->start();
}

// Answers every message box with OK and keeps its text.
inline QTimer* collectMessageBoxes(QStringList* texts, QObject* owner) {
    auto* timer = new QTimer(owner);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, owner, [texts] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->isVisible()) {
                texts->append(box->text());
                box->button(QMessageBox::Ok)->click();
                return;
            }
        }
    });
    timer->start();
    return timer;
}
