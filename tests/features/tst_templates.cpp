// Ready-made layouts: their fixed numbers, and how the window adds them to the open board.
#include "canvas/editrules.h"
#include "features/templates.h"
#include "featuretest.h"
#include "model/element.h"
#include "support/jsonliterals.h"

#include <QMenu>
#include <QSet>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest>

namespace {

using Links = QList<QPair<int, int>>;

// Each string doubles as the text of a menu entry and as the key given to templateElements, so a
// renamed template must change here as well as in the data rows.
const QStringList kTemplates = {"Kanban", "Brainstorm", "Mind map", "Flowchart", "Retrospective"};

QStringList typesOf(const QJsonArray& elements) {
    QStringList out;
    for (const QJsonValue& v : elements)
        out << v.toObject().value("type").toString();
    return out;
}

// The layout with every id, and every connector end, written as the index of its element.
QJsonArray withIndicesForIds(const QJsonArray& elements) {
    // Ids are gathered in a first pass because a connector may name an element that stands later
    // in the list. If two elements shared an id, the later index would win.
    QHash<QString, int> index;
    for (int i = 0; i < elements.size(); ++i)
        index.insert(elements.at(i).toObject().value("id").toString(), i);
    QJsonArray out;
    for (const QJsonValue& v : elements) {
        QJsonObject el = v.toObject();
        // The contains check keeps "from" and "to" from being added to elements that have no ends.
        // An end naming an id outside this list becomes -1, which matches no position and so shows
        // up in a comparison.
        for (const char* key : {"id", "from", "to"}) {
            if (el.contains(key))
                el.insert(key, index.value(el.value(key).toString(), -1));
        }
        out.append(el);
    }
    return out;
}

// The extent of the elements, connectors left out.
QRectF spanOf(const QJsonArray& elements) {
    // A null rectangle united with another gives that other one, so the origin doesn't creep into
    // the span of a layout that starts at, say, (80, 120).
    QRectF span;
    for (const QJsonValue& v : elements) {
        if (v.toObject().value("type").toString() != "connector")
            span = span.united(elBounds(v.toObject()).normalized());
    }
    return span;
}

// Moves the elements one by one through editrules::shifted, keeping their order. The result serves
// as the expected second copy when a template is applied twice.
QJsonArray shiftedBy(const QJsonArray& elements, const QPointF& by) {
    QJsonArray out;
    for (const QJsonValue& v : elements)
        out.append(editrules::shifted(v.toObject(), by.x(), by.y()));
    return out;
}

// Finds an entry of the template button's menu by its exact text. The result is null when the
// button, its menu or the entry is missing, so callers check it before they trigger it.
QAction* templateAction(MainWindow& w, const QString& text) {
    auto* button = buttonWithText<QToolButton>(&w, QStringLiteral("Template \u25BE"));
    if (!button || !button->menu())
        return nullptr;
    for (QAction* a : button->menu()->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

} // namespace

// The service is started once and shared by all tests, while each test that needs a window builds
// its own MainWindow. The layout and offset tests call templateElements and templateOffset
// directly and need no window.
class TestTemplates : public QObject {
    Q_OBJECT

    QTemporaryDir settingsDir;
    // Declared after settingsDir and therefore destroyed before it, so the directory still exists
    // while the fixture shuts down.
    ServerFixture server;

private slots:
    // Qt Test runs this once before the tests and runs none of them if it fails, so a service that
    // can't start is reported once with its own error text.
    void initTestCase() {
        QVERIFY2(startFeatureService(server, settingsDir), qPrintable(server.lastError()));
    }

    // Qt Test calls this ahead of each test function and each data row, so one row's window can't
    // influence the next.
    void init() { forgetRememberedWindow(); }

    // The order matters as much as the types: layoutElements and connectorsJoinTheirOwnShapes
    // address elements by their position in these lists. In Kanban, for example, each column is
    // followed by its title, so the second title is at index 3.
    void layoutTypes_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("types");
        QTest::newRow("Kanban") << "Kanban" << QStringList{"shape", "text", "shape", "text", "shape", "text"};
        QTest::newRow("Brainstorm") << "Brainstorm"
                                    << QStringList{"text", "sticky", "sticky", "sticky", "sticky", "sticky"};
        QTest::newRow("Mind map") << "Mind map"
                                  << QStringList{"shape", "text",      "shape",     "shape",     "shape",
                                                 "shape", "connector", "connector", "connector", "connector"};
        QTest::newRow("Flowchart") << "Flowchart"
                                   << QStringList{"shape", "text", "shape",     "text",      "shape",
                                                  "shape", "text", "connector", "connector", "connector"};
        QTest::newRow("Retrospective")
            << "Retrospective" << QStringList{"frame", "frame", "frame", "sticky", "sticky", "sticky"};
        // Lower case on purpose: names are matched exactly, and an unknown one gives an empty
        // layout.
        QTest::newRow("unknown name") << "kanban" << QStringList();
    }
    void layoutTypes() {
        QFETCH(QString, name);
        QFETCH(QStringList, types);
        QCOMPARE(typesOf(templateElements(name)), types);
    }

    // A row lists the constant keys worth checking, and keyCount is the size of the whole object,
    // id included. The first Kanban column lists seven keys, and its id makes eight. A row may
    // list fewer keys, but its count still covers them all.
    void layoutElements_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("index");
        QTest::addColumn<QJsonObject>("expected");
        QTest::addColumn<int>("keyCount");

        QTest::newRow("Kanban first column")
            << "Kanban" << 0
            << QJsonObject{{"type", "shape"}, {"kind", "rect"}, {"color", "#0ea5a4"}, {"x", 80}, {"y", 120},
                           {"w", 360},        {"h", 720}}
            << 8;
        QTest::newRow("Kanban second title")
            << "Kanban" << 3 << QJsonObject{{"type", "text"}, {"color", "#0b7c7b"}, {"x", 516},
                                            {"y", 100},       {"size", 26},         {"text", "Doing"}}
            << 7;
        QTest::newRow("Kanban third column spans 920 to 1280")
            << "Kanban" << 4
            << QJsonObject{{"type", "shape"}, {"kind", "rect"}, {"color", "#0ea5a4"}, {"x", 920}, {"y", 120},
                           {"w", 360},        {"h", 720}}
            << 8;
        // The title starts 16 to the right of its column: 936 - 920. With evenly spaced columns
        // the step is (920 - 80) / 2 = 420, which puts the second column at 500 and its title at
        // 516, as the row above for that title expects.
        QTest::newRow("Kanban third title")
            << "Kanban" << 5 << QJsonObject{{"type", "text"}, {"color", "#0b7c7b"}, {"x", 936},
                                            {"y", 100},       {"size", 26},         {"text", "Done"}}
            << 7;

        QTest::newRow("Brainstorm title")
            << "Brainstorm" << 0
            << QJsonObject{{"type", "text"}, {"color", "#111827"}, {"x", 520},
                           {"y", 90},        {"size", 30},         {"text", "Central idea"}}
            << 7;
        QTest::newRow("Brainstorm first sticky")
            << "Brainstorm" << 1
            << QJsonObject{{"type", "sticky"}, {"color", "#fde68a"}, {"x", 160},  {"y", 300},
                           {"w", 220},         {"h", 170},           {"text", ""}}
            << 8;
        QTest::newRow("Brainstorm fourth sticky")
            << "Brainstorm" << 4
            << QJsonObject{{"type", "sticky"}, {"color", "#bfdbfe"}, {"x", 780},  {"y", 640},
                           {"w", 220},         {"h", 170},           {"text", ""}}
            << 8;
        // The lowest note is centred under the group: its middle, 470 + 110 = 580, lies halfway
        // between the first sticky's left edge at 160 and the fourth's right edge at 780 + 220 =
        // 1000.
        QTest::newRow("Brainstorm fifth sticky")
            << "Brainstorm" << 5
            << QJsonObject{{"type", "sticky"}, {"color", "#e9d5ff"}, {"x", 470},  {"y", 720},
                           {"w", 220},         {"h", 170},           {"text", ""}}
            << 8;

        // The extra "fill" key makes nine keys here, against eight for the branches, which have
        // none.
        QTest::newRow("Mind map centre")
            << "Mind map" << 0
            << QJsonObject{{"type", "shape"}, {"kind", "ellipse"}, {"color", "#0ea5a4"}, {"fill", "#e6fffb"},
                           {"x", 380},        {"y", 250},          {"w", 190},           {"h", 96}}
            << 9;
        QTest::newRow("Mind map title")
            << "Mind map" << 1
            << QJsonObject{{"type", "text"}, {"color", "#0f766e"}, {"x", 415},
                           {"y", 305},       {"size", 20},         {"text", "Central idea"}}
            << 7;
        QTest::newRow("Mind map second branch")
            << "Mind map" << 3
            << QJsonObject{{"type", "shape"}, {"kind", "rect"}, {"color", "#16a34a"}, {"x", 690}, {"y", 110},
                           {"w", 160},        {"h", 62}}
            << 8;
        QTest::newRow("Mind map fourth branch")
            << "Mind map" << 5
            << QJsonObject{{"type", "shape"}, {"kind", "rect"}, {"color", "#9333ea"}, {"x", 690}, {"y", 420},
                           {"w", 160},        {"h", 62}}
            << 8;
        // Only the type and colour are constants. The id and the two ends complete the five keys,
        // and connectorsJoinTheirOwnShapes checks where the ends lead.
        QTest::newRow("Mind map connector")
            << "Mind map" << 9 << QJsonObject{{"type", "connector"}, {"color", "#94a3b8"}} << 5;

        QTest::newRow("Flowchart start")
            << "Flowchart" << 0
            << QJsonObject{{"type", "shape"}, {"kind", "ellipse"}, {"color", "#16a34a"}, {"fill", "#f0fdf4"},
                           {"x", 340},        {"y", 60},           {"w", 170},           {"h", 66}}
            << 9;
        QTest::newRow("Flowchart process label")
            << "Flowchart" << 3 << QJsonObject{{"type", "text"}, {"color", "#1d4ed8"}, {"x", 372},
                                               {"y", 232},       {"size", 16},         {"text", "Process"}}
            << 7;
        QTest::newRow("Flowchart decision")
            << "Flowchart" << 4 << QJsonObject{{"type", "shape"}, {"kind", "diamond"}, {"color", "#eab308"},
                                               {"x", 340},        {"y", 320},          {"w", 170},
                                               {"h", 116}}
            << 8;
        // Start, decision and end share x 340 and width 170, so all three are centred on x 425.
        // The diamond ends at 320 + 116 = 436, which leaves 64 for the connector down to this
        // shape at 500.
        QTest::newRow("Flowchart end")
            << "Flowchart" << 5
            << QJsonObject{{"type", "shape"}, {"kind", "ellipse"}, {"color", "#dc2626"}, {"fill", "#fef2f2"},
                           {"x", 340},        {"y", 500},          {"w", 170},           {"h", 66}}
            << 9;
        QTest::newRow("Flowchart end label")
            << "Flowchart" << 6 << QJsonObject{{"type", "text"}, {"color", "#991b1b"}, {"x", 405},
                                               {"y", 540},       {"size", 17},         {"text", "End"}}
            << 7;
        QTest::newRow("Flowchart connector")
            << "Flowchart" << 7 << QJsonObject{{"type", "connector"}, {"color", "#64748b"}} << 5;

        QTest::newRow("Retrospective first frame")
            << "Retrospective" << 0
            << QJsonObject{{"type", "frame"}, {"x", 60},  {"y", 90},
                           {"w", 280},        {"h", 520}, {"name", QStringLiteral("\U0001F600 Went well")}}
            << 7;
        // The frames advance by 300 and are 280 wide, leaving gaps of 20. Only what sets this
        // frame apart is listed; its type is covered by layoutTypes.
        QTest::newRow("Retrospective second frame")
            << "Retrospective" << 1
            << QJsonObject{{"x", 360}, {"name", QStringLiteral("\U0001F615 To improve")}} << 7;
        QTest::newRow("Retrospective third frame")
            << "Retrospective" << 2
            << QJsonObject{{"x", 660}, {"name", QStringLiteral("\u2705 Action items")}} << 7;
        // Placed inside the second frame, 20 from its left edge (380 - 360) and 40 below its top
        // (130 - 90).
        QTest::newRow("Retrospective middle sticky")
            << "Retrospective" << 4
            << QJsonObject{{"type", "sticky"}, {"color", "#fde68a"}, {"x", 380},  {"y", 130},
                           {"w", 180},         {"h", 110},           {"text", ""}}
            << 8;
    }
    void layoutElements() {
        QFETCH(QString, name);
        QFETCH(int, index);
        QFETCH(QJsonObject, expected);
        QFETCH(int, keyCount);
        // An index past the end yields an empty object, so such a row fails at its first expected
        // key instead of crashing.
        const QJsonObject el = templateElements(name).at(index).toObject();
        // Goes through the expected keys only, and the message names the first one that differs. A
        // key missing from the element reads as undefined and fails too.
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
            QVERIFY2(el.value(it.key()) == it.value(), qPrintable(it.key()));
        // Catches keys the element has beyond those expected, which the loop above can't notice.
        QCOMPARE(el.size(), keyCount);
        // Only the length of the id is fixed here; that ids stay distinct on a board is checked
        // where a template is applied twice.
        QCOMPARE(el.value("id").toString().size(), 10);
    }

    // The numbers are positions in the lists of layoutTypes_data. In the flowchart 1, 3 and 6 are
    // text labels, so the chain runs over the shapes 0, 2, 4 and 5.
    void connectorsJoinTheirOwnShapes_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Links>("links");
        QTest::newRow("Mind map: centre to each branch")
            << "Mind map" << Links{{0, 2}, {0, 3}, {0, 4}, {0, 5}};
        QTest::newRow("Flowchart: start, process, decision, end")
            << "Flowchart" << Links{{0, 2}, {2, 4}, {4, 5}};
    }
    void connectorsJoinTheirOwnShapes() {
        QFETCH(QString, name);
        QFETCH(Links, links);
        const QJsonArray elements = withIndicesForIds(templateElements(name));
        Links found;
        for (const QJsonValue& v : elements) {
            // Pairs are collected in element order, so the comparison fixes the order of the
            // connectors and the direction of each, not just which shapes are joined.
            if (v.toObject().value("type") == "connector")
                found.append({v.toObject().value("from").toInt(), v.toObject().value("to").toInt()});
        }
        QCOMPARE(found, links);
    }

    // No board is opened here, so each entry must answer with a message and leave the canvas
    // alone.
    void menuEntriesNeedAnOpenBoard() {
        MainWindow w;
        QSignalSpy changed(w.canvas, &BoardCanvas::changed);
        QStringList messages;
        // Has to be in place before the first trigger, since the messages are compared right after
        // the loop without any waiting.
        collectMessageBoxes(&messages, &w);
        for (const QString& name : kTemplates) {
            QAction* entry = templateAction(w, name);
            QVERIFY2(entry, qPrintable(name));
            entry->trigger();
        }
        // One message for each entry, so an entry that stays silent or reports twice changes the
        // list and fails.
        QCOMPARE(messages, QStringList(kTemplates.size(), QStringLiteral("Open or create a board first.")));
        QVERIFY(w.canvas->elementList.isEmpty());
        QCOMPARE(changed.count(), 0);
    }

    void aTemplateIsOneEditAppendedAfterTheBoard() {
        MainWindow w;
        const QJsonObject existing =
            obj(R"({"id":"n1","type":"sticky","x":5,"y":5,"w":200,"h":150,"text":"Keep"})");
        const QString id = openBoardWith(w, server, {existing});
        // The note is selected beforehand so that the test can tell whether adding a template
        // disturbs the selection.
        w.canvas->selectedIds = {"n1"};
        // Created after the board is open, so signals sent while loading it don't count.
        QSignalSpy changed(w.canvas, &BoardCanvas::changed);

        QAction* entry = templateAction(w, QStringLiteral("Retrospective"));
        QVERIFY(entry);
        entry->trigger();

        // Six elements arrive, yet there must be one change signal and one undo step; adding them
        // one at a time would give six.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(w.undoStack.size(), 1);
        QCOMPARE(w.canvas->elementList.size(), 7);
        QCOMPARE(w.canvas->elementList.at(0).toObject(), existing);
        // Position 0 is the note that was there before, so the layout is compared from position 1
        // on.
        QCOMPARE(typesOf(w.canvas->elementList).mid(1), typesOf(templateElements("Retrospective")));
        QCOMPARE(w.canvas->selectedIds, QStringList({"n1"}));
        // Saving runs on after the trigger returns, so the stored board is polled until it
        // matches. The status text is read only after that.
        QTRY_COMPARE(storedElements(server, id), w.canvas->elementList);
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Saved"));

        // A single undo has to remove all six elements, and the shorter board must reach the
        // service as well.
        w.undo();
        QCOMPARE(w.canvas->elementList, QJsonArray({existing}));
        QTRY_COMPARE(storedElements(server, id), QJsonArray({existing}));
    }

    void appliedTwiceLaysASecondCopyBesideTheFirst_data() {
        QTest::addColumn<QString>("name");
        for (const QString& name : kTemplates)
            QTest::newRow(qPrintable(name)) << name;
    }
    void appliedTwiceLaysASecondCopyBesideTheFirst() {
        QFETCH(QString, name);
        MainWindow w;
        w.resize(1400, 900);
        w.show();
        // The placement and the final check depend on the visible part of the canvas, so the
        // window must be on screen at its real size before a template is applied.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        openBoardWith(w, server, {obj(R"({"id":"n1","type":"sticky","x":5,"y":5})")});
        w.applyTemplate(name);
        w.applyTemplate(name);

        const QJsonArray all = w.canvas->elementList;
        const int n = int(templateElements(name).size());
        // The note plus two full copies: for Flowchart with its 7 elements that is 1 + 2 * 7 = 15.
        QCOMPARE(all.size(), 1 + 2 * n);
        QSet<QString> ids;
        for (const QJsonValue& v : all)
            ids.insert(v.toObject().value("id").toString());
        // The set drops duplicates, so equal sizes mean that no id is used twice across the note
        // and both copies.
        QCOMPARE(ids.size(), int(all.size()));

        QJsonArray first, second;
        // Position 0 holds the note, 1 to n the first copy and n + 1 to 2n the second.
        for (int i = 0; i < n; ++i) {
            first.append(all.at(1 + i));
            second.append(all.at(1 + n + i));
        }
        // The same layout, moved as a whole so that it lies over nothing already there.
        const QRectF a = spanOf(first), b = spanOf(second);
        QCOMPARE(b.size(), a.size());
        QVERIFY(!a.intersects(b));
        const QPointF by = b.topLeft() - a.topLeft();
        // The copies have different ids, so ids and connector ends are compared as positions
        // within each copy. A connector of the second copy still tied to the first would get -1 as
        // its end and fail.
        QCOMPARE(withIndicesForIds(withoutOrderKeys(second)),
                 withIndicesForIds(withoutOrderKeys(shiftedBy(first, by))));
        QCOMPARE(w.undoStack.size(), 2);
        // The view shows the copy just laid.
        QVERIFY(w.canvas->visibleWorldRect().contains(b));
    }

    void placedInTheVisiblePart() {
        MainWindow w;
        w.resize(1400, 900);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        openBoardWith(w, server, {obj(R"({"id":"n1","type":"sticky","x":3000,"y":2500,"w":200,"h":150})")});
        // The user looks at empty space away from the note.
        w.canvas->setView(1.0, QPoint(100, 100));
        // Taken before the template is applied, because the last check compares it with the view
        // afterwards.
        const QRectF visible = w.canvas->visibleWorldRect();
        w.applyTemplate(QStringLiteral("Flowchart"));
        QJsonArray laid;
        for (int i = 1; i < w.canvas->elementList.size(); ++i)
            laid.append(w.canvas->elementList.at(i));
        const QRectF placed = spanOf(laid);
        QVERIFY(visible.contains(placed));
        // Less than one unit of difference is accepted on each axis, which leaves room for
        // rounding the position.
        QVERIFY(std::abs(placed.center().x() - visible.center().x()) < 1);
        QVERIFY(std::abs(placed.center().y() - visible.center().y()) < 1);
        // The layout already fits in view, so the view must stay put, whereas in the test above it
        // has to show the newly laid copy.
        QCOMPARE(w.canvas->visibleWorldRect(), visible);
    }

    // Centring moves the layout's middle (300, 250) to the view's middle (1400, 1300), hence
    // (1100, 1050), and the layout would cover (1200, 1150) to (1600, 1450). If something occupies
    // that spot, the layout goes 80 to the right of all content and keeps its centred height.
    void offset_data() {
        QTest::addColumn<QList<QRectF>>("occupied");
        QTest::addColumn<QPointF>("offset");
        // A 400 by 300 layout at (100, 100); the view shows (1000, 1000) to (1800, 1600).
        QTest::newRow("empty board: centred in the view") << QList<QRectF>() << QPointF(1100, 1050);
        QTest::newRow("content elsewhere: centred in the view")
            << QList<QRectF>{QRectF(0, 0, 200, 150)} << QPointF(1100, 1050);
        // The second rectangle lies within the spot and is also the rightmost content, ending at
        // 1450. The layout's left edge therefore goes to 1450 + 80 = 1530, an offset of 1530 - 100
        // = 1430.
        QTest::newRow("content in the middle of the view: beside all of it")
            << QList<QRectF>{QRectF(0, 0, 200, 150), QRectF(1350, 1250, 100, 100)} << QPointF(1430, 1050);
        // This rectangle ends at (1210, 1160) and so covers just a 10 by 10 corner of the spot,
        // which is enough to move the layout aside.
        QTest::newRow("content touching the spot counts")
            << QList<QRectF>{QRectF(1190, 1140, 20, 20)} << QPointF(1210 + 80 - 100, 1050);
    }
    void offset() {
        QFETCH(QList<QRectF>, occupied);
        QFETCH(QPointF, offset);
        // Starts null, so the empty board passes a null content rectangle along with the empty
        // list.
        QRectF content;
        for (const QRectF& r : occupied)
            content = content.united(r);
        QCOMPARE(templateOffset(QRectF(100, 100, 400, 300), QRectF(1000, 1000, 800, 600), occupied, content),
                 offset);
    }
};

// The tests create widgets and so need the application object that this macro sets up. The moc
// include after it is required because a class with Q_OBJECT is defined in a source file.
QTEST_MAIN(TestTemplates)
#include "tst_templates.moc"
