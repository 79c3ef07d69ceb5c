#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QTimer>
#include <QWidget>

// The first button of type `Button` below `root` whose text is exactly `text`, or null.
template <typename Button = QAbstractButton> Button* buttonWithText(QWidget* root, const QString& text) {
    for (Button* b : root->findChildren<Button*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

// Keeps the window's preferences of a test run in `dir` instead of the user's settings.
inline void isolateSettings(const QString& dir) {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir);
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir + QStringLiteral("/data")));
}

// Forgets the window's remembered state and the changes kept from an earlier window, so that each
// test's window starts with no board open and nothing to send.
inline void forgetRememberedWindow() {
    QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory")).clear();
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/journal"))
        .removeRecursively();
}

// Answers the next message box that opens with `button`, as a person would click it. The returned
// counter tells how many boxes were answered.
inline QTimer* answerMessageBoxes(QMessageBox::StandardButton button, int* answered, QObject* owner) {
    auto* timer = new QTimer(owner);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, owner, [button, answered] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->isVisible()) {
                ++*answered;
                // A notice that only has OK is acknowledged whatever the answer to questions is.
                QAbstractButton* choice = box->button(button);
                (choice ? choice : box->buttons().value(0))->click();
                return;
            }
        }
    });
    timer->start();
    return timer;
}
