#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QTcpServer>

// A loopback HTTP listener that records each request exactly as it arrived on the wire and
// answers with a fixed reply, or never answers at all. It stands in for whatever is at the other
// end of a socket so the client's own bytes can be checked.
class RawListener : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray target;                    // the request line's path, as sent
        QMap<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body;
    };

    explicit RawListener(QObject* parent = nullptr);

    // The reply to send; `silent` leaves every request unanswered.
    void reply(int status, const QByteArray& body, const QByteArray& contentType = "application/json",
               const QByteArray& extraHeaders = QByteArray());
    void setSilent(bool silent) { quiet = silent; }

    QString baseUrl() const;
    QList<Request> requests;

private:
    void onNewConnection();
    void tryParse(class QTcpSocket* socket);

    QTcpServer server;
    int status = 200;
    QByteArray replyBody = "{}";
    QByteArray replyType = "application/json";
    QByteArray replyHeaders;
    bool quiet = false;
};
