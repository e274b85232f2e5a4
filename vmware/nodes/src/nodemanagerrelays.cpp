// Service-wide relays: the node manager chooses the nodes, the publisher writes their
// management processors, and its completion is turned into the answer each caller waits for.
#include "nodemanager.h"

#include <QSet>

#include "log.h"
#include "statewriterecord.h"

namespace {
const QString kNodeClass = QStringLiteral("CNodeData");

bool removeRow(const QString& nodeId)
{
    // The host ID travels as a bound value.
    if (CHIntent::remove(kNodeClass, QStringLiteral("node_id"), nodeId)) {
        KYT_LOG_INFO(QStringLiteral("Successfully removed %1 node data from DB").arg(nodeId));
        return true;
    }
    KYT_LOG_ERROR(QStringLiteral("Unable to remove %1 node data from DB").arg(nodeId));
    return false;
}
} // namespace

bool CNodeManager::setLastOperationTime(const CNodeData& node) const
{
    if (m_firstLastOperationTimePass)
        return node.m_state == CNodeData::NODE_UNINITIALIZED;
    switch (node.m_state) {
    case CNodeData::NODE_REQUEST_ACCEPTED:
    case CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED:
    case CNodeData::NODE_INSTALL_UP_TO_DATE:
    case CNodeData::NODE_INSTALL_GENERAL_FAILURE:
    case CNodeData::NODE_INSTALL_COMPONENT_FAILED:
    case CNodeData::NODE_INSTALL_LAUNCH_FAILED:
    case CNodeData::NODE_INSTALLED_PENDING_REBOOT:
    case CNodeData::NODE_ACTIVATED:
    case CNodeData::NODE_STAGE_FAILED:
    case CNodeData::NODE_ACTIVATE_FAILED:
        return false;
    default:
        return true;
    }
}

void CNodeManager::slotSetLastOperationTime()
{
    QStringList chosen;
    bool autoMode = false;
    {
        QMutexLocker locker(&m_mutex);
        autoMode = m_autoMode;
        if (m_nodes.isEmpty()) {
            locker.unlock();
            emit signalSetLastOperationTimeCompleted();
            return;
        }
        KYT_LOG_INFO(QStringLiteral("Iterating over %1 number nodes to set last operation time").arg(m_nodes.size()));
        for (const QString& id : qAsConst(m_nodeOrder)) {
            const NodeDataPtr node = m_nodes.value(id);
            if (node->m_installType.compare(QLatin1String("FirmwareOnlyOffline"), Qt::CaseInsensitive) == 0) {
                KYT_LOG_INFO(QStringLiteral("Node ID %1 contains a request with an Offline request, removing it from list "
                                            "to set last operation time")
                                 .arg(id));
                continue;
            }
            if (setLastOperationTime(*node))
                continue;
            // Its stored address is no longer tied to its hardware, or was found silent: the
            // server's session does not go there while the owed-address search looks for its
            // processor.
            if (m_heldBackIds.contains(id)) {
                KYT_LOG_INFO(QStringLiteral("Node ID %1 is left out of the last operation time: its stored address %2 "
                                            "is held back while its processor is looked for")
                                 .arg(id, node->m_vykIp));
                continue;
            }
            if (node->m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY && silentSinceThisPassLocked(*node)) {
                KYT_LOG_INFO(QStringLiteral("Node ID %1 is left out of the last operation time: its stored address %2 "
                                            "left this poll's recovery without answer")
                                 .arg(id, node->m_vykIp));
                continue;
            }
            chosen.append(id);
        }
        m_firstLastOperationTimePass = false;
    }
    // Every poll stamps every node and each token costs the appliance a login and a request: a
    // token within its age is used again. A generic failure (1) leaves the node out; after any
    // other the node is stamped with the token it holds, and only a node that holds none (its
    // last one refused, or never one) is left out: a stamp without a token is no request at all.
    // Sets: the loop below looks each chosen node up in them, over a fleet of thousands.
    QSet<QString> tokenFailed;
    QSet<QString> tokenless;
    for (const QString& id : qAsConst(chosen)) {
        const int result = generateVykToken(id);
        if (result == RC_FAILURE) {
            KYT_LOG_INFO(QStringLiteral("Node ID %1 failed to generate an Vyk token").arg(id));
            tokenFailed.insert(id);
        } else if (result != RC_OK) {
            tokenless.insert(id);
        }
    }
    NodeDataList nodes;
    {
        QMutexLocker locker(&m_mutex);
        for (const QString& id : qAsConst(chosen)) {
            const NodeDataPtr node = m_nodes.value(id);
            // Also a node removed while the appliance answered.
            if (!node || tokenFailed.contains(id))
                continue;
            if (node->m_vykToken.isEmpty()) {
                KYT_LOG_INFO(QStringLiteral("Node ID %1 is left out of the last operation time: the appliance gave no "
                                            "Vyk token for it and it holds none to send")
                                 .arg(id));
                continue;
            }
            // Whatever token the appliance gave: sent again to an address that refused the
            // server's session in this poll, it would reach another server's processor there a
            // second time in the poll, after the recovery's republication.
            if (refusedThereLocked(id, node->m_vykIp)) {
                KYT_LOG_INFO(QStringLiteral("Node ID %1 is left out of the last operation time: its stored address %2 "
                                            "refused its server's session in this poll")
                                 .arg(id, node->m_vykIp));
                continue;
            }
            if (tokenless.contains(id))
                KYT_LOG_INFO(QStringLiteral("Node ID %1 is stamped with the Vyk token it holds: the appliance gave no "
                                            "new one")
                                 .arg(id));
            nodes.append(snapshotOf(*node));
        }
    }
    if (nodes.isEmpty()) {
        emit signalSetLastOperationTimeCompleted();
        return;
    }
    KYT_LOG_INFO(QStringLiteral("signalling to set last operation time for %1 nodes").arg(nodes.size()));
    emit signalSetLastOperationTimeInRis(nodes, autoMode);
}

void CNodeManager::slotSetLastOperationTimeInRisCompleted()
{
    emit signalSetLastOperationTimeCompleted();
}

void CNodeManager::slotSetLastOperationTimeInRisCompletedWithNodes(NodeDataList nodes)
{
    {
        QMutexLocker locker(&m_mutex);
        // The marks of one stamp are stored together, in one transaction, at the end.
        CSaveBatch batch(*this);
        for (const NodeDataPtr& given : qAsConst(nodes)) {
            const NodeDataPtr stored = given ? m_nodes.value(given->m_nodeId) : NodeDataPtr();
            if (!stored || given->m_risSyncState != CNodeData::RIS_PROVIDER_REGISTRATION_FAILED)
                continue;
            stored->m_risSyncState = given->m_risSyncState;
            stored->m_messageId = given->m_messageId;
            (void)saveLocked(*stored);
        }
    }
    emit signalSetLastOperationTimeCompleted();
}

void CNodeManager::slotDeregisterProvider()
{
    // The command ends the service once the provider is removed: no reboot is asked meanwhile.
    stopIsOnItsWay();
    NodeDataList nodes;
    {
        QMutexLocker locker(&m_mutex);
        nodes = snapshotsLocked();
    }
    if (nodes.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("No nodes available, deregister completed"));
        emit signalDeregisterProviderCompleted();
        return;
    }
    Deregistration request;
    request.command = true;
    m_deregistrations.append(request);
    KYT_LOG_INFO(QStringLiteral("signalling to deregister the KYT RIS provider from %1 nodes").arg(nodes.size()));
    emit signalDeregisterProviderInRis(nodes, true);
}

void CNodeManager::slotCleanupNodeDetails(TessuraRequestList requests)
{
    QStringList candidates;
    {
        QMutexLocker locker(&m_mutex);
        for (const TessuraRequestPtr& request : qAsConst(requests)) {
            const NodeDataPtr node = request ? m_nodes.value(request->m_hostId) : NodeDataPtr();
            // A node in the middle of a run stays as it is.
            if (node && !isBusyState(node->m_state, m_autoMode))
                candidates.append(node->m_nodeId);
        }
    }
    const NodeDataList nodes = snapshotsWithTokens(candidates);
    QStringList ids;
    for (const NodeDataPtr& node : nodes)
        ids.append(node->m_nodeId);
    {
        QMutexLocker locker(&m_mutex);
        for (const QString& id : qAsConst(candidates)) {
            const NodeDataPtr node = m_nodes.value(id);
            if (node && !ids.contains(id))
                node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        }
    }
    if (nodes.isEmpty()) {
        // The appliance interface is answered every time: its answer arms its next batch.
        KYT_LOG_INFO(QStringLiteral("No nodes available, deregister completed"));
        emit signalDeregisterProviderCompleted(NodeDataList());
        return;
    }
    Deregistration request;
    request.nodeIds = ids;
    m_deregistrations.append(request);
    KYT_LOG_INFO(QStringLiteral("signalling to deregister the KYT RIS provider for %1 nodes").arg(nodes.size()));
    emit signalDeregisterProviderInRis(nodes, false);
}

void CNodeManager::slotDeregisterProviderInRisCompleted(QStringList vykAddresses)
{
    KYT_LOG_INFO(QStringLiteral("signal deregister provider completed"));
    if (m_deregistrations.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("A provider removal was answered that no request is waiting for"));
        return;
    }
    const Deregistration request = m_deregistrations.takeFirst();
    if (request.command) {
        // The provider is gone from these processors: the service reads their server settings
        // no more, so what it still owed there ends here, told, and is not taken up at a start.
        QMutexLocker locker(&m_mutex);
        for (const QString& id : qAsConst(m_nodeOrder)) {
            const NodeDataPtr node = m_nodes.value(id);
            bool done = false;
            for (const QString& address : qAsConst(vykAddresses))
                done = done || address.compare(node->m_vykIp, Qt::CaseInsensitive) == 0;
            if (done && endOwedStateWriteLocked(*node, QStringLiteral("is deregistered")))
                (void)saveLocked(*node);
        }
        locker.unlock();
        emit signalDeregisterProviderCompleted();
        return;
    }
    QStringList jobIds;
    NodeDataList removed;
    {
        QMutexLocker locker(&m_mutex);
        for (const QString& id : request.nodeIds) {
            const NodeDataPtr node = m_nodes.value(id);
            if (!node)
                continue;
            bool done = false;
            for (const QString& address : qAsConst(vykAddresses))
                done = done || address.compare(node->m_vykIp, Qt::CaseInsensitive) == 0;
            if (!done)
                continue;
            jobIds.append(node->m_jobId);
            removed.append(snapshotOf(*node));
            removeNodeLocked(id);
        }
    }
    if (!jobIds.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("Send %1 job ids to JobManager to remove from job queue.").arg(jobIds.size()));
        emit signalRemoveNodesFromJobQueue(jobIds);
    }
    // Also with no node: the appliance interface's batches go on only on this answer.
    emit signalDeregisterProviderCompleted(removed);
}

void CNodeManager::slotRegisterKYTProvider(TessuraRequestList requests)
{
    QStringList ids;
    {
        QMutexLocker locker(&m_mutex);
        for (const TessuraRequestPtr& request : qAsConst(requests)) {
            if (!request || request->m_hostId.isEmpty())
                continue;
            // A stored node is never replaced: its state and results stay, whatever it waits for.
            if (!m_nodes.contains(request->m_hostId)) {
                m_nodes.insert(request->m_hostId, createNodeData(*request, CNodeData::NODE_UNINITIALIZED));
                m_nodeOrder.append(request->m_hostId);
            }
            if (!ids.contains(request->m_hostId))
                ids.append(request->m_hostId);
        }
    }
    const NodeDataList nodes = snapshotsWithTokens(ids);
    if (nodes.isEmpty()) {
        emit signalProviderRegistrationCompleted(NodeDataList());
        return;
    }
    KYT_LOG_INFO(QStringLiteral("Send %1 number of nodes to RIS manager for provider registration.").arg(nodes.size()));
    emit signalRegisterKYTProviderInRis(nodes);
}

void CNodeManager::slotRegisterKYTProviderInRisCompleted(NodeDataList nodes)
{
    emit signalProviderRegistrationCompleted(nodes);
}

void CNodeManager::slotRemoveNodeDataExceptThisList(QStringList profileIds)
{
    // The appliance interface sends this only when every appliance and vCenter answered its
    // first poll; an empty list proves nothing and removes nothing.
    if (profileIds.isEmpty())
        return;
    QSet<QString> known;
    for (const QString& id : qAsConst(profileIds))
        known.insert(id.toLower());
    QMutexLocker locker(&m_mutex);
    for (const QString& id : QStringList(m_nodeOrder)) {
        const NodeDataPtr node = m_nodes.value(id);
        if (known.contains(node->m_jobId.toLower()) || isBusyState(node->m_state, m_autoMode))
            continue;
        removeNodeLocked(id);
    }
}

bool CNodeManager::endOwedStateWriteLocked(CNodeData& node, const QString& why)
{
    const CStateWriteRecord record = CStateWriteRecord::fromText(node.m_stateWriteRecord);
    if (!record.isOwed())
        return false;
    const COrderVerdict::Order& left = record.pendingOwed ? record.placed : record.pageOrder;
    KYT_LOG_WARN(QStringLiteral("Node ID %1 %2 while its state write \"%3\" into the server settings was not shown "
                                "taken%4; the order of baseline \"%5\" (install type \"%6\") may be left under that "
                                "state of the old run")
                     .arg(node.m_nodeId, why, record.state,
                          record.pendingOwed ? QStringLiteral(" and the Pending owed back there was not written")
                                             : QString(),
                          left.baseline, left.installType));
    node.m_stateWriteRecord.clear();
    return true;
}

void CNodeManager::removeNodeLocked(const QString& id)
{
    // Its record goes with it: nothing checks that page for it again.
    if (const NodeDataPtr node = m_nodes.value(id))
        (void)endOwedStateWriteLocked(*node, QStringLiteral("is removed"));
    (void)removeRow(id);
    m_nodes.remove(id);
    m_nodeOrder.removeAll(id);
    m_pendingRebootIds.removeAll(id);
    m_rebootCompletedIds.removeAll(id);
    m_tokenFailures.remove(id);
    m_uptimesAfterReboot.remove(id);
    m_prevUptimeHashByNodeID.remove(id);
    m_activatingSinceMs.remove(id);
    m_unreadableSinceMs.remove(id);
    m_unaskedSinceMs.remove(id);
    m_sessionRefusals->forget(id);
    m_watchedGivenUpIds.removeAll(id);
    m_unsavedIds.removeAll(id);
}
