#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// The modal sign-in dialog: e-mail and password exchanged for a bearer token. Accepted once a
// token is in Session::token (and stored through TokenStore); any other close rejects it.
class LoginDialog : public QDialog {
    Q_OBJECT
public:
    explicit LoginDialog(QWidget* parent = nullptr);

    // One sign-in attempt; run by the button and by Return in the password field.
    void doLogin();

    QLineEdit* emailEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QLabel* errorLabel = nullptr;
    QPushButton* signInButton = nullptr;
};
