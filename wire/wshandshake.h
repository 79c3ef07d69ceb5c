#pragma once

#include <QByteArray>
#include <QString>

class QUrl;

// The HTTP upgrade that opens a WebSocket connection, as pure functions of their inputs.

// Where a ws:// or wss:// URL leads.
struct WsEndpoint {
    QString host;     // fully decoded
    QString resource; // the encoded path ("/" when empty), then "?" and the query when there is one
    quint16 port = 0; // the URL's port; 443 for "wss" and 80 otherwise when it gives none
    bool tls = false; // "wss" only: "ws" is plain TCP (loopback, or behind a TLS-terminating proxy)
};

WsEndpoint wsEndpoint(const QUrl& url);

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64 (24 characters).
QByteArray newWsKey();

// The Sec-WebSocket-Accept a server must answer `key` with.
QByteArray wsAcceptFor(const QByteArray& key);

// The whole upgrade request, each line ended by CR LF, then the empty line. The Authorization
// header is present only when `authorization` is not empty.
QByteArray wsUpgradeRequest(const WsEndpoint& endpoint, const QByteArray& key,
                            const QByteArray& authorization);

// The status code of a reply head ("HTTP/1.1 101 Switching Protocols" gives 101); 0 when the first
// line is not an HTTP status line.
int wsReplyStatus(const QByteArray& head);

// Whether a reply head (everything before the empty line) accepts the upgrade sent with `key`:
// a well-formed head (parseHttpHead) with status 101 and exactly one Sec-WebSocket-Accept header,
// equal to wsAcceptFor(key).
bool wsUpgradeAccepted(const QByteArray& head, const QByteArray& key);
