#include "net/wsclient.h"

#include <QRandomGenerator>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace {
// An upgrade reply whose head is not complete by this size is not a WebSocket server talking.
constexpr qsizetype kMaxReplyHeadBytes = 64 * 1024;

std::array<quint8, 4> newMask() {
    std::array<quint8, 4> mask;
    for (quint8& m : mask)
        m = quint8(QRandomGenerator::global()->generate() >> 24);
    return mask;
}

// Marks a call on the socket for as long as it runs.
class SocketCall {
public:
    explicit SocketCall(int& depth) : calls(depth) { ++calls; }
    ~SocketCall() { --calls; }
    SocketCall(const SocketCall&) = delete;
    SocketCall& operator=(const SocketCall&) = delete;

private:
    int& calls;
};
} // namespace

WsClient::WsClient(QObject* parent) : QObject(parent) {}

WsClient::~WsClient() {
    // The socket goes with its parent, without a close frame and without calling back here.
    if (socket)
        socket->disconnect(this);
}

void WsClient::open(const QUrl& url, const QByteArray& authorization) {
    shutdown(true);
    endpoint = wsEndpoint(url);
    authHeader = authorization;
    replyStatus = 0;
    peerCloseStatus = 0;

    QSslSocket* s = new QSslSocket(this);
    socket = s;
    connect(s, &QSslSocket::connected, this, &WsClient::onConnected);
    connect(s, &QSslSocket::encrypted, this, &WsClient::onEncrypted);
    connect(s, &QSslSocket::readyRead, this, &WsClient::onReadyRead);
    connect(s, &QSslSocket::disconnected, this, &WsClient::onDisconnected);
    connect(s, &QSslSocket::errorOccurred, this, &WsClient::onSocketError);
    // A failure reported from inside these calls is handled from the event loop.
    const SocketCall call(socketCalls);
    if (endpoint.tls)
        s->connectToHostEncrypted(endpoint.host, endpoint.port);
    else
        s->connectToHost(endpoint.host, endpoint.port);
}

void WsClient::sendText(const QString& text) {
    sendFrame(kWsOpText, text.toUtf8());
}

void WsClient::sendUtf8(const QByteArray& utf8) {
    sendFrame(kWsOpText, utf8);
}

void WsClient::close() {
    shutdown(true);
}

void WsClient::shutdown(bool sendClose, const QByteArray& closePayload) {
    // Every piece of state is settled before the socket is touched: writing the close frame can
    // report the connection's end synchronously, and nothing must see this object half shut.
    ++generation;
    delivering = false;
    peerGone = false;
    const bool wasOpen = opened;
    opened = false;
    handshakeDone = false;
    rxBuffer.clear();
    reader.clear();
    QSslSocket* s = std::exchange(socket, nullptr);
    if (!s)
        return;
    s->disconnect(this);
    if (sendClose && wasOpen && s->state() == QAbstractSocket::ConnectedState)
        s->write(encodeWsFrame(kWsOpClose, closePayload, newMask()));
    // Hand the close frame to the system before the socket goes.
    s->flush();
    s->disconnectFromHost();
    s->deleteLater();
}

void WsClient::fail(bool sendClose, const QByteArray& closePayload) {
    shutdown(sendClose, closePayload);
    // From the event loop, and only if nothing has started or ended a connection since.
    const quint64 attempt = generation;
    QTimer::singleShot(0, this, [this, attempt] {
        if (attempt == generation)
            emit disconnected();
    });
}

void WsClient::onConnected() {
    if (!endpoint.tls)
        sendUpgrade();
}

void WsClient::onEncrypted() {
    sendUpgrade();
}

void WsClient::sendUpgrade() {
    secKey = newWsKey();
    const SocketCall call(socketCalls);
    socket->write(wsUpgradeRequest(endpoint, secKey, authHeader));
}

void WsClient::onReadyRead() {
    if (deferredWhileInSocketCall())
        return;
    if (!socket || socket->bytesAvailable() <= 0)
        return;
    const QByteArray bytes = socket->readAll();
    if (!handshakeDone) {
        readHandshake(bytes);
        return;
    }
    reader.append(bytes);
    deliver();
}

void WsClient::readHandshake(const QByteArray& bytes) {
    rxBuffer += bytes;
    const qsizetype end = rxBuffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (rxBuffer.size() > kMaxReplyHeadBytes)
            fail(false);
        return;
    }
    const QByteArray head = rxBuffer.left(end);
    const QByteArray rest = rxBuffer.mid(end + 4);
    rxBuffer.clear();
    replyStatus = wsReplyStatus(head);
    if (!wsUpgradeAccepted(head, secKey)) {
        fail(false);
        return;
    }
    handshakeDone = true;
    opened = true;
    reader.append(rest);

    const quint64 current = generation;
    // Frames that came with the reply wait until the owner has seen the connection open.
    delivering = true;
    emit connected();
    if (current != generation)
        return;
    delivering = false;
    deliver();
}

void WsClient::deliver() {
    if (delivering || !socket)
        return;
    delivering = true;
    const quint64 current = generation;
    for (;;) {
        WsReader::Event event = reader.next();
        switch (event.kind) {
        case WsReader::Kind::None:
            // The socket does not repeat readyRead for bytes that came while a handler further
            // up the stack was running: pick them up here.
            if (socket->bytesAvailable() > 0) {
                reader.append(socket->readAll());
                continue;
            }
            delivering = false;
            if (peerGone)
                fail(false);
            return;
        case WsReader::Kind::Text:
            emit textMessage(QString::fromUtf8(event.payload));
            if (current != generation)
                return;
            break;
        case WsReader::Kind::Ping:
            sendFrame(kWsOpPong, event.payload);
            break;
        case WsReader::Kind::Close:
            peerCloseStatus =
                event.payload.size() >= 2 ? (quint8(event.payload[0]) << 8) | quint8(event.payload[1]) : 1005;
            fail(true);
            return;
        case WsReader::Kind::TooBig:
            fail(true, wsClosePayload(kWsCloseTooBig));
            return;
        case WsReader::Kind::Invalid:
            fail(true, wsClosePayload(event.status));
            return;
        }
    }
}

void WsClient::onDisconnected() {
    if (!socket || deferredWhileInSocketCall())
        return;
    const quint64 current = generation;
    // What arrived just before the end is still read and delivered first.
    onReadyRead();
    if (current != generation)
        return;
    if (!handshakeDone) {
        fail(false);
        return;
    }
    peerGone = true;
    deliver();
}

void WsClient::onSocketError(QAbstractSocket::SocketError) {
    if (deferredWhileInSocketCall())
        return;
    // While connected, an error is followed by the disconnect; before that (name lookup, refused,
    // unreachable) nothing else would ever report the end of the attempt.
    if (socket && socket->state() != QAbstractSocket::ConnectedState)
        onDisconnected();
}

void WsClient::sendFrame(quint8 opcode, const QByteArray& payload) {
    if (!socket || !opened)
        return;
    const SocketCall call(socketCalls);
    socket->write(encodeWsFrame(opcode, payload, newMask()));
    // Out at once rather than at the next event loop pass: a message must not wait behind a
    // request its sender makes right after it (a live edit goes out before the save that follows).
    socket->flush();
}

bool WsClient::deferredWhileInSocketCall() {
    if (socketCalls == 0)
        return false;
    const quint64 attempt = generation;
    QTimer::singleShot(0, this, [this, attempt] { recheckSocket(attempt); });
    return true;
}

void WsClient::recheckSocket(quint64 attempt) {
    if (attempt != generation || !socket)
        return;
    onReadyRead();
    if (attempt == generation && socket && socket->state() == QAbstractSocket::UnconnectedState)
        onDisconnected();
}
