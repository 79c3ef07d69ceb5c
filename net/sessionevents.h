#pragma once

#include <QObject>
#include <QString>

// Process-wide notices about the sign-in state, for the window to react to.
class SessionEvents : public QObject {
    Q_OBJECT
public:
    static SessionEvents* instance();

    // The service refused `token` (HTTP 401 on a request that carried it). Emits tokenRefused()
    // once, from the event loop after the failed call has returned, and only while `token` is still
    // Session::token, both now and when the notice is delivered. Further refusals of the same token
    // stay quiet, so requests in flight do not open the sign-in dialog several times; a new token
    // (signing in again) re-arms the notice. Other clients of the service (the live connection)
    // report their refusals here too.
    void reportRefused(const QString& token);

    // A request found no service answering (`status` 0) or one that cannot serve now (502, 503,
    // 504). Emits serviceTrouble() from the event loop, after the failed call has returned.
    void reportServiceTrouble(int status);

signals:
    // The current token is no longer accepted: the user has to sign in again.
    void tokenRefused();
    void serviceTrouble(int status);

private:
    SessionEvents() = default;
    QString reported;
};
