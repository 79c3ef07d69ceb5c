#include "server/tcplistener.h"

#include "server/log.h"

#include <QTcpSocket>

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
    // reply. A WebSocket upgrade disconnects every handler of the socket, this one included; the
    // relay applies its own message limit.
    auto received = std::make_shared<qint64>(0);
    const qint64 limit = m_maxBuffered;
    connect(socket, &QTcpSocket::readyRead, socket, [socket, received, limit]() {
        *received += socket->bytesAvailable();
        if (*received > limit) {
            logLine(QStringLiteral("dropped a connection from %1: request far over the size limit")
                        .arg(socket->peerAddress().toString()));
            socket->abort();
        }
    });
    connect(socket, &QTcpSocket::bytesWritten, socket, [received]() { *received = 0; });
    addPendingConnection(socket);
}
