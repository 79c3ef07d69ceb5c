/*
 * Picks the service base URL from the environment or the build default and holds the shared token.
 */
#include "net/session.h"

#include <QtGlobal>

QString Session::token;

QString Session::defaultApiBase() {
    return QStringLiteral(QUILLORY_DEFAULT_API);
}

QString Session::apiBase() {
    QString base = qEnvironmentVariable("TARVEX_API");
    if (base.isEmpty())
        base = defaultApiBase();
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}
