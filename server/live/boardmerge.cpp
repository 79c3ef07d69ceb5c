#include "server/live/boardmerge.h"

#include <QJsonValue>
#include <cmath>
#include <limits>

bool versionWins(qint64 v, const QString& a, const ElementVersion& stored) {
    if (v != stored.v)
        return v > stored.v;
    return QString::compare(a, stored.a, Qt::CaseSensitive) > 0;
}

qint64 opVersion(const QJsonValue& v) {
    if (!v.isDouble())
        return 0;
    const double d = std::trunc(v.toDouble());
    // Casting an out-of-range double is undefined; saturate instead.
    if (d >= 9.2233720368547758e18)
        return std::numeric_limits<qint64>::max();
    if (d <= -9.2233720368547758e18)
        return std::numeric_limits<qint64>::min();
    return qint64(d);
}

MergedBoard::MergedBoard(const QJsonArray& elements) : els(elements) {}

void MergedBoard::replaceElements(const QJsonArray& elements) {
    els = elements;
    indexStale = true;
}

int MergedBoard::indexOf(const QString& id) {
    if (indexStale) {
        firstIndex.clear();
        // Walking backwards leaves the first index of a repeated id in the table.
        for (int i = int(els.size()) - 1; i >= 0; --i)
            firstIndex.insert(els.at(i).toObject().value(QLatin1String("id")).toString(), i);
        indexStale = false;
    }
    return firstIndex.value(id, -1);
}

bool MergedBoard::applyOps(const QJsonArray& ops) {
    bool changed = false;
    for (const QJsonValue& entry : ops)
        changed = applyOne(entry.toObject()) || changed;
    return changed;
}

bool MergedBoard::applyOne(const QJsonObject& op) {
    const QString id = op.value(QLatin1String("id")).toString();
    if (id.isEmpty())
        return false;
    const qint64 v = opVersion(op.value(QLatin1String("v")));
    const QString a = op.value(QLatin1String("a")).toString();
    if (!versionWins(v, a, versions.value(id)))
        return false;
    const QString o = op.value(QLatin1String("o")).toString();
    if (o == QLatin1String("u")) {
        const QJsonValue el = op.value(QLatin1String("el"));
        if (!el.isObject())
            return false;
        versions.insert(id, ElementVersion{v, a});
        const int at = indexOf(id);
        if (at >= 0)
            els.replace(at, el);
        else
            els.append(el);
        // The element put in place may carry another id than the operation names.
        if (el.toObject().value(QLatin1String("id")).toString() != id)
            indexStale = true;
        else if (at < 0)
            firstIndex.insert(id, int(els.size()) - 1);
        return true;
    }
    if (o == QLatin1String("d")) {
        versions.insert(id, ElementVersion{v, a});
        const int at = indexOf(id);
        if (at < 0)
            return false;
        els.removeAt(at);
        indexStale = true;
        return true;
    }
    return false;
}
