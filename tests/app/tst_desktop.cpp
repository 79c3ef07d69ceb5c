// The window as a desktop editor, against the real board service: keys, the no-board hint,
// confirmations, accessible names, board rename, refresh and the remembered window.
#include "app/mainwindow.h"
#include "apptest.h"
#include "canvas/boardcanvas.h"
#include "net/session.h"
#include "support/serverfixture.h"

#include <QAccessible>
#include <QButtonGroup>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

namespace {

// One sticky note covering x 300 to 500 and y 200 to 350 in world units. Tests rely on these
// numbers: a click at its centre, (400, 275), selects it, and (600, 500) lies clear of it.
QJsonArray oneNote() {
    return QJsonArray{QJsonObject{
        {"id", "n"}, {"type", "sticky"}, {"x", 300}, {"y", 200}, {"w", 200}, {"h", 150}, {"text", "Note"}}};
}

// The row whose Qt::UserRole data holds the board id, or null while there is none, so a test can
// poll for a row that appears later.
QListWidgetItem* rowOf(const MainWindow& w, const QString& id) {
    for (int i = 0; i < w.boardList->count(); ++i) {
        if (w.boardList->item(i)->data(Qt::UserRole).toString() == id)
            return w.boardList->item(i);
    }
    return nullptr;
}

// Matches the property toolId and not the visible label, which can change: the stamp button shows
// the picked glyph. Null when no button carries the id; callers click the result directly, so they
// pass ids that exist.
QAbstractButton* toolButton(MainWindow& w, const QString& id) {
    for (QAbstractButton* b : w.findChildren<QAbstractButton*>()) {
        if (b->property("toolId").toString() == id)
            return b;
    }
    return nullptr;
}

// Widget pixel of a world point on the window's canvas.
QPoint at(const MainWindow& w, const QPointF& world) {
    // origin is the world point shown at the widget's top left. At zoom 1 with origin (0, 0),
    // (400, 275) stays as it is; at zoom 2 with origin (100, 75) it becomes (600, 400).
    return ((world - w.canvas->origin) * w.canvas->zoom).toPoint();
}

// Every accessible object below `iface` whose role is a control, with an empty name.
void unnamedControls(QAccessibleInterface* iface, QStringList& out) {
    static const QList<QAccessible::Role> controls = {
        QAccessible::PushButton, QAccessible::CheckBox,       QAccessible::RadioButton,
        QAccessible::ButtonMenu, QAccessible::ButtonDropDown, QAccessible::SpinBox,
        QAccessible::List,       QAccessible::EditableText,   QAccessible::ComboBox,
        QAccessible::ScrollBar,  QAccessible::StaticText,     QAccessible::Slider};
    if (controls.contains(iface->role()) && iface->text(QAccessible::Name).trimmed().isEmpty()) {
        QObject* o = iface->object();
        // An interface may stand for something that is no QObject, such as a single list row; its
        // class is then given as a question mark.
        out << QStringLiteral("%1 \"%2\"")
                   .arg(o ? QString::fromLatin1(o->metaObject()->className()) : "?",
                        o && o->property("text").isValid() ? o->property("text").toString() : QString());
    }
    for (int i = 0; i < iface->childCount(); ++i) {
        if (QAccessibleInterface* child = iface->child(i))
            unnamedControls(child, out);
    }
}

} // namespace

// Every test uses the one server started in initTestCase(). Boards made by earlier tests stay on
// it, so tests find theirs by id and not by position or row count. init() runs before every test
// and every data row, so each begins with the same token and empty settings.
class TestDesktop : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;
    ServerFixture server;

    // Creates a board and then saves one note into it through the service, so no window knows of
    // it until it loads. A failure ends the run with qFatal, because QVERIFY returns without a
    // value and cannot be used in a function that returns a string.
    QString boardWithNote(const QString& title) {
        const QString id = server.createBoard(server.alice().token, title);
        if (!server.saveBoard(server.alice().token, id, title, oneNote()))
            qFatal("could not seed a board");
        return id;
    }

private slots:
    void initTestCase() {
        QVERIFY(settingsDir.isValid());
        isolateSettings(settingsDir.path());
        // Tests close and destroy windows while more are to come; without this, closing the last
        // one would ask the application to quit.
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        qputenv("TARVEX_API", server.baseUrl().toUtf8());
    }

    void init() {
        Session::token = server.alice().token;
        // A window stores its size, splitter and last board. Clearing them keeps one test's board
        // from being opened by the next test's window.
        QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory")).clear();
    }

    void hintUntilABoardIsOpen() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.canvas->placeholder, QStringLiteral("Create or open a board to start drawing"));
        QTest::mousePress(w.canvas, Qt::LeftButton, {}, QPoint(300, 300));
        QTest::mouseMove(w.canvas, QPoint(400, 400));
        QTest::mouseRelease(w.canvas, Qt::LeftButton, {}, QPoint(400, 400));
        QVERIFY(w.canvas->elementList.isEmpty());
        QVERIFY(w.undoStack.isEmpty());

        // refresh() is given the board to open, and its effects are checked without waiting, so
        // the board has to be loaded when it returns.
        w.refresh(boardWithNote(QStringLiteral("Hinted")));
        QVERIFY(w.canvas->placeholder.isEmpty());
        // The drag starts clear of the seeded note. The note and the new stroke make two elements,
        // and the whole drag is one undo step.
        QTest::mousePress(w.canvas, Qt::LeftButton, {}, at(w, {600, 500}));
        QTest::mouseMove(w.canvas, at(w, {650, 540}));
        QTest::mouseRelease(w.canvas, Qt::LeftButton, {}, at(w, {700, 560}));
        QCOMPARE(w.canvas->elementList.size(), 2);
        QCOMPARE(w.undoStack.size(), 1);
    }

    void plainClickSavesNothingAndNudgesUndoAsOneStep() {
        const QString id = boardWithNote(QStringLiteral("Clicks"));
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.refresh(id);
        // The window starts with the pen, which would draw at the click instead of selecting.
        toolButton(w, "select")->click();
        QTest::mouseClick(w.canvas, Qt::LeftButton, {}, at(w, {400, 275}));
        QCOMPARE(w.canvas->selectedIds, QList<QString>{"n"});
        QVERIFY(w.undoStack.isEmpty());
        QVERIFY(w.statusLabel->text().isEmpty());

        // Two presses and a single release, as when a key is held: each press with Shift moves the
        // note by 10, from 300 to 320, and the pair ends up as one undo step.
        QTest::keyPress(w.canvas, Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyPress(w.canvas, Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyRelease(w.canvas, Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(w.canvas->byId("n").value("x").toDouble(), 320.0);
        QCOMPARE(w.undoStack.size(), 1);
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Saved"));
        // One undo takes back both nudges, so x goes from 320 straight to 300 and not to 310.
        QTest::keyClick(w.canvas, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(w.canvas->byId("n").value("x").toDouble(), 300.0);
    }

    void toolLettersPickToolsAndShowInTips_data() {
        QTest::addColumn<QString>("letter");
        QTest::addColumn<QString>("tool");
        const QList<QPair<QString, QString>> keys = {{"V", "select"}, {"P", "pen"},    {"S", "sticky"},
                                                     {"T", "text"},   {"R", "rect"},   {"O", "ellipse"},
                                                     {"L", "line"},   {"A", "arrow"},  {"C", "connector"},
                                                     {"F", "frame"},  {"E", "eraser"}, {"K", "laser"}};
        for (const auto& k : keys)
            QTest::newRow(qPrintable(k.second)) << k.first << k.second;
    }
    void toolLettersPickToolsAndShowInTips() {
        QFETCH(QString, letter);
        QFETCH(QString, tool);
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.canvas->setFocus();
        // Pen is already chosen at start, so its row first switches away; otherwise P could do
        // nothing and still pass.
        if (tool == "pen")
            toolButton(w, "select")->click();
        QTest::keyClick(w.canvas, letter.at(0).toLatin1());
        QCOMPARE(w.canvas->currentTool, tool);
        QAbstractButton* b = toolButton(w, tool);
        QVERIFY(b->isChecked());
        QVERIFY2(b->toolTip().endsWith(QStringLiteral("(%1)").arg(letter)), qPrintable(b->toolTip()));
    }

    void controlZeroResetsZoomAndTheReadOutFollows() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.canvas->setFocus();
        // An angle delta of 120 is one notch of an ordinary wheel. With Control held it zooms by a
        // factor of 1.1, which the label shows as 110%.
        QWheelEvent wheel(QPointF(400, 300), w.canvas->mapToGlobal(QPointF(400, 300)), QPoint(),
                          QPoint(0, 120), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w.canvas, &wheel);
        QCOMPARE(w.zoomLabel->text(), QStringLiteral("110%"));
        QTest::keyClick(w.canvas, Qt::Key_0, Qt::ControlModifier);
        QCOMPARE(w.canvas->zoom, 1.0);
        QCOMPARE(w.zoomLabel->text(), QStringLiteral("100%"));
    }

    // Clearing is declined by pressing Return. The timer has to be armed before clearBoard() is
    // called, as its callback must answer the question box while that call is waiting on it.
    void clearBoardDefaultsToNo() {
        const QString id = boardWithNote(QStringLiteral("Keep me"));
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.refresh(id);
        // Return in the question box takes its default answer.
        QTimer::singleShot(50, &w, [] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                    QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
                    QTest::keyClick(box, Qt::Key_Return);
                }
            }
        });
        w.clearBoard();
        QCOMPARE(w.canvas->elementList.size(), 1);
        QVERIFY(w.undoStack.isEmpty());
    }

    void everyControlHasAnAccessibleName() {
        const QString id = boardWithNote(QStringLiteral("Named"));
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.refresh(id);
        // Show every bar and every group of the selection bar before walking the tree.
        w.timerBar->show();
        w.selBar->show();
        for (QWidget* c : w.selBar->findChildren<QWidget*>())
            c->show();
        QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&w);
        QVERIFY(root);
        QStringList missing;
        unnamedControls(root, missing);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(", ")));
        // The walk only catches empty names, so two names are pinned word for word as well.
        QCOMPARE(w.rotLeftBtn->accessibleName(), QStringLiteral("Rotate 15\u00B0 counter-clockwise"));
        QCOMPARE(toolButton(w, "line")->accessibleName(), QStringLiteral("Line"));
    }

    void renameByF2AndDoubleClick_data() {
        QTest::addColumn<bool>("byKey");
        QTest::newRow("F2") << true;
        QTest::newRow("double click") << false;
    }
    void renameByF2AndDoubleClick() {
        QFETCH(bool, byKey);
        const QString id = boardWithNote(QStringLiteral("Old name"));
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.refresh(id);
        QListWidgetItem* row = rowOf(w, id);
        w.boardList->setFocus();
        if (byKey) {
            QTest::keyClick(w.boardList, Qt::Key_F2);
        } else {
            // Item rectangles are in viewport coordinates, and the viewport is the widget that
            // receives the list's mouse events.
            const QPoint p = w.boardList->visualItemRect(row).center();
            QTest::mouseClick(w.boardList->viewport(), Qt::LeftButton, {}, p);
            QTest::mouseDClick(w.boardList->viewport(), Qt::LeftButton, {}, p);
        }
        auto* editor = w.boardList->findChild<QLineEdit*>();
        QVERIFY(editor);
        // The row's text also carries the item count on a second line, but the editor must offer
        // the title alone.
        QCOMPARE(editor->text(), QStringLiteral("Old name"));
        editor->selectAll();
        QTest::keyClicks(editor, QStringLiteral("New name"));
        QTest::keyClick(editor, Qt::Key_Return);
        // Polled, as the new title may arrive after the key press has returned.
        QTRY_COMPARE(w.boardTitle, QStringLiteral("New name"));
        QCOMPARE(w.windowTitle(), QStringLiteral("Quillory \u2014 New name"));
        QCOMPARE(rowOf(w, id)->text(), QStringLiteral("New name\n1 item"));
        // Read back from the service and not from the window. The element count shows that
        // renaming kept the board's content.
        const QJsonObject stored = server.request("GET", "/api/boards/" + id, server.alice().token).json;
        QCOMPARE(stored.value("title").toString(), QStringLiteral("New name"));
        QCOMPARE(stored.value("elements").toArray().size(), 1);
    }

    void refreshOnReturnKeepsTheOpenRow() {
        const QString id = boardWithNote(QStringLiteral("Open one"));
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.refresh(id);
        // Leaves one undo step as a marker, compared again at the end.
        w.canvas->addElements(oneNote());
        QCOMPARE(w.undoStack.size(), 1);
        // Created straight through the service, so the window can learn of it only by fetching the
        // list again.
        const QString other = server.createBoard(server.alice().token, QStringLiteral("Made elsewhere"));

        // A second window takes the activation away, so that activating the first is a real change
        // and sets off its refresh.
        QWidget elsewhere;
        elsewhere.show();
        elsewhere.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QTRY_VERIFY(rowOf(w, other));
        QCOMPARE(w.boardList->currentItem(), rowOf(w, id));
        // The board was not opened again: its history is intact.
        QCOMPARE(w.undoStack.size(), 1);
    }

    void windowRemembersItselfAndTheLastBoard() {
        const QString id = boardWithNote(QStringLiteral("Remembered"));
        {
            // The first window is closed and destroyed inside this block, before the second is
            // built from what was stored.
            MainWindow w;
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            w.refresh(id);
            w.resize(1111, 707);
            // 300 and 811 add up to the window's width of 1111. The handle takes its pixels out of
            // these, hence the tolerance of one handle width below.
            w.splitter->setSizes({300, 811});
            QVERIFY(w.close());
        }
        MainWindow again;
        again.show();
        QVERIFY(QTest::qWaitForWindowExposed(&again));
        QCOMPARE(again.size(), QSize(1111, 707));
        QVERIFY(qAbs(again.splitter->sizes().first() - 300) <= again.splitter->handleWidth());
        // No refresh() call is made on this window: it opens the last board by itself.
        QCOMPARE(again.boardId, id);
        QCOMPARE(again.boardList->currentItem(), rowOf(again, id));
    }

    void visibleState() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QToolButton* stamp = buttonWithText<QToolButton>(&w, QStringLiteral("\U0001F3F7\uFE0F Stamp"));
        QVERIFY(stamp);
        // Picking a stamp changes the button's text, yet its width must stay as it was.
        const int width = stamp->width();
        stamp->menu()->actions().at(1)->trigger();
        // Lets a pending relayout happen first, or the old width would be compared with itself.
        QCoreApplication::processEvents();
        QCOMPARE(stamp->width(), width);

        QList<QToolButton*> swatches;
        for (QToolButton* b : w.findChildren<QToolButton*>()) {
            if (b->accessibleName().startsWith(QStringLiteral("Pen colour")))
                swatches << b;
        }
        QCOMPARE(swatches.size(), 8);
        QVERIFY(swatches.first()->isChecked());
        QTest::mouseClick(swatches.at(3), Qt::LeftButton);
        QVERIFY(swatches.at(3)->isChecked());
        QVERIFY(!swatches.first()->isChecked());

        // The status label's width must not depend on its text either, so its neighbours stay put
        // while a save is reported.
        const int statusWidth = w.statusLabel->width();
        w.statusLabel->setText(QStringLiteral("Saving\u2026"));
        QCoreApplication::processEvents();
        QCOMPARE(w.statusLabel->width(), statusWidth);
    }
};

QTEST_MAIN(TestDesktop)
#include "tst_desktop.moc"
