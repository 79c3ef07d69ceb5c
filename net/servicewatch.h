#pragma once

#include <QObject>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Watches a service that stopped answering until it answers again: it asks the service's
// "/healthz" (a request that costs the service next to nothing) at growing intervals, capped at
// longestDelayMs(), and says so once the service is healthy. Every request is asynchronous: no
// local event loop, and nothing is emitted from inside a call into this class.
class ServiceWatch : public QObject {
    Q_OBJECT
public:
    static constexpr int kFirstDelayMs = 250;
    // Caps for longestDelayMs(): while somebody waits for the service (a board is open, changes
    // are kept unsaved), and while only the board list does.
    static constexpr int kLongestWhileWaitingMs = 1500;
    static constexpr int kLongestIdleMs = 15000;

    explicit ServiceWatch(QObject* parent = nullptr);

    // Starts watching unless it already is; the first probe goes out after `firstDelayMs`.
    void start(int firstDelayMs = kFirstDelayMs);
    // A probe at once, when watching (the window came back to the front); the network coming back,
    // where the platform reports it, does the same.
    void probeNow();
    void stop();
    bool isWatching() const { return watching; }

    // The longest wait between probes; a lower cap answers sooner, a higher one asks less often.
    int longestDelayMs() const { return longestMs; }
    void setLongestDelayMs(int ms);

    // The status of the last answer to a probe; 0 when none came (the service is not listening).
    int lastStatus() const { return status; }

signals:
    // The service answered its health check with 200; watching has stopped.
    void answering();
    // A probe went unanswered or the service said it is not healthy; watching goes on.
    void stillDown(int status);

private:
    void probe();
    void onProbeFinished(QNetworkReply* reply);
    void scheduleNext();

    QNetworkAccessManager* manager = nullptr;
    QTimer* timer = nullptr;
    QNetworkReply* inFlight = nullptr;
    bool watching = false;
    int delayMs = 0;
    int longestMs = kLongestIdleMs;
    int status = 0;
};
