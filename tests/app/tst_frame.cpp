// The main window's structure at start, with no service reachable.
#include "app/mainwindow.h"
#include "apptest.h"
#include "canvas/boardcanvas.h"
#include "model/element.h"
#include "net/session.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

namespace {

QStringList texts(const QList<QAbstractButton*>& buttons) {
    QStringList out;
    for (QAbstractButton* b : buttons)
        out << b->text();
    return out;
}

} // namespace

// Builds windows whose requests all fail, so it covers what the window does on its own. Several
// tests never show the window, as its widgets and actions exist once it is constructed; tests
// about layout or visibility show it first. init() empties one settings scope before each test and
// data row; the accent colour lives in another, which its own test cleans up.
class TestFrame : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;

private slots:
    void initTestCase() {
        QVERIFY(settingsDir.isValid());
        isolateSettings(settingsDir.path());
        // Nothing listens on port 1: every request fails at once.
        qputenv("TARVEX_API", "http://127.0.0.1:1");
        Session::token = QStringLiteral("unused");
    }

    void init() { QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory")).clear(); }

    void startsWithNoBoardAndHiddenBars() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.windowTitle(), QStringLiteral("Quillory"));
        w.grab().save("/tmp/frame.png");
        // The size a window takes when none has been stored, hence the cleared settings.
        QCOMPARE(w.size(), QSize(1200, 780));
        QVERIFY(w.boardId.isEmpty());
        QCOMPARE(w.boardList->count(), 0);
        QVERIFY(w.timerBar->isHidden());
        QVERIFY(w.selBar->isHidden());
        QVERIFY(w.statusLabel->text().isEmpty());
        QVERIFY(w.presenceLabel->text().isEmpty());
        QCOMPARE(w.myName, QStringLiteral("You"));
        QCOMPARE(w.canvas->userName, QStringLiteral("You"));
        QCOMPARE(w.canvas->currentColor, kPen.first());
        QCOMPARE(w.clientId.size(), 10);
        QVERIFY(!w.tickTimer->isActive());
        QCOMPARE(w.tickTimer->interval(), 250);
        QVERIFY(w.committed.isEmpty());

        auto* splitter = qobject_cast<QSplitter*>(w.centralWidget());
        QVERIFY(splitter);
        QCOMPARE(splitter->count(), 2);
        // The splitter handle takes its few pixels from the given sizes.
        QVERIFY2(qAbs(splitter->sizes().first() - 230) <= splitter->handleWidth(),
                 qPrintable(QString::number(splitter->sizes().first())));
        QVERIFY(splitter->widget(0)->isAncestorOf(w.boardList));
        QVERIFY(buttonWithText(splitter->widget(0), QStringLiteral("+ New board")));
        QVERIFY(w.canvas->scrollArea);
        QVERIFY(w.canvas->scrollArea->isAncestorOf(w.canvas));
    }

    void topBarHoldsEveryCommand() {
        MainWindow w;
        auto* bar = w.findChild<QToolBar*>();
        QVERIFY(bar);
        QCOMPARE(bar->windowTitle(), QStringLiteral("top"));
        QVERIFY(!bar->isMovable());
        QStringList labels;
        // Direct children only, so buttons nested in another widget or menu do not count as
        // commands of the bar.
        for (QToolButton* b : bar->findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!b->text().isEmpty())
                labels << b->text();
        }
        const QStringList expected = {"Template \u25BE", "Image",       "Export PNG", "Export PDF",
                                      "Export SVG",      "History",     "Present",    "Dark",
                                      "\u23F1 Timer",    "Clear votes", "Share"};
        for (const QString& label : expected)
            QVERIFY2(labels.contains(label), qPrintable(label));

        auto* templ = qobject_cast<QToolButton*>(buttonWithText(bar, "Template \u25BE"));
        QStringList entries;
        for (QAction* a : templ->menu()->actions())
            entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
        // The labels above may come in any order, but this menu is fixed entry by entry. The dash
        // stands for the separator that sets Clear board apart from the templates.
        QCOMPARE(entries, QStringList({"Kanban", "Brainstorm", "Mind map", "Flowchart", "Retrospective", "-",
                                       "Clear board"}));
    }

    void narrowWindowShowsMoreCommands() {
        MainWindow w;
        // Too narrow for the whole bar, so Qt moves the commands that do not fit behind its
        // extension button, found below by the object name Qt gives it.
        w.resize(760, 700);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* bar = w.findChild<QToolBar*>();
        auto* more = bar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
        QVERIFY(more);
        // Polled, as the toolbar decides on the button while laying itself out.
        QTRY_VERIFY(more->isVisible());
        QCOMPARE(more->text(), QStringLiteral("More \u25BE"));
        QCOMPARE(more->accessibleName(), QStringLiteral("More commands"));
        QCOMPARE(more->toolTip(), QStringLiteral("More commands"));
        // Wide enough for its word, not a bare arrow.
        QVERIFY(more->width() > more->fontMetrics().horizontalAdvance(more->text()));
        // The commands it holds appear when it is clicked.
        QAbstractButton* share = buttonWithText(bar, "Share");
        QVERIFY(share);
        QVERIFY(!share->isVisible());
        QTest::mouseClick(more, Qt::LeftButton);
        QTRY_VERIFY(share->isVisible());
        QVERIFY(buttonWithText(bar, "Clear votes")->isVisible());
    }

    // Picking an accent colour recolours the top bar, the selected tool and the primary button,
    // and the palette keeps every tool's label in view, live and at the next start.
    void accentColourAppliesLiveAndKeepsThePalette() {
        // This scope is not the one init() clears, so a colour left in it has to be removed here,
        // and is removed again at the end.
        QSettings(QStringLiteral("Tarvex"), QStringLiteral("Board")).remove(QStringLiteral("accent"));
        // Returns an empty string when every tool button is at least as wide as its size hint and
        // no two overlap, or else a sentence naming the first misfit. Comparing the result with
        // QString() puts that sentence into the failure output.
        const auto paletteIntact = [](MainWindow& w) {
            const QList<QAbstractButton*> tools = w.findChild<QButtonGroup*>()->buttons();
            for (int i = 0; i < tools.size(); ++i) {
                QAbstractButton* b = tools.at(i);
                if (b->width() < b->sizeHint().width())
                    return QStringLiteral("%1 is narrower than its label").arg(b->text());
                // Starting at i + 1 checks each pair once: 19 buttons make 171 pairs. Geometry is
                // relative to the parent, so the comparison suits buttons that share one.
                for (int j = i + 1; j < tools.size(); ++j) {
                    if (b->geometry().intersects(tools.at(j)->geometry()))
                        return QStringLiteral("%1 overlaps %2").arg(b->text(), tools.at(j)->text());
                }
            }
            return QString();
        };
        {
            MainWindow w;
            w.resize(1400, 800);
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            QCOMPARE(paletteIntact(w), QString());
            QToolButton* account = nullptr;
            for (QToolButton* b : w.findChildren<QToolButton*>()) {
                if (b->accessibleName() == QLatin1String("Account"))
                    account = b;
            }
            QVERIFY(account);
            QToolButton* purple = nullptr;
            // The colour swatches are widgets inside the account menu, so they can be found and
            // clicked without opening it.
            for (QToolButton* swatch : account->menu()->findChildren<QToolButton*>()) {
                if (swatch->accessibleName() == QLatin1String("Purple"))
                    purple = swatch;
            }
            QVERIFY(purple);
            purple->click();
            // Polled, because new style sheets can change size hints and the relayout comes later.
            QTRY_COMPARE(paletteIntact(w), QString());
            QVERIFY(w.findChild<QToolBar*>()->styleSheet().contains(QStringLiteral("#6D3BD1"),
                                                                    Qt::CaseInsensitive));
            QVERIFY(w.findChild<QButtonGroup*>()->checkedButton()->styleSheet().contains(
                QStringLiteral("#6D3BD1"), Qt::CaseInsensitive));
            QVERIFY(buttonWithText(&w, "+ New board")
                        ->styleSheet()
                        .contains(QStringLiteral("#6D3BD1"), Qt::CaseInsensitive));
        }
        // A style sheet set on the application would outlive the first window; emptying it means
        // that the next window has to apply the colour itself at start.
        qApp->setStyleSheet(QString());
        MainWindow next;
        next.resize(1400, 800);
        next.show();
        QVERIFY(QTest::qWaitForWindowExposed(&next));
        QVERIFY(next.findChild<QToolBar*>()->styleSheet().contains(QStringLiteral("#6D3BD1"),
                                                                   Qt::CaseInsensitive));
        QTRY_COMPARE(paletteIntact(next), QString());
        QSettings(QStringLiteral("Tarvex"), QStringLiteral("Board")).remove(QStringLiteral("accent"));
        qApp->setStyleSheet(QString());
    }

    void paletteHasToolsInOneExclusiveGroup() {
        MainWindow w;
        auto* group = w.findChild<QButtonGroup*>();
        QVERIFY(group);
        QVERIFY(group->exclusive());
        // The buttons come in the order they were added, and the numbers below depend on it:
        // Select at 0, rect at 5, Eraser at 17, Stamp at 18. Adding or moving a tool shifts them.
        const QStringList tools = texts(group->buttons());
        QCOMPARE(tools.size(), 19);
        QCOMPARE(tools.first(), QStringLiteral("Select"));
        QCOMPARE(tools.at(17), QStringLiteral("\u232B Eraser"));
        QCOMPARE(tools.last(), QStringLiteral("\U0001F3F7\uFE0F Stamp"));
        QCOMPARE(group->checkedButton()->text(), QStringLiteral("\u270F Pen"));

        group->buttons().at(5)->click();
        QCOMPARE(w.canvas->currentTool, QStringLiteral("rect"));
        QVERIFY(!group->buttons().at(1)->isChecked());
    }

    void stampMenuPicksTheGlyph() {
        MainWindow w;
        auto* stamp = qobject_cast<QToolButton*>(buttonWithText(&w, "\U0001F3F7\uFE0F Stamp"));
        QVERIFY(stamp && stamp->menu());
        // One entry per glyph in kStamps and in the same order, so entry 3 must give
        // kStamps.at(3).
        QCOMPARE(stamp->menu()->actions().size(), kStamps.size());
        QAction* pick = stamp->menu()->actions().at(3);
        // Triggering the action stands in for a pick from the open menu. It has to set the glyph,
        // switch to the stamp tool and write the glyph on the button. The switch also unchecks
        // Pen, the tool at start.
        pick->trigger();
        QCOMPARE(w.canvas->currentStamp, kStamps.at(3));
        QCOMPARE(w.canvas->currentTool, QStringLiteral("stamp"));
        QCOMPARE(stamp->text(), QStringLiteral("\U0001F3F7\uFE0F ") + kStamps.at(3));
        QVERIFY(stamp->isChecked());
        QVERIFY(!buttonWithText(&w, "\u270F Pen")->isChecked());
    }

    void swatchesSnapAndZoom() {
        MainWindow w;
        QList<QToolButton*> swatches;
        for (QToolButton* b : w.findChildren<QToolButton*>()) {
            // Swatches are told from other tool buttons by their fixed size: both the actual and
            // the minimum size are 22 by 22. Another button of that size would upset the count.
            if (b->size() == QSize(22, 22) && b->minimumSize() == QSize(22, 22))
                swatches << b;
        }
        QCOMPARE(swatches.size(), kPen.size());
        swatches.last()->click();
        QVERIFY(kPen.contains(w.canvas->currentColor));

        auto* snap = qobject_cast<QPushButton*>(buttonWithText(&w, "Snap"));
        QVERIFY(snap && snap->isCheckable() && !snap->isChecked());
        snap->click();
        QVERIFY(w.canvas->snapToGrid);
        snap->click();
        QVERIFY(!w.canvas->snapToGrid);

        // Set directly on the canvas, so the button is tested apart from any zooming by wheel or
        // key.
        w.canvas->zoom = 2.5;
        buttonWithText(&w, "Reset zoom")->click();
        QCOMPARE(w.canvas->zoom, 1.0);
    }

    void darkPreference_data() {
        QTest::addColumn<bool>("stored");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    // The preference is read while the window is built, so it is stored first. From a stored true,
    // the first click must give false in both the canvas and the settings, and the second must
    // store true again; the light row runs the other way round.
    void darkPreference() {
        QFETCH(bool, stored);
        QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory"))
            .setValue(QStringLiteral("board/dark"), stored);
        MainWindow w;
        QCOMPARE(w.darkMode, stored);
        QCOMPARE(w.canvas->darkCanvas, stored);
        QAbstractButton* dark = buttonWithText(&w, QStringLiteral("Dark"));
        QVERIFY(dark && dark->isCheckable());
        QCOMPARE(dark->isChecked(), stored);

        dark->click();
        QCOMPARE(w.canvas->darkCanvas, !stored);
        // A new QSettings object reads the value back while the window is still open, so it must
        // have been written at the click.
        QCOMPARE(QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory")).value("board/dark").toBool(),
                 !stored);
        dark->click();
        QCOMPARE(QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory")).value("board/dark").toBool(),
                 stored);
    }

    // Setting the Dark button's state during construction must not be taken for a click and
    // stored. The check relies on init() having cleared the key.
    void buildingDoesNotWriteThePreference() {
        { MainWindow w; }
        QVERIFY(!QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory")).contains("board/dark"));
    }

    // Undo works on the window's own history, so it needs no board. The element count goes 1, 0,
    // 1, and the empty status text shows that no save was reported.
    void paletteUndoAndRedoWithNoBoardOpen() {
        MainWindow w;
        w.canvas->addElements({QJsonObject{{"id", "a"}, {"type", "sticky"}, {"x", 10}, {"y", 10}}});
        QCOMPARE(w.undoStack.size(), 1);
        buttonWithText(&w, "Undo")->click();
        QVERIFY(w.canvas->elementList.isEmpty());
        buttonWithText(&w, "Redo")->click();
        QCOMPARE(w.canvas->elementList.size(), 1);
        QVERIFY(w.statusLabel->text().isEmpty());
    }

    void clearVotesRemovesEveryVote() {
        MainWindow w;
        // Votes come in two forms, a list of voters and a plain number, and clearing must handle
        // both. The list is assigned directly, which is why elementsChanged() is called by hand
        // afterwards.
        w.canvas->elementList = {
            QJsonObject{{"id", "a"}, {"type", "sticky"}, {"voters", QJsonArray{"Ann", "Bob"}}},
            QJsonObject{{"id", "b"}, {"type", "text"}, {"votes", 3}}};
        w.canvas->elementsChanged();
        // Watches only from here, so the setup is not counted. Clearing both elements must be a
        // single change and a single undo step.
        QSignalSpy changed(w.canvas, &BoardCanvas::changed);
        buttonWithText(&w, "Clear votes")->click();
        QCOMPARE(voteCount(w.canvas->byId("a")), 0);
        QCOMPARE(voteCount(w.canvas->byId("b")), 0);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(w.undoStack.size(), 1);
    }

    void laserDotOfTheLocalUser() {
        MainWindow w;
        // The signal is emitted directly, in place of a mouse move with the laser. The dot is
        // stored under the user's name, which is You at start.
        emit w.canvas->laserMoved(QPointF(40, 50));
        QVERIFY(w.canvas->laserDots.contains(QStringLiteral("You")));
        QCOMPARE(w.canvas->laserDots.value(QStringLiteral("You")).pos, QPointF(40, 50));
        QVERIFY(w.canvas->laserTimer->isActive());
    }
};

QTEST_MAIN(TestFrame)
#include "tst_frame.moc"
