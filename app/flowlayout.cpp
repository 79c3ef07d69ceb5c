/*
 * Implements a wrapping row layout in two parts. flowPlacement is plain arithmetic on sizes, while
 * FlowLayout owns the layout items and feeds the shown ones to it through place. heightForWidth
 * and setGeometry both go through place, so the height reported for a width matches the rows later
 * laid out at that width.
 */
#include "app/flowlayout.h"

#include <QSpacerItem>
#include <QStyle>
#include <QWidget>

#include <algorithm>

QList<QRect> flowPlacement(const QList<FlowItem>& items, int width, int spacing) {
    QList<QRect> out;
    out.reserve(items.size());
    int rowStart = 0;
    int y = 0;
    // Places items rowStart to end - 1 once the row's members are known, since centring needs the
    // tallest height and stretches need the room left. With width 100, spacing 10 and widths 20, 0
    // (fill) and 30, used is 70, so the stretch gets 30 and the last item ends at 100.
    const auto finishRow = [&](int end) {
        int used = 0;
        int height = 0;
        int fills = 0;
        for (int i = rowStart; i < end; ++i) {
            used += items.at(i).size.width() + (i > rowStart ? spacing : 0);
            height = std::max(height, items.at(i).size.height());
            fills += items.at(i).fill ? 1 : 0;
        }
        const int spare = std::max(0, width - used);
        int x = 0;
        int filled = 0;
        for (int i = rowStart; i < end; ++i) {
            const FlowItem& item = items.at(i);
            int w = item.size.width();
            if (item.fill) {
                // With 31 to spare and two filling items, the first gets 15 and the second 16.
                // fills is at least 1 here, so the division is defined.
                ++filled;
                // The last filling item takes the remainder, so the row ends at the right edge.
                w += spare / fills + (filled == fills ? spare % fills : 0);
            }
            out.append(QRect(x, y + (height - item.size.height()) / 2, w, item.size.height()));
            x += w + spacing;
        }
        y += height + spacing;
        rowStart = end;
    };
    int x = 0;
    for (int i = 0; i < items.size(); ++i) {
        const int w = items.at(i).size.width();
        // x already includes the gap after the previous item. The i > rowStart test lets an item
        // wider than the whole row stand alone instead of closing an empty row before it.
        if (i > rowStart && x + w > width) {
            finishRow(i);
            x = 0;
        }
        x += w + spacing;
    }
    // The loop closes a row only when another item follows it, so the last row is still open here.
    finishRow(int(items.size()));
    return out;
}

FlowLayout::FlowLayout(QWidget* parent) : QLayout(parent) {}

// The layout owns its items; deleting a widget's item does not delete the widget.
FlowLayout::~FlowLayout() {
    qDeleteAll(items);
}

void FlowLayout::addStretch() {
    addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

void FlowLayout::addSpacing(int size) {
    addItem(new QSpacerItem(size, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
}

void FlowLayout::addItem(QLayoutItem* item) {
    items.append(item);
    invalidate();
}

int FlowLayout::count() const {
    return int(items.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    // value() gives null for an index out of range, which is how Qt's layout code finds the end.
    return items.value(index);
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items.size())
        return nullptr;
    // Ownership of the item passes to the caller.
    QLayoutItem* item = items.takeAt(index);
    invalidate();
    return item;
}

Qt::Orientations FlowLayout::expandingDirections() const {
    return {};
}

bool FlowLayout::hasHeightForWidth() const {
    return true;
}

int FlowLayout::effectiveSpacing() const {
    // A negative spacing means none was set, so the style's value is used, or 6 without a parent
    // widget.
    if (spacing() >= 0)
        return spacing();
    const QWidget* w = parentWidget();
    return w ? w->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, w) : 6;
}

QList<QRect> FlowLayout::place(int width, QList<QLayoutItem*>* shown) const {
    QList<FlowItem> flow;
    for (QLayoutItem* item : items) {
        // A spacer is "empty" too, but it still takes its place in the row.
        if (item->isEmpty() && !item->spacerItem())
            continue;
        // shown and flow grow together, so rectangle i belongs to shown item i; setGeometry relies
        // on this. The caller passes an empty list.
        shown->append(item);
        flow.append(FlowItem{item->sizeHint(), bool(item->expandingDirections() & Qt::Horizontal)});
    }
    return flowPlacement(flow, width, effectiveSpacing());
}

int FlowLayout::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    QList<QLayoutItem*> shown;
    const QList<QRect> rects = place(width - m.left() - m.right(), &shown);
    int bottom = 0;
    for (const QRect& r : rects)
        bottom = std::max(bottom, r.y() + r.height());
    return bottom + m.top() + m.bottom();
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (QLayoutItem* item : items) {
        // The widest single item sets the minimum width, because everything else can wrap.
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // Everything in one row.
    int width = 0;
    int height = 0;
    for (QLayoutItem* item : items) {
        if (item->isEmpty() && !item->spacerItem())
            continue;
        width += item->sizeHint().width() + (width > 0 ? effectiveSpacing() : 0);
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    QList<QLayoutItem*> shown;
    const QList<QRect> rects = place(inner.width(), &shown);
    // The rectangles start at 0,0, so they are moved to the corner inside the margins.
    for (int i = 0; i < shown.size(); ++i)
        shown.at(i)->setGeometry(rects.at(i).translated(inner.topLeft()));
}
