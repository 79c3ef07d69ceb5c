/*
 * Checks the base address of the service, the escaping of an id for use in a URL path, and the
 * reading of a version entry from JSON. Each is driven by a table: a _data slot fills the rows and
 * the slot it is named after runs once per row. The address depends on TARVEX_API, which belongs
 * to the whole process, so the tests that set it unset it again when they finish.
 */
#include "net/apiclient.h"
#include "net/session.h"

#include <QJsonDocument>
#include <QTest>

class TestSession : public QObject {
    Q_OBJECT
private slots:
    void apiBase_data();
    void apiBase();
    void apiBaseReadsEnvironmentEveryTime();
    void pathSegment_data();
    void pathSegment();
    void versionMeta_data();
    void versionMeta();
};

// The set column tells a variable that is missing from one that is present but empty; both must
// lead to the default address.
void TestSession::apiBase_data() {
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("env");
    QTest::addColumn<QString>("expected");
    const QString def = Session::defaultApiBase();
    QTest::newRow("unset gives the build default") << false << QString() << def;
    QTest::newRow("empty counts as unset") << true << QString() << def;
    QTest::newRow("used as given") << true << "https://boards.example"
                                   << "https://boards.example";
    QTest::newRow("one trailing slash removed") << true << "https://boards.example/"
                                                << "https://boards.example";
    // Only one slash is taken off, so the result still ends in a slash. A change that strips them
    // all would fail here.
    QTest::newRow("two trailing slashes keep one") << true << "https://boards.example//"
                                                   << "https://boards.example/";
    QTest::newRow("path kept") << true << "http://127.0.0.1:9/svc/"
                               << "http://127.0.0.1:9/svc";
}

// Sets or unsets the variable explicitly in every row, so no row depends on what the one before it
// left behind.
void TestSession::apiBase() {
    QFETCH(bool, set);
    QFETCH(QString, env);
    QFETCH(QString, expected);
    if (set)
        qputenv("TARVEX_API", env.toUtf8());
    else
        qunsetenv("TARVEX_API");
    QCOMPARE(Session::apiBase(), expected);
    qunsetenv("TARVEX_API");
}

void TestSession::apiBaseReadsEnvironmentEveryTime() {
    QVERIFY(!Session::defaultApiBase().isEmpty());
    // Without a slash at its end, the default can be joined directly to paths that begin with one.
    QVERIFY(!Session::defaultApiBase().endsWith(QLatin1Char('/')));
    qputenv("TARVEX_API", "http://a.example");
    QCOMPARE(Session::apiBase(), QStringLiteral("http://a.example"));
    // Changes the value within one process: if the first answer were cached, the second comparison
    // would still see a.example.
    qputenv("TARVEX_API", "http://b.example");
    QCOMPARE(Session::apiBase(), QStringLiteral("http://b.example"));
    qunsetenv("TARVEX_API");
}

// An id must stay a single path segment. Letters, digits and the marks - . _ ~ pass unchanged, and
// other characters become percent escapes of their UTF-8 bytes, so é turns into %C3%A9.
void TestSession::pathSegment_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain id unchanged") << "a1b2c3-d_e.f~"
                                        << "a1b2c3-d_e.f~";
    QTest::newRow("slash cannot climb") << "../../me"
                                        << "..%2F..%2Fme";
    QTest::newRow("query and fragment") << "x?y=1#z"
                                        << "x%3Fy%3D1%23z";
    // The percent sign is escaped too, so an id that already looks escaped is taken literally and
    // is not decoded into a slash later.
    QTest::newRow("percent itself") << "%2F"
                                    << "%252F";
    QTest::newRow("space and unicode") << "a b\u00e9"
                                       << "a%20b%C3%A9";
    QTest::newRow("empty names nothing") << ""
                                         << "";
    // "." and ".." consist of permitted characters, so escaping would leave them as they are, and
    // a URL would resolve them as steps in the path. They give an empty string instead.
    QTest::newRow("dot names nothing") << "."
                                       << "";
    QTest::newRow("dot-dot names nothing") << ".."
                                           << "";
}

void TestSession::pathSegment() {
    QFETCH(QString, id);
    QFETCH(QString, expected);
    // The leading :: is required, because inside this class the plain name means the test slot and
    // hides the free function.
    QCOMPARE(::pathSegment(id), expected);
}

// Entries that are incomplete or of the wrong type must give empty strings and 0. Values are not
// converted: the text "7" counts as 0 and the number 5 as an empty vid.
void TestSession::versionMeta_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("vid");
    QTest::addColumn<QString>("ts");
    QTest::addColumn<int>("count");
    QTest::newRow("full entry") << QByteArray(R"([{"vid":"v1","ts":"2026-01-02 10:00","element_count":7}])")
                                << "v1"
                                << "2026-01-02 10:00" << 7;
    QTest::newRow("missing keys") << QByteArray(R"([{}])") << ""
                                  << "" << 0;
    QTest::newRow("wrong types") << QByteArray(R"([{"vid":5,"ts":[],"element_count":"7"}])") << ""
                                 << "" << 0;
    QTest::newRow("not an object") << QByteArray(R"(["v1"])") << ""
                                   << "" << 0;
    QTest::newRow("null entry") << QByteArray(R"([null])") << ""
                                << "" << 0;
}

void TestSession::versionMeta() {
    QFETCH(QByteArray, json);
    // The entry sits in an array because a QJsonDocument holds an object or an array at its top
    // level; this way a bare string or null can be passed in as well.
    const VersionMeta meta = VersionMeta::fromJson(QJsonDocument::fromJson(json).array().at(0));
    // QTEST looks up the column by name and needs the column's type to match the field's, so
    // changing a field's type means changing addColumn() too.
    QTEST(meta.vid, "vid");
    QTEST(meta.ts, "ts");
    QTEST(meta.elementCount, "count");
}

// No widgets are involved, so an application object without a GUI is enough and no display is
// needed.
QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
