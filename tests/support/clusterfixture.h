#pragma once

#include "support/serverfixture.h"

#include "wire/wsframe.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

// Several quillory-server nodes on one fresh PostgreSQL database of their own (created on the
// test cluster QUILLORY_TEST_PG_URL names, dropped afterwards), with nginx or HAProxy in front
// run from the configurations shipped in server/deploy/, only ports and paths changed. The
// accounts of ServerFixture are seeded once through the command line and signed in; their
// tokens hold on every node.
//
//     ClusterFixture cluster(3);
//     QVERIFY2(cluster.start(), qPrintable(cluster.lastError()));
//     QVERIFY2(cluster.startNginx(), qPrintable(cluster.lastError()));
//     … cluster.proxyWsUrl(board), cluster.killNode(1), cluster.startNode(1) …
class ClusterFixture {
public:
    explicit ClusterFixture(int nodes);
    ~ClusterFixture();
    ClusterFixture(const ClusterFixture&) = delete;
    ClusterFixture& operator=(const ClusterFixture&) = delete;

    // Before start(): extra "serve" flags for every node.
    void setServeArgs(const QStringList& args) { m_serveArgs = args; }

    // Creates the database, seeds and signs in the accounts, starts every node.
    bool start();
    int nodeCount() const { return int(m_nodes.size()); }
    // Starts node i (again) on its port; true once it listens.
    bool startNode(int i);
    // SIGTERM and a wait; true when it exited cleanly.
    bool stopNode(int i);
    // SIGKILL, as in a crash.
    void killNode(int i);
    // SIGSTOP and SIGCONT: a node that stops answering without its connections closing.
    void pauseNode(int i);
    void resumeNode(int i);
    bool restartNode(int i);
    bool isNodeRunning(int i) const;

    quint16 nodePort(int i) const { return m_nodes.at(size_t(i))->port; }
    // "127.0.0.1:port", as the node names itself (boards.owner_node, its log lines).
    QString nodeAddress(int i) const;
    QString nodeUrl(int i) const;
    QString nodeWsUrl(int i, const QString& board) const;
    // The node whose address this is; -1 when none.
    int nodeOf(const QString& address) const;
    // Everything node i wrote to standard error, over all its runs.
    QString nodeLog(int i) const;

    // nginx or HAProxy in front of the nodes, in the foreground as a child process, from the
    // shipped configuration. False (with lastError()) when it does not start.
    bool startNginx();
    bool startHaproxy();
    void stopProxy();
    QString proxyLog() const;
    QString proxyUrl() const;
    QString proxyWsUrl(const QString& board) const;
    // The program's path, or empty when it is not installed.
    static QString nginxBinary();
    static QString haproxyBinary();

    // Runs QUILLORY_TEST_PG_CTL with "stop" or "start"; false when it fails or is not set.
    static bool databaseControl(const QString& command);

    QString databaseUrl() const { return m_databaseUrl; }
    const TestAccount& alice() const { return m_seed.alice(); }
    const TestAccount& bob() const { return m_seed.bob(); }
    QString lastError() const { return m_error; }

    // HTTP against any base URL (a node or the proxy).
    HttpResult request(const QString& baseUrl, const QByteArray& method, const QString& path,
                       const QString& token, const QByteArray& body = QByteArray()) const;
    QString createBoard(const QString& baseUrl, const QString& token, const QString& title) const;
    // The board's element ids as GET /api/boards/<id> at `baseUrl` returns them; empty on failure
    // (with *ok false).
    QSet<QString> elementIds(const QString& baseUrl, const QString& board, bool* ok) const;

    // The row of `boards`: owner_node and epoch; empty owner when not read.
    QString ownerNode(const QString& board, qint64* epoch = nullptr) const;
    // The revisions of the board's journal rows, in order.
    QList<qint64> journalRevisions(const QString& board) const;

private:
    struct Node {
        quint16 port = 0;
        std::unique_ptr<QTemporaryDir> dir;
        std::unique_ptr<QProcess> process;
        QByteArray log;
    };
    bool createDatabase();
    void dropDatabase();
    bool startProxy(const QString& program, const QStringList& args, const QString& config);
    QString proxyConfig(const QString& shipped, const QString& shippedListen, const QString& listen);

    QString m_adminUrl;
    QString m_databaseName;
    QString m_databaseUrl;
    QStringList m_serveArgs;
    std::vector<std::unique_ptr<Node>> m_nodes;
    ServerFixture m_seed;
    std::unique_ptr<QTemporaryDir> m_proxyDir;
    std::unique_ptr<QProcess> m_proxy;
    QByteArray m_proxyLog;
    // nginx writes its error log to a file; HAProxy writes it to standard error.
    QString m_proxyLogFile;
    quint16 m_proxyPort = 0;
    QString m_connection;
    QString m_error;
};

// One batch of a participant: elements only this batch writes, under this sequence number.
struct PeerBatch {
    qint64 seq = 0;
    QStringList ids;
    QJsonArray ops;
};

// A raw live participant, on the WebSocket wire format itself so that it sees every close status
// the service sends (QWebSocket reports 1012 as a protocol error). It keeps its batches until they
// are acknowledged: when its connection ends it opens a new one (to whatever URL `url` names at
// that moment: the proxy, or a fixed node) and sends its unacknowledged batches again. Records
// every acknowledgement, every close status and every connection.
class ClusterPeer : public QObject {
public:
    ClusterPeer(const QString& name, std::function<QString()> url, const QString& token);
    ~ClusterPeer() override;

    // Opens the first connection; true once the upgrade is accepted.
    bool connectNow();
    // Sends a new batch of `elements` new elements; returns its sequence number.
    qint64 sendBatch(int elements = 2);
    // Stops reconnecting and closes the connection.
    void close();

    bool isConnected() const { return m_open; }
    int unacknowledged() const { return int(m_pending.size()); }
    // Acknowledged batches and their revisions.
    const QHash<qint64, qint64>& acknowledged() const { return m_acked; }
    // The ids of every element of an acknowledged batch.
    QSet<QString> acknowledgedIds() const;
    const QList<PeerBatch>& batches() const { return m_batches; }
    // The URL of each connection made, in order.
    const QStringList& connections() const { return m_connections; }
    // The status of each close frame the service sent (1005 for one without a status, 1006 for a
    // connection that ended without one).
    const QList<int>& closeCodes() const { return m_closeCodes; }
    // When each acknowledged batch was acknowledged, and on which connection (index into
    // connections()).
    QDateTime ackTime(qint64 seq) const { return m_ackTime.value(seq); }
    int ackConnection(qint64 seq) const { return m_ackConnection.value(seq, -1); }
    // The elements of every batch the board sent this participant, by other participants.
    const QSet<QString>& relayedIds() const { return m_relayed; }

private:
    void open();
    void onReadable();
    void onEnded();
    void onText(const QString& text);
    void sendFrame(quint8 opcode, const QByteArray& payload);
    void sendBatchNow(const PeerBatch& batch);

    QString m_name;
    std::function<QString()> m_url;
    QString m_token;
    QTcpSocket m_socket;
    WsReader m_reader;
    QByteArray m_key;
    QByteArray m_head;
    QString m_target;
    bool m_open = false;
    // The status of the close frame received on the current connection; 0 while none came.
    int m_closeStatus = 0;
    bool m_closing = false;
    qint64 m_nextSeq = 1;
    QList<PeerBatch> m_batches;
    QList<qint64> m_pending;
    QHash<qint64, qint64> m_acked;
    QHash<qint64, QDateTime> m_ackTime;
    QHash<qint64, int> m_ackConnection;
    QStringList m_connections;
    QList<int> m_closeCodes;
    QSet<QString> m_relayed;
};
