#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

// Holds the service's SQLite write lock from a connection of the test's own, as a disk that stalls
// every write would; commit() makes a change and lets go, as any other writer would.
class SqliteWriteLock {
public:
    explicit SqliteWriteLock(const QString& dataDir) {
        db = QSqlDatabase::addDatabase("QSQLITE", "write-lock");
        db.setDatabaseName(dataDir + "/quillory.db");
        held = db.open() && QSqlQuery(db).exec("BEGIN IMMEDIATE");
    }
    ~SqliteWriteLock() {
        release();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("write-lock");
    }
    SqliteWriteLock(const SqliteWriteLock&) = delete;
    SqliteWriteLock& operator=(const SqliteWriteLock&) = delete;

    bool isHeld() const { return held; }
    bool commit() {
        QSqlQuery q(db);
        const bool changed = q.exec(QString("INSERT INTO orgs (id, name, created_ms) VALUES ('%1', '%1', 0)")
                                        .arg(QString::number(++changes) + "-lock-org"));
        held = false;
        return changed && QSqlQuery(db).exec("COMMIT");
    }
    void release() {
        if (held)
            QSqlQuery(db).exec("ROLLBACK");
        held = false;
    }

private:
    QSqlDatabase db;
    bool held = false;
    static inline int changes = 0;
};
