/*
 * Drives a LoginDialog through its fields, its button and doLogin(), then checks its message
 * label, its result and the process-wide Session::token. The service address comes from the
 * TARVEX_API environment variable, so a test that signs in first points it at a local listener or
 * at the shared fixture server. initTestCase() has to come first, because it redirects the
 * settings and starts that server. init() then resets the token and the address before each test
 * and each data row, as both outlive a single dialog. doLogin() returns once the attempt has
 * ended, so results are compared straight after the call.
 */
#include "net/apiclient.h"
#include "net/logindialog.h"
#include "net/session.h"
#include "net/tokenstore.h"
#include "rawlistener.h"
#include "support/serverfixture.h"

#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {
// Expected both when no connection can be made and when a reply arrives that holds neither a
// usable token nor a usable detail text.
const QString kCantReach = QStringLiteral("Can't reach the server. Check your connection.");
// Expected from the dialog's own check of the fields, before anything is sent.
const QString kEnterBoth = QStringLiteral("Enter your email and password.");
} // namespace

// The sign-in dialog: its layout and states, what it sends, how it reads replies (from a raw
// listener for replies the service never gives) and signing in at the real service.
class TestLoginDialog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void layout();
    void emptyFieldsSendNothing_data();
    void emptyFieldsSendNothing();
    void returnAndButtonBothSignIn();
    void requestShape();
    void replies_data();
    void replies();
    void busyStateWhileWaiting();
    void unreachableService();
    void realService_data();
    void realService();

private:
    // Holds the settings written during the run; the directory is deleted along with the test
    // object.
    QTemporaryDir settingsDir;
    // Started once in initTestCase() and shared by the later tests, so accounts added to it stay
    // for the whole run.
    ServerFixture server;
    // A second account whose password begins and ends with spaces, used to show that the dialog
    // passes a password on untouched.
    TestAccount spaced;
};

// setPath() affects only QSettings objects created after it, so it has to precede every dialog and
// every settings access. The server must be running before addUser() can register the extra
// account. The account joins alice's org, and the server's tag becomes part of its e-mail.
void TestLoginDialog::initTestCase() {
    QVERIFY(settingsDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QVERIFY2(server.start(), qPrintable(server.lastError()));
    spaced = {server.alice().org, QStringLiteral("spaced-%1@example.com").arg(server.tag()),
              QStringLiteral("Spaced"), QStringLiteral("  two spaces each side  "), QString()};
    QVERIFY(server.addUser(spaced));
}

// Qt Test calls this before each test function and again before each data row. Without it, a token
// from an accepted row would still be there when a later row expects an empty one.
void TestLoginDialog::init() {
    Session::token.clear();
    qunsetenv("TARVEX_API");
}

void TestLoginDialog::layout() {
    LoginDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Sign in - Quillory"));
    QCOMPARE(dialog.minimumWidth(), 380);
    const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
    QCOMPARE(labels.size(), 2);
    // There are two labels and one is known to be the error label, so the other must be the
    // banner. This does not depend on the order in which findChildren() returns them.
    QLabel* banner = labels.first() == dialog.errorLabel ? labels.last() : labels.first();
    QCOMPARE(banner->text(),
             QStringLiteral("<b style='font-size:16px;color:#0EA5A4'>Quillory</b><br>Sign in with "
                            "your work account"));
    QVERIFY(banner->wordWrap());
    QCOMPARE(dialog.emailEdit->placeholderText(), QStringLiteral("Work email"));
    QCOMPARE(dialog.passwordEdit->placeholderText(), QStringLiteral("Password"));
    QCOMPARE(dialog.passwordEdit->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.errorLabel->styleSheet(), QStringLiteral("color:#c62828"));
    QVERIFY(dialog.errorLabel->wordWrap());
    // The message label does not always start empty: without a keychain it opens with the notice
    // that the sign-in is kept in memory only. The test therefore passes on machines of either
    // kind.
    QCOMPARE(dialog.errorLabel->text(),
             TokenStore::keychainAvailable() ? QString() : TokenStore::memoryOnlyNotice());
    QCOMPARE(dialog.signInButton->text(), QStringLiteral("Sign in"));
    QCOMPARE(dialog.signInButton->styleSheet(),
             QStringLiteral("background:#0EA5A4;color:white;padding:8px;font-weight:600;"));
    QVERIFY(dialog.signInButton->isEnabled());

    // Top to bottom: banner, e-mail, password, message, button.
    QList<QWidget*> order{banner, dialog.emailEdit, dialog.passwordEdit, dialog.errorLabel,
                          dialog.signInButton};
    // Widgets get their final geometry when the layout is activated on showing, so positions are
    // read only after the window is exposed.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Starts at 1 because each widget is compared with the one before it; the tops must strictly
    // increase, so two widgets side by side would fail.
    for (int i = 1; i < order.size(); ++i)
        QVERIFY(order[i - 1]->geometry().top() < order[i]->geometry().top());
}

// Covers the three ways in which at least one field is empty; a single filled field must not be
// enough to send a request.
void TestLoginDialog::emptyFieldsSendNothing_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::newRow("both empty") << ""
                                << "";
    QTest::newRow("email empty") << ""
                                 << "pw";
    QTest::newRow("password empty") << "ann@example.com"
                                    << "";
}

// The listener is there to prove a negative: the address is valid and reachable, so an empty
// request list means that the dialog stopped by itself and not that the sending failed.
void TestLoginDialog::emptyFieldsSendNothing() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    RawListener listener;
    qputenv("TARVEX_API", listener.baseUrl().toUtf8());
    LoginDialog dialog;
    dialog.emailEdit->setText(email);
    dialog.passwordEdit->setText(password);
    dialog.doLogin();
    QCOMPARE(dialog.errorLabel->text(), kEnterBoth);
    QVERIFY(dialog.signInButton->isEnabled());
    // Rejected is also the result a QDialog starts with, so this shows that the dialog was not
    // accepted, not that it was closed.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(listener.requests.isEmpty());
}

// The listener refuses the sign-in, which keeps the dialog open, so the key and the button can
// both be tried on the same dialog. Request counts are compared without waiting, since the key or
// click event returns after the reply was handled.
void TestLoginDialog::returnAndButtonBothSignIn() {
    RawListener listener;
    listener.reply(401, R"({"detail":"Wrong email or password."})");
    qputenv("TARVEX_API", listener.baseUrl().toUtf8());
    LoginDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    // Both fields are still empty here, so Return reaches the local check and shows its message
    // without a request.
    QTest::keyClick(dialog.passwordEdit, Qt::Key_Return);
    QCOMPARE(dialog.errorLabel->text(), kEnterBoth);

    dialog.emailEdit->setText(QStringLiteral("ann@example.com"));
    dialog.passwordEdit->setText(QStringLiteral("pw"));
    // Return in the e-mail field does not sign in; in the password field it does, once.
    QTest::keyClick(dialog.emailEdit, Qt::Key_Return);
    QVERIFY(listener.requests.isEmpty());
    QTest::keyClick(dialog.passwordEdit, Qt::Key_Return);
    QCOMPARE(listener.requests.size(), 1);
    QCOMPARE(dialog.errorLabel->text(), QStringLiteral("Wrong email or password."));

    // The count goes from 1 to 2, so the button sends exactly one request of its own, and the
    // refused sign-in before it has left the button usable.
    QTest::mouseClick(dialog.signInButton, Qt::LeftButton);
    QCOMPARE(listener.requests.size(), 2);
    QVERIFY(dialog.isVisible());
}

// Reads back what the dialog really put on the wire. The refusal keeps the dialog usable for the
// second sign-in further down.
void TestLoginDialog::requestShape() {
    RawListener listener;
    listener.reply(401, R"({"detail":"no"})");
    // The trailing slash must be dropped before the path is appended; otherwise the target below
    // would start with two slashes.
    qputenv("TARVEX_API", (listener.baseUrl() + QLatin1Char('/')).toUtf8());
    Session::token = QStringLiteral("left-over"); // never sent with a sign-in
    LoginDialog dialog;
    dialog.emailEdit->setText(QStringLiteral("  ann@example.com \t"));
    dialog.passwordEdit->setText(QStringLiteral(" pass word "));
    dialog.doLogin();
    QCOMPARE(listener.requests.size(), 1);
    // Refers to an entry inside the listener's list, so it is used only before the next sign-in,
    // which adds another entry to that list.
    const RawListener::Request& req = listener.requests.first();
    QCOMPARE(req.method, QByteArray("POST"));
    QCOMPARE(req.target, QByteArray("/api/auth/native-login"));
    QVERIFY(!req.headers.contains("authorization"));
    QCOMPARE(req.headers.value("content-type"), QByteArray("application/json"));
    const QJsonObject sent = QJsonDocument::fromJson(req.body).object();
    // Exactly two keys: a field added to the request body has to be added here as well.
    QCOMPARE(sent.size(), 2);
    // The e-mail loses its surrounding spaces and the tab, while the password keeps its single
    // space on either side, because spaces can be part of a password.
    QCOMPARE(sent.value(QLatin1String("email")).toString(), QStringLiteral("ann@example.com"));
    QCOMPARE(sent.value(QLatin1String("password")).toString(), QStringLiteral(" pass word "));

    // An e-mail of only spaces passes the emptiness check and goes out empty.
    dialog.emailEdit->setText(QStringLiteral("   "));
    dialog.doLogin();
    QCOMPARE(listener.requests.size(), 2);
    QCOMPARE(
        QJsonDocument::fromJson(listener.requests[1].body).object().value(QLatin1String("email")).toString(),
        QString());
    // Trimming applies to the value that is sent; the text in the field stays as the user typed
    // it.
    QCOMPARE(dialog.emailEdit->text(), QStringLiteral("   "));
}

// The rows fix how a reply is judged. A token counts only if it is a non-empty string on a success
// status. Otherwise a detail that is a non-empty string is shown word for word, whatever the
// status, and anything else falls back to the can't-reach text.
void TestLoginDialog::replies_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message"); // empty: accepted
    QTest::addColumn<QString>("token");
    QTest::newRow("token") << 200 << QByteArray(R"({"token":"t-1"})") << QString() << "t-1";
    QTest::newRow("refusal with detail")
        << 401 << QByteArray(R"({"detail":"Wrong email or password."})") << "Wrong email or password."
        << "";
    QTest::newRow("detail is an array") << 401 << QByteArray(R"({"detail":["Wrong"]})") << kCantReach << "";
    QTest::newRow("detail is an object")
        << 422 << QByteArray(R"({"detail":{"msg":"x"}})") << kCantReach << "";
    QTest::newRow("detail is empty") << 401 << QByteArray(R"({"detail":""})") << kCantReach << "";
    QTest::newRow("error page") << 502 << QByteArray("<html>Bad gateway</html>") << kCantReach << "";
    QTest::newRow("success without token") << 200 << QByteArray("{}") << kCantReach << "";
    QTest::newRow("token not a string") << 200 << QByteArray(R"({"token":42})") << kCantReach << "";
    QTest::newRow("empty token") << 200 << QByteArray(R"({"token":""})") << kCantReach << "";
    QTest::newRow("success with detail only")
        << 200 << QByteArray(R"({"detail":"Account locked"})") << "Account locked"
        << "";
    // The status outranks the token: with 401 the "t-2" in the body must not be stored, and
    // "Expired" is shown.
    QTest::newRow("token on an error status")
        << 401 << QByteArray(R"({"token":"t-2","detail":"Expired"})") << "Expired"
        << "";
}

// Serves one prepared reply and compares the outcome. The token is checked before the two cases
// part, so a refused row also proves that nothing was stored.
void TestLoginDialog::replies() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    QFETCH(QString, token);
    RawListener listener;
    listener.reply(status, body);
    qputenv("TARVEX_API", listener.baseUrl().toUtf8());
    LoginDialog dialog;
    dialog.emailEdit->setText(QStringLiteral("ann@example.com"));
    dialog.passwordEdit->setText(QStringLiteral("pw"));
    dialog.doLogin();
    QCOMPARE(Session::token, token);
    if (message.isEmpty()) {
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        return;
    }
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(dialog.errorLabel->text(), message);
    QVERIFY(dialog.signInButton->isEnabled());
    // After a refusal both fields keep their text, so the user can correct one of them and try
    // again.
    QCOMPARE(dialog.emailEdit->text(), QStringLiteral("ann@example.com"));
    QCOMPARE(dialog.passwordEdit->text(), QStringLiteral("pw"));
}

// The silent listener takes the request but never answers, so the sign-in ends through its
// timeout. That leaves a window in which the waiting state can be looked at.
void TestLoginDialog::busyStateWhileWaiting() {
    RawListener listener;
    listener.setSilent(true);
    qputenv("TARVEX_API", listener.baseUrl().toUtf8());
    // Shortens the wait to one second. The value is written before the sign-in starts and goes to
    // the temporary settings directory.
    QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory"))
        .setValue(QStringLiteral("net/timeoutSeconds"), 1);
    LoginDialog dialog;
    dialog.emailEdit->setText(QStringLiteral("ann@example.com"));
    dialog.passwordEdit->setText(QStringLiteral("pw"));
    bool seenBusy = false;
    // Looked at from inside the sign-in's own event loop, once the request is on its way.
    QTimer probe;
    connect(&probe, &QTimer::timeout, &dialog, [&] {
        // Ticks that come before the request has arrived are skipped, as the dialog may not have
        // reached its waiting state yet.
        if (listener.requests.isEmpty())
            return;
        seenBusy =
            !dialog.signInButton->isEnabled() && dialog.errorLabel->text() == QLatin1String("Signing in...");
        // Stopped after the first real look, so that a later tick cannot overwrite seenBusy or
        // press Return again.
        probe.stop();
        // A second attempt while the first waits is ignored.
        QTest::keyClick(dialog.passwordEdit, Qt::Key_Return);
    });
    probe.start(10);
    dialog.doLogin();
    // Removed before the first check, because a failing QVERIFY leaves the function at once and
    // the short timeout would then stay in force for later tests.
    QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory"))
        .remove(QStringLiteral("net/timeoutSeconds"));
    QVERIFY(seenBusy);
    // Still one request, although Return was pressed a second time during the wait.
    QCOMPARE(listener.requests.size(), 1);
    QCOMPARE(dialog.errorLabel->text(), kCantReach);
    QVERIFY(dialog.signInButton->isEnabled());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

void TestLoginDialog::unreachableService() {
    quint16 port = 0;
    {
        // Listens just long enough to learn a port number. At the end of the block the listener is
        // destroyed, so connecting to that port is refused.
        RawListener closed;
        port = QUrl(closed.baseUrl()).port();
    }
    qputenv("TARVEX_API", QStringLiteral("http://127.0.0.1:%1").arg(port).toUtf8());
    LoginDialog dialog;
    dialog.emailEdit->setText(QStringLiteral("ann@example.com"));
    dialog.passwordEdit->setText(QStringLiteral("pw"));
    dialog.doLogin();
    QCOMPARE(dialog.errorLabel->text(), kCantReach);
    QVERIFY(dialog.signInButton->isEnabled());
    QVERIFY(Session::token.isEmpty());
}

// emailDecor is a pattern around the account's e-mail, and passwordMode says how the right
// password is altered before it is typed. The two rows for "spaced" differ only in that mode: the
// full password is accepted, the one without its outer spaces is refused.
void TestLoginDialog::realService_data() {
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("emailDecor"); // %1 is the e-mail
    QTest::addColumn<QString>("passwordMode");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain") << "alice"
                           << "%1"
                           << "exact" << true;
    QTest::newRow("e-mail with spaces around") << "alice"
                                               << "  %1  "
                                               << "exact" << true;
    QTest::newRow("wrong password") << "alice"
                                    << "%1"
                                    << "wrong" << false;
    QTest::newRow("password spaces kept") << "spaced"
                                          << "%1"
                                          << "exact" << true;
    QTest::newRow("password spaces are part of it") << "spaced"
                                                    << "%1"
                                                    << "trimmed" << false;
}

// Signs in against the running service instead of a prepared reply, so the request format and the
// service's own rules are tested together.
void TestLoginDialog::realService() {
    QFETCH(QString, account);
    QFETCH(QString, emailDecor);
    QFETCH(QString, passwordMode);
    QFETCH(bool, accepted);
    const TestAccount& who = account == QLatin1String("alice") ? server.alice() : spaced;
    QString password = who.password;
    // Adding a letter to the right password gives one that is certain to differ from it; "exact"
    // leaves it as it is.
    if (passwordMode == QLatin1String("wrong"))
        password += QStringLiteral("x");
    else if (passwordMode == QLatin1String("trimmed"))
        password = password.trimmed();
    qputenv("TARVEX_API", server.baseUrl().toUtf8());
    LoginDialog dialog;
    dialog.emailEdit->setText(emailDecor.arg(who.email));
    dialog.passwordEdit->setText(password);
    dialog.doLogin();
    QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
    if (!accepted) {
        QVERIFY(Session::token.isEmpty());
        // The service's own words, not the unreachable-service text.
        QVERIFY(!dialog.errorLabel->text().isEmpty());
        QVERIFY(dialog.errorLabel->text() != kCantReach);
        return;
    }
    QVERIFY(!Session::token.isEmpty());
    bool ok = false;
    // A non-empty token alone proves little, so it is put to use: the service must accept it and
    // answer with the name of the account that signed in.
    const QJsonObject me = ApiClient().me(&ok);
    QVERIFY(ok);
    QCOMPARE(me.value(QLatin1String("user")).toObject().value(QLatin1String("name")).toString(), who.name);
}

// Supplies main() with an application object that can show widgets, which the dialogs need.
QTEST_MAIN(TestLoginDialog)
#include "tst_logindialog.moc"
