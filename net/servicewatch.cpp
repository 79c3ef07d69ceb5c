#include "net/servicewatch.h"

#include "net/session.h"

#include <QNetworkAccessManager>
#include <QNetworkInformation>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace {
// A health check that takes longer than this is as good as none.
constexpr int kProbeTimeoutMs = 5000;
} // namespace

ServiceWatch::ServiceWatch(QObject* parent)
    : QObject(parent), manager(new QNetworkAccessManager(this)), timer(new QTimer(this)) {
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this] { probe(); });
    // Where the platform tells when the network comes back, that is worth a probe at once.
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
                [this](QNetworkInformation::Reachability reachability) {
                    if (reachability == QNetworkInformation::Reachability::Online)
                        probeNow();
                });
    }
}

void ServiceWatch::start(int firstDelayMs) {
    if (watching)
        return;
    watching = true;
    delayMs = qMax(firstDelayMs, 0);
    timer->start(delayMs);
}

void ServiceWatch::probeNow() {
    if (!watching || inFlight)
        return;
    timer->start(0);
}

void ServiceWatch::stop() {
    watching = false;
    timer->stop();
    if (QNetworkReply* reply = std::exchange(inFlight, nullptr)) {
        // Forgotten first: abort() reports the end synchronously.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void ServiceWatch::setLongestDelayMs(int ms) {
    longestMs = qMax(ms, kFirstDelayMs);
    // A wait already longer than the new cap is cut short.
    if (watching && timer->isActive() && timer->remainingTime() > longestMs)
        timer->start(longestMs);
}

void ServiceWatch::probe() {
    if (!watching || inFlight)
        return;
    QNetworkRequest request(QUrl(Session::apiBase() + QStringLiteral("/healthz")));
    request.setTransferTimeout(kProbeTimeoutMs);
    QNetworkReply* reply = manager->get(request);
    inFlight = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onProbeFinished(reply); });
}

void ServiceWatch::onProbeFinished(QNetworkReply* reply) {
    reply->deleteLater();
    if (reply != inFlight)
        return;
    inFlight = nullptr;
    status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 200) {
        watching = false;
        emit answering();
        return;
    }
    scheduleNext();
    emit stillDown(status);
}

void ServiceWatch::scheduleNext() {
    delayMs = qBound(kFirstDelayMs, delayMs * 2, longestMs);
    // Up to a fifth either way, so that clients waiting together do not return together.
    const int spread = delayMs / 5;
    timer->start(delayMs - spread + int(QRandomGenerator::global()->bounded(2 * spread + 1)));
}
