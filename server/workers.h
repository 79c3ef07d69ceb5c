#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>

#include <utility>

// Runs work that takes milliseconds (password hashing, rendering a page) on a thread pool and
// hands its result back on the thread of `context`, so the thread that relays live messages
// never waits for it. The pool must be drained before `context` and everything the continuations
// use are destroyed.
class Offload {
public:
    Offload(QObject* context, QThreadPool& pool) : m_context(context), m_pool(&pool) {}

    // `then(work())`: `work` on the pool, `then` on the context's thread.
    template <typename Work, typename Then> void run(Work work, Then then) const {
        QObject* context = m_context;
        m_pool->start([context, work = std::move(work), then = std::move(then)]() mutable {
            auto result = work();
            QMetaObject::invokeMethod(
                context,
                [then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); },
                Qt::QueuedConnection);
        });
    }

private:
    QObject* m_context;
    QThreadPool* m_pool;
};
