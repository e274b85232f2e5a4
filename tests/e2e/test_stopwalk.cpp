// A stop given while a set command's login test waits for a management host that never answers
// is taken after that command's answer, and the service then ends with a clean log. A stop given
// before the first poll's stamp, while the node table holds no processor session, shows the
// service stopped on every processor, or names each one it could not; and the quit that comes
// during a long walk of a stop ends the service within its own bound. (The stop's walk against a
// processor a publication hangs at is a row of the stop table, FleetStopTableTest.)
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <ostream>
#include <sys/types.h>

#include "dyvkytesxiapplication.h"
#include "e2e/fleetcycletest.h"
#include "e2e/stopbounds.h"
#include "fakeappliance.h"
#include "fakefleet.h"
#include "fakehttpserver.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "global.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "retcode.h"
#include "scopedenv.h"
#include "setcommandexecutor.h"
#include "sidebysidewalk.h"

namespace {

class StopWalkTest : public FleetCycleTest
{
protected:
    void setServiceScale(int scale)
    {
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(scale));
    }

    // What the service logged from `from` on, without white space (the logger breaks lines).
    QString logFrom(int from) const { return logText().mid(from).remove(QRegularExpression(QStringLiteral("\\s"))); }

    void expectCleanEnd(const QString& stopLog)
    {
        EXPECT_TRUE(stopLog.contains(QStringLiteral("Closingesxiapplication"))) << stopLog.toStdString();
        for (const char* unclean : {"stillrun", "withoutclean-up", "didnotendwithin"})
            EXPECT_FALSE(stopLog.contains(QLatin1String(unclean))) << unclean;
    }

    // A fleet of `hosts` whose service knows the appliance and vCenter and has stopped, holding a
    // node per host as a finished run leaves it (Activated, published) and no processor session;
    // then its start at `scale`, whose first poll waits for vCenter's first answer, which never
    // comes: no poll reaches its stamp, and nothing reaches a processor or the appliance. The
    // service as it waits there.
    QProcess* startBeforeTheFirstStamp(int hosts, int scale)
    {
        CFakeFleetOptions options;
        options.hosts = hosts;
        startFleet(options);
        if (HasFatalFailure())
            return nullptr;
        // No order: the nodes are the test's own.
        QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
        for (CFakeApplianceServer& server : servers) {
            server.manageFirmware = false;
            server.baselineId.clear();
        }
        m_fleet->appliance().setServers(servers);
        setServiceScale(scale);
        QProcess* service = startDemoService();
        QString output;
        EXPECT_EQ(configure(QStringLiteral("autodeploy"), &output), 0) << output.toStdString();
        EXPECT_EQ(::kill(static_cast<pid_t>(service->processId()), SIGTERM), 0);
        EXPECT_EQ(waitForExit(service), CDYVKYTESXiApplication::kExitStopped);

        EXPECT_TRUE(openDatabase());
        for (int host = 1; host <= hosts; ++host) {
            CNodeData node;
            node.m_nodeId = CFakeFleet::hostName(host);
            node.m_nodeIp = CFakeFleet::hostName(host);
            node.m_jobId = servers.at(host - 1).uuid;
            node.m_applianceIp = m_settings.value(QStringLiteral("FLEET_APPLIANCE_IP"));
            node.m_serverHardwareId = servers.at(host - 1).hardwareId;
            node.m_vykIp = m_fleet->processorAddress(host);
            node.m_qomId = QLatin1String(CFakeFleet::kBaselineId);
            node.m_state = CNodeData::NODE_ACTIVATED;
            node.m_risSyncState = CNodeData::RIS_IN_SYNC;
            EXPECT_EQ(CNodeManager::saveNodeDataToDB(node), 0) << host;
        }
        CDBConnectionPool::getInstance()->reset();

        CFakeVcenter& vcenter = m_fleet->vcenter();
        vcenter.failStep(QStringLiteral("RetrieveServiceContent"), CFakeVcenter::Hang);
        vcenter.clearLog();
        m_fleet->appliance().clearRequests();
        for (int host = 1; host <= hosts; ++host)
            m_fleet->processorOf(host)->clearRequests();
        service = startDemoService();
        EXPECT_TRUE(waitFor([&vcenter] { return vcenter.operations().contains(QStringLiteral("RetrieveServiceContent")); }))
            << "the poll never reached vCenter";
        EXPECT_TRUE(m_fleet->appliance().requests().isEmpty()) << m_fleet->appliance().requestLines().join(' ').toStdString();
        return service;
    }

    // The session requests the appliance received, one a processor asked for.
    int sessionRequests() const
    {
        int count = 0;
        for (const CFakeHttpRequest& request : m_fleet->appliance().requests()) {
            if (request.path.endsWith(QLatin1String("/remoteConsoleUrl")))
                ++count;
        }
        return count;
    }
};

} // namespace

// A `kytesxi stop` given while a set command's login test waits for a management host that takes
// the connection and never answers is queued behind that command: it is taken once the set is
// answered (timed out, at the test's bound), and the service then ends in order, with its
// clean-up, within its quit wait and a second of the stop's answer.
TEST_F(StopWalkTest, AStopGivenDuringALoginTestIsTakenAfterThatCommandsAnswer)
{
    // Slow enough that the quit path's bounds (2 s a thread) hold a cut request's end, fast
    // enough that the test's bound (90 s) passes in 18.
    const int scale = 5;
    CFakeFleetOptions options;
    options.hosts = 1;
    startFleet(options);
    setServiceScale(scale);
    QProcess* service = startDemoService();
    const int logSizeBefore = logText().size();
    m_fleet->appliance().http().setSilentConnections(true);
    QProcess* set = startFrontEnd(
        {QStringLiteral("set"), QStringLiteral("--appliance-ip"), m_settings.value(QStringLiteral("FLEET_APPLIANCE_IP")),
         QStringLiteral("--appliance-user"), m_settings.value(QStringLiteral("FLEET_APPLIANCE_USER")),
         QStringLiteral("--appliance-password-file"), m_settings.value(QStringLiteral("FLEET_APPLIANCE_PASSWORD_FILE"))},
        120);
    ASSERT_TRUE(waitFor([&] { return m_fleet->appliance().http().connectionCount() > 0; }))
        << "the login test never reached the management host";
    QElapsedTimer sinceStop;
    sinceStop.start();
    QProcess* stop = startFrontEnd({QStringLiteral("stop")}, 120);
    const int testBoundMs = serviceBoundMs(CSetCommandExecutor::kPeerTestBoundMs, scale);
    QString stopOutput;
    EXPECT_EQ(frontEndResult(stop, &stopOutput, testBoundMs + walkBoundMs(scale)), 0)
        << "not answered within the login test's bound (" << testBoundMs << " ms) and the stop's walk: "
        << stopOutput.toStdString();
    std::cout << "[ stop     ] QueuedBehindALoginTest: the command was answered " << sinceStop.elapsed()
              << " ms after it was given (bound " << testBoundMs + walkBoundMs(scale) << " ms)" << std::endl;
    QString setOutput;
    EXPECT_EQ(frontEndResult(set, &setOutput), 1) << setOutput.toStdString();
    EXPECT_TRUE(setOutput.contains(QStringLiteral("timed out"))) << setOutput.toStdString();
    const int exitStatus = waitForExit(service, quitBoundMs(scale));
    std::cout << "[ stop     ] QueuedBehindALoginTest: the service ended " << sinceStop.elapsed()
              << " ms after the stop was given (bound " << quitBoundMs(scale) << " ms after it was answered)"
              << std::endl;
    EXPECT_EQ(exitStatus, CDYVKYTESXiApplication::kExitStopped) << "not ended within the quit wait and a second";
    if (exitStatus == -1)
        (void)waitForExit(service);
    const QString stopLog = logFrom(logSizeBefore);
    // Taken after the set's answer, never beside it; the stop's own end is clean (the test's
    // bound is the set's to report).
    const int setAnswered = stopLog.indexOf(QStringLiteral("thesetcommandanswersthatittimedout"));
    const int stopTaken = stopLog.indexOf(QStringLiteral("signaltosettheservicestateasstopped"));
    ASSERT_GE(setAnswered, 0) << stopLog.toStdString();
    EXPECT_GT(stopTaken, setAnswered) << stopLog.toStdString();
    expectCleanEnd(stopLog.mid(setAnswered + 1));
    m_fleet->appliance().http().setSilentConnections(false);
}

namespace {

// What the appliance does with the session requests of the stop's walk, and whether one processor
// answers the walk's first read with a server error once.
enum class ApplianceAnswer { Sessions, RefusesTheLogin, LeavesTheLoginUnanswered };

struct BeforeStampRow {
    const char* name;
    ApplianceAnswer appliance;
    bool firstReadFailsOnce = false;
    int hosts = 3;
    // The service's own pace (time scale 1), or the fleet's fast one: the pause before a server
    // error's second attempt (30 s) fits into a step's bound (10 s, shrunk at most twenty times)
    // only at the fleet's pace.
    bool ownPace = true;
};

const BeforeStampRow kBeforeStampRows[] = {
    {"ApplianceAnswers", ApplianceAnswer::Sessions},
    // The walk's read is asked again after its server error: the stop that runs the walk spares
    // its own walk's pauses between attempts.
    {"ApplianceAnswersProcessorFailsItsFirstReadOnce", ApplianceAnswer::Sessions, true, 1, false},
    {"ApplianceRefusesTheLogin", ApplianceAnswer::RefusesTheLogin},
    {"ApplianceLeavesTheLoginUnanswered", ApplianceAnswer::LeavesTheLoginUnanswered},
};

void PrintTo(const BeforeStampRow& row, std::ostream* os)
{
    *os << row.name;
}

} // namespace

class StopBeforeFirstStampTest : public StopWalkTest, public ::testing::WithParamInterface<BeforeStampRow>
{
};

// A `kytesxi stop` given after a start, before the first poll's stamp has fetched any processor
// session: each step of the walk asks the appliance for its processor's session. With the appliance
// answering, every processor shows the service stopped, written once (one that answers the walk's
// first read with a server error once is asked again and shows it too); with the appliance
// refusing the login or leaving it unanswered, it is asked once, no processor receives anything,
// and every processor is named, with its reason, in the walk's one ERROR line. The command is
// answered within one round of the walk, and the service ends with a clean log.
TEST_P(StopBeforeFirstStampTest, EveryProcessorIsShownTheStopOrNamed)
{
    const BeforeStampRow& row = GetParam();
    const int kHosts = row.hosts;
    const int scale = row.ownPace ? 1 : timeScale();
    QProcess* service = startBeforeTheFirstStamp(kHosts, scale);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(service, nullptr);
    for (int host = 1; host <= kHosts; ++host)
        ASSERT_TRUE(m_fleet->processorOf(host)->requests().isEmpty()) << "the poll reached processor " << host;
    CFakeHttpResponse refused = CFakeAppliance::errorResponse(401, "AUTHORIZATION");
    CFakeHttpResponse hang;
    hang.hang = true;
    if (row.appliance == ApplianceAnswer::RefusesTheLogin)
        m_fleet->appliance().injectFault("POST", CFakeAppliance::kLoginPath, refused);
    if (row.appliance == ApplianceAnswer::LeavesTheLoginUnanswered)
        m_fleet->appliance().injectFault("POST", CFakeAppliance::kLoginPath, hang);
    CFakeManagementProcessor* failing = m_fleet->processorOf(kHosts);
    if (row.firstReadFailsOnce)
        failing->scriptStatuses("GET", QStringLiteral("/rest/v1/Managers"), {500});
    const int logSizeBefore = logText().size();

    QProcess* stop = startFrontEnd({QStringLiteral("stop")}, 120);
    QString output;
    EXPECT_EQ(frontEndResult(stop, &output, walkBoundMs(scale)), 0) << output.toStdString();
    const int exitStatus = waitForExit(service, quitBoundMs(scale));
    EXPECT_EQ(exitStatus, CDYVKYTESXiApplication::kExitStopped) << "not ended within the quit wait and a second";
    if (exitStatus == -1)
        (void)waitForExit(service);
    const QString stopLog = logFrom(logSizeBefore);
    expectCleanEnd(stopLog);

    const QString notSet = QStringLiteral("Theservicestatewasnotsetasstoppedon");
    if (row.appliance == ApplianceAnswer::Sessions) {
        EXPECT_EQ(sessionRequests(), kHosts) << m_fleet->appliance().requestLines().join(' ').toStdString();
        for (int host = 1; host <= kHosts; ++host) {
            CFakeManagementProcessor& processor = *m_fleet->processorOf(host);
            EXPECT_EQ(serviceStateOn(processor), QStringLiteral("Stopped")) << host;
            EXPECT_EQ(stoppedWrites(processor), 1) << host;
        }
        EXPECT_FALSE(stopLog.contains(notSet)) << stopLog.toStdString();
        if (row.firstReadFailsOnce) {
            EXPECT_EQ(failing->server().requestCount(QStringLiteral("/rest/v1/Managers")), 2)
                << failing->requestLines().join(' ').toStdString();
        }
        return;
    }
    // Asked once, whatever it did with that request: the walk asks it no more.
    EXPECT_EQ(m_fleet->appliance().requests().size(), 1) << m_fleet->appliance().requestLines().join(' ').toStdString();
    EXPECT_EQ(sessionRequests(), 0);
    QStringList named;
    for (int host = 1; host <= kHosts; ++host) {
        CFakeManagementProcessor& processor = *m_fleet->processorOf(host);
        EXPECT_TRUE(processor.requests().isEmpty()) << host << ": " << processor.requestLines().join(' ').toStdString();
        EXPECT_NE(serviceStateOn(processor), QStringLiteral("Stopped")) << host;
        named << QStringLiteral("%1(nosession:").arg(m_fleet->processorAddress(host));
    }
    EXPECT_EQ(stopLog.count(notSet), 1) << stopLog.toStdString();
    const QString line = stopLog.mid(stopLog.indexOf(notSet));
    EXPECT_TRUE(line.startsWith(notSet + QStringLiteral("%1managementprocessor(s),").arg(kHosts))) << line.toStdString();
    for (const QString& entry : named)
        EXPECT_TRUE(line.contains(entry)) << entry.toStdString() << ": " << line.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Rows, StopBeforeFirstStampTest, ::testing::ValuesIn(kBeforeStampRows),
                         [](const ::testing::TestParamInfo<BeforeStampRow>& info) { return std::string(info.param.name); });

namespace {

// What the processors of the long walk do with its requests: take the connection and never
// answer, answer each read and write 1 to 2 s late, or answer each at a steady pace, so that the
// signal finds the steps in the middle of their walk, reads behind them and more to come.
enum class ProcessorPace { Silent, LateAnswers, Steady };

struct LongWalkRow {
    const char* name;
    ProcessorPace pace;
    // The walk's command: `stop`, or `deregister`, which removes the provider on its walk.
    bool deregister = false;
    int paceMs = 0; // Steady: each answer this late
};

const LongWalkRow kLongWalkRows[] = {
    {"SilentProcessors", ProcessorPace::Silent},
    {"LateAnsweringProcessors", ProcessorPace::LateAnswers},
    {"StopWalkMidStepAnswersEvery2s", ProcessorPace::Steady, false, 2000},
    {"StopWalkMidStepAnswersEveryHalfSecond", ProcessorPace::Steady, false, 500},
    {"DeregisterWalkMidStepAnswersEvery2s", ProcessorPace::Steady, true, 2000},
    {"DeregisterWalkMidStepAnswersEveryHalfSecond", ProcessorPace::Steady, true, 500},
};

// Requests a step of the walk has sent when the signal of a steady-pace row comes: its
// processor's discovery read, the step well into its walk with more to send.
const int kMidStepRequests = 3;

void PrintTo(const LongWalkRow& row, std::ostream* os)
{
    *os << row.name;
}

} // namespace

class StopWalkQuitTest : public StopWalkTest, public ::testing::WithParamInterface<LongWalkRow>
{
};

// SIGTERM during a `kytesxi stop` whose walk goes over more processors than one round of its lanes
// takes, at the service's own pace: the walk starts no further step, the quit cuts those in flight
// at once, whatever they wait for (a session, a connection, an answer) and however late their
// processors answer, and the service ends within its quit wait and a second of the signal, with
// its clean-up and no step left to end by itself. Every processor that does not show the service
// stopped is named in the walk's one ERROR line, and no request the quit cut is logged as a
// failure. With processors that take the connection and never answer, the ones in flight are named
// as cut and the others as not reached, none of them shows the service stopped, and the appliance
// was asked only for the sessions of the steps that began. With processors that answer late, the
// signal comes as the walk's first step reaches its processor, while the other steps of its round
// still ask the appliance for their sessions one after another. With processors that answer at a
// steady pace, of `stop` or `deregister`, the signal comes once half of the first round's steps
// are in the middle of their walk: a cut step ends there, nothing after the cut runs on it, and
// what is recorded of it is the stop's WARN, never a failure that blames the processor; each
// processor shows the step's work done or is named.
TEST_P(StopWalkQuitTest, TheQuitDuringALongStopWalkEndsTheServiceWithinItsBound)
{
    const LongWalkRow& row = GetParam();
    const bool silent = row.pace == ProcessorPace::Silent;
    const int kHosts = CSideBySideWalk::kLanes + 2;
    const int scale = 1;
    QProcess* service = startBeforeTheFirstStamp(kHosts, scale);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(service, nullptr);
    QVector<int> connections;
    for (int host = 1; host <= kHosts; ++host) {
        CFakeManagementProcessor& processor = *m_fleet->processorOf(host);
        if (silent)
            processor.server().setSilentConnections(true);
        else if (row.pace == ProcessorPace::LateAnswers)
            processor.setAnswerDelay(1000, 2000);
        else
            processor.setAnswerDelay(row.paceMs, row.paceMs);
        connections.append(processor.server().connectionCount());
    }
    const int logSizeBefore = logText().size();
    QProcess* stop =
        startFrontEnd({row.deregister ? QStringLiteral("deregister") : QStringLiteral("stop")}, 120);
    if (row.pace == ProcessorPace::Steady) {
        ASSERT_TRUE(waitFor([&] {
            int midStep = 0;
            for (int host = 1; host <= kHosts; ++host)
                midStep += m_fleet->processorOf(host)->requests().size() >= kMidStepRequests ? 1 : 0;
            return midStep >= CSideBySideWalk::kLanes / 2;
        })) << "the walk's steps never got into their walk";
    } else {
        // The first round of the walk waits at its processors; with late answers, its first step
        // has reached its own.
        const int reachedBeforeSignal = silent ? CSideBySideWalk::kLanes : 1;
        ASSERT_TRUE(waitFor([&] {
            int reached = 0;
            for (int host = 1; host <= kHosts; ++host) {
                if (m_fleet->processorOf(host)->server().connectionCount() > connections.at(host - 1))
                    ++reached;
            }
            return reached >= reachedBeforeSignal;
        })) << "the walk never reached its processors";
    }

    QElapsedTimer sinceSignal;
    sinceSignal.start();
    ASSERT_EQ(::kill(static_cast<pid_t>(service->processId()), SIGTERM), 0);
    const int boundMs = quitBoundMs(scale);
    const int exitStatus = waitForExit(service, boundMs);
    std::cout << "[ stop     ] QuitDuringALongStopWalk " << row.name << ": the service ended "
              << sinceSignal.elapsed() << " ms after the signal (bound " << boundMs << " ms)" << std::endl;
    EXPECT_EQ(exitStatus, CDYVKYTESXiApplication::kExitStopped) << "not ended within the quit wait and a second";
    if (exitStatus == -1)
        (void)waitForExit(service, kCycleBoundMs);
    QString output;
    (void)frontEndResult(stop, &output);
    const QString stopLog = logFrom(logSizeBefore);
    expectCleanEnd(stopLog);
    // A request the quit cut is the stop's: never a failure in an ERROR record.
    static const QRegularExpression recordStart(QStringLiteral("(?=\\[[A-Z]+\\]::)"));
    for (const QString& record : stopLog.split(recordStart, Qt::SkipEmptyParts)) {
        if (!record.startsWith(QLatin1String("[ERROR]")))
            continue;
        for (const char* blame : {"failed:", "abortedbyanapplicationcallback", "Unabletoset", "Failedto",
                                  "leftarequestwithoutanswer", "HTTPResponseError", "NoKYTproviderknown",
                                  "nothingremoved", "couldnotberemoved", "couldnotberead", "Unabletoread"})
            EXPECT_FALSE(record.contains(QLatin1String(blame))) << blame << ": " << record.toStdString();
    }

    const QString notSet = row.deregister ? QStringLiteral("TheKYTproviderwasnotremovedfrom")
                                          : QStringLiteral("Theservicestatewasnotsetasstoppedon");
    EXPECT_EQ(stopLog.count(notSet), 1) << stopLog.toStdString();
    const QString line = stopLog.mid(stopLog.indexOf(notSet));
    if (row.deregister) {
        // The command's advice: the service ends after it.
        EXPECT_TRUE(line.contains(QStringLiteral("removeittherebyhand,orrunderegisteragainoncetheyanswer")))
            << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral("(cutastheservicequit)"))) << line.toStdString();
        for (int host = 1; host <= kHosts; ++host) {
            CFakeManagementProcessor& processor = *m_fleet->processorOf(host);
            const bool removed = processor.providerCount(CFakeManagementProcessor::kProviderId) == 0;
            EXPECT_TRUE(removed || line.contains(m_fleet->processorAddress(host) + QLatin1Char('('))) << host;
        }
        for (int host = 1; host <= kHosts; ++host)
            m_fleet->processorOf(host)->setAnswerDelay(0, 0);
        return;
    }
    if (row.pace == ProcessorPace::Steady) {
        EXPECT_TRUE(line.contains(QStringLiteral("(cutastheservicequit)"))) << line.toStdString();
    }
    if (silent) {
        EXPECT_TRUE(line.startsWith(notSet + QStringLiteral("%1managementprocessor(s),").arg(kHosts)))
            << line.toStdString();
        EXPECT_EQ(line.count(QStringLiteral("(cutastheservicequit)")), CSideBySideWalk::kLanes) << line.toStdString();
        EXPECT_EQ(line.count(QStringLiteral("(notreachedbeforetheservicequit)")), kHosts - CSideBySideWalk::kLanes)
            << line.toStdString();
        EXPECT_EQ(sessionRequests(), CSideBySideWalk::kLanes) << "only the steps that began asked for a session";
    }
    for (int host = 1; host <= kHosts; ++host) {
        CFakeManagementProcessor& processor = *m_fleet->processorOf(host);
        // One whose write was answered as the quit came may be named as cut all the same.
        const bool stopped = serviceStateOn(processor) == QLatin1String("Stopped");
        EXPECT_TRUE(stopped || line.contains(m_fleet->processorAddress(host) + QLatin1Char('('))) << host;
        EXPECT_EQ(stoppedWrites(processor), stopped ? 1 : 0) << host;
        if (silent) {
            EXPECT_FALSE(stopped) << host;
        }
    }
    for (int host = 1; host <= kHosts; ++host) {
        CFakeManagementProcessor& processor = *m_fleet->processorOf(host);
        processor.server().setSilentConnections(false);
        processor.setAnswerDelay(0, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StopWalkQuitTest, ::testing::ValuesIn(kLongWalkRows),
                         [](const ::testing::TestParamInfo<LongWalkRow>& info) { return std::string(info.param.name); });
