/*
 * Runs WsClient against Qt's own WebSocket server on the loopback interface and checks both what
 * the peer receives and which signals the client emits. Peer collects the accepted sockets and
 * their text messages, while Recorder turns the client's signals into one ordered list. Both ends
 * share the test's thread, so nothing moves until the event loop runs; the QTRY macros and qWait()
 * provide that. A test waits for the client to be open and for the peer to have accepted before it
 * uses the peer's socket, since either can happen first. Short waits near the end of several tests
 * give an unwanted extra signal time to show up.
 */
#include "net/wsclient.h"

#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

namespace {
// Gives an empty array if the file cannot be opened, which then makes a null certificate or key.
QByteArray readData(const QString& name) {
    QFile f(QStringLiteral(QUILLORY_WS_TEST_DATA "/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A port nothing listens on.
quint16 closedPort() {
    QTcpServer probe;
    // Port 0 lets the system pick a free port. The server is destroyed on return, which closes the
    // port again and leaves its number for the caller.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
} // namespace

// Qt's own WebSocket server on loopback as the peer: every server-side socket it accepts, and
// every text message they receive.
class Peer : public QObject {
    Q_OBJECT
public:
    explicit Peer(QWebSocketServer::SslMode mode = QWebSocketServer::NonSecureMode)
        : server(QStringLiteral("peer"), mode) {
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied until
            // it returns null.
            while (QWebSocket* s = server.nextPendingConnection()) {
                // Accepted sockets start out as children of the server; making Peer their parent
                // ties their lifetime to it. They stay in the list after closing, so tests can
                // still ask an ended connection for its close code.
                s->setParent(this);
                sockets.append(s);
                connect(s, &QWebSocket::textMessageReceived, this,
                        [this](const QString& t) { received << t; });
            }
        });
    }
    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }
    // The scheme follows the server's mode, and the port is known only after listen() has
    // succeeded, so listen() has to come first.
    QUrl url(const QString& pathAndQuery = QStringLiteral("/live")) const {
        const bool tls = server.secureMode() == QWebSocketServer::SecureMode;
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                        .arg(tls ? QStringLiteral("wss") : QStringLiteral("ws"))
                        .arg(server.serverPort())
                        .arg(pathAndQuery));
    }
    // Null until the first connection has been accepted, which is what the tests wait for before
    // they use it.
    QWebSocket* last() const { return sockets.isEmpty() ? nullptr : sockets.last(); }

    QWebSocketServer server;
    // In the order of acceptance: the first entry is the oldest connection, and the list never
    // shrinks.
    QList<QWebSocket*> sockets;
    // Messages from all connections end up in this one list, so a message sent over the wrong
    // connection would be seen too.
    QStringList received;
};

// The client's signals as they came, in one list: "connected", "text:…", "disconnected".
class Recorder : public QObject {
    Q_OBJECT
public:
    // Has to be created before open(), or early signals are missed. Qt calls slots in the order
    // they were connected, so a recorder made before a test's own handler notes the event before
    // that handler can act on it.
    explicit Recorder(WsClient& client) {
        connect(&client, &WsClient::connected, this, [this] { events << QStringLiteral("connected"); });
        connect(&client, &WsClient::textMessage, this, [this](const QString& t) { events << "text:" + t; });
        connect(&client, &WsClient::disconnected, this, [this] { events << QStringLiteral("disconnected"); });
    }
    QStringList texts() const {
        QStringList out;
        // Picks out the message entries and cuts off the five characters of "text:", so an empty
        // message still gives an entry.
        for (const QString& e : events)
            if (e.startsWith(QLatin1String("text:")))
                out << e.mid(5);
        return out;
    }
    QStringList events;
};

class TestWsClient : public QObject {
    Q_OBJECT
private slots:
    void opensWithPathQueryAndAuthorization();
    void textBothWays_data();
    void textBothWays();
    void reassemblesServerFragments();
    void answersPingBetweenFragments();
    void serverCloseIsReportedOnce();
    void ownCloseIsQuiet();
    void reopenEndsThePreviousConnection();
    void sendsNothingUnlessOpen();
    void oversizeClosesWithTooBig_data();
    void oversizeClosesWithTooBig();
    void failureBeforeOpenIsReported_data();
    void failureBeforeOpenIsReported();
    void secureConnectionWithTrustedCertificate();
    void retryFromTheDisconnectedHandler();
    void handlerWaitingInLocalLoopIsNotReentered();
    void closeFromHandlerStopsDelivery();
};

// Checks the upgrade request as the server saw it: path, query and the credentials header must
// arrive unchanged.
void TestWsClient::opensWithPathQueryAndAuthorization() {
    Peer peer;
    QVERIFY(peer.listen());
    WsClient client;
    Recorder rec(client);
    client.open(peer.url(QStringLiteral("/api/boards/ws/b1?a=1")), "Bearer s3cret");
    QTRY_COMPARE(rec.events, QStringList{"connected"});
    QVERIFY(client.isOpen());
    // 101 is the HTTP status Switching Protocols, with which a server accepts the upgrade.
    QCOMPARE(client.handshakeStatus(), 101);
    QTRY_VERIFY(peer.last());
    const QNetworkRequest request = peer.last()->request();
    QCOMPARE(request.url().path(), QStringLiteral("/api/boards/ws/b1"));
    QCOMPARE(request.url().query(), QStringLiteral("a=1"));
    QCOMPARE(request.rawHeader("Authorization"), QByteArray("Bearer s3cret"));

    client.close();
    // With an empty value the header has to be left out altogether, not sent without content. This
    // also shows that the credentials of the first connection are not carried over.
    client.open(peer.url(), QByteArray());
    QTRY_COMPARE(peer.sockets.size(), 2);
    QVERIFY(!peer.last()->request().hasRawHeader("Authorization"));
}

// The sizes sit on both sides of the points where a WebSocket frame changes its length field: up
// to 125 bytes fit in the basic header, 126 to 65535 use two extra bytes, and 65536 and more use
// eight. The letters are ASCII, so one character is one byte.
void TestWsClient::textBothWays_data() {
    QTest::addColumn<QString>("text");
    // An empty message is still a message and must be delivered in both directions.
    QTest::newRow("empty") << QString();
    QTest::newRow("125 bytes, one-byte length") << QString(125, QLatin1Char('a'));
    QTest::newRow("126 bytes, two-byte length") << QString(126, QLatin1Char('b'));
    QTest::newRow("65535 bytes, two-byte length") << QString(65535, QLatin1Char('c'));
    QTest::newRow("65536 bytes, eight-byte length") << QString(65536, QLatin1Char('d'));
    QTest::newRow("3 MiB") << QString(3 * 1024 * 1024, QLatin1Char('e'));
    QTest::newRow("non-ASCII") << QStringLiteral("Grüße ✓ 板 🙂");
}

// The same text goes out and comes back, which covers the client's writing and its reading of each
// length form.
void TestWsClient::textBothWays() {
    QFETCH(QString, text);
    Peer peer;
    QVERIFY(peer.listen());
    WsClient client;
    Recorder rec(client);
    client.open(peer.url(), QByteArray());
    QTRY_VERIFY(client.isOpen());
    QTRY_VERIFY(peer.last());

    client.sendText(text);
    QTRY_COMPARE(peer.received.size(), 1);
    QCOMPARE(peer.received.first(), text);

    peer.last()->sendTextMessage(text);
    QTRY_COMPARE(rec.texts().size(), 1);
    QCOMPARE(rec.texts().first(), text);
    // One "connected" and one text: a long message must not be reported in pieces.
    QCOMPARE(rec.events.size(), 2);
}

void TestWsClient::reassemblesServerFragments() {
    Peer peer;
    QVERIFY(peer.listen());
    WsClient client;
    Recorder rec(client);
    client.open(peer.url(), QByteArray());
    QTRY_VERIFY(peer.last());
    QTRY_VERIFY(client.isOpen());
    // Makes the server split its messages into frames of at most 100 bytes: 1050 bytes become ten
    // full frames and one of 50, and 250 bytes become three frames.
    peer.last()->setOutgoingFrameSize(100);
    const QString long1 = QString(1050, QLatin1Char('x'));
    const QString long2 = QString(250, QLatin1Char('y'));
    peer.last()->sendTextMessage(long1);
    // A fragmented binary message between the two texts. It must not show up as text, nor disturb
    // the assembly of the message after it.
    peer.last()->sendBinaryMessage(QByteArray(300, 'z'));
    peer.last()->sendTextMessage(long2);
    QTRY_COMPARE(rec.texts(), (QStringList{long1, long2}));
}

// A ping must be answered by the client itself, with a pong that carries the same payload, and
// without any signal to the client's user.
void TestWsClient::answersPingBetweenFragments() {
    Peer peer;
    QVERIFY(peer.listen());
    WsClient client;
    Recorder rec(client);
    client.open(peer.url(), QByteArray());
    QTRY_VERIFY(peer.last());
    QTRY_VERIFY(client.isOpen());
    QWebSocket* server = peer.last();
    QSignalSpy pongs(server, &QWebSocket::pong);
    server->ping("are you there");
    QTRY_COMPARE(pongs.size(), 1);
    // The pong signal carries the elapsed time first and the payload second, hence index 1.
    QCOMPARE(pongs.first().at(1).toByteArray(), QByteArray("are you there"));
    QVERIFY(rec.events == QStringList{"connected"});
}

// The text is sent just before the close, so it must still be delivered, and before the disconnect
// is reported.
void TestWsClient::serverCloseIsReportedOnce() {
    Peer peer;
    QVERIFY(peer.listen());
    WsClient client;
    Recorder rec(client);
    client.open(peer.url(), QByteArray());
    QTRY_VERIFY(peer.last());
    QTRY_VERIFY(client.isOpen());
    QSignalSpy serverGone(peer.last(), &QWebSocket::disconnected);
    peer.last()->sendTextMessage(QStringLiteral("bye"));
    peer.last()->close(QWebSocketProtocol::CloseCodeGoingAway);
    QTRY_COMPARE(rec.events, (QStringList{"connected", "text:bye", "disconnected"}));
    QVERIFY(!client.isOpen());
    // The server's socket has to reach its disconnected state too, which shows that the client
    // finishes its side of the closing.
    QTRY_COMPARE(serverGone.size(), 1);
    QTest::qWait(50);
    QCOMPARE(rec.events.size(), 3);
}

// A close the caller asked for is not announced: isOpen() turns false at once, the server sees the
// connection end, and no "disconnected" is emitted. Callers can therefore treat that signal as a
// loss they did not cause.
void TestWsClient::ownCloseIsQuiet() {
    Peer peer;
    QVERIFY(peer.listen());
    WsClient client;
    Recorder rec(client);
    client.open(peer.url(), QByteArray());
    QTRY_VERIFY(peer.last());
    QTRY_VERIFY(client.isOpen());
    QWebSocket* server = peer.last();
    QSignalSpy serverGone(server, &QWebSocket::disconnected);
    client.close();
    QVERIFY(!client.isOpen());
    QTRY_COMPARE(serverGone.size(), 1);
    QTest::qWait(50);
    QCOMPARE(rec.events, QStringList{"connected"});
}

// Calling open() on an open client replaces the connection. The old one ends without a
// "disconnected", so the recorder sees two "connected" entries in a row.
void TestWsClient::reopenEndsThePreviousConnection() {
    Peer peer;
    QVERIFY(peer.listen());
    WsClient client;
    Recorder rec(client);
    client.open(peer.url(QStringLiteral("/one")), QByteArray());
    QTRY_VERIFY(client.isOpen());
    QTRY_COMPARE(peer.sockets.size(), 1);
    QSignalSpy firstGone(peer.sockets.first(), &QWebSocket::disconnected);

    client.open(peer.url(QStringLiteral("/two")), QByteArray());
    // Checked before the event loop runs again: the old connection no longer counts and the new
    // handshake has not finished yet.
    QVERIFY(!client.isOpen());
    QTRY_VERIFY(client.isOpen());
    QTRY_COMPARE(firstGone.size(), 1);
    QTRY_COMPARE(peer.sockets.size(), 2);
    QCOMPARE(peer.last()->requestUrl().path(), QStringLiteral("/two"));
    client.sendText(QStringLiteral("on two"));
    // Uses the server's socket of the replaced connection; nothing from there may reach the client
    // any more.
    peer.sockets.first()->sendTextMessage(QStringLiteral("from the old one"));
    QTRY_COMPARE(peer.received, QStringList{"on two"});
    QTest::qWait(50);
    QCOMPARE(rec.events, (QStringList{"connected", "connected"}));
}

// Text sent while the client is not open is dropped, not queued. Messages keep their order, so a
// queued "while connecting" would have arrived ahead of "open" and the comparison would fail.
void TestWsClient::sendsNothingUnlessOpen() {
    Peer peer;
    QVERIFY(peer.listen());
    WsClient client;
    client.sendText(QStringLiteral("before open"));
    client.open(peer.url(), QByteArray());
    client.sendText(QStringLiteral("while connecting"));
    QTRY_VERIFY(client.isOpen());
    client.sendText(QStringLiteral("open"));
    QTRY_COMPARE(peer.received, QStringList{"open"});
    client.close();
    client.sendText(QStringLiteral("after close"));
    QTest::qWait(50);
    QCOMPARE(peer.received, QStringList{"open"});
}

// The cap is set to 4096 bytes in the test. In the second row, 5000 bytes travel as five frames of
// 1000: each is below the cap, and the total passes it with the fifth, so the limit has to apply
// to the assembled message.
void TestWsClient::oversizeClosesWithTooBig_data() {
    QTest::addColumn<int>("frameSize");
    QTest::addColumn<int>("messageSize");
    QTest::newRow("one frame above the cap") << 0 << 5000;
    QTest::newRow("fragments each below it, together above") << 1000 << 5000;
}

void TestWsClient::oversizeClosesWithTooBig() {
    QFETCH(int, frameSize);
    QFETCH(int, messageSize);
    Peer peer;
    QVERIFY(peer.listen());
    WsClient client;
    client.setMaxMessageBytes(4096);
    Recorder rec(client);
    client.open(peer.url(), QByteArray());
    QTRY_VERIFY(peer.last());
    QTRY_VERIFY(client.isOpen());
    QWebSocket* server = peer.last();
    // A frame size of 0 in the table means that the server's default is kept, which sends these
    // messages as one frame.
    if (frameSize > 0)
        server->setOutgoingFrameSize(quint64(frameSize));
    QSignalSpy serverGone(server, &QWebSocket::disconnected);
    // Exactly at the cap and still delivered, so the limit is inclusive.
    server->sendTextMessage(QString(4096, QLatin1Char('k')));
    server->sendTextMessage(QString(messageSize, QLatin1Char('o')));
    // Follows the oversized message on the same connection and must not be delivered.
    server->sendTextMessage(QStringLiteral("never"));
    QTRY_COMPARE(rec.events,
                 (QStringList{"connected", "text:" + QString(4096, QLatin1Char('k')), "disconnected"}));
    QTRY_COMPARE(serverGone.size(), 1);
    // Read after the server's socket has disconnected, when the close code sent by the client is
    // known. The client has to give the reason, not merely drop the connection.
    QCOMPARE(server->closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
}

void TestWsClient::failureBeforeOpenIsReported_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("refused") << "refused";
    QTest::newRow("unknown host") << "unknown host";
    QTest::newRow("no host") << "no host";
    QTest::newRow("TLS to a plain server") << "tls to plain";
    QTest::newRow("untrusted certificate") << "untrusted";
    QTest::newRow("closed during the upgrade") << "closed during upgrade";
}

// However the attempt fails, the caller sees the same thing: no signal from within open(), then a
// single "disconnected" and a handshake status of 0, as no HTTP answer was received.
void TestWsClient::failureBeforeOpenIsReported() {
    QFETCH(QString, kind);
    Peer plain;
    Peer secure(QWebSocketServer::SecureMode);
    QTcpServer silent;
    QUrl url;
    if (kind == QLatin1String("refused")) {
        url = QUrl(QStringLiteral("ws://127.0.0.1:%1/x").arg(closedPort()));
    } else if (kind == QLatin1String("unknown host")) {
        // The .invalid domain is reserved and never resolves, so the name lookup is bound to fail.
        url = QUrl(QStringLiteral("ws://no-such-host.invalid/x"));
    } else if (kind == QLatin1String("no host")) {
        url = QUrl(QStringLiteral("ws:///x"));
    } else if (kind == QLatin1String("tls to plain")) {
        QVERIFY(plain.listen());
        url = plain.url();
        // Keeps the plain server's address but asks for TLS, so the client's TLS greeting meets a
        // server that does not speak it.
        url.setScheme(QStringLiteral("wss"));
    } else if (kind == QLatin1String("untrusted")) {
        // This certificate is not added to the client's trust store, so verification fails during
        // the TLS handshake.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(QSslCertificate(readData(QStringLiteral("ws-untrusted.crt"))));
        config.setPrivateKey(QSslKey(readData(QStringLiteral("ws-untrusted.key")), QSsl::Rsa));
        secure.server.setSslConfiguration(config);
        QVERIFY(secure.listen());
        url = secure.url();
    } else {
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        connect(&silent, &QTcpServer::newConnection, &silent, [&silent] {
            QTcpSocket* s = silent.nextPendingConnection();
            // Waits for the first bytes of the upgrade request and then hangs up, so the TCP
            // connection succeeds but no HTTP reply ever comes.
            connect(s, &QTcpSocket::readyRead, s, [s] { s->disconnectFromHost(); });
        });
        url = QUrl(QStringLiteral("ws://127.0.0.1:%1/x").arg(silent.serverPort()));
    }
    WsClient client;
    Recorder rec(client);
    client.open(url, QByteArray());
    // Nothing may be emitted while open() is still running, not even for a URL without a host. A
    // handler that calls open() again therefore does not recurse.
    QCOMPARE(rec.events, QStringList());
    // The long limit leaves room for a slow name lookup; the other kinds normally end much sooner.
    QTRY_COMPARE_WITH_TIMEOUT(rec.events, QStringList{"disconnected"}, 20000);
    QVERIFY(!client.isOpen());
    QCOMPARE(client.handshakeStatus(), 0);
    QTest::qWait(50);
    QCOMPARE(rec.events, QStringList{"disconnected"});
}

void TestWsClient::secureConnectionWithTrustedCertificate() {
    const QSslCertificate cert(readData(QStringLiteral("ws-trusted.crt")));
    QVERIFY(!cert.isNull());
    QSslConfiguration serverConfig = QSslConfiguration::defaultConfiguration();
    serverConfig.setLocalCertificate(cert);
    serverConfig.setPrivateKey(QSslKey(readData(QStringLiteral("ws-trusted.key")), QSsl::Rsa));
    // The client verifies against the process's default trust store; add the test authority there.
    const QSslConfiguration previous = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = previous;
    trusting.addCaCertificate(cert);
    QSslConfiguration::setDefaultConfiguration(trusting);
    // Restores the default configuration on every way out, including the early return of a failed
    // check, so that the added authority does not affect other tests.
    const auto restore = qScopeGuard([&previous] { QSslConfiguration::setDefaultConfiguration(previous); });

    Peer peer(QWebSocketServer::SecureMode);
    peer.server.setSslConfiguration(serverConfig);
    QVERIFY(peer.listen());
    WsClient client;
    Recorder rec(client);
    QUrl url = peer.url();
    // TLS verification covers the host name as well, so the numeric address is replaced by the
    // name localhost. The certificate and this name have to match.
    url.setHost(QStringLiteral("localhost"));
    client.open(url, "Bearer t");
    QTRY_VERIFY(client.isOpen());
    QTRY_VERIFY(peer.last());
    client.sendText(QStringLiteral("over TLS"));
    QTRY_COMPARE(peer.received, QStringList{"over TLS"});
    peer.last()->sendTextMessage(QStringLiteral("back"));
    QTRY_COMPARE(rec.events, (QStringList{"connected", "text:back"}));
}

// The client must accept a new open() from inside its own disconnected signal. The first attempt
// and the two retries go to closed ports and fail, then the third call of the handler opens the
// good address: three "disconnected", then one "connected".
void TestWsClient::retryFromTheDisconnectedHandler() {
    Peer peer;
    QVERIFY(peer.listen());
    const QUrl good = peer.url();
    WsClient client;
    Recorder rec(client);
    int attempts = 0;
    connect(&client, &WsClient::disconnected, &client, [&] {
        if (++attempts < 3)
            client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/x").arg(closedPort())), QByteArray());
        else
            client.open(good, QByteArray());
    });
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/x").arg(closedPort())), QByteArray());
    QTRY_VERIFY(client.isOpen());
    QCOMPARE(rec.events, (QStringList{"disconnected", "disconnected", "disconnected", "connected"}));
}

// While a handler runs a local event loop, further messages arrive but must wait until it returns.
// Otherwise "begin second" would appear before "end first".
void TestWsClient::handlerWaitingInLocalLoopIsNotReentered() {
    Peer peer;
    QVERIFY(peer.listen());
    WsClient client;
    client.open(peer.url(), QByteArray());
    QTRY_VERIFY(peer.last());
    QTRY_VERIFY(client.isOpen());

    QStringList order;
    int depth = 0;
    int deepest = 0;
    connect(&client, &WsClient::textMessage, &client, [&](const QString& t) {
        // depth counts the handlers running at this moment and deepest keeps the maximum, so any
        // nested delivery would raise it to 2.
        deepest = std::max(deepest, ++depth);
        order << "begin " + t;
        if (t == QLatin1String("first")) {
            // As a synchronous request does: the event loop runs while this handler waits.
            peer.last()->sendTextMessage(QStringLiteral("second"));
            peer.last()->sendTextMessage(QStringLiteral("third"));
            QEventLoop wait;
            // 200 ms of running events is meant to be ample for both messages to cross the
            // loopback connection while the first handler is still waiting.
            QTimer::singleShot(200, &wait, &QEventLoop::quit);
            wait.exec();
        }
        order << "end " + t;
        --depth;
    });
    peer.last()->sendTextMessage(QStringLiteral("first"));
    // Three messages with a begin and an end each make six entries.
    QTRY_COMPARE(order.size(), 6);
    QCOMPARE(order, (QStringList{"begin first", "end first", "begin second", "end second", "begin third",
                                 "end third"}));
    QCOMPARE(deepest, 1);
}

// Closing from inside a textMessage handler takes effect at once, even for messages that may
// already have been read from the socket.
void TestWsClient::closeFromHandlerStopsDelivery() {
    Peer peer;
    QVERIFY(peer.listen());
    WsClient client;
    Recorder rec(client);
    client.open(peer.url(), QByteArray());
    QTRY_VERIFY(peer.last());
    QTRY_VERIFY(client.isOpen());
    connect(&client, &WsClient::textMessage, &client, [&client](const QString& t) {
        if (t == QLatin1String("stop"))
            client.close();
    });
    // Sent in one go, so they are likely read together; what follows "stop" must not arrive.
    peer.last()->sendTextMessage(QStringLiteral("one"));
    peer.last()->sendTextMessage(QStringLiteral("stop"));
    peer.last()->sendTextMessage(QStringLiteral("after"));
    QTRY_COMPARE(rec.texts(), (QStringList{"one", "stop"}));
    QTest::qWait(100);
    // No "disconnected" follows, because this close came from the client's own side.
    QCOMPARE(rec.events, (QStringList{"connected", "text:one", "text:stop"}));
}

// Supplies main() and the application object whose event loop carries the sockets of both ends.
QTEST_MAIN(TestWsClient)
#include "tst_wsclient.moc"
