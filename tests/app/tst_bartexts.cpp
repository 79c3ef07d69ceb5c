/*
 * Checks the texts of the board list rows and of the selection controls against tables of expected
 * strings. Each _data() function fills a table, and Qt Test runs the slot of the same name once
 * per row. The program is started without an application object, so the functions under test have
 * to work without one.
 */
#include "app/bartexts.h"

#include "support/jsonliterals.h"

#include <QJsonDocument>
#include <QtTest>

class TestBarTexts : public QObject {
    Q_OBJECT

private slots:
    void boardRow_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("no elements") << "Plan" << 0 << "Plan\n0 items";
        QTest::newRow("one element") << "Plan" << 1 << "Plan\n1 item";
        QTest::newRow("two elements") << "Plan" << 2 << "Plan\n2 items";
        // The line break stays even without a title, so the count remains on the second line.
        QTest::newRow("empty title keeps its line") << "" << 3 << "\n3 items";
    }
    void boardRow() {
        QFETCH(QString, title);
        QFETCH(int, count);
        QFETCH(QString, text);
        QCOMPARE(boardRowText(title, count), text);
    }

    void selectionTexts_data() {
        // `which` names the function to call, so that one table can cover all five.
        QTest::addColumn<QString>("which");
        QTest::addColumn<QJsonObject>("el");
        QTest::addColumn<QString>("text");
        QTest::newRow("align absent") << "align" << obj(R"({"type":"text"})") << "Align: left";
        QTest::newRow("align empty") << "align" << obj(R"({"align":""})") << "Align: left";
        QTest::newRow("align center") << "align" << obj(R"({"align":"center"})") << "Align: center";
        QTest::newRow("rotation absent") << "rot" << obj("{}") << "0\u00B0";
        // Rounding a half upwards would give -7 here; the expected -8 fixes the direction for
        // negative angles.
        QTest::newRow("rotation halves away from zero") << "rot" << obj(R"({"rot":-7.5})") << "-8\u00B0";
        QTest::newRow("rotation positive half") << "rot" << obj(R"({"rot":22.5})") << "23\u00B0";
        // A number written as a string is not converted, so the angle falls back to 0.
        QTest::newRow("rotation not a number") << "rot" << obj(R"({"rot":"45"})") << "0\u00B0";
        QTest::newRow("opacity absent") << "opacity" << obj("{}") << "Opacity: 100%";
        QTest::newRow("opacity 0.35") << "opacity" << obj(R"({"opacity":0.35})") << "Opacity: 35%";
        // 0.125 is exact in binary, so this is a true half: 12.5 percent has to become 13.
        QTest::newRow("opacity 0.125") << "opacity" << obj(R"({"opacity":0.125})") << "Opacity: 13%";
        QTest::newRow("width absent") << "width" << obj("{}") << "Width: 2.5";
        QTest::newRow("width whole") << "width" << obj(R"({"sw":4})") << "Width: 4";
        QTest::newRow("width two digits") << "width" << obj(R"({"sw":12})") << "Width: 12";
        // Two significant digits, not two decimals: 1.234 becomes 1.2, while 12 above keeps both
        // of its digits.
        QTest::newRow("width rounded to two digits") << "width" << obj(R"({"sw":1.234})") << "Width: 1.2";
        // Missing rows and columns count as one each.
        QTest::newRow("table absent") << "table" << obj("{}") << "1\u00D71";
        QTest::newRow("table 3 by 4") << "table" << obj(R"({"rows":3,"cols":4})") << "3\u00D74";
    }
    void selectionTexts() {
        QFETCH(QString, which);
        QFETCH(QJsonObject, el);
        QFETCH(QString, text);
        QString actual;
        // A name that matches none of the branches ends up in tableSizeText(), so a new kind of
        // row needs its own branch before the last one.
        if (which == "align")
            actual = alignButtonText(el);
        else if (which == "rot")
            actual = rotationText(el);
        else if (which == "opacity")
            actual = opacityText(el);
        else if (which == "width")
            actual = strokeWidthText(el);
        else
            actual = tableSizeText(el);
        QCOMPARE(actual, text);
    }
};

QTEST_APPLESS_MAIN(TestBarTexts)
#include "tst_bartexts.moc"
