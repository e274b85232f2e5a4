// Passes of the node manager that store many nodes at once, timed end to end on a real database
// file: a poll's intake that creates N nodes, the next poll's intake that refreshes all of them,
// and the same refresh while the store refuses the pass's write (the nodes then wait, unsaved,
// for the save-retry, which the run makes once by hand).
//
//   bench_nodesavepass [N]        (default 9999)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "metatypes.h"
#include "nodedata.h"
#include "nodemanager.h"
#include "tessurarequest.h"

namespace {

TessuraRequestList requestsFor(int count, int round)
{
    TessuraRequestList requests;
    requests.reserve(count);
    for (int i = 0; i < count; ++i) {
        TessuraRequestPtr request(new CTessuraRequest());
        request->m_hostId = QStringLiteral("host-%1").arg(i, 5, 10, QLatin1Char('0'));
        request->m_hostIp = QStringLiteral("10.%1.%2.1").arg(i / 250).arg(i % 250);
        request->m_vykIp = QStringLiteral("10.%1.%2.2").arg(i / 250).arg(i % 250);
        request->m_vcenterIp = QStringLiteral("127.0.0.1");
        request->m_serverProfileUuid = QStringLiteral("profile-%1").arg(i);
        request->m_qomId = QStringLiteral("SPP-%1").arg(round);
        request->m_qomUri = QStringLiteral("https://127.0.0.60/bundles/SPP-%1/bp.xml").arg(round);
        request->m_installType = QStringLiteral("FirmwareOnly");
        request->m_applianceIp = QStringLiteral("127.0.0.60");
        request->m_updateStatus = 1;
        requests.append(request);
    }
    return requests;
}

double threadCpuMs()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3
           + usage.ru_stime.tv_usec / 1e3;
}

// Wall time of one intake; its CPU time (this thread) in cpuMs, which other load on the machine
// disturbs less.
double intakeMs(CNodeManager& manager, const TessuraRequestList& requests, double& cpuMs)
{
    const double cpuBefore = threadCpuMs();
    QElapsedTimer clock;
    clock.start();
    manager.slotNodeManagerUpdateNodeData(requests);
    const double wallMs = clock.nsecsElapsed() / 1e6;
    cpuMs = threadCpuMs() - cpuBefore;
    return wallMs;
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9999;
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    qputenv("KYTESXI_ROOT", QFile::encodeName(root.path()));
    QCoreApplication app(argc, argv);
    registerMetaTypes();
    // The service's log, as the service writes it: every save adds its lines.
    CGlobal::g_engineTmpDir = QDir(root.path());
    CGlobal::g_gLogFilepath = root.filePath(QStringLiteral("kytesxi_service.log"));
    CGlobal::gp_logger = new CLogger(QStringLiteral("Global"), 1, true, true, CLogger::LOG_FORMAT_LINE);
    CGlobal::gp_logger->initialize();
    CGlobal::gp_logger->registerLogFile(CGlobal::g_gLogFilepath, QStringLiteral("KYT ESXi Log"));
    const QString path = root.filePath(QStringLiteral("kytesxi.pdb"));
    if (!CHIntent::setUpDatabase(path)) {
        std::fprintf(stderr, "the database could not be set up\n");
        return 1;
    }
    CNodeManager manager;
    double createCpuMs = 0;
    double refreshCpuMs = 0;
    double refusedCpuMs = 0;
    const double createMs = intakeMs(manager, requestsFor(count, 1), createCpuMs);
    const double refreshMs = intakeMs(manager, requestsFor(count, 2), refreshCpuMs);
    const int unsavedAfterRefresh = manager.unsavedNodeIds().size();

    // Every write of the store refused for a while: the refresh leaves its nodes unsaved.
    CDBConnection::setWriteFailures(1, 1000000);
    const double refusedMs = intakeMs(manager, requestsFor(count, 3), refusedCpuMs);
    const int unsaved = manager.unsavedNodeIds().size();
    const int counted = CDBConnection::countedWrites();
    CDBConnection::setWriteFailures(0, 0);
    QElapsedTimer clock;
    clock.start();
    const int left = manager.retryUnsavedSaves();
    const double retryMs = clock.nsecsElapsed() / 1e6;

    std::printf("N=%d: intake creating %9.1f ms (cpu %7.1f ms, %.3f ms/node); intake refreshing %9.1f ms (cpu %7.1f ms, "
                "%.3f ms/node), %d unsaved\n",
                count, createMs, createCpuMs, createMs / count, refreshMs, refreshCpuMs, refreshMs / count,
                unsavedAfterRefresh);
    std::printf("      refused refresh %9.1f ms (cpu %7.1f ms): %d nodes unsaved, %d committing writes counted; retry "
                "%9.1f ms, %d left\n",
                refusedMs, refusedCpuMs, unsaved, counted, retryMs, left);
    CDBConnectionPool::getInstance()->reset();
    return 0;
}
