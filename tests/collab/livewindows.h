#pragma once

#include "app/apptest.h"
#include "app/mainwindow.h"
#include "net/session.h"
#include "support/serverfixture.h"

#include <QApplication>
#include <QObject>
#include <QTemporaryDir>
#include <QtTest>

// What the tests of live windows share: settings and an offline journal of their own, the real
// service with its address in the windows' environment, alice's token for every window's own
// requests, and the service started again after a test that stopped it.
class LiveWindowsTest : public QObject {
protected:
    // For initTestCase().
    void startService() {
        QVERIFY(settingsDir.isValid());
        isolateSettings(settingsDir.path());
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        qputenv("TARVEX_API", server.baseUrl().toUtf8());
        Session::token = server.alice().token;
    }

    // For cleanup().
    void restoreService() {
        Session::token = server.alice().token;
        if (!server.isRunning())
            QVERIFY2(server.restart(), qPrintable(server.lastError()));
    }

    // Opens board `id` in `w` as `who`: the live session signs in with that account, while every
    // window's requests go out as alice (the token is one per process), who shares the boards.
    void openAs(MainWindow& w, const TestAccount& who, const QString& id) {
        Session::token = who.token;
        w.refresh(id);
        Session::token = server.alice().token;
    }

    QTemporaryDir settingsDir;
    ServerFixture server;
};
