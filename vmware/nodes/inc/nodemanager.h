#ifndef KYTESXI_NODEMANAGER_H
#define KYTESXI_NODEMANAGER_H

#include <QList>
#include <QMultiHash>
#include <QMutex>
#include <QString>
#include <QStringList>

#include "hintent.h"
#include "hostdata.h"
#include "nodedata.h"
#include "tessurarequest.h"
#include "singleton.h"
#include "threadedcomponent.h"

// Node manager: the managed servers (nodes), their states and the service-wide deploy mode.
// Lives on its own thread; owns the node table and the mode. Every node it hands to another
// thread, by signal or through getNodeDataList, is a snapshot (NodeDataList); the command thread
// calls the mode, node-list and busy checks directly, guarded by m_mutex.
//
// Built so far: the nodes and the mode are loaded at start-up, the mode is changed and stored,
// stop and deregister are answered for the loaded nodes, and the recovery and last-operation
// steps of a poll are passed through. Node creation from requests, recovery, reboot handling
// and completion reports are not built yet.
class CNodeManager : public CThreadedComponent, public CSingleton<CNodeManager>
{
    Q_OBJECT
public:
    // The service uses getInstance(); tests make instances of their own.
    ~CNodeManager() override;
    CNodeManager();
    // Refusal of a stop while a deployment works on a node; %1 the nodes' host addresses, one
    // per line.
    static constexpr char STOP_REFUSED_TEXT[] =
        "Service cannot be stopped as following nodes are in staging/installing/activating state.\n%1";

    // Loads every stored node and the deploy mode; 0 on success, 1 when they cannot be read.
    int initialize();

    // True when hosts are rebooted after a deploy ("autodeployreboot").
    bool getAutoMode();
    // Stores the mode and has it published on every node. False (logged) when the mode was
    // already the one asked for, or when it could not be stored.
    bool setAutoMode(bool reboot);
    // 1 while any node is staging, staged, installing or activating (commands that change the
    // configuration are refused then), else 0.
    int isCommandAllowed();
    // Appends a snapshot of each node named in ids (all nodes when ids is empty; it is then
    // filled with their ids). The snapshots are the caller's.
    void getNodeDataList(QStringList& ids, NodeDataList& nodes);

    // Whether a node in this state is in the middle of a deployment: its state text is
    // "Staging", "Staged", "Installing" or "Activating".
    static bool isBusyState(int state);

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
    void signalDeregisterProviderInRis(NodeDataList nodes);
    void signalFinished();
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
    void slotNodeManagerUpdateHostData(HostDataMultiHash hostDataMultiHash);
    void slotNodeManagerUpdateNodeData(TessuraRequestList requests);
    void slotPendingFailedTessuraRequests(TessuraRequestList requests);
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
    void slotSetNodeStateToStageFailed();
    void slotSetNodeStateToDeployFailed();
    void slotSetNodeStateToActivated();
    void slotHandlePendingRebootNodes();
    void slotUpdateRISForSyncFailedNodes();
    void moveRebootPendingToActivated();
    void slotNodeManagerKillTimer();
    void slotNodeManagerStartTimer();

private:
    Q_DISABLE_COPY(CNodeManager)

    // A snapshot of each loaded node, as the node-list signals carry them.
    NodeDataList snapshotsLocked() const;
    static NodeDataPtr snapshotOf(const CHIntent& row);
    // Host addresses of the nodes in the middle of a deployment.
    QStringList busyNodeAddressesLocked() const;

    mutable QMutex m_mutex;
    HIntentList m_nodeRows; // the node table: the stored nodes, loaded at start-up; never leaves this object
    bool m_autoMode = false;
};

#endif
