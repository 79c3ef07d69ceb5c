#include "app/mainwindow.h"

#include "net/logindialog.h"
#include "net/servicewatch.h"
#include "net/session.h"
#include "net/tokenstore.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QShowEvent>
#include <QTimer>

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (reauthOnShow) {
        reauthOnShow = false;
        QTimer::singleShot(0, this, [this] { signInAgain(); });
    }
}

void MainWindow::signInAgain() {
    // A refusal noticed while the window is still being built waits for the window to be shown,
    // so that cancelling can end the event loop.
    if (!isVisible()) {
        reauthOnShow = true;
        return;
    }
    if (reauthRunning)
        return;
    reauthRunning = true;
    Session::token.clear();
    TokenStore::clear();
    LoginDialog dialog(this);
    const bool signedIn = dialog.exec() == QDialog::Accepted;
    reauthRunning = false;
    if (!signedIn) {
        QCoreApplication::exit(0);
        return;
    }
    loadUser();
    refresh(QString());
    if (!unsavedBoards.isEmpty())
        retryUnsavedSaves();
}

bool MainWindow::prepareSignOut() {
    if (hasUnsavedChanges()) {
        const auto answer = QMessageBox::question(
            this, QStringLiteral("Quillory"),
            QStringLiteral("Some changes have not reached the service yet. Sign out without saving them?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return false;
        // Into the offline journal of this account: its next sign-in sends them.
        keepUnconfirmed();
    }
    signingOut = true;
    serviceWatch->stop();
    session.endSession();
    return true;
}
