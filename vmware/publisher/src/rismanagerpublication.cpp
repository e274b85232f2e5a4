// Stage, deploy, activation, state-change and sync publication. Not built yet: every slot logs
// what it was asked and answers with its completion signal (where the caller waits for one) as
// if no processor needed a change, so that the recovery, stop and poll flows run to their end.
#include "rismanager.h"

#include "log.h"

void CRisManager::notePublicationSkipped(const char* what, int nodeCount)
{
    if (nodeCount > 0)
        KYT_LOG_WARN(QStringLiteral("RIS Manager: %1 for %2 nodes is not published; this publication is not "
                                    "available yet")
                         .arg(QLatin1String(what))
                         .arg(nodeCount));
}

void CRisManager::slotUpdateRISForStageExecute(NodeDataList nodes, bool recoveryMode)
{
    notePublicationSkipped("stage state", nodes.size());
    if (recoveryMode)
        emit signalStageFailedRecoveryProcessingCompleted(nodes);
}

void CRisManager::slotUpdateRISForStageExecute(NodeDataList nodes)
{
    slotUpdateRISForStageExecute(nodes, false);
}

void CRisManager::slotUpdateRISForStage(QString vykIp)
{
    Q_UNUSED(vykIp)
}

void CRisManager::slotProcessNextVyk()
{
}

void CRisManager::slotUpdateRISForDeployExecute(NodeDataList nodes, bool recoveryMode)
{
    notePublicationSkipped("deploy results", nodes.size());
    if (recoveryMode)
        emit signalDeployProcessingRecoveryCompleted(nodes);
}

void CRisManager::slotUpdateRISForDeployExecute(NodeDataList nodes)
{
    slotUpdateRISForDeployExecute(nodes, false);
}

void CRisManager::slotUpdateRISForDeploy(QString vykIp)
{
    Q_UNUSED(vykIp)
}

void CRisManager::slotProcessNextIPForDeploy()
{
}

void CRisManager::slotUpdateRISForActivateResultsExecute(NodeDataList nodes)
{
    // Which of the two completions follows depends on what was published; nothing was.
    notePublicationSkipped("activation state", nodes.size());
}

void CRisManager::slotUpdateRISForActivation(QString vykIp)
{
    Q_UNUSED(vykIp)
}

void CRisManager::slotProcessNextIPActivation()
{
}

void CRisManager::slotUpdateRISForStateChange(NodeDataList nodes, bool recoveryMode)
{
    Q_UNUSED(recoveryMode)
    notePublicationSkipped("schedule state", nodes.size());
    emit signalStateChangeCompleted(nodes);
}

void CRisManager::slotUpdateRISForSyncFailed(NodeDataList nodes)
{
    notePublicationSkipped("current state", nodes.size());
    emit signalUpdateRISForSyncProcessingCompleted();
}
