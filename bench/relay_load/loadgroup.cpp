/*
 * Drives many WebSocket clients from one thread and measures how long their messages take to reach
 * the others and to be acknowledged. The calls belong in the order connectAll(), startLoad(),
 * stopLoad(), closeAll(), with connected() and closed() telling the caller when to go on. Each
 * sent message carries its sender's index and send time, and onText() turns these into latencies
 * when another client receives it. Batches are also remembered in unacked until their
 * acknowledgement comes back.
 */
#include "bench/relay_load/loadgroup.h"

#include "bench/relay_load/messageformat.h"

#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebSocket>

LoadGroup::LoadGroup(const QVector<ClientSpec>& clientSpecs, const QByteArray& auth, const MessageFormat& fmt,
                     const LoadModel& loadModel)
    : specs(clientSpecs), authorization(auth), format(fmt), model(loadModel) {}

void LoadGroup::connectAll() {
    // Sized once, before any handler exists; the handlers capture the position i and look the
    // client up again when they run.
    clients.resize(specs.size());
    for (int i = 0; i < specs.size(); ++i) {
        Client& c = clients[i];
        c.index = specs.at(i).index;
        c.socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        c.cursorTimer = new QTimer(this);
        c.opsTimer = new QTimer(this);
        c.cursorTimer->setTimerType(Qt::PreciseTimer);
        c.opsTimer->setTimerType(Qt::PreciseTimer);
        connect(c.socket, &QWebSocket::connected, this, [this, i] { settle(clients[i], true); });
        connect(c.socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                [this, i] { settle(clients[i], false); });
        connect(c.socket, &QWebSocket::textMessageReceived, this,
                [this, i](const QString& text) { onText(clients[i], text); });
        connect(c.socket, &QWebSocket::disconnected, this, [this] {
            if (--stillOpen == 0)
                emit closed();
        });
        // Both timers are only wired up here and send nothing until startLoad() starts them.
        connect(c.cursorTimer, &QTimer::timeout, this, [this, i] {
            Client& me = clients[i];
            me.socket->sendTextMessage(format.cursor(Probe{me.index, monotonicUs()}));
            ++measured.sentCursor;
        });
        connect(c.opsTimer, &QTimer::timeout, this, [this, i] {
            Client& me = clients[i];
            // One reading serves both the probe and the unacked entry, so fan-out and
            // acknowledgement latency count from the same moment, before the batch is built.
            const qint64 now = monotonicUs();
            const QString batch = format.ops(Probe{me.index, now}, ++me.opsSeq, model.newElementsPerBatch);
            me.socket->sendTextMessage(batch);
            me.unacked.emplace_back(me.opsSeq, now);
            ++measured.sentOps;
            measured.sentOpsBytes += batch.toUtf8().size();
        });
        QNetworkRequest request(specs.at(i).url);
        if (!authorization.isEmpty())
            request.setRawHeader("Authorization", authorization);
        c.socket->open(request);
    }
}

void LoadGroup::settle(Client& c, bool ok) {
    // A socket can report an error after it connected. Only its first outcome counts, so opened +
    // failed reaches the number of clients once and connected() is emitted once.
    if (c.settled)
        return;
    c.settled = true;
    if (ok) {
        ++opened;
        ++stillOpen;
    } else {
        ++failed;
    }
    if (opened + failed == clients.size())
        emit connected(opened, failed);
}

void LoadGroup::startLoad() {
    QRandomGenerator* rng = QRandomGenerator::global();
    for (Client& c : clients) {
        if (c.socket->state() != QAbstractSocket::ConnectedState)
            continue;
        // Random phases, so the clients do not all send in the same millisecond.
        QTimer* cursor = c.cursorTimer;
        QTimer* ops = c.opsTimer;
        const int cursorMs = model.cursorIntervalMs, opsMs = model.opsIntervalMs;
        // The random delay comes on top of the first interval: with 50 ms and a draw of 20, sends
        // fall at about 70, 120 and 170 ms.
        QTimer::singleShot(int(rng->bounded(cursorMs)), cursor,
                           [cursor, cursorMs] { cursor->start(cursorMs); });
        QTimer::singleShot(int(rng->bounded(opsMs)), ops, [ops, opsMs] { ops->start(opsMs); });
    }
}

// Sockets stay open, so messages under way are still measured. The timeout handlers are connected
// only in connectAll(), so calling startLoad() again would send nothing.
void LoadGroup::stopLoad() {
    for (Client& c : clients) {
        // Disconnected, so a phase start still pending afterwards sends nothing.
        c.cursorTimer->disconnect(this);
        c.opsTimer->disconnect(this);
        c.cursorTimer->stop();
        c.opsTimer->stop();
    }
}

void LoadGroup::closeAll() {
    // With no open socket there is no disconnect to wait for, so closed() is emitted directly;
    // otherwise the last disconnect emits it.
    if (stillOpen == 0) {
        emit closed();
        return;
    }
    for (Client& c : clients)
        c.socket->close();
}

void LoadGroup::onText(Client& c, const QString& text) {
    // Read before parsing, so the time spent decoding the message is not counted as latency.
    const qint64 now = monotonicUs();
    ++measured.received;
    const ReadProbe r = format.read(text);
    if (r.ok && r.kind == ProbeKind::Ack) {
        // Acknowledgements come in the order of the batches.
        while (!c.unacked.empty() && c.unacked.front().first < r.seq)
            c.unacked.pop_front();
        // With 4, 5 and 6 waiting, an acknowledgement of 5 drops 4 unmeasured, records 5 and
        // leaves 6. A repeated 5 then matches nothing and is ignored.
        if (!c.unacked.empty() && c.unacked.front().first == r.seq) {
            measured.ackLatency.add(now - c.unacked.front().second);
            ++measured.acks;
            c.unacked.pop_front();
        }
        return;
    }
    // A client's own message coming back is not fan-out to others, so it counts as received but
    // gives no latency sample.
    if (!r.ok || r.probe.sender == c.index)
        return;
    ++measured.receivedProbes;
    measured.latency.add(now - r.probe.sentUs);
}
