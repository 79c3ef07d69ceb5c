#pragma once

#include <QTcpServer>

// The service's listening socket. Every accepted connection gets TCP_NODELAY: without it a
// relayed WebSocket message waits for the peer's delayed acknowledgement, about 40 ms each.
// Until a connection becomes a WebSocket it is also guarded: one that sends more than
// `maxBufferedBytes` without getting a reply (a request far over the body limit, which the HTTP
// server would otherwise buffer whole) is dropped, one idle for `idleMs` is closed, and every
// request head is checked before the HTTP server reads it (HttpConnection), which is how the
// service refuses what that server would take silently: malformed or too many headers, a
// missing Host, a body framed two ways.
class LowDelayTcpServer : public QTcpServer {
    Q_OBJECT
public:
    LowDelayTcpServer(qint64 maxBufferedBytes, int idleMs, QObject* parent = nullptr)
        : QTcpServer(parent), m_maxBuffered(maxBufferedBytes), m_idleMs(idleMs) {}

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    qint64 m_maxBuffered;
    int m_idleMs;
};
