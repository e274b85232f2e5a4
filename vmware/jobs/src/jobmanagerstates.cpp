// Node states of scheduled jobs published one at a time, removal of deleted nodes, the job table.
#include "jobmanager.h"

#include "global.h"
#include "log.h"

// The result goes into both the message id and the additional ids of each published copy.
// Scheduled and ScheduleDelayed need no case of their own and take the default.
RetCode CJobManager::messageCodeForState(int state)
{
    switch (state) {
    case CNodeData::NODE_SCHEDULE_FAILED:
        return RC_SCHEDULE_MISSED;
    case CNodeData::NODE_STAGE_FAILED:
        // A dispatch given up without an answer from the executor.
        return RC_DYVJYR_EXECUTION_ERROR;
    default:
        return RC_SUCCESS;
    }
}

// Hands out the nodes of one state per call and reports that state through the reference, which
// stays untouched when the list comes back empty. Taking a state consumes its entries, including
// those of unknown nodes, so a later call moves on to the next state in the order.
NodeDataList CJobManager::getNodDataList(CNodeData::nodeStatus& state)
{
    // Failures first, then Scheduled, then ScheduleDelayed.
    static const CNodeData::nodeStatus order[] = {CNodeData::NODE_STAGE_FAILED, CNodeData::NODE_SCHEDULE_FAILED,
                                                  CNodeData::NODE_SCHEDULED, CNodeData::NODE_SCHEDULE_DELAYED};
    for (const CNodeData::nodeStatus candidate : order) {
        if (!m_stateChangeHash.contains(candidate))
            continue;
        // The entries are taken now: changes queued while this publication runs wait for the next.
        const QStringList nodeIds = m_stateChangeHash.values(candidate);
        m_stateChangeHash.remove(candidate);
        const RetCode code = messageCodeForState(candidate);
        NodeDataList nodes;
        for (const QString& nodeId : nodeIds) {
            // The lookup fills a private copy, so the message fields set below belong to this
            // publication.
            NodeDataPtr copy(new CNodeData());
            if (!mp_nodeAccess || mp_nodeAccess->getNodeData(nodeId, *copy) != 0) {
                KYT_LOG_WARN(QStringLiteral("Node %1 is not known to the node manager; its %2 state is not published")
                                 .arg(nodeId, CNodeData::convertNodeStateToString(candidate)));
                continue;
            }
            copy->m_nodeId = nodeId;
            copy->m_stateChanged = false;
            copy->m_additionalMessageIds.clear();
            if (candidate == CNodeData::NODE_SCHEDULE_FAILED)
                copy->m_scheduleStatus = QStringLiteral("Missed");
            copy->m_messageId = code;
            copy->m_additionalMessageIds.append(code);
            KYT_LOG_INFO(QStringLiteral("Additional message Id = %1 host=%2").arg(convertRetCodeToMessageID(code), nodeId));
            nodes.append(copy);
        }
        if (nodes.isEmpty())
            continue; // nothing publishable under this state: on with the next one
        // Missed is handed to the node manager before the publication goes out; a failure here
        // only omits the log line, and the nodes are still published.
        if (candidate == CNodeData::NODE_SCHEDULE_FAILED && mp_nodeAccess->updateNodeDataScheduleStatus(nodes) == 0)
            KYT_LOG_INFO(QStringLiteral("Successfully changed the schedule state to Missed"));
        state = candidate;
        return nodes;
    }
    return NodeDataList();
}

// Keeps at most one publication in flight, with NODE_PENDING as the idle mark. Once idle, deferred
// ScheduleDelayed nodes go first, then one state from the queued changes, and only when neither is
// left does control pass to the job queues.
void CJobManager::sendStateChangeMessageToRisManager()
{
    if (m_stateBeingPublished != CNodeData::NODE_PENDING) {
        // The age is checked only when this method is called; no timer is started here. A
        // publication without a valid clock counts as lost as well.
        if (m_publicationClock.isValid()
            && m_publicationClock.elapsed() < CGlobal::scaledMs(PUBLICATION_LOST_MINUTES * 60000)) {
            KYT_LOG_INFO(QStringLiteral("State publication for %1 is in flight; the pending changes follow it")
                             .arg(CNodeData::convertNodeStateToString(
                                 static_cast<CNodeData::nodeStatus>(m_stateBeingPublished))));
            return;
        }
        KYT_LOG_ERROR(QStringLiteral("State publication for %1 got no answer from RisManager in time; it counts as lost")
                          .arg(CNodeData::convertNodeStateToString(
                              static_cast<CNodeData::nodeStatus>(m_stateBeingPublished))));
        m_stateBeingPublished = CNodeData::NODE_PENDING;
    }
    if (!m_deferredDelayedNodes.isEmpty()) {
        // The member is emptied before publishing because a directly connected receiver could
        // answer within the emit and re-enter this class, which would then find the same nodes
        // still waiting and publish them twice.
        const NodeDataList nodes = m_deferredDelayedNodes;
        m_deferredDelayedNodes.clear();
        publishStateChange(nodes, CNodeData::NODE_SCHEDULE_DELAYED);
        return;
    }
    CNodeData::nodeStatus state = CNodeData::NODE_PENDING;
    const NodeDataList nodes = getNodDataList(state);
    if (nodes.isEmpty()) {
        // Nothing (left) to publish: the dispatcher decides what comes next.
        processJobQueues();
        return;
    }
    publishStateChange(nodes, state);
}

// Takes the list by value because the stage update receives it by reference and may change it; the
// signal then carries the updated list. The result of that update is dropped, so the message goes
// out even if it reports a failure.
void CJobManager::publishStateChange(NodeDataList nodes, CNodeData::nodeStatus state)
{
    // Must be set before the emit: an answer arriving while the mark is still NODE_PENDING would
    // be ignored as late.
    m_stateBeingPublished = state;
    m_publicationClock.start();
    if (mp_nodeAccess)
        (void)mp_nodeAccess->updateStageResults(nodes, state, true, QString());
    KYT_LOG_INFO(QStringLiteral("Sending State Change Message for %1 requests To RisManager for state %2")
                     .arg(nodes.size())
                     .arg(CNodeData::convertNodeStateToString(state)));
    emit signalUpdateRISForStateChange(nodes, false);
}

// Stores the published state for the answered nodes and starts the next publication. With one
// missed and one Scheduled node queued, the first completion publishes Scheduled, and the second
// finds nothing and runs the job queues.
void CJobManager::slotStateChangeCompleted(NodeDataList nodes)
{
    KYT_LOG_INFO(QStringLiteral("State Change Completed by RisManager"));
    if (m_stateBeingPublished == CNodeData::NODE_PENDING) {
        // Late answer to a publication counted as lost: its nodes must not take state 1.
        KYT_LOG_WARN(QStringLiteral("State change completion for %1 nodes matches no publication in flight; ignored")
                         .arg(nodes.size()));
        return;
    }
    if (mp_nodeAccess)
        mp_nodeAccess->updateNodeDataStates(nodes, static_cast<CNodeData::nodeStatus>(m_stateBeingPublished));
    // Cleared only after the state was used above, and before the call below, which would
    // otherwise see a publication in flight and return.
    m_stateBeingPublished = CNodeData::NODE_PENDING;
    m_publicationClock.invalidate();
    sendStateChangeMessageToRisManager();
}

// Works in two passes: ids matched in the request pool are struck from the local list, and only
// the remaining ones are looked up among the scheduled jobs.
void CJobManager::slotRemoveNodesFromJobQueue(QStringList jobIds)
{
    KYT_LOG_INFO(QStringLiteral("Received %1 job ids from NodeManager to remove from job queue.").arg(jobIds.size()));
    if (jobIds.isEmpty())
        return;
    for (int i = 0; i < m_requestPool.size();) {
        // Copied before the request is removed, since the id is still needed for the other
        // containers. After a removal the index stays put, because the next request has moved into
        // its place.
        const QString pooledId = m_requestPool.at(i)->m_serverProfileUuid;
        bool listed = false;
        for (int j = 0; j < jobIds.size(); ++j) {
            if (jobIds.at(j).compare(pooledId, Qt::CaseInsensitive) == 0) {
                jobIds.removeAt(j);
                listed = true;
                break;
            }
        }
        if (!listed) {
            ++i;
            continue;
        }
        m_requestPool.removeAt(i);
        if (m_jobHashByJobId.contains(pooledId))
            m_jobHashByJobId.remove(pooledId);
        KYT_LOG_INFO(QStringLiteral("Successfully removed %1 from Pending job queue.").arg(pooledId));
        // Its pooled job entry goes too, so no pre-download is started for a deleted node.
        removeFromNonScheduleJobHash(pooledId);
    }
    for (const QString& id : qAsConst(jobIds)) {
        for (const JobEntryPtr& job : qAsConst(m_scheduleJobHash)) {
            if (job->m_jobId == id) {
                KYT_LOG_INFO(QStringLiteral("Successfully removed %1 from the Scheduled queue").arg(id));
                removeFromScheduleJobHash(id);
                // The call above erases from the hash this loop walks, so going on would use
                // invalid iterators.
                break;
            }
        }
    }
}

// Numbers restart at 1 in each batch. A queue without content gets no section, so the result is
// empty when both are.
QStringList CJobManager::jobTableLines() const
{
    const QString rule(95, QLatin1Char('-'));
    const QString heading = QStringLiteral("No.\tHost IP\t\tJob Status\t\tQOM ID");
    auto line = [](int number, const JobEntryPtr& job) {
        return QStringLiteral("%1.\t%2\t%3\t\t%4")
            .arg(number)
            .arg(job->m_hostId, getJobStatusString(job->m_status), job->m_qomId);
    };
    QStringList lines;
    if (!m_scheduleDateTimeList.isEmpty()) {
        // The title line is as wide as the rule: 39 dashes, 24 characters of text and 32 dashes
        // make 95. The other title reaches it with 39 + 21 + 35, so a changed text needs its
        // dashes adjusted.
        lines << QString(39, QLatin1Char('-')) + QStringLiteral("Schedule request batches") + QString(32, QLatin1Char('-'))
              << rule << heading;
        for (const QString& t : m_scheduleDateTimeList) {
            lines << QStringLiteral("Schedule DateTime : %1").arg(t);
            int number = 0;
            for (const JobEntryPtr& job : m_scheduleJobHash.values(t))
                lines << line(++number, job);
            lines << rule;
        }
    }
    if (!m_nonScheduleJobList.isEmpty()) {
        lines << QString(39, QLatin1Char('-')) + QStringLiteral("Non-Schedule requests") + QString(35, QLatin1Char('-'))
              << rule << heading;
        int number = 0;
        for (const JobEntryPtr& job : m_nonScheduleJobList)
            lines << line(++number, job);
        lines << rule;
    }
    return lines;
}

void CJobManager::writeJobDetailsinLogFile() const
{
    for (const QString& text : jobTableLines())
        KYT_LOG_INFO(text);
}

// Without a default case, compilers can warn about an enumerator that is not handled; JOB_NONE and
// values outside the enumeration end up as Unknown.
QString CJobManager::getJobStatusString(CJobEntry::JobStatus status)
{
    switch (status) {
    case CJobEntry::JOB_PENDING:
        return QStringLiteral("Pending");
    case CJobEntry::JOB_DEPLOY_STARTED:
        return QStringLiteral("DeployStarted");
    case CJobEntry::JOB_SCHEDULED:
        return QStringLiteral("Scheduled");
    case CJobEntry::JOB_SCHEDULE_DELAYED:
        return QStringLiteral("ScheduleDelayed");
    case CJobEntry::JOB_NONE:
        break;
    }
    return QStringLiteral("Unknown");
}
