#include "jobmanager.h"

#include <algorithm>
#include <iterator>

#include <QDir>
#include <QHostAddress>
#include <QRegularExpression>
#include <QThread>

#include "global.h"
#include "jobexecutor.h"
#include "log.h"
#include "scheduletime.h"

CJobManager::CJobManager()
    : CThreadedComponent(QStringLiteral("JobManager"))
{
}

CJobManager::~CJobManager()
{
    // The executor is this manager's. It goes with the manager only once its thread has ended:
    // on a running thread a queued call may still be on its way to it. The service's manager
    // lasts as long as the process, so this frees the executors of shorter-lived managers.
    if (mp_jobExecutor) {
        const QThread* thread = mp_jobExecutor->ownThread();
        if (!thread || !thread->isRunning())
            delete mp_jobExecutor;
    }
}

CJobExecutor* CJobManager::jobExecutor()
{
    if (!mp_jobExecutor)
        mp_jobExecutor = new CJobExecutor();
    return mp_jobExecutor;
}

int CJobManager::initialize(CRisManager* publisher)
{
    const int result = setupJobManagerInterfaces(publisher);
    if (result != 0)
        KYT_LOG_ERROR(QStringLiteral("Job Manager Initialization Failed"));
    return result;
}

int CJobManager::setupJobManagerInterfaces(CRisManager* publisher)
{
    mp_risManager = publisher;
    (void)jobExecutor();
    // The executor lives on its own thread: jobs and baselines go there as copies, its answers
    // come back to this object's thread. Unique, so a second initialize adds no second delivery.
    const Qt::ConnectionType queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    connect(this, &CJobManager::signalJobExecute, mp_jobExecutor, &CJobExecutor::slotJobExecute, queued);
    connect(mp_jobExecutor, &CJobExecutor::signalJobExecutionCompleted, this, &CJobManager::slotJobExecutionCompleted,
            queued);
    connect(this, &CJobManager::signalDownloadComponents, mp_jobExecutor, &CJobExecutor::slotDownloadComponentsOnly,
            queued);
    connect(mp_jobExecutor, &CJobExecutor::signalDownloadCompleted, this, &CJobManager::slotComponentDownloadCompleted,
            queued);
    connect(this, &CJobManager::signalAbandonDispatch, mp_jobExecutor, &CJobExecutor::slotAbandonDispatch,
            queued);
    if (mp_jobExecutor->initialize(publisher) != 0) {
        KYT_LOG_ERROR(QStringLiteral("Job Executor object initialization failed"));
        return 1;
    }
    return 0;
}

void CJobManager::setApplianceClock(ApplianceClock clock)
{
    m_applianceClock = std::move(clock);
}

void CJobManager::setNodeAccess(std::unique_ptr<CJobNodeAccess> nodeAccess)
{
    mp_nodeAccess = std::move(nodeAccess);
}

int CJobManager::minutesRemainingForSchedule(const QString& schedule, const QString& now)
{
    return CScheduleTime::minutesRemaining(schedule, now);
}

int CJobManager::batchSizeForEngineVersion(const QString& version)
{
    // "major.minor", possibly with further parts; each compared as a number, so 8.10 is later
    // than 8.2 and 10.1 later than 8.9.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,6})(?:\\.(\\d{1,6}))?(?:\\.\\d{1,6})*$"));
    const QRegularExpressionMatch match = pattern.match(version.trimmed());
    if (!match.hasMatch())
        return SMALL_BATCH_SIZE;
    const int major = match.captured(1).toInt();
    const int minor = match.captured(2).isEmpty() ? 0 : match.captured(2).toInt();
    return (major > 8 || (major == 8 && minor >= 2)) ? LARGE_BATCH_SIZE : SMALL_BATCH_SIZE;
}

bool CJobManager::isUsableRequest(const CTessuraRequest& request, QString& reason)
{
    // The host address names the node's report folder and the baseline ID its engine folder;
    // both are later read and cleaned up, so neither may step out of the staging tree.
    static const QRegularExpression hostName(QStringLiteral("^[A-Za-z0-9.-]+$"));
    static const QRegularExpression baselineId(QStringLiteral("^[A-Za-z0-9._-]+$"));
    const QString& host = request.m_hostIp;
    const bool hostOk = !QHostAddress(host).isNull()
        || (hostName.match(host).hasMatch() && !host.contains(QLatin1String("..")) && host != QLatin1String("."));
    if (!hostOk) {
        reason = QStringLiteral("host address \"%1\" is neither an IP address nor a host name").arg(host);
        return false;
    }
    const QString& qom = request.m_qomId;
    if (!baselineId.match(qom).hasMatch() || qom.contains(QLatin1String(".."))) {
        reason = QStringLiteral("baseline ID \"%1\" is not a plain identifier").arg(qom);
        return false;
    }
    return true;
}

JobEntryList CJobManager::scheduledJobs(const QString& batchTime) const
{
    return m_scheduleJobHash.values(batchTime);
}

QStringList CJobManager::pooledJobIds() const
{
    QStringList ids;
    for (const TessuraRequestPtr& request : m_requestPool)
        ids.append(request->m_serverProfileUuid);
    return ids;
}

QString CJobManager::applianceNow(const QString& applianceAddress, bool refresh) const
{
    return m_applianceClock ? m_applianceClock(applianceAddress, refresh) : QString();
}

// ---- intake ----

void CJobManager::slotTessuraOrdersShown(QStringList profileIds)
{
    m_shownOrders.clear();
    for (const QString& id : qAsConst(profileIds))
        m_shownOrders.insert(id.toLower());
    m_hasShownOrders = true;
}

void CJobManager::slotTessuraQueueRead(TessuraRequestList requests)
{
    KYT_LOG_INFO(QStringLiteral("Received %1 number Tessura Requests").arg(requests.size()));
    processTessuraRequestList(requests);
    m_hasShownOrders = false;
    m_shownOrders.clear();
    if (!m_existingScheduleRequests.isEmpty()) {
        if (m_isFirstPoll)
            KYT_LOG_INFO(QStringLiteral("This is First polling operation after service re-started, load all "
                                        "Scheduled/ScheduleDelayed requests and re-create batches."));
        else
            KYT_LOG_INFO(QStringLiteral("%1 Scheduled/ScheduleDelayed requests this Job Manager does not hold are "
                                        "put back into their batches.")
                             .arg(m_existingScheduleRequests.size()));
        createScheduleBatchesForExistinRequests();
        m_existingScheduleRequests.clear();
    }
    if (!m_newScheduleRequestHash.isEmpty())
        addScheduleRequestsToBatches();
    writeJobDetailsinLogFile();
    if (!m_changedRequests.isEmpty())
        sendDataUpdateSignalToNodeManager();
    else if (!m_stateChangeHash.isEmpty() || !m_deferredDelayedNodes.isEmpty())
        sendStateChangeMessageToRisManager();
    else
        processJobQueues();
    m_isFirstPoll = false;
}

void CJobManager::processTessuraRequestList(const TessuraRequestList& requests)
{
    KYT_LOG_INFO(QStringLiteral("Processing %1 number of Tessura Requests").arg(requests.size()));
    QHash<QString, JobEntryPtr> remaining = getScheduleJobHash();
    m_changedRequests.clear();
    m_newScheduleRequestHash.clear();

    for (const TessuraRequestPtr& request : requests) {
        if (!request)
            continue;
        const QString jobId = request->m_serverProfileUuid;
        QString reason;
        if (!isUsableRequest(*request, reason)) {
            KYT_LOG_ERROR(QStringLiteral("Request %1 of host %2 refused: %3").arg(jobId, request->m_hostId, reason));
            continue;
        }
        if (m_inProgressJobIds.contains(jobId)) {
            KYT_LOG_INFO(QStringLiteral("The host %1 is in progress of deployment list of %2.")
                             .arg(request->m_hostId, m_inProgressJobIds.join(QStringLiteral(", "))));
            continue;
        }
        // A request reported scheduled but without a schedule time is a plain order: its
        // schedule was removed while the order stayed, and a batch without a time cannot be kept.
        const bool reportedScheduled = request->m_updateStatus == 5 || request->m_updateStatus == 6;
        const JobEntryPtr waiting = request->m_scheduleDateTime.isEmpty() ? JobEntryPtr() : waitingScheduledJob(jobId);
        bool takeSchedule = false;
        // The time a changed order keeps; empty: it is placed at its schedule.
        QString keptTime;
        if (request->m_scheduleDateTime.isEmpty()) {
            request->m_scheduled = false;
            KYT_LOG_INFO(QStringLiteral("Processing Non-Schedule Tessura Request %1").arg(request->m_hostId));
            removeFromScheduleJobHash(jobId);
            addUpdateRequestPool(request);
            addUpdateNonScheduleJobHash(request);
        } else if (waiting) {
            // The order as it was accepted waits in a batch: it stays there unless what it asks
            // for changed, whatever state the appliance reports for it.
            takeSchedule = waiting->m_status != CJobEntry::JOB_DEPLOY_STARTED && isScheduledOrderChanged(*request, *waiting);
            if (!takeSchedule)
                KYT_LOG_INFO(QStringLiteral("No changes in the Tessura Request %1").arg(request->m_hostId));
            else
                keptTime = timeKeptOverChange(*request, waiting);
        } else if (reportedScheduled || isHeldScheduledByItsNode(*request)) {
            // Also an order its processor shows "Pending" while its node is Scheduled or
            // ScheduleDelayed for it: that page only lacks what this service has not yet written
            // there (a publication owed across a start), and the order waits as its node does.
            switch (judgeUnheldScheduledOrder(*request)) {
            case UnheldOrder::Rebuild: {
                // Accepted before, and this manager holds nothing of it (a start, polls that
                // handed nothing over, an order shown again): its batch is made again, at the
                // time its node waits for.
                CNodeData node;
                if (mp_nodeAccess && mp_nodeAccess->getNodeData(request->m_hostId, node) == 0
                    && waitsForOrder(node, *request) && CScheduleTime::isValid(node.m_scheduleDateTime))
                    takeTimeOfNode(*request, node);
                m_existingScheduleRequests.append(request);
                request->m_scheduleStatus = QStringLiteral("Waiting");
                m_changedRequests.append(request);
                // Recorded as accepted, so that a later change of it is seen.
                for (auto it = m_processedScheduleHash.begin(); it != m_processedScheduleHash.end();)
                    it = it.value() == jobId ? m_processedScheduleHash.erase(it) : std::next(it);
                m_processedScheduleHash.insert(request->m_scheduleDateTime, jobId);
                break;
            }
            case UnheldOrder::TakeAsChanged:
                takeSchedule = true;
                keptTime = timeKeptOverChange(*request, JobEntryPtr());
                break;
            case UnheldOrder::Missed:
                request->m_scheduled = true;
                request->m_scheduleStatus = QStringLiteral("Missed");
                m_stateChangeHash.insert(CNodeData::NODE_SCHEDULE_FAILED, request->m_hostId);
                m_changedRequests.append(request);
                break;
            case UnheldOrder::LeaveAlone:
                break;
            }
        } else if (isScheduleRequestProcessed(request.data())) {
            // Accepted before under the same time, and what its node holds is that order's:
            // nothing to take.
        } else {
            // A new or re-timed schedule, a retry, or an order changed over its outcome: a new
            // order, taken unless its host's run goes on (asked again here: the node may have
            // moved on since). An outcome that stands is taken as before: the node keeps it at
            // the intake and the request leaves again (a missed one only publishes its
            // ScheduleFailed).
            const COrderVerdict::Verdict verdict = judgeOrder(*request);
            if (verdict.kind == COrderVerdict::RUN_GOES_ON)
                KYT_LOG_INFO(QStringLiteral("Request %1 of host %2 is not taken: %3")
                                 .arg(jobId, request->m_hostId, QLatin1String(COrderVerdict::nameOf(verdict.kind))));
            else
                takeSchedule = true;
        }
        if (takeSchedule) {
            request->m_scheduled = true;
            KYT_LOG_INFO(QStringLiteral("Processing Schedule Tessura Request %1 with schedule DateTime %2")
                             .arg(request->m_hostId, request->m_scheduleDateTime));
            removeFromRequestPool(jobId);
            removeFromNonScheduleJobHash(jobId);
            removeFromScheduleJobHash(jobId);
            const QString now = applianceNow(request->m_applianceIp, false);
            // A time kept over the change is one this service set: the order is judged by it,
            // never failed as missed for a schedule it no longer waits for.
            const QString due = keptTime.isEmpty() ? request->m_scheduleDateTime : keptTime;
            const int m = CScheduleTime::minutesRemaining(due, now);
            if (!CScheduleTime::isValid(request->m_scheduleDateTime)) {
                request->m_scheduleStatus = QStringLiteral("Missed");
                KYT_LOG_ERROR(QStringLiteral("Unable to honor the schedule request,, schedule time [%1] is not valid.")
                                  .arg(request->m_scheduleDateTime));
                m_stateChangeHash.insert(CNodeData::NODE_SCHEDULE_FAILED, request->m_hostId);
                m_changedRequests.append(request);
            } else if (m < -MISSED_AFTER_MINUTES) {
                request->m_scheduleStatus = QStringLiteral("Missed");
                KYT_LOG_ERROR(QStringLiteral("Unable to honor the schedule request, it can happen if schedule time "
                                             "selected is already passed."));
                m_stateChangeHash.insert(CNodeData::NODE_SCHEDULE_FAILED, request->m_hostId);
                m_changedRequests.append(request);
            } else {
                // An unknown clock counts as 0 minutes here: the request is kept, and the batch
                // waits for a readable clock before it is sent.
                request->m_scheduleStatus = QStringLiteral("Waiting");
                // A re-timed order leaves the delay made for its old schedule behind: the slot
                // rule sets one again where it needs one. Any other change keeps the time it
                // waited for, where the slot rule admits a batch of its new kind, else the slot
                // rule delays it from there.
                request->m_scheduleDelayedDateTime = keptTime;
                if (!keptTime.isEmpty())
                    KYT_LOG_INFO(QStringLiteral("Changed request %1 of host %2 keeps the time it waited for, %3")
                                     .arg(jobId, request->m_hostId, keptTime));
                addNewRequestsToHash(request, due);
                // Accepted under this time only: an earlier one recorded for it is no longer its.
                for (auto it = m_processedScheduleHash.begin(); it != m_processedScheduleHash.end();)
                    it = it.value() == jobId ? m_processedScheduleHash.erase(it) : std::next(it);
                m_processedScheduleHash.insert(request->m_scheduleDateTime, jobId);
            }
        }
        remaining.remove(jobId);
    }

    QStringList withdrawn = remaining.keys();
    if (m_isJobExecutorBusy) {
        for (const QString& id : qAsConst(m_inProgressJobIds))
            withdrawn.removeAll(id);
    }
    if (m_hasShownOrders) {
        // A waiting scheduled order is handed over only when it changes: one missing from this
        // poll's requests is withdrawn only when the appliance no longer shows it.
        withdrawn.erase(std::remove_if(withdrawn.begin(), withdrawn.end(),
                                       [this](const QString& id) { return m_shownOrders.contains(id.toLower()); }),
                        withdrawn.end());
    }
    if (!withdrawn.isEmpty()) {
        withdrawn.sort();
        KYT_LOG_INFO(QStringLiteral("Requests %1 are removed from Tessura by user, KYT will not process them, removing "
                                    "them from the Job queue")
                         .arg(withdrawn.join(QStringLiteral(", "))));
        cleanUpJobEntryFromHash(withdrawn);
    }
}

void CJobManager::addUpdateRequestPool(const TessuraRequestPtr& request)
{
    if (m_requestPool.isEmpty()) {
        m_requestPool.append(request);
        KYT_LOG_INFO(QStringLiteral("Added Non-Schedule request %1 in Non_Scheule request pool").arg(request->m_hostId));
        return;
    }
    for (int i = 0; i < m_requestPool.size(); ++i) {
        if (m_requestPool.at(i)->m_serverProfileUuid == request->m_serverProfileUuid) {
            KYT_LOG_INFO(QStringLiteral("Non-Schedule request %1 already exists in Non_Scheule request pool,removing "
                                        "the old request from the pool.")
                             .arg(request->m_hostId));
            m_requestPool.removeAt(i);
            break;
        }
    }
    KYT_LOG_INFO(QStringLiteral("Adding Non-Schedule request %1 in Non_Scheule request pool").arg(request->m_hostId));
    m_requestPool.append(request);
}

void CJobManager::removeFromRequestPool(const QString& jobId)
{
    for (int i = 0; i < m_requestPool.size(); ++i) {
        if (m_requestPool.at(i)->m_serverProfileUuid == jobId) {
            KYT_LOG_INFO(QStringLiteral("Removing request %1 from the Non-Scheduled request pool")
                             .arg(m_requestPool.at(i)->m_hostId));
            m_requestPool.removeAt(i);
            return;
        }
    }
}

void CJobManager::addUpdateNonScheduleJobHash(const TessuraRequestPtr& request)
{
    const QString jobId = request->m_serverProfileUuid;
    const JobEntryPtr known = m_nonScheduleJobHash.value(jobId);
    if (!known) {
        const JobEntryPtr job = createNewJobEntry(*request);
        m_nonScheduleJobHash.insert(jobId, job);
        KYT_LOG_INFO(QStringLiteral("Creating new Job Entry for Job ID %1 and inserted into m_jobHashByJobId and "
                                    "m_jobEntryMultiHashByQomId")
                         .arg(jobId));
        ensureBaseline(*request);
        m_nonScheduleJobList.append(job);
        m_changedRequests.append(request);
        return;
    }
    bool baselineChanged = false;
    if (!checkForTessuraRequestChange(request.data(), known.data(), baselineChanged))
        return;
    if (baselineChanged)
        ensureBaseline(*request);
    // Only the baseline follows the request here: the jobs sent to the executor are made afresh
    // from the pooled request, so this entry serves the downloads and the job table.
    known->m_qomId = request->m_qomId;
    m_changedRequests.append(request);
    KYT_LOG_INFO(QStringLiteral("Updated the Job Entry for Job ID %1 and updated in the m_jobHashByJobId and "
                                "m_jobEntryMultiHashByQomId")
                     .arg(jobId));
}

void CJobManager::removeFromNonScheduleJobHash(const QString& jobId)
{
    const JobEntryPtr job = m_nonScheduleJobHash.value(jobId);
    if (!job)
        return;
    KYT_LOG_INFO(QStringLiteral("Removing Job entry %1 from the Non-Scheduled Job hash.").arg(jobId));
    m_nonScheduleJobList.removeOne(job);
    m_nonScheduleJobHash.remove(jobId);
    m_jobHashByJobId.remove(jobId);
}

void CJobManager::cleanUpJobEntryFromHash(const QStringList& jobIds)
{
    for (const QString& id : jobIds) {
        if (m_nonScheduleJobHash.contains(id))
            removeFromNonScheduleJobHash(id);
        else
            removeFromScheduleJobHash(id);
    }
}

void CJobManager::addNewRequestsToHash(const TessuraRequestPtr& request, const QString& at)
{
    KYT_LOG_INFO(QStringLiteral("Added new schedule request %1 in the hash").arg(request->m_hostId));
    m_newScheduleRequestHash.insert(at, request);
    m_changedRequests.append(request);
}

bool CJobManager::isScheduleRequestProcessed(CTessuraRequest* request) const
{
    if (!request)
        return false;
    KYT_LOG_INFO(QStringLiteral("Schedule DateTIme for this request is %1").arg(request->m_scheduleDateTime));
    if (!COrderVerdict::isSameSchedule(acceptedScheduleOf(request->m_serverProfileUuid), request->m_scheduleDateTime))
        return false;
    if (mp_nodeAccess) {
        const COrderVerdict::Kind kind = judgeOrder(*request).kind;
        if (kind != COrderVerdict::WAITING_UNCHANGED && kind != COrderVerdict::OUTCOME_STANDS
            && kind != COrderVerdict::RUN_GOES_ON)
            return false;
    }
    KYT_LOG_INFO(QStringLiteral("Request %1 is already processed").arg(request->m_serverProfileUuid));
    return true;
}

bool CJobManager::checkForTessuraRequestChange(CTessuraRequest* request, CJobEntry* job, bool& baselineChanged) const
{
    baselineChanged = false;
    if (!request || !job)
        return request != nullptr;
    COrderVerdict::Order now = COrderVerdict::orderOf(*request);
    // A plain order has no schedule; the processor and vCenter addresses are where it is carried
    // out, which the node follows whatever it asks for.
    now.schedule.clear();
    const COrderVerdict::Order accepted = orderOfJob(*job);
    // Its baseline is another where the order with the job's baseline is not the same order.
    COrderVerdict::Order withJobBaseline = now;
    withJobBaseline.baseline = accepted.baseline;
    baselineChanged = !COrderVerdict::changeOf(now, withJobBaseline).isEmpty();
    // An unchanged request that the appliance still reports as pending goes to the node manager
    // again, so its node keeps following the appliance.
    return !COrderVerdict::changeOf(now, accepted).isEmpty() || request->m_updateStatus == 1;
}

COrderVerdict::Verdict CJobManager::judgeOrder(const CTessuraRequest& request) const
{
    CNodeData node;
    if (!mp_nodeAccess || mp_nodeAccess->getNodeData(request.m_hostId, node) != 0)
        return COrderVerdict::Verdict();
    return COrderVerdict::judge(request, node, mp_nodeAccess->serviceRebootsHosts());
}

COrderVerdict::Order CJobManager::orderOfJob(const CJobEntry& job) const
{
    COrderVerdict::Order order;
    order.profile = job.m_jobId;
    order.host = job.m_hostId;
    order.baseline = job.m_qomId;
    order.installType = job.m_installType;
    // In the profile's terms, as a request's order is: a flag the page alone names changes none.
    order.force = job.m_profileForceInstall;
    order.schedule = acceptedScheduleOf(job.m_jobId);
    return order;
}

JobEntryPtr CJobManager::waitingScheduledJob(const QString& jobId) const
{
    for (const JobEntryPtr& job : m_scheduleJobHash) {
        if (job->m_jobId == jobId)
            return job;
    }
    return JobEntryPtr();
}

QString CJobManager::acceptedScheduleOf(const QString& jobId) const
{
    for (auto it = m_processedScheduleHash.cbegin(); it != m_processedScheduleHash.cend(); ++it) {
        if (it.value() == jobId)
            return it.key();
    }
    return QString();
}

bool CJobManager::isScheduledOrderChanged(const CTessuraRequest& request, const CJobEntry& job) const
{
    COrderVerdict::Order accepted = orderOfJob(job);
    // Only what the appliance asks for counts: the batch time, a delayed time this service set
    // (and published) and the processor's address are the service's own doing. An order without
    // a recorded schedule keeps the one it shows.
    if (accepted.schedule.isEmpty())
        accepted.schedule = request.m_scheduleDateTime;
    const QString change = COrderVerdict::changeOf(COrderVerdict::orderOf(request), accepted);
    if (change.isEmpty())
        return false;
    KYT_LOG_INFO(QStringLiteral("Scheduled request %1 of host %2 changed: %3; it is taken as changed")
                     .arg(request.m_serverProfileUuid, request.m_hostId, change));
    return true;
}

QString CJobManager::timeWaitedFor(const CTessuraRequest& request)
{
    // A delayed time the appliance wrote over with an empty or unreadable one is no time to
    // wait for: the order then waits for its schedule, as a new one would.
    if (request.m_updateStatus == 6 && CScheduleTime::isValid(request.m_scheduleDelayedDateTime))
        return request.m_scheduleDelayedDateTime;
    return request.m_scheduleDateTime;
}

QString CJobManager::timeNodeWaitsFor(const CNodeData& node)
{
    // The delayed time is stored before its ScheduleDelayed goes out and cleared when the order is
    // re-timed, so a readable one is the service's latest word on this order.
    if (CScheduleTime::isValid(node.m_scheduleDelayedDateTime))
        return node.m_scheduleDelayedDateTime;
    return node.m_scheduleDateTime;
}

bool CJobManager::waitsForOrder(const CNodeData& node, const CTessuraRequest& request)
{
    auto same = [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; };
    return same(node.m_jobId, request.m_serverProfileUuid) && same(node.m_nodeId, request.m_hostId)
           && (node.m_state == CNodeData::NODE_SCHEDULED || node.m_state == CNodeData::NODE_SCHEDULE_DELAYED
               || node.m_state == CNodeData::NODE_REQUEST_ACCEPTED);
}

bool CJobManager::isHeldScheduledByItsNode(const CTessuraRequest& request) const
{
    CNodeData node;
    if (!mp_nodeAccess || mp_nodeAccess->getNodeData(request.m_hostId, node) != 0)
        return false;
    return waitsForOrder(node, request) && node.m_state != CNodeData::NODE_REQUEST_ACCEPTED
           && CScheduleTime::isValid(node.m_scheduleDateTime);
}

void CJobManager::takeTimeOfNode(CTessuraRequest& request, const CNodeData& node)
{
    const QString waitsFor = timeNodeWaitsFor(node);
    const bool delayed = CScheduleTime::isValid(node.m_scheduleDelayedDateTime);
    if (request.m_scheduleDelayedDateTime != node.m_scheduleDelayedDateTime || request.m_updateStatus != (delayed ? 6 : 5))
        KYT_LOG_INFO(QStringLiteral("Scheduled request %1 of host %2 waits for %3 as its node does; its processor "
                                    "shows state %4 with delayed time \"%5\"")
                         .arg(request.m_serverProfileUuid, request.m_hostId, waitsFor)
                         .arg(request.m_updateStatus)
                         .arg(request.m_scheduleDelayedDateTime));
    request.m_updateStatus = delayed ? 6 : 5;
    request.m_scheduleDelayedDateTime = delayed ? node.m_scheduleDelayedDateTime : QString();
}

QString CJobManager::batchTimeOf(const QString& jobId) const
{
    for (auto it = m_scheduleJobHash.cbegin(); it != m_scheduleJobHash.cend(); ++it) {
        if (it.value()->m_jobId == jobId)
            return it.key();
    }
    return QString();
}

QString CJobManager::timeKeptOverChange(const CTessuraRequest& request, const JobEntryPtr& waiting) const
{
    QString accepted;
    QString waitedFor;
    if (waiting) {
        accepted = acceptedScheduleOf(waiting->m_jobId);
        waitedFor = batchTimeOf(waiting->m_jobId);
    } else {
        CNodeData node;
        if (!mp_nodeAccess || mp_nodeAccess->getNodeData(request.m_hostId, node) != 0 || !waitsForOrder(node, request))
            return QString();
        accepted = node.m_scheduleDateTime;
        waitedFor = timeNodeWaitsFor(node);
    }
    const QDateTime was = CScheduleTime::parse(accepted);
    const QDateTime is = CScheduleTime::parse(request.m_scheduleDateTime);
    const QDateTime kept = CScheduleTime::parse(waitedFor);
    // A moved schedule is a new time; a time that is the schedule itself needs no keeping.
    if (!was.isValid() || !is.isValid() || was != is || !kept.isValid() || kept == is)
        return QString();
    return waitedFor;
}

CJobManager::UnheldOrder CJobManager::judgeUnheldScheduledOrder(const CTessuraRequest& request) const
{
    const QString jobId = request.m_serverProfileUuid;
    for (const TessuraRequestPtr& pooled : m_requestPool) {
        if (pooled->m_serverProfileUuid == jobId) {
            KYT_LOG_INFO(QStringLiteral("No changes in the Tessura Request %1").arg(request.m_hostId));
            return UnheldOrder::LeaveAlone;
        }
    }
    CNodeData node;
    if (!mp_nodeAccess || mp_nodeAccess->getNodeData(request.m_hostId, node) != 0) {
        KYT_LOG_INFO(QStringLiteral("Scheduled request %1 of host %2 is held by no batch and its host has no node; it "
                                    "is put back into its batch")
                         .arg(jobId, request.m_hostId));
        return UnheldOrder::Rebuild;
    }
    if (node.m_jobId.compare(jobId, Qt::CaseInsensitive) != 0) {
        // Another profile's order: a failed host is not tried again on its own.
        KYT_LOG_INFO(QStringLiteral("Scheduled request %1 of host %2 is left alone: its node holds order %3 in state "
                                    "%4")
                         .arg(jobId, request.m_hostId, node.m_jobId)
                         .arg(int(node.m_state)));
        return UnheldOrder::LeaveAlone;
    }
    const COrderVerdict::Verdict verdict = COrderVerdict::judge(request, node, mp_nodeAccess->serviceRebootsHosts());
    if (verdict.kind == COrderVerdict::RETRIED || verdict.kind == COrderVerdict::CHANGED_AFTER_OUTCOME) {
        // The operator's retry of the outcome, or another order over it: a new order, which the
        // slot rule takes at its time or fails as missed again.
        KYT_LOG_INFO(QStringLiteral("Scheduled request %1 of host %2 is %3%4; it is scheduled anew")
                         .arg(jobId, request.m_hostId, QLatin1String(COrderVerdict::nameOf(verdict.kind)),
                              verdict.changed() ? QStringLiteral(": ") + verdict.change : QString()));
        return UnheldOrder::TakeAsChanged;
    }
    // A node refreshed to Pending over its waiting order (a processor silent at a poll did that
    // before) still waits for it.
    if (verdict.kind != COrderVerdict::WAITING_UNCHANGED && verdict.kind != COrderVerdict::WAITING_CHANGED) {
        // The node holds an outcome of this order not retried (a failed staging, a missed
        // schedule), its run goes on, or another profile's order: a failed host is not tried
        // again on its own, and nothing starts while a run goes on.
        KYT_LOG_INFO(QStringLiteral("Scheduled request %1 of host %2 is left alone: its node holds order %3 in state "
                                    "%4 (%5)")
                         .arg(jobId, request.m_hostId, node.m_jobId)
                         .arg(int(node.m_state))
                         .arg(QLatin1String(COrderVerdict::nameOf(verdict.kind))));
        return UnheldOrder::LeaveAlone;
    }
    // The node still waits for this profile's order; what it asks for may have changed while
    // nothing here held it, a stop included: it is compared with what the node was accepted
    // under, as a waiting job is. A force flag not read in this poll counts as the node's.
    if (verdict.kind == COrderVerdict::WAITING_CHANGED) {
        KYT_LOG_INFO(QStringLiteral("Scheduled request %1 of host %2 changed: %3; it is taken as changed")
                         .arg(jobId, request.m_hostId, verdict.change));
        return UnheldOrder::TakeAsChanged;
    }
    // Put back into a batch long past, the order would only be failed once the dispatcher came
    // to it, which a busy executor or an unread clock may put off; it is failed here instead.
    // The time is the node's: its processor may still show a time this service has since
    // changed, its ScheduleDelayed or Scheduled write owed across a start. Only a node stored
    // without its schedule leaves it to what the processor shows.
    const QString waitsFor =
        CScheduleTime::isValid(node.m_scheduleDateTime) ? timeNodeWaitsFor(node) : timeWaitedFor(request);
    const QString now = applianceNow(request.m_applianceIp, false);
    if (CScheduleTime::isValid(now) && CScheduleTime::isValid(waitsFor)
        && CScheduleTime::minutesRemaining(waitsFor, now) < -MISSED_AFTER_MINUTES) {
        KYT_LOG_ERROR(QStringLiteral("Scheduled request %1 of host %2 waits for %3, more than %4 minutes behind the "
                                     "appliance's time %5; it is failed as missed")
                          .arg(jobId, request.m_hostId, waitsFor)
                          .arg(MISSED_AFTER_MINUTES)
                          .arg(now));
        return UnheldOrder::Missed;
    }
    KYT_LOG_INFO(QStringLiteral("Scheduled request %1 of host %2 is held by no batch and its node waits for it; it is "
                                "put back into its batch")
                     .arg(jobId, request.m_hostId));
    return UnheldOrder::Rebuild;
}

JobEntryPtr CJobManager::createNewJobEntry(const CTessuraRequest& request)
{
    JobEntryPtr job(new CJobEntry());
    job->m_jobId = request.m_serverProfileUuid;
    job->m_qomId = request.m_qomId;
    job->m_hostId = request.m_hostId;
    job->m_hostIp = request.m_hostIp;
    job->m_vykIp = request.m_vykIp;
    job->m_vcenterIp = request.m_vcenterIp;
    job->m_installType = request.m_installType;
    job->m_forceInstall = request.m_forceInstall;
    job->m_profileForceInstall = request.m_profileForceInstall;
    job->m_applianceIp = request.m_applianceIp;
    job->m_status = CJobEntry::JOB_PENDING;
    KYT_LOG_INFO(QStringLiteral("Job Entry Created for Job Id %1").arg(job->m_jobId));
    return job;
}

void CJobManager::ensureBaseline(const CTessuraRequest& request)
{
    if (m_baselineHash.contains(request.m_qomId))
        return;
    const BaseLineDataPtr baseline = createBaselineObject(request);
    m_baselineHash.insert(baseline->m_qomId, baseline);
}

BaseLineDataPtr CJobManager::createBaselineObject(const CTessuraRequest& request)
{
    BaseLineDataPtr baseline(new CBaseLineData());
    baseline->m_qomId = request.m_qomId;
    baseline->m_location = request.m_qomUri;
    baseline->m_saveLocation = CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("stagingdirectory"));
    baseline->m_downloadStatus = QLatin1String(CBaseLineData::DOWNLOAD_PENDING);
    KYT_LOG_INFO(QStringLiteral("Baseline Data Object created for Baseline Id %1").arg(baseline->m_qomId));
    return baseline;
}

JobEntryList CJobManager::getJobEntries(const TessuraRequestList& requests)
{
    JobEntryList jobs;
    for (const TessuraRequestPtr& request : requests) {
        const JobEntryPtr job = createNewJobEntry(*request);
        m_jobHashByJobId.insert(job->m_jobId, job);
        ensureBaseline(*request);
        jobs.append(job);
    }
    return jobs;
}

void CJobManager::sendDataUpdateSignalToNodeManager()
{
    KYT_LOG_INFO(QStringLiteral("Node data changes signal sent to node manager for %1 number of requests")
                     .arg(m_changedRequests.size()));
    // The node manager gets copies: the pooled requests stay this object's own.
    TessuraRequestList copies;
    for (const TessuraRequestPtr& request : qAsConst(m_changedRequests))
        copies.append(TessuraRequestPtr(new CTessuraRequest(*request)));
    emit signalNodeManagerUpdateNodeData(copies);
}

void CJobManager::dropRequestsOfKeptNodes()
{
    if (!mp_nodeAccess)
        return;
    for (const TessuraRequestPtr& request : qAsConst(m_changedRequests)) {
        CNodeData node;
        if (!request || mp_nodeAccess->getNodeData(request->m_hostId, node) != 0)
            continue;
        // A node the node manager took to a waiting state goes on as the intake left it.
        if (COrderVerdict::isWaitingState(node.m_state))
            continue;
        // The node kept an outcome of this order over its request, or its run goes on: nothing
        // of it is pooled, batched, published as waiting or dispatched (the appliance interface
        // hands a changed order over again once the run has ended). A ScheduleFailed found
        // missed again is only published again.
        const QString jobId = request->m_serverProfileUuid;
        const bool republish = node.m_state == CNodeData::NODE_SCHEDULE_FAILED;
        m_stateChangeHash.remove(CNodeData::NODE_SCHEDULED, request->m_hostId);
        m_stateChangeHash.remove(CNodeData::NODE_SCHEDULE_DELAYED, request->m_hostId);
        if (!republish)
            m_stateChangeHash.remove(CNodeData::NODE_SCHEDULE_FAILED, request->m_hostId);
        KYT_LOG_INFO(QStringLiteral("Request %1 of host %2 is not run: its node keeps state %3%4")
                         .arg(jobId, request->m_hostId)
                         .arg(int(node.m_state))
                         .arg(republish ? QStringLiteral(", published again") : QString()));
        removeFromRequestPool(jobId);
        removeFromNonScheduleJobHash(jobId);
        removeFromScheduleJobHash(jobId);
    }
}

void CJobManager::slotNodeUpdateDone()
{
    KYT_LOG_INFO(QStringLiteral("Node Update Done"));
    dropRequestsOfKeptNodes();
    if (!m_stateChangeHash.isEmpty() || !m_deferredDelayedNodes.isEmpty())
        sendStateChangeMessageToRisManager();
    else
        processJobQueues();
}
