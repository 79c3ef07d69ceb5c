#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>

// Runs the event loop until `done` holds or `timeoutMs` passes; false on timeout.
template <typename Pred> bool waitFor(Pred done, int timeoutMs) {
    QEventLoop loop;
    QTimer poll;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    if (!done())
        loop.exec();
    return done();
}

// Runs the event loop for `ms` milliseconds.
inline void pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
