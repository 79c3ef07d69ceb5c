#pragma once

#include <QJsonArray>
#include <QString>

// The elements of the ready-made layout called `name` ("Kanban", "Brainstorm", "Mind map",
// "Flowchart", "Retrospective"), in drawing order, each with a fresh id. Empty for any other name.
QJsonArray templateElements(const QString& name);
