// The offline journal: changes of a board that the service has not confirmed are kept in a small
// file in the user's data folder, so that neither quitting nor a crash loses them. They are sent
// again when the board is opened next, or at the next start for the other boards.

#include "collab/boardsession.h"

#include "net/session.h"
#include "sync/livemessages.h"
#include "sync/versionrule.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

namespace {

// Short enough that a crash loses at most this much of typing, long enough to write once per burst.
constexpr int kJournalDelayMs = 300;

QString hashed(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString journalFolder(const QString& account) {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/journal/") +
           hashed(Session::apiBase() + QLatin1Char('\n') + account);
}

QString journalFile(const QString& account, const QString& boardId) {
    return journalFolder(account) + QLatin1Char('/') + hashed(boardId) + QStringLiteral(".json");
}

bool writeFile(const QString& path, const QJsonObject& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(content).toJson(QJsonDocument::Compact));
    return file.commit();
}

QJsonObject readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The journal's changes applied to a board: an element by id is replaced, added or (null) removed.
QJsonArray withChanges(QJsonArray elements, const QJsonObject& changes, QSet<QString>* touched) {
    QHash<QString, int> at;
    for (int i = 0; i < elements.size(); ++i)
        at.insert(elements.at(i).toObject().value(QLatin1String("id")).toString(), i);
    QList<int> doomed;
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        const int i = at.value(it.key(), -1);
        if (it.value().isObject()) {
            if (i >= 0 && elements.at(i).toObject() == it.value().toObject())
                continue;
            if (i >= 0)
                elements.replace(i, it.value());
            else
                elements.append(it.value());
        } else if (i >= 0) {
            doomed.append(i);
        } else {
            continue;
        }
        if (touched)
            touched->insert(it.key());
    }
    std::sort(doomed.begin(), doomed.end());
    for (int k = int(doomed.size()) - 1; k >= 0; --k)
        elements.removeAt(doomed.at(k));
    sortByOrder(elements);
    return elements;
}

} // namespace

void BoardSession::scheduleJournal() {
    if (!journalTimer) {
        journalTimer = new QTimer(this);
        journalTimer->setSingleShot(true);
        connect(journalTimer, &QTimer::timeout, this, [this] { writeJournal(); });
    }
    if (!journalTimer->isActive())
        journalTimer->start(kJournalDelayMs);
}

void BoardSession::writeJournal() {
    if (journalTimer)
        journalTimer->stop();
    if (boardId.isEmpty())
        return;
    const QString path = journalFile(accountKey, boardId);
    if (unconfirmed.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QJsonObject changes;
    for (auto it = unconfirmed.constBegin(); it != unconfirmed.constEnd(); ++it) {
        const auto found = committed.constFind(it.key());
        changes.insert(it.key(), found == committed.constEnd() ? QJsonValue() : QJsonValue(found.value()));
    }
    writeFile(path, QJsonObject{{QStringLiteral("board"), boardId},
                                {QStringLiteral("title"), boardTitle},
                                {QStringLiteral("changes"), changes}});
}

// Puts the changes this user made to the board just opened, and the service has not confirmed,
// back on it as the user's own unconfirmed edits: they go out like any other change. They come from
// its journal, and from a save of it kept in this window that has not gone out yet (newer than the
// journal, which another window of the same account may have written since).
void BoardSession::replayJournal(const QString& id) {
    if (boardId != id)
        return;
    const QJsonObject journal = readFile(journalFile(accountKey, id));
    QJsonObject changes;
    if (journal.value(QLatin1String("board")).toString() == id)
        changes = journal.value(QLatin1String("changes")).toObject();
    const auto kept = unsavedBoards.constFind(id);
    const bool takesKeptSave = kept != unsavedBoards.constEnd() && !savesInFlight.contains(id);
    if (takesKeptSave) {
        QSet<QString> present;
        for (const QJsonValue& v : kept->elements) {
            const QString elId = v.toObject().value(QLatin1String("id")).toString();
            present.insert(elId);
            if (kept->base.value(elId) != compactText(v.toObject()))
                changes.insert(elId, v);
        }
        for (auto it = kept->base.constBegin(); it != kept->base.constEnd(); ++it) {
            if (!present.contains(it.key()))
                changes.insert(it.key(), QJsonValue::Null);
        }
        unsavedBoards.remove(id);
    }
    QSet<QString> touched;
    const QJsonArray elements = withChanges(currentElements(), changes, &touched);
    if (touched.isEmpty()) {
        QFile::remove(journalFile(accountKey, id));
        if (takesKeptSave)
            showSaveOutcome();
        return;
    }
    emit elementsReplayed(elements);
    QHash<QString, int> at;
    for (const QString& elId : qAsConst(touched))
        at.insert(elId, indexOf(elId));
    for (auto it = at.constBegin(); it != at.constEnd(); ++it)
        orderRange.include(it.value() >= 0 ? elements.at(it.value()).toObject() : QJsonObject());
    localChanged(recordChanges(committed, elements, at));
}

// Boards other than the open one whose changes were kept at the last quit: each is merged onto the
// service's current board and saved, and its journal removed once the service took it.
void BoardSession::replayOtherJournals() {
    const QDir folder(journalFolder(accountKey));
    const QStringList files = folder.entryList({QStringLiteral("*.json")}, QDir::Files);
    for (const QString& name : files) {
        const QString path = folder.filePath(name);
        const QJsonObject journal = readFile(path);
        const QString id = journal.value(QLatin1String("board")).toString();
        if (id.isEmpty()) {
            QFile::remove(path);
            continue;
        }
        if (id == boardId || unsavedBoards.contains(id))
            continue;
        const QJsonObject changes = journal.value(QLatin1String("changes")).toObject();
        for (int attempt = 0; attempt < 3; ++attempt) {
            bool ok = false;
            const QJsonObject current = api.getBoard(id, &ok);
            if (!ok)
                break;
            // The wait may have opened this very board, which replays its own journal.
            if (id == boardId)
                break;
            const QJsonArray merged =
                withChanges(current.value(QLatin1String("elements")).toArray(), changes, nullptr);
            const qint64 revision = truncatedInt64(current.value(QLatin1String("revision")), -1);
            const QString title = current.value(QLatin1String("title")).toString();
            const ApiReply reply = api.saveBoardOnto(id, title, merged, revision);
            if (reply.ok) {
                if (id != boardId)
                    QFile::remove(path);
                emit boardCounted(id, title, int(merged.size()));
                break;
            }
            if (reply.status != 412)
                break;
        }
    }
}
