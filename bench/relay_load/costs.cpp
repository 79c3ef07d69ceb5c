/*
 * Measures what connections, joins and competing HTTP requests cost a running service.
 * measureCosts() first takes the memory per idle connection and the join times, closing those
 * sockets before it goes on. It then runs the same relay load three times: alone, during sign-ins
 * and during board saves. In each run a LoadGroup works on its own thread, and a RequestBurst, if
 * there is one, on another, while the calling thread steers both through queued calls and waits in
 * nested event loops. Timers and sockets may only be touched on the thread that owns them, which
 * dictates most of the order here.
 */
#include "bench/relay_load/costs.h"
#include "bench/relay_load/eventwait.h"

#include "bench/relay_load/messageformat.h"
#include "bench/relay_load/service.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <memory>

namespace {

std::unique_ptr<QWebSocket> openSocket(const QUrl& url, const QByteArray& token) {
    auto ws = std::make_unique<QWebSocket>();
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + token);
    ws->open(request);
    return ws;
}

bool idleCost(const QUrl& base, const QByteArray& token, qint64 pid, int sockets, ParticipantCosts* out,
              QString* error) {
    // A hundred per board: the measure is the connection, not one crowded board.
    QVector<QUrl> urls;
    // Rounds up so that a partly filled board is created too: 2000 sockets need 20 boards, 250
    // need 3. Socket i then goes to board i / 100.
    for (int b = 0; b < (sockets + 99) / 100; ++b) {
        const QString id = createBoard(base, token, QStringLiteral("Idle %1").arg(b + 1), error);
        if (id.isEmpty())
            return false;
        urls.append(liveUrl(base, id));
    }
    pause(500);
    // Taken after the boards exist, so that creating them is not charged to the connections.
    const qint64 before = procStatusKb(pid, "VmRSS");
    std::vector<std::unique_ptr<QWebSocket>> open;
    int connected = 0, failed = 0;
    for (int i = 0; i < sockets; ++i) {
        open.push_back(openSocket(urls.at(i / 100), token));
        QObject::connect(open.back().get(), &QWebSocket::connected, [&connected] { ++connected; });
        QObject::connect(open.back().get(), &QWebSocket::disconnected, [&failed] { ++failed; });
    }
    // Not every socket has to connect. The result is ignored, and the cost is worked out over
    // those that did.
    waitFor([&] { return connected + failed >= sockets; }, 180000);
    pause(2000);
    const qint64 after = procStatusKb(pid, "VmRSS");
    out->idleConnections = connected;
    // The readings are in KB: growth of 40000 KB over 2000 connections is 20480 bytes each. If a
    // reading is not positive or nothing connected, the field keeps its earlier value.
    if (connected > 0 && before > 0 && after > 0)
        out->idleBytesPerConnection = double(after - before) * 1024.0 / connected;
    for (auto& ws : open)
        ws->close();
    // From here on failed counts the closing sockets as well, since the same disconnected handler
    // serves both cases.
    waitFor([&] { return failed >= connected; }, 30000);
    return true;
}

// Earlier joiners stay connected, so joiner i enters a board that already has i participants and
// the samples show how joining changes as the board fills.
bool joinCost(const QUrl& base, const QByteArray& token, int joiners, ParticipantCosts* out, QString* error) {
    const QString id = createBoard(base, token, QStringLiteral("Joins"), error);
    if (id.isEmpty())
        return false;
    const QUrl url = liveUrl(base, id);
    std::vector<std::unique_ptr<QWebSocket>> open;
    for (int i = 0; i < joiners; ++i) {
        QElapsedTimer timer;
        // Started before the socket opens, so the sample includes the connection handshake.
        timer.start();
        open.push_back(openSocket(url, token));
        // Lives for one iteration only while the handler holds a reference to it, which is another
        // reason the socket's signals are disconnected before the next joiner.
        bool present = false;
        QObject::connect(open.back().get(), &QWebSocket::textMessageReceived,
                         [&present](const QString& text) {
                             present = present || text.contains(QLatin1String("\"presence\""));
                         });
        if (!waitFor([&present] { return present; }, 60000)) {
            *error = QStringLiteral("participant %1 got no presence within 60 s").arg(i + 1);
            return false;
        }
        // Later messages to this socket are the others' business.
        open.back()->disconnect();
        out->joinMs.append(double(timer.nsecsElapsed()) / 1e6);
    }
    for (auto& ws : open)
        ws->close();
    pause(1000);
    return true;
}

// Sends one request at a steady rate from its own thread, counting successful answers.
class RequestBurst : public QObject {
public:
    RequestBurst(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
                 int perSecond)
        : target(request), method(verb), payload(body) {
        // Whole milliseconds between requests: 50 per second gives 20 ms, 30 per second gives 33
        // ms. perSecond must not be zero.
        tick.setInterval(1000 / perSecond);
        tick.setTimerType(Qt::PreciseTimer);
        // Requests go out on the tick whether or not earlier ones were answered, so a slow service
        // does not lower the offered rate.
        connect(&tick, &QTimer::timeout, this, [this] {
            QNetworkReply* reply = nam.sendCustomRequest(target, method, payload);
            ++sent;
            connect(reply, &QNetworkReply::finished, this, [this, reply] {
                answered += reply->error() == QNetworkReply::NoError;
                reply->deleteLater();
            });
        });
    }
    // Like stop(), to be called on the thread this object lives on, because a QTimer cannot be
    // started or stopped from another one.
    void start() { tick.start(); }
    void stop() { tick.stop(); }
    QAtomicInt sent = 0;
    QAtomicInt answered = 0;

private:
    QNetworkRequest target;
    QByteArray method;
    QByteArray payload;
    // The manager and the timer are children of this object so that moveToThread() takes them
    // along.
    QNetworkAccessManager nam{this};
    QTimer tick{this};
};

// One relay load run on its own thread; returns the fan-out p99 in microseconds.
qint64 relayP99(const QUrl& base, const QByteArray& token, const LoadModel& model, RequestBurst* burst,
                QString* error) {
    QVector<ClientSpec> specs;
    for (int b = 0; b < model.boards; ++b) {
        const QString id = createBoard(base, token, QStringLiteral("Burst %1").arg(b + 1), error);
        if (id.isEmpty())
            return -1;
        // Indices are unique across boards, not just within one: with 10 clients per board, client
        // 3 of board 2 is 23. LoadGroup uses the index to recognise a client's own messages.
        for (int c = 0; c < model.clientsPerBoard; ++c)
            specs.append(ClientSpec{b * model.clientsPerBoard + c, liveUrl(base, id)});
    }
    const QuilloryFormat format;
    auto* group = new LoadGroup(specs, "Bearer " + token, format, model);
    QThread thread;
    group->moveToThread(&thread);
    bool connected = false, closed = false;
    QObject::connect(
        group, &LoadGroup::connected, group, [&connected](int, int) { connected = true; },
        Qt::DirectConnection);
    QObject::connect(
        group, &LoadGroup::closed, group, [&closed] { closed = true; }, Qt::DirectConnection);
    thread.start();
    // Queued, so that the sockets and timers made in connectAll() belong to the group's thread.
    QMetaObject::invokeMethod(group, "connectAll", Qt::QueuedConnection);
    waitFor([&] { return connected; }, 60000);
    pause(300);
    if (burst)
        QMetaObject::invokeMethod(
            burst, [burst] { burst->start(); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(group, "startLoad", Qt::QueuedConnection);
    pause(model.durationS * 1000);
    QMetaObject::invokeMethod(group, "stopLoad", Qt::QueuedConnection);
    if (burst)
        QMetaObject::invokeMethod(
            burst, [burst] { burst->stop(); }, Qt::QueuedConnection);
    // Leaves a second for messages still under way to arrive and be counted before the sockets
    // close.
    pause(1000);
    QMetaObject::invokeMethod(group, "closeAll", Qt::QueuedConnection);
    waitFor([&] { return closed; }, 10000);
    thread.quit();
    // Once the thread has finished nothing else touches the group, so its result can be read and
    // the group deleted from here.
    thread.wait();
    const qint64 p99 = group->result().latency.percentile(0.99);
    delete group;
    return p99;
}

// The relay load's p99 while `burst` runs on a thread of its own; the counts of the burst go to
// `sent` and `answered`.
qint64 relayP99During(const QUrl& base, const QByteArray& token, const LoadModel& model, RequestBurst* burst,
                      int* sent, int* answered, QString* error) {
    // Takes ownership of burst, which is deleted below even when the relay run returns -1.
    QThread burstThread;
    burst->moveToThread(&burstThread);
    burstThread.start();
    const qint64 p99 = relayP99(base, token, model, burst, error);
    // Requests the service has not answered by the end of the run are not counted as answered.
    QMetaObject::invokeMethod(
        burst,
        [burst, sent, answered] {
            *sent = burst->sent;
            *answered = burst->answered;
            // Deleted on its own thread, where its timer and network manager live. The call
            // blocks, so both counts are written before this function returns.
            delete burst;
        },
        Qt::BlockingQueuedConnection);
    // Must come after the blocking call, which needs the burst thread's event loop still running
    // to be carried out.
    burstThread.quit();
    burstThread.wait();
    return p99;
}

} // namespace

bool measureCosts(const QUrl& base, const QByteArray& token, qint64 pid, const QString& email,
                  const QString& password, const CostPlan& plan, ParticipantCosts* out, QString* error) {
    if (!idleCost(base, token, pid, plan.idleSockets, out, error) ||
        !joinCost(base, token, plan.joiners, out, error))
        return false;
    // A failed run leaves -1 here and the later runs still take place; the return value at the end
    // accounts for all three.
    out->p99QuietUs = relayP99(base, token, plan.load, nullptr, error);

    QNetworkRequest signIn(apiUrl(base, QStringLiteral("/api/auth/native-login")));
    signIn.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray credentials =
        QJsonDocument(QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}})
            .toJson(QJsonDocument::Compact);
    out->p99BurstUs = relayP99During(base, token, plan.load,
                                     new RequestBurst(signIn, "POST", credentials, plan.signInsPerSecond),
                                     &out->signInsSent, &out->signInsAnswered, error);

    const QString saved = createBoard(base, token, QStringLiteral("Saved"), error);
    if (saved.isEmpty())
        return false;
    // The body is built once and sent unchanged with each save. Element 3, for example, is "e3" at
    // x 30, y 21.
    QJsonArray elements;
    for (int i = 0; i < plan.saveElements; ++i) {
        elements.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("e%1").arg(i)},
                                    {QStringLiteral("type"), QStringLiteral("sticky")},
                                    {QStringLiteral("x"), i * 10},
                                    {QStringLiteral("y"), i * 7},
                                    {QStringLiteral("text"), QStringLiteral("Note %1").arg(i)}});
    }
    QNetworkRequest save(apiUrl(base, QStringLiteral("/api/boards/") + saved));
    save.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    save.setRawHeader("Authorization", "Bearer " + token);
    const QByteArray board = QJsonDocument(QJsonObject{{QStringLiteral("title"), QStringLiteral("Saved")},
                                                       {QStringLiteral("elements"), elements}})
                                 .toJson(QJsonDocument::Compact);
    out->p99SavesUs =
        relayP99During(base, token, plan.load, new RequestBurst(save, "PUT", board, plan.savesPerSecond),
                       &out->savesSent, &out->savesAnswered, error);
    return out->p99QuietUs >= 0 && out->p99BurstUs >= 0 && out->p99SavesUs >= 0;
}
