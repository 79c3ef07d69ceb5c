#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

// Everything the operator can set. Read from an INI file, then the environment (QUILLORY_*),
// then command-line flags, each overriding the one before.
struct ServerConfig {
    QString listenAddress = QStringLiteral("127.0.0.1");
    quint16 port = 8787;
    QString dataDir;
    // Empty: SQLite file in the data folder. "postgresql://user:pass@host:port/db": PostgreSQL.
    QString databaseUrl;
    QString publicBaseUrl;
    // The account page clients open; empty: the service's own "/account" page.
    QString accountPortalUrl;
    QString latestClientVersion = QStringLiteral("0.11.0");
    QString downloadPath = QStringLiteral("/downloads/quillory-latest");

    qint64 maxBodyBytes = 16 * 1024 * 1024;
    qint64 maxMessageBytes = 4 * 1024 * 1024;
    // Sign-in attempts allowed per window, per account and per client address.
    int loginAttemptsPerAccount = 10;
    int loginAttemptsPerAddress = 30;
    int loginWindowSeconds = 300;
    // Sign-ins that may wait for a free sign-in thread; more are answered 503 at once.
    int signInQueue = 64;
    qint64 tokenLifetimeSeconds = 30LL * 24 * 3600;
    // A version is taken on the first save after this many seconds without one.
    int versionQuietSeconds = 300;
    int versionRetention = 50;
    // Reverse proxies (comma-separated addresses) whose X-Forwarded-For names the real client,
    // for the per-address sign-in limit and the logs. Empty: the peer address is the client.
    QString trustedProxies;
    // An HTTP connection with no traffic for this long is closed (live sockets are not).
    int httpIdleSeconds = 120;
    // Live connections one account may hold at once; the next upgrade is refused.
    int liveSocketsPerAccount = 50;
    // How often live connections are checked against their sign-in, so that a token revoked or
    // an account changed by another process (the command line, another node) ends its sockets.
    int sessionCheckSeconds = 10;
    // Largest public page, in bytes; a board that would render larger shows a short notice.
    qint64 publicPageBytes = 8 * 1024 * 1024;
    // A live board nobody has open leaves memory this long after its last write.
    int liveReleaseSeconds = 10;
    // Memory the record of a board's recent revisions (for saves with If-Match) may take; past it
    // the oldest revisions are forgotten.
    qint64 boardHistoryBytes = 16 * 1024 * 1024;
    // Several nodes on one PostgreSQL: "host:port" at which the other nodes reach this one (they
    // pass a board's traffic to the node that owns it). Empty: the listen address and port.
    QString nodeAddress;
    // How long a node that stopped answering keeps the boards it owns before another node may
    // take them over.
    int leaseTimeoutSeconds = 5;
};

// The client's address: the peer, or, when the peer is a trusted proxy, the last address of its
// X-Forwarded-For header (the one that proxy itself added).
QString clientAddress(const QHostAddress& peer, const QByteArray& forwardedFor,
                      const QString& trustedProxies);

// Applies the INI file `path` (keys as in the sample unit) onto `cfg`. False with `error` set
// when the file cannot be read or holds a value of the wrong kind.
bool applyIniFile(ServerConfig& cfg, const QString& path, QString* error);
// Applies QUILLORY_* variables of the process environment.
bool applyEnvironment(ServerConfig& cfg, QString* error);
// Applies "--name value" flags; unknown flags are errors. `args` excludes the program and verb.
bool applyFlags(ServerConfig& cfg, const QStringList& args, QString* error);
// Reads --config from args (if any) and applies the three sources in order.
bool loadConfig(ServerConfig& cfg, const QStringList& args, QString* error);
