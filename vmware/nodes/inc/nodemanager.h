#ifndef KYTESXI_NODEMANAGER_H
#define KYTESXI_NODEMANAGER_H

#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QSet>
#include <QStringList>

#include <atomic>
#include <functional>

#include "hintent.h"
#include "hostdata.h"
#include "nodedata.h"
#include "orderverdict.h"
#include "retcode.h"
#include "sessionrefusals.h"
#include "tessurarequest.h"
#include "singleton.h"
#include "threadedcomponent.h"

class CJobExecutorEntry;
class CVcenterInterface;
class QTimer;

// Node manager: the managed servers (nodes), their states and the service-wide deploy mode.
// Lives on its own thread; owns the node table and the mode. Every node it hands to another
// thread, by signal or through a direct query, is a snapshot (NodeDataList) made for the
// purpose; the nodes it is given back (job results, the publisher's answers) are the caller's
// snapshots, whose results are copied into the stored node of the same node_id.
//
// The command, job-manager and job-executor threads call the queries and the result operations
// directly; m_mutex guards the table and the mode for all of them. It is never held while the
// appliance is asked for a processor token or a signal is emitted: inputs are copied under the
// lock, the call is made, and the outcome is applied under the lock again.
//
// Built so far: the node table with its persistence, request intake, job results and completion
// reports, tokens, the mode, recovery passes, reboot tracking and the service-wide relays (the
// last-operation stamp, stop, deregistration, provider registration, clean-up of vanished
// profiles and the first poll's removal). A node whose save failed is kept marked and saved again
// until its row shows what memory shows; a reboot, and through ensureStored a deployment, starts
// only once the state that records it is stored. No disk write happens under m_mutex: a save
// copies the node under it, and the row is written once the lock is given back (CTableLock),
// before the saving call goes on.
class CNodeManager : public CThreadedComponent, public CSingleton<CNodeManager>
{
    Q_OBJECT
public:
    // Asks the appliance for the session token of a node's management processor: (profile UUID,
    // token out, appliance address, server hardware ID) -> 0 with the token, else a failure code.
    // Called on the caller's thread, never under the node manager's lock.
    typedef std::function<int(const QString& profileUuid, QString& token, const QString& applianceIp,
                              const QString& serverHardwareId)>
        VykTokenSource;

    // The service uses getInstance(); tests make instances of their own.
    CNodeManager();
    ~CNodeManager() override;
    // Refusal of a stop while a deployment works on a node; %1 the nodes' host addresses, one
    // per line.
    static constexpr char STOP_REFUSED_TEXT[] =
        "Service cannot be stopped as following nodes are in staging/installing/activating state.\n%1";
    // The requestor published for every node made or refreshed from an appliance request.
    static constexpr char OPERATION_REQUESTOR[] = "Dyve Tessura";

    // ---- start-up and the mode ----
    // Loads every stored node and the deploy mode; 0 on success, 1 when they cannot be read.
    [[nodiscard]] int initialize();
    // Loads the deploy mode from the stored settings row (the oldest when there are several),
    // creating the row with "autodeploy" when there is none; 0, or 1 when it cannot be read or
    // created.
    [[nodiscard]] int populateNodeCommonSettings();
    // Where processor tokens come from; set once during set-up. Without one every token request
    // fails (logged).
    void setVykTokenSource(VykTokenSource source);
    // The publisher's record of the server sessions refused in this poll
    // (CRisManager::sessionRefusals), which this object's publications ask too; set once during
    // set-up, before the threads start.
    void setSessionRefusals(QSharedPointer<CSessionRefusals> refusals);

    // True when hosts are rebooted after a deploy ("autodeployreboot").
    bool getAutoMode();
    // Results of setAutoMode.
    static constexpr int MODE_CHANGED = 1;
    static constexpr int MODE_ALREADY_SET = 0;
    static constexpr int MODE_NOT_STORED = -1;
    // Stores the mode and has it published on every node: MODE_CHANGED. MODE_ALREADY_SET when it
    // was the one asked for; MODE_NOT_STORED (logged) when it could not be stored: the old mode
    // then stays, as a restart would find it.
    [[nodiscard]] int setAutoMode(bool reboot);

    // ---- queries from other threads ----
    // 1 while any node is staging, staged, installing or activating (commands that change the
    // configuration, and a stop, are refused then), else 0. A host waiting for the reboot the
    // service has yet to ask for holds neither: a stop parks that wait until the next start.
    int isCommandAllowed();
    // Whether a node in this state is in the middle of a run that is really going on
    // (COrderVerdict::isRunState): Staged (6), Installing (7, 22), Staging (23) or Activating
    // (24), and in the mode with reboots (serviceReboots) also 10 and 17, whose reboot the
    // service asks for. States that only show as "Installing" (8, 9, 11, 16) are finished
    // results and block nothing.
    static bool isBusyState(int state, bool serviceReboots);
    // Copies the stored node whole into `out` (component lists deep-copied): 0; 1 when there is
    // no such node (`out` untouched).
    [[nodiscard]] int getNodeData(const QString& nodeId, CNodeData* out);
    // The server settings took this node's outcome (state) at takenMs, the answer of the write
    // that put it there: stored at once on a node that still holds that very outcome without a
    // taken time (COrderVerdict::holdsOutcomeTakenAt), so that a kill before the publication's
    // nodes come back leaves no outcome owed that the page has shown. Any thread; takes the node
    // table's lock.
    void storeOutcomeTaken(const QString& nodeId, int state, qint64 takenMs);
    // What the order is to its host's node (COrderVerdict::judge on the node table's own copy; a
    // new order where the host has no node), judged under the node table's lock on the caller's
    // thread.
    COrderVerdict::Verdict judgeOrder(const CTessuraRequest& order);
    // Snapshots of the nodes that owe their processor a publication (sync state 2), for the
    // appliance interface's poll, which looks for their processor where the appliance lists
    // it; under the node table's lock on the caller's thread.
    NodeDataList nodesOwingPublication();
    // Appends a snapshot of each node named in ids (all nodes when ids is empty; it is then
    // filled with their ids, in table order). An unknown id gives a default node bearing that
    // id. The snapshots are the caller's.
    void getNodeDataList(QStringList& ids, NodeDataList& nodes);

    // Stores the state-write record of a node (CStateWriteRecord's text) on the caller's thread
    // (the publisher's, before the write it records goes out): the node takes it under the node
    // table's lock, then its row's node_state_write column alone is written in a transaction of
    // its own with the lock given back, so no reader of the table waits for the disk. True once
    // that commit is made. A whole-row save meanwhile takes the record from the node, so none
    // puts an older one back after the commit; stores of one node run one at a time. False
    // (logged) where the table holds no such node, the row is gone (the node removed) or the
    // write failed: nothing may then go out, and the node takes back the record it had unless
    // something else changed it since.
    [[nodiscard]] bool storeStateWriteRecord(const QString& nodeId, const QString& record);
    // How a record reaches its row: (node ID, record) -> 1 written, 0 no row, -1 failed. The
    // default writes the column (writeStateWriteColumn). Tests and the store's benchmark set
    // another before the threads start: one that watches the real write, or one that writes
    // nothing (KYTESXI_TEST_NO_STATE_WRITE_STORE).
    typedef std::function<int(const QString& nodeId, const QString& record)> StateWriteColumnWriter;
    void setStateWriteColumnWriter(StateWriteColumnWriter writer);
    static int writeStateWriteColumn(const QString& nodeId, const QString& record);
    // The node's state-write record as the table holds it; empty for none or no such node. Under
    // the node table's lock on the caller's thread.
    QString stateWriteRecordOf(const QString& nodeId);
    // Runs with the node table's lock given back, right before the rows of one release are
    // written, with the IDs of their nodes (tests: a change of the node made meanwhile). Set
    // before the threads start.
    typedef std::function<void(const QStringList& nodeIds)> RowWriteSeam;
    void setRowWriteSeam(RowWriteSeam seam);

    // ---- the readers' waits (the demo build, for the benchmarks) ----
    // Whether the waits of the node table's readers (getNodeData, getNodeDataList, judgeOrder,
    // stateWriteRecordOf, nodesOwingPublication) for its lock are counted; off unless a build
    // switches it on before the threads start.
    static void setReaderWaitsCounted(bool counted);
    static bool readerWaitsCounted();
    // The counts so far, as one log line: "Node table readers' waits: <n> ...; <bound us>:<count>
    // ..." (each count the waits up to that bound and above the one before; "inf" above all).
    QString readerWaitsText() const;

    // ---- persistence ----
    // Writes the node's row (found by node_id as a bound value): every stored member, so a
    // restart brings back exactly what memory held. 0 saved, 1 failed (logged). For rows of no
    // running manager (tests, the benchmarks); the manager's own saves go through saveLocked.
    [[nodiscard]] static int saveNodeDataToDB(const CNodeData& node);

    // ---- saves that failed ----
    // A node whose save failed is marked unsaved until a save of it succeeds: until then
    // memory is ahead of its row. Marked nodes are saved again at every tick of the save-retry
    // timer (on this object's thread, running while any node is marked), at the start of every
    // recovery pass and reboot check, and before a step that needs their stored state; each
    // attempt is one save per marked node, and every attempt that leaves nodes unsaved is logged.
    // A marked node is never dropped: only a successful save or the node's removal unmarks it.
    static constexpr int kSaveRetryIntervalMs = 30000;
    // The marked nodes, in the order their saves first failed.
    QStringList unsavedNodeIds();
    // Saves every marked node once; the number still marked. Any thread.
    int retryUnsavedSaves();
    // Saves the marked nodes among nodeIds once; true when none of them is left marked (an id
    // that names no node counts as stored). A step whose effect cannot be undone asks this first.
    [[nodiscard]] bool ensureStored(const QStringList& nodeIds);
    // The orderly stop's last attempt, made once the component threads have ended: every marked
    // node is saved once more, and each that still fails is logged by ID with the state its row
    // lacks. The number left unsaved; -1 when the table stayed locked for boundMs (logged).
    int saveUnsavedAtStop(int boundMs);
    // Fills the node's fields from a stored row. 0.
    static int loadNodeDataByHIntent(CNodeData& node, const CHIntent& row);
    // Loads every stored row into the node table (no cap). 0; 1 when the rows cannot be read.
    [[nodiscard]] int populateNodeDataObjects();

    // ---- request intake (the node manager's thread, and provider registration) ----
    // A new node filled from the request, in the given state, saved (a failed save is logged and
    // the node marked unsaved). Caller holds m_mutex.
    NodeDataPtr createNodeData(const CTessuraRequest& request, CNodeData::nodeStatus state);
    // Refreshes a stored node from a request and saves it. A node in the middle of a deployment
    // keeps its state and results: only the request's values are taken, so the run's own
    // change checks drop it and the new request runs afterwards. Caller holds m_mutex.
    void updateNodeData(CNodeData& node, const CTessuraRequest& request);
    // A node for a host that vCenter lists and no node names yet: Pending (1), keyed by the host
    // ID, its job ID the host's hardware UUID and its vCenter `vcenterIp`.
    void initNodeDataByHostData(CNodeData& node, const hostData& host, const QString& vcenterIp);
    // True when two nodes carry different requests: another host, or another order as the order
    // verdict compares what an order asks for (COrderVerdict::changeOf: profile, baseline,
    // install type, force flag). Where an order is carried out (the processor's and vCenter's
    // addresses) and when (its schedule) are no part of it. A null node differs from any other.
    // No path needs it: intake refreshes a known node from every request it is handed.
    static bool checkForRequestChange(CNodeData* a, CNodeData* b);

    // ---- job results (job executor and job manager threads) ----
    // Each looks the given snapshots up by node_id, copies the operation's fields into the stored
    // node, saves it, and reports finished requests in one signalTessuraRequestCompleted. A
    // snapshot whose node is not stored is logged and skipped. The run's states and results
    // (the two below) are written only onto a node still in that run (offTheRun); a snapshot of
    // one that left it is dropped from `nodes` with one line, and its node handed over as
    // dropOffTheRunLocked says.

    // Sets the state (and, for Staged, the bundle version when given); with getToken also a
    // fresh processor token into stored node and snapshot. True when a token request failed.
    [[nodiscard]] bool updateStageResultsWithNodeManager(NodeDataList& nodes, CNodeData::nodeStatus state,
                                                         bool getToken, const QString& version);
    // Stores the engine's results of the nodes still in the run: each result carries the state
    // the deployment was handed out in (m_handedOutState), and each snapshot left in `nodes` the
    // state it is handed to the publication in. A snapshot of a node no longer in the run is
    // taken out of `nodes`; the snapshots left in `nodes` are the ones to publish. With
    // getToken a failed token marks the node for republication. With getToken (the run's own
    // store, before it publishes them) the results are stored owed to the processor (sync state
    // 2), so that a service killed during their publication publishes them again; until the
    // run's answer stores what the publication left (a call without getToken), recovery passes
    // leave them to the run, for at most the recovery step bound. True when nothing is left to
    // publish (every snapshot left the run or is not stored).
    [[nodiscard]] bool updateDeployResultsWithNodeManager(NodeDataList& nodes, bool getToken);
    // Sets the state (21, 29, 30, 31); 21 and 31 end the request (21 is queued for republication
    // instead when its publication failed); 30 takes the delayed schedule time.
    void updateNodeDataStates(NodeDataList& nodes, CNodeData::nodeStatus state);
    // Takes the activation outcome the publisher left on the snapshots.
    void updateNodeDataStates(NodeDataList& nodes);
    // Takes the schedule status. 0 when every found node was saved, else the failing save's code;
    // 1 when nothing was updated.
    [[nodiscard]] int updateNodeDataScheduleStatus(NodeDataList& nodes);
    // Sets the failure code on stored node and snapshot, and saves.
    void updateMessageIDData(NodeDataList& nodes, RetCode code);
    // Reports the requests of the snapshots' nodes as finished, or queues those whose
    // publication failed for republication.
    void updateTessuraCompletedList(const NodeDataList& nodes);
    // Takes the staging state the publisher found. A node that left the run (28, or 3: its
    // request changed) is reported; 28 becomes 21 with message 46. True when none left the run.
    [[nodiscard]] bool checkForFailedStateAndUpdateTS(const NodeDataList& nodes);
    // Drops from the entry every node whose request no longer matches it (node set to 3 and
    // reported). True when the entry has no job left.
    [[nodiscard]] bool validateJobExecutionEntryWithNodeManager(CJobExecutorEntry* entry);

    // Every change of a stored node's state goes through here: logged with the old and the new
    // state and why; a change ends the watch of a given-up reboot (m_rebootWatched), and a node
    // that leaves its wait for a reboot for a state the reboot check does not lead to (a new
    // request, a run) leaves the check's watch at once (endRebootWatchLocked), so that a new run
    // reaching its own wait before the check's next tick starts a watch of its own. It neither
    // saves nor refuses: saving and the checks stay with the callers. Caller holds m_mutex.
    void setNodeState(CNodeData& node, CNodeData::nodeStatus state, const QString& reason);

    // True when the node's last publication failed and has to be repeated; a sync state of 0
    // becomes 1 on the way.
    static bool checkNodeRecovery(CNodeData& node);
    // The one rule for what a run gives back (its stage states, its deploy results, the answer
    // to their publication, the job executor's first publication of a new result included): why
    // the stored node is no longer in the run that a copy of it (`ran`) carries, empty while it
    // is. It is no longer in that run once it left the state the run left it in (the copy's
    // m_handedOutState, which the run sets as it hands the copy out and on; a copy that names
    // none is judged by its order alone), or asks for another order than the copy ran
    // (COrderVerdict::changeOfRun: its baseline, install type, force flag, the schedule it was
    // dispatched under). Takes no lock.
    static QString offTheRun(const CNodeData& stored, const CNodeData& ran);
    // Node status and the components waiting for the reboot become "Success".
    static void updateNodeDataAfterActivation(CNodeData& node);

    // ---- tokens ----
    // Refreshes the stored node's processor token when it is due. 0 when the node holds a usable
    // token, else the token request's result as the appliance interface gave it (1 also for an
    // unknown node, no token source, or a success without a token); the old token is kept.
    [[nodiscard]] int generateVykToken(const QString& nodeId);
    // Replaces the age after which generateVykToken asks for a new token (milliseconds, already
    // scaled; below 0 every token is due). Tests.
    void setTokenMaxAgeMs(qint64 maxAgeMs);

    // ---- recovery and reboot tracking ----
    // A step of a recovery pass that the publisher does not answer within this bound (before
    // time scaling) is given up with a log line; its nodes stay marked and the next pass
    // publishes them again.
    static constexpr int kRecoveryStepBoundMs = 10 * 60 * 1000;
    // The reboot check's interval, before time scaling.
    static constexpr int kRebootCheckIntervalMs = 120000;
    // Token attempts for a rebooted host before its node is given up as ActivateFailed.
    static constexpr int kRebootTokenAttempts = 7;
    // A host whose reboot was asked for (its node Activating) and whose reboot has not shown
    // within this bound (before time scaling; counted from the request, or from the start of a
    // service that found the node Activating) is given up as ActivateFailed, to be rebooted by
    // hand: the service never asks twice, and a service killed between storing the request and
    // sending it may have sent nothing the host could follow.
    static constexpr int kRebootShowBoundMs = 60 * 60 * 1000;
    // A host waiting for its reboot request whose uptime cannot be read for this long (before
    // time scaling) is given up as ActivateFailed: a reboot asked for blind could never be seen.
    // A node given up at either bound stays watched while it is ActivateFailed (across restarts
    // too: the watch is stored with it, m_rebootWatched): a boot after its deployment's end that
    // shows later still makes it Activated. It is never asked to reboot again.
    static constexpr int kUptimeUnreadableBoundMs = 60 * 60 * 1000;
    // A host waiting for its reboot request that could not be asked for this long (before time
    // scaling; vCenter gave no login answer, or the walk was given up before its turn) is given
    // up as ActivateFailed, watched like the others. Counted in memory from the first due check
    // at which it could not be asked, so a start of the service starts it again; its request
    // leaving ends it, and a readable uptime does not.
    static constexpr int kRebootUnaskedBoundMs = 60 * 60 * 1000;
    // vCenter gives uptimes in whole seconds: the boot time one gives (the moment of the reading
    // less the uptime) can lie up to this much after the real boot.
    static constexpr qint64 kUptimeResolutionMs = 1000;
    // One reading of a host's uptime: seconds (-1 unknown) and when vCenter was asked for it (the
    // moment the listing request left; UTC, milliseconds since the epoch; 0 unknown).
    struct UptimeReading {
        int upTime = -1;
        qint64 collectedAtMs = 0;
        // When this check asked for it (CNodeData::tokenClockMs()), read or not: a look taken
        // then says nothing of the host after that moment, however late its answer came.
        qint64 askedAtClockMs = 0;
    };
    // Reads a host's uptime text and when vCenter was asked for it: 0 with both, else the host is
    // unknown.
    typedef std::function<int(const QString& hostId, QString& upTime, qint64& collectedAtMs)> UpTimeSource;
    // Asked right before a host's reboot request leaves; false keeps the request back.
    typedef std::function<bool(const QString& hostId)> BeforeRebootRequest;
    // Reboots hosts of one vCenter in one session, asking beforeRequest right before each
    // host's request: host ID -> result (0 started). A host without a result was not asked (the
    // session was given up before its turn) and waits for the next check; one with
    // RC_VCENTER_NOT_TAKEN was passed to beforeRequest but its request never left (vCenter took no
    // connection for it, or the stop cut it before its reboot call began), and goes back to
    // waiting for the next check as well.
    typedef std::function<QHash<QString, RetCode>(const QString& vcenterIp, const QStringList& hostIds,
                                                  const BeforeRebootRequest& beforeRequest)>
        RebootSource;
    // The engine side of a deployment run that an earlier start of the service left behind: its
    // record, its process group and its reports. Called on this object's thread, never under its
    // lock.
    class LeftEngineRun
    {
    public:
        enum State { NO_RUN, RUNNING, ENDED };
        virtual ~LeftEngineRun() = default;
        // Whether a run is on record and whether it still runs, with the node IDs it deployed
        // to. A run past its bound is stopped and reported ENDED. Without a run, what one left
        // behind (its input file, its wrapper) is removed.
        virtual State check(QStringList& nodeIds) = 0;
        // The ended run's results for the given node snapshots, read from the reports it wrote
        // since it began, each carrying the run's end (m_deployEndMs) as its reports show it;
        // empty when it wrote none (its work was cut off).
        virtual NodeDataList results(const NodeDataList& nodes) = 0;
        // Its results have been taken, or it left none: its files go, and its record too once
        // recordDone (every result stored). A record kept has the next start take the results
        // from the reports again.
        virtual void settled(bool recordDone) = 0;
        // Whether every deployment an earlier start began is on record, so that a node no
        // record names was never deployed: false once a record was found that could not be
        // read (what it named is unknown).
        virtual bool recordsEveryDeployment() const { return true; }
    };
    // How often the start-up recovery looks again at a left run that still runs (before time
    // scaling); the run's own bound ends the wait.
    static constexpr int kLeftRunCheckIntervalMs = 60000;
    // The vCenter interface's uptimes and reboots; set once during set-up.
    void setVcenterInterface(CVcenterInterface* vcenter);
    void setUpTimeSource(UpTimeSource source);
    void setRebootSource(RebootSource source);
    // The left-run side; without one no run is looked for. Set once during set-up.
    void setLeftEngineRun(QSharedPointer<LeftEngineRun> run);
    // Replace kRebootShowBoundMs, kUptimeUnreadableBoundMs, kRebootUnaskedBoundMs,
    // kRecoveryStepBoundMs and kRebootCheckIntervalMs (tests; the interval before a reboot
    // check's timer is made).
    void setRebootCheckIntervalMs(int intervalMs);
    void setRebootShowBoundMs(int boundMs);
    void setRecoveryStepBoundMs(int boundMs);
    void setUptimeUnreadableBoundMs(int boundMs);
    void setRebootUnaskedBoundMs(int boundMs);
    // A stop or deregister has been accepted, or the quit path has begun: from now on the reboot
    // check begins no walk and asks for no further host; the hosts stay waiting for the next
    // start; and the cut handed to setStopCut runs, once. Any thread; never taken back (the
    // process ends).
    void stopIsOnItsWay();
    // What the stop cuts as it begins: the state publisher's transfer under way, which the
    // stop's own walk (or deregister's) must never queue behind. Runs on the thread that begins
    // the stop. Set once during set-up, before the threads start.
    typedef std::function<void()> StopCut;
    void setStopCut(StopCut cut);
    bool isStopOnItsWay() const { return m_stopOnItsWay.load(); }

    // Takes the nodes that need or await a reboot (the snapshots' states 10, 17 or 24) into the
    // reboot check and starts it on this object's thread. Any thread.
    void handlePendingRebootNodes(const NodeDataList& nodes);
    // The IDs tracked until their host's reboot shows, those whose reboot was seen, and those
    // given up at a bound and still watched for their reboot.
    QStringList pendingRebootIds();
    QStringList rebootCompletedIds();
    QStringList watchedGivenUpIds();

    // ---- service-wide relays ----
    // Whether a node is left out of the last-operation stamp: at the first selection only
    // Uninitialized nodes are; later, every node whose state is not one of 2, 10, 11, 12, 14,
    // 15, 17, 18, 21 and 25.
    bool setLastOperationTime(const CNodeData& node) const;


    // Copies a node whole: the stored members' fields and the working fields, component lists
    // deep-copied, so the copy shares nothing with the original; with shareComponents the lists
    // are shared instead (a row's copy, which only reads them: the table never changes a
    // component in place).
    static void copyNodeFields(const CNodeData& from, CNodeData& to, bool shareComponents = false);
    static NodeDataPtr snapshotOf(const CNodeData& node);

    // The steps of the recovery chain and of the reboot timer (signalSetNodeStateToStageFailed,
    // signalSetNodeStateToDeployFailed, signalSetNodeStateToActivated,
    // signalHandlePendingRebootNodes, signalUpdateRISForSyncFailedNodes,
    // signalFirstMoveRebootPending, stopTimer, startTimer) are not connected to this object's own
    // slots: on this thread the next step is a direct call of its slot; from another thread (the
    // job executor's reboot hand-over) it is QMetaObject::invokeMethod(this, &slot,
    // Qt::QueuedConnection), so the step runs here and the timer is started on its own thread.
signals:
    void signalDeregisterProviderCompleted();
    void signalDeregisterProviderCompleted(NodeDataList nodes);
    // `forCommand`: the deregister command's removal (the service ends after it), not a clean-up.
    void signalDeregisterProviderInRis(NodeDataList nodes, bool forCommand);
    void signalFinished();
    // Declared for listeners of the node manager; the manager reaches the job manager, a failed
    // recovery and activated nodes through the signals and calls above instead, so these three
    // are not emitted.
    void signalJobManagerUpdateNodeDataForActivation();
    void signalRecoveryFailed();
    void signalRecoveryActivatedToRIS();
    void signalNodeUpdateDone();
    void signalProviderRegistrationCompleted(NodeDataList nodes);
    void signalRecoveryStageCompletedToRIS(NodeDataList nodes, bool recovery);
    void signalRecoveryDeployCompletedToRIS(NodeDataList nodes, bool recovery);
    void signalRecoverySucceeded();
    void signalRegisterKYTProviderInRis(NodeDataList nodes);
    void signalRemoveNodesFromJobQueue(QStringList jobIds);
    void signalRisUpdateForActivating(NodeDataList nodes);
    void signalRisUpdateForActivation(NodeDataList nodes);
    void signalSetLastOperationTimeCompleted();
    void signalSetLastOperationTimeInRis(NodeDataList nodes, bool autoReboot);
    void signalSetAutoModeInRis(NodeDataList nodes, bool autoReboot);
    void signalSetNodeStateToStageFailed();
    void signalSetNodeStateToDeployFailed();
    void signalSetNodeStateToActivated();
    void signalHandlePendingRebootNodes();
    void signalUpdateRISForSyncFailedNodes();
    void signalFirstMoveRebootPending();
    void stopTimer();
    void startTimer();
    void signalSetServiceStopCompleted();
    void signalSetServiceStopFailed(QString message);
    void signalSetServiceStopInRis(NodeDataList nodes);
    void signalTessuraRequestCompleted(QStringList profileIds);
    void signalUpdateRISForSyncCompletedToRIS(NodeDataList nodes);

public slots:
    void slotCleanupNodeDetails(TessuraRequestList requests);
    void slotDeregisterProvider();
    void slotDeregisterProviderInRisCompleted(QStringList vykAddresses);
    // The hosts vCenter lists (nothing sends them today: nodes come from the appliance's
    // requests). Under the lock, an unknown host becomes a Pending node, and a known host whose
    // hardware UUID changed takes it and becomes RequestChanged (3), unless a deployment runs
    // on it; every node made or changed is saved. Removed hosts and entries without a host ID
    // are left out.
    void slotNodeManagerUpdateHostData(HostDataMultiHash hostDataMultiHash);
    void slotNodeManagerUpdateNodeData(TessuraRequestList requests);
    // Requests whose processor did not answer: each refreshes or makes its node, except that a
    // node which already ran the very same order keeps its run (state, results, addresses,
    // flag) and only shows the processor unreachable (message 77, the run's message held), and
    // a Scheduled or ScheduleDelayed node keeps that state.
    void slotPendingFailedTessuraRequests(TessuraRequestList requests);
    // Requests whose processor answered at this poll: the node of the same profile takes the
    // answering address in place (no state change, nothing cleared) and no longer shows the
    // processor unreachable; a run's held message is shown again.
    void slotProcessorsAnswered(TessuraRequestList requests);
    // The processor of a node that owes it a publication accepted the session of the node's
    // server hardware at another address the appliance lists (`from` no longer answered): the
    // node takes `to` in place (no state change, nothing cleared), so the poll's recovery
    // publishes the owed state there. Only onto a node still as the poll found it: the same
    // profile, address `from` and a publication still owed.
    void slotProcessorAnswersElsewhere(QString nodeId, QString profileUuid, QString from, QString to);
    // The owing nodes whose stored address the poll's next recovery pass leaves alone (the
    // appliance no longer lists it for the node's hardware, or the owed-address search found it
    // silent and it has not answered since): their owed state waits for the
    // address the owed-address search finds, and so do the reboot wait's publication of their
    // Activated and the stamp. Holds until the next poll's list, or the node's move.
    // What the session checks of a poll say of owing nodes' stored addresses, kept in the node
    // table (see CTessuraInterface::signalStoredAddressesLearnt).
    void slotStoredAddressesLearnt(QStringList silentIds, QStringList silentAddresses, QStringList answeringIds,
                                   qint64 checkedFromMs);
    // The owing nodes the recovery leaves alone in the poll that began at `pollStartMs`; from
    // then on an address that refused a server's session counts as offered it in this poll
    // once any path of this object offered it there or met its refusal.
    void slotOwedPublicationsHeldBack(QStringList nodeIds, qint64 pollStartMs);
    // Orders held back because their processor would not let the force flag be read: the node
    // of each host (made Pending (1) from the order when the host has none) shows message 47 and
    // keeps everything else it stores, its force flag and processor address included; a node in
    // the middle of a run is left alone. A node of a released host ID whose order no longer
    // waits shows its own message again.
    void slotOrdersAwaitingForceFlag(TessuraRequestList waiting, QStringList released);
    // Profiles whose order the appliance showed no longer pending at a poll whose reads began
    // at readAtMs (UTC ms), each with the install state it showed (`shownStates`, in the same
    // order): a node that had been deployed before then, or whose StageFailed or ScheduleFailed a
    // recovery pass had found published before then, notes its order finished, only where that
    // state is the node's own outcome (COrderVerdict::showsOwnOutcome), never a state of its run.
    void slotOrdersShownFinished(QStringList profileIds, QStringList shownStates, qint64 readAtMs);
    void slotRecover();
    void slotRecoverStage(NodeDataList nodes);
    void slotRecoverDeploy(NodeDataList nodes);
    void slotRegisterKYTProvider(TessuraRequestList requests);
    void slotRegisterKYTProviderInRisCompleted(NodeDataList nodes);
    void slotRemoveNodeDataExceptThisList(QStringList profileIds);
    void slotReviewActivationStatus(NodeDataList nodes);
    void slotSetLastOperationTime();
    void slotSetLastOperationTimeInRisCompleted();
    void slotSetServiceStopInRisCompleted();
    void slotSetStopService();
    void slotUpdateSyncInRIS();
    void slotUpdateTSActivatedNodes(NodeDataList nodes);
    // The activation step's answer for the nodes this pass sent: their requests are completed
    // and the pass goes on with the hosts waiting for a reboot.
    void slotRecoverActivate(NodeDataList recoveredNodeList);
    void slotSetNodeStateToStageFailed();
    void slotSetNodeStateToDeployFailed();
    void slotSetNodeStateToActivated();
    void slotHandlePendingRebootNodes();
    void slotUpdateRISForSyncFailedNodes();
    void moveRebootPendingToActivated();
    void slotNodeManagerKillTimer();
    void slotNodeManagerStartTimer();
    // The start-up recovery's wait for a left run: looks again, and once the run has ended
    // takes its results and goes on with the pass.
    void slotCheckLeftEngineRun();
    // The stamp's completion with the nodes it went over: the marks the publisher set on them
    // (provider migration failed: message 78, sync state 5) are stored, then the poll goes on.
    // For a publisher whose completion carries its nodes; today's carries none and reaches
    // slotSetLastOperationTimeInRisCompleted().
    void slotSetLastOperationTimeInRisCompletedWithNodes(NodeDataList nodes);
    // What a stamp, registration or sync walk of the publisher left on its snapshots (state, sync
    // state, message) is taken over by the stored nodes that nothing newer was stored on since the
    // walk began, as if the walk had worked on them; a token a processor refused in any walk is
    // dropped while the node still holds it. Nothing is saved here (the next save of each node
    // stores it). A record a provider rebuild wrote (RIS_MARK_REBUILT) marks the stored node for
    // publishing again, saved, when the node has moved on from it since (markOutdatedPublications).
    void slotStoreRisMarks(NodeDataList nodes);

private:
    Q_DISABLE_COPY(CNodeManager)

    // Inputs of one token request, copied under the lock.
    struct TokenQuery {
        QString nodeId;
        QString jobId;
        QString applianceIp;
        QString serverHardwareId;
    };
    // Asks for a token per query, outside the lock: node ID -> token for those that succeeded;
    // the IDs whose request failed go to `failed`, and with failureCodes their results (1 for a
    // success without a token or no token source).
    QHash<QString, QString> fetchTokens(const QList<TokenQuery>& queries, QStringList& failed,
                                        QHash<QString, int>* failureCodes = nullptr) const;
    static TokenQuery tokenQueryOf(const CNodeData& node);

    NodeDataList snapshotsLocked() const;
    // Host addresses of the nodes in the middle of a deployment.
    QStringList busyNodeAddressesLocked() const;
    // True when no node is in the middle of a deployment; otherwise false with the refusal text
    // (their host addresses) in reason. Caller holds m_mutex.
    bool canServiceBeStopped(QString& reason) const;
    // Enters the requests into the table (create or refresh), under the lock.
    // processorSilent: the requests of processors that did not answer.
    void intakeLocked(const TessuraRequestList& requests, bool processorSilent);
    // The one answer to a request met while the host's processor is silent: the node keeps what
    // it holds. Its run (the same order: shown unreachable), its outcome (the same order, a retry
    // or another order over it: shown unreachable, taken up at a poll that reaches the
    // processor), or, while it waits for a schedule, the schedule it was accepted under (the rest
    // refreshed). True where the request is done with; false where it is taken as with an
    // answering processor. Caller holds m_mutex.
    bool keepWhileProcessorSilentLocked(CNodeData& stored, const CTessuraRequest& request,
                                        const COrderVerdict::Verdict& verdict);
    // A node that already ran its order, whose processor did not answer: message 77 over the
    // run's message, which is held; sync state 4 unless a publication is owed (2).
    void showProcessorUnreachableLocked(CNodeData& node);
    // The node's processor answers: it no longer shows it unreachable, and a run's held message
    // is shown again. True when the node changed.
    bool showProcessorAnsweringLocked(CNodeData& node);
    // Takes a publication's sync state from a snapshot it came back on, and with it when the
    // server settings took the node's outcome: only while the stored node still holds the state
    // that was published. Caller holds m_mutex.
    static void takeSyncStateLocked(CNodeData& stored, const CNodeData& given);
    // Saves a stored node: a copy of it is taken now and its row written when the caller's
    // CTableLock gives the lock back (the caller learns the outcome there); a failed write is
    // logged and marks the node unsaved (and arms the save-retry timer), a successful one unmarks
    // it. Inside a pass that stores its nodes together (CSaveBatch) the node is only noted. True
    // once queued; false (the node marked unsaved, logged) where the caller holds the lock
    // otherwise than through a CTableLock, which writes nothing when it is given back. Caller
    // holds m_mutex.
    [[nodiscard]] bool saveLocked(const CNodeData& node);
    // The one place where the marks a walk handed back (given's m_risMarks) change a stored node:
    // the walk's state, sync state and message only on a node that still holds the values the
    // walk started from (given's m_risStart...), a refused token through dropRefusedTokenLocked.
    void applyRisMarksLocked(CNodeData& stored, const CNodeData& given);
    // Forgets the stored node's token when it is still `refused` (a token fetched since stays).
    void dropRefusedTokenLocked(CNodeData& stored, const QString& refused);
    // One row write; its failure logged only when logFailure is set.
    static int saveNodeRow(const CNodeData& node, bool logFailure);
    // The rows of these nodes written in one transaction: true when all are stored, false
    // (nothing stored, logged) otherwise. The rows are made before the transaction begins, so
    // that it holds the database's write lock for the writes alone.
    static bool saveNodeRows(const QList<const CNodeData*>& nodes);
    // A pass that stores many nodes: while one is open (the caller holds m_mutex for its whole
    // life, through a CTableLock), saveLocked only notes the node and answers true; the pass's
    // end copies every noted node, and the lock's release writes them in one transaction. Its
    // failure leaves all of them marked unsaved, as a failed single save does, for the save-retry
    // timer. Passes nest; the outermost stores.
    class CSaveBatch
    {
    public:
        explicit CSaveBatch(CNodeManager& manager);
        ~CSaveBatch();

    private:
        Q_DISABLE_COPY(CSaveBatch)
        CNodeManager& m_manager;
    };
    // A whole row to write, copied from its node under m_mutex (the component lists shared: the
    // table never changes a component in place), or with no copy the row's removal. seq orders
    // the copies of all nodes as they were taken.
    struct RowWrite {
        QString id;
        quint64 seq = 0;
        NodeDataPtr copy;
    };
    // What one save wrote: a single node, a pass (all or none), a retry of unsaved nodes (all or
    // none, `occasion` names it in the log) or a node's removal.
    enum RowWriteKind { ROW_SAVE, ROW_PASS, ROW_RETRY, ROW_REMOVAL };
    struct RowWriteGroup {
        RowWriteKind kind = ROW_SAVE;
        QList<RowWrite> rows;
        QString occasion;
    };
    // The node table's lock (m_mutex) for a stretch that saves or removes nodes. The rows saved
    // under it are copied while it is held and written once it is given back, on the same
    // thread and before the caller goes on: no reader of the table waits for the disk, and what
    // the caller sends afterwards follows the commit. Rows of one node are committed in the
    // order their copies were taken; a copy older than what its row holds is not written.
    class CTableLock
    {
    public:
        explicit CTableLock(CNodeManager& manager);
        // Waits at most boundMs for the lock; isLocked() tells whether it was taken.
        CTableLock(CNodeManager& manager, int boundMs);
        ~CTableLock();
        bool isLocked() const { return m_locked; }
        // Gives the lock back and writes what was saved under it: true when every row is stored
        // (or a newer copy of it already was), false when a write failed (its nodes are marked
        // unsaved, and with notStored their IDs are added there).
        bool unlock(QStringList* notStored = nullptr);
        // Takes the lock again, waiting at most boundMs (below 0: as long as it takes); false
        // when it was not taken.
        bool relock(int boundMs = -1);

    private:
        friend class CNodeManager;
        Q_DISABLE_COPY(CTableLock)
        void enter();
        CNodeManager& m_manager;
        CTableLock* mp_outer = nullptr; // not owned: another manager's lock held around this one
        QList<RowWriteGroup> m_writes;
        bool m_locked = false;
        // The innermost lock this thread holds.
        static thread_local CTableLock* t_current;
    };
    // A copy of the stored node for its row, with the next seq. Caller holds m_mutex.
    RowWrite rowCopyLocked(const CNodeData& node);
    // Hands a group to the CTableLock this thread holds on this table; without one the group's
    // nodes are marked unsaved for the save-retry (logged) and false comes back. Caller holds
    // m_mutex.
    bool queueRowWritesLocked(const RowWriteGroup& group);
    // Writes the groups a CTableLock gathered, with the lock given back: the IDs not stored.
    QStringList writeRowGroups(const QList<RowWriteGroup>& groups);
    // After a group's write: the unsaved marks and the log. Caller holds m_mutex.
    void settleRowWritesLocked(const RowWriteGroup& group, const QList<const RowWrite*>& written, bool stored);
    // The record into the node's row by m_stateWriteColumnWriter, or the column's own write.
    int writeStateWriteColumnOf(const QString& nodeId, const QString& record);
    // Stores the nodes noted by the pass that ends. Caller holds m_mutex.
    void flushSaveBatchLocked();
    // Marks the nodes of ids unsaved after a failed write and arms the save-retry timer.
    // Caller holds m_mutex.
    void markUnsavedLocked(const QStringList& ids);
    // Queues one write, all or none, of the marked nodes among ids (each once; those no longer
    // in the table are unmarked) for the release of the caller's CTableLock, whose outcome a
    // failure logs with `occasion`; the number queued. Caller holds m_mutex through a CTableLock.
    int retryUnsavedLocked(const QStringList& ids, const QString& occasion);
    // The save-retry timer: made on this object's thread when a save failed, stopped and freed
    // by the tick that leaves no node marked.
    void startSaveRetryTimer();
    void slotRetryUnsavedSaves();
    // The table's node for a given copy, or null with a line naming what is ignored for it.
    // Caller holds m_mutex.
    NodeDataPtr storedNodeLocked(const NodeDataPtr& given, const char* ignored) const;
    // Emits one completion report for the profiles gathered by an operation.
    void reportCompleted(const QStringList& profileIds, const QString& logText);
    // A result (`result` names it in the log) for a node no longer in its run (offTheRun): true,
    // and nothing of it is written onto the node; the caller leaves it out of what it publishes.
    // A node still in the run's state whose order changed is handed over as any order changed
    // during a run is: to 3, its profile added to `completed`, saved. False while it is in the
    // run. Caller holds m_mutex.
    bool dropOffTheRunLocked(CNodeData& stored, const CNodeData& ran, const QString& result, QStringList& completed);
    // The node manager's comparison of the stored node with a run's copy before it takes that
    // run's deploy results: true when the stored node is no longer in the run the copy carries,
    // by the one rule of offTheRun (the state the run left it in, and COrderVerdict::changeOfRun).
    // Where the rule finds the order changed, each field of it that differs (baseline, install
    // type, force flag) is logged with the stored node's value first. Takes no lock: the caller
    // holds m_mutex, or passes nodes no other thread holds.
    static bool validateNodePtr(const CNodeData& stored, const CNodeData& given);

    // The steps of a recovery pass; each waits for the publisher's answer to its list.
    enum RecoveryStep { STEP_IDLE, STEP_SYNC, STEP_STAGE, STEP_DEPLOY, STEP_ACTIVATE, STEP_REBOOTS };
    // Settles the work a restart interrupted; false while a left engine run still runs.
    bool settleInterruptedWork();
    // Stores the results of a left run that has ended on its nodes still installing, marked
    // for publication; the IDs that took results go to tookResults. mayHaveDeployed tells of a
    // node whether a deployment of the engine may have begun for it: its run is on record, or
    // what was recorded is unknown (no left-run side, an unreadable record). False while it
    // still runs.
    bool takeLeftRunResults(QStringList& tookResults, std::function<bool(const QString&)>& mayHaveDeployed);
    // The first pass after start: settles the work an earlier run left (waiting for an engine
    // run still going), then runs as any later pass.
    void recoverNodesAtServiceStartup();
    // A pass: the marked nodes are published again, step by step.
    void recoverNodesAtPollingInterval();
    // Chooses the nodes of every list of this pass: all nodes whose publication failed.
    void selectRecoveryLists();
    // Runs the pass from `step` on: the first step with nodes is sent, or the pass ends.
    void runRecoveryFrom(RecoveryStep step);
    // Sends one step's nodes (with fresh tokens); false when none is left to send.
    bool sendRecoveryStep(RecoveryStep step, const QStringList& ids);
    // A publication of this poll's recovery pass found the node's stored address silent: nothing
    // more of this poll waits there (the next poll's list holds it back until a check).
    bool silentSinceThisPassLocked(const CNodeData& node) const;
    // The node's stored address `address` refused its server's session, whatever token carried
    // it (another server's processor may answer there), and has had the session's one offer of
    // this poll: the one record the publisher keeps of it (CSessionRefusals: a refusal in this
    // poll, or the session offered there again since the poll began) says so. The recovery, the
    // reboot check and the stamp send nothing more there in it.
    bool refusedThereLocked(const QString& nodeId, const QString& address) const;
    // Takes out of a reboot check's publication the nodes refusedThereLocked holds back (they
    // stay owing).
    void leaveOutRefusedThere(NodeDataList& nodes);
    void finishRecoveryPass(const QString& why);
    // True when the publisher's activation answer carries exactly nodes of the recovery's
    // activation step that waits for it.
    bool answersActivationStep(const NodeDataList& nodes) const;
    void slotRecoveryStepTimedOut();
    // A publisher's answer to a step no longer awaited changes no state; a node it wrote that
    // has moved on since is marked to be published again when its new state is one a pass
    // publishes again (never a stage failure or a deploy result). Takes m_mutex.
    void markOutdatedPublications(const NodeDataList& nodes);
    // The snapshots of an activation answer whose nodes are still in the state they were handed
    // out in; the others are left to markOutdatedPublications. Takes m_mutex.
    NodeDataList awaitedActivationAnswers(const NodeDataList& nodes);
    // The same for any answer to a publication of stored nodes (a recovery step's stage, deploy
    // or activation); `answer` names it in the log. Takes m_mutex.
    NodeDataList awaitedAnswers(const NodeDataList& nodes, const QString& answer);
    // Snapshots of stored nodes, each with a token of its own for this hand-over (only the
    // last-operation stamp reuses one within its age, through generateVykToken); the IDs whose
    // token failed are left out.
    NodeDataList snapshotsWithTokens(const QStringList& ids);
    // The reboot check's steps, outside and under the lock.
    // Marks the nodes of ids that have no snapshot in withTokens for republication.
    void addNodesForRecovery(const QStringList& ids, const NodeDataList& withTokens);
    // One reboot check; moveRebootPendingToActivated runs it, never inside another.
    void runRebootCheck();
    // True when a given-up node is still watched for its reboot: ActivateFailed with its watch
    // stored (m_rebootWatched), whatever message a later walk left on it.
    static bool isWatchedGivenUp(const CNodeData& node);
    // The one way a node becomes ActivateFailed, whichever way its reboot failed: the state, the
    // run's message RC_REBOOT_COMMAND_EXECUTION_FAILED (where the node keeps it now: beside a
    // silent processor or a waiting force flag it shows, or as its message) and the mark for
    // publication; not saved. Caller holds m_mutex.
    void failActivation(CNodeData& node, const QString& reason);
    // A node given up whose reboot showed after all: its give-up's message no longer holds, and
    // the run's own message (the success of the deployment the reboot was for) is shown again.
    static void liftActivationFailure(CNodeData& node);
    // The one way a reboot is given up while the host may still reboot (its request left and
    // failed, its reboot did not show in time, its uptime stayed unreadable): failActivation,
    // watched (stored with the node), saved, and out of the hosts waiting for a request. Caller
    // holds m_mutex.
    void giveUpRebootLocked(CNodeData& node, const QString& reason);
    // The states a node holds while the reboot check watches it, and those the check itself
    // leads it to: 10, 17 and 24, ActivateFailed (a give-up) and Activated (the reboot seen).
    static bool isRebootWatchState(int state);
    // Ends the reboot check's watch of the node (waiting, rebooted awaiting its token, or given
    // up and watched) with every reading it took; logged when there was one. Caller holds m_mutex.
    void endRebootWatchLocked(const QString& id);
    // The one way a node leaves the table: its row (removed as the caller's CTableLock is given
    // back), its place in every list of the reboot check (token failures included) and its
    // unsaved mark go with it. Caller holds m_mutex through a CTableLock.
    void removeNodeLocked(const QString& id);
    // Ends the node's record of its last state write into the server settings where something of
    // it is still owed, because nothing will read that page for it again (`why`: "is removed",
    // "is deregistered"): a WARN names the order that may be left under the old run's state.
    // Answers whether there was an owed record. Caller holds m_mutex.
    bool endOwedStateWriteLocked(CNodeData& node, const QString& why);
    // Takes the uptimes read in this tick: a host that booted after its deployment ended, or
    // whose uptime fell below the previous reading of this run, has rebooted; the others'
    // readings of this run are stored. Caller holds m_mutex.
    void compareAndUpdatePendingRebootList(const QHash<QString, UptimeReading>& upTimes);
    // Auto mode: asks the vCenters to reboot the tracked hosts not yet asked whose uptime this
    // tick could read, each host's Activating stored right before its own request; the nodes
    // whose reboot was asked for or refused go to activating. A host whose uptime stayed
    // unreadable too long is given up (its ID goes to givenUp).
    void rebootNodes(const QHash<QString, UptimeReading>& upTimes, NodeDataList& activating, QStringList& givenUp);
    void rebootHostsOutsideLock(const QHash<QString, QStringList>& hostsByVcenter, NodeDataList& activating);
    // Enters the nodes (snapshots in states 10, 17 or 24) into the reboot check. A node that
    // starts a tracking takes its previous uptime from `previousUptimes` (none when absent);
    // one already tracked keeps its own. Starts the check while any node is tracked.
    void enterRebootTracking(const NodeDataList& nodes, const QHash<QString, int>& previousUptimes);

    mutable QMutex m_mutex;
    // The node table: node_id -> the stored node. The nodes never leave this object; only
    // snapshots do.
    QHash<QString, NodeDataPtr> m_nodes;
    // Table order: the order nodes were loaded or taken in, so lists and walks are stable.
    QStringList m_nodeOrder;
    bool m_autoMode = false;
    // The stored settings row that holds the deploy mode; set by populateNodeCommonSettings.
    HSharedPtr m_nodeCommonSettings;
    VykTokenSource m_tokenSource;
    // The age after which the stamp's generateVykToken asks for a new token; set at construction.
    qint64 m_tokenMaxAgeMs = 0;
    // Recovery: the pass's number, its step and the IDs each step still has to send; used on this
    // object's thread only.
    bool m_firstRecovery = true;
    int m_recoveryPass = 0;
    qint64 m_recoveryPassStartMs = 0;
    RecoveryStep m_recoveryStep = STEP_IDLE;
    QStringList m_passSyncIds;
    QSet<QString> m_heldBackIds; // until the next poll's list
    // Where a server's session was refused in this poll: the publisher's record, handed in
    // before the threads start (setSessionRefusals); one of its own until then.
    QSharedPointer<CSessionRefusals> m_sessionRefusals{new CSessionRefusals()};
    QStringList m_passStageIds;
    QStringList m_passDeployIds;
    QStringList m_passActivateIds;
    QStringList m_passRebootIds;
    // Nodes whose run is publishing the outcome it stored owed (deploy results, a stage or
    // schedule failure, the reboot walk's Activating and the reboot check's outcome): ID -> when
    // it was stored (ms since the epoch) and the state it was stored in. Under m_mutex.
    QHash<QString, QPair<qint64, int>> m_resultsPublishing;
    // IDs sent in the step now waiting for its answer.
    QStringList m_stepIds;
    QTimer* mp_recoveryWatchdog = nullptr; // owned (child), made on this object's thread
    // The first pass waits for a left engine run (a second request meanwhile is answered by it).
    QSharedPointer<LeftEngineRun> m_leftRun;
    bool m_waitingForLeftRun = false;
    int m_leftRunChecks = 0;
    QTimer* mp_leftRunTimer = nullptr; // owned (child), made on this object's thread

    // Reboot tracking; the ID lists under m_mutex (other threads hand nodes over).
    QStringList m_pendingRebootIds;
    QStringList m_rebootCompletedIds;
    QHash<QString, int> m_tokenFailures;
    // The uptime a rebooted host showed, stored with its node once the node is activated.
    QHash<QString, UptimeReading> m_uptimesAfterReboot;
    // Since when (CNodeData::tokenClockMs()) a host waiting for its reboot request has had no
    // readable uptime.
    QHash<QString, qint64> m_unreadableSinceMs;
    // Since when (CNodeData::tokenClockMs()) a host waiting for its reboot request has been due
    // and could not be asked (no vCenter session for it).
    QHash<QString, qint64> m_unaskedSinceMs;
    // The uptime each tracked host showed at the previous check of this tracking: a reboot is an
    // uptime below it. Taken when the tracking starts (none for a fresh hand-over, the stored
    // one when start-up recovery hands a node back) and dropped when the node leaves the
    // tracking, so an uptime from an earlier run never counts as this run's reboot.
    QHash<QString, int> m_prevUptimeHashByNodeID;
    // Start-up recovery: the stored uptime of each node it hands back to the reboot check.
    QHash<QString, int> m_passRebootUptimes;
    // When each Activating node's wait for its reboot began (CNodeData::tokenClockMs()).
    QHash<QString, qint64> m_activatingSinceMs;
    // Nodes given up at a bound, still watched for their reboot until they leave ActivateFailed.
    QStringList m_watchedGivenUpIds;
    // A reboot check runs (its vCenter and appliance requests serve this thread's events), and a
    // check came due meanwhile; this object's thread only.
    bool m_rebootCheckRunning = false;
    bool m_rebootCheckOwed = false;
    int m_rebootCheckIntervalMs = kRebootCheckIntervalMs; // this object's thread only
    int m_rebootShowBoundMs = kRebootShowBoundMs;
    int m_uptimeUnreadableBoundMs = kUptimeUnreadableBoundMs;
    int m_rebootUnaskedBoundMs = kRebootUnaskedBoundMs;
    std::atomic<bool> m_stopOnItsWay{false};
    StopCut m_stopCut; // set once before the threads start
    int m_recoveryStepBoundMs = kRecoveryStepBoundMs; // this object's thread only
    QTimer* mp_rebootTimer = nullptr; // owned (child) while the check runs
    CVcenterInterface* mp_vcenter = nullptr; // not owned
    UpTimeSource m_upTimeSource;
    RebootSource m_rebootSource;

    // Relays: the first stamp selection, and the provider removals sent to the publisher in
    // order (its answers come back in the same order): a deregister command, or a clean-up with
    // the IDs of its nodes.
    bool m_firstLastOperationTimePass = true;
    struct Deregistration {
        bool command = false;
        QStringList nodeIds;
    };
    QList<Deregistration> m_deregistrations;

    // Node IDs whose last save failed (memory ahead of the row), and whether the save-retry
    // timer runs or its start is queued on this object's thread; both under m_mutex.
    QStringList m_unsavedIds;
    bool m_saveRetryArmed = false;
    // The pass that stores its nodes together: its depth and the IDs it noted, in order, each
    // once; under m_mutex.
    int m_saveBatchDepth = 0;
    QStringList m_saveBatchIds;
    QTimer* mp_saveRetryTimer = nullptr; // owned (child) while nodes are unsaved; this thread only

    // The state-write store: how it writes (set before the threads start), and the gates that
    // keep two stores of one node from crossing between the node's change and the commit (a node
    // ID hashes to one of them; unrelated nodes sharing one wait for SQLite's write lock anyway).
    StateWriteColumnWriter m_stateWriteColumnWriter;
    static constexpr int kStateWriteGates = 64;
    QMutex m_stateWriteGates[kStateWriteGates];

    // Whole-row writes: the seq of the last copy taken of each node (under m_mutex; a node whose
    // newest copy is not the one written stays marked unsaved until that one's write settles
    // it), and the seq each row holds, under the row writer's lock.
    quint64 m_lastRowSeq = 0;
    QHash<QString, quint64> m_rowSeq;
    QHash<QString, quint64> m_rowCommittedSeq;
    RowWriteSeam m_rowWriteSeam; // set before the threads start

    // The readers' waits for m_mutex, counted per bucket of kReaderWaitBoundsUs when counting
    // is on (the demo build, for the benchmarks).
    static constexpr int kReaderWaitBuckets = 24;
    static const int kReaderWaitBoundsUs[kReaderWaitBuckets];
    mutable std::atomic<quint64> m_readerWaits[kReaderWaitBuckets + 1] = {};
    static std::atomic<bool> s_readerWaitsCounted;
    // A reader's hold of m_mutex (getNodeData, getNodeDataList, judgeOrder, stateWriteRecordOf,
    // nodesOwingPublication): its wait counted when counting is on.
    class CReaderLock
    {
    public:
        explicit CReaderLock(const CNodeManager& manager);
        ~CReaderLock();

    private:
        Q_DISABLE_COPY(CReaderLock)
        const CNodeManager& m_manager;
    };

};

#endif
