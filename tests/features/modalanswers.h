#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <functional>

// While it lives, answers every message box that opens with `button` (or, when the box has no
// such button, with its escape button), as a person would click it, and records
// "title|text|informative text" of each in `seen`.
class BoxAnswers {
public:
    explicit BoxAnswers(QMessageBox::StandardButton button) {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this, button] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible())
                    continue;
                seen.append(box->windowTitle() + QLatin1Char('|') + box->text() + QLatin1Char('|') +
                            box->informativeText());
                QAbstractButton* b = box->button(button);
                if (!b)
                    b = box->escapeButton() ? box->escapeButton() : box->buttons().value(0);
                b->click();
                return;
            }
        });
        timer.start();
    }
    QStringList seen;

private:
    QTimer timer;
};

// While it lives, runs `act` once on the first visible dialog titled `title` (not a message box),
// from inside that dialog's own loop.
class DialogAction {
public:
    DialogAction(const QString& title, std::function<void(QDialog*)> act) : m_act(std::move(act)) {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this, title] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QDialog*>(w);
                if (dialog && !qobject_cast<QMessageBox*>(w) && dialog->isVisible() &&
                    dialog->windowTitle() == title) {
                    timer.stop();
                    ran = true;
                    m_act(dialog);
                    return;
                }
            }
        });
        timer.start();
    }
    bool ran = false;

private:
    std::function<void(QDialog*)> m_act;
    QTimer timer;
};
