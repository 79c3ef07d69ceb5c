/*
 * Builds ready-made board layouts as JSON elements and places one of them on the open board. Small
 * builders turn coordinates into elements, the layout functions arrange them at fixed positions,
 * and templateElements picks a layout by its exact name. applyTemplate then measures the layout
 * and the board's content, asks templateOffset for a single displacement, passes each element
 * through the shift and hands the list to the canvas in one call. The coordinates in the layouts
 * matter only relative to one another, because the whole layout is moved before it is added.
 */
#include "features/templates.h"

#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"
#include "canvas/editrules.h"
#include "model/element.h"

#include <QJsonObject>
#include <QMessageBox>

#include <algorithm>

namespace {

// Free space left between a layout placed beside the board's content and that content.
constexpr double kTemplateGap = 80;

// The id comes from the caller, because a connector has to name the same id as the shape it joins;
// layouts without connectors just pass uid().
QJsonObject shape(const QString& id, const QString& kind, const QString& color, double x, double y, double w,
                  double h, const QString& fill = QString()) {
    QJsonObject el{{"id", id}, {"type", "shape"}, {"kind", kind}, {"color", color},
                   {"x", x},   {"y", y},          {"w", w},       {"h", h}};
    // Without a fill the key is left out altogether, not stored as an empty string.
    if (!fill.isEmpty())
        el.insert("fill", fill);
    return el;
}

// `y` is not the top of the text: elBounds puts the top at y - size, so a 26-unit title at y = 100
// starts at 74.
QJsonObject text(const QString& color, double x, double y, double size, const QString& content) {
    return {{"id", uid()}, {"type", "text"}, {"color", color}, {"x", x},
            {"y", y},      {"size", size},   {"text", content}};
}

QJsonObject sticky(const QString& color, double x, double y, double w, double h) {
    return {{"id", uid()}, {"type", "sticky"}, {"color", color}, {"x", x},
            {"y", y},      {"w", w},           {"h", h},         {"text", ""}};
}

QJsonObject frame(double x, double y, double w, double h, const QString& name) {
    return {{"id", uid()}, {"type", "frame"}, {"x", x}, {"y", y}, {"w", w}, {"h", h}, {"name", name}};
}

QJsonObject connector(const QString& from, const QString& to, const QString& color) {
    return {{"id", uid()}, {"type", "connector"}, {"from", from}, {"to", to}, {"color", color}};
}

QJsonArray kanban() {
    QJsonArray out;
    const QStringList titles = {"To do", "Doing", "Done"};
    for (int i = 0; i < titles.size(); ++i) {
        // Columns 360 wide at a step of 420 leave 60 between them: x is 80, 500 and 920.
        const double x = 80 + 420 * i;
        out.append(shape(uid(), "rect", "#0ea5a4", x, 120, 360, 720));
        out.append(text("#0b7c7b", x + 16, 100, 26, titles.at(i)));
    }
    return out;
}

QJsonArray brainstorm() {
    QJsonArray out{text("#111827", 520, 90, 30, "Central idea")};
    const QList<QPointF> spots = {{160, 300}, {780, 300}, {160, 640}, {780, 640}, {470, 720}};
    // The modulo keeps the palette index in range however many spots are listed; with five spots
    // and six colours no colour repeats.
    for (int i = 0; i < spots.size(); ++i)
        out.append(
            sticky(kStickyPalette.at(i % kStickyPalette.size()), spots.at(i).x(), spots.at(i).y(), 220, 170));
    return out;
}

QJsonArray mindMap() {
    // The connectors name the centre and the branches, so their ids come first.
    const QString centre = uid();
    const QStringList branches = {uid(), uid(), uid(), uid()};
    QJsonArray out{shape(centre, "ellipse", "#0ea5a4", 380, 250, 190, 96, "#e6fffb"),
                   text("#0f766e", 415, 305, 20, "Central idea"),
                   shape(branches.at(0), "rect", "#2563eb", 110, 110, 160, 62),
                   shape(branches.at(1), "rect", "#16a34a", 690, 110, 160, 62),
                   shape(branches.at(2), "rect", "#ea580c", 110, 420, 160, 62),
                   shape(branches.at(3), "rect", "#9333ea", 690, 420, 160, 62)};
    // Connectors carry no coordinates, only the two ids, since their line is worked out from the
    // boxes of the elements they join. They go last in the drawing order, after the shapes.
    for (const QString& branch : branches)
        out.append(connector(centre, branch, "#94a3b8"));
    return out;
}

QJsonArray flowchart() {
    // Each id is used by a shape and again by the connectors below, so it is made once and kept.
    const QString start = uid(), process = uid(), decision = uid(), end = uid();
    return {shape(start, "ellipse", "#16a34a", 340, 60, 170, 66, "#f0fdf4"),
            text("#166534", 398, 100, 17, "Start"),
            shape(process, "rect", "#2563eb", 340, 190, 170, 72),
            text("#1d4ed8", 372, 232, 16, "Process"),
            shape(decision, "diamond", "#eab308", 340, 320, 170, 116),
            shape(end, "ellipse", "#dc2626", 340, 500, 170, 66, "#fef2f2"),
            text("#991b1b", 405, 540, 17, "End"),
            connector(start, process, "#64748b"),
            connector(process, decision, "#64748b"),
            connector(decision, end, "#64748b")};
}

// The frames come before the stickies so that the stickies are drawn over them. Each sticky sits
// 20 right of and 40 below its frame's corner, for example (80, 130) in the frame at (60, 90).
QJsonArray retrospective() {
    return {frame(60, 90, 280, 520, QStringLiteral("\U0001F600 Went well")),
            frame(360, 90, 280, 520, QStringLiteral("\U0001F615 To improve")),
            frame(660, 90, 280, 520, QStringLiteral("\u2705 Action items")),
            sticky("#bbf7d0", 80, 130, 180, 110),
            sticky("#fde68a", 380, 130, 180, 110),
            sticky("#bfdbfe", 680, 130, 180, 110)};
}

} // namespace

// The fallback aligns left edges: with content ending at x = 1000 and a layout starting at x = 60,
// the shift is 1000 + 80 - 60 = 1020, so the layout begins at 1080. The vertical shift stays the
// one that centres it.
QPointF templateOffset(const QRectF& layout, const QRectF& visible, const QList<QRectF>& occupied,
                       const QRectF& content) {
    const QPointF centred = visible.center() - layout.center();
    const QRectF there = layout.translated(centred);
    // Rectangles that only touch do not intersect, and neither does one without width or height,
    // so these leave the centre free. With no occupied rectangles none_of is true and the layout
    // is centred.
    const bool free = std::none_of(occupied.cbegin(), occupied.cend(),
                                   [&there](const QRectF& r) { return r.intersects(there); });
    if (free)
        return centred;
    // Right of everything, with a gap, level with the middle of the view.
    return QPointF(content.right() + kTemplateGap - layout.left(), centred.y());
}

// The comparison is case-sensitive. An unknown name gives an empty array, on which applyTemplate
// returns without touching the board.
QJsonArray templateElements(const QString& name) {
    if (name == QLatin1String("Kanban"))
        return kanban();
    if (name == QLatin1String("Brainstorm"))
        return brainstorm();
    if (name == QLatin1String("Mind map"))
        return mindMap();
    if (name == QLatin1String("Flowchart"))
        return flowchart();
    if (name == QLatin1String("Retrospective"))
        return retrospective();
    return {};
}

void MainWindow::applyTemplate(const QString& name) {
    if (boardId.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Quillory"),
                                 QStringLiteral("Open or create a board first."));
        return;
    }
    QJsonArray elements = templateElements(name);
    if (elements.isEmpty())
        return;
    // The layout lands where the user looks, beside what is already there, keeping its shape.
    QRectF layout;
    // Uniting with a null rectangle returns the other one, so the default `layout` does not
    // stretch the result to the origin.
    for (const QJsonValue& v : elements) {
        if (v.toObject().value("type").toString() != "connector")
            layout = layout.united(elBounds(v.toObject()).normalized());
    }
    QList<QRectF> occupied;
    QRectF content;
    for (const QJsonValue& v : qAsConst(canvas->elementList)) {
        if (v.toObject().value("type").toString() == "connector")
            continue;
        // elBounds can return a table with a negative width or height; normalized() swaps such
        // edges, so the overlap test and the extent both work on ordinary rectangles.
        occupied.append(elBounds(v.toObject()).normalized());
        content = content.united(occupied.last());
    }
    const QRectF visible = canvas->visibleWorldRect();
    const QPointF offset = templateOffset(layout, visible, occupied, content);
    for (int i = 0; i < elements.size(); ++i)
        elements.replace(i, editrules::shifted(elements.at(i).toObject(), offset.x(), offset.y()));
    // One hand-over: one repaint, one change, hence one save, one undo step and one live batch.
    canvas->addElements(elements);
    // The view moves only if part of the layout would be out of sight: when it went beside the
    // content beyond the view's edge, or when it is centred but larger than the view.
    const QRectF placed = layout.translated(offset);
    if (!visible.contains(placed))
        canvas->fitWorldRect(placed);
}
