// The state publisher's last-operation-time walk over 1, 10 and 50 management-processor fakes
// (127.0.0.2, 127.0.0.3, ... on one port, each with the service's provider), timed as the poll
// runs it, beside the same request sequence (methods, paths, headers, bodies, in order) replayed
// with bare libcurl: one easy handle and one TLS connection per request, as the publisher's REST
// worker makes them, trusting what the service trusts (the system store and the fakes' CA, read
// for every handshake). A second replay trusts the fakes' CA alone, to show what loading the
// system store costs. Prints wall times, requests per processor and the cost per request above
// the bare round trips.
//
//   bench_rismanagerwalk [rounds per fleet size, default 3]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "benchreplay.h"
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

struct Fleet {
    std::vector<std::unique_ptr<CFakeManagementProcessor>> processors;
    std::vector<QString> toolPaths;
    quint16 port = 0;
};

bool startFleet(Fleet& fleet, int size, const QByteArray& providerDescription)
{
    for (int i = 0; i < size; ++i) {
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
    for (size_t i = 0; i < fleet.processors.size(); ++i) {
        NodeDataPtr node(new CNodeData());
        node->m_nodeId = QStringLiteral("esx-%1").arg(i);
        node->m_vykIp = fleet.processors[i]->address();
        node->m_vykToken = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
        node->m_installType = QStringLiteral("FirmwareOnly");
        nodes.append(node);
    }
    return nodes;
}

std::vector<Replayed> recorded(const Fleet& fleet)
{
    std::vector<Replayed> sequence;
    for (const auto& fake : fleet.processors)
        record(fake->requests(), fake->address(), fleet.port, sequence);
    return sequence;
}

// The same requests with bare libcurl; false when one failed or met a server error.
bool replay(const std::vector<Replayed>& sequence, const QByteArray& caFile)
{
    return replayMs(sequence, caFile, true) >= 0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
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
    const QByteArray fakesCa = QFile::encodeName(tls.caCertificate);
    const QByteArray serviceTrust = serviceTrustBundle(root.path(), tls.caCertificate);
    if (serviceTrust.isEmpty()) {
        std::fprintf(stderr, "libcurl's CA bundle could not be combined with the fakes' CA\n");
        return 1;
    }

    std::printf("%-10s %8s %8s %10s %10s %10s %7s %12s\n", "processors", "requests", "req/proc", "walk ms", "bare ms",
                "bare-CA ms", "ratio", "extra ms/req");
    for (int size : {1, 10, 50}) {
        Fleet fleet;
        if (!startFleet(fleet, size, providerDescription))
            return 1;
        qputenv("KYTESXI_PEER_PORT", QByteArray::number(fleet.port));
        std::vector<double> walks;
        std::vector<double> bares;
        std::vector<double> minimal;
        int requests = 0;
        for (int round = 0; round < rounds; ++round) {
            CRisManager publisher;
            if (publisher.initialize() != 0)
                return 1;
            resetFleet(fleet);
            const NodeDataList nodes = nodesOf(fleet);
            QElapsedTimer walk;
            walk.start();
            publisher.slotSetLastOperationTimeInRis(nodes, false);
            walks.push_back(double(walk.nsecsElapsed()) / 1e6);

            const std::vector<Replayed> sequence = recorded(fleet);
            requests = int(sequence.size());
            for (size_t i = 0; i < fleet.processors.size(); ++i) {
                const QByteArray stamp = fleet.processors[i]->document(fleet.toolPaths[i]);
                if (!stamp.contains("Z\"")) {
                    std::fprintf(stderr, "processor %zu was not stamped\n", i);
                    return 1;
                }
            }
            QElapsedTimer bare;
            bare.start();
            if (!replay(sequence, serviceTrust))
                return 1;
            bares.push_back(double(bare.nsecsElapsed()) / 1e6);
            bare.restart();
            if (!replay(sequence, fakesCa))
                return 1;
            minimal.push_back(double(bare.nsecsElapsed()) / 1e6);
        }
        const double walkMs = median(walks);
        const double bareMs = median(bares);
        std::printf("%-10d %8d %8.1f %10.1f %10.1f %10.1f %7.2f %12.2f\n", size, requests, double(requests) / size,
                    walkMs, bareMs, median(minimal), walkMs / bareMs, (walkMs - bareMs) / requests);
        std::fflush(stdout);
    }
    curl_global_cleanup();
    return 0;
}
