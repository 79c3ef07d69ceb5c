/*
 * Checks the WebSocket byte layer from both ends: frames are encoded and decoded singly, a reader
 * turns a byte stream into message events, and the opening HTTP exchange is built and judged. Most
 * frames are assembled here by hand, so the decoder is tested against bytes the encoder had no
 * part in. The reader takes bytes through append() and is then drained with next() until it
 * reports None; it holds unfinished frames and messages between calls. In its default role it
 * passes over much that it cannot use, while the server role stops with a status at the first
 * breach.
 */
#include "wire/httphead.h"
#include "wire/wsframe.h"
#include "wire/wshandshake.h"

#include <QList>
#include <QUrl>
#include <QtTest>

using Kind = WsReader::Kind;

namespace {
// A fixed key makes the masked bytes predictable; the encoder test looks for 12 34 56 78 right
// behind the length.
const std::array<quint8, 4> kMask = {0x12, 0x34, 0x56, 0x78};

// A frame as a server writes it: unmasked unless a key is given; any length form.
QByteArray serverFrame(quint8 firstByte, const QByteArray& payload,
                       const QByteArray& maskKey = QByteArray()) {
    QByteArray f;
    f.append(char(firstByte));
    const char maskBit = maskKey.isEmpty() ? 0 : char(0x80);
    const qsizetype n = payload.size();
    // Up to 125 the length stands in the byte itself, 126 announces two more bytes and 127 eight,
    // highest byte first: 300 is written as 126, 01, 2c.
    if (n <= 125) {
        f.append(char(maskBit | char(n)));
    } else if (n <= 0xffff) {
        f.append(char(maskBit | 126));
        f.append(char(n >> 8));
        f.append(char(n & 0xff));
    } else {
        f.append(char(maskBit | 127));
        // Eight bytes from the highest down; 70000 becomes 00 00 00 00 00 01 11 70.
        for (int shift = 56; shift >= 0; shift -= 8)
            f.append(char((quint64(n) >> shift) & 0xff));
    }
    f.append(maskKey);
    for (qsizetype i = 0; i < n; ++i)
        f.append(maskKey.isEmpty() ? payload[i] : char(payload[i] ^ maskKey[i % 4]));
    return f;
}

// 0x80 marks the last frame of a message, so fin = false leaves the message open for
// continuation() to go on with.
QByteArray text(const QByteArray& payload, bool fin = true) {
    return serverFrame(char((fin ? 0x80 : 0) | kWsOpText), payload);
}
QByteArray continuation(const QByteArray& payload, bool fin) {
    return serverFrame(char((fin ? 0x80 : 0) | kWsOpContinuation), payload);
}

// Everything the reader reports for `bytes`, as "kind:payload" lines.
QStringList readAll(WsReader& reader) {
    QStringList out;
    // next() gives one event per call, and one append() may yield several, so it is called until
    // None.
    for (WsReader::Event e = reader.next(); e.kind != Kind::None; e = reader.next()) {
        // Indexed by the number of the kind, so the order must follow WsReader::Kind.
        static const char* const names[] = {"none", "text", "ping", "close", "toobig", "invalid"};
        out << QString::fromLatin1(names[int(e.kind)]) + QLatin1Char(':') +
                   (e.kind == Kind::Invalid ? QString::number(e.status) : QString::fromUtf8(e.payload));
    }
    return out;
}
} // namespace

class TestWsFrame : public QObject {
    Q_OBJECT
private slots:
    void encodeLengthForms_data();
    void encodeLengthForms();
    void decodeWaitsForWholeFrame();
    void decodeUnmasksMaskedFrames();
    void decodeRefusesOversizeBeforePayload_data();
    void decodeRefusesOversizeBeforePayload();
    void readerEvents_data();
    void readerEvents();
    void readerSameResultForAnySplit();
    void readerCapsMessages_data();
    void readerCapsMessages();
    void serverReaderHoldsClientsToTheRules_data();
    void serverReaderHoldsClientsToTheRules();
    void closePayloadCutsBetweenCharacters();

    void endpointFromUrl_data();
    void endpointFromUrl();
    void upgradeRequestLines();
    void acceptKeyMatchesKnownValue();
    void newKeysAreFreshBase64();
    void upgradeAcceptance_data();
    void upgradeAcceptance();
    void httpHead_data();
    void httpHead();
    void startLines_data();
    void startLines();
};

// The expected bytes include the mask bit, as the encoder masks what it writes: 125 is 7d and
// becomes fd, while the markers 126 and 127 become fe and ff. The sizes sit on both sides of each
// change of form.
void TestWsFrame::encodeLengthForms_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("lengthBytes");
    QTest::newRow("empty") << 0 << QByteArray::fromHex("80");
    QTest::newRow("125 one byte") << 125 << QByteArray::fromHex("fd");
    QTest::newRow("126 two bytes") << 126 << QByteArray::fromHex("fe007e");
    QTest::newRow("65535 two bytes") << 65535 << QByteArray::fromHex("feffff");
    QTest::newRow("65536 eight bytes") << 65536 << QByteArray::fromHex("ff0000000000010000");
}

void TestWsFrame::encodeLengthForms() {
    QFETCH(int, size);
    QFETCH(QByteArray, lengthBytes);
    QByteArray payload(size, '\0');
    // Varying bytes, unlike zeros, would show a payload shifted by a byte or masked from the wrong
    // key position.
    for (int i = 0; i < size; ++i)
        payload[i] = char(i * 7);
    const QByteArray frame = encodeWsFrame(kWsOpText, payload, kMask);

    QCOMPARE(quint8(frame[0]), quint8(0x81));
    QCOMPARE(frame.mid(1, lengthBytes.size()), lengthBytes);
    QCOMPARE(frame.mid(1 + lengthBytes.size(), 4), QByteArray::fromHex("12345678"));
    // One opcode byte, the length, four key bytes and the payload: for 126 bytes that is 1 + 3 + 4
    // + 126 = 134.
    QCOMPARE(frame.size(), 1 + lengthBytes.size() + 4 + size);
    for (int i = 0; i < size; ++i)
        QCOMPARE(quint8(frame[1 + lengthBytes.size() + 4 + i]), quint8(payload[i] ^ kMask[size_t(i % 4)]));

    const WsDecoded back = decodeWsFrame(frame, kWsMaxFramePayload);
    QCOMPARE(back.status, WsDecodeStatus::Frame);
    QCOMPARE(back.size, frame.size());
    QVERIFY(back.frame.fin);
    QCOMPARE(back.frame.opcode, kWsOpText);
    QCOMPARE(back.frame.payload, payload);
}

void TestWsFrame::decodeWaitsForWholeFrame() {
    const QByteArray frame = text(QByteArray(300, 'x')) + text("next");
    // The second frame is 6 bytes, a two-byte header and "next"; what is left, 4 + 300 = 304, is
    // the first.
    const qsizetype first = frame.size() - 6;
    for (qsizetype cut = 0; cut < first; ++cut)
        QCOMPARE(decodeWsFrame(QByteArrayView(frame).first(cut), kWsMaxFramePayload).status,
                 WsDecodeStatus::NeedMore);
    const WsDecoded whole = decodeWsFrame(frame, kWsMaxFramePayload);
    QCOMPARE(whole.status, WsDecodeStatus::Frame);
    QCOMPARE(whole.size, first);
    QCOMPARE(whole.frame.payload, QByteArray(300, 'x'));
}

void TestWsFrame::decodeUnmasksMaskedFrames() {
    const QByteArray payload = "hello, masked world";
    const WsDecoded masked =
        decodeWsFrame(serverFrame(0x81, payload, QByteArray::fromHex("a1b2c3d4")), kWsMaxFramePayload);
    QCOMPARE(masked.status, WsDecodeStatus::Frame);
    QCOMPARE(masked.frame.payload, payload);
    // The reserved bits are ignored.
    const WsDecoded reserved = decodeWsFrame(serverFrame(0xf1, payload), kWsMaxFramePayload);
    QCOMPARE(reserved.frame.opcode, kWsOpText);
    QCOMPARE(reserved.frame.payload, payload);
}

// The rows hold a header without its payload, so a refusal has to come from the length alone,
// before room for the payload is needed; a length in range just asks for more bytes.
void TestWsFrame::decodeRefusesOversizeBeforePayload_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<qint64>("maxPayload");
    QTest::addColumn<bool>("tooBig");
    QTest::newRow("2^31-1 is still in range")
        << QByteArray::fromHex("81ff000000007fffffff") << kWsMaxFramePayload << false;
    QTest::newRow("2^31") << QByteArray::fromHex("81ff0000000080000000") << kWsMaxFramePayload << true;
    // 2^31 - 1 bytes is a ceiling of the decoder's own: a limit of 2^40 from the caller does not
    // lift it.
    QTest::newRow("2^31 even when the caller allows more")
        << QByteArray::fromHex("81ff0000000080000000") << (qint64(1) << 40) << true;
    // Read as a signed number this length is negative and would pass a plain check against the
    // limit.
    QTest::newRow("top bit of the 64-bit length")
        << QByteArray::fromHex("81ff8000000000000001") << kWsMaxFramePayload << true;
    QTest::newRow("16-bit length above the caller's limit")
        << QByteArray::fromHex("81fe0400") << qint64(1000) << true;
    QTest::newRow("7-bit length at the caller's limit")
        << QByteArray::fromHex("817d") << qint64(125) << false;
}

void TestWsFrame::decodeRefusesOversizeBeforePayload() {
    QFETCH(QByteArray, header);
    QFETCH(qint64, maxPayload);
    QFETCH(bool, tooBig);
    QCOMPARE(decodeWsFrame(header, maxPayload).status,
             tooBig ? WsDecodeStatus::TooBig : WsDecodeStatus::NeedMore);
}

void TestWsFrame::readerEvents_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("events");
    const QByteArray ping = serverFrame(0x89, "p1");
    QTest::newRow("one text") << text("hi") << QStringList{"text:hi"};
    QTest::newRow("two frames together") << text("a") + text("b") << QStringList{"text:a", "text:b"};
    QTest::newRow("three fragments") << text("ab", false) + continuation("cd", false) +
                                            continuation("ef", true)
                                     << QStringList{"text:abcdef"};
    // Control frames may come between fragments. The ping is complete first and is reported first;
    // the text keeps its ab and goes on with cd.
    QTest::newRow("ping between fragments")
        << text("ab", false) + ping + continuation("cd", true) << QStringList{"ping:p1", "text:abcd"};
    QTest::newRow("binary dropped") << serverFrame(0x82, "bin") + text("t") << QStringList{"text:t"};
    // The continuation belongs to the binary message and is dropped with it; it must not be taken
    // for part of a text.
    QTest::newRow("fragmented binary dropped")
        << serverFrame(0x02, "b") + continuation("in", true) + text("t") << QStringList{"text:t"};
    // These opcodes, pong and the undefined 3 and 11, give no event here; the server role refuses
    // the undefined ones.
    QTest::newRow("pong and unknown opcodes skipped")
        << serverFrame(0x8a, "po") + serverFrame(0x83, "x") + serverFrame(0x8b, "y") + text("t")
        << QStringList{"text:t"};
    QTest::newRow("new text drops the unfinished message")
        << text("lost", false) + text("kept") << QStringList{"text:kept"};
    QTest::newRow("continuation without a message dropped")
        << text("a") + continuation("stray", true) << QStringList{"text:a"};
    // 1000 is 03 e8. Both strings are decoded as UTF-8, where the lone e8 becomes the replacement
    // character on either side, so they still compare equal.
    QTest::newRow("close ends reading") << text("a") + serverFrame(0x88, wsClosePayload(1000)) + text("after")
                                        << QStringList{"text:a", QStringLiteral("close:") + "\x03\xe8"};
    QTest::newRow("empty message") << text("") << QStringList{"text:"};
    QTest::newRow("utf-8") << text("gr\xc3\xbc\xc3\x9f \xe2\x9c\x93")
                           << QStringList{QStringLiteral("text:grüß ✓")};
    // The header announces 2^31 bytes; the reader stops there and does not look at the b behind
    // it.
    QTest::newRow("oversize length ends reading")
        << text("a") + QByteArray::fromHex("81ff0000000080000000") + text("b")
        << QStringList{"text:a", "toobig:"};
}

void TestWsFrame::readerEvents() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, events);
    WsReader reader(1024);
    reader.append(bytes);
    QCOMPARE(readAll(reader), events);
    // Once drained the reader keeps answering None, also after a close or a refused frame with
    // bytes still behind it.
    QCOMPARE(reader.next().kind, Kind::None);
}

void TestWsFrame::readerSameResultForAnySplit() {
    // The mixture holds what a cut can fall into: a masking key, a ping inside a message, and a
    // payload of 70000 bytes with the eight-byte length.
    const QByteArray bytes = text("first") + text("se", false) + serverFrame(0x89, "ping") +
                             serverFrame(0x00, "co", QByteArray::fromHex("01020304")) +
                             continuation("nd", true) + text(QByteArray(70000, 'z'));
    const QStringList expected{"text:first", "ping:ping", "text:second",
                               QStringLiteral("text:") + QString(70000, QLatin1Char('z'))};
    // One byte at a time cuts inside each header; the last size hands over everything at once.
    for (int chunk : {1, 2, 3, 7, 64, 4096, int(bytes.size())}) {
        WsReader reader(1 << 20);
        QStringList got;
        for (qsizetype at = 0; at < bytes.size(); at += chunk) {
            reader.append(QByteArrayView(bytes).sliced(at, std::min<qsizetype>(chunk, bytes.size() - at)));
            got += readAll(reader);
        }
        QCOMPARE(got, expected);
        // No byte of a finished frame may stay behind, or the buffer would grow with the
        // connection.
        QCOMPARE(reader.buffered(), qsizetype(0));
    }
}

void TestWsFrame::readerCapsMessages_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("events");
    QTest::newRow("one frame at the cap")
        << text(QByteArray(100, 'a')) << QStringList{"text:" + QString(100, 'a')};
    QTest::newRow("one frame above the cap") << text(QByteArray(101, 'a')) << QStringList{"toobig:"};
    // The cap of 100 holds for the whole message, not for a single frame: 60 + 41 = 101 is
    // refused, 60 + 40 = 100 passes.
    QTest::newRow("fragments summing above the cap")
        << text(QByteArray(60, 'a'), false) + continuation(QByteArray(41, 'b'), true)
        << QStringList{"toobig:"};
    QTest::newRow("fragments summing to the cap")
        << text(QByteArray(60, 'a'), false) + continuation(QByteArray(40, 'b'), true)
        << QStringList{"text:" + QString(60, 'a') + QString(40, 'b')};
    // A binary message is refused for its size even though a smaller one would be dropped without
    // an event.
    QTest::newRow("binary counts too") << serverFrame(0x82, QByteArray(101, 'a')) << QStringList{"toobig:"};
    // 0x0400 announces 1024 bytes, above 100; the refusal comes without a byte of payload.
    QTest::newRow("only the header of an oversize frame is needed")
        << QByteArray::fromHex("81fe0400") << QStringList{"toobig:"};
}

void TestWsFrame::readerCapsMessages() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, events);
    WsReader reader(100);
    reader.append(bytes);
    QCOMPARE(readAll(reader), events);
}

// What a client sends: masked, with a key of its own.
QByteArray clientFrame(quint8 firstByte, const QByteArray& payload) {
    return serverFrame(firstByte, payload, QByteArray::fromHex("a1b2c3d4"));
}

// In this role a breach of the protocol gives an Invalid event with a close status: 1002 for a
// protocol error, 1007 for text that is not UTF-8.
void TestWsFrame::serverReaderHoldsClientsToTheRules_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("events");
    const QByteArray hi = clientFrame(0x81, "hi");
    QTest::newRow("masked text") << hi << QStringList{"text:hi"};
    QTest::newRow("masked fragments around a ping")
        << clientFrame(0x01, "ab") + clientFrame(0x89, "p") + clientFrame(0x80, "cd")
        << QStringList{"ping:p", "text:abcd"};
    QTest::newRow("pong and binary pass silently")
        << clientFrame(0x8a, "po") + clientFrame(0x82, "bin") + hi << QStringList{"text:hi"};
    QTest::newRow("close with a status and a reason")
        << clientFrame(0x88, wsClosePayload(4000, "bye"))
        << QStringList{QStringLiteral("close:") + QString::fromUtf8(wsClosePayload(4000, "bye"))};
    QTest::newRow("close without a status") << clientFrame(0x88, "") << QStringList{"close:"};
    // 05 lacks the mask bit that a client has to set, so the verdict needs neither key nor
    // payload.
    QTest::newRow("unmasked frame, known from its first two bytes")
        << hi + QByteArray::fromHex("8105") << QStringList{"text:hi", "invalid:1002"};
    QTest::newRow("reserved bit set") << clientFrame(0xc1, "hi") << QStringList{"invalid:1002"};
    QTest::newRow("unknown data opcode") << clientFrame(0x83, "x") << QStringList{"invalid:1002"};
    QTest::newRow("unknown control opcode") << clientFrame(0x8b, "x") << QStringList{"invalid:1002"};
    QTest::newRow("fragmented ping") << clientFrame(0x09, "p") << QStringList{"invalid:1002"};
    // 126 bytes need the longer length form, which a control frame may not use.
    QTest::newRow("ping over 125 bytes")
        << clientFrame(0x89, QByteArray(126, 'p')) << QStringList{"invalid:1002"};
    // Both this and a new message inside an open one are passed over in the default role and
    // refused here.
    QTest::newRow("continuation without a message") << clientFrame(0x80, "x") << QStringList{"invalid:1002"};
    QTest::newRow("new message inside a fragmented one")
        << clientFrame(0x01, "a") + clientFrame(0x81, "b") << QStringList{"invalid:1002"};
    // c3 opens a two-byte character, but 28 cannot continue it.
    QTest::newRow("text that is not UTF-8")
        << hi + clientFrame(0x81, "\xc3\x28") << QStringList{"text:hi", "invalid:1007"};
    // c3 and bc together make one ü. The check has to run on the joined text, as neither fragment
    // alone is valid UTF-8.
    QTest::newRow("UTF-8 split across fragments")
        << clientFrame(0x01, "gr\xc3") + clientFrame(0x80, "\xbc") << QStringList{QStringLiteral("text:grü")};
    QTest::newRow("close with one byte") << clientFrame(0x88, "\x03") << QStringList{"invalid:1002"};
    // 1005 may not be sent; it stands for a close that came without a status.
    QTest::newRow("close with a reserved status")
        << clientFrame(0x88, wsClosePayload(1005)) << QStringList{"invalid:1002"};
    QTest::newRow("close with a status below 1000")
        << clientFrame(0x88, wsClosePayload(999)) << QStringList{"invalid:1002"};
    // The status 1000 is fine here and only the reason is broken, hence 1007 instead of 1002.
    QTest::newRow("close with a reason that is not UTF-8")
        << clientFrame(0x88, wsClosePayload(1000) + "\xff") << QStringList{"invalid:1007"};
    QTest::newRow("nothing after the fault is read")
        << clientFrame(0xc1, "x") + hi << QStringList{"invalid:1002"};
}

void TestWsFrame::serverReaderHoldsClientsToTheRules() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, events);
    WsReader reader(1024, WsRole::Server);
    QStringList got;
    // One byte at a time: a verdict on a header must not wait for more than the header.
    for (char c : bytes) {
        // Reading after each byte also shows that an error is reported once and that the bytes
        // after it give nothing.
        reader.append(QByteArrayView(&c, 1));
        got += readAll(reader);
    }
    QCOMPARE(got, events);
}

void TestWsFrame::closePayloadCutsBetweenCharacters() {
    // A control payload holds 125 bytes, 2 of them the status, which leaves 123 for the reason.
    // The ü takes places 123 and 124, so a cut at 123 would halve it; it is dropped whole and 122
    // bytes remain.
    const QByteArray reason = QByteArray(122, 'a') + "\xc3\xbc" + "tail";
    const QByteArray payload = wsClosePayload(1008, reason);
    QCOMPARE(payload.size(), 2 + 122);
    QVERIFY(QByteArrayView(payload).sliced(2).isValidUtf8());
    // The literal is split because a hex escape takes in the hex digits that follow it: written in
    // one piece, the b of bye would become part of the e8.
    QCOMPARE(wsClosePayload(1000, "bye"), QByteArray("\x03\xe8"
                                                     "bye"));
}

void TestWsFrame::endpointFromUrl_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("resource");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tls");
    // Without a port in the URL the scheme decides: 443 for wss, 80 for ws. The query belongs to
    // the resource.
    QTest::newRow("wss, no port, path and query") << "wss://example.org/x?a=1"
                                                  << "example.org"
                                                  << "/x?a=1" << 443 << true;
    QTest::newRow("empty path") << "wss://example.org"
                                << "example.org"
                                << "/" << 443 << true;
    QTest::newRow("ws is plain on 80") << "ws://example.org/api/boards/ws/b1"
                                       << "example.org"
                                       << "/api/boards/ws/b1" << 80 << false;
    QTest::newRow("explicit port") << "ws://127.0.0.1:8787/p"
                                   << "127.0.0.1"
                                   << "/p" << 8787 << false;
    // The scheme counts in any case; WSS must not fall through to port 80 without TLS.
    QTest::newRow("scheme case") << "WSS://example.org/p"
                                 << "example.org"
                                 << "/p" << 443 << true;
    // A decoded space would split the request line into too many parts.
    QTest::newRow("space stays encoded") << "ws://h/a%20b?q=x%20y"
                                         << "h"
                                         << "/a%20b?q=x%20y" << 80 << false;
}

void TestWsFrame::endpointFromUrl() {
    QFETCH(QString, url);
    QFETCH(QString, host);
    QFETCH(QString, resource);
    QFETCH(int, port);
    QFETCH(bool, tls);
    const WsEndpoint e = wsEndpoint(QUrl(url));
    QCOMPARE(e.host, host);
    QCOMPARE(e.resource, resource);
    QCOMPARE(int(e.port), port);
    QCOMPARE(e.tls, tls);
}

void TestWsFrame::upgradeRequestLines() {
    const WsEndpoint e = wsEndpoint(QUrl(QStringLiteral("wss://example.org/x?a=1")));
    const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";
    // Compared byte for byte, so the order of the fields counts too. Host carries no port, 443
    // being the default for wss.
    QCOMPARE(wsUpgradeRequest(e, key, "Bearer t0k"),
             QByteArray("GET /x?a=1 HTTP/1.1\r\nHost: example.org\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer t0k\r\n\r\n"));
    QVERIFY(!wsUpgradeRequest(e, key, QByteArray()).contains("Authorization"));
}

void TestWsFrame::acceptKeyMatchesKnownValue() {
    // The worked example of RFC 6455, section 1.3.
    QCOMPARE(wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

void TestWsFrame::newKeysAreFreshBase64() {
    const QByteArray a = newWsKey();
    const QByteArray b = newWsKey();
    // 16 bytes give 24 base64 characters, padding included.
    QCOMPARE(a.size(), 24);
    QCOMPARE(QByteArray::fromBase64(a).size(), 16);
    QVERIFY(a != b);
}

void TestWsFrame::upgradeAcceptance_data() {
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("accepted");
    const QByteArray good = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    // Ends in a line break so that a field can be appended; the row without an accept cuts those
    // two bytes off again.
    const QByteArray upgrade =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    QTest::newRow("matching accept") << upgrade + good << 101 << true;
    QTest::newRow("HTTP/1.0") << "HTTP/1.0 101 OK\r\n" + good << 101 << true;
    QTest::newRow("header name in any case")
        << upgrade + "sec-websocket-ACCEPT:s3pPLMBiTxaQ9kYGzzhZRbK+xOo= " << 101 << true;
    QTest::newRow("wrong accept") << upgrade + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=" << 101
                                  << false;
    QTest::newRow("no accept") << QByteArray(upgrade).chopped(2) << 101 << false;
    QTest::newRow("two accepts") << upgrade + good + "\r\n" + good << 101 << false;
    QTest::newRow("not 101") << "HTTP/1.1 401 Unauthorized\r\n" + good << 401 << false;
    // The first three digits alone would read as 101.
    QTest::newRow("status with more digits") << "HTTP/1.1 1010 X\r\n" + good << 0 << false;
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-x") << 0 << false;
    // The status can still be read, but the head is not well formed, so the accept value after it
    // does not count.
    QTest::newRow("bare line feed") << "HTTP/1.1 101 Switching Protocols\n" + good << 101 << false;
    // The fold is in another field, and the whole head is refused for it.
    QTest::newRow("folded line before the accept") << upgrade + "X-A: 1\r\n 2\r\n" + good << 101 << false;
}

void TestWsFrame::upgradeAcceptance() {
    QFETCH(QByteArray, head);
    QFETCH(int, status);
    QFETCH(bool, accepted);
    QCOMPARE(wsReplyStatus(head), status);
    QCOMPARE(wsUpgradeAccepted(head, "dGhlIHNhbXBsZSBub25jZQ=="), accepted);
}

void TestWsFrame::httpHead_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("maxFields");
    QTest::addColumn<int>("fault");
    // The fields read, as "name=value" lines.
    QTest::addColumn<QByteArrayList>("fields");
    const int none = int(HttpHead::Fault::None);
    const int malformed = int(HttpHead::Fault::Malformed);
    const int tooMany = int(HttpHead::Fault::TooManyFields);
    // The text ends without a line break. Spaces and tabs around a value go, those inside it stay,
    // and a value may be empty.
    QTest::newRow("names lowercased, values trimmed")
        << QByteArray("GET / HTTP/1.1\r\nHost: h\r\nX-Mixed-CASE:\t a b \r\nEmpty:") << 10 << none
        << QByteArrayList{"host=h", "x-mixed-case=a b", "empty="};
    QTest::newRow("start line alone") << QByteArray("GET / HTTP/1.0") << 10 << none << QByteArrayList{};
    QTest::newRow("bare line feed") << QByteArray("GET / HTTP/1.1\nHost: h") << 10 << malformed
                                    << QByteArrayList{};
    QTest::newRow("bare carriage return")
        << QByteArray("GET / HTTP/1.1\r\nHost: h\rX: 1") << 10 << malformed << QByteArrayList{};
    QTest::newRow("line feed ending the last line")
        << QByteArray("GET / HTTP/1.1\r\nHost: h\r\n") << 10 << malformed << QByteArrayList{};
    // The field X: 1 is sound up to the fold, but a fault leaves no fields at all, so a caller
    // cannot use half a head.
    QTest::newRow("folded with a space")
        << QByteArray("GET / HTTP/1.1\r\nX: 1\r\n 2") << 10 << malformed << QByteArrayList{};
    QTest::newRow("folded with a tab")
        << QByteArray("GET / HTTP/1.1\r\nX: 1\r\n\t2") << 10 << malformed << QByteArrayList{};
    QTest::newRow("empty name") << QByteArray("GET / HTTP/1.1\r\n: v") << 10 << malformed << QByteArrayList{};
    QTest::newRow("no colon") << QByteArray("GET / HTTP/1.1\r\nHost") << 10 << malformed << QByteArrayList{};
    QTest::newRow("name not a token")
        << QByteArray("GET / HTTP/1.1\r\nX(y): 1") << 10 << malformed << QByteArrayList{};
    QTest::newRow("delete character in a value")
        << QByteArray("GET / HTTP/1.1\r\nX: a\x7f") << 10 << malformed << QByteArrayList{};
    QTest::newRow("as many fields as allowed")
        << QByteArray("GET / HTTP/1.1\r\nA: 1\r\nB: 2") << 2 << none << QByteArrayList{"a=1", "b=2"};
    QTest::newRow("one field more than allowed")
        << QByteArray("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3") << 2 << tooMany << QByteArrayList{};
}

void TestWsFrame::httpHead() {
    QFETCH(QByteArray, text);
    QFETCH(int, maxFields);
    QFETCH(int, fault);
    QFETCH(QByteArrayList, fields);
    const HttpHead head = parseHttpHead(text, maxFields);
    QCOMPARE(int(head.fault), fault);
    QByteArrayList read;
    for (const HttpField& field : head.fields)
        read.append(field.name + '=' + field.value);
    QCOMPARE(read, fields);
}

void TestWsFrame::startLines_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("request");
    QTest::addColumn<int>("status");
    // Both parsers see the same lines: a request line must give status 0, and a status line must
    // not pass as a request.
    QTest::newRow("HTTP/1.1 request") << QByteArray("GET /a?b HTTP/1.1") << true << 0;
    QTest::newRow("HTTP/1.0 request") << QByteArray("POST / HTTP/1.0") << true << 0;
    QTest::newRow("two spaces") << QByteArray("GET  / HTTP/1.1") << false << 0;
    QTest::newRow("no version") << QByteArray("GET /") << false << 0;
    QTest::newRow("HTTP/2") << QByteArray("GET / HTTP/2") << false << 0;
    QTest::newRow("method not a token") << QByteArray("G(T / HTTP/1.1") << false << 0;
    QTest::newRow("control character in the target") << QByteArray("GET /\x01 HTTP/1.1") << false << 0;
    QTest::newRow("status with reason") << QByteArray("HTTP/1.1 404 Not Found") << false << 404;
    QTest::newRow("status without reason") << QByteArray("HTTP/1.0 200") << false << 200;
    QTest::newRow("status with two digits") << QByteArray("HTTP/1.1 20 OK") << false << 0;
}

void TestWsFrame::startLines() {
    QFETCH(QByteArray, line);
    QFETCH(bool, request);
    QFETCH(int, status);
    QCOMPARE(parseRequestLine(line).has_value(), request);
    QCOMPARE(parseStatusLine(line), status);
}

// No application object exists in these tests, so nothing under test may depend on an event loop.
QTEST_APPLESS_MAIN(TestWsFrame)
#include "tst_wsframe.moc"
