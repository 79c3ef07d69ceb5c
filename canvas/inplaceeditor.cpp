#include "canvas/inplaceeditor.h"

#include <QAbstractTextDocumentLayout>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <cmath>

InPlaceEditor::InPlaceEditor(QWidget* parent, const QRect& minimumRect, bool multiLineText)
    : QTextEdit(parent), minimum(minimumRect), multiLine(multiLineText) {
    setAcceptRichText(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(multiLine ? QTextEdit::WidgetWidth : QTextEdit::NoWrap);
    setTabChangesFocus(true);
    setGeometry(minimum);
    connect(this, &QTextEdit::textChanged, this, [this] { fitText(); });
}

void InPlaceEditor::finish(bool commit) {
    if (done)
        return;
    done = true;
    emit finished(commit);
}

bool InPlaceEditor::event(QEvent* event) {
    // The keys that end the edit belong to the box, not to the window's shortcuts.
    if (event->type() == QEvent::ShortcutOverride) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter) {
            event->accept();
            return true;
        }
    }
    return QTextEdit::event(event);
}

void InPlaceEditor::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (event->key() == Qt::Key_Escape) {
        finish(false);
        return;
    }
    if (enter && (event->modifiers().testFlag(Qt::ControlModifier) || !multiLine)) {
        finish(true);
        return;
    }
    // A new line is plain text: Shift+Enter would otherwise insert a line separator.
    if (enter) {
        insertPlainText(QStringLiteral("\n"));
        return;
    }
    QTextEdit::keyPressEvent(event);
}

void InPlaceEditor::focusOutEvent(QFocusEvent* event) {
    QTextEdit::focusOutEvent(event);
    // A context menu or another window taking the focus for a moment does not end the edit.
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason)
        finish(true);
}

void InPlaceEditor::fitText() {
    QSize size = minimum.size();
    const QSizeF doc = document()->documentLayout()->documentSize();
    if (!multiLine)
        size.setWidth(std::max(size.width(), int(std::ceil(document()->idealWidth())) + 4));
    size.setHeight(std::max(size.height(), int(std::ceil(doc.height())) + 2));
    resize(size);
    verticalScrollBar()->setValue(0);
}
