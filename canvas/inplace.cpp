// Text edited on the board: a box laid over the element at its place, zoom and font, written back
// into the one key it edits when the edit ends.

#include "canvas/boardcanvas.h"
#include "canvas/editrules.h"
#include "canvas/inplaceeditor.h"

#include "model/element.h"

#include <QFontMetricsF>
#include <QJsonArray>
#include <algorithm>
#include <cmath>

namespace {

QFont scaledFont(QFont f, double points, double zoom) {
    f.setPointSizeF(std::max(1.0, points * zoom));
    return f;
}

QFont styled(QFont f, const QJsonObject& el) {
    if (boolOf(el, "bold"))
        f.setWeight(QFont::Bold);
    if (boolOf(el, "italic"))
        f.setItalic(true);
    return f;
}

} // namespace

QTextEdit* BoardCanvas::inPlaceEditor() const {
    return inPlace;
}

void BoardCanvas::commitInPlaceEdit() {
    if (inPlace)
        inPlace->finish(true);
}

void BoardCanvas::editElementAt(int index, const QPointF& p) {
    const QJsonObject el = elementList.at(index).toObject();
    const QString type = strOr(el, "type");
    if (type == "sticky" || type == "text" || type == "shape")
        openInPlaceEditor(el, "text", p);
    else if (type == "table")
        openInPlaceEditor(el, "cells", p);
    else if (type == "frame")
        openInPlaceEditor(el, "name", p);
    else if (type == "comment")
        emit commentActivated(strOr(el, "id"));
}

void BoardCanvas::openInPlaceEditor(const QJsonObject& el, const QString& key, const QPointF& p) {
    commitInPlaceEdit();
    inPlacePlaced = false;
    const QString type = strOr(el, "type");
    const double x = numOr(el, "x", 0), y = numOr(el, "y", 0);
    const QFont base = font();
    QFont f = base;
    QRectF world;
    QString initial = strOr(el, key);
    QString name;
    QColor paper = darkCanvas ? QColor(0x0E, 0x1A, 0x1A) : QColor(Qt::white);
    QColor ink = col(strOr(el, "color"), darkCanvas ? QColor(Qt::white) : QColor(Qt::black));
    bool multiLine = true;
    Qt::Alignment align = Qt::AlignLeft;
    double margin = 2;

    if (type == "sticky") {
        name = "Edit sticky";
        world = QRectF(x, y, numOr(el, "w", 160), numOr(el, "h", 120)).normalized();
        paper = col(strOr(el, "color"), QColor(0xFE, 0xF3, 0xC7));
        ink = QColor(0x37, 0x2f, 0x12);
        margin = 8;
    } else if (type == "text") {
        name = "Edit text";
        multiLine = false;
        const double points = 0.6 * numOr(el, "size", 18);
        f = styled(base, el);
        f.setPointSizeF(std::max(1.0, points));
        const QFontMetricsF fm(f);
        double left = x;
        const QString a = strOr(el, "align");
        if (a == "center" || a == "right") {
            const double advance = fm.horizontalAdvance(initial);
            left -= a == "center" ? advance / 2 : advance;
        }
        world = QRectF(left, y - fm.ascent(), std::max(fm.horizontalAdvance(initial), 120.0), fm.height())
                    .adjusted(-margin, -margin, margin, margin);
        f = scaledFont(f, points, zoom);
    } else if (type == "shape") {
        name = "Shape text";
        world = elBounds(el).normalized();
        f = styled(base, el);
        align = strOr(el, "align") == "left"    ? Qt::AlignLeft
                : strOr(el, "align") == "right" ? Qt::AlignRight
                                                : Qt::AlignHCenter;
        const QString fill = strOr(el, "fill");
        if (!fill.isEmpty() && fill != "none")
            paper = col(fill, paper);
        margin = 6;
    } else if (type == "table") {
        multiLine = false;
        const editrules::Cell cell = editrules::tableCellAt(el, p);
        inPlaceRow = cell.row;
        inPlaceCol = cell.col;
        const int rows = countOr(el, "rows", 1), cols = countOr(el, "cols", 1);
        const QJsonArray cells = normalizeCells(el.value("cells").toArray(), rows, cols);
        initial = cells.at(cell.row).toArray().at(cell.col).toString();
        name = QString("Cell R%1C%2").arg(cell.row + 1).arg(cell.col + 1);
        const double cw = numOr(el, "w", 240) / cols, rh = numOr(el, "h", 120) / rows;
        world = QRectF(x + cell.col * cw, y + cell.row * rh, cw, rh).normalized();
        f.setPointSizeF(9);
        ink = QColor(0x1f, 0x29, 0x37);
        paper = Qt::white;
    } else {
        name = "Rename frame";
        multiLine = false;
        f.setPointSizeF(10);
        f.setWeight(QFont::Bold);
        const QRectF box = elBounds(el).normalized();
        const QFontMetricsF fm(f);
        world = QRectF(box.x() + 6, box.y() - 8 - fm.ascent(), std::max(fm.horizontalAdvance(initial), 120.0),
                       fm.height())
                    .adjusted(-margin, -margin, margin, margin);
        ink = QColor(0x64, 0x74, 0x8b);
    }
    if (type != "text")
        f = scaledFont(f, f.pointSizeF(), zoom);

    const QRectF shown((world.topLeft() - origin) * zoom, world.size() * zoom);
    const QRect minimum = shown.toAlignedRect();
    inPlaceId = strOr(el, "id");
    inPlaceKey = key;
    inPlace = new InPlaceEditor(this, QRect(minimum.topLeft(), minimum.size().expandedTo(QSize(24, 18))),
                                multiLine);
    inPlace->setAccessibleName(name);
    inPlace->setFont(f);
    inPlace->document()->setDocumentMargin(std::max(1.0, margin * zoom));
    // A style sheet, not the palette: the application's style sheet would override a palette.
    inPlace->setStyleSheet(QStringLiteral("QTextEdit{background:%1;color:%2;border:none;}")
                               .arg(paper.name(QColor::HexArgb), ink.name(QColor::HexArgb)));
    inPlace->setPlainText(initial);
    inPlace->selectAll();
    inPlace->setAlignment(align);
    connect(inPlace, &InPlaceEditor::finished, this, [this](bool commit) { finishInPlaceEdit(commit); });
    inPlace->show();
    inPlace->setFocus(Qt::OtherFocusReason);
}

void BoardCanvas::finishInPlaceEdit(bool commit) {
    InPlaceEditor* editor = inPlace;
    if (!editor)
        return;
    inPlace = nullptr;
    const bool placed = inPlacePlaced;
    inPlacePlaced = false;
    const QString text = editor->toPlainText();
    // Ended by a key, the keyboard goes back to the board; ended by a click elsewhere, it stays there.
    // The board takes it before the box goes: a focused box that hides hands the focus along the
    // window's chain, and the scroll area would scroll to whatever got it.
    const bool keepKeyboard = editor->hasFocus();
    if (keepKeyboard)
        setFocus(Qt::OtherFocusReason);
    editor->hide();
    editor->deleteLater();
    // The board may have changed during the edit: the element is read as it is now and only the
    // edited key is written, so a peer's change to any other key stays.
    const int i = idxOf(inPlaceId);
    if (i < 0)
        return;
    const QJsonObject before = elementList.at(i).toObject();
    // A placed element the user backed out of goes as if never placed; a text needs some text.
    if (placed && (!commit || (text.isEmpty() && strOr(before, "type") == QLatin1String("text")))) {
        removeIndices({i});
        update();
        return;
    }
    if (!commit)
        return;
    const QJsonObject after = editrules::withEditedText(before, inPlaceKey, {inPlaceRow, inPlaceCol}, text);
    if (after == before && !placed)
        return;
    elementList.replace(i, after);
    noteReplaced(i);
    update();
    emit changed();
}
