/*
 * Settles the sign-in before MainWindow is built, whose constructor already asks for the account;
 * cancelling the sign-in dialog ends the program with exit code 0.
 */
#include "app/qmain.h"

#include "app/mainwindow.h"
#include "net/logindialog.h"
#include "net/session.h"
#include "net/tokenstore.h"

#include <QApplication>

int qMain(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillory"));

    Session::token = TokenStore::load();
    if (Session::token.isEmpty()) {
        LoginDialog dialog;
        if (dialog.exec() != QDialog::Accepted)
            return 0;
    }

    MainWindow window;
    window.show();
    return QApplication::exec();
}
