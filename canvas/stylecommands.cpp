// Styling of the single selected text, shape or table, recolouring the selection, and dot votes.

#include "canvas/boardcanvas.h"
#include "canvas/editrules.h"

// Does nothing when singleSelectedTextId gives an empty id. Otherwise the changed element is built
// from the current one and handed to updateElementById, the route the other single-element
// commands here also take.
void BoardCanvas::toggleTextFlag(const QString& flag) {
    const QString id = singleSelectedTextId();
    if (!id.isEmpty())
        updateElementById(id, editrules::withFlagToggled(byId(id), flag));
}

void BoardCanvas::cycleTextAlign() {
    const QString id = singleSelectedTextId();
    if (!id.isEmpty())
        updateElementById(id, editrules::withNextAlign(byId(id)));
}

void BoardCanvas::rotateShape(double degrees) {
    const QString id = singleSelectedShapeId();
    if (!id.isEmpty())
        updateElementById(id, editrules::withRotation(byId(id), degrees));
}

void BoardCanvas::cycleShapeOpacity() {
    const QString id = singleSelectedShapeId();
    if (!id.isEmpty())
        updateElementById(id, editrules::withNextOpacity(byId(id)));
}

// Shares the flag toggle with the text commands, with the key fixed to dash.
void BoardCanvas::toggleShapeDash() {
    const QString id = singleSelectedShapeId();
    if (!id.isEmpty())
        updateElementById(id, editrules::withFlagToggled(byId(id), "dash"));
}

void BoardCanvas::cycleShapeStroke() {
    const QString id = singleSelectedShapeId();
    if (!id.isEmpty())
        updateElementById(id, editrules::withNextStroke(byId(id)));
}

void BoardCanvas::tableResize(int dRows, int dCols) {
    const QString id = singleSelectedTableId();
    if (!id.isEmpty())
        updateElementById(id, editrules::withTableSize(byId(id), dRows, dCols));
}

void BoardCanvas::recolourSelection(const QString& colour) {
    bool any = false;
    editSelected([&](QJsonObject& el) {
        const QJsonObject after = editrules::withColour(el, colour);
        // Compare before assigning: once el holds the new value, the two would be equal and no
        // change would be noticed.
        any = any || after != el;
        el = after;
    });
    // When every element already has this colour, neither a repaint nor changed() follows.
    if (!any)
        return;
    update();
    emit changed();
}

void BoardCanvas::castVote(const QString& id) {
    // The id comes from the caller, not the selection, so it is looked up first; an unknown one is
    // ignored.
    if (idxOf(id) >= 0)
        updateElementById(id, editrules::withVoteToggled(byId(id), userName));
}

void BoardCanvas::clearVotes() {
    bool any = false;
    for (int i = 0; i < elementList.size(); ++i) {
        QJsonObject el = elementList.at(i).toObject();
        // Elements with neither key are skipped, so a board without votes emits nothing.
        if (!el.contains("voters") && !el.contains("votes"))
            continue;
        el.remove("voters");
        el.remove("votes");
        // el is a copy, so the removals reach the board only through this replace, which comes
        // before noteReplaced reports the index.
        elementList.replace(i, el);
        noteReplaced(i);
        any = true;
    }
    if (!any)
        return;
    update();
    emit changed();
}
