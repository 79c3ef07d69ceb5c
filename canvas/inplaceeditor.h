#pragma once

#include <QTextEdit>

// The text box laid over an element while its text is edited on the board. It grows with its text
// and says once how the edit ended: Escape cancels; Control+Enter, Enter in a single-line box and
// leaving the box commit.
class InPlaceEditor : public QTextEdit {
    Q_OBJECT

public:
    // `minimum` is the box's smallest size in widget pixels; it grows down, and single-line boxes
    // also to the right, as the text needs.
    InPlaceEditor(QWidget* parent, const QRect& minimum, bool multiLine);

    bool isMultiLine() const { return multiLine; }
    // Ends the edit as if committed, unless it has ended already.
    void finish(bool commit);

signals:
    void finished(bool commit);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void fitText();

    QRect minimum;
    bool multiLine;
    bool done = false;
};
