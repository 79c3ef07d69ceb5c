/*
 * Starts the Qt core application and returns runCommand()'s result as exit code.
 */
#include "server/cli.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillory-server"));
    return runCommand(QCoreApplication::arguments().mid(1));
}
