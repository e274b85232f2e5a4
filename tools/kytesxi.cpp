// kytesxi: command-line front end of the KYT ESXi service. Writes one command into the
// service's command table, waits for the answer and prints it; the exit status is 0 when the
// service answered the command with return code 0, else 1.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

#include "commandclient.h"
#include "global.h"
#include "hintent.h"
#include "log.h"
#include "recordclasses.h"

namespace {

const int kDefaultTimeoutSeconds = 600;

enum CommandIndex { COMMAND_SET = 2, COMMAND_STOP = 4, COMMAND_DEREGISTER = 7, COMMAND_STATUS = 8 };

void printError(const QString& text)
{
    QTextStream(stderr) << text << '\n';
}

void printOut(const QString& text)
{
    QTextStream(stdout) << text << '\n';
}

// A password from a file (its first line), from standard input for "-", or typed at the
// terminal without echo. Never from the command line, where every user of the machine could
// read it.
bool readPassword(const QString& file, const QString& what, QString& password)
{
    if (file == QLatin1String("-")) {
        QTextStream input(stdin);
        password = input.readLine();
        return true;
    }
    if (!file.isEmpty()) {
        QFile source(file);
        if (!source.open(QIODevice::ReadOnly | QIODevice::Text)) {
            printError(QStringLiteral("Cannot read the %1 password file %2").arg(what, file));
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
        printError(QStringLiteral("Credentials could not be enciphered"));
        return false;
    }
    parameters.append(qMakePair(index, cipher));
    return true;
}

// The parameters of a set command; false after a message when they are not usable.
bool setParameters(const QCommandLineParser& parser, QList<CCommandClient::Parameter>& parameters)
{
    if (parser.isSet(QStringLiteral("mode")))
        parameters.append(qMakePair(7, parser.value(QStringLiteral("mode"))));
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
        if (parser.isSet(ip))
            parameters.append(qMakePair(endpoint.addressIndex, parser.value(ip)));
        if (parser.isSet(user)) {
            if (!addCredential(parser.value(user), endpoint.userIndex, parameters))
                return false;
            QString password;
            if (!readPassword(parser.value(passwordFile), QLatin1String(endpoint.what), password)
                || !addCredential(password, endpoint.passwordIndex, parameters))
                return false;
        } else if (parser.isSet(passwordFile)) {
            printError(QStringLiteral("--%1 needs --%2").arg(passwordFile, user));
            return false;
        }
    }
    if (parser.isSet(QStringLiteral("appliance-domain")))
        parameters.append(qMakePair(8, parser.value(QStringLiteral("appliance-domain"))));
    if (parameters.isEmpty()) {
        printError(QStringLiteral("set needs at least one of --mode, --appliance-ip, --vcenter-ip"));
        return false;
    }
    return true;
}

// Prints the answer; true when its return code is 0.
bool printAnswer(const QString& responseText)
{
    if (responseText.isEmpty()) {
        printError(QStringLiteral("The service does not support this command"));
        return false;
    }
    const QJsonObject answer = QJsonDocument::fromJson(responseText.toUtf8()).object();
    if (answer.isEmpty() || !answer.value(QStringLiteral("returncode")).isDouble()) {
        printError(QStringLiteral("The service's answer could not be read: %1").arg(responseText));
        return false;
    }
    const int code = answer.value(QStringLiteral("returncode")).toInt();
    if (answer.contains(QStringLiteral("response")))
        printOut(answer.value(QStringLiteral("response")).toString());
    if (answer.contains(QStringLiteral("nodereport"))) {
        const QJsonDocument report(answer.value(QStringLiteral("nodereport")).toObject());
        printOut(QString::fromUtf8(report.toJson(QJsonDocument::Indented)).trimmed());
    }
    if (code != 0)
        printError(QStringLiteral("Return code %1").arg(code));
    return code == 0;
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
        {QStringLiteral("mode"), QStringLiteral("Deploy mode: autodeploy or autodeployreboot."), QStringLiteral("mode")},
        {QStringLiteral("appliance-ip"), QStringLiteral("Management host address."), QStringLiteral("address")},
        {QStringLiteral("appliance-user"), QStringLiteral("Management host user name."), QStringLiteral("user")},
        {QStringLiteral("appliance-password-file"),
         QStringLiteral("File whose first line is the management host password (- for standard input)."),
         QStringLiteral("file")},
        {QStringLiteral("appliance-domain"), QStringLiteral("Management host login domain."), QStringLiteral("domain")},
        {QStringLiteral("vcenter-ip"), QStringLiteral("vCenter address."), QStringLiteral("address")},
        {QStringLiteral("vcenter-user"), QStringLiteral("vCenter user name."), QStringLiteral("user")},
        {QStringLiteral("vcenter-password-file"),
         QStringLiteral("File whose first line is the vCenter password (- for standard input)."), QStringLiteral("file")},
        {QStringLiteral("timeout"), QStringLiteral("Seconds to wait for the answer (default 600)."),
         QStringLiteral("seconds")},
    });
    if (!parser.parse(QCoreApplication::arguments())) {
        printError(parser.errorText());
        return 1;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        printOut(parser.helpText());
        return 0;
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
    if (commandIndex == 0 || positional.size() != 1) {
        printError(QStringLiteral("Usage: kytesxi status|stop|deregister|set [options]; kytesxi --help"));
        return 1;
    }
    int timeoutSeconds = kDefaultTimeoutSeconds;
    if (parser.isSet(QStringLiteral("timeout"))) {
        bool ok = false;
        timeoutSeconds = parser.value(QStringLiteral("timeout")).toInt(&ok);
        if (!ok || timeoutSeconds <= 0) {
            printError(QStringLiteral("--timeout needs a positive number of seconds"));
            return 1;
        }
    }

    CGlobal::setAppSettings(QStringLiteral("kytesxi"), QStringLiteral("kytesxi_frontend.log"));
    installQtMessageHandler();
    registerRecordTypes();

    QList<CCommandClient::Parameter> parameters;
    if (commandIndex == COMMAND_SET && !setParameters(parser, parameters))
        return 1;
    // A row written while no service runs would only be answered at its next start.
    if (!CGlobal::checkForRunningDYVKYTESXiInstance(CGlobal::INSTANCE_SERVICE, CGlobal::MODE_SERVICE)) {
        printError(QStringLiteral("The KYT ESXi service is not running"));
        return 1;
    }
    if (CGlobal::setDatabase()) {
        printError(QStringLiteral("The service's database could not be opened"));
        return 1;
    }
    qlonglong rowId = 0;
    if (!CCommandClient::writeCommand(CCommandClient::buildRequest(commandIndex, parameters), rowId)) {
        printError(QStringLiteral("The command could not be written"));
        return 1;
    }
    QString responseText;
    if (!CCommandClient::waitForAnswer(rowId, timeoutSeconds * 1000, responseText)) {
        printError(QStringLiteral("No answer from the KYT ESXi service within %1 seconds (command row %2)")
                       .arg(timeoutSeconds)
                       .arg(rowId));
        return 1;
    }
    return printAnswer(responseText) ? 0 : 1;
}
