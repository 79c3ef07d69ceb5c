#pragma once

#include <QList>
#include <QString>

#include <functional>

class QToolButton;
class QWidget;

// One theme colour of the account menu: its name (the swatch's tool tip) and "#rrggbb".
struct Accent {
    QString name;
    QString colour;
};

// The account button at the right end of the top bar: the user's initials on the accent colour,
// with a menu for the profile, the account page, the update check, the theme and sign-out.
class ProfileMenu {
public:
    static const QList<Accent> kAccents;

    // Builds the button (a child of `parent`) and its menu, and starts the profile request.
    // `appName` names the settings store ("Tarvex"/appName) that keeps the accent. "Sign out" asks
    // `maySignOut` first, when given: when it answers false, nothing is revoked or restarted.
    // `accentPicked`, when given, hears every accent colour the user picks.
    static QToolButton* makeButton(QWidget* parent, const QString& appName, const QString& appId,
                                   const QString& version, std::function<bool()> maySignOut = {},
                                   std::function<void(const QString&)> accentPicked = {});
};

// The avatar's letters: the first characters of the first two parts of the trimmed name (or of
// the e-mail's local part when the name is empty), split at runs of " ._-", upper case; "U" when
// there is nothing to take them from.
QString profileInitials(const QString& name, const QString& email);

// The account page to open: `portalUrl` as the service names it (an http(s) address, or a path
// under the base URL); the service's own "/account" page when it names none that can be opened.
QString accountPageAddress(const QString& portalUrl, const QString& base);

// `base` followed by `path` when that names a page of the service itself (the path starts with a
// single "/"); empty otherwise.
QString serviceAddress(const QString& path, const QString& base);

// A stored accent when it is a colour written as "#" and six hexadecimal digits; empty otherwise.
QString validAccent(const QString& stored);

// The accent colour the user picked in the settings store ("Tarvex"/appName); empty for none.
QString storedAccent(const QString& appName);
