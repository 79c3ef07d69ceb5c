#pragma once

#include "wire/wsframe.h"
#include "wire/wshandshake.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>

class QSslSocket;
class QUrl;

// The client's WebSocket connection (RFC 6455, version 13): one connection at a time to a URL,
// with an optional "Authorization" header value. "wss" URLs use TLS with the platform's trust
// store (certificate errors are not overridden); "ws" URLs use plain TCP. Text messages go out as
// one masked frame each; pings and close frames are answered; fragmented messages are
// reassembled; every complete text message is delivered as a string. It knows nothing of what
// the messages mean and never reconnects by itself.
//
// Signals, and what the owner can rely on:
//
// - connected(): the server accepted the upgrade (status 101 with the Sec-WebSocket-Accept that
//   matches the key sent); isOpen() is true from here on. Text frames that arrived together with
//   the reply are delivered right after it.
// - textMessage(text): one complete text message, in the order received. Messages are delivered
//   one after another: while a handler runs (even one that waits in a local event loop), further
//   messages are held back and delivered after it returns.
// - disconnected(): the connection attempt started by the last open() has ended for any reason
//   other than the owner's own close(), open() or destruction. It comes exactly once per attempt,
//   whether or not connected() came first, and always from the event loop (never from inside a
//   call into this class). Causes:
//     * failure before the connection opened: name lookup, refused or unreachable host, TLS
//       handshake or certificate failure, the socket closed during the upgrade;
//     * an upgrade reply that is not an accepted 101 (handshakeStatus() tells the status, e.g.
//       401 for a token the service no longer accepts, 404 for a board that is gone);
//     * the server's close frame (answered first), or the connection lost;
//     * a frame longer than 2^31 - 1 bytes or a message above maxMessageBytes(): the connection
//       is closed with status 1009 instead of buffering it.
//   isOpen() is already false when it is emitted. Calling open() from its handler is fine.
// - close() and open() end the current connection without emitting disconnected().
//
// The owner must not delete the client from inside one of its signal handlers (deleteLater is fine).
// No signal is ever emitted from inside open(), sendText() or close(): a socket that reports its
// end while this class writes to it is looked at again from the event loop.
class WsClient : public QObject {
    Q_OBJECT
public:
    // Well above what the board service relays by default (messages up to 4 MiB) and the largest
    // board it stores by default (16 MiB); an owner expecting more raises it.
    static constexpr qint64 kDefaultMaxMessageBytes = 64 * 1024 * 1024;

    explicit WsClient(QObject* parent = nullptr);
    ~WsClient() override;

    // Ends any current connection (as close() does) and starts a new one; returns at once.
    void open(const QUrl& url, const QByteArray& authorization);
    // Sends `text` as UTF-8 in one text frame; does nothing unless isOpen().
    void sendText(const QString& text);
    // The same for text already encoded as UTF-8.
    void sendUtf8(const QByteArray& utf8);
    // Sends an empty close frame when open, then drops the connection; emits nothing.
    void close();

    // The upgrade was accepted and the connection has not ended since.
    bool isOpen() const { return opened; }
    // The status of the reply to the last upgrade request; 0 until one has arrived.
    int handshakeStatus() const { return replyStatus; }
    // The status of the peer's close frame that ended the last connection; 0 when it ended
    // without one, 1005 for a close frame without a status.
    int closeStatus() const { return peerCloseStatus; }
    // The largest incoming message accepted, summed over its fragments; larger ones close the
    // connection with status 1009. Takes effect for the next frame read.
    qint64 maxMessageBytes() const { return reader.maxMessageBytes(); }
    void setMaxMessageBytes(qint64 bytes) { reader.setMaxMessageBytes(bytes); }

signals:
    void connected();
    void textMessage(const QString& text);
    void disconnected();

private slots:
    void onEncrypted();
    void onReadyRead();
    void onDisconnected();
    void onConnected();
    void onSocketError(QAbstractSocket::SocketError error);

private:
    // Ends the current connection: sends a close frame with `closePayload` when open and
    // `sendClose` is set, drops the socket and forgets everything received.
    void shutdown(bool sendClose, const QByteArray& closePayload = QByteArray());
    // shutdown() for an end the owner did not ask for, then disconnected() from the event loop.
    void fail(bool sendClose, const QByteArray& closePayload = QByteArray());
    void sendUpgrade();
    void readHandshake(const QByteArray& bytes);
    // Acts on every complete frame in the reader, unless a call further up the stack already is.
    void deliver();
    void sendFrame(quint8 opcode, const QByteArray& payload);
    // A socket signal that arrived while this class was inside a call on the socket: the socket is
    // looked at again from the event loop, once that call and the state change around it are over.
    bool deferredWhileInSocketCall();
    void recheckSocket(quint64 attempt);

    QSslSocket* socket = nullptr;
    QByteArray rxBuffer; // the upgrade reply until its head is complete
    QByteArray secKey;
    WsEndpoint endpoint; // host, resource, port and whether TLS is used
    QByteArray authHeader;
    bool handshakeDone = false;
    bool opened = false;
    int replyStatus = 0;
    int peerCloseStatus = 0;
    WsReader reader{kDefaultMaxMessageBytes};
    // Raised whenever a connection ends, so code that emitted a signal can tell that the handler
    // ended or replaced the connection it was working on.
    quint64 generation = 0;
    bool delivering = false;
    // The socket reported its end while messages were being delivered; handled after them.
    bool peerGone = false;
    // Calls on the socket (connect, write, flush) under way: a socket can emit its signals from
    // inside them, and their handlers must not change the connection under the caller.
    int socketCalls = 0;
};
