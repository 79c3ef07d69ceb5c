// The service under hostile input: each row names the fault it guards against. Stalls are shown
// by /healthz staying quick while the hostile work runs.
#include "sqlitewritelock.h"
#include "support/serverfixture.h"

#include "support/jsonliterals.h"
#include "support/livepeer.h"

#include "wire/wsframe.h"
#include "wire/wshandshake.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <csignal>

namespace {

// /healthz must answer within this while hostile work runs (a bound, not a measurement).
constexpr qint64 kHealthyWithinMs = 5000;

// What came back on a raw connection: the status of the first reply and whether the service
// closed the connection after it.
struct RawOutcome {
    // Stays 0 when no connection was made or the reply holds no number where the status belongs,
    // so it matches no status a test asks for.
    int status = 0;
    // Head and body as received, so a test can also look for text in the body.
    QByteArray reply;
    bool closed = false;
};

// Sends `bytes` in one write and gathers the answer. A connection that cannot be made gives the
// default outcome: status 0, empty reply, not closed.
RawOutcome rawExchange(quint16 port, const QByteArray& bytes) {
    RawOutcome out;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return out;
    socket.write(bytes);
    QElapsedTimer timer;
    timer.start();
    // Reading goes on until the head's blank line, the service's close or ten seconds, whichever
    // comes first. The 200 ms waits let the loop look at the clock and the state again even when
    // nothing arrives.
    while (!out.reply.contains("\r\n\r\n") && timer.elapsed() < 10000 &&
           socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(200);
        out.reply += socket.readAll();
    }
    out.reply += socket.readAll();
    // "HTTP/1.1 431" has eight characters of version and a space, so the status is the three
    // digits from index 9. An empty reply converts to 0.
    out.status = out.reply.mid(9, 3).toInt();
    // A connection kept open stays open well past this; one being closed goes at once.
    socket.waitForDisconnected(1500);
    // The first loop may stop at the end of the head, so a body that came later is picked up here.
    // The check for "Too many live connections" depends on it.
    out.reply += socket.readAll();
    out.closed = socket.state() == QAbstractSocket::UnconnectedState;
    return out;
}

// The key is fixed because RawLive::open checks the accept key against the same literal, and the
// handshake rows find it by its text. A change here has to be made there too. Those rows also pass
// "{board}" and "{token}" as the arguments and fill them in later.
QByteArray upgradeRequest(const QString& boardId, const QString& token) {
    return "GET /api/boards/ws/" + boardId.toUtf8() +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Authorization: Bearer " +
           token.toUtf8() + "\r\n\r\n";
}

// A live connection spoken byte by byte, to send what a well-behaved client never would.
class RawLive {
public:
    // Upgrades; true when the service answered "101" with the right accept key. `early` goes out
    // in the same write as the upgrade, right behind its head.
    bool open(quint16 port, const QString& boardId, const QString& token,
              const QByteArray& early = QByteArray()) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return false;
        socket.write(upgradeRequest(boardId, token) + early);
        QByteArray head;
        QElapsedTimer timer;
        timer.start();
        // Gives up after a full second without a byte, or after ten seconds overall. A head
        // without its blank line then makes open return false.
        while (!head.contains("\r\n\r\n") && timer.elapsed() < 10000 && socket.waitForReadyRead(1000))
            head += socket.readAll();
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        // The four bytes of the blank line are skipped. Whatever the service sent right behind its
        // head is already WebSocket data, and dropping it would lose the first messages for
        // nextText and closeStatus.
        pending = head.mid(end + 4);
        return wsUpgradeAccepted(head.left(end), "dGhlIHNhbXBsZSBub25jZQ==");
    }
    // The tests may block on the socket right after this without running the event loop, so flush
    // hands the bytes to the system now.
    void send(const QByteArray& bytes) {
        socket.write(bytes);
        socket.flush();
    }
    // The status of the close frame the service sent before closing; 0 when it sent none, -1 when
    // the connection stayed open.
    int closeStatus() {
        // Reads until the service closes or ten seconds pass, so a test expecting -1 takes the
        // whole ten seconds. It parses `pending` with a reader of its own. Bytes that nextText has
        // already moved into `incoming` are not seen here, so call it on a connection where
        // nextText was not used.
        QElapsedTimer timer;
        timer.start();
        while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 10000) {
            socket.waitForReadyRead(200);
            pending += socket.readAll();
        }
        // The close and the last bytes can arrive together, ending the loop with data still in the
        // socket's buffer. The close frame would be among them.
        pending += socket.readAll();
        if (socket.state() == QAbstractSocket::ConnectedState)
            return -1;
        WsReader reader(1 << 20);
        reader.append(pending);
        // Relayed messages and pongs may come before the close frame, so other events are passed
        // over until a Close turns up.
        for (WsReader::Event e = reader.next(); e.kind != WsReader::Kind::None; e = reader.next()) {
            // The status is two bytes, high byte first: 0x03 0xEA gives 3 * 256 + 234 = 1002. The
            // quint8 casts matter where char is signed, as 0xEA would otherwise be negative and
            // fill the upper bits. A payload under two bytes carries no status and counts as 0.
            if (e.kind == WsReader::Kind::Close)
                return e.payload.size() >= 2 ? (quint8(e.payload[0]) << 8) | quint8(e.payload[1]) : 0;
        }
        return 0;
    }
    // The next text message from the service, or an empty string after `ms` without one.
    QString nextText(int ms = 10000) {
        // Parses what is at hand before it waits, so bytes left over from open and messages
        // received before a close are still returned. Frames other than text are consumed and
        // skipped.
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            incoming.append(pending);
            pending.clear();
            for (WsReader::Event e = incoming.next(); e.kind != WsReader::Kind::None; e = incoming.next()) {
                // Returns at the first text. Later frames of the same read stay in `incoming` and
                // come out on the next call.
                if (e.kind == WsReader::Kind::Text)
                    return QString::fromUtf8(e.payload);
            }
            // Checked after parsing, so a closed connection ends the wait only once its remaining
            // bytes gave no text. With waits of 200 ms the limit can be overrun by about that
            // much.
            if (timer.elapsed() > ms || socket.state() != QAbstractSocket::ConnectedState)
                return QString();
            socket.waitForReadyRead(200);
            pending += socket.readAll();
        }
    }
    QTcpSocket socket;
    // Bytes received but not yet given to a reader. Open leaves the first ones here.
    QByteArray pending;
    // Kept between nextText calls, so a frame split over two reads is put together instead of
    // being lost.
    WsReader incoming{1 << 20};
};

// A frame as a client writes it, masked, with any first byte (FIN, reserved bits, opcode).
QByteArray clientFrame(quint8 firstByte, const QByteArray& payload) {
    // The encoder gets just the opcode, the low four bits, and the mask. The first byte is then
    // overwritten: 0xc1 is encoded as opcode 1 and goes out with FIN and a reserved bit set.
    // Masking covers the payload alone, so the rest of the frame stays valid.
    QByteArray f = encodeWsFrame(firstByte & 0x0f, payload, {0x37, 0xfa, 0x21, 0x3d});
    f[0] = char(firstByte);
    return f;
}

// `el` is added only when it is an object, so the delete rows, which pass none, send an entry
// without that key. The cast to double is exact for the values used here, 2^53 included.
QJsonObject op(const QString& o, const QString& id, qint64 v, const QJsonValue& el = QJsonValue()) {
    QJsonObject e{{"o", o}, {"id", id}, {"v", double(v)}, {"a", "h"}};
    if (el.isObject())
        e.insert("el", el);
    return e;
}

// A request sent now and answered later; the reply is the caller's to delete.
QNetworkReply* sendLater(QNetworkAccessManager& nam, const QString& url, const QString& token,
                         const QByteArray& body, const QByteArray& ifMatch) {
    // Returns before anything is answered; the request makes progress while the caller runs the
    // event loop, as QTest::qWait does. Keep `nam` alive until the reply is done.
    QNetworkRequest req{QUrl(url)};
    req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // An empty `ifMatch` leaves the header out, which makes the save unconditional. Sending the
    // header with an empty value would be a different request.
    if (!ifMatch.isEmpty())
        req.setRawHeader("If-Match", ifMatch);
    return nam.put(req, body);
}

// Carries no "seq". Tests that wait for an "ack" put a "seq" in their message by other means.
QString batch(const QJsonArray& ops) {
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"type", "ops"}, {"ops", ops}}).toJson(QJsonDocument::Compact));
}

} // namespace

// One service runs for the whole class, so its limits and accounts are shared by the tests. They
// keep apart by making their own boards and, where sessions are ended or sockets counted, their
// own accounts. The sign-in burst needs other limits and starts a second service.
class TstHostile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void liveMessages_data();
    void liveMessages();
    void requestHeads_data();
    void requestHeads();
    void liveFraming_data();
    void liveFraming();
    void upgradeHandshake_data();
    void upgradeHandshake();
    void firstJoinKeepsEarlyMessages();
    void hugePublicPage();
    void publicPageFollowsTheBoard();
    void sessionEndClosesLiveSockets_data();
    void sessionEndClosesLiveSockets();
    void socketsPerAccountCapped();
    void signInBurstPastTheQueue();
    void storageReadsAnswerInRequestOrder();
    void stalledSaveHoldsUpNobody();
    void operationsDuringASaveAreKept();
    void loneSurrogates_data();
    void loneSurrogates();
    void connectionBurstWhileNotAccepting();

private:
    qint64 healthzMs();
    QString board(const QString& title, const QJsonArray& elements);
    TestAccount freshAccount(const QString& label);
    ServerFixture server;
    // Numbers the accounts made by freshAccount, so that the same label can be used again without
    // a clash.
    int accounts = 0;
};

void TstHostile::initTestCase() {
    // 8388608 is 8 MiB, room for the batches of 20,000 operations and the limit the oversized
    // frame row must exceed. Sessions are checked each second so that ended ones show within a
    // test's wait. The fresh accounts sign in from one address along with the fixture's own, hence
    // the high attempt limit.
    server.setServeArgs({"--max-message-bytes", "8388608", "--session-check-seconds", "1",
                         "--live-sockets-per-account", "3", "--login-attempts-per-address", "1000"});
    QVERIFY2(server.start(), qPrintable(server.lastError()));
}

qint64 TstHostile::healthzMs() {
    QElapsedTimer timer;
    timer.start();
    const HttpResult r = server.request("GET", "/healthz");
    // A failed request gives -1, which is below any time bound. Callers therefore have to test for
    // `ms >= 0` as well as for the upper limit.
    return r.status == 200 ? timer.elapsed() : -1;
}

QString TstHostile::board(const QString& title, const QJsonArray& elements) {
    const QString id = server.createBoard(server.alice().token, title);
    // QVERIFY returns without a value and cannot be used in a function that returns a QString. A
    // failed save is therefore only logged, and the id is returned all the same; the calling test
    // then fails on its own checks.
    if (!server.saveBoard(server.alice().token, id, title, elements))
        qWarning("saving the board failed");
    return id;
}

TestAccount TstHostile::freshAccount(const QString& label) {
    // The label, the running number and the fixture's tag together make the address unique: the
    // first account labelled "many" gets "many-1-" and the tag.
    TestAccount a{server.alice().org,
                  QString("%1-%2-%3@hostile.invalid").arg(label).arg(++accounts).arg(server.tag()), label,
                  "first secret " + label, QString()};
    // The token stays empty when the user could not be added, so a caller can test it before going
    // on.
    if (server.addUser(a))
        a.token = server.signIn(a.email, a.password);
    return a;
}

// Each row gives a starting board, one hostile message and a probe sent after it. `relayed` says
// whether the other participant gets the hostile message, which decides how many "ops" messages it
// should have seen in the end.
void TstHostile::liveMessages_data() {
    QTest::addColumn<QJsonArray>("start");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("relayed");
    // An op sent after the hostile one, and whether it shows in the stored board.
    QTest::addColumn<QString>("probe");
    QTest::addColumn<bool>("probeStored");

    // 2,000 elements, s0 to s1999, used as the starting board by three of the rows.
    QJsonArray some;
    for (int i = 0; i < 2000; ++i)
        some.append(QJsonObject{{"id", QString("s%1").arg(i)}, {"type", "sticky"}});
    QJsonArray foreignIds;
    // Operation f2001 carries element s1, as 2001 % 2000 is 1, so each stored element is named by
    // ten operations. No operation's id equals its element's id, and the batch is expected to be
    // refused.
    for (int i = 0; i < 20000; ++i)
        foreignIds.append(
            op("u", QString("f%1").arg(i), 1, QJsonObject{{"id", QString("s%1").arg(i % 2000)}}));
    QTest::newRow("fault 1: 20,000 ops whose element names another id (quadratic merge)")
        << some << batch(foreignIds) << false << batch({op("u", "probe", 1, QJsonObject{{"id", "probe"}})})
        << true;

    QJsonArray repeated, deletes;
    // The starting board holds the same id 20,000 times over, and the deletes of it carry rising
    // versions from 1 to 20,000, each newer than the one before.
    for (int i = 0; i < 20000; ++i) {
        repeated.append(QJsonObject{{"id", "dup"}, {"n", i}});
        deletes.append(op("d", "dup", i + 1));
    }
    QTest::newRow("fault 1: 20,000 deletes of a repeated id (index rebuilt per delete)")
        << repeated << batch(deletes) << true << batch({op("u", "probe", 1, QJsonObject{{"id", "probe"}})})
        << true;

    // From 2^53 = 9007199254740992 on, a double no longer tells every whole number from the next.
    // Had this version been taken, the probe's version 2 would count as older and the element
    // could not be edited again. The qint64 keeps the shift from overflowing an int.
    QTest::newRow("fault 6: version 2^53 is refused, the element stays editable")
        << some << batch({op("u", "s1", qint64(1) << 53, QJsonObject{{"id", "s1"}, {"frozen", true}})})
        << false << batch({op("u", "s1", 2, QJsonObject{{"id", "s1"}, {"probe", true}})}) << true;

    QJsonArray unknown;
    // The deletes carry version 100 and the probe for "never7" version 1. A remembered delete
    // would outrank the probe, so finding the probe stored shows that no record was kept.
    for (int i = 0; i < 20000; ++i)
        unknown.append(op("d", QString("never%1").arg(i), 100));
    QTest::newRow("fault 4: deletes of ids the board never held leave no record")
        << some << batch(unknown) << true << batch({op("u", "never7", 1, QJsonObject{{"id", "never7"}})})
        << true;
}

void TstHostile::liveMessages() {
    QFETCH(QJsonArray, start);
    QFETCH(QString, message);
    QFETCH(bool, relayed);
    QFETCH(QString, probe);
    QFETCH(bool, probeStored);
    const QString id = board("Hostile live", start);
    // `a` only listens and `b` sends. Both have joined before the hostile message goes out, so `a`
    // can count what is relayed.
    LivePeer a, b;
    QVERIFY(a.open(server.wsUrl(id), server.alice().token));
    QVERIFY(b.open(server.wsUrl(id), server.bob().token));
    b.ws.sendTextMessage(message);
    // An empty send buffer means the message has left this process. The short wait after it lets
    // the service start on the work; timing /healthz earlier could measure an idle service.
    QTRY_COMPARE(b.ws.bytesToWrite(), qint64(0));
    QTest::qWait(100);
    const qint64 ms = healthzMs();
    QVERIFY2(ms >= 0 && ms < kHealthyWithinMs, qPrintable(QString("/healthz took %1 ms").arg(ms)));

    b.ws.sendTextMessage(probe);
    // The probe is relayed in every row, so `a` ends with two messages when the hostile one was
    // relayed too and with one when it was refused. The long limit leaves time for the 20,000
    // operations queued ahead of the probe.
    QTRY_COMPARE_WITH_TIMEOUT(a.count("ops"), relayed ? 2 : 1, 20000);
    // The expected element is read back from the probe's own text, which saves a column that would
    // have to agree with it.
    const QJsonObject probeOp = obj(probe).value("ops").toArray().first().toObject();
    bool stored = false;
    const HttpResult current = server.request("GET", "/api/boards/" + id, server.alice().token);
    QVERIFY2(current.status == 200, qPrintable(server.serverLog().right(2000)));
    const QJsonArray now = current.json.value("elements").toArray();
    // The whole element is compared, not just its id: in the 2^53 row s1 is on the board from the
    // start, and only its probe content shows that the later edit was taken.
    for (const QJsonValue& el : now)
        stored = stored || el.toObject() == probeOp.value("el").toObject();
    QCOMPARE(stored, probeStored);
}

void TstHostile::requestHeads_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("closed");

    // Stops after the Host line without the blank line, so a row can add headers and must end the
    // head itself.
    const QByteArray get = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    QByteArray many = get;
    for (int i = 0; i < 120; ++i)
        many += "X-Pad-" + QByteArray::number(i) + ": x\r\n";
    // With Host and Authorization the head has 122 headers. A service that cut off the surplus and
    // went on would lose the Authorization line and treat the request as anonymous.
    QTest::newRow("fault 6: 120 headers, Authorization last, are refused whole (431)")
        << QByteArray(many + "Authorization: Bearer abc\r\n\r\n") << 431 << true;
    // 70,000 bytes in one value, where 64 KiB is 65,536.
    QTest::newRow("fault 6: a head over 64 KiB (431)")
        << QByteArray(get + "X-Big: " + QByteArray(70000, 'b') + "\r\n\r\n") << 431 << true;
    QTest::newRow("fault 6: header line without a colon (400)")
        << QByteArray(get + "Authorization Bearer abc\r\n\r\n") << 400 << true;
    QTest::newRow("fault 6: space before the colon (400)")
        << QByteArray(get + "Authorization : Bearer abc\r\n\r\n") << 400 << true;
    // The line that starts with a space continues the value before it in the old folded form.
    // Readers that disagree on this see different headers.
    QTest::newRow("fault 6: folded header line (400)")
        << QByteArray(get + "X-Forwarded-For: 10.0.0.1\r\n 10.0.0.2\r\n\r\n") << 400 << true;
    // The literal is split because a hex escape takes as many hex digits as follow: "\x01b" in one
    // piece would be the single character 0x1B.
    QTest::newRow("fault 6: control character in a value (400)") << QByteArray(get + "X-Note: a\x01"
                                                                                     "b\r\n\r\n")
                                                                 << 400 << true;
    QTest::newRow("fault 6: HTTP/1.1 without Host (400)")
        << QByteArray("GET /healthz HTTP/1.1\r\n\r\n") << 400 << true;
    QTest::newRow("fault 6: two Host headers (400)")
        << QByteArray(get + "Host: other\r\n\r\n") << 400 << true;
    // The two headers disagree on where the request ends. The chunked body "0\r\n\r\n" is five
    // bytes, so a reader going by Content-Length 4 would take the last one for the start of
    // another request.
    QTest::newRow("fault 6: Content-Length with Transfer-Encoding (400)")
        << QByteArray("POST /api/boards HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n0\r\n\r\n")
        << 400 << true;
    // The body is two bytes long. A reader that believed the 3 would wait for another byte or take
    // one from the next request.
    QTest::newRow("fault 6: two different Content-Lengths (400)")
        << QByteArray(
               "POST /api/boards HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}")
        << 400 << true;
    QTest::newRow("fault 6: unknown HTTP version (400)")
        << QByteArray("GET /healthz HTTP/3.0\r\nHost: x\r\n\r\n") << 400 << true;
    // No Host header here either, but HTTP/1.0 does not demand one, so this is answered with 200
    // where the same HTTP/1.1 request gets 400.
    QTest::newRow("fault 6: HTTP/1.0 is closed after its reply")
        << QByteArray("GET /healthz HTTP/1.0\r\n\r\n") << 200 << true;
    QTest::newRow("fault 6: Connection: close is honoured")
        << QByteArray(get + "Connection: close\r\n\r\n") << 200 << true;
    // For the rows that stay open, rawExchange waits its full 1.5 seconds for a close before it
    // reports none.
    QTest::newRow("HTTP/1.1 stays open by default") << QByteArray(get + "\r\n") << 200 << false;
    QTest::newRow("HTTP/1.0 with keep-alive stays open")
        << QByteArray("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << 200 << false;
}

void TstHostile::requestHeads() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(bool, closed);
    const RawOutcome out = rawExchange(server.port(), request);
    QCOMPARE(out.status, status);
    QCOMPARE(out.closed, closed);
    // Asked on a new connection, this shows that the service still answers others after the bad
    // request.
    QCOMPARE(healthzMs() >= 0, true);
}

// `closeStatus` follows RawLive::closeStatus, so -1 means the connection stays open. `opsRelayed`
// counts the messages another participant of the board receives.
void TstHostile::liveFraming_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("closeStatus");
    QTest::addColumn<int>("opsRelayed");
    const QByteArray ops =
        batch({op("u", "framed", 1, QJsonObject{{"id", "framed"}, {"type", "rect"}})}).toUtf8();
    QTest::newRow("a masked batch is relayed") << clientFrame(0x81, ops) << -1 << 1;
    // 0x01 is text without FIN, 0x89 a whole ping and 0x80 the last continuation. The protocol
    // allows control frames between fragments, so the ping must neither end the message nor get
    // mixed into it.
    QTest::newRow("a batch in fragments, a ping between them, is relayed")
        << clientFrame(0x01, ops.left(10)) + clientFrame(0x89, "p") + clientFrame(0x80, ops.mid(10)) << -1
        << 1;
    // Encoded without a mask, as a server writes its frames. The protocol requires clients to mask
    // theirs.
    QTest::newRow("fault 6: an unmasked frame closes with 1002, nothing relayed")
        << encodeWsFrame(kWsOpText, ops) << 1002 << 0;
    // 0xc1 is FIN, the first reserved bit and the text opcode. That bit has a meaning only when an
    // extension was agreed, and the upgrade request asks for none.
    QTest::newRow("a reserved bit closes with 1002") << clientFrame(0xc1, ops) << 1002 << 0;
    QTest::newRow("an unknown opcode closes with 1002") << clientFrame(0x83, ops) << 1002 << 0;
    // 0x09 is a ping without FIN; control frames must come in one piece.
    QTest::newRow("a fragmented ping closes with 1002") << clientFrame(0x09, "p") << 1002 << 0;
    QTest::newRow("a continuation without a message closes with 1002") << clientFrame(0x80, ops) << 1002 << 0;
    // 0xc3 opens a two-byte UTF-8 sequence, and 0x28 cannot be its second byte.
    QTest::newRow("text that is not UTF-8 closes with 1007")
        << clientFrame(0x81, "{\"type\":\"\xc3\x28\"}") << 1007 << 0;
    // 0xff is the mask bit with length code 127, so eight length bytes follow. They announce
    // 0x900000 = 9,437,184 bytes, above the limit of 8,388,608. Neither mask key nor payload is
    // sent, so a service that waited for them would not close in time.
    QTest::newRow("a frame over the message limit closes with 1009 from its header alone")
        << QByteArray::fromHex("81ff0000000000900000") << 1009 << 0;
    // 4001 lies in the range left to applications, so it may be sent and is echoed. 1006 in the
    // next row is reserved for reporting a lost connection and must not appear in a frame.
    QTest::newRow("a close is answered with its status")
        << clientFrame(0x88, wsClosePayload(4001)) << 4001 << 0;
    QTest::newRow("a close with a reserved status closes with 1002")
        << clientFrame(0x88, wsClosePayload(1006)) << 1002 << 0;
}

void TstHostile::liveFraming() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, closeStatus);
    QFETCH(int, opsRelayed);
    const QString id = board("Framing", QJsonArray());
    LivePeer insider;
    // A second participant on the same board shows both what was relayed and whether the bad
    // connection disturbed anyone else.
    QVERIFY(insider.open(server.wsUrl(id), server.bob().token));
    RawLive raw;
    QVERIFY(raw.open(server.port(), id, server.alice().token));
    raw.send(bytes);
    QCOMPARE(raw.closeStatus(), closeStatus);
    // closeStatus blocks on its own socket without running the event loop, so the insider's
    // messages are taken in here. For rows expecting none, the wait gives a wrongly relayed batch
    // time to show up.
    QTest::qWait(200);
    QCOMPARE(insider.count("ops"), opsRelayed);
    QCOMPARE(insider.ws.state(), QAbstractSocket::ConnectedState);
}

void TstHostile::upgradeHandshake_data() {
    // "{board}" and "{token}" stand for a board of the caller's and the caller's token.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // The rows are built before their boards exist, so the request is made from placeholders, and
    // each refused row changes one thing in it.
    const QByteArray good = upgradeRequest("{board}", "{token}");
    QTest::newRow("a well-formed upgrade is accepted") << good << 101;
    QTest::newRow("without a token (401)")
        << QByteArray(good).replace("Bearer {token}", "Bearer nothing") << 401;
    QTest::newRow("another version of the protocol (426)")
        << QByteArray(good).replace("Version: 13", "Version: 8") << 426;
    QTest::newRow("a key that is not 16 bytes (400)")
        << QByteArray(good).replace("dGhlIHNhbXBsZSBub25jZQ==", "c2hvcnQ=") << 400;
    // The blank line occurs once, at the end of the head, so replacing it adds the second key as
    // the last header and closes the head again.
    QTest::newRow("two keys (400)") << QByteArray(good).replace(
                                           "\r\n\r\n",
                                           "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
                                    << 400;
    QTest::newRow("POST instead of GET (400)") << QByteArray(good).replace("GET ", "POST ") << 400;
    QTest::newRow("a path that is not a live board (404)")
        << QByteArray(good).replace("/api/boards/ws/", "/api/boards/") << 404;
    // The status checked is that of the first reply on the connection, so 400 has to come without
    // a 200 for /healthz ahead of it.
    QTest::newRow("an upgrade behind a pipelined request (400)")
        << "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + good << 400;
}

void TstHostile::upgradeHandshake() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    const QString id = board("Handshake", QJsonArray());
    // `request` is this run's own copy of the row's value, so filling it in leaves the row as it
    // was. The "without a token" row has no "{token}" left, and the replace then changes nothing.
    request.replace("{board}", id.toUtf8()).replace("{token}", server.alice().token.toUtf8());
    const RawOutcome out = rawExchange(server.port(), request);
    QCOMPARE(out.status, status);
    // A refused upgrade ends the connection; an accepted one stays open.
    QCOMPARE(out.closed, status != 101);
    QVERIFY(healthzMs() >= 0);
}

void TstHostile::firstJoinKeepsEarlyMessages() {
    // The board goes live on another thread; a batch sent right behind the upgrade's head, before
    // "101", waits for it.
    const QString id = board("First join", QJsonArray());
    // This local hides the helper of the same name. It is built by hand because the message needs
    // a "seq" for the service to acknowledge.
    const QJsonObject batch{
        {"type", "ops"},
        {"seq", 1},
        {"ops", QJsonArray{op("u", "early", 1, QJsonObject{{"id", "early"}, {"type", "rect"}})}}};
    RawLive raw;
    QVERIFY(raw.open(server.port(), id, server.alice().token,
                     clientFrame(0x81, QJsonDocument(batch).toJson(QJsonDocument::Compact))));
    QString ack;
    // Other messages can come before the ack and are passed over. An empty text means timeout or a
    // closed connection; `ack` then stays empty, its "seq" reads as 0 and the comparison below
    // fails.
    for (QString text = raw.nextText(); !text.isEmpty() && ack.isEmpty(); text = raw.nextText()) {
        if (text.contains(QLatin1String("\"ack\"")))
            ack = text;
    }
    QCOMPARE(QJsonDocument::fromJson(ack.toUtf8()).object().value("seq").toInt(), 1);
    const HttpResult stored = server.request("GET", "/api/boards/" + id, server.alice().token);
    QCOMPARE(stored.status, 200);
    // The board was saved empty, so the one element must be the early one.
    QCOMPARE(stored.json.value("elements").toArray().size(), 1);
}

void TstHostile::hugePublicPage() {
    // Fault 2: a small board that renders to tens of megabytes.
    QJsonArray tables;
    // Each table has 1000 * 1000 cells, so 400 short JSON objects ask for 400 million cells.
    // Limiting the size of the stored board alone would not stop that.
    for (int i = 0; i < 400; ++i) {
        tables.append(QJsonObject{{"id", QString("t%1").arg(i)},
                                  {"type", "table"},
                                  {"x", i * 10},
                                  {"y", 0},
                                  {"w", 900},
                                  {"h", 900},
                                  {"rows", 1000},
                                  {"cols", 1000}});
    }
    const QString id = board("Huge page", tables);
    const QString token =
        server.requestJson("POST", "/api/boards/" + id + "/publish", server.alice().token, {})
            .json.value("token")
            .toString();
    QVERIFY(!token.isEmpty());
    QNetworkAccessManager nam;
    QList<QNetworkReply*> pages;
    // Three views at once, so that rendering on one or two threads would not hide a stall. They go
    // out while the wait below runs the event loop.
    for (int i = 0; i < 3; ++i)
        pages.append(nam.get(QNetworkRequest(QUrl(server.baseUrl() + "/board/view.html?t=" + token))));
    QTest::qWait(50);
    const qint64 ms = healthzMs();
    QVERIFY2(ms >= 0 && ms < kHealthyWithinMs, qPrintable(QString("/healthz took %1 ms").arg(ms)));
    for (QNetworkReply* reply : pages) {
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 60000);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        const QByteArray body = reply->readAll();
        QVERIFY(body.contains("too large to show here"));
        // The page is answered with 200 and a notice in place of the cells; the size bound shows
        // that the drawing was not sent along with it.
        QVERIFY(body.size() < 100000);
        reply->deleteLater();
    }
}

void TstHostile::publicPageFollowsTheBoard() {
    const QString id =
        board("Cached page", arr(R"([{"id":"n1","type":"text","x":0,"y":0,"text":"first words"}])"));
    const QString token =
        server.requestJson("POST", "/api/boards/" + id + "/publish", server.alice().token, {})
            .json.value("token")
            .toString();
    const QString path = "/board/view.html?t=" + token;
    QVERIFY(server.request("GET", path).body.contains("first words"));
    // The second read gives a cached copy the chance to answer, so the save below has something to
    // outdate.
    QVERIFY(server.request("GET", path).body.contains("first words"));
    QVERIFY(server.saveBoard(server.alice().token, id, "Cached page",
                             arr(R"([{"id":"n1","type":"text","x":0,"y":0,"text":"second words"}])")));
    const QByteArray after = server.request("GET", path).body;
    QVERIFY(after.contains("second words"));
    // Also rules out a page that holds the old content next to the new.
    QVERIFY(!after.contains("first words"));
}

void TstHostile::sessionEndClosesLiveSockets_data() {
    QTest::addColumn<QString>("ending");
    QTest::newRow("fault 3: sign-out (DELETE /api/auth/token)") << "signout";
    QTest::newRow("fault 3: password changed on the command line") << "passwd";
    QTest::newRow("fault 3: account disabled on the command line") << "disable";
}

void TstHostile::sessionEndClosesLiveSockets() {
    QFETCH(QString, ending);
    // Ending a session of the fixture's own accounts would sign them out for the tests that
    // follow.
    const TestAccount who = freshAccount(ending);
    QVERIFY(!who.token.isEmpty());
    const QString id = board("Session end", QJsonArray());
    LivePeer insider, leaving;
    QVERIFY(insider.open(server.wsUrl(id), server.alice().token));
    QVERIFY(leaving.open(server.wsUrl(id), who.token));
    // Sign-out goes through the service's own API, the other two through the command line. The
    // service then has to notice the change itself; with a check each second, the ten seconds
    // below leave room for several.
    if (ending == "signout") {
        QCOMPARE(server.request("DELETE", "/api/auth/token", who.token).status, 200);
    } else if (ending == "passwd") {
        QCOMPARE(server.runCli({"user", "passwd", "--email", who.email}, "another secret\n"), 0);
    } else {
        QCOMPARE(server.runCli({"user", "disable", "--email", who.email}), 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(leaving.ws.state(), QAbstractSocket::UnconnectedState, 10000);
    // 1008 is the protocol's code for a policy violation. It tells a deliberate close from a
    // connection that merely dropped.
    QCOMPARE(int(leaving.ws.closeCode()), 1008);
    // The service stores nothing more from that session.
    leaving.ws.sendTextMessage(batch({op("u", "late", 1, QJsonObject{{"id", "late"}})}));
    // That nothing arrives cannot be waited for, so a fixed time is given in which a wrongly
    // accepted operation would reach the insider.
    QTest::qWait(300);
    QCOMPARE(insider.count("ops"), 0);
    QCOMPARE(insider.ws.state(), QAbstractSocket::ConnectedState);
}

void TstHostile::socketsPerAccountCapped() {
    // Fault 7: the fixture allows three live connections per account.
    const TestAccount who = freshAccount("many");
    const QString id = board("Capped", QJsonArray());
    // Held by pointer because a peer contains a socket, which cannot be copied or moved when the
    // vector grows.
    std::vector<std::unique_ptr<LivePeer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<LivePeer>());
        QVERIFY(peers.back()->open(server.wsUrl(id), who.token));
    }
    const QByteArray upgrade = upgradeRequest(id, who.token);
    // The raw exchange is used for the fourth connection because the refusal is a plain HTTP
    // reply, whose status and body are both checked.
    const RawOutcome refused = rawExchange(server.port(), upgrade);
    QCOMPARE(refused.status, 429);
    QVERIFY(refused.reply.contains("Too many live connections"));
    // Other accounts are not affected, and a closed connection frees its place.
    LivePeer other;
    QVERIFY(other.open(server.wsUrl(id), server.bob().token));
    peers.front()->ws.close();
    QTRY_COMPARE(peers.front()->ws.state(), QAbstractSocket::UnconnectedState);
    // The service may notice the close a little after the client does, so the attempt is repeated.
    // Each try opens a new connection, which ends when rawExchange returns and its socket is
    // destroyed.
    QTRY_COMPARE_WITH_TIMEOUT(rawExchange(server.port(), upgrade).status, 101, 5000);
}

void TstHostile::signInBurstPastTheQueue() {
    // Fault 5: with one sign-in allowed to wait, a burst larger than the sign-in threads can take
    // is turned away at once instead of queueing behind the hashing.
    ServerFixture busy;
    // A service of its own, since a queue of one would get in the way of the other tests'
    // sign-ins. The attempt limits are raised so that a refusal comes from the full queue and not
    // from too many attempts.
    busy.setServeArgs({"--sign-in-queue", "1", "--login-attempts-per-address", "1000",
                       "--login-attempts-per-account", "1000"});
    QVERIFY2(busy.start(), qPrintable(busy.lastError()));
    const QByteArray body =
        QJsonDocument(QJsonObject{{"email", busy.alice().email}, {"password", busy.alice().password}})
            .toJson(QJsonDocument::Compact);
    // "Connection: close" makes the end of the connection mark the end of the reply, which the
    // reading loop below relies on.
    const QByteArray request = "POST /api/auth/native-login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // Grows with the machine, since more cores may mean more sign-in threads: 8 threads give a
    // burst of 32.
    const int burst = 2 * QThread::idealThreadCount() + 16;
    // The sockets are all connected first and written to in a second loop, so the requests arrive
    // close together instead of spaced out by the connecting.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < burst; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, busy.port());
        QVERIFY(sockets.back()->waitForConnected(5000));
    }
    for (const auto& socket : sockets) {
        socket->write(request);
        socket->flush();
    }
    int signedIn = 0, refused = 0;
    for (const auto& socket : sockets) {
        QTRY_VERIFY_WITH_TIMEOUT(socket->state() == QAbstractSocket::UnconnectedState, 20000);
        const QByteArray reply = socket->readAll();
        const int status = reply.mid(9, 3).toInt();
        if (status == 200) {
            ++signedIn;
            continue;
        }
        // Anything that is not a 200 must be this refusal. A dropped connection leaves status 0
        // and fails here.
        QCOMPARE(status, 503);
        ++refused;
        // The line breaks on both sides make sure this is a whole header line with exactly the
        // value 1.
        QVERIFY(reply.contains("\r\nRetry-After: 1\r\n"));
        QCOMPARE(QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object(),
                 QJsonObject({{"detail", "The service is busy. Try again in a moment."}}));
    }
    // How many get through depends on the machine, so the test asks just that both outcomes
    // occurred.
    QVERIFY(signedIn >= 1);
    QVERIFY(refused >= 1);
    // Once the burst is through, sign-ins are served again.
    QVERIFY(!busy.signIn(busy.alice().email, busy.alice().password).isEmpty());
}

void TstHostile::storageReadsAnswerInRequestOrder() {
    // Fault 5: the board list is read on the storage thread, /healthz on the relay's; pipelined
    // on one connection, their replies still come in request order.
    const QByteArray list = "GET /api/boards HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            server.alice().token.toUtf8() + "\r\n\r\n";
    const QByteArray health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The last request asks for the close, which tells the test that no more replies will come.
    const QByteArray last = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(socket.waitForConnected(5000));
    // One write, so later requests are waiting while the first list is still being read. A quick
    // /healthz reply that overtook it would change the order found below.
    socket.write(list + health + list + list + last);
    QByteArray replies;
    // The comma expression collects new bytes at each try and then tests the state, so replies are
    // gathered while waiting.
    QTRY_VERIFY_WITH_TIMEOUT(
        (replies += socket.readAll(), socket.state() == QAbstractSocket::UnconnectedState), 10000);
    replies += socket.readAll();
    QStringList kinds;
    // A head ends with a blank line, so splitting at line ends puts the start of each body in a
    // piece of its own. Head lines match neither test, and `kinds` gets one entry per reply in the
    // order of arrival.
    for (const QByteArray& reply : replies.split('\n')) {
        if (reply.startsWith("{\"boards\""))
            kinds << "list";
        else if (reply == "ok")
            kinds << "health";
    }
    QCOMPARE(kinds, QStringList({"list", "health", "list", "list", "health"}));
}

void TstHostile::stalledSaveHoldsUpNobody() {
    // Fault 5: a save waiting for storage leaves the relay's thread free. Bound well under how
    // long storage is held, which is what the relay waited before.
    constexpr qint64 kBoundMs = 2000;
    // Two boards, so that the live traffic measured has nothing to do with the board whose save is
    // stuck.
    const QString saved = board("Saved while storage stalls", {});
    const QString other = board("Live meanwhile", {});
    LivePeer a, b;
    QVERIFY(a.open(server.wsUrl(other), server.alice().token));
    QVERIFY(b.open(server.wsUrl(other), server.bob().token));

    // Taken after the boards are made and joined, because creating and saving them needs the same
    // storage and would wait for the lock.
    SqliteWriteLock lock(server.dataDir());
    QVERIFY(lock.isHeld());
    QNetworkAccessManager nam;
    QElapsedTimer held;
    held.start();
    std::unique_ptr<QNetworkReply> put(
        sendLater(nam, server.baseUrl() + "/api/boards/" + saved, server.alice().token,
                  R"({"title":"Saved while storage stalls","elements":[{"id":"x"}]})", QByteArray()));
    // Runs the event loop so that the request is sent, and gives the service time to reach the
    // locked storage before anything is measured.
    QTest::qWait(300);

    const qint64 ms = healthzMs();
    QVERIFY2(ms >= 0 && ms < kBoundMs, qPrintable(QString("/healthz took %1 ms").arg(ms)));
    QElapsedTimer relay;
    relay.start();
    b.send({op("u", "meanwhile", 1, QJsonObject{{"id", "meanwhile"}})});
    QTRY_COMPARE_WITH_TIMEOUT(a.count("ops"), 1, int(kBoundMs));
    QVERIFY2(relay.elapsed() < kBoundMs, qPrintable(QString("relayed after %1 ms").arg(relay.elapsed())));
    // Shows that the save really was stuck during the measurements; without this, the quick
    // answers above would prove nothing.
    QVERIFY(!put->isFinished());

    // Storage is held for three seconds in all, longer than the two-second bound, so anything
    // waiting for it would have missed the bound. If 450 ms have passed, this waits 2550 more;
    // qMax keeps the time from going negative on a slow run.
    QTest::qWait(int(qMax<qint64>(0, 3000 - held.elapsed())));
    lock.release();
    QTRY_VERIFY_WITH_TIMEOUT(put->isFinished(), 10000);
    QCOMPARE(put->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(server.request("GET", "/api/boards/" + saved, server.alice().token).json.value("elements"),
             QJsonValue(QJsonArray{QJsonObject{{"id", "x"}}}));
}

void TstHostile::operationsDuringASaveAreKept() {
    // Fault 5: a save is decided against the live copy and stored later; an operation that
    // arrives in between is applied after the save, not overwritten by it.
    const QString id = board("Saved while live", {QJsonObject{{"id", "a"}}});
    LivePeer a, b;
    QVERIFY(a.open(server.wsUrl(id), server.alice().token));
    QVERIFY(b.open(server.wsUrl(id), server.bob().token));
    // Read before the lock is taken, for its ETag: sent as If-Match, it makes the save conditional
    // on the board still being as it was here.
    const HttpResult before = server.request("GET", "/api/boards/" + id, server.alice().token);
    QCOMPARE(before.status, 200);

    SqliteWriteLock lock(server.dataDir());
    QVERIFY(lock.isHeld());
    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> put(sendLater(
        nam, server.baseUrl() + "/api/boards/" + id, server.alice().token,
        R"({"title":"Saved while live","elements":[{"id":"a"},{"id":"saved"}]})", before.header("ETag")));
    // The first wait lets the save arrive and be decided while storage is locked, the second lets
    // the operation arrive behind it. Only then is the lock released, which fixes the order the
    // test is about.
    QTest::qWait(300);
    b.send({op("u", "meanwhile", 1, QJsonObject{{"id", "meanwhile"}})}, 1);
    QTest::qWait(300);
    lock.release();

    QTRY_VERIFY_WITH_TIMEOUT(put->isFinished(), 10000);
    QCOMPARE(put->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    // The operation was sent with a "seq", so its ack tells that it has been dealt with and the
    // board can be read.
    QTRY_COMPARE_WITH_TIMEOUT(b.count("ack"), 1, 10000);
    QStringList ids;
    const QJsonArray now =
        server.request("GET", "/api/boards/" + id, server.alice().token).json.value("elements").toArray();
    for (const QJsonValue& el : now)
        ids << el.toObject().value("id").toString();
    ids.sort();
    // "a" is in both versions, "saved" comes from the save alone and "meanwhile" from the
    // operation alone, so losing either side shows. Sorting makes the order on the board
    // irrelevant.
    QCOMPARE(ids, QStringList({"a", "meanwhile", "saved"}));
}

void TstHostile::loneSurrogates_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("a saved title and its elements read back alike") << "save";
    QTest::newRow("a new board's title reads back as its reply gave it") << "create";
    QTest::newRow("a live batch's element is relayed as stored") << "live";
}

void TstHostile::loneSurrogates() {
    // A lone "\ud800" reads as U+FFFD wherever it was sent; a surrogate pair stays what it is.
    QFETCH(QString, how);
    // A raw literal, so the service receives the escape as six characters of JSON text and has to
    // decode it itself. Valid UTF-8 has no bytes for a lone surrogate, so it could not be sent any
    // other way.
    const QByteArray lone = R"("a\ud800b")";
    const QByteArray pair = R"("\ud83d\ude00")";
    // Split so that the "b" is not read as a further digit of the hex escape before it.
    const QString replaced = QString::fromUtf8("a\xEF\xBF\xBD"
                                               "b");
    // In the order in which both the save and the live batch send them, since the arrays are
    // compared as they stand.
    const QJsonArray expected{QJsonObject{{"id", "lone"}, {"text", replaced}},
                              QJsonObject{{"id", "pair"}, {"text", QString::fromUtf8("\xF0\x9F\x98\x80")}}};
    const QString token = server.alice().token;
    // A new board is sent a title only, so this case has no elements to compare and returns before
    // the shared checks.
    if (how == "create") {
        const HttpResult created = server.request("POST", "/api/boards", token, R"({"title":)" + lone + "}");
        QCOMPARE(created.status, 201);
        QCOMPARE(created.json.value("title").toString(), replaced);
        const QString id = created.json.value("id").toString();
        QCOMPARE(server.request("GET", "/api/boards/" + id, token).json.value("title").toString(), replaced);
        return;
    }
    const QString id = server.createBoard(token, "Surrogates");
    // The body is put together as text to carry the escapes unchanged.
    if (how == "save") {
        const QByteArray body = R"({"title":)" + lone + R"(,"elements":[{"id":"lone","text":)" + lone +
                                R"(},{"id":"pair","text":)" + pair + "}]}";
        QCOMPARE(server.request("PUT", "/api/boards/" + id, token, body).status, 200);
    } else {
        LivePeer a, b;
        QVERIFY(a.open(server.wsUrl(id), token));
        QVERIFY(b.open(server.wsUrl(id), server.bob().token));
        a.ws.sendTextMessage(QString::fromUtf8(
            R"({"type":"ops","seq":1,"ops":[{"o":"u","id":"lone","v":1,"a":"h","el":{"id":"lone","text":)" +
            lone + R"(}},{"o":"u","id":"pair","v":1,"a":"h","el":{"id":"pair","text":)" + pair + "}}]}"));
        // The ack goes to the sender and the operations to the other participant, so each is
        // awaited where it arrives.
        QTRY_COMPARE(a.count("ack"), 1);
        QTRY_COMPARE(b.count("ops"), 1);
        QJsonArray relayed;
        // Strips the relayed entries down to their elements, so that what was relayed and what is
        // stored are compared with the same expected array.
        for (const QJsonValue& entry : b.ofType("ops").first().value("ops").toArray())
            relayed.append(entry.toObject().value("el"));
        QCOMPARE(relayed, expected);
    }
    // Shared by the save and live cases; for the live one it shows that participants and storage
    // hold the same text.
    QCOMPARE(server.request("GET", "/api/boards/" + id, token).json.value("elements").toArray(), expected);
    if (how == "save")
        QCOMPARE(server.request("GET", "/api/boards/" + id, token).json.value("title").toString(), replaced);
}

void TstHostile::connectionBurstWhileNotAccepting() {
    // Connections that arrive while the service accepts none (paused here, as a busy
    // machine would hold it) wait in the listen backlog; past a backlog of 50 the kernel dropped
    // them, and their clients tried again a second later or more.
    QFile limit("/proc/sys/net/core/somaxconn");
    // The file exists on Linux; elsewhere the test is skipped.
    if (!limit.open(QIODevice::ReadOnly))
        QSKIP("the system's backlog limit is unknown");
    // The kernel cuts a listen backlog down to this limit, so a larger burst could not fit
    // whatever the service asks for. A limit of 4096 gives 400 connections and one of 128 gives
    // 128; text that is not a number gives 0 and skips the test.
    const int burst = qMin(limit.readAll().trimmed().toInt(), 400);
    // The burst has to be well above 50 to tell a long backlog from a short one.
    if (burst <= 100)
        QSKIP("the system allows a short backlog only");
    const auto pid = pid_t(server.processId());
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    // A failing check returns from the test at once. The destructor then still resumes the
    // service, which would otherwise stay stopped and hang whatever talks to it next. After a
    // normal run the second signal finds it running and changes nothing.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pid};
    // connectToHost does not block, so the connections are under way together and complete while
    // the check below runs the event loop.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < burst; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, server.port());
    }
    const auto connected = [&] {
        return int(std::count_if(sockets.cbegin(), sockets.cend(), [](const auto& socket) {
            return socket->state() == QAbstractSocket::ConnectedState;
        }));
    };
    // The kernel completes the handshakes for a stopped process as long as the backlog has room,
    // so the whole burst must get connected although nothing is accepted.
    QTRY_COMPARE_WITH_TIMEOUT(connected(), burst, 10000);
    ::kill(pid, SIGCONT);
    // The last one in is served once the service runs again.
    QTcpSocket& last = *sockets.back();
    // The newest connection is the one at the back of the backlog, so an answer on it shows that
    // the service has worked its way through the others.
    last.write("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    QTRY_VERIFY_WITH_TIMEOUT((reply += last.readAll(), last.state() == QAbstractSocket::UnconnectedState),
                             10000);
    reply += last.readAll();
    QVERIFY(reply.startsWith("HTTP/1.1 200"));
}

QTEST_MAIN(TstHostile)
#include "tst_hostile.moc"
