// The stop keeps its bound whatever a peer does: one row per activity, peer and phase in which a
// request of the service waits when the stop comes (a look-up that libcurl makes itself of a
// name the resolver does not answer, a connect to a peer whose accept queue is full, a TLS
// handshake the peer took and never answers, an answer that never comes, and an answer that
// never comes from a peer that from then on takes connections and answers nothing).
// Each row stops the service with SIGTERM, some also with `kytesxi stop` (which a host in its
// reboot refuses, answered at once, before the signal) or `kytesxi deregister`, answered within
// one round of the stop's walk, at the service's own pace (time scale 1) or, for the reboot walk,
// at a pace that keeps its bounds' proportions, and checks that it ended within its quit wait and
// a second, with its clean-up, that its log tells no thread left behind and blames no peer for
// the cut, and that nothing the peers never answered changed what is stored or is lost.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <sys/types.h>

#include "commandinterface.h"
#include "dbconnectionpool.h"
#include "dyvkytesxiapplication.h"
#include "e2e/fleetcycletest.h"
#include "e2e/stopbounds.h"
#include "fakeappliance.h"
#include "fakebaselineserver.h"
#include "fakefleet.h"
#include "fakehttpserver.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "global.h"
#include "hintent.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "retcode.h"
#include "scopedenv.h"
#include "sidebysidewalk.h"
#include "vykprobebatch.h"

namespace {

enum class Peer {
    Vcenter,
    ManagementHost,
    ProcessorProbe,
    ProcessorForceFlag,
    VcenterRebootLogin,
    VcenterRebootHostCall,
    VcenterReboot,
    OwedAddressSearch,
    Publication,
    Download
};
// LookUp: the look-up of a name the request needs that libcurl makes itself (a redirect's host,
// a proxy named in the environment), which the resolver does not answer.
enum class Phase { LookUp, Connect, Handshake, Answer, AnswerThenFrozen };
enum class StopBy { Signal, Command, RefusedCommandThenSignal, Deregister };
// The pace at which the stop comes: the service's own (time scale 1), the demo's (time scale 20:
// the quit's wait and a thread's bound are then shorter than a second), or the fleet's fast one.
enum class Pace { Own, Demo, Fleet };
// For a connect row of the reboot walk's login: whether the stop comes while the login waits in
// its connect, or once the client's own connect limit has ended that wait (the
// hosts then keep waiting), or only after vCenter takes connections again and the walk has
// rebooted each host.
// PassedInTheLoginsOwn: as Passed, but held only from the Login's own connection on, once vCenter
// answered the walk's service content.
enum class ConnectLimit { NotReached, Passed, PassedThenTaken, PassedInTheLoginsOwn };

struct StopRow {
    const char* name;
    Peer peer;
    Phase phase;
    StopBy stop;
    int hosts = 2;         // the fleet's hosts
    Pace pace = Pace::Own; // the pace of the service the stop is given to
    ConnectLimit limit = ConnectLimit::NotReached;
    // The pace of the order an owed-address row runs before its stop: 0 the fleet's fast one.
    int orderScale = 0;
};

// The engine run's stop is a table of its own (EngineRunStopTest): it holds an engine run, not a peer's transfer.
const StopRow kRows[] = {
    // The poll, which the service starts as it starts: vCenter's inventory, then the management
    // host's profiles and hardware, then each pending server's processor (its reachability probe,
    // then its settings with the force flag).
    {"PollVcenterConnect", Peer::Vcenter, Phase::Connect, StopBy::Signal},
    {"PollVcenterHandshake", Peer::Vcenter, Phase::Handshake, StopBy::Signal},
    {"PollVcenterAnswer", Peer::Vcenter, Phase::Answer, StopBy::Signal},
    {"PollVcenterAnswerThenFrozen", Peer::Vcenter, Phase::AnswerThenFrozen, StopBy::Signal},
    {"PollVcenterAnswerThenFrozenStopCommand", Peer::Vcenter, Phase::AnswerThenFrozen, StopBy::Command},
    {"PollManagementHostConnect", Peer::ManagementHost, Phase::Connect, StopBy::Signal},
    {"PollManagementHostHandshake", Peer::ManagementHost, Phase::Handshake, StopBy::Signal},
    {"PollManagementHostAnswer", Peer::ManagementHost, Phase::Answer, StopBy::Signal},
    {"PollManagementHostAnswerThenFrozen", Peer::ManagementHost, Phase::AnswerThenFrozen, StopBy::Signal},
    {"PollManagementHostAnswerThenFrozenStopCommand", Peer::ManagementHost, Phase::AnswerThenFrozen, StopBy::Command},
    {"PollProcessorProbeConnect", Peer::ProcessorProbe, Phase::Connect, StopBy::Signal},
    {"PollProcessorProbeHandshake", Peer::ProcessorProbe, Phase::Handshake, StopBy::Signal},
    {"PollProcessorProbeAnswer", Peer::ProcessorProbe, Phase::Answer, StopBy::Signal},
    {"PollProcessorForceFlagConnect", Peer::ProcessorForceFlag, Phase::Connect, StopBy::Signal},
    {"PollProcessorForceFlagHandshake", Peer::ProcessorForceFlag, Phase::Handshake, StopBy::Signal},
    {"PollProcessorForceFlagAnswer", Peer::ProcessorForceFlag, Phase::Answer, StopBy::Signal},
    {"PollProcessorForceFlagAnswerThenFrozen", Peer::ProcessorForceFlag, Phase::AnswerThenFrozen, StopBy::Signal},
    {"PollProcessorForceFlagAnswerThenFrozenStopCommand", Peer::ProcessorForceFlag, Phase::AnswerThenFrozen,
     StopBy::Command},
    // The reboot walk's login: the hosts wait for their reboot, the poll waits for vCenter's
    // answer, and the walk's own session waits in the phase.
    {"RebootWalkLoginConnect", Peer::VcenterRebootLogin, Phase::Connect, StopBy::Signal, 2, Pace::Fleet},
    {"RebootWalkLoginHandshake", Peer::VcenterRebootLogin, Phase::Handshake, StopBy::Signal, 2, Pace::Fleet},
    {"RebootWalkLoginAnswer", Peer::VcenterRebootLogin, Phase::Answer, StopBy::Signal, 2, Pace::Fleet},
    {"RebootWalkLoginAnswerThenFrozen", Peer::VcenterRebootLogin, Phase::AnswerThenFrozen, StopBy::Signal, 2,
     Pace::Fleet},
    {"RebootWalkLoginAnswerThenFrozenStopCommand", Peer::VcenterRebootLogin, Phase::AnswerThenFrozen,
     StopBy::Command, 2, Pace::Fleet},
    // The same login, whose connection vCenter never takes: the client's own connect limit ends
    // the wait first, which is no answer either (a handshake vCenter takes and never answers is
    // waited for up to the login's bound, as the rows above). The stop comes after it; or vCenter takes
    // connections again first, and the walk's next check reboots each host once.
    {"RebootWalkLoginConnectPastItsLimit", Peer::VcenterRebootLogin, Phase::Connect, StopBy::Signal, 2, Pace::Fleet,
     ConnectLimit::Passed},
    {"RebootWalkLoginConnectPastItsLimitStopCommand", Peer::VcenterRebootLogin, Phase::Connect, StopBy::Command, 2,
     Pace::Fleet, ConnectLimit::Passed},
    {"RebootWalkLoginConnectPastItsLimitThenTaken", Peer::VcenterRebootLogin, Phase::Connect, StopBy::Signal, 2,
     Pace::Fleet, ConnectLimit::PassedThenTaken},
    // The same for the Login's own connection, after vCenter answered the service content: no
    // credentials went out, so none were refused.
    {"RebootWalkLoginOwnConnectPastItsLimit", Peer::VcenterRebootLogin, Phase::Connect, StopBy::Signal, 2, Pace::Fleet,
     ConnectLimit::PassedInTheLoginsOwn},
    // A host's own call before its reboot call (finding the host, on a connection of its own),
    // once vCenter answered the walk's login: nothing of the reboot reached vCenter.
    {"RebootWalkHostCallConnect", Peer::VcenterRebootHostCall, Phase::Connect, StopBy::Signal, 2, Pace::Fleet},
    {"RebootWalkHostCallHandshake", Peer::VcenterRebootHostCall, Phase::Handshake, StopBy::Signal, 2, Pace::Fleet},
    // The reboot walk: vCenter took the walk's login and never answers its RebootHost, then
    // takes connections and answers nothing (the walk's logout among them).
    {"RebootWalkRebootHostAnswerThenFrozen", Peer::VcenterReboot, Phase::AnswerThenFrozen, StopBy::Signal, 2,
     Pace::Fleet},
    {"RebootWalkRebootHostAnswerThenFrozenStopRefused", Peer::VcenterReboot, Phase::AnswerThenFrozen,
     StopBy::RefusedCommandThenSignal, 2, Pace::Fleet},
    // The owed-address search: every node owes its processor a publication, and every stored
    // address takes the connection and never answers.
    {"OwedAddressSearchHandshake", Peer::OwedAddressSearch, Phase::Handshake, StopBy::Signal, 8},
    // The same with 50 owing nodes, more than the search's lanes take at once. Their order runs at
    // a slower pace: at the fleet's, a host's 60 minutes for its reboot to show are 18 s from its
    // request, which the walk over 50 hosts and the look at them all outlast on a loaded machine,
    // so the first hosts are given up before every host is seen in its reboot; at this pace they
    // are 90 s.
    {"OwedAddressSearchHandshake50Nodes", Peer::OwedAddressSearch, Phase::Handshake, StopBy::Signal, 50, Pace::Own,
     ConnectLimit::NotReached, 40},
    // A publication of the run's results, owed to one host's processor, hung at it; the stop's
    // walk (and deregister's) gives that processor its own short bound beside the other's.
    {"PublicationAnswerThenFrozen", Peer::Publication, Phase::AnswerThenFrozen, StopBy::Signal},
    {"PublicationAnswerThenFrozenStopCommand", Peer::Publication, Phase::AnswerThenFrozen, StopBy::Command},
    {"PublicationAnswerThenFrozenDeregister", Peer::Publication, Phase::AnswerThenFrozen, StopBy::Deregister},
    {"PublicationAnswer", Peer::Publication, Phase::Answer, StopBy::Signal},
    {"PublicationAnswerStopCommand", Peer::Publication, Phase::Answer, StopBy::Command},
    {"PublicationConnect", Peer::Publication, Phase::Connect, StopBy::Signal},
    {"PublicationConnectStopCommand", Peer::Publication, Phase::Connect, StopBy::Command},
    {"PublicationHandshake", Peer::Publication, Phase::Handshake, StopBy::Signal},
    {"PublicationHandshakeStopCommand", Peer::Publication, Phase::Handshake, StopBy::Command},
    // The engine's download: one of its files arrives a few bytes at a time when the stop comes.
    {"DownloadAnswer", Peer::Download, Phase::Answer, StopBy::Signal, 2, Pace::Fleet},
    {"DownloadAnswerDemoPace", Peer::Download, Phase::Answer, StopBy::Signal, 2, Pace::Demo},
    // Or the file server redirects one of them to a name whose look-up libcurl makes itself.
    {"DownloadRedirectLookUp", Peer::Download, Phase::LookUp, StopBy::Signal, 2, Pace::Fleet},
    {"DownloadRedirectLookUpDemoPace", Peer::Download, Phase::LookUp, StopBy::Signal, 2, Pace::Demo},
    // The poll's first request to the management host, which goes through a proxy the service's
    // environment names, waits for the proxy's name.
    {"PollManagementHostProxyLookUp", Peer::ManagementHost, Phase::LookUp, StopBy::Signal},
};

// A row by its name in the test's output.
void PrintTo(const StopRow& row, std::ostream* os)
{
    *os << row.name;
}

// The name the fake resolver holds for a look-up row, far beyond every bound of the stop: the
// file server's redirect target or the proxy the environment names.
const QString kSlowFiles = QStringLiteral("slow.files.invalid");
const QString kSlowProxy = QStringLiteral("slow.proxy.invalid");
const int kSlowLookUpMs = 120000;

// The fake's hold of a new connection for a row's connect or handshake phase.
CFakeHttpServer::HeldPhase heldPhase(Phase phase)
{
    return phase == Phase::Connect ? CFakeHttpServer::HeldInConnect : CFakeHttpServer::HeldInHandshake;
}

QString inventoryPageOf(CFakeManagementProcessor& processor)
{
    return processor.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"))
           + QStringLiteral("/systeminventory");
}

bool holdsResults(const QByteArray& body)
{
    return body.contains("ComponentInventory");
}

// The publication's rows: the host whose processor the publication hangs at, and the other, whose
// state the next start's recovery publishes before it (the node table then holds the token the
// stop's walk writes to that processor with: the poll's stamp waits for the recovery).
const int kSilentHost = 2;
// The demo's time scale (scripts/run.sh --time-scale 20).
const int kDemoTimeScale = 20;
const int kOtherHost = 1;

} // namespace

class FleetStopTableTest : public FleetCycleTest, public ::testing::WithParamInterface<StopRow>
{
protected:
    // The server of the row's peer.
    CFakeHttpServer& peerServer()
    {
        switch (GetParam().peer) {
        case Peer::Vcenter:
        case Peer::VcenterRebootLogin:
        case Peer::VcenterRebootHostCall:
        case Peer::VcenterReboot: return m_fleet->vcenter().http();
        case Peer::Download: return m_fleet->baselineServer().http();
        case Peer::OwedAddressSearch:
        case Peer::Publication: break;
        case Peer::ManagementHost: return m_fleet->appliance().http();
        case Peer::ProcessorProbe:
        case Peer::ProcessorForceFlag: break;
        }
        return m_fleet->processorOf(1)->server();
    }

    // Sets the row's fault up before the service starts; `reached` then tells when the poll's
    // request waits on it.
    void arrangeFault(std::function<bool()>& reached)
    {
        const StopRow& row = GetParam();
        CFakeHttpServer& server = peerServer();
        CFakeManagementProcessor* processor = m_fleet->processorOf(1);
        server.clearRequests();
        if (row.peer == Peer::ProcessorForceFlag && (row.phase == Phase::Connect || row.phase == Phase::Handshake)) {
            arrangeAfterProbe(reached);
            return;
        }
        if (row.phase == Phase::Connect || row.phase == Phase::Handshake) {
            reached = server.holdNewConnections(heldPhase(row.phase));
            ASSERT_TRUE(reached) << "the accept queue could not be filled";
            return;
        }
        CFakeHttpResponse hang;
        hang.hang = true;
        QString path;
        switch (row.peer) {
        case Peer::Vcenter: {
            // With a session open: vCenter took the login, and its inventory never comes.
            const QString operation = QLatin1String(row.phase == Phase::Answer ? "RetrieveServiceContent"
                                                                               : "RetrieveProperties");
            m_fleet->vcenter().clearLog();
            m_fleet->vcenter().failStep(operation, CFakeVcenter::Hang);
            CFakeVcenter* vcenter = &m_fleet->vcenter();
            reached = [vcenter, operation] { return vcenter->operations().contains(operation); };
            break;
        }
        case Peer::ManagementHost:
            path = CFakeAppliance::kProfilesPath;
            m_fleet->appliance().injectFault("GET", path, hang);
            reached = [&server, path] { return server.requestCount(path) > 0; };
            break;
        case Peer::ProcessorProbe:
            path = QStringLiteral("/");
            processor->script("GET", path, {hang});
            reached = [&server, path] { return server.requestCount(path) > 0; };
            break;
        case Peer::ProcessorForceFlag:
            path = settingsPage(*processor);
            processor->script("GET", path, {hang});
            reached = [&server, path] { return server.requestCount(path) > 0; };
            break;
        case Peer::VcenterRebootLogin:
        case Peer::VcenterRebootHostCall:
        case Peer::VcenterReboot:
        case Peer::OwedAddressSearch:
        case Peer::Publication:
        case Peer::Download:
            ADD_FAILURE() << "this row sets its fault up as the order runs";
            break;
        }
    }

    // The force-flag read's connect or handshake. The probe leaves the read a connection of its
    // own, so the processor answers its probe late, the fault is set while that answer waits,
    // and the read's connection is the next to meet it.
    void arrangeAfterProbe(std::function<bool()>& reached)
    {
        const Phase phase = GetParam().phase;
        CFakeManagementProcessor* processor = m_fleet->processorOf(1);
        CFakeHttpServer* server = &processor->server();
        CFakeHttpResponse late = CFakeHttpResponse::json(200, QByteArrayLiteral("{}"));
        late.delayMs = CScopedEnv::slowedBoundMs(2000);
        processor->script("GET", QStringLiteral("/"), {late});
        // The connections' hold, armed once the probe is in.
        struct Gate {
            bool set = false;
            std::function<bool()> held;
        };
        const auto gate = std::make_shared<Gate>();
        const QString path = settingsPage(*processor);
        reached = [server, gate, phase, path] {
            if (!gate->set) {
                if (server->requestCount(QStringLiteral("/")) == 0)
                    return false;
                gate->set = true;
                gate->held = server->holdNewConnections(heldPhase(phase));
                EXPECT_TRUE(gate->held) << "the accept queue could not be filled";
                return false;
            }
            // Nothing of the read got through: it waits in the phase.
            if (!gate->held || server->requestCount(path) > 0)
                return false;
            return gate->held();
        };
    }

    // The service looks names up through the fake resolver, which holds `slowName` unanswered
    // for kSlowLookUpMs; the test that comes back tells once that look-up is under way.
    std::function<bool()> holdLookUpOf(const QString& slowName)
    {
        preloadFakeResolver();
        const QString note = rootPath(QStringLiteral("/slow-lookups"));
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_NOTE"), note);
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_SLOW_MS"), QString::number(kSlowLookUpMs));
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_HOSTS"), QString());
        return [note, slowName] {
            QFile file(note);
            return file.open(QIODevice::ReadOnly) && file.readAll().contains(slowName.toLatin1());
        };
    }

    // From the next start on, the resolver answers the name at once, with the fleet's address.
    void resolveFromNowOn(const QString& name)
    {
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_FAKERESOLVER_HOSTS"), name + QStringLiteral("=127.0.0.1"));
    }

    // The time scale at which the row's stop comes.
    int rowScale() const
    {
        switch (GetParam().pace) {
        case Pace::Own: return 1;
        case Pace::Demo: return timeScale(kDemoTimeScale);
        case Pace::Fleet: break;
        }
        return timeScale();
    }

    // Stops the service as the row says and checks that a command was answered within one round
    // of the stop's walk and that the service ended within its quit wait and a second of the stop
    // being taken, with its clean-up and a log that tells no thread left behind and blames no
    // peer for the cut. `stopLog` takes what it logged from the stop on, without white space.
    void stopAndExpectCleanEnd(QProcess* service, QString* stopLog = nullptr)
    {
        const StopRow& row = GetParam();
        const int boundMs = quitBoundMs(rowScale());
        const int logSizeBefore = logText().size();
        QElapsedTimer sinceStop;
        sinceStop.start();
        if (row.stop == StopBy::RefusedCommandThenSignal) {
            // Refused while a host is in its reboot, and answered so although the walk hangs;
            // the signal then stops the service.
            QString output;
            EXPECT_EQ(runFrontEnd({QStringLiteral("stop")}, &output, 30), 1) << output.toStdString();
            EXPECT_TRUE(output.contains(
                QStringLiteral("Return code %1;").arg(CCommandInterface::RETURNCODE_STOP_REFUSED)))
                << output.toStdString();
            sinceStop.restart();
        }
        if (row.stop == StopBy::Signal || row.stop == StopBy::RefusedCommandThenSignal) {
            ASSERT_EQ(::kill(static_cast<pid_t>(service->processId()), SIGTERM), 0);
        } else {
            // One round of the stop's walk at the service's own pace: at a faster one it is shorter.
            const int answerBoundMs = walkBoundMs(1);
            QString output;
            QProcess* frontEnd = startFrontEnd(
                {row.stop == StopBy::Command ? QStringLiteral("stop") : QStringLiteral("deregister")}, 300);
            EXPECT_EQ(frontEndResult(frontEnd, &output, answerBoundMs), 0)
                << "not answered within one round of the walk (" << answerBoundMs << " ms) but after "
                << sinceStop.elapsed() << " ms: " << output.toStdString();
            std::cout << "[ stop     ] " << row.name << ": the command was answered " << sinceStop.elapsed()
                      << " ms after it was given (bound " << answerBoundMs << " ms)" << std::endl;
        }
        const int exitStatus = waitForExit(service, boundMs);
        std::cout << "[ stop     ] " << row.name << ": the service ended " << sinceStop.elapsed()
                  << " ms after the stop was given (bound " << boundMs << " ms after it was taken)" << std::endl;
        EXPECT_EQ(exitStatus, CDYVKYTESXiApplication::kExitStopped)
            << "not ended within the quit wait and a second (" << boundMs << " ms)";
        if (exitStatus == -1)
            (void)waitForExit(service, kCycleBoundMs);
        const QString log = logText().mid(logSizeBefore).remove(QRegularExpression(QStringLiteral("\\s")));
        EXPECT_TRUE(log.contains(QStringLiteral("Closingesxiapplication"))) << log.toStdString();
        for (const char* unclean : {"stillrun", "withoutclean-up", "didnotendwithin"})
            EXPECT_FALSE(log.contains(QLatin1String(unclean))) << unclean << ": " << log.toStdString();
        // The cut is told as the stop's, never as a peer's silence or refusal.
        for (const char* blame : {"notreachable", "leftarequestwithoutanswer", "didnotanswer", "wasrefusedbytheprocessor",
                                  "connectivitytestfailed", "FailedtosetanVykip"})
            EXPECT_FALSE(log.contains(QLatin1String(blame))) << blame << ": " << log.toStdString();
        // Nor as a peer's failure in an ERROR record: a transfer tried again or failed (the REST
        // client's own record of it among them), a reboot refused, a vCenter that stopped
        // answering, an appliance's answer or token failed, a step's write or read of a processor
        // page failed.
        static const QRegularExpression recordStart(QStringLiteral("(?=\\[[A-Z]+\\]::)"));
        for (const QString& record : log.split(recordStart, Qt::SkipEmptyParts)) {
            if (!record.startsWith(QLatin1String("[ERROR]")))
                continue;
            for (const char* blame : {"failedatattempt", "failedwitherror", "didnotarrive", "stoppedanswering",
                                      "Rebootofhost", "HTTPResponseError", "failedtogenerateanVyktoken",
                                      "RestCallFailed", "abortedbyanapplicationcallback", "Unabletoset",
                                      "Unabletoread", "Failedtoupdate", "Failedtoread", "Failedtosync"})
                EXPECT_FALSE(record.contains(QLatin1String(blame))) << blame << ": " << record.toStdString();
        }
        EXPECT_FALSE(QFile::exists(pidFile()));
        if (stopLog)
            *stopLog = log;
    }

    // The reboot walk's row: an order run at the fleet's fast pace up to its reboots, where
    // vCenter takes the walk's RebootHost and never answers it, then freezes. The bounds that
    // matter keep their proportions at this pace (the quit wait is scaled, a thread's bound
    // scaled at most twenty times), and a hung request outlasts them all.
    void runRebootWalkRow()
    {
        CFakeFleetOptions options;
        options.hosts = GetParam().hosts;
        startFleet(options);
        CFakeVcenter& vcenter = m_fleet->vcenter();
        vcenter.failStep(QStringLiteral("RebootHost_Task"), CFakeVcenter::Hang);
        QProcess* service = startDemoService();
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
        ASSERT_TRUE(waitFor([&vcenter] { return !vcenter.rebootRequestCounts().isEmpty(); }))
            << "the walk never asked vCenter for a reboot";
        peerServer().setSilentConnections(true);
        const QStringList asked = vcenter.rebootRequestCounts().keys();

        stopAndExpectCleanEnd(service);

        // Nothing lost: each host was asked once at most, and the host whose reboot was asked is
        // stored with the state that records it.
        const QMap<QString, int> counts = vcenter.rebootRequestCounts();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            EXPECT_EQ(it.value(), 1) << it.key().toStdString() << " asked to reboot more than once";
        for (const QString& host : asked)
            EXPECT_EQ(CNodeData::convertNodeStateToString(storedNode(host).m_state), QStringLiteral("Activating"))
                << host.toStdString();
        peerServer().setSilentConnections(false);
    }

    // An order deployed at the fleet's fast pace without its reboots (mode "autodeploy"), then
    // the poll held on vCenter's first answer (for the inventory's bound, longer than the row),
    // so that every connection and call vCenter sees from then on is the reboot walk's. Held
    // before its login, the poll has no session whose farewell could meet the fault. The service
    // and the row's two hosts, each waiting for its reboot, are given back.
    void deployWithoutRebootsAndHoldThePoll(QProcess*& service, QStringList& hosts)
    {
        CFakeFleetOptions options;
        options.hosts = GetParam().hosts;
        startFleet(options);
        hosts = hostNames(2);
        CFakeVcenter& vcenter = m_fleet->vcenter();
        service = startDemoService();
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeploy"), &output), 0) << output.toStdString();
        const QString waiting = QStringLiteral("InstalledPendingReboot");
        ASSERT_EQ(waitForStates(hosts, {waiting}, kCycleBoundMs).values(), QStringList({waiting, waiting}));

        vcenter.failStep(QStringLiteral("RetrieveServiceContent"), CFakeVcenter::Hang, 1);
        vcenter.clearLog();
        ASSERT_TRUE(waitFor([&vcenter] { return vcenter.operations().contains(QStringLiteral("RetrieveServiceContent")); }))
            << "the poll never reached vCenter";
        vcenter.clearLog();
    }

    // The reboot walk's login row: every connection and login vCenter sees is the walk's; the
    // mode that reboots starts the walk, whose login waits in the row's phase.
    void runRebootWalkLoginRow()
    {
        const StopRow& row = GetParam();
        QProcess* service = nullptr;
        QStringList hosts;
        deployWithoutRebootsAndHoldThePoll(service, hosts);
        if (HasFatalFailure())
            return;
        CFakeVcenter& vcenter = m_fleet->vcenter();
        CFakeHttpServer& server = vcenter.http();
        QString output;
        const QString waiting = QStringLiteral("InstalledPendingReboot");
        std::function<bool()> reached;
        const QString serviceContent = QStringLiteral("RetrieveServiceContent");
        if (row.limit == ConnectLimit::PassedInTheLoginsOwn) {
            reached = vcenter.holdConnectionsAfter(serviceContent, heldPhase(row.phase));
        } else if (row.phase == Phase::Connect || row.phase == Phase::Handshake) {
            reached = server.holdNewConnections(heldPhase(row.phase));
            ASSERT_TRUE(reached) << "the accept queue could not be filled";
        } else {
            vcenter.failStep(QStringLiteral("Login"), CFakeVcenter::Hang);
            reached = [&vcenter] { return vcenter.operations().contains(QStringLiteral("Login")); };
        }
        ASSERT_EQ(runFrontEnd({QStringLiteral("set"), QStringLiteral("--mode"), QStringLiteral("autodeployreboot")},
                              &output),
                  0)
            << output.toStdString();
        ASSERT_TRUE(waitFor(reached)) << "the walk's login never reached vCenter";
        if (row.phase == Phase::AnswerThenFrozen)
            server.setSilentConnections(true);
        if (row.limit != ConnectLimit::NotReached) {
            // The client's connect limit ends the login's wait: no answer, and no refusal.
            const auto toldSo = [this] {
                return logText().remove(QRegularExpression(QStringLiteral("\\s")))
                    .contains(QStringLiteral("tooknoconnectionforthelogin;noneofits2hostsisaskedorjudged"));
            };
            ASSERT_TRUE(waitFor(toldSo)) << "the walk's login never passed its connect limit";
            if (row.limit == ConnectLimit::PassedInTheLoginsOwn) {
                EXPECT_TRUE(vcenter.operations().contains(serviceContent));
                EXPECT_FALSE(vcenter.operations().contains(QStringLiteral("Login")));
            }
            for (const QString& host : hosts)
                EXPECT_EQ(states().value(host), waiting) << host.toStdString() << " judged on no answer";
            EXPECT_TRUE(vcenter.rebootRequestCounts().isEmpty());
        }
        if (row.limit == ConnectLimit::PassedThenTaken) {
            // vCenter takes connections again: the walk's next check asks for each reboot once.
            ASSERT_TRUE(server.releaseHeldConnections());
            const QString activated = QStringLiteral("Activated");
            EXPECT_EQ(waitForStates(hosts, {activated}, kCycleBoundMs).values(), QStringList({activated, activated}));
        }
        const int logSizeBefore = logText().size();

        stopAndExpectCleanEnd(service);

        const QMap<QString, int> counts = vcenter.rebootRequestCounts();
        if (row.limit == ConnectLimit::PassedThenTaken) {
            // Each host was asked once, and the node table holds what vCenter did.
            for (const QString& host : hosts) {
                EXPECT_EQ(counts.value(host), 1) << host.toStdString();
                EXPECT_EQ(CNodeData::convertNodeStateToString(storedNode(host).m_state), QStringLiteral("Activated"))
                    << host.toStdString();
            }
            EXPECT_EQ(vcenter.rebootedHosts().size(), 2);
            return;
        }
        // The walk's login was cut by the stop and told so (after the connect limit, the login of
        // a later check may have been waiting); no host was asked, and each still waits for its
        // reboot, to be asked after the next start.
        const QString stopLog = logText().mid(logSizeBefore).remove(QRegularExpression(QStringLiteral("\\s")));
        if (row.limit == ConnectLimit::NotReached) {
            EXPECT_TRUE(stopLog.contains(QStringLiteral("short;noneofits2hostsisaskedorjudgedinthissession")))
                << stopLog.toStdString();
        }
        EXPECT_TRUE(counts.isEmpty());
        for (const QString& host : hosts)
            EXPECT_EQ(CNodeData::convertNodeStateToString(storedNode(host).m_state), waiting) << host.toStdString();
        ASSERT_TRUE(server.releaseHeldConnections());
    }

    // The reboot walk's row of a host's own call: as the login's rows, but vCenter answers the
    // walk's login, and the first host's call after it (finding the host, on a connection of its
    // own) waits in the row's phase when the stop comes. Nothing of a reboot reached vCenter: that
    // host goes back to waiting, none is left in doubt, and the next start, with vCenter
    // answering, asks each host once; each ends Activated on every peer.
    void runRebootWalkHostCallRow()
    {
        const StopRow& row = GetParam();
        QProcess* service = nullptr;
        QStringList hosts;
        deployWithoutRebootsAndHoldThePoll(service, hosts);
        if (HasFatalFailure())
            return;
        CFakeVcenter& vcenter = m_fleet->vcenter();
        QString output;
        const QString waiting = QStringLiteral("InstalledPendingReboot");
        const std::function<bool()> reached = vcenter.holdConnectionsAfter(QStringLiteral("Login"), heldPhase(row.phase));
        ASSERT_EQ(runFrontEnd({QStringLiteral("set"), QStringLiteral("--mode"), QStringLiteral("autodeployreboot")},
                              &output),
                  0)
            << output.toStdString();
        ASSERT_TRUE(waitFor(reached)) << "the first host's call never waited after the walk's login";
        EXPECT_FALSE(vcenter.operations().contains(QStringLiteral("FindByUuid")));
        const int logSizeBefore = logText().size();

        stopAndExpectCleanEnd(service);

        // The stop cut the host's call before its reboot call began, and said so; no host was
        // asked, and each still waits for its reboot, none in doubt.
        const QString stopLog = logText().mid(logSizeBefore).remove(QRegularExpression(QStringLiteral("\\s")));
        EXPECT_TRUE(stopLog.contains(QStringLiteral("thestopcutitsrebootrequestbeforeitsrebootcallbegan")))
            << stopLog.toStdString();
        EXPECT_TRUE(vcenter.rebootRequestCounts().isEmpty());
        for (const QString& host : hosts)
            EXPECT_EQ(CNodeData::convertNodeStateToString(storedNode(host).m_state), waiting) << host.toStdString();

        // vCenter takes connections again: the next start asks each host once, and each ends
        // Activated on every peer.
        ASSERT_TRUE(vcenter.http().releaseHeldConnections());
        vcenter.clearFailures();
        startDemoService();
        const QString activated = QStringLiteral("Activated");
        EXPECT_EQ(waitForStates(hosts, {activated}, kCycleBoundMs).values(), QStringList({activated, activated}));
        const QMap<QString, int> counts = vcenter.rebootRequestCounts();
        for (const QString& host : hosts)
            EXPECT_EQ(counts.value(host), 1) << host.toStdString();
        for (int host = 1; host <= 2; ++host) {
            SCOPED_TRACE(host);
            expectEveryPeerShows(host, activated);
        }
    }

    // The download's row: the engine's binary arrives a little at a time when the stop comes, at
    // the fleet's fast pace. The transfer is cut and told as the stop's, never tried again while
    // the service stops; the next start fetches it and the order goes on, its engine run once.
    // A redirect row: the file server answers the engine's binary with a redirect to a name
    // (on the same server) whose look-up libcurl makes itself, and the resolver does not answer
    // it. libcurl is told to forget the look-up the stop cuts, whose thread is no thread of the
    // service's: the service ends as from any other wait. At the next start the name resolves,
    // the redirect is followed and the file fetched.
    void runDownloadRow()
    {
        const bool redirect = GetParam().phase == Phase::LookUp;
        CFakeFleetOptions options;
        options.hosts = GetParam().hosts;
        startFleet(options);
        const QString slow = QStringLiteral("x64/jyr_bin_x64");
        CFakeBaselineServer& files = m_fleet->baselineServer();
        std::function<bool()> reached;
        if (redirect) {
            reached = holdLookUpOf(kSlowFiles);
            QUrl moved(files.urlOf(slow));
            moved.setHost(kSlowFiles);
            moved.setQuery(QStringLiteral("moved"));
            files.setRedirect(slow, moved.toString());
        } else {
            files.setFault(slow, CFakeBaselineServer::Trickle);
            const QString partial = rootPath(QStringLiteral("/var/tmp/kytesxi/stagingdirectory/"))
                                    + QLatin1String(CFakeFleet::kBaselineId) + QStringLiteral("/jyr_bin_x64.part");
            reached = [partial] { return QFileInfo(partial).size() > 0; };
        }
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(rowScale()));
        QProcess* service = startDemoService();
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
        ASSERT_TRUE(waitFor(reached, 20)) << "the engine never began to arrive, nor its redirect's look-up";
        const int logSizeBefore = logText().size();

        stopAndExpectCleanEnd(service);

        const QString stopLog = logText().mid(logSizeBefore).remove(QRegularExpression(QStringLiteral("\\s")));
        EXPECT_TRUE(stopLog.contains(QStringLiteral("wascutbytheservice'sstop;itisfetchedatthenextstart")))
            << stopLog.toStdString();
        EXPECT_EQ(files.requestCount(slow), 1) << "not tried again while the service stops";
        EXPECT_EQ(deployRuns(), 0);

        // The next start fetches it, and the order goes on to its end.
        if (redirect)
            resolveFromNowOn(kSlowFiles);
        else
            files.setFault(slow, CFakeBaselineServer::NoFault);
        startDemoService();
        const QStringList hosts = hostNames(GetParam().hosts);
        const QString activated = QStringLiteral("Activated");
        const QMap<QString, QString> final = waitForStates(hosts, {activated}, kCycleBoundMs);
        for (const QString& host : hosts)
            EXPECT_EQ(final.value(host), activated) << host.toStdString();
        // A redirect is followed once at each start: its answer, then the moved file.
        EXPECT_EQ(files.requestCount(slow), redirect ? 3 : 2);
        EXPECT_EQ(deployRuns(), 1);
        const QMap<QString, int> counts = m_fleet->vcenter().rebootRequestCounts();
        for (const QString& host : hosts)
            EXPECT_EQ(counts.value(host), 1) << host.toStdString();
    }

    // The proxy's row: the service's environment names a proxy for its HTTPS requests, as the
    // unit's environment file may, and the resolver does not answer the proxy's name. At the
    // service's own pace, the poll's first request to the management host waits for that name
    // when the stop comes: nothing reached the proxy, nothing stored changed. At the next start
    // the name resolves, every HTTPS request goes through the proxy, and the order runs to its
    // end on every peer.
    void runProxyRow()
    {
        CFakeFleetOptions options;
        options.hosts = GetParam().hosts;
        startFleet(options);
        CFakeHttpServer proxy(CFakeHttpServer::OwnThread);
        ASSERT_TRUE(proxy.listen());
        proxy.setForwardProxy({});
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QStringLiteral("1"));
        QProcess* service = startDemoService();
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
        ASSERT_EQ(::kill(pid_t(service->processId()), SIGTERM), 0);
        ASSERT_EQ(waitForExit(service), CDYVKYTESXiApplication::kExitStopped);
        const QStringList rowsBefore = storedRows();

        const std::function<bool()> reached = holdLookUpOf(kSlowProxy);
        m_extraEnvironment.insert(QStringLiteral("https_proxy"),
                                  QStringLiteral("http://%1:%2").arg(kSlowProxy).arg(proxy.port()));
        service = startDemoService();
        ASSERT_TRUE(waitFor(reached)) << "the poll never looked the proxy's name up";

        stopAndExpectCleanEnd(service);

        EXPECT_EQ(storedRows(), rowsBefore);
        EXPECT_EQ(proxy.requestCount(), 0);

        // The proxy's name resolves: the order goes through it to its end.
        resolveFromNowOn(kSlowProxy);
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(timeScale()));
        service = startDemoService();
        const QStringList hosts = hostNames(GetParam().hosts);
        const QString activated = QStringLiteral("Activated");
        const QMap<QString, QString> final = waitForStates(hosts, {activated}, kCycleBoundMs);
        for (const QString& host : hosts)
            EXPECT_EQ(final.value(host), activated) << host.toStdString();
        for (int host = 1; host <= GetParam().hosts; ++host) {
            SCOPED_TRACE(host);
            expectEveryPeerShows(host, activated);
        }
        // The management host and the processors were reached through it, each through a tunnel.
        QStringList tunnels;
        for (const CFakeHttpRequest& request : proxy.requests()) {
            EXPECT_EQ(request.method, QByteArray("CONNECT"));
            tunnels << QString::fromLatin1(request.target);
        }
        EXPECT_TRUE(tunnels.contains(m_fleet->appliance().http().hostAndPort())) << tunnels.join(' ').toStdString();
        EXPECT_TRUE(tunnels.contains(m_fleet->processorOf(1)->server().hostAndPort())) << tunnels.join(' ').toStdString();
        // Ended before its proxy goes.
        service->kill();
        EXPECT_TRUE(service->waitForFinished(kExitBoundMs));
    }

    // The owed-address search's row: an order run at the fleet's fast pace until every host is
    // in its reboot, then a kill that leaves every node owing its processor a publication, and
    // a start at the service's own pace against processors that take connections and never
    // answer, each listed by the appliance with one more address.
    void runOwedAddressRow()
    {
        const int kHosts = GetParam().hosts;
        CFakeFleetOptions options;
        options.hosts = kHosts;
        startFleet(options);
        if (GetParam().orderScale > 0) {
            m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"),
                                      QString::number(timeScale(GetParam().orderScale)));
        }
        const QStringList hosts = hostNames(kHosts);
        CFakeVcenter& vcenter = m_fleet->vcenter();
        vcenter.setRebootsRestartHosts(false);
        QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
        for (int i = 0; i < servers.size(); ++i)
            servers[i].mpAddresses.append(QStringLiteral("127.0.0.%1").arg(200 + i));
        m_fleet->appliance().setServers(servers);
        QProcess* service = startDemoService();
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
        // Every host in its reboot: no order is pending at the next start, so no poll probes a
        // stored address beside the search, and the stop meets the search's own lanes.
        ASSERT_TRUE(waitFor([&] {
            const QMap<QString, QString> now = states();
            for (const QString& host : hosts) {
                if (now.value(host) != QLatin1String("Activating"))
                    return false;
            }
            return rebooted().size() == kHosts;
        }, 200)) << "the hosts never reached their reboot";
        service->kill();
        ASSERT_TRUE(service->waitForFinished(kCycleBoundMs));

        ASSERT_TRUE(openDatabase());
        for (const QString& host : hosts) {
            bool ok = false;
            const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), host);
            ASSERT_TRUE(ok && row) << host.toStdString();
            CNodeData node;
            (void)CNodeManager::loadNodeDataByHIntent(node, *row);
            ASSERT_FALSE(node.m_vykIp.isEmpty()) << host.toStdString();
            node.m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
        }
        CDBConnectionPool::getInstance()->reset();
        const QStringList rowsBefore = storedRows();
        const QStringList addressesBefore = storedAddresses(hosts);
        QVector<int> connections;
        for (int host = 1; host <= kHosts; ++host) {
            CFakeHttpServer& server = m_fleet->processorOf(host)->server();
            server.setSilentConnections(true);
            connections.append(server.connectionCount());
        }

        m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QStringLiteral("1"));
        service = startDemoService();
        // The search's lanes take as many at once as they hold; the stop comes while they wait.
        const int lanesFull = std::min(kHosts, int(CVykProbeBatch::kMaxParallelProbes));
        ASSERT_TRUE(waitFor([&] {
            int reached = 0;
            for (int host = 1; host <= kHosts; ++host) {
                if (m_fleet->processorOf(host)->server().connectionCount() > connections.at(host - 1))
                    ++reached;
            }
            return reached >= lanesFull;
        })) << "the service never reached the stored addresses";
        const int logSizeBefore = logText().size();

        stopAndExpectCleanEnd(service);

        // The search was cut by the stop and told so: no stored address it waited on is told as
        // one that does not answer, and nothing is asked at the other addresses.
        const QString stopLog = logText().mid(logSizeBefore).remove(QRegularExpression(QStringLiteral("\\s")));
        EXPECT_TRUE(stopLog.contains(QStringLiteral("Theservice'sstopcuttheowed-addresssearchof"))) << stopLog.toStdString();
        EXPECT_FALSE(stopLog.contains(QStringLiteral("doesnotanswer"))) << stopLog.toStdString();

        // Nothing lost: every node still owes its publication at the address it had, and no host
        // was asked twice. The poll went on beside the search, so the recovery settled what the
        // kill left and the reboot wait took its uptime readings: those may be new.
        if (kHosts <= 8) {
            EXPECT_EQ(withoutUptimeReadings(storedRows()), withoutUptimeReadings(rowsBefore));
        }
        EXPECT_EQ(storedAddresses(hosts), addressesBefore);
        for (const QString& host : hosts)
            EXPECT_EQ(storedNode(host).m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << host.toStdString();
        const QMap<QString, int> counts = vcenter.rebootRequestCounts();
        for (const QString& host : hosts)
            EXPECT_LE(counts.value(host), 1) << host.toStdString();
        for (int host = 1; host <= kHosts; ++host)
            m_fleet->processorOf(host)->server().setSilentConnections(false);
    }

    // The publication's row: one host's processor refuses the run's results, so they stay owed to
    // it; at the next start, at the service's own pace, their publication hangs at that
    // processor, after the recovery has published the other host's state to its own: in its
    // connect or its TLS handshake, every later connection held the same way, or for its answer,
    // the processor from then on taking connections and never answering them (in the answer rows
    // it goes on answering all else, and the stop's walk writes to it as to the other). The stop
    // comes while the publication waits there. `kytesxi stop` is answered once one round of its
    // walk has ended: the other processor shows the service stopped, written once; the silent one
    // is named in one ERROR line and left as it is. `kytesxi deregister` likewise removes the
    // provider from the other processor only and names the silent one; every row stays. After a
    // stop the results reach the silent processor at the next start, once it answers, and every
    // processor shows what its row holds; nothing ran twice.
    void runPublicationRow()
    {
        const StopRow& row = GetParam();
        CFakeFleetOptions options;
        options.hosts = row.hosts;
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
        ASSERT_EQ(::kill(static_cast<pid_t>(service->processId()), SIGTERM), 0);
        if (waitForExit(service) == -1)
            (void)waitForExit(service);
        ASSERT_EQ(storedNode(kSilentHost).m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << "the results are owed";
        // The other owes its processor what it holds as well: the next start's recovery publishes
        // it there first, and so holds the token the stop's walk writes to that processor with.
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
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QStringLiteral("1"));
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
                heldThere = silent->server().holdNewConnections(heldPhase(row.phase));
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

        QString stopLog;
        stopAndExpectCleanEnd(service, &stopLog);

        // The stop came while the publication waited, and cut it there.
        EXPECT_TRUE(stopLog.contains(QStringLiteral("systeminventorycutbytheservice'sstop"))) << stopLog.toStdString();
        if (frozen) {
            EXPECT_EQ(silent->requests().size(), silentRequests) << "nothing more reached the silent processor";
        }
        EXPECT_TRUE(logText().mid(logSizeBefore).remove(QRegularExpression(QStringLiteral("\\s")))
                        .contains(QStringLiteral("thestatepublisher'stransferunderwayiscut")));

        const QString silentAddress = m_fleet->processorAddress(kSilentHost);
        switch (row.stop) {
        case StopBy::Signal:
        case StopBy::RefusedCommandThenSignal:
            EXPECT_EQ(serviceStateOn(*other), QStringLiteral("Running"));
            EXPECT_EQ(stoppedWrites(*other), 0);
            break;
        case StopBy::Command:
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
                                                   "whichstillshowtheservicerunning,orstoppedwhereawritewhoseanswer"
                                                   "wascutorlosthadlanded:%1(noanswerwithin")
                                        .arg(silentAddress)),
                      1)
                << stopLog.toStdString();
            break;
        case StopBy::Deregister:
            EXPECT_EQ(other->providerCount(CFakeManagementProcessor::kProviderId), 0);
            EXPECT_EQ(silent->providerCount(CFakeManagementProcessor::kProviderId), 1) << "left as it is";
            EXPECT_EQ(stopLog.count(QStringLiteral("TheKYTproviderwasnotremovedfrom1managementprocessor(s),whichmaykeepit:"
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
        if (row.stop == StopBy::Deregister)
            return;

        // It answers again, and the next start publishes what the cut publication owed.
        silent->clearScripts();
        ASSERT_TRUE(silent->server().releaseHeldConnections());
        m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QString::number(timeScale()));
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

    // The processor address each host's node has stored; empty for a host without one.
    QStringList storedAddresses(const QStringList& hosts)
    {
        QStringList addresses;
        for (const QString& host : hosts)
            addresses.append(storedNode(host).m_vykIp);
        return addresses;
    }

    // Rows with the reboot wait's uptime readings taken out.
    static QStringList withoutUptimeReadings(QStringList rows)
    {
        static const QRegularExpression readings(QStringLiteral("\\\\?\"node_(prev_uptime|uptime|uptime_collected_at)\\\\?\":-?[0-9]+,?"));
        for (QString& row : rows)
            row.remove(readings);
        return rows;
    }

    // The service's rows that the stop must leave as they were.
    QStringList storedRows()
    {
        QStringList rows;
        if (!openDatabase())
            return rows;
        for (const char* type : {"CNodeData", "CVcenterServerData", "CManagerData"}) {
            bool ok = false;
            const HIntentList all = CHIntent::all(QLatin1String(type), ok, 0, 1000, QStringLiteral("h_id"), true);
            EXPECT_TRUE(ok) << type;
            for (const HSharedPtr& row : all)
                rows << QStringLiteral("%1 %2").arg(QLatin1String(type), row->toJsonFromHIntent());
        }
        CDBConnectionPool::getInstance()->reset();
        return rows;
    }
};

TEST_P(FleetStopTableTest, TheStopEndsWithinItsBoundWithACleanLogAndNothingLost)
{
    const StopRow& row = GetParam();
    if (row.peer == Peer::VcenterRebootLogin) {
        runRebootWalkLoginRow();
        return;
    }
    if (row.peer == Peer::VcenterRebootHostCall) {
        runRebootWalkHostCallRow();
        return;
    }
    if (row.peer == Peer::VcenterReboot) {
        runRebootWalkRow();
        return;
    }
    if (row.peer == Peer::OwedAddressSearch) {
        runOwedAddressRow();
        return;
    }
    if (row.peer == Peer::Publication) {
        runPublicationRow();
        return;
    }
    if (row.peer == Peer::Download) {
        runDownloadRow();
        return;
    }
    if (row.phase == Phase::LookUp) {
        runProxyRow();
        return;
    }
    CFakeFleetOptions options;
    options.hosts = row.hosts;
    startFleet(options);
    // The service's own pace: its quit wait and its thread bounds are the real ones, and a
    // request held to its own bounds (a 30 s connect, a 120 s answer) would outlast both.
    m_extraEnvironment.insert(QStringLiteral("KYTESXI_TIME_SCALE"), QStringLiteral("1"));
    QProcess* service = startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    // Stopped while nothing waits, so that its next start polls against the row's fault at once.
    ASSERT_EQ(::kill(pid_t(service->processId()), SIGTERM), 0);
    ASSERT_EQ(waitForExit(service), CDYVKYTESXiApplication::kExitStopped);
    const QStringList rowsBefore = storedRows();

    std::function<bool()> reached;
    arrangeFault(reached);
    ASSERT_TRUE(reached);
    service = startDemoService();
    ASSERT_TRUE(waitFor(reached)) << "the poll never reached the peer";
    if (row.phase == Phase::AnswerThenFrozen)
        peerServer().setSilentConnections(true);

    // A `kytesxi stop` is answered as its stop begins: the fleet has no node yet, so no walk
    // writes "Stopped".
    stopAndExpectCleanEnd(service);

    // Nothing lost, nothing made up: the rows stand as before, no host was asked to reboot.
    EXPECT_EQ(storedRows(), rowsBefore);
    EXPECT_TRUE(m_fleet->vcenter().rebootedHosts().isEmpty());
    ASSERT_TRUE(peerServer().releaseHeldConnections());
}

INSTANTIATE_TEST_SUITE_P(Rows, FleetStopTableTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<StopRow>& info) { return std::string(info.param.name); });
