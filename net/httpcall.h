#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

class QUrl;

// Settings store and key of the request time-out in seconds ("Olvenn"/"Quillory", "net/timeoutSeconds").
extern const char* const kTimeoutKey;
constexpr int kDefaultTimeoutSeconds = 30;

// The request time-out from the settings store; the default when absent or not a positive number.
int requestTimeoutMs();

struct HttpExchange {
    QByteArray body;
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    bool timedOut = false;

    bool reached2xx() const { return !timedOut && status >= 200 && status < 300; }
};

// One request through an access manager made for it alone, waited for in a local event loop and
// aborted after requestTimeoutMs(). Sets "Authorization" only for a non-empty token and
// "Content-Type: application/json" only with a body. `ifMatch`, when not empty, is sent as If-Match.
HttpExchange httpCall(const QString& method, const QUrl& url, const QString& token, const QByteArray* body,
                      const QByteArray& ifMatch = QByteArray());
