// The canvas's cached painting against the straightforward paint of every element, and its index
// of the board against a scan of the whole list, on generated boards of every element type.

#include "bench/canvas_paint/boardgen.h"
#include "canvas/boardcanvas.h"
#include "canvas/editrules.h"
#include "canvas/elementpainter.h"
#include "canvas/hitgeometry.h"
#include "canvas/sceneindex.h"
#include "model/element.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QtTest>

#include <optional>

namespace {

const QSize kView(800, 600);

// A canvas in a scroll area, shown offscreen.
struct ViewedCanvas {
    QScrollArea area;
    BoardCanvas* canvas = new BoardCanvas;

    explicit ViewedCanvas(const QJsonArray& board) {
        area.setFrameShape(QFrame::NoFrame);
        area.setWidgetResizable(false);
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area.setWidget(canvas);
        canvas->scrollArea = &area;
        area.resize(kView);
        canvas->elementList = board;
        canvas->elementsChanged();
        canvas->ensureCanvasSize();
        area.show();
        if (!QTest::qWaitForWindowExposed(&area))
            qFatal("scroll area not exposed");
    }

    QImage frame() const {
        QImage img(kView, QImage::Format_ARGB32_Premultiplied);
        canvas->render(&img, QPoint(), QRegion(QRect(canvas->viewScroll(), kView)));
        return img;
    }

    // The visible part of the board painted the straightforward way: every element in order, small
    // ones as blocks by the canvas's own rule.
    QImage reference() const {
        QImage img(kView, QImage::Format_ARGB32_Premultiplied);
        img.fill(canvas->darkCanvas ? QColor(0x0E, 0x1A, 0x1A) : QColor(Qt::white));
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setFont(canvas->font());
        const QPoint s = canvas->viewScroll();
        p.translate(-s.x(), -s.y());
        p.scale(canvas->zoom, canvas->zoom);
        p.translate(-canvas->origin);
        const QHash<QString, QJsonObject> ids = buildIdMap(canvas->elementList);
        for (const QJsonValue& v : canvas->elementList)
            drawElementAtScale(p, v.toObject(), ids, canvas->zoom);
        return img;
    }
};

bool close(QRgb p, QRgb q) {
    return qAbs(qRed(p) - qRed(q)) <= 24 && qAbs(qGreen(p) - qGreen(q)) <= 24 &&
           qAbs(qBlue(p) - qBlue(q)) <= 24;
}

// Whether `b` has a pixel close to a's pixel at (x, y) within one pixel of it: a line clipped at a
// tile's edge may be rasterised a fraction of a pixel apart, and a dash pattern restarts there.
bool matchedNearby(const QImage& a, const QImage& b, int x, int y) {
    const QRgb p = a.pixel(x, y);
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const int u = x + dx, w = y + dy;
            if (u >= 0 && w >= 0 && u < b.width() && w < b.height() && close(p, b.pixel(u, w)))
                return true;
        }
    }
    return false;
}

// Pixels of the two frames that differ by more than antialiasing noise, the minimap left out.
int differingPixels(const QImage& a, const QImage& b, const QRect& skip) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (!skip.contains(x, y) && (!matchedNearby(a, b, x, y) || !matchedNearby(b, a, x, y)))
                ++n;
        }
    }
    return n;
}

// Pixels of the two frames' minimaps that differ by more than antialiasing noise.
int differingMinimapPixels(const ViewedCanvas& v, const ViewedCanvas& w) {
    const QRect minimap = v.canvas->minimapRect().toAlignedRect().translated(-v.canvas->viewScroll());
    const QImage a = v.frame().copy(minimap), b = w.frame().copy(minimap);
    return differingPixels(a, b, QRect());
}

// At small zooms a few hundred pixels along tile edges keep differing by more than a pixel's
// shift (thin dashes restart at the edge); a stale tile shows whole elements.
constexpr int kNoisePixels = 320;

void compareWithReference(const ViewedCanvas& v, const char* step) {
    const QRect minimap = v.canvas->minimapRect().toAlignedRect().translated(-v.canvas->viewScroll());
    const int diff = differingPixels(v.frame(), v.reference(), minimap.adjusted(-2, -2, 2, 2));
    QVERIFY2(diff <= kNoisePixels, qPrintable(QString("%1: %2 pixels differ").arg(step).arg(diff)));
}

// Pixels of two frames of the same board that differ, the minimap of each left out.
void compareFrames(const ViewedCanvas& v, const ViewedCanvas& w, const char* step) {
    const QRect minimap = v.canvas->minimapRect().toAlignedRect().translated(-v.canvas->viewScroll());
    const int diff = differingPixels(v.frame(), w.frame(), minimap.adjusted(-2, -2, 2, 2));
    QVERIFY2(diff <= kNoisePixels, qPrintable(QString("%1: %2 pixels differ").arg(step).arg(diff)));
}

// A widget point in the view, clear of the minimap, where a press grabs a selected element.
std::optional<QPoint> grabPoint(const BoardCanvas& c) {
    const QPoint s = c.viewScroll();
    const QRectF minimap = c.minimapRect().adjusted(-4, -4, 4, 4);
    for (int y = 40; y < kView.height() - 40; y += 9) {
        for (int x = 40; x < kView.width() - 40; x += 9) {
            const QPoint at = s + QPoint(x, y);
            const int i = c.hitTest(c.toWorld(at));
            if (!minimap.contains(at) && i >= 0 &&
                c.selectedIds.contains(c.elementList.at(i).toObject().value("id").toString()))
                return at;
        }
    }
    return std::nullopt;
}

QList<QString> idsOf(const QJsonArray& elements) {
    QList<QString> ids;
    for (const QJsonValue& v : elements)
        ids << v.toObject().value("id").toString();
    return ids;
}

// The topmost non-connector element under `p`, by a scan of the whole list.
int scannedHit(const QJsonArray& elements, const QPointF& p) {
    // Frames give way to what they hold, except on their label and border.
    const QFont base = QApplication::font();
    int frameInside = -1;
    for (int i = int(elements.size()) - 1; i >= 0; --i) {
        const QJsonObject el = elements.at(i).toObject();
        const QString type = el.value("type").toString();
        if (type == "connector")
            continue;
        if (type == "frame") {
            const QRectF label = frameLabelArea(el, base);
            const bool inBox = boxHit(elBounds(el), p);
            if (frameChromeHit(elBounds(el), label, p, kFrameGripPixels) && (inBox || label.contains(p)))
                return i;
            if (frameInside < 0 && inBox)
                frameInside = i;
            continue;
        }
        if (type == "stroke" ? strokePointsHit(el.value("points").toArray(), p) : boxHit(elBounds(el), p))
            return i;
    }
    return frameInside;
}

int scannedIndexOf(const QJsonArray& elements, const QString& id) {
    for (int i = 0; i < elements.size(); ++i) {
        if (elements.at(i).toObject().value("id").toString() == id)
            return i;
    }
    return -1;
}

// One random edit of the kinds the canvas makes: move, resize, rotate, delete, reorder, paste.
QString randomEdit(BoardCanvas& c, QRandomGenerator& rng) {
    const int n = int(c.elementList.size());
    const QString id = c.elementList.at(int(rng.bounded(n))).toObject().value("id").toString();
    c.selectedIds = {id};
    switch (rng.bounded(7)) {
    case 0:
        c.shiftSelection(rng.bounded(400.0) - 200, rng.bounded(400.0) - 200);
        return "move";
    case 1: {
        QJsonObject el = c.byId(id);
        el["w"] = 20 + rng.bounded(500.0);
        el["h"] = 20 + rng.bounded(300.0);
        c.updateElementById(id, el);
        return "resize";
    }
    case 2: {
        QJsonObject el = c.byId(id);
        el["rot"] = rng.bounded(360.0);
        c.updateElementById(id, el);
        return "rotate";
    }
    case 3:
        c.deleteSelection();
        return "delete";
    case 4:
        c.bringSelectionToFront();
        return "front";
    case 5:
        c.sendSelectionToBack();
        return "back";
    default:
        c.copySelection();
        c.pasteSelection();
        return "paste";
    }
}

// Enough elements that a drag of all of them is written over several turns of the event loop.
constexpr int kBigBoard = 2600;

// The board `c` shows after dragging its selection by `steps`: each step written one by one, then
// the selection put on the grid when snapping is on, as the select tool does on a small board.
QJsonArray steppedBoard(const QJsonArray& board, const QList<QString>& selection, const QList<QPointF>& steps,
                        bool snap) {
    BoardCanvas twin;
    twin.elementList = board;
    twin.elementsChanged();
    twin.selectedIds = selection;
    for (const QPointF& d : steps)
        twin.shiftSelection(d.x(), d.y());
    if (snap) {
        twin.snapToGrid = true;
        for (const QString& id : selection) {
            const int i = twin.idxOf(id);
            QJsonObject el = twin.elementList.at(i).toObject();
            if (!editrules::snapsAfterMove(el))
                continue;
            el["x"] = twin.snapV(el.value("x").toDouble());
            el["y"] = twin.snapV(el.value("y").toDouble());
            twin.elementList.replace(i, el);
        }
    }
    return twin.elementList;
}

// Drags the selection of `c` from `grab` by these widget steps and lets go; returns the world steps.
QList<QPointF> dragBy(BoardCanvas& c, const QPoint& grab, const QList<QPoint>& steps) {
    QList<QPointF> world;
    QTest::mousePress(&c, Qt::LeftButton, {}, grab);
    QPoint at = grab;
    for (const QPoint& d : steps) {
        world << c.toWorld(at + d) - c.toWorld(at);
        at += d;
        QTest::mouseMove(&c, at);
    }
    QTest::mouseRelease(&c, Qt::LeftButton, {}, at);
    return world;
}

// The index answers as one built from the list afresh would.
void compareIndexWithScan(BoardCanvas& c, QRandomGenerator& rng, const char* step) {
    const QJsonArray els = c.elementList;
    QCOMPARE(c.contentBounds(), contentBoundsOf(els));
    for (int k = 0; k < 200; ++k) {
        const QJsonObject el = els.at(int(rng.bounded(int(els.size())))).toObject();
        const QRectF b = elBounds(el).normalized();
        const QPointF p =
            b.topLeft() + QPointF(rng.generateDouble() * b.width(), rng.generateDouble() * b.height());
        QVERIFY2(c.hitTest(p) == scannedHit(els, p), step);
        const QString id = el.value("id").toString();
        QVERIFY2(c.idxOf(id) == scannedIndexOf(els, id), step);
    }
    const QRectF area = contentBoundsOf(els);
    for (int k = 0; k < 10; ++k) {
        const QRectF r(area.x() + rng.generateDouble() * area.width(),
                       area.y() + rng.generateDouble() * area.height(), 900, 700);
        c.selectedIds.clear();
        c.selectInMarquee(r);
        QVERIFY2(c.selectedIds == editrules::withGroupMates(els, editrules::idsTouchedBy(els, r)), step);
    }
}

} // namespace

class TestCanvasCache : public QObject {
    Q_OBJECT
private slots:
    void cachedFrameMatchesReference_data();
    void cachedFrameMatchesReference();
    void cacheFollowsEdits();
    void cacheFollowsReplacedList();
    void cacheFollowsReceivedOperations_data();
    void cacheFollowsReceivedOperations();
    void dragDrawsWhatSteppingDraws_data();
    void dragDrawsWhatSteppingDraws();
    void cancelledDragLeavesNoLayer();
    void bigDragIsWrittenAfterTheRelease_data();
    void bigDragIsWrittenAfterTheRelease();
    void inputDuringTheWritesActsOnTheMovedBoard_data();
    void inputDuringTheWritesActsOnTheMovedBoard();
    void listReplacedDuringTheWritesKeepsTheMove();
    void indexAgreesWithScan_data();
    void indexAgreesWithScan();
    void selectAllAgreesWithScan();
    void penKeepsEverySampleOverBigBoard();
};

void TestCanvasCache::cachedFrameMatchesReference_data() {
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QPoint>("scroll");
    QTest::addColumn<bool>("dark");
    QTest::newRow("zoom 1 at the origin") << 1u << 1.0 << QPoint(0, 0) << false;
    QTest::newRow("zoom 1 scrolled off the tile grid") << 2u << 1.0 << QPoint(517, 263) << false;
    QTest::newRow("zoom 0.25") << 3u << 0.25 << QPoint(0, 0) << false;
    QTest::newRow("zoom 0.2 scrolled") << 4u << 0.2 << QPoint(37, 91) << false;
    QTest::newRow("zoom 2.3 scrolled") << 5u << 2.3 << QPoint(1811, 977) << false;
    QTest::newRow("zoom 5") << 6u << 5.0 << QPoint(4003, 2999) << false;
    QTest::newRow("dark background") << 7u << 0.6 << QPoint(300, 200) << true;
}

void TestCanvasCache::cachedFrameMatchesReference() {
    QFETCH(quint32, seed);
    QFETCH(double, zoom);
    QFETCH(QPoint, scroll);
    QFETCH(bool, dark);
    ViewedCanvas v(generateBoard(600, seed));
    v.canvas->darkCanvas = dark;
    v.canvas->setView(zoom, scroll);
    compareWithReference(v, "first frame");
    compareWithReference(v, "cached frame");
}

void TestCanvasCache::cacheFollowsEdits() {
    // Each edit lands after a frame has filled the cache, so a tile left stale shows up.
    ViewedCanvas v(generateBoard(500, 11));
    BoardCanvas& c = *v.canvas;
    c.setView(0.5, QPoint(0, 0));
    QRandomGenerator rng(5);
    for (int k = 0; k < 30; ++k) {
        compareWithReference(v, "before the edit");
        const QString what = randomEdit(c, rng);
        // Selection outlines are not part of the board.
        c.selectedIds.clear();
        compareWithReference(v, qPrintable(QString("after edit %1 (%2)").arg(k).arg(what)));
    }
    // Element kinds the generated board shows only now and then: a stroke drawn with the pen and a
    // text restyled through the style commands.
    c.setTool("pen");
    QTest::mousePress(&c, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseMove(&c, QPoint(140, 120));
    QTest::mouseMove(&c, QPoint(190, 90));
    compareWithReference(v, "stroke in progress");
    QTest::mouseRelease(&c, Qt::LeftButton, {}, QPoint(190, 90));
    compareWithReference(v, "stroke added");
    c.addElements({QJsonObject{{"id", "t"}, {"type", "text"}, {"x", 300}, {"y", 300}, {"text", "Heading"}}});
    compareWithReference(v, "text added");
    c.selectedIds = {"t"};
    c.toggleTextFlag("bold");
    c.cycleTextAlign();
    c.selectedIds.clear();
    compareWithReference(v, "text restyled");
    c.clearVotes();
    compareWithReference(v, "votes cleared");
}

void TestCanvasCache::cacheFollowsReplacedList() {
    // An undo and a peer's operation replace the whole list with the canvas's signals blocked.
    ViewedCanvas v(generateBoard(400, 21));
    BoardCanvas& c = *v.canvas;
    c.setView(0.4, QPoint(0, 0));
    compareWithReference(v, "opened");
    const QJsonArray before = c.elementList;
    c.selectedIds = idsOf(c.elementList).mid(0, 40);
    c.shiftSelection(120, 60);
    c.selectedIds.clear();
    compareWithReference(v, "moved");
    {
        const QSignalBlocker blocker(&c);
        c.elementList = before;
        c.elementsChanged();
    }
    compareWithReference(v, "undone");
    {
        const QSignalBlocker blocker(&c);
        QJsonArray received = c.elementList;
        QJsonObject el = received.at(3).toObject();
        el["x"] = el.value("x").toDouble() + 90;
        received.replace(3, el);
        received.removeAt(7);
        c.elementList = received;
        c.elementsChanged();
    }
    compareWithReference(v, "peer's operation");
}

void TestCanvasCache::cacheFollowsReceivedOperations_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("elements added at the end") << "add";
    QTest::newRow("elements removed") << "remove";
    QTest::newRow("an element raised to the top") << "raise";
    QTest::newRow("the ends of connectors removed") << "remove ends";
    QTest::newRow("replaced, removed and added at once") << "mixed";
}

void TestCanvasCache::cacheFollowsReceivedOperations() {
    QFETCH(QString, change);
    ViewedCanvas v(generateBoard(400, 31));
    BoardCanvas& c = *v.canvas;
    c.setView(0.4, QPoint(0, 0));
    compareWithReference(v, "opened");
    QJsonArray received = c.elementList;
    QSet<QString> changed;
    const auto add = [&](int from, const QString& id, double dx) {
        QJsonObject el = received.at(from).toObject();
        el["id"] = id;
        el["x"] = el.value("x").toDouble() + dx;
        el.remove("groupId");
        received.append(el);
        changed.insert(id);
    };
    if (change == "add" || change == "mixed") {
        for (int k = 0; k < 6; ++k)
            add(k * 11, QString("new-%1").arg(k), 140);
    }
    if (change == "remove" || change == "mixed") {
        for (int at : {300, 150, 40, 2})
            received.removeAt(at);
    }
    if (change == "raise")
        received.append(received.takeAt(12));
    if (change == "remove ends") {
        QSet<QString> ends;
        for (const QJsonValue& entry : received) {
            const QJsonObject el = entry.toObject();
            if (el.value("type").toString() == "connector")
                ends << el.value("from").toString();
        }
        QVERIFY(!ends.isEmpty());
        for (int i = int(received.size()) - 1; i >= 0; --i) {
            if (ends.contains(received.at(i).toObject().value("id").toString()))
                received.removeAt(i);
        }
    }
    if (change == "mixed") {
        QJsonObject el = received.at(7).toObject();
        el["x"] = el.value("x").toDouble() + 90;
        received.replace(7, el);
        changed.insert(el.value("id").toString());
    }
    {
        const QSignalBlocker blocker(&c);
        c.elementList = received;
        c.elementsSyncedWith(changed);
    }
    compareWithReference(v, qPrintable(change));
    // The index answers as one built from the list afresh.
    const QJsonArray& els = c.elementList;
    for (int k = 0; k < int(els.size()); k += 7) {
        const QString id = els.at(k).toObject().value("id").toString();
        QCOMPARE(c.idxOf(id), scannedIndexOf(els, id));
        const QRectF b = elBounds(els.at(k).toObject()).normalized();
        QCOMPARE(c.hitTest(b.center()), scannedHit(els, b.center()));
    }
    QCOMPARE(c.contentBounds(), contentBoundsOf(els));
}

void TestCanvasCache::dragDrawsWhatSteppingDraws_data() {
    QTest::addColumn<QString>("selection");
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QPoint>("scroll");
    QTest::newRow("everything") << "all" << 1.0 << QPoint(0, 0);
    QTest::newRow("everything, zoomed out and scrolled") << "all" << 0.5 << QPoint(130, 70);
    // A connector stretched between a moving and a resting end makes the drag move step by step:
    // these boards keep none.
    QTest::newRow("the newest elements, on top of the rest") << "newest" << 0.5 << QPoint(0, 0);
    QTest::newRow("the oldest elements, under the rest") << "oldest" << 0.5 << QPoint(0, 0);
    QTest::newRow("frames picking up what they pass over") << "frames" << 0.4 << QPoint(0, 0);
    QTest::newRow("connectors between moving and resting ends") << "stretched" << 0.5 << QPoint(0, 0);
}

void TestCanvasCache::dragDrawsWhatSteppingDraws() {
    // A twin canvas moves its selection step by step at every pointer move of the drag: the drag
    // must show what the twin shows at every step, and leave the same board behind.
    QFETCH(QString, selection);
    QFETCH(double, zoom);
    QFETCH(QPoint, scroll);
    QJsonArray board = generateBoard(400, 31);
    if (selection != "all" && selection != "stretched") {
        for (qsizetype i = board.size() - 1; i >= 0; --i) {
            if (board.at(i).toObject().value("type").toString() == "connector")
                board.removeAt(i);
        }
    }
    ViewedCanvas v(board);
    ViewedCanvas twin(board);
    BoardCanvas& c = *v.canvas;
    QList<QString> ids;
    for (const QJsonValue& el : board) {
        if (el.toObject().value("type").toString() != "connector")
            ids << el.toObject().value("id").toString();
    }
    QList<QString> frames, unframed;
    for (const QJsonValue& el : board) {
        const QString id = el.toObject().value("id").toString();
        if (el.toObject().value("type").toString() == "frame")
            frames << id;
        else if (el.toObject().value("type").toString() != "connector")
            unframed << id;
    }
    if (selection == "all")
        c.selectAll();
    else if (selection == "newest")
        c.selectedIds = unframed.mid(unframed.size() - 40);
    else if (selection == "oldest")
        c.selectedIds = ids.mid(0, 40);
    else if (selection == "frames")
        c.selectedIds = frames;
    else
        c.selectedIds = ids.mid(0, 150);
    for (BoardCanvas* canvas : {v.canvas, twin.canvas}) {
        canvas->setView(zoom, scroll);
        canvas->setTool("select");
    }
    twin.canvas->selectedIds = c.selectedIds;
    compareFrames(v, twin, "selected");

    const std::optional<QPoint> grab = grabPoint(c);
    QVERIFY(grab);
    QSignalSpy changed(&c, &BoardCanvas::changed);
    QTest::mousePress(&c, Qt::LeftButton, {}, *grab);
    QPoint at = *grab;
    for (int step = 1; step <= 6; ++step) {
        const QPoint delta(step % 2 ? 37 : -11, step < 4 ? 23 : 6);
        at += delta;
        QTest::mouseMove(&c, at);
        twin.canvas->shiftSelection(delta.x() / zoom, delta.y() / zoom);
        twin.canvas->update();
        compareFrames(v, twin, qPrintable(QString("step %1").arg(step)));
    }
    // The minimap may lag behind the drag for a moment, no longer.
    QTRY_COMPARE(differingMinimapPixels(v, twin), 0);
    QTest::mouseRelease(&c, Qt::LeftButton, {}, at);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(c.elementList, twin.canvas->elementList);
    compareFrames(v, twin, "released");
    c.selectedIds.clear();
    compareWithReference(v, "released, unselected");

    // A second drag starts from the board the first one left.
    c.selectedIds = twin.canvas->selectedIds;
    QTest::mousePress(&c, Qt::LeftButton, {}, at);
    QTest::mouseMove(&c, at + QPoint(-50, -40));
    twin.canvas->shiftSelection(-50 / zoom, -40 / zoom);
    twin.canvas->update();
    compareFrames(v, twin, "second drag");
    QTest::mouseRelease(&c, Qt::LeftButton, {}, at + QPoint(-50, -40));
    QCOMPARE(c.elementList, twin.canvas->elementList);
    c.selectedIds.clear();
    compareWithReference(v, "second drag released");
}

void TestCanvasCache::cancelledDragLeavesNoLayer() {
    // Escape mid-drag puts the board back; a peer's list arriving mid-drag and a key pressed
    // mid-drag keep the move so far.
    const QJsonArray board = generateBoard(300, 41);
    ViewedCanvas v(board);
    BoardCanvas& c = *v.canvas;
    c.setView(0.5, QPoint(0, 0));
    c.setTool("select");
    c.selectAll();
    const std::optional<QPoint> grab = grabPoint(c);
    QVERIFY(grab);
    QTest::mousePress(&c, Qt::LeftButton, {}, *grab);
    QTest::mouseMove(&c, *grab + QPoint(60, 30));
    QTest::keyClick(&c, Qt::Key_Escape);
    QCOMPARE(c.elementList, board);
    compareWithReference(v, "cancelled");
    QTest::mouseRelease(&c, Qt::LeftButton, {}, *grab + QPoint(60, 30));
    QCOMPARE(c.elementList, board);

    c.selectAll();
    const QList<QString> all = c.selectedIds;
    QTest::mousePress(&c, Qt::LeftButton, {}, *grab);
    QTest::mouseMove(&c, *grab + QPoint(40, 20));
    {
        const QSignalBlocker blocker(&c);
        QJsonArray received = c.elementList;
        received.removeAt(5);
        c.elementList = received;
        c.elementsChanged();
    }
    QTest::mouseMove(&c, *grab + QPoint(60, 30));
    QTest::mouseRelease(&c, Qt::LeftButton, {}, *grab + QPoint(60, 30));
    BoardCanvas expected;
    QJsonArray rest = board;
    rest.removeAt(5);
    expected.elementList = rest;
    expected.elementsChanged();
    expected.selectedIds = all;
    expected.shiftSelection(80, 40);
    expected.shiftSelection(40, 20);
    QCOMPARE(c.elementList, expected.elementList);
    c.selectedIds.clear();
    compareWithReference(v, "peer's list during the drag");

    // A key pressed during the drag acts on the elements where the drag has brought them.
    c.selectedIds = all;
    const std::optional<QPoint> again = grabPoint(c);
    QVERIFY(again);
    QTest::mousePress(&c, Qt::LeftButton, {}, *again);
    QTest::mouseMove(&c, *again + QPoint(40, 20));
    QTest::keyClick(&c, Qt::Key_Right);
    QTest::mouseMove(&c, *again + QPoint(60, 30));
    QTest::mouseRelease(&c, Qt::LeftButton, {}, *again + QPoint(60, 30));
    expected.shiftSelection(80, 40);
    expected.shiftSelection(1, 0);
    expected.shiftSelection(40, 20);
    QCOMPARE(c.elementList, expected.elementList);
    c.selectedIds.clear();
    compareWithReference(v, "a key during the drag");
}

void TestCanvasCache::bigDragIsWrittenAfterTheRelease_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<bool>("snap");
    QTest::newRow("everything at zoom 1") << 1.0 << false;
    QTest::newRow("everything zoomed out, snapping to the grid") << 0.7 << true;
}

void TestCanvasCache::bigDragIsWrittenAfterTheRelease() {
    // The layer keeps showing the moved elements while they are written over the next turns of
    // the event loop; then the list, the index and the tiles are what moving step by step leaves,
    // reported as one change.
    QFETCH(double, zoom);
    QFETCH(bool, snap);
    const QJsonArray board = generateBoard(kBigBoard, 51);
    ViewedCanvas v(board);
    ViewedCanvas stepped(board);
    BoardCanvas& c = *v.canvas;
    for (BoardCanvas* canvas : {v.canvas, stepped.canvas}) {
        canvas->setView(zoom, QPoint(0, 0));
        canvas->setTool("select");
        canvas->snapToGrid = snap;
        canvas->selectAll();
    }
    const QList<QString> all = c.selectedIds;
    const std::optional<QPoint> grab = grabPoint(c);
    QVERIFY(grab);
    c.takeEditTrace();
    QSignalSpy changed(&c, &BoardCanvas::changed);
    const QList<QPointF> steps = dragBy(c, *grab, {{37, 23}, {-11, 23}, {37, 6}});
    QVERIFY(c.movePending());
    QCOMPARE(changed.size(), 0);
    QCOMPARE(c.elementList, board);
    // Drawn from the layer meanwhile, as a canvas that moved step by step draws it before snapping.
    for (const QPointF& d : steps)
        stepped.canvas->shiftSelection(d.x(), d.y());
    stepped.canvas->update();
    compareFrames(v, stepped, "released, being written");
    QVERIFY(c.movePending());

    QTRY_VERIFY(!c.movePending());
    QCOMPARE(changed.size(), 1);
    const QJsonArray expected = steppedBoard(board, all, steps, snap);
    QCOMPARE(c.elementList, expected);
    const BoardCanvas::EditTrace trace = c.takeEditTrace();
    QVERIFY(!trace.everything);
    for (const QJsonValue& el : expected) {
        if (el.toObject().value("type").toString() != "connector")
            QVERIFY(trace.ids.contains(el.toObject().value("id").toString()));
    }
    c.selectedIds.clear();
    compareWithReference(v, "written");
    QRandomGenerator rng(3);
    compareIndexWithScan(c, rng, "after the writes");
}

void TestCanvasCache::inputDuringTheWritesActsOnTheMovedBoard_data() {
    QTest::addColumn<QString>("input");
    QTest::newRow("an arrow key") << "arrow";
    QTest::newRow("a press that starts another drag") << "drag";
    QTest::newRow("delete") << "delete";
    QTest::newRow("a click on another widget") << "elsewhere";
}

void TestCanvasCache::inputDuringTheWritesActsOnTheMovedBoard() {
    // Input that comes before the writes are done finishes them first: the move is reported as
    // its own change, and the input acts on the elements where the drag left them.
    QFETCH(QString, input);
    const QJsonArray board = generateBoard(kBigBoard, 52);
    ViewedCanvas v(board);
    BoardCanvas& c = *v.canvas;
    c.setView(0.5, QPoint(0, 0));
    c.setTool("select");
    c.selectAll();
    const QList<QString> all = c.selectedIds;
    const std::optional<QPoint> grab = grabPoint(c);
    QVERIFY(grab);
    QSignalSpy changed(&c, &BoardCanvas::changed);
    QList<QPointF> steps = dragBy(c, *grab, {{40, 20}, {20, 10}});
    QVERIFY(c.movePending());

    QJsonArray expected;
    if (input == "arrow") {
        QTest::keyClick(&c, Qt::Key_Right);
        expected = steppedBoard(board, all, steps + QList<QPointF>{{1, 0}}, false);
    } else if (input == "drag") {
        const QList<QPointF> more = dragBy(c, *grab + QPoint(60, 30), {{-30, 10}});
        QVERIFY(c.movePending());
        QTRY_VERIFY(!c.movePending());
        expected = steppedBoard(board, all, steps + more, false);
    } else if (input == "delete") {
        QTest::keyClick(&c, Qt::Key_Delete);
        QVERIFY(c.elementList.isEmpty());
    } else {
        QPushButton other("Elsewhere");
        other.show();
        QTest::mouseClick(&other, Qt::LeftButton);
        expected = steppedBoard(board, all, steps, false);
    }
    QVERIFY(!c.movePending());
    QCOMPARE(c.elementList, expected);
    QCOMPARE(changed.size(), input == "elsewhere" ? 1 : 2);
    c.selectedIds.clear();
    compareWithReference(v, qPrintable(input));
}

void TestCanvasCache::listReplacedDuringTheWritesKeepsTheMove() {
    // A list put in place by code that did not finish the writes first (a peer's list) gets the
    // move on the elements of the same ids, reported once the caller is done.
    const QJsonArray board = generateBoard(kBigBoard, 53);
    ViewedCanvas v(board);
    BoardCanvas& c = *v.canvas;
    c.setView(0.5, QPoint(0, 0));
    c.setTool("select");
    c.selectAll();
    const QList<QString> all = c.selectedIds;
    const std::optional<QPoint> grab = grabPoint(c);
    QVERIFY(grab);
    QSignalSpy changed(&c, &BoardCanvas::changed);
    const QList<QPointF> steps = dragBy(c, *grab, {{40, 20}});
    QVERIFY(c.movePending());
    QJsonArray received = board;
    received.removeAt(5);
    {
        const QSignalBlocker blocker(&c);
        c.elementList = received;
        c.elementsChanged();
    }
    QVERIFY(!c.movePending());
    QList<QString> rest = all;
    rest.removeAll(board.at(5).toObject().value("id").toString());
    QCOMPARE(c.elementList, steppedBoard(received, rest, steps, false));
    QTRY_COMPARE(changed.size(), 1);
    c.selectedIds.clear();
    compareWithReference(v, "peer's list during the writes");
}

void TestCanvasCache::indexAgreesWithScan_data() {
    QTest::addColumn<quint32>("seed");
    for (quint32 seed : {1u, 2u, 3u, 17u, 99u, 1234u})
        QTest::newRow(qPrintable(QString("seed %1").arg(seed))) << seed;
}

void TestCanvasCache::indexAgreesWithScan() {
    QFETCH(quint32, seed);
    BoardCanvas c;
    c.resize(1200, 800);
    c.elementList = generateBoard(300, seed);
    c.elementsChanged();
    QRandomGenerator rng(seed);
    for (int round = 0; round < 40; ++round) {
        const QString what = round == 0 ? QString("as generated") : randomEdit(c, rng);
        const QJsonArray& els = c.elementList;
        const QRectF area = contentBoundsOf(els).adjusted(-50, -50, 50, 50);
        QCOMPARE(c.contentBounds(), contentBoundsOf(els));
        for (int k = 0; k < 60; ++k) {
            const QPointF p(area.x() + rng.generateDouble() * area.width(),
                            area.y() + rng.generateDouble() * area.height());
            QVERIFY2(c.hitTest(p) == scannedHit(els, p), qPrintable(what));
        }
        // Points on the elements themselves: most random points hit nothing.
        for (int k = 0; k < 30; ++k) {
            const QRectF b = elBounds(els.at(int(rng.bounded(int(els.size())))).toObject()).normalized();
            const QPointF p =
                b.topLeft() + QPointF(rng.generateDouble() * b.width(), rng.generateDouble() * b.height());
            QVERIFY2(c.hitTest(p) == scannedHit(els, p), qPrintable(what));
        }
        for (int k = 0; k < 10; ++k) {
            const QRectF r(area.x() + rng.generateDouble() * area.width(),
                           area.y() + rng.generateDouble() * area.height(), rng.bounded(1500.0) - 300,
                           rng.bounded(1000.0) - 200);
            c.selectedIds.clear();
            c.selectInMarquee(r);
            const QStringList expected = editrules::marqueeSelects(r)
                                             ? editrules::withGroupMates(els, editrules::idsTouchedBy(els, r))
                                             : QStringList();
            QVERIFY2(c.selectedIds == expected, qPrintable(what));
        }
        for (const QJsonValue& v : els) {
            const QJsonObject el = v.toObject();
            if (el.value("type").toString() == "frame")
                QVERIFY2(c.elementsInFrame(el) == editrules::carriedBy(els, el), qPrintable(what));
        }
        for (int k = 0; k < 10; ++k) {
            const QString id = els.at(int(rng.bounded(int(els.size())))).toObject().value("id").toString();
            QCOMPARE(c.idxOf(id), scannedIndexOf(els, id));
        }
        QCOMPARE(c.idxOf("no such id"), -1);
    }
}

void TestCanvasCache::selectAllAgreesWithScan() {
    // Every unlocked element in list order, after edits that lock, remove and reorder some.
    BoardCanvas c;
    c.elementList = generateBoard(900, 61);
    c.elementsChanged();
    QRandomGenerator rng(61);
    for (int round = 0; round < 12; ++round) {
        const QString what = randomEdit(c, rng);
        c.selectedIds = {
            c.elementList.at(int(rng.bounded(int(c.elementList.size())))).toObject().value("id").toString()};
        c.toggleLockSelection();
        QStringList expected;
        for (const QJsonValue& v : qAsConst(c.elementList)) {
            if (!v.toObject().value("locked").toBool())
                expected << v.toObject().value("id").toString();
        }
        c.selectAll();
        QVERIFY2(c.selectedIds == expected, qPrintable(what));
    }
}

void TestCanvasCache::penKeepsEverySampleOverBigBoard() {
    ViewedCanvas v(generateBoard(50000, 3));
    BoardCanvas& c = *v.canvas;
    c.setView(1.0, QPoint(0, 0));
    c.setTool("pen");
    c.repaint();
    const quint64 tilesBefore = c.tilesRendered();

    // Sixty pointer moves at 60 Hz, delivered through the event loop as the system delivers them,
    // with the canvas repainting between them.
    QTest::mousePress(&c, Qt::LeftButton, {}, QPoint(300, 300));
    for (int k = 1; k <= 60; ++k) {
        const QPointF pos(300 + 5 * k, 300 + 40 * std::sin(k / 6.0));
        QCoreApplication::postEvent(&c, new QMouseEvent(QEvent::MouseMove, pos, c.mapToGlobal(pos),
                                                        Qt::NoButton, Qt::LeftButton, Qt::NoModifier));
        QTest::qWait(16);
    }
    QCOMPARE(c.penPoints.size(), 61); // the press and every one of the sixty moves
    // The stroke in progress is painted over the cached board: no tile of it was drawn again.
    QCOMPARE(c.tilesRendered(), tilesBefore);

    QTest::mouseRelease(&c, Qt::LeftButton, {}, QPoint(600, 300));
    const QJsonObject stroke = c.elementList.last().toObject();
    QCOMPARE(stroke.value("type").toString(), QString("stroke"));
    QCOMPARE(stroke.value("points").toArray().size(), 61);
}

QTEST_MAIN(TestCanvasCache)
#include "tst_canvas_cache.moc"
