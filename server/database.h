#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <functional>
#include <initializer_list>

struct ServerConfig;

// One connection to the service's database, SQLite or PostgreSQL, with the schema migrated.
// Everything that differs between the two lives in database.cpp.
class Database {
public:
    enum class Kind { Sqlite, Postgres };

    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens the database the configuration names and brings its schema up to date.
    bool open(const ServerConfig& cfg, QString* error);
    Kind kind() const { return m_kind; }
    // The connection itself, for work that must see its failures rather than have it reopened.
    QSqlDatabase& connection() { return m_db; }

    // Prepares `sql` and binds `values` to its positional "?" placeholders.
    QSqlQuery query(const QString& sql, std::initializer_list<QVariant> values = {});
    QSqlQuery query(const QString& sql, const QVariantList& values);
    // Runs a prepared query; logs the statement's error (never its values) when it fails. A query
    // that reads has all its rows fetched and its statement finished on return, so that nothing
    // read holds the connection's read transaction open.
    static bool run(QSqlQuery& q);
    // Prepares, binds and runs in one step.
    bool exec(const QString& sql, std::initializer_list<QVariant> values = {});

    // Runs `work` in a transaction: committed when it returns true, rolled back otherwise.
    bool transaction(const std::function<bool()>& work);

    // Where a missing database comes from: the SQLite file inside `dataDir`.
    static QString sqlitePath(const QString& dataDir);

private:
    bool migrate(QString* error);
    bool begin();
    // Opens the connection again when it was lost; true when a new one is ready.
    bool reconnectIfLost();

    QString m_name;
    Kind m_kind = Kind::Sqlite;
    QSqlDatabase m_db;
    bool m_inTransaction = false;
};
