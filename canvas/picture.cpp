/*
 * Turns image files and images in memory into image elements for the board. An image is read,
 * capped in pixels, and then encoded as a PNG data URI inside the element's JSON. Pixel size and
 * world size are handled separately, so lowering the stored resolution does not change how large
 * the picture appears.
 */
#include "canvas/picture.h"

#include "model/element.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <algorithm>
#include <cmath>

QImage readPicture(const QString& path) {
    // A device or a pipe would never end a read; only regular files are pictures.
    if (!QFileInfo(path).isFile())
        return QImage();
    QImageReader reader(path);
    QImage image;
    if (!reader.read(&image))
        return QImage();
    return image;
}

QImage capPicture(const QImage& image) {
    if (image.width() <= kPictureMaxPixels && image.height() <= kPictureMaxPixels)
        return image;
    // An image of 2000 × 500 pixels becomes 1000 × 250.
    return image.scaled(kPictureMaxPixels, kPictureMaxPixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QSizeF pictureDisplaySize(const QSize& pixels) {
    const double w = pixels.width(), h = pixels.height();
    const double m = std::max(w, h);
    // Pixels of 1000 × 500 give a world size of 380 × 190.
    if (m > kPictureDisplaySize)
        return QSizeF(w * kPictureDisplaySize / m, h * kPictureDisplaySize / m);
    return QSizeF(w, h);
}

QString pictureDataUri(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

QJsonObject pictureElement(const QImage& capped, const QPointF& topLeft) {
    // Taken before the loop below shrinks the stored pixels, so the world size does not depend on
    // how well the PNG compresses.
    const QSizeF size = pictureDisplaySize(capped.size());
    QImage stored = capped;
    QString src = pictureDataUri(stored);
    // A data URI four times too long gives a scale of 0.95 * 0.5 = 0.475, so 1000 pixels become
    // 475. The scale stays below 0.95, so both sides shrink on each pass and the loop ends.
    while (src.size() > kPictureMaxDataUriChars && stored.width() > 1 && stored.height() > 1) {
        // PNG size grows about with the pixel count; a little under the ratio settles in a pass or two.
        const double scale = 0.95 * std::sqrt(double(kPictureMaxDataUriChars) / double(src.size()));
        stored =
            stored.scaled(std::max(1, int(stored.width() * scale)), std::max(1, int(stored.height() * scale)),
                          Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        src = pictureDataUri(stored);
    }
    return QJsonObject{{QStringLiteral("id"), uid()},       {QStringLiteral("type"), QStringLiteral("image")},
                       {QStringLiteral("x"), topLeft.x()},  {QStringLiteral("y"), topLeft.y()},
                       {QStringLiteral("w"), size.width()}, {QStringLiteral("h"), size.height()},
                       {QStringLiteral("src"), src}};
}
