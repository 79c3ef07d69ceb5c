#include "wire/wshandshake.h"

#include <QCryptographicHash>
#include <QList>
#include <QRandomGenerator>
#include <QUrl>

WsEndpoint wsEndpoint(const QUrl& url) {
    WsEndpoint e;
    e.tls = url.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0;
    e.host = url.host(QUrl::FullyDecoded);
    // Encoded, as the request line needs it: a decoded space or line break would break the request.
    e.resource = url.path(QUrl::FullyEncoded);
    if (e.resource.isEmpty())
        e.resource = QStringLiteral("/");
    if (url.hasQuery())
        e.resource += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    e.port = quint16(url.port(e.tls ? 443 : 80));
    return e;
}

QByteArray newWsKey() {
    QByteArray raw(16, '\0');
    for (char& c : raw)
        c = char(QRandomGenerator::global()->generate() >> 24);
    return raw.toBase64();
}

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
    const QList<QByteArray> parts = head.left(lineEnd < 0 ? head.size() : lineEnd).split(' ');
    if (parts.size() < 2 || !parts[0].startsWith("HTTP/1.") || parts[1].size() != 3)
        return 0;
    bool ok = false;
    const int status = parts[1].toInt(&ok);
    return ok ? status : 0;
}

bool wsUpgradeAccepted(const QByteArray& head, const QByteArray& key) {
    if (wsReplyStatus(head) != 101)
        return false;
    const QList<QByteArray> lines = head.split('\n');
    int found = 0;
    bool matches = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != "sec-websocket-accept")
            continue;
        ++found;
        matches = line.mid(colon + 1).trimmed() == wsAcceptFor(key);
    }
    return found == 1 && matches;
}
