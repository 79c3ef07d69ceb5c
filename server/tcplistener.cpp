#include "server/tcplistener.h"

#include "server/httpconnection.h"
#include "server/log.h"

#include <QTcpSocket>
#include <QTimer>

#include <memory>

void LowDelayTcpServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    // Connected before the HTTP server's own handler, which takes everything it is given into a
    // request of its own; so this sees each new chunk once and counts what arrived since the last
    // reply. A WebSocket upgrade disconnects every handler of the socket, these included; the
    // relay applies its own limits from then on.
    auto received = std::make_shared<qint64>(0);
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->start(m_idleMs);
    const qint64 limit = m_maxBuffered;
    auto* http = new HttpConnection(socket);
    const QMetaObject::Connection reading =
        connect(socket, &QTcpSocket::readyRead, socket, [socket, received, limit, idle, http]() {
            idle->start();
            if (!http->inspect())
                return;
            *received += socket->bytesAvailable();
            if (*received > limit) {
                logLine(QStringLiteral("dropped a connection from %1: request far over the size limit")
                            .arg(socket->peerAddress().toString()));
                socket->abort();
            }
        });
    connect(socket, &QTcpSocket::bytesWritten, socket, [received, idle]() {
        *received = 0;
        idle->start();
    });
    connect(idle, &QTimer::timeout, socket, [socket, reading]() {
        // A connection whose handlers are gone was upgraded to a WebSocket: not ours to close.
        if (QObject::disconnect(reading))
            socket->disconnectFromHost();
    });
    addPendingConnection(socket);
}
