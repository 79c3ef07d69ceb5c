// The selection bar's controls, texts and visibility for each kind of selection.
#include "app/mainwindow.h"
#include "apptest.h"
#include "canvas/boardcanvas.h"
#include "net/session.h"

#include "support/jsonliterals.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

namespace {

// A board holding one element of each kind the bar distinguishes.
QJsonArray board() {
    // Some elements leave fields out on purpose so that the bar has to fall back on defaults: "r1"
    // has no rotation, opacity, dash or width, "t1" no alignment, and "tb0" no row or column
    // count.
    return QJsonArray{
        obj(R"({"id":"st","type":"sticky","x":20,"y":20,"w":200,"h":150,"text":"Note"})"),
        obj(R"({"id":"t1","type":"text","x":300,"y":60,"text":"Plain"})"),
        obj(R"({"id":"t2","type":"text","x":300,"y":120,"text":"Styled","bold":true,"italic":true,"align":"right"})"),
        obj(R"({"id":"r1","type":"shape","kind":"rect","x":40,"y":300,"w":120,"h":80})"),
        obj(R"({"id":"r2","type":"shape","kind":"ellipse","x":200,"y":300,"w":120,"h":80,"rot":-7.5,
                "opacity":0.35,"dash":true,"sw":4})"),
        obj(R"({"id":"tb","type":"table","x":400,"y":300,"w":240,"h":120,"rows":3,"cols":4})"),
        obj(R"({"id":"tb0","type":"table","x":700,"y":300,"w":240,"h":120})"),
    };
}

} // namespace

// Checks the bar without any service: each test that needs elements places board() straight into
// the canvas, announces a selection through select(), and then reads the bar's widgets or clicks
// them and looks at the elements. No board is opened, so nothing depends on saving.
class TestSelectionBar : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;

    // Assigning selectedIds sends no signal, so the canvas's own signal is emitted by hand with
    // the count. The ids have to be set first, because the receivers look at the selection while
    // the signal is being delivered.
    void select(MainWindow& w, const QStringList& ids) {
        w.canvas->selectedIds = ids;
        emit w.canvas->selectionChanged(int(ids.size()));
    }

private slots:
    void initTestCase() {
        QVERIFY(settingsDir.isValid());
        isolateSettings(settingsDir.path());
        // This class starts no service. The window still gets an address and a token, but no test
        // relies on an answer.
        qputenv("TARVEX_API", "http://127.0.0.1:1");
        Session::token = QStringLiteral("unused");
    }

    void controlsInOrder() {
        MainWindow w;
        QStringList labels;
        // children() lists the buttons in the order they were added to the bar, so this checks
        // their sequence even though the window is never shown. Labels and separators fail the
        // cast and are left out.
        for (QObject* child : w.selBar->children()) {
            if (auto* b = qobject_cast<QToolButton*>(child))
                labels << b->text();
        }
        QCOMPARE(labels.mid(0, 9), QStringList({"Group", "Ungroup", "Align \u25BE", "Front", "Back", "Lock",
                                                "Delete", "Deselect", "B"}));
        // The start and the end of the bar are compared exactly. The controls between them are
        // only looked up, so they may be rearranged without breaking this test.
        QVERIFY(labels.contains("\u27F2") && labels.contains("\u27F3") && labels.contains("Dash"));
        QCOMPARE(labels.mid(labels.size() - 4), QStringList({"+Row", "\u2212Row", "+Col", "\u2212Col"}));
        QCOMPARE(w.rotLeftBtn->toolTip(), QStringLiteral("Rotate 15\u00B0 counter-clockwise"));
        QCOMPARE(w.rotRightBtn->toolTip(), QStringLiteral("Rotate 15\u00B0 clockwise"));
        QVERIFY(w.boldBtn->isCheckable() && w.italicBtn->isCheckable() && w.dashBtn->isCheckable());

        QStringList entries;
        // A separator has no useful text, so it is written as "-" to pin down its place between
        // the align and distribute entries.
        for (QAction* a : buttonWithText<QToolButton>(w.selBar, "Align \u25BE")->menu()->actions())
            entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
        QCOMPARE(entries,
                 QStringList({"Align left", "Align center", "Align right", "Align top", "Align middle",
                              "Align bottom", "-", "Distribute horizontally", "Distribute vertically"}));
    }

    void showsWhatTheSelectionAllows_data() {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("count");
        // Names the one group of type-specific controls expected to show. An empty string means
        // none, as for a sticky or for more than one element, even two of the same type.
        QTest::addColumn<QString>("group");
        QTest::newRow("one sticky") << QStringList{"st"} << "1 selected"
                                    << "";
        QTest::newRow("one plain text") << QStringList{"t1"} << "1 selected"
                                        << "text";
        QTest::newRow("two texts") << QStringList{"t1", "t2"} << "2 selected"
                                   << "";
        QTest::newRow("one rectangle") << QStringList{"r1"} << "1 selected"
                                       << "shape";
        QTest::newRow("one table") << QStringList{"tb"} << "1 selected"
                                   << "table";
        QTest::newRow("a shape and a table") << QStringList{"r1", "tb"} << "2 selected"
                                             << "";
    }
    void showsWhatTheSelectionAllows() {
        QFETCH(QStringList, ids);
        QFETCH(QString, count);
        QFETCH(QString, group);
        MainWindow w;
        w.show();
        // isVisible() is true only when the window itself is on screen, so the checks below would
        // be meaningless before this.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.canvas->elementList = board();
        // The list was replaced directly, so the canvas has to be told before lookups by id and
        // the selection can work on the new elements.
        w.canvas->elementsChanged();
        select(w, ids);
        QVERIFY(w.selBar->isVisible());
        QCOMPARE(w.selCountLabel->text(), count);
        QVERIFY(buttonWithText(w.selBar, "Group")->isVisible());
        QVERIFY(buttonWithText(w.selBar, "Deselect")->isVisible());
        // Compares visibility with the expected group instead of only asking for true, so each row
        // also proves that the controls of the other groups are hidden.
        QCOMPARE(w.boldBtn->isVisible(), group == "text");
        QCOMPARE(w.textSep->isVisible(), group == "text");
        QCOMPARE(w.rotLabel->isVisible(), group == "shape");
        QCOMPARE(w.widthBtn->isVisible(), group == "shape");
        QCOMPARE(w.styleSep->isVisible(), group == "shape");
        QCOMPARE(w.tableLabel->isVisible(), group == "table");
        QCOMPARE(w.colDelBtn->isVisible(), group == "table");
    }

    void showsTheSelectedElementsValues_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QStringList>("texts");
        // Holds the states of the checkable buttons: bold and italic for a text, dash for a shape,
        // and none for a table.
        QTest::addColumn<QList<bool>>("checked");
        QTest::newRow("plain text") << "t1" << QStringList{"Align: left"} << QList<bool>{false, false};
        QTest::newRow("styled text") << "t2" << QStringList{"Align: right"} << QList<bool>{true, true};
        QTest::newRow("plain shape") << "r1" << QStringList{"0\u00B0", "Opacity: 100%", "Width: 2.5"}
                                     << QList<bool>{false};
        QTest::newRow("styled shape")
            << "r2" << QStringList{"-8\u00B0", "Opacity: 35%", "Width: 4"} << QList<bool>{true};
        QTest::newRow("table") << "tb" << QStringList{"3\u00D74"} << QList<bool>{};
        // Missing counts are shown as one row and one column, not as zero.
        QTest::newRow("table without counts") << "tb0" << QStringList{"1\u00D71"} << QList<bool>{};
    }
    void showsTheSelectedElementsValues() {
        QFETCH(QString, id);
        QFETCH(QStringList, texts);
        QFETCH(QList<bool>, checked);
        MainWindow w;
        w.canvas->elementList = board();
        w.canvas->elementsChanged();
        select(w, {id});
        // The element's type decides which widgets are read, since the bar has different ones for
        // each. A text is checked by its alignment and two buttons, a shape by three labels and
        // the dash button.
        const QString type = w.canvas->byId(id).value("type").toString();
        if (type == "text") {
            QCOMPARE(QStringList{w.alignTextBtn->text()}, texts);
            QCOMPARE((QList<bool>{w.boldBtn->isChecked(), w.italicBtn->isChecked()}), checked);
        } else if (type == "shape") {
            QCOMPARE((QStringList{w.rotLabel->text(), w.opacityBtn->text(), w.widthBtn->text()}), texts);
            QCOMPARE(QList<bool>{w.dashBtn->isChecked()}, checked);
        } else {
            QCOMPARE(QStringList{w.tableLabel->text()}, texts);
        }
    }

    void singleElementCommandsRefreshTheBar() {
        MainWindow w;
        w.canvas->elementList = board();
        w.canvas->elementsChanged();
        select(w, {QStringLiteral("tb")});
        // The selection is not announced again after a click, so the bar has to refresh itself
        // after its own command. The table goes from 3×4 to 4×4 and then to 4×3.
        w.rowAddBtn->click();
        QCOMPARE(w.tableLabel->text(), QStringLiteral("4\u00D74"));
        w.colDelBtn->click();
        QCOMPARE(w.tableLabel->text(), QStringLiteral("4\u00D73"));

        select(w, {QStringLiteral("t1")});
        w.boldBtn->click();
        // A checkable button flips its own state when clicked, so the element is checked as well:
        // the button alone would look right even if the command had not reached the canvas.
        QVERIFY(w.canvas->byId("t1").value("bold").toBool());
        QVERIFY(w.boldBtn->isChecked());
        w.boldBtn->click();
        QVERIFY(!w.boldBtn->isChecked());

        select(w, {QStringLiteral("r1")});
        w.rotRightBtn->click();
        // "r1" has no stored rotation, so the step of 15 counts from zero.
        QCOMPARE(w.rotLabel->text(), QStringLiteral("15\u00B0"));
        w.dashBtn->click();
        QVERIFY(w.dashBtn->isChecked());
        QVERIFY(w.canvas->byId("r1").value("dash").toBool());
    }

    void generalCommandsReachTheCanvas() {
        MainWindow w;
        w.canvas->elementList = board();
        w.canvas->elementsChanged();
        select(w, {QStringLiteral("st"), QStringLiteral("t1")});
        buttonWithText(w.selBar, "Group")->click();
        // The id is made up by the command, so the test only asks that it is not empty and that
        // both elements share it.
        const QString group = w.canvas->byId("st").value("groupId").toString();
        QVERIFY(!group.isEmpty());
        QCOMPARE(w.canvas->byId("t1").value("groupId").toString(), group);

        // Selects one member of the new group directly, without the canvas's mouse handling, so
        // only that element is deleted. idxOf answers -1 for an id no longer on the board.
        select(w, {QStringLiteral("st")});
        buttonWithText(w.selBar, "Delete")->click();
        QCOMPARE(w.canvas->idxOf("st"), -1);
    }

    void swatchRecoloursTheSelection() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.canvas->elementList = board();
        w.canvas->elementsChanged();
        QToolButton* red = nullptr;
        // The swatches are told apart by their accessible name. The check after the loop stops the
        // test before a null pointer could be clicked.
        for (auto* b : w.findChildren<QToolButton*>()) {
            if (b->accessibleName() == QStringLiteral("Pen colour #dc2626"))
                red = b;
        }
        QVERIFY(red);
        QSignalSpy changed(w.canvas, &BoardCanvas::changed);
        select(w, {QStringLiteral("st"), QStringLiteral("t1"), QStringLiteral("r1")});
        QTest::mouseClick(red, Qt::LeftButton);
        // Three elements are selected but only one change is reported, so the recolouring counts
        // as a single step.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(w.canvas->byId("t1").value("color").toString(), QStringLiteral("#dc2626"));
        QCOMPARE(w.canvas->byId("r1").value("color").toString(), QStringLiteral("#dc2626"));
        // The swatch applies a pen colour, which texts and shapes take. A sticky in the same
        // selection has to keep its own.
        QVERIFY(w.canvas->byId("st").value("color").toString() != QStringLiteral("#dc2626"));
        // What is drawn next keeps its colour, and its swatch stays the checked one.
        QCOMPARE(w.canvas->currentColor, QStringLiteral("#111827"));
        QVERIFY(!red->isChecked());

        // With nothing selected the same click has the other meaning: it sets the colour for what
        // is drawn next and checks the swatch. No element changes, so the count of reported
        // changes stays at 1.
        select(w, {});
        QTest::mouseClick(red, Qt::LeftButton);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(w.canvas->currentColor, QStringLiteral("#dc2626"));
        QVERIFY(red->isChecked());
    }

    void deselectHidesTheBar() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.canvas->elementList = board();
        w.canvas->elementsChanged();
        select(w, {QStringLiteral("st")});
        QVERIFY(w.selBar->isVisible());
        // Created after select(), which emits this signal itself. The single emission counted
        // below therefore comes from the Deselect button, with a count of 0.
        QSignalSpy spy(w.canvas, &BoardCanvas::selectionChanged);
        buttonWithText(w.selBar, "Deselect")->click();
        QVERIFY(w.selBar->isHidden());
        QVERIFY(w.canvas->selectedIds.isEmpty());
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().first().toInt(), 0);
    }
};

// Builds a separate test program with its own main(), so the environment variable and the token
// set above do not affect other test classes.
QTEST_MAIN(TestSelectionBar)
#include "tst_selectionbar.moc"
