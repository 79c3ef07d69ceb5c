/*
 * Drives WsClient over loopback TCP against a peer that sends hand-built bytes, to pin down the
 * request it writes, how it parses replies and frames, and how a connection ends. A test opens the
 * client, waits until the peer has the whole request, sends an accepting or refusing reply and
 * then frames, and compares the emitted signals with the frames the client wrote back. Client and
 * peer live in one thread, so neither makes progress unless the event loop runs, which is why
 * waits stand between the steps.
 */
#include "net/wsclient.h"
#include "wire/wsframe.h"
#include "wire/wshandshake.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <sys/socket.h>

// Test data columns are stored by meta-type, and serverBytes_data() has a column of this type.
Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {
// A frame as a server may write it: any first byte, unmasked unless a key is given.
QByteArray frame(quint8 firstByte, const QByteArray& payload, const QByteArray& maskKey = QByteArray()) {
    QByteArray f;
    f.append(char(firstByte));
    // The top bit of the second byte announces a mask key and the low seven bits hold the length,
    // so a masked 6-byte payload gives 0x86.
    const char maskBit = maskKey.isEmpty() ? 0 : char(0x80);
    const qsizetype n = payload.size();
    if (n <= 125) {
        f.append(char(maskBit | char(n)));
    } else {
        // 126 announces a 2-byte big-endian length: 300 bytes are written as 7e 01 2c. The 8-byte
        // form is not built here, so a payload must stay within 65535 bytes; the tests for larger
        // lengths spell out the header in hex.
        f.append(char(maskBit | 126));
        f.append(char(n >> 8));
        f.append(char(n & 0xff));
    }
    // The key goes between length and payload and must be 4 bytes long, because the loop below
    // repeats it with i % 4.
    f.append(maskKey);
    for (qsizetype i = 0; i < n; ++i)
        f.append(maskKey.isEmpty() ? payload[i] : char(payload[i] ^ maskKey[i % 4]));
    return f;
}

// The accept value depends on the key in the client's request, so this text is complete only after
// RawPeer::send() has filled it in.
const QByteArray kAccepted =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: @ACCEPT@\r\n\r\n";

} // namespace

// A bare TCP listener playing the server: it keeps the upgrade request and everything the client
// sends after it, and writes exactly the bytes a test gives it, including what no conforming
// server would send.
class RawPeer : public QObject {
    Q_OBJECT
public:
    RawPeer() {
        // Port 0 lets the system pick a free port, which url() then reads back.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // A later connection takes over `socket`, while `received` keeps growing and is not
            // cleared.
            socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, this, [this] { received += socket->readAll(); });
        });
    }
    QUrl url(const QString& path = QStringLiteral("/live")) const {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
    }
    // The blank line ends the request head. Tests wait for this before send(), which needs both
    // the socket and the key.
    bool hasRequest() const { return received.contains("\r\n\r\n"); }
    // Call only once hasRequest() holds: without the blank line indexOf() gives -1 and the result
    // is just the first three bytes.
    QByteArray request() const { return received.left(received.indexOf("\r\n\r\n") + 4); }
    QByteArray key() const {
        // Splitting at '\n' leaves a '\r' on each line; trimmed() drops it together with the space
        // after the 18 characters of the header name and colon.
        for (const QByteArray& line : request().split('\n'))
            if (line.startsWith("Sec-WebSocket-Key:"))
                return line.mid(18).trimmed();
        return QByteArray();
    }
    // Writes `bytes`, with "@ACCEPT@" standing for the right Sec-WebSocket-Accept, in pieces of
    // `chunk` bytes (all at once for 0), giving the client a chance to read each piece on its own.
    void send(QByteArray bytes, int chunk = 0) {
        // Filled in before slicing, so a piece boundary can fall inside the accept value but not
        // inside the placeholder.
        bytes.replace("@ACCEPT@", wsAcceptFor(key()));
        const qsizetype step = chunk > 0 ? chunk : bytes.size();
        for (qsizetype at = 0; at < bytes.size(); at += step) {
            socket->write(bytes.mid(at, step));
            // flush() hands the piece to the system now, and qWait() runs the event loop in which
            // the client reads it. Without both, pieces could reach the client joined together.
            socket->flush();
            QTest::qWait(5);
        }
    }
    // The frames the client sent after its request, as "opcode:hex payload".
    QStringList clientFrames() const {
        QStringList out;
        // Decodes a copy from the start on each call, so QTRY_COMPARE can call this repeatedly
        // while bytes are still arriving.
        QByteArray rest = received.mid(request().size());
        for (;;) {
            // An incomplete or undecodable rest ends the list quietly, so only whole frames show
            // up in a comparison.
            const WsDecoded d = decodeWsFrame(rest, kWsMaxFramePayload);
            if (d.status != WsDecodeStatus::Frame)
                return out;
            out << QString::number(d.frame.opcode) + QLatin1Char(':') +
                       QString::fromLatin1(d.frame.payload.toHex());
            rest.remove(0, d.size);
        }
    }

    QTcpServer server;
    // Null until the client has connected. The QTcpServer owns the sockets it hands out, so they
    // are not deleted here.
    QTcpSocket* socket = nullptr;
    QByteArray received;
};

class TestWsRawPeer : public QObject {
    Q_OBJECT
private slots:
    void requestOnTheWire();
    void serverBytes_data();
    void serverBytes();
    void closeStatusReported_data();
    void closeStatusReported();
    void oversizeFrameNeedsNoPayload();
    void closeSendsAnEmptyCloseFrame();
    void destructionSendsNothing();
    void resetSeenInsideOwnWrite_data();
    void resetSeenInsideOwnWrite();
};

void TestWsRawPeer::requestOnTheWire() {
    RawPeer peer;
    WsClient client;
    client.open(peer.url(QStringLiteral("/x?a=1")), "Bearer abc");
    QTRY_VERIFY(peer.hasRequest());
    const QList<QByteArray> lines = peer.request().split('\n');
    QCOMPARE(lines.value(0), QByteArray("GET /x?a=1 HTTP/1.1\r"));
    QCOMPARE(lines.value(1), QByteArray("Host: 127.0.0.1\r"));
    QCOMPARE(lines.value(2), QByteArray("Upgrade: websocket\r"));
    QCOMPARE(lines.value(3), QByteArray("Connection: Upgrade\r"));
    // The key differs between runs, so it is taken from the request itself; this line checks its
    // place and spacing, the last one its size.
    QCOMPARE(lines.value(4), "Sec-WebSocket-Key: " + peer.key() + "\r");
    QCOMPARE(lines.value(5), QByteArray("Sec-WebSocket-Version: 13\r"));
    QCOMPARE(lines.value(6), QByteArray("Authorization: Bearer abc\r"));
    // Seven header lines, the '\r' of the blank line and the empty piece after the final '\n' make
    // nine, so an added header would fail here.
    QCOMPARE(lines.size(), 9);
    QCOMPARE(QByteArray::fromBase64(peer.key()).size(), 16);
}

void TestWsRawPeer::serverBytes_data() {
    // One row lists the writes, the piece size for all of them, whether the peer then hangs up,
    // the signals expected in order, the handshake status and the frames expected from the client.
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("clientFrames");

    // 0x81 is a final text frame, so this one is 4 bytes: 81 02 'h' 'i'.
    const QByteArray hi = frame(0x81, "hi");
    const QByteArray big = frame(0x81, QByteArray(300, 'q'));
    const QString bigText = "text:" + QString(300, QLatin1Char('q'));

    QTest::newRow("reply and first frame in one read")
        << QList<QByteArray>{kAccepted + hi} << 0 << false << QStringList{"connected", "text:hi"} << 101
        << QStringList();
    // With pieces of 9 bytes the first read is just "HTTP/1.1 ", before the status number.
    QTest::newRow("reply head split over reads")
        << QList<QByteArray>{kAccepted + hi} << 9 << false << QStringList{"connected", "text:hi"} << 101
        << QStringList();
    QTest::newRow("two frames in one read")
        << QList<QByteArray>{kAccepted, hi + frame(0x81, "there")} << 0 << false
        << QStringList{"connected", "text:hi", "text:there"} << 101 << QStringList();
    QTest::newRow("one frame split over reads") << QList<QByteArray>{kAccepted, big} << 7 << false
                                                << QStringList{"connected", bigText} << 101 << QStringList();
    // The first 5-byte piece holds all of `hi` and only the first byte of the next header, so the
    // client must keep a partial header between reads.
    QTest::newRow("frames split across read boundaries")
        << QList<QByteArray>{kAccepted, hi + big + hi} << 5 << false
        << QStringList{"connected", "text:hi", bigText, "text:hi"} << 101 << QStringList();
    // The client unmasks such a frame and does not refuse it; the first byte goes out as 'm' ^
    // 0x0f, that is 0x62.
    QTest::newRow("masked server frame")
        << QList<QByteArray>{kAccepted + frame(0x81, "masked", "\x0f\xf0\xaa\x55")} << 0 << false
        << QStringList{"connected", "text:masked"} << 101 << QStringList();
    // 0x01 starts a text without ending it, 0x00 continues it and 0x80 finishes it. The ping in
    // between must be answered by a pong (opcode 10) with the same payload and leave the collected
    // text alone.
    QTest::newRow("fragments with a ping between them")
        << QList<QByteArray>{kAccepted, frame(0x01, "frag"), frame(0x89, "ping!"), frame(0x00, "men"),
                             frame(0x80, "ted")}
        << 0 << false << QStringList{"connected", "text:fragmented"} << 101
        << QStringList{QStringLiteral("10:") + QString::fromLatin1(QByteArray("ping!").toHex())};
    // This fixed value does not match the key the client sent, so `hi` must not be delivered. The
    // status is still 101, because it reports the number in the reply and not whether the upgrade
    // succeeded.
    QTest::newRow("wrong Sec-WebSocket-Accept")
        << QList<
               QByteArray>{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n" +
                           hi}
        << 0 << false << QStringList{"disconnected"} << 101 << QStringList();
    QTest::newRow("no Sec-WebSocket-Accept")
        << QList<QByteArray>{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + hi} << 0
        << false << QStringList{"disconnected"} << 101 << QStringList();
    QTest::newRow("refused upgrade")
        << QList<QByteArray>{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"} << 0 << false
        << QStringList{"disconnected"} << 401 << QStringList();
    // 71680 bytes follow without a blank line, and the client must give up rather than collect
    // them forever. The status stays 0 because the head never became complete.
    QTest::newRow("reply head without end")
        << QList<QByteArray>{"HTTP/1.1 101 Switching Protocols\r\n" + QByteArray(70 * 1024, 'h')} << 0
        << false << QStringList{"disconnected"} << 0 << QStringList();
    // The peer closes with 1000 (03e8); the client answers with an empty close frame, not an echo,
    // and ignores the text behind it.
    QTest::newRow("close frame, then bytes that are not read")
        << QList<QByteArray>{kAccepted, hi + frame(0x88, QByteArray::fromHex("03e8")) + frame(0x81, "after")}
        << 0 << false << QStringList{"connected", "text:hi", "disconnected"} << 101 << QStringList{"8:"};
    // The length field says 0x80000000, or 2 GiB, and the bytes stop before the announced mask
    // key, so the length alone must trigger the refusal. The client closes with 03f1, which is
    // 1009, message too big.
    QTest::newRow("oversize frame length")
        << QList<QByteArray>{kAccepted, QByteArray::fromHex("81ff0000000080000000")} << 0 << false
        << QStringList{"connected", "disconnected"} << 101 << QStringList{"8:03f1"};
    // The message must come out before the disconnect even if both are noticed together.
    QTest::newRow("connection dropped right after a message")
        << QList<QByteArray>{kAccepted, hi} << 0 << true
        << QStringList{"connected", "text:hi", "disconnected"} << 101 << QStringList();
    QTest::newRow("connection dropped during the upgrade")
        << QList<QByteArray>{"HTTP/1.1 101 Switching"} << 0 << true << QStringList{"disconnected"} << 0
        << QStringList();
    QTest::newRow("pong and unknown opcodes skipped")
        << QList<QByteArray>{kAccepted + frame(0x8a, "pong") + frame(0x83, "op3") + frame(0x8f, "op15") + hi}
        << 0 << false << QStringList{"connected", "text:hi"} << 101 << QStringList();
}

void TestWsRawPeer::serverBytes() {
    QFETCH(QList<QByteArray>, writes);
    QFETCH(int, chunk);
    QFETCH(bool, hangUp);
    QFETCH(QStringList, events);
    QFETCH(int, status);
    QFETCH(QStringList, clientFrames);

    RawPeer peer;
    WsClient client;
    QStringList got;
    connect(&client, &WsClient::connected, this, [&got] { got << QStringLiteral("connected"); });
    connect(&client, &WsClient::textMessage, this, [&got](const QString& t) { got << "text:" + t; });
    connect(&client, &WsClient::disconnected, this, [&got] { got << QStringLiteral("disconnected"); });
    client.open(peer.url(), QByteArray());
    QTRY_VERIFY(peer.hasRequest());
    for (const QByteArray& bytes : writes)
        peer.send(bytes, chunk);
    // disconnectFromHost() still sends what is waiting to be written, so the hang-up comes after
    // the last bytes.
    if (hangUp)
        peer.socket->disconnectFromHost();
    QTRY_COMPARE(got, events);
    QCOMPARE(client.handshakeStatus(), status);
    QCOMPARE(client.isOpen(), !events.contains(QStringLiteral("disconnected")));
    QTRY_COMPARE(peer.clientFrames(), clientFrames);
    // QTRY_COMPARE stops at the first match, so the lists are compared again after a pause to
    // catch a surplus signal or frame.
    QTest::qWait(30);
    QCOMPARE(got, events);
    QCOMPARE(peer.clientFrames(), clientFrames);
}

void TestWsRawPeer::closeStatusReported_data() {
    QTest::addColumn<QByteArray>("ending");
    QTest::addColumn<int>("status");
    // The payload is a 2-byte big-endian status, 03f4 or 1012, followed by the reason text.
    QTest::newRow("board moved to another server")
        << frame(0x88, QByteArray::fromHex("03f4") + "moved") << 1012;
    // 1005 is never sent; the client reports it for a close frame with no status, and 0 when there
    // was no close frame at all.
    QTest::newRow("close frame without a status") << frame(0x88, QByteArray()) << 1005;
    QTest::newRow("connection dropped without a close frame") << QByteArray() << 0;
}

void TestWsRawPeer::closeStatusReported() {
    QFETCH(QByteArray, ending);
    QFETCH(int, status);
    RawPeer peer;
    WsClient client;
    bool down = false;
    connect(&client, &WsClient::disconnected, this, [&down] { down = true; });
    client.open(peer.url(), QByteArray());
    QTRY_VERIFY(peer.hasRequest());
    peer.send(kAccepted);
    QTRY_VERIFY(client.isOpen());
    // Only the row without any frame is empty; the close frame without a status is still the two
    // bytes 88 00.
    if (ending.isEmpty())
        peer.socket->disconnectFromHost();
    else
        peer.send(ending);
    QTRY_VERIFY(down);
    QCOMPARE(client.closeStatus(), status);
}

void TestWsRawPeer::oversizeFrameNeedsNoPayload() {
    // A 2 GiB frame is refused from its header alone, and the client lets go of the connection.
    RawPeer peer;
    WsClient client;
    QSignalSpy gone(&client, &WsClient::disconnected);
    client.open(peer.url(), QByteArray());
    QTRY_VERIFY(peer.hasRequest());
    peer.send(kAccepted + QByteArray::fromHex("82ff0000000080000000") + QByteArray(64 * 1024, 'x'));
    QTRY_COMPARE(gone.size(), 1);
    // The signal alone does not prove the connection was released, so the peer's side must see it
    // end as well.
    QTRY_COMPARE(peer.socket->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(peer.clientFrames(), QStringList{"8:03f1"});
}

void TestWsRawPeer::closeSendsAnEmptyCloseFrame() {
    RawPeer peer;
    WsClient client;
    QSignalSpy gone(&client, &WsClient::disconnected);
    client.open(peer.url(), QByteArray());
    QTRY_VERIFY(peer.hasRequest());
    peer.send(kAccepted);
    QTRY_VERIFY(client.isOpen());
    // close() follows at once, so the text must still go out, ahead of the close frame.
    client.sendText(QStringLiteral("last words"));
    client.close();
    QTRY_COMPARE(peer.socket->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(
        peer.clientFrames(),
        (QStringList{QStringLiteral("1:") + QString::fromLatin1(QByteArray("last words").toHex()), "8:"}));
    QTest::qWait(30);
    // disconnected is for ends the client's user did not ask for, so its own close() must emit
    // none, even later.
    QCOMPARE(gone.size(), 0);
}

void TestWsRawPeer::destructionSendsNothing() {
    RawPeer peer;
    {
        // Leaving the scope destroys an open client: the TCP connection ends, but without a close
        // frame, unlike close().
        WsClient client;
        client.open(peer.url(), QByteArray());
        QTRY_VERIFY(peer.hasRequest());
        peer.send(kAccepted);
        QTRY_VERIFY(client.isOpen());
    }
    QTRY_COMPARE(peer.socket->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(peer.clientFrames(), QStringList());
}

void TestWsRawPeer::resetSeenInsideOwnWrite_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("disconnects");
    // Only here does the user still expect the connection to be up, so only this row reports its
    // loss. The other two calls give it up themselves.
    QTest::newRow("send") << "send" << 1;
    QTest::newRow("close") << "close" << 0;
    QTest::newRow("open again") << "open" << 0;
}

// The peer resets the connection and the client writes before its event loop has noticed: the
// socket reports its end from inside the write. Nothing may be emitted from inside the call, and
// the call must not fall over the connection it was ending itself.
void TestWsRawPeer::resetSeenInsideOwnWrite() {
    QFETCH(QString, call);
    QFETCH(int, disconnects);

    RawPeer peer;
    WsClient client;
    bool inCall = false;
    int emittedInCall = 0;
    int gone = 0;
    connect(&client, &WsClient::disconnected, this, [&] {
        // inCall adds 1 when true, so this counts signals that arrive while one of the calls below
        // is still running.
        emittedInCall += inCall;
        ++gone;
    });
    connect(&client, &WsClient::textMessage, this, [&] { emittedInCall += inCall; });
    client.open(peer.url(), QByteArray());
    QTRY_VERIFY(peer.hasRequest());
    peer.send(kAccepted + frame(0x81, "hi"));
    QTRY_VERIFY(client.isOpen());

    // An abortive close: RST rather than FIN.
    const linger reset{1, 0};
    // Has to be set before abort(), which gives up the descriptor. Linger on with a time of 0
    // makes the close send a reset.
    QVERIFY(::setsockopt(int(peer.socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset) ==
            0);
    peer.socket->abort();
    // A plain sleep, not qWait(): the reset gets time to arrive while the event loop stands still,
    // so the client cannot notice it before the call.
    QThread::msleep(50);

    inCall = true;
    if (call == QLatin1String("send")) {
        client.sendText(QString(64 * 1024, QLatin1Char('x')));
        // The second send meets a connection that may already have failed in the first; together
        // they must still lead to a single disconnected.
        client.sendText(QStringLiteral("again"));
    } else if (call == QLatin1String("close")) {
        client.close();
    } else {
        client.open(peer.url(), QByteArray());
    }
    inCall = false;
    // Lets the event loop run, so that a signal put off until after the call can arrive and be
    // counted in `gone`.
    QTest::qWait(100);
    QCOMPARE(emittedInCall, 0);
    QCOMPARE(gone, disconnects);
    // Holds for "open again" too, since the peer never answers the second upgrade request.
    QVERIFY(!client.isOpen());
}

// The moc file is included below because the Q_OBJECT classes are declared in this source file and
// not in a header.
QTEST_MAIN(TestWsRawPeer)
#include "tst_wsrawpeer.moc"
