#pragma once

#include "server/workers.h"

#include <QThreadPool>

#include <memory>
#include <utility>

class Accounts;
class Boards;
class QObject;
struct ServerConfig;

// Reads the relay thread must not wait for, on a storage thread with a database connection of
// its own: the token and board of a live upgrade, the periodic session recheck, read-only
// routes. Reads run in the order they were handed in.
class StorageReads {
public:
    // The storage thread's view of the database, opened there on first use; used from that
    // thread only.
    class Desk;

    // Results come back on the thread of `context`, which must outlive this object.
    StorageReads(const ServerConfig& cfg, QObject* context);
    ~StorageReads();
    StorageReads(const StorageReads&) = delete;
    StorageReads& operator=(const StorageReads&) = delete;

    // `then(work(accounts, boards))`: `work` on the storage thread, `then` on the context's
    // thread. Both pointers are null when the storage thread has no connection (it could not
    // open one, or it was closed).
    template <typename Work, typename Then> void run(Work work, Then then) {
        m_offload.run([desk = m_desk,
                       work = std::move(work)]() mutable { return work(accounts(*desk), boards(*desk)); },
                      std::move(then));
    }

    // Closes the connection on the storage thread and waits for it; later reads get no
    // connection.
    void close();

private:
    static Accounts* accounts(Desk& desk);
    static Boards* boards(Desk& desk);

    std::shared_ptr<Desk> m_desk;
    QThreadPool m_pool;
    Offload m_offload;
    bool m_closed = false;
};
