// Stage publication: "Staging" before the engine stages a baseline, "Staged" after it,
// "StageFailed" when staging failed or the node manager recovers nodes caught in staging.
#include "rismanager.h"

#include <QMutexLocker>

#include "constants.h"
#include "dyvtoolssysteminventoryns.h"
#include "log.h"
#include "risadapter.h"
#include "risinterface.h"

void CRisManager::slotUpdateRISForStageExecute(NodeDataList nodes, bool recoveryMode)
{
    QMutexLocker locker(&m_mutex);
    initializeRisMGr(nodes, recoveryMode, false);
    m_request = stageRequestOf(m_nodeDataList);
    sendStageCommand();
}

void CRisManager::slotUpdateRISForStageExecute(NodeDataList nodes)
{
    slotUpdateRISForStageExecute(nodes, false);
}

void CRisManager::slotProcessNextVyk()
{
    KYT_LOG_DEBUG(QStringLiteral("Process Next Vyk"));
    // The working lists may be rebuilt by the appliance interface's direct calls meanwhile.
    QMutexLocker locker(&m_mutex);
    sendStageCommand();
}

void CRisManager::sendStageCommand()
{
    // Decided before any processor is touched: what happens on the processors shows in each
    // node's state and sync state, never in which caller hears the answer.
    if (m_request != Request::Staging && m_request != Request::Staged && m_request != Request::StageFailed)
        m_request = stageRequestOf(m_nodeDataList);
    const Request request = m_request;
    KYT_LOG_INFO(QStringLiteral("Number of Vyk IP's to process is %1").arg(m_vykIPList.size()));
    const QList<QString> addresses = m_vykIPList;
    for (const QString& vykIp : addresses) {
        KYT_LOG_DEBUG(QStringLiteral("Vyk IP currently under processing is  %1").arg(vykIp));
        slotUpdateRISForStage(vykIp);
    }
    KYT_LOG_DEBUG(QStringLiteral("Stage processing completed for all IP's"));
    m_request = Request::None;
    if (m_recoveryMode)
        emit signalStageFailedRecoveryProcessingCompleted(m_nodeDataList);
    else if (request == Request::StageFailed)
        emit signalStageFailedProcessingCompleted(m_nodeDataList);
    else if (request == Request::Staged)
        emit signalStagedProcessingCompleted(m_nodeDataList);
    else
        emit stageProcessingCompleted(m_nodeDataList);
}

void CRisManager::slotUpdateRISForStage(QString vykIp)
{
    runOnProcessor(vykIp, [this](const QString& address, CRISAdapter& adapter, CRISInterface& risInterface) {
        stageStep(address, adapter, risInterface);
    }, true);
}

void CRisManager::stageStep(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface)
{
    KYT_LOG_DEBUG(QStringLiteral("In slotUpdateRISForStage for IP %1").arg(vykIp));
    const NodeDataPtr node = nodeReadyForStaging(vykIp, adapter, risInterface);
    if (!node)
        return;

    const int status = getNodeStatus(vykIp);
    if (status != RC_NODE_STAGE_FAILED && status != RC_NODE_STAGING && status != RC_NODE_STAGED) {
        // Nothing of staging to say for it: the processor keeps what it shows, and the node is
        // not taken for published.
        KYT_LOG_WARN(QStringLiteral("Node %1 of Vyk %2 is in state %3, which is no staging state; nothing is published "
                                    "for it")
                         .arg(node->m_nodeId, vykIp)
                         .arg(int(node->m_state)));
        return;
    }

    setLastOperationTime(risInterface, false);
    KYT_LOG_INFO(QStringLiteral("Clearing existing system inventory and deploy results in DYVKYT namespace"));
    // A stale inventory is replaced by the deploy results later; an empty one is only tidier.
    (void)risInterface.clearDYVToolsSystemInventoryNS();

    RetCode messageCode = RC_SUCCESS;
    QList<RetCode> additionalCodes;
    QList<QStringList> additionalArgs;
    QStringList messageArgs;
    QString statusText;
    if (status == RC_NODE_STAGE_FAILED) {
        CDYVToolsSystemInventoryNS inventory;
        (void)risInterface.getDYVToolsSystemInventoryNS(inventory);
        getInventoryResultsData(vykIp, inventory);
        bool ok = false;
        const HIntentList dependencies = inventory.ghl(QStringLiteral("FailedDependencyComponents"), ok);
        if (ok && !dependencies.isEmpty()) {
            QString fileNames;
            for (const HSharedPtr& dependency : dependencies) {
                bool named = false;
                const QString fileName =
                    dependency ? dependency->gs(QStringLiteral("ComponentFileName"), named) : QString();
                fileNames += QLatin1Char(',') + (named ? fileName : QString());
            }
            additionalCodes.append(RC_FAILED_DEPENDENCY_COMPONENT);
            additionalArgs.append(QStringList{fileNames});
        }
        statusText = QStringLiteral("StageFailed");
        messageCode = RetCode(getMessageIDForIP(vykIp));
        messageArgs = failureArguments(*node);
    } else if (status == RC_NODE_STAGING) {
        // Records who asked for the operation; its failure does not stop the publication.
        (void)risInterface.syncFromRIS(false, false);
        statusText = QStringLiteral("Staging");
    } else {
        statusText = QStringLiteral("Staged");
    }
    m_lastStatus = statusText;

    if (risInterface.setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), statusText) != RC_OK) {
        adapter.logStepFailure(QStringLiteral("Failed to update DYVKYT Settings state to %1").arg(statusText));
        markForRecovery(vykIp);
        return;
    }
    // The failure goes into the server settings in one write with its message (putMessageID);
    // a message Settings refused is owed with it.
    const bool failed = status == RC_NODE_STAGE_FAILED;
    const bool messageTaken =
        !failed || messageWritten(risInterface, messageCode, additionalCodes, messageArgs, additionalArgs);
    const CRISInterface::StateCopy copied = risInterface.syncDYVToolstoOS();
    if (!serverSettingsSettled(copied)) {
        tellUnsettled(adapter, copied, QStringLiteral("Failed to sync DYVKYT Settings to DYVE Server Settings"));
        markForRecovery(vykIp);
        return;
    }
    printUserMessage(QStringLiteral("Stage operation success"), true, true, MSG_INFO);
    noteServerSettingsSettled(vykIp, copied, owedAfter(vykIp, statusText, true, messageTaken));
    if (!failed)
        setMessageID(risInterface, messageCode, additionalCodes, messageArgs, additionalArgs, QString());
}
