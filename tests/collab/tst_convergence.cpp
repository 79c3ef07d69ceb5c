// Randomised convergence: several real windows edit one board against the real board service while
// connections drop, windows go offline, one restarts from its offline journal and the service is
// killed. Whatever happens, every window and the service end with the same board, and no change
// that was kept is lost.
//
// Each row is one seed; the seed fixes the sequence of actions (timing still varies a little).
//   QUILLORY_CONVERGENCE_SEEDS  how many seeds to run (default 20)
//   QUILLORY_CONVERGENCE_SEED   the first seed (default 1)
#include "livewindows.h"

#include "app/apptest.h"
#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"
#include "net/servicewatch.h"
#include "net/session.h"
#include "net/wsclient.h"
#include "support/jsonliterals.h"
#include "support/serverfixture.h"

#include <QAbstractSocket>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QSet>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr int kFirstSeedDefault = 1;
constexpr int kSeedCountDefault = 20;
constexpr int kActionsPerSeed = 60;
constexpr int kHealTimeoutMs = 30000;

using Board = QHash<QString, QJsonObject>;

Board byId(const QJsonArray& elements) {
    Board out;
    for (const QJsonValue& v : elements) {
        const QJsonObject el = v.toObject();
        out.insert(el.value(QLatin1String("id")).toString(), el);
    }
    return out;
}

QString compact(const QJsonValue& v) {
    return v.isObject() ? QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact))
                        : QStringLiteral("(none)");
}

QString presence(const MainWindow& w) {
    return w.presenceLabel->text();
}

// Breaks the window's live connection as a network failure would; there may be none at the moment.
void dropConnection(MainWindow& w) {
    if (auto* socket = w.ws->findChild<QAbstractSocket*>())
        socket->abort();
}

QString editingText(int count) {
    return QStringLiteral("\u25CF %1 editing").arg(count);
}

// A version of an element as one window knows it: its last update or its removal.
using Versions = QHash<QString, QPair<qint64, QString>>;

Versions knownVersions(const MainWindow& w) {
    Versions out = w.tombstones;
    for (auto it = w.elemVersions.constBegin(); it != w.elemVersions.constEnd(); ++it)
        out.insert(it.key(), it.value());
    return out;
}

// What the windows did to each element, judged without knowing the outcome: the last edit of an
// element must survive when it was made on top of everything done to that element before, i.e.
// after the previous edit was stored and had reached the editing window (the same version), and
// that previous edit was such an edit too. Concurrent edits are left to the version rule.
struct Model {
    struct LastEdit {
        int window = -1;  // -1: the state everybody agreed on
        QJsonValue after; // undefined: no such element
        bool mustSurvive = true;
        QString what;
    };
    QHash<QString, LastEdit> lastEdits;
    QSet<QString> created;
    QSet<QString> deleted;
    int agreements = 0;

    // Records what window `window`'s own action changed on its canvas. `versions` and `pending`
    // are every window's known versions and unconfirmed ids from just before the action.
    void note(int window, const QString& what, const Board& before, const Board& after,
              const QList<Versions>& versions, const QList<QSet<QString>>& pending) {
        QSet<QString> ids(before.keyBegin(), before.keyEnd());
        ids.unite(QSet<QString>(after.keyBegin(), after.keyEnd()));
        for (const QString& id : qAsConst(ids)) {
            const QJsonValue was =
                before.contains(id) ? QJsonValue(before.value(id)) : QJsonValue(QJsonValue::Undefined);
            const QJsonValue now =
                after.contains(id) ? QJsonValue(after.value(id)) : QJsonValue(QJsonValue::Undefined);
            if (was == now)
                continue;
            if (!before.contains(id))
                created.insert(id);
            if (!after.contains(id))
                deleted.insert(id);
            bool survives = true;
            const auto prev = lastEdits.constFind(id);
            if (prev != lastEdits.constEnd()) {
                const int by = prev.value().window;
                const bool seen = by < 0 || by == window ||
                                  (!pending.at(by).contains(id) && versions.at(window).contains(id) &&
                                   versions.at(window).value(id) == versions.at(by).value(id));
                survives = prev.value().mustSurvive && prev.value().after == was && seen;
            }
            lastEdits.insert(id, LastEdit{window, now, survives, what});
        }
    }

    void agree(const Board& board) {
        for (auto it = lastEdits.begin(); it != lastEdits.end(); ++it)
            it.value() = LastEdit{-1, QJsonValue(QJsonValue::Undefined), true, QStringLiteral("agreed")};
        for (auto it = board.constBegin(); it != board.constEnd(); ++it)
            lastEdits.insert(it.key(), LastEdit{-1, it.value(), true, QStringLiteral("agreed")});
        ++agreements;
    }
};

} // namespace

class TstConvergence : public LiveWindowsTest {
    Q_OBJECT

    QList<TestAccount> people;

    QJsonArray stored(const QString& id) const {
        return server.request("GET", "/api/boards/" + id, server.alice().token)
            .json.value("elements")
            .toArray();
    }

    // A window of `who` on board `id`: the window learns its account (and so its offline journal)
    // and joins the live session under that account's token; its plain requests go out as alice.
    std::unique_ptr<MainWindow> openWindow(const TestAccount& who, const QString& id) {
        // The remembered board would open under whatever token is current; the journal stays.
        QSettings(QStringLiteral("Olvenn"), QStringLiteral("Quillory")).clear();
        Session::token = who.token;
        auto w = std::make_unique<MainWindow>();
        w->refresh(id);
        Session::token = server.alice().token;
        return w;
    }

private slots:
    void initTestCase() {
        startService();
        people = {server.alice(), server.bob()};
        for (const QString& name : {QStringLiteral("dave"), QStringLiteral("erin"), QStringLiteral("finn")}) {
            TestAccount extra{server.alice().org,
                              name + "-" + server.tag() + "@acme.test",
                              name,
                              name + "-secret-pass",
                              {}};
            QVERIFY(server.addUser(extra));
            extra.token = server.signIn(extra.email, extra.password);
            QVERIFY(!extra.token.isEmpty());
            people.append(extra);
        }
    }

    void init() { forgetRememberedWindow(); }

    void cleanup() { restoreService(); }

    void randomEditsConverge_data() {
        QTest::addColumn<quint32>("seed");
        const int first = qEnvironmentVariableIsSet("QUILLORY_CONVERGENCE_SEED")
                              ? qEnvironmentVariableIntValue("QUILLORY_CONVERGENCE_SEED")
                              : kFirstSeedDefault;
        const int count = qEnvironmentVariableIsSet("QUILLORY_CONVERGENCE_SEEDS")
                              ? qEnvironmentVariableIntValue("QUILLORY_CONVERGENCE_SEEDS")
                              : kSeedCountDefault;
        for (int k = 0; k < count; ++k) {
            const quint32 seed = quint32(first + k);
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
        }
    }

    void randomEditsConverge() {
        QFETCH(quint32, seed);
        QStringList log;
        // A failing seed tells how to run it alone, and what it did.
        struct ReplayNote {
            quint32 seed;
            const QStringList& log;
            ~ReplayNote() {
                if (!QTest::currentTestFailed())
                    return;
                qInfo().noquote() << QStringLiteral(
                                         "Replay, in the build folder: QUILLORY_CONVERGENCE_SEED=%1 "
                                         "QUILLORY_CONVERGENCE_SEEDS=1 QT_QPA_PLATFORM=offscreen "
                                         "tests/collab/tst_convergence randomEditsConverge")
                                         .arg(seed);
                qInfo().noquote() << "Actions:\n  " + log.join(QStringLiteral("\n  "));
            }
        } replayNote{seed, log};

        QRandomGenerator rng(seed);
        const QString id =
            server.createBoard(server.alice().token, QStringLiteral("Convergence %1").arg(seed));
        QVERIFY(!id.isEmpty());
        const int count = 3 + int(rng.bounded(3));
        std::vector<std::unique_ptr<MainWindow>> windows;
        std::vector<bool> offline(count, false);
        for (int i = 0; i < count; ++i) {
            windows.push_back(openWindow(people.at(i), id));
            QCOMPARE(windows.back()->boardId, id);
        }
        for (const auto& w : windows)
            QTRY_COMPARE_WITH_TIMEOUT(presence(*w), editingText(count), 10000);

        // The service goes down once and comes back some steps later; one window restarts from its
        // journal with changes it made offline, once the service is up (so not after the last step).
        const int killAt = 10 + int(rng.bounded(kActionsPerSeed - 35));
        const int reviveAt = killAt + 3 + int(rng.bounded(8));
        int restartAt = 5 + int(rng.bounded(kActionsPerSeed - 10));
        int nextId = 0;
        // Every edit leaves a state of its own, so that equal states mean the same edit.
        int editNo = 0;
        Model model;

        const auto heal = [&](MainWindow& w) {
            // Reconnects now rather than after the back-off the dropped connections built up.
            if (!w.ws->isOpen()) {
                w.serviceWatch->start(0);
                w.serviceWatch->probeNow();
            }
        };
        const auto everyoneAgrees = [&] {
            for (const auto& w : windows) {
                if (presence(*w) != editingText(count) || w->resyncing || w->hasUnsavedChanges() ||
                    w->canvas->elementList != windows.front()->canvas->elementList)
                    return false;
            }
            return true;
        };
        const auto randomElement = [&](const MainWindow& w) {
            const QJsonArray& list = w.canvas->elementList;
            return list.isEmpty()
                       ? QString()
                       : list.at(int(rng.bounded(int(list.size())))).toObject().value("id").toString();
        };
        const auto selectSome = [&](MainWindow& w) {
            w.canvas->selectedIds.clear();
            const int n = 1 + int(rng.bounded(3));
            for (int k = 0; k < n; ++k) {
                const QString pick = randomElement(w);
                if (!pick.isEmpty() && !w.canvas->selectedIds.contains(pick))
                    w.canvas->selectedIds.append(pick);
            }
            return !w.canvas->selectedIds.isEmpty();
        };
        const auto edit = [&](MainWindow& w, const QString& elId, const auto& change) {
            QJsonObject el = w.canvas->byId(elId);
            change(el);
            w.canvas->updateElementById(elId, el);
        };

        // One random edit by window `i`, recorded in the model by what it changed on that canvas.
        const auto randomEdit = [&](int i, int step) {
            MainWindow& w = *windows.at(i);
            const Board before = byId(w.canvas->elementList);
            QList<Versions> versions;
            QList<QSet<QString>> pending;
            for (const auto& each : windows) {
                versions.append(knownVersions(*each));
                pending.append(QSet<QString>(each->unconfirmed.keyBegin(), each->unconfirmed.keyEnd()));
            }
            const int kind = int(rng.bounded(100));
            QString what;
            if (kind < 25 || w.canvas->elementList.isEmpty()) {
                const QString elId = QStringLiteral("s%1-%2").arg(seed).arg(++nextId);
                const bool isSticky = rng.bounded(2) == 0;
                QJsonObject el{{"id", elId},
                               {"type", isSticky ? "sticky" : "shape"},
                               {"x", int(rng.bounded(2000))},
                               {"y", int(rng.bounded(1500))},
                               {"w", 120},
                               {"h", 90}};
                if (isSticky)
                    el.insert("text", elId);
                else
                    el.insert("kind", rng.bounded(2) == 0 ? "rect" : "ellipse");
                w.canvas->addElements({el});
                what = "create " + elId;
            } else if (kind < 45) {
                const QString elId = randomElement(w);
                const int dx = int(rng.bounded(200)) - 100;
                const int dy = int(rng.bounded(200)) - 100;
                edit(w, elId, [dx, dy, stamp = ++editNo](QJsonObject& el) {
                    el["x"] = el.value("x").toDouble() + dx;
                    el["y"] = el.value("y").toDouble() + dy;
                    el["text"] = QStringLiteral("edit %1").arg(stamp);
                });
                what = "move " + elId;
            } else if (kind < 57) {
                static const char* const colours[] = {"#FDE68A", "#BFDBFE", "#FCA5A5", "#A7F3D0", "#DDD6FE"};
                const QString elId = randomElement(w);
                const QString colour = QString::fromLatin1(colours[rng.bounded(5)]);
                edit(w, elId, [colour, stamp = ++editNo](QJsonObject& el) {
                    el["color"] = colour;
                    el["text"] = QStringLiteral("edit %1").arg(stamp);
                });
                what = "restyle " + elId + " " + colour;
            } else if (kind < 67) {
                const QString elId = randomElement(w);
                QJsonArray list = w.canvas->elementList;
                list.removeAt(w.canvas->idxOf(elId));
                w.canvas->elementList = list;
                w.canvas->elementsChanged();
                emit w.canvas->changed();
                what = "delete " + elId;
            } else if (kind < 77) {
                if (!selectSome(w))
                    return;
                const bool toFront = rng.bounded(2) == 0;
                what =
                    QStringLiteral("%1 %2").arg(toFront ? "front" : "back", w.canvas->selectedIds.join(','));
                toFront ? w.canvas->bringSelectionToFront() : w.canvas->sendSelectionToBack();
            } else if (kind < 86) {
                w.undo();
                what = "undo";
            } else if (kind < 92) {
                w.redo();
                what = "redo";
            } else {
                if (!selectSome(w))
                    return;
                what = "paste " + w.canvas->selectedIds.join(',');
                w.canvas->copySelection();
                w.canvas->pasteSelection();
            }
            what = QStringLiteral("w%1 %2 (step %3)").arg(i).arg(what).arg(step);
            model.note(i, what, before, byId(w.canvas->elementList), versions, pending);
            log << what;
        };

        for (int step = 0; step < kActionsPerSeed; ++step) {
            const int i = int(rng.bounded(count));
            if (step == killAt) {
                // Right after an edit, so that its operations may be on their way or unacknowledged.
                randomEdit(i, step);
                if (const int ms = int(rng.bounded(3)))
                    QTest::qWait(ms);
                server.kill();
                log << "service killed";
            } else if (step == reviveAt) {
                QVERIFY2(server.restart(), qPrintable(server.lastError()));
                log << "service restarted";
            } else if (step >= restartAt && server.isRunning()) {
                restartAt = kActionsPerSeed;
                // Offline first, so that the window has changes only its journal keeps.
                dropConnection(*windows.at(i));
                windows.at(i)->serviceWatch->stop();
                log << QStringLiteral("w%1 offline for a restart").arg(i);
                for (int k = 0; k < 3; ++k)
                    randomEdit(i, step);
                int answered = 0;
                QTimer* answering = answerMessageBoxes(QMessageBox::Yes, &answered, this);
                windows.at(i)->close();
                delete answering;
                windows.at(i).reset();
                windows.at(i) = openWindow(people.at(i), id);
                QCOMPARE(windows.at(i)->boardId, id);
                offline.at(i) = false;
                log << QStringLiteral("w%1 restarted from its journal (%2 questions answered)")
                           .arg(i)
                           .arg(answered);
            } else {
                const int roll = int(rng.bounded(100));
                if (roll < 6) {
                    // Often right after an edit of the same window, before it was acknowledged.
                    if (rng.bounded(2) == 0)
                        randomEdit(i, step);
                    dropConnection(*windows.at(i));
                    log << QStringLiteral("w%1 connection dropped").arg(i);
                } else if (roll < 10) {
                    offline.at(i) = !offline.at(i);
                    if (offline.at(i))
                        dropConnection(*windows.at(i));
                    else
                        heal(*windows.at(i));
                    log << QStringLiteral("w%1 %2").arg(i).arg(offline.at(i) ? "goes offline" : "comes back");
                } else {
                    randomEdit(i, step);
                }
            }
            // An offline window does not try to reconnect until it comes back.
            for (int k = 0; k < count; ++k) {
                if (offline.at(k))
                    windows.at(k)->serviceWatch->stop();
            }
            QTest::qWait(5 + int(rng.bounded(20)));

            // Twice a run every window comes back and, unless the service is down, everybody settles
            // on one board: from then on, what nobody touches must stay as it is.
            if (step % 25 == 24 && server.isRunning()) {
                for (int k = 0; k < count; ++k) {
                    offline.at(k) = false;
                    heal(*windows.at(k));
                }
                if (QTest::qWaitFor(everyoneAgrees, 10000)) {
                    model.agree(byId(windows.front()->canvas->elementList));
                    // Everything is acknowledged, so everything is stored.
                    QCOMPARE(stored(id), windows.front()->canvas->elementList);
                    log << QStringLiteral("all agree on %1 elements")
                               .arg(windows.front()->canvas->elementList.size());
                } else {
                    log << "no agreement yet";
                }
            }
        }

        // Heal: the service up, every window back and everything sent.
        if (!server.isRunning()) {
            QVERIFY2(server.restart(), qPrintable(server.lastError()));
            log << "service restarted";
        }
        log << "heal";
        for (int k = 0; k < count; ++k) {
            offline.at(k) = false;
            heal(*windows.at(k));
        }
        for (const auto& w : windows)
            QTRY_COMPARE_WITH_TIMEOUT(presence(*w), editingText(count), kHealTimeoutMs);
        for (const auto& w : windows)
            QTRY_VERIFY_WITH_TIMEOUT(!w->hasUnsavedChanges(), kHealTimeoutMs);
        const QJsonArray first = windows.front()->canvas->elementList;
        for (int k = 1; k < count; ++k) {
            const QJsonArray& mine = windows.at(k)->canvas->elementList;
            QTRY_VERIFY2_WITH_TIMEOUT(mine == first,
                                      qPrintable(QStringLiteral("window %1 holds %2\nwindow 0 holds %3")
                                                     .arg(k)
                                                     .arg(QString::fromUtf8(QJsonDocument(mine).toJson()),
                                                          QString::fromUtf8(QJsonDocument(first).toJson()))),
                                      5000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(stored(id), windows.front()->canvas->elementList, 5000);

        // Nothing kept is lost: an element created and never deleted is there, and every element
        // whose last edit followed everything before it shows that edit (present or absent).
        const Board final = byId(windows.front()->canvas->elementList);
        for (const QString& elId : qAsConst(model.created)) {
            QVERIFY2(model.deleted.contains(elId) || final.contains(elId),
                     qPrintable("created and never deleted, but missing: " + elId));
        }
        int judged = 0;
        for (auto it = model.lastEdits.constBegin(); it != model.lastEdits.constEnd(); ++it) {
            if (!it.value().mustSurvive)
                continue;
            ++judged;
            const QJsonValue now = final.contains(it.key()) ? QJsonValue(final.value(it.key()))
                                                            : QJsonValue(QJsonValue::Undefined);
            QVERIFY2(
                now == it.value().after,
                qPrintable(QStringLiteral("%1 was last set by \"%2\" to %3, is %4")
                               .arg(it.key(), it.value().what, compact(it.value().after), compact(now))));
        }
        qInfo().noquote() << QStringLiteral("seed %1: %2 windows, %3 elements, %4 created, %5 agreements, "
                                            "%6 of %7 elements' last states judged")
                                 .arg(seed)
                                 .arg(count)
                                 .arg(final.size())
                                 .arg(model.created.size())
                                 .arg(model.agreements)
                                 .arg(judged)
                                 .arg(model.lastEdits.size());
    }
};

QTEST_MAIN(TstConvergence)
#include "tst_convergence.moc"
