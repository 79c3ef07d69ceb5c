#pragma once

#include <QStringList>

// "backup FILE": a consistent copy of the SQLite database, taken while the service may be
// writing. `args` are the command's arguments after the verb; returns the exit code.
int backupCommand(QStringList args);

// "migrate --from-data-dir DIR": copies the SQLite installation in DIR into the PostgreSQL
// database the configuration names, which must be empty. Returns the exit code.
int migrateCommand(QStringList args);
