#include "server/config.h"

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSettings>

#include <functional>

namespace {

// One option: its INI key, and how a text value is applied (false when it does not parse).
struct Option {
    const char* key;
    std::function<bool(ServerConfig&, const QString&)> apply;
};

std::function<bool(ServerConfig&, const QString&)> text(QString ServerConfig::*member) {
    return [member](ServerConfig& c, const QString& v) {
        c.*member = v;
        return true;
    };
}

template <typename T>
std::function<bool(ServerConfig&, const QString&)> number(T ServerConfig::*member, qint64 min, qint64 max) {
    return [member, min, max](ServerConfig& c, const QString& v) {
        bool ok = false;
        const qint64 n = v.trimmed().toLongLong(&ok);
        if (!ok || n < min || n > max)
            return false;
        c.*member = static_cast<T>(n);
        return true;
    };
}

const QVector<Option>& options() {
    static const QVector<Option> table = {
        {"listen", text(&ServerConfig::listenAddress)},
        {"port", number(&ServerConfig::port, 0, 65535)},
        {"data_dir", text(&ServerConfig::dataDir)},
        {"database_url", text(&ServerConfig::databaseUrl)},
        {"public_base_url", text(&ServerConfig::publicBaseUrl)},
        {"account_portal_url", text(&ServerConfig::accountPortalUrl)},
        {"latest_client_version", text(&ServerConfig::latestClientVersion)},
        {"download_path", text(&ServerConfig::downloadPath)},
        {"max_body_bytes", number(&ServerConfig::maxBodyBytes, 1024, 1LL << 31)},
        {"max_message_bytes", number(&ServerConfig::maxMessageBytes, 1024, 1LL << 31)},
        {"login_attempts_per_account", number(&ServerConfig::loginAttemptsPerAccount, 1, 1000000)},
        {"login_attempts_per_address", number(&ServerConfig::loginAttemptsPerAddress, 1, 1000000)},
        {"login_window_seconds", number(&ServerConfig::loginWindowSeconds, 1, 86400)},
        {"sign_in_queue", number(&ServerConfig::signInQueue, 0, 1000000)},
        {"token_lifetime_seconds", number(&ServerConfig::tokenLifetimeSeconds, 1, 10LL * 365 * 86400)},
        {"version_quiet_seconds", number(&ServerConfig::versionQuietSeconds, 0, 365 * 86400)},
        {"version_retention", number(&ServerConfig::versionRetention, 1, 100000)},
        {"trusted_proxies", text(&ServerConfig::trustedProxies)},
        {"http_idle_seconds", number(&ServerConfig::httpIdleSeconds, 1, 86400)},
        {"live_sockets_per_account", number(&ServerConfig::liveSocketsPerAccount, 1, 100000)},
        {"session_check_seconds", number(&ServerConfig::sessionCheckSeconds, 1, 3600)},
        {"public_page_bytes", number(&ServerConfig::publicPageBytes, 4096, 1LL << 31)},
        {"live_release_seconds", number(&ServerConfig::liveReleaseSeconds, 0, 86400)},
        {"board_history_bytes", number(&ServerConfig::boardHistoryBytes, 1024, 1LL << 40)},
        {"node_address", text(&ServerConfig::nodeAddress)},
        {"lease_timeout_seconds", number(&ServerConfig::leaseTimeoutSeconds, 2, 3600)},
    };
    return table;
}

const Option* findOption(const QString& key) {
    for (const Option& o : options()) {
        if (key == QLatin1String(o.key))
            return &o;
    }
    return nullptr;
}

bool applyOne(ServerConfig& cfg, const QString& key, const QString& value, const QString& where,
              QString* error) {
    const Option* o = findOption(key);
    if (!o) {
        *error = QStringLiteral("unknown setting %1 in %2").arg(key, where);
        return false;
    }
    if (!o->apply(cfg, value)) {
        *error = QStringLiteral("bad value for %1 in %2").arg(key, where);
        return false;
    }
    return true;
}

} // namespace

bool applyIniFile(ServerConfig& cfg, const QString& path, QString* error) {
    if (!QFileInfo(path).isReadable()) {
        *error = QStringLiteral("cannot read configuration file %1").arg(path);
        return false;
    }
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        *error = QStringLiteral("cannot parse configuration file %1").arg(path);
        return false;
    }
    // Keys may sit at the top level or in a [server] group.
    for (const QString& full : ini.allKeys()) {
        QString key = full;
        if (key.startsWith(QLatin1String("server/")))
            key = key.mid(7);
        if (!applyOne(cfg, key, ini.value(full).toString(), path, error))
            return false;
    }
    return true;
}

bool applyEnvironment(ServerConfig& cfg, QString* error) {
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const Option& o : options()) {
        const QString name = QStringLiteral("QUILLORY_") + QString::fromLatin1(o.key).toUpper();
        if (env.contains(name) && !applyOne(cfg, QString::fromLatin1(o.key), env.value(name), name, error))
            return false;
    }
    return true;
}

bool applyFlags(ServerConfig& cfg, const QStringList& args, QString* error) {
    for (int i = 0; i < args.size(); ++i) {
        const QString& flag = args.at(i);
        if (!flag.startsWith(QLatin1String("--"))) {
            *error = QStringLiteral("unexpected argument %1").arg(flag);
            return false;
        }
        QString name = flag.mid(2);
        QString value;
        const int eq = name.indexOf(QLatin1Char('='));
        if (eq >= 0) {
            value = name.mid(eq + 1);
            name.truncate(eq);
        } else if (i + 1 < args.size()) {
            value = args.at(++i);
        } else {
            *error = QStringLiteral("flag %1 needs a value").arg(flag);
            return false;
        }
        if (name == QLatin1String("config"))
            continue;
        if (!applyOne(cfg, name.replace(QLatin1Char('-'), QLatin1Char('_')), value,
                      QStringLiteral("the command line"), error))
            return false;
    }
    return true;
}

bool loadConfig(ServerConfig& cfg, const QStringList& args, QString* error) {
    QString file = QProcessEnvironment::systemEnvironment().value(QStringLiteral("QUILLORY_CONFIG"));
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--config") && i + 1 < args.size())
            file = args.at(i + 1);
        else if (args.at(i).startsWith(QLatin1String("--config=")))
            file = args.at(i).mid(9);
    }
    if (!file.isEmpty() && !applyIniFile(cfg, file, error))
        return false;
    return applyEnvironment(cfg, error) && applyFlags(cfg, args, error);
}

QString clientAddress(const QHostAddress& peer, const QByteArray& forwardedFor,
                      const QString& trustedProxies) {
    if (trustedProxies.isEmpty() || forwardedFor.trimmed().isEmpty())
        return peer.toString();
    bool trusted = false;
    for (const QString& proxy : trustedProxies.split(QLatin1Char(','), Qt::SkipEmptyParts))
        trusted = trusted || QHostAddress(proxy.trimmed()).isEqual(peer, QHostAddress::TolerantConversion);
    if (!trusted)
        return peer.toString();
    const QHostAddress last(QString::fromLatin1(forwardedFor.split(',').last().trimmed()));
    return last.isNull() ? peer.toString() : last.toString();
}
