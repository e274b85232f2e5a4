// The service as a program: start-up and the single-instance rule, the schema-only run, the
// command queue answering the front end, stop and deregister through the quit path; and the
// wiring of the components, checked against the classes themselves.
#include <QDirIterator>
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaType>
#include <QMap>
#include <QPointer>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include "buildversion.h"
#include "commandinterface.h"
#include "dyvkytesxiapplication.h"
#include "eventwait.h"
#include "fakebaselineserver.h"
#include "faketls.h"
#include "filesdownloader.h"
#include "global.h"
#include "jobmanager.h"
#include "log.h"
#include "logger.h"
#include "metatypes.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "rismanager.h"
#include "scopedenv.h"
#include "servicestop.h"
#include "tessurainterface.h"
#include "vcenterinterface.h"
#include "vmware/app/servicetestutil.h"
#include "vmware/engine/enginestagingfixture.h"

namespace {

const QString kReady = QStringLiteral("First signal is emitted to trigger the polling interval");
const QString kClosing = QStringLiteral("Closing esxi application");

QStringList tablesOf(const QString& databaseFile)
{
    QStringList tables;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(databaseFile).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return tables;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            tables << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return tables;
}

bool storeNode(const QString& id, const QString& address, int state)
{
    CNodeData node;
    node.amm(QStringLiteral("node_id"), id);
    node.amm(QStringLiteral("node_ip"), address);
    node.amm(QStringLiteral("node_state"), state);
    node.amm(QStringLiteral("node_qom_id"), QStringLiteral("NA"));
    return node.save(-1, QString()) > 0;
}

QString withoutSpace(QString text)
{
    return text.remove(QRegularExpression(QStringLiteral("\\s")));
}

QString requestOf(int commandIndex)
{
    return CCommandClient::buildRequest(commandIndex, {});
}

// A set request as the front end writes it: an endpoint's address, user and password, the
// credentials enciphered.
QString setRequest(int addressIndex, const QString& user, const QString& password)
{
    QString userCipher;
    QString passwordCipher;
    if (!CCommandClient::encipher(user, userCipher) || !CCommandClient::encipher(password, passwordCipher))
        return QString();
    return CCommandClient::buildRequest(
        2, {{addressIndex, QStringLiteral("127.0.0.1")}, {addressIndex + 1, userCipher}, {addressIndex + 2, passwordCipher}});
}

// The stored request of a completed set row: the password member is there but empty, no value
// deciphers to the password, and the user is kept enciphered.
void expectCredentialsWithoutPassword(const QString& request, int userIndex, int passwordIndex, const QString& password)
{
    EXPECT_FALSE(request.contains(password));
    bool ok = false;
    const HSharedPtr command = CHIntent::toHIntentFromJson(request, ok);
    ASSERT_FALSE(command.isNull()) << request.toStdString();
    const HSharedPtr parameters = command->gh(QStringLiteral("parameters"), ok);
    ASSERT_FALSE(parameters.isNull());
    QSet<int> seen;
    for (const HSharedPtr& parameter : parameters->ghl(QStringLiteral("parameter"), ok)) {
        const int index = parameter->gi(QStringLiteral("parameter_index"), ok);
        const QString value = parameter->gs(QStringLiteral("parameter_value"), ok);
        seen << index;
        QString plain;
        // CGlobal answers false on success.
        const bool deciphered = !CGlobal::decrypt(value, plain, QString());
        if (index == passwordIndex) {
            EXPECT_TRUE(value.isEmpty()) << value.toStdString();
        }
        if (index == userIndex) {
            EXPECT_TRUE(deciphered);
            EXPECT_EQ(plain, QStringLiteral("administrator"));
        }
        if (deciphered) {
            EXPECT_NE(plain, password) << "parameter " << index;
        }
    }
    EXPECT_TRUE(seen.contains(passwordIndex));
    EXPECT_TRUE(seen.contains(userIndex));
}

} // namespace

// ---- start-up, single instance and the quit path ----

TEST_F(ServiceProcessTest, CreateSchemaCreatesEveryTableAndLeavesThroughTheQuitPath)
{
    QProcess* service = startService({QStringLiteral("-CreateSchema")});
    // Tables made: a finished run, which an installer can tell from a failed one.
    EXPECT_EQ(waitForExit(service), CDYVKYTESXiApplication::kExitSchemaCreated);

    const QStringList tables = tablesOf(databaseFile());
    for (const char* table : {"CCommandData", "CNodeData", "CManagerData", "CVcenterServerData", "CTessuraApplianceData",
                              "CNodeCommonSettings", "CJobEntry"}) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(tables.contains(QLatin1String(table))) << tables.join(QLatin1Char(',')).toStdString();
    }
    const QString log = logText();
    // Long records are broken into lines of 100 characters: compare without the white space.
    const QString arguments = QStringLiteral("Commands are %1, -CreateSchema").arg(serviceProgram());
    EXPECT_TRUE(withoutSpace(log).contains(withoutSpace(arguments))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("createschema executed, exit the service.")));
    EXPECT_TRUE(log.contains(kClosing));
    // No component was created and no poll started.
    EXPECT_FALSE(log.contains(QStringLiteral("Polling Interval Reached")));
    EXPECT_FALSE(QFile::exists(pidFile()));
}

TEST_F(ServiceProcessTest, SecondStartIsRefusedAndLeavesTheRunningInstancesPidFileAlone)
{
    QProcess* first = startServiceAndWait();
    const QString firstPid = QString::number(first->processId());
    ASSERT_EQ(pidFileText(), firstPid);

    QProcess* second = startService();
    EXPECT_EQ(waitForExit(second), CDYVKYTESXiApplication::kExitStartFailed);
    EXPECT_TRUE(QString::fromUtf8(second->readAllStandardOutput())
                    .contains(QStringLiteral("Another Instance of KYT ESXi service is running already")));
    EXPECT_EQ(pidFileText(), firstPid);
    EXPECT_EQ(first->state(), QProcess::Running);
    // Only the running instance ever started its sequence.
    EXPECT_EQ(logText().count(kReady), 1);

    EXPECT_EQ(runFrontEnd({QStringLiteral("stop")}), 0);
    EXPECT_EQ(waitForExit(first), CDYVKYTESXiApplication::kExitStopped);
}

TEST_F(ServiceProcessTest, FailedStartUpNamesThePathAndTheCauseOnTheConsoleAndInTheLog)
{
    struct Case {
        const char* name;
        bool blockFolder; // a plain file where the database folder belongs
        QByteArray databaseContent;
        const char* cause;
        QStringList arguments;
    };
    const Case cases[] = {
        {"database folder is a file", true, QByteArray(), " is not a folder", {}},
        {"database file is not one", false, QByteArray(4096, 'x'), "cannot be read: file is not a database", {}},
        // A schema-only run whose tables could not be made has failed, not finished.
        {"schema-only run, database file is not one", false, QByteArray(4096, 'x'),
         "cannot be read: file is not a database", {QStringLiteral("-createschema")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(rootPath(QStringLiteral("/var"))).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(c.blockFolder ? rootPath(QStringLiteral("/var/tmp/kytesxi")) : databaseFolder()));
        const QString named = c.blockFolder ? databaseFolder() : databaseFile();
        QFile blocker(named);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.write(c.databaseContent);
        blocker.close();

        QProcess* service = startService(c.arguments);
        EXPECT_EQ(waitForExit(service), CDYVKYTESXiApplication::kExitStartFailed);
        const QString console = consoleOf(service);
        const QString log = logText();
        // The log breaks long records into lines of 100 characters: compared without white space.
        for (const QString& text : {withoutSpace(console), withoutSpace(log)}) {
            EXPECT_TRUE(text.contains(withoutSpace(named + QLatin1String(c.cause)))) << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("Initializingthedatabasefailed"))) << text.toStdString();
        }
        EXPECT_TRUE(log.contains(kClosing));
        EXPECT_FALSE(log.contains(kReady));
        EXPECT_FALSE(QFile::exists(pidFile()));
    }
}

// The test setting that makes store writes fail is read once at start-up; a value that does
// not say which writes fail ends the start rather than running with none failing.
TEST_F(ServiceProcessTest, AWriteFailureSettingThatDoesNotParseEndsTheStartUp)
{
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TEST_FAIL_WRITES"), QStringLiteral("2:x"));
    QProcess* service = startService();
    EXPECT_EQ(waitForExit(service), CDYVKYTESXiApplication::kExitStartFailed);
    const QString console = consoleOf(service);
    EXPECT_TRUE(withoutSpace(console).contains(QStringLiteral("KYTESXI_TEST_FAIL_WRITESisnot<first>:<count>")))
        << console.toStdString();
    EXPECT_TRUE(logText().contains(kClosing));
    EXPECT_FALSE(logText().contains(kReady));
    EXPECT_FALSE(QFile::exists(pidFile()));
}

// A trust bundle, key file or byte bound that cannot be used ends the start with the setting
// named, rather than surfacing at the first request as a network fault or an unreadable
// credential, and at once, without the quit's wait for components that never started; usable
// ones let the service start.
TEST_F(ServiceProcessTest, SettingsThatCannotBeUsedEndTheStartUpWithTheSettingNamed)
{
    const CFakeTlsFiles& tls = CFakeTls::files();
    ASSERT_TRUE(tls.valid) << tls.error.toStdString();
    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());
    const auto writeFile = [&files](const char* name, const QByteArray& content) {
        const QString path = files.filePath(QLatin1String(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        return path;
    };
    const QString goodKey = writeFile("good.key", "00112233445566778899aabbccddeeff\n");
    const QString shortKey = writeFile("short.key", "00112233445566778899aabbccddee\n");
    const QString notPem = writeFile("notpem.crt", "not a certificate\n");
    const QString missing = files.filePath(QStringLiteral("missing.pem"));
    // One good certificate and one block that does not parse: Qt keeps the good one, OpenSSL
    // (and so libcurl and gSOAP) refuses the whole file.
    QFile goodCa(tls.caCertificate);
    ASSERT_TRUE(goodCa.open(QIODevice::ReadOnly));
    const QString mixed = writeFile("mixed.pem", goodCa.readAll()
                                                     + "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
    // A FIFO would hold a reader that opens it for a writer that never comes.
    const QString fifo = files.filePath(QStringLiteral("settings.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    struct Case {
        const char* name;
        QMap<QString, QString> settings;
        QString named; // empty: the service starts
    };
    const QString ca = QStringLiteral("KYTESXI_CA_FILE");
    const QString key = QStringLiteral("KYTESXI_KEY_FILE");
    const QString maxBytes = QStringLiteral("KYTESXI_DOWNLOAD_MAX_BYTES");
    const QString reserveBytes = QStringLiteral("KYTESXI_DOWNLOAD_RESERVE_BYTES");
    const QString timeScale = QStringLiteral("KYTESXI_TIME_SCALE");
    const QString peerPort = QStringLiteral("KYTESXI_PEER_PORT");
    const std::vector<Case> cases = {
        {"missing CA file", {{ca, missing}}, ca},
        {"CA file without a certificate", {{ca, notPem}}, ca},
        {"CA file with a good and a malformed certificate", {{ca, mixed}}, ca},
        {"CA file that is a FIFO", {{ca, fifo}}, ca},
        {"CA file that is a folder", {{ca, files.path()}}, ca},
        {"missing key file", {{key, missing}}, key},
        {"key file without a key", {{key, shortKey}}, key},
        {"key file that is a FIFO", {{key, fifo}}, key},
        {"key file that is a folder", {{key, files.path()}}, key},
        {"time scale that is no number", {{timeScale, QStringLiteral("abc")}}, timeScale},
        {"zero time scale", {{timeScale, QStringLiteral("0")}}, timeScale},
        {"time scale beyond an int", {{timeScale, QStringLiteral("2147483648")}}, timeScale},
        {"time scale set to nothing", {{timeScale, QString()}}, timeScale},
        {"time scale with a blank before it", {{timeScale, QStringLiteral(" 5")}}, timeScale},
        {"peer port beyond the ports", {{peerPort, QStringLiteral("70000")}}, peerPort},
        {"peer port that is no number", {{peerPort, QStringLiteral("https")}}, peerPort},
        {"download bound that is no number", {{maxBytes, QStringLiteral("abc")}}, maxBytes},
        {"zero download bound", {{maxBytes, QStringLiteral("0")}}, maxBytes},
        {"negative reserve", {{reserveBytes, QStringLiteral("-1")}}, reserveBytes},
        // Digits only, whatever their number: leading zeros leave an int.
        {"time scale with leading zeros", {{timeScale, QStringLiteral("00000000020")}}, QString()},
        {"all usable",
         {{ca, tls.caCertificate}, {key, goodKey}, {maxBytes, QStringLiteral("1048576")}, {reserveBytes, QStringLiteral("0")}},
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("KYTESXI_ROOT"), root.path());
        for (auto it = c.settings.cbegin(); it != c.settings.cend(); ++it)
            env.insert(it.key(), it.value());
        QProcess service;
        service.setProcessEnvironment(env);
        service.setWorkingDirectory(root.path());
        QElapsedTimer sinceStart;
        sinceStart.start();
        service.start(serviceProgram(), QStringList());
        ASSERT_TRUE(service.waitForStarted(kStartBoundMs)) << service.errorString().toStdString();
        const QString log = root.path() + QStringLiteral("/var/tmp/kytesxi/kytesxi_service.log");
        const auto logHolds = [&log](const QString& text) {
            QFile file(log);
            return file.open(QIODevice::ReadOnly) && withoutSpace(QString::fromUtf8(file.readAll())).contains(withoutSpace(text));
        };
        if (c.named.isEmpty()) {
            const QDeadlineTimer deadline(boundWithinBudget(kStartBoundMs));
            while (!logHolds(kReady) && service.state() != QProcess::NotRunning && !deadline.hasExpired())
                service.waitForFinished(10);
            EXPECT_TRUE(logHolds(kReady));
            EXPECT_EQ(service.state(), QProcess::Running);
            service.terminate();
            EXPECT_EQ(waitForExit(&service), CDYVKYTESXiApplication::kExitStopped);
            continue;
        }
        EXPECT_EQ(waitForExit(&service), CDYVKYTESXiApplication::kExitStartFailed);
        // Nothing was started that the quit wait serves: a time scale that is no number (read as
        // 1, where that wait is whole) ends the start as fast as any other bad setting.
        EXPECT_LT(sinceStart.elapsed(), CDYVKYTESXiApplication::kQuitWaitMs);
        const QString console = consoleOf(&service);
        EXPECT_TRUE(withoutSpace(console).contains(c.named)) << console.toStdString();
        EXPECT_TRUE(logHolds(c.named));
        EXPECT_TRUE(logHolds(kClosing));
        EXPECT_FALSE(logHolds(kReady));
        EXPECT_FALSE(QFile::exists(root.path() + QStringLiteral("/var/run/kytesxid.pid")));
    }
}

TEST_F(ServiceProcessTest, StopSignalsEndTheServiceThroughItsQuitPath)
{
    const QMap<int, QString> names = {
        {SIGTERM, QStringLiteral("SIGTERM")}, {SIGINT, QStringLiteral("SIGINT")}, {SIGHUP, QStringLiteral("SIGHUP")}};
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        const int number = it.key();
        const QString& name = it.value();
        SCOPED_TRACE(name.toStdString());
        const int readyBefore = logText().count(kReady);
        QProcess* service = startService();
        ASSERT_TRUE(waitForLog(kReady, readyBefore + 1));
        ASSERT_EQ(pidFileText(), QString::number(service->processId()));

        ASSERT_EQ(::kill(static_cast<pid_t>(service->processId()), number), 0);
        EXPECT_EQ(waitForExit(service), CDYVKYTESXiApplication::kExitStopped);
        EXPECT_FALSE(QFile::exists(pidFile()));
        const QString log = logText();
        const int received = log.lastIndexOf(name + QStringLiteral(" received: the service stops"));
        ASSERT_GE(received, 0) << log.toStdString();
        EXPECT_GT(log.indexOf(kClosing, received), received);
    }
}

// The benchmarks' switch that keeps each state-write record in memory only is the demo build's:
// the installed service ignores it (and so stores every record before its write goes out), while
// the demo build the benchmarks run takes it and says so.
TEST_F(ServiceProcessTest, OnlyTheDemoBuildReadsTheSwitchThatKeepsStateWriteRecordsInMemory)
{
    const QString taken = QStringLiteral("KYTESXI_TEST_NO_STATE_WRITE_STORE is set: state writes into the server "
                                         "settings go out without their record in the database");
    struct Case {
        const char* name;
        QString program;
        bool read;
    };
    const Case cases[] = {
        {"the installed service", serviceProgram(), false},
        {"the demo build", QStringLiteral(KYTESXI_BINARY_DIR "/vmware/kytesxiservice-demo"), true},
    };
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TEST_NO_STATE_WRITE_STORE"), QStringLiteral("1"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int started = logText().count(kReady);
        const int takenBefore = withoutSpace(logText()).count(withoutSpace(taken));
        QProcess* service = startService(QStringList(), c.program);
        ASSERT_TRUE(waitForLog(kReady, started + 1));
        ASSERT_EQ(::kill(static_cast<pid_t>(service->processId()), SIGTERM), 0);
        EXPECT_EQ(waitForExit(service), CDYVKYTESXiApplication::kExitStopped);
        EXPECT_EQ(withoutSpace(logText()).count(withoutSpace(taken)) - takenBefore, c.read ? 1 : 0);
    }
}

TEST_F(ServiceProcessTest, UsageIsShownAndNothingStarts)
{
    struct Case {
        QStringList arguments;
        int exitStatus;
        const char* told; // on standard error, or on standard output for 0
    };
    const Case cases[] = {
        {{QStringLiteral("--help")}, 0, "Usage: kytesxiservice [-createschema]"},
        {{QStringLiteral("-h")}, 0, "Usage: kytesxiservice [-createschema]"},
        {{QStringLiteral("--bogus")}, 2, "kytesxiservice: unknown argument \"--bogus\""},
        {{QStringLiteral("-createschema"), QStringLiteral("extra")}, 2, "kytesxiservice: unknown argument \"extra\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        QProcess* service = startService(c.arguments);
        EXPECT_EQ(waitForExit(service), c.exitStatus);
        const QString output = QString::fromUtf8(service->readAllStandardOutput());
        const QString error = QString::fromUtf8(service->readAllStandardError());
        const QString told = c.exitStatus == 0 ? output : error;
        EXPECT_TRUE(told.contains(QLatin1String(c.told))) << told.toStdString();
        for (const char* word : {"-createschema", "--help", "KYTESXI_ROOT", "KYTESXI_TIME_SCALE", "KYTESXI_PEER_PORT",
                                 "KYTESXI_CA_FILE", "KYTESXI_TLS_INSECURE", "KYTESXI_KEY_FILE", "KYTESXI_SCHEMA_DIR",
                                 "KYTESXI_TEST_FAIL_WRITES"}) {
            EXPECT_TRUE(told.contains(QLatin1String(word))) << word;
        }
        // Neither a folder nor a log nor a pid file: the service never began.
        EXPECT_FALSE(QFileInfo::exists(rootPath(QStringLiteral("/var")))) << "something was written";
        EXPECT_FALSE(QFileInfo::exists(rootPath(QStringLiteral("/opt"))));
    }
}

// Both programs name the version the build filled in, and start nothing for it.
TEST_F(ServiceProcessTest, BothProgramsNameTheirVersion)
{
    const struct {
        QString program;
        const char* name;
    } programs[] = {{serviceProgram(), "kytesxiservice"}, {frontEndProgram(), "kytesxi"}};
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(p.program, {QStringLiteral("--version")});
        ASSERT_TRUE(process.waitForFinished(kExitBoundMs));
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_EQ(QString::fromUtf8(process.readAllStandardOutput()),
                  QStringLiteral("%1 %2\n").arg(QLatin1String(p.name), CBuildVersion::text()));
        // A word after it is a usage error, not a version shown for a mistake.
        process.start(p.program, {QStringLiteral("--version"), QStringLiteral("extra")});
        ASSERT_TRUE(process.waitForFinished(kExitBoundMs));
        EXPECT_EQ(process.exitCode(), 2);
        EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
        EXPECT_TRUE(process.readAllStandardError().contains("\"extra\""));
    }
    EXPECT_FALSE(QFileInfo::exists(rootPath(QStringLiteral("/var")))) << "something was written";
}

// ---- squatted and planted files ----

namespace {

// Another local user: root hands files and folders over to it with chown.
const uid_t kOtherUser = 65534;

bool handOver(const QString& path)
{
    return ::lchown(QFile::encodeName(path).constData(), kOtherUser, kOtherUser) == 0;
}

bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace

// What another local user may have prepared in /var/tmp or /var/run before the service's first
// start: the service refuses to start, says why on the console, and writes nothing through it.
TEST_F(ServiceProcessTest, SquattedFoldersAndPlantedFilesAreRefusedWithTheirReason)
{
    const QString serviceFolder = rootPath(QStringLiteral("/var/tmp/kytesxi"));
    const QString log = serviceFolder + QStringLiteral("/kytesxi_service.log");
    const QString target = rootPath(QStringLiteral("/etc/shadow"));
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<bool()> plant;
        QString reason;
    };
    const Case cases[] = {
        {"folder of another user, open to all, with a log link", true,
         [&] {
             return QDir().mkpath(serviceFolder) && setMode(serviceFolder, 0777) && QFile::link(target, log)
                    && handOver(log) && handOver(serviceFolder);
         },
         serviceFolder + QStringLiteral(" is owned by another user (uid 65534)")},
        {"own folder open to all", false,
         [&] { return QDir().mkpath(serviceFolder) && setMode(serviceFolder, 0777) && QFile::link(target, log); },
         serviceFolder + QStringLiteral(" is writable by group or others (mode 0777)")},
        {"a link in place of the folder", false,
         [&] {
             return QDir().mkpath(rootPath(QStringLiteral("/elsewhere"))) && QDir().mkpath(rootPath(QStringLiteral("/var/tmp")))
                    && QFile::link(rootPath(QStringLiteral("/elsewhere")), serviceFolder);
         },
         serviceFolder + QStringLiteral(" is a symbolic link")},
        {"a log link in the own folder", false, [&] { return QDir().mkpath(serviceFolder) && QFile::link(target, log); },
         log + QStringLiteral(" is a symbolic link")},
        {"database folder open to all", false,
         [&] { return QDir().mkpath(databaseFolder()) && setMode(databaseFolder(), 0777); },
         databaseFolder() + QStringLiteral(" is writable by group or others (mode 0777)")},
        {"a database link", false,
         [&] { return QDir().mkpath(databaseFolder()) && QFile::link(target, databaseFile()); },
         databaseFile() + QStringLiteral(" is a symbolic link")},
        {"a pid file link", false,
         [&] { return QDir().mkpath(QFileInfo(pidFile()).absolutePath()) && QFile::link(target, pidFile()); },
         pidFile() + QStringLiteral(" is a symbolic link")},
        {"a parent of the hand-over folder of another user", true,
         [&] { return QDir().mkpath(rootPath(QStringLiteral("/opt/kytesxi"))) && handOver(rootPath(QStringLiteral("/opt/kytesxi"))); },
         rootPath(QStringLiteral("/opt/kytesxi")) + QStringLiteral(" is owned by another user (uid 65534)")},
        {"a parent of the service's folder open to all", false,
         [&] { return QDir().mkpath(rootPath(QStringLiteral("/var/tmp"))) && setMode(rootPath(QStringLiteral("/var")), 0777); },
         rootPath(QStringLiteral("/var")) + QStringLiteral(" is writable by group or others (mode 0777)")},
        {"a pid file of another user", true,
         [&] {
             QFile file(pidFile());
             return QDir().mkpath(QFileInfo(pidFile()).absolutePath()) && file.open(QIODevice::WriteOnly)
                    && file.write("1") == 1 && file.flush() && handOver(pidFile());
         },
         pidFile() + QStringLiteral(" is owned by another user (uid 65534)")},
    };
    const QByteArray original("root:*:19000:0:99999:7:::\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        for (const char* top : {"/var", "/opt", "/elsewhere", "/etc"})
            QDir(rootPath(QLatin1String(top))).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(target).absolutePath()));
        {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(original);
        }
        ASSERT_TRUE(c.plant());

        QProcess* service = startService();
        EXPECT_EQ(waitForExit(service), CDYVKYTESXiApplication::kExitStartFailed);
        const QString console = consoleOf(service);
        EXPECT_TRUE(console.contains(c.reason)) << console.toStdString();
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), original);
        EXPECT_TRUE(QDir(rootPath(QStringLiteral("/elsewhere"))).isEmpty());
        EXPECT_FALSE(logText().contains(kReady));
    }
}

TEST_F(ServiceProcessTest, PlantedDatabaseOfAnotherUserIsRefusedAndItsCommandsNeverRun)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing the database to another user needs root";
    ASSERT_TRUE(openDatabase());
    const qlonglong stop = writeRow(requestOf(4));
    ASSERT_GT(stop, 0);
    CDBConnectionPool::getInstance()->reset();
    ASSERT_TRUE(handOver(databaseFile()));
    ASSERT_TRUE(setMode(databaseFile(), 0644));

    QProcess* service = startService();
    EXPECT_EQ(waitForExit(service), CDYVKYTESXiApplication::kExitStartFailed);
    const QString reason = databaseFile() + QStringLiteral(" is owned by another user (uid 65534)");
    const QString console = consoleOf(service);
    EXPECT_TRUE(console.contains(reason)) << console.toStdString();
    EXPECT_TRUE(withoutSpace(logText()).contains(withoutSpace(reason)));

    // Neither adopted nor used: owner, mode and the waiting command are as they were.
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(databaseFile()).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_TRUE(openDatabase());
    bool ok = false;
    const HSharedPtr row = CHIntent::findOne(QStringLiteral("CCommandData"), ok, QStringLiteral("h_id = {%1}").arg(stop));
    ASSERT_FALSE(row.isNull());
    EXPECT_EQ(row->gs(QStringLiteral("command_status"), ok), QString::fromLatin1(CCommandData::STATUS_PENDING));
    EXPECT_FALSE(logText().contains(QStringLiteral("Signalling to set service state as stopped")));
}

TEST_F(ServiceProcessTest, StopIsAnsweredAndEndsTheServiceCleanly)
{
    QProcess* service = startServiceAndWait();
    // Let the poll cycle run through the components twice, so its queued signals have travelled.
    ASSERT_TRUE(waitForLog(QStringLiteral("Polling operation is complete"), 2));

    QString output;
    EXPECT_EQ(runFrontEnd({QStringLiteral("stop")}, &output), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("Service stopped successfully"))) << output.toStdString();
    EXPECT_EQ(waitForExit(service), CDYVKYTESXiApplication::kExitStopped);
    EXPECT_FALSE(QFile::exists(pidFile()));

    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("No nodes available, signal to set the service state as stopped is completed")));
    EXPECT_LT(log.indexOf(QStringLiteral("set stop service completed")), log.indexOf(kClosing));
    // Every connection resolved and every queued argument type was known.
    for (const char* warning : {"No such signal", "No such slot", "Cannot queue arguments"}) {
        SCOPED_TRACE(warning);
        EXPECT_FALSE(log.contains(QLatin1String(warning))) << log.toStdString();
    }
}

TEST_F(ServiceProcessTest, DeregisterIsAnsweredAndEndsTheService)
{
    QProcess* service = startServiceAndWait();
    QString output;
    EXPECT_EQ(runFrontEnd({QStringLiteral("deregister")}, &output), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("Provider deregistered succesfully"))) << output.toStdString();
    EXPECT_EQ(waitForExit(service), CDYVKYTESXiApplication::kExitStopped);
    EXPECT_FALSE(QFile::exists(pidFile()));
}

// ---- commands ----

// The front end wakes the service after writing its row. With the service's own intervals (a
// command tick of 10 s) the answer must come within the front end's 5 s bound, and three rows
// written together must all be served after one wake-up; wake-ups with nothing to serve, many
// of them at once, change nothing.
TEST_F(ServiceProcessTest, AWokenServiceAnswersWithoutWaitingForTheCommandTick)
{
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QStringLiteral("1"));
    ASSERT_TRUE(openDatabase());
    QProcess* service = startServiceAndWait();
    const pid_t pid = static_cast<pid_t>(service->processId());
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(::kill(pid, SIGUSR1), 0);

    QString output;
    EXPECT_EQ(runFrontEnd({QStringLiteral("status"), QStringLiteral("--json")}, &output, 5), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("\"nodecount\""))) << output.toStdString();

    QList<qlonglong> rows;
    for (int i = 0; i < 3; ++i)
        rows << writeRow(CCommandClient::buildRequest(8, {}));
    ASSERT_FALSE(rows.contains(0));
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    const QDeadlineTimer deadline(5000);
    int completed = 0;
    while (!deadline.hasExpired()) {
        completed = 0;
        for (const qlonglong row : qAsConst(rows)) {
            bool ok = false;
            const HSharedPtr stored = CHIntent::findOne(QStringLiteral("CCommandData"), ok,
                                                        QStringLiteral("h_id = {%1}").arg(row));
            if (!stored.isNull()
                && stored->gs(QStringLiteral("command_status"), ok) == QLatin1String(CCommandData::STATUS_COMPLETED))
                ++completed;
        }
        if (completed == rows.size())
            break;
        QThread::msleep(20);
    }
    EXPECT_EQ(completed, rows.size()) << logText().toStdString();

    // Still running, and nothing took the wake-ups for a stop.
    EXPECT_EQ(service->state(), QProcess::Running);
    EXPECT_FALSE(logText().contains(QStringLiteral("received: the service stops")));
    EXPECT_TRUE(QFile::exists(pidFile()));
}


// The front end wakes the holder of the pid file when its program is the service's, the demo
// build's included: with the service's own intervals (a command tick of 10 s) the demo answers
// within the front end's 5 s bound, as the service does. Only the whole name counts: a program
// whose name merely begins with the service's is not signalled, and its row waits for its tick.
TEST_F(ServiceProcessTest, TheFrontEndWakesTheServiceAndItsDemoBuildByTheirWholeNames)
{
    // Beside the build's programs, so that the copy finds the same ../schemas folder.
    QTemporaryDir folder(QStringLiteral(KYTESXI_BINARY_DIR "/wake-XXXXXX"));
    ASSERT_TRUE(folder.isValid());
    const QString lookalike = folder.filePath(QStringLiteral("kytesxiservice-demox"));
    ASSERT_TRUE(::link(QFile::encodeName(serviceProgram()).constData(), QFile::encodeName(lookalike).constData()) == 0
                || QFile::copy(serviceProgram(), lookalike));
    struct Case {
        const char* name;
        QString program;
        const char* timeScale;
        bool woken;
    };
    const Case cases[] = {
        {"service", serviceProgram(), "1", true},
        {"demo", QStringLiteral(KYTESXI_BINARY_DIR "/vmware/kytesxiservice-demo"), "1", true},
        // Its own tick comes soon: only the front end's log tells whether it was woken.
        {"a program named like the demo and more", lookalike, nullptr, false},
    };
    ASSERT_TRUE(openDatabase());
    const QString frontEndLog = rootPath(QStringLiteral("/var/tmp/kytesxi/kytesxi_frontend.log"));
    const QString ready = QStringLiteral("First signal is emitted to trigger the polling interval");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.timeScale)
            m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QLatin1String(c.timeScale));
        else
            m_extraEnvironment.remove(QStringLiteral("KYTESXI_TIME_SCALE"));
        const int started = logText().count(ready);
        QProcess* service = startService(QStringList(), c.program);
        ASSERT_TRUE(waitForLog(ready, started + 1));
        QFile::remove(frontEndLog);

        QString output;
        EXPECT_EQ(runFrontEnd({QStringLiteral("status"), QStringLiteral("--json")}, &output, c.woken ? 5 : 60), 0)
            << output.toStdString();
        QFile file(frontEndLog);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The logger breaks long records and trims each piece: looked at without white space.
        const QString logged = QString::fromUtf8(file.readAll()).remove(QRegularExpression(QStringLiteral("\\s")));
        EXPECT_EQ(logged.contains(QStringLiteral("wasnotwoken")), !c.woken) << logged.toStdString();
        if (!c.woken) {
            EXPECT_TRUE(logged.contains(QStringLiteral("runs\"kytesxiservice-demox\",nottheservice")))
                << logged.toStdString();
        }
        ASSERT_EQ(::kill(static_cast<pid_t>(service->processId()), SIGKILL), 0);
        EXPECT_EQ(waitForExit(service), -1);
    }
}

TEST_F(ServiceProcessTest, StatusAndSetAreAnswered)
{
    ASSERT_TRUE(openDatabase());
    ASSERT_TRUE(storeNode(QStringLiteral("esx-1"), QStringLiteral("10.0.0.1"), CNodeData::NODE_PENDING));
    startServiceAndWait();

    QString output;
    EXPECT_EQ(runFrontEnd({QStringLiteral("status"), QStringLiteral("--json")}, &output), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("\"nodecount\": 1"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("\"Host Header\": \"Host ID : esx-1\"")));
    EXPECT_TRUE(output.contains(QStringLiteral("\"Node Summary\": \"1 number of nodes, 1 Pending\"")));
    EXPECT_TRUE(output.contains(QStringLiteral("\"Mode of Operation\": \"autodeploy\"")));

    EXPECT_EQ(runFrontEnd({QStringLiteral("set"), QStringLiteral("--mode"), QStringLiteral("AUTODEPLOYREBOOT")}, &output), 0);
    EXPECT_EQ(output.trimmed(), QStringLiteral("Set Mode: autodeployreboot"));
    EXPECT_EQ(runFrontEnd({QStringLiteral("set"), QStringLiteral("--mode"), QStringLiteral("autodeployreboot")}, &output), 0);
    EXPECT_EQ(output.trimmed(), QStringLiteral("Mode already set to autodeployreboot"));
    EXPECT_EQ(runFrontEnd({QStringLiteral("status"), QStringLiteral("--json")}, &output), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("\"Mode of Operation\": \"autodeployreboot\""))) << output.toStdString();

    // The front end's row carries the credentials enciphered; once answered, the row keeps the
    // user but no form of the password.
    QFile passwordFile(rootPath(QStringLiteral("/password")));
    ASSERT_TRUE(passwordFile.open(QIODevice::WriteOnly));
    passwordFile.write("not-in-the-clear\n");
    passwordFile.close();
    struct Endpoint {
        const char* prefix;
        int userIndex;
        int passwordIndex;
        const char* response;
    };
    const Endpoint endpoints[] = {
        // The login test reaches no vCenter on this machine.
        {"vcenter", 5, 6, "Failed to connect to vCenter server. <vCenter server is unreachable"},
        {"appliance", 2, 3, "Failed to get X-Api-Version from the management host"},
    };
    for (const Endpoint& endpoint : endpoints) {
        SCOPED_TRACE(endpoint.prefix);
        const QString prefix = QStringLiteral("--") + QLatin1String(endpoint.prefix);
        EXPECT_EQ(runFrontEnd({QStringLiteral("set"), prefix + QStringLiteral("-ip"), QStringLiteral("127.0.0.1"),
                               prefix + QStringLiteral("-user"), QStringLiteral("administrator"),
                               prefix + QStringLiteral("-password-file"), passwordFile.fileName()},
                              &output),
                  1);
        EXPECT_TRUE(output.contains(QLatin1String(endpoint.response))) << output.toStdString();
        bool ok = false;
        const HIntentList rows = CHIntent::all(QStringLiteral("CCommandData"), ok, 0, 1, QStringLiteral("h_id"), false);
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows.first()->gs(QStringLiteral("command_status"), ok), QLatin1String(CCommandData::STATUS_COMPLETED));
        expectCredentialsWithoutPassword(rows.first()->gs(QStringLiteral("command_request"), ok), endpoint.userIndex,
                                         endpoint.passwordIndex, QStringLiteral("not-in-the-clear"));
    }
    EXPECT_FALSE(logText().contains(QStringLiteral("not-in-the-clear")));
}

TEST_F(ServiceProcessTest, UnreadableRowsAreCompletedWithAnErrorAndTheQueueGoesOn)
{
    ASSERT_TRUE(openDatabase());
    startServiceAndWait();

    struct Case {
        const char* request;
        int returnCode;
        const char* response;
    };
    const Case cases[] = {
        {"this is not JSON", 1, "Command request is not valid JSON"},
        {"", 1, "Command request is not valid JSON"},
        {"{\"parameters\":{}}", 1, "Command request has no integer \"command_index\""},
        {"{\"command_index\":\"eight\"}", 1, "Command request has no integer \"command_index\""},
    };
    QList<qlonglong> ids;
    for (const Case& c : cases)
        ids << writeRow(QString::fromUtf8(c.request));
    const qlonglong statusRow = writeRow(requestOf(8));
    ASSERT_GT(statusRow, 0);

    const HSharedPtr status = answerOf(statusRow);
    ASSERT_FALSE(status.isNull());
    bool ok = false;
    EXPECT_EQ(status->gi(QStringLiteral("returncode"), ok), 0);
    EXPECT_FALSE(status->gh(QStringLiteral("nodereport"), ok).isNull());

    for (int i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].request);
        const HSharedPtr answer = answerOf(ids.at(i));
        ASSERT_FALSE(answer.isNull());
        EXPECT_EQ(answer->gi(QStringLiteral("returncode"), ok), cases[i].returnCode);
        EXPECT_EQ(answer->gs(QStringLiteral("response"), ok), QString::fromUtf8(cases[i].response));
    }

    // An index the service does not know is completed with an empty answer.
    const qlonglong unsupported = writeRow(requestOf(5));
    QString text = QStringLiteral("unset");
    EXPECT_TRUE(CCommandClient::waitForAnswer(unsupported, kAnswerBoundMs, text));
    EXPECT_TRUE(text.isEmpty());
}

TEST_F(ServiceProcessTest, RowsLeftInProgressAreCompletedAtStartUpAndNeverRunAgain)
{
    ASSERT_TRUE(openDatabase());
    // A stop and a set that a killed service had taken but not answered, and a status still
    // waiting.
    const qlonglong interrupted = writeRow(requestOf(4), CCommandData::STATUS_INPROGRESS);
    const qlonglong interruptedSet = writeRow(setRequest(4, QStringLiteral("administrator"),
                                                         QStringLiteral("left-behind")),
                                              CCommandData::STATUS_INPROGRESS);
    const qlonglong waiting = writeRow(requestOf(8));
    ASSERT_GT(interrupted, 0);
    ASSERT_GT(interruptedSet, 0);
    ASSERT_GT(waiting, 0);

    QProcess* service = startServiceAndWait();
    const HSharedPtr status = answerOf(waiting);
    ASSERT_FALSE(status.isNull());
    bool ok = false;
    EXPECT_EQ(status->gi(QStringLiteral("returncode"), ok), 0);

    const HSharedPtr answer = answerOf(interrupted);
    ASSERT_FALSE(answer.isNull());
    EXPECT_EQ(answer->gi(QStringLiteral("returncode"), ok), 1);
    EXPECT_EQ(answer->gs(QStringLiteral("response"), ok), QStringLiteral("Command interrupted by service restart"));
    ASSERT_FALSE(answerOf(interruptedSet).isNull());
    const HSharedPtr setRow =
        CHIntent::findOne(QStringLiteral("CCommandData"), ok, QStringLiteral("h_id = {%1}").arg(interruptedSet));
    ASSERT_FALSE(setRow.isNull());
    expectCredentialsWithoutPassword(setRow->gs(QStringLiteral("command_request"), ok), 5, 6,
                                     QStringLiteral("left-behind"));
    // The stop was not carried out.
    EXPECT_EQ(service->state(), QProcess::Running);
    EXPECT_FALSE(logText().contains(QStringLiteral("Signalling to set service state as stopped")));
}

TEST_F(ServiceProcessTest, StopIsRefusedWhileANodeIsInTheMiddleOfADeployment)
{
    ASSERT_TRUE(openDatabase());
    // State 9 shows as "Installing" but its run is over: only the node whose host is being
    // activated counts (a staging or installing node is settled as failed by the start-up
    // recovery, since the restart interrupted its run).
    ASSERT_TRUE(storeNode(QStringLiteral("esx-1"), QStringLiteral("10.0.0.1"), CNodeData::NODE_INSTALL_SUCCESS));
    ASSERT_TRUE(storeNode(QStringLiteral("esx-2"), QStringLiteral("10.0.0.2"), CNodeData::NODE_ACTIVATING));
    QProcess* service = startServiceAndWait();

    QString output;
    EXPECT_EQ(runFrontEnd({QStringLiteral("stop")}, &output), 1);
    EXPECT_TRUE(output.contains(QStringLiteral(
        "Service cannot be stopped as following nodes are in staging/installing/activating state.\n10.0.0.2")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Return code 13")));
    EXPECT_FALSE(output.contains(QStringLiteral("10.0.0.1")));

    // The service runs on and serves the next command.
    EXPECT_EQ(runFrontEnd({QStringLiteral("status")}), 0);
    EXPECT_EQ(service->state(), QProcess::Running);
    EXPECT_EQ(pidFileText(), QString::number(service->processId()));
}

// ---- the front end ----

TEST_F(ServiceProcessTest, FrontEndWritesNothingWhileNoServiceRuns)
{
    QString output;
    EXPECT_EQ(runFrontEnd({QStringLiteral("status")}, &output, 1), 3);
    // The pid file it looked at: under another KYTESXI_ROOT the service's is elsewhere.
    EXPECT_EQ(output, QStringLiteral("The KYT ESXi service is not running: no service holds its pid file %1; start it "
                                     "(systemctl start kytesxi, or scripts/run.sh --real), or give kytesxi the "
                                     "KYTESXI_ROOT the service runs under\n")
                          .arg(pidFile()));
    // Not even its log or a folder.
    EXPECT_TRUE(QDir(rootPath(QString())).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

namespace {

const uid_t kNobody = 65534;

// Starts its program as the user "nobody" when the test runs as root, to whom file modes
// refuse nothing.
class CUnprivilegedProcess : public QProcess
{
protected:
    void setupChildProcess() override
    {
        // In the child between fork and exec: plain system calls only.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(125);
    }
};

} // namespace

// The front end against a command table that no service serves: the test holds the pid file's
// lock as a running service does, so the front end takes the service for running and every
// row it writes stays pending.
class FrontEndTest : public ServiceProcessTest
{
protected:
    void SetUp() override
    {
        ServiceProcessTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(pidFile()).absolutePath()));
        m_pidFd = ::open(QFile::encodeName(pidFile()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(m_pidFd, 0);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(m_pidFd, F_SETLK, &lock), 0);
        ASSERT_TRUE(openDatabase());
    }

    void TearDown() override
    {
        releasePidLock();
        ServiceProcessTest::TearDown();
    }

    void releasePidLock()
    {
        if (m_pidFd >= 0)
            ::close(m_pidFd);
        m_pidFd = -1;
    }

    static HIntentList commandRows()
    {
        bool ok = false;
        const HIntentList rows = CHIntent::all(QStringLiteral("CCommandData"), ok, 0, 100, QStringLiteral("h_id"), true);
        EXPECT_TRUE(ok);
        return rows;
    }

    QString frontEndLog() const { return rootPath(QStringLiteral("/var/tmp/kytesxi/kytesxi_frontend.log")); }

    // Dates the pid file as written this many seconds ago: a service that has run that long. The
    // one the fixture writes is a service that has just started.
    bool datePidFile(int secondsAgo) const
    {
        struct timeval times[2] = {};
        ::gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= secondsAgo;
        times[1] = times[0];
        return ::utimes(QFile::encodeName(pidFile()).constData(), times) == 0;
    }

    // Lets go of the database and takes its files away, as a service that has not made it yet.
    void removeDatabase() const
    {
        CDBConnectionPool::getInstance()->reset();
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(databaseFile() + QLatin1String(suffix));
    }

    // Runs the front end with exactly these arguments and this standard input; its exit status
    // (-1 when it did not end in time) and output.
    int runWithInput(const QStringList& arguments, const QByteArray& input, QString* output)
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(frontEndProgram(), arguments);
        if (!process.waitForStarted(kStartBoundMs))
            return -1;
        process.write(input);
        process.closeWriteChannel();
        if (!process.waitForFinished(kExitBoundMs))
            return -1;
        *output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QString writeFile(const QString& name, const QByteArray& content) const
    {
        QFile file(rootPath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    }

    int m_pidFd = -1;
};

TEST_F(FrontEndTest, AnUnknownModeOrAnIncompleteEndpointIsRefusedBeforeAnythingIsQueued)
{
    const QString password = writeFile(QStringLiteral("/password"), "secret\n");
    const QString empty = writeFile(QStringLiteral("/empty"), "\n");
    const QString blanks = writeFile(QStringLiteral("/blanks"), "   \nsecret\n");
    const QString tab = writeFile(QStringLiteral("/tab"), "\t\r\n");
    struct Case {
        QStringList arguments;
        QString message;
    };
    const Case cases[] = {
        // The service would answer any other word as "autodeploy".
        {{"--mode", "bogus"}, "--mode must be autodeploy or autodeployreboot, not \"bogus\""},
        {{"--mode", ""}, "--mode must be autodeploy or autodeployreboot, not \"\""},
        // An address without a user.
        {{"--vcenter-ip", "127.0.0.1"}, "--vcenter-ip needs --vcenter-user and a password"},
        {{"--appliance-ip", "127.0.0.1", "--appliance-password-file", password},
         "--appliance-ip needs --appliance-user and a password"},
        // A user without a password: none given and no terminal, an empty file, empty standard input.
        {{"--vcenter-ip", "127.0.0.1", "--vcenter-user", "administrator"}, "--vcenter-user needs a password"},
        {{"--appliance-ip", "127.0.0.1", "--appliance-user", "admin", "--appliance-password-file", empty},
         "--appliance-user needs a password"},
        {{"--vcenter-ip", "127.0.0.1", "--vcenter-user", "administrator", "--vcenter-password-file", "-"},
         "--vcenter-user needs a password"},
        // A first line of blanks or a tab is no password, as a blank user is no user.
        {{"--appliance-ip", "127.0.0.1", "--appliance-user", "admin", "--appliance-password-file", blanks},
         "--appliance-user needs a password: the first line of --appliance-password-file"},
        {{"--vcenter-ip", "127.0.0.1", "--vcenter-user", "administrator", "--vcenter-password-file", tab},
         "--vcenter-user needs a password: the first line of --vcenter-password-file"},
        {{"--vcenter-ip", "127.0.0.1", "--vcenter-user", " \t", "--vcenter-password-file", password},
         "--vcenter-user needs a value, not an empty one"},
        // Credentials or a domain without the address they belong to; the service ignores them.
        {{"--vcenter-user", "administrator", "--vcenter-password-file", password}, "--vcenter-user needs --vcenter-ip"},
        {{"--appliance-password-file", password}, "--appliance-password-file needs --appliance-ip"},
        {{"--appliance-domain", "corp"}, "--appliance-domain needs --appliance-ip"},
        // One bad part refuses the whole command, the valid mode with it.
        {{"--mode", "autodeploy", "--appliance-ip", "127.0.0.1"}, "--appliance-ip needs --appliance-user and a password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        QString output;
        EXPECT_EQ(runFrontEnd(QStringList{QStringLiteral("set")} + c.arguments, &output, 1), 2);
        EXPECT_TRUE(output.startsWith(c.message)) << output.toStdString();
        EXPECT_EQ(output.trimmed().count(QLatin1Char('\n')), 0) << output.toStdString();
        EXPECT_TRUE(commandRows().isEmpty());
    }
    EXPECT_FALSE(QFile::exists(frontEndLog()));
}

TEST_F(FrontEndTest, ACommandThatTimesOutSaysItStaysQueuedAndIsAnsweredLater)
{
    QString output;
    EXPECT_EQ(runFrontEnd({QStringLiteral("set"), QStringLiteral("--mode"), QStringLiteral("AutoDeployReboot")}, &output, 1),
              4);
    const HIntentList rows = commandRows();
    ASSERT_EQ(rows.size(), 1);
    bool ok = false;
    const qlonglong row = rows.first()->gll(QStringLiteral("h_id"), ok);
    EXPECT_EQ(rows.first()->gs(QStringLiteral("command_status"), ok), QLatin1String(CCommandData::STATUS_PENDING));
    // Its output is no terminal: the message alone, no progress line before it.
    // A status asked meanwhile would queue behind it: the message says so rather than send the
    // operator there.
    EXPECT_EQ(output.toStdString(), QStringLiteral("No answer from the KYT ESXi service within 1 s; the command stays "
                                                   "queued as row %1 and will still run; the service carries out one "
                                                   "command at a time, in order, so a kytesxi status asked meanwhile "
                                                   "is answered only after it; the service's log %2 shows when it has "
                                                   "run and what holds it up\n")
                                        .arg(row)
                                        .arg(logFile())
                                        .toStdString());
    EXPECT_TRUE(QFile::exists(frontEndLog()));

    // And so it does, once a service serves the table.
    releasePidLock();
    startServiceAndWait();
    const HSharedPtr answer = answerOf(row);
    ASSERT_FALSE(answer.isNull());
    EXPECT_EQ(answer->gs(QStringLiteral("response"), ok), QStringLiteral("Set Mode: autodeployreboot"));
}

TEST_F(FrontEndTest, ADatabaseThatCannotBeOpenedIsOneLineThatSaysWhyBeforeAnythingIsWritten)
{
    // Let go of the file, so that each case can change it.
    CDBConnectionPool::getInstance()->reset();
    // The user "nobody" must reach the pid file and the database's folder.
    const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther;
    for (const char* folder : {"", "/var", "/var/run", "/var/tmp", "/var/tmp/kytesxi", "/var/tmp/kytesxi/2_8_0_0"})
        ASSERT_TRUE(QFile::setPermissions(rootPath(QLatin1String(folder)), open)) << folder;
    // And the program: the build tree may lie where "nobody" cannot go (a clone under /root), so
    // it runs a copy in the root. The folders above the root are the temporary folder's.
    const QString program = rootPath(QStringLiteral("/kytesxi"));
    ASSERT_TRUE(QFile::copy(frontEndProgram(), program));
    ASSERT_TRUE(QFile::setPermissions(program, open));
    for (QDir above(rootPath(QString())); above.cdUp() && !above.isRoot();) {
        if (!(QFileInfo(above.path()).permissions() & QFileDevice::ExeOther))
            GTEST_SKIP() << "the user \"nobody\" cannot pass through " << above.path().toStdString()
                         << ", which holds the test's root; set TMPDIR to a folder that others may pass";
    }
    const QString prefix = QStringLiteral("The service's database %1 cannot be opened: ").arg(databaseFile());
    // A service that has run for a while: a database it lacks is not one it is about to make.
    ASSERT_TRUE(datePidFile(3600));

    struct Case {
        const char* what;
        void (*arrange)(const QString& database);
        const char* cause;
        bool unprivileged;
    };
    const Case cases[] = {
        {"another user's file", [](const QString& database) {
             // Root reads any file: the front end runs as "nobody" then.
             if (::geteuid() != 0)
                 QFile::setPermissions(database, QFileDevice::Permissions());
         },
         "Permission denied; run kytesxi as root, as the service runs, or set KYTESXI_ROOT", true},
        {"a damaged file", [](const QString& database) {
             QFile::remove(database + QStringLiteral("-wal"));
             QFile::remove(database + QStringLiteral("-shm"));
             QFile file(database);
             if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                 file.write(QByteArray(4096, 'x'));
         },
         "file is not a database", false},
        {"no file", [](const QString& database) { QFile::remove(database); }, "it does not exist", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange(databaseFile());
        CUnprivilegedProcess unprivileged;
        QString output;
        EXPECT_EQ(runFrontEnd({QStringLiteral("status")}, &output, 1, c.unprivileged ? &unprivileged : nullptr, program),
                  5);
        EXPECT_TRUE(output.startsWith(prefix + QLatin1String(c.cause))) << output.toStdString();
        EXPECT_EQ(output.trimmed().count(QLatin1Char('\n')), 0) << output.toStdString();
        EXPECT_FALSE(QFile::exists(frontEndLog()));
    }
    // Nothing was made in the database's place.
    EXPECT_FALSE(QFile::exists(databaseFile()));
}

// A database that the service holds locked, as it does while it sets the database up at its start,
// is waited for within --timeout: a command goes in once the lock goes, and a lock that outlasts
// --timeout is told as the service starting (exit status 4, nothing sent), never as a database
// this user cannot use (5), and root is not told to run as root. Both kinds of lock: one that
// keeps readers out too, and one that keeps out writers only.
TEST_F(FrontEndTest, ADatabaseLockedByAStartingServiceIsWaitedForWithinTheTimeout)
{
    struct Case {
        const char* what;
        const char* lockingMode;
        const char* begin;
    };
    const Case cases[] = {
        {"readers kept out", "PRAGMA locking_mode = EXCLUSIVE", "BEGIN EXCLUSIVE"},
        {"writers kept out", "PRAGMA locking_mode = NORMAL", "BEGIN IMMEDIATE"},
    };
    const QString starting = QStringLiteral(" is starting: its database %1 stayed locked").arg(databaseFile());
    const QString waitingNotice = QStringLiteral("The service's database %1 is locked, as while the service starts; "
                                                 "waiting for it")
                                      .arg(databaseFile());
    struct SqliteCloser {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An exclusive lock is taken only while no other connection of this process holds the file.
        CDBConnectionPool::getInstance()->reset();
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(databaseFile()).constData(), &raw, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        std::unique_ptr<sqlite3, SqliteCloser> lock(raw);
        ASSERT_EQ(sqlite3_exec(raw, c.lockingMode, nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, c.begin, nullptr, nullptr, nullptr), SQLITE_OK);
        // A write inside the transaction, rolled back when the lock goes.
        ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE held_by_the_test (x)", nullptr, nullptr, nullptr), SQLITE_OK);

        QString output;
        EXPECT_EQ(runFrontEnd({QStringLiteral("status")}, &output, 1), 4) << output.toStdString();
        EXPECT_TRUE(output.contains(starting)) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("for the whole --timeout of 1 s; nothing was sent")))
            << output.toStdString();
        EXPECT_FALSE(output.contains(QStringLiteral("as root"))) << output.toStdString();

        // Lifted while a front end waits: its command goes in and its answer is printed.
        QProcess* waiting = startFrontEnd({QStringLiteral("set"), QStringLiteral("--mode"), QStringLiteral("autodeploy")},
                                          kAnswerBoundMs / 1000 * 4);
        waiting->setReadChannel(QProcess::StandardError);
        QString told;
        const QDeadlineTimer noticeBound = boundWithinBudget(kAnswerBoundMs);
        while (!told.contains(waitingNotice) && !noticeBound.hasExpired() && waiting->state() == QProcess::Running) {
            if (waiting->waitForReadyRead(100))
                told += QString::fromUtf8(waiting->readAllStandardError());
        }
        EXPECT_TRUE(told.contains(waitingNotice)) << told.toStdString();
        EXPECT_EQ(waiting->state(), QProcess::Running);
        lock.reset();
        ASSERT_TRUE(openDatabase());
        HIntentList rows;
        const QDeadlineTimer rowBound = boundWithinBudget(kAnswerBoundMs);
        while ((rows = commandRows()).isEmpty() && !rowBound.hasExpired())
            QThread::msleep(10);
        ASSERT_EQ(rows.size(), 1);
        const HSharedPtr row = rows.first();
        row->amm(QStringLiteral("command_status"), QString::fromLatin1(CCommandData::STATUS_COMPLETED));
        row->amm(QStringLiteral("command_response"), QStringLiteral("{\"returncode\":0,\"response\":\"Set Mode: autodeploy\"}"));
        ASSERT_GT(row->update(true), 0);
        EXPECT_EQ(frontEndResult(waiting, &output, kAnswerBoundMs), 0) << (told + output).toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("Set Mode: autodeploy"))) << output.toStdString();
        ASSERT_TRUE(row->remove());
    }
}

struct SqliteHandleCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// A service that runs past its start holds its database only for a moment at a time: a lock that
// outlasts --timeout then is another process's (an sqlite3 shell, a backup), and the front end
// says so (exit status 4, nothing sent) rather than telling the service as starting.
TEST_F(FrontEndTest, ADatabaseLockedByAnotherProcessWhileTheServiceRunsIsToldAsSuch)
{
    // The pid file written two minutes ago: the service started long since. Set by its name:
    // closing a descriptor of the file would release the lock the fixture holds on it.
    struct timeval written[2] = {};
    written[0].tv_sec = written[1].tv_sec = time_t(QDateTime::currentSecsSinceEpoch() - 120);
    ASSERT_EQ(::utimes(QFile::encodeName(pidFile()).constData(), written), 0);
    CDBConnectionPool::getInstance()->reset();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(databaseFile()).constData(), &raw, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    std::unique_ptr<sqlite3, SqliteHandleCloser> lock(raw);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA locking_mode = EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE held_by_the_test (x)", nullptr, nullptr, nullptr), SQLITE_OK);

    QString output;
    EXPECT_EQ(runFrontEnd({QStringLiteral("status")}, &output, 1), 4) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral(" runs, but its database %1 stayed locked").arg(databaseFile())))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("another process holds a lock on it"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("by another process than the running service"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("starting"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("for the whole --timeout of 1 s: another process"))) << output.toStdString();
    // Nothing was sent.
    lock.reset();
    ASSERT_TRUE(openDatabase());
    EXPECT_TRUE(commandRows().isEmpty());
}

// A service that has just started (its pid file just written) and has not made its database yet,
// or holds a reader's lock on the one it has just made: the front end waits for it within
// --timeout, then tells it as the service starting (4), never as a database this user cannot use
// (5). Each statement of the set-up takes its wait for the lock from the time left, so their waits
// do not add up to many times --timeout (the front end's own bound catches that).
TEST_F(FrontEndTest, AStartingServicesMissingOrNewDatabaseIsWaitedForWithinTheTimeout)
{
    struct Case {
        const char* what;
        bool readerLock;
        const char* message;
    };
    const Case cases[] = {
        {"no database yet", false,
         " is starting and has not made its database %1 yet within the whole --timeout of 5 s; nothing was sent"},
        {"a reader's lock on its new database", true,
         " is starting: its database %1 stayed locked (database is locked) for the whole --timeout of 5 s; "
         "nothing was sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        removeDatabase();
        std::unique_ptr<sqlite3, SqliteHandleCloser> reader;
        if (c.readerLock) {
            // Made as the service makes it, and read in a transaction that stays open.
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(databaseFile()).constData(), &raw,
                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                      SQLITE_OK);
            reader.reset(raw);
            ASSERT_EQ(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        QString output;
        EXPECT_EQ(runFrontEnd({QStringLiteral("status")}, &output, 5), 4) << output.toStdString();
        EXPECT_TRUE(output.contains(QString::fromLatin1(c.message).arg(databaseFile()))) << output.toStdString();
        EXPECT_FALSE(output.contains(QStringLiteral("cannot"))) << output.toStdString();
        if (!c.readerLock) {
            // Nothing was made in its place: the service makes it.
            EXPECT_FALSE(QFile::exists(databaseFile()));
            continue;
        }
        reader.reset();
        ASSERT_TRUE(openDatabase());
        EXPECT_TRUE(commandRows().isEmpty());
    }

    // A database made while a front end waits: its command goes in and its answer is printed.
    removeDatabase();
    QProcess* waiting = startFrontEnd({QStringLiteral("set"), QStringLiteral("--mode"), QStringLiteral("autodeploy")},
                                      kAnswerBoundMs / 1000 * 4);
    waiting->setReadChannel(QProcess::StandardError);
    const QString waitingNotice = QStringLiteral("The service's database %1 does not exist yet, as while the service "
                                                 "starts; waiting for it")
                                      .arg(databaseFile());
    QString told;
    const QDeadlineTimer noticeBound = boundWithinBudget(kAnswerBoundMs);
    while (!told.contains(waitingNotice) && !noticeBound.hasExpired() && waiting->state() == QProcess::Running) {
        if (waiting->waitForReadyRead(100))
            told += QString::fromUtf8(waiting->readAllStandardError());
    }
    EXPECT_TRUE(told.contains(waitingNotice)) << told.toStdString();
    ASSERT_TRUE(openDatabase());
    HIntentList rows;
    const QDeadlineTimer rowBound = boundWithinBudget(kAnswerBoundMs);
    while ((rows = commandRows()).isEmpty() && !rowBound.hasExpired())
        QThread::msleep(10);
    ASSERT_EQ(rows.size(), 1);
    const HSharedPtr row = rows.first();
    row->amm(QStringLiteral("command_status"), QString::fromLatin1(CCommandData::STATUS_COMPLETED));
    row->amm(QStringLiteral("command_response"), QStringLiteral("{\"returncode\":0,\"response\":\"Set Mode: autodeploy\"}"));
    ASSERT_GT(row->update(true), 0);
    QString output;
    EXPECT_EQ(frontEndResult(waiting, &output, kAnswerBoundMs), 0) << (told + output).toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Set Mode: autodeploy"))) << output.toStdString();
}

// Only a lock, or a service that is starting, is waited for. A database missing under a service
// that has run for a while (a front end of another version, a removed file) and a database that
// cannot be written are told at once (5), with --timeout far off: the test's own bound on the
// front end's end is much shorter than --timeout.
TEST_F(FrontEndTest, AMissingDatabaseOfARunningServiceOrOneThatCannotBeWrittenIsRefusedAtOnce)
{
    const QString missing = QStringLiteral("The service's database %1 cannot be opened: it does not exist (the running "
                                           "service keeps it under another version's folder, or it was removed); use "
                                           "the kytesxi installed with the service, or restart the service")
                                .arg(databaseFile());
    const QString unwritable = QStringLiteral("The service's database %1 could not be set up: its tables could not be "
                                              "read, created or extended")
                                   .arg(databaseFile());
    struct Case {
        const char* what;
        int pidFileAgeSeconds;
        std::function<bool()> arrange;
        QString message;
    };
    const QString otherVersion = rootPath(QStringLiteral("/var/tmp/kytesxi/2_7_0_0"));
    const Case cases[] = {
        {"the running service's database in another version's folder", 3600,
         [&] {
             CDBConnectionPool::getInstance()->reset();
             return QDir().mkpath(otherVersion) && QDir().rename(databaseFile(), otherVersion + QStringLiteral("/kytesxi.pdb"));
         },
         missing},
        {"a removed database", 3600, [&] { removeDatabase(); return true; }, missing},
        // SQLite leaves a file whose write version it does not know unwritten, to root too.
        {"a database that cannot be written, under a starting service", 0,
         [&] {
             CDBConnectionPool::getInstance()->reset();
             QFile file(databaseFile());
             if (!file.open(QIODevice::ReadWrite) || !file.seek(18))
                 return false;
             return file.write("\x03", 1) == 1;
         },
         unwritable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        removeDatabase();
        ASSERT_TRUE(openDatabase());
        CDBConnectionPool::getInstance()->reset();
        ASSERT_TRUE(datePidFile(c.pidFileAgeSeconds));
        ASSERT_TRUE(c.arrange());
        QProcess* frontEnd = startFrontEnd({QStringLiteral("status")}, 600);
        QString output;
        EXPECT_EQ(frontEndResult(frontEnd, &output), 5) << output.toStdString();
        EXPECT_TRUE(output.startsWith(c.message)) << output.toStdString();
        EXPECT_FALSE(output.contains(QStringLiteral("waiting for it"))) << output.toStdString();
    }
}

// Command lines that are wrong in themselves: each is refused with usage status 2 and one line
// that names the mistake, before anything is queued or made. Options of set are no part of
// stop, status or deregister: a stop given them stopped the service.
TEST_F(FrontEndTest, OptionsThatDoNotBelongAndBrokenCommandLinesAreUsageErrors)
{
    struct Case {
        QStringList arguments;
        QString message;
    };
    // An endpoint that would be sent whole but for its empty value (a short --timeout, should it
    // be written after all).
    const QString passwordFile = writeFile(QStringLiteral("/endpoint-password"), "secret\n");
    const auto endpoint = [&passwordFile](const char* ip, const char* user) {
        return QStringList{QStringLiteral("set"), QStringLiteral("--vcenter-ip"), QLatin1String(ip),
                           QStringLiteral("--vcenter-user"), QLatin1String(user), QStringLiteral("--vcenter-password-file"),
                           passwordFile, QStringLiteral("--timeout"), QStringLiteral("1")};
    };
    const Case cases[] = {
        // An option given twice: the parser would keep the last one unseen.
        {{"set", "--mode", "autodeploy", "--mode", "autodeployreboot"},
         "--mode is given more than once: give each option once; nothing was sent"},
        {{"status", "--json", "--json"}, "--json is given more than once: give each option once; nothing was sent"},
        {{"status", "--timeout", "5", "--timeout", "1"}, "--timeout is given more than once"},
        // An empty value would reach the service as an address or a user.
        {endpoint("", "administrator"), "--vcenter-ip needs a value, not an empty one; nothing was sent"},
        {endpoint("127.0.0.1", " "), "--vcenter-user needs a value, not an empty one; nothing was sent"},
        {{"set", "--appliance-domain", "", "--mode", "autodeploy"},
         "--appliance-domain needs a value, not an empty one; nothing was sent"},
        // The version is asked alone.
        {{"--version", "extra"}, "--version takes no command or other option, but \"extra\" is given with it\nUsage: "},
        {{"status", "--version"}, "--version takes no command or other option, but \"status\" is given with it"},
        {{"--version", "--json"}, "--version takes no command or other option, but \"--json\" is given with it"},
        {{"stop", "--vcenter-ip", "1.2.3.4"}, "--vcenter-ip does not belong to stop; nothing was sent"},
        {{"status", "--mode", "autodeploy"}, "--mode does not belong to status; nothing was sent"},
        {{"deregister", "--appliance-password-file", "-"},
         "--appliance-password-file does not belong to deregister; nothing was sent"},
        {{"stop", "--json"}, "--json does not belong to stop; nothing was sent"},
        {{"set", "--mode", "autodeploy", "--json"}, "--json does not belong to set; nothing was sent"},
        {{"status", "--bogus"}, "Unknown option 'bogus'."},
        {{"status", "--timeout"}, "Missing value after '--timeout'."},
        {{"status", "--timeout", "0"}, "--timeout needs a positive number of seconds, not \"0\""},
        // A wrong or missing command word is named, and the usage follows it.
        {{"restart"}, "Unknown command \"restart\": the commands are status, stop, deregister and set\nUsage: "},
        {{"bogus", "--json"}, "Unknown command \"bogus\": the commands are status, stop, deregister and set\nUsage: "},
        {{}, "No command given: name one of status, stop, deregister or set\nUsage: "},
        {{"--timeout", "5"}, "No command given: name one of status, stop, deregister or set\nUsage: "},
        {{"status", "stop"}, "status takes no further words, but \"stop\" follows it"},
        {{"status", "extra"}, "status takes no further words, but \"extra\" follows it"},
        // A password file that cannot be read says why, and what to give instead.
        {{"set", "--vcenter-ip", "127.0.0.1", "--vcenter-user", "administrator", "--vcenter-password-file",
          "/nonexistent/pw.txt"},
         "Cannot read the vCenter password file /nonexistent/pw.txt: No such file or directory; give a file this "
         "user can read whose first line is the password, or - to read it from standard input; nothing was sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        QString output;
        EXPECT_EQ(runWithInput(c.arguments, QByteArray(), &output), 2);
        EXPECT_TRUE(output.startsWith(c.message)) << output.toStdString();
        EXPECT_TRUE(commandRows().isEmpty());
    }
    // A key file that does not hold a key: nothing is sent enciphered with anything else.
    const QString password = writeFile(QStringLiteral("/password"), "secret\n");
    const QString badKey = writeFile(QStringLiteral("/bad.key"), "not a key\n");
    {
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_KEY_FILE"), badKey);
        QString output;
        EXPECT_EQ(runWithInput({QStringLiteral("set"), QStringLiteral("--vcenter-ip"), QStringLiteral("127.0.0.1"),
                                QStringLiteral("--vcenter-user"), QStringLiteral("administrator"),
                                QStringLiteral("--vcenter-password-file"), password},
                               QByteArray(), &output),
                  2);
        EXPECT_TRUE(output.startsWith(QStringLiteral("Credentials could not be enciphered: the key file %1 named by "
                                                     "KYTESXI_KEY_FILE cannot be read or holds no key")
                                          .arg(badKey)))
            << output.toStdString();
        EXPECT_TRUE(commandRows().isEmpty());
        m_extraEnvironment.remove(QStringLiteral("KYTESXI_KEY_FILE"));
    }
    EXPECT_FALSE(QFile::exists(frontEndLog()));

    // Every status is listed in the help.
    QString help;
    EXPECT_EQ(runWithInput({QStringLiteral("--help")}, QByteArray(), &help), 0);
    for (const char* line : {"  0  the service answered", "  1  the service refused", "  2  usage error",
                             "  3  the service is not running", "  4  no answer within --timeout",
                             "  5  the service's pid file, folders or database"}) {
        EXPECT_TRUE(help.contains(QLatin1String(line))) << line << help.toStdString();
    }
}

// Both passwords from standard input: the management host's is its first line, the vCenter's
// the second, and each reaches its row enciphered; with one line only, the vCenter's password is
// missing and the command is refused for it.
TEST_F(FrontEndTest, BothPasswordsFromStandardInputTakeOneLineEach)
{
    const QStringList arguments = {"set",          "--appliance-ip", "127.0.0.1",     "--appliance-user",
                                   "admin",        "--appliance-password-file", "-", "--vcenter-ip",
                                   "127.0.0.2",    "--vcenter-user", "administrator", "--vcenter-password-file",
                                   "-",            "--timeout",      "1"};
    QString output;
    // The vCenter's line missing, or holding only blanks: no password either way.
    for (const QByteArray& input : {QByteArray("appliance-pw\n"), QByteArray("appliance-pw\n \t \n")}) {
        EXPECT_EQ(runWithInput(arguments, input, &output), 2);
        EXPECT_TRUE(output.startsWith(QStringLiteral("--vcenter-user needs a password: standard input gave an empty "
                                                     "or blank line or none for it (with both passwords on standard "
                                                     "input, the management host's is the first line, the vCenter's "
                                                     "the second); nothing was sent")))
            << output.toStdString();
        EXPECT_TRUE(commandRows().isEmpty());
    }

    // No service answers here: the row stays queued, and it holds what was read.
    EXPECT_EQ(runWithInput(arguments, "appliance-pw\r\nvcenter-pw\n", &output), 4) << output.toStdString();
    const HIntentList rows = commandRows();
    ASSERT_EQ(rows.size(), 1);
    bool ok = false;
    const HSharedPtr request = CHIntent::toHIntentFromJson(rows.first()->gs(QStringLiteral("command_request"), ok), ok);
    ASSERT_FALSE(request.isNull());
    QMap<int, QString> deciphered;
    for (const HSharedPtr& parameter : request->gh(QStringLiteral("parameters"), ok)->ghl(QStringLiteral("parameter"), ok)) {
        QString plain;
        // CGlobal answers false on success.
        if (!CGlobal::decrypt(parameter->gs(QStringLiteral("parameter_value"), ok), plain, QString()))
            deciphered.insert(parameter->gi(QStringLiteral("parameter_index"), ok), plain);
    }
    EXPECT_EQ(deciphered.value(3), QStringLiteral("appliance-pw"));
    EXPECT_EQ(deciphered.value(6), QStringLiteral("vcenter-pw"));
}

// Root passes every permission check: against a root whose service folders belong to another
// user (the service's), its front end is refused before it writes anything, in the folders or
// beside them, instead of setting up a database of its own next to them.
TEST_F(FrontEndTest, RootsFrontEndAgainstAnotherUsersServiceFoldersWritesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing the service's folders to another user needs root";
    CDBConnectionPool::getInstance()->reset();
    const QString serviceFolder = rootPath(QStringLiteral("/var/tmp/kytesxi"));
    for (const QString& path : QStringList{serviceFolder, databaseFolder(), databaseFile()})
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), kNobody, kNobody), 0) << path.toStdString();
    const auto listing = [this] {
        QStringList paths;
        QDirIterator it(rootPath(QString()), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            paths << it.next();
        paths.sort();
        return paths;
    };
    const QStringList before = listing();

    QString output;
    EXPECT_EQ(runWithInput({QStringLiteral("set"), QStringLiteral("--mode"), QStringLiteral("autodeploy"),
                            QStringLiteral("--timeout"), QStringLiteral("1")},
                           QByteArray(), &output),
              5);
    EXPECT_EQ(output, QStringLiteral("The service's folder %1 cannot be used: %1 is owned by another user (uid %2); run "
                                     "kytesxi as the user the service runs as\n")
                          .arg(serviceFolder)
                          .arg(kNobody));
    EXPECT_EQ(listing(), before);
}

// ---- wiring ----

namespace {

QString classOf(const QObject* object)
{
    return object ? QLatin1String(object->metaObject()->className()) : QStringLiteral("null");
}

// Undoes the connections a test made between the process-wide components, whatever it found.
struct ScopedWires {
    QList<CComponentWiring::SWire> wires;
    ~ScopedWires()
    {
        for (const CComponentWiring::SWire& wire : qAsConst(wires))
            QObject::disconnect(wire.connection);
    }
};

} // namespace

TEST(ApplicationWiringTest, EveryConnectionIsMadeQueuedBetweenTwoObjectsAndEveryQueuedTypeIsRegistered)
{
    registerMetaTypes();
    auto* app = qobject_cast<CDYVKYTESXiApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr) << "the service's tests run under its application object";
    const int before = app->wiring().count();
    const bool made = app->wireComponentsForTest(CCommandInterface::getInstance(), CVcenterInterface::getInstance(),
                                                 CTessuraInterface::getInstance(), CNodeManager::getInstance(),
                                                 CJobManager::getInstance(), CRisManager::getInstance());
    const ScopedWires scoped{app->wiring().wires().mid(before)};
    const QList<CComponentWiring::SWire>& wires = scoped.wires;
    EXPECT_TRUE(made);

    // Who talks to whom, and how often: the 60 links of the components less the 11 by which an
    // object signalled itself, which are direct calls now, and the 4 by which the appliance
    // interface tells the node manager which processors answered, where the processor of a node
    // owing a publication answers now, which orders it saw finished and which wait for their
    // force flag.
    const QMap<QString, int> expected = {
        {QStringLiteral("CDYVKYTESXiApplication>CCommandInterface"), 1},
        {QStringLiteral("CCommandInterface>CNodeManager"), 2},
        {QStringLiteral("CNodeManager>CCommandInterface"), 3},
        {QStringLiteral("CCommandInterface>CDYVKYTESXiApplication"), 1},
        {QStringLiteral("CDYVKYTESXiApplication>CVcenterInterface"), 1},
        {QStringLiteral("CVcenterInterface>CTessuraInterface"), 1},
        {QStringLiteral("CTessuraInterface>CVcenterInterface"), 1},
        {QStringLiteral("CTessuraInterface>CDYVKYTESXiApplication"), 1},
        {QStringLiteral("CVcenterInterface>CNodeManager"), 1},
        {QStringLiteral("CJobManager>CNodeManager"), 1},
        {QStringLiteral("CNodeManager>CJobManager"), 2},
        {QStringLiteral("CNodeManager>CTessuraInterface"), 5},
        {QStringLiteral("CTessuraInterface>CNodeManager"), 12},
        {QStringLiteral("CNodeManager>CRisManager"), 10},
        {QStringLiteral("CRisManager>CNodeManager"), 10},
        {QStringLiteral("CTessuraInterface>CJobManager"), 2},
        {QStringLiteral("CJobManager>CTessuraInterface"), 1},
        {QStringLiteral("CJobManager>CRisManager"), 1},
        {QStringLiteral("CRisManager>CJobManager"), 1},
        {QStringLiteral("CTessuraInterface>CRisManager"), 1},
    };
    QMap<QString, int> found;
    for (const CComponentWiring::SWire& wire : wires) {
        const QString link = classOf(wire.sender) + QLatin1Char('>') + classOf(wire.receiver);
        SCOPED_TRACE((link + QLatin1Char(' ') + QString::fromLatin1(wire.signal.methodSignature())).toStdString());
        found[link] += 1;
        EXPECT_TRUE(bool(wire.connection));
        EXPECT_EQ(wire.signal.methodType(), QMetaMethod::Signal);
        EXPECT_NE(wire.sender, wire.receiver);
        EXPECT_EQ(wire.type, Qt::QueuedConnection);
        // Every argument crosses threads, so Qt must know its type by the name the signal uses.
        for (const QByteArray& type : wire.signal.parameterTypes()) {
            SCOPED_TRACE(type.toStdString());
            EXPECT_NE(QMetaType::type(type.constData()), QMetaType::UnknownType);
        }
    }
    EXPECT_EQ(wires.size(), 58);
    EXPECT_EQ(found, expected);
}

// The quit path stops every component thread and then still asks for the job manager, as the
// status report may: the end of its thread frees the thread object, never the manager that
// getInstance() goes on handing out.
TEST(ApplicationWiringTest, TheJobManagerOutlivesTheEndOfItsThread)
{
    registerMetaTypes();
    auto* app = qobject_cast<CDYVKYTESXiApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr) << "the service's tests run under its application object";
    // Made on the heap like the service's own, and handed out as the process's job manager.
    auto* manager = new CJobManager();
    const QPointer<CJobManager> alive(manager);
    CJobManager::setInstanceForTest(manager);
    // The application takes its components from here; only the job manager's own set-up below
    // keeps its connections for the test.
    const int before = app->wiring().count();
    {
        const bool made = app->wireComponentsForTest(CCommandInterface::getInstance(), CVcenterInterface::getInstance(),
                                                     CTessuraInterface::getInstance(), CNodeManager::getInstance(),
                                                     CJobManager::getInstance(), CRisManager::getInstance());
        const ScopedWires scoped{app->wiring().wires().mid(before)};
        EXPECT_TRUE(made);
    }
    const int wired = app->wiring().count();
    ASSERT_EQ(app->setupJobManager(), 0);
    const ScopedWires scoped{app->wiring().wires().mid(wired)};
    const QPointer<QThread> thread(manager->ownThread());
    ASSERT_FALSE(thread.isNull());
    ASSERT_TRUE(thread->isRunning());

    EXPECT_TRUE(manager->stopOwnThread(30000));
    // What the thread's end set going on this thread (the thread object's own release) is done.
    EXPECT_TRUE(CEventWait::until(30000, [&] { return thread.isNull(); }));

    // Asked for as the quit path and the status report do; a freed manager is a use after free.
    CJobManager* const asked = CJobManager::getInstance();
    EXPECT_EQ(asked, manager);
    EXPECT_FALSE(asked->isJobExecutorBusy());
    EXPECT_TRUE(asked->pooledJobIds().isEmpty());
    EXPECT_FALSE(asked->threadName().isEmpty());
    EXPECT_FALSE(alive.isNull());

    // The application is left wired to the process's own components again.
    CJobManager::setInstanceForTest(nullptr);
    {
        const int rewired = app->wiring().count();
        EXPECT_TRUE(app->wireComponentsForTest(CCommandInterface::getInstance(), CVcenterInterface::getInstance(),
                                               CTessuraInterface::getInstance(), CNodeManager::getInstance(),
                                               CJobManager::getInstance(), CRisManager::getInstance()));
        const ScopedWires again{app->wiring().wires().mid(rewired)};
    }
    delete alive.data();
}

// ---- the quit path under a download that has not ended ----

namespace {

// What a child leaves with when the process's clean-up ran after all.
const int kCleanUpRan = 97;
const char kQuitFolderVariable[] = "KYTESXI_QUIT_TEST_FOLDER";

// The child of the test below: a download whose worker waits in a transfer the server never
// ends, then the quit path. Returns only when the quit path did.
// The child's log, in the folder its parent reads afterwards.
void logInto(const QString& folder)
{
    CGlobal::g_gLogFilepath = folder + QStringLiteral("/kytesxi_service.log");
    CGlobal::gp_logger = new CLogger(QStringLiteral("Global"), 1, true, true, CLogger::LOG_FORMAT_TABLE);
    CGlobal::gp_logger->setColumnLength(1, 4000);
    CGlobal::gp_logger->initialize();
    CGlobal::gp_logger->registerLogFile(CGlobal::g_gLogFilepath, QStringLiteral("KYT ESXi Log"));
}

QString childLog(const QString& folder)
{
    QFile log(folder + QStringLiteral("/kytesxi_service.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

// A folder for a child's log, and the pid file the quit path is to remove.
void prepareQuitChild(const QString& folder)
{
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(CGlobal::pidFilePath()).absolutePath()));
    QFile pid(CGlobal::pidFilePath());
    ASSERT_TRUE(pid.open(QIODevice::WriteOnly));
    pid.write("12345\n");
    pid.close();
}

CDYVKYTESXiApplication* serviceApplication()
{
    return qobject_cast<CDYVKYTESXiApplication*>(QCoreApplication::instance());
}

void quitUnderAHeldDownloadWorker(const QString& folder, bool coordinatorBusy)
{
    logInto(folder);
    // Static destructors and the network libraries' clean-up would run under the transfer.
    std::atexit([] { ::_exit(kCleanUpRan); });

    // Kept past the process's end on purpose: the server's thread must outlive the quit path.
    auto* server = new CFakeBaselineServer();
    if (!server->start())
        return;
    const QString file = QStringLiteral("x64/jyr_bin_x64");
    server->addFile(file, QByteArray(4096, 'x'));
    server->setFault(file, CFakeBaselineServer::Stall);
    CDownloadBounds bounds;
    bounds.stallSeconds = 600;
    bounds.transferMs = 600000;
    bounds.overallMs = 600000;
    auto* coordinator = new CFilesDownloader(Napi::HTTP);
    coordinator->setBaseUrl(server->baseUrl());
    coordinator->setTargetDirectory(folder);
    coordinator->setFileUrlList({server->urlOf(file)});
    coordinator->setBounds(bounds);
    auto* thread = new CFilesDownloaderThread(coordinator);
    thread->start();
    if (!server->http().waitForRequests(1, 120000))
        return;
    if (coordinatorBusy) {
        // The coordinator's thread is busy from the stop's begin until a quarter of the quit
        // path's thread bound after its wait: the worker's report of its cut transfer, and with
        // it the worker's retirement, come only then, as on a machine too busy for the chain of
        // hand-overs to end inside the quit's wait.
        const int busyMs = CGlobal::scaledMs(CDYVKYTESXiApplication::kQuitWaitMs)
                           + CGlobal::scaledBoundMs(CDYVKYTESXiApplication::kThreadStopBoundMs) / 4;
        QMetaObject::invokeMethod(
            coordinator,
            [busyMs] {
                QElapsedTimer waited;
                waited.start();
                while (!CServiceStop::hasBegun() && waited.elapsed() < 120000)
                    QThread::msleep(5);
                QThread::msleep(busyMs);
            },
            Qt::QueuedConnection);
    }
    serviceApplication()->slotQuitEventLoop();
}

} // namespace

// A download worker's thread is no component, and its transfer one the server never ends: the
// stop cuts that transfer as it cuts any, so the worker ends within the quit path's bound and is
// not counted as still running (one held in a name look-up, which the stop cannot cut, would be).
// That holds also where the worker's end comes only after the quit's wait, its coordinator's
// thread being too busy to take the worker's report before: the quit path waits for the workers
// up to its thread bound, not merely looks once. The download's coordinator, which in the service
// its owner ends and here nobody does, is still counted and named, and the process ends without
// its clean-up, the pid file removed, its exit status kept.
TEST(ApplicationQuitTest, ADownloadWorkerInItsTransferIsCutByTheStopAndWhatStillRunsIsNamed)
{
    struct Case {
        const char* name;
        bool coordinatorBusy;
    };
    const Case cases[] = {
        {"the coordinator takes the worker's report at once", false},
        {"the coordinator takes it only after the quit's wait", true},
    };
    const QString folder = CGlobal::rootPath(QStringLiteral("/quit-under-download"));
    // A time scale of the child's own: the quit path's bound then leaves the worker's end, after
    // the quit's wait, room on a busy machine.
    const CScopedEnv scale("KYTESXI_TIME_SCALE", QByteArray::number(CScopedEnv::slowedTimeScale(2)));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool child = !qEnvironmentVariableIsEmpty(kQuitFolderVariable);
        if (!child) {
            ASSERT_NO_FATAL_FAILURE(prepareQuitChild(folder));
        }
        const CScopedEnv inChild(kQuitFolderVariable, QFile::encodeName(folder));
        EXPECT_EXIT(quitUnderAHeldDownloadWorker(folder, c.coordinatorBusy),
                    ::testing::ExitedWithCode(CDYVKYTESXiApplication::kExitStopped), "");

        const QString text = childLog(folder);
        EXPECT_TRUE(text.contains(kClosing)) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("cut by the service's stop"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("download workers still run"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("download-coordi"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Component threads still run; the service ends without clean-up")));
        EXPECT_FALSE(QFileInfo::exists(CGlobal::pidFilePath()));
    }
    QDir(folder).removeRecursively();
}

// ---- the quit path and the threads still alive at its end ----

namespace {

// What a child leaves with when the process's clean-up ran while another thread still lived.
const int kCleanUpRanUnderThreads = 98;

int liveThreadsOfTheProcess()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Stands for a probe lane or a network worker that is still inside its work when the service
// stops; it outlives the quit path's bound and ends with the process.
QSemaphore g_neverReleased;

// The child of the test below: the publisher's REST worker running as in the service, and with
// `threadLeft` a thread of no component that runs on; then the quit path.
void quitWithThePublishersWorker(const QString& folder, bool threadLeft)
{
    logInto(folder);
    // The clean-up runs only once every thread but this one has ended.
    std::atexit([] { ::_exit(liveThreadsOfTheProcess() == 1 ? kCleanUpRan : kCleanUpRanUnderThreads); });
    registerMetaTypes();
    CRisManager* const publisher = CRisManager::getInstance();
    if (publisher->initialize() != 0 || !publisher->restWorker())
        return;
    if (!serviceApplication()->wireComponentsForTest(CCommandInterface::getInstance(), CVcenterInterface::getInstance(),
                                                     CTessuraInterface::getInstance(), CNodeManager::getInstance(),
                                                     CJobManager::getInstance(), publisher))
        return;
    if (threadLeft) {
        QThread* lane = QThread::create([] { (void)g_neverReleased.tryAcquire(1, 600000); });
        lane->setObjectName(QStringLiteral("HeldLane"));
        lane->start();
    }
    serviceApplication()->slotQuitEventLoop();
}

} // namespace

// The publisher's REST worker lives on a thread of its own for the whole service: the quit path
// ends it within the bound it gives the appliance's and takes the clean exit. Any thread still
// running after that (a probe lane, a network worker) is counted and named, and the process
// ends without the clean-up that would tear down what that thread may be inside.
TEST(ApplicationQuitTest, ThePublishersRestWorkerEndsAndAnyThreadLeftRunningIsCounted)
{
    struct Case {
        const char* name;
        bool threadLeft;
        int exitCode;
    };
    const Case cases[] = {
        {"the publisher's worker alone", false, kCleanUpRan},
        {"a thread left running", true, CDYVKYTESXiApplication::kExitStopped},
    };
    const QString folder = CGlobal::rootPath(QStringLiteral("/quit-with-publisher-worker"));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (qEnvironmentVariableIsEmpty("KYTESXI_QUIT_TEST_CHILD"))
            prepareQuitChild(folder);
        const CScopedEnv child("KYTESXI_QUIT_TEST_CHILD", "1");
        EXPECT_EXIT(quitWithThePublishersWorker(folder, c.threadLeft), ::testing::ExitedWithCode(c.exitCode), "");
        const QString log = childLog(folder);
        EXPECT_TRUE(log.contains(kClosing)) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("REST worker's thread did not end"))) << log.toStdString();
        // The node manager hears of the stop as the quit path begins: no reboot walk begins
        // during the quit path's wait.
        EXPECT_TRUE(log.contains(QStringLiteral("A stop is on its way: no reboot is asked of vCenter from now on")))
            << log.toStdString();
        if (c.threadLeft) {
            EXPECT_TRUE(log.contains(QStringLiteral("1 other threads still run: HeldLane ("))) << log.toStdString();
            EXPECT_TRUE(log.contains(QStringLiteral("Component threads still run; the service ends without clean-up")))
                << log.toStdString();
        } else {
            EXPECT_FALSE(log.contains(QStringLiteral("still run"))) << log.toStdString();
        }
        EXPECT_FALSE(QFileInfo::exists(CGlobal::pidFilePath()));
    }
    QDir(folder).removeRecursively();
}

namespace {

const char kQueuedAnswer[] = "A queued answer is served";

// What came before the quit path.
enum class BeforeTheQuit {
    InterfacesBegun,   // a start that began to make the interfaces, as the test marks it
    TheServicesStart,  // the service's own start, whole
    AStartThatFailed   // a start that failed before any interface was made
};

// The child of the test below: an answer queued to the main thread as the stop begins, then the
// quit path.
void quitWithAQueuedAnswer(const QString& folder, BeforeTheQuit before)
{
    logInto(folder);
    std::atexit([] { ::_exit(kCleanUpRan); });
    if (before == BeforeTheQuit::InterfacesBegun)
        serviceApplication()->setInterfacesBegunForTest();
    if (before == BeforeTheQuit::TheServicesStart)
        serviceApplication()->slot_startUpSequence();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { KYT_LOG_INFO(QLatin1String(kQueuedAnswer)); }, Qt::QueuedConnection);
    serviceApplication()->slotQuitEventLoop();
}

} // namespace

// Once the start has begun to make the interfaces, the quit path serves what the components
// queued before it stops their threads: their answers and log records get their turn. So it does
// after the service's own start. A start that failed before has nothing to serve and ends at
// once.
TEST(ApplicationQuitTest, TheQuitServesWhatWasQueuedOnceTheInterfacesHaveBegun)
{
    struct Case {
        const char* name;
        BeforeTheQuit before;
    };
    const Case cases[] = {
        {"the interfaces begun", BeforeTheQuit::InterfacesBegun},
        {"the service's own start", BeforeTheQuit::TheServicesStart},
        {"a start that failed before them", BeforeTheQuit::AStartThatFailed},
    };
    const QString folder = CGlobal::rootPath(QStringLiteral("/quit-with-queued-answer"));
    // A short wait: what it serves comes at once.
    const CScopedEnv scale("KYTESXI_TIME_SCALE", "50");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (qEnvironmentVariableIsEmpty(kQuitFolderVariable))
            prepareQuitChild(folder);
        const CScopedEnv inChild(kQuitFolderVariable, QFile::encodeName(folder));
        EXPECT_EXIT(quitWithAQueuedAnswer(folder, c.before), ::testing::ExitedWithCode(kCleanUpRan), "");
        const QString log = childLog(folder);
        EXPECT_TRUE(log.contains(kClosing)) << log.toStdString();
        EXPECT_EQ(log.contains(kReady), c.before == BeforeTheQuit::TheServicesStart) << log.toStdString();
        EXPECT_EQ(log.contains(QLatin1String(kQueuedAnswer)), c.before != BeforeTheQuit::AStartThatFailed)
            << log.toStdString();
        EXPECT_FALSE(QFileInfo::exists(CGlobal::pidFilePath()));
    }
    QDir(folder).removeRecursively();
}

// A stage whose engine download ends while the service stops. The driver's queued calls are held
// back until the quit path has begun, and the download's end is then delivered inside its wait,
// as a completion that arrives just after the stop was answered is.
class ApplicationQuitStageTest : public CEngineStagingFixture
{
protected:
    class CHeldCalls : public QObject
    {
    public:
        bool held = false;

    protected:
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() != QEvent::MetaCall)
                return false;
            held = true;
            return true;
        }
    };

    void quitWithALateDownloadEnd(const QString& folder)
    {
        logInto(folder);
        CHeldCalls hold;
        m_driver.installEventFilter(&hold);
        m_driver.slotExecute(&m_entry);
        if (!CEventWait::until(kStageBoundMs, [&hold] { return hold.held; }))
            return;
        m_driver.removeEventFilter(&hold);
        // Queued to the driver's thread as the coordinator's end is: the quit path's wait serves it.
        QMetaObject::invokeMethod(&m_driver, "slotDownLoadCompleted", Qt::QueuedConnection);
        serviceApplication()->slotQuitEventLoop();
    }
};

// Once the quit path has begun, the end of a download starts nothing on the main thread (no
// verification, no engine version check, no stage): it is logged and left to the next start,
// and the process ends within the quit path's bound.
TEST_F(ApplicationQuitStageTest, ADownloadEndInsideTheQuitWindowStartsNothingAndTheProcessEnds)
{
    const QString folder = CGlobal::rootPath(QStringLiteral("/quit-with-download-end"));
    if (qEnvironmentVariableIsEmpty(kQuitFolderVariable))
        prepareQuitChild(folder);
    const CScopedEnv inChild(kQuitFolderVariable, QFile::encodeName(folder));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quitWithALateDownloadEnd(folder), ::testing::ExitedWithCode(CDYVKYTESXiApplication::kExitStopped), "");

    const QString log = childLog(folder);
    EXPECT_TRUE(log.contains(QStringLiteral(
        "The end of the engine download (baseline \"b1\") came while the service stops: nothing more is done with it")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("JYR version"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("In CDYVJYRAdapter_Esxi::slotStage()"))) << log.toStdString();
    EXPECT_TRUE(log.contains(kClosing)) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(CGlobal::pidFilePath()));
    QDir(folder).removeRecursively();
}

// ---- waiting with the events served ----

TEST(ApplicationWaitTest, WaitServesQueuedEventsAndTimersOfTheCallingThread)
{
    bool queuedRan = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { queuedRan = true; }, Qt::QueuedConnection);
    CDYVKYTESXiApplication::timeToWait(0);
    EXPECT_TRUE(queuedRan);

    bool timerFired = false;
    QTimer::singleShot(20, [&] { timerFired = true; });
    QElapsedTimer clock;
    clock.start();
    CDYVKYTESXiApplication::timeToWait(100);
    EXPECT_TRUE(timerFired);
    EXPECT_GE(clock.elapsed(), 100);
}
