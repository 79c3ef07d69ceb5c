#include "tst_edit_fixture.h"

namespace {

// What a person's double click delivers: press, release, double click, release.
void doubleClick(EditCanvas& t, const QPointF& world) {
    t.click(world);
    QTest::mouseDClick(&t.canvas, Qt::LeftButton, {}, t.at(world));
    t.release(world);
}

// Counts the key presses the canvas passes on to its parent.
class KeySink : public QWidget {
public:
    int passed = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        ++passed;
        event->accept();
    }
};

const char* kBoard = R"([
    {"id":"n","type":"sticky","x":300,"y":100,"w":200,"h":150,"text":"old note","locked":true},
    {"id":"t","type":"text","x":600,"y":150,"size":22,"text":"old text"},
    {"id":"s","type":"shape","kind":"rect","x":300,"y":400,"w":100,"h":100,"text":"old shape"},
    {"id":"f","type":"frame","x":900,"y":100,"w":200,"h":200,"name":"Frame 1"}])";

} // namespace

class TestEditInPlace : public QObject {
    Q_OBJECT
private slots:
    void editsContent_data();
    void editsContent();
    void cancelLeavesElement_data();
    void cancelLeavesElement();
    void tableCell_data();
    void tableCell();
    void boardChangedWhilePromptOpen();
    void commentAndConnectorAskTheWindow();
    void otherToolsTreatItAsPress();
    void doubleClickOnMinimapEditsNothing();
    void controlShortcuts();
    void duplicateKeepsClipboard();
    void deleteKeys_data();
    void deleteKeys();
};

void TestEditInPlace::editsContent_data() {
    QTest::addColumn<QPointF>("at");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("initial");
    QTest::addColumn<bool>("multiLine");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("present");
    QTest::newRow("locked sticky, empty text kept") << QPointF(400, 150) << ""
                                                    << "Edit sticky"
                                                    << "Text:"
                                                    << "old note" << true << "n"
                                                    << "text" << true;
    QTest::newRow("text, empty text kept") << QPointF(650, 140) << ""
                                           << "Edit text"
                                           << "Text:"
                                           << "old text" << false << "t"
                                           << "text" << true;
    QTest::newRow("shape, new text") << QPointF(350, 450) << "two\nlines"
                                     << "Shape text"
                                     << "Text:"
                                     << "old shape" << true << "s"
                                     << "text" << true;
    QTest::newRow("shape, empty text removes the key") << QPointF(350, 450) << ""
                                                       << "Shape text"
                                                       << "Text:"
                                                       << "old shape" << true << "s"
                                                       << "text" << false;
    QTest::newRow("frame rename") << QPointF(1000, 200) << "Intro"
                                  << "Rename frame"
                                  << "Name:"
                                  << "Frame 1" << false << "f"
                                  << "name" << true;
}

void TestEditInPlace::editsContent() {
    QFETCH(QPointF, at);
    QFETCH(QString, answer);
    QFETCH(QString, title);
    QFETCH(QString, label);
    QFETCH(QString, initial);
    QFETCH(bool, multiLine);
    QFETCH(QString, id);
    QFETCH(QString, key);
    QFETCH(bool, present);
    EditCanvas t(jsonArray(kBoard));
    t.answerPrompts(answer);
    doubleClick(t, at);
    QCOMPARE(t.prompts.size(), 1);
    QCOMPARE(t.prompts.at(0).title, title);
    QCOMPARE(t.prompts.at(0).label, label);
    QCOMPARE(t.prompts.at(0).initial, initial);
    QCOMPARE(t.prompts.at(0).multiLine, multiLine);
    QCOMPARE(t.el(id).contains(key), present);
    if (present)
        QCOMPARE(t.el(id).value(key).toString(), answer);
    // The first click of the pair only selects; the edit is the one change reported.
    QCOMPARE(t.changed.size(), 1);
    QCOMPARE(t.count(), 4);
}

void TestEditInPlace::cancelLeavesElement_data() {
    QTest::addColumn<QPointF>("at");
    QTest::newRow("sticky") << QPointF(400, 150);
    QTest::newRow("shape") << QPointF(350, 450);
    QTest::newRow("frame") << QPointF(1000, 200);
}

void TestEditInPlace::cancelLeavesElement() {
    QFETCH(QPointF, at);
    EditCanvas t(jsonArray(kBoard));
    t.answerPrompts("ignored", false);
    doubleClick(t, at);
    QCOMPARE(t.prompts.size(), 1);
    QCOMPARE(t.canvas.elementList, jsonArray(kBoard));
    // Neither the selecting click nor the cancelled prompt changed anything.
    QCOMPARE(t.changed.size(), 0);
}

void TestEditInPlace::tableCell_data() {
    QTest::addColumn<QString>("table");
    QTest::addColumn<QPointF>("at");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QJsonArray>("cells");
    const QString t3 = R"({"id":"t","type":"table","x":300,"y":300,"w":240,"h":120,"rows":3,"cols":3,
        "cells":[["a","b","c"],["d","e","f"],["g","h","i"]]})";
    QTest::newRow("middle") << t3 << QPointF(400, 350) << "Cell R2C2"
                            << "e" << jsonArray(R"([["a","b","c"],["d","X","f"],["g","h","i"]])");
    QTest::newRow("far corner") << t3 << QPointF(539, 419) << "Cell R3C3"
                                << "i" << jsonArray(R"([["a","b","c"],["d","e","f"],["g","h","X"]])");
    QTest::newRow("just outside the top-left")
        << t3 << QPointF(296, 296) << "Cell R1C1"
        << "a" << jsonArray(R"([["X","b","c"],["d","e","f"],["g","h","i"]])");
    QTest::newRow("ragged grid is repaired")
        << R"({"id":"t","type":"table","x":300,"y":300,"rows":2,"cols":2,"cells":[["a","b","extra"]]})"
        << QPointF(310, 410) << "Cell R2C1"
        << "" << jsonArray(R"([["a","b"],["X",""]])");
    QTest::newRow("zero rows read as one") << R"({"id":"t","type":"table","x":300,"y":300,"rows":0,"cols":2})"
                                           << QPointF(500, 400) << "Cell R1C2"
                                           << "" << jsonArray(R"([["","X"]])");
}

void TestEditInPlace::tableCell() {
    QFETCH(QString, table);
    QFETCH(QPointF, at);
    QFETCH(QString, title);
    QFETCH(QString, initial);
    QFETCH(QJsonArray, cells);
    EditCanvas t(QJsonArray{jsonObject(table.toUtf8().constData())});
    t.answerPrompts("X");
    doubleClick(t, at);
    QCOMPARE(t.prompts.size(), 1);
    QCOMPARE(t.prompts.at(0).title, title);
    QCOMPARE(t.prompts.at(0).label, QString("Text:"));
    QCOMPARE(t.prompts.at(0).initial, initial);
    QVERIFY(!t.prompts.at(0).multiLine);
    QCOMPARE(t.el("t").value("cells").toArray(), cells);
}

void TestEditInPlace::boardChangedWhilePromptOpen() {
    // The prompt runs an event loop, so a peer's change can replace the list before it returns.
    EditCanvas t(jsonArray(kBoard));
    t.canvas.promptHook = [&t](const BoardCanvas::TextPrompt&, QString& text) {
        t.canvas.elementList = jsonArray(R"([{"id":"f","type":"frame","name":"Frame 1"},
            {"id":"s","type":"shape","kind":"rect","text":"peer"}])");
        t.canvas.elementsChanged();
        text = "mine";
        return true;
    };
    doubleClick(t, {350, 450});
    QCOMPARE(t.el("s").value("text").toString(), QString("mine"));
    QCOMPARE(t.el("f").value("name").toString(), QString("Frame 1"));

    t.canvas.promptHook = [&t](const BoardCanvas::TextPrompt&, QString& text) {
        t.canvas.elementList = QJsonArray();
        t.canvas.elementsChanged();
        text = "mine";
        return true;
    };
    t.canvas.elementList = jsonArray(kBoard);
    t.canvas.elementsChanged();
    const int before = int(t.changed.size());
    doubleClick(t, {400, 150});
    QCOMPARE(t.count(), 0);
    // The element is gone, so the edit is dropped; the selecting click changed nothing either.
    QCOMPARE(t.changed.size(), before);
}

void TestEditInPlace::commentAndConnectorAskTheWindow() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky","x":300,"y":100,"w":100,"h":100},
        {"id":"b","type":"sticky","x":600,"y":100,"w":100,"h":100},
        {"id":"ab","type":"connector","from":"a","to":"b"},
        {"id":"c","type":"comment","x":300,"y":400}])"));
    t.answerPrompts("never");
    QSignalSpy comment(&t.canvas, &BoardCanvas::commentActivated);
    QSignalSpy connector(&t.canvas, &BoardCanvas::connectorActivated);
    doubleClick(t, {310, 410});
    QCOMPARE(comment.size(), 1);
    QCOMPARE(comment.at(0).at(0).toString(), QString("c"));

    QList<QPointF> route;
    QVERIFY(t.canvas.connectorPoly(t.el("ab"), route));
    QCOMPARE(route.first().y(), 150.0);
    QCOMPARE(route.last().y(), 150.0);
    doubleClick(t, {500, 162});
    QCOMPARE(connector.size(), 0);
    doubleClick(t, {500, 158});
    QCOMPARE(connector.size(), 1);
    QCOMPARE(connector.at(0).at(0).toString(), QString("ab"));
    doubleClick(t, {800, 500});
    QCOMPARE(connector.size(), 1);
    QCOMPARE(comment.size(), 1);
    QVERIFY(t.prompts.isEmpty());
    QCOMPARE(t.count(), 4);
}

void TestEditInPlace::otherToolsTreatItAsPress() {
    EditCanvas t(jsonArray(kBoard), "pen");
    t.answerPrompts("never");
    doubleClick(t, {400, 150});
    QVERIFY(t.prompts.isEmpty());
    QCOMPARE(t.count(), 4);
    // The double click began a new stroke; moving and releasing draws it.
    t.press({400, 150});
    QTest::mouseDClick(&t.canvas, Qt::LeftButton, {}, t.at({400, 150}));
    QVERIFY(t.canvas.pressed);
    t.move({430, 170});
    t.release({430, 170});
    QCOMPARE(t.count(), 5);
    QCOMPARE(t.last().value("points").toArray(), jsonArray("[[400,150],[430,170]]"));
}

void TestEditInPlace::doubleClickOnMinimapEditsNothing() {
    // A note lies under the minimap at the bottom-left corner of the canvas.
    EditCanvas t(jsonArray(R"([{"id":"n","type":"sticky","x":0,"y":0,"w":1200,"h":800}])"));
    t.answerPrompts("never");
    const QPoint inMinimap = t.canvas.minimapRect().center().toPoint();
    QTest::mouseClick(&t.canvas, Qt::LeftButton, {}, inMinimap);
    QTest::mouseDClick(&t.canvas, Qt::LeftButton, {}, inMinimap);
    QTest::mouseRelease(&t.canvas, Qt::LeftButton, {}, inMinimap);
    QVERIFY(t.prompts.isEmpty());
    QVERIFY(t.canvas.selectedIds.isEmpty());
    QCOMPARE(t.changed.size(), 0);
}

void TestEditInPlace::controlShortcuts() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky","x":300,"y":100,"w":100,"h":100},
        {"id":"l","type":"sticky","x":600,"y":100,"w":100,"h":100,"locked":true}])"));
    t.canvas.setFocus();
    QTest::keyClick(&t.canvas, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(t.canvas.selectedIds, QList<QString>{"a"});
    QTest::keyClick(&t.canvas, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(t.canvas.clipboard.size(), 1);
    QTest::keyClick(&t.canvas, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(t.count(), 3);
    QCOMPARE(xywh(t.last()).topLeft(), QPointF(316, 116));
    QCOMPARE(t.canvas.selectedIds, QList<QString>{t.last().value("id").toString()});
    QCOMPARE(t.changed.size(), 1);
    // Plain letters are not shortcuts.
    QTest::keyClick(&t.canvas, Qt::Key_V);
    QCOMPARE(t.count(), 3);
}

void TestEditInPlace::duplicateKeepsClipboard() {
    EditCanvas t(jsonArray(R"([{"id":"a","type":"sticky","x":300,"y":100,"w":100,"h":100},
        {"id":"b","type":"sticky","x":600,"y":100,"w":100,"h":100}])"));
    t.select({"a", "b"});
    QTest::keyClick(&t.canvas, Qt::Key_D, Qt::ControlModifier);
    QCOMPARE(t.count(), 4);
    QCOMPARE(t.canvas.selectedIds.size(), 2);
    QCOMPARE(xywh(t.canvas.elementList.at(2).toObject()).topLeft(), QPointF(316, 116));
    QCOMPARE(xywh(t.canvas.elementList.at(3).toObject()).topLeft(), QPointF(616, 116));
    QCOMPARE(t.canvas.clipboard, jsonArray(R"([{"id":"a","type":"sticky","x":300,"y":100,"w":100,"h":100},
        {"id":"b","type":"sticky","x":600,"y":100,"w":100,"h":100}])"));
    QTest::keyClick(&t.canvas, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(t.count(), 6);
    QCOMPARE(xywh(t.canvas.elementList.at(4).toObject()).topLeft(), QPointF(316, 116));
}

void TestEditInPlace::deleteKeys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("withSelection");
    QTest::newRow("Delete") << int(Qt::Key_Delete) << true;
    QTest::newRow("Backspace") << int(Qt::Key_Backspace) << true;
    QTest::newRow("Delete with nothing selected") << int(Qt::Key_Delete) << false;
    QTest::newRow("Backspace with nothing selected") << int(Qt::Key_Backspace) << false;
}

void TestEditInPlace::deleteKeys() {
    QFETCH(int, key);
    QFETCH(bool, withSelection);
    KeySink sink;
    EditCanvas t(jsonArray(kBoard));
    t.canvas.setParent(&sink);
    sink.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sink));
    if (withSelection)
        t.select({"t", "n"});
    QTest::keyClick(&t.canvas, Qt::Key(key));
    QCOMPARE(t.count(), withSelection ? 2 : 4);
    QCOMPARE(t.changed.size(), withSelection ? 1 : 0);
    QCOMPARE(sink.passed, withSelection ? 0 : 1);
    t.canvas.setParent(nullptr);
}

QTEST_MAIN(TestEditInPlace)
#include "tst_edit_inplace.moc"
