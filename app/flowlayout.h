#pragma once

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>

// One entry of a flowing row: its preferred size, and whether it takes the room left in its row
// (a stretch).
struct FlowItem {
    QSize size;
    bool fill = false;
};

// Places `items` left to right in rows no wider than `width`, starting a new row when the next
// item does not fit; items are centred vertically in their row, and the room left in a row goes to
// its filling items. Returns one rectangle per item, relative to the top-left corner.
QList<QRect> flowPlacement(const QList<FlowItem>& items, int width, int spacing);

// A horizontal layout that wraps onto further rows when its widget is narrower than its contents,
// so that a bar with many controls never forces the window wider than the screen.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr);
    ~FlowLayout() override;

    void addStretch();
    void addSpacing(int size);

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int effectiveSpacing() const;
    // The shown items with their placement inside `width` (margins excluded).
    QList<QRect> place(int width, QList<QLayoutItem*>* shown) const;

    QList<QLayoutItem*> items;
};
