// kytesxi: command-line front end of the KYT ESXi service. Writes one command into the
// service's command table, waits for the answer and prints it; the exit status tells a success,
// a refused or failed command, a usage error, a service that does not run (or ended before it took
// the command), a wait that ran out, files this user cannot use and a command the service's end
// interrupted apart (see kExitStatusHelp). Nothing is written (no log, no folder, no row) before
// the arguments are found complete and a running service's folder and database are found usable
// by this user. While it waits, it watches the service that holds the pid file: a command the
// service never took is withdrawn once that service has ended, so no later start carries it out
// behind the operator's back.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTextStream>
#include <QThread>
#include <QVector>

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <unistd.h>

#include "buildversion.h"
#include "commandclient.h"
#include "commanddata.h"
#include "dbconnection.h"
#include "global.h"
#include "hintent.h"
#include "log.h"
#include "recordclasses.h"
#include "servicewatch.h"

namespace {

// Long enough for a set command with both endpoints, each of whose login tests the service
// bounds on its side, plus the command tick that takes the row.
const int kDefaultTimeoutSeconds = 600;
// The woken service answers most commands within milliseconds: the row is looked at often at
// first, then at the client's usual pace for a command that takes long (a set's login tests).
const int kQuickAnswerPollMs = 5;
const int kQuickAnswerPhaseMs = 2000;
// A service makes its database a moment after it writes its pid file; one whose pid file is
// younger than this is taken as starting, and its database is waited for within --timeout. An
// older one that has none runs under another version's folder, or its database was removed.
const int kServiceStartingSeconds = 60;
// How often a starting service's database is looked for, and the pause between two tries of a
// step that met a reader's lock.
const int kMissingDatabaseLookMs = 50;
const int kLockedStepPauseMs = 50;

// Exit statuses; scripts tell the cases apart by them.
enum ExitStatus {
    EXIT_SUCCESS_ANSWER = 0, // the service answered with return code 0
    EXIT_COMMAND_FAILED = 1, // the service refused the command or it failed; its answer is printed
    EXIT_USAGE = 2,          // the arguments are wrong; nothing was sent
    EXIT_NOT_RUNNING = 3,    // no service runs; nothing was sent, or the command was withdrawn unrun
    EXIT_NO_ANSWER = 4,      // no answer within --timeout; a queued command will still run, a taken one may
    EXIT_NO_ACCESS = 5,      // the service's pid file, folders or database cannot be used by this user
    EXIT_INTERRUPTED = 6,    // the service ended while it carried out the command, before it answered
};

const char kExitStatusHelp[] = "Exit status:\n"
                               "  0  the service answered the command with success\n"
                               "  1  the service refused the command or it failed (its answer is printed)\n"
                               "  2  usage error: an unknown command or option, or options that do not fit;\n"
                               "     nothing was sent\n"
                               "  3  the service is not running; nothing was sent, or the service ended before\n"
                               "     it took the command, which was withdrawn and will not run\n"
                               "  4  no answer within --timeout; a command still queued will still run, one the\n"
                               "     service has taken is being carried out and may still take effect (a status\n"
                               "     asked meanwhile waits behind it); or the service was starting and kept its\n"
                               "     database locked, or had not made it yet, for the whole --timeout, and\n"
                               "     nothing was sent\n"
                               "  5  the service's pid file, folders or database cannot be used by this user\n"
                               "     (a database missing under a service that has run for a minute or more:\n"
                               "     another version's folder, a removed file)\n"
                               "  6  interrupted: the service ended while it carried out the command, before it\n"
                               "     answered; it may have taken effect, and it does not run again\n"
                               "\n"
                               "When both passwords come from standard input (--appliance-password-file - and\n"
                               "--vcenter-password-file -), the management host's is the first line and the\n"
                               "vCenter's the second.\n";

// The options of each command besides --timeout: one that belongs to another command is a
// mistake, never ignored (a stop given --vcenter-ip would stop the service instead).
const char* const kSetOptions[] = {"mode",           "appliance-ip", "appliance-user", "appliance-password-file",
                                   "appliance-domain", "vcenter-ip", "vcenter-user",   "vcenter-password-file"};
const char* const kStatusOptions[] = {"json"};
// The options whose value is sent or used as it stands.
const char* const kTextOptions[] = {"appliance-ip", "appliance-user", "appliance-password-file", "appliance-domain",
                                    "vcenter-ip",   "vcenter-user",   "vcenter-password-file"};

enum CommandIndex { COMMAND_SET = 2, COMMAND_STOP = 4, COMMAND_DEREGISTER = 7, COMMAND_STATUS = 8 };

// The two deploy modes the service knows; it takes any other word for the first one.
const char* const kModes[] = {"autodeploy", "autodeployreboot"};

// The answer of a row withdrawn because its service ended before it took it.
const char kWithdrawnText[] = "Command withdrawn: the service ended before it took the command, so it was not carried out";

// What a user who cannot reach the service's files can do about it. Root passes every file mode:
// telling root to run as root would send the operator round in a circle.
QString accessAdvice()
{
    if (::geteuid() == 0)
        return QStringLiteral("check that KYTESXI_ROOT names the folder the service runs under (unset for the "
                              "installed service) and that its disk is not full");
    return QStringLiteral("run kytesxi as root, as the service runs, or set KYTESXI_ROOT to the folder a service of "
                          "your own runs under");
}

void printError(const QString& text)
{
    QTextStream(stderr) << text << '\n';
}

void printOut(const QString& text)
{
    QTextStream(stdout) << text << '\n';
}

// Standard input, read through one stream for the whole run: a stream of its own for each
// password would swallow the second password's line into the first one's buffer.
QTextStream& standardInput()
{
    static QTextStream input(stdin);
    return input;
}

// A password from a file (its first line), from standard input for "-" (its next line), or typed
// at the terminal without echo. Never from the command line, where every user of the machine
// could read it.
bool readPassword(const QString& file, const QString& what, QString& password)
{
    if (file == QLatin1String("-")) {
        password = standardInput().readLine();
        return true;
    }
    if (!file.isEmpty()) {
        QFile source(file);
        if (!source.open(QIODevice::ReadOnly | QIODevice::Text)) {
            printError(QStringLiteral("Cannot read the %1 password file %2: %3; give a file this user can read whose "
                                      "first line is the password, or - to read it from standard input; nothing "
                                      "was sent")
                           .arg(what, file, source.errorString()));
            return false;
        }
        password = QString::fromUtf8(source.readLine()).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
        return true;
    }
    if (::isatty(STDIN_FILENO)) {
        password = CGlobal::getPassword(QStringLiteral("%1 password: ").arg(what));
        return true;
    }
    password.clear();
    return true;
}

bool addCredential(const QString& value, int index, QList<CCommandClient::Parameter>& parameters)
{
    QString cipher;
    if (!CCommandClient::encipher(value, cipher)) {
        const QString keyFile = qEnvironmentVariable("KYTESXI_KEY_FILE");
        if (keyFile.isEmpty())
            printError(QStringLiteral("Credentials could not be enciphered; nothing was sent"));
        else
            printError(QStringLiteral("Credentials could not be enciphered: the key file %1 named by KYTESXI_KEY_FILE "
                                      "cannot be read or holds no key of 32 hexadecimal characters; give the front "
                                      "end the key file the service uses; nothing was sent")
                           .arg(keyFile));
        return false;
    }
    parameters.append(qMakePair(index, cipher));
    return true;
}

// The parameters of a set command; false after a message when they are not usable. An endpoint
// is sent whole (address, user and password) or not at all: the service ignores a user without
// an address and would test a login without a password, and answers either as if it had been
// done. Every check runs before a password is asked for.
bool setParameters(const QCommandLineParser& parser, QList<CCommandClient::Parameter>& parameters)
{
    if (parser.isSet(QStringLiteral("mode"))) {
        const QString mode = parser.value(QStringLiteral("mode")).toLower();
        if (mode != QLatin1String(kModes[0]) && mode != QLatin1String(kModes[1])) {
            printError(QStringLiteral("--mode must be %1 or %2, not \"%3\"")
                           .arg(QLatin1String(kModes[0]), QLatin1String(kModes[1]), parser.value(QStringLiteral("mode"))));
            return false;
        }
        parameters.append(qMakePair(7, mode));
    }
    struct Endpoint {
        const char* prefix;
        const char* what;
        int addressIndex;
        int userIndex;
        int passwordIndex;
    };
    const Endpoint endpoints[] = {{"appliance", "Management host", 1, 2, 3}, {"vcenter", "vCenter", 4, 5, 6}};
    for (const Endpoint& endpoint : endpoints) {
        const QString prefix = QLatin1String(endpoint.prefix);
        const QString ip = prefix + QStringLiteral("-ip");
        const QString user = prefix + QStringLiteral("-user");
        const QString passwordFile = prefix + QStringLiteral("-password-file");
        if (parser.isSet(ip) && !parser.isSet(user)) {
            printError(QStringLiteral("--%1 needs --%2 and a password").arg(ip, user));
            return false;
        }
        if (!parser.isSet(ip) && (parser.isSet(user) || parser.isSet(passwordFile))) {
            printError(QStringLiteral("--%1 needs --%2").arg(parser.isSet(user) ? user : passwordFile, ip));
            return false;
        }
    }
    if (parser.isSet(QStringLiteral("appliance-domain")) && !parser.isSet(QStringLiteral("appliance-ip"))) {
        printError(QStringLiteral("--appliance-domain needs --appliance-ip"));
        return false;
    }
    for (const Endpoint& endpoint : endpoints) {
        const QString prefix = QLatin1String(endpoint.prefix);
        const QString ip = prefix + QStringLiteral("-ip");
        const QString user = prefix + QStringLiteral("-user");
        if (!parser.isSet(ip))
            continue;
        const QString passwordFile = prefix + QStringLiteral("-password-file");
        QString password;
        if (!readPassword(parser.value(passwordFile), QLatin1String(endpoint.what), password))
            return false;
        // A password of blanks alone is refused as a blank user is: sent, it would only fail a
        // login test and leave a command row behind.
        if (password.trimmed().isEmpty()) {
            if (parser.value(passwordFile) == QLatin1String("-"))
                printError(QStringLiteral("--%1 needs a password: standard input gave an empty or blank line or none "
                                          "for it (with both passwords on standard input, the management host's is "
                                          "the first line, the vCenter's the second); nothing was sent")
                               .arg(user));
            else if (!password.isEmpty() && !parser.value(passwordFile).isEmpty())
                printError(QStringLiteral("--%1 needs a password: the first line of --%2 %3 holds only blanks; "
                                          "nothing was sent")
                               .arg(user, passwordFile, parser.value(passwordFile)));
            else
                printError(QStringLiteral("--%1 needs a password: --%2 (a file, or - for standard input), or typed "
                                          "at a terminal; nothing was sent")
                               .arg(user, passwordFile));
            return false;
        }
        parameters.append(qMakePair(endpoint.addressIndex, parser.value(ip)));
        if (!addCredential(parser.value(user), endpoint.userIndex, parameters)
            || !addCredential(password, endpoint.passwordIndex, parameters))
            return false;
    }
    if (parser.isSet(QStringLiteral("appliance-domain")))
        parameters.append(qMakePair(8, parser.value(QStringLiteral("appliance-domain"))));
    if (parameters.isEmpty()) {
        printError(QStringLiteral("set needs at least one of --mode, --appliance-ip, --vcenter-ip"));
        return false;
    }
    return true;
}

// The service's database as the service names it, from the same root and version folder.
QString databaseFilePath()
{
    QString versionFolder = CGlobal::g_dyvkytESXIVersion;
    versionFolder.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QDir(CGlobal::rootPath(QStringLiteral("/var/tmp"))).absoluteFilePath(
        QStringLiteral("kytesxi/%1/kytesxi.pdb").arg(versionFolder));
}

// Why this process cannot use the file in the given way, or empty when it can; missing tells
// a file that is not there. Looked at before the object store opens the database, because the
// store answers a failed open with a page of SQLite and table errors on standard output.
QString accessProblem(const QString& path, int mode, bool* missing = nullptr)
{
    if (missing)
        *missing = false;
    if (::access(QFile::encodeName(path).constData(), mode) == 0)
        return QString();
    const int cause = errno;
    if (missing)
        *missing = cause == ENOENT;
    if (cause == ENOENT)
        return QStringLiteral("it does not exist");
    QString text = QString::fromLocal8Bit(std::strerror(cause));
    if (cause == EACCES || cause == EPERM)
        text += QStringLiteral("; ") + accessAdvice();
    return text;
}

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// How the service's database met a look: usable, held locked by the service (as while it sets
// the database up at its start), or refused to this process.
enum DatabaseLook { DATABASE_USABLE, DATABASE_LOCKED, DATABASE_REFUSED };

// Looks at the service's database as the command's write will use it: its schema read and its
// write lock taken (and given back at once). A lock the service holds is waited for up to waitMs;
// a refusal fills problem, in SQLite's own words where it is SQLite that refuses (a damaged file,
// journal files of another user).
DatabaseLook lookAtDatabase(const QString& path, int waitMs, QString& problem)
{
    problem = accessProblem(path, R_OK | W_OK);
    if (!problem.isEmpty())
        return DATABASE_REFUSED;
    sqlite3* raw = nullptr;
    int result = sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    const std::unique_ptr<sqlite3, SqliteCloser> db(raw);
    if (result == SQLITE_OK) {
        sqlite3_busy_timeout(db.get(), qMax(0, waitMs));
        result = sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    if (result == SQLITE_OK) {
        result = sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (result == SQLITE_OK)
            result = sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (result == SQLITE_OK)
        return DATABASE_USABLE;
    problem = db ? QString::fromUtf8(sqlite3_errmsg(db.get())) : QString::fromLatin1(sqlite3_errstr(result));
    const int primary = result & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? DATABASE_LOCKED : DATABASE_REFUSED;
}

int remainingMs(const QDeadlineTimer& deadline)
{
    return int(qBound<qint64>(0, deadline.remainingTime(), INT_MAX));
}

// Whether the service holding the pid file is starting: its pid file was written less than
// kServiceStartingSeconds ago. A time ahead of the clock (a clock set back) counts as written now.
bool serviceIsStarting(const QString& pidFile)
{
    const QDateTime written = QFileInfo(pidFile).lastModified();
    if (!written.isValid())
        return false;
    return written.secsTo(QDateTime::currentDateTime()) < kServiceStartingSeconds;
}

// Points standard output at /dev/null while it lives: the shared database set-up prints the
// service's console lines for its failures there, and the front end reports a failed set-up in
// one line of its own.
class CQuietStdout
{
public:
    CQuietStdout()
    {
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (m_saved < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
            if (m_saved >= 0)
                ::close(m_saved);
            m_saved = -1;
        }
        if (null >= 0)
            ::close(null);
    }
    ~CQuietStdout()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
    }

private:
    Q_DISABLE_COPY(CQuietStdout)
    int m_saved = -1;
};

// A line on the terminal that counts the seconds of the wait; nothing when standard error is
// not a terminal, so scripts see the answer alone.
class CWaitLine
{
public:
    explicit CWaitLine(qlonglong rowId)
        : m_rowId(rowId),
          m_shown(::isatty(STDERR_FILENO) == 1)
    {
    }
    ~CWaitLine() { clear(); }

    void update(qint64 waitedMs)
    {
        const qint64 seconds = waitedMs / 1000;
        if (!m_shown || seconds == m_seconds)
            return;
        m_seconds = seconds;
        std::fprintf(stderr, "\rWaiting for the service to answer command row %lld ... %lld s", m_rowId,
                     static_cast<long long>(seconds));
        std::fflush(stderr);
        m_drawn = true;
    }
    void clear()
    {
        if (!m_drawn)
            return;
        // Back to the line's start and erase it, so the answer stands alone.
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_drawn = false;
    }

private:
    Q_DISABLE_COPY(CWaitLine)
    qlonglong m_rowId;
    bool m_shown;
    bool m_drawn = false;
    qint64 m_seconds = -1;
};

QString jsonText(const QJsonValue& value)
{
    if (value.isBool())
        return value.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
    if (value.isDouble())
        return QString::number(value.toDouble());
    return value.toString();
}

// The report's lists arrive as arrays; a single entry may arrive as an object.
QJsonArray asArray(const QJsonValue& value)
{
    if (value.isArray())
        return value.toArray();
    if (value.isObject())
        return QJsonArray{value};
    return QJsonArray();
}

// Rows padded to the widest cell of each column, so the fleet reads at a glance.
void printTable(const QStringList& header, const QList<QStringList>& rows)
{
    QVector<int> widths(header.size(), 0);
    for (int c = 0; c < header.size(); ++c)
        widths[c] = header.at(c).size();
    for (const QStringList& row : rows) {
        for (int c = 0; c < header.size() && c < row.size(); ++c)
            widths[c] = qMax(widths[c], row.at(c).size());
    }
    auto line = [&widths](const QStringList& cells) {
        QString text;
        for (int c = 0; c < widths.size(); ++c) {
            const QString cell = cells.value(c);
            text += c + 1 < widths.size() ? cell.leftJustified(widths[c] + 2) : cell;
        }
        printOut(text.trimmed().isEmpty() ? QString() : text);
    };
    line(header);
    QStringList rule;
    for (int width : widths)
        rule.append(QString(width, QLatin1Char('-')));
    line(rule);
    for (const QStringList& row : rows)
        line(row);
}

// The report says "Unknown" for an endpoint that was never set, as for one whose status is not
// known yet; a service that lacks one is told what to do next, in one line of the front end's own.
QString unconfiguredLine(const QJsonObject& summary)
{
    const QString unknown = QStringLiteral("Unknown");
    const bool noAppliance = summary.value(QStringLiteral("Management Host")).toString() == unknown;
    const bool noVcenter = summary.value(QStringLiteral("vCenter Server")).toString() == unknown;
    const QString applianceCommand = QStringLiteral("kytesxi set --appliance-ip ADDRESS --appliance-user USER");
    const QString vcenterCommand = QStringLiteral("kytesxi set --vcenter-ip ADDRESS --vcenter-user USER");
    if (noAppliance && noVcenter)
        return QStringLiteral("Not configured yet: nothing is polled or updated until the management host and the "
                              "vCenter server are set (%1, then %2; kytesxi --help)")
            .arg(applianceCommand, vcenterCommand);
    if (noAppliance)
        return QStringLiteral("Not configured yet: no management host is set, so no update is taken (%1; kytesxi "
                              "--help)")
            .arg(applianceCommand);
    if (noVcenter)
        return QStringLiteral("Not configured yet: no vCenter server is set, so no host is found or rebooted (%1; "
                              "kytesxi --help)")
            .arg(vcenterCommand);
    return QString();
}

// The status report for a person: the summary as "name: value" lines, one table row per node,
// then the nodes that need the operator's attention (their action asks for something, or a
// component failed) with their hint and deploy results.
void printStatusReport(const QJsonObject& report)
{
    const QJsonObject summary = report.value(QStringLiteral("statussummary")).toObject();
    static const char* const summaryKeys[] = {"Management Host",  "Management Host URL", "Management Host Status",
                                              "vCenter Server",   "vCenter Server Status", "Mode of Operation",
                                              "Polling Interval In Minutes", "Node Summary"};
    for (const char* key : summaryKeys) {
        const QString name = QLatin1String(key);
        if (summary.contains(name))
            printOut(QStringLiteral("%1: %2").arg(name, jsonText(summary.value(name))));
    }
    const QString unconfigured = unconfiguredLine(summary);
    if (!unconfigured.isEmpty())
        printOut(unconfigured);
    const QJsonArray entries = asArray(report.value(QStringLiteral("nodereportlist")));
    if (entries.isEmpty())
        return;
    printOut(QString());
    QList<QStringList> rows;
    for (const QJsonValue& value : entries) {
        const QJsonObject status = value.toObject().value(QStringLiteral("STATUSREPORT")).toObject();
        const QJsonObject deploy = value.toObject().value(QStringLiteral("DEPLOYREPORT")).toObject();
        QString host = status.value(QStringLiteral("Host Header")).toString();
        host = host.mid(host.indexOf(QLatin1String(" : ")) >= 0 ? host.indexOf(QLatin1String(" : ")) + 3 : 0);
        QString schedule = status.value(QStringLiteral("Schedule Delayed Time in UTC")).toString();
        if (schedule.isEmpty())
            schedule = status.value(QStringLiteral("Scheduled Time in UTC")).toString();
        schedule = schedule.section(QLatin1Char('('), 0, 0);
        rows.append({host, status.value(QStringLiteral("Deploy Status")).toString(),
                     status.value(QStringLiteral("Baseline Version")).toString(),
                     jsonText(status.value(QStringLiteral("Force Deploy"))), schedule,
                     deploy.isEmpty() ? QString() : deploy.value(QStringLiteral("NodeStatus")).toString()});
    }
    printTable({QStringLiteral("HOST"), QStringLiteral("STATE"), QStringLiteral("BASELINE"), QStringLiteral("FORCE"),
                QStringLiteral("SCHEDULE (UTC)"), QStringLiteral("RESULT")},
               rows);
    for (const QJsonValue& value : entries) {
        const QJsonObject status = value.toObject().value(QStringLiteral("STATUSREPORT")).toObject();
        const QJsonObject deploy = value.toObject().value(QStringLiteral("DEPLOYREPORT")).toObject();
        const QString action = status.value(QStringLiteral("User Action Needed")).toString();
        const QString scheduled = status.value(QStringLiteral("Scheduled Status")).toString();
        QStringList failed;
        for (const QJsonValue& component : asArray(deploy.value(QStringLiteral("ComponentInventory")))) {
            const QJsonObject item = component.toObject();
            const QString result = item.value(QStringLiteral("DeploymentResult")).toString();
            if (!result.startsWith(QLatin1String("Success"), Qt::CaseInsensitive) && !result.isEmpty())
                failed.append(QStringLiteral("%1 (%2)").arg(item.value(QStringLiteral("ComponentName")).toString(), result));
        }
        // "None. …" is the report's word for a host that asks nothing of the operator.
        const bool asksSomething =
            !action.isEmpty() && !action.startsWith(QLatin1String("None"), Qt::CaseInsensitive);
        if (!asksSomething && failed.isEmpty())
            continue;
        printOut(QString());
        printOut(status.value(QStringLiteral("Host Header")).toString());
        if (!scheduled.isEmpty())
            printOut(QStringLiteral("  Schedule: %1").arg(scheduled));
        if (!deploy.isEmpty())
            printOut(QStringLiteral("  Components: %1, reboot required: %2")
                         .arg(jsonText(deploy.value(QStringLiteral("ComponentCount"))),
                              deploy.value(QStringLiteral("RebootRequiredAfterDeploy")).toString()));
        for (const QString& item : qAsConst(failed))
            printOut(QStringLiteral("  Failed: %1").arg(item));
        if (!action.isEmpty())
            printOut(QStringLiteral("  Action: %1").arg(action));
    }
}

// Prints the answer; true when its return code is 0. With asJson the report is the service's
// own document, for scripts.
bool printAnswer(const QString& responseText, bool asJson)
{
    if (responseText.isEmpty()) {
        printError(QStringLiteral("The service does not support this command; use the kytesxi installed with the "
                                  "service"));
        return false;
    }
    const QJsonObject answer = QJsonDocument::fromJson(responseText.toUtf8()).object();
    if (answer.isEmpty() || !answer.value(QStringLiteral("returncode")).isDouble()) {
        printError(QStringLiteral("The service's answer could not be read: %1; use the kytesxi installed with the "
                                  "service")
                       .arg(responseText));
        return false;
    }
    const int code = answer.value(QStringLiteral("returncode")).toInt();
    if (answer.contains(QStringLiteral("response")))
        printOut(answer.value(QStringLiteral("response")).toString());
    if (answer.contains(QStringLiteral("nodereport"))) {
        const QJsonObject report = answer.value(QStringLiteral("nodereport")).toObject();
        if (asJson)
            printOut(QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Indented)).trimmed());
        else
            printStatusReport(report);
    }
    if (code != 0)
        printError(QStringLiteral("Return code %1; the service's log %2 says more")
                       .arg(code)
                       .arg(QDir(CGlobal::rootPath(QStringLiteral("/var/tmp/kytesxi")))
                                .absoluteFilePath(QStringLiteral("kytesxi_service.log"))));
    return code == 0;
}

// The first option given that does not belong to the command, or empty.
QString foreignOption(const QCommandLineParser& parser, int commandIndex)
{
    for (const char* name : kSetOptions) {
        if (commandIndex != COMMAND_SET && parser.isSet(QLatin1String(name)))
            return QLatin1String(name);
    }
    for (const char* name : kStatusOptions) {
        if (commandIndex != COMMAND_STATUS && parser.isSet(QLatin1String(name)))
            return QLatin1String(name);
    }
    return QString();
}

// The first option given more than once, or empty. The parser would keep the last of them, so a
// second --mode or --vcenter-ip would silently replace the first one the operator typed.
QString repeatedOption(const QCommandLineParser& parser)
{
    QSet<QString> seen;
    for (const QString& name : parser.optionNames()) {
        if (seen.contains(name))
            return name;
        seen.insert(name);
    }
    return QString();
}

// The first option whose value is taken as it stands and was given an empty (or blank) one, or
// empty: an empty address or user would reach the service as one, and a blank file name names no
// file. (--mode and --timeout are checked against the values they take.)
QString emptyValueOption(const QCommandLineParser& parser)
{
    for (const char* name : kTextOptions) {
        const QStringList values = parser.values(QLatin1String(name));
        for (const QString& value : values) {
            if (value.trimmed().isEmpty())
                return QLatin1String(name);
        }
    }
    return QString();
}

// The answer written into a row that the front end withdraws, in the service's answer form.
QString withdrawalAnswer()
{
    QJsonObject answer;
    answer.insert(QStringLiteral("returncode"), 1);
    answer.insert(QStringLiteral("response"), QLatin1String(kWithdrawnText));
    return QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

QString serviceName(const CServiceWatch& watch)
{
    if (watch.pid() > 0)
        return QStringLiteral("The KYT ESXi service (process %1)").arg(watch.pid());
    return QStringLiteral("The KYT ESXi service");
}

// How a look at the row after the service's end came out.
enum Settled { SETTLED_ANSWERED, SETTLED_WITHDRAWN, SETTLED_IN_PROGRESS, SETTLED_TAKEN_AGAIN, SETTLED_FAILED };

// The row once its service has ended: an answer stands; a row still pending is withdrawn in one
// update that applies only while it is pending; a row in progress was taken by the service that
// ended or by one started since. A pending row that the withdrawal no longer finds pending was
// taken by a service started meanwhile.
Settled settleAfterServiceEnded(qlonglong rowId, QString& responseText)
{
    QString status;
    if (!CCommandClient::readRow(rowId, status, responseText))
        return SETTLED_FAILED;
    if (status == QLatin1String(CCommandData::STATUS_COMPLETED))
        return SETTLED_ANSWERED;
    if (status != QLatin1String(CCommandData::STATUS_PENDING))
        return SETTLED_IN_PROGRESS;
    bool withdrawn = false;
    if (!CCommandClient::withdrawPending(rowId, withdrawalAnswer(), withdrawn))
        return SETTLED_FAILED;
    if (withdrawn) {
        KYT_LOG_INFO(QStringLiteral("Command row %1 withdrawn: the service ended before it took it").arg(rowId));
        return SETTLED_WITHDRAWN;
    }
    if (!CCommandClient::readRow(rowId, status, responseText))
        return SETTLED_FAILED;
    return status == QLatin1String(CCommandData::STATUS_COMPLETED) ? SETTLED_ANSWERED : SETTLED_TAKEN_AGAIN;
}

QString serviceLogPath()
{
    return QDir(CGlobal::rootPath(QStringLiteral("/var/tmp/kytesxi"))).absoluteFilePath(QStringLiteral("kytesxi_service.log"));
}

// Whether the answer is the one a start writes into a row that an earlier run left in progress.
bool isInterruptedAnswer(const QString& responseText)
{
    const QJsonObject answer = QJsonDocument::fromJson(responseText.toUtf8()).object();
    return answer.value(QStringLiteral("response")).toString() == QLatin1String(CCommandData::INTERRUPTED_TEXT);
}

// Prints the answer and gives the exit status: a row that a start marked interrupted is told as
// the interruption it is, not as a failed command.
int reportAnswer(qlonglong rowId, const QString& responseText, bool asJson)
{
    if (!isInterruptedAnswer(responseText))
        return printAnswer(responseText, asJson) ? EXIT_SUCCESS_ANSWER : EXIT_COMMAND_FAILED;
    KYT_LOG_WARN(QStringLiteral("Command row %1 was marked interrupted by a start of the service").arg(rowId));
    printError(QStringLiteral("The KYT ESXi service ended while it carried out command row %1, before it answered, and "
                              "its next start marked the row interrupted: the command may have taken effect in part "
                              "or in whole, and it does not run again; kytesxi status shows the state and the "
                              "service's log %2 how far the command got")
                   .arg(rowId)
                   .arg(serviceLogPath()));
    return EXIT_INTERRUPTED;
}

// The exit status and words of a wait that ran out, by what the row shows now: only a row still
// pending is sure to run; one in progress is being carried out and may or may not take effect.
int reportNoAnswer(qlonglong rowId, int timeoutSeconds, bool asJson)
{
    QString status;
    QString responseText;
    if (!CCommandClient::readRow(rowId, status, responseText)) {
        printError(QStringLiteral("No answer from the KYT ESXi service within %1 s, and command row %2 could not be "
                                  "looked at again (the front end's log %3 says why); kytesxi status shows whether "
                                  "the command took effect")
                       .arg(timeoutSeconds)
                       .arg(rowId)
                       .arg(CGlobal::g_gLogFilepath));
        return EXIT_NO_ANSWER;
    }
    // The answer came after the last look.
    if (status == QLatin1String(CCommandData::STATUS_COMPLETED))
        return reportAnswer(rowId, responseText, asJson);
    if (status == QLatin1String(CCommandData::STATUS_PENDING)) {
        // The row is not withdrawn: the service still runs and takes it on a later tick.
        printError(QStringLiteral("No answer from the KYT ESXi service within %1 s; the command stays queued as "
                                  "row %2 and will still run; the service carries out one command at a time, in "
                                  "order, so a kytesxi status asked meanwhile is answered only after it; the "
                                  "service's log %3 shows when it has run and what holds it up")
                       .arg(timeoutSeconds)
                       .arg(rowId)
                       .arg(serviceLogPath()));
        return EXIT_NO_ANSWER;
    }
    printError(QStringLiteral("No answer from the KYT ESXi service within %1 s; it has taken command row %2 and is "
                              "carrying it out, so the command may still take effect; the service carries out one "
                              "command at a time, so a kytesxi status asked meanwhile is answered only once this one "
                              "is done; the service's log %3 shows how far the command got")
                   .arg(timeoutSeconds)
                   .arg(rowId)
                   .arg(serviceLogPath()));
    return EXIT_NO_ANSWER;
}

// Waits for the answer to the row until the deadline of --timeout (which a wait for the database
// may have used in part), watching the service, and reports how it ended; the exit status. When
// the watched service ends, a service started since that holds the pid file is the one to answer
// a row it took, or to mark one the ended service left in progress as interrupted: the wait goes
// on with it.
int awaitAndReport(qlonglong rowId, int timeoutSeconds, const QDeadlineTimer& deadline, CServiceWatch& watch,
                   bool asJson)
{
    QElapsedTimer waitedTimer;
    waitedTimer.start();
    QString responseText;
    CCommandClient::WaitResult waited = CCommandClient::WAIT_TIMED_OUT;
    {
        CWaitLine line(rowId);
        const CCommandClient::WaitProgress progress = [&line, &waitedTimer](qint64) {
            line.update(waitedTimer.elapsed());
        };
        const CCommandClient::ServiceGone gone = [&watch] { return watch.isGone(); };
        for (;;) {
            // Looked at often at first, while the woken service answers most commands.
            const int remainingMs = int(qMax<qint64>(0, deadline.remainingTime()));
            const int quickMs = int(qMax<qint64>(0, qMin<qint64>(remainingMs, kQuickAnswerPhaseMs - waitedTimer.elapsed())));
            waited = quickMs > 0 ? CCommandClient::awaitAnswer(rowId, quickMs, responseText, progress, kQuickAnswerPollMs, gone)
                                 : CCommandClient::WAIT_TIMED_OUT;
            if (waited == CCommandClient::WAIT_TIMED_OUT && !deadline.hasExpired())
                waited = CCommandClient::awaitAnswer(rowId, int(qMax<qint64>(0, deadline.remainingTime())), responseText,
                                                     progress, CCommandClient::kDefaultAnswerPollMs, gone);
            if (waited != CCommandClient::WAIT_SERVICE_GONE)
                break;
            line.clear();
            KYT_LOG_INFO(QStringLiteral("The service%1 ended while command row %2 waited for its answer; the row is "
                                        "looked at once more")
                             .arg(watch.pid() > 0 ? QStringLiteral(" (process %1)").arg(watch.pid()) : QString())
                             .arg(rowId));
            const QString name = serviceName(watch);
            const Settled settled = settleAfterServiceEnded(rowId, responseText);
            switch (settled) {
            case SETTLED_ANSWERED: return reportAnswer(rowId, responseText, asJson);
            case SETTLED_WITHDRAWN:
                printError(QStringLiteral("%1 ended before it took command row %2; the command was withdrawn and "
                                          "will not run; start the service (systemctl start kytesxi, or "
                                          "scripts/run.sh --real) and give the command again")
                               .arg(name)
                               .arg(rowId));
                return EXIT_NOT_RUNNING;
            case SETTLED_FAILED:
                printError(QStringLiteral("%1 ended while command row %2 waited, and the row could not be looked at or "
                                          "withdrawn afterwards; the front end's log %3 says why; a later start of "
                                          "the service may still carry the command out")
                               .arg(name)
                               .arg(rowId)
                               .arg(CGlobal::g_gLogFilepath));
                return EXIT_NO_ACCESS;
            case SETTLED_IN_PROGRESS:
            case SETTLED_TAKEN_AGAIN: break;
            }
            // A service started meanwhile holds the pid file: it took the row, or its start marks
            // the row that the ended one left in progress as interrupted; either way it is the
            // one that answers now.
            QString why;
            if (!watch.attach(CGlobal::pidFilePath(), why)) {
                if (settled == SETTLED_TAKEN_AGAIN) {
                    printError(QStringLiteral("Command row %1 was taken by a service that has ended too, before it "
                                              "answered (%2); the command may have taken effect; kytesxi status shows "
                                              "the state once the service runs")
                                   .arg(rowId)
                                   .arg(why));
                    return EXIT_INTERRUPTED;
                }
                KYT_LOG_WARN(QStringLiteral("Command row %1 was cut off: the service ended while it carried it out")
                                 .arg(rowId));
                printError(QStringLiteral("%1 ended while it carried out command row %2, before it answered: the "
                                          "command may have taken effect in part or in whole, and it does not run "
                                          "again (the next start marks the row interrupted); once the service runs "
                                          "again, kytesxi status shows the state and the service's log %3 how far "
                                          "the command got")
                               .arg(name)
                               .arg(rowId)
                               .arg(serviceLogPath()));
                return EXIT_INTERRUPTED;
            }
            KYT_LOG_INFO(QStringLiteral("Command row %1 %2; the service started meanwhile (process %3) holds the pid "
                                        "file and is the one to answer it")
                             .arg(rowId)
                             .arg(settled == SETTLED_TAKEN_AGAIN ? QStringLiteral("was taken again")
                                                                 : QStringLiteral("is in progress"))
                             .arg(watch.pid()));
        }
    }
    if (waited == CCommandClient::WAIT_TIMED_OUT)
        return reportNoAnswer(rowId, timeoutSeconds, asJson);
    if (waited == CCommandClient::WAIT_ROW_UNREADABLE) {
        printError(QStringLiteral("Command row %1 could not be read back from the service's database; the front end's "
                                  "log %2 says why; kytesxi status shows whether the command took effect")
                       .arg(rowId)
                       .arg(CGlobal::g_gLogFilepath));
        return EXIT_NO_ACCESS;
    }
    return reportAnswer(rowId, responseText, asJson);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kytesxi"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Front end of the KYT ESXi service"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("status, stop, deregister or set"));
    parser.addOptions({
        {QStringLiteral("version"), QStringLiteral("Displays version information.")},
        {QStringLiteral("mode"), QStringLiteral("set: deploy mode, autodeploy or autodeployreboot."), QStringLiteral("mode")},
        {QStringLiteral("appliance-ip"), QStringLiteral("set: management host address."), QStringLiteral("address")},
        {QStringLiteral("appliance-user"), QStringLiteral("set: management host user name."), QStringLiteral("user")},
        {QStringLiteral("appliance-password-file"),
         QStringLiteral("set: file whose first line is the management host password (- for standard input)."),
         QStringLiteral("file")},
        {QStringLiteral("appliance-domain"), QStringLiteral("set: management host login domain."), QStringLiteral("domain")},
        {QStringLiteral("vcenter-ip"), QStringLiteral("set: vCenter address."), QStringLiteral("address")},
        {QStringLiteral("vcenter-user"), QStringLiteral("set: vCenter user name."), QStringLiteral("user")},
        {QStringLiteral("vcenter-password-file"),
         QStringLiteral("set: file whose first line is the vCenter password (- for standard input)."),
         QStringLiteral("file")},
        {QStringLiteral("json"), QStringLiteral("status: print the report as the service's JSON document.")},
        {QStringLiteral("timeout"), QStringLiteral("Seconds to wait for the answer (default 600)."),
         QStringLiteral("seconds")},
    });
    const QString usage = QStringLiteral("Usage: kytesxi status|stop|deregister|set [options]; kytesxi --help");
    if (!parser.parse(QCoreApplication::arguments())) {
        printError(QStringLiteral("%1\n%2").arg(parser.errorText(), usage));
        return EXIT_USAGE;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        printOut(parser.helpText() + QLatin1Char('\n') + QLatin1String(kExitStatusHelp));
        return EXIT_SUCCESS_ANSWER;
    }
    const QString repeated = repeatedOption(parser);
    if (!repeated.isEmpty()) {
        printError(QStringLiteral("--%1 is given more than once: give each option once; nothing was sent").arg(repeated));
        return EXIT_USAGE;
    }
    const QString empty = emptyValueOption(parser);
    if (!empty.isEmpty()) {
        printError(QStringLiteral("--%1 needs a value, not an empty one; nothing was sent").arg(empty));
        return EXIT_USAGE;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        // The version alone: a command or option beside it would be dropped unseen.
        const QStringList others = parser.optionNames();
        if (!parser.positionalArguments().isEmpty() || others.size() > 1) {
            const QString extra = parser.positionalArguments().isEmpty()
                ? QStringLiteral("--") + (others.at(0) == QLatin1String("version") ? others.at(1) : others.at(0))
                : parser.positionalArguments().at(0);
            printError(QStringLiteral("--version takes no command or other option, but \"%1\" is given with it\n%2")
                           .arg(extra, usage));
            return EXIT_USAGE;
        }
        printOut(QStringLiteral("kytesxi %1").arg(CBuildVersion::text()));
        return EXIT_SUCCESS_ANSWER;
    }
    const QStringList positional = parser.positionalArguments();
    const QString command = positional.value(0);
    int commandIndex = 0;
    if (command == QLatin1String("status"))
        commandIndex = COMMAND_STATUS;
    else if (command == QLatin1String("stop"))
        commandIndex = COMMAND_STOP;
    else if (command == QLatin1String("deregister"))
        commandIndex = COMMAND_DEREGISTER;
    else if (command == QLatin1String("set"))
        commandIndex = COMMAND_SET;
    if (command.isEmpty()) {
        printError(QStringLiteral("No command given: name one of status, stop, deregister or set\n%1").arg(usage));
        return EXIT_USAGE;
    }
    if (commandIndex == 0) {
        printError(QStringLiteral("Unknown command \"%1\": the commands are status, stop, deregister and set\n%2")
                       .arg(command, usage));
        return EXIT_USAGE;
    }
    if (positional.size() != 1) {
        printError(QStringLiteral("%1 takes no further words, but \"%2\" follows it: give one command at a time, "
                                  "options with their -- names\n%3")
                       .arg(command, positional.at(1), usage));
        return EXIT_USAGE;
    }
    const QString foreign = foreignOption(parser, commandIndex);
    if (!foreign.isEmpty()) {
        printError(QStringLiteral("--%1 does not belong to %2; nothing was sent (it is an option of %3; kytesxi --help "
                                  "lists each command's options)")
                       .arg(foreign, command,
                            QLatin1String(foreign == QLatin1String("json") ? "status" : "set")));
        return EXIT_USAGE;
    }
    int timeoutSeconds = kDefaultTimeoutSeconds;
    if (parser.isSet(QStringLiteral("timeout"))) {
        bool ok = false;
        timeoutSeconds = parser.value(QStringLiteral("timeout")).toInt(&ok);
        if (!ok || timeoutSeconds <= 0) {
            printError(QStringLiteral("--timeout needs a positive number of seconds, not \"%1\"")
                           .arg(parser.value(QStringLiteral("timeout"))));
            return EXIT_USAGE;
        }
    }

    registerRecordTypes();

    QList<CCommandClient::Parameter> parameters;
    if (commandIndex == COMMAND_SET && !setParameters(parser, parameters))
        return EXIT_USAGE;
    // --timeout bounds the whole wait from here on: for a database the starting service holds
    // locked, then for the answer.
    const QDeadlineTimer deadline(qint64(timeoutSeconds) * 1000);
    // The running service holds the pid file's lock; a file this user may not open would read
    // as "not running".
    const QString pidFile = CGlobal::pidFilePath();
    bool noPidFile = false;
    const QString pidProblem = accessProblem(pidFile, R_OK, &noPidFile);
    if (!pidProblem.isEmpty() && !noPidFile) {
        printError(QStringLiteral("Cannot tell whether the KYT ESXi service runs: its pid file %1 cannot be read: %2")
                       .arg(pidFile, pidProblem));
        return EXIT_NO_ACCESS;
    }
    // A row written while no service runs would only be answered at its next start.
    if (!CGlobal::checkForRunningDYVKYTESXiInstance(CGlobal::INSTANCE_SERVICE, CGlobal::MODE_SERVICE)) {
        printError(QStringLiteral("The KYT ESXi service is not running: no service holds its pid file %1; start it "
                                  "(systemctl start kytesxi, or scripts/run.sh --real), or give kytesxi the "
                                  "KYTESXI_ROOT the service runs under")
                       .arg(pidFile));
        return EXIT_NOT_RUNNING;
    }
    // The service that answers the row is the one holding the pid file now: it is watched from
    // before the row is written, so that its end is told from a later start's.
    CServiceWatch watch;
    QString notWatched;
    if (!watch.attach(pidFile, notWatched)) {
        printError(QStringLiteral("The KYT ESXi service is not running: %1; nothing was sent; start it (systemctl "
                                  "start kytesxi, or scripts/run.sh --real)")
                       .arg(notWatched));
        return EXIT_NOT_RUNNING;
    }
    const QString database = databaseFilePath();
    // A service that sets its database up (at its start) holds it locked for a while; that is
    // waited out within --timeout, never told as a database this user cannot use.
    // A service past its start sets nothing up any more and holds its database only for a moment
    // at a time: a lock that outlasts --timeout then is another process's.
    const auto lockedAnswer = [&](const QString& cause) {
        if (serviceIsStarting(pidFile))
            printError(QStringLiteral("%1 is starting: its database %2 stayed locked (%3) for the whole --timeout of %4 "
                                      "s; nothing was sent; give the command again once the service answers, or with "
                                      "a longer --timeout")
                           .arg(serviceName(watch), database, cause)
                           .arg(timeoutSeconds));
        else
            printError(QStringLiteral("%1 runs, but its database %2 stayed locked (%3) for the whole --timeout of %4 s: "
                                      "another process holds a lock on it (an sqlite3 shell or a backup, say); nothing "
                                      "was sent; give the command again once that process has let it go, or with a "
                                      "longer --timeout")
                           .arg(serviceName(watch), database, cause)
                           .arg(timeoutSeconds));
        return EXIT_NO_ANSWER;
    };
    // A running service's own writes hold the lock for a moment at a time, and a starting one
    // makes its database a moment after its pid file: that is waited out without a word, so a
    // status asked meanwhile prints its report alone. Only a wait that outlasts it is told.
    constexpr int kQuietWaitMs = 1000;
    bool noDatabase = false;
    QString problem = accessProblem(database, R_OK | W_OK, &noDatabase);
    if (noDatabase && serviceIsStarting(pidFile)) {
        const QDeadlineTimer quiet(kQuietWaitMs);
        bool told = false;
        while (noDatabase && serviceIsStarting(pidFile) && !watch.isGone() && !deadline.hasExpired()) {
            if (!told && quiet.hasExpired()) {
                printError(QStringLiteral("The service's database %1 does not exist yet, as while the service starts; "
                                          "waiting for it (at most %2 s, --timeout)")
                               .arg(database)
                               .arg(timeoutSeconds));
                told = true;
            }
            QThread::msleep(static_cast<unsigned long>(qMin(kMissingDatabaseLookMs, remainingMs(deadline))));
            problem = accessProblem(database, R_OK | W_OK, &noDatabase);
        }
        if (noDatabase && watch.isGone()) {
            printError(QStringLiteral("%1 ended while it started, before it made its database %2; nothing was sent; "
                                      "start it again (systemctl start kytesxi, or scripts/run.sh --real)")
                           .arg(serviceName(watch), database));
            return EXIT_NOT_RUNNING;
        }
        if (noDatabase && deadline.hasExpired()) {
            printError(QStringLiteral("%1 is starting and has not made its database %2 yet within the whole --timeout "
                                      "of %3 s; nothing was sent; give the command again once the service answers, "
                                      "or with a longer --timeout")
                           .arg(serviceName(watch), database)
                           .arg(timeoutSeconds));
            return EXIT_NO_ANSWER;
        }
    }
    if (noDatabase) {
        problem += QStringLiteral(" (the running service keeps it under another version's folder, or it was "
                                  "removed); use the kytesxi installed with the service, or restart the service");
    } else if (problem.isEmpty()) {
        DatabaseLook look = lookAtDatabase(database, qMin(kQuietWaitMs, remainingMs(deadline)), problem);
        if (look == DATABASE_LOCKED) {
            printError(QStringLiteral("The service's database %1 is locked, %2; waiting for it (at most %3 s, --timeout)")
                           .arg(database,
                                serviceIsStarting(pidFile) ? QStringLiteral("as while the service starts")
                                                           : QStringLiteral("by another process than the running service"))
                           .arg(timeoutSeconds));
            look = lookAtDatabase(database, remainingMs(deadline), problem);
        }
        if (look == DATABASE_LOCKED)
            return lockedAnswer(problem);
    }
    if (!problem.isEmpty()) {
        printError(QStringLiteral("The service's database %1 cannot be opened: %2").arg(database, problem));
        return EXIT_NO_ACCESS;
    }
    // The front end's log and the database set-up work in the service's own folders. Root passes
    // every permission check, so a root whose folders belong to another user (the service's)
    // is refused here, before anything is made in or beside them.
    const QString databaseFolder = QFileInfo(database).absolutePath();
    const QString serviceFolder = QFileInfo(databaseFolder).absolutePath();
    for (const QString& folder : {serviceFolder, databaseFolder}) {
        QString failure;
        if (!CGlobal::makePrivateFolder(folder, failure)) {
            printError(QStringLiteral("The service's folder %1 cannot be used: %2; run kytesxi as the user the "
                                      "service runs as")
                           .arg(folder, failure));
            return EXIT_NO_ACCESS;
        }
    }

    // A step on the database that failed because a statement of it met a lock (a writer's or a
    // reader's: a starting service sets its database up, or reads it) is run again once the lock
    // has gone, as long as --timeout has time left. The set-up and the row's writing share that one
    // deadline: every statement's wait for a lock is cut to the time left, so their waits do not
    // add up. A step that failed for another cause (a read-only file, a full disk) is refused at
    // once. Whether the step succeeded, met a lock that outlasted --timeout, or failed otherwise.
    CDBConnection::setBusyDeadline(deadline);
    const auto runPastLocks = [&](const std::function<bool()>& step, QString& lockCause) {
        for (;;) {
            const CDBConnection::CStatementFailures before = CDBConnection::statementFailures();
            if (step())
                return DATABASE_USABLE;
            const CDBConnection::CStatementFailures after = CDBConnection::statementFailures();
            // The step's last failed statement tells the cause; a step that failed without one
            // (the file's own check) is judged by a look at the lock.
            lockCause = QString::fromLatin1(sqlite3_errstr(SQLITE_BUSY));
            const bool metLock = after.count != before.count
                                     ? after.lastOnLock
                                     : lookAtDatabase(database, 0, lockCause) == DATABASE_LOCKED;
            if (!metLock)
                return DATABASE_REFUSED;
            if (deadline.hasExpired())
                return DATABASE_LOCKED;
            // A writer's lock is waited for here; a reader's lets this look through at once, and
            // the pause keeps the tries from following each other back to back.
            if (lookAtDatabase(database, remainingMs(deadline), lockCause) == DATABASE_LOCKED)
                return DATABASE_LOCKED;
            lockCause = QString::fromLatin1(sqlite3_errstr(SQLITE_BUSY));
            QThread::msleep(static_cast<unsigned long>(qMin(kLockedStepPauseMs, remainingMs(deadline))));
        }
    };
    // The log is made only now that a command will be written.
    bool settingsFailed = false;
    DatabaseLook databaseSetUp = DATABASE_USABLE;
    QString lockCause;
    {
        // The shared set-up prints the service's console lines for its failures on standard
        // output; the front end says it in one line of its own.
        const CQuietStdout quiet;
        settingsFailed = !CGlobal::setAppSettings(QStringLiteral("kytesxi"), QStringLiteral("kytesxi_frontend.log"));
        if (!settingsFailed)
            databaseSetUp = runPastLocks([] { return !CGlobal::setDatabase(); }, lockCause);
    }
    if (settingsFailed) {
        printError(QStringLiteral("The front end's log could not be opened in the service's folder %1; %2")
                       .arg(serviceFolder, accessAdvice()));
        return EXIT_NO_ACCESS;
    }
    installQtMessageHandler();
    if (databaseSetUp == DATABASE_LOCKED)
        return lockedAnswer(lockCause);
    if (databaseSetUp != DATABASE_USABLE) {
        printError(QStringLiteral("The service's database %1 could not be set up: its tables could not be read, "
                                  "created or extended by this user; %2")
                       .arg(database, accessAdvice()));
        return EXIT_NO_ACCESS;
    }
    qlonglong rowId = 0;
    const QString request = CCommandClient::buildRequest(commandIndex, parameters);
    const DatabaseLook written =
        runPastLocks([&request, &rowId] { return CCommandClient::writeCommand(request, rowId); }, lockCause);
    if (written == DATABASE_LOCKED)
        return lockedAnswer(lockCause);
    if (written != DATABASE_USABLE) {
        printError(QStringLiteral("The command could not be written into the service's database %1; the front end's "
                                  "log %2 says why (a full disk, say); try again "
                                  "once that is mended")
                       .arg(database, CGlobal::g_gLogFilepath));
        return EXIT_NO_ACCESS;
    }
    // The service serves the row at once when it is woken; otherwise at its next command tick.
    QString notWoken;
    if (!CGlobal::wakeRunningService(notWoken))
        KYT_LOG_INFO(QStringLiteral("The service was not woken for command row %1 (%2); it takes the row at its next "
                                    "command tick")
                         .arg(rowId)
                         .arg(notWoken));
    // The row's reads while the answer is awaited keep the store's usual bound.
    CDBConnection::setBusyDeadline(QDeadlineTimer(QDeadlineTimer::Forever));
    return awaitAndReport(rowId, timeoutSeconds, deadline, watch, parser.isSet(QStringLiteral("json")));
}
