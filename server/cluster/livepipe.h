#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;

// A live connection passed on to the node that owns its board: the upgrade request goes to that
// node as it came, with "passed=1" added to its target so that it is never passed further, and
// from then on the bytes of both directions are copied unchanged, so the owner speaks the
// WebSocket protocol with the participant itself. When either side ends, the other is ended
// after what it still has to send. When the owner cannot be reached, the participant gets 503 with
// Retry-After.
class LivePipe : public QObject {
    Q_OBJECT
public:
    // Takes `client`, whose upgrade request (`head`, the bytes that followed it in `received`) is
    // not answered yet. The pipe deletes itself when both sides have ended.
    static void start(QTcpSocket* client, const QByteArray& head, const QByteArray& received,
                      const QString& ownerNode);

    // The upgrade request as it is passed on.
    static QByteArray passedHead(const QByteArray& target, const QByteArray& authorization,
                                 const QByteArray& wsKey, const QByteArray& wsVersion,
                                 const QString& ownerNode, const QString& clientAddress);

private:
    LivePipe(QTcpSocket* client, const QByteArray& head, const QByteArray& received,
             const QString& ownerNode);
    void copy(QTcpSocket* from, QTcpSocket* to);
    void ended();

    QTcpSocket* m_client;
    QTcpSocket* m_owner;
    // What the participant sent before the owner's node answered the connection.
    QByteArray m_early;
    bool m_connected = false;
};
