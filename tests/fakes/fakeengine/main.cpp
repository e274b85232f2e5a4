// The fake update engine. Copied into an engine folder under the launcher's or the binary's
// name, it behaves as the engine does towards the service: a command word, options, an exit
// code, a version answer to "-v", the bundle description that "add" leaves in its save location.
//
// It is scripted through a plain key=value file named by $KYTESXI_FAKEENGINE_CONFIG (the engine
// folder is downloaded and removed by the service, so nothing beside the program can carry the
// script):
//   log=<path>              every invocation is appended as one line: the program path and the
//                           arguments, separated by tabs
//   logends=1               each run also appends "#end<TAB><pid><TAB><word><TAB><exit code>" to
//                           that log when it ends, so a reader can tell a run that finished
//                           from one that was cut off
//   version=<text>          the whole answer to "-v" (default "Jyrline 8.10.0")
//   exit.<word>=<c1>,<c2>   exit code of the n-th run of a command word ("login", "add",
//                           "validate", "delete", "shutdownengine", "deploy", "-v"); the last one
//                           repeats; default 0
//   hang.<word>=<ms>        the command sleeps this long before it answers (bounded by the caller);
//                           a deployment sleeps after it has taken (or refused) its key
//   release.<word>=<path>   the command waits until this file exists before it answers (looked
//                           for every 20 ms), at most hang.<word> ms when that is given, else the
//                           longest hang; once the file is there, runs of the word no longer wait.
//                           So a test holds a run for as long as it needs it, and lets it end
//   crash.<word>=1          the command ends killed by a signal (after any hang) instead of
//                           answering, as an engine that crashed
//   bundleversion=<value>   "add" writes bp_bundle.xml with this version value into its
//                           save_location
//   bundlerevision=<text>   and this revision
//   reports=<host>:<code>,… a deployment writes the engine's reports for these hosts, each
//                           with its NodeReturnCode; see writeReports. When the deployment's
//                           scripted exit code is a failure (anything but 0, 1 and 3), every
//                           host listed with a success code reports that exit code instead, as
//                           the engine's failed run reports its hosts
//   reportcomponent=<file>|<name>|<version>|<previous version>
//                           and gives each of them this one component, installed at <version>
//                           (failed where the host's code is neither 0 nor 1); "%n" in <file>
//                           becomes the host's place in the list, from 0. Its result is the
//                           engine's word for it: "Success", "SuccessRebootRequired" (code 1,
//                           and the component then needs a reboot) or "FailedToRunComponent"
//   reportinputhosts=1      a deployment reports only the hosts of `reports` that its input file
//                           names (its HOST= lines, deciphered with the key it was handed), as
//                           the engine reports on the targets of its run and no others; "%n"
//                           stays the host's place in `reports`
//   reporterror=<code>      every host whose code is neither 0 nor 1 gets no install-details
//                           file and is named with this error code in the execution details, as
//                           when the engine lost the host before it could report on it
//   processname=<name>      a deployment shows under this name in the process list while it runs
//                           (its first argument is overwritten), as the engine's service process
//                           does, so the service's check for a running engine sees it
//   record=<folder>         a deployment leaves there its process id ("pid") and what it
//                           received: "key" (the bytes read from standard input), "inputmode" (the input file's permission bits,
//                           octal) and "input" (the input file deciphered with that key; missing
//                           when it could not be deciphered); every deployment also appends a line
//                           to "deployments": its working folder (the baseline's engine folder), a tab and the hosts its input
//                           names, joined by ","; and appends its input to "inputs", each followed by a line "#end of input"
// Without a configuration file it answers everything with 0 and logs nothing.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QTextStream>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "enginereportwriter.h"

namespace {

const QStringList kCommandWords = {QStringLiteral("login"),    QStringLiteral("add"),
                                   QStringLiteral("validate"), QStringLiteral("delete"),
                                   QStringLiteral("shutdownengine"), QStringLiteral("generatereports")};
// Longest scripted hang honoured, so a forgotten fake never outlives its test run.
const int kHangLimitMs = 120000;
// The key is 16 bytes written as 32 hexadecimal characters; the cipher works in 16-byte blocks.
const int kKeyChars = 32;
const int kBlock = 16;

QHash<QString, QString> readConfig()
{
    QHash<QString, QString> config;
    const QByteArray path = qgetenv("KYTESXI_FAKEENGINE_CONFIG");
    if (path.isEmpty())
        return config;
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return config;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const int eq = line.indexOf(QLatin1Char('='));
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || eq <= 0)
            continue;
        config.insert(line.left(eq), line.mid(eq + 1));
    }
    return config;
}

// What the run was asked to do: "-v", a command word, "deploy" for a run with an input file.
QString commandWordOf(const QStringList& args)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (arg == QLatin1String("--debuglogdir")) {
            ++i; // its value
            continue;
        }
        if (arg == QLatin1String("-v") || kCommandWords.contains(arg))
            return arg;
        if (arg.startsWith(QLatin1String("--inputfile")))
            return QStringLiteral("deploy");
    }
    return QStringLiteral("unknown");
}

QString valueAfter(const QStringList& args, const QString& prefix)
{
    for (const QString& arg : args) {
        if (arg.startsWith(prefix))
            return arg.mid(prefix.size());
    }
    return QString();
}

// How often this word ran before, read from the invocation log itself.
int earlierRuns(const QString& logPath, const QString& word)
{
    QFile log(logPath);
    if (logPath.isEmpty() || !log.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    int count = 0;
    while (!log.atEnd()) {
        const QString line = QString::fromUtf8(log.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (commandWordOf(fields.mid(1)) == word)
            ++count;
    }
    return count;
}

void appendToLog(const QString& logPath, const QStringList& argv)
{
    if (logPath.isEmpty())
        return;
    QFile log(logPath);
    if (!log.open(QIODevice::Append | QIODevice::Text))
        return;
    log.write((argv.join(QLatin1Char('\t')) + QLatin1Char('\n')).toUtf8());
}

int scriptedExitCode(const QHash<QString, QString>& config, const QString& word, int run)
{
    const QStringList codes = config.value(QStringLiteral("exit.") + word).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (codes.isEmpty())
        return 0;
    return codes.at(qMin(run, codes.size() - 1)).trimmed().toInt();
}

void writeBundleDescription(const QHash<QString, QString>& config, const QStringList& args)
{
    const QString saveLocation = valueAfter(args, QStringLiteral("save_location="));
    if (saveLocation.isEmpty() || !config.contains(QStringLiteral("bundleversion")))
        return;
    QDir().mkpath(saveLocation);
    QFile file(saveLocation + QStringLiteral("/bp_bundle.xml"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return;
    QTextStream out(&file);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<bundle>\n  <version value=\""
        << config.value(QStringLiteral("bundleversion")) << "\" revision=\""
        << config.value(QStringLiteral("bundlerevision")) << "\"/>\n</bundle>\n";
}

// The deployment's key: up to 32 bytes from standard input, read until they are all there or
// the writer closes its end. Bounded, so a fake that is never handed its key still ends.
QByteArray readKey()
{
    QByteArray key;
    char buffer[kKeyChars];
    while (key.size() < kKeyChars) {
        pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, kHangLimitMs) <= 0)
            break;
        const ssize_t n = ::read(STDIN_FILENO, buffer, static_cast<size_t>(kKeyChars - key.size()));
        if (n <= 0)
            break;
        key.append(buffer, static_cast<int>(n));
    }
    return key;
}

// The engine's side of the input file: lowercase hexadecimal of AES-128-CBC (zero IV, no cipher
// padding) over a leading block of 16 bytes of p, the text, then p bytes of p. False when the
// file is no such cipher text under the key.
bool decipherInput(const QByteArray& keyHex, const QByteArray& cipherHex, QByteArray& plain)
{
    const QByteArray key = QByteArray::fromHex(keyHex);
    const QByteArray cipher = QByteArray::fromHex(cipherHex.trimmed());
    if (keyHex.size() != kKeyChars || key.size() != kBlock || cipher.isEmpty() || cipher.size() % kBlock != 0
        || cipher.toHex() != cipherHex.trimmed())
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const unsigned char iv[kBlock] = {0};
    QByteArray out(cipher.size() + kBlock, Qt::Uninitialized);
    int updated = 0;
    int finished = 0;
    auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                              reinterpret_cast<const unsigned char*>(key.constData()), iv) != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1
        || EVP_DecryptUpdate(ctx.get(), outBytes, &updated, reinterpret_cast<const unsigned char*>(cipher.constData()),
                             cipher.size()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), outBytes + updated, &finished) != 1)
        return false;
    out.resize(updated + finished);
    const int pad = static_cast<unsigned char>(out.at(0));
    if (pad >= kBlock || out.size() < kBlock + pad || out.left(kBlock) != QByteArray(kBlock, static_cast<char>(pad))
        || out.right(pad) != QByteArray(pad, static_cast<char>(pad)))
        return false;
    plain = out.mid(kBlock, out.size() - kBlock - pad);
    return true;
}

void writeRecord(const QString& folder, const QString& name, const QByteArray& content)
{
    QFile file(folder + QLatin1Char('/') + name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

// What a deployment was handed: its key from standard input, the input file's mode and the
// input file deciphered with that key, left in the record folder for the tests. Returns the
// deciphered input (empty when it could not be read) when it is recorded or its hosts choose
// the reports.
QByteArray takeDeploymentInput(const QHash<QString, QString>& config, const QStringList& args)
{
    const QString folder = config.value(QStringLiteral("record"));
    const bool recording = !folder.isEmpty() && QDir().mkpath(folder);
    const bool wanted = recording || config.value(QStringLiteral("reportinputhosts")) == QLatin1String("1");
    if (recording)
        writeRecord(folder, QStringLiteral("pid"), QByteArray::number(QCoreApplication::applicationPid()));
    const QByteArray key = readKey();
    if (!wanted)
        return QByteArray();
    if (recording)
        writeRecord(folder, QStringLiteral("key"), key);
    const int at = args.indexOf(QStringLiteral("--inputfileenc"));
    const QString inputPath = at >= 0 ? args.value(at + 1) : QString();
    struct stat st;
    if (recording && !inputPath.isEmpty() && ::stat(QFile::encodeName(inputPath).constData(), &st) == 0)
        writeRecord(folder, QStringLiteral("inputmode"), QByteArray::number(st.st_mode & 07777, 8));
    QFile input(inputPath);
    QByteArray plain;
    if (inputPath.isEmpty() || !input.open(QIODevice::ReadOnly) || !decipherInput(key, input.readAll(), plain))
        return QByteArray();
    if (recording) {
        writeRecord(folder, QStringLiteral("input"), plain);
        QStringList hosts;
        for (const QByteArray& line : plain.split('\n')) {
            const QByteArray trimmed = line.trimmed();
            if (trimmed.startsWith("HOST="))
                hosts << QString::fromUtf8(trimmed.mid(5)).trimmed();
        }
        QFile runs(folder + QStringLiteral("/deployments"));
        if (runs.open(QIODevice::WriteOnly | QIODevice::Append))
            runs.write((QDir::currentPath() + QLatin1Char('\t') + hosts.join(QLatin1Char(','))
                        + QLatin1Char('\n'))
                           .toUtf8());
        // Every deployment's input, one after another, so a test can count each host's runs.
        QFile all(folder + QStringLiteral("/inputs"));
        if (all.open(QIODevice::WriteOnly | QIODevice::Append))
            all.write(plain + "\n#end of input\n");
    }
    return plain;
}

// The hosts an input file names, one "HOST=" line each.
QSet<QString> inputHosts(const QByteArray& input)
{
    QSet<QString> hosts;
    for (const QByteArray& line : input.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith("HOST="))
            hosts.insert(QString::fromUtf8(trimmed.mid(5)).trimmed());
    }
    return hosts;
}

// The engine's exit codes that report success: done, done with a reboot needed, up to date.
bool isSuccessCode(const QString& code)
{
    return code == QLatin1String("0") || code == QLatin1String("1") || code == QLatin1String("3");
}

// The deployment's report files: the combined report in the engine folder (the working folder)
// and an install-details file per scripted host in the engine's log folder under the service's
// root prefix, named as the generation of the program names them. A run that exits with a
// failure does not report its hosts as updated.
void writeReports(const QHash<QString, QString>& config, const QString& program, int exitCode, const QByteArray& input)
{
    const bool onlyInputHosts = config.value(QStringLiteral("reportinputhosts")) == QLatin1String("1");
    const QSet<QString> targets = onlyInputHosts ? inputHosts(input) : QSet<QString>();
    const QString runFailure = isSuccessCode(QString::number(exitCode)) ? QString() : QString::number(exitCode);
    const QStringList entries = config.value(QStringLiteral("reports")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (entries.isEmpty())
        return;
    QList<CEngineReportWriter::Host> hosts;
    int place = -1;
    for (const QString& entry : entries) {
        ++place;
        const int colon = entry.lastIndexOf(QLatin1Char(':'));
        CEngineReportWriter::Host host;
        host.address = entry.left(colon).trimmed();
        if (onlyInputHosts && !targets.contains(host.address))
            continue;
        host.returnCode = colon >= 0 ? entry.mid(colon + 1).trimmed() : QStringLiteral("0");
        if (!runFailure.isEmpty() && isSuccessCode(host.returnCode))
            host.returnCode = runFailure;
        const QStringList component = config.value(QStringLiteral("reportcomponent")).split(QLatin1Char('|'));
        if (component.size() == 4) {
            const bool rebootRequired = host.returnCode == QLatin1String("1");
            const bool failed = host.returnCode != QLatin1String("0") && !rebootRequired;
            CEngineReportWriter::Component part;
            part.fileName = QString(component.at(0)).replace(QLatin1String("%n"), QString::number(place));
            part.name = component.at(1);
            part.version = component.at(2);
            part.previousVersion = component.at(3);
            part.installedVersion = failed ? component.at(3) : component.at(2);
            part.rebootRequired = rebootRequired ? QStringLiteral("true") : QStringLiteral("false");
            part.returnCode = failed           ? QStringLiteral("FailedToRunComponent")
                              : rebootRequired ? QStringLiteral("SuccessRebootRequired")
                                               : QStringLiteral("Success");
            part.success = failed ? QStringLiteral("false") : QStringLiteral("true");
            host.installerSuccess = part.success;
            host.components << part;
        }
        const QString errorCode = config.value(QStringLiteral("reporterror"));
        if (!errorCode.isEmpty() && host.returnCode != QLatin1String("0") && host.returnCode != QLatin1String("1")) {
            host.errorCode = errorCode;
            host.writeInstallDetails = false;
        }
        hosts << host;
    }
    const CEngineReportWriter::Generation generation =
        QFileInfo(program).fileName().startsWith(QLatin1String("dyvjyr")) ? CEngineReportWriter::OlderEngine
                                                                          : CEngineReportWriter::NewEngine;
    const QDir engineFolder(QDir::currentPath());
    CEngineReportWriter writer(QFileInfo(engineFolder.absolutePath()).absolutePath(), engineFolder.dirName(),
                               CEngineReportWriter::defaultLogFolder(generation), generation);
    writer.setExecutionDetailsFolder(CEngineReportWriter::defaultLogFolder(CEngineReportWriter::NewEngine));
    if (!writer.writeRun(hosts))
        std::fputs("fakeengine: the reports could not be written\n", stderr);
}

// Overwrites the program's first argument in place with the name, padded with NULs: what
// /proc/<pid>/cmdline and so `ps -ef` show from then on. A name longer than the argument is cut.
void showAs(char* firstArgument, const QString& name)
{
    const size_t room = std::strlen(firstArgument);
    const QByteArray bytes = name.toLocal8Bit().left(static_cast<int>(room));
    std::memset(firstArgument, 0, room);
    std::memcpy(firstArgument, bytes.constData(), static_cast<size_t>(bytes.size()));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList argvList = app.arguments();
    const QStringList args = argvList.mid(1);
    const QHash<QString, QString> config = readConfig();
    const QString logPath = config.value(QStringLiteral("log"));
    const QString word = commandWordOf(args);

    const int run = earlierRuns(logPath, word);
    appendToLog(logPath, argvList);

    if (word == QLatin1String("deploy") && !config.value(QStringLiteral("processname")).isEmpty() && argc > 0)
        showAs(argv[0], config.value(QStringLiteral("processname")));
    QByteArray input;
    if (word == QLatin1String("deploy"))
        input = takeDeploymentInput(config, args);
    const int hangMs = qBound(0, config.value(QStringLiteral("hang.") + word).toInt(), kHangLimitMs);
    const QString release = config.value(QStringLiteral("release.") + word);
    if (!release.isEmpty()) {
        const int boundMs = config.contains(QStringLiteral("hang.") + word) ? hangMs : kHangLimitMs;
        QElapsedTimer held;
        held.start();
        while (!QFileInfo::exists(release) && held.elapsed() < boundMs)
            QThread::msleep(20);
    } else if (hangMs > 0) {
        QThread::msleep(static_cast<unsigned long>(hangMs));
    }

    if (config.value(QStringLiteral("crash.") + word) == QLatin1String("1"))
        ::raise(SIGKILL);

    const int exitCode = scriptedExitCode(config, word, run);
    if (word == QLatin1String("-v")) {
        const QString version = config.value(QStringLiteral("version"), QStringLiteral("Jyrline 8.10.0"));
        std::fputs(version.toUtf8().constData(), stdout);
        std::fputc('\n', stdout);
    } else if (word == QLatin1String("add")) {
        writeBundleDescription(config, args);
    } else if (word == QLatin1String("deploy")) {
        writeReports(config, argvList.value(0), exitCode, input);
    }
    if (config.value(QStringLiteral("logends")) == QLatin1String("1"))
        appendToLog(logPath, {QStringLiteral("#end"), QString::number(QCoreApplication::applicationPid()), word,
                              QString::number(exitCode)});
    return exitCode;
}
