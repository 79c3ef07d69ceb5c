#pragma once

#include <QImage>
#include <QJsonObject>
#include <QPointF>
#include <QSize>
#include <QSizeF>
#include <QString>

// Pictures on the board travel inside their image elements as PNG data URIs, capped in size so
// that every save and every live message stays bounded.
constexpr int kPictureMaxPixels = 1000;
constexpr double kPictureDisplaySize = 380.0;
// The longest data URI a picture element carries: one element must fit in one live message, and
// the board service refuses messages above 4 MiB by default.
constexpr qsizetype kPictureMaxDataUriChars = 3 * 1024 * 1024;

// Reads a picture file, its format detected from the content. A null image when the path is not a
// regular file, the reader refuses it, or it would exceed the toolkit's image allocation limit.
QImage readPicture(const QString& path);

// The image scaled to fit within 1000 × 1000 pixels, aspect kept, smoothly; smaller images are
// returned as they are, never enlarged.
QImage capPicture(const QImage& image);

// World size of a picture of `pixels`: its longer side 380 units when larger, else its pixel size.
QSizeF pictureDisplaySize(const QSize& pixels);

// "data:image/png;base64," and the image saved as PNG.
QString pictureDataUri(const QImage& image);

// The image element for an image already capped: a fresh id, its top-left at `topLeft`, its world
// size from the image's. A picture whose PNG would make the data URI longer than
// kPictureMaxDataUriChars (noise-like content barely compresses) is stored at a lower resolution
// until it fits; it keeps its world size.
QJsonObject pictureElement(const QImage& capped, const QPointF& topLeft);
