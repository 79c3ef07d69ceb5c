#pragma once

#include "model/connector.h"

#include <QJsonObject>

// A connector stores only the ids of its two ends; the box clipping, routes, arrowhead and label
// point shared with the exporters live in the model. The canvas adds the reading of a connector.

// True when the connector asks for the elbow route ("route" exactly "orthogonal").
bool isOrthogonalRoute(const QJsonObject& conn);
