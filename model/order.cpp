/*
 * Keeps a board's elements in drawing order, comparing "z" first and the id second. OrderKey holds
 * what is read from an element, keyPrecedes compares two of them, and both the sortedness check
 * and the sort rest on that comparison, so they cannot disagree. sortByOrder rewrites the array
 * only when the check finds an element out of place.
 */
#include "model/order.h"

#include <QJsonValue>
#include <QString>
#include <algorithm>
#include <cmath>
#include <utility>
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

namespace {

// What the order compares of one element, read once.
struct OrderKey {
    bool has = false;
    double z = 0.0;

    explicit OrderKey(const QJsonObject& el) {
        const QJsonValue v = el.value(kZ);
        has = v.isDouble() && std::isfinite(v.toDouble());
        z = has ? v.toDouble() : 0.0;
    }
};

bool keyPrecedes(const OrderKey& ka, const QJsonObject& a, const OrderKey& kb, const QJsonObject& b) {
    if (ka.z != kb.z)
        return ka.z < kb.z;
    // At equal z, the element that has no "z" goes first.
    if (ka.has != kb.has)
        return kb.has;
    // Two elements without "z" precede each other in neither direction, so they count as equal and
    // their ids are not consulted.
    if (!ka.has)
        return false;
    return a.value(QLatin1String("id")).toString() < b.value(QLatin1String("id")).toString();
}

} // namespace

bool orderPrecedes(const QJsonObject& a, const QJsonObject& b) {
    return keyPrecedes(OrderKey(a), a, OrderKey(b), b);
}

bool isOrderSorted(const QJsonArray& elements) {
    if (elements.isEmpty())
        return true;
    QJsonObject previous = elements.at(0).toObject();
    OrderKey previousKey(previous);
    for (qsizetype i = 1; i < elements.size(); ++i) {
        QJsonObject current = elements.at(i).toObject();
        const OrderKey currentKey(current);
        // The test asks whether the later element precedes the earlier one, so equal neighbours
        // pass as sorted.
        if (keyPrecedes(currentKey, current, previousKey, previous))
            return false;
        previous = std::move(current);
        previousKey = currentKey;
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
    // Stability is what keeps elements without "z" in their existing sequence.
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

// The range starts at 0 to 0, so z values of 3 and 5 give 0 to 5, and an empty list gives 0 to 0.
OrderRange orderRangeOf(const QJsonArray& elements) {
    OrderRange range;
    for (const QJsonValue& v : elements)
        range.include(v.toObject());
    return range;
}
