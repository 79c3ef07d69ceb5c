// Copy and paste inside the canvas; the system clipboard is not involved.

#include "canvas/boardcanvas.h"
#include "canvas/editrules.h"

#include <QSet>

void BoardCanvas::copySelection() {
    const QSet<QString> selected(selectedIds.begin(), selectedIds.end());
    clipboard = QJsonArray();
    const SceneIndex& scene = sceneIndex();
    for (int i = 0; i < scene.size(); ++i) {
        if (selected.contains(scene.at(i).id))
            clipboard.append(elementList.at(i));
    }
}

void BoardCanvas::pasteSelection() {
    if (clipboard.isEmpty())
        return;
    // Only the ends of copied connectors are looked up on the board, so only those are collected.
    QSet<QString> ends;
    for (const QJsonValue& v : clipboard) {
        const QJsonObject el = v.toObject();
        if (el.value(QLatin1String("type")).toString() == "connector")
            ends << el.value(QLatin1String("from")).toString() << el.value(QLatin1String("to")).toString();
    }
    QSet<QString> boardIds;
    for (const QString& id : ends) {
        if (sceneIndex().firstIndexOf(id) >= 0)
            boardIds.insert(id);
    }
    const QJsonArray copies = editrules::pasteCopies(clipboard, boardIds);
    selectedIds.clear();
    for (const QJsonValue& v : copies) {
        elementList.append(v);
        selectedIds.append(v.toObject().value(QLatin1String("id")).toString());
    }
    noteAppended();
    ensureCanvasSize();
    emit selectionChanged(int(selectedIds.size()));
    update();
    emit changed();
}
