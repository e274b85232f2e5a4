// The chain of one execution entry: Staging, the engine's staging, Staged, Installing, the
// deployment, the reports and the published results. Each step ends by asking a partner, and
// the partner's answer starts the next step.
#include "jobexecutor.h"

#include "enginerunrecord.h"
#include "global.h"
#include "jobexecutorprivate.h"
#include "log.h"
#include "nodemanager.h"

namespace {
const char* awaitingText(int awaiting)
{
    static const char* const texts[] = {"nothing",         "the Staging publication",  "the engine's staging",
                                        "the Staged publication", "the Installing publication", "the deployment",
                                        "the reports",     "the results publication",  "the StageFailed publication"};
    return awaiting >= 0 && awaiting < int(sizeof(texts) / sizeof(texts[0])) ? texts[awaiting] : "?";
}
} // namespace

bool CJobExecutor::isAwaited(Awaiting what, const char* slot, const NodeDataList* nodes) const
{
    if (!m_current || m_awaiting != what) {
        KYT_LOG_WARN(QStringLiteral("%1: an answer that no entry waits for (waiting for %2); ignored")
                         .arg(QLatin1String(slot), QLatin1String(awaitingText(m_awaiting))));
        return false;
    }
    // The publisher hands back the copies it was sent: a list of other nodes is no answer to
    // this entry.
    if (nodes) {
        for (const NodeDataPtr& node : *nodes) {
            if (node && !m_current->m_ownedNodes.contains(node)) {
                KYT_LOG_WARN(QStringLiteral("%1: node %2 is not one of the current entry's; the answer is ignored")
                                 .arg(QLatin1String(slot), node->m_nodeId));
                return false;
            }
        }
    }
    return true;
}

bool CJobExecutor::consumeStale(int& counter, const char* slot)
{
    if (counter <= 0)
        return false;
    --counter;
    KYT_LOG_WARN(QStringLiteral("%1: the answer belongs to a dispatch that was given up; ignored").arg(QLatin1String(slot)));
    releaseEntry(EntryPtr(), false);
    return true;
}

bool CJobExecutor::leftForTheNextStart(const char* step)
{
    if (!mp_nodeManager || !mp_nodeManager->isStopOnItsWay())
        return false;
    m_awaiting = AWAIT_NONE;
    KYT_LOG_WARN(QStringLiteral("%1 (baseline \"%2\") came while the service stops: the entry goes no further; the "
                                "next start settles its nodes as a run the stop cut short")
                     .arg(QLatin1String(step), m_current ? m_current->m_qomId : QString()));
    return true;
}

void CJobExecutor::abandonCurrentEntry(const QString& why)
{
    KYT_LOG_INFO(why);
    KYT_LOG_INFO(QStringLiteral("Send Signal to process the remaining job execution entries"));
    slotProcessJobExecutionEntries();
}

void CJobExecutor::slotCallRisMgr()
{
    if (!m_current || leftForTheNextStart("The Staging of the next entry"))
        return;
    NodeDataList nodes = m_current->m_ownedNodes;
    // Every call stores the state; a node whose token could not be renewed keeps the old one.
    (void)mp_nodeManager->updateStageResultsWithNodeManager(nodes, CNodeData::NODE_STAGING, true, QString());
    if (!keepNodesStillInTheRun(nodes))
        return;
    KYT_LOG_INFO(QStringLiteral("Signal RIS Manager to update the state to Staging"));
    CGlobal::sleep(CGlobal::scaledMs(kStagingPauseMs));
    m_awaiting = AWAIT_STAGING;
    emit signalInitiateStaging(nodes, false);
}

bool CJobExecutor::keepNodesStillInTheRun(const NodeDataList& kept)
{
    bool left = false;
    for (const NodeDataPtr& node : qAsConst(m_current->m_ownedNodes)) {
        if (!node || kept.contains(node))
            continue;
        m_current->m_nodeIds.removeAll(node->m_nodeId);
        m_current->m_jobIds.removeAll(node->m_jobId);
        left = true;
    }
    if (!left)
        return true;
    pruneEntry(*m_current);
    if (!m_current->m_jobIds.isEmpty())
        return true;
    abandonCurrentEntry(QStringLiteral("No node of the entry of %1 is left in its run").arg(m_current->m_qomId));
    return false;
}

bool CJobExecutor::dropFailedNodes(const NodeDataList& nodes)
{
    // The check stores each node's state as the publisher left it; nodes it reports (28, 3) and
    // nodes whose processor refused the service's provider (21, or sync state 5) leave the
    // entry, alone.
    const bool noneLeft = mp_nodeManager->checkForFailedStateAndUpdateTS(nodes);
    NodeDataList failed;
    NodeDataList refused;
    for (const NodeDataPtr& node : nodes) {
        if (!node)
            continue;
        if (node->m_state == CNodeData::NODE_VYK_UNREACHABLE || node->m_state == CNodeData::NODE_REQUEST_CHANGED)
            failed.append(node);
        else if (node->m_state == CNodeData::NODE_STAGE_FAILED
                 || node->m_risSyncState == CNodeData::RIS_PROVIDER_REGISTRATION_FAILED)
            refused.append(node);
    }
    if (noneLeft && refused.isEmpty())
        return true;
    if (!refused.isEmpty()) {
        // Shown as StageFailed by the publisher already; their requests are finished.
        mp_nodeManager->updateNodeDataStates(refused, CNodeData::NODE_STAGE_FAILED);
    }
    updateJobExecEntry(*m_current, failed + refused);
    pruneEntry(*m_current);
    return !m_current->m_jobIds.isEmpty();
}

bool CJobExecutor::checkAfterPublication(const NodeDataList& nodes, bool validate)
{
    if (!dropFailedNodes(nodes)) {
        abandonCurrentEntry(QStringLiteral("Job Execution entries failed to validate with Node Manager"));
        return false;
    }
    setBaselineStatus(CBaseLineData::DOWNLOAD_COMPLETED);
    if (validate && mp_nodeManager->validateJobExecutionEntryWithNodeManager(m_current.data())) {
        abandonCurrentEntry(QStringLiteral("Job Execution entries failed to validate with Node Manager"));
        return false;
    }
    // A node whose request changed is neither staged for nor deployed to.
    pruneEntry(*m_current);
    return true;
}

void CJobExecutor::requestStaging()
{
    CGlobal::sleep(CGlobal::scaledMs(kStagingPauseMs));
    m_awaiting = AWAIT_DRIVER_STAGE;
    emit signalDyvjyrAdapterDownload(m_current.data());
}

void CJobExecutor::slotStageRISUpdateCompleted(NodeDataList nodeData)
{
    if (!isAwaited(AWAIT_STAGING, "slotStageRISUpdateCompleted", &nodeData))
        return;
    m_awaiting = AWAIT_NONE;
    if (leftForTheNextStart("The Staging publication's answer"))
        return;
    if (!checkAfterPublication(nodeData, true))
        return;
    KYT_LOG_INFO(QStringLiteral("Job Execution entries validated with Node Manager"));
    KYT_LOG_INFO(QStringLiteral("Signal JYR adapter to download and deploy the components"));
    requestStaging();
}

void CJobExecutor::slotCallRisMgrStaged(QString qomVersion, QString qomId, QString jyrVersion)
{
    if (consumeStale(m_staleDriverAnswers, "slotCallRisMgrStaged"))
        return;
    if (!isAwaited(AWAIT_DRIVER_STAGE, "slotCallRisMgrStaged"))
        return;
    m_awaiting = AWAIT_NONE;
    // The staging check may end, and the driver answer, just before the stop begins: its hosts
    // are not stored Staged, so a restart settles them as the staging cut short that it was.
    if (leftForTheNextStart("The engine's staging answer"))
        return;
    KYT_LOG_INFO(QStringLiteral("Download completeion message arrived for %1").arg(qomId));
    if (qomId != m_current->m_qomId)
        KYT_LOG_WARN(QStringLiteral("The engine staged %1 for an entry of %2").arg(qomId, m_current->m_qomId));
    setBaselineStatus(CBaseLineData::DOWNLOAD_COMPLETED, jyrVersion);
    if (m_current->m_downloadOnly) {
        m_current.reset();
        KYT_LOG_INFO(QStringLiteral("Send Download completed signal for the QOM=%1 to Job Manager").arg(qomId));
        emit signalDownloadCompleted(qomId, jyrVersion);
        return;
    }
    KYT_LOG_INFO(QStringLiteral("Calling Ris Manager to set the state to Staged"));
    NodeDataList nodes = m_current->m_ownedNodes;
    (void)mp_nodeManager->updateStageResultsWithNodeManager(nodes, CNodeData::NODE_STAGED, true, qomVersion);
    if (!keepNodesStillInTheRun(nodes))
        return;
    m_awaiting = AWAIT_STAGED;
    emit signalInitiateStaged(nodes, false);
}

void CJobExecutor::slotDyvjyrAdapterDownloadCompleted(NodeDataList nodeData)
{
    if (!isAwaited(AWAIT_STAGED, "slotDyvjyrAdapterDownloadCompleted", &nodeData))
        return;
    m_awaiting = AWAIT_NONE;
    if (leftForTheNextStart("The Staged publication's answer"))
        return;
    if (!checkAfterPublication(nodeData, true))
        return;
    KYT_LOG_INFO(QStringLiteral("Job Execution entries validated with Node Manager"));
    KYT_LOG_INFO(QStringLiteral("Signal JYR adapter to update Ris with state as Installing"));
    NodeDataList nodes = m_current->m_ownedNodes;
    (void)mp_nodeManager->updateStageResultsWithNodeManager(nodes, CNodeData::NODE_DEPLOYING, true, QString());
    if (!keepNodesStillInTheRun(nodes))
        return;
    m_awaiting = AWAIT_INSTALLING;
    emit signalDeployStartToRIS(nodes);
}

void CJobExecutor::slotStartDeploy(NodeDataList nodeData)
{
    if (!isAwaited(AWAIT_INSTALLING, "slotStartDeploy", &nodeData))
        return;
    m_awaiting = AWAIT_NONE;
    if (leftForTheNextStart("The Installing publication's answer"))
        return;
    // A processor that could not take "Installing" leaves the run before the engine deploys.
    if (!dropFailedNodes(nodeData)) {
        abandonCurrentEntry(QStringLiteral("Job Execution entries failed to validate with Node Manager"));
        return;
    }
    // The deployment cannot be taken back: it starts only once its nodes' Installing state is
    // stored, so that a restart settles it as the interrupted deployment it would be. Its record
    // replaces the last run's, which must not go while that run's results are not stored.
    if (!discardRunRecordOnceStored("before the next deployment") || !mp_nodeManager->ensureStored(m_current->m_nodeIds)) {
        KYT_LOG_ERROR(QStringLiteral("The Installing state of the entry of %1 could not be stored; it is not deployed")
                          .arg(m_current->m_qomId));
        failUndeployedEntry();
        return;
    }
    KYT_LOG_INFO(QStringLiteral("Emitting signal for Deploy"));
    m_deployStartedAt = QDateTime::currentDateTime();
    m_awaiting = AWAIT_DEPLOY;
    emit signalDyvjyrAdapterDeploy(m_current.data());
}

void CJobExecutor::slotDyvjyrAdapterGenerateReportsCompleted(RetCode retCode)
{
    if (consumeStale(m_staleDriverAnswers, "slotDyvjyrAdapterGenerateReportsCompleted"))
        return;
    if (!isAwaited(AWAIT_DEPLOY, "slotDyvjyrAdapterGenerateReportsCompleted"))
        return;
    // A failed run still goes to the reports: they say what happened on each host.
    m_deployEndedAtMs = QDateTime::currentMSecsSinceEpoch();
    KYT_LOG_INFO(QStringLiteral("Signal JYR Adapter Generate Report completed with status %1").arg(int(retCode)));
    KYT_LOG_INFO(QStringLiteral("Signal JYR Adapter to finish processing"));
    KYT_LOG_INFO(QStringLiteral("Signal JYR File Processor to process the JYR generated reports"));
    emit signalDyvjyrAdapterFinishProcessing();
    m_awaiting = AWAIT_REPORTS;
    emit signalProcessDYVJYRReportFiles(m_current, m_deployStartedAt);
}

void CJobExecutor::storeAndPublishResults(NodeDataList results)
{
    // Each result is judged on its own: one whose request changed leaves the list, the others
    // are stored and published.
    if (mp_nodeManager->updateDeployResultsWithNodeManager(results, true)) {
        KYT_LOG_INFO(QStringLiteral("Node Data entries failed to validate with Node Manager"));
        emit signalDYVJYRFileProcessorCleanup();
        abandonCurrentEntry(QStringLiteral("No deploy result is left to publish"));
        return;
    }
    KYT_LOG_INFO(QStringLiteral("Node Data entries validated with Node Manager"));
    KYT_LOG_INFO(QStringLiteral("Signal RIS adapter to update the RIS with deploy results"));
    // The publisher answers with the list it is sent; the results become the nodes it checks.
    m_current->setNodes(results);
    m_awaiting = AWAIT_RESULTS;
    emit signalDeployCompletedToRIS(results, false);
}

void CJobExecutor::failUndeployedEntry()
{
    NodeDataList failed;
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    for (const NodeDataPtr& node : qAsConst(m_current->m_ownedNodes)) {
        const NodeDataPtr result = CNodeManager::snapshotOf(*node);
        result->m_deployEndMs = nowMs;
        result->m_state = CNodeData::NODE_INSTALL_GENERAL_FAILURE;
        result->m_messageId = RC_DYVJYR_DEPLOYMENT_FAILED;
        result->m_nodeStatusText = QStringLiteral("Failed");
        failed.append(result);
    }
    storeAndPublishResults(failed);
}

void CJobExecutor::slotProcessDYVJYRReportFilesCompleted(NodeDataList results)
{
    if (consumeStale(m_staleReportAnswers, "slotProcessDYVJYRReportFilesCompleted"))
        return;
    if (!isAwaited(AWAIT_REPORTS, "slotProcessDYVJYRReportFilesCompleted"))
        return;
    m_awaiting = AWAIT_NONE;
    // Results for nodes that left the entry are not this run's to report.
    NodeDataList kept;
    for (const NodeDataPtr& result : qAsConst(results)) {
        if (result && m_current->m_nodeIds.contains(result->m_nodeId)) {
            result->m_deployEndMs = m_deployEndedAtMs;
            // The run's results are its node's only while the node is still in the state the
            // deployment was handed out in.
            for (const NodeDataPtr& owned : qAsConst(m_current->m_ownedNodes)) {
                if (owned && owned->m_nodeId == result->m_nodeId)
                    result->m_handedOutState = int(owned->m_state);
            }
            kept.append(result);
        }
    }
    storeAndPublishResults(kept);
    // Removed only once the results are stored, so that a service killed before they were (or
    // with a disk too full to store them) finds the run again and takes them from its reports.
    (void)discardRunRecordOnceStored("after the deploy results");
}

bool CJobExecutor::discardRunRecordOnceStored(const char* occasion)
{
    CEngineRunRecord record;
    if (CEngineRunRecord::load(record) != CEngineRunRecord::LOADED)
        return CEngineRunRecord::discard();
    if (!mp_nodeManager->ensureStored(record.m_nodeIds)) {
        KYT_LOG_ERROR(QStringLiteral("The record of the update engine run of baseline %1 is kept (%2): the results of "
                                     "some of its %3 nodes are not stored yet")
                          .arg(record.m_baselineId, QLatin1String(occasion))
                          .arg(record.m_nodeIds.size()));
        return false;
    }
    return CEngineRunRecord::discard();
}

void CJobExecutor::slotupdateRISForDeployCompleted(NodeDataList nodeDataList)
{
    if (m_current && m_awaiting == AWAIT_INSTALLING && isAwaited(AWAIT_INSTALLING, "slotupdateRISForDeployCompleted",
                                                                  &nodeDataList)) {
        // "Installing" was not written, so the engine never ran: the nodes failed to install.
        m_awaiting = AWAIT_NONE;
        KYT_LOG_ERROR(QStringLiteral("Installing could not be published for the entry of %1; it is not deployed")
                          .arg(m_current->m_qomId));
        failUndeployedEntry();
        return;
    }
    if (!isAwaited(AWAIT_RESULTS, "slotupdateRISForDeployCompleted", &nodeDataList))
        return;
    m_awaiting = AWAIT_NONE;
    KYT_LOG_INFO(QStringLiteral("Send signal to process the remaining job execution entries"));
    // Stores what the publication left on the nodes (a failed write marks a node for publishing
    // again); the node manager copies what it keeps, by node ID.
    (void)mp_nodeManager->updateDeployResultsWithNodeManager(nodeDataList, false);
    mp_nodeManager->updateTessuraCompletedList(nodeDataList);
    (void)discardRunRecordOnceStored("after the deploy results were published");
    mp_nodeManager->handlePendingRebootNodes(nodeDataList);
    emit signalDYVJYRFileProcessorCleanup();
    slotProcessJobExecutionEntries();
}
