/*
 * Sits between an accepted socket and the HTTP server and keeps replies in step with requests.
 * onReadyRead() peeks at incoming bytes through the framing, which lets them pass, has them
 * refused or leads to an upgrade. Each reply has a numbered slot in m_queue; reply(), refuse() and
 * takeUpgrade() fill slots in any order, while flush() writes only from the front. A closing reply
 * sets m_closing, after which input is discarded; a completed upgrade deletes the object inside
 * flush().
 */
#include "server/httpconnection.h"

#include "server/log.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

// A code without a case keeps the default reason: 418 gives "HTTP/1.1 418 Unknown". The empty line
// that ends a head is not included, so headers can be appended.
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
    : QObject(s), m_socket(s), m_maxBuffered(maxBufferedBytes), m_onUpgrade(std::move(handler)),
      m_idle(new QTimer(this)) {
    m_idle->setSingleShot(true);
    // Also stores the interval, which the later start() calls without an argument reuse.
    m_idle->start(idleMs);
    connect(m_idle, &QTimer::timeout, m_socket, &QTcpSocket::disconnectFromHost);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    // Bytes going out count as progress: a long reply that the client keeps taking is not cut off
    // as idle, and the size count starts again from zero.
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this]() {
        m_received = 0;
        m_idle->start();
    });
}

HttpConnection* HttpConnection::of(QTcpSocket* socket) {
    return socket ? socket->findChild<HttpConnection*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void HttpConnection::onReadyRead() {
    m_idle->start();
    // False can also mean an upgrade whose flush() has already deleted this object, so no member
    // may be touched after it.
    if (!inspect())
        return;
    m_received += m_socket->bytesAvailable();
    // A total exactly at the limit still passes. abort() drops the connection at once, without a
    // reply.
    if (m_received > m_maxBuffered) {
        logLine(QStringLiteral("dropped a connection from %1: request far over the size limit")
                    .arg(m_socket->peerAddress().toString()));
        m_socket->abort();
    }
}

bool HttpConnection::inspect() {
    if (m_closing) {
        m_socket->read(m_socket->bytesAvailable());
        return false;
    }
    // peek() leaves the bytes in the socket for the HTTP server, which reads them after this
    // check.
    const int refusal = m_framing.feed(m_socket->peek(m_socket->bytesAvailable()));
    if (refusal != 0) {
        refuse(refusal);
        return false;
    }
    if (!m_framing.upgraded())
        return true;
    // Requests in front of the upgrade that the HTTP server has not read yet would be lost with
    // the socket.
    const RequestFraming::Head head = m_framing.takeHead();
    // With a plain request still unclaimed by reserve() in front of the upgrade, takeHead()
    // returns that request, its upgrade flag is false, and the connection gets a 400.
    if (head.upgrade && !m_framing.hasHead())
        takeOver(head);
    else
        refuse(400);
    return false;
}

void HttpConnection::refuse(int status) {
    // The HTTP server must not see the rest: it would act on a request it parsed differently.
    m_socket->read(m_socket->bytesAvailable());
    logLine(QStringLiteral("refused a malformed request from %1 (%2)")
                .arg(m_socket->peerAddress().toString(), QString::number(status)));
    const QString text = status == 431 ? QStringLiteral("The request headers are too large.")
                                       : QStringLiteral("The request is malformed.");
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("detail"), text}}).toJson(QJsonDocument::Compact);
    // Queued as ready but not keep-alive: replies still owed to earlier requests go out first,
    // then flush() writes this one and closes.
    m_queue.push_back(Pending{m_nextSlot++,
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
    QObject::disconnect(m_socket, &QTcpSocket::readyRead, nullptr, nullptr);
    QObject::disconnect(m_socket, &QTcpSocket::disconnected, nullptr, nullptr);
    if (m_socket->isTransactionStarted())
        m_socket->rollbackTransaction();
    // readAll() returns the head as well, so only the tail is kept: of 300 bytes with 20 after the
    // head, the last 20 remain.
    m_afterHead = m_socket->readAll().right(m_framing.bytesAfterUpgrade());
    // While the upgrade is checked, what the client sends waits in the kernel, not in memory here.
    m_socket->setReadBufferSize(1);
    m_idle->stop();
    // Stands in for the handlers cut above, so the socket is freed if the client leaves before the
    // upgrade is settled.
    m_deleteWhenDropped = connect(m_socket, &QTcpSocket::disconnected, m_socket, &QObject::deleteLater);
    // The slot must be in the queue before the handler runs, since the handler's answer looks it
    // up there. It is not keep-alive, so an ordinary reply() to an upgrade closes the connection.
    m_queue.push_back(Pending{m_nextSlot, false, false, QByteArray(), {}});
    m_onUpgrade(this, head, m_nextSlot++);
}

// Pairs the next slot with the next request head, so it must be called once per request, in the
// order the requests arrived.
int HttpConnection::reserve() {
    const bool keepAlive = m_framing.hasHead() ? m_framing.takeHead().keepAlive : true;
    m_queue.push_back(Pending{m_nextSlot, keepAlive, false, QByteArray(), {}});
    return m_nextSlot++;
}

// With slots 4 and 5 waiting, a reply to 5 is only stored; the reply to 4 then sends both. A slot
// no longer queued, as after a closing reply, is ignored.
void HttpConnection::reply(int slot, const QByteArray& head, const QByteArray& body, bool close) {
    for (Pending& p : m_queue) {
        if (p.slot != slot)
            continue;
        // `close` can only turn keep-alive off; it cannot revive a connection whose request asked
        // to close.
        p.keepAlive = p.keepAlive && !close;
        p.bytes = head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n" +
                  (p.keepAlive ? QByteArray() : QByteArray("Connection: close\r\n")) + "\r\n" + body;
        p.ready = true;
        break;
    }
    flush();
}

void HttpConnection::passUpgrade(int slot, UpgradeStart start) {
    // With no bytes of its own, the upgrade leaves flush() nothing to send before `start` gets the
    // socket.
    takeUpgrade(slot, QByteArray(), std::move(start));
}

void HttpConnection::acceptUpgrade(int slot, const QByteArray& head, UpgradeStart start) {
    takeUpgrade(slot, head + "\r\n", std::move(start));
}

// `start` must not be empty: flush() recognises an upgrade by it and would otherwise treat the
// slot as a closing reply.
void HttpConnection::takeUpgrade(int slot, const QByteArray& bytes, UpgradeStart start) {
    for (Pending& p : m_queue) {
        if (p.slot != slot)
            continue;
        p.bytes = bytes;
        p.upgrade = std::move(start);
        p.ready = true;
        break;
    }
    flush();
}

void HttpConnection::flush() {
    while (!m_queue.empty() && m_queue.front().ready && !m_closing) {
        Pending next = std::move(m_queue.front());
        m_queue.pop_front();
        m_socket->write(next.bytes);
        if (next.upgrade) {
            // The upgrade is the last request of the connection; the socket leaves HTTP here.
            QObject::disconnect(m_deleteWhenDropped);
            // `delete this` ends the members, so what `start` needs is moved into locals first,
            // and the return keeps the loop from reading m_queue again.
            QTcpSocket* s = m_socket;
            const QByteArray bytes = std::move(m_afterHead);
            const UpgradeStart start = std::move(next.upgrade);
            delete this;
            start(s, bytes);
            return;
        }
        if (!next.keepAlive) {
            // Ends the loop and makes inspect() discard further input. Clearing the queue drops
            // the replies to requests after this one.
            m_closing = true;
            m_queue.clear();
            // Sends what is written first, then closes.
            m_socket->disconnectFromHost();
        }
    }
}
