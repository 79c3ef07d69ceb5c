#include "net/logindialog.h"
#include "net/session.h"
#include "net/tokenstore.h"
#include "rawlistener.h"

#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

// The token store on a real keychain (run inside a private D-Bus session with an unlocked GNOME
// keyring) and without one (a bus address that leads nowhere). QUILLORY_EXPECT_KEYCHAIN says which.
class TestTokenStore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void saveLoadClear();
    void oldPlainTokenIsMoved();
    void signInKeepsTokenOutOfSettings();

private:
    QString settingsText() const;
    static QString legacyToken();

    QTemporaryDir settingsDir;
    bool expectKeychain = false;
};

void TestTokenStore::initTestCase() {
    QVERIFY(settingsDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    expectKeychain = qEnvironmentVariableIntValue("QUILLORY_EXPECT_KEYCHAIN") == 1;
    QCOMPARE(TokenStore::keychainAvailable(), expectKeychain);
}

void TestTokenStore::init() {
    TokenStore::clear();
    Session::token.clear();
}

// Every settings file the client wrote, concatenated.
QString TestTokenStore::settingsText() const {
    QString all;
    QDirIterator it(settingsDir.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            all += QString::fromUtf8(f.readAll());
    }
    return all;
}

QString TestTokenStore::legacyToken() {
    return QSettings(QStringLiteral("Tarvex"), QStringLiteral("Board"))
        .value(QStringLiteral("token"))
        .toString();
}

void TestTokenStore::saveLoadClear() {
    QCOMPARE(TokenStore::save(QStringLiteral("secret-one")), expectKeychain);
    QCOMPARE(TokenStore::load(), expectKeychain ? QStringLiteral("secret-one") : QString());
    QCOMPARE(TokenStore::save(QStringLiteral("secret-two")), expectKeychain);
    QCOMPARE(TokenStore::load(), expectKeychain ? QStringLiteral("secret-two") : QString());
    TokenStore::clear();
    QCOMPARE(TokenStore::load(), QString());
    QVERIFY(!settingsText().contains(QLatin1String("secret")));
}

void TestTokenStore::oldPlainTokenIsMoved() {
    {
        QSettings old(QStringLiteral("Tarvex"), QStringLiteral("Board"));
        old.setValue(QStringLiteral("token"), QStringLiteral("plain-old"));
        old.setValue(QStringLiteral("accent"), QStringLiteral("#123456"));
    }
    QVERIFY(settingsText().contains(QLatin1String("plain-old")));

    QCOMPARE(TokenStore::load(), QStringLiteral("plain-old"));
    QVERIFY(legacyToken().isEmpty());
    QVERIFY(!settingsText().contains(QLatin1String("plain-old")));
    // Other keys of that store are left alone.
    QCOMPARE(QSettings(QStringLiteral("Tarvex"), QStringLiteral("Board"))
                 .value(QStringLiteral("accent"))
                 .toString(),
             QStringLiteral("#123456"));
    // With a keychain the next run finds it there; without one it lasted for this run only.
    QCOMPARE(TokenStore::load(), expectKeychain ? QStringLiteral("plain-old") : QString());
}

void TestTokenStore::signInKeepsTokenOutOfSettings() {
    RawListener service;
    service.reply(200, R"({"token":"fresh-token"})");
    qputenv("TARVEX_API", service.baseUrl().toUtf8());

    LoginDialog dialog;
    // Without a keychain the dialog says once, before any attempt, that the sign-in will not last.
    QCOMPARE(dialog.errorLabel->text(), expectKeychain ? QString() : TokenStore::memoryOnlyNotice());
    dialog.emailEdit->setText(QStringLiteral("ann@example.com"));
    dialog.passwordEdit->setText(QStringLiteral("pw"));
    dialog.doLogin();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(Session::token, QStringLiteral("fresh-token"));
    QCOMPARE(TokenStore::load(), expectKeychain ? QStringLiteral("fresh-token") : QString());
    QVERIFY(legacyToken().isEmpty());
    QVERIFY(!settingsText().contains(QLatin1String("fresh-token")));
    qunsetenv("TARVEX_API");
}

QTEST_MAIN(TestTokenStore)
#include "tst_tokenstore.moc"
