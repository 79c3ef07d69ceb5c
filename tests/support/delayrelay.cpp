/*
 * Forwards each accepted loopback connection to the target port over its own upstream socket.
 * Client bytes pass at once, while upstream bytes and the upstream's close each wait in a
 * single-shot timer of the same delay. listen() has to succeed before baseUrl() names a usable
 * port.
 */
#include "support/delayrelay.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

DelayRelay::DelayRelay(quint16 targetPort, int replyDelayMs, QObject* parent)
    : QObject(parent), target(targetPort), delayMs(replyDelayMs) {
    connect(&server, &QTcpServer::newConnection, this, &DelayRelay::onNewConnection);
}

bool DelayRelay::listen() {
    // Port 0 lets the system pick a free port, which baseUrl() then reads back.
    return server.listen(QHostAddress::LocalHost, 0);
}

QString DelayRelay::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
}

void DelayRelay::onNewConnection() {
    while (QTcpSocket* client = server.nextPendingConnection()) {
        // As a child of the client, the upstream socket is destroyed together with it.
        auto* upstream = new QTcpSocket(client);
        // The delayed lambdas have the relay as context and can fire after the client is deleted;
        // the guarded pointer is then null.
        const QPointer<QTcpSocket> guardedClient(client);
        connect(client, &QTcpSocket::readyRead, upstream,
                [client, upstream] { upstream->write(client->readAll()); });
        connect(upstream, &QTcpSocket::readyRead, client, [this, upstream, guardedClient] {
            const QByteArray data = upstream->readAll();
            // Timers of equal delay fire in the order they were started, so the reply keeps its order.
            QTimer::singleShot(delayMs, this, [guardedClient, data] {
                if (guardedClient && guardedClient->state() == QAbstractSocket::ConnectedState)
                    guardedClient->write(data);
            });
        });
        // The close is delayed as long as the data, so it cannot overtake a reply still held back.
        connect(upstream, &QTcpSocket::disconnected, client, [this, guardedClient] {
            QTimer::singleShot(delayMs, this, [guardedClient] {
                if (guardedClient)
                    guardedClient->disconnectFromHost();
            });
        });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        // Bytes the client sent before the service answered the connect wait in the socket.
        connect(upstream, &QTcpSocket::connected, client,
                [client, upstream] { upstream->write(client->readAll()); });
        upstream->connectToHost(QHostAddress::LocalHost, target);
    }
}
