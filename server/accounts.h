#pragma once

#include "server/ratelimit.h"

#include <QSet>
#include <QSqlQuery>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>

class Database;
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
    // A sign-in between its steps: the account's stored hash (empty for an unknown e-mail).
    struct SignInAttempt {
        QString email;
        QString userId;
        QString passwordHash;
        bool enabled = false;
    };
    // Exchanging e-mail and password for a fresh bearer token takes three steps, so that the slow
    // middle one can run on a worker thread. First the rate limits (counting this attempt) and the
    // account's record: an outcome when it ends here (Limited, Failed), nothing to go on.
    std::optional<SignIn> beginSignIn(const QString& email, const QString& address, SignInAttempt* attempt);
    // Then the argon2id verification, on any thread. An unknown e-mail takes as long as a wrong
    // password.
    static bool checkPassword(const SignInAttempt& attempt, const QString& password);
    // Last, the token: an unknown e-mail, a wrong password and a disabled account are all Refused.
    SignIn finishSignIn(const SignInAttempt& attempt, bool passwordGood, QString* token);

    // The user a bearer token belongs to, when it is known, unexpired and the user enabled.
    std::optional<UserRecord> authenticate(const QString& token);
    // The token's user from an "Authorization: Bearer …" header value.
    std::optional<UserRecord> authenticateHeader(const QByteArray& authorization);
    bool revoke(const QString& token);
    // Of the token hashes given, those that are known, unexpired and of an enabled account;
    // nothing when storage failed.
    std::optional<QSet<QString>> validTokenHashes(const QStringList& hashes);
    // Removes expired tokens and forgets old rate-limit entries.
    void housekeeping();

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
    RateLimiter m_perAccount;
    RateLimiter m_perAddress;
};
