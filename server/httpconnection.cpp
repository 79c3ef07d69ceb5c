#include "server/httpconnection.h"

#include "server/log.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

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
    case 426:
        reason = "Upgrade Required";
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

HttpConnection::HttpConnection(QTcpSocket* s, qint64 maxBufferedBytes, int idleMs, UpgradeHandler handler)
    : QObject(s), socket(s), maxBuffered(maxBufferedBytes), onUpgrade(std::move(handler)),
      idle(new QTimer(this)) {
    idle->setSingleShot(true);
    idle->start(idleMs);
    connect(idle, &QTimer::timeout, socket, &QTcpSocket::disconnectFromHost);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket, &QTcpSocket::bytesWritten, this, [this]() {
        received = 0;
        idle->start();
    });
}

HttpConnection* HttpConnection::of(QTcpSocket* socket) {
    return socket ? socket->findChild<HttpConnection*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void HttpConnection::onReadyRead() {
    idle->start();
    if (!inspect())
        return;
    received += socket->bytesAvailable();
    if (received > maxBuffered) {
        logLine(QStringLiteral("dropped a connection from %1: request far over the size limit")
                    .arg(socket->peerAddress().toString()));
        socket->abort();
    }
}

bool HttpConnection::inspect() {
    if (closing) {
        socket->read(socket->bytesAvailable());
        return false;
    }
    const int refusal = framing.feed(socket->peek(socket->bytesAvailable()));
    if (refusal != 0) {
        refuse(refusal);
        return false;
    }
    if (!framing.upgraded())
        return true;
    // Requests in front of the upgrade that the HTTP server has not read yet would be lost with
    // the socket.
    const RequestFraming::Head head = framing.takeHead();
    if (head.upgrade && !framing.hasHead())
        takeOver(head);
    else
        refuse(400);
    return false;
}

void HttpConnection::refuse(int status) {
    // The HTTP server must not see the rest: it would act on a request it parsed differently.
    socket->read(socket->bytesAvailable());
    logLine(QStringLiteral("refused a malformed request from %1 (%2)")
                .arg(socket->peerAddress().toString(), QString::number(status)));
    const QString text = status == 431 ? QStringLiteral("The request headers are too large.")
                                       : QStringLiteral("The request is malformed.");
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("detail"), text}}).toJson(QJsonDocument::Compact);
    queue.push_back(Pending{nextSlot++,
                            false,
                            true,
                            statusLine(status) + "Content-Type: application/json\r\nContent-Length: " +
                                QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                            {}});
    flush();
}

void HttpConnection::takeOver(const RequestFraming::Head& head) {
    // From here on the HTTP server never reads this socket. What it read of the head while the
    // head was incomplete comes back out of its transaction and is dropped with the rest of it.
    QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
    QObject::disconnect(socket, &QTcpSocket::disconnected, nullptr, nullptr);
    if (socket->isTransactionStarted())
        socket->rollbackTransaction();
    afterHead = socket->readAll().right(framing.bytesAfterUpgrade());
    // While the upgrade is checked, what the client sends waits in the kernel, not in memory here.
    socket->setReadBufferSize(1);
    idle->stop();
    deleteWhenDropped = connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    queue.push_back(Pending{nextSlot, false, false, QByteArray(), {}});
    onUpgrade(this, head, nextSlot++);
}

int HttpConnection::reserve() {
    const bool keepAlive = framing.hasHead() ? framing.takeHead().keepAlive : true;
    queue.push_back(Pending{nextSlot, keepAlive, false, QByteArray(), {}});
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

void HttpConnection::acceptUpgrade(int slot, const QByteArray& head, UpgradeStart start) {
    for (Pending& p : queue) {
        if (p.slot != slot)
            continue;
        p.bytes = head + "\r\n";
        p.upgrade = std::move(start);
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
        if (next.upgrade) {
            // The upgrade is the last request of the connection; the socket leaves HTTP here.
            QObject::disconnect(deleteWhenDropped);
            QTcpSocket* s = socket;
            const QByteArray bytes = std::move(afterHead);
            const UpgradeStart start = std::move(next.upgrade);
            delete this;
            start(s, bytes);
            return;
        }
        if (!next.keepAlive) {
            closing = true;
            queue.clear();
            // Sends what is written first, then closes.
            socket->disconnectFromHost();
        }
    }
}
