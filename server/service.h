#pragma once

#include "server/api.h"
#include "server/boards.h"
#include "server/config.h"
#include "server/database.h"
#include "server/databaseworker.h"
#include "server/metrics.h"
#include "server/signins.h"
#include "server/tcplistener.h"
#include "sync/boardhistory.h"

#include <QAbstractHttpServer>
#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <memory>

class BoardLeases;
class JournalWriter;
class LiveHub;
class QNetworkAccessManager;

// The REST routes; WebSocket upgrades are taken before they reach it (Service::upgrade).
class HttpFront : public QAbstractHttpServer {
    Q_OBJECT
public:
    HttpFront(Api& api, QObject* parent = nullptr);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    // The reply for the request in place `slot` of the connection, closing it after when `close`.
    void send(QTcpSocket* socket, int slot, const HttpReply& reply, bool close);
    Api& m_api;
};

// The running service: storage, accounts, boards, the live hub and the HTTP front.
class Service : public QObject {
    Q_OBJECT
public:
    explicit Service(const ServerConfig& cfg, QObject* parent = nullptr);
    ~Service() override;

    bool start(QString* error);
    quint16 port() const;
    // Writes every live board, closes every socket and stops listening.
    void stop();

private:
    // A WebSocket upgrade, taken from the HTTP server: checked, then answered with "101" and
    // joined to the live hub, or refused with an HTTP status.
    void upgrade(HttpConnection* connection, const RequestFraming::Head& head, int slot);
    // Answers the upgrade with "101" and joins the participant to the live hub.
    void accept(HttpConnection* connection, int slot, const QByteArray& accepted,
                const LiveParticipant& participant);
    // Several nodes on one PostgreSQL: boards are owned through leases, and what reaches a node
    // that does not own its board is passed to the owner.
    void startOwnership();
    // Drops expired sign-ins and stale sign-in limits, every ten minutes.
    void housekeeping();

    ServerConfig m_cfg;
    Metrics m_metrics;
    Database m_db;
    std::unique_ptr<Boards> m_boards;
    BoardHistories m_histories;
    std::unique_ptr<Api> m_api;
    JournalWriter* m_journal = nullptr;
    LiveHub* m_hub = nullptr;
    HttpFront* m_front = nullptr;
    LowDelayTcpServer* m_listener = nullptr;
    QTimer m_housekeeping;
    QThreadPool m_workers;
    std::unique_ptr<SignIns> m_signIns;
    std::unique_ptr<DatabaseWorker> m_reads;
    // Several nodes on one PostgreSQL: which boards this node owns, and the way to their owners.
    BoardLeases* m_leases = nullptr;
    QNetworkAccessManager* m_network = nullptr;
};
