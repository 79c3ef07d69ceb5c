#include "bench/relay_load/costs.h"
#include "bench/relay_load/eventwait.h"

#include "bench/relay_load/messageformat.h"
#include "bench/relay_load/service.h"

#include <QElapsedTimer>
#include <QEventLoop>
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
    for (int b = 0; b < (sockets + 99) / 100; ++b) {
        const QString id = createBoard(base, token, QStringLiteral("Idle %1").arg(b + 1), error);
        if (id.isEmpty())
            return false;
        urls.append(liveUrl(base, id));
    }
    pause(500);
    const qint64 before = procStatusKb(pid, "VmRSS");
    std::vector<std::unique_ptr<QWebSocket>> open;
    int connected = 0, failed = 0;
    for (int i = 0; i < sockets; ++i) {
        open.push_back(openSocket(urls.at(i / 100), token));
        QObject::connect(open.back().get(), &QWebSocket::connected, [&connected] { ++connected; });
        QObject::connect(open.back().get(), &QWebSocket::disconnected, [&failed] { ++failed; });
    }
    waitFor([&] { return connected + failed >= sockets; }, 180000);
    pause(2000);
    const qint64 after = procStatusKb(pid, "VmRSS");
    out->idleConnections = connected;
    if (connected > 0 && before > 0 && after > 0)
        out->idleBytesPerConnection = double(after - before) * 1024.0 / connected;
    for (auto& ws : open)
        ws->close();
    waitFor([&] { return failed >= connected; }, 30000);
    return true;
}

bool joinCost(const QUrl& base, const QByteArray& token, int joiners, ParticipantCosts* out, QString* error) {
    const QString id = createBoard(base, token, QStringLiteral("Joins"), error);
    if (id.isEmpty())
        return false;
    const QUrl url = liveUrl(base, id);
    std::vector<std::unique_ptr<QWebSocket>> open;
    for (int i = 0; i < joiners; ++i) {
        QElapsedTimer timer;
        timer.start();
        open.push_back(openSocket(url, token));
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

// Signs in at a steady rate from its own thread, counting answers.
class SignInBurst : public QObject {
public:
    SignInBurst(const QUrl& url, const QByteArray& body, int perSecond) : target(url), payload(body) {
        tick.setInterval(1000 / perSecond);
        tick.setTimerType(Qt::PreciseTimer);
        connect(&tick, &QTimer::timeout, this, [this] {
            QNetworkRequest request(target);
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            QNetworkReply* reply = nam.post(request, payload);
            ++sent;
            connect(reply, &QNetworkReply::finished, this, [this, reply] {
                answered += reply->error() == QNetworkReply::NoError;
                reply->deleteLater();
            });
        });
    }
    void start() { tick.start(); }
    void stop() { tick.stop(); }
    QAtomicInt sent = 0;
    QAtomicInt answered = 0;

private:
    QUrl target;
    QByteArray payload;
    QNetworkAccessManager nam{this};
    QTimer tick{this};
};

// One relay load run on its own thread; returns the fan-out p99 in microseconds.
qint64 relayP99(const QUrl& base, const QByteArray& token, const LoadModel& model, SignInBurst* burst,
                QString* error) {
    QVector<ClientSpec> specs;
    for (int b = 0; b < model.boards; ++b) {
        const QString id = createBoard(base, token, QStringLiteral("Burst %1").arg(b + 1), error);
        if (id.isEmpty())
            return -1;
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
    pause(1000);
    QMetaObject::invokeMethod(group, "closeAll", Qt::QueuedConnection);
    waitFor([&] { return closed; }, 10000);
    thread.quit();
    thread.wait();
    const qint64 p99 = group->result().latency.percentile(0.99);
    delete group;
    return p99;
}

} // namespace

bool measureCosts(const QUrl& base, const QByteArray& token, qint64 pid, const QString& email,
                  const QString& password, const CostPlan& plan, ParticipantCosts* out, QString* error) {
    if (!idleCost(base, token, pid, plan.idleSockets, out, error) ||
        !joinCost(base, token, plan.joiners, out, error))
        return false;
    out->p99QuietUs = relayP99(base, token, plan.load, nullptr, error);
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}})
            .toJson(QJsonDocument::Compact);
    QThread burstThread;
    auto* burst =
        new SignInBurst(apiUrl(base, QStringLiteral("/api/auth/native-login")), body, plan.signInsPerSecond);
    burst->moveToThread(&burstThread);
    burstThread.start();
    out->p99BurstUs = relayP99(base, token, plan.load, burst, error);
    // Sign-ins the service has not answered by the end of the run are not counted as answered.
    QMetaObject::invokeMethod(
        burst,
        [burst, out] {
            out->signInsSent = burst->sent;
            out->signInsAnswered = burst->answered;
            delete burst;
        },
        Qt::BlockingQueuedConnection);
    burstThread.quit();
    burstThread.wait();
    return out->p99QuietUs >= 0 && out->p99BurstUs >= 0;
}
