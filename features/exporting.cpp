// Writing the open board as an SVG document, a PNG snapshot of the canvas or a one-page PDF.

#include "app/mainwindow.h"

#include "canvas/boardcanvas.h"
#include "export/svgwriter.h"

#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>

namespace {

// Whether a picture of `size` may be made at all: the toolkit's image allocation limit applies
// to pictures written as well as read, so an export never asks for more memory than a load could.
bool pictureFits(const QSize& size) {
    if (size.isEmpty())
        return false;
    // Four bytes a pixel, as in the RGB32 image of the PNG export, widened to 64 bits first so
    // that the product cannot overflow an int. With a limit of 256, 8000 by 8000 pixels take
    // 256,000,000 bytes and fit in the 268,435,456 allowed, while 8200 by 8200 take 268,960,000
    // and do not. A limit of 0 means no limit.
    const qint64 bytes = qint64(size.width()) * size.height() * 4;
    const int limitMb = QImageReader::allocationLimit();
    return limitMb <= 0 || bytes <= qint64(limitMb) * 1024 * 1024;
}

} // namespace

// An empty result means no file was chosen, and the exports and insertImage stop there without a
// message. A hook, when set, answers in place of the dialogs. The suggested name is used by the
// save dialog only.
QString MainWindow::askFileName(const FileRequest& request) {
    if (fileDialogHook)
        return fileDialogHook(request);
    if (request.save)
        return QFileDialog::getSaveFileName(this, request.caption, request.suggested, request.filter);
    return QFileDialog::getOpenFileName(this, request.caption, QString(), request.filter);
}

namespace {

QString suggestedName(const QString& title, const QString& extension) {
    return (title.isEmpty() ? QStringLiteral("board") : title) + extension;
}

// The fixed first line says which export failed; the second names the file and the reason.
void warnExportFailed(QWidget* parent, const QString& format, const QString& path, const QString& reason) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Quillory"),
                    QStringLiteral("Couldn't write the %1 file.").arg(format), QMessageBox::Ok, parent);
    // Both values go into one arg() call, so a path that itself contains %2 does not get the
    // reason filled into it.
    box.setInformativeText(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), reason));
    box.exec();
}

} // namespace

void MainWindow::exportSvg() {
    if (boardId.isEmpty())
        return;
    const QString path =
        askFileName({true, QStringLiteral("Export SVG"), suggestedName(boardTitle, QStringLiteral(".svg")),
                     QStringLiteral("SVG (*.svg)")});
    if (path.isEmpty())
        return;
    const QByteArray text = buildSvg(QJsonArray(canvas->elementList), canvas->contentBounds()).toUtf8();
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only in commit(). The chain
    // stops at the first failure, so after a short write nothing is committed and a file already
    // at that path keeps its old content.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || file.write(text) != text.size() ||
        !file.commit()) {
        warnExportFailed(this, QStringLiteral("SVG"), path, file.errorString());
        return;
    }
    statusLabel->setText(QStringLiteral("Exported SVG"));
}

void MainWindow::exportPng() {
    if (boardId.isEmpty())
        return;
    // The snapshot is taken before the dialog covers anything, as the canvas shows now.
    const QSize size = canvas->size();
    // Stays null when the size is refused or the allocation fails; that is reported only once a
    // path has been chosen.
    QImage picture;
    if (pictureFits(size)) {
        picture = QImage(size, QImage::Format_RGB32);
        if (!picture.isNull()) {
            // A new QImage holds uninitialised pixels, so it needs a background before the canvas
            // paints over it.
            picture.fill(Qt::white);
            canvas->render(&picture);
        }
    }
    const QString path =
        askFileName({true, QStringLiteral("Export PNG"), suggestedName(boardTitle, QStringLiteral(".png")),
                     QStringLiteral("PNG (*.png)")});
    if (path.isEmpty())
        return;
    if (picture.isNull()) {
        warnExportFailed(
            this, QStringLiteral("PNG"), path,
            QStringLiteral("a picture of %1 \u00D7 %2 pixels is more than can be made in memory. "
                           "Reset the zoom, or export a PDF.")
                .arg(size.width())
                .arg(size.height()));
        return;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !picture.save(&file, "PNG") || !file.commit()) {
        warnExportFailed(this, QStringLiteral("PNG"), path, file.errorString());
        return;
    }
    statusLabel->setText(QStringLiteral("Exported PNG"));
}

void MainWindow::exportPdf() {
    if (boardId.isEmpty())
        return;
    const QString path =
        askFileName({true, QStringLiteral("Export PDF"), suggestedName(boardTitle, QStringLiteral(".pdf")),
                     QStringLiteral("PDF (*.pdf)")});
    if (path.isEmpty())
        return;
    const QRectF b = canvas->contentBounds();
    // Leaves 40 units of margin on each side. Content of 600 by 400 at (100, 50) gives a page of
    // 680 by 480, and the translation by (-60, -10) below puts its top left corner at (40, 40).
    const double w = b.width() + 80, h = b.height() + 80;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        warnExportFailed(this, QStringLiteral("PDF"), path, file.errorString());
        return;
    }
    bool painted = false;
    {
        // The inner block destroys the painter and the writer before commit() closes the file they
        // write to.
        QPdfWriter writer(&file);
        // At 72 dots per inch one painter unit is one point, so w and h serve both as the page
        // size and as the area to fill.
        writer.setResolution(72);
        writer.setPageSize(QPageSize(QSizeF(w, h), QPageSize::Point));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter;
        if (painter.begin(&writer)) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.fillRect(QRectF(0, 0, w, h), Qt::white);
            painter.translate(40 - b.x(), 40 - b.y());
            canvas->renderContent(painter);
            painted = painter.end();
        }
    }
    // If painting failed, commit() is skipped and the unfinished file is discarded. The file may
    // have no error of its own then, hence the separate reason.
    if (!painted || !file.commit()) {
        warnExportFailed(this, QStringLiteral("PDF"), path,
                         painted ? file.errorString() : QStringLiteral("the page could not be drawn."));
        return;
    }
    statusLabel->setText(QStringLiteral("Exported PDF"));
}
