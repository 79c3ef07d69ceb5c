/*
 * Builds the account button with its menu, fills it from the service and carries out the menu's
 * actions. The button appears at once with placeholders, and a profile request that does not block
 * replaces them when its reply arrives. The menu actions and that reply share one ProfileWidgets
 * record, which also keeps the account page address for a later click. Accent colours are read
 * from the settings at construction, checked, and pasted into style sheets; picking a swatch
 * restyles everything and writes the choice back. Addresses taken from replies pass a check before
 * they are handed to the browser.
 */
#include "net/profilemenu.h"

#include "net/apiclient.h"
#include "net/desktop.h"
#include "net/httpcall.h"
#include "net/session.h"
#include "net/tokenstore.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <functional>
#include <memory>

// The swatches appear in this order. Each colour has the "#rrggbb" form that validAccent()
// accepts, so a pick survives being stored and read back; an entry in another form would be lost
// at the next start.
const QList<Accent> ProfileMenu::kAccents = {
    {QStringLiteral("Blue"), QStringLiteral("#2F6FED")},
    {QStringLiteral("Green"), QStringLiteral("#107C41")},
    {QStringLiteral("Orange"), QStringLiteral("#C4581C")},
    {QStringLiteral("Red"), QStringLiteral("#C62F22")},
    {QStringLiteral("Purple"), QStringLiteral("#6D3BD1")},
    {QStringLiteral("Teal"), QStringLiteral("#0F8F8F")},
    {QStringLiteral("Slate"), QStringLiteral("#334155")},
};

// "Mira van Dalen" splits into three parts and gives "MV", as only the first two count. With an
// empty name, a local part "jo_smith" gives "JS", and a single part "mira" gives "M".
QString profileInitials(const QString& name, const QString& email) {
    QString source = name.trimmed();
    if (source.isEmpty())
        source = email.section(QLatin1Char('@'), 0, 0);
    static const QRegularExpression separators(QStringLiteral("[ ._-]+"));
    // Skipping empty parts matters for a source such as "_jo", which would otherwise start with an
    // empty part and lose its first letter.
    const QStringList parts = source.split(separators, Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return QStringLiteral("U");
    QString initials = parts.at(0).left(1);
    if (parts.size() > 1)
        initials += parts.at(1).left(1);
    return initials.toUpper();
}

// "/account" is appended to the base as it stands, while "", "account" and "//host/account" give
// an empty string. No slash is added or removed at the join, so the base should not end in one.
QString serviceAddress(const QString& path, const QString& base) {
    // After the base's own authority, a path that starts with a single "/" cannot name another host.
    if (!path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1String("//")))
        return QString();
    return base + path;
}

QString accountPageAddress(const QString& portalUrl, const QString& base) {
    // The path form is tried first, because a bare path has no scheme or host and would fail the
    // checks for a full address below.
    const QString onService = serviceAddress(portalUrl, base);
    if (!onService.isEmpty())
        return onService;
    const QUrl url(portalUrl, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // The host check turns away text that parses but names no server, such as "https:/account". An
    // empty portalUrl is not a valid QUrl and ends at the fallback too.
    if (url.isValid() && !url.host().isEmpty() &&
        (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
        return url.toString();
    return base + QStringLiteral("/account");
}

// The result is inserted into style sheet text, so a value of another form must not get through:
// "#2F6FED" is returned unchanged, "#abc" and "red" become empty.
QString validAccent(const QString& stored) {
    static const QRegularExpression colour(QStringLiteral("^#[0-9A-Fa-f]{6}$"));
    return colour.match(stored).hasMatch() ? stored : QString();
}

// An absent setting reads as an empty string and fails the pattern. The empty result lets
// makeButton() tell "nothing picked" from a stored colour that happens to equal the default.
QString storedAccent(const QString& appName) {
    return validAccent(
        QSettings(QStringLiteral("Tarvex"), appName).value(QStringLiteral("accent")).toString());
}

namespace {

const QString kDefaultAccent = QStringLiteral("#2F6FED");
const QString kBoxTitle = QStringLiteral("Tarvex");

// The white ring keeps the avatar apart from a bar of the same colour.
QString avatarStyle(const QString& c) {
    // The 28px content plus a 2px border on both sides makes 32px, so the 16px radius draws a full
    // circle. Changing one of these numbers means changing the others.
    return QStringLiteral("QToolButton{background:%1;color:white;font-weight:bold;border:2px solid white;"
                          "border-radius:16px;padding:0;"
                          "min-width:28px;max-width:28px;min-height:28px;max-height:28px;}"
                          "QToolButton::menu-indicator{image:none;}")
        .arg(c);
}

// A single arg() call replaces both the text and the border colour in the first rule, since it
// fills every %1. The second rule applies only to push buttons whose object name is txPrimary.
QString applicationStyle(const QString& c) {
    return QStringLiteral("QTabBar::tab:selected{color:%1;border-bottom:2px solid %1;}"
                          "QPushButton#txPrimary{background:%1;color:white;}")
        .arg(c);
}

QString planStyle(const QString& c) {
    return QStringLiteral("color:%1;font-size:11px;font-weight:bold;").arg(c);
}

// Without a border the radius is half of the 20px side, which makes the swatch round.
QString swatchStyle(const QString& c) {
    return QStringLiteral("QToolButton{background:%1;border:none;border-radius:10px;min-width:20px;"
                          "max-width:20px;min-height:20px;max-height:20px;}")
        .arg(c);
}

// One request that does not block: its access manager lives until the reply has been handled, or
// goes with `owner`. `done` gets the reply's top-level object, empty for any failure.
void requestAsync(QObject* owner, const QString& method, const QString& path,
                  const std::function<void(const QJsonObject&)>& done) {
    auto* manager = new QNetworkAccessManager(owner);
    QNetworkRequest request(QUrl(Session::apiBase() + path, QUrl::TolerantMode));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // A stalled transfer is aborted after this time, which also emits finished, so `done` still
    // runs.
    request.setTransferTimeout(requestTimeoutMs());
    if (!Session::token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + Session::token.toUtf8());
    // A POST goes out with an empty body; any other method name becomes a GET.
    QNetworkReply* reply =
        method == QLatin1String("POST") ? manager->post(request, QByteArray()) : manager->get(request);
    // With `owner` as the context object, the connection ends when the owner is destroyed, so
    // `done` cannot run on widgets that are gone.
    QObject::connect(reply, &QNetworkReply::finished, owner, [manager, reply, done] {
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
        // The reply is a child of the manager and goes with it. Deletion is deferred because this
        // code still runs inside the reply's own signal.
        manager->deleteLater();
        done(doc.isObject() ? doc.object() : QJsonObject());
    });
}

// The pointers do not own anything: the widgets belong to the button's object tree. The record
// itself is shared by the callbacks that capture it and lives as long as the last of them.
struct ProfileWidgets {
    QToolButton* button = nullptr;
    QLabel* nameLabel = nullptr;
    QLabel* emailLabel = nullptr;
    QLabel* planLabel = nullptr;
    // The account page the service named in its last profile reply.
    QString portalUrl;
};

// An empty reply leaves the name as it was, clears the e-mail and plan, and sets the initials to
// "U", which is how the button starts out.
void showProfile(ProfileWidgets& w, const QJsonObject& reply) {
    const QJsonObject user = reply.value(QLatin1String("user")).toObject();
    const QString name = user.value(QLatin1String("name")).toString();
    const QString email = user.value(QLatin1String("email")).toString();
    // The label renders rich text, so the name is escaped: "A<b" has to show as typed and not open
    // a tag. The e-mail label needs the same; the plan label is plain text and does not.
    if (!name.isEmpty())
        w.nameLabel->setText(QStringLiteral("<b>") + name.toHtmlEscaped() + QStringLiteral("</b>"));
    w.emailLabel->setText(email.toHtmlEscaped());
    QString plan = reply.value(QLatin1String("plan_label")).toString();
    // A missing "tarvex" object or "included" key reads as false and adds nothing.
    if (reply.value(QLatin1String("tarvex")).toObject().value(QLatin1String("included")).toBool())
        plan += QStringLiteral("  \u00B7  Tarvex included");
    w.planLabel->setText(plan);
    w.button->setText(profileInitials(name, email));
    // Overwritten even when empty, in which case "Profile settings" opens the service's own
    // account page.
    w.portalUrl = reply.value(QLatin1String("portal_url")).toString();
}

// Two requests in a row: the first asks for the latest version, the second, sent only after a Yes,
// asks for the download address. Both end with `owner`, so no dialog appears once the button is
// gone.
void checkForUpdates(QWidget* owner, const QString& appId, const QString& version) {
    requestAsync(
        owner, QStringLiteral("GET"), QStringLiteral("/api/updates?client=qt&app=") + appId,
        [owner, appId, version](const QJsonObject& reply) {
            const QString latest = reply.value(QLatin1String("version")).toString();
            QWidget* parent = owner->window();
            // An empty reply and a reply without a version both end here.
            if (latest.isEmpty()) {
                QMessageBox::warning(parent, kBoxTitle,
                                     QStringLiteral("Couldn't check for updates right now."),
                                     QMessageBox::Ok);
                return;
            }
            // Versions are compared as text, not by order: with 1.4.0 running, "1.4.0" counts as
            // current and any other text brings the question.
            if (latest == version) {
                QMessageBox::information(parent, kBoxTitle,
                                         QStringLiteral("You're on the latest version (v%1).").arg(version),
                                         QMessageBox::Ok);
                return;
            }
            const auto answer = QMessageBox::question(
                parent, kBoxTitle,
                QStringLiteral("Update available: v%1 (you have v%2).\n\nDownload now?").arg(latest, version),
                QMessageBox::Yes | QMessageBox::No);
            if (answer != QMessageBox::Yes)
                return;
            // The download is the browser's business: nothing fetched here is ever run.
            requestAsync(owner, QStringLiteral("POST"), QStringLiteral("/api/download/qt/") + appId,
                         [](const QJsonObject& download) {
                             // Only a page of the service itself: a reply cannot send the browser elsewhere.
                             const QString address = serviceAddress(
                                 download.value(QLatin1String("url")).toString(), Session::apiBase());
                             // A reply without a usable path gives an empty address, and no page
                             // is opened.
                             if (!address.isEmpty())
                                 Desktop::openUrl(QUrl(address, QUrl::TolerantMode));
                         });
        });
}

// An empty `maySignOut` counts as consent. The call to the service waits for its answer, and its
// result is ignored on purpose.
void signOut(const std::function<bool()>& maySignOut) {
    if (maySignOut && !maySignOut())
        return;
    // The service forgets the token before this copy of the program does; a service that cannot
    // be reached does not keep the user signed in here.
    ApiClient().revokeToken();
    // Both the token in memory and the stored one go before the restart, because the new copy
    // starts with whatever is still stored.
    Session::token.clear();
    TokenStore::clear();
    Desktop::restartProgram();
}

QWidget* themeSection(QMenu* menu, const std::function<void(const QString&)>& choose) {
    auto* section = new QWidget(menu);
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(QStringLiteral("Theme"), section);
    label->setStyleSheet(QStringLiteral("color:#777;font-size:10px;margin-left:12px;"));
    layout->addWidget(label);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(12, 4, 12, 8);
    for (const Accent& accent : ProfileMenu::kAccents) {
        auto* swatch = new QToolButton(section);
        swatch->setToolTip(accent.name);
        swatch->setAccessibleName(accent.name);
        swatch->setCursor(Qt::PointingHandCursor);
        swatch->setStyleSheet(swatchStyle(accent.colour));
        const QString colour = accent.colour;
        // The connection outlives this function, so it holds its own copies of `choose` and the
        // colour.
        QObject::connect(swatch, &QToolButton::clicked, section, [choose, colour] { choose(colour); });
        row->addWidget(swatch);
    }
    layout->addLayout(row);
    return section;
}

} // namespace

QToolButton* ProfileMenu::makeButton(QWidget* parent, const QString& appName, const QString& appId,
                                     const QString& version, std::function<bool()> maySignOut,
                                     std::function<void(const QString&)> accentPicked) {
    // Shared because the menu actions and the profile reply use it after this function has
    // returned.
    auto widgets = std::make_shared<ProfileWidgets>();
    auto* button = new QToolButton(parent);
    widgets->button = button;
    button->setText(QStringLiteral("U"));
    button->setToolTip(QStringLiteral("Account"));
    button->setAccessibleName(QStringLiteral("Account"));
    button->setCursor(Qt::PointingHandCursor);
    button->setPopupMode(QToolButton::InstantPopup);

    const QString stored = storedAccent(appName);
    // The default colours only the avatar and the plan line. The application's style sheet is left
    // alone until a valid accent is stored or picked.
    const QString colour = stored.isEmpty() ? kDefaultAccent : stored;
    button->setStyleSheet(avatarStyle(colour));
    if (!stored.isEmpty())
        qApp->setStyleSheet(applicationStyle(stored));

    auto* menu = new QMenu(button);
    menu->setAccessibleName(QStringLiteral("Account menu"));

    auto* header = new QWidget(menu);
    // The menu belongs to a button that may sit in a coloured bar whose style sheet makes labels
    // white; the header's text keeps the menu's own colour.
    header->setStyleSheet(QStringLiteral("QLabel{color:palette(window-text);}"));
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(12, 8, 12, 8);
    widgets->nameLabel = new QLabel(QStringLiteral("<b>User</b>"), header);
    widgets->nameLabel->setTextFormat(Qt::RichText);
    widgets->emailLabel = new QLabel(header);
    widgets->emailLabel->setTextFormat(Qt::RichText);
    widgets->emailLabel->setStyleSheet(QStringLiteral("color:#777;font-size:11px;"));
    widgets->planLabel = new QLabel(header);
    widgets->planLabel->setTextFormat(Qt::PlainText);
    widgets->planLabel->setStyleSheet(planStyle(colour));
    headerLayout->addWidget(widgets->nameLabel);
    headerLayout->addWidget(widgets->emailLabel);
    headerLayout->addWidget(widgets->planLabel);
    // A plain menu action cannot hold several labels; the widget action embeds the header and
    // takes ownership of it.
    auto* headerAction = new QWidgetAction(menu);
    headerAction->setDefaultWidget(header);
    menu->addAction(headerAction);
    menu->addSeparator();

    // The address is read at the click, not now, so a profile reply that arrives in between is
    // taken into account.
    menu->addAction(QStringLiteral("Profile settings"), button, [widgets] {
        Desktop::openUrl(
            QUrl(accountPageAddress(widgets->portalUrl, Session::apiBase()), QUrl::TolerantMode));
    });
    menu->addAction(QStringLiteral("Check for updates"), button,
                    [button, appId, version] { checkForUpdates(button, appId, version); });

    auto* themeAction = new QWidgetAction(menu);
    // A pick shows at once in the open windows, then is saved under `appName`, where
    // storedAccent() finds it at the next start. `accentPicked` comes last, so a listener that
    // reads the setting already gets the new colour.
    themeAction->setDefaultWidget(themeSection(menu, [widgets, appName, accentPicked](const QString& c) {
        qApp->setStyleSheet(applicationStyle(c));
        widgets->button->setStyleSheet(avatarStyle(c));
        widgets->planLabel->setStyleSheet(planStyle(c));
        QSettings(QStringLiteral("Tarvex"), appName).setValue(QStringLiteral("accent"), c);
        if (accentPicked)
            accentPicked(c);
    }));
    menu->addAction(themeAction);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Sign out"), button, [maySignOut] { signOut(maySignOut); });
    button->setMenu(menu);

    // Started last, when the labels that showProfile() writes to exist. It does not wait, so the
    // caller gets the button with its placeholders.
    requestAsync(button, QStringLiteral("GET"), QStringLiteral("/api/me"),
                 [widgets](const QJsonObject& reply) { showProfile(*widgets, reply); });
    return button;
}
