// Copy and paste inside the canvas; the system clipboard is not involved.

#include "canvas/boardcanvas.h"
#include "canvas/editrules.h"

#include <QSet>

void BoardCanvas::copySelection() {
    const QSet<QString> selected(selectedIds.begin(), selectedIds.end());
    clipboard = QJsonArray();
    for (const QJsonValue& v : elementList) {
        if (selected.contains(v.toObject().value("id").toString()))
            clipboard.append(v);
    }
}

void BoardCanvas::pasteSelection() {
    if (clipboard.isEmpty())
        return;
    QSet<QString> boardIds;
    for (const QJsonValue& v : elementList)
        boardIds.insert(v.toObject().value("id").toString());
    const QJsonArray copies = editrules::pasteCopies(clipboard, boardIds);
    selectedIds.clear();
    for (const QJsonValue& v : copies) {
        elementList.append(v);
        selectedIds.append(v.toObject().value("id").toString());
    }
    ensureCanvasSize();
    emit selectionChanged(int(selectedIds.size()));
    update();
    emit changed();
}
