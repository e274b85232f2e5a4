// fakefleet: a fleet of ESXi servers on loopback for the demo, end-to-end runs and benchmarks.
// Starts the appliance, vCenter, the management processors and the baseline server with the
// signed fake update engine, prints where each listens, writes the settings the service and its
// front end need into <work>/fleet.env and serves until SIGINT or SIGTERM. SIGUSR1 lets the
// processors of --silent-processors answer again.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "fakefleet.h"

namespace {

// Turns command-line options into a CFakeFleetOptions, starts a CFakeFleet with it and keeps an
// event loop running until a signal ends it. Values are range-checked before anything is created,
// so a bad option leaves no folder or listener behind. Signals cross from the handler to the event
// loop as single bytes over a socket pair: the handler writes to end 0 and a notifier in main()
// reads end 1. The pair therefore has to exist before the notifier is built and before the
// handlers are installed.
int g_signalPipe[2] = {-1, -1};

// Both values differ from 0, which the reader's buffer holds before a read, so an unfilled buffer
// is never mistaken for a command.
const char kQuitByte = 1;
const char kAnswerAgainByte = 2;

// Only a write to the pipe happens in the handler; the event loop does the rest.
void onSignal(int signalNumber)
{
    const char byte = signalNumber == SIGUSR1 ? kAnswerAgainByte : kQuitByte;
    // write() is async-signal-safe, unlike printf or most Qt calls. Its result is dropped because
    // a handler has no way to report a failure.
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[0], &byte, 1);
}

// Appends to `out` in the order given and keeps duplicates. An empty text is valid and adds
// nothing, which is how an option that was not given passes. On failure the numbers before the bad
// one stay in `out`: with 4 hosts, "2,5" appends 2 and then rejects 5.
bool parseHostList(const QString& text, int hosts, QList<int>& out, QString& why)
{
    // Empty parts are skipped, so "2,,3" gives 2 and 3; a part holding only a space is not empty
    // and fails as a number.
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int host = part.trimmed().toInt(&ok);
        if (!ok || host < 1 || host > hosts) {
            why = QStringLiteral("\"%1\" is no host number from 1 to %2").arg(part).arg(hosts);
            return false;
        }
        out << host;
    }
    return true;
}

// An option that is not set counts as success and leaves `out` alone, so whatever the caller put
// there beforehand is the default. `out` is written only after the range check, and `why` only on
// failure.
bool parseNumber(const QCommandLineParser& parser, const QString& name, int minimum, int maximum, int& out,
                 QString& why)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    // toInt() yields 0 for text such as "10x", and 0 is within several of the ranges, so `ok` has
    // to be tested as well.
    if (!ok || value < minimum || value > maximum) {
        why = QStringLiteral("--%1 takes a number from %2 to %3, not \"%4\"").arg(name).arg(minimum).arg(maximum).arg(parser.value(name));
        return false;
    }
    out = value;
    return true;
}

} // namespace

// Returns 2 for an option value rejected here, 1 when the work folder, the socket pair or the
// fleet cannot be set up, and otherwise the event loop's status.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A fleet of ESXi servers on loopback: appliance, vCenter, management processors and the baseline server "
        "with a signed fake update engine. Writes the settings for the service into <work>/fleet.env and serves "
        "until SIGINT or SIGTERM."));
    parser.addHelpOption();
    // An entry with a third string takes a value; one without, such as endless-engine, is a plain
    // switch read through isSet().
    parser.addOptions({
        {QStringLiteral("hosts"), QStringLiteral("Number of hosts (default 4)."), QStringLiteral("n")},
        {QStringLiteral("port"), QStringLiteral("Port of every TLS peer (default: a free one)."), QStringLiteral("port")},
        {QStringLiteral("work"), QStringLiteral("Folder for the settings, passwords and the engine's script and log "
                                                "(made when missing; default: a new temporary folder, kept)."), QStringLiteral("folder")},
        {QStringLiteral("signing-key"), QStringLiteral("Private key (PEM) that signs the engine; the demo build's key "
                                                       "by default."), QStringLiteral("file")},
        {QStringLiteral("engine"), QStringLiteral("The fake update engine program."), QStringLiteral("file")},
        {QStringLiteral("schemas"), QStringLiteral("Folder of the shipped files (default ../schemas beside this program)."),
         QStringLiteral("folder")},
        {QStringLiteral("time-scale"), QStringLiteral("Speed: the KYTESXI_TIME_SCALE written for the service (default 100)."),
         QStringLiteral("n")},
        {QStringLiteral("dead-processor"), QStringLiteral("Hosts whose processor never answers, e.g. 2,5."), QStringLiteral("list")},
        {QStringLiteral("failing-component"), QStringLiteral("Hosts whose deployment reports a failed component."),
         QStringLiteral("list")},
        {QStringLiteral("engine-failure"), QStringLiteral("Exit code of every deployment run of the engine."), QStringLiteral("code")},
        {QStringLiteral("slow-appliance"), QStringLiteral("Every appliance read answers this many ms late."), QStringLiteral("ms")},
        {QStringLiteral("flaky-processors"), QStringLiteral("Every processor drops this share (%) of its connections at random."),
         QStringLiteral("percent")},
        {QStringLiteral("drop-at"), QStringLiteral("Where a flaky processor closes a dropped connection: request (the request "
                                                   "has no effect; the default), answer (it has had its effect, its answer "
                                                   "is lost) or either."), QStringLiteral("where")},
        {QStringLiteral("drop-seed"), QStringLiteral("Seed of the drops (processor i takes seed + i), so that a run can be "
                                                     "replayed; 0, the default: picked at random."), QStringLiteral("n")},
        {QStringLiteral("endless-engine"), QStringLiteral("The engine's binary is served as a body that never ends.")},
        {QStringLiteral("late-vcenter-login"), QStringLiteral("Every vCenter Login answers this many ms late (the reboot "
                                                              "walk's own login included)."), QStringLiteral("ms")},
        {QStringLiteral("silent-processors"), QStringLiteral("Hosts whose processor reads every request and closes its "
                                                             "connection unanswered until the program gets SIGUSR1, "
                                                             "e.g. 2,5."), QStringLiteral("list")},
    });
    // Ends the program itself for --help and for unknown options, so the code below sees only
    // options from the list above.
    parser.process(app);

    CFakeFleetOptions options;
    // These defaults must be set before parsing, which overwrites only what the command line
    // names.
    options.timeScale = 100;
    options.engineProgram = QStringLiteral(KYTESXI_FAKEENGINE_PROGRAM);
    options.signingKey = QStringLiteral(KYTESXI_DEMO_SIGNING_KEY);
    // Resolved from the program's own folder, so the default does not depend on the current
    // directory.
    options.schemaFolder = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../schemas"));
    QString why;
    // parseNumber() fills an int; the value moves to the 16-bit option later.
    int port = 0;
    // The chain stops at the first failure, so `why` describes that option. The number of hosts is
    // parsed here because the host lists below are checked against it.
    const bool numbersOk = parseNumber(parser, QStringLiteral("hosts"), 1, 10000, options.hosts, why)
                           && parseNumber(parser, QStringLiteral("port"), 0, 65535, port, why)
                           && parseNumber(parser, QStringLiteral("time-scale"), 1, 10000, options.timeScale, why)
                           && parseNumber(parser, QStringLiteral("engine-failure"), 0, 255, options.engineFailure, why)
                           && parseNumber(parser, QStringLiteral("slow-appliance"), 0, 600000, options.applianceDelayMs, why)
                           && parseNumber(parser, QStringLiteral("flaky-processors"), 0, 100, options.processorDropPercent, why)
                           && parseNumber(parser, QStringLiteral("late-vcenter-login"), 0, 600000, options.vcenterLoginDelayMs, why);
    // A failed number skips the lists, so they are never checked against a rejected host count.
    if (!numbersOk || !parseHostList(parser.value(QStringLiteral("dead-processor")), options.hosts, options.deadProcessors, why)
        || !parseHostList(parser.value(QStringLiteral("failing-component")), options.hosts, options.failingComponents, why)
        || !parseHostList(parser.value(QStringLiteral("silent-processors")), options.hosts, options.silentProcessors, why)) {
        std::fprintf(stderr, "fakefleet: %s\n", qPrintable(why));
        return 2;
    }
    const QString dropAt = parser.value(QStringLiteral("drop-at"));
    if (dropAt == QLatin1String("answer")) {
        options.processorDropPoint = CFakeManagementProcessor::DropBeforeAnswer;
    } else if (dropAt == QLatin1String("either")) {
        // With "request", or without the option, neither branch assigns and the drop point keeps
        // the value CFakeFleetOptions starts with.
        options.processorDropPoint = CFakeManagementProcessor::DropAtEither;
    } else if (!dropAt.isEmpty() && dropAt != QLatin1String("request")) {
        std::fprintf(stderr, "fakefleet: --drop-at takes request, answer or either, not \"%s\"\n", qPrintable(dropAt));
        return 2;
    }
    // Asked only when set, since converting the empty value of an absent option would fail. The
    // seed is parsed as 64 bits, which parseNumber() cannot hold.
    if (parser.isSet(QStringLiteral("drop-seed"))) {
        bool ok = false;
        options.processorDropSeed = parser.value(QStringLiteral("drop-seed")).toULongLong(&ok);
        if (!ok) {
            std::fprintf(stderr, "fakefleet: --drop-seed takes a number, not \"%s\"\n",
                         qPrintable(parser.value(QStringLiteral("drop-seed"))));
            return 2;
        }
    }
    // The cast loses nothing, as the range check allowed 0 to 65535 only.
    options.port = quint16(port);
    options.endlessEngine = parser.isSet(QStringLiteral("endless-engine"));
    if (parser.isSet(QStringLiteral("signing-key")))
        options.signingKey = parser.value(QStringLiteral("signing-key"));
    if (parser.isSet(QStringLiteral("engine")))
        options.engineProgram = parser.value(QStringLiteral("engine"));
    if (parser.isSet(QStringLiteral("schemas")))
        options.schemaFolder = parser.value(QStringLiteral("schemas"));

    // Created even when --work is given; it then keeps auto-removal and disappears unused when
    // main() returns.
    QTemporaryDir ownWork(QDir::tempPath() + QStringLiteral("/fakefleet-XXXXXX"));
    if (parser.isSet(QStringLiteral("work"))) {
        options.workFolder = QFileInfo(parser.value(QStringLiteral("work"))).absoluteFilePath();
        // A folder that is not there yet is made, parents included, as for the default one.
        if (!QDir().mkpath(options.workFolder)) {
            std::fprintf(stderr, "fakefleet: the work folder %s cannot be made\n", qPrintable(options.workFolder));
            return 1;
        }
    } else {
        // Without this the settings and logs would be deleted on exit.
        ownWork.setAutoRemove(false);
        options.workFolder = ownWork.path();
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
        std::perror("fakefleet: socketpair");
        return 1;
    }
    // Declared before the notifier, so it is destroyed after it and the lambda's reference stays
    // valid.
    CFakeFleet fleet;
    QSocketNotifier notifier(g_signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&fleet] {
        char byte = 0;
        // One byte is taken per activation; further bytes keep the socket readable and trigger the
        // notifier again. A failed read also quits, rather than leaving a program that no longer
        // hears signals.
        if (::read(g_signalPipe[1], &byte, 1) != 1 || byte != kAnswerAgainByte) {
            QCoreApplication::quit();
            return;
        }
        // The list is taken before the switch, so that the message can still count the hosts
        // concerned.
        const QList<int> silent = fleet.silentHosts();
        fleet.setProcessorsSilent(silent, false);
        std::printf("fakefleet: the processors of %d hosts answer again\n", int(silent.size()));
        std::fflush(stdout);
    });
    // Installed before the fleet starts, so a signal during startup leaves a byte in the socket
    // instead of killing the process halfway.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGUSR1, onSignal);

    if (!fleet.start(options, &why)) {
        std::fprintf(stderr, "fakefleet: %s\n", qPrintable(why));
        return 1;
    }
    std::printf("fakefleet: %d hosts, baseline %s\n", options.hosts, CFakeFleet::kBaselineId);
    for (const QString& line : fleet.listeners())
        std::printf("  %s\n", qPrintable(line));
    std::printf("fakefleet: settings in %s\n", qPrintable(fleet.settingsPath()));
    std::printf("fakefleet: ready\n");
    // Into a pipe, stdout is buffered in blocks; without the flush a script waiting for the
    // "ready" line could wait forever.
    std::fflush(stdout);
    const int status = app.exec();
    // Read after the loop has ended and while the fleet still exists, so the totals cover the
    // whole run. The second count is a part of the first.
    int beforeAnswer = 0;
    const int dropped = fleet.droppedRequests(&beforeAnswer);
    if (options.processorDropPercent > 0)
        std::printf("fakefleet: the processors dropped %d requests, %d of them before the answer\n", dropped, beforeAnswer);
    std::printf("fakefleet: stopped\n");
    return status;
}
