#pragma once

#include "wire/wsframe.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>

class QSocketNotifier;
class QTcpSocket;

// The service's end of one live WebSocket connection, on a socket whose "101" has been sent. It
// reads the client's frames by the rules a server must hold a client to (WsReader, server role):
// a frame that breaks them closes the connection with 1002, text that is not UTF-8 with 1007, a
// message over `maxMessageBytes` with 1009. Pings are answered; a close frame is answered with the
// same status and the connection closed.
//
// It works on the bare descriptor, with a notifier for reading and one for writing while a
// backlog waits: a QTcpSocket keeps a 16 KiB read buffer and a 32 KiB write buffer for good once
// it has used them, which would be most of what an idle participant costs. What the kernel does
// not take at once waits here, counted by bytesToWrite().
class LiveSocket : public QObject {
    Q_OBJECT
public:
    // The live end of a socket that has just been given "101": the connection moves to its own
    // descriptor and `upgraded` is deleted. `received`: bytes that arrived behind the upgrade
    // request. Null when the connection could not be moved (it is dropped then).
    static LiveSocket* take(QTcpSocket* upgraded, qint64 maxMessageBytes, const QByteArray& received);
    ~LiveSocket() override;

    // The frame that carries `text`, to send to many connections at the cost of one encoding.
    static QByteArray textFrame(const QString& text);

    // Connected, and no close sent or received.
    bool isOpen() const { return m_descriptor >= 0 && !m_closing; }
    void sendText(const QString& text);
    // A frame made by textFrame().
    void sendFrame(const QByteArray& frame);
    // Sends a close frame with `status` and `reason`; once everything written before it has gone
    // out, ends the sending side and waits briefly for the client to end its own.
    void close(quint16 status, const QString& reason = QString());
    // Drops the connection at once, with whatever is still unsent.
    void abort() { drop(); }
    qint64 bytesToWrite() const { return m_backlogBytes; }
    // Stops reading, leaving what the client sends in the kernel, until release().
    void hold();
    void release();

signals:
    void textReceived(const QString& text);
    // Once, when the connection is gone; the receiver queues it if it may be writing to this one.
    void disconnected();

private:
    LiveSocket(int descriptor, qint64 maxMessageBytes, const QByteArray& received);
    void onReadable();
    void onWritable();
    // Acts on every complete frame read so far.
    void handleFrames();
    // Sends now what the kernel takes, and keeps the rest in the backlog.
    void write(const QByteArray& bytes);
    // Closing and everything sent: ends the sending side, then waits for the client's end.
    void finishClose();
    void drop();

    int m_descriptor;
    QSocketNotifier* m_readable;
    QSocketNotifier* m_writable = nullptr;
    WsReader m_reader;
    std::deque<QByteArray> m_backlog;
    qsizetype m_sentOfFront = 0;
    qint64 m_backlogBytes = 0;
    bool m_closing = false;
    bool m_handling = false;
    bool m_held = false;
};
