// Scheduled batches: placing scheduled requests, the rebuild after a restart, delays, failures.
#include "jobmanager.h"

#include "log.h"
#include "scheduletime.h"

QStringList CJobManager::getUniqueKeys(const QMultiHash<QString, TessuraRequestPtr>& hash)
{
    QStringList keys = hash.uniqueKeys();
    CScheduleTime::sortStringList(keys);
    return keys;
}

void CJobManager::addAndSortScheduleDateTimeList(const QString& t)
{
    CScheduleTime::insertSorted(m_scheduleDateTimeList, t);
}

QString CJobManager::getApproximateScheduleDelayedDateTime() const
{
    return CScheduleTime::approximateDelayedDateTime(m_scheduleDateTimeList);
}

int CJobManager::batchCapacity() const
{
    return m_isTwentyPerBatch ? LARGE_BATCH_SIZE : SMALL_BATCH_SIZE;
}

void CJobManager::removeNewScheduleRequest(const QString& t, const TessuraRequestPtr& request)
{
    m_newScheduleRequestHash.remove(t, request);
}

bool CJobManager::scheduleRequestsAtScheduleTime(const QString& t, const TessuraRequestList& requests,
                                                 CJobEntry::JobStatus status)
{
    if (requests.isEmpty())
        return false;
    const JobEntryList jobs = getJobEntries(requests);
    for (int i = 0; i < jobs.size(); ++i) {
        const JobEntryPtr& job = jobs.at(i);
        KYT_LOG_INFO(QStringLiteral("Job ID %1 added to the batches with scheduled time %2").arg(job->m_jobId, t));
        job->m_status = status;
        m_scheduleJobHash.insert(t, job);
        if (status == CJobEntry::JOB_SCHEDULED && isPlacedAtKeptTime(*requests.at(i), t)) {
            job->m_status = CJobEntry::JOB_SCHEDULE_DELAYED;
            m_stateChangeHash.insert(CNodeData::NODE_SCHEDULE_DELAYED, job->m_hostId);
        } else if (status == CJobEntry::JOB_SCHEDULED) {
            const QString now = applianceNow(requests.first()->m_applianceIp, false);
            if (CScheduleTime::minutesRemaining(t, now) > 0)
                m_stateChangeHash.insert(CNodeData::NODE_SCHEDULED, job->m_hostId);
        } else if (status == CJobEntry::JOB_SCHEDULE_DELAYED) {
            m_stateChangeHash.insert(CNodeData::NODE_SCHEDULE_DELAYED, job->m_hostId);
        } else {
            job->m_status = requests.at(i)->m_updateStatus == 6 ? CJobEntry::JOB_SCHEDULE_DELAYED
                                                                : CJobEntry::JOB_SCHEDULED;
        }
    }
    return true;
}

void CJobManager::addScheduleRequestsToBatches()
{
    const int capacity = batchCapacity();
    for (const QString& t : getUniqueKeys(m_newScheduleRequestHash)) {
        TessuraRequestList requests = m_newScheduleRequestHash.values(t);
        if (m_scheduleDateTimeList.contains(t)) {
            addJobsToScheduledJobQueue(t, requests);
        } else if (CScheduleTime::isTimeSlotAvailable(m_scheduleDateTimeList, t)) {
            const TessuraRequestList placed = getHighestNoOfMatchingRequests(requests).mid(0, capacity);
            if (scheduleRequestsAtScheduleTime(t, placed, CJobEntry::JOB_SCHEDULED)) {
                addAndSortScheduleDateTimeList(t);
                for (const TessuraRequestPtr& request : placed)
                    removeNewScheduleRequest(t, request);
            }
        }
    }

    for (const QString& t : getUniqueKeys(m_newScheduleRequestHash)) {
        TessuraRequestList requests = m_newScheduleRequestHash.values(t);
        addDelayedJobsInExistingScheduledQBatches(t, requests);
        while (!requests.isEmpty()) {
            const TessuraRequestList placed = getHighestNoOfMatchingRequests(requests).mid(0, capacity);
            const QString delayed = getApproximateScheduleDelayedDateTime();
            if (delayed.isEmpty()) {
                // Only possible without any valid batch time; nothing sensible to delay to.
                KYT_LOG_ERROR(QStringLiteral("No delayed time slot can be found for the requests at %1").arg(t));
                break;
            }
            KYT_LOG_INFO(QStringLiteral("Earliest time slot for deploy is available at %1").arg(delayed));
            (void)scheduleRequestsAtScheduleTime(delayed, placed, CJobEntry::JOB_SCHEDULE_DELAYED);
            updateScheduleDelayedDateTime(placed, delayed);
            KYT_LOG_INFO(QStringLiteral("ScheduleDelayed time is set to %1").arg(delayed));
            addAndSortScheduleDateTimeList(delayed);
            for (const TessuraRequestPtr& request : placed) {
                removeNewScheduleRequest(t, request);
                requests.removeAll(request);
            }
        }
    }
    m_newScheduleRequestHash.clear();
}

void CJobManager::addJobsToScheduledJobQueue(const QString& t, TessuraRequestList& requests)
{
    const JobEntryList existing = m_scheduleJobHash.values(t);
    const JobEntryPtr model = existing.value(0);
    const int room = batchCapacity() - existing.size();
    if (room <= 0)
        return;
    // A batch time left without jobs (its order moved, changed or withdrawn) has no kind of its
    // own: the largest group of the requests takes it, as a free time would be taken.
    const TessuraRequestPtr first = model ? TessuraRequestPtr() : getHighestNoOfMatchingRequests(requests).value(0);
    const TessuraRequestList matching =
        model ? getMatchingRequests(requests, room, model->m_qomId, model->m_installType, model->m_forceInstall)
        : first ? getMatchingRequests(requests, room, first->m_qomId, first->m_installType, first->m_forceInstall)
                : TessuraRequestList();
    const JobEntryList jobs = getJobEntries(matching);
    for (int i = 0; i < jobs.size(); ++i) {
        const JobEntryPtr& job = jobs.at(i);
        job->m_status = CJobEntry::JOB_SCHEDULED;
        m_scheduleJobHash.insert(t, job);
        if (isPlacedAtKeptTime(*matching.at(i), t)) {
            job->m_status = CJobEntry::JOB_SCHEDULE_DELAYED;
            m_stateChangeHash.insert(CNodeData::NODE_SCHEDULE_DELAYED, job->m_hostId);
            continue;
        }
        const QString now = applianceNow(jobs.first()->m_applianceIp, false);
        if (CScheduleTime::minutesRemaining(t, now) > 0) {
            KYT_LOG_INFO(QStringLiteral("Added the request %1 as per scheduled dateTime: %2").arg(job->m_hostId, t));
            m_stateChangeHash.insert(CNodeData::NODE_SCHEDULED, job->m_hostId);
        }
    }
    for (const TessuraRequestPtr& request : matching) {
        removeNewScheduleRequest(t, request);
        requests.removeAll(request);
    }
}

void CJobManager::addDelayedJobsInExistingScheduledQBatches(const QString& t, TessuraRequestList& requests)
{
    const QString delayed = getApproximateScheduleDelayedDateTime();
    const QStringList batchTimes = m_scheduleDateTimeList;
    for (const QString& s : batchTimes) {
        if (requests.isEmpty())
            break;
        if (CScheduleTime::isEarlier(s, t) || !CScheduleTime::isEarlier(s, delayed))
            continue;
        const JobEntryList existing = m_scheduleJobHash.values(s);
        const JobEntryPtr model = existing.value(0);
        const int room = batchCapacity() - existing.size();
        if (room <= 0)
            continue;
        const TessuraRequestList matching =
            getMatchingRequests(requests, room, model ? model->m_qomId : QString(),
                                model ? model->m_installType : QString(), model ? model->m_forceInstall : false);
        for (const JobEntryPtr& job : getJobEntries(matching)) {
            job->m_status = CJobEntry::JOB_SCHEDULE_DELAYED;
            m_scheduleJobHash.insert(s, job);
            m_stateChangeHash.insert(CNodeData::NODE_SCHEDULE_DELAYED, job->m_hostId);
        }
        updateScheduleDelayedDateTime(matching, s);
        for (const TessuraRequestPtr& request : matching) {
            removeNewScheduleRequest(t, request);
            requests.removeAll(request);
        }
    }
}

bool CJobManager::isPlacedAtKeptTime(const CTessuraRequest& request, const QString& t)
{
    // Only a changed order that keeps its time carries that time as its delayed time when it is
    // placed: it still waits for a delay this service set, and is shown so.
    return !t.isEmpty() && request.m_scheduleDelayedDateTime == t
           && CScheduleTime::parse(request.m_scheduleDateTime) != CScheduleTime::parse(t);
}

void CJobManager::createScheduleBatchesForExistinRequests()
{
    QHash<QString, TessuraRequestList> byTime;
    QStringList keys;
    for (const TessuraRequestPtr& request : qAsConst(m_existingScheduleRequests)) {
        KYT_LOG_INFO(QStringLiteral("Request state is %1 for node %2").arg(request->m_updateStatus).arg(request->m_hostIp));
        // The state and delayed time are its node's by now where it has one (`takeTimeOfNode`).
        const QString key = timeWaitedFor(*request);
        KYT_LOG_INFO(QStringLiteral("Schedule dateTime is %1").arg(key));
        if (!CScheduleTime::isValid(key)) {
            // A batch under an unreadable time could never come due and would block every slot.
            KYT_LOG_ERROR(QStringLiteral("Scheduled request %1 has no valid schedule time (\"%2\"); it is not rebuilt")
                              .arg(request->m_serverProfileUuid, key));
            request->m_scheduleStatus = QStringLiteral("Missed");
            m_stateChangeHash.insert(CNodeData::NODE_SCHEDULE_FAILED, request->m_hostId);
            if (!m_changedRequests.contains(request))
                m_changedRequests.append(request);
            continue;
        }
        if (request->m_updateStatus == 6 && key != request->m_scheduleDelayedDateTime) {
            // Shown ScheduleDelayed without a delayed time to keep (the appliance wrote the
            // schedule anew): the order is placed at its schedule as a new one is, so the hour
            // between two batches holds and the schedule is not taken for missed while ahead.
            KYT_LOG_INFO(QStringLiteral("Scheduled request %1 is shown ScheduleDelayed without a readable delayed time "
                                        "(\"%2\"); it is placed at its schedule %3")
                             .arg(request->m_serverProfileUuid, request->m_scheduleDelayedDateTime, key));
            request->m_scheduleDelayedDateTime.clear();
            m_newScheduleRequestHash.insert(key, request);
            continue;
        }
        if (!byTime.contains(key))
            keys.append(key);
        byTime[key].append(request);
    }
    CScheduleTime::sortStringList(keys);
    // No capacity limit here: the appliance already holds these batches; the dispatcher sends an
    // oversize one in consecutive parts.
    for (const QString& key : qAsConst(keys)) {
        if (m_isFirstPoll) {
            if (scheduleRequestsAtScheduleTime(key, byTime.value(key), CJobEntry::JOB_PENDING))
                addAndSortScheduleDateTimeList(key);
            continue;
        }
        // Later, a batch may already stand at that time: a rebuilt order joins only a batch of
        // its own baseline, install type and force flag (the dispatcher tops a batch up by the
        // first job's), and is otherwise placed as a new scheduled order would be.
        for (const TessuraRequestPtr& request : byTime.value(key)) {
            const JobEntryPtr model = m_scheduleJobHash.values(key).value(0);
            const bool matches = !model
                                 || (model->m_qomId == request->m_qomId && model->m_installType == request->m_installType
                                     && model->m_forceInstall == request->m_forceInstall);
            if (!matches) {
                m_newScheduleRequestHash.insert(key, request);
                continue;
            }
            if (scheduleRequestsAtScheduleTime(key, {request}, CJobEntry::JOB_PENDING))
                addAndSortScheduleDateTimeList(key);
        }
    }
}

void CJobManager::delayNextScheduledBatch(int index)
{
    NodeDataList delayedNodes;
    int i = index;
    while (i >= 0 && i < m_scheduleDateTimeList.size()) {
        const QString s = m_scheduleDateTimeList.at(i);
        const QString n = CScheduleTime::addSeconds(s, CScheduleTime::DELAY_STEP_SECONDS);
        if (n.isEmpty()) {
            KYT_LOG_ERROR(QStringLiteral("The batch at %1 cannot be delayed: its time is not valid").arg(s));
            break;
        }
        const JobEntryList jobs = m_scheduleJobHash.values(s);
        m_scheduleJobHash.remove(s);
        for (const JobEntryPtr& job : jobs) {
            // Every job moves with its batch; only the state shown on the server needs the node.
            job->m_status = CJobEntry::JOB_SCHEDULE_DELAYED;
            m_scheduleJobHash.insert(n, job);
            NodeDataPtr copy(new CNodeData());
            if (mp_nodeAccess && mp_nodeAccess->getNodeData(job->m_hostId, *copy) == 0) {
                copy->m_nodeId = job->m_hostId;
                copy->m_messageId = RC_SUCCESS;
                copy->m_scheduleDelayedDateTime = n;
                delayedNodes.append(copy);
            } else {
                KYT_LOG_WARN(QStringLiteral("Node %1 of job %2 is not known; the job moves to %3 without a published "
                                            "state")
                                 .arg(job->m_hostId, job->m_jobId, n));
            }
        }
        if (m_scheduleDateTimeList.contains(n)) {
            // The new time is the following batch's own: the two are one batch from now on.
            m_scheduleDateTimeList.removeAt(i);
        } else {
            m_scheduleDateTimeList[i] = n;
            ++i;
        }
        if (i >= m_scheduleDateTimeList.size()
            || CScheduleTime::minutesRemaining(m_scheduleDateTimeList.at(i), n) > 44)
            break;
    }
    // A delay that carried no job over leaves no time behind.
    releaseEmptyBatches();
    if (delayedNodes.isEmpty())
        return;
    if (m_stateBeingPublished != CNodeData::NODE_PENDING) {
        // One publication at a time: this one follows the completion of the one in flight.
        KYT_LOG_INFO(QStringLiteral("ScheduleDelayed for %1 nodes waits for the state publication in flight")
                         .arg(delayedNodes.size()));
        m_deferredDelayedNodes.append(delayedNodes);
        return;
    }
    publishStateChange(delayedNodes, CNodeData::NODE_SCHEDULE_DELAYED);
}

void CJobManager::moveToScheduleFailed(const JobEntryList& jobs)
{
    for (const JobEntryPtr& job : jobs) {
        m_stateChangeHash.insert(CNodeData::NODE_SCHEDULE_FAILED, job->m_hostId);
        m_jobHashByJobId.remove(job->m_jobId);
    }
    if (!m_scheduleDateTimeList.isEmpty())
        dropBatch(m_scheduleDateTimeList.first());
    sendStateChangeMessageToRisManager();
}

void CJobManager::removeFromScheduleJobHash(const QString& jobId)
{
    QString batchTime;
    bool found = false;
    for (auto it = m_scheduleJobHash.cbegin(); it != m_scheduleJobHash.cend(); ++it) {
        if (it.value()->m_jobId == jobId) {
            batchTime = it.key();
            found = true;
            break;
        }
    }
    if (!found)
        return;
    KYT_LOG_INFO(QStringLiteral("Removing Schedule request %1 from the Scheduled queue, request is sent to JE or "
                                "changed by user")
                     .arg(jobId));
    for (auto it = m_scheduleJobHash.begin(); it != m_scheduleJobHash.end();) {
        if (it.key() == batchTime && it.value()->m_jobId == jobId)
            it = m_scheduleJobHash.erase(it);
        else
            ++it;
    }
    // The accepted schedule is forgotten under whatever time it was accepted, which differs from
    // the batch time once it was delayed.
    for (auto it = m_processedScheduleHash.begin(); it != m_processedScheduleHash.end();) {
        if (it.value() == jobId)
            it = m_processedScheduleHash.erase(it);
        else
            ++it;
    }
    m_jobHashByJobId.remove(jobId);
    releaseEmptyBatches();
}

void CJobManager::dropBatch(const QString& batchTime)
{
    m_scheduleJobHash.remove(batchTime);
    m_scheduleDateTimeList.removeAll(batchTime);
    m_startedBatchTimes.remove(batchTime);
}

bool CJobManager::isBatchBeingSent(const QString& batchTime) const
{
    return m_isJobExecutorBusy && m_dispatchKind == DISPATCH_SCHEDULED_BATCH && m_startedBatchTimes.contains(batchTime);
}

void CJobManager::releaseEmptyBatches()
{
    // A batch time only stands for the jobs it holds: kept after its last job has gone, it would
    // refuse every schedule within the hour around it, so an order moved or set again would be
    // delayed behind a batch that no longer exists. The batch being sent is the exception: it
    // keeps the first place until its answer or give-up has been handled.
    for (int i = 0; i < m_scheduleDateTimeList.size();) {
        const QString t = m_scheduleDateTimeList.at(i);
        if (m_scheduleJobHash.contains(t) || isBatchBeingSent(t)) {
            ++i;
            continue;
        }
        KYT_LOG_INFO(QStringLiteral("The batch at %1 holds no job any more; its time slot is released").arg(t));
        dropBatch(t);
    }
}

QHash<QString, JobEntryPtr> CJobManager::getScheduleJobHash() const
{
    QHash<QString, JobEntryPtr> scheduled;
    for (auto it = m_jobHashByJobId.cbegin(); it != m_jobHashByJobId.cend(); ++it) {
        if (it.value()->m_status == CJobEntry::JOB_SCHEDULED || it.value()->m_status == CJobEntry::JOB_SCHEDULE_DELAYED)
            scheduled.insert(it.key(), it.value());
    }
    return scheduled;
}

NodeDataList CJobManager::getNodeDatasForScheduledNodes(const QStringList& jobIds, const QString& scheduleStatus)
{
    NodeDataList nodes;
    for (const QString& id : jobIds) {
        JobEntryPtr job;
        for (const JobEntryPtr& candidate : qAsConst(m_scheduleJobHash)) {
            if (candidate->m_jobId == id) {
                job = candidate;
                break;
            }
        }
        if (!job)
            continue;
        NodeDataPtr copy(new CNodeData());
        // An unknown node still yields a copy carrying the status, which the node manager skips.
        if (mp_nodeAccess)
            (void)mp_nodeAccess->getNodeData(job->m_hostId, *copy);
        copy->m_nodeId = job->m_hostId;
        copy->m_scheduleStatus = scheduleStatus;
        nodes.append(copy);
    }
    return nodes;
}

void CJobManager::updateScheduleDelayedDateTime(const TessuraRequestList& requests, const QString& delayed)
{
    for (const TessuraRequestPtr& request : requests) {
        if (m_changedRequests.contains(request))
            request->m_scheduleDelayedDateTime = delayed;
    }
}
