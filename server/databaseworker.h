#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>
#include <utility>

class Accounts;
class Boards;
struct ServerConfig;

// A thread with a database connection of its own, for storage work the relay's thread must not
// wait for. Jobs run one at a time in the order they were handed in; the connection is opened on
// the thread on the first job, and again on a later job when it could not be opened.
class DatabaseWorker {
public:
    // Results come back on the thread of `context`, which must outlive this object. `role` names
    // the worker in the log.
    DatabaseWorker(const ServerConfig& cfg, QObject* context, const QString& role,
                   QThread::Priority priority = QThread::InheritPriority);
    ~DatabaseWorker();
    DatabaseWorker(const DatabaseWorker&) = delete;
    DatabaseWorker& operator=(const DatabaseWorker&) = delete;

    // `then(work(accounts, boards))`: `work` on the worker's thread after every job handed in
    // before it, `then` on the context's thread. Both pointers are null when there is no
    // connection (it could not be opened, or it was closed).
    template <typename Work, typename Then> void run(Work work, Then then) {
        QObject* context = m_context;
        post([context, work = std::move(work), then = std::move(then)](Accounts* accounts,
                                                                       Boards* boards) mutable {
            auto result = work(accounts, boards);
            QMetaObject::invokeMethod(
                context,
                [then = std::move(then), result = std::move(result)]() mutable { then(std::move(result)); },
                Qt::QueuedConnection);
        });
    }

    // Waits until every job handed in so far has run, then closes the connection on the thread;
    // later jobs get no connection. The destructor closes it too.
    void close();

private:
    class Session;
    void post(std::function<void(Accounts*, Boards*)> job);

    QObject* m_context;
    QThread m_thread;
    // Lives on the thread; jobs are posted to it, so they run there in order.
    std::unique_ptr<QObject> m_inbox;
    // Touched on the thread only.
    std::shared_ptr<Session> m_session;
};
