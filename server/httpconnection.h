#pragma once

#include "server/requestframing.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>

#include <deque>
#include <functional>

class QTcpSocket;
class QTimer;

// One accepted connection while it speaks HTTP. Its handlers run before the HTTP server's, which
// is connected after it: it checks every request head before that server parses it
// (RequestFraming) and refuses a malformed one itself; it drops a connection that sends more than
// `maxBufferedBytes` without getting a reply (a request far over the body limit, which the HTTP
// server would otherwise buffer whole) and closes one idle for `idleMs`; and it writes the replies
// in the order of their requests even when one is ready later than the next, closing the
// connection after a reply whose request asked for that.
//
// A WebSocket upgrade never reaches the HTTP server: the connection takes the socket from it and
// hands the request to the upgrade handler, which answers with acceptUpgrade() or reply(), or
// passes it on with passUpgrade().
// Owned by its socket; found with of().
class HttpConnection : public QObject {
    Q_OBJECT
public:
    // Called with the connection, the upgrade's head and the place of its reply.
    using UpgradeHandler =
        std::function<void(HttpConnection* connection, const RequestFraming::Head& head, int slot)>;
    // Given the socket once "101" is on its way, and the bytes that followed the head; the
    // HttpConnection is gone after this call and the socket belongs to the callee.
    using UpgradeStart = std::function<void(QTcpSocket* socket, const QByteArray& received)>;

    HttpConnection(QTcpSocket* socket, qint64 maxBufferedBytes, int idleMs, UpgradeHandler onUpgrade);

    static HttpConnection* of(QTcpSocket* socket);

    // The place of the next request's reply.
    int reserve();
    // The reply for place `slot`: status line, headers and body as they go on the wire, apart
    // from Content-Length and Connection, which are added here. With `close`, or when the request
    // asked for it, the connection is closed after this reply.
    void reply(int slot, const QByteArray& head, const QByteArray& body, bool close = false);
    // Accepts the upgrade whose reply goes in `slot`: `head` ("101" and its headers, without the
    // empty line) is written in its turn, then `start` takes the socket.
    void acceptUpgrade(int slot, const QByteArray& head, UpgradeStart start);
    // Hands the socket of the upgrade in `slot`, unanswered, to `start` in its turn: another node
    // answers it.
    void passUpgrade(int slot, UpgradeStart start);
    QTcpSocket* tcpSocket() const { return m_socket; }

private:
    void takeUpgrade(int slot, const QByteArray& bytes, UpgradeStart start);
    struct Pending {
        int slot = 0;
        bool keepAlive = true;
        bool ready = false;
        QByteArray bytes;
        UpgradeStart upgrade;
    };
    void onReadyRead();
    // Inspects the bytes that arrived since the last call. False when the connection was refused
    // and its bytes dropped, or taken over for an upgrade.
    bool inspect();
    void refuse(int status);
    void takeOver(const RequestFraming::Head& head);
    void flush();

    QTcpSocket* m_socket;
    const qint64 m_maxBuffered;
    UpgradeHandler m_onUpgrade;
    QTimer* m_idle;
    // What arrived since the last reply went out.
    qint64 m_received = 0;
    RequestFraming m_framing;
    std::deque<Pending> m_queue;
    int m_nextSlot = 0;
    bool m_closing = false;
    // Bytes after an upgrade's head, kept for the WebSocket.
    QByteArray m_afterHead;
    QMetaObject::Connection m_deleteWhenDropped;
};

// The status line for `status`, with its reason phrase and CR LF.
QByteArray statusLine(int status);
