#include "server/httpconnection.h"

#include "server/log.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

QByteArray statusLine(int status) {
    const char* reason = "Unknown";
    switch (status) {
    case 101:
        reason = "Switching Protocols";
        break;
    case 200:
        reason = "OK";
        break;
    case 201:
        reason = "Created";
        break;
    case 400:
        reason = "Bad Request";
        break;
    case 401:
        reason = "Unauthorized";
        break;
    case 404:
        reason = "Not Found";
        break;
    case 405:
        reason = "Method Not Allowed";
        break;
    case 409:
        reason = "Conflict";
        break;
    case 412:
        reason = "Precondition Failed";
        break;
    case 413:
        reason = "Payload Too Large";
        break;
    case 428:
        reason = "Precondition Required";
        break;
    case 429:
        reason = "Too Many Requests";
        break;
    case 431:
        reason = "Request Header Fields Too Large";
        break;
    case 500:
        reason = "Internal Server Error";
        break;
    case 503:
        reason = "Service Unavailable";
        break;
    default:
        break;
    }
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
}

HttpConnection::HttpConnection(QTcpSocket* s) : QObject(s), socket(s) {}

HttpConnection* HttpConnection::of(QTcpSocket* socket) {
    return socket ? socket->findChild<HttpConnection*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

bool HttpConnection::inspect() {
    if (closing) {
        socket->read(socket->bytesAvailable());
        return false;
    }
    const int refusal = framing.feed(socket->peek(socket->bytesAvailable()));
    if (refusal == 0)
        return true;
    // The HTTP server must not see the rest: it would act on a request it parsed differently.
    socket->read(socket->bytesAvailable());
    logLine(QStringLiteral("refused a malformed request from %1 (%2)")
                .arg(socket->peerAddress().toString(), QString::number(refusal)));
    const QString text = refusal == 431 ? QStringLiteral("The request headers are too large.")
                                        : QStringLiteral("The request is malformed.");
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("detail"), text}}).toJson(QJsonDocument::Compact);
    queue.push_back(Pending{nextSlot++, false, true,
                            statusLine(refusal) + "Content-Type: application/json\r\nContent-Length: " +
                                QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body});
    flush();
    return false;
}

int HttpConnection::reserve() {
    const bool keepAlive = framing.hasHead() ? framing.takeHead().keepAlive : true;
    queue.push_back(Pending{nextSlot, keepAlive, false, QByteArray()});
    return nextSlot++;
}

void HttpConnection::reply(int slot, const QByteArray& head, const QByteArray& body, bool close) {
    for (Pending& p : queue) {
        if (p.slot != slot)
            continue;
        p.keepAlive = p.keepAlive && !close;
        p.bytes = head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n" +
                  (p.keepAlive ? QByteArray() : QByteArray("Connection: close\r\n")) + "\r\n" + body;
        p.ready = true;
        break;
    }
    flush();
}

void HttpConnection::flush() {
    while (!queue.empty() && queue.front().ready && !closing) {
        Pending next = std::move(queue.front());
        queue.pop_front();
        socket->write(next.bytes);
        if (!next.keepAlive) {
            closing = true;
            queue.clear();
            // Sends what is written first, then closes.
            socket->disconnectFromHost();
        }
    }
}
