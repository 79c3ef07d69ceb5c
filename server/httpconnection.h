#pragma once

#include "server/requestframing.h"

#include <QByteArray>
#include <QObject>

#include <deque>

class QTcpSocket;

// One accepted connection while it speaks HTTP: checks every request head before the HTTP server
// parses it (RequestFraming) and refuses a malformed one itself, and writes the replies in the
// order of their requests even when one is ready later than the next, closing the connection
// after a reply whose request asked for that. Owned by its socket; found with of().
class HttpConnection : public QObject {
    Q_OBJECT
public:
    explicit HttpConnection(QTcpSocket* socket);

    static HttpConnection* of(QTcpSocket* socket);

    // Inspects the bytes that arrived since the last call; to run before the HTTP server reads
    // them. False when the connection was refused and its bytes dropped.
    bool inspect();
    // The place of the next request's reply.
    int reserve();
    // The reply for place `slot`: status line, headers and body as they go on the wire, apart
    // from Content-Length and Connection, which are added here. With `close`, or when the request
    // asked for it, the connection is closed after this reply.
    void reply(int slot, const QByteArray& head, const QByteArray& body, bool close = false);
    // Whether the connection turned into a WebSocket.
    bool upgraded() const { return framing.upgraded(); }

private:
    struct Pending {
        int slot = 0;
        bool keepAlive = true;
        bool ready = false;
        QByteArray bytes;
    };
    void flush();

    QTcpSocket* socket;
    RequestFraming framing;
    std::deque<Pending> queue;
    int nextSlot = 0;
    bool closing = false;
};

// The status line for `status`, with its reason phrase and CR LF.
QByteArray statusLine(int status);
