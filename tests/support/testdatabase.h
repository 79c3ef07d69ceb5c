#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QUrl>

// Connections of a test's own to the databases the service uses, opened under `connection`;
// the caller checks isOpen() and removes the connection when done.

// The PostgreSQL database a postgresql:// URL names.
inline QSqlDatabase openPostgres(const QString& connection, const QString& url) {
    const QUrl u(url);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
    db.setHostName(u.host());
    db.setPort(u.port(5432));
    db.setUserName(u.userName(QUrl::FullyDecoded));
    db.setPassword(u.password(QUrl::FullyDecoded));
    db.setDatabaseName(u.path().mid(1));
    db.open();
    return db;
}

inline QSqlDatabase openSqlite(const QString& connection, const QString& path) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(path);
    db.open();
    return db;
}
