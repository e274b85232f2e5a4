// kytesxiservice: keeps the firmware and drivers of a vCenter's ESXi fleet at the level the
// management appliance prescribes.
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buildversion.h"
#include "dyvkytesxiapplication.h"
#include "global.h"
#include "log.h"
#include "metatypes.h"
#include "programpaths.h"

namespace {

const char kUsage[] =
    "Usage: kytesxiservice [-createschema]\n"
    "\n"
    "Runs the KYT ESXi service in the foreground until a stop or deregister command, SIGTERM,\n"
    "SIGINT (Ctrl-C) or SIGHUP ends it through its orderly stop. Run it as root, or set\n"
    "KYTESXI_ROOT to a folder of your own. Once started it points its standard channels at\n"
    "/dev/null, so its log is the place to look:\n"
    "/var/tmp/kytesxi/kytesxi_service.log (below KYTESXI_ROOT when that is set).\n"
    "\n"
    "Options:\n"
    "  -createschema         create or extend the database tables, then end\n"
    "  -h, --help            show this text and end\n"
    "  --version             show the version and end\n"
    "\n"
    "Exit status:\n"
    "  0  -createschema made the tables; --help, --version\n"
    "  1  stopped in order: a stop or deregister command, SIGTERM, SIGINT or SIGHUP\n"
    "  2  an unknown argument; nothing was started\n"
    "  3  the start failed (its reason is on the console and in the log), or another\n"
    "     instance runs already\n"
    "\n"
    "Environment variables (a standard installation needs none of them):\n"
    "  KYTESXI_ROOT          folder put in front of every fixed path (/var/tmp/kytesxi,\n"
    "                        /var/run/kytesxid.pid, /opt/kytesxi/temp, ...)\n"
    "  KYTESXI_TIME_SCALE    positive integer that divides every interval and wait (default 1)\n"
    "  KYTESXI_PEER_PORT     replaces the fixed port (443) of the peers; for tests\n"
    "  KYTESXI_CA_FILE       PEM bundle of extra certificate authorities trusted for TLS peers\n"
    "  KYTESXI_TLS_INSECURE  1 switches TLS peer verification off; for test set-ups only\n"
    "  KYTESXI_KEY_FILE      file holding the credential key as 32 hexadecimal characters\n"
    "  KYTESXI_SCHEMA_DIR    folder of the shipped schema, template and registry files\n"
    "  KYTESXI_TEST_FAIL_WRITES  <first>:<count>[:<record class>]: the store refuses those\n"
    "                        writes, counted from the start; for tests only\n"
    "  KYTESXI_TEST_FAIL_WRITES_WHILE  a file: those writes are refused only while it exists;\n"
    "                        for tests only\n"
    "  KYTESXI_TEST_NO_STATE_WRITE_STORE  1: state writes go out without their record in the\n"
    "                        database; read only by the demo build kytesxiservice-demo, for\n"
    "                        benchmarks\n";

// -1 when the arguments let the service start; otherwise the exit status, once the usage or
// the version has been shown. Nothing is created or written before this answer: a mistyped
// option must not start a second service or touch the running one's files.
int checkArguments(int argc, char** argv)
{
    // Every argument is judged before any is acted on: "--version extra" names a mistake too, and
    // showing the version for it would pass the mistake as understood.
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (::strcasecmp(argument, "-createschema") == 0)
            continue;
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            help = true;
            continue;
        }
        if (std::strcmp(argument, "--version") == 0) {
            version = true;
            continue;
        }
        std::fprintf(stderr, "kytesxiservice: unknown argument \"%s\"\n\n%s", argument, kUsage);
        return CDYVKYTESXiApplication::kExitUsage;
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (version) {
        std::printf("kytesxiservice %s\n", CBuildVersion::text().toUtf8().constData());
        return 0;
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    const int usageStatus = checkArguments(argc, argv);
    if (usageStatus >= 0)
        return usageStatus;

    CDYVKYTESXiApplication app(argc, argv);
    // Qt fills its copy of the program's paths on first use without a lock; filled here, before
    // any thread runs, later readers (Qt's own plugin loading included) only copy it.
    (void)CProgramPaths::applicationDirPath();
    // The standard channels go to /dev/null below, before the start-up sequence has opened the
    // database: its failures still reach the operator's console through this copy.
    CGlobal::holdStartUpConsole();
    if (!CGlobal::setAppSettings(QStringLiteral("kytesxi"), QStringLiteral("kytesxi_service.log"))) {
        // The reason has been printed; without its own folder and log the service does not run.
        CGlobal::printOnConsole(QStringLiteral("KYT ESXi Service Initialization Failed"), true);
        std::exit(CDYVKYTESXiApplication::kExitStartFailed);
    }
    installQtMessageHandler();
    registerMetaTypes();

    // The running instance holds the pid file's lock, so asking before writing leaves its pid
    // file alone, and the operator still sees the answer on the console.
    if (CGlobal::checkForRunningDYVKYTESXiInstance(CGlobal::INSTANCE_SERVICE, CGlobal::MODE_SERVICE)) {
        const QString text = QStringLiteral("Another Instance of KYT ESXi service is running already");
        CGlobal::printOnConsole(text, true);
        KYT_LOG_INFO(text);
        std::exit(CDYVKYTESXiApplication::kExitStartFailed);
    }
    // The handlers come before the pid file, so a stop signal never leaves the file behind.
    if (!app.installStopSignalHandlers() || CDYVKYTESXiApplication::initializeApp() != 0) {
        const QString text = QStringLiteral("KYT ESXi Service Initialization Failed");
        CGlobal::printOnConsole(text, true);
        KYT_LOG_INFO(text);
        // Only a pid file this process wrote goes; a running instance's stays.
        CGlobal::deleteLinuxServicePidFile();
        std::exit(CDYVKYTESXiApplication::kExitStartFailed);
    }

    KYT_LOG_INFO(QStringLiteral("KYT ESXi Service: Main: Exit"));
    QTimer::singleShot(0, &app, &CDYVKYTESXiApplication::slot_startUpSequence);
    app.exec();
    // The service ends through its quit path; should the loop ever return, it ends as a stop.
    CGlobal::cleanUp();
    return CDYVKYTESXiApplication::kExitStopped;
}
