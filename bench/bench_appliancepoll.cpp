// One appliance poll of 100 (by default), 500 or 2,500 servers against the loopback fakes: the
// appliance fake with the profiles and hardware, 50 management-processor fakes that the servers
// share (127.0.0.2 ... 127.0.0.51, one port), node and job managers answering at once. Prints
// wall time, CPU time (the whole process, fakes included, and the interface's own thread) and
// peak memory, broken down into collection, profile filter, hardware filter and chain, beside
// the time of the same requests replayed with bare libcurl as the service makes them: each
// peer's requests in their order on a handle of its own that opens a new connection exactly
// where the service opened one and otherwise keeps it, as many peers at once as the publisher
// probes at once; the poll's wall time as a multiple of it is the ratio. A second run of the largest size
// gives 5% of the servers a dead processor address, half refusing and half silent, and shows
// that the poll still completes within its bound.
//
//   bench_appliancepoll [sizes ...] [--dead-at N]   e.g. bench_appliancepoll 100 500 2500 --dead-at 500
// (the run with dead addresses takes the largest size unless --dead-at names another)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "benchreplay.h"
#include "eventwait.h"
#include "fakeappliance.h"
#include "fakemanagementprocessor.h"
#include "faketls.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "managerdata.h"
#include "metatypes.h"
#include "rismanager.h"
#include "tessurainterface.h"
#include "vykprobebatch.h"

namespace {

using namespace benchreplay;

constexpr int kProcessors = 50;
constexpr int kPollBoundMs = 30 * 60 * 1000;
const char* const kVykSettings =
    R"({"ForceInstall":true,"InstallType":"FirmwareOnly","InstallState":{"State":"Pending"}})";
const QString kApplianceAddress = QStringLiteral("127.0.0.60");
const QString kBundle = QStringLiteral("https://127.0.0.60/bundles/SPP-1/bp.xml");

struct Result {
    double wallMs = 0;
    double processCpuMs = 0;
    double threadCpuMs = 0;
    CTessuraInterface::CPollTimings timings;
    int queued = 0;
    int failed = 0;
    bool completed = false;
    // The poll's appliance requests and the connections they came on; the TLS handshakes that
    // the fakes (appliance and processors) completed, and of those the resumed ones.
    int applianceRequests = 0;
    int applianceConnections = 0;
    int handshakes = 0;
    int resumed = 0;
};

// One poll of `size` servers; `deadEvery` > 0 gives every deadEvery-th server a dead processor
// address (refused and silent in turn).
Result runPoll(int size, int deadEvery, CFakeAppliance& appliance,
               std::vector<std::unique_ptr<CFakeManagementProcessor>>& processors, quint16 port,
               std::vector<std::unique_ptr<QTcpServer>>& silent)
{
    QList<CFakeApplianceServer> servers;
    HostDataList hosts;
    int dead = 0;
    for (int i = 1; i <= size; ++i) {
        CFakeApplianceServer server = CFakeApplianceServer::numbered(i);
        server.consoleSessionKey = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
        if (deadEvery > 0 && i % deadEvery == 0) {
            // Refused: nothing listens there. Silent: a listener that never answers.
            const bool refused = (dead++ % 2) == 0;
            const QString address = QStringLiteral("127.0.%1.%2").arg(refused ? 1 : 2).arg(dead % 250 + 1);
            if (!refused) {
                std::unique_ptr<QTcpServer> listener(new QTcpServer());
                if (listener->listen(QHostAddress(address), port))
                    silent.push_back(std::move(listener));
            }
            server.mpAddresses = QStringList{address};
        } else {
            server.mpAddresses = QStringList{processors[size_t(i % kProcessors)]->address()};
        }
        servers.append(server);
        hostData host;
        host.hostId = QStringLiteral("esx%1.lab.local").arg(i);
        host.hostIp = QStringLiteral("10.20.%1.%2").arg(i / 250).arg(i % 250 + 1);
        host.profileUuid = server.uuid;
        host.vCenterIp = QStringLiteral("127.0.0.1");
        hosts.append(host);
    }
    appliance.setServers(servers);
    appliance.clearRequests();
    for (auto& processor : processors)
        processor->clearRequests();

    Result result;
    CRisManager publisher;
    CTessuraInterface tessura;
    if (publisher.initialize() != 0 || tessura.initialize() != 0)
        return result;
    tessura.setRisManager(&publisher);
    // The node and job managers answer at once, queued as in the service.
    CTessuraInterface* const t = &tessura;
    QObject::connect(t, &CTessuraInterface::signalRecover, t,
                     [t] { QMetaObject::invokeMethod(t, [t] { t->slotRecoverySucceeded(); }, Qt::QueuedConnection); });
    QObject::connect(t, &CTessuraInterface::signalSetLastOperationTime, t, [t] {
        QMetaObject::invokeMethod(t, [t] { t->slotSetLastOperationTimeCompleted(); }, Qt::QueuedConnection);
    });
    QObject::connect(t, &CTessuraInterface::signalTessuraQueueRead, t,
                     [&result](TessuraRequestList requests) { result.queued = requests.size(); });
    QObject::connect(t, &CTessuraInterface::signalPendingFailedTessuraRequests, t,
                     [&result](TessuraRequestList requests) { result.failed = requests.size(); });
    QObject::connect(t, &CTessuraInterface::signalPollingOperationCompleted, t, [&result] { result.completed = true; });

    const double processBefore = cpuMs(RUSAGE_SELF);
    const double threadBefore = cpuMs(RUSAGE_THREAD);
    QElapsedTimer wall;
    wall.start();
    tessura.slotPollPendingTessuraRequests(hosts);
    (void)CEventWait::until(kPollBoundMs, [&result] { return result.completed; });
    result.wallMs = double(wall.nsecsElapsed()) / 1e6;
    result.processCpuMs = cpuMs(RUSAGE_SELF) - processBefore;
    result.threadCpuMs = cpuMs(RUSAGE_THREAD) - threadBefore;
    result.timings = tessura.lastPollTimings();
    result.applianceRequests = appliance.http().requestCount();
    result.applianceConnections = appliance.http().connectionCount();
    result.handshakes = appliance.http().handshakeCount();
    result.resumed = appliance.http().resumedHandshakeCount();
    for (auto& processor : processors) {
        result.handshakes += processor->server().handshakeCount();
        result.resumed += processor->server().resumedHandshakeCount();
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    int deadAt = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--dead-at" && i + 1 < argc) {
            deadAt = std::atoi(argv[++i]);
            continue;
        }
        const int size = std::atoi(argv[i]);
        if (size > 0)
            sizes.push_back(size);
    }
    if (sizes.empty())
        sizes.push_back(100);
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    // The service's log of the run stays for a look when asked for.
    if (qEnvironmentVariableIsSet("BENCH_KEEP_LOG")) {
        root.setAutoRemove(false);
        std::fprintf(stderr, "log kept in %s\n", qPrintable(root.path()));
    }
    if (!benchreplay::isolateOnLoopback(root.path()))
        return 1;
    const CFakeTlsFiles& tls = CFakeTls::files();

    QCoreApplication app(argc, argv);
    registerMetaTypes();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchreplay::startServiceLog(root.path());
    if (!CHIntent::setUpDatabase(root.filePath(QStringLiteral("kytesxi.pdb")))) {
        std::fprintf(stderr, "the database could not be set up\n");
        return 1;
    }

    // The processors of pending servers carry the service's provider already: registration is a
    // step of its own, before a server turns pending.
    QFile description(QCoreApplication::applicationDirPath() + QStringLiteral("/../schemas/KYTProvider.json"));
    if (!description.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "no provider description at %s\n", qPrintable(description.fileName()));
        return 1;
    }
    const QByteArray providerDescription = description.readAll();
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
        fake->addServiceProvider(providerDescription);
        processors.push_back(std::move(fake));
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

    const QByteArray caFile = QFile::encodeName(tls.caCertificate);
    const QByteArray serviceTrust = serviceTrustBundle(root.path(), tls.caCertificate);
    if (serviceTrust.isEmpty()) {
        std::fprintf(stderr, "libcurl's CA bundle could not be combined with the fakes' CA\n");
        return 1;
    }
    // "bare ms": the requests replayed trusting what the service trusts (the system store and the
    // fakes' CA, read at every handshake); "bare-CA": trusting the fakes' CA alone.
    std::printf("%-7s %4s %8s %8s %7s %7s %8s %8s %6s %8s %8s %8s %6s %7s %6s\n", "servers", "dead", "wall ms",
                "cpu ms", "thrd ms", "collect", "profiles", "hardware", "chain", "requests", "bare ms", "bare-CA",
                "ratio", "peak MB", "handed");
    std::vector<std::unique_ptr<QTcpServer>> silent;
    std::vector<std::pair<int, int>> runs;
    for (int size : sizes)
        runs.emplace_back(size, 0);
    runs.emplace_back(deadAt > 0 ? deadAt : *std::max_element(sizes.begin(), sizes.end()), 20);
    for (const auto& run : runs) {
        const Result result = runPoll(run.first, run.second, appliance, processors, port, silent);
        if (!result.completed) {
            std::fprintf(stderr, "the poll of %d servers did not complete within its bound\n", run.first);
            return 1;
        }
        // One sequence per peer; each reference replays them on handles of its own, so that
        // neither finds the other's connections.
        std::vector<std::vector<Replayed>> sequences(processors.size() + 1);
        record(appliance.requests(), kApplianceAddress, port, sequences[0]);
        for (size_t i = 0; i < processors.size(); ++i)
            record(processors[i]->requests(), processors[i]->address(), port, sequences[i + 1]);
        size_t requests = 0;
        for (const auto& sequence : sequences)
            requests += sequence.size();
        const auto replayAll = [&sequences](const QByteArray& trust) {
            const Store store = loadStore(trust);
            if (!store)
                return -1.0;
            std::vector<KeptHandle> handles(sequences.size());
            std::vector<ReplayJob> jobs;
            for (size_t i = 0; i < sequences.size(); ++i) {
                if (!sequences[i].empty())
                    jobs.push_back({&sequences[i], &handles[i]});
            }
            return replayParallelMs(jobs, store.get(), CVykProbeBatch::kMaxParallelProbes, Connections::AsRecorded);
        };
        const double bareMs = replayAll(serviceTrust);
        const double bareCaMs = replayAll(caFile);
        if (bareMs < 0 || bareCaMs < 0)
            return 1;
        std::printf("%-7d %4d %8.0f %8.0f %7.0f %7lld %8lld %8lld %6lld %8zu %8.0f %8.0f %6.2f %7ld %6d\n", run.first,
                    run.second > 0 ? run.first / run.second : 0, result.wallMs, result.processCpuMs,
                    result.threadCpuMs, result.timings.collectionMs, result.timings.profileFilterMs,
                    result.timings.hardwareFilterMs, result.timings.chainMs, requests, bareMs, bareCaMs,
                    result.wallMs / bareMs, peakRssMb(), result.queued + result.failed);
        std::printf("        appliance: %d requests on %d connections; TLS handshakes on the fakes: %d, %d resumed "
                    "(%.0f%%)\n",
                    result.applianceRequests, result.applianceConnections, result.handshakes, result.resumed,
                    result.handshakes > 0 ? 100.0 * result.resumed / result.handshakes : 0.0);
        std::fflush(stdout);
    }
    CTessuraInterface::setLoopbackProcessorsAllowed(false);
    curl_global_cleanup();
    return 0;
}
