#pragma once

#include "bench/relay_load/measurement.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>
#include <QVector>

#include <deque>
#include <utility>

class MessageFormat;
class QTimer;
class QWebSocket;

// The offered load, independent of any server's message format.
struct LoadModel {
    int boards = 10;
    int clientsPerBoard = 5;
    int cursorIntervalMs = 55;
    int opsIntervalMs = 1000;
    int durationS = 10;
    // Elements each ops batch creates besides changing its sender's own, so the boards grow.
    int newElementsPerBatch = 0;
};

struct ClientSpec {
    int index = 0;
    QUrl url;
};

// A set of simulated participants driven by one thread's event loop. Every client sends a cursor
// message every cursorIntervalMs and an ops batch every opsIntervalMs, starting at a random phase,
// and records the fan-out latency of every probe it receives from the others and the time until
// each of its own batches is acknowledged.
class LoadGroup : public QObject {
    Q_OBJECT
public:
    LoadGroup(const QVector<ClientSpec>& specs, const QByteArray& authorization, const MessageFormat& format,
              const LoadModel& model);
    // Read after closed() has been emitted.
    const Measurement& result() const { return measured; }

public slots:
    void connectAll();
    void startLoad();
    void stopLoad();
    void closeAll();

signals:
    void connected(int opened, int failed);
    void closed();

private:
    struct Client {
        int index = 0;
        QWebSocket* socket = nullptr;
        QTimer* cursorTimer = nullptr;
        QTimer* opsTimer = nullptr;
        qint64 opsSeq = 0;
        // Batches sent and not acknowledged yet: (seq, sent at, µs).
        std::deque<std::pair<qint64, qint64>> unacked;
        bool settled = false;
    };

    void settle(Client& c, bool ok);
    void onText(Client& c, const QString& text);

    QVector<ClientSpec> specs;
    QByteArray authorization;
    const MessageFormat& format;
    LoadModel model;
    QVector<Client> clients;
    int opened = 0;
    int failed = 0;
    int stillOpen = 0;
    Measurement measured;
};
