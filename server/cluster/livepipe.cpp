#include "server/cluster/livepipe.h"

#include "server/log.h"

#include <QTcpSocket>

namespace {

// A side that stops reading makes the other side's copy wait in memory; past this much it is
// dropped instead.
constexpr qint64 kMaxBufferedBytes = 64 * 1024 * 1024;

// "host:port" as the node names itself; the port is required.
bool splitAddress(const QString& address, QString* host, quint16* port) {
    const int colon = address.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    bool ok = false;
    const uint number = address.mid(colon + 1).toUInt(&ok);
    if (!ok || number == 0 || number > 65535)
        return false;
    *host = address.left(colon);
    if (host->startsWith(QLatin1Char('[')) && host->endsWith(QLatin1Char(']')))
        *host = host->mid(1, host->size() - 2);
    *port = quint16(number);
    return true;
}

} // namespace

QByteArray LivePipe::passedHead(const QByteArray& target, const QByteArray& authorization,
                                const QByteArray& wsKey, const QByteArray& wsVersion,
                                const QString& ownerNode, const QString& clientAddress) {
    const QByteArray passedTarget = target + (target.contains('?') ? "&passed=1" : "?passed=1");
    QByteArray head = "GET " + passedTarget + " HTTP/1.1\r\nHost: " + ownerNode.toUtf8() +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + wsKey +
                      "\r\nSec-WebSocket-Version: " + wsVersion + "\r\n";
    if (!authorization.isEmpty())
        head += "Authorization: " + authorization + "\r\n";
    head += "X-Forwarded-For: " + clientAddress.toUtf8() + "\r\n\r\n";
    return head;
}

void LivePipe::start(QTcpSocket* client, const QByteArray& head, const QByteArray& received,
                     const QString& ownerNode) {
    new LivePipe(client, head, received, ownerNode);
}

LivePipe::LivePipe(QTcpSocket* client, const QByteArray& head, const QByteArray& received,
                   const QString& ownerNode)
    : m_client(client), m_owner(new QTcpSocket(this)), m_early(head + received) {
    m_client->setParent(this);
    connect(m_client, &QTcpSocket::readyRead, this, [this] {
        if (m_connected)
            copy(m_client, m_owner);
        else
            m_early += m_client->readAll();
    });
    connect(m_owner, &QTcpSocket::readyRead, this, [this] { copy(m_owner, m_client); });
    connect(m_owner, &QTcpSocket::connected, this, [this] {
        m_connected = true;
        m_early += m_client->readAll();
        m_owner->write(std::exchange(m_early, {}));
    });
    connect(m_client, &QTcpSocket::disconnected, this, &LivePipe::ended);
    connect(m_owner, &QTcpSocket::disconnected, this, &LivePipe::ended);
    connect(m_owner, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_connected)
            return;
        logLine(QStringLiteral("live: the owning node could not be reached: %1").arg(m_owner->errorString()));
        m_client->write("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
                        "Connection: close\r\n\r\n");
        m_client->disconnectFromHost();
        if (m_client->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    });
    QString host;
    quint16 port = 0;
    if (!splitAddress(ownerNode, &host, &port)) {
        logLine(QStringLiteral("live: not a node address: %1").arg(ownerNode));
        m_client->abort();
        deleteLater();
        return;
    }
    m_owner->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_owner->connectToHost(host, port);
}

void LivePipe::copy(QTcpSocket* from, QTcpSocket* to) {
    const QByteArray bytes = from->readAll();
    if (bytes.isEmpty())
        return;
    if (to->bytesToWrite() > kMaxBufferedBytes) {
        m_client->abort();
        m_owner->abort();
        return;
    }
    to->write(bytes);
}

void LivePipe::ended() {
    // Whatever arrived before the end still goes across.
    if (m_connected) {
        copy(m_owner, m_client);
        copy(m_client, m_owner);
    }
    if (m_client->state() != QAbstractSocket::UnconnectedState)
        m_client->disconnectFromHost();
    if (!m_connected)
        m_owner->abort();
    else if (m_owner->state() != QAbstractSocket::UnconnectedState)
        m_owner->disconnectFromHost();
    if (m_client->state() == QAbstractSocket::UnconnectedState &&
        m_owner->state() == QAbstractSocket::UnconnectedState)
        deleteLater();
}
