// The state publisher's last-operation-time walk over 1, 10 and 100 management processors (by
// default), timed from the call to its completion signal as the poll runs it: the walk goes in
// slices of a few processors, each queued behind the work waiting on the publisher's thread, so
// the bench serves its events until the walk answers. Each processor's fake listens on its own
// loopback address (127.0.0.2, 127.0.0.3, ... on one port, each with the service's provider);
// beyond 253 processors the nodes share the fakes in turn. Beside the walk, in the same round, the
// same request sequence (methods, paths, headers, bodies) replayed with bare libcurl twice:
//  - "bare": one new TLS connection per request, as the publisher's REST worker makes them,
//    trusting what the service trusts (the system store and the fakes' CA, parsed once);
//  - "keep-alive": one handle that keeps its connection and TLS session and reuses them while
//    the server allows it ("conns" counts the connections it opened; a server that closes after
//    every answer makes it connect once per request);
//  - "as-walk": that handle opening a new connection exactly where the walk opened one (one per
//    processor: beyond 253 processors two of them share a fake, which the free keep-alive client
//    reaches over one connection), so both pay the same handshakes and the ratio ("aw rat.")
//    shows what each request costs above the bare one. The service keeps each processor's TLS
//    session from one walk to the next, so the as-walk replay keeps them too, per peer and
//    across rounds: from the second walk on both resume where they can. "walk res." and
//    "aw res." say which share of the handshakes the fakes saw resumed, over all rounds.
// Prints the medians of the wall times, requests per processor, the ratios, the range of the
// as-walk ratio over the rounds, the cost per request above the bare round trips, and the CPU
// time of the thread that ran the walk beside that of the one that ran the as-walk replay (the
// fakes answer on threads of their own, so neither counts theirs). Before the first timed round
// one walk runs untimed, and its as-walk replay with it: the service has read its trust files and
// met its processors long before a poll's walk, as the replays read theirs before their clocks
// start.
//
//   bench_rismanagerwalk [rounds per fleet size, default 3] [--processors N[,N...]] [--as-walk-only]
//
// --as-walk-only leaves the "bare" and "keep-alive" replays out (their columns show 0), so that a
// profile of the run holds only the walk and the replay it is compared with.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QStringList>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchreplay.h"
#include "eventwait.h"
#include "fakemanagementprocessor.h"
#include "faketls.h"
#include "global.h"
#include "logger.h"
#include "metatypes.h"
#include "nodedata.h"
#include "rismanager.h"

namespace {

using namespace benchreplay;

const char* const kTool =
    R"({"Mode":"autodeploy","ServiceVersion":"2.8.0.0","OperationRequestor":"","ServiceState":"Running",
        "LastOperationTime":"","StagingDirectory":""})";
const char* const kSettings = R"({"RequestStatus":"Scheduled","MessageID":"","OperationMode":"Online"})";
const char* const kServerSettings =
    R"({"InstallType":"FirmwareOnly","ForceInstall":false,"InstallState":{"State":"Scheduled","MessageID":""}})";

// The fakes listen on 127.0.0.2 ... 127.0.0.254: the addresses the test certificate names.
const int kMaxFakes = CFakeTls::kLoopbackHostsInCertificate - 1;
// A walk that has not answered by then has stopped.
const int kWalkBoundMs = 10 * 60 * 1000;

struct Fleet {
    std::vector<std::unique_ptr<CFakeManagementProcessor>> processors;
    std::vector<QString> toolPaths;
    int nodes = 0;
    quint16 port = 0;
};

bool startFleet(Fleet& fleet, int size, const QByteArray& providerDescription)
{
    fleet.nodes = size;
    for (int i = 0; i < std::min(size, kMaxFakes); ++i) {
        std::unique_ptr<CFakeManagementProcessor> fake(new CFakeManagementProcessor());
        const QHostAddress address(QStringLiteral("127.0.0.%1").arg(i + 2));
        if (!fake->start(address, fleet.port)) {
            std::fprintf(stderr, "fake processor on %s did not start\n", qPrintable(address.toString()));
            return false;
        }
        fleet.port = fake->port();
        const QString osProvider =
            fake->addProvider(QStringLiteral("DYVSERVERSETTINGS"), {QStringLiteral("dyvserversettings")});
        fake->setDocument(osProvider + QStringLiteral("/dyvserversettings/firmwaredriverbaselinesettings"),
                          kServerSettings);
        fake->addServiceProvider(providerDescription);
        const QString tool = fake->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
        fake->setDocument(tool + QStringLiteral("/settings"), kSettings);
        fleet.toolPaths.push_back(tool);
        fleet.processors.push_back(std::move(fake));
    }
    return true;
}

// Every round starts from the same documents, so every round sends the same requests.
void resetFleet(Fleet& fleet)
{
    for (size_t i = 0; i < fleet.processors.size(); ++i) {
        fleet.processors[i]->setDocument(fleet.toolPaths[i], kTool);
        fleet.processors[i]->clearRequests();
    }
}

NodeDataList nodesOf(const Fleet& fleet)
{
    NodeDataList nodes;
    for (int i = 0; i < fleet.nodes; ++i) {
        NodeDataPtr node(new CNodeData());
        node->m_nodeId = QStringLiteral("esx-%1").arg(i);
        node->m_vykIp = fleet.processors[size_t(i) % fleet.processors.size()]->address();
        node->m_vykToken = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
        node->m_installType = QStringLiteral("FirmwareOnly");
        nodes.append(node);
    }
    return nodes;
}

// TLS handshakes the fleet's fakes completed since their last reset, and of those the resumed ones.
std::pair<long, long> handshakesOf(const Fleet& fleet)
{
    long total = 0;
    long resumed = 0;
    for (const auto& fake : fleet.processors) {
        total += fake->server().handshakeCount();
        resumed += fake->server().resumedHandshakeCount();
    }
    return {total, resumed};
}

std::vector<Replayed> recorded(const Fleet& fleet)
{
    std::vector<Replayed> sequence;
    for (const auto& fake : fleet.processors)
        record(fake->requests(), fake->address(), fleet.port, sequence);
    return sequence;
}

// One walk from the call to its completion signal, serving the events its slices queue; the
// wall time in ms, or -1 when it did not answer within the bound. `cpu`, when given, receives
// the CPU time of this thread meanwhile, in ms.
double walkMs(const NodeDataList& nodes, double* cpu = nullptr)
{
    CRisManager publisher;
    if (publisher.initialize() != 0)
        return -1;
    bool answered = false;
    QElapsedTimer walk;
    qint64 tookNs = 0;
    QObject::connect(&publisher, &CRisManager::signalSetLastOperationTimeInRisCompleted, &publisher,
                     [&answered, &walk, &tookNs] {
                         tookNs = walk.nsecsElapsed();
                         answered = true;
                     });
    const double cpuBefore = cpuMs(RUSAGE_THREAD);
    walk.start();
    publisher.slotSetLastOperationTimeInRis(nodes, false);
    if (!CEventWait::until(kWalkBoundMs, [&answered] { return answered; })) {
        std::fprintf(stderr, "the walk over %d processors did not answer within %d ms\n", int(nodes.size()),
                     kWalkBoundMs);
        return -1;
    }
    if (cpu)
        *cpu = cpuMs(RUSAGE_THREAD) - cpuBefore;
    return double(tookNs) / 1e6;
}

// The processor sizes of "--processors 10,100,500"; empty when one is not a positive number.
std::vector<int> sizesOf(const char* text)
{
    std::vector<int> sizes;
    for (const QString& part : QString::fromLatin1(text).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int size = part.toInt(&ok);
        if (!ok || size <= 0)
            return {};
        sizes.push_back(size);
    }
    return sizes;
}

// a / b, or 0 where nothing was measured to divide by.
double ratio(double a, double b)
{
    return b > 0 ? a / b : 0.0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 3;
    std::vector<int> sizes{1, 10, 100};
    bool asWalkOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--as-walk-only") {
            asWalkOnly = true;
            continue;
        }
        if (std::string(argv[i]) == "--processors" && i + 1 < argc) {
            sizes = sizesOf(argv[++i]);
            if (sizes.empty()) {
                std::fprintf(stderr, "usage: bench_rismanagerwalk [rounds] [--processors N[,N...]] [--as-walk-only]\n");
                return 2;
            }
            continue;
        }
        rounds = std::max(1, std::atoi(argv[i]));
    }
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    // The fakes are on loopback and trusted through their own CA; nothing goes through a proxy.
    if (!benchreplay::isolateOnLoopback(root.path()))
        return 1;
    const CFakeTlsFiles& tls = CFakeTls::files();

    QCoreApplication app(argc, argv);
    registerMetaTypes();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The service's log, as it runs: every request writes its lines.
    benchreplay::startServiceLog(root.path());

    QFile description(QCoreApplication::applicationDirPath() + QStringLiteral("/../schemas/KYTProvider.json"));
    if (!description.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "no provider description at %s\n", qPrintable(description.fileName()));
        return 1;
    }
    const QByteArray providerDescription = description.readAll();
    const QByteArray serviceTrust = serviceTrustBundle(root.path(), tls.caCertificate);
    if (serviceTrust.isEmpty()) {
        std::fprintf(stderr, "libcurl's CA bundle could not be combined with the fakes' CA\n");
        return 1;
    }

    std::printf("%-10s %8s %8s %10s %10s %10s %7s %10s %7s %7s %7s %7s %11s %12s %9s %9s %7s %9s %7s\n",
                "processors", "requests", "req/proc", "walk ms", "bare ms", "k-alive ms", "conns", "as-walk ms", "conns",
                "ratio", "ka rat.", "aw rat.", "aw range", "extra ms/req", "walk cpu", "aw cpu", "cpu rat.",
                "walk res.", "aw res.");
    // The as-walk replay's TLS sessions, kept for the whole run as the service keeps its own.
    SessionShares asWalkSessions;
    bool warmedUp = false;
    for (int size : sizes) {
        Fleet fleet;
        if (!startFleet(fleet, size, providerDescription))
            return 1;
        qputenv("KYTESXI_PEER_PORT", QByteArray::number(fleet.port));
        std::vector<double> walks;
        std::vector<double> bares;
        std::vector<double> kept;
        std::vector<double> asWalk;
        std::vector<double> walkCpu;
        std::vector<double> asWalkCpu;
        std::vector<double> roundRatios;
        long walkHandshakes = 0;
        long walkResumed = 0;
        long asWalkHandshakes = 0;
        long asWalkResumed = 0;
        int requests = 0;
        long connections = 0;
        long walkConnections = 0;
        if (!warmedUp) {
            resetFleet(fleet);
            if (walkMs(nodesOf(fleet)) < 0)
                return 1;
            if (replayMs(recorded(fleet), serviceTrust, true, Connections::AsRecorded, nullptr, nullptr,
                         &asWalkSessions)
                < 0)
                return 1;
            warmedUp = true;
        }
        for (int round = 0; round < rounds; ++round) {
            resetFleet(fleet);
            double cpu = 0;
            const double walk = walkMs(nodesOf(fleet), &cpu);
            if (walk < 0)
                return 1;
            walks.push_back(walk);
            walkCpu.push_back(cpu);
            const std::pair<long, long> walkShakes = handshakesOf(fleet);
            walkHandshakes += walkShakes.first;
            walkResumed += walkShakes.second;

            const std::vector<Replayed> sequence = recorded(fleet);
            requests = int(sequence.size());
            for (size_t i = 0; i < fleet.processors.size(); ++i) {
                const QByteArray stamp = fleet.processors[i]->document(fleet.toolPaths[i]);
                if (!stamp.contains("Z\"")) {
                    std::fprintf(stderr, "processor %zu was not stamped\n", i);
                    return 1;
                }
            }
            const double bare = asWalkOnly ? 0 : replayMs(sequence, serviceTrust, true, Connections::FreshEach);
            const double keepAlive =
                asWalkOnly ? 0 : replayMs(sequence, serviceTrust, true, Connections::Reuse, &connections);
            double replayCpu = 0;
            const std::pair<long, long> beforeAsWalk = handshakesOf(fleet);
            const double asRecorded = replayMs(sequence, serviceTrust, true, Connections::AsRecorded,
                                               &walkConnections, &replayCpu, &asWalkSessions);
            const std::pair<long, long> afterAsWalk = handshakesOf(fleet);
            asWalkHandshakes += afterAsWalk.first - beforeAsWalk.first;
            asWalkResumed += afterAsWalk.second - beforeAsWalk.second;
            asWalkCpu.push_back(replayCpu);
            if (bare < 0 || keepAlive < 0 || asRecorded < 0)
                return 1;
            bares.push_back(bare);
            kept.push_back(keepAlive);
            asWalk.push_back(asRecorded);
            roundRatios.push_back(walk / asRecorded);
        }
        const double walkMedian = median(walks);
        const double bareMedian = median(bares);
        const double keptMedian = median(kept);
        const double asWalkMedian = median(asWalk);
        const double walkCpuMedian = median(walkCpu);
        const double asWalkCpuMedian = median(asWalkCpu);
        const auto ratioRange = std::minmax_element(roundRatios.begin(), roundRatios.end());
        std::printf("%-10d %8d %8.1f %10.1f %10.1f %10.1f %7ld %10.1f %7ld %7.2f %7.2f %7.2f %5.2f-%-5.2f %12.2f %9.1f "
                    "%9.1f %7.2f %8.0f%% %6.0f%%\n",
                    size, requests, double(requests) / size, walkMedian, bareMedian, keptMedian, connections,
                    asWalkMedian, walkConnections, ratio(walkMedian, bareMedian), ratio(walkMedian, keptMedian),
                    walkMedian / asWalkMedian, *ratioRange.first, *ratioRange.second,
                    asWalkOnly ? 0.0 : (walkMedian - bareMedian) / requests, walkCpuMedian, asWalkCpuMedian,
                    ratio(walkCpuMedian, asWalkCpuMedian), 100 * ratio(walkResumed, walkHandshakes),
                    100 * ratio(asWalkResumed, asWalkHandshakes));
        std::fflush(stdout);
    }
    curl_global_cleanup();
    return 0;
}
