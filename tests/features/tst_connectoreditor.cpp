// The connector editor, driven through the real dialog as a person would.
#include "featuretest.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

namespace {

// The two shapes sit side by side: this one covers x 100 to 200, the other x 400 to 500, and both
// y 100 to 160. A straight line between their centres runs along y 130, and the double-click test
// aims at its middle, (300, 130).
const QJsonObject kLeft = obj(R"({"id":"a","type":"shape","kind":"rect","x":100,"y":100,"w":100,"h":60})");
const QJsonObject kRight = obj(R"({"id":"b","type":"shape","kind":"rect","x":400,"y":100,"w":100,"h":60})");

// The fixed fields are inserted last and win over those in `extra`. A test that needs another
// colour or end has to insert it into the result, as the one with the peer's edit does.
QJsonObject connector(const QString& extra) {
    QJsonObject el = obj(extra);
    el.insert("id", "k1");
    el.insert("type", "connector");
    el.insert("from", "a");
    el.insert("to", "b");
    el.insert("color", "#64748b");
    return el;
}

// As text, two lists can be compared exactly, and QCOMPARE prints both when they differ.
QString compact(const QJsonArray& elements) {
    return QString::fromUtf8(QJsonDocument(elements).toJson(QJsonDocument::Compact));
}

struct Seen {
    QString title;
    int minimumWidth = 0;
    QStringList labels;
    QStringList routes;
    QStringList routeData;
    // Stays -1 when the dialog has no combo box; QComboBox also reports -1 when no entry is
    // selected.
    int route = -1;
    QString label;
    QString placeholder;
};

// Runs before the test touches the dialog. The initial values are matched to the members of Seen
// by position, so both have to change together.
Seen look(QDialog* dialog) {
    Seen seen{dialog->windowTitle(), dialog->minimumWidth(), {}, {}, {}, -1, {}, {}};
    for (QLabel* label : dialog->findChildren<QLabel*>())
        seen.labels << label->text();
    if (auto* combo = dialog->findChild<QComboBox*>()) {
        for (int i = 0; i < combo->count(); ++i) {
            seen.routes << combo->itemText(i);
            // The visible text and the value behind it are read separately: entry 1 shows
            // "Orthogonal (elbow)" but carries "orthogonal".
            seen.routeData << combo->itemData(i, Qt::UserRole).toString();
        }
        seen.route = combo->currentIndex();
    }
    if (auto* field = dialog->findChild<QLineEdit*>()) {
        seen.label = field->text();
        seen.placeholder = field->placeholderText();
    }
    return seen;
}

// Returns null when the dialog has no button box or the box lacks that button; `edit` checks for
// this before clicking.
QAbstractButton* standardButton(QDialog* dialog, QDialogButtonBox::StandardButton which) {
    auto* box = dialog->findChild<QDialogButtonBox*>();
    return box ? box->button(which) : nullptr;
}

// Picks the routing entry `route` (-1: leave it), replaces the label with `label` unless it is
// null, and presses OK. A missing control rejects the dialog instead.
void edit(QDialog* dialog, int route, const QString& label) {
    auto* combo = dialog->findChild<QComboBox*>();
    auto* field = dialog->findChild<QLineEdit*>();
    QAbstractButton* ok = standardButton(dialog, QDialogButtonBox::Ok);
    // Checked before anything is changed. The reject closes the dialog, so the test fails on its
    // comparisons instead of waiting in the dialog's loop.
    if (!combo || !field || !ok) {
        dialog->reject();
        return;
    }
    if (route >= 0)
        combo->setCurrentIndex(route);
    // Null and empty differ here: QString() leaves the field as it is, while "   " clears it and
    // types three spaces.
    if (!label.isNull()) {
        // Selecting everything and deleting it first makes the typed text replace the old label;
        // otherwise it would be inserted into it.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, label);
    }
    QTest::mouseClick(ok, Qt::LeftButton);
}

} // namespace

class TestConnectorEditor : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;
    ServerFixture server;

    // Opens the editor on the connector "k1" and returns what it showed before `act` ran. The
    // callback is armed first because editConnector returns only once the dialog has closed, which
    // also keeps the reference to `seen` valid.
    Seen openEditor(MainWindow& w, const std::function<void(QDialog*)>& act) {
        Seen seen;
        onNextDialog(&w, [&seen, act](QDialog* dialog) {
            seen = look(dialog);
            act(dialog);
        });
        w.editConnector("k1");
        return seen;
    }

private slots:
    void initTestCase() {
        QVERIFY2(startFeatureService(server, settingsDir), qPrintable(server.lastError()));
    }

    // Runs before each data row too, as the rows share one settings directory.
    void init() { forgetRememberedWindow(); }

    void routingAndLabel_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("shownRoute");
        QTest::addColumn<QString>("shownLabel");
        QTest::addColumn<int>("route");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("expected");
        // A straight connector is stored without a "route" field, so choosing Straight removes the
        // field and doesn't write "straight".
        QTest::newRow("an elbow opens as elbow; Straight removes the route")
            << R"({"route":"orthogonal"})" << 1 << "" << 0 << QString() << "{}";
        // The unknown value "curved" is shown as entry 0, and pressing OK with nothing changed
        // stores what is shown, so the field goes away.
        QTest::newRow("another route text opens straight; OK removes it")
            << R"({"route":"curved"})" << 0 << "" << -1 << QString() << "{}";
        QTest::newRow("choosing the elbow stores it")
            << "{}" << 0 << "" << 1 << QString() << R"({"route":"orthogonal"})";
        // The label is trimmed before it is stored. Three spaces leave nothing, and then the field
        // is removed instead of kept as an empty string.
        QTest::newRow("a label of spaces removes the label")
            << R"({"label":"Old"})" << 0 << "Old" << -1 << "   "
            << "{}";
        QTest::newRow("a label is stored trimmed") << "{}" << 0 << "" << -1 << "  Yes  "
                                                   << R"({"label":"Yes"})";
        QTest::newRow("OK keeps the label and route shown")
            << R"({"route":"orthogonal","label":"Keep"})" << 1 << "Keep" << -1 << QString()
            << R"({"route":"orthogonal","label":"Keep"})";
    }
    void routingAndLabel() {
        QFETCH(QString, start);
        QFETCH(int, shownRoute);
        QFETCH(QString, shownLabel);
        QFETCH(int, route);
        QFETCH(QString, label);
        QFETCH(QString, expected);
        MainWindow w;
        const QString board = openBoardWith(w, server, {kLeft, kRight, connector(start)});
        const Seen seen = openEditor(w, [route, label](QDialog* d) { edit(d, route, label); });
        QCOMPARE(seen.route, shownRoute);
        QCOMPARE(seen.label, shownLabel);
        // Compares the complete element, so a leftover empty label or a stored "straight" would
        // fail, as would a changed end or colour.
        QCOMPARE(w.canvas->byId("k1"), connector(expected));
        QTRY_COMPARE(storedElements(server, board), w.canvas->elementList);
    }

    void theDialogAsShown() {
        MainWindow w;
        openBoardWith(w, server, {kLeft, kRight, connector("{}")});
        const Seen seen = openEditor(w, [](QDialog* d) { d->reject(); });
        QCOMPARE(seen.title, QStringLiteral("Connector"));
        QCOMPARE(seen.minimumWidth, 340);
        QCOMPARE(seen.labels, QStringList({"Routing", "Label"}));
        QCOMPARE(seen.routes, QStringList({"Straight", "Orthogonal (elbow)"}));
        // These values, not the visible texts, match what is stored in "route".
        QCOMPARE(seen.routeData, QStringList({"straight", "orthogonal"}));
        QCOMPARE(seen.placeholder, QStringLiteral("Optional label"));
    }

    void leavingWithoutOkChangesNothing_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel") << "Cancel";
        QTest::newRow("Escape") << "Escape";
        QTest::newRow("window closed") << "window";
    }
    void leavingWithoutOkChangesNothing() {
        QFETCH(QString, how);
        MainWindow w;
        openBoardWith(w, server,
                      {kLeft, kRight, connector(R"({"route":"zigzag","label":" x ","extra":[1]})")});
        const QString before = compact(w.canvas->elementList);
        QSignalSpy changed(w.canvas, &BoardCanvas::changed);
        openEditor(w, [how](QDialog* d) {
            // Both controls are changed first, so that there is something to discard.
            d->findChild<QComboBox*>()->setCurrentIndex(1);
            QTest::keyClicks(d->findChild<QLineEdit*>(), QStringLiteral("never"));
            if (how == "Cancel")
                standardButton(d, QDialogButtonBox::Cancel)->click();
            else if (how == "Escape")
                QTest::keyClick(d, Qt::Key_Escape);
            else
                d->close();
        });
        QCOMPARE(changed.count(), 0);
        QCOMPARE(compact(w.canvas->elementList), before);
    }

    // OK always counts as an edit: the element comes out the same, yet there is one signal and one
    // undo step.
    void okWithoutChangesIsStillOneUndoStep() {
        MainWindow w;
        openBoardWith(w, server, {kLeft, kRight, connector(R"({"label":"Same"})")});
        QSignalSpy changed(w.canvas, &BoardCanvas::changed);
        openEditor(w, [](QDialog* d) { edit(d, -1, QString()); });
        QCOMPARE(changed.count(), 1);
        QCOMPARE(w.undoStack.size(), 1);
        QCOMPARE(w.canvas->byId("k1"), connector(R"({"label":"Same"})"));
    }

    void anotherParticipantsEditWhileOpenIsKept() {
        MainWindow w;
        const QString board = openBoardWith(w, server, {kLeft, kRight, connector(R"({"label":"Old"})")});
        QJsonObject peerVersion = connector(R"({"label":"Theirs","width":4})");
        // Set after connector() has run, since it would put the standard colour and end back.
        peerVersion.insert("color", "#dc2626");
        peerVersion.insert("to", "a");
        openEditor(w, [&w, peerVersion](QDialog* d) {
            // Replaces the connector while the dialog still shows the label "Old" it was opened
            // with.
            editAsPeer(w.canvas, [&peerVersion](QJsonArray& elements) {
                elements.replace(indexOfId(elements, "k1"), peerVersion);
            });
            edit(d, 1, QStringLiteral("Mine"));
        });
        // Only the two fields the dialog edits come from the user. The peer's colour, end and
        // width stay, and the peer's label "Theirs" gives way to "Mine".
        QJsonObject expected = peerVersion;
        expected.insert("route", "orthogonal");
        expected.insert("label", "Mine");
        QCOMPARE(w.canvas->byId("k1"), expected);
        QTRY_COMPARE(storedElements(server, board), w.canvas->elementList);
    }

    void aConnectorDeletedWhileOpenIsNotWrittenBack() {
        MainWindow w;
        openBoardWith(w, server, {kLeft, kRight, connector("{}")});
        QSignalSpy changed(w.canvas, &BoardCanvas::changed);
        openEditor(w, [&w](QDialog* d) {
            // Removes the connector before OK is pressed, so the editor has no element left to
            // write to.
            editAsPeer(w.canvas, [](QJsonArray& elements) { elements.removeAt(indexOfId(elements, "k1")); });
            edit(d, 1, QStringLiteral("Too late"));
        });
        QCOMPARE(changed.count(), 0);
        // The late OK must not add the connector again, and both shapes stay as they were.
        QCOMPARE(w.canvas->elementList, QJsonArray({kLeft, kRight}));
        QCOMPARE(w.statusLabel->text(), QStringLiteral("The connector was deleted meanwhile"));
    }

    void aDoubleClickOnAConnectorOpensTheEditor() {
        MainWindow w;
        openBoardWith(w, server, {kLeft, kRight, connector("{}")});
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The Select tool has to be active before the double-click.
        buttonWithText<QToolButton>(&w, QStringLiteral("Select"))->click();
        bool opened = false;
        // Armed before the double-click, because the dialog runs inside that call and `opened` is
        // read right after it.
        onNextDialog(&w, [&opened](QDialog* d) {
            opened = d->windowTitle() == QStringLiteral("Connector");
            edit(d, 1, QString());
        });
        QTest::mouseDClick(w.canvas, Qt::LeftButton, Qt::NoModifier, QPoint(300, 130));
        QVERIFY(opened);
        // Shows that the editor was opened for "k1" itself, since the elbow chosen in the dialog
        // ends up in that element.
        QCOMPARE(w.canvas->byId("k1").value("route").toString(), QStringLiteral("orthogonal"));
    }
};

// Creates main() with a QApplication; the .moc include below supplies the meta-object code for the
// Q_OBJECT class defined in this .cpp.
QTEST_MAIN(TestConnectorEditor)
#include "tst_connectoreditor.moc"
