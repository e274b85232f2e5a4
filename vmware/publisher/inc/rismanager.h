#ifndef KYTESXI_RISMANAGER_H
#define KYTESXI_RISMANAGER_H

#include <QList>
#include <QStringList>

#include "nodedata.h"
#include "threadedcomponent.h"

// Management-processor state publisher: writes the node states into each node's management
// processor, one processor after another. Lives on its own thread.
//
// Publishing is not built yet: every slot logs what it was asked and answers with its
// completion signal (where it has one) as if no processor needed a change, so that the poll,
// stop and deregister flows run to their end.
class CRisManager : public CThreadedComponent
{
    Q_OBJECT
public:
    static CRisManager* getInstance();
    // 0 on success.
    int initialize();

signals:
    void signalStageFailedRecoveryProcessingCompleted(QList<CNodeData*> nodes);
    void signalDeployProcessingRecoveryCompleted(QList<CNodeData*> nodes);
    void signalActivatingProcessingCompleted(QList<CNodeData*> nodes);
    void signalActivateResultsProcessingCompleted(QList<CNodeData*> nodes);
    void signalUpdateRISForSyncProcessingCompleted();
    void signalSetLastOperationTimeInRisCompleted();
    void signalSetServiceStopInRisCompleted();
    void signalDeregisterProviderInRisCompleted(QStringList vykAddresses);
    void signalRegisterKYTProviderInRisCompleted(QList<CNodeData*> nodes);

public slots:
    void slotUpdateRISForStageExecute(QList<CNodeData*> nodes, bool recovery);
    void slotUpdateRISForDeployExecute(QList<CNodeData*> nodes, bool recovery);
    void slotUpdateRISForActivateResultsExecute(QList<CNodeData*> nodes);
    void slotUpdateRISForSyncFailed(QList<CNodeData*> nodes);
    void slotSetLastOperationTimeInRis(QList<CNodeData*> nodes, bool autoReboot);
    void slotSetAutoModeInRis(QList<CNodeData*> nodes, bool autoReboot);
    void slotSetServiceStopInRis(QList<CNodeData*> nodes);
    void slotDeregisterProviderInRis(QList<CNodeData*> nodes);
    void slotRegisterKYTProviderInRis(QList<CNodeData*> nodes);

private:
    CRisManager();
    ~CRisManager() override;
    Q_DISABLE_COPY(CRisManager)

    // Logged once per request that names nodes, so a missing publication is visible.
    void notePublicationSkipped(const char* what, int nodeCount);
};

#endif
