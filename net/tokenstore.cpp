#include "net/tokenstore.h"

#include <QEventLoop>
#include <QSettings>
#include <QTimer>
#include <functional>
#include <qt6keychain/keychain.h>

namespace {

const QString kService = QStringLiteral("Tarvex Board");
const QString kKey = QStringLiteral("token");
// A keychain that does not answer (a stuck prompt, a bus that never replies) must not hang start-up.
constexpr int kKeychainWaitMs = 15000;

enum class Availability { Unknown, Yes, No };
Availability availability = Availability::Unknown;

// Runs one keychain job to its end in a local event loop and returns its error; `done` sees the
// finished job before it is deleted.
QKeychain::Error runJob(QKeychain::Job* job, const std::function<void(QKeychain::Job*)>& done = {}) {
    job->setAutoDelete(false);
    job->setKey(kKey);
    job->setInsecureFallback(false);
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(kKeychainWaitMs);
    job->start();
    if (!finished)
        loop.exec();
    if (!finished) {
        // Let the job delete itself whenever its backend finally answers.
        job->setAutoDelete(true);
        return QKeychain::OtherError;
    }
    const QKeychain::Error error = job->error();
    if (done)
        done(job);
    delete job;
    return error;
}

void noteAnswer(QKeychain::Error error) {
    const bool answered = error == QKeychain::NoError || error == QKeychain::EntryNotFound;
    availability = answered ? Availability::Yes : Availability::No;
}

QString readKeychain() {
    QString text;
    noteAnswer(runJob(new QKeychain::ReadPasswordJob(kService), [&text](QKeychain::Job* job) {
        if (job->error() == QKeychain::NoError)
            text = static_cast<QKeychain::ReadPasswordJob*>(job)->textData();
    }));
    return text;
}

} // namespace

QString TokenStore::load() {
    QSettings legacy(QStringLiteral("Tarvex"), QStringLiteral("Board"));
    const QString old = legacy.value(kKey).toString();
    if (!old.isEmpty()) {
        save(old);
        legacy.remove(kKey);
        legacy.sync();
        return old;
    }
    return readKeychain();
}

bool TokenStore::save(const QString& token) {
    auto* job = new QKeychain::WritePasswordJob(kService);
    job->setTextData(token);
    const QKeychain::Error error = runJob(job);
    noteAnswer(error);
    return error == QKeychain::NoError;
}

void TokenStore::clear() {
    QSettings legacy(QStringLiteral("Tarvex"), QStringLiteral("Board"));
    legacy.remove(kKey);
    legacy.sync();
    // Deleting an entry that is not there may fail on some backends; that says nothing about
    // whether the keychain works.
    runJob(new QKeychain::DeletePasswordJob(kService));
}

bool TokenStore::keychainAvailable() {
    if (availability == Availability::Unknown)
        readKeychain();
    return availability == Availability::Yes;
}

QString TokenStore::memoryOnlyNotice() {
    return QStringLiteral("No keychain is available on this system, so you will stay signed in only "
                          "until Quillory closes.");
}
