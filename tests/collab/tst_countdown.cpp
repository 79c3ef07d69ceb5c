// The countdown's display text and the reading of a received length.
#include "collab/countdown.h"

#include <QtTest>

// Checks timerFmt and timerClampMinutes one table row at a time. Qt Test calls each _data slot
// first, then runs the slot of the same name once per row, so column names and types must match
// the QFETCH lines.
class TstCountdown : public QObject {
    Q_OBJECT
private slots:
    void display_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing left") << qint64(0) << "00:00";
        QTest::newRow("negative") << qint64(-5) << "00:00";
        QTest::newRow("one millisecond rounds up") << qint64(1) << "00:01";
        QTest::newRow("one minute") << qint64(60000) << "01:00";
        QTest::newRow("paused with 61 s left") << qint64(61000) << "01:01";
        // 60001 ms is 60 s and 1 ms; the started second counts in full, so 61 s are shown.
        QTest::newRow("just over a minute") << qint64(60001) << "01:01";
        QTest::newRow("the full default length") << qint64(5 * 60000) << "05:00";
        // Minutes are not carried into hours.
        QTest::newRow("180 minutes") << qint64(180 * 60000) << "180:00";
    }
    void display() {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(timerFmt(ms), text);
    }

    void receivedMinutes_data() {
        QTest::addColumn<double>("mins");
        QTest::addColumn<int>("kept");
        QTest::newRow("half rounds away from zero, then at least 1") << 0.5 << 1;
        QTest::newRow("180.4") << 180.4 << 180;
        QTest::newRow("above the range") << 200.0 << 180;
        QTest::newRow("negative") << -3.0 << 1;
        QTest::newRow("2.5 rounds up") << 2.5 << 3;
        // NaN compares false with every number, so range comparisons alone need not catch it; the
        // lower bound is expected.
        QTest::newRow("not a number") << qQNaN() << 1;
    }
    void receivedMinutes() {
        QFETCH(double, mins);
        QFETCH(int, kept);
        QCOMPARE(timerClampMinutes(mins), kept);
    }
};

QTEST_GUILESS_MAIN(TstCountdown)
#include "tst_countdown.moc"
