#ifndef KYTESXI_RISMANAGER_H
#define KYTESXI_RISMANAGER_H

#include <QList>
#include <QStringList>

#include "nodedata.h"
#include "singleton.h"
#include "threadedcomponent.h"

// Management-processor state publisher: writes the node states into each node's management
// processor, one processor after another. Lives on its own thread; owns the node snapshots it is
// sent and hands them back in its completion signals (the node manager applies what changed).
//
// Publishing is not built yet: every slot logs what it was asked and answers with its
// completion signal (where it has one) as if no processor needed a change, so that the poll,
// stop and deregister flows run to their end.
class CRisManager : public CThreadedComponent, public CSingleton<CRisManager>
{
    Q_OBJECT
public:
    // The service uses getInstance(); tests make instances of their own.
    ~CRisManager() override;
    CRisManager();
    // 0 on success.
    int initialize();

signals:
    void signalStageFailedRecoveryProcessingCompleted(NodeDataList nodes);
    void signalDeployProcessingRecoveryCompleted(NodeDataList nodes);
    void signalActivatingProcessingCompleted(NodeDataList nodes);
    void signalActivateResultsProcessingCompleted(NodeDataList nodes);
    void signalUpdateRISForSyncProcessingCompleted();
    void signalSetLastOperationTimeInRisCompleted();
    void signalSetServiceStopInRisCompleted();
    void signalDeregisterProviderInRisCompleted(QStringList vykAddresses);
    void signalRegisterKYTProviderInRisCompleted(NodeDataList nodes);

public slots:
    void slotUpdateRISForStageExecute(NodeDataList nodes, bool recovery);
    void slotUpdateRISForDeployExecute(NodeDataList nodes, bool recovery);
    void slotUpdateRISForActivateResultsExecute(NodeDataList nodes);
    void slotUpdateRISForSyncFailed(NodeDataList nodes);
    void slotSetLastOperationTimeInRis(NodeDataList nodes, bool autoReboot);
    void slotSetAutoModeInRis(NodeDataList nodes, bool autoReboot);
    void slotSetServiceStopInRis(NodeDataList nodes);
    void slotDeregisterProviderInRis(NodeDataList nodes);
    void slotRegisterKYTProviderInRis(NodeDataList nodes);

private:
    Q_DISABLE_COPY(CRisManager)

    // Logged once per request that names nodes, so a missing publication is visible.
    void notePublicationSkipped(const char* what, int nodeCount);
};

#endif
