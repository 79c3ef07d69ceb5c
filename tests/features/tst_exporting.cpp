// Exporting the open board as SVG, PNG and PDF, against the real board service.
#include "app/apptest.h"
#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"
#include "export/svgwriter.h"
#include "features/modalanswers.h"
#include "net/session.h"
#include "support/serverfixture.h"

#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Exports a board from a real MainWindow and judges the result by the files on disk, the status
// text and the message boxes raised. The one-time setup must start the server and set the address
// and session token before any window is made. A test then opens a fresh board, puts elements
// straight into the canvas, installs a file dialog hook that returns a chosen path, and runs an
// export. The written bytes are compared directly, decoded as an image, or rendered from PDF by an
// external tool. Server, account and output folder are shared by all tests, so file names keep the
// tests apart.
QJsonObject filledRect(double x, double y, double w, double h) {
    return QJsonObject{{"id", "r1"}, {"type", "shape"},   {"kind", "rect"},    {"x", x}, {"y", y}, {"w", w},
                       {"h", h},     {"fill", "#000000"}, {"color", "#000000"}};
}

// The page size a PDF declares, in points.
QSizeF mediaBox(const QByteArray& pdf) {
    // Each search starts where the one before ended, and a miss is passed on as -1, so the single
    // check on `close` covers a missing key, a missing `[` and a missing `]`.
    const qsizetype at = pdf.indexOf("/MediaBox");
    const qsizetype open = at < 0 ? -1 : pdf.indexOf('[', at);
    const qsizetype close = open < 0 ? -1 : pdf.indexOf(']', open);
    if (close < 0)
        return QSizeF();
    // Line breaks and runs of spaces become single spaces first, so the split gives exactly the
    // numbers. "[0 0 880 680]" yields 880 x 680: the third and fourth numbers are the far corner,
    // which equals the size when the box starts at 0 0. Any other count gives an empty size, which
    // matches no expected page.
    const QList<QByteArray> numbers = pdf.mid(open + 1, close - open - 1).simplified().split(' ');
    return numbers.size() == 4 ? QSizeF(numbers.at(2).toDouble(), numbers.at(3).toDouble()) : QSizeF();
}

// A file that can't be opened reads as empty, so a missing export fails the comparison with its
// expected content.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// QtTest runs the private slots as tests and feeds each one the rows of the slot with the same
// name plus `_data`. The members live for the whole run, while windows and boards are made anew in
// each test.
class TestExporting : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;
    // Exported files stay here until the run ends. A test that checks a file's absence therefore
    // needs a name that no other test writes.
    QTemporaryDir out;
    ServerFixture server;

    // The board is created on the server under the same account whose token the windows use, and
    // the window is then given its id to open.
    QString openFresh(MainWindow& w, const QString& title = QStringLiteral("Exported board")) {
        const QString id = server.createBoard(server.alice().token, title);
        w.refresh(id);
        return id;
    }

    // The hook keeps a copy of `path` but only the pointer `asked`, so the list must outlive every
    // export made through this window. An empty path stands for a cancelled dialog. Calling this
    // again replaces the hook, which is how a test exports to a second file.
    static void answerFileDialog(MainWindow& w, const QString& path, QList<MainWindow::FileRequest>* asked) {
        w.fileDialogHook = [path, asked](const MainWindow::FileRequest& r) {
            asked->append(r);
            return path;
        };
    }

    // Any format other than "svg" and "png" ends in the PDF export, so the rows must spell the
    // names exactly.
    static void run(MainWindow& w, const QString& format) {
        if (format == QLatin1String("svg"))
            w.exportSvg();
        else if (format == QLatin1String("png"))
            w.exportPng();
        else
            w.exportPdf();
    }

    // The PDF's page rendered at 72 dots per inch (one pixel a point), as a viewer shows it.
    QImage renderPdf(const QString& pdf) {
        // The tool is optional. Without it the result is a null image, which callers turn into a
        // skip instead of a failure.
        const QString tool = QStandardPaths::findExecutable(QStringLiteral("pdftoppm"));
        if (tool.isEmpty())
            return QImage();
        // With -singlefile the tool adds no page number to the prefix, so the picture is exactly
        // page.png. Each rendering writes to that same name, so an image has to be loaded before
        // the next one is made, as happens here.
        const QString prefix = out.filePath(QStringLiteral("page"));
        QProcess::execute(tool, {"-r", "72", "-png", "-singlefile", pdf, prefix});
        return QImage(prefix + QStringLiteral(".png"));
    }

private slots:
    // QtTest calls this before every test and every data row, not just once.
    void init() { forgetRememberedWindow(); }

    // A failed check here makes QtTest skip all the tests. Settings are redirected before the
    // first window exists, so that no window works with the user's own.
    void initTestCase() {
        QVERIFY(settingsDir.isValid());
        QVERIFY(out.isValid());
        isolateSettings(settingsDir.path());
        // Every test destroys its window. Without this, closing the last one could ask the
        // application to quit while later tests still need its event loop.
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        // The address is taken only after the server has started, and has to be in the environment
        // before a window makes its first request.
        qputenv("TARVEX_API", server.baseUrl().toUtf8());
        Session::token = server.alice().token;
    }

    void dialogsAskForTheRightFile_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("suggested");
        QTest::addColumn<QString>("filter");
        QTest::newRow("svg") << "svg"
                             << "Plan"
                             << "Export SVG"
                             << "Plan.svg"
                             << "SVG (*.svg)";
        QTest::newRow("png") << "png"
                             << "Plan"
                             << "Export PNG"
                             << "Plan.png"
                             << "PNG (*.png)";
        QTest::newRow("pdf") << "pdf"
                             << "Plan"
                             << "Export PDF"
                             << "Plan.pdf"
                             << "PDF (*.pdf)";
        // An untitled board falls back to the base name "board", while the extension still follows
        // the format.
        QTest::newRow("svg untitled") << "svg"
                                      << ""
                                      << "Export SVG"
                                      << "board.svg"
                                      << "SVG (*.svg)";
        QTest::newRow("png untitled") << "png"
                                      << ""
                                      << "Export PNG"
                                      << "board.png"
                                      << "PNG (*.png)";
        QTest::newRow("pdf untitled") << "pdf"
                                      << ""
                                      << "Export PDF"
                                      << "board.pdf"
                                      << "PDF (*.pdf)";
    }

    void dialogsAskForTheRightFile() {
        QFETCH(QString, format);
        QFETCH(QString, title);
        QFETCH(QString, caption);
        QFETCH(QString, suggested);
        QFETCH(QString, filter);
        MainWindow w;
        openFresh(w, title);
        QList<MainWindow::FileRequest> asked;
        // Cancelled: nothing is written and nothing is said.
        answerFileDialog(w, QString(), &asked);
        run(w, format);
        // The count is checked first because a failed comparison leaves the test, which keeps
        // `first()` below from being called on an empty list.
        QCOMPARE(asked.size(), 1);
        // `save` tells a dialog for writing a file from one for opening a file.
        QVERIFY(asked.first().save);
        QCOMPARE(asked.first().caption, caption);
        QCOMPARE(asked.first().suggested, suggested);
        QCOMPARE(asked.first().filter, filter);
        QVERIFY(w.statusLabel->text().isEmpty());
    }

    void withoutOpenBoardNothingIsAsked_data() {
        QTest::addColumn<QString>("format");
        QTest::newRow("svg") << "svg";
        QTest::newRow("png") << "png";
        QTest::newRow("pdf") << "pdf";
    }

    // The window is left without a board on purpose: openFresh is not called.
    void withoutOpenBoardNothingIsAsked() {
        QFETCH(QString, format);
        MainWindow w;
        QList<MainWindow::FileRequest> asked;
        // The hook offers a usable path, so an export that went ahead by mistake would leave a
        // real file for the last check to find.
        answerFileDialog(w, out.filePath(QStringLiteral("never.") + format), &asked);
        BoxAnswers boxes(QMessageBox::Ok);
        run(w, format);
        QVERIFY(asked.isEmpty());
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY(!QFile::exists(out.filePath(QStringLiteral("never.") + format)));
    }

    void svgIsWrittenAsTheWriterBuildsIt() {
        MainWindow w;
        openFresh(w);
        // The accented letter takes two bytes in UTF-8 and the emoji four, so the byte comparison
        // below would notice a file written in another encoding. Both sides come from buildSvg, so
        // what is tested is that its text reaches the disk unchanged.
        w.canvas->addElements({QJsonObject{{"id", "t1"},
                                           {"type", "text"},
                                           {"x", 20},
                                           {"y", 30},
                                           {"text", QStringLiteral("a < b & \"c\" caf\u00E9 \U0001F44D")}},
                               filledRect(100, 50, 300, 200)});
        const QString path = out.filePath(QStringLiteral("board.svg"));
        QList<MainWindow::FileRequest> asked;
        answerFileDialog(w, path, &asked);
        w.exportSvg();
        QCOMPARE(readAll(path), buildSvg(w.canvas->elementList, w.canvas->contentBounds()).toUtf8());
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Exported SVG"));

        // Exporting again replaces the file rather than adding to it.
        w.canvas->addElements({filledRect(500, 500, 10, 10)});
        // The hook still answers the same path. The added rectangle changes the expected text, so
        // the file left by the first export can't satisfy the second comparison.
        w.exportSvg();
        QCOMPARE(readAll(path), buildSvg(w.canvas->elementList, w.canvas->contentBounds()).toUtf8());
    }

    void unwritablePathsAreReported_data() {
        QTest::addColumn<QString>("format");
        QTest::newRow("svg") << "svg";
        QTest::newRow("png") << "png";
        QTest::newRow("pdf") << "pdf";
    }

    void unwritablePathsAreReported() {
        QFETCH(QString, format);
        MainWindow w;
        openFresh(w);
        w.canvas->addElements({filledRect(10, 10, 50, 50)});
        // Under a regular file no folder can be made, not even by the superuser.
        const QString blocker = out.filePath(QStringLiteral("plain-file"));
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // Gives a path such as ".../plain-file/board.svg", whose parent is a regular file, so
        // opening it for writing must fail.
        const QString path = blocker + QStringLiteral("/board.") + format;
        QList<MainWindow::FileRequest> asked;
        answerFileDialog(w, path, &asked);
        BoxAnswers boxes(QMessageBox::Ok);
        // Taken after the board is opened, so the comparison at the end sees only what the failed
        // export does to the status text.
        const QString before = w.statusLabel->text();
        run(w, format);
        QCOMPARE(boxes.seen.size(), 1);
        // A recorded box is one string of title, message and detail joined by `|`. The detail must
        // name the path that could not be written.
        const QStringList parts = boxes.seen.first().split(QLatin1Char('|'));
        QCOMPARE(parts.at(0), QStringLiteral("Quillory"));
        QCOMPARE(parts.at(1), QStringLiteral("Couldn't write the %1 file.").arg(format.toUpper()));
        QVERIFY2(parts.at(2).contains(path), qPrintable(parts.at(2)));
        QCOMPARE(w.statusLabel->text(), before);
    }

    void pngIsTheCanvasAtItsZoom() {
        MainWindow w;
        // Shown, so that the minimap sits at the bottom of a real view, away from the corner looked at.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        openFresh(w);
        w.canvas->addElements({filledRect(100, 100, 200, 100)});
        QList<MainWindow::FileRequest> asked;
        const QString one = out.filePath(QStringLiteral("zoom1.png"));
        answerFileDialog(w, one, &asked);
        w.exportPng();
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Exported PNG"));
        const QImage atOne(one);
        // At zoom 1 the picture has one pixel for each pixel of the canvas widget, so world and
        // image coordinates agree in the two checks below.
        QCOMPARE(atOne.size(), w.canvas->size());
        // The rectangle covers 100 to 300 across and 100 to 200 down, so (150, 150) is well inside
        // it and (3, 3) is plain background.
        QCOMPARE(atOne.pixel(150, 150), qRgb(0, 0, 0));
        QCOMPARE(atOne.pixel(3, 3), qRgb(255, 255, 255));

        // Setting `zoom` only changes the number. applyZoom has to follow before the canvas is
        // exported at the new scale.
        w.canvas->zoom = 2.0;
        w.canvas->applyZoom();
        const QString two = out.filePath(QStringLiteral("zoom2.png"));
        answerFileDialog(w, two, &asked);
        w.exportPng();
        const QImage atTwo(two);
        QCOMPARE(atTwo.size(), atOne.size() * 2);
        // World point (150, 150) lands at (300, 300) at zoom 2. At zoom 1 that pixel lies below
        // the rectangle, so black here shows that the content was scaled along with the picture.
        QCOMPARE(atTwo.pixel(300, 300), qRgb(0, 0, 0));
    }

    void darkModeShowsInPngButNotInPdf() {
        MainWindow w;
        // Shown, so that the minimap sits at the bottom of a real view, away from the corner looked at.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        openFresh(w);
        w.canvas->addElements({filledRect(100, 100, 200, 100)});
        buttonWithText(&w, QStringLiteral("Dark"))->click();
        // Confirms that the click switched the mode, so the colour checks really run against a
        // dark canvas.
        QVERIFY(w.canvas->darkCanvas);
        QList<MainWindow::FileRequest> asked;
        const QString png = out.filePath(QStringLiteral("dark.png"));
        answerFileDialog(w, png, &asked);
        w.exportPng();
        // The corner is empty board, so this is the dark background itself.
        QCOMPARE(QImage(png).pixel(3, 3), qRgb(0x0E, 0x1A, 0x1A));

        const QString pdf = out.filePath(QStringLiteral("dark.pdf"));
        answerFileDialog(w, pdf, &asked);
        w.exportPdf();
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Exported PDF"));
        const QImage page = renderPdf(pdf);
        // A skip ends the test here, but the PDF export and its status text have been checked by
        // then.
        if (page.isNull())
            QSKIP("pdftoppm (poppler-utils) is needed to look at the PDF");
        QCOMPARE(page.pixel(3, 3), qRgb(255, 255, 255));
        buttonWithText(&w, QStringLiteral("Dark"))->click();
    }

    void pdfPageIsCutToTheContent_data() {
        QTest::addColumn<QJsonArray>("elements");
        QTest::addColumn<QSizeF>("page");
        // An empty board still gets a page, the size that content of 800 x 600 would have with 40
        // points on each side.
        QTest::newRow("empty board") << QJsonArray() << QSizeF(880, 680);
        // The content is 1000 x 800, and 40 points on each side give 1080 x 880. Where the content
        // lies on the board does not add to the page.
        QTest::newRow("content from (100,50) to (1100,850)")
            << QJsonArray{filledRect(100, 50, 1000, 800)} << QSizeF(1080, 880);
    }

    void pdfPageIsCutToTheContent() {
        QFETCH(QJsonArray, elements);
        QFETCH(QSizeF, page);
        MainWindow w;
        openFresh(w);
        w.canvas->addElements(elements);
        // The page does not depend on the zoom.
        w.canvas->zoom = 2.0;
        w.canvas->applyZoom();
        const QString pdf = out.filePath(QStringLiteral("page.pdf"));
        QList<MainWindow::FileRequest> asked;
        answerFileDialog(w, pdf, &asked);
        w.exportPdf();
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Exported PDF"));
        const QByteArray bytes = readAll(pdf);
        QVERIFY(bytes.startsWith("%PDF-"));
        QCOMPARE(mediaBox(bytes), page);
        // "/Type /Page" is also found inside "/Type /Pages", the node that lists the pages, so
        // those matches are taken off. One page and one list give 2 - 1 = 1.
        QCOMPARE(bytes.count("/Type /Page") - bytes.count("/Type /Pages"), 1);

        const QImage shown = renderPdf(pdf);
        if (shown.isNull())
            QSKIP("pdftoppm (poppler-utils) is needed to look at the PDF");
        QCOMPARE(shown.size(), page.toSize());
        // Point (20, 20) is halfway into the 40 point margin, so it is white with or without
        // content.
        QCOMPARE(shown.pixel(20, 20), qRgb(255, 255, 255));
        if (!elements.isEmpty()) {
            // The content starts 40 points in from the top-left and ends 40 points before the far corner.
            QVERIFY(qGray(shown.pixel(45, 45)) < 60);
            // On the 1080 x 880 page this is pixel (1035, 835), five points inside the content's
            // end at (1040, 840). The grey limit leaves room for smoothing by the renderer.
            QVERIFY(qGray(shown.pixel(int(page.width()) - 45, int(page.height()) - 45)) < 60);
            QCOMPARE(shown.pixel(int(page.width()) - 20, int(page.height()) - 20), qRgb(255, 255, 255));
        }
    }

    // The refusal has to show in three ways: one box that names the path, no file left behind, and
    // no success text in the status.
    void pngTooLargeToMakeIsRefused() {
        MainWindow w;
        openFresh(w);
        // Some 40000 pixels square: far past what the toolkit will allocate for one picture.
        w.canvas->addElements({filledRect(40000, 40000, 10, 10)});
        const QString path = out.filePath(QStringLiteral("huge.png"));
        QList<MainWindow::FileRequest> asked;
        answerFileDialog(w, path, &asked);
        BoxAnswers boxes(QMessageBox::Ok);
        w.exportPng();
        QCOMPARE(boxes.seen.size(), 1);
        const QStringList parts = boxes.seen.first().split(QLatin1Char('|'));
        QCOMPARE(parts.at(1), QStringLiteral("Couldn't write the PNG file."));
        QVERIFY2(parts.at(2).contains(path), qPrintable(parts.at(2)));
        QVERIFY(!QFile::exists(path));
        // Only the start is compared, since the status may hold other text from opening the board.
        QVERIFY(!w.statusLabel->text().startsWith(QStringLiteral("Exported")));
    }
};

// The moc include below is needed because a class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TestExporting)
#include "tst_exporting.moc"
