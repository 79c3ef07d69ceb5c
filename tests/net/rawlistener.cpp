/*
 * Collects the bytes of a connection until a whole request is there, records it and writes back
 * the configured reply. Unfinished input is kept in a property of the socket, and tryParse starts
 * again from the first byte whenever more arrives. All of it runs on the event loop of the owning
 * thread, so that loop must turn while a client waits.
 */
#include "rawlistener.h"

#include <QTcpSocket>

RawListener::RawListener(QObject* parent) : QObject(parent) {
    // Port 0 lets the system pick a free port, which baseUrl reads back.
    server.listen(QHostAddress::LocalHost, 0);
    connect(&server, &QTcpServer::newConnection, this, &RawListener::onNewConnection);
}

void RawListener::reply(int code, const QByteArray& body, const QByteArray& contentType,
                        const QByteArray& extraHeaders) {
    status = code;
    replyHeaders = extraHeaders;
    replyBody = body;
    replyType = contentType;
}

QString RawListener::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
}

void RawListener::onNewConnection() {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { tryParse(socket); });
    }
}

void RawListener::tryParse(QTcpSocket* socket) {
    QByteArray buffered = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffered);
    const int headerEnd = buffered.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    Request req;
    const QList<QByteArray> lines = buffered.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    req.method = requestLine.value(0);
    req.target = requestLine.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            req.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const int length = req.headers.value("content-length", "0").toInt();
    // The body starts four bytes after headerEnd. With headerEnd at 100 and a length of 20,
    // parsing waits for 124 bytes.
    if (buffered.size() < headerEnd + 4 + length)
        return;
    req.body = buffered.mid(headerEnd + 4, length);
    socket->setProperty("buffer", QByteArray());
    // Recording comes before the quiet check, so unanswered requests are listed too.
    requests.append(req);
    if (quiet)
        return;
    const QByteArray head = "HTTP/1.1 " + QByteArray::number(status) +
                            " Status\r\nContent-Type: " + replyType +
                            "\r\nContent-Length: " + QByteArray::number(replyBody.size()) +
                            "\r\nConnection: close\r\n" + replyHeaders + "\r\n";
    socket->write(head + replyBody);
    socket->disconnectFromHost();
}
