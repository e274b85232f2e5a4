// The whole service against a small simulated fleet: the demo build of the service as a program
// of its own, configured through its front end, the fleet's fakes in this process so that what
// reached them can be asserted. Also the demo build's trust: the production program never
// trusts the demo key, and fakefleet's command line.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QVector>

#include "e2e/fleetcycletest.h"
#include "fakeappliance.h"
#include "fakebaselineserver.h"
#include "fakefleet.h"
#include "fakemanagementprocessor.h"
#include "fakesignedhashlist.h"
#include "fakevcenter.h"
#include "dbconnectionpool.h"
#include "dyvkytesxiapplication.h"
#include "global.h"
#include "hintent.h"
#include "napiobjectthread.h"
#include "nodedata.h"
#include "nodemanager.h"

namespace {

QString fakeFleetProgram()
{
    return QStringLiteral(KYTESXI_BINARY_DIR "/tests/fakefleet");
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The base64 body of a PEM key on one line: what an embedded copy of it holds whole.
QByteArray pemBody(const QByteArray& pem)
{
    QByteArray body;
    for (const QByteArray& line : pem.split('\n')) {
        if (!line.startsWith("-----"))
            body += line.trimmed();
    }
    return body;
}

// The PEM lines as they stand: an uncompressed resource keeps them byte for byte.
bool containsPem(const QByteArray& program, const QByteArray& pem)
{
    const QList<QByteArray> lines = pem.split('\n');
    // The second line is the first one that is all key material.
    return lines.size() > 2 && program.contains(lines.at(1)) && program.contains(lines.at(lines.size() - 3));
}

} // namespace

// ---- the demo build's trust ----

TEST(DemoBuildTrust, OnlyTheDemoProgramEmbedsTheDemoKey)
{
    const QByteArray demoKey = readFile(demoKeyDir() + QStringLiteral("/NEWVYK5.pem"));
    const QByteArray publisherKey = readFile(QStringLiteral(KYTESXI_SOURCE_DIR "/vmware/downloads/resources/NEWVYK5.pem"));
    ASSERT_FALSE(demoKey.isEmpty());
    ASSERT_FALSE(publisherKey.isEmpty());
    ASSERT_NE(pemBody(demoKey), pemBody(publisherKey));
    const QByteArray production = readFile(QStringLiteral(KYTESXI_BINARY_DIR "/vmware/kytesxiservice"));
    const QByteArray demo = readFile(demoServiceProgram());
    ASSERT_FALSE(production.isEmpty());
    ASSERT_FALSE(demo.isEmpty());
    EXPECT_TRUE(containsPem(production, publisherKey));
    EXPECT_FALSE(containsPem(production, demoKey));
    EXPECT_TRUE(containsPem(demo, demoKey));
    EXPECT_FALSE(containsPem(demo, publisherKey));
}

TEST(DemoBuildTrust, TheProductionCheckRefusesAnEngineSignedWithTheDemoKey)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    CTestSigningKey demoKey;
    ASSERT_TRUE(demoKey.load(demoKeyDir() + QStringLiteral("/private.pem")));
    ASSERT_TRUE(writeEngineFiles(folder.path()));
    QString why;
    ASSERT_TRUE(writeSignedHashList(folder.path(), demoKey, &why)) << why.toStdString();
    // The same folder passes with the demo key trusted, so only the key decides.
    CTestKeySecurityUtility demoTrust(readFile(demoKeyDir() + QStringLiteral("/NEWVYK5.pem")));
    EXPECT_EQ(demoTrust.verifyDYVJYRFiles(folder.path()), 0);
    // This program links the service's libraries as the production program does.
    CSecurityUtilityLinux production;
    EXPECT_EQ(production.verifyDYVJYRFiles(folder.path()), 1);
}

// ---- fakefleet's command line ----

class FakeFleetProgramTest : public ::testing::Test
{
protected:
    static constexpr int kBoundMs = 60000;

    void SetUp() override { ASSERT_TRUE(m_work.isValid()); }

    void TearDown() override
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(kBoundMs))
                m_process.kill();
        }
    }

    QTemporaryDir m_work;
    QProcess m_process;
};

TEST_F(FakeFleetProgramTest, StartsTellsWhereItListensAndWritesTheSettings)
{
    m_process.start(fakeFleetProgram(), {QStringLiteral("--hosts"), QStringLiteral("3"), QStringLiteral("--work"),
                                         m_work.path(), QStringLiteral("--dead-processor"), QStringLiteral("2")});
    ASSERT_TRUE(m_process.waitForStarted(kBoundMs));
    QByteArray output;
    const QDeadlineTimer deadline(kBoundMs);
    while (!output.contains("fakefleet: ready") && !deadline.hasExpired() && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(200);
        output += m_process.readAllStandardOutput();
    }
    ASSERT_TRUE(output.contains("fakefleet: ready")) << output.toStdString() << m_process.readAllStandardError().toStdString();
    EXPECT_TRUE(output.contains("appliance       https://127.0.0.1:")) << output.toStdString();
    EXPECT_TRUE(output.contains("vcenter         https://127.0.0.2:")) << output.toStdString();
    EXPECT_TRUE(output.contains("dead processor  https://127.0.1.3:")) << output.toStdString();

    const QString settingsPath = m_work.filePath(QStringLiteral("fleet.env"));
    const QMap<QString, QString> settings = CFakeFleet::readSettings(settingsPath);
    for (const char* name : {"KYTESXI_PEER_PORT", "KYTESXI_CA_FILE", "KYTESXI_FAKEENGINE_CONFIG", "KYTESXI_TIME_SCALE",
                             "FLEET_APPLIANCE_IP", "FLEET_APPLIANCE_USER", "FLEET_APPLIANCE_PASSWORD_FILE",
                             "FLEET_VCENTER_IP", "FLEET_VCENTER_USER", "FLEET_VCENTER_PASSWORD_FILE"})
        EXPECT_TRUE(settings.contains(QLatin1String(name))) << name;
    EXPECT_TRUE(output.contains(":" + settings.value(QStringLiteral("KYTESXI_PEER_PORT")).toUtf8()));
    // The passwords live only in their own files, readable by their owner alone.
    for (const char* name : {"FLEET_APPLIANCE_PASSWORD_FILE", "FLEET_VCENTER_PASSWORD_FILE"}) {
        const QString file = settings.value(QLatin1String(name));
        const QByteArray password = readFile(file).trimmed();
        ASSERT_GE(password.size(), 16) << name;
        EXPECT_FALSE(readFile(settingsPath).contains(password));
        EXPECT_FALSE(output.contains(password));
        EXPECT_EQ(QFileInfo(file).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0) << name;
    }

    m_process.terminate();
    ASSERT_TRUE(m_process.waitForFinished(kBoundMs));
    EXPECT_EQ(m_process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_process.exitCode(), 0);
}

TEST_F(FakeFleetProgramTest, RefusesOptionsItCannotHonour)
{
    const struct {
        QStringList arguments;
        const char* message;
    } cases[] = {
        {{QStringLiteral("--hosts"), QStringLiteral("0")}, "--hosts takes a number from 1"},
        {{QStringLiteral("--hosts"), QStringLiteral("many")}, "--hosts takes a number from 1"},
        {{QStringLiteral("--hosts"), QStringLiteral("2"), QStringLiteral("--dead-processor"), QStringLiteral("3")},
         "\"3\" is no host number from 1 to 2"},
        {{QStringLiteral("--failing-component"), QStringLiteral("x")}, "\"x\" is no host number"},
        {{QStringLiteral("--engine-failure"), QStringLiteral("256")}, "--engine-failure takes a number"},
        {{QStringLiteral("--drop-at"), QStringLiteral("later")}, "--drop-at takes request, answer or either"},
        {{QStringLiteral("--drop-seed"), QStringLiteral("-1")}, "--drop-seed takes a number"},
    };
    for (const auto& c : cases) {
        QProcess process;
        process.start(fakeFleetProgram(), c.arguments + QStringList{QStringLiteral("--work"), m_work.path()});
        ASSERT_TRUE(process.waitForFinished(kBoundMs)) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(process.exitCode(), 2) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(process.readAllStandardError().contains(c.message)) << c.arguments.join(' ').toStdString();
        // Nothing was started, so nothing was written.
        EXPECT_FALSE(QFileInfo::exists(m_work.filePath(QStringLiteral("fleet.env"))));
    }
}

// ---- the cycle ----

// The whole cycle for a fleet of three in reboot mode: the poll, the intake, staging, one engine
// run for the batch, the reports, one reboot per host through vCenter and the activation seen
// from the host's new uptime. The hosts stay Activated over the polls that follow: a finished
// order is not taken again, and no host is rebooted twice.
TEST_F(FleetCycleTest, SmallFleetIsUpdatedRebootedAndActivated)
{
    CFakeFleetOptions options;
    options.hosts = 3;
    startFleet(options);
    startDemoService();
    const QStringList hosts = hostNames(3);
    const QMap<QString, QString> final = runToActivated(hosts);
    for (const QString& host : hosts)
        EXPECT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
    ASSERT_TRUE(waitForMorePolls(2));

    EXPECT_EQ(states(), final);
    for (int host : {1, 2, 3})
        expectPublished(host, QStringLiteral("Activated"));
    QStringList rebooted = m_fleet->vcenter().rebootedHosts();
    rebooted.sort();
    EXPECT_EQ(rebooted, hosts);
    // One batch of one baseline: the engine deployed once, for all three.
    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();

    QString status;
    ASSERT_EQ(runFrontEnd({QStringLiteral("status")}, &status), 0);
    EXPECT_TRUE(status.contains(QStringLiteral("Node Summary: 3 number of nodes, 3 Activated"))) << status.toStdString();

    // A clean cycle is clean in the log too: an ERROR record here is a fault of the fleet's
    // fakes or of the service, and would teach operators to read past real ones.
    EXPECT_EQ(errorRecords(), QStringList()) << errorRecords().join(QLatin1Char('\n')).toStdString();
}

// The demo's --engine-failure: a deployment run that exits with a failure code reports no host
// as updated, so every host ends "InstallFailed", none is rebooted, and the failure is what the
// status report and the processors show.
TEST_F(FleetCycleTest, AFailedEngineRunLeavesEveryHostInstallFailedAndNoneRebooted)
{
    CFakeFleetOptions options;
    options.hosts = 2;
    options.engineFailure = 255;
    startFleet(options);
    startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();

    const QStringList hosts = hostNames(2);
    const QMap<QString, QString> final = waitForStates(hosts, {QStringLiteral("InstallFailed")}, kCycleBoundMs);
    for (const QString& host : hosts)
        EXPECT_EQ(final.value(host).toStdString(), "InstallFailed") << host.toStdString();
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_EQ(states(), final);
    for (int host : {1, 2})
        expectPublished(host, QStringLiteral("InstallFailed"));
    EXPECT_TRUE(m_fleet->vcenter().rebootedHosts().isEmpty()) << m_fleet->vcenter().rebootedHosts().join(' ').toStdString();
    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();

    QString status;
    ASSERT_EQ(runFrontEnd({QStringLiteral("status")}, &status), 0);
    EXPECT_TRUE(status.contains(QStringLiteral("Node Summary: 2 number of nodes, 2 InstallFailed"))) << status.toStdString();
    EXPECT_FALSE(status.contains(QStringLiteral("SuccessRebootRequired"))) << status.toStdString();
}

// The same batch with a host whose component fails and a host behind a dead processor: the
// good host is rebooted and activated, the failed one is reported and never rebooted, the
// unreachable one waits with its hint, and the engine still ran once.
TEST_F(FleetCycleTest, FailuresInAFleetStayWithTheirHosts)
{
    CFakeFleetOptions options;
    options.hosts = 3;
    options.failingComponents = {2};
    options.deadProcessors = {3};
    startFleet(options);
    startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();

    const QString good = CFakeFleet::hostName(1);
    const QString failing = CFakeFleet::hostName(2);
    const QString unreachable = CFakeFleet::hostName(3);
    waitForStates({good}, {QStringLiteral("Activated")}, kCycleBoundMs);
    const QMap<QString, QString> final = waitForStates({failing}, {QStringLiteral("InstallFailed")}, kCycleBoundMs);
    ASSERT_TRUE(waitForMorePolls(2));

    const QMap<QString, QString> after = states();
    EXPECT_EQ(after.value(good), QStringLiteral("Activated"));
    EXPECT_EQ(after.value(failing), QStringLiteral("InstallFailed"));
    EXPECT_EQ(after.value(unreachable), QStringLiteral("Pending"));
    expectPublished(1, QStringLiteral("Activated"));
    expectPublished(2, QStringLiteral("InstallFailed"));
    EXPECT_EQ(m_fleet->vcenter().rebootedHosts(), QStringList{good});
    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();

    QString status;
    ASSERT_EQ(runFrontEnd({QStringLiteral("status")}, &status), 0);
    EXPECT_TRUE(status.contains(QStringLiteral("Host ID : %1\n  Action: Check the network connection to the management processor.")
                                    .arg(unreachable)))
        << status.toStdString();
    // The hosts that need attention are those that ask something of the operator: the Activated
    // one, whose action is "None. …", is only a row of the table.
    EXPECT_FALSE(status.contains(QStringLiteral("Host ID : %1\n").arg(good))) << status.toStdString();
    EXPECT_FALSE(status.contains(QStringLiteral("Action: None"))) << status.toStdString();
    EXPECT_TRUE(logText().contains(QStringLiteral("processor %1 not reachable").arg(m_fleet->processorAddress(3))));
}

// A kill while a host's Activated has not reached its processor: the appliance, which learns
// from the processor, still shows the order pending, while the node table holds the host
// Activated with its publication to repeat. After the restart the order is not taken again (no
// second staging or deployment, no second reboot) while the processor refuses the write, and
// the recovery publishes the Activated once it takes it.
TEST_F(FleetCycleTest, ARestartBeforeTheActivatedReachedItsProcessorRunsNothingAgain)
{
    CFakeFleetOptions options;
    options.hosts = 2;
    startFleet(options);
    QProcess* first = startDemoService();
    const QStringList hosts = hostNames(2);
    const QMap<QString, QString> final = runToActivated(hosts);
    for (const QString& host : hosts)
        ASSERT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
    expectPublished(1, QStringLiteral("Activated"));
    const QStringList engineRuns = m_fleet->engineRuns();
    QStringList rebooted = m_fleet->vcenter().rebootedHosts();
    rebooted.sort();
    ASSERT_EQ(rebooted, hosts);

    first->kill();
    ASSERT_TRUE(first->waitForFinished(kCycleBoundMs));
    // What a kill in that window leaves: the stored node Activated and marked for republication,
    // the processor still showing the order pending and refusing to be written.
    ASSERT_TRUE(openDatabase());
    bool ok = false;
    const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), hosts.first());
    ASSERT_TRUE(ok && row);
    CNodeData node;
    (void)CNodeManager::loadNodeDataByHIntent(node, *row);
    ASSERT_EQ(node.m_state, CNodeData::NODE_ACTIVATED);
    node.m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
    // Its processor never showed the Activated, so the appliance never showed the order finished,
    // and no write of it into the server settings was taken.
    node.m_orderShownFinished = false;
    node.m_outcomeTakenMs = 0;
    ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
    CDBConnectionPool::getInstance()->reset();
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    const QString settings =
        processor->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt")) + QStringLiteral("/settings");
    QJsonObject shown = QJsonDocument::fromJson(processor->document(settings)).object();
    shown.insert(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
    processor->setDocument(settings, QJsonDocument(shown).toJson(QJsonDocument::Compact));
    // Nor was it copied into the server settings, where the appliance reads it.
    const QString serverSettings =
        processor->resourcePath(QStringLiteral("DYVSERVERSETTINGS"), QStringLiteral("dyvserversettings"))
        + QStringLiteral("/firmwaredriverbaselinesettings");
    QJsonObject order = QJsonDocument::fromJson(processor->document(serverSettings)).object();
    order.insert(QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}});
    processor->setDocument(serverSettings, QJsonDocument(order).toJson(QJsonDocument::Compact));
    const QList<int> refusals = QVector<int>(1000, 500).toList();
    processor->scriptStatuses("PATCH", settings, refusals);
    processor->scriptStatuses("PUT", settings, refusals);
    processor->clearRequests();

    startDemoService();
    ASSERT_TRUE(waitForMorePolls(3));
    const auto askedToShowActivated = [&] {
        for (const CFakeHttpRequest& request : processor->requests()) {
            if (request.path == settings && (request.method == "PATCH" || request.method == "PUT")
                && request.body.contains("Activated"))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(askedToShowActivated()) << processor->requestLines().join(' ').toStdString();
    EXPECT_EQ(states().value(hosts.first()), QStringLiteral("Activated"));
    EXPECT_EQ(m_fleet->engineRuns(), engineRuns) << "no staging or deployment again";
    rebooted = m_fleet->vcenter().rebootedHosts();
    rebooted.sort();
    EXPECT_EQ(rebooted, hosts) << "no host rebooted twice";

    processor->clearScripts();
    expectPublished(1, QStringLiteral("Activated"));
    ASSERT_TRUE(waitForMorePolls(1));
    EXPECT_EQ(m_fleet->engineRuns(), engineRuns);
    rebooted = m_fleet->vcenter().rebootedHosts();
    rebooted.sort();
    EXPECT_EQ(rebooted, hosts);
    EXPECT_EQ(states().value(hosts.first()), QStringLiteral("Activated"));
}

// The service hands its publisher the node table as the record a stamp rebuilds a provider from:
// a processor whose provider is of an older version is rebuilt by the next stamp from the node's
// record as the node table holds it at that moment, and shows the host's stored state.
TEST_F(FleetCycleTest, AProviderTheStampRebuildsIsRebuiltFromTheNodeTable)
{
    CFakeFleetOptions options;
    options.hosts = 1;
    startFleet(options);
    startDemoService();
    const QStringList hosts = hostNames(1);
    const QMap<QString, QString> final = runToActivated(hosts);
    ASSERT_EQ(final.value(hosts.first()), QStringLiteral("Activated"));
    expectPublished(1, QStringLiteral("Activated"));

    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    const QString tool = processor->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
    QJsonObject older = QJsonDocument::fromJson(processor->document(tool)).object();
    older.insert(QStringLiteral("ServiceVersion"), QStringLiteral("2.7.0.0"));
    processor->setDocument(tool, QJsonDocument(older).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(waitForLog(QStringLiteral("Provider Migration Required"), 1, kCycleBoundMs));
    EXPECT_TRUE(waitForLog(QStringLiteral("provider is rebuilt from the node table"), 1, kCycleBoundMs))
        << "the stamp rebuilt the provider from the walk's own copy";
    // The rebuilt provider, once the stamp has written its time into it, shows the stored state.
    const auto rebuiltAndStamped = [&] {
        const QString path = processor->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
        const QJsonObject shown = QJsonDocument::fromJson(processor->document(path)).object();
        return shown.value(QStringLiteral("ServiceVersion")).toString() != QLatin1String("2.7.0.0")
               && !shown.value(QStringLiteral("LastOperationTime")).toString().isEmpty();
    };
    const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
    while (!rebuiltAndStamped() && !deadline.hasExpired())
        QThread::msleep(200);
    ASSERT_TRUE(rebuiltAndStamped());
    expectPublished(1, QStringLiteral("Activated"));
}

// A poll that outlives its bound (here a slow appliance) is replaced by the next one, which
// gives up the wait the last one was in. The orders that poll found go with it to the next
// poll, which hands them on: once the appliance answers in time again every host is updated,
// once.
TEST_F(FleetCycleTest, OrdersFoundByAPollCutAtItsBoundAreTakenUpByALaterPoll)
{
    // The pass must outlive the poll's cycle bound while each of its appliance reads stays
    // within the read's own bound, or the reads fail and the pass ends early instead. The cycle
    // bound follows the time scale; the read's bound has a floor (the shrinking of a bound stops
    // at kMaxBoundScale), so at the sanitizers' slowed scale the cycle bound is several read
    // bounds long. Each read is slowed to below its bound, and the fleet has enough hosts for the
    // pass's delayed reads (the clock, the two collections, and per host its token) to outlast
    // the cycle bound by a quarter. The next poll, held until the pass has returned, gives up the
    // wait for the recovery that the pass then asked for.
    const int scale = timeScale();
    const int cycleBoundMs = CDYVKYTESXiApplication::kPollCycleBoundMs / scale;
    const int readBoundMs = qMax(CNapiObjectThread::kRequestBoundSeconds * 1000 / scale,
                                 CNapiObjectThread::kRequestBoundSeconds * 1000 / CGlobal::kMaxBoundScale);
    const int delayMs = qMin(cycleBoundMs / 2, readBoundMs * 3 / 4);
    const int fixedReads = 3;
    const int readsWanted = (cycleBoundMs * 5 / 4 + delayMs - 1) / delayMs;
    CFakeFleetOptions options;
    options.hosts = qMax(2, readsWanted - fixedReads);
    options.applianceDelayMs = delayMs;
    startFleet(options);
    startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    ASSERT_TRUE(waitForLog(QStringLiteral("Polling operation did not complete within"), 1, kCycleBoundMs));
    m_fleet->appliance().clearFaults();

    const QStringList hosts = hostNames(options.hosts);
    const QMap<QString, QString> final = waitForStates(hosts, {QStringLiteral("Activated")}, kCycleBoundMs);
    for (const QString& host : hosts)
        EXPECT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
    QStringList rebooted = m_fleet->vcenter().rebootedHosts();
    rebooted.sort();
    EXPECT_EQ(rebooted, hosts);
    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
}

// The size bound an installation sets is the one its engine downloads are held to: an engine file
// that never ends fails the stage with its own code once the bound is passed, is asked for once
// per stage, and the operator is told what to do.
TEST_F(FleetCycleTest, AnEndlessEngineFileStopsAtTheConfiguredBound)
{
    CFakeFleetOptions options;
    options.hosts = 1;
    startFleet(options);
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_DOWNLOAD_MAX_BYTES"), QStringLiteral("4194304"));
    const QString endless = QStringLiteral("dyvapi_en.qm");
    m_fleet->baselineServer().setFault(endless, CFakeBaselineServer::Endless);
    startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();

    const QString refused = QStringLiteral("Engine download refused: ");
    ASSERT_TRUE(waitForLog(refused, 1, kCycleBoundMs));
    const QString host = CFakeFleet::hostName(1);
    EXPECT_EQ(waitForStates({host}, {QStringLiteral("StageFailed")}, kCycleBoundMs).value(host), QStringLiteral("StageFailed"));
    // The log cuts long records into lines of its own width.
    const QString log = logText();
    EXPECT_TRUE(QString(log).remove(QLatin1Char('\n')).contains(
        QStringLiteral("%1 passed the download size bound of 4194304 bytes").arg(m_fleet->baselineServer().urlOf(endless))))
        << log.toStdString();
    // Once per stage, never again within one: the next stage (a poll later) may be asking already.
    const int requests = m_fleet->baselineServer().requestCount(endless);
    EXPECT_GE(requests, log.count(refused));
    EXPECT_LE(requests, log.count(refused) + 1);
    EXPECT_TRUE(m_fleet->engineRuns().isEmpty()) << m_fleet->engineRuns().join(' ').toStdString();

    // The host's next stage may be under way when the report is asked for; the advice stays
    // with the host whenever it is back at StageFailed.
    const QString advice = QStringLiteral("raise KYTESXI_DOWNLOAD_MAX_BYTES only if the files are genuine");
    QString status;
    const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
    while (!status.contains(advice) && !deadline.hasExpired()) {
        status.clear();
        ASSERT_EQ(runFrontEnd({QStringLiteral("status")}, &status), 0);
    }
    EXPECT_TRUE(status.contains(advice)) << status.toStdString();
}

// ---- an order runs once: silent and refusing processors, lagging appliances, retries ----

namespace {

// The processor shows the order pending again, in the service's page and in the server
// settings, as it does when the Activated never reached it or the operator set the order again;
// the appliance shows it pending too.
void showPending(CFakeManagementProcessor& processor)
{
    QJsonObject shown = QJsonDocument::fromJson(processor.document(statePage(processor))).object();
    shown.insert(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
    processor.setDocument(statePage(processor), QJsonDocument(shown).toJson(QJsonDocument::Compact));
    QJsonObject order = QJsonDocument::fromJson(processor.document(settingsPage(processor))).object();
    order.insert(QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}});
    processor.setDocument(settingsPage(processor), QJsonDocument(order).toJson(QJsonDocument::Compact));
}

} // namespace

class FleetOrderTest : public FleetCycleTest
{
protected:
    // Notes the run's deploy results as the status report gives them once each host's
    // activation is published: until its processor shows it, a host reads Activated with the
    // results its deployment left ("SuccessRebootRequired").
    void noteRunResults()
    {
        for (const QString& host : m_hosts) {
            ASSERT_TRUE(waitFor([&] { return storedNode(host).m_risSyncState == CNodeData::RIS_IN_SYNC; }))
                << host.toStdString() << ": the activation was never published";
        }
        (void)states(&m_results);
    }

    // Runs a fleet of two to Activated (each host rebooted once, one deployment) and notes what
    // the run left: its deploy results and the engine's runs.
    void runFleetToActivated(const CFakeFleetOptions& options)
    {
        startFleet(options);
        m_service = startDemoService();
        m_hosts = hostNames(2);
        const QMap<QString, QString> final = runToActivated(m_hosts);
        for (const QString& host : m_hosts)
            ASSERT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
        ASSERT_EQ(deployRuns(), 1);
        noteRunResults();
        if (HasFatalFailure())
            return;
        ASSERT_FALSE(m_results.value(m_hosts.first()).isEmpty());
        m_engineRuns = m_fleet->engineRuns();
    }

    void killService()
    {
        m_service->kill();
        ASSERT_TRUE(m_service->waitForFinished(kCycleBoundMs));
    }

    // The first host's stored node, changed as the case says. The cases stand for a kill before
    // the outcome reached the processor: the appliance has not shown the order finished.
    void storeFirstNode(const std::function<void(CNodeData&)>& change)
    {
        ASSERT_TRUE(openDatabase());
        bool ok = false;
        const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), m_hosts.first());
        ASSERT_TRUE(ok && row);
        CNodeData node;
        (void)CNodeManager::loadNodeDataByHIntent(node, *row);
        node.m_orderShownFinished = false;
        // Nor has the server settings taken it: a Pending there is the order before its outcome.
        node.m_outcomeTakenMs = 0;
        change(node);
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
        CDBConnectionPool::getInstance()->reset();
    }

    CNodeData storedFirstNode() { return storedNode(m_hosts.first()); }

    // Nothing ran again: no engine run, each host rebooted once, both Activated with the run's
    // results.
    void expectRunOnce()
    {
        EXPECT_EQ(m_fleet->engineRuns(), m_engineRuns) << "no staging or deployment again";
        EXPECT_EQ(rebooted(), m_hosts) << "no host rebooted twice";
        QMap<QString, QString> results;
        const QMap<QString, QString> now = states(&results);
        for (const QString& host : m_hosts) {
            EXPECT_EQ(now.value(host), QStringLiteral("Activated")) << host.toStdString();
            EXPECT_EQ(results.value(host), m_results.value(host)) << host.toStdString();
        }
    }

    // Serves `polls` polls, noting every state the first host was shown in.
    QStringList firstHostStatesOver(int polls)
    {
        QStringList seen;
        const int target = pollsDone() + polls;
        const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
        while (pollsDone() < target && !deadline.hasExpired()) {
            const QString state = states().value(m_hosts.first());
            if (!state.isEmpty() && !seen.contains(state))
                seen << state;
            QThread::msleep(200);
        }
        EXPECT_GE(pollsDone(), target);
        return seen;
    }

    QProcess* m_service = nullptr;
    QStringList m_hosts;
    QMap<QString, QString> m_results;
    QStringList m_engineRuns;
};

// A kill before the first host's processor showed the outcome, and that processor silent
// (connections closed unanswered) for the first polls after the start, while the appliance still
// shows the order pending: the node keeps its run, whether it was stored Activated or Activating
// (its reboot asked for), and once the processor answers it is shown Activated. Nothing is
// staged, deployed or rebooted again.
class FleetSilentProcessorTest : public FleetOrderTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(FleetSilentProcessorTest, AProcessorSilentAcrossARestartGetsItsHostRunOnce)
{
    CFakeFleetOptions options;
    options.hosts = 2;
    runFleetToActivated(options);
    killService();
    storeFirstNode([](CNodeData& node) {
        node.m_state = CNodeData::nodeStatus(GetParam());
        node.m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
    });
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    showPending(*processor);
    processor->setDown(true);

    startDemoService();
    const QStringList shown = firstHostStatesOver(3);
    EXPECT_FALSE(shown.contains(QStringLiteral("Pending"))) << shown.join(' ').toStdString();
    EXPECT_EQ(m_fleet->engineRuns(), m_engineRuns);
    EXPECT_EQ(storedFirstNode().m_messageId, RC_VYK_NOT_REACHABLE);
    const QString action = userActionOf(m_hosts.first());
    EXPECT_TRUE(action.startsWith(QStringLiteral("Check the network connection to the management processor.")))
        << action.toStdString();

    processor->setDown(false);
    expectPublished(1, QStringLiteral("Activated"));
    ASSERT_TRUE(waitForMorePolls(2));
    expectRunOnce();
    const CNodeData node = storedFirstNode();
    EXPECT_EQ(node.m_messageId, RC_SUCCESS) << "the run's message is shown again";
    EXPECT_EQ(node.m_vykIp, m_fleet->processorAddress(1));
    EXPECT_FALSE(node.m_serverHardwareId.isEmpty());
    EXPECT_FALSE(node.m_qomUri.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(StoredStates, FleetSilentProcessorTest,
                         ::testing::Values(int(CNodeData::NODE_ACTIVATED), int(CNodeData::NODE_ACTIVATING)));

// An appliance that learns late: it shows each order pending until several polls after the
// processor shows Activated. Meanwhile the first host's processor goes silent for some polls
// (the host is not shown Pending, its results stay) and the service is restarted: the order the
// nodes ran is not staged, deployed or rebooted again, before or after the start.
TEST_F(FleetOrderTest, ALaggingApplianceAndASilentProcessorRunNothingTwiceAcrossARestart)
{
    CFakeFleetOptions options;
    options.hosts = 2;
    startFleet(options);
    m_fleet->appliance().setLearningLag(QStringLiteral("Activated"), 10);
    m_service = startDemoService();
    m_hosts = hostNames(2);
    const QMap<QString, QString> final = runToActivated(m_hosts);
    for (const QString& host : m_hosts)
        ASSERT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
    noteRunResults();
    if (HasFatalFailure())
        return;
    m_engineRuns = m_fleet->engineRuns();
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    expectPublished(1, QStringLiteral("Activated"));

    processor->setDown(true);
    const QStringList shown = firstHostStatesOver(3);
    EXPECT_EQ(shown, QStringList{QStringLiteral("Activated")});
    EXPECT_EQ(m_fleet->engineRuns(), m_engineRuns);
    processor->setDown(false);
    ASSERT_TRUE(waitForMorePolls(1));

    killService();
    startDemoService();
    ASSERT_TRUE(waitForMorePolls(3));
    expectRunOnce();
    // The lag has run out: the appliance shows the orders Activated, and they stay done.
    ASSERT_TRUE(waitForMorePolls(6));
    expectRunOnce();
    EXPECT_EQ(storedFirstNode().m_messageId, RC_SUCCESS);
}

// An operator's retry of the same baseline: the appliance showed the order finished, the service
// stopped, and the order was set pending again. The first poll after the start runs it once
// more; the other host's order is not touched.
TEST_F(FleetOrderTest, ARetryFirstSeenAfterARestartRunsOnceMore)
{
    CFakeFleetOptions options;
    options.hosts = 2;
    runFleetToActivated(options);
    // A poll that reads the appliance showing the orders finished.
    ASSERT_TRUE(waitForMorePolls(2));
    ASSERT_TRUE(storedFirstNode().m_orderShownFinished);
    killService();
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    showPending(*processor);

    startDemoService();
    const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
    while (deployRuns() < 2 && !deadline.hasExpired())
        QThread::msleep(200);
    EXPECT_EQ(deployRuns(), 2) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(waitForStates(m_hosts, {QStringLiteral("Activated")}, kCycleBoundMs).value(m_hosts.first()),
              QStringLiteral("Activated"));
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_EQ(deployRuns(), 2);
    EXPECT_EQ(m_fleet->vcenter().rebootedHosts().count(m_hosts.first()), 2);
    EXPECT_EQ(m_fleet->vcenter().rebootedHosts().count(m_hosts.last()), 1);
    for (int host = 1; host <= 2; ++host)
        expectBaselinesAgree(host, QLatin1String(CFakeFleet::kBaselineId));
}

// "The same request" is what the order asks for. After a restart the processor refuses the read
// of the settings the force flag is in, or answers only on the second of its listed addresses:
// neither makes the order the node ran a new one. The node takes the answering address, and the
// Activated owed to the processor is published there.
TEST_F(FleetOrderTest, ARefusedSettingsReadOrAnotherAnsweringAddressRunsNothingAgain)
{
    CFakeFleetOptions options;
    options.hosts = 2;
    startFleet(options);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    // The force flag the appliance wrote on the processor; its profile says otherwise.
    QJsonObject settings = QJsonDocument::fromJson(processor->document(settingsPage(*processor))).object();
    settings.insert(QStringLiteral("ForceInstall"), true);
    processor->setDocument(settingsPage(*processor), QJsonDocument(settings).toJson(QJsonDocument::Compact));
    const QString second = QStringLiteral("127.0.0.200");
    ASSERT_TRUE(processor->startSecondAddress(QHostAddress(second), m_fleet->port()));
    QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
    servers[0].mpAddresses = QStringList{m_fleet->processorAddress(1), second};
    m_fleet->appliance().setServers(servers);
    m_service = startDemoService();
    m_hosts = hostNames(2);
    const QMap<QString, QString> final = runToActivated(m_hosts);
    for (const QString& host : m_hosts)
        ASSERT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
    noteRunResults();
    if (HasFatalFailure())
        return;
    m_engineRuns = m_fleet->engineRuns();
    ASSERT_TRUE(storedFirstNode().m_forceFlag);

    // A start with the settings read refused.
    killService();
    storeFirstNode([](CNodeData&) {});
    showPending(*processor);
    processor->scriptStatuses("GET", settingsPage(*processor), QVector<int>(1000, 500).toList());
    m_service = startDemoService();
    ASSERT_TRUE(waitForMorePolls(3));
    expectRunOnce();
    processor->clearScripts();
    ASSERT_TRUE(waitForMorePolls(1));
    expectRunOnce();

    // A start with the first address gone: the processor answers on its second.
    killService();
    storeFirstNode([](CNodeData& node) { node.m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY; });
    showPending(*processor);
    processor->stop();
    processor->secondServer()->clearRequests();
    startDemoService();
    ASSERT_TRUE(waitForMorePolls(3));
    expectRunOnce();
    EXPECT_EQ(storedFirstNode().m_vykIp, second);
    EXPECT_TRUE(askedToShow(*processor, processor->secondServer()->requests(), QStringLiteral("Activated")));
}

// ---- an owed outcome reaches the processor where it answers ----

namespace {

enum class AddressStops { DuringTheDeployment, DuringTheRebootWait };

struct CMovedProcessorCase {
    const char* name;
    AddressStops when;
    bool restart;
};

void PrintTo(const CMovedProcessorCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

// The appliance lists the first host's processor under its own address, then an address where
// the second host's processor answers (any processor answers a reachability probe, but this one
// refuses the first server's session), then a second address of its own. The first address stops
// answering during the deployment or while the host reboots, with or without a restart after
// that: the appliance shows the service's own progress there, not a pending order. The host still
// runs once (one deployment, one reboot), and the Activated its processor is owed reaches it at
// the second address within two polls of the node table holding it.
class FleetMovedProcessorTest : public FleetOrderTest, public ::testing::WithParamInterface<CMovedProcessorCase>
{
protected:
    bool deploymentRunning() const
    {
        for (const CFakeFleet::EngineRun& run : m_fleet->engineRunLog()) {
            if (run.word == QLatin1String("deploy") && !run.ended)
                return true;
        }
        return false;
    }
};

TEST_P(FleetMovedProcessorTest, TheOwedOutcomeReachesTheAddressThatAcceptsTheServersSession)
{
    const CMovedProcessorCase c = GetParam();
    CFakeFleetOptions options;
    options.hosts = 2;
    // Long enough for the test to stop the address while the engine runs.
    if (c.when == AddressStops::DuringTheDeployment)
        options.engineDeployMs = 3000;
    startFleet(options);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    const QString second = QStringLiteral("127.0.0.200");
    ASSERT_TRUE(processor->startSecondAddress(QHostAddress(second), m_fleet->port()));
    const QString otherServers = m_fleet->processorAddress(2);
    QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
    servers[0].mpAddresses = QStringList{m_fleet->processorAddress(1), otherServers, second};
    m_fleet->appliance().setServers(servers);
    // The hosts stay in their reboot until the test brings them back.
    if (c.when == AddressStops::DuringTheRebootWait)
        m_fleet->vcenter().setRebootsRestartHosts(false);
    m_service = startDemoService();
    m_hosts = hostNames(2);
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();

    if (c.when == AddressStops::DuringTheDeployment) {
        ASSERT_TRUE(waitFor([&] { return deploymentRunning(); })) << m_fleet->engineRuns().join(' ').toStdString();
        processor->stop();
        if (c.restart) {
            killService();
            m_service = startDemoService();
        }
    } else {
        ASSERT_TRUE(waitFor([&] {
            return m_fleet->vcenter().rebootedHosts().contains(m_hosts.first())
                   && states().value(m_hosts.first()) == QLatin1String("Activating");
        })) << states().value(m_hosts.first()).toStdString();
        processor->stop();
        if (c.restart) {
            killService();
            m_service = startDemoService();
            ASSERT_TRUE(waitForMorePolls(1));
        }
        // The hosts come back from their reboots.
        QList<CFakeVcenterHost> hosts = m_fleet->vcenter().hosts();
        for (CFakeVcenterHost& host : hosts) {
            if (m_fleet->vcenter().rebootedHosts().contains(host.name)) {
                host.uptimeSeconds = 1;
                host.bootTime = QDateTime::currentDateTimeUtc();
            }
        }
        m_fleet->vcenter().setHosts(hosts);
        m_fleet->vcenter().setRebootsRestartHosts(true);
    }

    const QMap<QString, QString> final = waitForStates(m_hosts, {QStringLiteral("Activated")}, kCycleBoundMs);
    for (const QString& host : m_hosts)
        ASSERT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
    // Three whole polls after the node was seen Activated: the poll already under way then began
    // before the node owed its processor the Activated, and cannot have looked for it; the next
    // one's search runs beside it, and the poll after that publishes where it found the processor.
    const int threePolls = pollsDone() + 3;
    EXPECT_TRUE(waitFor([&] { return requestStatusOn(1) == QLatin1String("Activated") || pollsDone() >= threePolls; }));
    EXPECT_EQ(requestStatusOn(1), QStringLiteral("Activated")) << "within three polls";
    EXPECT_TRUE(askedToShow(*processor, processor->secondServer()->requests(), QStringLiteral("Activated")))
        << "no Activated written to " << second.toStdString();

    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(rebooted(), m_hosts) << "each host rebooted once";
    // What the processor holds, against the node table.
    ASSERT_TRUE(waitForMorePolls(1));
    const CNodeData node = storedFirstNode();
    EXPECT_EQ(node.m_vykIp, second) << "never the address where another server's processor answers";
    EXPECT_EQ(node.m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_IN_SYNC);
    const QJsonObject shown = QJsonDocument::fromJson(m_fleet->stateDocument(1)).object();
    EXPECT_EQ(shown.value(QStringLiteral("RequestStatus")).toString(), CNodeData::convertNodeStateToString(node.m_state));
    EXPECT_EQ(shown.value(QStringLiteral("MessageID")).toString(), convertRetCodeToMessageID(node.m_messageId));
    const QJsonObject order = QJsonDocument::fromJson(processor->document(settingsPage(*processor))).object();
    EXPECT_EQ(order.value(QStringLiteral("InstallState")).toObject().value(QStringLiteral("State")).toString(),
              QStringLiteral("Activated"))
        << "the appliance learns the outcome";
    QMap<QString, QString> results;
    (void)states(&results);
    EXPECT_FALSE(results.value(m_hosts.first()).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    FirstAddressStops, FleetMovedProcessorTest,
    ::testing::Values(CMovedProcessorCase{"DuringTheDeployment", AddressStops::DuringTheDeployment, false},
                      CMovedProcessorCase{"DuringTheDeploymentAndARestart", AddressStops::DuringTheDeployment, true},
                      CMovedProcessorCase{"DuringTheRebootWait", AddressStops::DuringTheRebootWait, false},
                      CMovedProcessorCase{"DuringTheRebootWaitAndARestart", AddressStops::DuringTheRebootWait, true}),
    [](const ::testing::TestParamInfo<CMovedProcessorCase>& info) { return std::string(info.param.name); });

// ---- an order waits for the force flag its processor holds ----

namespace {

// How a case meets a processor that refuses the read of the settings its force flag is in.
enum class UnreadFlagCase {
    // A new order, the appliance lagging: the wait and the run within one start.
    NewOrder,
    // The same with a restart while the order waits.
    NewOrderAcrossARestart,
    // A forced run shown finished, the order set pending again (a retry) and a restart: only its
    // server settings tell a retry, so while they cannot be read the node keeps its outcome and
    // nothing waits; once they are, the retry runs as they say.
    RetryAfterARestart,
};

// The deployments the engine was handed, per host: how many, and how many forced.
struct HostDeployments {
    int runs = 0;
    int forced = 0;
};

} // namespace

class FleetUnreadForceFlagTest : public FleetOrderTest, public ::testing::WithParamInterface<UnreadFlagCase>
{
protected:
    static constexpr char kWaitLogged[] = "so the force flag of its order is unknown";

    QMap<QString, HostDeployments> deployments() const
    {
        QMap<QString, HostDeployments> byHost;
        QFile file(m_engineRecord + QStringLiteral("/inputs"));
        if (!file.open(QIODevice::ReadOnly))
            return byHost;
        const QByteArray all = file.readAll();
        const QByteArray end("\n#end of input\n");
        for (int from = 0, at = all.indexOf(end); at >= 0; from = at + end.size(), at = all.indexOf(end, from)) {
            const QByteArray input = all.mid(from, at - from);
            const bool forced = input.contains("FORCEALL=YES");
            for (const QByteArray& line : input.split('\n')) {
                if (!line.trimmed().startsWith("HOST="))
                    continue;
                HostDeployments& host = byHost[QString::fromUtf8(line.trimmed().mid(5))];
                ++host.runs;
                host.forced += forced ? 1 : 0;
            }
        }
        return byHost;
    }

    void setForceFlagOnProcessor(CFakeManagementProcessor& processor)
    {
        QJsonObject settings = QJsonDocument::fromJson(processor.document(settingsPage(processor))).object();
        settings.insert(QStringLiteral("ForceInstall"), true);
        processor.setDocument(settingsPage(processor), QJsonDocument(settings).toJson(QJsonDocument::Compact));
    }

    void refuseSettingsRead(CFakeManagementProcessor& processor)
    {
        processor.scriptStatuses("GET", settingsPage(processor), QVector<int>(1000, 500).toList());
    }

    // While the first host's order waits: nothing deployed for it since `before`, its node
    // keeps the flag and address it stored and shows the wait with its remedy.
    void expectWaiting(const HostDeployments& before, bool storedFlag, const QString& storedAddress)
    {
        EXPECT_EQ(deployments().value(m_hosts.first()).runs, before.runs) << "no run with an unread flag";
        const CNodeData node = storedFirstNode();
        EXPECT_EQ(node.m_messageId, RC_FORCE_FLAG_UNREAD);
        EXPECT_EQ(node.m_forceFlag, storedFlag);
        EXPECT_EQ(node.m_vykIp, storedAddress);
        const QString action = userActionOf(m_hosts.first());
        EXPECT_TRUE(action.contains(QStringLiteral("Check that the management processor answers the read of its server "
                                                   "settings")))
            << action.toStdString();
    }

    // The error records that speak of the force flag, each as the text kWaitLogged when it is
    // the order's wait.
    QStringList forceFlagErrors() const
    {
        QStringList found;
        static const QRegularExpression recordStart(QStringLiteral("\n(?=\\[(INFO|WARN|ERROR|DEBUG)\\])"));
        for (QString record : logText().split(recordStart)) {
            record.remove(QLatin1Char('\n'));
            if (record.startsWith(QLatin1String("[ERROR]")) && record.contains(QLatin1String("force flag")))
                found << (record.contains(QLatin1String(kWaitLogged)) ? QLatin1String(kWaitLogged) : record);
        }
        return found;
    }

    QString m_engineRecord;
};

constexpr char FleetUnreadForceFlagTest::kWaitLogged[];

// The first host's processor holds ForceInstall true and answers 500 to the read of those
// settings for several polls. Its order is not run meanwhile, whatever the appliance shows; once
// a poll reads the flag it runs once, forced. The other host's order runs once, unforced.
TEST_P(FleetUnreadForceFlagTest, AnOrderWaitsForItsForceFlagAndRunsOnceAsItsProcessorSays)
{
    const UnreadFlagCase which = GetParam();
    const bool retry = which == UnreadFlagCase::RetryAfterARestart;
    CFakeFleetOptions options;
    options.hosts = 2;
    options.engineRecordFolder = rootPath(QStringLiteral("/fleet/engine-record"));
    m_engineRecord = options.engineRecordFolder;
    startFleet(options);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    setForceFlagOnProcessor(*processor);
    m_hosts = hostNames(2);
    const QString first = m_hosts.first();
    const QString other = m_hosts.last();
    // Starts at which the order waited: each logs its wait once. A retry whose server settings
    // cannot be read is no order yet: it waits for nothing, and its node keeps its outcome.
    int waits = retry ? 0 : 1;
    HostDeployments before;
    bool storedFlag = false;
    if (retry) {
        // A forced run, shown finished by the appliance; then the retry and a restart.
        m_service = startDemoService();
        const QMap<QString, QString> final = runToActivated(m_hosts);
        for (const QString& host : m_hosts)
            ASSERT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();
        ASSERT_TRUE(waitForMorePolls(2));
        ASSERT_TRUE(storedFirstNode().m_orderShownFinished);
        before = deployments().value(first);
        ASSERT_EQ(before.runs, 1);
        ASSERT_EQ(before.forced, 1);
        killService();
        showPending(*processor);
        refuseSettingsRead(*processor);
        m_service = startDemoService();
        storedFlag = true;
    } else {
        // The appliance goes on showing each order pending for polls after its outcome.
        m_fleet->appliance().setLearningLag(QStringLiteral("Activated"), 10);
        refuseSettingsRead(*processor);
        m_service = startDemoService();
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
        ASSERT_EQ(waitForStates({other}, {QStringLiteral("Activated")}, kCycleBoundMs).value(other),
                  QStringLiteral("Activated"));
    }
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_EQ(joinedLogText().count(QLatin1String(kWaitLogged)), waits);
    if (retry) {
        EXPECT_EQ(deployments().value(first).runs, before.runs) << "nothing runs while the retry cannot be told";
        const CNodeData node = storedFirstNode();
        EXPECT_EQ(node.m_state, CNodeData::NODE_ACTIVATED);
        EXPECT_EQ(node.m_messageId, RC_SUCCESS);
        EXPECT_EQ(node.m_forceFlag, storedFlag);
        EXPECT_EQ(forceFlagErrors(), QStringList());
    } else {
        expectWaiting(before, storedFlag, m_fleet->processorAddress(1));
        EXPECT_EQ(forceFlagErrors(), QStringList{QLatin1String(kWaitLogged)}) << "one error an order, not one a poll";
    }
    if (which == UnreadFlagCase::NewOrderAcrossARestart) {
        killService();
        m_service = startDemoService();
        ++waits;
        ASSERT_TRUE(waitForMorePolls(2));
        EXPECT_EQ(joinedLogText().count(QLatin1String(kWaitLogged)), waits);
        expectWaiting(before, storedFlag, m_fleet->processorAddress(1));
    }

    processor->clearScripts();
    const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
    while (deployments().value(first).runs == before.runs && !deadline.hasExpired())
        QThread::msleep(200);
    EXPECT_EQ(waitForStates(m_hosts, {QStringLiteral("Activated")}, kCycleBoundMs).value(first),
              QStringLiteral("Activated"));
    // The appliance may still show the order pending: it stays run.
    ASSERT_TRUE(waitForMorePolls(4));
    const QMap<QString, HostDeployments> runs = deployments();
    EXPECT_EQ(runs.value(first).runs, before.runs + 1) << "one deployment for the order";
    EXPECT_EQ(runs.value(first).forced, before.forced + 1) << "forced, as the processor says";
    EXPECT_EQ(runs.value(other).runs, 1);
    EXPECT_EQ(runs.value(other).forced, 0);
    EXPECT_EQ(m_fleet->vcenter().rebootedHosts().count(first), before.runs + 1);
    EXPECT_EQ(m_fleet->vcenter().rebootedHosts().count(other), 1);
    const CNodeData node = storedFirstNode();
    EXPECT_TRUE(node.m_forceFlag);
    EXPECT_EQ(node.m_messageId, RC_SUCCESS);
    QStringList perStart;
    for (int wait = 0; wait < waits; ++wait)
        perStart << QLatin1String(kWaitLogged);
    EXPECT_EQ(forceFlagErrors(), perStart) << "one error an order and start";
}

INSTANTIATE_TEST_SUITE_P(Cases, FleetUnreadForceFlagTest,
                         ::testing::Values(UnreadFlagCase::NewOrder, UnreadFlagCase::NewOrderAcrossARestart,
                                           UnreadFlagCase::RetryAfterARestart),
                         [](const ::testing::TestParamInfo<UnreadFlagCase>& info) {
                             switch (info.param) {
                             case UnreadFlagCase::NewOrder: return std::string("NewOrder");
                             case UnreadFlagCase::NewOrderAcrossARestart: return std::string("NewOrderAcrossARestart");
                             case UnreadFlagCase::RetryAfterARestart: return std::string("RetryAfterARestart");
                             }
                             return std::string("Unknown");
                         });

// ---- a run's results reach its processor ----

namespace {

QString inventoryPage(CFakeManagementProcessor& processor)
{
    return processor.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"))
           + QStringLiteral("/systeminventory");
}

bool holdsDeployResults(const QByteArray& body)
{
    return body.contains("ComponentInventory");
}

} // namespace

// How the first host's processor keeps the run's results from it once.
enum class ResultsFault { InventoryReadRefused, InventoryWriteRefused, StagingCut };

class FleetResultsTest : public FleetOrderTest, public ::testing::WithParamInterface<ResultsFault>
{
};

// The deploy step's read or write of the results page refused once, or both staging steps cut
// by an unanswered request before they emptied that page (so it was never written): the node
// owes its results, and once the processor takes them every Activated host's page holds its
// components with "Success". One deployment, one reboot per host.
TEST_P(FleetResultsTest, EveryActivatedHostsProcessorComesToHoldTheRunsResults)
{
    CFakeFleetOptions options;
    options.hosts = 2;
    startFleet(options);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    const QString page = inventoryPage(*processor);
    switch (GetParam()) {
    case ResultsFault::InventoryReadRefused:
        // The deploy step's read is the first read of the page.
        processor->scriptStatuses("GET", page, {400});
        break;
    case ResultsFault::InventoryWriteRefused: {
        CFakeHttpResponse refused = CFakeHttpResponse::json(400, QByteArrayLiteral("{\"error\":\"scripted\"}"));
        processor->scriptWhenBody("PUT", page, holdsDeployResults, {refused});
        break;
    }
    case ResultsFault::StagingCut: {
        // Every emptying of the page goes unanswered and has no effect.
        CFakeHttpResponse dropped;
        dropped.closeWithoutAnswer = true;
        processor->scriptWhenBody("PUT", page, [](const QByteArray& body) { return !holdsDeployResults(body); },
                                  QVector<CFakeHttpResponse>(10, dropped).toList());
        break;
    }
    }
    m_service = startDemoService();
    m_hosts = hostNames(2);
    const QMap<QString, QString> final = runToActivated(m_hosts);
    for (const QString& host : m_hosts)
        ASSERT_EQ(final.value(host), QStringLiteral("Activated")) << host.toStdString();

    for (int host : {1, 2})
        EXPECT_TRUE(waitForActivatedResults(host))
            << CFakeFleet::hostName(host).toStdString() << ": " << QJsonDocument(inventoryOn(host)).toJson().toStdString();
    ASSERT_TRUE(waitForMorePolls(2));
    for (int host : {1, 2})
        EXPECT_TRUE(holdsActivatedResults(host)) << CFakeFleet::hostName(host).toStdString();
    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(rebooted(), m_hosts) << "each host rebooted once";
    EXPECT_EQ(storedFirstNode().m_risSyncState, CNodeData::RIS_IN_SYNC);
    EXPECT_FALSE(logText().contains(QStringLiteral("Type mismatch when reading field HasFailedDependencies")));
}

INSTANTIATE_TEST_SUITE_P(Faults, FleetResultsTest,
                         ::testing::Values(ResultsFault::InventoryReadRefused, ResultsFault::InventoryWriteRefused,
                                           ResultsFault::StagingCut));

// A kill while the run publishes its deploy results, held at the host with a failed component:
// the results were stored owed to the processors before the publication began, so the next
// start publishes them again. The failed host's page comes to hold its components, the good
// host's its components with "Success" once it is Activated; nothing is deployed or rebooted
// again.
TEST_F(FleetOrderTest, AKillDuringTheDeployResultsPublicationLeavesThemOwed)
{
    CFakeFleetOptions options;
    options.hosts = 2;
    options.failingComponents = {2};
    startFleet(options);
    CFakeManagementProcessor* failing = m_fleet->processorOf(2);
    ASSERT_NE(failing, nullptr);
    const QString page = inventoryPage(*failing);
    CFakeHttpResponse hang;
    hang.hang = true;
    failing->scriptWhenBody("PUT", page, holdsDeployResults, {hang});
    m_service = startDemoService();
    m_hosts = hostNames(2);
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    const auto resultsSent = [&] {
        for (const CFakeHttpRequest& request : failing->requests()) {
            if (request.method == "PUT" && request.path == page && holdsDeployResults(request.body))
                return true;
        }
        return false;
    };
    const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
    while (!resultsSent() && !deadline.hasExpired())
        QThread::msleep(50);
    ASSERT_TRUE(resultsSent()) << failing->requestLines().join(' ').toStdString();
    killService();
    const QStringList engineRuns = m_fleet->engineRuns();
    ASSERT_EQ(deployRuns(), 1);

    startDemoService();
    const QMap<QString, QString> final =
        waitForStates(m_hosts, {QStringLiteral("Activated"), QStringLiteral("InstallFailed")}, kCycleBoundMs);
    ASSERT_EQ(final.value(m_hosts.at(0)), QStringLiteral("Activated"));
    ASSERT_EQ(final.value(m_hosts.at(1)), QStringLiteral("InstallFailed"));
    EXPECT_TRUE(waitForActivatedResults(1)) << QJsonDocument(inventoryOn(1)).toJson().toStdString();
    const QDeadlineTimer shown = boundWithinBudget(kCycleBoundMs);
    while (componentResultsOn(2).isEmpty() && !shown.hasExpired())
        QThread::msleep(200);
    EXPECT_FALSE(componentResultsOn(2).isEmpty()) << QJsonDocument(inventoryOn(2)).toJson().toStdString();
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_EQ(m_fleet->engineRuns(), engineRuns) << "no staging or deployment again";
    EXPECT_EQ(rebooted(), QStringList{m_hosts.first()}) << "the good host rebooted once, the failed one never";
}
