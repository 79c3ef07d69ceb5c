/*
 * Keeps organisations, users, sign-in tokens and per-node socket counts in the database. signIn()
 * passes the attempt limiter, checks the password and stores the hash of a fresh token;
 * authenticate() later finds the owner by that hash while the token is unexpired and the account
 * enabled. Changing a password or disabling an account deletes the user's tokens in the same
 * transaction. Calls that take an error or ok pointer write through it unchecked, so it must not
 * be null.
 */
#include "server/accounts.h"

#include "server/config.h"
#include "server/credentials.h"
#include "server/database.h"

#include <QDateTime>

namespace {

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Reads the columns by position, so this order and the one in kUserColumns have to change
// together.
UserRecord userFrom(const QSqlQuery& q) {
    UserRecord u;
    u.id = q.value(0).toString();
    u.orgId = q.value(1).toString();
    u.orgName = q.value(2).toString();
    u.email = q.value(3).toString();
    u.name = q.value(4).toString();
    u.planLabel = q.value(5).toString();
    u.included = q.value(6).toInt() != 0;
    u.disabled = q.value(7).toInt() != 0;
    return u;
}

// Ends in a space so that a JOIN, WHERE or ORDER BY can be appended directly. The inner join
// leaves out a user whose organisation row is missing.
const char* const kUserColumns =
    "SELECT u.id, u.org_id, o.name, u.email, u.name, u.plan_label, u.included, u.disabled "
    "FROM users u JOIN orgs o ON o.id = u.org_id ";

} // namespace

Accounts::Accounts(Database& db, const ServerConfig& cfg) : m_db(db), m_cfg(cfg) {}

std::optional<QString> Accounts::orgIdByName(const QString& name) {
    QSqlQuery q = m_db.query(QStringLiteral("SELECT id FROM orgs WHERE name = ?"), {name});
    if (!Database::run(q) || !q.next())
        return std::nullopt;
    return q.value(0).toString();
}

// Trimming serves only the emptiness test: the name is stored as given, surrounding spaces
// included.
bool Accounts::addOrg(const QString& name, QString* error) {
    if (name.trimmed().isEmpty()) {
        *error = QStringLiteral("the organisation needs a name");
        return false;
    }
    if (orgIdByName(name)) {
        *error = QStringLiteral("an organisation with that name exists already");
        return false;
    }
    if (!m_db.exec(QStringLiteral("INSERT INTO orgs (id, name, created_ms) VALUES (?, ?, ?)"),
                   {randomHex(12), name, nowMs()})) {
        *error = QStringLiteral("cannot store the organisation");
        return false;
    }
    return true;
}

// The password is hashed only after the other checks have passed. The id, orgId and disabled
// values of the given record are ignored: the id is made here, the organisation is looked up by
// orgName, and the account starts enabled.
bool Accounts::addUser(const UserRecord& user, const QString& password, QString* error) {
    const QString email = normalizedEmail(user.email);
    if (!email.contains(QLatin1Char('@')) || email.size() > 320) {
        *error = QStringLiteral("that is not an e-mail address");
        return false;
    }
    if (password.isEmpty()) {
        *error = QStringLiteral("the password must not be empty");
        return false;
    }
    const auto orgId = orgIdByName(user.orgName);
    if (!orgId) {
        *error = QStringLiteral("no organisation of that name");
        return false;
    }
    QSqlQuery existing = m_db.query(QStringLiteral("SELECT 1 FROM users WHERE email = ?"), {email});
    if (!Database::run(existing) || existing.next()) {
        *error = QStringLiteral("an account with that e-mail exists already");
        return false;
    }
    const QString hash = hashPassword(password);
    if (hash.isEmpty()) {
        *error = QStringLiteral("cannot hash the password (out of memory?)");
        return false;
    }
    // Without a name the part before the "@" stands in, so an address starting with "ana@" gives
    // the name "ana".
    const QString name =
        user.name.trimmed().isEmpty() ? email.section(QLatin1Char('@'), 0, 0) : user.name.trimmed();
    if (!m_db.exec(
            QStringLiteral("INSERT INTO users (id, org_id, email, name, password_hash, plan_label, included, "
                           "disabled, created_ms) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)"),
            {randomHex(12), *orgId, email, name, hash, user.planLabel, user.included ? 1 : 0, nowMs()})) {
        *error = QStringLiteral("cannot store the account");
        return false;
    }
    return true;
}

bool Accounts::setPassword(const QString& email, const QString& password, QString* error) {
    if (password.isEmpty()) {
        *error = QStringLiteral("the password must not be empty");
        return false;
    }
    // Hashed before the transaction begins, so that the hashing does not hold it open.
    const QString hash = hashPassword(password);
    if (hash.isEmpty()) {
        *error = QStringLiteral("cannot hash the password (out of memory?)");
        return false;
    }
    return changeAccountAndEndSessions(
        email,
        [&] {
            return m_db.query(QStringLiteral("UPDATE users SET password_hash = ? WHERE email = ?"),
                              {hash, normalizedEmail(email)});
        },
        QStringLiteral("cannot store the password"), error);
}

bool Accounts::disableUser(const QString& email, QString* error) {
    return changeAccountAndEndSessions(
        email,
        [&] {
            return m_db.query(QStringLiteral("UPDATE users SET disabled = 1 WHERE email = ?"),
                              {normalizedEmail(email)});
        },
        QStringLiteral("cannot disable the account"), error);
}

// Runs the account update and the token deletion as one transaction, so a failure in the second
// step does not leave the account changed with its old sessions alive. The update comes as a
// function because its query has to be built inside the transaction.
bool Accounts::changeAccountAndEndSessions(const QString& email, const std::function<QSqlQuery()>& update,
                                           const QString& failure, QString* error) {
    bool found = false;
    const bool ok = m_db.transaction([&]() {
        QSqlQuery q = update();
        if (!Database::run(q))
            return false;
        // An unknown e-mail does not fail the transaction; it is noted here and reported
        // afterwards, apart from a database failure.
        found = q.numRowsAffected() > 0;
        // Whatever changed about the account, the sessions signed in before it end.
        return m_db.exec(
            QStringLiteral("DELETE FROM tokens WHERE user_id IN (SELECT id FROM users WHERE email = ?)"),
            {normalizedEmail(email)});
    });
    if (!ok || !found)
        *error = ok ? QStringLiteral("no account with that e-mail") : failure;
    return ok && found;
}

// An empty orgName lists the users of every organisation. An empty result means "no users" only
// when *ok is true; otherwise the query failed.
QVector<UserRecord> Accounts::listUsers(const QString& orgName, bool* ok) {
    QSqlQuery q =
        orgName.isEmpty()
            ? m_db.query(QLatin1String(kUserColumns) + QStringLiteral("ORDER BY o.name, u.email"))
            : m_db.query(QLatin1String(kUserColumns) + QStringLiteral("WHERE o.name = ? ORDER BY u.email"),
                         {orgName});
    QVector<UserRecord> users;
    *ok = Database::run(q);
    while (*ok && q.next())
        users.append(userFrom(q));
    return users;
}

// -1 stands for a failed query, so that it cannot be mistaken for an empty table.
int Accounts::userCount() {
    QSqlQuery q = m_db.query(QStringLiteral("SELECT COUNT(*) FROM users"));
    if (!Database::run(q) || !q.next())
        return -1;
    return q.value(0).toInt();
}

// Writes *token only when it returns Ok. An unknown e-mail, a wrong password and a disabled
// account all give Refused, so the result does not tell the caller which it was.
Accounts::SignIn Accounts::signIn(const QString& emailText, const QString& password, const QString& address,
                                  SignInLimits& limits, QString* token) {
    const qint64 now = nowMs();
    const QString email = normalizedEmail(emailText);
    switch (limits.admit(m_db, email, address, now)) {
    case SignInLimits::Admission::Admitted:
        break;
    case SignInLimits::Admission::Limited:
        return SignIn::Limited;
    case SignInLimits::Admission::Failed:
        return SignIn::Failed;
    }

    QSqlQuery q =
        m_db.query(QStringLiteral("SELECT id, password_hash, disabled FROM users WHERE email = ?"), {email});
    if (!Database::run(q))
        return SignIn::Failed;
    bool good = false;
    QString userId;
    if (q.next()) {
        userId = q.value(0).toString();
        // The password is verified before the disabled flag is read, so a disabled account takes
        // the same hashing work as an enabled one.
        good = verifyPassword(q.value(1).toString(), password) && q.value(2).toInt() == 0;
    } else {
        // Spends a verification on an unknown e-mail too; a quicker refusal would reveal which
        // addresses have accounts.
        verifyAgainstDummy(password);
    }
    if (!good)
        return SignIn::Refused;
    limits.succeeded(m_db, email);
    const QString fresh = randomToken(32);
    // The table receives the token's hash, while the plain value goes only to the caller. Expiry
    // counts from the start of the call: a lifetime of 3600 seconds adds 3,600,000 ms.
    if (!m_db.exec(
            QStringLiteral("INSERT INTO tokens (hash, user_id, created_ms, expires_ms) VALUES (?, ?, ?, ?)"),
            {tokenHash(fresh), userId, now, now + m_cfg.tokenLifetimeSeconds * 1000}))
        return SignIn::Failed;
    *token = fresh;
    return SignIn::Ok;
}

QString Accounts::bearerToken(const QByteArray& authorization) {
    const QByteArray value = authorization.trimmed();
    // Eight is the seven characters of "bearer " plus at least one of token. The scheme matches in
    // any letter case, and anything else yields an empty string, which authenticate() turns away.
    if (value.size() < 8 || qstrnicmp(value.constData(), "bearer ", 7) != 0)
        return QString();
    return QString::fromLatin1(value.mid(7).trimmed());
}

TokenOwner Accounts::authenticateHeader(const QByteArray& authorization) {
    return authenticate(bearerToken(authorization));
}

// A failed query is returned explicitly as no owner and false, while an empty, overlong, unknown
// or expired token gives the default result.
TokenOwner Accounts::authenticate(const QString& token) {
    if (token.isEmpty() || token.size() > 256)
        return {};
    QSqlQuery q = m_db.query(QLatin1String(kUserColumns) +
                                 QStringLiteral("JOIN tokens t ON t.user_id = u.id "
                                                "WHERE t.hash = ? AND t.expires_ms > ? AND u.disabled = 0"),
                             {tokenHash(token), nowMs()});
    if (!Database::run(q))
        return {std::nullopt, false};
    if (!q.next())
        return {};
    return {userFrom(q), true};
}

bool Accounts::revoke(const QString& token) {
    return m_db.exec(QStringLiteral("DELETE FROM tokens WHERE hash = ?"), {tokenHash(token)});
}

// Returns those of the given hashes that still sign somebody in. One failed slice discards the
// whole answer, so a database error is not read as sessions having ended.
std::optional<QSet<QString>> Accounts::validTokenHashes(const QStringList& hashes) {
    // In slices, to stay within every engine's limit on bound parameters.
    constexpr int kSlice = 500;
    QSet<QString> valid;
    const qint64 now = nowMs();
    // 1200 hashes go out as slices of 500, 500 and 200; an empty list runs no query and gives an
    // empty set.
    for (int from = 0; from < hashes.size(); from += kSlice) {
        const QStringList slice = hashes.mid(from, kSlice);
        QStringList marks;
        // The time comes first because its placeholder precedes the IN list in the statement.
        QVariantList values{now};
        for (const QString& h : slice) {
            marks << QStringLiteral("?");
            values << h;
        }
        // Only question marks are inserted into the SQL text; the hashes themselves stay bound
        // values.
        QSqlQuery q =
            m_db.query(QStringLiteral("SELECT t.hash FROM tokens t JOIN users u ON u.id = t.user_id "
                                      "WHERE t.expires_ms > ? AND u.disabled = 0 AND t.hash IN (%1)")
                           .arg(marks.join(QLatin1Char(','))),
                       values);
        if (!Database::run(q))
            return std::nullopt;
        while (q.next())
            valid.insert(q.value(0).toString());
    }
    return valid;
}

void Accounts::housekeeping() {
    const qint64 now = nowMs();
    // authenticate() requires an expiry later than now, so "<=" removes just the tokens it would
    // already refuse as expired.
    m_db.exec(QStringLiteral("DELETE FROM tokens WHERE expires_ms <= ?"), {now});
    m_db.exec(QStringLiteral("DELETE FROM signin_attempts WHERE at_ms <= ?"),
              {now - m_cfg.loginWindowSeconds * 1000LL});
}

// Publishes one node's socket counts per user and returns the sums over the other nodes. With
// `replace`, `counts` is the node's full state and its old rows go first; without it, `counts`
// holds only the users to change.
std::optional<QHash<QString, int>> Accounts::shareLiveSockets(const QString& node,
                                                              const QHash<QString, int>& counts, bool replace,
                                                              qint64 freshMs) {
    // Times come from the database's clock, which every node reads alike.
    static const QString now = QStringLiteral("CAST(EXTRACT(EPOCH FROM now()) * 1000 AS BIGINT)");
    const bool written = m_db.transaction([&]() {
        // Without `replace` the node's existing rows get a new time even when `counts` is empty;
        // otherwise they would age past freshMs and drop out of the other nodes' sums.
        if (replace ? !m_db.exec(QStringLiteral("DELETE FROM node_sockets WHERE node = ?"), {node})
                    : !m_db.exec(
                          QStringLiteral("UPDATE node_sockets SET updated_ms = %1 WHERE node = ?").arg(now),
                          {node}))
            return false;
        for (auto it = counts.constBegin(); it != counts.constEnd(); ++it) {
            // A count of zero or less removes the user's row; a positive one overwrites the stored
            // number rather than adding to it.
            const bool ok =
                it.value() > 0
                    ? m_db.exec(
                          QStringLiteral("INSERT INTO node_sockets (node, user_id, sockets, updated_ms) "
                                         "VALUES (?, ?, ?, %1) ON CONFLICT (node, user_id) DO UPDATE "
                                         "SET sockets = excluded.sockets, updated_ms = excluded.updated_ms")
                              .arg(now),
                          {node, it.key(), it.value()})
                    : m_db.exec(QStringLiteral("DELETE FROM node_sockets WHERE node = ? AND user_id = ?"),
                                {node, it.key()});
            if (!ok)
                return false;
        }
        return true;
    });
    if (!written)
        return std::nullopt;
    // A user with two sockets on one other node and one on another gets 3. Rows not renewed within
    // freshMs are left out, so a node that died without cleaning up stops counting.
    QSqlQuery q = m_db.query(QStringLiteral("SELECT user_id, SUM(sockets) FROM node_sockets WHERE node <> ? "
                                            "AND updated_ms > %1 - ? GROUP BY user_id")
                                 .arg(now),
                             {node, freshMs});
    if (!Database::run(q))
        return std::nullopt;
    QHash<QString, int> elsewhere;
    while (q.next())
        elsewhere.insert(q.value(0).toString(), q.value(1).toInt());
    return elsewhere;
}

// Drops the node's rows at once, instead of leaving them to be counted elsewhere until they grow
// stale.
bool Accounts::forgetLiveSockets(const QString& node) {
    return m_db.exec(QStringLiteral("DELETE FROM node_sockets WHERE node = ?"), {node});
}
