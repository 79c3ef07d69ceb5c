/*
 * Builds the sign-in form and trades what is typed for a bearer token with one POST. The button
 * and the Return key lead to the same attempt, and the button's enabled state doubles as the mark
 * that one is running. Success stores the token and closes the dialog; a failed attempt leaves it
 * open with a message and ready for another try.
 */
#include "net/logindialog.h"

#include "net/httpcall.h"
#include "net/session.h"
#include "net/tokenstore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

LoginDialog::LoginDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Sign in - Quillory"));
    setMinimumWidth(380);
    auto* layout = new QVBoxLayout(this);

    auto* banner = new QLabel(QStringLiteral("<b style='font-size:16px;color:#0EA5A4'>Quillory</b><br>"
                                             "Sign in with your work account"),
                              this);
    banner->setTextFormat(Qt::RichText);
    banner->setWordWrap(true);
    layout->addWidget(banner);

    emailEdit = new QLineEdit(this);
    emailEdit->setPlaceholderText(QStringLiteral("Work email"));
    layout->addWidget(emailEdit);

    passwordEdit = new QLineEdit(this);
    passwordEdit->setEchoMode(QLineEdit::Password);
    passwordEdit->setPlaceholderText(QStringLiteral("Password"));
    layout->addWidget(passwordEdit);

    errorLabel = new QLabel(this);
    errorLabel->setStyleSheet(QStringLiteral("color:#c62828"));
    errorLabel->setWordWrap(true);
    // The same label shows notices, progress and errors, each text replacing the one before.
    layout->addWidget(errorLabel);
    // Said once, before the first attempt replaces it, so the user knows a restart means signing in again.
    if (!TokenStore::keychainAvailable())
        errorLabel->setText(TokenStore::memoryOnlyNotice());

    signInButton = new QPushButton(QStringLiteral("Sign in"), this);
    signInButton->setStyleSheet(
        QStringLiteral("background:#0EA5A4;color:white;padding:8px;font-weight:600;"));
    // Not a dialog default button: Return signs in from the password field only, and exactly once.
    signInButton->setAutoDefault(false);
    layout->addWidget(signInButton);

    connect(signInButton, &QPushButton::clicked, this, [this] { doLogin(); });
    connect(passwordEdit, &QLineEdit::returnPressed, this, [this] { doLogin(); });
}

void LoginDialog::doLogin() {
    // Return in the password field still works while an attempt waits for its answer.
    if (!signInButton->isEnabled())
        return;
    const QString email = emailEdit->text();
    const QString password = passwordEdit->text();
    if (email.isEmpty() || password.isEmpty()) {
        errorLabel->setText(QStringLiteral("Enter your email and password."));
        return;
    }
    // httpCall() waits in an event loop that keeps this dialog responsive, so the button must be
    // disabled before the call for the check at the top to stop a second attempt.
    signInButton->setEnabled(false);
    errorLabel->setText(QStringLiteral("Signing in..."));

    // Spaces around the e-mail are dropped, but the password goes out exactly as typed, since
    // spaces may belong to it.
    const QJsonObject credentials{{QStringLiteral("email"), email.trimmed()},
                                  {QStringLiteral("password"), password}};
    const QByteArray body = QJsonDocument(credentials).toJson(QJsonDocument::Indented);
    const QUrl url(Session::apiBase() + QStringLiteral("/api/auth/native-login"), QUrl::TolerantMode);
    // There is no token yet; the empty one keeps the Authorization header out of the request.
    const HttpExchange http = httpCall(QStringLiteral("POST"), url, QString(), &body);

    // Parsed before the outcome is checked, because an error reply can carry a "detail" text to
    // show. A body that is not a JSON object gives an empty object, so both lookups below yield
    // empty strings.
    const QJsonObject reply = QJsonDocument::fromJson(http.body).object();
    if (http.error == QNetworkReply::NoError && !http.timedOut) {
        const QString token = reply.value(QLatin1String("token")).toString();
        if (!token.isEmpty()) {
            // Set before accept(), so whoever sees the dialog accepted finds the token in place.
            Session::token = token;
            TokenStore::save(token);
            accept();
            return;
        }
    }
    const QString detail = reply.value(QLatin1String("detail")).toString();
    errorLabel->setText(detail.isEmpty() ? QStringLiteral("Can't reach the server. Check your connection.")
                                         : detail);
    // Reached only when the attempt gave no token; after accept() the button stays disabled.
    signInButton->setEnabled(true);
}
