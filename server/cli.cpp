#include "server/cli.h"

#include "server/accounts.h"
#include "server/config.h"
#include "server/credentials.h"
#include "server/database.h"
#include "server/log.h"
#include "server/operatortools.h"
#include "server/service.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Also the source of the manual page, which help2man makes from it at build time: every command
// and every setting is described here.
const char* const kUsage =
    "Usage: quillory-server COMMAND [OPTION]...\n"
    "Runs the Quillory board service and manages its organisations, accounts and database.\n"
    "\n"
    "Commands:\n"
    "  serve                     run the board service until SIGTERM or SIGINT\n"
    "  init                      create a first organisation and account when there is none; the\n"
    "                            password goes to first-login.txt in the data folder\n"
    "  org add NAME              add an organisation\n"
    "  user add --org NAME --email E [--name N] [--plan LABEL] [--included]\n"
    "                            add an account; the password is read from the terminal or stdin\n"
    "  user passwd --email E     set a new password (read from the terminal or stdin)\n"
    "  user disable --email E    disable an account and end its sessions\n"
    "  user list [--org NAME]    list accounts\n"
    "  backup FILE               write a consistent copy of the SQLite database to the new file\n"
    "                            FILE, also while the service runs (for PostgreSQL use pg_dump)\n"
    "  migrate --from-data-dir DIR\n"
    "                            copy the SQLite installation in DIR into the empty PostgreSQL\n"
    "                            database named by --database-url; a database that holds\n"
    "                            anything is refused\n"
    "  help, --help              show this help and exit\n"
    "  --version                 show the version and exit\n"
    "\n"
    "Options:\n"
    "Every setting below is also read from the INI file given by --config (KEY = VALUE, the key\n"
    "with underscores, in a [server] group) and from QUILLORY_KEY environment variables; the\n"
    "environment overrides the file and flags override both.\n"
    "  --config FILE             INI file to read settings from (also QUILLORY_CONFIG)\n"
    "  --data-dir DIR            data folder; holds the SQLite database quillory.db\n"
    "  --database-url URL        empty for SQLite in the data folder, or\n"
    "                            postgresql://USER:PASSWORD@HOST:PORT/NAME\n"
    "  --listen ADDRESS          address to listen on (default 127.0.0.1)\n"
    "  --port N                  TCP port (default 8787)\n"
    "  --public-base-url URL     address the public board pages are reached at\n"
    "  --account-portal-url URL  page \"Profile settings\" opens in the client (default: /account)\n"
    "  --latest-client-version V\n"
    "                            newest client version offered to clients\n"
    "  --download-path PATH      where clients download the newest version\n"
    "  --max-body-bytes N        largest HTTP request body\n"
    "  --max-message-bytes N     largest live message\n"
    "  --login-attempts-per-account N\n"
    "                            sign-in attempts per account in one window\n"
    "  --login-attempts-per-address N\n"
    "                            sign-in attempts per client address in one window\n"
    "  --login-window-seconds N  length of the sign-in window\n"
    "  --sign-in-queue N         sign-ins that may wait for a sign-in thread; more get 503\n"
    "  --token-lifetime-seconds N\n"
    "                            how long a sign-in lasts\n"
    "  --version-quiet-seconds N\n"
    "                            a save after this long without a version takes one\n"
    "  --version-retention N     versions kept per board\n"
    "  --trusted-proxies ADDR,ADDR\n"
    "                            reverse proxies whose X-Forwarded-For names the client\n"
    "  --http-idle-seconds N     idle HTTP connections are closed after this long\n"
    "  --live-sockets-per-account N\n"
    "                            live connections one account may hold at once\n"
    "  --session-check-seconds N\n"
    "                            how often live connections are checked against their sign-in\n"
    "  --public-page-bytes N     largest public page; larger boards show a notice\n"
    "  --live-release-seconds N  an unused live board leaves memory this long after its last write\n"
    "  --board-history-bytes N   memory the recent revisions of one board may take\n";

void printErr(const QString& text) {
    std::fputs(qPrintable(text + QLatin1Char('\n')), stderr);
}

void printOut(const QString& text) {
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Options of the account commands, taken out of `args` before the rest is read as configuration.
struct CommandOptions {
    QString org;
    QString email;
    QString name;
    QString plan = QStringLiteral("");
    bool included = false;
};

bool takeCommandOptions(QStringList& args, CommandOptions* out, QString* error) {
    QStringList rest;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--included")) {
            out->included = true;
            continue;
        }
        QString* target = a == QLatin1String("--org")     ? &out->org
                          : a == QLatin1String("--email") ? &out->email
                          : a == QLatin1String("--name")  ? &out->name
                          : a == QLatin1String("--plan")  ? &out->plan
                                                          : nullptr;
        if (a == QLatin1String("--password")) {
            *error = QStringLiteral(
                "passwords are never given as flags; they are read from the terminal or stdin");
            return false;
        }
        if (!target) {
            rest << a;
            continue;
        }
        if (i + 1 >= args.size()) {
            *error = QStringLiteral("%1 needs a value").arg(a);
            return false;
        }
        *target = args.at(++i);
    }
    args = rest;
    return true;
}

std::string readLine() {
    std::string line;
    std::getline(std::cin, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

std::string readHidden(const char* prompt) {
    std::fputs(prompt, stderr);
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    const std::string line = readLine();
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fputs("\n", stderr);
    return line;
}

// A password from the terminal (asked twice, not echoed) or the first line of standard input.
bool readPassword(QString* password, QString* error) {
    if (isatty(STDIN_FILENO)) {
        const std::string first = readHidden("New password: ");
        const std::string second = readHidden("Repeat the password: ");
        if (first != second) {
            *error = QStringLiteral("the two passwords differ");
            return false;
        }
        *password = QString::fromStdString(first);
    } else {
        *password = QString::fromStdString(readLine());
    }
    if (password->isEmpty()) {
        *error = QStringLiteral("the password must not be empty");
        return false;
    }
    return true;
}

bool openDatabase(Database& db, ServerConfig& cfg, const QStringList& args, QString* error) {
    return loadConfig(cfg, args, error) && db.open(cfg, error);
}

int orgCommand(QStringList args) {
    if (args.size() < 2 || args.at(0) != QLatin1String("add") || args.at(1).startsWith(QLatin1String("--"))) {
        printErr(QStringLiteral("usage: quillory-server org add NAME [options]"));
        return 2;
    }
    const QString name = args.at(1);
    args = args.mid(2);
    ServerConfig cfg;
    Database db;
    QString error;
    if (!openDatabase(db, cfg, args, &error)) {
        printErr(QStringLiteral("quillory-server: ") + error);
        return 1;
    }
    Accounts accounts(db, cfg);
    if (!accounts.addOrg(name, &error)) {
        printErr(QStringLiteral("quillory-server: ") + error);
        return 1;
    }
    printOut(QStringLiteral("Added the organisation \"%1\".").arg(name));
    return 0;
}

int userCommand(QStringList args) {
    const QString verb = args.value(0);
    args = args.mid(1);
    CommandOptions opts;
    QString error;
    ServerConfig cfg;
    Database db;
    if (!takeCommandOptions(args, &opts, &error) || !openDatabase(db, cfg, args, &error)) {
        printErr(QStringLiteral("quillory-server: ") + error);
        return error.startsWith(QLatin1String("unexpected")) ? 2 : 1;
    }
    Accounts accounts(db, cfg);
    bool ok = false;
    if (verb == QLatin1String("add")) {
        if (opts.org.isEmpty() || opts.email.isEmpty()) {
            printErr(QStringLiteral("usage: quillory-server user add --org NAME --email E [--name N] [--plan "
                                    "LABEL] [--included]"));
            return 2;
        }
        QString password;
        UserRecord user;
        user.orgName = opts.org;
        user.email = opts.email;
        user.name = opts.name;
        user.planLabel = opts.plan;
        user.included = opts.included;
        ok = readPassword(&password, &error) && accounts.addUser(user, password, &error);
        if (ok)
            printOut(
                QStringLiteral("Added %1 to \"%2\".").arg(Accounts::normalizedEmail(opts.email), opts.org));
    } else if (verb == QLatin1String("passwd") || verb == QLatin1String("disable")) {
        if (opts.email.isEmpty()) {
            printErr(QStringLiteral("usage: quillory-server user %1 --email E").arg(verb));
            return 2;
        }
        if (verb == QLatin1String("passwd")) {
            QString password;
            ok = readPassword(&password, &error) && accounts.setPassword(opts.email, password, &error);
        } else {
            ok = accounts.disableUser(opts.email, &error);
        }
        if (ok)
            printOut(verb == QLatin1String("passwd")
                         ? QStringLiteral("Password changed; existing sessions ended.")
                         : QStringLiteral("Account disabled; its sessions ended."));
    } else if (verb == QLatin1String("list")) {
        const QVector<UserRecord> users = accounts.listUsers(opts.org, &ok);
        if (!ok)
            error = QStringLiteral("cannot read the accounts");
        for (const UserRecord& u : users) {
            printOut(QStringLiteral("%1\t%2\t%3\t%4%5%6")
                         .arg(u.orgName, u.email, u.name, u.planLabel,
                              u.included ? QStringLiteral("\tincluded") : QString(),
                              u.disabled ? QStringLiteral("\tdisabled") : QString()));
        }
    } else {
        printErr(QString::fromLatin1(kUsage));
        return 2;
    }
    if (!ok) {
        printErr(QStringLiteral("quillory-server: ") + error);
        return 1;
    }
    return 0;
}

bool writePrivateFile(const QString& path, const QByteArray& content) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // An existing file keeps its mode through O_TRUNC; make sure it is private too.
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, content.constData(), static_cast<size_t>(content.size())) == content.size();
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

int initCommand(const QStringList& args) {
    ServerConfig cfg;
    Database db;
    QString error;
    if (!openDatabase(db, cfg, args, &error)) {
        printErr(QStringLiteral("quillory-server: ") + error);
        return 1;
    }
    if (cfg.dataDir.isEmpty()) {
        printErr(QStringLiteral("quillory-server: init needs --data-dir"));
        return 2;
    }
    Accounts accounts(db, cfg);
    const int users = accounts.userCount();
    if (users < 0) {
        printErr(QStringLiteral("quillory-server: cannot read the accounts"));
        return 1;
    }
    if (users > 0)
        return 0;

    QString who = QProcessEnvironment::systemEnvironment().value(QStringLiteral("USER")).trimmed();
    if (who.isEmpty())
        who = QStringLiteral("Owner");
    UserRecord user;
    user.orgName = QStringLiteral("My organisation");
    user.email = QStringLiteral("owner@quillory.local");
    user.name = who;
    user.planLabel = QStringLiteral("Self-hosted");
    const QString password = randomToken(12);
    const QString file = QDir(cfg.dataDir).filePath(QStringLiteral("first-login.txt"));
    const QString text =
        QStringLiteral("Quillory first sign-in\n\nE-mail:   %1\nPassword: %2\n\n"
                       "Change the password with:\n  quillory-server user passwd --data-dir %3 --email %1\n")
            .arg(user.email, password, cfg.dataDir);
    if (!writePrivateFile(file, text.toUtf8())) {
        printErr(QStringLiteral("quillory-server: cannot write %1").arg(file));
        return 1;
    }
    if ((!accounts.addOrg(user.orgName, &error) && !error.contains(QLatin1String("exists"))) ||
        !accounts.addUser(user, password, &error)) {
        QFile::remove(file);
        printErr(QStringLiteral("quillory-server: ") + error);
        return 1;
    }
    printOut(QStringLiteral("Created the organisation \"%1\" with the account %2.\n"
                            "Sign in with that e-mail and the password stored in %3 (readable only by you).")
                 .arg(user.orgName, user.email, file));
    return 0;
}

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

int serveCommand(const QStringList& args) {
    ServerConfig cfg;
    QString error;
    if (!loadConfig(cfg, args, &error)) {
        printErr(QStringLiteral("quillory-server: ") + error);
        return 2;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        printErr(QStringLiteral("quillory-server: cannot set up signal handling"));
        return 1;
    }
    // Signals only write a byte; the event loop does the shutdown, so it runs in one place.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Service service(cfg);
    if (!service.start(&error)) {
        logLine(QStringLiteral("cannot start: ") + error);
        return 1;
    }
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&]() {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(g_signalPipe[0], &byte, 1);
        logLine(QStringLiteral("shutting down"));
        service.stop();
        QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}

} // namespace

int runCommand(const QStringList& args) {
    if (!initCredentials()) {
        printErr(QStringLiteral("quillory-server: cannot initialise libsodium"));
        return 1;
    }
    const QString command = args.value(0);
    if (command == QLatin1String("serve"))
        return serveCommand(args.mid(1));
    if (command == QLatin1String("init"))
        return initCommand(args.mid(1));
    if (command == QLatin1String("org"))
        return orgCommand(args.mid(1));
    if (command == QLatin1String("user"))
        return userCommand(args.mid(1));
    if (command == QLatin1String("backup"))
        return backupCommand(args.mid(1));
    if (command == QLatin1String("migrate"))
        return migrateCommand(args.mid(1));
    if (command == QLatin1String("--version")) {
        std::fputs("quillory-server " QUILLORY_VERSION "\n", stdout);
        return 0;
    }
    if (command == QLatin1String("help") || command == QLatin1String("--help") ||
        command == QLatin1String("-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
