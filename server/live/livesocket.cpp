#include "server/live/livesocket.h"

#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long a closed connection waits for the client to end its side before it is dropped.
constexpr int kCloseWaitMs = 2000;

// A peer gone without a word (a laptop asleep, a network changed) is found out by the kernel after
// a minute of silence and six unanswered probes ten seconds apart, and its connection then gives up
// its place under the account's limit. Without this it may hold that place for good.
void keepAlive(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    const int idleSeconds = 60;
    const int intervalSeconds = 10;
    const int probes = 6;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
}

} // namespace

LiveSocket* LiveSocket::take(QTcpSocket* upgraded, qint64 maxMessageBytes, const QByteArray& received) {
    // "101" must be with the kernel before the socket goes; a peer that does not take even that
    // is not worth keeping.
    upgraded->flush();
    const bool sent = upgraded->bytesToWrite() == 0 && upgraded->state() == QAbstractSocket::ConnectedState;
    const QByteArray early = received + upgraded->readAll();
    // A second descriptor keeps the connection open while the socket closes its own.
    const int copy = sent ? fcntl(int(upgraded->socketDescriptor()), F_DUPFD_CLOEXEC, 0) : -1;
    upgraded->abort();
    upgraded->deleteLater();
    if (copy < 0)
        return nullptr;
    fcntl(copy, F_SETFL, fcntl(copy, F_GETFL) | O_NONBLOCK);
    keepAlive(copy);
    return new LiveSocket(copy, maxMessageBytes, early);
}

LiveSocket::LiveSocket(int fd, qint64 maxMessageBytes, const QByteArray& received)
    : m_descriptor(fd), m_readable(new QSocketNotifier(fd, QSocketNotifier::Read, this)),
      m_reader(maxMessageBytes, WsRole::Server) {
    connect(m_readable, &QSocketNotifier::activated, this, &LiveSocket::onReadable);
    m_reader.append(received);
    // Frames that arrived while the upgrade was being decided raise no notification of their own.
    QMetaObject::invokeMethod(this, &LiveSocket::handleFrames, Qt::QueuedConnection);
}

LiveSocket::~LiveSocket() {
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

QByteArray LiveSocket::textFrame(const QString& text) {
    return encodeWsFrame(kWsOpText, text.toUtf8());
}

void LiveSocket::sendText(const QString& text) {
    sendFrame(textFrame(text));
}

void LiveSocket::sendFrame(const QByteArray& frame) {
    if (isOpen())
        write(frame);
}

void LiveSocket::close(quint16 status, const QString& reason) {
    if (!isOpen())
        return;
    write(encodeWsFrame(kWsOpClose, wsClosePayload(status, reason.toUtf8())));
    m_closing = true;
    m_reader.clear();
    if (m_backlog.empty())
        finishClose();
}

void LiveSocket::hold() {
    m_held = true;
    if (m_readable)
        m_readable->setEnabled(false);
}

void LiveSocket::release() {
    m_held = false;
    if (m_readable)
        m_readable->setEnabled(true);
    QMetaObject::invokeMethod(this, &LiveSocket::handleFrames, Qt::QueuedConnection);
}

void LiveSocket::write(const QByteArray& bytes) {
    if (m_descriptor < 0)
        return;
    if (!m_backlog.empty()) {
        m_backlog.push_back(bytes);
        m_backlogBytes += bytes.size();
        return;
    }
    ssize_t n = ::send(m_descriptor, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    if (n == bytes.size())
        return;
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            drop();
            return;
        }
        n = 0;
    }
    m_backlog.push_back(bytes);
    m_sentOfFront = n;
    m_backlogBytes = bytes.size() - n;
    if (!m_writable) {
        m_writable = new QSocketNotifier(m_descriptor, QSocketNotifier::Write, this);
        connect(m_writable, &QSocketNotifier::activated, this, &LiveSocket::onWritable);
    }
    m_writable->setEnabled(true);
}

void LiveSocket::onWritable() {
    while (!m_backlog.empty() && m_descriptor >= 0) {
        const QByteArray& front = m_backlog.front();
        const ssize_t n = ::send(m_descriptor, front.constData() + m_sentOfFront,
                                 size_t(front.size() - m_sentOfFront), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            drop();
            return;
        }
        m_sentOfFront += n;
        m_backlogBytes -= n;
        if (m_sentOfFront < front.size())
            return;
        m_backlog.pop_front();
        m_sentOfFront = 0;
    }
    if (m_descriptor < 0)
        return;
    m_writable->setEnabled(false);
    if (m_closing)
        finishClose();
}

void LiveSocket::finishClose() {
    // The client answers with its own close and ends its side; reading on until then keeps the
    // kernel from resetting the connection over unread bytes, which could lose the close frame.
    ::shutdown(m_descriptor, SHUT_WR);
    QTimer::singleShot(kCloseWaitMs, this, &LiveSocket::drop);
}

void LiveSocket::onReadable() {
    char chunk[64 * 1024];
    const ssize_t n = ::recv(m_descriptor, chunk, sizeof chunk, 0);
    if (n == 0) {
        drop();
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            drop();
        return;
    }
    if (m_closing)
        return;
    m_reader.append(QByteArrayView(chunk, n));
    handleFrames();
}

void LiveSocket::handleFrames() {
    // A handler below may send or close; one pass at a time keeps the frames in order.
    if (m_handling || m_held)
        return;
    m_handling = true;
    while (isOpen() && !m_held) {
        WsReader::Event event = m_reader.next();
        if (event.kind == WsReader::Kind::None)
            break;
        switch (event.kind) {
        case WsReader::Kind::None:
            break;
        case WsReader::Kind::Text:
            emit textReceived(QString::fromUtf8(event.payload));
            break;
        case WsReader::Kind::Ping:
            write(encodeWsFrame(kWsOpPong, event.payload));
            break;
        case WsReader::Kind::Close:
            // The client's status goes back to it, or none when it gave none.
            write(encodeWsFrame(kWsOpClose, event.payload.left(2)));
            m_closing = true;
            m_reader.clear();
            if (m_descriptor >= 0 && m_backlog.empty())
                finishClose();
            break;
        case WsReader::Kind::TooBig:
            close(kWsCloseTooBig);
            break;
        case WsReader::Kind::Invalid:
            close(event.status);
            break;
        }
    }
    m_handling = false;
}

void LiveSocket::drop() {
    if (m_descriptor < 0)
        return;
    // This may run inside a notifier's own signal: they go once it has returned.
    for (QSocketNotifier* notifier : {m_readable, m_writable}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    m_readable = m_writable = nullptr;
    ::close(m_descriptor);
    m_descriptor = -1;
    m_closing = true;
    m_backlog.clear();
    m_backlogBytes = 0;
    m_reader.clear();
    emit disconnected();
}
