// The engine report reader turns the update engine's XML reports into one result per node. Any
// combination of reports must give exactly one result for every node, and a result that is a
// success only when a report that could be read says so.
//
// Input: the combined report, "\n=====\n", the install details of the first node,
// "\n=====\n", the execution details. An empty part is a missing file.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dyvjyrfileprocessor.h"
#include "fuzzsetup.h"
#include "jobexecutorentry.h"
#include "nodedata.h"

namespace {

const QString kBaseline = QStringLiteral("BL-100");

QString staging() { return fuzzWorkFolder() + QStringLiteral("/staging"); }
QString newLogs() { return fuzzWorkFolder() + QStringLiteral("/logs/jyr"); }
QString oldLogs() { return fuzzWorkFolder() + QStringLiteral("/logs/dyv"); }
QString engine() { return staging() + QLatin1Char('/') + kBaseline; }

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

void place(const QString& path, const QByteArray& content)
{
    if (content.isEmpty())
        QFile::remove(path);
    else
        fuzzWriteFile(path, content);
}

} // namespace

void fuzzTargetSetUp()
{
    for (const QString& folder : {engine(), newLogs() + QStringLiteral("/10.0.0.1"), newLogs() + QStringLiteral("/10.0.0.2"), oldLogs()}) {
        if (!QDir().mkpath(folder))
            fail("cannot make the report folders");
    }
    // The launcher marks the engine generation whose reports are read.
    fuzzWriteFile(engine() + QStringLiteral("/jyrlaunch"), QByteArray("#!/bin/sh\n"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = fuzzParts(data, size, 3);
    place(engine() + QStringLiteral("/JYR_Combined_Report.xml"), parts.at(0));
    place(newLogs() + QStringLiteral("/10.0.0.1/JYR_InstallDetails.xml"), parts.at(1));
    place(newLogs() + QStringLiteral("/JYR_Execution_Details.xml"), parts.at(2));

    std::vector<std::unique_ptr<CNodeData>> nodes;
    JobExecutorEntryPtr entry = JobExecutorEntryPtr::create();
    entry->m_qomId = kBaseline;
    entry->m_stagingRoot = staging();
    entry->m_installType = QStringLiteral("FirmwareAndDrivers");
    entry->m_forceInstall = true;
    for (const char* address : {"10.0.0.1", "10.0.0.2"}) {
        nodes.push_back(std::make_unique<CNodeData>());
        nodes.back()->m_nodeId = QStringLiteral("h-") + QLatin1String(address);
        nodes.back()->m_nodeIp = QLatin1String(address);
        entry->m_nodes.append(nodes.back().get());
    }

    // One processor for the whole run, as the job executor keeps one for all its batches: a
    // batch must not depend on what the one before it left behind.
    static CDYVJYRFileProcessor* processorOfRun = [] {
        auto* made = new CDYVJYRFileProcessor();
        made->setLogRoots(newLogs(), oldLogs());
        return made;
    }();
    CDYVJYRFileProcessor& processor = *processorOfRun;
    QSignalSpy finished(&processor, &CDYVJYRFileProcessor::signalFinishedExec);
    processor.slotExecute(entry, QDateTime::fromSecsSinceEpoch(0));
    if (finished.count() != 1)
        fail("a batch did not end with exactly one hand-over");
    const NodeDataList results = finished.first().first().value<NodeDataList>();
    if (results.size() != 2)
        fail("a batch did not give one result per node");
    // The second node has no install details of its own: nothing may call it a success.
    const NodeDataPtr second = results.at(1);
    if (second.isNull())
        fail("a node got no result");
    if (second->m_state == CNodeData::NODE_INSTALL_SUCCESS
        || second->m_state == CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED
        || second->m_state == CNodeData::NODE_INSTALL_UP_TO_DATE)
        fail("a node without install details became a success");
    processor.slotFileProcessorCleanUp();
    return 0;
}
