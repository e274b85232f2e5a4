// What nodes owing their processor a publication cost a poll of the appliance interface: 2,500
// servers (by default) against the loopback fakes, 500 of them (by default) owing at a stored
// address that stays silent and whose one other listed address is silent too, beside the same
// poll with none owing. Each run is a fresh interface: warm polls with the owing servers alone
// (three unless told otherwise: the first has its search find the stored and the other addresses
// silent, the next two skip them as they back off) come first, then the timed poll reads every
// server, so the other servers' orders are new in it, and its owed-address search probes the
// stored addresses again and asks the other addresses with the nodes' sessions. The 500 owing nodes share 50 silent
// stored addresses, each asked once by a walk of the publisher.
// The node manager's recovery is stood in for by what it sends the publisher: every owing node
// the poll does not hold back (signalOwedPublicationsHeldBack) is published again through the
// real publisher, one processor after another, and the poll goes on once that walk has ended:
// the node manager stops waiting for a step at its bound, but the stamp that follows it is queued
// behind the walk on the publisher's thread. The stamp itself is answered at once.
// Prints the time from the start of the poll to the hand-over of its new orders, the recovery's
// time in it, the whole poll, the owed-address search's own time (however it runs: inside the
// poll, or beside it, then waited for after the poll), the search's time per round of its lanes
// (the owing nodes divided by the lanes that probe side by side), and the recovery's time in the
// warm polls.
// The first poll after a start is timed with 0 warm polls: its interface knows nothing of the
// addresses yet. With `stored` the owing nodes come as a start reads them from a node table that
// had stored their stored address silent (m_vykSilentAt the stored address, m_vykSilentSinceMs 0),
// so that poll holds them back from the recovery; without it (`none`, as a start read them before
// the table kept that silence) the recovery waits on every silent stored address once. The
// nodes stay as read at the start through the warm polls too: the bench stores nothing.
//
//   bench_owedsearch [servers] [owing] [warm polls] [none|stored]   e.g. bench_owedsearch 2500 500
//   the first poll after a start:   bench_owedsearch 2500 500 0 stored   (and 2500 500 0 none)
// $KYTESXI_TIME_SCALE shrinks the bounds of the silent addresses' checks and of the publisher's
// connections, as in the service.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "benchreplay.h"
#include "eventwait.h"
#include "fakeappliance.h"
#include "fakemanagementprocessor.h"
#include "global.h"
#include "hintent.h"
#include "managerdata.h"
#include "metatypes.h"
#include "nodedata.h"
#include "rismanager.h"
#include "tessurainterface.h"
#include "vykprobebatch.h"

namespace {

constexpr int kProcessors = 50;
constexpr int kSilentAddresses = 50;
constexpr int kPollBoundMs = 60 * 60 * 1000;
// The polls with the owing servers alone before the timed one.
int g_warmPolls = 3;
// Whether the owing nodes come with their stored address's silence read from the node table.
bool g_silenceOnRecord = false;
const char* const kVykSettings =
    R"({"ForceInstall":true,"InstallType":"FirmwareOnly","InstallState":{"State":"Pending"}})";
const QString kApplianceAddress = QStringLiteral("127.0.0.60");
const QString kBundle = QStringLiteral("https://127.0.0.60/bundles/SPP-1/bp.xml");

struct Result {
    bool completed = false;
    double wallMs = 0;
    double handOverMs = -1;
    double searchMs = 0;
    double recoveryMs = 0;     // the timed poll's recovery
    double warmRecoveryMs = 0; // the warm polls' recoveries, together
    int republished = 0;       // nodes the timed poll's recovery published again
    int handedOver = 0;
    int moves = 0;
};

// Waits for an owed-address search beside the polls to end.
bool waitForSearch(CTessuraInterface& tessura)
{
    return CEventWait::until(kPollBoundMs, [&tessura] { return !tessura.isOwedSearchRunning(); });
}

// The owed-address search the timed poll started, waited for after the poll and timed from its
// start; its own log line gives what it took.
double searchTime(CTessuraInterface& tessura, double pollMs)
{
    QElapsedTimer after;
    after.start();
    if (!tessura.isOwedSearchRunning())
        return 0;
    if (!waitForSearch(tessura))
        return -1;
    return pollMs + double(after.nsecsElapsed()) / 1e6;
}

// What the node manager hands the publisher of an owing node (a copy of a record carries only its
// stored members).
NodeDataPtr handedOut(const CNodeData& node)
{
    NodeDataPtr copy(new CNodeData());
    copy->m_nodeId = node.m_nodeId;
    copy->m_jobId = node.m_jobId;
    copy->m_serverHardwareId = node.m_serverHardwareId;
    copy->m_applianceIp = node.m_applianceIp;
    copy->m_vykIp = node.m_vykIp;
    copy->m_vykToken = node.m_vykToken;
    copy->m_state = node.m_state;
    copy->m_risSyncState = node.m_risSyncState;
    copy->m_vykSilentAt = node.m_vykSilentAt;
    copy->m_vykSilentSinceMs = node.m_vykSilentSinceMs;
    copy->m_handedOutState = int(node.m_state);
    return copy;
}

// A silent address: a listener that takes the connection and never answers.
QString silentAddress(int index, bool stored) { return QStringLiteral("127.0.%1.%2").arg(stored ? 3 : 4).arg(index + 1); }

Result runPolls(int size, int owing, CFakeAppliance& appliance,
                const std::vector<std::unique_ptr<CFakeManagementProcessor>>& processors)
{
    // The owing servers first: the run of the service's own progress, on silent addresses.
    QList<CFakeApplianceServer> servers;
    HostDataList hosts;
    NodeDataList owingNodes;
    const int owingServers = owing > 0 ? owing : size / 5;
    for (int i = 1; i <= size; ++i) {
        CFakeApplianceServer server = CFakeApplianceServer::numbered(i);
        server.consoleSessionKey = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
        hostData host;
        host.hostId = QStringLiteral("esx%1.lab.local").arg(i);
        host.hostIp = QStringLiteral("10.20.%1.%2").arg(i / 250).arg(i % 250 + 1);
        host.profileUuid = server.uuid;
        host.vCenterIp = QStringLiteral("127.0.0.1");
        if (i <= owingServers) {
            server.installState = QStringLiteral("Activating");
            const QString stored = silentAddress(i % kSilentAddresses, true);
            server.mpAddresses = QStringList{stored, silentAddress(i % kSilentAddresses, false)};
            if (i <= owing) {
                NodeDataPtr node(new CNodeData());
                node->m_nodeId = host.hostId;
                node->m_jobId = server.uuid;
                node->m_serverHardwareId = server.hardwareId;
                node->m_applianceIp = kApplianceAddress;
                node->m_vykIp = stored;
                // As the node manager hands it out: with the token it asked the appliance for.
                node->m_vykToken = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
                node->m_state = CNodeData::NODE_ACTIVATED;
                node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
                if (g_silenceOnRecord) {
                    // As a start reads it: found silent before, by a publication or a probe.
                    node->m_vykSilentAt = stored;
                    node->m_vykSilentSinceMs = 0;
                }
                owingNodes.append(node);
            }
        } else {
            server.mpAddresses = QStringList{processors[size_t(i % kProcessors)]->address()};
        }
        servers.append(server);
        hosts.append(host);
    }
    appliance.setServers(servers);

    Result result;
    CRisManager publisher;
    CTessuraInterface tessura;
    if (publisher.initialize() != 0 || tessura.initialize() != 0)
        return result;
    tessura.setRisManager(&publisher);
    bool owedNow = false;
    // Snapshots, as the node manager hands them out, with what the node table holds of them.
    tessura.setOwedPublicationSource([&] {
        NodeDataList nodes;
        if (owedNow) {
            for (const NodeDataPtr& node : qAsConst(owingNodes))
                nodes.append(handedOut(*node));
        }
        return nodes;
    });
    // The recovery publishes the owing nodes again that the poll does not hold back, through the
    // publisher, and answers once that walk has ended; the stamp and the job manager answer at
    // once, queued as in the service.
    CTessuraInterface* const t = &tessura;
    QSet<QString> heldBack;
    QObject::connect(t, &CTessuraInterface::signalOwedPublicationsHeldBack, t,
                     [&heldBack](QStringList ids) { heldBack = QSet<QString>(ids.cbegin(), ids.cend()); });
    double* recoveryMs = &result.warmRecoveryMs;
    int* republished = nullptr;
    QObject::connect(t, &CTessuraInterface::signalRecover, t, [&, t] {
        QMetaObject::invokeMethod(
            t,
            [&, t] {
                NodeDataList nodes;
                if (owedNow) {
                    for (const NodeDataPtr& node : qAsConst(owingNodes)) {
                        if (!heldBack.contains(node->m_nodeId))
                            nodes.append(handedOut(*node));
                    }
                }
                QElapsedTimer recovery;
                recovery.start();
                if (!nodes.isEmpty())
                    publisher.slotUpdateRISForActivateResultsExecute(nodes);
                *recoveryMs += double(recovery.nsecsElapsed()) / 1e6;
                if (republished)
                    *republished += nodes.size();
                t->slotRecoverySucceeded();
            },
            Qt::QueuedConnection);
    });
    QObject::connect(t, &CTessuraInterface::signalSetLastOperationTime, t, [t] {
        QMetaObject::invokeMethod(t, [t] { t->slotSetLastOperationTimeCompleted(); }, Qt::QueuedConnection);
    });
    QElapsedTimer wall;
    QObject::connect(t, &CTessuraInterface::signalTessuraQueueRead, t, [&result, &wall](TessuraRequestList requests) {
        result.handedOver += requests.size();
        if (!requests.isEmpty() && result.handOverMs < 0 && wall.isValid())
            result.handOverMs = double(wall.nsecsElapsed()) / 1e6;
    });
    QObject::connect(t, &CTessuraInterface::signalProcessorAnswersElsewhere, t,
                     [&result](QString, QString, QString, QString) { ++result.moves; });
    bool completed = false;
    QObject::connect(t, &CTessuraInterface::signalPollingOperationCompleted, t, [&completed] { completed = true; });

    // The first polls: the owing servers' hosts alone; the search finds the stored addresses
    // silent.
    owedNow = true;
    for (int warm = 0; warm < g_warmPolls; ++warm) {
        completed = false;
        tessura.slotPollPendingTessuraRequests(hosts.mid(0, owingServers));
        if (!CEventWait::until(kPollBoundMs, [&completed] { return completed; }))
            return result;
        if (!waitForSearch(tessura))
            return result;
    }
    completed = false;
    result.handedOver = 0;
    recoveryMs = &result.recoveryMs;
    republished = &result.republished;
    wall.start();
    tessura.slotPollPendingTessuraRequests(hosts);
    result.completed = CEventWait::until(kPollBoundMs, [&completed] { return completed; });
    result.wallMs = double(wall.nsecsElapsed()) / 1e6;
    result.searchMs = searchTime(tessura, result.wallMs);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    // Read as the service reads it, before the loopback isolation below clears the variable.
    const int timeScale = CGlobal::timeScale();
    const int size = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 2500;
    const int owing = argc > 2 && std::atoi(argv[2]) >= 0 ? std::atoi(argv[2]) : 500;
    if (argc > 3 && std::atoi(argv[3]) >= 0)
        g_warmPolls = std::atoi(argv[3]);
    if (argc > 4) {
        if (qstrcmp(argv[4], "stored") == 0) {
            g_silenceOnRecord = true;
        } else if (qstrcmp(argv[4], "none") != 0) {
            std::fprintf(stderr, "the fourth argument is none or stored, not %s\n", argv[4]);
            return 2;
        }
    }
    QTemporaryDir root;
    if (!root.isValid() || !benchreplay::isolateOnLoopback(root.path()))
        return 1;
    QCoreApplication app(argc, argv);
    registerMetaTypes();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchreplay::startServiceLog(root.path());
    if (!CHIntent::setUpDatabase(root.filePath(QStringLiteral("kytesxi.pdb")))) {
        std::fprintf(stderr, "the database could not be set up\n");
        return 1;
    }
    std::vector<std::unique_ptr<CFakeManagementProcessor>> processors;
    quint16 port = 0;
    for (int i = 0; i < kProcessors; ++i) {
        std::unique_ptr<CFakeManagementProcessor> fake(new CFakeManagementProcessor());
        if (!fake->start(QHostAddress(QStringLiteral("127.0.0.%1").arg(i + 2)), port)) {
            std::fprintf(stderr, "fake processor %d did not start\n", i);
            return 1;
        }
        port = fake->port();
        const QString provider =
            fake->addProvider(QStringLiteral("DYVSERVERSETTINGS"), {QStringLiteral("dyvserversettings")});
        fake->setDocument(provider + QStringLiteral("/dyvserversettings/firmwaredriverbaselinesettings"), kVykSettings);
        processors.push_back(std::move(fake));
    }
    std::vector<std::unique_ptr<QTcpServer>> silent;
    for (int i = 0; i < kSilentAddresses; ++i) {
        for (bool stored : {true, false}) {
            std::unique_ptr<QTcpServer> listener(new QTcpServer());
            if (!listener->listen(QHostAddress(silentAddress(i, stored)), port)) {
                std::fprintf(stderr, "silent listener %d did not start\n", i);
                return 1;
            }
            silent.push_back(std::move(listener));
        }
    }
    CFakeAppliance appliance;
    if (!appliance.start(QHostAddress(kApplianceAddress), port)) {
        std::fprintf(stderr, "the appliance fake did not start\n");
        return 1;
    }
    appliance.setCredentials(QStringLiteral("Administrator"), QStringLiteral("bench-password"));
    appliance.setFirmwareBundle(QStringLiteral("SPP-1"), kBundle);
    qputenv("KYTESXI_PEER_PORT", QByteArray::number(port));
    CTessuraInterface::setLoopbackProcessorsAllowed(true);
    QString user;
    QString password;
    (void)CGlobal::encrypt(QStringLiteral("Administrator"), user, QString());
    (void)CGlobal::encrypt(QStringLiteral("bench-password"), password, QString());
    CManagerData manager;
    manager.amm(QStringLiteral("manager_type"), QStringLiteral("TESSURA"));
    manager.amm(QStringLiteral("manager_ip"), kApplianceAddress);
    manager.amm(QStringLiteral("manager_username"), user);
    manager.amm(QStringLiteral("manager_password"), password);
    manager.amm(QStringLiteral("manager_xapi_version"), QStringLiteral("800"));
    manager.amm(QStringLiteral("manager_status"), QStringLiteral("needs_update"));
    if (manager.save(-1, QString()) == 0)
        return 1;

    std::printf("time scale %d, %d lanes, %d warm polls%s\n", timeScale, CVykProbeBatch::kMaxParallelProbes,
                g_warmPolls, g_silenceOnRecord ? ", the stored addresses' silence read from the node table" : "");
    std::printf("%-7s %5s %10s %11s %12s %10s %9s %7s %7s %6s %11s %12s\n", "servers", "owing", "hand-over",
                "recovery ms", "republished", "search ms", "poll ms", "handed", "moves", "ratio", "ms a round",
                "warm recov.");
    double baseline = 0;
    for (int owed : {0, owing}) {
        const Result result = runPolls(size, owed, appliance, processors);
        if (!result.completed) {
            std::fprintf(stderr, "the poll of %d servers did not complete within its bound\n", size);
            return 1;
        }
        const double handOver = result.handOverMs;
        if (owed == 0)
            baseline = handOver;
        const int rounds = (owed + CVykProbeBatch::kMaxParallelProbes - 1) / CVykProbeBatch::kMaxParallelProbes;
        std::printf("%-7d %5d %10.0f %11.0f %12d %10.0f %9.0f %7d %7d %6.2f %11.0f %12.0f\n", size, owed, handOver,
                    result.recoveryMs, result.republished, result.searchMs, result.wallMs, result.handedOver,
                    result.moves, baseline > 0 ? handOver / baseline : 1.0,
                    rounds > 0 && result.searchMs > 0 ? result.searchMs / rounds : 0.0, result.warmRecoveryMs);
        std::fflush(stdout);
    }
    CTessuraInterface::setLoopbackProcessorsAllowed(false);
    curl_global_cleanup();
    return 0;
}
