#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>

// A loopback TCP relay in front of a service: what the client sends passes at once, what the
// service answers is held back for a fixed delay. Requests through it wait long enough for a test
// to act while the client waits for a reply.
class DelayRelay : public QObject {
    Q_OBJECT
public:
    DelayRelay(quint16 targetPort, int replyDelayMs, QObject* parent = nullptr);

    bool listen();
    QString baseUrl() const;

private:
    void onNewConnection();

    QTcpServer server;
    quint16 target;
    int delayMs;
};
