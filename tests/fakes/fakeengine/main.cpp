// The fake update engine. Copied into an engine folder under the launcher's or the binary's
// name, it behaves as the engine does towards the service: a command word, options, an exit
// code, a version answer to "-v", the bundle description that "add" leaves in its save location.
//
// It is scripted through a plain key=value file named by $KYTESXI_FAKEENGINE_CONFIG (the engine
// folder is downloaded and removed by the service, so nothing beside the program can carry the
// script):
//   log=<path>              every invocation is appended as one line: the program path and the
//                           arguments, separated by tabs
//   version=<text>          the whole answer to "-v" (default "Jyrline 8.10.0")
//   exit.<word>=<c1>,<c2>   exit code of the n-th run of a command word ("login", "add",
//                           "validate", "delete", "shutdownengine", "deploy", "-v"); the last one
//                           repeats; default 0
//   hang.<word>=<ms>        the command sleeps this long before it answers (bounded by the caller)
//   bundleversion=<value>   "add" writes bp_bundle.xml with this version value into its
//                           save_location
//   bundlerevision=<text>   and this revision
//   reports=<host>:<code>,… the hosts and return codes of the deployment's report files; see
//                           writeReports
// Without a configuration file it answers everything with 0 and logs nothing.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QStringList>
#include <QTextStream>
#include <QThread>

#include <cstdio>

namespace {

const QStringList kCommandWords = {QStringLiteral("login"),    QStringLiteral("add"),
                                   QStringLiteral("validate"), QStringLiteral("delete"),
                                   QStringLiteral("shutdownengine"), QStringLiteral("generatereports")};
// Longest scripted hang honoured, so a forgotten fake never outlives its test run.
const int kHangLimitMs = 120000;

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
        const QStringList fields = QString::fromUtf8(log.readLine()).trimmed().split(QLatin1Char('\t'));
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

// The deployment's report files (the combined report and one install-details file per host)
// are written here, from the "reports" script entry, once the report writer of the report
// tests joins this program. Until then a deployment run leaves no reports.
void writeReports(const QHash<QString, QString>& config, const QStringList& args)
{
    Q_UNUSED(config)
    Q_UNUSED(args)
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

    const int hangMs = qBound(0, config.value(QStringLiteral("hang.") + word).toInt(), kHangLimitMs);
    if (hangMs > 0)
        QThread::msleep(static_cast<unsigned long>(hangMs));

    if (word == QLatin1String("-v")) {
        const QString version = config.value(QStringLiteral("version"), QStringLiteral("Jyrline 8.10.0"));
        std::fputs(version.toUtf8().constData(), stdout);
        std::fputc('\n', stdout);
    } else if (word == QLatin1String("add")) {
        writeBundleDescription(config, args);
    } else if (word == QLatin1String("deploy")) {
        writeReports(config, args);
    }
    return scriptedExitCode(config, word, run);
}
