// The stop keeps its bound whatever a peer does: one row per activity, peer and phase in which a
// request of the service waits when the stop comes (a connect to a peer whose accept queue is
// full, a TLS handshake the peer took and never answers, an answer that never comes, and an
// answer that never comes from a peer that from then on takes connections and answers nothing).
// Each row stops the service with SIGTERM, those of the last phase also with `kytesxi stop`, at
// the service's own pace (time scale 1), and checks that it ended within its quit wait and a
// second, with its clean-up, that its log tells no thread left behind, and that nothing the
// peers never answered changed what is stored.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <functional>
#include <ostream>

#include "dyvkytesxiapplication.h"
#include "e2e/fleetcycletest.h"
#include "fakeappliance.h"
#include "fakefleet.h"
#include "fakehttpserver.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "nodedata.h"
#include "retcode.h"
#include "scopedenv.h"

namespace {

enum class Peer { Vcenter, ManagementHost, ProcessorProbe, ProcessorForceFlag };
enum class Phase { Connect, Handshake, Answer, AnswerThenFrozen };
enum class StopBy { Signal, Command };

struct StopRow {
    const char* name;
    Peer peer;
    Phase phase;
    StopBy stop;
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
    {"PollProcessorForceFlagAnswer", Peer::ProcessorForceFlag, Phase::Answer, StopBy::Signal},
    {"PollProcessorForceFlagAnswerThenFrozen", Peer::ProcessorForceFlag, Phase::AnswerThenFrozen, StopBy::Signal},
    {"PollProcessorForceFlagAnswerThenFrozenStopCommand", Peer::ProcessorForceFlag, Phase::AnswerThenFrozen,
     StopBy::Command},
};

// A row by its name in the test's output.
void PrintTo(const StopRow& row, std::ostream* os)
{
    *os << row.name;
}

// Connects to `address`:`port` still waiting for the answer to their SYN, from /proc/net/tcp.
int pendingConnects(const QHostAddress& address, quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return 0;
    // The kernel writes the address as the bytes of the 32-bit word in host order (little-endian).
    const quint32 value = address.toIPv4Address();
    const quint32 swapped = ((value & 0xff) << 24) | ((value & 0xff00) << 8) | ((value >> 8) & 0xff00) | (value >> 24);
    const QByteArray remote = QByteArray::number(swapped, 16).toUpper().rightJustified(8, '0') + ':'
                              + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    int pending = 0;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // sl local remote state ...; 02 is SYN_SENT.
        if (fields.size() > 3 && fields.at(2) == remote && fields.at(3) == "02")
            ++pending;
    }
    return pending;
}

} // namespace

class FleetStopCutTest : public FleetCycleTest, public ::testing::WithParamInterface<StopRow>
{
protected:
    // The server of the row's peer.
    CFakeHttpServer& peerServer()
    {
        switch (GetParam().peer) {
        case Peer::Vcenter: return m_fleet->vcenter().http();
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
        const int connections = server.connectionCount();
        switch (row.phase) {
        case Phase::Connect: {
            const QHostAddress address = server.address();
            const quint16 port = server.port();
            ASSERT_TRUE(server.setAcceptQueueFull(true));
            const int fillers = pendingConnects(address, port);
            reached = [address, port, fillers] { return pendingConnects(address, port) > fillers; };
            return;
        }
        case Phase::Handshake:
            server.setSilentConnections(true);
            reached = [&server, connections] { return server.connectionCount() > connections; };
            return;
        case Phase::Answer:
        case Phase::AnswerThenFrozen:
            break;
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
        }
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

    const int logSizeBefore = logText().size();
    const int quitBoundMs = CDYVKYTESXiApplication::kQuitWaitMs + CScopedEnv::slowedBoundMs(1000);
    if (row.stop == StopBy::Signal) {
        ASSERT_EQ(::kill(pid_t(service->processId()), SIGTERM), 0);
    } else {
        // Answered as its stop begins: the fleet has no node yet, so no walk writes "Stopped".
        EXPECT_EQ(runFrontEnd({QStringLiteral("stop")}, &output, 30), 0) << output.toStdString();
    }
    const int exitStatus = waitForExit(service, quitBoundMs);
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

    // Nothing lost, nothing made up: the rows stand as before, no host was asked to reboot.
    EXPECT_EQ(storedRows(), rowsBefore);
    EXPECT_TRUE(m_fleet->vcenter().rebootedHosts().isEmpty());
    peerServer().setSilentConnections(false);
    ASSERT_TRUE(peerServer().setAcceptQueueFull(false));
}

INSTANTIATE_TEST_SUITE_P(Rows, FleetStopCutTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<StopRow>& info) { return std::string(info.param.name); });
