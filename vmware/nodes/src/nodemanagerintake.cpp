// Request intake: every appliance request becomes a node of the table, created when its host is
// new and refreshed otherwise; the hosts vCenter lists can make nodes too.
#include "nodemanager.h"

#include <QDateTime>
#include <QHash>
#include <QSet>

#include "log.h"

namespace {
CNodeData::nodeStatus stateForRequestStatus(int status)
{
    switch (status) {
    case 5: return CNodeData::NODE_SCHEDULED;
    case 6: return CNodeData::NODE_SCHEDULE_DELAYED;
    default: return CNodeData::NODE_REQUEST_ACCEPTED;
    }
}

// The appliance interface's marker for a management processor it could not reach.
constexpr int kVykUnreachableMarker = 2;

// The values a request names, as a refresh and a creation both take them.
void takeRequestFields(CNodeData& node, const CTessuraRequest& request)
{
    node.m_nodeId = request.m_hostId;
    node.m_nodeIp = request.m_hostIp;
    node.m_vykIp = request.m_vykIp;
    // A host moved to another vCenter is rebooted through the new one.
    node.m_vcenterIp = request.m_vcenterIp;
    node.m_jobId = request.m_serverProfileUuid;
    node.m_qomId = request.m_qomId;
    node.m_qomUri = request.m_qomUri;
    // The run takes the page's flag; the profile's is what the order is compared by later.
    node.m_forceFlag = request.m_forceInstall;
    node.m_profileForceFlag = request.m_profileForceInstall ? 1 : 0;
    node.m_installType = request.m_installType;
    node.m_operationRequestor = QString::fromLatin1(CNodeManager::OPERATION_REQUESTOR);
    node.m_applianceIp = request.m_applianceIp;
    node.m_serverHardwareId = request.m_serverHardwareId;
    node.m_scheduledNode = request.m_scheduled;
    node.m_scheduleDateTime = request.m_scheduleDateTime;
    node.m_scheduleDelayedDateTime = request.m_scheduleDelayedDateTime;
    node.m_scheduleStatus = request.m_scheduleStatus;
    node.m_scheduledType = request.m_scheduledType;
    node.m_scheduledRecurrence = request.m_scheduledRecurrence;
    // A new order: whatever the appliance showed of the last one, and a message held for it,
    // belong to that one.
    node.m_orderShownFinished = false;
    node.m_runMessageId = RC_SUCCESS;
    // The order waited for its force flag; handed over, it has been read.
    if (node.m_messageId == RC_FORCE_FLAG_UNREAD)
        node.m_messageId = RC_SUCCESS;
}

bool isScheduleState(int state)
{
    return state == CNodeData::NODE_SCHEDULED || state == CNodeData::NODE_SCHEDULE_DELAYED;
}

bool isPublishedFailureState(int state)
{
    return state == CNodeData::NODE_STAGE_FAILED || state == CNodeData::NODE_SCHEDULE_FAILED;
}
} // namespace

NodeDataPtr CNodeManager::createNodeData(const CTessuraRequest& request, CNodeData::nodeStatus state)
{
    NodeDataPtr node(new CNodeData());
    takeRequestFields(*node, request);
    setNodeState(*node, state, QStringLiteral("made from a request"));
    node->m_qomVersion = QStringLiteral("NA");
    if (request.m_vykConnectivity == kVykUnreachableMarker) {
        node->m_risSyncState = CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE;
        node->m_messageId = RC_VYK_NOT_REACHABLE;
    }
    KYT_LOG_INFO(QStringLiteral("Node Data Created for Node Id %1").arg(node->m_nodeId));
    (void)saveLocked(*node);
    return node;
}

void CNodeManager::updateNodeData(CNodeData& node, const CTessuraRequest& request)
{
    if (isBusyState(node.m_state, m_autoMode)) {
        // A run is working on the host: it must still read as busy, and its results must land.
        // The request's values are taken at once, so the run's own checks see the change and
        // drop the node; the new request is dispatched after that.
        KYT_LOG_INFO(QStringLiteral("Node ID %1 is in state %2: the refresh keeps its state until the run ends")
                         .arg(node.m_nodeId)
                         .arg(int(node.m_state)));
        takeRequestFields(node, request);
        (void)saveLocked(node);
        return;
    }
    takeRequestFields(node, request);
    setNodeState(node, stateForRequestStatus(request.m_updateStatus), QStringLiteral("refreshed from a request"));
    if (request.m_vykConnectivity == kVykUnreachableMarker) {
        node.m_risSyncState = CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE;
        node.m_messageId = RC_VYK_NOT_REACHABLE;
    } else {
        // The processor answers again: its old unreachability is no longer reported. A failed
        // publication (sync state 2) is left for the recovery to repeat.
        if (node.m_risSyncState == CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE)
            node.m_risSyncState = CNodeData::RIS_IN_SYNC;
        if (node.m_messageId == RC_VYK_NOT_REACHABLE)
            node.m_messageId = RC_SUCCESS;
    }
    node.m_installerSuccess = false;
    node.m_hasFailedDependency = false;
    node.m_hasOmittedComponents = false;
    node.m_componentCount = 0;
    node.m_rebootRequired.clear();
    node.m_deployedComponents.clear();
    node.m_failedDependencies.clear();
    node.m_qomVersion = QStringLiteral("");
    (void)saveLocked(node);
    KYT_LOG_INFO(QStringLiteral("Node Data Updated for Node Id %1").arg(node.m_nodeId));
}

bool CNodeManager::checkForRequestChange(CNodeData* a, CNodeData* b)
{
    if (!a || !b)
        return a != b;
    // The verdict judges an order only for its own host.
    if (a->m_nodeId.compare(b->m_nodeId, Qt::CaseInsensitive) != 0)
        return true;
    // In what a run carries out: the page's force flag, as a run's copy is compared.
    COrderVerdict::Order first = COrderVerdict::pageOrderOf(*a);
    COrderVerdict::Order second = COrderVerdict::pageOrderOf(*b);
    first.schedule.clear();
    second.schedule.clear();
    return !COrderVerdict::changeOf(first, second).isEmpty();
}

void CNodeManager::showProcessorUnreachableLocked(CNodeData& node)
{
    if (node.m_messageId != RC_VYK_NOT_REACHABLE) {
        node.m_runMessageId = node.m_messageId;
        node.m_messageId = RC_VYK_NOT_REACHABLE;
    }
    // A publication still owed stays owed: the recovery makes it once the processor answers.
    if (node.m_risSyncState != CNodeData::RIS_MARKED_FOR_RECOVERY)
        node.m_risSyncState = CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE;
    KYT_LOG_INFO(QStringLiteral("Node ID %1 holds an outcome of its request in state %2; its processor does not "
                                "answer, it keeps it and shows the processor unreachable")
                     .arg(node.m_nodeId)
                     .arg(int(node.m_state)));
    (void)saveLocked(node);
}

COrderVerdict::Verdict CNodeManager::judgeOrder(const CTessuraRequest& order)
{
    const CReaderLock locker(*this);
    const NodeDataPtr stored = m_nodes.value(order.m_hostId);
    return stored ? COrderVerdict::judge(order, *stored, m_autoMode) : COrderVerdict::Verdict();
}

void CNodeManager::slotProcessorsAnswered(TessuraRequestList requests)
{
    CTableLock locker(*this);
    CSaveBatch batch(*this);
    for (const TessuraRequestPtr& request : qAsConst(requests)) {
        if (!request)
            continue;
        const NodeDataPtr stored = m_nodes.value(request->m_hostId);
        if (!stored || stored->m_jobId.compare(request->m_serverProfileUuid, Qt::CaseInsensitive) != 0)
            continue;
        bool changed = false;
        if (!request->m_vykIp.isEmpty() && stored->m_vykIp != request->m_vykIp) {
            // Another address of the same processor: where the order is carried out, not what
            // it asks for. Publications and reboots go there from now on; nothing runs again.
            KYT_LOG_INFO(QStringLiteral("Node ID %1: its processor answers on %2 (was %3)")
                             .arg(stored->m_nodeId, request->m_vykIp, stored->m_vykIp));
            stored->m_vykIp = request->m_vykIp;
            // The appliance interface passes on no address that refused the server's session
            // and has not accepted it since.
            stored->m_sessionRefusedAt.clear();
            stored->m_vykSilentAt.clear();
            changed = true;
        }
        if (showProcessorAnsweringLocked(*stored))
            changed = true;
        if (changed)
            (void)saveLocked(*stored);
    }
}

bool CNodeManager::showProcessorAnsweringLocked(CNodeData& node)
{
    bool changed = false;
    if (node.m_risSyncState == CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE) {
        node.m_risSyncState = CNodeData::RIS_IN_SYNC;
        changed = true;
    }
    if (node.m_messageId == RC_VYK_NOT_REACHABLE) {
        node.m_messageId = node.m_runMessageId;
        node.m_runMessageId = RC_SUCCESS;
        KYT_LOG_INFO(QStringLiteral("Node ID %1: its processor answers again").arg(node.m_nodeId));
        changed = true;
    }
    return changed;
}

void CNodeManager::takeSyncStateLocked(CNodeData& stored, const CNodeData& given)
{
    stored.m_risSyncState = given.m_risSyncState;
    // A publication went through at the address the silence was kept for: the processor answers
    // there, whatever path the answer took.
    if (stored.m_risSyncState == CNodeData::RIS_IN_SYNC && !stored.m_vykSilentAt.isEmpty()
        && stored.m_vykSilentAt == given.m_vykIp)
        stored.m_vykSilentAt.clear();
    // So does a refusal met there: the server's session was accepted since, whichever path
    // carried it (the recovery's try at a later poll, say), and every path may go there again.
    if (stored.m_risSyncState == CNodeData::RIS_IN_SYNC && !stored.m_sessionRefusedAt.isEmpty()
        && stored.m_sessionRefusedAt == given.m_vykIp)
        stored.m_sessionRefusedAt.clear();
    // The server settings took what the copy held: the stored node's outcome counts as shown
    // there from then on, unless it holds another state by now.
    if (given.m_outcomeTakenMs > 0 && stored.m_outcomeTakenMs <= 0 && stored.m_state == given.m_state
        && COrderVerdict::isOutcomeState(stored.m_state))
        stored.m_outcomeTakenMs = given.m_outcomeTakenMs;
}

NodeDataList CNodeManager::nodesOwingPublication()
{
    const CReaderLock locker(*this);
    NodeDataList owing;
    for (const QString& id : qAsConst(m_nodeOrder)) {
        const NodeDataPtr node = m_nodes.value(id);
        if (node && node->m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY)
            owing.append(snapshotOf(*node));
    }
    return owing;
}

void CNodeManager::slotProcessorAnswersElsewhere(QString nodeId, QString profileUuid, QString from, QString to)
{
    CTableLock locker(*this);
    const NodeDataPtr stored = m_nodes.value(nodeId);
    if (!stored || to.isEmpty())
        return;
    // The poll found the node owing at `from`; a node changed since (a new order, a
    // publication that went through after all) is no longer the one it looked for.
    if (stored->m_jobId.compare(profileUuid, Qt::CaseInsensitive) != 0 || stored->m_vykIp != from
        || stored->m_risSyncState != CNodeData::RIS_MARKED_FOR_RECOVERY) {
        KYT_LOG_INFO(QStringLiteral("Node ID %1 changed since its processor was found at %2; it keeps %3")
                         .arg(nodeId, to, stored->m_vykIp));
        return;
    }
    // Where the owed state goes, not what the node ran: its state, results and marks stay, and
    // the recovery that follows publishes the owed state at the new address.
    KYT_LOG_INFO(QStringLiteral("Node ID %1: its processor accepts its server's session on %2 (was %3); the owed "
                                "state is published there")
                     .arg(nodeId, to, from));
    stored->m_vykIp = to;
    m_heldBackIds.remove(nodeId);
    // `to` accepted the session: a refusal met there before is no longer its last answer.
    stored->m_sessionRefusedAt.clear();
    stored->m_vykSilentAt.clear();
    (void)showProcessorAnsweringLocked(*stored);
    (void)saveLocked(*stored);
}

void CNodeManager::slotStoredAddressesLearnt(QStringList silentIds, QStringList silentAddresses,
                                             QStringList answeringIds, qint64 checkedFromMs)
{
    CTableLock locker(*this);
    CSaveBatch batch(*this);
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < silentIds.size() && i < silentAddresses.size(); ++i) {
        const NodeDataPtr stored = m_nodes.value(silentIds.at(i));
        // Only while the node still holds that address: one moved since learnt nothing here.
        if (!stored || stored->m_vykIp != silentAddresses.at(i) || stored->m_vykSilentAt == stored->m_vykIp)
            continue;
        stored->m_vykSilentAt = stored->m_vykIp;
        stored->m_vykSilentSinceMs = nowMs;
        (void)saveLocked(*stored);
    }
    for (const QString& id : qAsConst(answeringIds)) {
        const NodeDataPtr stored = m_nodes.value(id);
        // A silence a publication met after the check began is newer than what it found.
        if (!stored || stored->m_vykSilentAt.isEmpty() || stored->m_vykSilentSinceMs >= checkedFromMs)
            continue;
        KYT_LOG_INFO(QStringLiteral("Node ID %1: %2 is no longer held silent").arg(id, stored->m_vykSilentAt));
        stored->m_vykSilentAt.clear();
        stored->m_vykSilentSinceMs = 0;
        (void)saveLocked(*stored);
    }
}

void CNodeManager::slotOwedPublicationsHeldBack(QStringList nodeIds, qint64 pollStartMs)
{
    m_heldBackIds = QSet<QString>(nodeIds.cbegin(), nodeIds.cend());
    // The one record of refused sessions hears of the poll from here too: whichever of its
    // partners hears first, both ask with this poll's start.
    m_sessionRefusals->pollBegun(pollStartMs);
}

void CNodeManager::slotOrdersAwaitingForceFlag(TessuraRequestList waiting, QStringList released)
{
    CTableLock locker(*this);
    CSaveBatch batch(*this);
    for (const QString& hostId : qAsConst(released)) {
        const NodeDataPtr stored = m_nodes.value(hostId);
        if (!stored || stored->m_messageId != RC_FORCE_FLAG_UNREAD)
            continue;
        stored->m_messageId = stored->m_runMessageId;
        stored->m_runMessageId = RC_SUCCESS;
        KYT_LOG_INFO(QStringLiteral("Node ID %1: its order no longer waits for its force flag").arg(hostId));
        (void)saveLocked(*stored);
    }
    for (const TessuraRequestPtr& request : qAsConst(waiting)) {
        if (!request || request->m_hostId.isEmpty())
            continue;
        const QString key = request->m_hostId;
        NodeDataPtr stored = m_nodes.value(key);
        if (!stored) {
            // The host shows up with its wait, not yet taken up (1): the order's values are
            // taken when it is handed over, once its flag is read.
            stored = createNodeData(*request, CNodeData::NODE_PENDING);
            m_nodes.insert(key, stored);
            m_nodeOrder.append(key);
        } else if (isBusyState(stored->m_state, m_autoMode)) {
            KYT_LOG_INFO(QStringLiteral("Node ID %1 is in state %2: its run goes on while the next order waits for its "
                                        "force flag")
                             .arg(key)
                             .arg(int(stored->m_state)));
            continue;
        }
        if (stored->m_messageId == RC_FORCE_FLAG_UNREAD)
            continue;
        // Nothing else changes: the stored flag, address, state and results stay as they are
        // until the order can be handed over.
        stored->m_runMessageId = stored->m_messageId;
        stored->m_messageId = RC_FORCE_FLAG_UNREAD;
        KYT_LOG_INFO(QStringLiteral("Node ID %1 shows that its order waits for the force flag").arg(key));
        (void)saveLocked(*stored);
    }
}

void CNodeManager::slotOrdersShownFinished(QStringList profileIds, QStringList shownStates, qint64 readAtMs)
{
    CTableLock locker(*this);
    CSaveBatch batch(*this);
    // Profile -> the install state the appliance showed for its order.
    QHash<QString, QString> finished;
    for (int i = 0; i < profileIds.size(); ++i)
        finished.insert(profileIds.at(i).toLower(), i < shownStates.size() ? shownStates.at(i) : QString());
    for (const NodeDataPtr& node : qAsConst(m_nodes)) {
        if (!node || node->m_orderShownFinished || !finished.contains(node->m_jobId.toLower()))
            continue;
        if (COrderVerdict::isRunState(node->m_state, m_autoMode)) {
            // A state of the run going on (the service's own writes, "Staging" to "Activating",
            // and the wait for the reboot the service is about to ask for) is no word on the
            // run's outcome.
            continue;
        }
        if (!COrderVerdict::showsOwnOutcome(*node, finished.value(node->m_jobId.toLower()), m_autoMode)) {
            // The appliance shows a state of the run (the Activating before an Activated whose
            // write the server settings refused, say) or another outcome than the node's: the
            // node's outcome has not reached it.
            continue;
        }
        if (node->m_stateSinceMs > readAtMs) {
            // The node reached the state it holds after the read began: what the appliance
            // showed then (a state of the run going on, say, or the outcome before this one) is
            // no word on it.
            continue;
        }
        if (isPublishedFailureState(node->m_state)) {
            // Read after the failure was taken into the server settings: before, the appliance
            // may show a state of the run, or a pending order its processor never told otherwise.
            if (node->m_outcomeTakenMs <= 0 || node->m_outcomeTakenMs > readAtMs)
                continue;
        } else if (!COrderVerdict::hasReachedDeployment(node->m_state) || node->m_deployEndMs > readAtMs) {
            // What the appliance showed must have been read after the deployment ended: a state
            // it showed while the run was still going is no word on the run's outcome.
            continue;
        }
        KYT_LOG_INFO(QStringLiteral("Node ID %1: the appliance shows its order no longer pending").arg(node->m_nodeId));
        node->m_orderShownFinished = true;
        (void)saveLocked(*node);
    }
}

bool CNodeManager::keepWhileProcessorSilentLocked(CNodeData& stored, const CTessuraRequest& request,
                                                  const COrderVerdict::Verdict& verdict)
{
    switch (verdict.kind) {
    case COrderVerdict::RUN_GOES_ON:
        // The run's own order: the run keeps its state, and the node shows its processor not
        // answering. A changed order waits for the run's end as it does with an answering one.
        if (!verdict.changed())
            showProcessorUnreachableLocked(stored);
        return true;
    case COrderVerdict::OUTCOME_STANDS:
        // An order whose outcome this node holds: refreshing the node from it would wipe the run
        // or the failure (an owed one included) and make the order look new once the processor
        // answers.
        showProcessorUnreachableLocked(stored);
        return true;
    case COrderVerdict::RETRIED:
    case COrderVerdict::CHANGED_AFTER_OUTCOME:
        // Taken here, the order would end the outcome (and what of it the processor is still
        // owed) while nothing hands it to the job manager: only a poll that reads the processor
        // does, judging the order against the node, which would by then wait for it unchanged.
        // The node stays as it is; that poll takes the order up.
        KYT_LOG_INFO(QStringLiteral("Node ID %1: order %2 is %3%4; its processor does not answer, the order is "
                                    "taken up at a poll that reaches it")
                         .arg(stored.m_nodeId, request.m_serverProfileUuid,
                              QLatin1String(COrderVerdict::nameOf(verdict.kind)),
                              verdict.changed() ? QStringLiteral(" (") + verdict.change + QLatin1Char(')')
                                                : QString()));
        showProcessorUnreachableLocked(stored);
        return true;
    case COrderVerdict::NEW_ORDER:
    case COrderVerdict::WAITING_UNCHANGED:
    case COrderVerdict::WAITING_CHANGED:
        break;
    }
    if (!isScheduleState(stored.m_state))
        return false;
    // The processor's schedule could not be read: the node keeps the one it was accepted under,
    // so that a schedule moved meanwhile is still seen as moved once the processor answers (a
    // start included), rather than the profile's new time taken here as if accepted while the old
    // batch or delay went on. The rest of the order is refreshed.
    const CNodeData::nodeStatus state = stored.m_state;
    const bool scheduledNode = stored.m_scheduledNode;
    const QString schedule = stored.m_scheduleDateTime;
    const QString delayed = stored.m_scheduleDelayedDateTime;
    const QString scheduleStatus = stored.m_scheduleStatus;
    const QString scheduledType = stored.m_scheduledType;
    const int recurrence = stored.m_scheduledRecurrence;
    updateNodeData(stored, request);
    stored.m_scheduledNode = scheduledNode;
    stored.m_scheduleDateTime = schedule;
    stored.m_scheduleDelayedDateTime = delayed;
    stored.m_scheduleStatus = scheduleStatus;
    stored.m_scheduledType = scheduledType;
    stored.m_scheduledRecurrence = recurrence;
    if (!isScheduleState(stateForRequestStatus(request.m_updateStatus)))
        setNodeState(stored, state, QStringLiteral("its processor does not answer; it keeps its schedule"));
    (void)saveLocked(stored);
    return true;
}

void CNodeManager::intakeLocked(const TessuraRequestList& requests, bool processorSilent)
{
    // The nodes of one poll's requests are stored together, in one transaction, at the end.
    CSaveBatch batch(*this);
    for (const TessuraRequestPtr& request : requests) {
        if (!request)
            continue;
        const QString key = request->m_hostId;
        if (key.isEmpty()) {
            KYT_LOG_ERROR(QStringLiteral("Request for profile %1 names no host, no node is made for it")
                              .arg(request->m_serverProfileUuid));
            continue;
        }
        const NodeDataPtr stored = m_nodes.value(key);
        const COrderVerdict::Verdict verdict =
            stored ? COrderVerdict::judge(*request, *stored, m_autoMode) : COrderVerdict::Verdict();
        if (verdict.kind == COrderVerdict::RUN_GOES_ON) {
            // Nothing starts while the host's run goes on, and the run is never taken back:
            // the same order is that run's, a changed one is taken once the run has ended.
            KYT_LOG_INFO(QStringLiteral("Node ID %1 is in state %2: its run goes on; order %3%4 waits for its end")
                             .arg(key, QString::number(int(stored->m_state)), request->m_serverProfileUuid,
                                  verdict.changed() ? QStringLiteral(" (") + verdict.change + QLatin1Char(')')
                                                    : QString()));
        }
        // The processor is silent: the node keeps what it holds (one place decides what that is).
        if (processorSilent && stored && keepWhileProcessorSilentLocked(*stored, *request, verdict))
            continue;
        if (verdict.kind == COrderVerdict::RUN_GOES_ON)
            continue;
        if (verdict.kind == COrderVerdict::OUTCOME_STANDS) {
            // Handed over all the same (a poll that raced the outcome): the node keeps it, and
            // the job manager, finding the node not taken to a waiting state, runs nothing.
            KYT_LOG_INFO(QStringLiteral("Node ID %1 holds an outcome of order %2 (state %3); the request does not "
                                        "refresh it")
                             .arg(key, request->m_serverProfileUuid)
                             .arg(int(stored->m_state)));
            continue;
        }
        if (verdict.kind == COrderVerdict::RETRIED || verdict.kind == COrderVerdict::CHANGED_AFTER_OUTCOME)
            KYT_LOG_INFO(QStringLiteral("Node ID %1: order %2 is %3%4; it is taken as a new order")
                             .arg(key, request->m_serverProfileUuid,
                                  QLatin1String(COrderVerdict::nameOf(verdict.kind)),
                                  verdict.changed() ? QStringLiteral(" (") + verdict.change + QLatin1Char(')')
                                                    : QString()));
        if (verdict.kind == COrderVerdict::RETRIED && stored->m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY) {
            // The retry was set after the server settings took the outcome: what the old run still
            // owes its processor (its results, its message) belongs to a run that is over, and a
            // republication of it would only write the old run's states beside the new one's.
            KYT_LOG_INFO(QStringLiteral("Node ID %1: taking up the retry ends the publication its run in state %2 still "
                                        "owed")
                             .arg(key)
                             .arg(int(stored->m_state)));
            stored->m_risSyncState = CNodeData::RIS_IN_SYNC;
        }
        if (stored) {
            updateNodeData(*stored, *request);
            continue;
        }
        KYT_LOG_INFO(QStringLiteral("Node ID %1 is not present m_nodeDataHashByNodeID").arg(key));
        m_nodes.insert(key, createNodeData(*request, CNodeData::NODE_REQUEST_ACCEPTED));
        m_nodeOrder.append(key);
    }
}

void CNodeManager::slotNodeManagerUpdateNodeData(TessuraRequestList requests)
{
    {
        CTableLock locker(*this);
        intakeLocked(requests, false);
    }
    emit signalNodeUpdateDone();
}

void CNodeManager::slotPendingFailedTessuraRequests(TessuraRequestList requests)
{
    CTableLock locker(*this);
    intakeLocked(requests, true);
}

void CNodeManager::initNodeDataByHostData(CNodeData& node, const hostData& host, const QString& vcenterIp)
{
    node.m_nodeId = host.hostId;
    node.m_jobId = host.profileUuid;
    node.m_vcenterIp = vcenterIp;
    setNodeState(node, CNodeData::NODE_PENDING, QStringLiteral("a host vCenter lists"));
}

void CNodeManager::slotNodeManagerUpdateHostData(HostDataMultiHash hostDataMultiHash)
{
    CTableLock locker(*this);
    for (auto it = hostDataMultiHash.cbegin(); it != hostDataMultiHash.cend(); ++it) {
        const hostData& host = it.value();
        if (host.hostId.isEmpty()) {
            KYT_LOG_ERROR(QStringLiteral("vCenter %1 lists a host without an ID; no node is made for it").arg(host.vCenterIp));
            continue;
        }
        // A host vCenter no longer manages gets no node, and its node is not touched.
        if (host.removed)
            continue;
        const NodeDataPtr stored = m_nodes.value(host.hostId);
        if (!stored) {
            NodeDataPtr node(new CNodeData());
            initNodeDataByHostData(*node, host, host.vCenterIp);
            m_nodes.insert(node->m_nodeId, node);
            m_nodeOrder.append(node->m_nodeId);
            KYT_LOG_INFO(QStringLiteral("Node Data Created for Node Id %1 from vCenter %2").arg(node->m_nodeId, host.vCenterIp));
            // A failed save keeps the node marked and saved again, so a restart still finds it.
            (void)saveLocked(*node);
            continue;
        }
        // vCenter not telling the UUID is no change of it.
        if (host.profileUuid.isEmpty() || stored->m_jobId.compare(host.profileUuid, Qt::CaseInsensitive) == 0)
            continue;
        KYT_LOG_INFO(QStringLiteral("Node ID %1: hardware UUID %2 replaces %3").arg(host.hostId, host.profileUuid, stored->m_jobId));
        stored->m_jobId = host.profileUuid;
        // A running deployment must still read as busy; its own change checks drop the node.
        if (isBusyState(stored->m_state, m_autoMode))
            KYT_LOG_INFO(QStringLiteral("Node ID %1 is in state %2: it keeps its state until the run ends")
                             .arg(host.hostId)
                             .arg(int(stored->m_state)));
        else
            setNodeState(*stored, CNodeData::NODE_REQUEST_CHANGED, QStringLiteral("its hardware UUID changed"));
        (void)saveLocked(*stored);
    }
}
