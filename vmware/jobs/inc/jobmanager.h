#ifndef KYTESXI_JOBMANAGER_H
#define KYTESXI_JOBMANAGER_H

#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QSet>
#include <QStringList>

#include "baselinedata.h"
#include "jobentry.h"
#include "scheduletime.h"
#include "jobnodeaccess.h"
#include "nodedata.h"
#include "orderverdict.h"
#include "singleton.h"
#include "tessurarequest.h"
#include "threadedcomponent.h"

class CJobExecutor;
class CRisManager;
class QTimer;

// Job manager: turns the update requests of each poll into jobs, keeps the pool of immediate
// jobs and the scheduled batches, and hands the job executor one dispatch at a time. Lives on its
// own thread, where every slot and both timers run; other threads reach it only by queued signals
// (minutesRemainingForSchedule is a pure function). Owns its request snapshots, job entries,
// baseline records and the job executor. Jobs and baselines leave for the executor as copies made
// for the dispatch, so nothing it holds is shared with another thread.
class CJobManager : public CThreadedComponent, public CSingleton<CJobManager>
{
    Q_OBJECT
public:
    enum DispatchKind : int {
        DISPATCH_NONE = 0,
        // A baseline's engine and components, fetched ahead of its deployment.
        DISPATCH_COMPONENT_DOWNLOAD = 1,
        DISPATCH_SCHEDULED_BATCH = 2,
        DISPATCH_NON_SCHEDULED_BATCH = 3,
        // Only the update engine, to learn a baseline's engine version.
        DISPATCH_ENGINE_DOWNLOAD = 4,
    };

    // The appliance's current date-time text for an appliance address, asked anew when refresh
    // is set; empty when unknown.
    using ApplianceClock = std::function<QString(const QString& applianceAddress, bool refresh)>;

    // Watchdog of a dispatch, in minutes (time-scaled): when it fires while the executor is
    // still busy, the next scheduled batch may be delayed.
    static constexpr int WATCHDOG_BATCH_MINUTES = 60;
    static constexpr int WATCHDOG_DOWNLOAD_MINUTES = 30;
    // A dispatch the executor has not answered by then is given up: its jobs fail and the
    // executor is freed, so one lost answer never stops every later deployment. A deployment may
    // take about two hours after staging and downloads.
    static constexpr int GIVE_UP_BATCH_MINUTES = 240;
    static constexpr int GIVE_UP_DOWNLOAD_MINUTES = 90;
    // Batch sizes by engine version (8.2 and later take the larger one).
    static constexpr int LARGE_BATCH_SIZE = 20;
    static constexpr int SMALL_BATCH_SIZE = 10;
    // A scheduled batch counts as missed when it comes up more than this many minutes late.
    static constexpr int MISSED_AFTER_MINUTES = CScheduleTime::MISSED_AFTER_MINUTES;

    // The service uses getInstance(); tests make instances of their own.
    CJobManager();
    ~CJobManager() override;

    // Creates the job executor on its own thread and connects the two; 0 on success, 1 when the
    // executor cannot be set up (its thread is then not started). Main thread, before the job
    // manager moves to its thread.
    [[nodiscard]] int initialize(CRisManager* publisher);
    // The job executor, made on the first call; its services are set through it before
    // initialize (main thread).
    CJobExecutor* jobExecutor();
    // Set once before the job manager's thread starts.
    void setApplianceClock(ApplianceClock clock);
    void setNodeAccess(std::unique_ptr<CJobNodeAccess> nodeAccess);

    // The text logged for a job status: "Unknown" for any value without one. Any thread.
    static QString getJobStatusString(CJobEntry::JobStatus status);

    // Whole minutes from now to schedule (see CScheduleTime::minutesRemaining). Any thread.
    static int minutesRemainingForSchedule(const QString& schedule, const QString& now);
    // Batch size for a baseline's engine version text: 20 from 8.2 on, major and minor compared
    // as numbers ("8.10" is later than "8.2"); 10 for older or unreadable versions.
    static int batchSizeForEngineVersion(const QString& version);
    // A request whose host address or baseline ID could move an engine folder or report path
    // out of the staging tree is refused at intake.
    static bool isUsableRequest(const CTessuraRequest& request, QString& reason);
    // The time the order a node waits for is due at: the delayed time this service set for it
    // when it holds a readable one, else the schedule it was accepted with. A processor's page
    // is never asked: it may still show what this service has not yet published there.
    static QString timeNodeWaitsFor(const CNodeData& node);

    // Read-only views of the queue, for tests; job manager thread only.
    bool isJobExecutorBusy() const { return m_isJobExecutorBusy; }
    DispatchKind dispatchKind() const { return m_dispatchKind; }
    QStringList scheduleDateTimes() const { return m_scheduleDateTimeList; }
    JobEntryList scheduledJobs(const QString& batchTime) const;
    QStringList pooledJobIds() const;
    int stateBeingPublished() const { return m_stateBeingPublished; }
    bool isWatchdogArmed() const { return mp_jobExecutorTimer != nullptr; }
    bool isGiveUpArmed() const { return mp_giveUpTimer != nullptr; }
    BaseLineDataPtr baseline(const QString& qomId) const { return m_baselineHash.value(qomId); }
    // The lines of the job table, as writeJobDetailsinLogFile logs them.
    QStringList jobTableLines() const;

signals:
    // To the job executor: a batch of job copies and a copy of their baseline.
    void signalJobExecute(JobEntryList jobs, BaseLineDataPtr baseline);
    // To the job executor: a download for the job's baseline (its kind says which).
    void signalDownloadComponents(JobEntryPtr job, BaseLineDataPtr baseline);
    // To the job executor: the dispatch it holds was given up; it drops it.
    void signalAbandonDispatch();
    void signalUpdateRISForStateChange(NodeDataList nodes, bool recoveryMode);
    void signalDeployCompleted();
    void signalNodeManagerUpdateNodeData(TessuraRequestList requests);

public slots:
    void slotTessuraQueueRead(TessuraRequestList requests);
    // The profile UUIDs of the orders the appliances still show pending or scheduled, sent just
    // before a poll's requests: the next intake withdraws exactly the scheduled jobs whose order
    // is not among them. An intake without such a list withdraws every scheduled job its
    // requests leave out.
    void slotTessuraOrdersShown(QStringList profileIds);
    void slotNodeUpdateDone();
    void slotRemoveNodesFromJobQueue(QStringList jobIds);
    void slotStateChangeCompleted(NodeDataList nodes);
    // The executor's answer to a batch; `baseline` (its copy of the batch's baseline) brings
    // what staging learnt: the download status and the engine version.
    void slotJobExecutionCompleted(QStringList jobIdList, BaseLineDataPtr baseline = BaseLineDataPtr());
    void slotComponentDownloadCompleted(QString qomID, QString jyrVersion);
    // Watchdog expiry: may delay the next scheduled batch.
    void slotCheckJobCompletionStatus();
    // The dispatch's final limit passed without an answer: fail its jobs and free the executor.
    void slotGiveUpDispatch();

private:
    Q_DISABLE_COPY(CJobManager)

    // The work of initialize: the executor, its connections and its own set-up; 0 or 1 as there.
    [[nodiscard]] int setupJobManagerInterfaces(CRisManager* publisher);

    // ---- intake (jobmanager.cpp) ----
    void processTessuraRequestList(const TessuraRequestList& requests);
    void addUpdateRequestPool(const TessuraRequestPtr& request);
    void removeFromRequestPool(const QString& jobId);
    void addUpdateNonScheduleJobHash(const TessuraRequestPtr& request);
    void removeFromNonScheduleJobHash(const QString& jobId);
    void cleanUpJobEntryFromHash(const QStringList& jobIds);
    // Places the request for the slot rule at `at`: its schedule, or a time kept over a change.
    void addNewRequestsToHash(const TessuraRequestPtr& request, const QString& at);
    // Whether this scheduled request was accepted before, under the time it shows, and its
    // host's node still holds that order as the verdict judges it (waiting for it unchanged, its
    // run going on, its outcome standing): nothing of it is taken. Without a node table, accepted
    // under that time. A retry, or an order changed over its outcome, is not processed.
    bool isScheduleRequestProcessed(CTessuraRequest* request) const;
    // Whether a plain request differs from its job entry in what the order asks for, as the
    // verdict compares them (COrderVerdict::changeOf), or the appliance still shows it pending
    // (so that its node keeps following the appliance); baselineChanged: its baseline is another.
    bool checkForTessuraRequestChange(CTessuraRequest* request, CJobEntry* job, bool& baselineChanged) const;
    // The order verdict on a request for its host's node; a new order where there is no node
    // (or no node table).
    COrderVerdict::Verdict judgeOrder(const CTessuraRequest& request) const;
    // The order a job was made for, as the verdict compares it (its schedule: the one accepted).
    COrderVerdict::Order orderOfJob(const CJobEntry& job) const;
    // The job of this ID that a scheduled batch holds (a sent one included); null when none does.
    JobEntryPtr waitingScheduledJob(const QString& jobId) const;
    // The schedule date-time a scheduled order was accepted under; empty when none is recorded.
    QString acceptedScheduleOf(const QString& jobId) const;
    // Whether a scheduled order differs from the job it waits as (COrderVerdict::changeOf: its
    // schedule as an instant from the one accepted, its baseline, its install type, or a force
    // flag read in this poll).
    bool isScheduledOrderChanged(const CTessuraRequest& request, const CJobEntry& job) const;
    // The time a scheduled order put back into its batch waits for: the delayed time it carries
    // when it is ScheduleDelayed with a readable one, else its schedule. A request whose node
    // waits for it carries the node's time by then (`takeTimeOfNode`); only one whose host has
    // no node carries what its processor showed.
    static QString timeWaitedFor(const CTessuraRequest& request);
    // The batch time a scheduled batch holds this job at; empty when none does.
    QString batchTimeOf(const QString& jobId) const;
    // Whether the node waits for this very order (its profile and host, Scheduled, ScheduleDelayed
    // or Pending as a silent processor's poll refreshed it): only then is its time the order's.
    static bool waitsForOrder(const CNodeData& node, const CTessuraRequest& request);
    // Whether the request's node is Scheduled or ScheduleDelayed for it under a readable schedule.
    bool isHeldScheduledByItsNode(const CTessuraRequest& request) const;
    // The request takes the time its node waits for, and the state that goes with it, over
    // whatever its processor's page still showed: so the rebuild places it there and the node
    // manager stores the node's own time back.
    static void takeTimeOfNode(CTessuraRequest& request, const CNodeData& node);
    // The time an order taken as changed waits for from now on: the one it waited for (its batch
    // time here, else its node's) unless its schedule moved; empty when it is placed at its
    // schedule as a new order is.
    QString timeKeptOverChange(const CTessuraRequest& request, const JobEntryPtr& waiting) const;
    // What becomes of an order reported Scheduled or ScheduleDelayed that no batch, the pool or
    // the in-progress list holds, judged by its host's node and the appliance's clock.
    enum class UnheldOrder { Rebuild, TakeAsChanged, Missed, LeaveAlone };
    UnheldOrder judgeUnheldScheduledOrder(const CTessuraRequest& request) const;
    static JobEntryPtr createNewJobEntry(const CTessuraRequest& request);
    void ensureBaseline(const CTessuraRequest& request);
    static BaseLineDataPtr createBaselineObject(const CTessuraRequest& request);
    JobEntryList getJobEntries(const TessuraRequestList& requests);
    void sendDataUpdateSignalToNodeManager();
    // After the node manager stored the hand-over: the requests whose node it did not take to
    // a waiting state because the node holds an outcome of that very order leave the pool and
    // the batches.
    void dropRequestsOfKeptNodes();
    QString applianceNow(const QString& applianceAddress, bool refresh) const;

    // ---- dispatch and completion (jobmanagerdispatch.cpp) ----
    void processJobQueues();
    void sendNonScheduleJobsToJobExecutor();
    void sendScheduleJobsToJobExecutor();
    void sendComponentDownloadToJobExecutor(const JobEntryPtr& job);
    void dispatchBatch(const JobEntryList& jobs, DispatchKind kind);
    static TessuraRequestList getMatchingRequests(const TessuraRequestList& requests, int count,
                                                  const QString& baselineId, const QString& installType, bool force);
    static TessuraRequestList getHighestNoOfMatchingRequests(const TessuraRequestList& requests);
    int batchSizeForBaseline(const QString& qomId) const;
    void setJobExecutorBusy();
    void setJobExecutorFree();
    void startJobExecutorTimer(int minutes);
    void stopJobExecutorTimer();
    void startGiveUpTimer(int minutes);
    void stopGiveUpTimer();
    void endDispatch();
    // Takes into the baseline's record what the executor's staging learnt about it.
    void takeStagingOutcome(const BaseLineDataPtr& learnt);

    // ---- scheduled batches (jobmanagerschedule.cpp) ----
    bool scheduleRequestsAtScheduleTime(const QString& t, const TessuraRequestList& requests,
                                        CJobEntry::JobStatus status);
    void addScheduleRequestsToBatches();
    void addJobsToScheduledJobQueue(const QString& t, TessuraRequestList& requests);
    void addDelayedJobsInExistingScheduledQBatches(const QString& t, TessuraRequestList& requests);
    void createScheduleBatchesForExistinRequests();
    void delayNextScheduledBatch(int index);
    void moveToScheduleFailed(const JobEntryList& jobs);
    void removeFromScheduleJobHash(const QString& jobId);
    void dropBatch(const QString& batchTime);
    // Whether this batch time is the scheduled batch the executor is running now.
    bool isBatchBeingSent(const QString& batchTime) const;
    // Drops every batch time that holds no job, but for the batch being sent.
    void releaseEmptyBatches();
    QHash<QString, JobEntryPtr> getScheduleJobHash() const;
    NodeDataList getNodeDatasForScheduledNodes(const QStringList& jobIds, const QString& scheduleStatus);
    void updateScheduleDelayedDateTime(const TessuraRequestList& requests, const QString& delayed);
    void removeNewScheduleRequest(const QString& t, const TessuraRequestPtr& request);
    int batchCapacity() const;
    // Adds a batch time to m_scheduleDateTimeList, keeping it earliest first.
    void addAndSortScheduleDateTimeList(const QString& t);
    // The distinct keys of a request multi-hash, earliest first.
    static QStringList getUniqueKeys(const QMultiHash<QString, TessuraRequestPtr>& hash);
    // Where requests without a slot of their own are delayed to; empty without batches.
    QString getApproximateScheduleDelayedDateTime() const;
    // Whether a request placed at `t` is a changed order kept at a delayed time this service set.
    static bool isPlacedAtKeptTime(const CTessuraRequest& request, const QString& t);

    // ---- state changes, queue removal, job table (jobmanagerstates.cpp) ----
    NodeDataList getNodDataList(CNodeData::nodeStatus& state);
    void sendStateChangeMessageToRisManager();
    void publishStateChange(NodeDataList nodes, CNodeData::nodeStatus state);
    // The node state a queued change asks for, with its message code.
    static RetCode messageCodeForState(int state);
    void writeJobDetailsinLogFile() const;

    ApplianceClock m_applianceClock;
    std::unique_ptr<CJobNodeAccess> mp_nodeAccess; // owned
    CJobExecutor* mp_jobExecutor = nullptr;       // owned; on its own thread; freed once that has ended
    CRisManager* mp_risManager = nullptr;          // not owned

    // A publication in flight for longer than this (time-scaled) counts as lost, so a silent
    // publisher never holds back later publications and the dispatcher for good.
    static constexpr int PUBLICATION_LOST_MINUTES = 60;

    int m_stateBeingPublished = CNodeData::NODE_PENDING;
    QElapsedTimer m_publicationClock;
    // Delayed nodes waiting for the publication in flight to end.
    NodeDataList m_deferredDelayedNodes;
    bool m_isJobExecutorBusy = false;
    bool m_isFirstPoll = true;
    // New scheduled batches take up to 10 requests: the executor's batch limit for the engines
    // that take the fewest.
    bool m_isTwentyPerBatch = false;
    QTimer* mp_jobExecutorTimer = nullptr; // owned (child); exists only while armed
    QTimer* mp_giveUpTimer = nullptr;      // owned (child); exists only while armed
    DispatchKind m_dispatchKind = DISPATCH_NONE;
    QStringList m_inProgressJobIds;
    // The running dispatch's jobs as sent (for a download, its one job).
    JobEntryList m_dispatchedJobs;
    // Batch times whose first part has been sent: the rest of such a batch follows whatever the
    // clock says, so an oversize batch is never failed half-way as missed.
    QSet<QString> m_startedBatchTimes;
    QStringList m_scheduleDateTimeList;
    JobEntryList m_nonScheduleJobList;
    TessuraRequestList m_requestPool;
    TessuraRequestList m_changedRequests;
    TessuraRequestList m_existingScheduleRequests;
    JobEntryHash m_jobHashByJobId;
    BaseLineDataHash m_baselineHash;
    JobEntryHash m_nonScheduleJobHash;
    QMultiHash<QString, JobEntryPtr> m_scheduleJobHash;
    QMultiHash<int, QString> m_stateChangeHash;
    QMultiHash<QString, QString> m_processedScheduleHash;
    QMultiHash<QString, TessuraRequestPtr> m_newScheduleRequestHash;
    // The orders still shown for the next intake (lower case), and whether that intake has them.
    QSet<QString> m_shownOrders;
    bool m_hasShownOrders = false;
};

#endif
