#include "canvas/connectorgeometry.h"

#include "canvas/boardcanvas.h"

#include "model/element.h"

bool isOrthogonalRoute(const QJsonObject& conn) {
    return strOr(conn, QStringLiteral("route")) == QLatin1String("orthogonal");
}

bool BoardCanvas::connectorPoly(const QJsonObject& conn, QList<QPointF>& out) const {
    // An end without an id is missing, not a match for elements that lack one.
    const QString from = strOr(conn, QStringLiteral("from")), to = strOr(conn, QStringLiteral("to"));
    const int i = from.isEmpty() ? -1 : idxOf(from);
    const int j = to.isEmpty() ? -1 : idxOf(to);
    if (i < 0 || j < 0)
        return false;
    out = connectorRoute(elBounds(elementList.at(i).toObject()), elBounds(elementList.at(j).toObject()),
                         isOrthogonalRoute(conn));
    return true;
}
