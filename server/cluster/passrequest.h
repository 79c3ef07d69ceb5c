#pragma once

#include "server/api.h"

class QNetworkAccessManager;

// Sends a REST request on to the node that owns its board, with "passed=1" added to its query so
// that it is never passed further, and answers with that node's reply: the save or restore is
// written by the node whose live copy it replaces. A node that cannot be reached answers 503
// with Retry-After.
void passRequest(QNetworkAccessManager& network, const RestRequest& request, const QString& ownerNode,
                 Api::Done done);
