/*
 * Turns an asynchronous network request into a call that waits and returns a plain result. The
 * time limit is read from the settings on each call, then a local event loop runs until the reply
 * finishes or the timer aborts it. Other events are still delivered during the wait, so a caller
 * can be re-entered and has to guard against that itself.
 */
#include "net/httpcall.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSettings>
#include <QTimer>
#include <QUrl>

const char* const kTimeoutKey = "net/timeoutSeconds";

int requestTimeoutMs() {
    QSettings settings(QStringLiteral("Olvenn"), QStringLiteral("Quillory"));
    bool isNumber = false;
    const int seconds = settings.value(QLatin1String(kTimeoutKey)).toInt(&isNumber);
    // A stored 45 gives 45000 ms; a missing key, text, 0 or -5 gives 30 * 1000 = 30000 ms.
    return (isNumber && seconds > 0 ? seconds : kDefaultTimeoutSeconds) * 1000;
}

HttpExchange httpCall(const QString& method, const QUrl& url, const QString& token, const QByteArray* body,
                      const QByteArray& ifMatch) {
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // A redirect to another origin must not carry the bearer token there.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    if (body)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!ifMatch.isEmpty())
        request.setRawHeader("If-Match", ifMatch);

    const QByteArray payload = body ? *body : QByteArray();
    QNetworkReply* reply = nullptr;
    if (method == QLatin1String("PUT"))
        reply = manager.put(request, payload);
    else if (method == QLatin1String("POST"))
        reply = manager.post(request, payload);
    else if (method == QLatin1String("DELETE"))
        reply = manager.deleteResource(request);
    else
        reply = manager.get(request);

    HttpExchange result;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    // abort() makes the reply emit finished, so a time-out leaves the loop the same way as an
    // answer does.
    QObject::connect(&deadline, &QTimer::timeout, reply, [&result, reply] {
        result.timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(requestTimeoutMs());
    // A finished signal that came before the loop runs could not quit it, hence the check.
    if (!reply->isFinished())
        loop.exec();
    deadline.stop();

    result.error = reply->error();
    // After a time-out the status stays 0 and the body empty, so a partly received answer is not
    // passed on.
    if (!result.timedOut) {
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
    }
    reply->deleteLater();
    return result;
}
