// Publishing the open board as a public read-only page, and its saved versions.

#include "app/mainwindow.h"

#include "canvas/boardcanvas.h"
#include "net/desktop.h"
#include "net/session.h"

#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

const QString kTitle = QStringLiteral("Quillory");

QString shareLink(const QString& publishToken) {
    return Session::apiBase() + QStringLiteral("/board/view.html?t=") +
           QString::fromLatin1(QUrl::toPercentEncoding(publishToken));
}

// A row of the history: its name, then when and how many elements.
QString versionRowText(const QString& name, const QString& when, qsizetype count) {
    return QStringLiteral("%1\n%2 \u00B7 %3 item%4")
        .arg(name, when, QString::number(count), count == 1 ? QString() : QStringLiteral("s"));
}

// The version number a history row restores, under this role; 0 for the board as it is now.
constexpr int kVersionNumberRole = Qt::UserRole + 1;

QDialogButtonBox* closeBox(QDialog* dialog) {
    auto* box = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    box->button(QDialogButtonBox::Close)->setAccessibleName(QStringLiteral("Close"));
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

QPushButton* pushButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setAccessibleName(text);
    b->setAutoDefault(false);
    return b;
}

} // namespace

void MainWindow::shareBoard() {
    if (boardId.isEmpty()) {
        QMessageBox::information(this, kTitle, QStringLiteral("Open or create a board first."));
        return;
    }
    const QString id = boardId;
    statusLabel->setText(QStringLiteral("Publishing\u2026"));
    const QString token = api.publishBoard(id);
    if (token.isEmpty()) {
        statusLabel->setText(QStringLiteral("Share failed"));
        QMessageBox::warning(this, kTitle, QStringLiteral("Couldn't publish this board."));
        return;
    }
    statusLabel->setText(QStringLiteral("Shared"));
    const QString link = shareLink(token);

    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Public share link"));
    dialog.setMinimumWidth(460);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(
        QStringLiteral("Anyone with this link can view a read-only copy \u2014 no sign-in needed."),
        &dialog));
    auto* field = new QLineEdit(link, &dialog);
    field->setReadOnly(true);
    field->setAccessibleName(QStringLiteral("Share link"));
    field->selectAll();
    layout->addWidget(field);

    auto* row = new QHBoxLayout();
    auto* copy = pushButton(QStringLiteral("Copy link"), &dialog);
    auto* open = pushButton(QStringLiteral("Open"), &dialog);
    auto* stop = pushButton(QStringLiteral("Stop sharing"), &dialog);
    stop->setStyleSheet(QStringLiteral("color:#b00020;"));
    row->addWidget(copy);
    row->addWidget(open);
    row->addStretch();
    row->addWidget(stop);
    layout->addLayout(row);
    layout->addWidget(closeBox(&dialog));

    connect(copy, &QPushButton::clicked, &dialog, [this, link] {
        QGuiApplication::clipboard()->setText(link);
        statusLabel->setText(QStringLiteral("Link copied"));
    });
    connect(open, &QPushButton::clicked, &dialog, [link] { Desktop::openUrl(QUrl(link)); });
    connect(stop, &QPushButton::clicked, &dialog, [this, id, &dialog] {
        // A link that is still public must never be reported as withdrawn.
        if (!api.unpublishBoard(id)) {
            statusLabel->setText(QStringLiteral("Stop sharing failed"));
            QMessageBox::warning(&dialog, kTitle,
                                 QStringLiteral("Couldn't stop sharing this board. The link still works."));
            return;
        }
        statusLabel->setText(QStringLiteral("Sharing stopped"));
        dialog.accept();
    });
    dialog.exec();
}

void MainWindow::showVersions() {
    if (boardId.isEmpty()) {
        QMessageBox::information(this, kTitle, QStringLiteral("Open or create a board first."));
        return;
    }
    const QString id = boardId;
    const QList<VersionMeta> list = api.versions(id);
    // Another board may have been opened while the list was on its way.
    if (boardId != id)
        return;

    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Version history"));
    dialog.setMinimumWidth(440);
    auto* layout = new QVBoxLayout(&dialog);
    if (list.isEmpty()) {
        layout->addWidget(new QLabel(
            QStringLiteral("No saved versions yet \u2014 edits are snapshotted as you work."), &dialog));
    } else {
        auto* rows = new QListWidget(&dialog);
        rows->setMinimumHeight(280);
        rows->setAccessibleName(QStringLiteral("Versions"));
        // "Latest" is the board as it is now; every saved version, the newest included, can be
        // brought back under its number.
        new QListWidgetItem(
            versionRowText(QStringLiteral("Latest"), QStringLiteral("now"), canvas->elementList.size()),
            rows);
        for (int i = 0; i < list.size(); ++i) {
            const int number = int(list.size()) - i;
            auto* item = new QListWidgetItem(versionRowText(QStringLiteral("Version %1").arg(number),
                                                            list.at(i).ts, list.at(i).elementCount),
                                             rows);
            item->setData(Qt::UserRole, list.at(i).vid);
            item->setData(kVersionNumberRole, number);
        }
        layout->addWidget(rows);
        auto* row = new QHBoxLayout();
        row->addStretch();
        auto* restore = pushButton(QStringLiteral("Restore selected"), &dialog);
        row->addWidget(restore);
        layout->addLayout(row);
        connect(restore, &QPushButton::clicked, &dialog, [this, id, rows, &dialog] {
            // Focus alone makes a row current without choosing it; only a selected row counts.
            const QList<QListWidgetItem*> chosen = rows->selectedItems();
            if (chosen.isEmpty())
                return;
            const QString vid = chosen.first()->data(Qt::UserRole).toString();
            const int number = chosen.first()->data(kVersionNumberRole).toInt();
            // The board as it is now needs no restoring.
            if (vid.isEmpty())
                return;
            // Everybody on the board sees its content replaced, so the user says so first.
            const auto answer = QMessageBox::question(
                &dialog, kTitle,
                QStringLiteral("Restore version %1? Everyone on this board will see it.").arg(number),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != QMessageBox::Yes || boardId != id)
                return;
            // The service also sends the restore to the live session, possibly during the wait:
            // the step is measured from the board as it was before asking.
            const QJsonArray before = canvas->elementList;
            const QJsonObject reply = api.restoreVersion(id, vid);
            if (reply.contains(QLatin1String("elements")) && boardId == id) {
                canvas->selectedIds.clear();
                emit canvas->selectionChanged(0);
                canvas->update();
                QJsonArray restored = reply.value(QLatin1String("elements")).toArray();
                sortByOrder(restored);
                canvas->elementList = restored;
                canvas->elementsSynced();
                canvas->ensureCanvasSize();
                canvas->update();
                recordRestore(before, qint64(reply.value(QLatin1String("live_seq")).toDouble()));
                statusLabel->setText(QStringLiteral("Version restored"));
                // The others see the board change under them; this tells them who did it.
                session.announceRestore(number);
            }
            dialog.accept();
        });
    }
    layout->addWidget(closeBox(&dialog));
    dialog.exec();
}
