// Deploy publication: "Installing" before the engine deploys, then the result of each node
// ("Activated", "InstalledPendingReboot" with the host's boot time, or "InstallFailed") with its
// deploy results in the SystemInventory namespace.
#include "rismanager.h"

#include <QDateTime>
#include <QMutexLocker>

#include "constants.h"
#include "dyvtoolssysteminventoryns.h"
#include "log.h"
#include "risadapter.h"
#include "risinterface.h"

void CRisManager::slotUpdateRISForDeployExecute(NodeDataList nodes, bool recoveryMode)
{
    QMutexLocker locker(&m_mutex);
    initializeRisMGr(nodes, recoveryMode, false);
    m_request = Request::DeployResults;
    KYT_LOG_DEBUG(QStringLiteral("In slotUpdateRISForDeployExecute"));
    sendDeployUpdateCommand();
}

void CRisManager::slotUpdateRISForDeployExecute(NodeDataList nodes)
{
    QMutexLocker locker(&m_mutex);
    initializeRisMGr(nodes, false, false);
    m_request = Request::Installing;
    KYT_LOG_DEBUG(QStringLiteral("In slotUpdateRISForDeployExecute"));
    sendDeployUpdateCommand();
}

void CRisManager::slotProcessNextIPForDeploy()
{
    QMutexLocker locker(&m_mutex);
    sendDeployUpdateCommand();
}

void CRisManager::sendDeployUpdateCommand()
{
    Request request = m_request;
    if (request != Request::Installing && request != Request::DeployResults) {
        // No caller said which: nodes that are installing outside a recovery mean "Installing".
        request = Request::DeployResults;
        for (const NodeDataPtr& node : qAsConst(m_nodeDataList)) {
            if (!m_recoveryMode && node && node->m_state == CNodeData::NODE_DEPLOYING)
                request = Request::Installing;
        }
    }
    KYT_LOG_INFO(QStringLiteral("No of pending IP's to process %1").arg(m_vykIPList.size()));
    const QList<QString> addresses = m_vykIPList;
    for (const QString& vykIp : addresses) {
        KYT_LOG_DEBUG(QStringLiteral("IP currently under process %1").arg(vykIp));
        slotUpdateRISForDeploy(vykIp);
    }
    m_request = Request::None;
    if (request == Request::Installing) {
        KYT_LOG_DEBUG(QStringLiteral("Ris processing for Deploying stage completed for all nodes"));
        emit signalDeployingProcessingCompleted(m_nodeDataList);
        return;
    }
    KYT_LOG_DEBUG(QStringLiteral("Ris processing for Deploy stage completed for all nodes"));
    if (m_recoveryMode)
        emit signalDeployProcessingRecoveryCompleted(m_nodeDataList);
    else
        emit signalDeployProcessingCompleted(m_nodeDataList);
}

void CRisManager::slotUpdateRISForDeploy(QString vykIp)
{
    runOnProcessor(vykIp, [this](const QString& address, CRISAdapter& adapter, CRISInterface& risInterface) {
        deployStep(address, adapter, risInterface);
    }, true);
}

void CRisManager::deployStep(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface)
{
    KYT_LOG_DEBUG(QStringLiteral("In slotUpdateRISForDeploy"));
    const NodeDataPtr node = nodeForStep(vykIp, adapter);
    if (!node)
        return;
    KYTParameters parameters;
    parameters.expectedState = QStringLiteral("stagingInstalling");
    parameters.baselineId = node->m_qomId;
    parameters.installType = QStringLiteral("");
    const QStringList arguments = failureArguments(*node);
    (void)risInterface.syncOStoDYVTools();
    const int status = getNodeStatus(vykIp);
    if (!checkRisDataForChange(adapter, risInterface, parameters)) {
        KYT_LOG_ERROR(QStringLiteral("Change in request detected,Failed to update OSSettings to deploy"));
        updateNodeState(vykIp, CNodeData::NODE_REQUEST_CHANGED);
        return;
    }
    if (status != RC_NODE_INSTALLING) {
        deployResultStep(vykIp, risInterface, status, arguments);
        return;
    }

    m_lastStatus = QStringLiteral("Installing");
    KYT_LOG_INFO(QStringLiteral("Update Installing state to Ris"));
    // Informational beside the status; a refusal here shows in the status write next.
    (void)risInterface.setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("InstallOrStageOccurredViaMode"),
                                 convertRetCodeToMessageID(RC_DEPLOYED_IN_AUTO_MODE));
    if (risInterface.setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), QStringLiteral("Installing"))
        != RC_OK) {
        adapter.logStepFailure(QStringLiteral("Failed to update KYT Settings state to Installing"));
        markForRecovery(vykIp);
        return;
    }
    const CRISInterface::StateCopy copied = risInterface.syncDYVToolstoOS();
    if (!serverSettingsSettled(copied)) {
        tellUnsettled(adapter, copied, QStringLiteral("Failed to sync KYT Settings to Server Settings"));
        markForRecovery(vykIp);
        return;
    }
    printUserMessage(QStringLiteral("Deploying"), true, true, MSG_INFO);
    printStatusToFile();
    RetCode messageCode = RC_SUCCESS;
    setMessageID(risInterface, messageCode, {}, {}, {}, QString());
}

void CRisManager::deployResultStep(const QString& vykIp, CRISInterface& risInterface, int status,
                                   const QStringList& arguments)
{
    const bool installed = status == RC_ENGINE_SUCCESS || status == RC_ENGINE_UP_TO_DATE;
    const bool rebootPending = status == RC_ENGINE_SUCCESS_REBOOT_REQUIRED;
    const bool failed = status == RC_ENGINE_GENERAL_FAILURE || status == RC_ENGINE_BAD_PARAMETER
                        || status == RC_COMPONENT_FAILED_TO_DEPLOY || status == RC_ENGINE_FAILED_TO_LAUNCH;
    if (!installed && !rebootPending && !failed) {
        // A state without a deploy result is no failed install: not one before the deployment
        // (pending, force flag read, unreachable, ...), nor one the node has moved on to since its
        // results were owed (a recovery pass takes its copy when it comes to this step, and the
        // reboot walk may have asked for the reboot meanwhile: Activating, Activated). Shown as
        // "InstallFailed", it would tell of a failure that did not happen; that state is
        // published by its own step.
        const NodeDataPtr node = getNodeData(vykIp);
        KYT_LOG_WARN(QStringLiteral("Node of Vyk %1 is in state %2, which has no deploy result; nothing is published "
                                    "for it")
                         .arg(vykIp)
                         .arg(node ? int(node->m_state) : 0));
        return;
    }

    // The status is published whatever becomes of the results, but the node counts as shown only
    // once the processor holds both: results that did not get there are owed (sync state 2), and
    // the recovery publishes them again.
    CDYVToolsSystemInventoryNS inventory;
    const bool read = readInventoryForResults(vykIp, risInterface, inventory);
    getInventoryResultsData(vykIp, inventory);
    bool resultsShown = false;
    if (!read) {
        risInterface.adapter().logStepFailure(QStringLiteral("Ris Update failed for the operation for %1").arg(vykIp));
    } else if (risInterface.setDYVToolsSystemInventoryNS(inventory) != RC_OK) {
        printUserMessage(QStringLiteral("Failed to update deploy results"), true, true, MSG_INFO);
        risInterface.adapter().logStepFailure(QStringLiteral("Failed to update the deployment result in System Inventory RIS"));
    } else {
        resultsShown = true;
    }

    QString statusText;
    if (installed) {
        KYT_LOG_INFO(QStringLiteral("reboot not required"));
        statusText = QStringLiteral("Activated");
    } else if (rebootPending) {
        statusText = QStringLiteral("InstalledPendingReboot");
    } else {
        statusText = QStringLiteral("InstallFailed");
    }
    // The message identifiers follow what this step writes (failed dependencies, the failure
    // itself as an additional message).
    m_lastStatus = statusText;

    // The engine's outcome is the node's whatever the processor does with it: a refused write
    // is a publication to do again (sync state 2), never a failed install.
    if (installed)
        updateNodeState(vykIp, CNodeData::NODE_ACTIVATED);
    else if (rebootPending)
        updateNodeState(vykIp, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);

    if (risInterface.setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), statusText) != RC_OK) {
        risInterface.adapter().logStepFailure(QStringLiteral("Failed to update KYT Settings state to %1").arg(statusText));
        markForRecovery(vykIp);
        return;
    }
    // A deployment the service's restart cut off is told as such, here as on the node; every
    // failure the engine itself gave is the engine's failed deployment.
    const RetCode messageCode = !failed ? RC_SUCCESS
                                : getMessageIDForIP(vykIp) == RC_RECOVERY_DEPLOY_FAILED ? RC_RECOVERY_DEPLOY_FAILED
                                                                                         : RC_DYVJYR_DEPLOYMENT_FAILED;
    // The outcome goes into the server settings in one write with its message (putMessageID); a
    // message Settings refused is owed with it.
    const bool messageTaken =
        messageWritten(risInterface, messageCode, {}, failed ? arguments : QStringList(), {});
    const CRISInterface::StateCopy copied = risInterface.syncDYVToolstoOS();
    if (!serverSettingsSettled(copied)) {
        tellUnsettled(risInterface.adapter(), copied, QStringLiteral("Failed to sync KYT Settings to Server Settings"));
        markForRecovery(vykIp);
        return;
    }
    // The server settings took the outcome, and the appliance shows it: a retry counts from this
    // answer, also while the results or the message are still owed. Whatever the outcome, a
    // result the recovery marked for publishing (a deployment a restart cut short, a run that
    // outlived a kill) leaves the republication only once it is shown whole. A page naming
    // another order took none of it and is owed none of it.
    noteServerSettingsSettled(vykIp, copied, owedAfter(vykIp, statusText, resultsShown, messageTaken));

    if (failed) {
        printUserMessage(QStringLiteral("Deployment completed with errors"), true, true, MSG_ERROR);
        return;
    }
    if (rebootPending) {
        const NodeDataPtr node = getNodeData(vykIp);
        const QString bootTime = node ? hostBootTime(*node) : QString();
        if (bootTime.isEmpty()) {
            KYT_LOG_WARN(QStringLiteral("The boot time of the host of Vyk %1 is not known; LastBootUptime is not "
                                        "written")
                             .arg(vykIp));
        } else {
            KYT_LOG_INFO(QStringLiteral("Last boot uptime detected as %1. Saving it in RIS").arg(bootTime));
            if (risInterface.setString(DYVTOOLS_NS, QStringLiteral("LastBootUptime"), bootTime) != RC_OK)
                KYT_LOG_WARN(QStringLiteral("LastBootUptime could not be written to Vyk %1").arg(vykIp));
        }
    }
    printUserMessage(QStringLiteral("Deployment successful"), true, true, MSG_INFO);
    if (rebootPending)
        printUserMessage(QStringLiteral("Reboot required"), true, true, MSG_INFO);
    printStatusToFile();
}

bool CRisManager::readInventoryForResults(const QString& vykIp, CRISInterface& risInterface,
                                          CDYVToolsSystemInventoryNS& inventory)
{
    const int loaded = risInterface.initialize(DYVTOOLS_SYSTEM_INVENTORY_NS);
    if (loaded == RC_HTTP_NO_CONTENT) {
        // Nobody has written the page yet (the staging step that empties it did not reach the
        // processor): there is nothing on it to keep, and the results fill it.
        KYT_LOG_INFO(QStringLiteral("The System Inventory page of Vyk %1 is empty; the deploy results fill it").arg(vykIp));
        inventory = CDYVToolsSystemInventoryNS();
        return true;
    }
    return loaded == RC_OK && risInterface.getDYVToolsSystemInventoryNS(inventory) == RC_OK;
}

QString CRisManager::hostBootTime(const CNodeData& node) const
{
    if (!m_hostUptime)
        return QString();
    QString upTime;
    if (m_hostUptime(node.m_nodeId, upTime) != 0)
        return QString();
    bool ok = false;
    const qlonglong seconds = upTime.trimmed().toLongLong(&ok);
    if (!ok || seconds < 0)
        return QString();
    return QDateTime::currentDateTime().addSecs(-seconds).toString(QStringLiteral("yyyyMMddhhmmss"));
}
