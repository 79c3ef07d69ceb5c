#include "server/requestframing.h"

#include <QList>

namespace {

bool isTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text) {
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

bool hasControlChars(QByteArrayView value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return true;
    }
    return false;
}

// The comma-separated tokens of a header value, trimmed and lowercased.
QList<QByteArray> tokensOf(const QByteArray& value) {
    QList<QByteArray> out;
    for (const QByteArray& part : value.split(','))
        out.append(part.trimmed().toLower());
    return out;
}

constexpr qsizetype kMaxChunkLine = 4096;

} // namespace

RequestFraming::Head RequestFraming::takeHead() {
    const Head h = m_heads.front();
    m_heads.pop_front();
    return h;
}

int RequestFraming::refuse(int status) {
    m_state = State::Refused;
    m_refusedWith = status;
    m_pending.clear();
    return status;
}

int RequestFraming::feed(QByteArrayView bytes) {
    qsizetype i = 0;
    while (i < bytes.size()) {
        switch (m_state) {
        case State::Refused:
            return m_refusedWith;
        case State::Upgraded:
            return 0;
        case State::Head: {
            // Empty lines before a request line are allowed and skipped.
            if (m_pending.isEmpty() && (bytes[i] == '\r' || bytes[i] == '\n')) {
                ++i;
                break;
            }
            const qsizetype before = m_pending.size();
            // Never more than a head may hold: the rest of a large chunk is body or later requests.
            const qsizetype take = std::min<qsizetype>(bytes.size() - i, kMaxHeadBytes + 4 - before);
            if (take <= 0)
                return refuse(431);
            m_pending.append(bytes.data() + i, take);
            const qsizetype end = m_pending.indexOf("\r\n\r\n", std::max<qsizetype>(0, before - 3));
            if (end < 0) {
                if (m_pending.size() > kMaxHeadBytes)
                    return refuse(431);
                i += take;
                break;
            }
            if (end > kMaxHeadBytes)
                return refuse(431);
            i += end + 4 - before;
            const QByteArray head = m_pending.left(end);
            m_pending.clear();
            if (const int status = parseHead(head))
                return refuse(status);
            if (m_state == State::Upgraded)
                m_afterUpgrade = bytes.size() - i;
            break;
        }
        case State::Body:
        case State::ChunkData: {
            const qint64 n = std::min<qint64>(m_remaining, bytes.size() - i);
            i += n;
            m_remaining -= n;
            if (m_remaining == 0)
                m_state = m_state == State::Body ? State::Head : State::ChunkEnd;
            break;
        }
        case State::ChunkEnd:
            m_pending.append(bytes[i++]);
            if (m_pending.size() == 2) {
                if (m_pending != "\r\n")
                    return refuse(400);
                m_pending.clear();
                m_state = State::ChunkSize;
            }
            break;
        case State::ChunkSize:
        case State::Trailers: {
            m_pending.append(bytes[i++]);
            if (m_pending.endsWith("\r\n")) {
                const QByteArray line = m_pending.chopped(2);
                m_pending.clear();
                if (const int status = chunkLine(line))
                    return refuse(status);
            } else if (m_pending.size() > kMaxChunkLine) {
                return refuse(400);
            }
            break;
        }
        }
    }
    return m_state == State::Refused ? m_refusedWith : 0;
}

int RequestFraming::chunkLine(const QByteArray& line) {
    if (m_state == State::Trailers) {
        if (line.isEmpty()) {
            m_state = State::Head;
            return 0;
        }
        if (++m_trailerLines > kMaxHeaders)
            return 431;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)) || hasControlChars(line))
            return 400;
        return 0;
    }
    // A size in hexadecimal, optionally followed by extensions after ';'.
    const qsizetype extensions = line.indexOf(';');
    const QByteArray size = (extensions < 0 ? line : line.left(extensions)).trimmed();
    if (size.isEmpty() || size.size() > 15)
        return 400;
    bool ok = false;
    const qint64 n = size.toLongLong(&ok, 16);
    if (!ok || n < 0 || size.startsWith('+') || size.startsWith('-'))
        return 400;
    if (n == 0) {
        m_state = State::Trailers;
        m_trailerLines = 0;
    } else {
        m_remaining = n;
        m_state = State::ChunkData;
    }
    return 0;
}

int RequestFraming::parseHead(const QByteArray& text) {
    const QList<QByteArray> lines = text.split('\n');
    // Every line ends in CR LF; the split leaves the CR on all but the last.
    for (int n = 0; n < lines.size(); ++n) {
        const QByteArray& l = lines.at(n);
        const bool last = n == lines.size() - 1;
        if (last ? l.contains('\r') : (!l.endsWith('\r') || l.chopped(1).contains('\r')))
            return 400;
    }
    const auto lineAt = [&lines](int n) {
        const QByteArray& l = lines.at(n);
        return n == lines.size() - 1 ? l : l.chopped(1);
    };

    const QList<QByteArray> requestLine = lineAt(0).split(' ');
    if (requestLine.size() != 3 || !isToken(requestLine.at(0)) || requestLine.at(1).isEmpty() ||
        hasControlChars(requestLine.at(1)))
        return 400;
    const QByteArray& version = requestLine.at(2);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return 400;
    const bool http11 = version == "HTTP/1.1";

    if (lines.size() - 1 > kMaxHeaders)
        return 431;
    int hosts = 0;
    QByteArray contentLength;
    bool lengthSeen = false, chunked = false, transferEncoding = false;
    QList<QByteArray> connection;
    QByteArray upgrade;
    // Handshake headers: a repeated one counts as missing.
    QByteArray authorization, wsKey, wsVersion;
    int authorizations = 0, wsKeys = 0, wsVersions = 0;
    for (int n = 1; n < lines.size(); ++n) {
        const QByteArray line = lineAt(n);
        // Folded continuation lines are obsolete and a classic way to smuggle a header.
        if (line.isEmpty() || line.startsWith(' ') || line.startsWith('\t'))
            return 400;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return 400;
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (hasControlChars(value))
            return 400;
        if (name == "host") {
            ++hosts;
        } else if (name == "content-length") {
            if (value.isEmpty() || value.size() > 18 || (lengthSeen && value != contentLength))
                return 400;
            for (char c : value) {
                if (c < '0' || c > '9')
                    return 400;
            }
            contentLength = value;
            lengthSeen = true;
        } else if (name == "transfer-encoding") {
            if (transferEncoding || value.toLower() != "chunked")
                return 400;
            transferEncoding = chunked = true;
        } else if (name == "connection") {
            connection += tokensOf(value);
        } else if (name == "upgrade") {
            upgrade = value.toLower();
        } else if (name == "authorization") {
            authorization = value;
            ++authorizations;
        } else if (name == "sec-websocket-key") {
            wsKey = value;
            ++wsKeys;
        } else if (name == "sec-websocket-version") {
            wsVersion = value;
            ++wsVersions;
        }
    }
    if ((http11 && hosts != 1) || hosts > 1)
        return 400;
    // Framed two ways, a body can be read one way here and another way by a proxy in front.
    if (lengthSeen && transferEncoding)
        return 400;

    Head head;
    head.keepAlive = http11 ? !connection.contains("close") : connection.contains("keep-alive");
    head.upgrade = upgrade == "websocket" && connection.contains("upgrade");
    if (head.upgrade) {
        head.method = requestLine.at(0);
        head.target = requestLine.at(1);
        head.authorization = authorizations == 1 ? authorization : QByteArray();
        head.wsKey = wsKeys == 1 ? wsKey : QByteArray();
        head.wsVersion = wsVersions == 1 ? wsVersion : QByteArray();
    }
    m_heads.push_back(head);
    if (head.upgrade) {
        m_state = State::Upgraded;
    } else if (chunked) {
        m_state = State::ChunkSize;
    } else if (lengthSeen && contentLength.toLongLong() > 0) {
        m_remaining = contentLength.toLongLong();
        m_state = State::Body;
    }
    return 0;
}
