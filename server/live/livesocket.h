#pragma once

#include "net/wsframe.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

class QTcpSocket;

// The service's end of one live WebSocket connection, on a socket whose "101" has been sent. It
// reads the client's frames by the rules a server must hold a client to (WsReader, server role):
// a frame that breaks them closes the connection with 1002, text that is not UTF-8 with 1007, a
// message over `maxMessageBytes` with 1009. Pings are answered; a close frame is answered with the
// same status and the connection closed. Owns the socket.
//
// Kept small on purpose: an idle participant costs this object, its socket and nothing else.
class LiveSocket : public QObject {
    Q_OBJECT
public:
    // `received`: bytes that arrived behind the upgrade request, read before anything else.
    LiveSocket(QTcpSocket* socket, qint64 maxMessageBytes, const QByteArray& received,
               QObject* parent = nullptr);

    // The frame that carries `text`, to send to many connections at the cost of one encoding.
    static QByteArray textFrame(const QString& text);

    // Connected, and no close sent or received.
    bool isOpen() const;
    void sendText(const QString& text);
    // A frame made by textFrame().
    void sendFrame(const QByteArray& frame);
    // Sends a close frame with `status` and `reason`, then closes the connection once everything
    // written before has gone out.
    void close(quint16 status, const QString& reason = QString());
    // Drops the connection at once, with whatever is still unsent.
    void abort();
    qint64 bytesToWrite() const;
    QHostAddress peerAddress() const;

signals:
    void textReceived(const QString& text);
    // Once, when the connection is gone; queued by the receiver if it may be writing to this one.
    void disconnected();

private:
    void onReadyRead();
    void drain();

    QTcpSocket* socket;
    WsReader reader;
    bool closing = false;
    bool reading = false;
};
