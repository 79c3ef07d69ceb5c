#pragma once

#include <QUrl>
#include <functional>

// What the client hands to the desktop: addresses for the default browser, and a fresh copy of
// the program after sign-out. Tests answer through the hooks; without one the platform acts.
class Desktop {
public:
    static std::function<bool(const QUrl& url)> openUrlHook;
    static std::function<void()> restartHook;

    // Opens `url` in its default handler; only http and https addresses are handed over.
    static bool openUrl(const QUrl& url);
    // Starts the program's own executable again, detached and without arguments, and quits this
    // copy. The hook, when set, does both instead.
    static void restartProgram();
};
