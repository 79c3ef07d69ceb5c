// The account button and its menu, against the real board service.
#include "app/apptest.h"
#include "features/modalanswers.h"
#include "net/desktop.h"
#include "net/profilemenu.h"
#include "net/session.h"
#include "net/tokenstore.h"
#include "support/serverfixture.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <memory>

namespace {

// A loopback address where no service is expected to listen, so requests fail without leaving the
// machine.
const QByteArray kDeadService = "http://127.0.0.1:1";

// Gives the first action whose text matches exactly, or null. Callers trigger the result directly,
// so a renamed menu entry has to be renamed in the tests too.
QAction* actionNamed(QToolButton* button, const QString& text) {
    for (QAction* a : button->menu()->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// Swatches are told apart by their tooltip, which holds the colour's name. The search goes through
// all levels below the menu, since its widgets need not be direct children.
QToolButton* swatchNamed(QToolButton* button, const QString& name) {
    for (auto* b : button->menu()->findChildren<QToolButton*>()) {
        if (b->toolTip() == name)
            return b;
    }
    return nullptr;
}

// The texts come back as set, markup included, so a bold name has to be looked for with its tags.
QStringList labelTexts(QToolButton* button) {
    QStringList texts;
    for (auto* l : button->menu()->findChildren<QLabel*>())
        texts << l->text();
    return texts;
}

} // namespace

// Builds the account button with ProfileMenu::makeButton, then reads its face and menu or triggers
// its actions. Hooks stand in for the browser and for the restart and record what they were asked;
// the environment variable TARVEX_API selects the service. Server and session are shared, so
// init() resets what one test could leave to the next.
class TestProfileMenu : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;
    ServerFixture server;
    // The addresses handed to the browser hook since the current test began.
    QStringList opened;
    int restarts = 0;

    // Gives a fresh object on each call. As a temporary it is destroyed at the end of the
    // statement, which writes changes out, so the next reader sees them. QSettings cannot be
    // copied; returning it by value relies on the guaranteed elision of C++17.
    QSettings accountStore() { return QSettings(QStringLiteral("Tarvex"), QStringLiteral("Board")); }

private slots:
    void initTestCase() {
        QVERIFY(settingsDir.isValid());
        // Comes before any settings are used, so that accents and tokens end up in the temporary
        // folder and not in the user's own settings.
        isolateSettings(settingsDir.path());
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        Session::token = server.alice().token;
        // Answering true reports the address as opened, so no browser starts and the caller does
        // not take the failure path.
        Desktop::openUrlHook = [this](const QUrl& url) {
            opened << url.toString();
            return true;
        };
        Desktop::restartHook = [this] { ++restarts; };
    }

    void init() {
        // Some tests point this at the dead address, so it is set again before each test and data
        // row.
        qputenv("TARVEX_API", server.baseUrl().toUtf8());
        opened.clear();
        restarts = 0;
        // Accent and style sheet outlive a single button: one is stored, the other belongs to the
        // application. Left over from an earlier test, either would upset the checks for the
        // default colour.
        accountStore().remove(QStringLiteral("accent"));
        qApp->setStyleSheet(QString());
    }

    void initials_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("initials");
        QTest::newRow("two words") << "mia fox"
                                   << ""
                                   << "MF";
        QTest::newRow("one word") << "mia"
                                  << ""
                                  << "M";
        // Underscore and hyphen split a name just as spaces do: the parts are mia, fox and lee,
        // and only the first two give a letter.
        QTest::newRow("first two parts only") << "mia_fox-lee"
                                              << ""
                                              << "MF";
        QTest::newRow("leading spaces trimmed") << "   ann lee"
                                                << ""
                                                << "AL";
        QTest::newRow("name wins over e-mail") << "Zoe"
                                               << "jane.doe@example.org"
                                               << "Z";
        // Only the part before the @ counts, split at the dot into jane and doe. With the domain
        // included, a local part of one word would pick up a second letter from it.
        QTest::newRow("e-mail local part") << ""
                                           << "jane.doe@example.org"
                                           << "JD";
        // A name of nothing but spaces counts as missing, so the e-mail address takes over instead
        // of the fallback letter.
        QTest::newRow("blank name uses e-mail") << "   "
                                                << "kim_park@example.org"
                                                << "KP";
        QTest::newRow("nothing at all") << ""
                                        << ""
                                        << "U";
        // The text is not empty, but splitting it leaves no part to take a letter from, so the
        // result is the same as with no name at all.
        QTest::newRow("only separators") << "._-"
                                         << ""
                                         << "U";
        // Upper case has to follow Unicode rules; a conversion for ASCII letters alone would leave
        // both initials small.
        QTest::newRow("lower case non-latin") << "\u00E9mile \u00F8ster"
                                              << ""
                                              << "\u00C9\u00D8";
    }

    void initials() {
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(QString, initials);
        QCOMPARE(profileInitials(name, email), initials);
    }

    // The service may name a portal of its own. Whatever cannot be used as a web address with a
    // host, or as a path on the service, falls back to the service's account page.
    void accountPage_data() {
        QTest::addColumn<QString>("portal");
        QTest::addColumn<QString>("address");
        const QString base = QStringLiteral("http://svc.test");
        QTest::newRow("none named") << "" << base + "/account";
        QTest::newRow("a path on the service") << "/account" << base + "/account";
        QTest::newRow("a portal elsewhere") << "https://accounts.example.org/me"
                                            << "https://accounts.example.org/me";
        QTest::newRow("script address") << "javascript:alert(1)" << base + "/account";
        QTest::newRow("local file") << "file:///etc/passwd" << base + "/account";
        // Begins with a slash like a path, but two slashes introduce a host name. It is therefore
        // not taken for a path on the service.
        QTest::newRow("scheme-relative") << "//elsewhere.example/x" << base + "/account";
        QTest::newRow("no host") << "https:///x" << base + "/account";
    }

    void accountPage() {
        QFETCH(QString, portal);
        QFETCH(QString, address);
        QCOMPARE(accountPageAddress(portal, QStringLiteral("http://svc.test")), address);
    }

    // Unlike the account page there is no default to fall back on: a path that is refused gives an
    // empty address.
    void serviceAddresses_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("address");
        const QString base = QStringLiteral("http://127.0.0.1:8787");
        QTest::newRow("a path") << "/downloads/quillory-latest" << base + "/downloads/quillory-latest";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("no leading slash") << "downloads/x"
                                          << "";
        // Put straight after the base, this would turn the service's host and port into user info
        // and make the name behind the @ the host. Requiring a leading slash rules that out.
        QTest::newRow("another host as user info") << "@evil.example/x"
                                                   << "";
        QTest::newRow("scheme-relative") << "//evil.example/x"
                                         << "";
        QTest::newRow("a whole address") << "https://evil.example/x"
                                         << "";
        QTest::newRow("port swapped") << ":9999/x"
                                      << "";
    }

    void serviceAddresses() {
        QFETCH(QString, path);
        QFETCH(QString, address);
        QCOMPARE(serviceAddress(path, QStringLiteral("http://127.0.0.1:8787")), address);
    }

    void profileFillsTheHeaderAndAvatar() {
        QWidget parent;
        QToolButton* button = ProfileMenu::makeButton(&parent, "Board", "board", "0.11.0");
        // Read before the event loop has run, so this is the button as first made, with its
        // defaults. The profile arrives later, which is why the initials below are waited for.
        QCOMPARE(button->text(), QStringLiteral("U"));
        QCOMPARE(button->toolTip(), QStringLiteral("Account"));
        QCOMPARE(button->popupMode(), QToolButton::InstantPopup);
        QTRY_COMPARE(button->text(), QStringLiteral("AA"));
        const QStringList labels = labelTexts(button);
        QVERIFY2(labels.contains(QStringLiteral("<b>Alice Archer</b>")), qPrintable(labels.join(',')));
        QVERIFY(labels.contains(server.alice().email));
        QVERIFY(labels.contains(QStringLiteral("Team plan  \u00B7  Tarvex included")));

        QStringList entries;
        for (QAction* a : button->menu()->actions())
            entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
        // Pins the order of the menu as well as its content. The two empty strings are entries
        // without a text of their own.
        QCOMPARE(entries,
                 QStringList({"", "-", "Profile settings", "Check for updates", "", "-", "Sign out"}));

        actionNamed(button, QStringLiteral("Profile settings"))->trigger();
        QCOMPARE(opened, QStringList{server.baseUrl() + QStringLiteral("/account")});
    }

    void unreachableServiceLeavesTheDefaults() {
        qputenv("TARVEX_API", kDeadService);
        QWidget parent;
        QToolButton* button = ProfileMenu::makeButton(&parent, "Board", "board", "0.11.0");
        // The expected state is also the starting state, so there is no change to wait for. The
        // fixed pause gives the failed request time to do its damage, if it did any.
        QTest::qWait(300);
        QCOMPARE(button->text(), QStringLiteral("U"));
        QVERIFY(labelTexts(button).contains(QStringLiteral("<b>User</b>")));
        actionNamed(button, QStringLiteral("Profile settings"))->trigger();
        // The account page stays reachable from the menu without a profile: the address is built
        // from the service's base alone.
        QCOMPARE(opened, QStringList{QString::fromLatin1(kDeadService) + QStringLiteral("/account")});
    }

    void accentIsStoredAndAppliedAtNextStart() {
        {
            QWidget parent;
            QToolButton* button = ProfileMenu::makeButton(&parent, "Board", "board", "0.11.0");
            // Nothing stored: the default colour, and the application's style is left alone.
            QVERIFY(button->styleSheet().contains(QStringLiteral("background:#2F6FED;")));
            QVERIFY(qApp->styleSheet().isEmpty());
            // The menu holds no tool buttons other than the swatches, one for each accent.
            QCOMPARE(button->menu()->findChildren<QToolButton*>().size(), ProfileMenu::kAccents.size());

            // One click has to do three things: recolour this button, restyle the running
            // application and store the choice for the next start.
            swatchNamed(button, QStringLiteral("Purple"))->click();
            QVERIFY(button->styleSheet().contains(QStringLiteral("background:#6D3BD1;")));
            QVERIFY(qApp->styleSheet().contains(QStringLiteral("border-bottom:2px solid #6D3BD1;")));
            QCOMPARE(accountStore().value(QStringLiteral("accent")).toString(), QStringLiteral("#6D3BD1"));
        }
        // Clears what the click applied, as a new process would start without it. Otherwise the
        // check at the end could pass on the old style sheet and not on what the second button
        // set.
        qApp->setStyleSheet(QString());
        QWidget parent;
        QToolButton* next = ProfileMenu::makeButton(&parent, "Board", "board", "0.11.0");
        QVERIFY(next->styleSheet().contains(QStringLiteral("background:#6D3BD1;")));
        QCOMPARE(qApp->styleSheet(),
                 QStringLiteral("QTabBar::tab:selected{color:#6D3BD1;border-bottom:2px solid "
                                "#6D3BD1;}QPushButton#txPrimary{background:#6D3BD1;color:white;}"));
    }

    void storedAccentThatIsNoColourIsIgnored() {
        // The stored text is put into a style sheet, where this value would close the rule and
        // open another. As it is no colour it counts as nothing stored: default accent,
        // application style untouched.
        accountStore().setValue(QStringLiteral("accent"), QStringLiteral("red;}QWidget{background:url(x)"));
        QWidget parent;
        QToolButton* button = ProfileMenu::makeButton(&parent, "Board", "board", "0.11.0");
        QVERIFY(button->styleSheet().contains(QStringLiteral("background:#2F6FED;")));
        QVERIFY(qApp->styleSheet().isEmpty());
    }

    // Each row names the client's version, whether the service answers, the button pressed in the
    // box, the box as BoxAnswers records it, and the path expected to open, empty for none.
    void updateCheck_data() {
        QTest::addColumn<QString>("clientVersion");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("download");
        QTest::newRow("latest") << "0.11.0" << true << int(QMessageBox::Ok)
                                << "Tarvex|You're on the latest version (v0.11.0).|"
                                << "";
        QTest::newRow("older, download")
            << "0.10.9" << true << int(QMessageBox::Yes)
            << "Tarvex|Update available: v0.11.0 (you have v0.10.9).\n\nDownload now?|"
            << "/downloads/quillory-latest";
        // The check asks whether the versions differ, not which one is higher: 0.12.0 is not
        // 0.11.0, so the service's version is offered although it is older.
        QTest::newRow("newer is offered too, declined")
            << "0.12.0" << true << int(QMessageBox::No)
            << "Tarvex|Update available: v0.11.0 (you have v0.12.0).\n\nDownload now?|"
            << "";
        QTest::newRow("unreachable") << "0.11.0" << false << int(QMessageBox::Ok)
                                     << "Tarvex|Couldn't check for updates right now.|"
                                     << "";
    }

    void updateCheck() {
        QFETCH(QString, clientVersion);
        QFETCH(bool, reachable);
        QFETCH(int, answer);
        QFETCH(QString, box);
        QFETCH(QString, download);
        QWidget parent;
        QToolButton* button = ProfileMenu::makeButton(&parent, "Board", "board", clientVersion);
        // Changed only after the button is made, so it is the update check that meets the dead
        // address.
        if (!reachable)
            qputenv("TARVEX_API", kDeadService);
        // Has to exist before the action is triggered, since it answers the box that would
        // otherwise wait for a user.
        BoxAnswers boxes{QMessageBox::StandardButton(answer)};
        actionNamed(button, QStringLiteral("Check for updates"))->trigger();
        QTRY_COMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.seen.first(), box);
        if (download.isEmpty()) {
            // That nothing opens cannot be waited for, so the test pauses for a fixed time and
            // then looks.
            QTest::qWait(200);
            QVERIFY(opened.isEmpty());
        } else {
            QTRY_COMPARE(opened, QStringList{server.baseUrl() + download});
        }
    }

    void signOutEndsTheSessionAtTheService() {
        // A session of its own, so that the other tests keep theirs.
        const QString token = server.signIn(server.bob().email, server.bob().password);
        QVERIFY(!token.isEmpty());
        // The menu signs out whichever session is current, so the shared one is swapped for Bob's
        // first.
        Session::token = token;
        QWidget parent;
        QToolButton* button = ProfileMenu::makeButton(&parent, "Board", "board", "0.11.0");
        actionNamed(button, QStringLiteral("Sign out"))->trigger();
        QVERIFY(Session::token.isEmpty());
        QCOMPARE(restarts, 1);
        QVERIFY(TokenStore::load().isEmpty());
        // Asked once and without retries, so signing out must have reached the service by the time
        // the trigger returned. Forgetting the token locally would not be enough.
        QCOMPARE(server.request("GET", QStringLiteral("/api/me"), token).status, 401);
        // Only the one session ends; the token shared by the other tests goes on working.
        QCOMPARE(server.request("GET", QStringLiteral("/api/me"), server.alice().token).status, 200);
        Session::token = server.alice().token;
    }
};

QTEST_MAIN(TestProfileMenu)
#include "tst_profilemenu.moc"
