/*
 * Builds the client's side of the WebSocket opening handshake and checks the server's answer. A
 * URL becomes an endpoint, which goes into the request text together with a fresh key. The caller
 * must keep that key, because the reply is accepted only against the same one; nothing is stored
 * here between calls.
 */
#include "wire/wshandshake.h"

#include "wire/httphead.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUrl>

#include <limits>

WsEndpoint wsEndpoint(const QUrl& url) {
    WsEndpoint e;
    e.tls = url.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0;
    e.host = url.host(QUrl::FullyDecoded);
    // Encoded, as the request line needs it: a decoded space or line break would break the request.
    e.resource = url.path(QUrl::FullyEncoded);
    if (e.resource.isEmpty())
        e.resource = QStringLiteral("/");
    // hasQuery() is also true for an empty query, so "/a?" keeps its question mark.
    if (url.hasQuery())
        e.resource += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    e.port = quint16(url.port(e.tls ? 443 : 80));
    return e;
}

QByteArray newWsKey() {
    QByteArray raw(16, '\0');
    // Each byte is the top 8 bits of its own 32-bit draw.
    for (char& c : raw)
        c = char(QRandomGenerator::global()->generate() >> 24);
    return raw.toBase64();
}

// The key is hashed as its Base64 text, not decoded first; the 20-byte digest becomes 28
// characters.
QByteArray wsAcceptFor(const QByteArray& key) {
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
        .toBase64();
}

QByteArray wsUpgradeRequest(const WsEndpoint& endpoint, const QByteArray& key,
                            const QByteArray& authorization) {
    QByteArray request = "GET " + endpoint.resource.toUtf8() + " HTTP/1.1\r\n";
    request += "Host: " + endpoint.host.toUtf8() + "\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    if (!authorization.isEmpty())
        request += "Authorization: " + authorization + "\r\n";
    request += "\r\n";
    return request;
}

int wsReplyStatus(const QByteArray& head) {
    const qsizetype lineEnd = head.indexOf("\r\n");
    // Without a CR LF the whole head is taken as the status line.
    return parseStatusLine(QByteArrayView(head).first(lineEnd < 0 ? head.size() : lineEnd));
}

bool wsUpgradeAccepted(const QByteArray& head, const QByteArray& key) {
    // The reader bounds the head's size; the number of its fields needs no bound of its own.
    const HttpHead reply = parseHttpHead(head, std::numeric_limits<int>::max());
    // Base64 is case-sensitive, so the accept value must match exactly.
    return reply.fault == HttpHead::Fault::None && parseStatusLine(reply.startLine) == 101 &&
           reply.single("sec-websocket-accept") == wsAcceptFor(key);
}
