// The dispatcher: what the job executor does next, the watchdog and the completions.
#include "jobmanager.h"

#include <QTimer>

#include "global.h"
#include "log.h"
#include "scheduletime.h"

namespace {

// The executor gets a copy of each job, made for the dispatch: the entries here go on changing.
JobEntryPtr copyForDispatch(const CJobEntry& job)
{
    // A field that is not copied here keeps whatever the constructor gives it, so a new member of
    // CJobEntry reaches the executor only once it has its own line in this list.
    JobEntryPtr copy(new CJobEntry());
    copy->m_jobId = job.m_jobId;
    copy->m_qomId = job.m_qomId;
    copy->m_hostId = job.m_hostId;
    copy->m_hostIp = job.m_hostIp;
    copy->m_vykIp = job.m_vykIp;
    copy->m_vcenterIp = job.m_vcenterIp;
    copy->m_installType = job.m_installType;
    copy->m_applianceIp = job.m_applianceIp;
    copy->m_forceInstall = job.m_forceInstall;
    copy->m_profileForceInstall = job.m_profileForceInstall;
    copy->m_status = job.m_status;
    copy->m_kind = job.m_kind;
    return copy;
}

// Two minutes give 120000 before CGlobal::scaledMs has its say. The product is an int, so from
// 35792 minutes on it would overflow.
int minutesToMs(int minutes)
{
    return CGlobal::scaledMs(minutes * 60000);
}

} // namespace

// Makes one decision and returns. The head of m_scheduleDateTimeList has precedence, and the
// unscheduled pool and the pre-downloads get the time before it falls due. The completion slots
// call this again after endDispatch(), which is how one dispatch follows another.
void CJobManager::processJobQueues()
{
    KYT_LOG_INFO(QStringLiteral("Process Job Queue"));
    if (m_isJobExecutorBusy) {
        KYT_LOG_INFO(QStringLiteral("Jobs are not yet finished by Job Executor, waiting for completion signal."));
        // The watchdog is single-shot and is gone once it has fired, while the executor may still
        // be busy. Arming it again here has the next scheduled batch checked once more against the
        // running dispatch.
        if (!mp_jobExecutorTimer)
            startJobExecutorTimer(WATCHDOG_DOWNLOAD_MINUTES);
        return;
    }
    // signalDeployCompleted goes out only when there is neither a scheduled time nor a pooled
    // request left.
    if (m_scheduleDateTimeList.isEmpty()) {
        if (m_requestPool.isEmpty()) {
            KYT_LOG_INFO(QStringLiteral("No more jobs available"));
            emit signalDeployCompleted();
        } else {
            KYT_LOG_INFO(QStringLiteral("No scheduled jobs available"));
            sendNonScheduleJobsToJobExecutor();
        }
        return;
    }
    // Only the first time is looked at, so the list has to be kept with the earliest batch in
    // front. A later batch is not considered while this one stands there.
    const QString t = m_scheduleDateTimeList.first();
    const JobEntryList jobs = m_scheduleJobHash.values(t);
    if (jobs.isEmpty() || m_startedBatchTimes.contains(t)) {
        // A batch without jobs (its time is released as its last job leaves, so this is only a
        // safety net) is dropped there; the rest of a batch that has begun follows at once.
        sendScheduleJobsToJobExecutor();
        return;
    }
    // The clock of the first job's appliance stands for the whole batch.
    const QString now = applianceNow(jobs.first()->m_applianceIp, true);
    if (!CScheduleTime::isValid(now)) {
        // Without the appliance's time nothing says whether the batch is due: it is held, never
        // sent early, and the next event asks the appliance again.
        KYT_LOG_ERROR(QStringLiteral("Appliance %1 gave no readable current time (\"%2\"); the scheduled batch at %3 "
                                     "is held until its clock can be read")
                          .arg(jobs.first()->m_applianceIp, now, t));
        // Holding the batch does not hold the plain orders: they may go out while its clock cannot
        // be read.
        if (!m_requestPool.isEmpty())
            sendNonScheduleJobsToJobExecutor();
        return;
    }
    // Positive while the time is still ahead: a batch at 10:00 gives 45 when the appliance says
    // 09:15, and -4 when it says 10:04.
    const int f = CScheduleTime::minutesRemaining(t, now);
    if (f <= 0) {
        // A batch may start late by up to MISSED_AFTER_MINUTES, that limit included. One minute
        // beyond it the whole batch goes to the schedule-failed side instead of being sent.
        if (f >= -MISSED_AFTER_MINUTES) {
            KYT_LOG_INFO(QStringLiteral("Schedule time %1 arrived for next batch with %2 minutes difference").arg(t).arg(f));
            sendScheduleJobsToJobExecutor();
        } else {
            KYT_LOG_ERROR(QStringLiteral("Schedule time %1 missed for next batch with %2 minutes difference").arg(t).arg(f));
            moveToScheduleFailed(jobs);
        }
        return;
    }
    KYT_LOG_INFO(QStringLiteral("%1 minutes remaining for the next scheduled deploy").arg(f));
    // The nearer the batch, the less may occupy the executor. At 60 minutes or more a plain batch
    // may run, or a download if the pool is empty; from 59 down to 30 only a download may start,
    // even if plain orders wait; below 30 nothing is sent. So 75 allows a plain batch, 45 a
    // download, and 10 keeps the executor free.
    if (f >= 60) {
        if (!m_requestPool.isEmpty())
            sendNonScheduleJobsToJobExecutor();
        else
            sendComponentDownloadToJobExecutor(JobEntryPtr());
    } else if (f >= 30) {
        sendComponentDownloadToJobExecutor(JobEntryPtr());
    }
}

int CJobManager::batchSizeForBaseline(const QString& qomId) const
{
    // An unknown QOM gets the small size, since there is no engine version to judge by.
    const BaseLineDataPtr baseline = m_baselineHash.value(qomId);
    return baseline ? batchSizeForEngineVersion(baseline->m_jyrVersion) : SMALL_BATCH_SIZE;
}

// Sends one batch made of requests like the first in the pool, or, if the engine version is still
// unknown, asks for the engine first and leaves the pool untouched. In that case the download
// completion leads back here through processJobQueues().
void CJobManager::sendNonScheduleJobsToJobExecutor()
{
    KYT_LOG_INFO(QStringLiteral("Check and send non-schedule jobs to Job executor if available"));
    if (m_requestPool.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("No non-schedule jobs available"));
        return;
    }
    const TessuraRequestPtr first = m_requestPool.first();
    const BaseLineDataPtr baseline = m_baselineHash.value(first->m_qomId);
    int size = SMALL_BATCH_SIZE;
    if (!baseline || baseline->m_jyrVersion.isEmpty()) {
        // Without a version the batch size cannot be chosen, so the engine is fetched first. A
        // record marked DOWNLOAD_FAILED falls through with SMALL_BATCH_SIZE; asking again would
        // meet the same failure with another download each time.
        if (!baseline || baseline->m_downloadStatus != QLatin1String(CBaseLineData::DOWNLOAD_FAILED)) {
            // The first request matches its own criteria, so the list holds one element. The
            // jobs.first() below further relies on getJobEntries() returning an entry for it.
            const TessuraRequestList matching = getMatchingRequests(m_requestPool, 1, first->m_qomId,
                                                                    first->m_installType, first->m_forceInstall);
            KYT_LOG_INFO(QStringLiteral("requiredRequestList count %1").arg(matching.size()));
            const JobEntryList jobs = getJobEntries(matching);
            sendComponentDownloadToJobExecutor(jobs.first());
            return;
        }
    } else {
        size = batchSizeForEngineVersion(baseline->m_jyrVersion);
    }
    KYT_LOG_INFO(QStringLiteral("jobBatchSize %1").arg(size));
    // The batch is a list of its own, which is why the loop below can take its requests out of
    // m_requestPool while walking it.
    const TessuraRequestList batch =
        getMatchingRequests(m_requestPool, size, first->m_qomId, first->m_installType, first->m_forceInstall);
    for (const TessuraRequestPtr& request : batch) {
        // The ids must be in place before the dispatch, because slotJobExecutionCompleted()
        // accepts an answer by comparing it with this list.
        m_inProgressJobIds.append(request->m_serverProfileUuid);
        KYT_LOG_INFO(QStringLiteral("Job ID %1 appended in the in progress list").arg(request->m_serverProfileUuid));
        removeFromRequestPool(request->m_serverProfileUuid);
    }
    const JobEntryList jobs = getJobEntries(batch);
    dispatchBatch(jobs, DISPATCH_NON_SCHEDULED_BATCH);
}

// Sends the next part of the first scheduled batch without looking at the clock; whether the batch
// is due is settled in processJobQueues(). A batch larger than the batch size goes out over
// several calls.
void CJobManager::sendScheduleJobsToJobExecutor()
{
    if (m_scheduleDateTimeList.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("No scheduled jobs available"));
        return;
    }
    const QString t = m_scheduleDateTimeList.first();
    JobEntryList waiting;
    for (const JobEntryPtr& job : m_scheduleJobHash.values(t)) {
        // Started jobs stay in the hash until they are cleaned up, so they are skipped here to
        // keep them from being sent twice.
        if (job->m_status != CJobEntry::JOB_DEPLOY_STARTED)
            waiting.append(job);
    }
    if (waiting.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("No jobs left in the batch at %1; it is dropped").arg(t));
        // The call that follows relies on dropBatch() taking this time out of the list; if it
        // stayed at the head, the two methods would call each other without end.
        dropBatch(t);
        processJobQueues();
        return;
    }
    // QHash and QMap list the values of one key with the most recently inserted first, so this is
    // the job added last. Its QOM, install type and force flag decide which plain orders may join
    // the batch.
    const JobEntryPtr last = waiting.first();
    const BaseLineDataPtr baseline = m_baselineHash.value(last->m_qomId);
    int size = SMALL_BATCH_SIZE;
    if (!baseline || baseline->m_jyrVersion.isEmpty()) {
        if (!baseline || baseline->m_downloadStatus != QLatin1String(CBaseLineData::DOWNLOAD_FAILED)) {
            // The jobs are not marked as started and the time is not in m_startedBatchTimes yet,
            // so after the download processJobQueues() checks the clock again before the batch
            // goes.
            sendComponentDownloadToJobExecutor(last);
            return;
        }
        // After a failed download the batch is staged as a plain order is: its staging tries the
        // download once more (a pre-download an hour ago may have met a server that is back
        // now) and, failing, fails the staging of its nodes. Asking for the engine again instead
        // would answer each failure with the next download at once, for the whole window.
    } else {
        size = batchSizeForEngineVersion(baseline->m_jyrVersion);
    }
    KYT_LOG_INFO(QStringLiteral("jobBatchSize %1").arg(size));
    // With 12 waiting jobs and a size of 5, five go now, five in the next dispatch, and the last
    // two leave room for up to three matching plain orders.
    JobEntryList jobs = waiting.mid(0, size);
    if (waiting.size() > size) {
        KYT_LOG_INFO(QStringLiteral("The batch at %1 holds %2 jobs; %3 go now, the rest in the next dispatch")
                         .arg(t)
                         .arg(waiting.size())
                         .arg(size));
    } else if (jobs.size() < size) {
        // Free places are filled from the pool, only with requests that equal the chosen job in
        // QOM, install type and force flag. They leave the pool at once, so that a later plain
        // batch does not take them as well.
        const TessuraRequestList extra = getMatchingRequests(m_requestPool, size - jobs.size(), last->m_qomId,
                                                             last->m_installType, last->m_forceInstall);
        for (const TessuraRequestPtr& request : extra)
            removeFromRequestPool(request->m_serverProfileUuid);
        jobs.append(getJobEntries(extra));
    }
    for (const JobEntryPtr& job : qAsConst(jobs)) {
        // The list points to the same entries as m_scheduleJobHash, so this status is what the
        // next call filters by when it sends the rest of the batch.
        job->m_status = CJobEntry::JOB_DEPLOY_STARTED;
        m_inProgressJobIds.append(job->m_jobId);
        KYT_LOG_INFO(QStringLiteral("Job ID %1 appended in the in progress list").arg(job->m_jobId));
    }
    // From here on processJobQueues() sends the rest of this batch without a clock check.
    // Otherwise a long first part could push the remaining jobs past the missed limit.
    m_startedBatchTimes.insert(t);
    NodeDataList nodes = getNodeDatasForScheduledNodes(m_inProgressJobIds, QStringLiteral("In Progress"));
    // A failed status update is only logged; the batch is dispatched all the same.
    if (!nodes.isEmpty() && (!mp_nodeAccess || mp_nodeAccess->updateNodeDataScheduleStatus(nodes) != 0))
        KYT_LOG_INFO(QStringLiteral("Schedule status could not be changed"));
    dispatchBatch(jobs, DISPATCH_SCHEDULED_BATCH);
}

void CJobManager::dispatchBatch(const JobEntryList& jobs, DispatchKind kind)
{
    // The busy flag, the kind and the job list are set before the signal goes out, since the
    // completion slot judges an answer by them.
    setJobExecutorBusy();
    const QString text = kind == DISPATCH_SCHEDULED_BATCH ? QStringLiteral("Sending %1 scheduled jobs to Job Executor")
                                                          : QStringLiteral("Sending %1 non-schedule jobs to Job Executor");
    KYT_LOG_INFO(text.arg(jobs.size()));
    m_dispatchKind = kind;
    // The manager keeps its own entries here while the executor works on copies.
    // slotGiveUpDispatch() walks this list to report the hosts if no answer comes.
    m_dispatchedJobs = jobs;
    JobEntryList copies;
    for (const JobEntryPtr& job : jobs)
        copies.append(copyForDispatch(*job));
    // The first job's baseline goes along for the whole batch, so callers should pass jobs of one
    // QOM. It is sent as a copy, or as null if there is no record; what the executor learns
    // returns through takeStagingOutcome().
    const BaseLineDataPtr baseline = jobs.isEmpty() ? BaseLineDataPtr() : m_baselineHash.value(jobs.first()->m_qomId);
    emit signalJobExecute(copies, baseline ? BaseLineDataPtr(new CBaseLineData(*baseline)) : BaseLineDataPtr());
    // The two timers do different work: the first only protects the next scheduled batch from a
    // long run, the second ends the dispatch itself.
    startJobExecutorTimer(WATCHDOG_BATCH_MINUTES);
    startGiveUpTimer(GIVE_UP_BATCH_MINUTES);
}

// With a job given, fetches only the engine for its QOM. With a null pointer, looks for a QOM
// whose download is still pending and fetches its components, and leaves the executor free if
// there is none.
void CJobManager::sendComponentDownloadToJobExecutor(const JobEntryPtr& given)
{
    JobEntryPtr job = given;
    DispatchKind kind = DISPATCH_ENGINE_DOWNLOAD;
    if (job) {
        KYT_LOG_INFO(QStringLiteral("Send JYR download signal to Job executor"));
        // copyForDispatch() carries m_kind over, so it has to be set before the copy is made for
        // the signal.
        job->m_kind = CJobEntry::DOWNLOAD_ENGINE_ONLY;
    } else {
        // Only DOWNLOAD_PENDING qualifies. A QOM that failed or is in progress is passed over, so
        // a failed pre-download is not repeated from here.
        auto pending = [this](const JobEntryPtr& candidate) {
            const BaseLineDataPtr baseline = m_baselineHash.value(candidate->m_qomId);
            return baseline && baseline->m_downloadStatus == QLatin1String(CBaseLineData::DOWNLOAD_PENDING);
        };
        // Scheduled batches are searched before plain jobs, in list order, and each is judged by
        // its first job alone.
        for (const QString& t : qAsConst(m_scheduleDateTimeList)) {
            const JobEntryList jobs = m_scheduleJobHash.values(t);
            if (!jobs.isEmpty() && pending(jobs.first())) {
                job = jobs.first();
                break;
            }
        }
        // The test of job in the condition skips this search if a scheduled one was found, and
        // ends it at the first hit.
        for (int i = 0; !job && i < m_nonScheduleJobList.size(); ++i) {
            if (pending(m_nonScheduleJobList.at(i)))
                job = m_nonScheduleJobList.at(i);
        }
        if (!job) {
            KYT_LOG_INFO(QStringLiteral("Components for all QOMs have been downloaded no need to send signal to Job "
                                        "Executor"));
            return;
        }
        KYT_LOG_INFO(QStringLiteral("Send JYR and component download to Job executor."));
        // pending() has just found this record, so the lookup cannot give null. The new status
        // keeps a later search from choosing the same QOM again.
        m_baselineHash.value(job->m_qomId)->m_downloadStatus = QLatin1String(CBaseLineData::DOWNLOAD_INPROGRESS);
        job->m_kind = CJobEntry::DOWNLOAD_COMPONENTS;
        kind = DISPATCH_COMPONENT_DOWNLOAD;
    }
    setJobExecutorBusy();
    m_dispatchKind = kind;
    m_dispatchedJobs = JobEntryList{job};
    KYT_LOG_INFO(QStringLiteral("Sending component download signal for %1 to Job Executor").arg(job->m_qomId));
    startJobExecutorTimer(WATCHDOG_DOWNLOAD_MINUTES);
    startGiveUpTimer(GIVE_UP_DOWNLOAD_MINUTES);
    const BaseLineDataPtr baseline = m_baselineHash.value(job->m_qomId);
    emit signalDownloadComponents(copyForDispatch(*job),
                                  baseline ? BaseLineDataPtr(new CBaseLineData(*baseline)) : BaseLineDataPtr());
}

TessuraRequestList CJobManager::getMatchingRequests(const TessuraRequestList& requests, int count,
                                                    const QString& baselineId, const QString& installType, bool force)
{
    TessuraRequestList matching;
    for (const TessuraRequestPtr& request : requests) {
        // Stops at the requested count and keeps the order of the input. A count of zero or less
        // gives an empty list.
        if (matching.size() >= count)
            break;
        if (request->m_qomId == baselineId && request->m_installType == installType && request->m_forceInstall == force)
            matching.append(request);
    }
    return matching;
}

TessuraRequestList CJobManager::getHighestNoOfMatchingRequests(const TessuraRequestList& requests)
{
    // Groups in order of first appearance, so that of two equal groups the earlier one wins.
    QStringList order;
    QHash<QString, TessuraRequestList> groups;
    for (const TessuraRequestPtr& request : requests) {
        // The force flag becomes a last character of value 1 or 0, so forced and unforced requests
        // fall into different groups. It also means that a key is never a null string, which best
        // uses below for "nothing chosen yet".
        const QString key = request->m_qomId + request->m_installType + QChar(request->m_forceInstall ? 1 : 0);
        if (!groups.contains(key))
            order.append(key);
        // Prepending turns the order round: matching requests 1, 2, 3 come back as 3, 2, 1.
        groups[key].prepend(request);
    }
    QString best;
    for (const QString& key : qAsConst(order)) {
        // The comparison is strict, so with groups of 2, 3 and 3 the second is chosen and the
        // third does not replace it.
        if (best.isNull() || groups.value(key).size() > groups.value(best).size())
            best = key;
    }
    return best.isNull() ? TessuraRequestList() : groups.value(best);
}

void CJobManager::setJobExecutorBusy()
{
    m_isJobExecutorBusy = true;
    KYT_LOG_INFO(QStringLiteral("Marked Job Executor as Busy"));
}

void CJobManager::setJobExecutorFree()
{
    m_isJobExecutorBusy = false;
    KYT_LOG_INFO(QStringLiteral("Marked Job Executor as Free"));
}

void CJobManager::startJobExecutorTimer(int minutes)
{
    // A running watchdog keeps its first deadline; a second call neither extends nor shortens it.
    if (mp_jobExecutorTimer)
        return;
    mp_jobExecutorTimer = new QTimer(this);
    connect(mp_jobExecutorTimer, &QTimer::timeout, this, &CJobManager::slotCheckJobCompletionStatus);
    mp_jobExecutorTimer->setSingleShot(true);
    mp_jobExecutorTimer->start(minutesToMs(minutes));
}

void CJobManager::stopJobExecutorTimer()
{
    if (!mp_jobExecutorTimer)
        return;
    mp_jobExecutorTimer->stop();
    mp_jobExecutorTimer->disconnect(this);
    // This can run inside the timer's own timeout signal, through slotCheckJobCompletionStatus(),
    // so the object is deleted later, from the event loop. The null pointer then allows a new
    // watchdog to be started.
    mp_jobExecutorTimer->deleteLater();
    mp_jobExecutorTimer = nullptr;
}

void CJobManager::startGiveUpTimer(int minutes)
{
    // Unlike the watchdog, this timer is replaced, so each dispatch gets its full time and not the
    // rest of an earlier one.
    stopGiveUpTimer();
    mp_giveUpTimer = new QTimer(this);
    connect(mp_giveUpTimer, &QTimer::timeout, this, &CJobManager::slotGiveUpDispatch);
    mp_giveUpTimer->setSingleShot(true);
    mp_giveUpTimer->start(minutesToMs(minutes));
}

void CJobManager::stopGiveUpTimer()
{
    if (!mp_giveUpTimer)
        return;
    mp_giveUpTimer->stop();
    mp_giveUpTimer->disconnect(this);
    // slotGiveUpDispatch() calls this from the timer's own timeout, hence the deferred delete here
    // too.
    mp_giveUpTimer->deleteLater();
    mp_giveUpTimer = nullptr;
}

// Puts the dispatch state back to idle as a whole. Callers that still need the kind, the ids or
// the jobs must read them before this call, as it clears all three.
void CJobManager::endDispatch()
{
    stopJobExecutorTimer();
    stopGiveUpTimer();
    m_dispatchKind = DISPATCH_NONE;
    m_inProgressJobIds.clear();
    m_dispatchedJobs.clear();
    setJobExecutorFree();
}

// Does not end the running dispatch. It only looks at whether the next scheduled batch comes too
// close to it, and moves that batch if so.
void CJobManager::slotCheckJobCompletionStatus()
{
    stopJobExecutorTimer();
    if (!m_isJobExecutorBusy)
        return;
    // While a scheduled batch runs it stands first in the list; the next one follows it.
    const int index = m_dispatchKind == DISPATCH_SCHEDULED_BATCH ? 1 : 0;
    if (index >= m_scheduleDateTimeList.size())
        return;
    const QString t = m_scheduleDateTimeList.at(index);
    const JobEntryList jobs = m_scheduleJobHash.values(t);
    if (jobs.isEmpty())
        return; // an emptied batch's time is released at once; nothing to delay
    const QString now = applianceNow(jobs.first()->m_applianceIp, true);
    if (!CScheduleTime::isValid(now)) {
        KYT_LOG_ERROR(QStringLiteral("Appliance %1 gave no readable current time (\"%2\"); the batch at %3 is not "
                                     "delayed")
                          .arg(jobs.first()->m_applianceIp, now, t));
        return;
    }
    // Matches the 60-minute limit in processJobQueues(): a batch 60 minutes away is left alone,
    // one at 59 is delayed, and so is one already due, whose value is zero or negative.
    if (CScheduleTime::minutesRemaining(t, now) <= 59)
        delayNextScheduledBatch(index);
}

// Ends a dispatch that got no answer. A download only marks its baseline as failed and the queue
// goes on; a batch has its hosts reported as failed and its jobs removed.
void CJobManager::slotGiveUpDispatch()
{
    stopGiveUpTimer();
    if (!m_isJobExecutorBusy)
        return;
    const bool download = m_dispatchKind == DISPATCH_COMPONENT_DOWNLOAD || m_dispatchKind == DISPATCH_ENGINE_DOWNLOAD;
    KYT_LOG_ERROR(QStringLiteral("Job Executor did not answer its %1 of %2 jobs in time; the dispatch is given up")
                      .arg(download ? QStringLiteral("download") : QStringLiteral("batch"))
                      .arg(m_dispatchedJobs.size()));
    emit signalAbandonDispatch();
    if (download) {
        // value(0) gives a null pointer for an empty list, where first() would not be allowed.
        const JobEntryPtr job = m_dispatchedJobs.value(0);
        const BaseLineDataPtr baseline = job ? m_baselineHash.value(job->m_qomId) : BaseLineDataPtr();
        // The failed mark lets the next batch of this QOM go on without a known engine version, in
        // place of another engine request.
        if (baseline)
            baseline->m_downloadStatus = QLatin1String(CBaseLineData::DOWNLOAD_FAILED);
        endDispatch();
        processJobQueues();
        return;
    }
    // The nodes are shown as failed to stage, and their requests count as finished.
    for (const JobEntryPtr& job : qAsConst(m_dispatchedJobs)) {
        KYT_LOG_ERROR(QStringLiteral("Job %1 of host %2 failed: no answer from the Job Executor")
                          .arg(job->m_jobId, job->m_hostId));
        m_stateChangeHash.insert(CNodeData::NODE_STAGE_FAILED, job->m_hostId);
    }
    // Copied so that the cleanup works on a list of its own, whatever happens to
    // m_inProgressJobIds meanwhile.
    const QStringList ids = m_inProgressJobIds;
    cleanUpJobEntryFromHash(ids);
    endDispatch();
    // The given-up batch held its place while it was being sent; emptied, it holds no slot now.
    releaseEmptyBatches();
    sendStateChangeMessageToRisManager();
}

void CJobManager::slotJobExecutionCompleted(QStringList jobIdList, BaseLineDataPtr learnt)
{
    bool current = m_isJobExecutorBusy
        && (m_dispatchKind == DISPATCH_SCHEDULED_BATCH || m_dispatchKind == DISPATCH_NON_SCHEDULED_BATCH);
    // One known id is enough. With A, B and C in progress, an answer naming C and D is accepted,
    // and one naming only D is ignored. An empty list is taken as the answer to the running batch.
    if (current && !jobIdList.isEmpty()) {
        current = false;
        for (const QString& id : qAsConst(jobIdList))
            current = current || m_inProgressJobIds.contains(id);
    }
    if (!current) {
        // An answer to a dispatch that was given up: its jobs are gone already.
        KYT_LOG_WARN(QStringLiteral("Completion of jobs %1 matches no running batch; ignored")
                         .arg(jobIdList.join(QStringLiteral(", "))));
        return;
    }
    // Done before the queue is processed again, so that the next batch is sized by the engine
    // version just learnt.
    takeStagingOutcome(learnt);
    // Only the jobs the executor named are set to Completed; those added to the finished list
    // below leave the queue without that status.
    NodeDataList nodes = getNodeDatasForScheduledNodes(jobIdList, QStringLiteral("Completed"));
    if (!nodes.isEmpty()) {
        if (mp_nodeAccess && mp_nodeAccess->updateNodeDataScheduleStatus(nodes) == 0)
            KYT_LOG_INFO(QStringLiteral("Successfully updated schedule status as Completed"));
        else
            KYT_LOG_INFO(QStringLiteral("Failed to update schedule status as Completed"));
    }
    // Every job of the dispatch leaves the queues, also one the executor did not list: the
    // dispatch is over, and a job left behind as started would hold its batch for good.
    QStringList finished = jobIdList;
    for (const QString& id : qAsConst(m_inProgressJobIds)) {
        if (!finished.contains(id)) {
            KYT_LOG_WARN(QStringLiteral("Job %1 was not reported by the Job Executor; it leaves the queue").arg(id));
            finished.append(id);
        }
    }
    // Has to follow the loop above, since it empties m_inProgressJobIds.
    endDispatch();
    cleanUpJobEntryFromHash(finished);
    // Also when its jobs had left it while it ran (a deleted node): the finished batch's place
    // is no longer held.
    releaseEmptyBatches();
    processJobQueues();
}

void CJobManager::slotComponentDownloadCompleted(QString qomID, QString jyrVersion)
{
    const bool download = m_dispatchKind == DISPATCH_COMPONENT_DOWNLOAD || m_dispatchKind == DISPATCH_ENGINE_DOWNLOAD;
    const JobEntryPtr job = m_dispatchedJobs.value(0);
    // The answer must fit the running download by QOM as well, so a late one for another QOM
    // cannot end the current dispatch.
    if (!m_isJobExecutorBusy || !download || !job || job->m_qomId != qomID) {
        KYT_LOG_WARN(QStringLiteral("Download completion for %1 matches no running download; ignored").arg(qomID));
        return;
    }
    const DispatchKind kind = m_dispatchKind;
    KYT_LOG_INFO(QStringLiteral("Component download Completed for qom %1").arg(qomID));
    KYT_LOG_INFO(QStringLiteral("JYR version is  %1").arg(jyrVersion));
    const BaseLineDataPtr baseline = m_baselineHash.value(qomID);
    if (!baseline) {
        KYT_LOG_ERROR(QStringLiteral("Baseline Data is empty for %1").arg(qomID));
    } else if (jyrVersion.isEmpty()) {
        // An empty version is how a failed download is reported.
        baseline->m_downloadStatus = QLatin1String(CBaseLineData::DOWNLOAD_FAILED);
    } else {
        baseline->m_jyrVersion = jyrVersion;
        // An engine-only download gets a status of its own, though it is no longer pending, so the
        // search for component pre-downloads passes this QOM over.
        baseline->m_downloadStatus = QLatin1String(kind == DISPATCH_ENGINE_DOWNLOAD ? CBaseLineData::DOWNLOAD_ENGINE_ONLY
                                                                                   : CBaseLineData::DOWNLOAD_COMPLETED);
    }
    // Reached also when the baseline record is gone, so that the executor does not stay marked as
    // busy.
    endDispatch();
    processJobQueues();
}

void CJobManager::takeStagingOutcome(const BaseLineDataPtr& learnt)
{
    // Nothing is added for an unknown QOM: what was learnt is dropped if there is no record to
    // update.
    const BaseLineDataPtr record = learnt ? m_baselineHash.value(learnt->m_qomId) : BaseLineDataPtr();
    if (!record)
        return;
    // An empty field means that the executor has nothing new to say, so the stored version or
    // status stays as it is.
    if (!learnt->m_jyrVersion.isEmpty() && learnt->m_jyrVersion != record->m_jyrVersion) {
        KYT_LOG_INFO(QStringLiteral("Staging of %1 found engine version %2 (was \"%3\")")
                         .arg(learnt->m_qomId, learnt->m_jyrVersion, record->m_jyrVersion));
        record->m_jyrVersion = learnt->m_jyrVersion;
    }
    if (!learnt->m_downloadStatus.isEmpty())
        record->m_downloadStatus = learnt->m_downloadStatus;
}
