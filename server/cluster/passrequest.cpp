#include "server/cluster/passrequest.h"

#include "server/apireplies.h"
#include "server/log.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

namespace {

constexpr int kPassTimeoutMs = 30000;

QByteArray verb(QHttpServerRequest::Method method) {
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    default:
        return QByteArray();
    }
}

} // namespace

void passRequest(QNetworkAccessManager& network, const RestRequest& request, const QString& ownerNode,
                 Api::Done done) {
    const QByteArray method = verb(request.method);
    QUrl url(QStringLiteral("http://") + ownerNode);
    if (method.isEmpty() || !url.isValid() || url.port() <= 0) {
        logLine(QStringLiteral("cannot pass a request on to %1").arg(ownerNode));
        done(apireply::unavailable());
        return;
    }
    url.setPath(request.url.path());
    QUrlQuery query(request.url);
    query.addQueryItem(QStringLiteral("passed"), QStringLiteral("1"));
    url.setQuery(query);
    QNetworkRequest passed(url);
    passed.setTransferTimeout(kPassTimeoutMs);
    passed.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!request.authorization.isEmpty())
        passed.setRawHeader("Authorization", request.authorization);
    if (!request.ifMatch.isEmpty())
        passed.setRawHeader("If-Match", request.ifMatch);
    if (!request.body.isEmpty())
        passed.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply* reply = network.sendCustomRequest(passed, method, request.body);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, ownerNode, done] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 0) {
            logLine(
                QStringLiteral("passing a request on to %1 failed: %2").arg(ownerNode, reply->errorString()));
            done(apireply::unavailable());
            return;
        }
        HttpReply answer;
        answer.status = status;
        answer.body = reply->readAll();
        for (const QByteArray& name :
             {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("ETag"), QByteArrayLiteral("Retry-After"),
              QByteArrayLiteral("Cache-Control")}) {
            if (reply->hasRawHeader(name))
                answer.addHeader(name, reply->rawHeader(name));
        }
        done(answer);
    });
}
