#include "model/order.h"

#include <QJsonValue>
#include <QString>
#include <algorithm>
#include <cmath>
#include <vector>

namespace {

const QLatin1String kZ("z");

bool hasZ(const QJsonObject& el) {
    const QJsonValue v = el.value(kZ);
    return v.isDouble() && std::isfinite(v.toDouble());
}

} // namespace

double orderZ(const QJsonObject& el) {
    return hasZ(el) ? el.value(kZ).toDouble() : 0.0;
}

bool orderPrecedes(const QJsonObject& a, const QJsonObject& b) {
    const bool az = hasZ(a);
    const bool bz = hasZ(b);
    const double za = az ? a.value(kZ).toDouble() : 0.0;
    const double zb = bz ? b.value(kZ).toDouble() : 0.0;
    if (za != zb)
        return za < zb;
    if (az != bz)
        return bz;
    if (!az)
        return false;
    return a.value(QLatin1String("id")).toString() < b.value(QLatin1String("id")).toString();
}

bool isOrderSorted(const QJsonArray& elements) {
    for (qsizetype i = 1; i < elements.size(); ++i) {
        if (orderPrecedes(elements.at(i).toObject(), elements.at(i - 1).toObject()))
            return false;
    }
    return true;
}

bool sortByOrder(QJsonArray& elements) {
    if (isOrderSorted(elements))
        return false;
    std::vector<QJsonObject> list;
    list.reserve(size_t(elements.size()));
    for (const QJsonValue& v : qAsConst(elements))
        list.push_back(v.toObject());
    std::stable_sort(list.begin(), list.end(), orderPrecedes);
    QJsonArray sorted;
    for (const QJsonObject& el : list)
        sorted.append(el);
    elements = sorted;
    return true;
}

void OrderRange::include(const QJsonObject& el) {
    const double z = orderZ(el);
    bottom = std::min(bottom, z);
    top = std::max(top, z);
}

OrderRange orderRangeOf(const QJsonArray& elements) {
    OrderRange range;
    for (const QJsonValue& v : elements)
        range.include(v.toObject());
    return range;
}
