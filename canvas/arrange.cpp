// Commands on the selection as a whole: group, lock, align, distribute, reorder, select all, delete.

#include "canvas/boardcanvas.h"
#include "canvas/editrules.h"
#include "model/element.h"

namespace {

struct Placed {
    int index;
    QRectF rect;
};

// The selected elements that exist and are not connectors, in selection order, with their rectangles.
QList<Placed> placedSelection(const BoardCanvas& canvas, const QHash<QString, int>& at) {
    QList<Placed> out;
    for (const QString& id : canvas.selectedIds) {
        const int i = at.value(id, -1);
        if (i < 0)
            continue;
        const QJsonObject el = canvas.elementList.at(i).toObject();
        if (el.value("type").toString() == "connector")
            continue;
        out.append({i, elBounds(el).normalized()});
    }
    return out;
}

} // namespace

void BoardCanvas::groupSelection() {
    if (selectedIds.size() < 2)
        return;
    const QString group = groupUid();
    editSelected([&group](QJsonObject& el) { el["groupId"] = group; });
    update();
    emit changed();
}

void BoardCanvas::ungroupSelection() {
    editSelected([](QJsonObject& el) { el.remove("groupId"); });
    update();
    emit changed();
}

void BoardCanvas::toggleLockSelection() {
    const QHash<QString, int> at = selectionIndices();
    bool lock = false;
    for (const QString& id : selectedIds) {
        const int i = at.value(id, -1);
        if (i >= 0 && !isLocked(elementList.at(i).toObject()))
            lock = true;
    }
    editSelected([lock](QJsonObject& el) {
        if (lock)
            el["locked"] = true;
        else
            el.remove("locked");
    });
    update();
    emit changed();
}

void BoardCanvas::alignSelection(const QString& mode) {
    const QList<Placed> items = placedSelection(*this, selectionIndices());
    if (items.size() < 2)
        return;
    QList<QRectF> rects;
    for (const Placed& item : items)
        rects.append(item.rect);
    const editrules::Span span = editrules::spanOf(rects);
    for (const Placed& item : items) {
        const QPointF d = editrules::alignOffset(mode, item.rect, span);
        shiftElAt(item.index, d.x(), d.y());
    }
    update();
    emit changed();
}

void BoardCanvas::distributeSelection(bool horizontal) {
    const QList<Placed> items = placedSelection(*this, selectionIndices());
    if (items.size() < 3)
        return;
    QList<double> keys;
    for (const Placed& item : items)
        keys.append(horizontal ? item.rect.x() + item.rect.width() / 2
                               : item.rect.y() + item.rect.height() / 2);
    const QList<double> offsets = editrules::distributeOffsets(keys);
    for (int k = 0; k < items.size(); ++k)
        shiftElAt(items.at(k).index, horizontal ? offsets.at(k) : 0, horizontal ? 0 : offsets.at(k));
    update();
    emit changed();
}

void BoardCanvas::bringSelectionToFront() {
    elementList =
        editrules::reordered(elementList, QSet<QString>(selectedIds.begin(), selectedIds.end()), true);
    update();
    emit changed();
}

void BoardCanvas::sendSelectionToBack() {
    elementList =
        editrules::reordered(elementList, QSet<QString>(selectedIds.begin(), selectedIds.end()), false);
    update();
    emit changed();
}

void BoardCanvas::selectAll() {
    selectedIds.clear();
    for (const QJsonValue& v : elementList) {
        const QJsonObject el = v.toObject();
        if (!isLocked(el))
            selectedIds.append(el.value("id").toString());
    }
    emit selectionChanged(int(selectedIds.size()));
    update();
}

void BoardCanvas::deleteSelection() {
    if (selectedIds.isEmpty())
        return;
    const QSet<QString> doomed(selectedIds.begin(), selectedIds.end());
    QJsonArray kept;
    for (const QJsonValue& v : elementList) {
        if (!doomed.contains(v.toObject().value("id").toString()))
            kept.append(v);
    }
    elementList = kept;
    pruneConnectors();
    selectedIds.clear();
    emit selectionChanged(0);
    update();
    emit changed();
}

void BoardCanvas::removeElementById(const QString& id) {
    const int i = idxOf(id);
    if (i < 0)
        return;
    elementList.removeAt(i);
    pruneConnectors();
    selectedIds.removeAll(id);
    emit selectionChanged(int(selectedIds.size()));
    update();
    emit changed();
}

void BoardCanvas::pruneConnectors() {
    elementList = editrules::withoutDanglingConnectors(elementList);
}
