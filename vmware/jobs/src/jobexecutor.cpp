// The executor's set-up, the grouping of a dispatch into entries, the move from one entry to the
// next, and giving a dispatch up.
#include "jobexecutor.h"

#include <QThread>

#include "dyvjyradapter_esxi.h"
#include "dyvjyrfileprocessor.h"
#include "jobexecutorprivate.h"
#include "log.h"
#include "nodemanager.h"
#include "rismanager.h"

CJobExecutor::CJobExecutor()
    : CThreadedComponent(QStringLiteral("JobExecutor"))
{
}

// Never reached while the service runs: the executor lasts as long as the process. A shorter-
// lived executor (its owner frees it only once its thread has ended) takes its driver and report
// processor with it, each freed where no call of theirs can be under way.
CJobExecutor::~CJobExecutor() = default;

void CJobExecutor::CDriverRelease::operator()(CDYVJYRAdapter_Esxi* driver) const
{
    // The driver's slots run on its own thread (the main one): freed there, a queued call still
    // on its way goes with it instead of reaching freed memory.
    if (driver->thread() == QThread::currentThread())
        delete driver;
    else
        driver->deleteLater();
}

void CJobExecutor::CReportProcessorRelease::operator()(CDYVJYRFileProcessor* processor) const
{
    // Its thread ends first; one that does not end in time keeps its processor.
    if (!processor->ownThread() || processor->stopOwnThread(kReportProcessorStopBoundMs)) {
        delete processor;
        return;
    }
    KYT_LOG_ERROR(QStringLiteral("The JYR report processor's thread did not end within %1 ms; the processor is left "
                                 "to it")
                      .arg(kReportProcessorStopBoundMs));
}

void CJobExecutor::setNodeManager(CNodeManager* nodeManager)
{
    mp_nodeManager = nodeManager;
}

void CJobExecutor::setCredentialSource(CredentialSource source)
{
    m_credentialSource = std::move(source);
}

int CJobExecutor::initialize(CRisManager* risManager)
{
    if (!mp_engineDriver) {
        mp_engineDriver.reset(new CDYVJYRAdapter_Esxi());
        const int driver = mp_engineDriver->initialize();
        if (driver != 0) {
            KYT_LOG_ERROR(QStringLiteral("JYR adapter initialization failed with %1").arg(driver));
            return driver;
        }
    }
    if (!mp_reportProcessor)
        mp_reportProcessor.reset(new CDYVJYRFileProcessor());
    mp_risManager = risManager;
    if (!mp_risManager) {
        // Nothing to publish through: a dispatch is failed at once instead of waiting for ever.
        KYT_LOG_ERROR(QStringLiteral("Job Executor has no RIS Manager; dispatches will be failed at once"));
        mp_reportProcessor.reset();
        mp_engineDriver.reset();
        moveToOwnThread();
        return startOwnThread() ? 0 : 1;
    }
    if (setupJobExecutor() != 0)
        return 1;
    moveToOwnThread();
    return startOwnThread() ? 0 : 1;
}

int CJobExecutor::setupJobExecutor()
{
    mp_reportProcessor->moveToOwnThread();
    if (!mp_reportProcessor->startOwnThread()) {
        KYT_LOG_ERROR(QStringLiteral("The JYR report processor's thread did not start"));
        return 1;
    }
    CDYVJYRAdapter_Esxi* const driver = mp_engineDriver.get();
    CDYVJYRFileProcessor* const reports = mp_reportProcessor.get();
    CRisManager* const publisher = mp_risManager;
    bool made = true;
    auto check = [&made](const QMetaObject::Connection& connection) { made = bool(connection) && made; };

    // The driver lives on the main thread and answers from there; the entry pointer stays valid
    // until its answer has arrived here.
    check(connect(this, &CJobExecutor::signalDyvjyrAdapterDownload, driver, &CDYVJYRAdapter_Esxi::slotExecute,
                  Qt::QueuedConnection));
    check(connect(driver, &CDYVJYRAdapter_Esxi::signalFinishedDownloadBaseline, this, &CJobExecutor::slotCallRisMgrStaged,
                  Qt::QueuedConnection));
    check(connect(driver, &CDYVJYRAdapter_Esxi::signalDownloadFailed, this, &CJobExecutor::slotDyvjyrAdapterDownloadFailed,
                  Qt::QueuedConnection));
    check(connect(this, &CJobExecutor::signalDyvjyrAdapterDeploy, driver, &CDYVJYRAdapter_Esxi::slotDeploy,
                  Qt::QueuedConnection));
    check(connect(driver, &CDYVJYRAdapter_Esxi::finishedExec, this,
                  &CJobExecutor::slotDyvjyrAdapterGenerateReportsCompleted, Qt::QueuedConnection));
    check(connect(this, &CJobExecutor::signalDyvjyrAdapterFinishProcessing, driver,
                  &CDYVJYRAdapter_Esxi::slotfinishedProcessing, Qt::QueuedConnection));

    // The report processor reads the engine's files on its own thread; the entry travels as a
    // shared pointer and the results come back as records that are this thread's to keep.
    check(connect(this, &CJobExecutor::signalProcessDYVJYRReportFiles, reports, &CDYVJYRFileProcessor::slotExecute,
                  Qt::QueuedConnection));
    check(connect(reports, &CDYVJYRFileProcessor::signalFinishedExec, this,
                  &CJobExecutor::slotProcessDYVJYRReportFilesCompleted, Qt::QueuedConnection));
    check(connect(this, &CJobExecutor::signalDYVJYRFileProcessorCleanup, reports,
                  &CDYVJYRFileProcessor::slotFileProcessorCleanUp, Qt::QueuedConnection));

    // The publisher walks the processors on its thread, one publication at a time, and hands
    // the same node copies back with its answer.
    const auto stageSlot = QOverload<NodeDataList, bool>::of(&CRisManager::slotUpdateRISForStageExecute);
    check(connect(this, &CJobExecutor::signalInitiateStaging, publisher, stageSlot, Qt::QueuedConnection));
    check(connect(publisher, &CRisManager::stageProcessingCompleted, this, &CJobExecutor::slotStageRISUpdateCompleted,
                  Qt::QueuedConnection));
    check(connect(this, &CJobExecutor::signalInitiateStaged, publisher, stageSlot, Qt::QueuedConnection));
    check(connect(publisher, &CRisManager::signalStagedProcessingCompleted, this,
                  &CJobExecutor::slotDyvjyrAdapterDownloadCompleted, Qt::QueuedConnection));
    check(connect(this, &CJobExecutor::signalStageCompletedToRIS, publisher, stageSlot, Qt::QueuedConnection));
    check(connect(publisher, &CRisManager::signalStageFailedProcessingCompleted, this,
                  &CJobExecutor::slotStageRISUpdateFailed, Qt::QueuedConnection));
    check(connect(this, &CJobExecutor::signalDeployStartToRIS, publisher,
                  QOverload<NodeDataList>::of(&CRisManager::slotUpdateRISForDeployExecute), Qt::QueuedConnection));
    check(connect(publisher, &CRisManager::signalDeployingProcessingCompleted, this, &CJobExecutor::slotStartDeploy,
                  Qt::QueuedConnection));
    check(connect(this, &CJobExecutor::signalDeployCompletedToRIS, publisher,
                  QOverload<NodeDataList, bool>::of(&CRisManager::slotUpdateRISForDeployExecute), Qt::QueuedConnection));
    check(connect(publisher, &CRisManager::signalDeployProcessingCompleted, this,
                  &CJobExecutor::slotupdateRISForDeployCompleted, Qt::QueuedConnection));
    if (!made)
        KYT_LOG_ERROR(QStringLiteral("Job Executor: a connection could not be made"));
    return made ? 0 : 1;
}

int CJobExecutor::generatekey(const QString& qomId, bool forceFlag, const QString& installType, QString& key)
{
    key = QStringLiteral("%1%2%3").arg(qomId).arg(forceFlag ? 1 : 0).arg(installType);
    return 0;
}

CJobExecutor::EntryPtr CJobExecutor::findMatchingJobExecutionEntry(const QString& qomId, bool forceFlag,
                                                                  const QString& installType) const
{
    QString key;
    (void)generatekey(qomId, forceFlag, installType, key);
    KYT_LOG_INFO(QStringLiteral("JE Key = %1").arg(key));
    const EntryPtr entry = m_entryHash.value(key);
    if (entry)
        KYT_LOG_INFO(QStringLiteral("JobExecutorEntryHash contains the key"));
    return entry;
}

CVcenterNodeData* CJobExecutor::vcenterRecord(CEntry& entry, const QString& vcenterIp, int* lookup)
{
    CVcenterNodeData* record = entry.mp_vcenterTargets->value(vcenterIp);
    if (record) {
        if (lookup)
            *lookup = record->vcenterUserName.isEmpty() ? 1 : 0;
        return record;
    }
    KYT_LOG_INFO(QStringLiteral("Job Execution getting the vCenter credentials"));
    record = new CVcenterNodeData();
    const int found =
        m_credentialSource ? m_credentialSource(vcenterIp, record->vcenterUserName, record->vcenterPassword) : 1;
    if (lookup)
        *lookup = found;
    if (found != 0) {
        // The engine is still given the host; its own run reports the refused login.
        KYT_LOG_WARN(QStringLiteral("No credentials are configured for vCenter %1").arg(vcenterIp));
        record->vcenterUserName.clear();
        record->vcenterPassword.clear();
    }
    entry.mp_vcenterTargets->insert(vcenterIp, record);
    return record;
}

int CJobExecutor::populateNewJobExecutorEntry(CEntry& entry, const CJobEntry& job, const CBaseLineData& baseline,
                                               const NodeDataPtr& node)
{
    entry.m_nodeIds.append(node->m_nodeId);
    entry.m_jobIds.append(job.m_jobId);
    entry.m_qomId = job.m_qomId;
    entry.m_qomUri = baseline.m_location;
    entry.m_stagingRoot = baseline.m_saveLocation;
    entry.m_forceInstall = node->m_forceFlag;
    entry.m_installType = node->m_installType;
    // The copy carries what the entry runs, and the state its node was handed to the run in:
    // every result of the run is judged by them.
    node->m_qomId = entry.m_qomId;
    node->m_handedOutState = int(node->m_state);
    int lookup = 1;
    CVcenterNodeData* vcenter = vcenterRecord(entry, node->m_vcenterIp, &lookup);
    vcenter->hostList.append(node->m_nodeIp);
    entry.m_hostIds.append(node->m_nodeId);
    entry.setNodes(entry.m_ownedNodes + NodeDataList{node});
    KYT_LOG_INFO(QStringLiteral("Appending host %1 to VcenterHash from VCenter IP %2").arg(node->m_nodeId, node->m_vcenterIp));
    return lookup;
}

void CJobExecutor::addJobToEntry(CEntry& entry, const CJobEntry& job, const NodeDataPtr& node)
{
    KYT_LOG_INFO(QStringLiteral("Job Execution entry already present, insert the jobID : %1").arg(job.m_jobId));
    entry.m_jobIds.append(job.m_jobId);
    entry.m_nodeIds.append(job.m_hostId);
    entry.m_hostIds.append(job.m_hostId);
    vcenterRecord(entry, job.m_vcenterIp)->hostList.append(job.m_hostIp);
    // The copy carries what the entry runs, and the state its node was handed to the run in:
    // every result of the run is judged by them.
    node->m_qomId = entry.m_qomId;
    node->m_installType = entry.m_installType;
    node->m_forceFlag = entry.m_forceInstall;
    node->m_handedOutState = int(node->m_state);
    entry.setNodes(entry.m_ownedNodes + NodeDataList{node});
}

void CJobExecutor::failJob(const CJobEntry& job, RetCode code, const QString& why)
{
    KYT_LOG_ERROR(QStringLiteral("Job %1 of host %2 cannot be executed: %3").arg(job.m_jobId, job.m_hostId, why));
    if (!mp_nodeManager)
        return;
    NodeDataPtr node(new CNodeData());
    if (mp_nodeManager->getNodeData(job.m_hostId, node.data()) != 0)
        return;
    NodeDataList nodes{node};
    mp_nodeManager->updateMessageIDData(nodes, code);
    mp_nodeManager->updateNodeDataStates(nodes, CNodeData::NODE_STAGE_FAILED);
}

void CJobExecutor::failDispatchAtOnce(const JobEntryList& jobs, RetCode code, const QString& why)
{
    for (const JobEntryPtr& job : jobs) {
        if (!job)
            continue;
        failJob(*job, code, why);
        m_completedJobIds.append(job->m_jobId);
    }
    KYT_LOG_INFO(QStringLiteral("Job Execution completed, sending signal with %1 number jobs").arg(m_completedJobIds.size()));
    emit signalJobExecutionCompleted(m_completedJobIds, m_baseline);
}

void CJobExecutor::slotJobExecute(JobEntryList jobs, BaseLineDataPtr baseline)
{
    if (m_current || m_awaiting != AWAIT_NONE) {
        KYT_LOG_WARN(QStringLiteral("A new dispatch arrived while another was running; the earlier one is dropped"));
        slotAbandonDispatch();
    }
    m_completedJobIds.clear();
    m_entryHash.clear();
    m_keyOrder.clear();
    m_currentIndex = -1;
    m_current.reset();
    m_baseline = baseline;
    KYT_LOG_INFO(QStringLiteral("Executing %1 number of jobs").arg(jobs.size()));

    if (!mp_risManager || !mp_nodeManager) {
        failDispatchAtOnce(jobs, RC_FAILURE, QStringLiteral("the Job Executor is not connected"));
        return;
    }

    for (const JobEntryPtr& job : qAsConst(jobs)) {
        if (!job)
            continue;
        // Without its baseline record there is nowhere to stage from: the job fails on its own.
        if (!baseline || baseline->m_qomId != job->m_qomId) {
            failJob(*job, RC_INVALID_BASELINE_URI, QStringLiteral("no record of baseline %1").arg(job->m_qomId));
            m_completedJobIds.append(job->m_jobId);
            continue;
        }
        NodeDataPtr node(new CNodeData());
        if (mp_nodeManager->getNodeData(job->m_hostId, node.data()) != 0) {
            // A default node would send an empty host to the engine: the job ends here.
            KYT_LOG_ERROR(QStringLiteral("Node %1 of job %2 is not known to the Node Manager; the job is not executed")
                              .arg(job->m_hostId, job->m_jobId));
            m_completedJobIds.append(job->m_jobId);
            continue;
        }
        const EntryPtr existing = findMatchingJobExecutionEntry(job->m_qomId, job->m_forceInstall, job->m_installType);
        if (existing) {
            addJobToEntry(*existing, *job, node);
            continue;
        }
        QString key;
        (void)generatekey(job->m_qomId, job->m_forceInstall, job->m_installType, key);
        KYT_LOG_INFO(QStringLiteral("Job Execution entry key is : %1").arg(key));
        EntryPtr entry(new CEntry());
        entry->m_downloadOnly = false;
        entry->m_jobKind = 0;
        m_entryHash.insert(key, entry);
        m_keyOrder.append(key);
        KYT_LOG_INFO(QStringLiteral("Inserted key %1 to JobExecutorEntryHash").arg(key));
        (void)populateNewJobExecutorEntry(*entry, *job, *baseline, node);
    }
    KYT_LOG_INFO(QStringLiteral("Signalling to process Job Execution Entries"));
    slotProcessJobExecutionEntries();
}

void CJobExecutor::finishCurrentEntry()
{
    if (!m_current)
        return;
    m_completedJobIds.append(m_current->m_jobIds);
    deleteJobExecutorEntry();
}

void CJobExecutor::deleteJobExecutorEntry()
{
    KYT_LOG_INFO(QStringLiteral("Job Executor entry execution completed, deallocate the job executor entry"));
    if (!m_current)
        return;
    KYT_LOG_INFO(QStringLiteral("Job Execution for nodes %1 completed, deallocate the job executor entry")
                     .arg(m_current->m_nodeIds.join(QLatin1Char(','))));
    m_entryHash.remove(m_keyOrder.value(m_currentIndex));
    releaseEntry(m_current, false);
    m_current.reset();
    m_awaiting = AWAIT_NONE;
}

void CJobExecutor::releaseEntry(const EntryPtr& entry, bool partnerBusy)
{
    if (entry && partnerBusy)
        m_lingering.append(entry);
    if (m_staleDriverAnswers == 0 && m_staleReportAnswers == 0)
        m_lingering.clear();
}

void CJobExecutor::slotProcessJobExecutionEntries()
{
    finishCurrentEntry();
    ++m_currentIndex;
    KYT_LOG_INFO(QStringLiteral("Job Execution entry %1 to be processed").arg(m_currentIndex));
    if (m_currentIndex >= m_keyOrder.size()) {
        KYT_LOG_INFO(QStringLiteral("Number of total jobs completed by this job execution entry is %1")
                         .arg(m_completedJobIds.size()));
        m_entryHash.clear();
        // What staging learnt about the baseline goes back with the answer: the job manager
        // sizes its next batches by it.
        const BaseLineDataPtr baseline = m_baseline;
        m_baseline.reset();
        KYT_LOG_INFO(QStringLiteral("Job Execution completed, sending signal with %1 number jobs")
                         .arg(m_completedJobIds.size()));
        emit signalJobExecutionCompleted(m_completedJobIds, baseline);
        return;
    }
    m_current = m_entryHash.value(m_keyOrder.at(m_currentIndex));
    KYT_LOG_INFO(QStringLiteral("Signal RIS Manager to set state to Staging"));
    slotCallRisMgr();
}

void CJobExecutor::slotAbandonDispatch()
{
    KYT_LOG_WARN(QStringLiteral("Job Executor: the dispatch in hand was given up by the Job Manager"));
    // A partner still working on the entry answers later: that answer is dropped, and the entry
    // it reads stays alive until then.
    const bool driverBusy = m_awaiting == AWAIT_DRIVER_STAGE || m_awaiting == AWAIT_DEPLOY;
    const bool reportsBusy = m_awaiting == AWAIT_REPORTS;
    if (driverBusy)
        ++m_staleDriverAnswers;
    if (reportsBusy)
        ++m_staleReportAnswers;
    const EntryPtr current = m_current;
    m_current.reset();
    m_awaiting = AWAIT_NONE;
    m_entryHash.clear();
    m_keyOrder.clear();
    m_currentIndex = -1;
    m_completedJobIds.clear();
    m_baseline.reset();
    releaseEntry(current, driverBusy || reportsBusy);
}

void CJobExecutor::updateJobExecEntry(CEntry& entry, const NodeDataList& nodes)
{
    for (const NodeDataPtr& node : nodes) {
        if (!node)
            continue;
        KYT_LOG_ERROR(QStringLiteral("CNodeData is found for %1").arg(node->m_nodeId));
        if (!entry.m_nodeIds.contains(node->m_nodeId))
            continue;
        entry.m_nodeIds.removeAll(node->m_nodeId);
        entry.m_jobIds.removeAll(node->m_jobId);
        KYT_LOG_INFO(QStringLiteral("Detetcted change in FwBaselinesettings,Not processing further with node %1")
                         .arg(node->m_nodeId));
    }
}

void CJobExecutor::pruneEntry(CEntry& entry)
{
    NodeDataList kept;
    QStringList keptIds;
    QStringList droppedAddresses;
    for (const NodeDataPtr& node : qAsConst(entry.m_ownedNodes)) {
        if (entry.m_nodeIds.contains(node->m_nodeId)) {
            kept.append(node);
            keptIds.append(node->m_nodeId);
        } else {
            droppedAddresses.append(node->m_nodeIp);
        }
    }
    if (kept.size() == entry.m_ownedNodes.size())
        return;
    entry.setNodes(kept);
    entry.m_hostIds = keptIds;
    for (const QString& address : qAsConst(droppedAddresses)) {
        for (CVcenterNodeData* vcenter : qAsConst(*entry.mp_vcenterTargets))
            vcenter->hostList.removeOne(address);
    }
}

void CJobExecutor::setBaselineStatus(const char* status, const QString& jyrVersion)
{
    // The dispatch's own copy: it goes back to the job manager with the answer.
    if (!m_baseline || !m_current || m_baseline->m_qomId != m_current->m_qomId)
        return;
    m_baseline->m_downloadStatus = QLatin1String(status);
    if (!jyrVersion.isEmpty())
        m_baseline->m_jyrVersion = jyrVersion;
}
