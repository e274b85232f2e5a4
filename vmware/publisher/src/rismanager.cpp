#include "rismanager.h"

#include "log.h"

CRisManager::CRisManager()
    : CThreadedComponent(QStringLiteral("RisManager"))
{
}

CRisManager::~CRisManager() = default;

int CRisManager::initialize()
{
    return 0;
}

void CRisManager::notePublicationSkipped(const char* what, int nodeCount)
{
    if (nodeCount > 0)
        KYT_LOG_WARN(QStringLiteral("RIS Manager: %1 for %2 nodes is not published; management processor "
                                    "publishing is not available yet")
                         .arg(QLatin1String(what))
                         .arg(nodeCount));
}

void CRisManager::slotUpdateRISForStageExecute(NodeDataList nodes, bool recovery)
{
    notePublicationSkipped("stage state", nodes.size());
    if (recovery)
        emit signalStageFailedRecoveryProcessingCompleted(nodes);
}

void CRisManager::slotUpdateRISForDeployExecute(NodeDataList nodes, bool recovery)
{
    notePublicationSkipped("deploy results", nodes.size());
    if (recovery)
        emit signalDeployProcessingRecoveryCompleted(nodes);
}

void CRisManager::slotUpdateRISForActivateResultsExecute(NodeDataList nodes)
{
    // Which of the two completions follows depends on what was published; nothing was.
    notePublicationSkipped("activation state", nodes.size());
}

void CRisManager::slotUpdateRISForSyncFailed(NodeDataList nodes)
{
    notePublicationSkipped("current state", nodes.size());
    emit signalUpdateRISForSyncProcessingCompleted();
}

void CRisManager::slotSetLastOperationTimeInRis(NodeDataList nodes, bool autoReboot)
{
    Q_UNUSED(autoReboot)
    notePublicationSkipped("last operation time", nodes.size());
    emit signalSetLastOperationTimeInRisCompleted();
}

void CRisManager::slotSetAutoModeInRis(NodeDataList nodes, bool autoReboot)
{
    Q_UNUSED(autoReboot)
    notePublicationSkipped("mode", nodes.size());
}

void CRisManager::slotSetServiceStopInRis(NodeDataList nodes)
{
    notePublicationSkipped("stopped service state", nodes.size());
    emit signalSetServiceStopInRisCompleted();
}

void CRisManager::slotDeregisterProviderInRis(NodeDataList nodes)
{
    notePublicationSkipped("provider removal", nodes.size());
    emit signalDeregisterProviderInRisCompleted(QStringList());
}

void CRisManager::slotRegisterKYTProviderInRis(NodeDataList nodes)
{
    notePublicationSkipped("provider registration", nodes.size());
    emit signalRegisterKYTProviderInRisCompleted(NodeDataList());
}
