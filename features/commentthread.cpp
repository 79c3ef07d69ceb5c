/*
 * Shows one comment of the board in a modal dialog, with its first message and replies, and turns
 * the button pressed into a single change to the board. The thread is drawn from the comment as it
 * was on opening, while the change goes into a fresh copy fetched by id after the dialog has
 * closed. The buttons only record a choice and close the dialog; the switch after exec() carries
 * the choice out. Text made of whitespace alone counts as no message, which decides between
 * starting a thread and replying to one.
 */
#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"
#include "model/element.h"

#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Ends with a semicolon so that more declarations can be appended, as the reply authors do with
// their top margin.
const QString kMetaStyle = QStringLiteral("color:#6b7280;font-size:11px;");

// Labels show what participants typed as plain text, never as markup.
QLabel* plainLabel(const QString& text, const QString& accessibleName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAccessibleName(accessibleName);
    return label;
}

QPushButton* dialogButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setAccessibleName(text);
    // Push buttons in a QDialog are auto-default, so Enter could press one of them, Delete
    // included; this leaves Enter without a button to trigger.
    b->setAutoDefault(false);
    return b;
}

bool hasFirstMessage(const QJsonObject& comment) {
    return !strOr(comment, QStringLiteral("text")).trimmed().isEmpty();
}

} // namespace

void MainWindow::openCommentThread(const QString& requestedId) {
    // A copy: the caller's string may change while the dialog and the save wait in event loops.
    const QString id = requestedId;
    const QJsonObject comment = canvas->byId(id);
    if (comment.value(QStringLiteral("type")).toString() != QLatin1String("comment"))
        return;
    const bool started = hasFirstMessage(comment);
    const bool resolved = boolOf(comment, QStringLiteral("resolved"));

    QDialog dialog(this);
    dialog.setModal(true);
    dialog.setMinimumWidth(400);
    dialog.setWindowTitle(resolved ? QStringLiteral("Comment \u00B7 resolved") : QStringLiteral("Comment"));
    dialog.setAccessibleName(dialog.windowTitle());
    auto* layout = new QVBoxLayout(&dialog);

    if (started) {
        auto* author =
            plainLabel(strOr(comment, QStringLiteral("author")), QStringLiteral("Author"), &dialog);
        author->setStyleSheet(kMetaStyle);
        layout->addWidget(author);
        auto* text = plainLabel(strOr(comment, QStringLiteral("text")), QStringLiteral("Comment"), &dialog);
        text->setWordWrap(true);
        layout->addWidget(text);
        for (const QJsonValue& v : comment.value(QStringLiteral("replies")).toArray()) {
            const QJsonObject reply = v.toObject();
            auto* replyAuthor =
                plainLabel(strOr(reply, QStringLiteral("author")), QStringLiteral("Reply author"), &dialog);
            replyAuthor->setStyleSheet(kMetaStyle + QStringLiteral("margin-top:6px;"));
            layout->addWidget(replyAuthor);
            auto* replyText =
                plainLabel(strOr(reply, QStringLiteral("text")), QStringLiteral("Reply"), &dialog);
            replyText->setWordWrap(true);
            layout->addWidget(replyText);
        }
    }

    auto* field = new QPlainTextEdit(&dialog);
    field->setPlaceholderText(started ? QStringLiteral("Reply\u2026")
                                      : QStringLiteral("Write a comment\u2026"));
    field->setAccessibleName(field->placeholderText());
    field->setMaximumHeight(90);
    layout->addWidget(field);

    auto* row = new QHBoxLayout;
    auto* post = dialogButton(started ? QStringLiteral("Reply") : QStringLiteral("Add"), &dialog);
    auto* state = dialogButton(resolved ? QStringLiteral("Reopen") : QStringLiteral("Resolve"), &dialog);
    auto* remove = dialogButton(QStringLiteral("Delete"), &dialog);
    remove->setStyleSheet(QStringLiteral("color:#b00020;"));
    auto* close = dialogButton(QStringLiteral("Close"), &dialog);
    row->addWidget(post);
    row->addWidget(state);
    row->addStretch();
    row->addWidget(remove);
    row->addWidget(close);
    layout->addLayout(row);

    // The dialog closes first and the change is made after it: the save that follows waits in an
    // event loop, and an open dialog would take a second click as a second reply meanwhile.
    enum class Choice { None, Post, ToggleState, Delete };
    // The handlers hold choice and dialog by reference, which works because exec() returns only
    // once the dialog has closed, so both locals outlive the clicks. Close and Escape reject the
    // dialog and leave None in place.
    Choice choice = Choice::None;
    connect(post, &QPushButton::clicked, &dialog, [&dialog, &choice] {
        choice = Choice::Post;
        dialog.accept();
    });
    connect(state, &QPushButton::clicked, &dialog, [&dialog, &choice] {
        choice = Choice::ToggleState;
        dialog.accept();
    });
    connect(remove, &QPushButton::clicked, &dialog, [&dialog, &choice] {
        choice = Choice::Delete;
        dialog.accept();
    });
    connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);

    if (dialog.exec() != QDialog::Accepted)
        return;
    // The field is a child of the dialog, which lives until this function returns, so its text can
    // still be read after closing. Posting a blank message changes nothing.
    const QString message = field->toPlainText().trimmed();
    if (choice == Choice::Post && message.isEmpty())
        return;

    // Others may have changed or deleted the comment while the dialog was open: the change goes
    // into the comment as it is now, touching only what this command owns.
    QJsonObject current = canvas->byId(id);
    // Going on with an empty object would hand the board an element made of nothing but the keys
    // inserted below.
    if (current.isEmpty()) {
        statusLabel->setText(QStringLiteral("The comment was deleted meanwhile"));
        return;
    }
    switch (choice) {
    case Choice::Post:
        // Asked again of the current comment, not taken from `started`: if the comment was blank
        // on opening and somebody else has written the first message since, this text becomes a
        // reply instead of overwriting theirs.
        if (!hasFirstMessage(current)) {
            current.insert(QStringLiteral("text"), message);
            current.insert(QStringLiteral("author"), myName);
        } else {
            QJsonArray replies = current.value(QStringLiteral("replies")).toArray();
            replies.append(
                QJsonObject{{QStringLiteral("author"), myName},
                            {QStringLiteral("text"), message},
                            {QStringLiteral("ts"), QDateTime::currentDateTime().toString(Qt::ISODate)}});
            // toArray() gave a copy, so the extended list has to be put back. A comment without
            // replies starts from an empty array.
            current.insert(QStringLiteral("replies"), replies);
        }
        canvas->updateElementById(id, current);
        break;
    case Choice::ToggleState:
        current.insert(QStringLiteral("resolved"), !boolOf(current, QStringLiteral("resolved")));
        canvas->updateElementById(id, current);
        break;
    case Choice::Delete:
        canvas->removeElementById(id);
        break;
    case Choice::None:
        break;
    }
}
