// Reads the engine's reports of one deployment run over 1,000 hosts (the combined report and
// one install-details file per host) with the report processor, and sets beside it a bare
// QXmlStreamReader pass over the same files in the same run. Prints both medians and their
// ratio; the processor builds object trees and per-node results, the bare pass only tokenises.
#include <QCoreApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "dyvjyrfileprocessor.h"
#include "enginereportwriter.h"
#include "jobexecutorentry.h"
#include "metatypes.h"

namespace {

constexpr int kHosts = 1000;
constexpr int kComponentsPerHost = 6;
// An odd count makes the median one of the measured times: of seven sorted values it is the one at
// index 3.
constexpr int kRounds = 7;

// Sorts its own copy, so the caller keeps the order of the rounds. The list must not be empty; for
// an even count this gives the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Counts start elements and non-blank text runs. A file that does not open is skipped, and one
// with broken XML ends at its error, since atEnd() turns true there; both only lower the count.
qint64 bareXmlPass(const QStringList& files)
{
    qint64 tokens = 0;
    for (const QString& path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QXmlStreamReader reader(&file);
        while (!reader.atEnd()) {
            reader.readNext();
            if (reader.isCharacters() && !reader.isWhitespace())
                tokens += reader.text().size() > 0 ? 1 : 0;
            else if (reader.isStartElement())
                ++tokens;
        }
    }
    return tokens;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    registerMetaTypes();
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString logs = dir.path() + QStringLiteral("/logs/jyr");
    CEngineReportWriter writer(dir.path() + QStringLiteral("/staging"), QStringLiteral("BL-1"), logs);

    QList<CEngineReportWriter::Host> hosts;
    // Owns the nodes, while the entry below holds plain pointers to them, so this list must
    // outlive the entry's use. Growing it moves the owners, not the nodes, and the pointers stay
    // valid.
    std::vector<std::unique_ptr<CNodeData>> nodes;
    JobExecutorEntryPtr entry = JobExecutorEntryPtr::create();
    entry->m_qomId = QStringLiteral("BL-1");
    entry->m_stagingRoot = dir.path() + QStringLiteral("/staging");
    for (int i = 0; i < kHosts; ++i) {
        CEngineReportWriter::Host host;
        // Spreads the index over the last three octets so that no two hosts share an address: host
        // 999 gets 10.0.3.231.
        host.address = QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg((i / 256) % 256).arg(i % 256);
        // Hosts 0, 10, ... 990 report "1", a hundred in all; the exit check at the end still wants
        // them counted as successes.
        host.returnCode = i % 10 == 0 ? QStringLiteral("1") : QStringLiteral("0");
        for (int c = 0; c < kComponentsPerHost; ++c) {
            CEngineReportWriter::Component component;
            component.fileName = QStringLiteral("component-%1.zip").arg(c);
            component.name = QStringLiteral("Component %1").arg(c);
            component.version = QStringLiteral("1.%1").arg(c);
            component.type = c % 2 ? QStringLiteral("Driver") : QStringLiteral("Firmware");
            component.previousVersion = QStringLiteral("1.0");
            // Component 0 stays at 1.0, while components 1 to 5 rise from 1.0 to 1.1 ... 1.5.
            component.installedVersion = component.version;
            host.components.append(component);
        }
        hosts.append(host);
        nodes.push_back(std::make_unique<CNodeData>());
        nodes.back()->m_nodeId = QStringLiteral("host-%1").arg(i);
        nodes.back()->m_nodeIp = host.address;
        entry->m_nodes.append(nodes.back().get());
    }
    if (!writer.writeRun(hosts)) {
        std::fprintf(stderr, "could not write the reports\n");
        return 1;
    }
    QStringList files;
    QDirIterator it(dir.path(), QStringList{QStringLiteral("*.xml")}, QDir::Files, QDirIterator::Subdirectories);
    qint64 bytes = 0;
    while (it.hasNext()) {
        files.append(it.next());
        bytes += it.fileInfo().size();
    }

    CDYVJYRFileProcessor processor;
    processor.setLogRoots(logs, dir.path() + QStringLiteral("/logs/dyv"));
    // The reports have just been written, so a start time of now would be later than theirs; a
    // minute back puts it before them, as long as writing took less.
    const QDateTime started = QDateTime::currentDateTime().addSecs(-60);

    std::vector<double> processorMs;
    std::vector<double> bareMs;
    qint64 tokens = 0;
    int successes = 0;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        tokens = bareXmlPass(files);
        bareMs.push_back(timer.nsecsElapsed() / 1e6);

        NodeDataList results;
        // The lambda runs directly inside the emit and fills this round's local list, so the
        // connection has to go before that list does.
        const QMetaObject::Connection collect = QObject::connect(
            &processor, &CDYVJYRFileProcessor::signalFinishedExec, [&results](NodeDataList list) { results = list; });
        timer.restart();
        processor.slotExecute(entry, started);
        processorMs.push_back(timer.nsecsElapsed() / 1e6);
        QObject::disconnect(collect);
        // Starts again each round, so the printed count and the exit code speak for the last round
        // alone.
        successes = 0;
        for (const NodeDataPtr& node : results)
            successes += node->m_messageId == RC_SUCCESS ? 1 : 0;
        // Runs after the clock was read, so the clean-up is not part of the measured time.
        processor.slotFileProcessorCleanUp();
    }

    const double processorMedian = median(processorMs);
    const double bareMedian = median(bareMs);
    std::printf("report files: %d (%.1f MB), hosts: %d, components per host: %d, rounds: %d\n", int(files.size()),
                bytes / 1e6, kHosts, kComponentsPerHost, kRounds);
    std::printf("bare QXmlStreamReader pass: %8.1f ms (median, %lld tokens)\n", bareMedian, static_cast<long long>(tokens));
    std::printf("report processor:           %8.1f ms (median, %d of %d nodes succeeded)\n", processorMedian, successes,
                kHosts);
    // Divides the two medians, rather than taking a median of per-round ratios.
    std::printf("ratio processor / bare:     %8.2f\n", processorMedian / bareMedian);
    return successes == kHosts ? 0 : 1;
}
