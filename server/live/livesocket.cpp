#include "server/live/livesocket.h"

#include <QTcpSocket>

LiveSocket::LiveSocket(QTcpSocket* s, qint64 maxMessageBytes, const QByteArray& received, QObject* parent)
    : QObject(parent), socket(s), reader(maxMessageBytes, WsRole::Server) {
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &LiveSocket::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &LiveSocket::disconnected);
    reader.append(received);
    // Frames that arrived while the upgrade was being decided raise no readyRead of their own.
    QMetaObject::invokeMethod(this, &LiveSocket::onReadyRead, Qt::QueuedConnection);
}

QByteArray LiveSocket::textFrame(const QString& text) {
    return encodeWsFrame(kWsOpText, text.toUtf8());
}

bool LiveSocket::isOpen() const {
    return !closing && socket->state() == QAbstractSocket::ConnectedState;
}

void LiveSocket::sendText(const QString& text) {
    sendFrame(textFrame(text));
}

void LiveSocket::sendFrame(const QByteArray& frame) {
    if (isOpen())
        socket->write(frame);
}

void LiveSocket::close(quint16 status, const QString& reason) {
    if (!isOpen())
        return;
    socket->write(encodeWsFrame(kWsOpClose, wsClosePayload(status, reason.toUtf8())));
    closing = true;
    reader.clear();
    // The server closes the TCP connection first, so the client is not left waiting.
    socket->disconnectFromHost();
}

void LiveSocket::abort() {
    closing = true;
    socket->abort();
}

qint64 LiveSocket::bytesToWrite() const {
    return socket->bytesToWrite();
}

QHostAddress LiveSocket::peerAddress() const {
    return socket->peerAddress();
}

void LiveSocket::onReadyRead() {
    if (closing) {
        socket->read(socket->bytesAvailable());
        return;
    }
    // A handler below may send, close or even read again through the event loop; one pass at a
    // time keeps the frames in order.
    if (reading)
        return;
    reading = true;
    drain();
    reading = false;
}

void LiveSocket::drain() {
    for (;;) {
        if (closing)
            return;
        WsReader::Event event = reader.next();
        switch (event.kind) {
        case WsReader::Kind::None:
            if (socket->bytesAvailable() > 0) {
                reader.append(socket->readAll());
                continue;
            }
            return;
        case WsReader::Kind::Text:
            emit textReceived(QString::fromUtf8(event.payload));
            break;
        case WsReader::Kind::Ping:
            socket->write(encodeWsFrame(kWsOpPong, event.payload));
            break;
        case WsReader::Kind::Close: {
            // Echo the status the client gave, or none when it gave none.
            const QByteArray echo = event.payload.left(2);
            socket->write(encodeWsFrame(kWsOpClose, echo));
            closing = true;
            reader.clear();
            socket->disconnectFromHost();
            return;
        }
        case WsReader::Kind::TooBig:
            close(kWsCloseTooBig);
            return;
        case WsReader::Kind::Invalid:
            close(event.status);
            return;
        }
    }
}
