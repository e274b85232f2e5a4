// Download-only requests and the failure exits of staging: the driver could not stage an entry,
// or the publisher wrote StageFailed for it.
#include "jobexecutor.h"

#include "global.h"
#include "jobexecutorprivate.h"
#include "log.h"
#include "nodemanager.h"

// Runs one download without publishing any node state: the request becomes an entry of its own,
// goes straight to the driver, and ends in signalDownloadCompleted, sent from slotCallRisMgrStaged
// on success or slotDyvjyrAdapterDownloadFailed on failure. Requests refused here emit the same
// signal with an empty version, and a null job also gives an empty baseline ID.
void CJobExecutor::slotDownloadComponentsOnly(JobEntryPtr job, BaseLineDataPtr baseline)
{
    if (m_current && !m_current->m_downloadOnly) {
        KYT_LOG_WARN(QStringLiteral("A download arrived while a dispatch was running; the dispatch is dropped"));
        slotAbandonDispatch();
    }
    if (m_current) {
        // The driver still owes an answer for the entry given up here. Counting it lets
        // consumeStale swallow it: from 0 the counter goes to 1, the next driver answer takes it
        // back to 0, and the one after that is judged as the new entry's.
        if (m_awaiting == AWAIT_DRIVER_STAGE)
            ++m_staleDriverAnswers;
        releaseEntry(m_current, m_awaiting == AWAIT_DRIVER_STAGE);
        m_current.reset();
        m_awaiting = AWAIT_NONE;
    }
    const QString qomId = job ? job->m_qomId : QString();
    if (!job) {
        KYT_LOG_ERROR(QStringLiteral("Download request without a job; nothing downloaded"));
        emit signalDownloadCompleted(qomId, QString());
        return;
    }
    m_baseline = baseline;
    if (!baseline || baseline->m_qomId != qomId) {
        KYT_LOG_ERROR(QStringLiteral("Download request for %1 without its baseline record; nothing downloaded").arg(qomId));
        emit signalDownloadCompleted(qomId, QString());
        return;
    }
    NodeDataPtr node(new CNodeData());
    if (!mp_nodeManager || !mp_risManager || mp_nodeManager->getNodeData(job->m_hostId, node.data()) != 0) {
        KYT_LOG_ERROR(QStringLiteral("Node %1 of job %2 is not known (or the Job Executor is not connected); nothing "
                                     "downloaded")
                          .arg(job->m_hostId, job->m_jobId));
        baseline->m_downloadStatus = QLatin1String(CBaseLineData::DOWNLOAD_FAILED);
        emit signalDownloadCompleted(qomId, QString());
        return;
    }
    EntryPtr entry(new CEntry());
    // This flag makes both driver answers end the entry after the download, with no Staged or
    // StageFailed publication.
    entry->m_downloadOnly = true;
    entry->m_jobKind = job->m_kind;
    m_current = entry;
    (void)populateNewJobExecutorEntry(*entry, *job, *baseline, node);
    // True means the validation failed.
    if (mp_nodeManager->validateJobExecutionEntryWithNodeManager(entry.data())) {
        setBaselineStatus(CBaseLineData::DOWNLOAD_FAILED);
        KYT_LOG_ERROR(QStringLiteral("Job Execution entries failed to validate with Node Manager"));
        KYT_LOG_INFO(QStringLiteral("Send Signal to JobManager for download compeltion status."));
        m_current.reset();
        emit signalDownloadCompleted(qomId, QString());
        return;
    }
    KYT_LOG_INFO(QStringLiteral("Job Execution entries validated with Node Manager"));
    KYT_LOG_INFO(QStringLiteral("Signal DYVJYR adapter to download the components"));
    requestStaging();
}

void CJobExecutor::slotDyvjyrAdapterDownloadFailed(RetCode retCode)
{
    // Must come before isAwaited: if a newer entry also waits for the driver, the state alone
    // cannot tell the old answer from the new one.
    if (consumeStale(m_staleDriverAnswers, "slotDyvjyrAdapterDownloadFailed"))
        return;
    if (!isAwaited(AWAIT_DRIVER_STAGE, "slotDyvjyrAdapterDownloadFailed"))
        return;
    m_awaiting = AWAIT_NONE;
    KYT_LOG_ERROR(QStringLiteral("Staging of baseline %1 failed with %2").arg(m_current->m_qomId).arg(int(retCode)));
    setBaselineStatus(CBaseLineData::DOWNLOAD_FAILED);
    if (m_current->m_downloadOnly) {
        // Copied first, because the reset may free the entry that holds the ID.
        const QString qomId = m_current->m_qomId;
        m_current.reset();
        emit signalDownloadCompleted(qomId, QString());
        return;
    }
    NodeDataList nodes = m_current->m_ownedNodes;
    mp_nodeManager->updateMessageIDData(nodes, retCode);
    if (retCode == RC_DYVJYR_BASE_LINE_VALIDATION_FAILED) {
        QString messageId;
        // messageId is read as soon as the emit returns, so only a receiver that runs within the
        // emit can fill it; it is used for the log alone.
        emit signalProcessJYRExecDetailsXML(messageId);
        if (!messageId.isEmpty())
            KYT_LOG_INFO(QStringLiteral("Execution details of baseline %1 name message %2")
                             .arg(m_current->m_qomId, messageId));
    }
    if (mp_nodeManager->validateJobExecutionEntryWithNodeManager(m_current.data())) {
        abandonCurrentEntry(QStringLiteral("Job Execution entries failed to validate with Node Manager"));
        return;
    }
    pruneEntry(*m_current);
    KYT_LOG_INFO(QStringLiteral("Job Execution entries validated with Node Manager"));
    KYT_LOG_INFO(QStringLiteral("Signal JYR adapter to send staged signal to RIS adapter"));
    // Taken again after pruneEntry, so that the list matches the entry as it now stands and not
    // the copy made before validation.
    nodes = m_current->m_ownedNodes;
    (void)mp_nodeManager->updateStageResultsWithNodeManager(nodes, CNodeData::NODE_STAGE_FAILED, true, QString());
    // On false the entry has already been abandoned and the next one asked for, so m_current must
    // not be touched here.
    if (!keepNodesStillInTheRun(nodes))
        return;
    // Set before the emit, since a directly connected publisher could answer within it and
    // isAwaited would refuse that answer.
    m_awaiting = AWAIT_STAGE_FAILED;
    emit signalStageCompletedToRIS(nodes, false);
}

void CJobExecutor::slotStageRISUpdateFailed(NodeDataList nodeData)
{
    // Also the answer to a Staging or Staged publication that ended in StageFailed.
    const bool awaited = m_current
        && (m_awaiting == AWAIT_STAGE_FAILED || m_awaiting == AWAIT_STAGING || m_awaiting == AWAIT_STAGED);
    // isAwaited checks a single state, so an accepted one is passed back to it: AWAIT_STAGED is
    // compared with itself and passes, while during AWAIT_DEPLOY the comparison is with
    // AWAIT_STAGE_FAILED, which logs and refuses the answer.
    if (!isAwaited(awaited ? m_awaiting : AWAIT_STAGE_FAILED, "slotStageRISUpdateFailed", &nodeData))
        return;
    m_awaiting = AWAIT_NONE;
    KYT_LOG_INFO(QStringLiteral("Updating the node state to failed and updating the completedJobIDList"));
    setBaselineStatus(CBaseLineData::DOWNLOAD_FAILED);
    KYT_LOG_INFO(QStringLiteral("Current Job Execution entries will not be processed for deploy,due to failure to "
                                "download binaries or baseline"));
    // The publisher's outcome (sync state) rides on the nodes it handed back.
    mp_nodeManager->updateNodeDataStates(nodeData, CNodeData::NODE_STAGE_FAILED);
    abandonCurrentEntry(QStringLiteral("The entry of %1 failed to stage").arg(m_current->m_qomId));
}
