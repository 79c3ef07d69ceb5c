#pragma once

#include <QJsonArray>
#include <QString>

// Operations that turn the element list `from`, which the live participants hold, into `to`:
// an upsert for every new or changed element and a deletion for every removed one. Elements whose
// relative order differs are deleted (version `v`) and appended again (version `v` + 1) from the
// first misplaced one on, since an upsert keeps an element where it is. Every other operation
// carries `v` + 1; `a` is the author of them all.
QJsonArray replacementOps(const QJsonArray& from, const QJsonArray& to, qint64 v, const QString& a);
