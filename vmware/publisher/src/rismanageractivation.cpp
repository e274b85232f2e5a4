// Activation publication: "Activating" once a host's reboot was requested, "Activated" with the
// component results rewritten once it came back, "ActivateFailed" when the reboot failed; and
// the reboot of a processor's host through vCenter.
#include "rismanager.h"

#include <QJsonDocument>
#include <QMutexLocker>

#include "activationresults.h"
#include "constants.h"
#include "dyvtoolssysteminventoryns.h"
#include "log.h"
#include "risadapter.h"
#include "risinterface.h"

namespace {
bool isActivationState(CNodeData::nodeStatus state)
{
    return state == CNodeData::NODE_ACTIVATED || state == CNodeData::NODE_ACTIVATING
           || state == CNodeData::NODE_ACTIVATE_FAILED;
}
} // namespace

void CRisManager::setHostServices(HostRebootFunction reboot, HostUptimeFunction uptime)
{
    m_rebootHost = std::move(reboot);
    m_hostUptime = std::move(uptime);
}

void CRisManager::slotUpdateRISForActivateResultsExecute(NodeDataList nodes)
{
    QMutexLocker locker(&m_mutex);
    initializeRisMGr(nodes, false, false);
    m_request = activationRequestOf(m_nodeDataList);
    sendActivationUpdateCommand();
}

void CRisManager::slotProcessNextIPActivation()
{
    QMutexLocker locker(&m_mutex);
    sendActivationUpdateCommand();
}

void CRisManager::sendActivationUpdateCommand()
{
    if (m_request != Request::Activating && m_request != Request::Activated)
        m_request = activationRequestOf(m_nodeDataList);
    const Request request = m_request;
    // What the node manager stores from the answer is the sync state this walk leaves, never the
    // one the nodes were handed over with: nothing is written yet, and a step sets 1 only once
    // its processor shows the state.
    for (const NodeDataPtr& node : qAsConst(m_nodeDataList)) {
        if (node && isActivationState(node->m_state))
            node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
    }
    const QList<QString> addresses = m_vykIPList;
    for (const QString& vykIp : addresses)
        slotUpdateRISForActivation(vykIp);
    m_request = Request::None;
    // The node manager leaves its reboot handling only through these answers: nodes that ended
    // ActivateFailed reach it in the same list as the others.
    if (request == Request::Activated)
        emit signalActivateResultsProcessingCompleted(m_nodeDataList);
    else
        emit signalActivatingProcessingCompleted(m_nodeDataList);
}

void CRisManager::slotUpdateRISForActivation(QString vykIp)
{
    runOnProcessor(vykIp, [this](const QString& address, CRISAdapter& adapter, CRISInterface& risInterface) {
        activationStep(address, adapter, risInterface);
    }, true);
}

void CRisManager::activationStep(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface)
{
    const NodeDataPtr node = nodeForStep(vykIp, adapter);
    if (!node)
        return;
    KYTParameters parameters;
    parameters.expectedState = QStringLiteral("InstalledPendingReboot");
    parameters.baselineId = node->m_qomId;
    parameters.installType = QStringLiteral("");
    const QStringList arguments = failureArguments(*node);
    (void)risInterface.syncOStoDYVTools();
    const int status = getNodeStatus(vykIp);
    if (!checkRisDataForChange(adapter, risInterface, parameters)) {
        KYT_LOG_ERROR(QStringLiteral("Change in request detected,Failed to update OSSettings to Staged"));
        return;
    }

    RetCode messageCode = RC_FAILURE;
    QList<RetCode> additionalCodes;
    QList<QStringList> additionalArgs;
    QString failedComponents;
    bool statusWritten = false;
    // Activating publishes no results: the Activated or ActivateFailed that follows it does.
    bool resultsShown = true;
    const auto writeStatus = [&](const QString& text) {
        m_lastStatus = text;
        if (risInterface.setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), text) == RC_OK) {
            statusWritten = true;
            return;
        }
        // The node keeps its state: the reboot happened (or failed) whatever the processor
        // shows; the status goes out again with the next sync publication.
        adapter.logStepFailure(QStringLiteral("Unable to set %1 state to Ris,even after retry for %2").arg(text, vykIp));
        markForRecovery(vykIp);
    };

    if (status == RC_NODE_ACTIVATED) {
        writeStatus(QStringLiteral("Activated"));
        messageCode = RC_SUCCESS;
        CDYVToolsSystemInventoryNS inventory;
        if (readInventoryForResults(vykIp, risInterface, inventory)) {
            resultsShown = showResultsAfterActivation(vykIp, risInterface, inventory, true, failedComponents);
        } else {
            printUserMessage(QStringLiteral("Failed to update activation results"), true, true, MSG_INFO);
            adapter.logStepFailure(QStringLiteral("Failed to read the System Inventory name space"));
            resultsShown = false;
        }
    } else if (status == RC_NODE_ACTIVATING) {
        writeStatus(QStringLiteral("Activating"));
        messageCode = RC_SUCCESS;
    } else if (status == RC_NODE_ACTIVATE_FAILED) {
        // The results stay as the deployment left them; the names of the failed components go
        // into the message.
        CDYVToolsSystemInventoryNS inventory;
        resultsShown = readInventoryForResults(vykIp, risInterface, inventory)
                       && showResultsAfterActivation(vykIp, risInterface, inventory, false, failedComponents);
        writeStatus(QStringLiteral("ActivateFailed"));
        messageCode = RC_REBOOT_COMMAND_EXECUTION_FAILED;
        // Every ActivateFailed is told with this one message, also one an older version stored
        // with another (40): the node table says what the processor is told.
        for (const NodeDataPtr& failedNode : nodesAt(vykIp)) {
            if (failedNode->m_state != CNodeData::NODE_ACTIVATE_FAILED)
                continue;
            if (failedNode->m_messageId == RC_FORCE_FLAG_UNREAD || failedNode->m_messageId == RC_VYK_NOT_REACHABLE)
                failedNode->m_runMessageId = messageCode;
            else
                failedNode->m_messageId = messageCode;
        }
        additionalCodes.append(RC_REBOOT_COMMAND_EXECUTION_FAILED);
        additionalArgs.append(QStringList{failedComponents});
    } else {
        // Not an activation state: its boot time and status stay as they are on the processor.
        KYT_LOG_WARN(QStringLiteral("Node %1 of Vyk %2 is in state %3, which is no activation state; nothing is "
                                    "published for it")
                         .arg(node->m_nodeId, vykIp)
                         .arg(int(node->m_state)));
        return;
    }

    // The state goes into the server settings in one write with its message (putMessageID); a
    // message Settings refused is owed with it.
    const bool messageTaken = messageWritten(risInterface, messageCode, additionalCodes, arguments, additionalArgs);
    const CRISInterface::StateCopy synced = risInterface.syncDYVToolstoOS();
    if (serverSettingsSettled(synced)) {
        if (synced.code == RC_OK)
            printUserMessage(QStringLiteral("Verification successful"), true, true, MSG_INFO);
        // The state counts as written, as for every other publication, once the processor took
        // it and the copy into the appliance's server settings answered 0, which it does only
        // where that page took the state: a refused or skipped copy leaves the node owed.
        // The node's deploy results and message belong to the state shown: without them it stays
        // owed. The state itself was taken all the same, and a retry counts from this answer.
        // A page that names another order takes none of it (its WARN says so, once): nothing is
        // owed there any more, and no retry counts from it.
        if (statusWritten)
            noteServerSettingsSettled(vykIp, synced, owedAfter(vykIp, m_lastStatus, resultsShown, messageTaken));
    } else if (synced.outcome != CRISInterface::StateCopy::NOT_TAKEN) {
        // A Pending there the copy left alone (the operator's retry, one owed back to an order
        // placed under an earlier write), or another order the page took; the deployment itself
        // succeeded, whatever the reboot did. The node stays marked, and a later publication asks
        // the verdict again. A write the processor refused (a page changed since its read
        // included) is a failure like any other, below.
        printUserMessage(QStringLiteral("Operation request was changed unexpectedly while processing previous "
                                        "request; the state stays owed to the server settings"),
                         true, true, MSG_INFO);
    } else {
        adapter.logStepFailure(QStringLiteral("Failed to update OS Settings name space"));
        markForRecovery(vykIp);
    }
    // The boot time of the reboot that is now behind us no longer means anything.
    if (risInterface.setString(DYVTOOLS_NS, QStringLiteral("LastBootUptime"), QStringLiteral("None")) != RC_OK)
        KYT_LOG_WARN(QStringLiteral("LastBootUptime could not be reset on Vyk %1").arg(vykIp));
}

bool CRisManager::showResultsAfterActivation(const QString& vykIp, CRISInterface& risInterface,
                                             CDYVToolsSystemInventoryNS& inventory, bool activated,
                                             QString& failedComponents)
{
    const QJsonDocument before = QJsonDocument::fromJson(inventory.toJsonFromHIntent().toUtf8());
    // The node's own results stand for what the page should hold: one whose deploy results never
    // got there (a refused write, a kill during their publication, a page nobody emptied) gets
    // them now. A node without components keeps what the page shows.
    const NodeDataPtr node = getNodeData(vykIp);
    const bool ownResults = node && !node->m_deployedComponents.isEmpty();
    if (ownResults) {
        getInventoryResultsData(vykIp, inventory);
        // The result word the deployment gave, not one made from the activation state, which
        // has none; the rewrite below turns a success that waited for the reboot into "Success".
        if (!node->m_nodeStatusText.isEmpty())
            inventory.amm(QStringLiteral("NodeStatus"), node->m_nodeStatusText);
    }
    bool rewritten = false;
    if (activated) {
        rewritten = CActivationResults::update(inventory, failedComponents) == 0;
    } else {
        CDYVToolsSystemInventoryNS names(inventory);
        (void)CActivationResults::update(names, failedComponents);
    }
    // Without results of its own the page is written only for a result the reboot turned into
    // "Success"; with them, whenever the page does not hold them as they stand now.
    const bool changed = ownResults ? QJsonDocument::fromJson(inventory.toJsonFromHIntent().toUtf8()) != before
                                    : rewritten;
    if (!changed)
        return true;
    if (risInterface.setDYVToolsSystemInventoryNS(inventory) != RC_OK) {
        risInterface.adapter().logStepFailure(QStringLiteral("Failed to update the System Inventory name space after activation"));
        return false;
    }
    return true;
}

int CRisManager::activateHost(const QString& vykIp)
{
    int result = 1;
    for (const NodeDataPtr& node : nodesAt(vykIp)) {
        KYT_LOG_INFO(QStringLiteral("Sending reboot request to vcenter %1 for host %2").arg(node->m_vcenterIp, node->m_nodeId));
        if (!m_rebootHost) {
            KYT_LOG_ERROR(QStringLiteral("No vCenter reboot is available; host %1 is not rebooted").arg(node->m_nodeId));
            result = 1;
            continue;
        }
        result = m_rebootHost(node->m_vcenterIp, node->m_nodeId);
        if (result != 0)
            KYT_LOG_ERROR(QStringLiteral("Failed reboot for host %1 error=%2").arg(node->m_nodeId).arg(result));
    }
    return result;
}
