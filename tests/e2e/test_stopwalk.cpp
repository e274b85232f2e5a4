// The stop's own work against a processor that never answers: a publication hung at it (in its
// connect, its TLS handshake or its wait for the answer) is cut as the stop begins, the stop's walk (and deregister's) gives that processor its own short
// bound beside the others, and a stop given while a set command's login test runs is taken
// after that command's answer. Each row ends with a clean log, and nothing is lost: what the
// cut publication owed reaches every peer after the next start.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <csignal>
#include <functional>
#include <iostream>
#include <ostream>
#include <sys/types.h>

#include "dyvkytesxiapplication.h"
#include "e2e/fleetcycletest.h"
#include "fakeappliance.h"
#include "fakefleet.h"
#include "fakemanagementprocessor.h"
#include "global.h"
#include "nodedata.h"
#include "scopedenv.h"
#include "setcommandexecutor.h"
#include "sidebysidewalk.h"

namespace {

QString inventoryPageOf(CFakeManagementProcessor& processor)
{
    return processor.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"))
           + QStringLiteral("/systeminventory");
}

QString toolPageOf(CFakeManagementProcessor& processor)
{
    return processor.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
}

bool holdsResults(const QByteArray& body)
{
    return body.contains("ComponentInventory");
}

// The host whose processor the publication hangs at, and the other, whose state the next start's
// recovery publishes before it (the node table then holds the token the stop's walk writes to
// that processor with: the poll's stamp waits for the recovery).
const int kSilentHost = 2;
const int kOtherHost = 1;

// How the service is stopped while the publication hangs.
enum class StopBy { Signal, StopCommand, DeregisterCommand };

// Where the publication waits at the processor: in its connect, the processor's accept queue
// full; in its TLS handshake, the connection taken and never answered (in both, every later
// connection to the processor waits the same way); or for its answer, while the processor goes
// on answering everything else, or takes connections and answers nothing more.
enum class Phase { Connect, Handshake, Answer, AnswerThenFrozen };

struct StopRow {
    const char* name;
    StopBy by;
    Phase phase;
};

// A row by its name in the test's output.
void PrintTo(const StopRow& row, std::ostream* os)
{
    *os << row.name;
}

const StopRow kStopRows[] = {
    {"SIGTERM", StopBy::Signal, Phase::AnswerThenFrozen},
    {"StopCommand", StopBy::StopCommand, Phase::AnswerThenFrozen},
    {"DeregisterCommand", StopBy::DeregisterCommand, Phase::AnswerThenFrozen},
    {"AnswerSIGTERM", StopBy::Signal, Phase::Answer},
    {"AnswerStopCommand", StopBy::StopCommand, Phase::Answer},
    {"ConnectSIGTERM", StopBy::Signal, Phase::Connect},
    {"ConnectStopCommand", StopBy::StopCommand, Phase::Connect},
    {"HandshakeSIGTERM", StopBy::Signal, Phase::Handshake},
    {"HandshakeStopCommand", StopBy::StopCommand, Phase::Handshake},
};

class StopWalkTest : public FleetCycleTest
{
protected:
    // The service's own pace where its stop is the point: its quit wait, thread bounds and the
    // walk's bound are then its real ones, and a publication's request bound (two minutes) far
    // outlasts them.
    static constexpr int kRealScale = 1;

    // A bound of the service at this time scale (bounds shrink at most 20 times).
    static int serviceBoundMs(int ms, int scale) { return std::max(ms / scale, ms / CGlobal::kMaxBoundScale); }
    // The quit path's wait and a second: the bound of the service's end once the stop is taken.
    static int quitBoundMs(int scale)
    {
        return std::max(1, CDYVKYTESXiApplication::kQuitWaitMs / scale) + CScopedEnv::slowedBoundMs(1000);
    }
    // One round of the stop's walk, its cut steps' end, and a second for the command's way.
    static int walkBoundMs(int scale)
    {
        return serviceBoundMs(CSideBySideWalk::kStepBoundMs, scale) + CSideBySideWalk::kCutEndBoundMs
               + CScopedEnv::slowedBoundMs(1000);
    }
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

    // The cut publication is told as the stop's, never as the processor's refusal or silence.
    static void expectNoBlameForTheCut(const QString& stopLog)
    {
        for (const char* blame : {"wasrefusedbytheprocessor", "leftarequestwithoutanswer", "notreachable"})
            EXPECT_FALSE(stopLog.contains(QLatin1String(blame))) << blame << ": " << stopLog.toStdString();
    }

    // The requests of a processor to its tool page that show the service stopped.
    static int stoppedWrites(CFakeManagementProcessor& processor)
    {
        int writes = 0;
        for (const CFakeHttpRequest& request : processor.requests()) {
            if (request.path == toolPageOf(processor) && (request.method == "PATCH" || request.method == "PUT")
                && request.body.contains("Stopped"))
                ++writes;
        }
        return writes;
    }

    static QString serviceStateOn(CFakeManagementProcessor& processor)
    {
        const QJsonObject tool = QJsonDocument::fromJson(processor.document(toolPageOf(processor))).object();
        return tool.value(QStringLiteral("ServiceState")).toString();
    }

    // Ends a service with SIGTERM, to its end.
    void endService(QProcess* service)
    {
        if (service->state() == QProcess::NotRunning)
            return;
        ASSERT_EQ(::kill(static_cast<pid_t>(service->processId()), SIGTERM), 0);
        if (waitForExit(service) == -1)
            (void)waitForExit(service);
    }
};

class StopWalkRowTest : public StopWalkTest, public ::testing::WithParamInterface<StopRow>
{
};

} // namespace

// One host's processor refuses the run's results, so they stay owed to it; at the next start, at
// the service's own pace, their publication hangs at that processor, after the recovery has
// published the other host's state to its own: in its connect or its TLS handshake, every later
// connection held the same way, or for its answer, the processor from then on taking connections
// and never answering them (in the answer rows it goes on answering all else, and the stop's walk
// writes to it as to the other). The stop comes while the publication waits there. SIGTERM ends
// the service within its quit wait and a second, with its clean-up. `kytesxi stop` is answered
// once one round of its walk has ended: the other processor shows the service stopped, written
// once; the silent one is named in one ERROR line and left as it is. `kytesxi deregister`
// likewise removes the provider from the other processor only and names the silent one; every
// row stays. After a stop the results reach the silent processor at the next start, once it
// answers, and every processor shows what its row holds; nothing ran twice.
TEST_P(StopWalkRowTest, APublicationHungAtAProcessorHoldsNoStop)
{
    const StopRow row = GetParam();
    CFakeFleetOptions options;
    options.hosts = 2;
    startFleet(options);
    CFakeManagementProcessor* silent = m_fleet->processorOf(kSilentHost);
    CFakeManagementProcessor* other = m_fleet->processorOf(kOtherHost);
    ASSERT_TRUE(silent && other);
    const QString page = inventoryPageOf(*silent);
    QList<CFakeHttpResponse> refusals;
    for (int i = 0; i < 1000; ++i)
        refusals.append(CFakeHttpResponse::json(400, QByteArrayLiteral("{\"error\":\"scripted\"}")));
    silent->scriptWhenBody("PUT", page, holdsResults, refusals);
    QProcess* service = startDemoService();
    const QStringList hosts = hostNames(2);
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeploy"), &output), 0) << output.toStdString();
    const QString finalState = QStringLiteral("InstalledPendingReboot");
    ASSERT_EQ(waitForStates(hosts, {finalState}, kCycleBoundMs).values(), QStringList({finalState, finalState}));
    ASSERT_TRUE(waitFor([&] { return storedNode(kSilentHost).m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY; }));
    endService(service);
    ASSERT_EQ(storedNode(kSilentHost).m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << "the results are owed";
    // The other owes its processor what it holds as well: the next start's recovery publishes it
    // there first, and so holds the token the stop's walk writes to that processor with.
    ASSERT_TRUE(markOwingPublication(hosts.at(kOtherHost - 1)));
    const QStringList engineRuns = m_fleet->engineRuns();

    // At its own pace, the next start publishes them again, and that publication hangs.
    silent->clearScripts();
    const bool held = row.phase == Phase::Connect || row.phase == Phase::Handshake;
    if (held) {
        // The publication reads the page before it writes it: that read is answered late and
        // ends its connection, so the write takes a new one, held from the read on.
        silent->answerLateThenClose("GET", page, CScopedEnv::slowedBoundMs(2000));
    } else {
        CFakeHttpResponse hang;
        hang.hang = true;
        silent->scriptWhenBody("PUT", page, holdsResults, {hang});
    }
    silent->clearRequests();
    other->clearRequests();
    setServiceScale(kRealScale);
    const int logSizeBefore = logText().size();
    service = startDemoService();
    const auto resultsSent = [&] {
        for (const CFakeHttpRequest& request : silent->requests()) {
            if (request.method == "PUT" && request.path == page && holdsResults(request.body))
                return true;
        }
        return false;
    };
    bool armed = false;
    std::function<bool()> heldThere;
    const auto reached = [&] {
        if (!held)
            return resultsSent();
        if (!armed) {
            if (silent->server().requestCount(page) == 0)
                return false;
            armed = true;
            heldThere = silent->server().holdNewConnections(row.phase == Phase::Connect
                                                                ? CFakeHttpServer::HeldInConnect
                                                                : CFakeHttpServer::HeldInHandshake);
            EXPECT_TRUE(heldThere) << "the accept queue could not be filled";
            return false;
        }
        // Nothing of the write got through: it waits in the phase.
        return heldThere && !resultsSent() && heldThere();
    };
    ASSERT_TRUE(waitFor(reached)) << silent->requestLines().join(' ').toStdString();
    const bool frozen = row.phase != Phase::Answer;
    // From now on it takes connections and never answers them.
    if (row.phase == Phase::AnswerThenFrozen)
        silent->server().setSilentConnections(true);
    const int silentRequests = silent->requests().size();
    const int stopFrom = logText().size();

    QElapsedTimer answered;
    answered.start();
    if (row.by == StopBy::Signal) {
        ASSERT_EQ(::kill(static_cast<pid_t>(service->processId()), SIGTERM), 0);
    } else {
        QProcess* frontEnd = startFrontEnd(
            {row.by == StopBy::StopCommand ? QStringLiteral("stop") : QStringLiteral("deregister")}, 300);
        EXPECT_EQ(frontEndResult(frontEnd, &output, walkBoundMs(kRealScale)), 0)
            << "not answered within one round of the walk (" << walkBoundMs(kRealScale) << " ms) but after "
            << answered.elapsed() << " ms: " << output.toStdString();
        std::cout << "[ stop     ] " << row.name << ": the command was answered " << answered.elapsed()
                  << " ms after it was given (bound " << walkBoundMs(kRealScale) << " ms)" << std::endl;
    }
    const int exitStatus = waitForExit(service, quitBoundMs(kRealScale));
    std::cout << "[ stop     ] " << row.name << ": the service ended " << answered.elapsed()
              << " ms after the stop was given (bound " << quitBoundMs(kRealScale) << " ms after it was taken)"
              << std::endl;
    EXPECT_EQ(exitStatus, CDYVKYTESXiApplication::kExitStopped)
        << "not ended within the quit wait and a second (" << quitBoundMs(kRealScale) << " ms) of the stop's answer";
    if (exitStatus == -1)
        (void)waitForExit(service, kCycleBoundMs);
    const QString stopLog = logFrom(stopFrom);
    expectCleanEnd(stopLog);
    // The stop came while the publication waited, and cut it there.
    EXPECT_TRUE(stopLog.contains(QStringLiteral("systeminventorycutbytheservice'sstop"))) << stopLog.toStdString();
    expectNoBlameForTheCut(stopLog);
    if (frozen) {
        EXPECT_EQ(silent->requests().size(), silentRequests) << "nothing more reached the silent processor";
    }
    EXPECT_TRUE(logFrom(logSizeBefore).contains(QStringLiteral("thestatepublisher'stransferunderwayiscut")));

    const QString silentAddress = m_fleet->processorAddress(kSilentHost);
    switch (row.by) {
    case StopBy::Signal:
        EXPECT_EQ(serviceStateOn(*other), QStringLiteral("Running"));
        EXPECT_EQ(stoppedWrites(*other), 0);
        break;
    case StopBy::StopCommand:
        EXPECT_EQ(serviceStateOn(*other), QStringLiteral("Stopped"));
        EXPECT_EQ(stoppedWrites(*other), 1);
        if (!frozen) {
            // The hung publication is cut; the processor that holds it still answers the walk.
            EXPECT_EQ(serviceStateOn(*silent), QStringLiteral("Stopped"));
            EXPECT_EQ(stoppedWrites(*silent), 1);
            EXPECT_FALSE(stopLog.contains(QStringLiteral("Theservicestatewasnotsetasstopped"))) << stopLog.toStdString();
            break;
        }
        EXPECT_EQ(serviceStateOn(*silent), QStringLiteral("Running")) << "left as it is";
        EXPECT_EQ(stopLog.count(QStringLiteral("Theservicestatewasnotsetasstoppedon1managementprocessor(s),"
                                               "whichareleftastheyare:%1(noanswerwithin")
                                    .arg(silentAddress)),
                  1)
            << stopLog.toStdString();
        break;
    case StopBy::DeregisterCommand:
        EXPECT_EQ(other->providerCount(CFakeManagementProcessor::kProviderId), 0);
        EXPECT_EQ(silent->providerCount(CFakeManagementProcessor::kProviderId), 1) << "left as it is";
        EXPECT_EQ(stopLog.count(QStringLiteral("TheKYTproviderwasnotremovedfrom1managementprocessor(s),whichkeepit:"
                                               "%1(noanswerwithin")
                                    .arg(silentAddress)),
                  1)
            << stopLog.toStdString();
        break;
    }
    // Every row stays, the silent host's still owing its results.
    EXPECT_EQ(storedNode(kSilentHost).m_nodeId, hosts.at(kSilentHost - 1));
    EXPECT_EQ(storedNode(kSilentHost).m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
    EXPECT_EQ(storedNode(kOtherHost).m_nodeId, hosts.at(kOtherHost - 1));
    EXPECT_EQ(m_fleet->engineRuns(), engineRuns);
    if (row.by == StopBy::DeregisterCommand)
        return;

    // It answers again, and the next start publishes what the cut publication owed.
    silent->clearScripts();
    ASSERT_TRUE(silent->server().releaseHeldConnections());
    setServiceScale(timeScale());
    startDemoService();
    // The start shows the service running on each processor in its own walk, beside the
    // recovery's publication: a processor the stop left "Stopped" is given that walk's time.
    const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
    while ((componentResultsOn(kSilentHost).isEmpty() || serviceStateOn(*silent) != QLatin1String("Running")
            || serviceStateOn(*other) != QLatin1String("Running"))
           && !deadline.hasExpired())
        QThread::msleep(200);
    EXPECT_FALSE(componentResultsOn(kSilentHost).isEmpty())
        << QJsonDocument(inventoryOn(kSilentHost)).toJson().toStdString();
    EXPECT_EQ(componentResultsOn(kSilentHost), componentResultsOn(kOtherHost));
    for (int host : {1, 2}) {
        SCOPED_TRACE(host);
        expectEveryPeerShows(host, finalState);
    }
    EXPECT_EQ(m_fleet->engineRuns(), engineRuns) << "nothing staged or deployed again";
}

INSTANTIATE_TEST_SUITE_P(Stops, StopWalkRowTest, ::testing::ValuesIn(kStopRows),
                         [](const ::testing::TestParamInfo<StopRow>& info) { return std::string(info.param.name); });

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
