// What the stage, deploy, activation, state-change and sync publications share: reading what
// the caller asked for, the firmware check that opens every step, the provider failure and the
// arguments of a node's failure message.
#include "rismanager.h"

#include "constants.h"
#include "log.h"
#include "orderverdict.h"
#include "risadapter.h"
#include "risinterface.h"
#include "servicestop.h"

CRisManager::Request CRisManager::stageRequestOf(const NodeDataList& nodes)
{
    // The job executor sets the nodes of an entry to the state it wants published before it
    // asks; a failure anywhere in the list is what it must hear about.
    bool staged = false;
    for (const NodeDataPtr& node : nodes) {
        if (!node)
            continue;
        if (node->m_state == CNodeData::NODE_STAGE_FAILED)
            return Request::StageFailed;
        if (node->m_state == CNodeData::NODE_STAGED)
            staged = true;
    }
    return staged ? Request::Staged : Request::Staging;
}

CRisManager::Request CRisManager::activationRequestOf(const NodeDataList& nodes)
{
    // The node manager sends the hosts that came back (Activated) apart from those whose reboot
    // was requested or failed (Activating, ActivateFailed).
    for (const NodeDataPtr& node : nodes) {
        if (node && node->m_state == CNodeData::NODE_ACTIVATED)
            return Request::Activated;
    }
    return Request::Activating;
}

void CRisManager::markForRecovery(const QString& vykIp)
{
    KYT_LOG_INFO(QStringLiteral("Node with Vyk IP %1 is marked for recovery").arg(vykIp));
    updateRISSyncStatus(vykIp, CNodeData::RIS_MARKED_FOR_RECOVERY);
}

NodeDataPtr CRisManager::nodeForStep(const QString& vykIp, CRISAdapter& adapter)
{
    if (!passesVersionCheck(vykIp, adapter))
        return NodeDataPtr();
    const NodeDataPtr node = getNodeData(vykIp);
    if (!node)
        KYT_LOG_ERROR(QStringLiteral("CNodeData is NULL for Vyk IP %1").arg(vykIp));
    return node;
}

NodeDataPtr CRisManager::nodeReadyForStaging(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface)
{
    const NodeDataPtr node = nodeForStep(vykIp, adapter);
    if (!node)
        return NodeDataPtr();
    if (!migrateProviderAndSync(*node, vykIp, adapter, risInterface, true))
        return NodeDataPtr();
    KYTParameters parameters;
    parameters.expectedState = QStringLiteral("");
    parameters.baselineId = node->m_qomId;
    parameters.installType = node->m_installType;
    if (!checkRisDataForChange(adapter, risInterface, parameters) && takeBackOverChangedPage(vykIp, *node))
        return NodeDataPtr();
    return node;
}

bool CRisManager::takeBackOverChangedPage(const QString& vykIp, const CNodeData& node)
{
    if (!COrderVerdict::isTakenBackByChangedPage(node.m_state)) {
        // The run goes on or its outcome stands, and neither can be taken back: a host in its
        // reboot wait would never be seen rebooted, and an outcome that happened would be wiped.
        // An order the appliance placed is in its profile as well, where the intake finds it and
        // hands it over once the run has ended; the write into the server settings keeps off its
        // Pending meanwhile, and a page alone is no order.
        KYT_LOG_WARN(QStringLiteral("Node %1 of Vyk %2 is in state %3 and the server settings name another install "
                                    "type than its order's (%4); the node keeps its state, and the order its "
                                    "profile names is judged at the next poll")
                         .arg(node.m_nodeId, vykIp)
                         .arg(int(node.m_state))
                         .arg(node.m_installType));
        return false;
    }
    KYT_LOG_ERROR(QStringLiteral("Change in request detected,Failed to update OSSettings to Staged"));
    updateNodeState(vykIp, CNodeData::NODE_REQUEST_CHANGED);
    return true;
}

bool CRisManager::migrateProviderAndSync(CNodeData& node, const QString& vykIp, CRISAdapter& adapter,
                                         CRISInterface& risInterface, bool stageFailed)
{
    if (checkAndMigrateProvider(&node, adapter, risInterface, m_autoDeployMode, false) != RC_OK) {
        // A provider the stop kept this step from reading or bringing over has failed nothing:
        // the node stays as it is, and the next start publishes it.
        if (!adapter.cutByStop())
            publishProviderFailure(vykIp, risInterface, stageFailed);
        return false;
    }
    (void)risInterface.syncOStoDYVTools();
    return true;
}

bool CRisManager::passesVersionCheck(const QString& vykIp, CRISAdapter& adapter)
{
    const RetCode code = adapter.VykversionAndUDCcheck();
    switch (code) {
    case RC_OK:
        return true;
    case RC_VYK_SESSION_REJECTED:
        KYT_LOG_ERROR(QStringLiteral("Failed to communicate with Vyk with invalid token id"));
        markForRecovery(vykIp);
        return false;
    case RC_VYK_VERSION_TOO_LOW:
        // Only a version that was read and is too old: nothing the service can publish there
        // until the firmware is updated.
        KYT_LOG_ERROR(QStringLiteral("Current Vyk version is less than 2.30. Upgrade Vyk firmware to v2.30 or higher"));
        updateNodeState(vykIp, CNodeData::NODE_VYK_UNREACHABLE);
        return false;
    default:
        // No answer, or an error answer: the firmware is not known to be old, so the node keeps
        // its state and is published again once the processor answers. A check the service's stop
        // cut says nothing of the processor.
        if (CServiceStop::hasBegun()) {
            KYT_LOG_INFO(QStringLiteral("The service stops: the firmware check of Vyk %1 is cut, and nothing is "
                                        "published to it now")
                             .arg(vykIp));
            markForRecovery(vykIp);
            return false;
        }
        KYT_LOG_ERROR(QStringLiteral("Vyk %1 did not answer the firmware check (%2); nothing is published to it now")
                          .arg(vykIp, QString::fromLatin1(retCodeName(code) ? retCodeName(code) : "unknown code")));
        markForRecovery(vykIp);
        return false;
    }
}

void CRisManager::publishProviderFailure(const QString& vykIp, CRISInterface& risInterface, bool stageFailed)
{
    bool stateWritten = false;
    if (stageFailed) {
        updateNodeState(vykIp, CNodeData::NODE_STAGE_FAILED);
        // What the processor shows matters less than the message below, which names the cause.
        stateWritten = risInterface.setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"),
                                              QStringLiteral("StageFailed"))
                       == RC_OK;
    }
    updateRISSyncStatus(vykIp, CNodeData::RIS_PROVIDER_REGISTRATION_FAILED);
    RetCode messageId = RC_PROVIDER_VERSION_MODE_MISMATCH;
    if (!stageFailed) {
        setMessageID(risInterface, messageId, {}, {}, {}, QString());
        return;
    }
    // The failure goes into the server settings with its message; once they took it, a retry
    // counts from that answer, though the provider is still owed.
    if (!putMessageID(risInterface, messageId, {}, {}, {}, QString()))
        return;
    const CRISInterface::StateCopy copied = risInterface.syncDYVToolstoOS();
    if (!serverSettingsSettled(copied))
        KYT_LOG_INFO(QStringLiteral("Failed to sync data from KYT namespace to Ts namespace"));
    else if (stateWritten)
        noteServerSettingsSettled(vykIp, copied, CNodeData::RIS_PROVIDER_REGISTRATION_FAILED);
}

bool CRisManager::serverSettingsSettled(const CRISInterface::StateCopy& copied)
{
    // Taken there, or kept off a page that names another order: either way nothing of the state
    // is owed to the server settings any more.
    return copied.outcome == CRISInterface::StateCopy::TAKEN
           || copied.outcome == CRISInterface::StateCopy::NOTHING_TO_SHOW || copied.leftOff();
}

void CRisManager::tellUnsettled(const CRISAdapter& adapter, const CRISInterface::StateCopy& copied, const QString& step)
{
    if (copied.outcome == CRISInterface::StateCopy::NOT_TAKEN)
        adapter.logStepFailure(step);
    else
        KYT_LOG_INFO(QStringLiteral("%1 (the server settings' order, told above)").arg(step));
}

void CRisManager::noteServerSettingsSettled(const QString& vykIp, const CRISInterface::StateCopy& copied,
                                            CNodeData::RISSyncStatus left)
{
    if (!copied.leftOff()) {
        noteStateTaken(vykIp, left);
        return;
    }
    // The page took nothing: what the rest of the step left decides alone, and no taken time is
    // noted, so that the page's own Pending never counts as a retry of this outcome.
    updateRISSyncStatus(vykIp, left);
}

QStringList CRisManager::failureArguments(const CNodeData& node)
{
    if (!node.m_failedComponentNames.isEmpty())
        return {QStringLiteral("ComponentFailedToDeploy")};
    // Without a failed component the engine's own error codes are the one diagnosis there is.
    return node.m_engineErrorCodes;
}

QList<CRisManager::NodeMarks> CRisManager::marksOf(const NodeDataList& nodes)
{
    QList<NodeMarks> marks;
    for (const NodeDataPtr& node : nodes) {
        if (node)
            marks.append({node, int(node->m_state), int(node->m_risSyncState), int(node->m_messageId)});
    }
    return marks;
}

NodeDataList CRisManager::changedMarks(const QList<NodeMarks>& before)
{
    // A refused token is handed back by the step that saw it refused (endLostStep), with the
    // token it refused; here only what the walk changed counts.
    const int walkMarks = CNodeData::RIS_MARK_STATE | CNodeData::RIS_MARK_SYNC | CNodeData::RIS_MARK_MESSAGE;
    NodeDataList changed;
    for (const NodeMarks& mark : before) {
        CNodeData& node = *mark.node;
        if (int(node.m_state) != mark.state)
            node.m_risMarks |= CNodeData::RIS_MARK_STATE;
        if (int(node.m_risSyncState) != mark.syncState)
            node.m_risMarks |= CNodeData::RIS_MARK_SYNC;
        if (int(node.m_messageId) != mark.messageId)
            node.m_risMarks |= CNodeData::RIS_MARK_MESSAGE;
        if ((node.m_risMarks & walkMarks) == 0 || changed.contains(mark.node))
            continue;
        // What the walk started from goes with its marks: the node manager takes them over only
        // on a node nothing newer was stored on meanwhile.
        node.m_risStartState = mark.state;
        node.m_risStartSyncState = mark.syncState;
        node.m_risStartMessageId = mark.messageId;
        changed.append(mark.node);
    }
    return changed;
}
