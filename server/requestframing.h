#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <deque>

// Follows the requests on one HTTP/1.x connection as their bytes arrive, ahead of the HTTP
// server, which would otherwise drop headers it cannot take and carry on without them. Every
// request head is read whole by parseHttpHead and checked: a well-formed request line of HTTP/1.0
// or 1.1; at most
// `maxHeaders` header lines and `maxHeadBytes` in all (else 431); every header line a token, a
// colon and a value without control characters, no folded lines; exactly one Host on HTTP/1.1;
// a body framed one way only (Content-Length, all copies equal, or chunked Transfer-Encoding,
// never both). Bodies are skipped by their framing, so the next request's head is found.
class RequestFraming {
public:
    struct Head {
        // Whether the client keeps the connection open after the reply: HTTP/1.1 unless it asks
        // to close, HTTP/1.0 only when it asks for keep-alive.
        bool keepAlive = true;
        // A WebSocket upgrade: the bytes after its head are no longer HTTP.
        bool upgrade = false;
        // Of an upgrade only, what its handshake needs: the method and target of the request line,
        // and the values of Authorization, Sec-WebSocket-Key and Sec-WebSocket-Version (empty when
        // missing or given more than once).
        QByteArray method;
        QByteArray target;
        QByteArray authorization;
        QByteArray wsKey;
        QByteArray wsVersion;
    };

    static constexpr int kMaxHeaders = 100;
    static constexpr int kMaxHeadBytes = 64 * 1024;

    // Takes the next bytes of the connection. Returns 0 while everything is well-formed, or the
    // status to refuse the connection with (400 or 431); once refused, or once a head asked for
    // an upgrade, later bytes are not looked at.
    int feed(QByteArrayView bytes);
    // The heads completed so far, oldest first, until taken.
    bool hasHead() const { return !m_heads.empty(); }
    Head takeHead();
    bool upgraded() const { return m_state == State::Upgraded; }
    // Of the bytes given to the feed that completed an upgrade's head, how many came after it.
    qsizetype bytesAfterUpgrade() const { return m_afterUpgrade; }

private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, Upgraded, Refused };

    int refuse(int status);
    // Checks a complete head (without its final empty line); 0 or the refusal status.
    int parseHead(const QByteArray& text);
    // One line of the chunked framing (size line or trailer), without its CRLF; 0 or 400.
    int chunkLine(const QByteArray& text);

    State m_state = State::Head;
    QByteArray m_pending;
    qint64 m_remaining = 0;
    int m_trailerLines = 0;
    int m_refusedWith = 0;
    qsizetype m_afterUpgrade = 0;
    std::deque<Head> m_heads;
};
