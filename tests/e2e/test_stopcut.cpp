// The stop keeps its bound whatever a peer does: one row per activity, peer and phase in which a
// request of the service waits when the stop comes (a connect to a peer whose accept queue is
// full, a TLS handshake the peer took and never answers, an answer that never comes, and an
// answer that never comes from a peer that from then on takes connections and answers nothing).
// Each row stops the service with SIGTERM, those of the last phase also with `kytesxi stop` (which
// a host in its reboot refuses, answered at once, before the signal), at the service's own pace
// (time scale 1) or, for the reboot walk, at a pace that keeps its bounds' proportions, and
// checks that it ended within its quit wait and a second, with its clean-up, that its log tells no thread left behind, and that nothing the
// peers never answered changed what is stored.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>

#include "commandinterface.h"
#include "dbconnectionpool.h"
#include "dyvkytesxiapplication.h"
#include "e2e/fleetcycletest.h"
#include "fakeappliance.h"
#include "fakefleet.h"
#include "fakehttpserver.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "hintent.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "retcode.h"
#include "scopedenv.h"
#include "vykprobebatch.h"

namespace {

enum class Peer {
    Vcenter,
    ManagementHost,
    ProcessorProbe,
    ProcessorForceFlag,
    VcenterRebootLogin,
    VcenterReboot,
    OwedAddressSearch
};
enum class Phase { Connect, Handshake, Answer, AnswerThenFrozen };
enum class StopBy { Signal, Command, RefusedCommandThenSignal };

struct StopRow {
    const char* name;
    Peer peer;
    Phase phase;
    StopBy stop;
    int nodes = 0; // the owed-address search's rows: the nodes owing; 0 for the row's usual 8
};

// The poll, which the service starts as it starts: vCenter's inventory, then the management
// host's profiles and hardware, then each pending server's processor (its reachability probe,
// then its settings with the force flag).
const StopRow kRows[] = {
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
    {"RebootWalkLoginConnect", Peer::VcenterRebootLogin, Phase::Connect, StopBy::Signal},
    {"RebootWalkLoginHandshake", Peer::VcenterRebootLogin, Phase::Handshake, StopBy::Signal},
    {"RebootWalkLoginAnswer", Peer::VcenterRebootLogin, Phase::Answer, StopBy::Signal},
    {"RebootWalkLoginAnswerThenFrozen", Peer::VcenterRebootLogin, Phase::AnswerThenFrozen, StopBy::Signal},
    {"RebootWalkLoginAnswerThenFrozenStopCommand", Peer::VcenterRebootLogin, Phase::AnswerThenFrozen,
     StopBy::Command},
    // The reboot walk: vCenter took the walk's login and never answers its RebootHost, then
    // takes connections and answers nothing (the walk's logout among them).
    {"RebootWalkRebootHostAnswerThenFrozen", Peer::VcenterReboot, Phase::AnswerThenFrozen, StopBy::Signal},
    {"RebootWalkRebootHostAnswerThenFrozenStopRefused", Peer::VcenterReboot, Phase::AnswerThenFrozen,
     StopBy::RefusedCommandThenSignal},
    // The owed-address search: every node owes its processor a publication, and every stored
    // address takes the connection and never answers.
    {"OwedAddressSearchHandshake", Peer::OwedAddressSearch, Phase::Handshake, StopBy::Signal},
    // The same with 50 owing nodes, more than the search's lanes take at once.
    {"OwedAddressSearchHandshake50Nodes", Peer::OwedAddressSearch, Phase::Handshake, StopBy::Signal, 50},
};

// A row by its name in the test's output.
void PrintTo(const StopRow& row, std::ostream* os)
{
    *os << row.name;
}

// The fake's hold of a new connection for a row's connect or handshake phase.
CFakeHttpServer::HeldPhase heldPhase(Phase phase)
{
    return phase == Phase::Connect ? CFakeHttpServer::HeldInConnect : CFakeHttpServer::HeldInHandshake;
}

} // namespace

class FleetStopCutTest : public FleetCycleTest, public ::testing::WithParamInterface<StopRow>
{
protected:
    // The server of the row's peer.
    CFakeHttpServer& peerServer()
    {
        switch (GetParam().peer) {
        case Peer::Vcenter:
        case Peer::VcenterRebootLogin:
        case Peer::VcenterReboot: return m_fleet->vcenter().http();
        case Peer::OwedAddressSearch: break;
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
        case Peer::VcenterReboot:
        case Peer::OwedAddressSearch:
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

    // The service's end once the stop is taken: its quit wait at its time scale and a second.
    static int quitBoundMs(int scale)
    {
        return std::max(1, CDYVKYTESXiApplication::kQuitWaitMs / scale) + CScopedEnv::slowedBoundMs(1000);
    }

    // Stops the service as the row says and checks that it ended within `boundMs` of it, with
    // its clean-up and a log that tells no thread left behind and blames no peer for the cut.
    void stopAndExpectCleanEnd(QProcess* service, int boundMs)
    {
        const StopRow& row = GetParam();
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
        if (row.stop != StopBy::Command) {
            ASSERT_EQ(::kill(pid_t(service->processId()), SIGTERM), 0);
        } else {
            QString output;
            EXPECT_EQ(runFrontEnd({QStringLiteral("stop")}, &output, 30), 0) << output.toStdString();
        }
        const int exitStatus = waitForExit(service, boundMs);
        std::cout << "[ stop     ] " << row.name << ": the service ended " << sinceStop.elapsed()
                  << " ms after the stop was given (bound " << boundMs << " ms after it was taken)" << std::endl;
        EXPECT_EQ(exitStatus, CDYVKYTESXiApplication::kExitStopped) << "not ended within the quit wait and a second";
        if (exitStatus == -1)
            (void)waitForExit(service);
        const QString stopLog = logText().mid(logSizeBefore).remove(QRegularExpression(QStringLiteral("\\s")));
        EXPECT_TRUE(stopLog.contains(QStringLiteral("Closingesxiapplication")));
        for (const char* unclean : {"stillrun", "withoutclean-up", "didnotendwithin"})
            EXPECT_FALSE(stopLog.contains(QLatin1String(unclean))) << unclean << ": " << stopLog.toStdString();
        // The cut is told as the stop's, never as a peer's silence or refusal.
        for (const char* blame : {"notreachable", "leftarequestwithoutanswer", "didnotanswer"})
            EXPECT_FALSE(stopLog.contains(QLatin1String(blame))) << blame << ": " << stopLog.toStdString();
        EXPECT_FALSE(QFile::exists(pidFile()));
    }

    // The reboot walk's row: an order run at the fleet's fast pace up to its reboots, where
    // vCenter takes the walk's RebootHost and never answers it, then freezes. The bounds that
    // matter keep their proportions at this pace (the quit wait is scaled, a thread's bound
    // scaled at most twenty times), and a hung request outlasts them all.
    void runRebootWalkRow()
    {
        CFakeFleetOptions options;
        options.hosts = 2;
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

        stopAndExpectCleanEnd(service, quitBoundMs(timeScale()));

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

    // The reboot walk's login row: an order deployed at the fleet's fast pace without its
    // reboots, then the poll held on vCenter's first answer (for the inventory's bound, longer
    // than the row), so that every connection and login vCenter sees from then on is the walk's;
    // the mode that reboots starts the walk, whose login waits in the row's phase.
    void runRebootWalkLoginRow()
    {
        const StopRow& row = GetParam();
        CFakeFleetOptions options;
        options.hosts = 2;
        startFleet(options);
        const QStringList hosts = hostNames(2);
        CFakeVcenter& vcenter = m_fleet->vcenter();
        CFakeHttpServer& server = vcenter.http();
        QProcess* service = startDemoService();
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeploy"), &output), 0) << output.toStdString();
        const QString waiting = QStringLiteral("InstalledPendingReboot");
        ASSERT_EQ(waitForStates(hosts, {waiting}, kCycleBoundMs).values(), QStringList({waiting, waiting}));

        // Held before its login, the poll has no session whose farewell could meet the fault.
        vcenter.failStep(QStringLiteral("RetrieveServiceContent"), CFakeVcenter::Hang, 1);
        vcenter.clearLog();
        ASSERT_TRUE(waitFor([&vcenter] { return vcenter.operations().contains(QStringLiteral("RetrieveServiceContent")); }))
            << "the poll never reached vCenter";
        vcenter.clearLog();
        std::function<bool()> reached;
        if (row.phase == Phase::Connect || row.phase == Phase::Handshake) {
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
        const int logSizeBefore = logText().size();

        stopAndExpectCleanEnd(service, quitBoundMs(timeScale()));

        // The walk's login was cut by the stop and told so; no host was asked, and each still
        // waits for its reboot, to be asked after the next start.
        const QString stopLog = logText().mid(logSizeBefore).remove(QRegularExpression(QStringLiteral("\\s")));
        EXPECT_TRUE(stopLog.contains(QStringLiteral("short;noneofits2hostsisaskedorjudgedinthissession")))
            << stopLog.toStdString();
        EXPECT_TRUE(vcenter.rebootRequestCounts().isEmpty());
        for (const QString& host : hosts)
            EXPECT_EQ(CNodeData::convertNodeStateToString(storedNode(host).m_state), waiting) << host.toStdString();
        ASSERT_TRUE(server.releaseHeldConnections());
    }

    // The owed-address search's row: an order run at the fleet's fast pace until every host is
    // in its reboot, then a kill that leaves every node owing its processor a publication, and
    // a start at the service's own pace against processors that take connections and never
    // answer, each listed by the appliance with one more address.
    void runOwedAddressRow()
    {
        const int kHosts = GetParam().nodes > 0 ? GetParam().nodes : 8;
        CFakeFleetOptions options;
        options.hosts = kHosts;
        startFleet(options);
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

        stopAndExpectCleanEnd(service, quitBoundMs(1));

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

TEST_P(FleetStopCutTest, TheStopEndsWithinItsBoundWithACleanLogAndNothingLost)
{
    const StopRow& row = GetParam();
    if (row.peer == Peer::VcenterRebootLogin) {
        runRebootWalkLoginRow();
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
    CFakeFleetOptions options;
    options.hosts = 2;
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
    stopAndExpectCleanEnd(service, quitBoundMs(1));

    // Nothing lost, nothing made up: the rows stand as before, no host was asked to reboot.
    EXPECT_EQ(storedRows(), rowsBefore);
    EXPECT_TRUE(m_fleet->vcenter().rebootedHosts().isEmpty());
    ASSERT_TRUE(peerServer().releaseHeldConnections());
}

INSTANTIATE_TEST_SUITE_P(Rows, FleetStopCutTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<StopRow>& info) { return std::string(info.param.name); });
