#pragma once

#include "server/httpconnection.h"

#include <QTcpServer>

// The service's listening socket. Every accepted connection gets TCP_NODELAY: without it a
// relayed WebSocket message waits for the peer's delayed acknowledgement, about 40 ms each.
// Until a connection becomes a WebSocket it is guarded by an HttpConnection (size and idle
// limits, every request head checked before the HTTP server reads it), which is how the service
// refuses what that server would take silently: malformed or too many headers, a missing Host, a
// body framed two ways. WebSocket upgrades go to `onUpgrade` instead of the HTTP server.
class LowDelayTcpServer : public QTcpServer {
    Q_OBJECT
public:
    LowDelayTcpServer(qint64 maxBufferedBytes, int idleMs, HttpConnection::UpgradeHandler onUpgrade,
                      QObject* parent = nullptr)
        : QTcpServer(parent), m_maxBuffered(maxBufferedBytes), m_idleMs(idleMs),
          m_onUpgrade(std::move(onUpgrade)) {}

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    qint64 m_maxBuffered;
    int m_idleMs;
    HttpConnection::UpgradeHandler m_onUpgrade;
};
