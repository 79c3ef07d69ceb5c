/*
 * Splits the byte stream of a connection into request heads and skips the bodies between them.
 * feed() is a state machine: a chunk may end at any byte, and the next call goes on from m_state,
 * m_pending and m_remaining. A complete head goes to parseHead(), which queues it for takeHead()
 * and picks the next state from its body framing; chunkLine() picks it after a size line or
 * trailer. A fault ends in refuse(), after which feed() repeats the same status.
 */
#include "server/requestframing.h"

#include "wire/httphead.h"

#include <QList>

namespace {

// The comma-separated tokens of a header value, trimmed and lowercased.
QList<QByteArray> tokensOf(const QByteArray& value) {
    // "Keep-Alive, Upgrade" gives "keep-alive" and "upgrade"; an empty value gives one empty
    // token, which matches none of the names looked for.
    QList<QByteArray> out;
    for (const QByteArray& part : value.split(','))
        out.append(part.trimmed().toLower());
    return out;
}

// Bounds how far m_pending grows while a size line or trailer has not reached its CRLF.
constexpr qsizetype kMaxChunkLine = 4096;

} // namespace

// Call it after hasHead() returned true: front() of an empty deque is undefined.
RequestFraming::Head RequestFraming::takeHead() {
    const Head h = m_heads.front();
    m_heads.pop_front();
    return h;
}

// Hands the status back so that feed() can refuse and return in one step.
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
            // The search starts three bytes back because the terminator can be split between
            // calls: "\r\n\r" may end the old bytes and "\n" begin the new ones.
            const qsizetype end = m_pending.indexOf("\r\n\r\n", std::max<qsizetype>(0, before - 3));
            if (end < 0) {
                if (m_pending.size() > kMaxHeadBytes)
                    return refuse(431);
                i += take;
                break;
            }
            if (end > kMaxHeadBytes)
                return refuse(431);
            // `end` counts from the start of m_pending, `i` within this chunk. With 10 bytes held
            // before and the terminator found at 30, the head ends at 34, so 24 bytes of this
            // chunk are used.
            i += end + 4 - before;
            const QByteArray head = m_pending.left(end);
            m_pending.clear();
            if (const int status = parseHead(head))
                return refuse(status);
            if (m_state == State::Upgraded)
                m_afterUpgrade = bytes.size() - i;
            break;
        }
        // Body bytes are counted, not stored. With 10 remaining and 4 at hand, 4 are skipped and 6
        // stay due for the next call.
        case State::Body:
        case State::ChunkData: {
            const qint64 n = std::min<qint64>(m_remaining, bytes.size() - i);
            i += n;
            m_remaining -= n;
            if (m_remaining == 0)
                m_state = m_state == State::Body ? State::Head : State::ChunkEnd;
            break;
        }
        // The two bytes after a chunk's data must be exactly CRLF; anything else means the chunk
        // size and the data disagree.
        case State::ChunkEnd:
            m_pending.append(bytes[i++]);
            if (m_pending.size() == 2) {
                if (m_pending != "\r\n")
                    return refuse(400);
                m_pending.clear();
                m_state = State::ChunkSize;
            }
            break;
        // Read byte by byte, so nothing past the CRLF is taken: what follows may be chunk data or
        // the next request.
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
    // Reached with Refused when `bytes` is empty, since the loop that returns the status is then
    // not entered.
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
        return parseHttpField(line) ? 0 : 400;
    }
    // A size in hexadecimal, optionally followed by extensions after ';'.
    const qsizetype extensions = line.indexOf(';');
    const QByteArray size = (extensions < 0 ? line : line.left(extensions)).trimmed();
    // Fifteen hexadecimal digits stay below 2^60, so the conversion cannot overflow a qint64.
    if (size.isEmpty() || size.size() > 15)
        return 400;
    bool ok = false;
    const qint64 n = size.toLongLong(&ok, 16);
    // toLongLong() accepts a sign, which a chunk size may not have; "-0" would pass the range test
    // alone.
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
    const HttpHead parsed = parseHttpHead(text, kMaxHeaders);
    if (parsed.fault == HttpHead::Fault::Malformed)
        return 400;
    const std::optional<HttpRequestLine> requestLine = parseRequestLine(parsed.startLine);
    if (!requestLine)
        return 400;
    const bool http11 = requestLine->http11;
    // Tested after the request line, so a malformed one gets 400 even when there are too many
    // fields as well.
    if (parsed.fault == HttpHead::Fault::TooManyFields)
        return 431;

    int hosts = 0;
    QByteArray contentLength;
    bool lengthSeen = false, chunked = false, transferEncoding = false;
    QList<QByteArray> connection;
    QByteArray upgrade;
    for (const HttpField& field : parsed.fields) {
        const QByteArray& name = field.name;
        const QByteArray& value = field.value;
        if (name == "host") {
            ++hosts;
        } else if (name == "content-length") {
            // Eighteen digits fit a qint64, so the later toLongLong() cannot overflow. Copies are
            // compared as text: "5" and "05" count as different.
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
            // Tokens add up over repeated Connection headers, so "close" is found in whichever one
            // holds it.
            connection += tokensOf(value);
        } else if (name == "upgrade") {
            upgrade = value.toLower();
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
        // A repeated handshake header counts as missing.
        head.method = requestLine->method;
        head.target = requestLine->target;
        head.authorization = parsed.single("authorization");
        head.wsKey = parsed.single("sec-websocket-key");
        head.wsVersion = parsed.single("sec-websocket-version");
    }
    // Queued before the body arrives, so the head can be taken while its body is still being
    // skipped.
    m_heads.push_back(head);
    // An upgrade wins over any body framing. Without a body, or with "Content-Length: 0", the
    // state stays Head and the next byte belongs to the next request.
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
