// Pictures pasted from the system clipboard or dropped onto the canvas.

#include "canvas/boardcanvas.h"
#include "canvas/picture.h"

#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QJsonArray>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>
#include <algorithm>

namespace {

// Several pictures dropped at once fan out from the drop point so that each stays visible.
constexpr double kDropStagger = 24.0;

// Any local file counts, whatever its type, because nothing is read during the drag. Whether it
// holds a picture is found out by readPicture at the drop.
bool carriesPictures(const QMimeData* mime) {
    if (!mime)
        return false;
    if (mime->hasImage())
        return true;
    const QList<QUrl> urls = mime->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); });
}

} // namespace

// Each picture is centred on its own point, so the third of a drop lies 48 units right of and
// below the first. They are collected and handed to addElements in one call.
void BoardCanvas::placePictures(const QList<QImage>& images, const QPointF& centre) {
    QJsonArray added;
    QPointF at = centre;
    for (const QImage& image : images) {
        const QImage capped = capPicture(image);
        const QSizeF size = pictureDisplaySize(capped.size());
        added.append(pictureElement(capped, at - QPointF(size.width() / 2, size.height() / 2)));
        at += QPointF(kDropStagger, kDropStagger);
    }
    // A drop whose files were all refused arrives here with no images and leaves the board
    // untouched.
    if (!added.isEmpty())
        addElements(added);
}

// Returns whether the clipboard offered an image, not whether one was placed: an image that cannot
// be decoded is reported to the user and still gives true.
bool BoardCanvas::pastePicture() {
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    if (!mime || !mime->hasImage())
        return false;
    const QImage image = qvariant_cast<QImage>(mime->imageData());
    if (image.isNull()) {
        QMessageBox::warning(this, QStringLiteral("Quillory"), QStringLiteral("Couldn't load that image."));
        return true;
    }
    placePictures({image}, visibleWorldRect().center());
    return true;
}

void BoardCanvas::dragEnterEvent(QDragEnterEvent* event) {
    if (carriesPictures(event->mimeData()))
        event->acceptProposedAction();
}

void BoardCanvas::dragMoveEvent(QDragMoveEvent* event) {
    if (carriesPictures(event->mimeData()))
        event->acceptProposedAction();
}

void BoardCanvas::dropEvent(QDropEvent* event) {
    const QMimeData* mime = event->mimeData();
    if (!carriesPictures(mime))
        return;
    event->acceptProposedAction();
    QList<QImage> images;
    bool refused = false;
    const QList<QUrl> urls = mime->urls();
    for (const QUrl& url : urls) {
        if (!url.isLocalFile())
            continue;
        const QImage image = readPicture(url.toLocalFile());
        if (image.isNull())
            refused = true;
        else
            images.append(image);
    }
    // Image data is a fallback for drags without a local file, such as a picture dragged out of a
    // web page. A drag offering both a file and its image data would otherwise add the picture
    // twice.
    if (images.isEmpty() && !refused && mime->hasImage()) {
        const QImage image = qvariant_cast<QImage>(mime->imageData());
        if (image.isNull())
            refused = true;
        else
            images.append(image);
    }
    const QPointF world = toWorld(event->position());
    placePictures(images, world);
    // Shown after the readable pictures are placed, and once however many files failed.
    if (refused)
        QMessageBox::warning(this, QStringLiteral("Quillory"), QStringLiteral("Couldn't load that image."));
}
