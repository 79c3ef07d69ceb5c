#pragma once

#include "server/database.h"
#include "server/ratelimit.h"

#include <QHash>
#include <QSet>
#include <QSqlQuery>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>

struct ServerConfig;

struct UserRecord {
    QString id;
    QString orgId;
    QString orgName;
    QString email;
    QString name;
    QString planLabel;
    bool included = false;
    bool disabled = false;
};

// What storage says about a bearer token: the user it belongs to, or none when it is not valid.
// When storage could not be asked (`answered` false) nothing is known about the token.
struct TokenOwner {
    std::optional<UserRecord> user;
    bool answered = true;
};

// Organisations, users, sign-in and bearer tokens.
class Accounts {
public:
    Accounts(Database& db, const ServerConfig& cfg);

    bool addOrg(const QString& name, QString* error);
    bool addUser(const UserRecord& user, const QString& password, QString* error);
    bool setPassword(const QString& email, const QString& password, QString* error);
    // Disables the account and ends every session it has.
    bool disableUser(const QString& email, QString* error);
    // Every user, or those of one organisation, ordered by organisation and e-mail.
    QVector<UserRecord> listUsers(const QString& orgName, bool* ok);
    // -1 when the database could not be read.
    int userCount();

    enum class SignIn { Ok, Refused, Limited, Failed };
    // Exchanges e-mail and password for a fresh bearer token, within `limits` for the account and
    // the client's `address`. An unknown e-mail, a wrong password and a disabled account are all
    // answered Refused, after the same amount of work.
    SignIn signIn(const QString& email, const QString& password, const QString& address, SignInLimits& limits,
                  QString* token);

    // The user a bearer token belongs to, when it is known, unexpired and the user enabled.
    TokenOwner authenticate(const QString& token);
    // The token's user from an "Authorization: Bearer …" header value.
    TokenOwner authenticateHeader(const QByteArray& authorization);
    bool revoke(const QString& token);
    // Of the token hashes given, those that are known, unexpired and of an enabled account;
    // nothing when storage failed.
    std::optional<QSet<QString>> validTokenHashes(const QStringList& hashes);
    // Removes expired tokens and sign-in attempts that left the limits' window.
    void housekeeping();

    // Several nodes on one PostgreSQL: publishes this node's live connections per account. With
    // `replace` the node's rows become `counts`; without, `counts` holds the accounts whose count
    // changed since the last call (0: none left) and the node's other rows are marked current.
    // Answers the connections per account that other nodes marked current within `freshMs`;
    // nothing when storage failed.
    std::optional<QHash<QString, int>>
    shareLiveSockets(const QString& node, const QHash<QString, int>& counts, bool replace, qint64 freshMs);
    // Removes what the node published, as it stops.
    bool forgetLiveSockets(const QString& node);

    static QString normalizedEmail(const QString& email) { return email.trimmed().toLower(); }
    static QString bearerToken(const QByteArray& authorization);

private:
    std::optional<QString> orgIdByName(const QString& name);
    // Runs `update` (an UPDATE of the account with `email`) and ends the account's sessions, in one
    // transaction; false with `error` set when no account matched or storage failed.
    bool changeAccountAndEndSessions(const QString& email, const std::function<QSqlQuery()>& update,
                                     const QString& failure, QString* error);

    Database& m_db;
    const ServerConfig& m_cfg;
};
