#include "net/desktop.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>

std::function<bool(const QUrl& url)> Desktop::openUrlHook;
std::function<void()> Desktop::restartHook;

bool Desktop::openUrl(const QUrl& url) {
    // Every address the client opens comes from the service; a reply must not make the desktop
    // run a local file or a custom handler.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    if (openUrlHook)
        return openUrlHook(url);
    return QDesktopServices::openUrl(url);
}

void Desktop::restartProgram() {
    if (restartHook) {
        restartHook();
        return;
    }
    // Quit even when the new copy could not start: the user asked to be signed out, and the next
    // start shows the sign-in dialog all the same.
    QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
    QCoreApplication::quit();
}
