// Commands on the selection as a whole: group, lock, align, distribute, reorder, select all, delete.

#include "canvas/boardcanvas.h"
#include "canvas/editrules.h"
#include "model/element.h"

namespace {

// An element's position in elementList and its rectangle as first read; later shifts do not update
// it.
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
        // Leaving connectors out also affects the minimum counts of the callers: one shape and one
        // connector are a single item, so nothing is aligned.
        if (el.value("type").toString() == "connector")
            continue;
        // A negative width or height is turned around, so left and top are the smaller edges.
        out.append({i, elBounds(el).normalized()});
    }
    return out;
}

} // namespace

void BoardCanvas::groupSelection() {
    if (selectedIds.size() < 2)
        return;
    // One id for the whole selection; it replaces any group id an element had before.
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
    // One unlocked element is enough to lock them all: of three with one unlocked, all end up
    // locked, and the next call unlocks all three. The choice is made before any edit, as the
    // edits change what it is based on.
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
    // The span comes from all rectangles before the first shift, so every offset refers to the
    // same starting layout and the order of shifting does not matter.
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
    // Each key is a centre on the chosen axis: x 10 with width 20 gives 20. The offsets are
    // applied by the same k, so they must come back in the order of the keys.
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

void BoardCanvas::reorderSelection(bool toFront) {
    // The selected elements keep their order among themselves and go to one end of the list.
    const QSet<QString> ids(selectedIds.begin(), selectedIds.end());
    const SceneIndex& scene = sceneIndex();
    // `order` maps each new position to the old index. With A B C D and B, D selected, moving to
    // the front gives rest {0, 2}, picked {1, 3}, order {0, 2, 1, 3} and moved {2, 3}; moving to
    // the back gives {1, 3, 0, 2} and {0, 1}.
    QList<int> picked, rest;
    for (int i = 0; i < scene.size(); ++i)
        (ids.contains(scene.at(i).id) ? picked : rest).append(i);
    const QList<int> order = toFront ? rest + picked : picked + rest;
    QJsonArray next;
    QList<int> moved;
    for (int k = 0; k < order.size(); ++k) {
        next.append(elementList.at(order.at(k)));
        if (ids.contains(scene.at(order.at(k)).id))
            moved.append(k);
    }
    elementList = next;
    noteRemapped(order, moved);
    // `moved` holds new positions, so the ids can be looked up only after elementList has been
    // replaced.
    QStringList& traced = toFront ? editTrace.toFront : editTrace.toBack;
    for (int k : moved)
        traced.append(elementList.at(k).toObject().value(QLatin1String("id")).toString());
    update();
    emit changed();
}

void BoardCanvas::bringSelectionToFront() {
    reorderSelection(true);
}

void BoardCanvas::sendSelectionToBack() {
    reorderSelection(false);
}

// Locked elements are left out. Only the selection changes, not the board, so changed() is not
// emitted.
void BoardCanvas::selectAll() {
    selectedIds.clear();
    const SceneIndex& scene = sceneIndex();
    selectedIds.reserve(scene.size());
    for (int i = 0; i < scene.size(); ++i) {
        if (!scene.at(i).locked)
            selectedIds.append(scene.at(i).id);
    }
    emit selectionChanged(int(selectedIds.size()));
    update();
}

// `doomed` must be ascending without duplicates, because a single cursor follows it along the
// list: with {2, 1} index 1 would never match and its element would stay. Removing {1, 2} from
// four elements leaves oldIndexOf {0, 3}. Selection, redrawing and signals are up to the callers.
void BoardCanvas::removeIndices(const QList<int>& doomed) {
    if (doomed.isEmpty())
        return;
    QJsonArray kept;
    QList<int> oldIndexOf;
    int next = 0;
    for (int i = 0; i < elementList.size(); ++i) {
        if (next < doomed.size() && doomed.at(next) == i) {
            ++next;
            continue;
        }
        kept.append(elementList.at(i));
        oldIndexOf.append(i);
    }
    elementList = kept;
    noteRemapped(oldIndexOf, {});
}

void BoardCanvas::deleteSelection() {
    if (selectedIds.isEmpty())
        return;
    const QSet<QString> doomedIds(selectedIds.begin(), selectedIds.end());
    const SceneIndex& scene = sceneIndex();
    QList<int> doomed;
    for (int i = 0; i < scene.size(); ++i) {
        if (doomedIds.contains(scene.at(i).id))
            doomed.append(i);
    }
    // Connectors are pruned after the removal, since their ends are checked against the elements
    // that remain. changed() follows once, after both steps.
    removeIndices(doomed);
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
    removeIndices({i});
    pruneConnectors();
    selectedIds.removeAll(id);
    emit selectionChanged(int(selectedIds.size()));
    update();
    emit changed();
}

void BoardCanvas::pruneConnectors() {
    // A connector stays while both its ends name an element of the board, itself a connector or not.
    const SceneIndex& scene = sceneIndex();
    QList<int> dangling;
    for (int i = 0; i < scene.size(); ++i) {
        const SceneIndex::Entry& e = scene.at(i);
        if (e.kind == SceneIndex::Kind::Connector &&
            !(scene.firstIndexOf(e.from) >= 0 && scene.firstIndexOf(e.to) >= 0))
            dangling.append(i);
    }
    // The indices were collected in ascending order, as removeIndices() needs; an empty list
    // changes nothing.
    removeIndices(dangling);
}
