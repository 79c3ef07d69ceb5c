#include "net/sessionevents.h"

#include "net/session.h"

SessionEvents* SessionEvents::instance() {
    static SessionEvents events;
    return &events;
}

void SessionEvents::reportRefused(const QString& token) {
    // A reply for a token that has since been replaced says nothing about the current one.
    if (token.isEmpty() || token != Session::token || token == reported)
        return;
    reported = token;
    // Queued, so the caller sees its failed result first and the window reacts from its event loop;
    // by then the user may have signed out or in again, which makes the notice moot.
    auto deliver = [this, token] {
        if (Session::token == token)
            emit tokenRefused();
    };
    QMetaObject::invokeMethod(this, deliver, Qt::QueuedConnection);
}

void SessionEvents::reportServiceTrouble(int status) {
    QMetaObject::invokeMethod(
        this, [this, status] { emit serviceTrouble(status); }, Qt::QueuedConnection);
}
