#ifndef KYTESXI_RISMANAGER_H
#define KYTESXI_RISMANAGER_H

#include <QHash>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QVector>

#include <atomic>
#include <functional>

#include "conditionalwrites.h"
#include "hintent.h"
#include "napiobjectthread.h"
#include "nodedata.h"
#include "orderverdict.h"
#include "risadapter.h"
#include "risinterface.h"
#include "retcode.h"
#include "risprocessorcache.h"
#include "sessionrefusals.h"
#include "sidebysidewalk.h"
#include "singleton.h"
#include "threadedcomponent.h"

class CDYVToolsSystemInventoryNS;
class QThread;

// Management-processor state publisher: writes the service's provider, its own state and the
// nodes' states into each node's management processor, one processor after another, each
// through a fresh REST adapter and namespace interface that its own REST worker serves, over
// one connection per processor step; what a poll learns about a processor (provider links,
// firmware check) serves its later steps. Lives on
// its own thread (its slots); the appliance interface calls checkVykConnectivity and
// getForceFlagInfo directly from its thread. m_mutex serialises every walk and those two calls;
// a poll's probes side by side (CVykProbeBatch) and the stop's and deregister's walks
// (CSideBySideWalk) use REST workers of their own and not it: those two walks, which end the
// service's work, never wait for the lock behind a read that does not end.
// Owns the node snapshots it is sent and hands them back in its completion signals.
class CRisManager : public CThreadedComponent, public CSingleton<CRisManager>
{
    Q_OBJECT
public:
    // What the provider check compares with the appliance's request (checkRisDataForChange).
    struct KYTParameters {
        QString expectedState; // only logged
        QString baselineId;    // the node's baseline; only logged
        // The install type the request must still have; empty where the step goes on whatever
        // the server settings ask for (a deployment or an activation under way).
        QString installType;
    };

    // The underlying type is fixed, so that a number outside the list cast in is still a value.
    enum MsgType : int { MSG_INFO = 0, MSG_ERROR = 1, MSG_WARNING = 2 };

    // The status code of a node state that has none. Apart from every engine result (-4 to -1,
    // 0 to 255) and processor status (101 to 110), so such a node is never taken for an engine
    // failure.
    static constexpr int kNoStatusCode = -1000;
    // Bounds on connecting to a processor (TCP and TLS), before time scaling: every request of a
    // walk, and the reachability probes, which try candidate addresses that may be dead.
    static constexpr int kWalkConnectLimitSeconds = 15;
    static constexpr int kProbeConnectLimitSeconds = 5;
    // Processors stamped per slice of the last-operation walk: a fleet's walk takes minutes,
    // and a batch's publication queued meanwhile waits for one slice (about a second), not for
    // the whole walk.
    static constexpr int kStampSliceHosts = 8;
    // How long the destructor waits for the REST worker's thread (before time scaling): longer
    // than the worker's bound on one request.
    static constexpr int kWorkerStopBoundMs = 200000;

    // The service uses getInstance(); tests make instances of their own.
    CRisManager();
    // The working lists of an operation on these nodes, as initializeRisMGr builds them.
    explicit CRisManager(const NodeDataList& nodes);
    ~CRisManager() override;

    // Creates the REST worker and its thread. 0 on success, 1 on failure (logged).
    int initialize();
    int setupRisManagerInterfaces();
    // Ends the REST worker's thread and frees the worker, waiting at most boundMs; true when it
    // has ended (or never ran). The service's quit path calls it once the publisher's and the
    // appliance interface's threads (the worker's only users) have ended; a worker still inside
    // a request at the bound is left running (logged) and false is answered.
    [[nodiscard]] bool stopRestWorker(int boundMs);
    // The REST worker; null before initialize().
    CNapiObjectThread* restWorker() const { return m_napiObjectThread; }
    // The service's stop (or deregister) has begun: the transfer under way on the publisher's
    // own thread is cut, in whatever phase it waits (its thread is asked to end; the service
    // marks that thread so that this cuts its transfers), and no step of a walk on that thread
    // sends anything from now on: a publication's processors are marked to be published again,
    // which the next start does. The stop's and deregister's own walks run on threads of their
    // own and are not cut. Any thread; never taken back (the process ends).
    void cutTransfersForStop();
    bool stopHasCut() const { return m_stopCut.load(); }

    // ---- working lists of one operation ----
    void initializeRisMGr(const NodeDataList& nodes, bool recoveryMode, bool candidates);
    void populateVykIP(bool candidates);
    // Lookups by processor address (exact text) over the nodes of the operation.
    NodeDataPtr getNodeData(const QString& vykIp) const;
    void updateNodeState(const QString& vykIp, CNodeData::nodeStatus state);
    void updateRISSyncStatus(const QString& vykIp, CNodeData::RISSyncStatus syncState);
    // The message a publication writes for the node of this address: its run's own, also while
    // the node shows a waiting force flag or a silent processor beside it.
    int getMessageIDForIP(const QString& vykIp) const;
    // A null text (no request will be sent with it) when no node or an empty token.
    QString getSessionValue(const QString& vykIp) const;
    QStringList vykIPList() const { return m_vykIPList; }
    NodeDataList nodeDataList() const { return m_nodeDataList; }
    bool recoveryMode() const { return m_recoveryMode; }
    // The request status the current operation last wrote ("Staging", "StageFailed", ...); the
    // message identifiers depend on it. Reset by initializeRisMGr.
    QString lastStatus() const { return m_lastStatus; }
    void setLastStatus(const QString& status) { m_lastStatus = status; }

    // ---- REST connection of one processor ----
    // "https://" and the address (IPv6 in brackets); empty for a text that is no IP address.
    static QString processorBaseUrl(const QString& vykIp);
    // Connects the adapter to the REST worker and hands it the processor cache.
    void setupNapiConnection(CRISAdapter* adapter);
    void cleanNapiConnection(CRISAdapter* adapter);
    // Lets the REST worker close the connection of the processor step that just ended.
    void releaseProcessorConnection();
    // What this poll learnt about each processor (provider links, firmware check).
    CRISProcessorCache& processorCache() { return m_processorCache; }

    // ---- messages ----
    // The service has no console: the message goes to the log at the level of its type.
    void printUserMessage(const QString& text, bool simplify, bool newline, MsgType type);
    void printStatusToFile();

    // ---- status codes and message identifiers ----
    int convertRISNodeStatusToCode(CNodeData::nodeStatus state) const;
    static bool hasProcessorStatusCode(CNodeData::nodeStatus state);
    RetCode validateCommandResponse(int statusCode) const;
    // The return code of the last node with this address; 1 when none, or when its state has
    // no status code.
    int getNodeStatus(const QString& vykIp) const;
    QString convertRISNodeStatusToQString(int engineCode) const;
    // Writes the message into Settings and copies Settings into the server settings.
    void setMessageID(CRISInterface risInterface, RetCode& messageId, QList<RetCode> additionalIds,
                      QStringList messageArgs, QList<QStringList> additionalArgs, const QString& engineMessageId);
    // Writes the message into Settings only, for the state's own copy into the server settings
    // that follows to carry it: an outcome goes there in one write with its message. A second
    // write of it, once the page had taken the first, would read the page and then write the
    // failure over an operator's retry set in between. False where nothing was written.
    bool putMessageID(CRISInterface& risInterface, RetCode messageId, QList<RetCode> additionalIds,
                      const QStringList& messageArgs, QList<QStringList> additionalArgs,
                      const QString& engineMessageId);
    // putMessageID for a state's publication: true once Settings took the message, or where the
    // code has no message to write; false where Settings refused it, which leaves the message
    // owed with the state.
    [[nodiscard]] bool messageWritten(CRISInterface& risInterface, RetCode messageId, const QList<RetCode>& additionalIds,
                                      const QStringList& messageArgs, const QList<QStringList>& additionalArgs);
    // What the address's nodes still owe once the server settings took their state: nothing
    // (RIS_IN_SYNC) when the step's results and message were taken too; otherwise the missing
    // part is logged and the node stays owed (RIS_MARKED_FOR_RECOVERY) for the next recovery.
    CNodeData::RISSyncStatus owedAfter(const QString& vykIp, const QString& statusText, bool resultsShown,
                                       bool messageTaken);
    QList<QSharedPointer<CHIntent>> getAdditionalMessageIdsPtr(QList<RetCode>& codes, QList<QStringList> argLists,
                                                              const QString& engineMessageId);
    void setAdditionalMessageID(CRISInterface risInterface, QList<RetCode> codes);
    void getInventoryResultsData(const QString& vykIp, CDYVToolsSystemInventoryNS& inventory);
    // The SystemInventory page as a publication of a node's results starts from: false (logged)
    // when it could not be read; a page nobody has written yet is an empty document to fill.
    bool readInventoryForResults(const QString& vykIp, CRISInterface& risInterface,
                                 CDYVToolsSystemInventoryNS& inventory);
    // Puts the node's deploy results onto the page that `inventory` holds as read, as they stand
    // for its activation state (with `activated` a result that waited for the reboot reads
    // "Success"), and writes the page when that changed it. `failedComponents` gets the names of
    // the failed components (see CActivationResults). True once the processor holds them.
    bool showResultsAfterActivation(const QString& vykIp, CRISInterface& risInterface,
                                    CDYVToolsSystemInventoryNS& inventory, bool activated, QString& failedComponents);
    // Whether the node of the step's processor has components whose dependencies failed: the
    // page's member when it holds one, else the node's own result that the page is written from.
    bool hasFailedDependencies(CRISInterface& risInterface);

    // ---- provider check and migration ----
    // 0 when the provider is current (or was migrated); else the failing step's code.
    [[nodiscard]] int checkAndMigrateProvider(CNodeData* node, CRISAdapter& adapter, CRISInterface& risInterface,
                                              bool autoDeployMode, bool force);
    // False when the server settings name another order than the node's (baseline, install
    // type, force flag where the page holds one, schedule as an instant: COrderVerdict's rule
    // for a server-settings page). True where they cannot be read, hold no install state, or
    // the step passes no install type.
    bool checkRisDataForChange(CRISAdapter& adapter, CRISInterface& risInterface, KYTParameters parameters);

    // ---- service state ----
    void setLastOperationTime(CRISInterface& risInterface, bool stopped);
    // What setLastOperationTime writes, with the mode given: for a step on a thread of its own.
    static void writeServiceState(CRISInterface& risInterface, bool stopped, bool autoDeployMode);
    void setAutoMode(CRISInterface& risInterface, bool autoDeployMode);
    bool autoDeployMode() const { return m_autoDeployMode; }

    // ---- host services of the layers above ----
    // vCenter lives above the publisher: the application hands its reboot and uptime calls in
    // once, before the publisher's thread starts; tests hand in fakes. Unset, a reboot fails
    // (1) and no boot time is known.
    // Starts the reboot of a host through its vCenter: 0 once vCenter accepted it.
    using HostRebootFunction = std::function<int(const QString& vCenterIp, const QString& hostId)>;
    // The host's uptime in seconds as vCenter last listed it: 0 with the text set, else non-zero.
    using HostUptimeFunction = std::function<int(const QString& hostId, QString& upTimeSeconds)>;
    void setHostServices(HostRebootFunction reboot, HostUptimeFunction uptime);
    // The appliance lives above the publisher as well: where the stop's or deregister's walk
    // reaches a processor whose node holds no session, its step asks the appliance for one
    // through this, on the step's own thread. Handed in once, before the publisher's thread
    // starts; unset, such a step sends nothing that needs a session.
    void setWalkSessionSource(CSideBySideWalk::SessionSource source);
    // The node manager lives above the publisher too. Its record of a node as the node table
    // holds it at this moment, a copy made under the table's lock; null when the table has no
    // such node. Called while m_mutex is held (the node table's lock is taken inside the
    // publisher's, never the other way round), on the publisher's thread or, for the force-flag
    // read's check, on the appliance interface's.
    using StoredNodeSource = std::function<NodeDataPtr(const QString& nodeId)>;
    // Handed in once, before the publisher's thread starts. Unset, a stamp rebuilds a provider
    // from the walk's own copy of the node.
    void setStoredNodeSource(StoredNodeSource source);
    // The node table's store of a node's state-write record (CStateWriteRecord's text): a state
    // write into the server settings, or a Pending owed back there, goes out only once it
    // answered true. Called while m_mutex is held, as the source above.
    // Handed in once, before the publisher's thread starts; unset, the record lives with the
    // walk's copy of the node only.
    // The record as the node table holds it now (empty for none), read at the start of each step:
    // the walk's copy of the node may be older than a record another walk stored meanwhile.
    using StateWriteSink = std::function<bool(const QString& nodeId, const QString& record)>;
    using StateWriteSource = std::function<QString(const QString& nodeId)>;
    void setStateWriteRecords(StateWriteSource source, StateWriteSink sink);
    // The node manager's store of the time a node's outcome was taken into its server settings
    // (the node's id, the outcome state taken, the time of the write's answer): called on the
    // publisher's thread with m_mutex held, at that answer. Handed in once, before the
    // publisher's thread starts; unset, the time reaches the node table with the walk's nodes.
    using OutcomeTakenSink = std::function<void(const QString& nodeId, int state, qint64 takenMs)>;
    void setOutcomeTakenSink(OutcomeTakenSink sink);
    // Where a node's server session was refused, and the poll that is in: the one record of it,
    // which the node manager is handed too (before the threads start), so that the publisher's
    // steps and the node manager's publications ask the same question. The publisher makes its
    // own at construction.
    QSharedPointer<CSessionRefusals> sessionRefusals() const { return m_sessionRefusals; }
    // Reboots, through vCenter, the host of every node with this processor address; the last
    // reboot's result, 1 when no node has the address. Takes no lock, writes nothing to the
    // processor.
    [[nodiscard]] int activateHost(const QString& vykIp);
    // When the host of this node booted, from its uptime in vCenter ("yyyyMMddhhmmss", local
    // time); empty when vCenter does not know it.
    QString hostBootTime(const CNodeData& node) const;

    // ---- publication walks (caller holds m_mutex) ----
    // Each walks m_vykIPList and answers with exactly one completion signal, chosen by what was
    // asked (see the slots), whatever happened on the processors. The nodes in the signal carry
    // each processor's outcome: node state and sync state (1 published, 2 to publish again,
    // 5 provider failure).
    void sendStageCommand();
    void sendDeployUpdateCommand();
    void sendActivationUpdateCommand();
    void sendStateChangeCommand();
    // The state-change and sync steps for one processor address.
    void updateStateInRIS(QString vykIp);
    void syncStateInRIS(QString vykIp);

    // ---- direct calls from the appliance interface's thread ----
    // Probes the node's candidate addresses in order; 0 with node_vyk_ip the first that
    // answered, else the last probe's code (1 for no candidate) and an empty address.
    [[nodiscard]] int checkVykConnectivity(const NodeDataPtr& node);
    // The probe behind it: the candidates in order, each through a fresh adapter without token
    // on `worker`, until one answers: 0 with `answered` that candidate, else the last probe's
    // code (1 for no candidate) and `answered` empty. Takes no lock and touches no working
    // list, so probes on workers of their own may run side by side (CVykProbeBatch). `silent`,
    // when given, receives the candidates probed that are silent: no answer after waiting the
    // probe's whole bound (not one that refused or closed the connection at once).
    [[nodiscard]] static int probeCandidates(const QStringList& candidates, CNapiObjectThread* worker,
                                             QString& answered, QStringList* silent = nullptr);
    // The first candidate, in order, whose processor accepts this session token on a resource
    // that needs a session (the manager list): 0 with `accepted` that candidate; otherwise the
    // last candidate's code (1 for no candidate) and `accepted` empty. `refused`, when given,
    // receives the candidates that answered 401, `silent` those that gave no answer after
    // waiting the whole bound (as probeCandidates judges it). The processor's root, which any processor
    // answers without a session, says nothing about whose processor an address is; a session
    // the appliance issued for one server's hardware does. Each candidate is asked once, on
    // `worker` and its connections: the caller asks again at its next poll, and a candidate
    // answering 500 or 404 ahead of the processor's own must not hold the search. Takes no lock
    // and touches no working list, like probeCandidates; the token is never logged.
    [[nodiscard]] static int findAddressAcceptingSession(const QStringList& candidates, const QString& token,
                                                         CNapiObjectThread* worker, QString& accepted,
                                                         QStringList* refused = nullptr,
                                                         QStringList* silent = nullptr);
    // Reads force flag, schedule and install state of every node's processor into the node
    // (state 26), or marks it unreadable (27); pageOrders, when given, receives the order each
    // page names (CRISInterface::orderOfServerSettings; an empty order where it was not read), in
    // the nodes' order. A node that names its host (m_nodeId) and profile (m_jobId) has the read
    // make the check every read of the server settings makes (CRISInterface::checkStateWrite)
    // against the record of that host's node in the node table, while that node still holds the
    // profile.
    void getForceFlagInfo(NodeDataList& nodes, QList<COrderVerdict::Order>* pageOrders = nullptr);
    void updateForceFlagForVyk(NodeDataPtr& node, COrderVerdict::Order* pageOrder = nullptr);

signals:
    void stageProcessingCompleted(NodeDataList nodes);
    void signalStageFinished();
    void signalStageFailedProcessingCompleted(NodeDataList nodes);
    void signalStageFailedRecoveryProcessingCompleted(NodeDataList nodes);
    void signalStagedProcessingCompleted(NodeDataList nodes);
    void signalDeployProcessingCompleted(NodeDataList nodes);
    void signalDeployProcessingRecoveryCompleted(NodeDataList nodes);
    void signalDeployFinished();
    void signalDeployingProcessingCompleted(NodeDataList nodes);
    void signalActivateResultsProcessingCompleted(NodeDataList nodes);
    void signalActivationFinished();
    void signalActivatingProcessingCompleted(NodeDataList nodes);
    void signalSetLastOperationTimeInRisCompleted();
    void signalSetServiceStopInRisCompleted();
    void signalDeregisterProviderInRisCompleted(QStringList vykAddresses);
    void cleanNapiObjectHelperThread();
    void signalStateChangeCompleted(NodeDataList nodes);
    void signalUpdateRISForSyncProcessingCompleted();
    void signalRegisterKYTProviderInRisCompleted(NodeDataList nodes);
    // The nodes whose sync state or message a stamp, registration or sync walk changed, sent
    // just before that walk's completion: their completions carry no nodes (the registration's
    // only the registered ones), and the node table must keep the marks. Each carries the values
    // the walk started from (m_risStart...). Also, from any walk, at the step that saw it: the
    // nodes whose token a processor refused, each with only its ID, the refused token, the
    // address that refused it and RIS_MARK_TOKEN_REFUSED.
    void signalRisMarksChanged(NodeDataList nodes);

public slots:
    // Stage publication. What was asked is read from the nodes as they arrive, before any
    // processor is touched: the caller sets them to the state it wants published. With
    // recoveryMode the answer is signalStageFailedRecoveryProcessingCompleted (the node
    // manager's recovery waits for it); otherwise a list with a StageFailed node is answered by
    // signalStageFailedProcessingCompleted, else one with a Staged node by
    // signalStagedProcessingCompleted, else (Staging, or empty) by stageProcessingCompleted.
    void slotUpdateRISForStageExecute(NodeDataList nodes, bool recoveryMode);
    void slotUpdateRISForStageExecute(NodeDataList nodes);
    void slotUpdateRISForStage(QString vykIp);
    void slotProcessNextVyk();
    // Deploy publication of the results: answered by signalDeployProcessingRecoveryCompleted
    // with recoveryMode, else by signalDeployProcessingCompleted.
    void slotUpdateRISForDeployExecute(NodeDataList nodes, bool recoveryMode);
    // Deploy publication of "Installing" before the engine deploys: always answered by
    // signalDeployingProcessingCompleted.
    void slotUpdateRISForDeployExecute(NodeDataList nodes);
    void slotUpdateRISForDeploy(QString vykIp);
    void slotProcessNextIPForDeploy();
    // Activation publication. A list with an Activated node (the reboot completed) is answered
    // by signalActivateResultsProcessingCompleted; any other (reboot requested or failed, or
    // empty) by signalActivatingProcessingCompleted, ActivateFailed nodes included.
    void slotUpdateRISForActivateResultsExecute(NodeDataList nodes);
    void slotUpdateRISForActivation(QString vykIp);
    void slotProcessNextIPActivation();
    // Service state walks. The last-operation walk runs in slices of kStampSliceHosts processors,
    // each slice queued behind the work already waiting, and answers once its last slice is done;
    // a request during a walk follows it (the newest of them; one replaced is answered at once).
    // The stop's walk ends a last-operation walk under way and writes "Stopped" to the
    // processors side by side, each within its own bound (CSideBySideWalk); it names those it
    // did not reach in one ERROR line and answers once every processor's part has ended.
    void slotSetLastOperationTimeInRis(NodeDataList nodes, bool autoDeployMode);
    void slotSetAutoModeInRis(NodeDataList nodes, bool autoDeployMode);
    void slotSetServiceStopInRis(NodeDataList nodes);
    // Provider walks. The removal walk runs side by side as the stop's does, and answers with the
    // addresses that no longer hold the provider. `forCommand`: the deregister command's walk,
    // after which the service ends; otherwise the clean-up of vanished profiles, which a later
    // poll asks again for the nodes it kept. It decides only the advice of the ERROR line that
    // names the processors keeping the provider.
    void slotDeregisterProviderInRis(NodeDataList nodes, bool forCommand = true);
    // Schedule states; always answered by signalStateChangeCompleted.
    void slotUpdateRISForStateChange(NodeDataList nodes, bool recoveryMode);
    // Publishes again the nodes whose last publication failed; always answered by
    // signalUpdateRISForSyncProcessingCompleted.
    void slotUpdateRISForSyncFailed(NodeDataList nodes);
    void slotRegisterKYTProviderInRis(NodeDataList nodes);
    // The appliance interface's poll that began at pollStartMs hands its owed publications on
    // (heldBackIds: those it keeps from their stored addresses). A server's session that an
    // address refused since that moment, or that was offered there again after a refusal, is
    // sent there no more in that poll, whichever step asks (see runOnProcessor and
    // CSessionRefusals).
    void slotPollBegun(QStringList heldBackIds, qint64 pollStartMs);

private:
    Q_DISABLE_COPY(CRisManager)

    // The record a provider rebuild writes onto the processor, asked for only once the old
    // provider is gone; empty, or one that gives null, rebuilds from the node the step works on.
    using RebuildRecord = std::function<NodeDataPtr()>;
    [[nodiscard]] int checkAndMigrateProvider(CNodeData* node, CRISAdapter& adapter, CRISInterface& risInterface,
                                              bool autoDeployMode, bool force, const RebuildRecord& rebuildRecord);
    // The stamp's rebuild record of a node: the node table's record at the moment of the rebuild
    // (the walk's copy may be a whole walk old, and publications run between its slices), noted
    // for the hand-back; null when there is no source or the table no longer holds the node.
    NodeDataPtr stampRebuildRecord(const CNodeData& node);
    // Sets the force-flag read's interface up for the check of the service's last state write,
    // as runOnProcessor does for a walk's step: the node of the order is the host's node as the
    // node table holds it (`read` names its host and profile), and what the check finds is
    // stored with it. Without a source, a host or such a node, the read makes no check.
    void prepareForceFlagCheck(const CNodeData& read, CRISInterface& risInterface);

    // One step of a walk: the processor's address, its adapter and an interface over it.
    using ProcessorStep = std::function<void(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface)>;
    // Runs `step` for every address of m_vykIPList in order, each with a fresh adapter (session
    // token of the address, walk connect limit) connected to the REST worker and a fresh
    // interface; both are disconnected and gone before the next address. Caller holds m_mutex.
    void walkProcessors(const ProcessorStep& step);
    // The same for one address; an address that is no IP address is logged and skipped. A step
    // whose processor refuses the session or leaves a request without answer stops there (see
    // endLostStep); an address that left one without answer gets no further step in its walk.
    // `publication`: the step publishes a node's state (stage, deploy, activation, state change,
    // sync), so a step that could not is marked to be published again (sync state 2).
    void runOnProcessor(const QString& vykIp, const ProcessorStep& step, bool publication = false);

    // What the caller of the current publication asked for; it picks the completion signal.
    enum class Request { None, Staging, Staged, StageFailed, Installing, DeployResults, Activating, Activated };
    static Request stageRequestOf(const NodeDataList& nodes);
    static Request activationRequestOf(const NodeDataList& nodes);

    // The firmware check that opens every publication step: true when the step may go on.
    // Firmware below 2.30 marks the node 28; a refused session or an unanswered check marks it
    // for publishing again (sync state 2).
    bool passesVersionCheck(const QString& vykIp, CRISAdapter& adapter);
    // The node a step publishes: null (logged) when the firmware check stops the step or the
    // address has no node.
    NodeDataPtr nodeForStep(const QString& vykIp, CRISAdapter& adapter);
    // Brings the processor's provider to this service's version and mode, then copies the
    // operating-system settings in; false (the failure published) when the provider cannot be
    // brought there.
    bool migrateProviderAndSync(CNodeData& node, const QString& vykIp, CRISAdapter& adapter,
                                CRISInterface& risInterface, bool stageFailed);
    // A step that may leave the node staged: the node after the provider migration, or null when
    // the migration failed or the processor's request no longer matches where that takes the
    // node back (the node is then marked changed).
    NodeDataPtr nodeReadyForStaging(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface);
    // The server settings name another install type than the node's order: true where that takes
    // the node back to "request changed" (stored; only a node still waiting for its order), false
    // where its run or outcome stands and the step goes on (logged).
    bool takeBackOverChangedPage(const QString& vykIp, const CNodeData& node);
    void markForRecovery(const QString& vykIp);
    // The one place that notes what a publication left: the server settings took the state of
    // the address's nodes (the copy of Settings into them answered 0), and `left` is what the
    // node still owes (RIS_IN_SYNC when nothing; RIS_MARKED_FOR_RECOVERY while its results or its
    // message are still owed; RIS_PROVIDER_REGISTRATION_FAILED while its provider is). An outcome
    // counts as taken there from this answer, whatever else of its publication is still owed: a
    // Pending read there later is the operator's, and no republication writes the outcome over
    // it. A write whose answer was lost never comes here, and its outcome is written again.
    void noteStateTaken(const QString& vykIp, CNodeData::RISSyncStatus left);
    // Whether a step's copy into the server settings (syncDYVToolstoOS's answer) leaves nothing of
    // the state owed there: the page took it (or holds no order to show it to), or it names
    // another order than the node's and can take none of it (CRISInterface::StateCopy::leftOff).
    static bool serverSettingsSettled(const CRISInterface::StateCopy& copied);
    // The step's own report of a copy into the server settings that did not settle: a failure
    // (NOT_TAKEN) as logStepFailure tells it; any other outcome is the page's order, whose one
    // record the copy gave where it found it, and the step only names itself below that.
    static void tellUnsettled(const CRISAdapter& adapter, const CRISInterface::StateCopy& copied, const QString& step);
    // After such a copy: noteStateTaken where the page took the state; where it was left off,
    // only the sync state `left` (what the rest of the step left owed), with no taken time.
    void noteServerSettingsSettled(const QString& vykIp, const CRISInterface::StateCopy& copied,
                                   CNodeData::RISSyncStatus left);
    // The taken time alone, at the answer of the write that put writtenState into the server
    // settings (CRISInterface's hook; an empty text: whatever state the node holds): noted on
    // the walk's nodes whose state has that text, and stored at once through the sink.
    void noteStateWriteTaken(const QString& vykIp, const QString& writtenState);
    // The provider could not be brought to this service's version and mode: sync state 5 and
    // message 78; with stageFailed also node state 21 and "StageFailed" on the processor.
    void publishProviderFailure(const QString& vykIp, CRISInterface& risInterface, bool stageFailed);
    // The arguments of the node's failure message: "ComponentFailedToDeploy" when components
    // failed, else the engine's error codes for the node (none when it named none).
    static QStringList failureArguments(const CNodeData& node);
    // The node's run message: 47 (force flag unread) and 77 (processor silent) are what the node
    // table and the status report show beside it, never what a processor is told of the run.
    static RetCode runMessageOf(const CNodeData& node);
    void stageStep(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface);
    void deployStep(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface);
    void deployResultStep(const QString& vykIp, CRISInterface& risInterface, int status,
                          const QStringList& arguments);
    void activationStep(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface);
    void stateChangeStep(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface);
    // The last-operation stamp of one processor, and the next slice of the walk that makes them.
    void stampStep(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface);
    void stampNextSlice();
    // Takes the walk's snapshot and mode; the caller holds m_mutex and runs the first slice.
    void startStampWalk(const NodeDataList& nodes, bool autoDeployMode);
    // Sends the marks the walk left on its snapshot; before its completion.
    void emitStampMarks();
    void syncStep(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface);
    // Whether the provider of this processor is gone after a removal that did not succeed.
    static bool providerGone(CRISAdapter& adapter);
    // The processors a side-by-side walk of these nodes writes to: each address once, in the
    // nodes' order, with the token of its first node; an address that is no IP address is
    // logged and left out, as a walk on this thread skips it.
    static QList<CSideBySideWalk::Target> sideBySideTargets(const NodeDataList& nodes);
    // Runs a side-by-side walk; an instance without its REST worker (not initialised) sends
    // nothing, as its other walks do, and every step ends NotDone.
    QVector<CSideBySideWalk::Outcome> runSideBySide(const QList<CSideBySideWalk::Target>& targets,
                                                    const CSideBySideWalk::Step& step) const;
    // After a side-by-side walk: the nodes whose processor refused their token hand it back to
    // the node table (signalRisMarksChanged), as a step on this thread does; and the processors
    // it did not reach, for its ERROR line.
    QStringList endSideBySideWalk(const NodeDataList& nodes, const QList<CSideBySideWalk::Target>& targets,
                                  const QVector<CSideBySideWalk::Outcome>& outcomes);
    // Ends a last-operation walk under way (a later slice would write "Running" over the stop's
    // "Stopped"), answering it and the one that waits behind it.
    void endStampWalkForStop();
    // The state, sync state and message of each node before a walk or step.
    struct NodeMarks {
        NodeDataPtr node;
        int state = 0;
        int syncState = 0;
        int messageId = 0;
    };
    static QList<NodeMarks> marksOf(const NodeDataList& nodes);
    // The nodes of the working list with this processor address, in list order; empty when none.
    const QVector<NodeDataPtr>& nodesAt(const QString& vykIp) const;
    // Rebuilds m_nodesByAddress from m_nodeDataList; every change of the list is followed by it.
    void indexNodes();
    // What every operation starts from besides its lists (initializeRisMGr's other half).
    void resetOperationState(bool recoveryMode);
    // The nodes whose state, sync state or message the walk changed, each with m_risMarks saying
    // which and the values it started from: what the node manager takes over from a walk of its
    // own.
    static NodeDataList changedMarks(const QList<NodeMarks>& before);
    // The nodes of the address get back the state, sync state and message they had before the
    // step; a refused session also drops their token and hands it back to the node table at
    // once (signalRisMarksChanged); a silent processor joins `silent`, and a publication that
    // waited its bound there without answer has the node table hold the address silent.
    void endLostStep(const QString& vykIp, const CRISAdapter& adapter, const QList<NodeMarks>& before,
                     bool publication, QSet<QString>& silent);
    // Notes the refusal of the sessions of the nodes at vykIp that carried one.
    void noteSessionRefused(const QString& vykIp, const QList<NodeDataPtr>& nodes);
    // Whether the session a step at vykIp would carry (its first node's) was refused there, or
    // offered there again after a refusal, since the current poll began (m_sessionRefusals).
    bool sessionRefusedThisPoll(const QString& vykIp) const;
    // A copy of a node holding the outcome this publisher last had taken into its server
    // settings, without that taken time, gets it: the copies an operation is handed may have been
    // made before the answer reached the node table (COrderVerdict::holdsOutcomeTakenAt).
    void adoptTakenOutcome(CNodeData& node) const;

    NodeDataList m_nodeDataList;   // nodes of the current operation
    QList<QString> m_vykIPList;    // addresses the current operation walks, in order
    // The nodes of m_nodeDataList by processor address, in list order (null nodes left out): the
    // look-ups by address read it rather than scan the whole list, which over a large fleet cost
    // each processor step time in proportion to the fleet. Rebuilt with the list.
    QHash<QString, QVector<NodeDataPtr>> m_nodesByAddress;
    // Counts the rebuilds of the working lists: the last-operation walk rebuilds them for a slice
    // only when another operation replaced them after its last slice.
    quint64 m_listsGeneration = 0;
    quint64 m_stampListsGeneration = 0;
    mutable QMutex m_mutex;        // held by every walk and by the two direct calls
    bool m_quietMode = false;      // nothing sets it; the service has no console to quieten
    QTime m_startTime;             // start of the current operation (debug lines)
    QString m_lastStatus;          // last request-status text the current operation wrote
    bool m_recoveryMode = false;   // the current operation runs for the node manager's recovery
    bool m_autoDeployMode = false; // the deployment mode reboots hosts itself
    Request m_request = Request::None; // what the caller of the current publication asked for
    // The last-operation walk under way: its own snapshot (the working lists above belong to
    // whichever operation runs, and other operations run between its slices) and the position
    // in its address list.
    NodeDataList m_stampNodes;
    QList<NodeMarks> m_stampMarks; // the snapshot's marks as the walk found them
    // The records the walk's provider rebuilds wrote (RIS_MARK_REBUILT), handed back with its
    // marks: the node table publishes again a node stored since the rebuild read it.
    NodeDataList m_stampRebuilt;
    int m_stampNext = 0;
    bool m_stampActive = false;
    // Processors that left a request without answer, given up for the rest of their walk: the
    // current operation's, and the last-operation walk's (other operations run between its
    // slices), which a slice uses while it runs.
    QSet<QString> m_walkSilent;
    QSet<QString> m_stampSilent;
    QString m_stepVykIp; // the processor of the step under way (runOnProcessor); empty between steps
    bool m_stampSliceRunning = false;
    // The newest request that arrived during the walk: it follows the walk.
    NodeDataList m_stampPending;
    bool m_stampPendingMode = false;
    bool m_stampPendingSet = false;
    HostRebootFunction m_rebootHost;   // set once before the thread starts
    HostUptimeFunction m_hostUptime;   // set once before the thread starts
    StoredNodeSource m_storedNode;     // set once before the thread starts
    StateWriteSource m_stateWriteSource; // set once before the thread starts
    StateWriteSink m_stateWriteSink;   // set once before the thread starts
    OutcomeTakenSink m_outcomeTakenSink; // set once before the thread starts
    CSideBySideWalk::SessionSource m_walkSessions; // set once before the thread starts
    CRISProcessorCache m_processorCache; // guarded by its own mutex
    QPointer<CNapiObjectThread> m_napiObjectThread; // owned; lives on m_napiObjecthelperThread
    std::atomic<bool> m_stopCut{false}; // cutTransfersForStop was called
    QPointer<QThread> m_napiObjecthelperThread;     // owned
    // What each node's server settings last took from this publisher (by node id, lower case):
    // the state, and for an outcome when the write was answered as taken. Every later walk
    // judges a Pending read there with it, whatever copy of the node the walk was handed.
    struct TakenState {
        int state = 0;
        qint64 outcomeTakenMs = 0;
    };
    QHash<QString, TakenState> m_takenByNode;
    // Where a step met the refusal of a node's server session, or offered it again after one,
    // in this poll: noted the moment a step meets it, since the node table hears of a refusal
    // only once the walk hands it back, and a step already queued (the last-operation stamp
    // behind a republication, a reboot check's publication behind the stamp) would carry the
    // session there a second time in the poll. Shared with the node manager.
    QSharedPointer<CSessionRefusals> m_sessionRefusals{new CSessionRefusals()};
    // What the steps learnt of the processors' answers to conditional writes of their server
    // settings, for the service's run: a fall-back told once per processor, not at every poll.
    QSharedPointer<CConditionalWrites> m_conditionalWrites{new CConditionalWrites()};
};

#endif
