/*
 * Limits sign-in attempts per account and per address within a sliding time window. An attempt is
 * counted when it is admitted, before its outcome is known, and succeeded() then clears the
 * account's count. With SQLite the counts live in memory behind a mutex; with PostgreSQL they are
 * rows that all nodes share, guarded by advisory locks. Either way both limits are checked before
 * anything is recorded, so a refused attempt adds to neither.
 */
#include "server/ratelimit.h"

#include "server/database.h"

#include <QCryptographicHash>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <vector>

namespace {

// The keys under which attempts are stored, one namespace per limit.
QString accountKey(const QString& account) {
    return QStringLiteral("account:") + account;
}

QString addressKey(const QString& address) {
    return QStringLiteral("address:") + address;
}

// An advisory lock id for `key`, the same on every node.
qint64 lockId(const QString& key) {
    // Eight bytes of the digest, read in a fixed byte order, give the same number on every
    // machine. Two keys that met in one number would only wait for each other.
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256);
    return qFromBigEndian<qint64>(digest.constData());
}

} // namespace

// Times are appended as they occur, so the first one still live splits the list. With a window of
// 60,000 ms and a time of 100,000, an attempt at 40,000 goes and one at 40,001 stays. A key left
// empty is removed, so the map does not keep every name ever tried.
void RateLimiter::expire(const QString& key, qint64 nowMs) {
    auto it = m_events.find(key);
    if (it == m_events.end())
        return;
    QVector<qint64>& times = it.value();
    const auto firstLive =
        std::find_if(times.begin(), times.end(), [&](qint64 t) { return t > nowMs - m_windowMs; });
    times.erase(times.begin(), firstLive);
    if (times.isEmpty())
        m_events.erase(it);
}

bool RateLimiter::allowed(const QString& key, qint64 nowMs) {
    expire(key, nowMs);
    // value() does not create an entry for an unknown key, as [] would. With a limit of 5, sizes 0
    // to 4 pass.
    return m_events.value(key).size() < m_limit;
}

void RateLimiter::record(const QString& key, qint64 nowMs) {
    expire(key, nowMs);
    m_events[key].append(nowMs);
}

void RateLimiter::sweep(qint64 nowMs) {
    // The keys are copied first because expire() may remove entries during the walk.
    const QStringList keys = m_events.keys();
    for (const QString& key : keys)
        expire(key, nowMs);
}

SignInLimits::Admission SignInLimits::admit(Database& db, const QString& account, const QString& address,
                                            qint64 nowMs) {
    if (db.kind() == Database::Kind::Postgres)
        return admitShared(db, account, address, nowMs);
    // The lock spans checking and recording; otherwise two attempts at once could both take the
    // last place.
    const QMutexLocker lock(&m_mutex);
    if (!m_perAddress.allowed(address, nowMs) || !m_perAccount.allowed(account, nowMs))
        return Admission::Limited;
    m_perAddress.record(address, nowMs);
    m_perAccount.record(account, nowMs);
    return Admission::Admitted;
}

SignInLimits::Admission SignInLimits::admitShared(Database& db, const QString& account,
                                                  const QString& address, qint64 nowMs) {
    // keys[i] and limits[i] belong together, so their order must match.
    const QString keys[] = {addressKey(address), accountKey(account)};
    const int limits[] = {m_limitPerAddress, m_limitPerAccount};
    // Both keys' locks, taken in one order on every node so that two attempts cannot deadlock;
    // they are held to the commit, so counting and inserting are one step for every node.
    std::vector<qint64> locks = {lockId(keys[0]), lockId(keys[1])};
    std::sort(locks.begin(), locks.end());
    // Equal ids are merged, so each lock is asked for once.
    locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
    bool admitted = true;
    const bool answered = db.transaction([&]() {
        for (const qint64 id : locks) {
            if (!db.exec(QStringLiteral("SELECT pg_advisory_xact_lock(?)"), {id}))
                return false;
        }
        for (int i = 0; i < 2; ++i) {
            QSqlQuery q =
                db.query(QStringLiteral("SELECT COUNT(*) FROM signin_attempts WHERE key = ? AND at_ms > ?"),
                         {keys[i], nowMs - m_windowMs});
            if (!Database::run(q) || !q.next())
                return false;
            // A refusal is a valid answer, so the transaction returns true without inserting;
            // false is kept for database errors. With a limit of 5, the fifth attempt finds 4 rows
            // and passes, and the sixth is refused.
            if (q.value(0).toInt() >= limits[i]) {
                admitted = false;
                return true;
            }
        }
        for (const QString& key : keys) {
            if (!db.exec(QStringLiteral("INSERT INTO signin_attempts (key, at_ms) VALUES (?, ?)"),
                         {key, nowMs}))
                return false;
        }
        return true;
    });
    // Checked first, because `admitted` is still true when a statement failed.
    if (!answered)
        return Admission::Failed;
    return admitted ? Admission::Admitted : Admission::Limited;
}

// Only the account's count is cleared. The address keeps its own, so signing in to one account
// does not win an address fresh attempts at others.
void SignInLimits::succeeded(Database& db, const QString& account) {
    if (db.kind() == Database::Kind::Postgres) {
        // A count left behind only makes the account's next failures reach the limit sooner.
        db.exec(QStringLiteral("DELETE FROM signin_attempts WHERE key = ?"), {accountKey(account)});
        return;
    }
    const QMutexLocker lock(&m_mutex);
    m_perAccount.clear(account);
}

// Drops expired times from the counts in memory, including keys that are never tried again.
void SignInLimits::sweep(qint64 nowMs) {
    const QMutexLocker lock(&m_mutex);
    m_perAccount.sweep(nowMs);
    m_perAddress.sweep(nowMs);
}
