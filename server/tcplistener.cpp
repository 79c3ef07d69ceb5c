#include "server/tcplistener.h"

#include <QTcpSocket>

void LowDelayTcpServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Before the HTTP server gets the socket, so the connection's handlers run ahead of its own.
    new HttpConnection(socket, m_maxBuffered, m_idleMs, m_onUpgrade);
    addPendingConnection(socket);
}
