// Placing a picture file on the open board.

#include "app/mainwindow.h"

#include "canvas/boardcanvas.h"
#include "canvas/picture.h"

#include <QJsonArray>
#include <QMessageBox>

// A cancelled file dialog ends quietly, while a file that reads as a null image gets a warning.
// The board is touched only after the picture has been read, and the picture goes through
// capPicture before an element is built from it.
void MainWindow::insertImage() {
    if (boardId.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Quillory"),
                                 QStringLiteral("Open or create a board first."));
        return;
    }
    const QString path = askFileName({false, QStringLiteral("Insert image"), QString(),
                                      QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp)")});
    if (path.isEmpty())
        return;
    const QImage image = readPicture(path);
    if (image.isNull()) {
        QMessageBox::warning(this, QStringLiteral("Quillory"), QStringLiteral("Couldn't load that image."));
        return;
    }
    canvas->addElements(QJsonArray{pictureElement(capPicture(image), QPointF(300, 300))});
}
