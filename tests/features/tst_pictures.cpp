// Pictures placed by the "Image" command, pasted from the system clipboard and dropped onto the
// canvas, against the real board service.
#include "app/apptest.h"
#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"
#include "features/modalanswers.h"
#include "net/session.h"
#include "support/jsonliterals.h"
#include "support/serverfixture.h"

#include <QBuffer>
#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QImageReader>
#include <QJsonArray>
#include <QMimeData>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Brings pictures onto a board by the file dialog, the clipboard and synthetic drag events, then
// checks the resulting canvas elements. The one-time setup starts the server and sets address and
// token, after which each test makes its own window. Elements carry their picture as a base64 data
// URI, which is decoded again to compare pixel size and format. Where saving matters, the board is
// read back from the server and compared with the canvas. The expected numbers follow two limits:
// at most 1000 pixels on the longer side are kept, and at most 380 units are shown.
const QString kPngPrefix = QStringLiteral("data:image/png;base64,");

// The picture inside an element's data URI, and the format its bytes are in.
QImage pictureOf(const QJsonObject& el, QByteArray* format = nullptr) {
    const QString src = el.value("src").toString();
    if (!src.startsWith(kPngPrefix))
        return QImage();
    // The decoder skips characters that are not base64, so a line break in the URI would go
    // unnoticed here. The insert test looks for one separately.
    QByteArray bytes = QByteArray::fromBase64(src.mid(kPngPrefix.size()).toLatin1());
    QBuffer buffer(&bytes);
    // No format is given, so the reader works it out from the bytes. The reported format is then
    // what the data really is, not what the URI claims.
    QImageReader reader(&buffer);
    if (format)
        *format = reader.format();
    return reader.read();
}

// Drags `mime` over `target` and drops it at `at`, as the toolkit delivers a drag from another
// program: the drop goes to the widget that accepted the drag's entry. True when both were accepted.
bool dragAndDrop(QWidget* target, const QMimeData* mime, const QPoint& at) {
    // sendEvent delivers directly and returns after the handlers have run, so the accepted state
    // can be read at once. The events only point to `mime`, which stays the caller's and must
    // outlive the call.
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// Red grows to the right and green downwards, both from 0 and staying below 255 by integer
// division: in a picture 2000 wide, x = 1000 gives 127. Width and height must not be zero if a
// pixel is to be set, which the loops ensure by not running then.
QImage gradient(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, 128));
    return image;
}

} // namespace

// The server, the folders and the system clipboard outlast a single test, while windows and boards
// do not. A test must therefore set the clipboard itself before it pastes.
class TestPictures : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;
    // Source pictures are written here on demand, and using a name again overwrites the earlier
    // file.
    QTemporaryDir files;
    ServerFixture server;

    // The returned id lets a test read the same board back through `stored`, without going by the
    // window's own copy.
    QString openFresh(MainWindow& w) {
        const QString id = server.createBoard(server.alice().token, QStringLiteral("Pictures"));
        w.refresh(id);
        return id;
    }

    // Asks the service itself, so the result shows what was saved and not what the window holds.
    // An answer without an elements array reads as empty.
    QJsonArray stored(const QString& id) {
        return server.request("GET", "/api/boards/" + id, server.alice().token)
            .json.value("elements")
            .toArray();
    }

    // The extension in `name` decides the format Qt writes, so "small.jpg" is a real JPEG and
    // "square.bmp" a real bitmap.
    QString pictureFile(const QString& name, int w, int h) {
        const QString path = files.filePath(name);
        gradient(w, h).save(path);
        return path;
    }

    // The file dialog of `w` answers `path` and records what it was asked.
    static void answerFileDialog(MainWindow& w, const QString& path, QList<MainWindow::FileRequest>* asked) {
        // `asked` is held as a pointer and must live as long as the hook may be called. An empty
        // `path` plays the part of a cancelled dialog.
        w.fileDialogHook = [path, asked](const MainWindow::FileRequest& r) {
            asked->append(r);
            return path;
        };
    }

private slots:
    // Runs ahead of every data row as well, so rows of one test start alike.
    void init() { forgetRememberedWindow(); }

    // The order matters: settings are redirected before any window exists, and the server runs
    // before its address is published. If a check fails, QtTest runs none of the tests.
    void initTestCase() {
        QVERIFY(settingsDir.isValid());
        QVERIFY(files.isValid());
        isolateSettings(settingsDir.path());
        // Windows are destroyed at the end of each test, and the application must not take the
        // last one closing as a reason to quit.
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        qputenv("TARVEX_API", server.baseUrl().toUtf8());
        Session::token = server.alice().token;
    }

    void insertedPicturesAreCappedAndSized_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<double>("w");
        QTest::addColumn<double>("h");
        // The longer side is halved to 1000 pixels, which makes the height 250. Shown 380 wide,
        // the height is 250 * 380 / 1000 = 95.
        QTest::newRow("wide 2000x500 halves to 1000x250")
            << "wide.png" << QSize(2000, 500) << QSize(1000, 250) << 380.0 << 95.0;
        // Below both limits, so neither the pixels nor the shown size change. A small picture is
        // not enlarged to 380.
        QTest::newRow("small 200x100 jpeg stays")
            << "small.jpg" << QSize(200, 100) << QSize(200, 100) << 200.0 << 100.0;
        // A side of exactly 1000 is still within the pixel limit, so only the shown size shrinks.
        QTest::newRow("square 1000x1000 kept, shown 380")
            << "square.bmp" << QSize(1000, 1000) << QSize(1000, 1000) << 380.0 << 380.0;
        // 400 * 1000 / 1200 is 333.3, kept as 333 whole pixels. The shown width comes from those
        // pixels: 333 * 380 / 1000 = 126.54. Worked out from the source it would be 126.67, which
        // the tolerance of 0.01 below tells apart.
        QTest::newRow("tall 400x1200 to 333x1000")
            << "tall.png" << QSize(400, 1200) << QSize(333, 1000) << 126.54 << 380.0;
    }

    void insertedPicturesAreCappedAndSized() {
        QFETCH(QString, file);
        QFETCH(QSize, source);
        QFETCH(QSize, pixels);
        QFETCH(double, w);
        QFETCH(double, h);
        MainWindow win;
        const QString id = openFresh(win);
        QList<MainWindow::FileRequest> asked;
        answerFileDialog(win, pictureFile(file, source.width(), source.height()), &asked);

        win.insertImage();

        QCOMPARE(asked.size(), 1);
        // An open dialog, in contrast to the save dialogs of the exports.
        QVERIFY(!asked.first().save);
        QCOMPARE(asked.first().caption, QStringLiteral("Insert image"));
        QCOMPARE(asked.first().filter, QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp)"));
        QCOMPARE(win.canvas->elementList.size(), 1);
        const QJsonObject el = withoutOrderKey(win.canvas->elementList.first().toObject());
        // QJsonObject returns its keys sorted, so the list can be compared as a whole, and an
        // extra or missing field fails the test.
        QCOMPARE(QStringList(el.keys()), QStringList({"h", "id", "src", "type", "w", "x", "y"}));
        QCOMPARE(el.value("type").toString(), QStringLiteral("image"));
        // The dialog gives no position, so the top-left corner goes to the fixed point (300, 300),
        // whatever the picture's size.
        QCOMPARE(el.value("x").toDouble(), 300.0);
        QCOMPARE(el.value("y").toDouble(), 300.0);
        QVERIFY(qAbs(el.value("w").toDouble() - w) < 0.01);
        QVERIFY(qAbs(el.value("h").toDouble() - h) < 0.01);
        QByteArray format;
        QCOMPARE(pictureOf(el, &format).size(), pixels);
        // Holds for the JPEG and bitmap rows too: pictures are stored as PNG whatever the source
        // was.
        QCOMPARE(format, QByteArray("png"));
        QVERIFY(
            !win.canvas->elementList.first().toObject().value("src").toString().contains(QLatin1Char('\n')));
        // One change: saved, and one step of the history.
        QTRY_COMPARE(stored(id), win.canvas->elementList);
        // A single undo step has to take the whole insertion back, although it involves scaling,
        // encoding and adding.
        QCOMPARE(win.undoStack.size(), 1);
        QVERIFY(win.canvas->selectedIds.isEmpty());
    }

    void secondPictureGoesOnTop() {
        MainWindow win;
        openFresh(win);
        QList<MainWindow::FileRequest> asked;
        answerFileDialog(win, pictureFile(QStringLiteral("a.png"), 50, 40), &asked);
        win.insertImage();
        win.insertImage();
        QCOMPARE(win.canvas->elementList.size(), 2);
        const QJsonObject first = win.canvas->elementList.at(0).toObject();
        const QJsonObject second = win.canvas->elementList.at(1).toObject();
        QVERIFY(first.value("id") != second.value("id"));
        QCOMPARE(second.value("x").toDouble(), 300.0);
        QCOMPARE(second.value("y").toDouble(), 300.0);
        // Both pictures cover 300 to 350 across and 300 to 340 down, so (310, 310) hits either.
        // The answer 1 is the index of the later one: list order is stacking order, with the last
        // on top.
        QCOMPARE(win.canvas->hitTest(QPointF(310, 310)), 1);
    }

    void cancelledDialogChangesNothing() {
        MainWindow win;
        const QString id = openFresh(win);
        QList<MainWindow::FileRequest> asked;
        answerFileDialog(win, QString(), &asked);
        BoxAnswers boxes(QMessageBox::Ok);
        win.insertImage();
        QCOMPARE(asked.size(), 1);
        QVERIFY(win.canvas->elementList.isEmpty());
        // Cancelling is a choice and not an error, so no box may appear, unlike for a file that
        // can't be read.
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY(stored(id).isEmpty());
    }

    void withoutOpenBoardNoDialogOpens() {
        MainWindow win;
        QList<MainWindow::FileRequest> asked;
        // The hook has a readable picture ready, so an empty canvas at the end can't be put down
        // to a bad file.
        answerFileDialog(win, pictureFile(QStringLiteral("b.png"), 20, 20), &asked);
        BoxAnswers boxes(QMessageBox::Ok);
        win.insertImage();
        QVERIFY(asked.isEmpty());
        // The trailing `|` means the box has a title and a message but no detail text.
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("Quillory|Open or create a board first.|")});
        QVERIFY(win.canvas->elementList.isEmpty());
    }

    // QtTest calls this after the one-time setup, so the folder exists and the broken files can be
    // written while the rows are built.
    void unreadableFilesAreRefused_data() {
        QTest::addColumn<QString>("path");
        const QString text = files.filePath(QStringLiteral("notes.png"));
        QFile t(text);
        t.open(QIODevice::WriteOnly);
        t.write("these are words, not a picture\n");
        t.close();
        // A bitmap whose header claims 30000 x 30000 pixels: past the reader's allocation limit.
        const QString huge = files.filePath(QStringLiteral("huge.bmp"));
        QFile b(huge);
        b.open(QIODevice::WriteOnly);
        QByteArray header("BM");
        // Bitmap fields are stored lowest byte first: 30000 is 0x7530 and is written as 30 75 00
        // 00.
        const auto le32 = [&header](quint32 v) {
            for (int i = 0; i < 4; ++i)
                header.append(char((v >> (8 * i)) & 0xff));
        };
        const auto le16 = [&header](quint16 v) {
            header.append(char(v & 0xff));
            header.append(char(v >> 8));
        };
        // The file's length: 14 bytes of file header, 40 of picture header and 16 of pixel data,
        // 70 in all. The fields must follow in this exact order, because the reader finds them by
        // position.
        le32(54 + 16);
        le32(0);
        // Where the pixel data begins, straight after the two headers.
        le32(54);
        le32(40);
        // Width, then height. At three bytes a pixel this claims about 2.7 billion bytes, while
        // only 16 follow, so the refusal has to come from the header's size or the lack of data.
        le32(30000);
        le32(30000);
        le16(1);
        le16(24);
        // The six remaining header fields, 24 bytes in all, which bring the header to its 54
        // bytes. Zero in the first means uncompressed.
        for (int i = 0; i < 6; ++i)
            le32(0);
        header.append(QByteArray(16, '\0'));
        b.write(header);
        b.close();
        QTest::newRow("text named .png") << text;
        QTest::newRow("beyond the allocation limit") << huge;
        QTest::newRow("a folder") << files.path();
        QTest::newRow("missing file") << files.filePath(QStringLiteral("gone.png"));
        // Reading this device never reaches an end, so it has to be refused without first trying
        // to load all of it.
        QTest::newRow("a device") << QStringLiteral("/dev/zero");
    }

    void unreadableFilesAreRefused() {
        QFETCH(QString, path);
        MainWindow win;
        const QString id = openFresh(win);
        QList<MainWindow::FileRequest> asked;
        answerFileDialog(win, path, &asked);
        BoxAnswers boxes(QMessageBox::Ok);
        win.insertImage();
        // Every row ends in the same message, whether the path is missing, not a file, or not a
        // picture.
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("Quillory|Couldn't load that image.|")});
        QVERIFY(win.canvas->elementList.isEmpty());
        QVERIFY(win.undoStack.isEmpty());
        QVERIFY(stored(id).isEmpty());
    }

    void pastedPictureLandsInTheMiddleOfTheView() {
        MainWindow win;
        const QString id = openFresh(win);
        win.resize(900, 700);
        QGuiApplication::clipboard()->setImage(gradient(2000, 500));
        // Read after the resize, which changes the visible part, and before the paste, so that it
        // is the centre the paste should use.
        const QPointF centre = win.canvas->visibleWorldRect().center();

        QTest::keyClick(win.canvas, Qt::Key_V, Qt::ControlModifier);

        QCOMPARE(win.canvas->elementList.size(), 1);
        const QJsonObject el = win.canvas->elementList.first().toObject();
        QCOMPARE(el.value("type").toString(), QStringLiteral("image"));
        QCOMPARE(el.value("w").toDouble(), 380.0);
        QCOMPARE(el.value("h").toDouble(), 95.0);
        // Half of the shown size of 380 x 95 is taken off, 190 and 47.5, so the picture's middle
        // and not its corner lies at the centre.
        QCOMPARE(el.value("x").toDouble(), centre.x() - 190);
        QCOMPARE(el.value("y").toDouble(), centre.y() - 47.5);
        QCOMPARE(pictureOf(el).size(), QSize(1000, 250));
        // The comparison is repeated for a few seconds, since the save may reach the server some
        // time after the canvas has changed.
        QTRY_COMPARE(stored(id), win.canvas->elementList);
    }

    void copiedElementsWinOverTheSystemClipboard() {
        MainWindow win;
        openFresh(win);
        win.canvas->addElements({QJsonObject{{"id", "n1"}, {"type", "sticky"}, {"x", 10}, {"y", 10}}});
        win.canvas->selectedIds = {QStringLiteral("n1")};
        QTest::keyClick(win.canvas, Qt::Key_C, Qt::ControlModifier);
        // Set after the copy, so the picture is the newer of the two, and the paste must still
        // choose the copied element.
        QGuiApplication::clipboard()->setImage(gradient(30, 30));
        QTest::keyClick(win.canvas, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(win.canvas->elementList.size(), 2);
        QCOMPARE(win.canvas->elementList.at(1).toObject().value("type").toString(), QStringLiteral("sticky"));
    }

    void pasteWithoutPictureDoesNothing() {
        MainWindow win;
        openFresh(win);
        // Also replaces any picture that an earlier test left on the clipboard.
        QGuiApplication::clipboard()->setText(QStringLiteral("just words"));
        QTest::keyClick(win.canvas, Qt::Key_V, Qt::ControlModifier);
        QVERIFY(win.canvas->elementList.isEmpty());
        QVERIFY(win.undoStack.isEmpty());
    }

    void droppedFilesLandAtTheDropPoint() {
        MainWindow win;
        const QString id = openFresh(win);
        win.canvas->zoom = 2.0;
        win.canvas->applyZoom();
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(pictureFile(QStringLiteral("drop1.png"), 400, 1200)),
                      QUrl::fromLocalFile(pictureFile(QStringLiteral("drop2.png"), 100, 50))});
        // At zoom 2 the drop at (800, 600) is world point (400, 300), which the positions below
        // are measured from.
        QVERIFY(dragAndDrop(win.canvas, &mime, QPoint(800, 600)));

        QCOMPARE(win.canvas->elementList.size(), 2);
        const QJsonObject tall = win.canvas->elementList.at(0).toObject();
        QCOMPARE(pictureOf(tall).size(), QSize(333, 1000));
        QCOMPARE(tall.value("h").toDouble(), 380.0);
        // Centred on the drop point, in world units at zoom 2.
        QVERIFY(qAbs(tall.value("x").toDouble() + tall.value("w").toDouble() / 2 - 400) < 1e-9);
        // The shown height is 380, so the middle lies 190 below the top edge.
        QCOMPARE(tall.value("y").toDouble() + 190, 300.0);
        const QJsonObject small = win.canvas->elementList.at(1).toObject();
        QCOMPARE(small.value("w").toDouble(), 100.0);
        // Each further file is moved on so that it does not hide the one before: the second centre
        // is 24 to the right of the first, and half its width of 100 comes off, giving 374.
        QCOMPARE(small.value("x").toDouble(), 400.0 + 24 - 50);
        // Both pictures are one change.
        QCOMPARE(win.undoStack.size(), 1);
        QTRY_COMPARE(stored(id), win.canvas->elementList);
    }

    void droppedUnreadableFileIsRefused() {
        MainWindow win;
        openFresh(win);
        const QString path = files.filePath(QStringLiteral("broken.png"));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // The data starts with a genuine PNG signature and then breaks off. The format is
        // recognised and the failure comes only when decoding, a different path from the text file
        // named .png.
        f.write("\x89PNG\r\n\x1a\n truncated");
        f.close();
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        BoxAnswers boxes(QMessageBox::Ok);
        // The drop counts as accepted although the file is bad. The refusal shows in the box,
        // which opens while the drop is being handled, so its answer has to be set up beforehand.
        QVERIFY(dragAndDrop(win.canvas, &mime, QPoint(100, 100)));
        QCOMPARE(boxes.seen, QStringList{QStringLiteral("Quillory|Couldn't load that image.|")});
        QVERIFY(win.canvas->elementList.isEmpty());
    }

    void dragsWithoutFilesAreNotAccepted() {
        MainWindow win;
        QMimeData mime;
        mime.setText(QStringLiteral("words"));
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // Cleared by hand, so that an accepted state after sending can only come from a handler.
        enter.setAccepted(false);
        QApplication::sendEvent(win.canvas, &enter);
        QVERIFY(!enter.isAccepted());
    }
};

QTEST_MAIN(TestPictures)
#include "tst_pictures.moc"
