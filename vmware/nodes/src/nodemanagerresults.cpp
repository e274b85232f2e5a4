// Job results: the job executor's and the job manager's snapshots carry each step's outcome;
// it is copied into the stored node of the same node_id and saved at once, so a crash never
// loses a state that was already reported. Finished requests are reported once per call; nodes
// whose publication failed keep their mark (sync state 2), which the next recovery pass looks for.
//
// The snapshots are shared pointers: a record that leaves the caller's list here is only
// dropped from that list, and the caller's other references keep it alive. Nothing is deleted.
#include "nodemanager.h"

#include <QDateTime>

#include "jobexecutorentry.h"
#include "log.h"

namespace {
void appendOnce(QStringList& list, const QString& value)
{
    if (!list.contains(value))
        list.append(value);
}

// Whether the node still holds the state a run's copy was handed out in. A node waiting for its
// order waits for it whatever schedule word it shows (the verdict judges the order itself); a
// copy that names no state is judged by its order alone.
bool holdsRunState(const CNodeData& stored, const CNodeData& ran)
{
    const int handedOut = ran.m_handedOutState;
    return handedOut < 0 || int(stored.m_state) == handedOut
           || (COrderVerdict::isWaitingState(stored.m_state) && COrderVerdict::isWaitingState(handedOut));
}

HIntentList ownCopies(const HIntentList& list)
{
    HIntentList copies;
    for (const HSharedPtr& item : list)
        copies.append(item ? HSharedPtr(item->clone()) : HSharedPtr());
    return copies;
}
} // namespace

void CNodeManager::storeOutcomeTaken(const QString& nodeId, int state, qint64 takenMs)
{
    CTableLock locker(*this);
    const NodeDataPtr stored = m_nodes.value(nodeId);
    if (!stored || stored->m_outcomeTakenMs > 0 || !COrderVerdict::holdsOutcomeTakenAt(*stored, state, takenMs))
        return;
    stored->m_outcomeTakenMs = takenMs;
    KYT_LOG_INFO(QStringLiteral("Node ID %1: its server settings took its outcome state %2").arg(nodeId).arg(state));
    (void)saveLocked(*stored);
}

void CNodeManager::reportCompleted(const QStringList& profileIds, const QString& logText)
{
    if (profileIds.isEmpty())
        return;
    KYT_LOG_INFO(logText.arg(profileIds.size()));
    emit signalTessuraRequestCompleted(profileIds);
}

bool CNodeManager::checkNodeRecovery(CNodeData& node)
{
    // Whatever the state: a result that never reached the processor is repeated.
    if (node.m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY)
        return true;
    if (int(node.m_risSyncState) == 0)
        node.m_risSyncState = CNodeData::RIS_IN_SYNC;
    return false;
}

QString CNodeManager::offTheRun(const CNodeData& stored, const CNodeData& ran)
{
    if (!holdsRunState(stored, ran))
        return QStringLiteral("it is in state %1, the run left it in %2")
            .arg(int(stored.m_state))
            .arg(ran.m_handedOutState);
    return COrderVerdict::changeOfRun(stored, ran);
}

bool CNodeManager::validateNodePtr(const CNodeData& stored, const CNodeData& given)
{
    if (offTheRun(stored, given).isEmpty())
        return false;
    // What the order's change is made of, as each side holds it; a node that moved on to another
    // state with the run's order has none to tell.
    if (!COrderVerdict::changeOfRun(stored, given).isEmpty()) {
        if (stored.m_qomId.compare(given.m_qomId, Qt::CaseInsensitive) != 0)
            KYT_LOG_INFO(QStringLiteral("NodePtr QOMID %1 NodePtrDeploy QOMID %2").arg(stored.m_qomId, given.m_qomId));
        if (stored.m_installType.compare(given.m_installType, Qt::CaseInsensitive) != 0)
            KYT_LOG_INFO(QStringLiteral("NodePtr installType %1 NodePtrDeploy installType %2")
                             .arg(stored.m_installType, given.m_installType));
        if (stored.m_forceFlag != given.m_forceFlag)
            KYT_LOG_INFO(QStringLiteral("NodePtr forceFlag %1 NodePtrDeploy forceFlag %2")
                             .arg(stored.m_forceFlag ? 1 : 0)
                             .arg(given.m_forceFlag ? 1 : 0));
    }
    return true;
}

bool CNodeManager::dropOffTheRunLocked(CNodeData& stored, const CNodeData& ran, const QString& result,
                                       QStringList& completed)
{
    const QString why = offTheRun(stored, ran);
    if (why.isEmpty())
        return false;
    // Still in the run's state, the node asks for another order: that order is handed over as
    // any order changed during a run is (3, its profile reported), and the next poll takes it
    // up. A node that moved on is left to whatever moved it, and so is what it owes since.
    const bool handedOver = holdsRunState(stored, ran);
    if (handedOver)
        m_resultsPublishing.remove(stored.m_nodeId);
    KYT_LOG_INFO(QStringLiteral("Node ID %1 is no longer in the run that gives its %2 (%3): the result is dropped%4")
                     .arg(stored.m_nodeId, result, why,
                          handedOver ? QStringLiteral(", and its order is handed over") : QString()));
    if (handedOver) {
        appendOnce(completed, stored.m_jobId);
        setNodeState(stored, CNodeData::NODE_REQUEST_CHANGED, QStringLiteral("its request no longer matches the run"));
        (void)saveLocked(stored);
    }
    return true;
}

void CNodeManager::updateNodeDataAfterActivation(CNodeData& node)
{
    node.m_nodeStatusText = QStringLiteral("Success");
    const QString member = QStringLiteral("DeploymentResult");
    for (HSharedPtr& component : node.m_deployedComponents) {
        if (!component)
            continue;
        bool ok = false;
        const QString result = component->gs(member, ok);
        if (result.compare(QLatin1String("SuccessRebootRequired"), Qt::CaseInsensitive) == 0
            || result.compare(QLatin1String("Success, reboot required to activate new version"), Qt::CaseInsensitive) == 0) {
            // A new component in its place: a row's copy being written shares the old one.
            const HSharedPtr changed(component->clone());
            changed->amm(member, QStringLiteral("Success"));
            component = changed;
        }
    }
}

bool CNodeManager::updateStageResultsWithNodeManager(NodeDataList& nodes, CNodeData::nodeStatus state, bool getToken,
                                                     const QString& version)
{
    // Tokens first, outside the lock: the appliance's round trips never hold up a reader. The
    // publication these results go to gets tokens of its own.
    QHash<QString, QString> tokens;
    QStringList tokenFailures;
    if (getToken) {
        QList<TokenQuery> queries;
        {
            QMutexLocker locker(&m_mutex);
            for (const NodeDataPtr& given : qAsConst(nodes)) {
                const NodeDataPtr stored = given ? m_nodes.value(given->m_nodeId) : NodeDataPtr();
                if (stored && offTheRun(*stored, *given).isEmpty())
                    queries.append(tokenQueryOf(*stored));
            }
        }
        tokens.insert(fetchTokens(queries, tokenFailures));
    }

    bool tokenFailed = false;
    QStringList completed;
    CTableLock locker(*this);
    for (int i = 0; i < nodes.size(); ++i) {
        const NodeDataPtr given = nodes.at(i);
        const NodeDataPtr stored = storedNodeLocked(given, "stage results for this node");
        if (!stored)
            continue;
        // Written only onto a node still in this run of this order; one that left it leaves the
        // list, so that the caller publishes nothing of it on any page.
        if (dropOffTheRunLocked(*stored, *given, QStringLiteral("state %1").arg(int(state)), completed)) {
            nodes.removeAt(i--);
            continue;
        }
        setNodeState(*stored, state, QStringLiteral("stage result"));
        given->m_state = state;
        // Handed on to the publication in this state: what comes back on it is judged by it.
        given->m_handedOutState = int(state);
        if (getToken
            && (COrderVerdict::isOutcomeState(state) || state == CNodeData::NODE_SCHEDULED
                || state == CNodeData::NODE_SCHEDULE_DELAYED)) {
            // A stage or schedule failure, and a schedule the order waits for, is stored owed
            // before its publication goes out, as deploy results are: whatever ends the
            // publication (a kill included), it stays owed until the publication's answer stores
            // what it left, and a recovery pass leaves it to that publication meanwhile.
            stored->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            given->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            m_resultsPublishing.insert(stored->m_nodeId, qMakePair(QDateTime::currentMSecsSinceEpoch(), int(state)));
        }
        // The delay this service set is stored before its ScheduleDelayed goes out: a node whose
        // publication is refused, or cut by a stop, still waits for it after a start, whatever
        // its processor then shows.
        if (state == CNodeData::NODE_SCHEDULE_DELAYED && !given->m_scheduleDelayedDateTime.isEmpty())
            stored->m_scheduleDelayedDateTime = given->m_scheduleDelayedDateTime;
        if (state == CNodeData::NODE_STAGED && !version.isEmpty()) {
            stored->m_qomVersion = version;
            given->m_qomVersion = version;
        }
        stored->m_messageId = given->m_messageId;
        stored->m_additionalMessageIds = given->m_additionalMessageIds;
        stored->m_engineErrorCode = given->m_engineErrorCode;
        if (getToken) {
            if (tokens.contains(stored->m_nodeId)) {
                if (stored->m_vykToken != tokens.value(stored->m_nodeId)) {
                    stored->m_vykToken = tokens.value(stored->m_nodeId);
                    stored->markTokenObtained(CNodeData::tokenClockMs());
                }
                given->m_vykToken = stored->m_vykToken;
                given->m_tokenObtainedMs = stored->m_tokenObtainedMs;
            } else {
                // Also a node that joined the table while the appliance answered: it has no token.
                tokenFailed = true;
            }
        }
        (void)saveLocked(*stored);
    }
    locker.unlock();
    reportCompleted(completed, QStringLiteral("Node Manager signalling %1 Jobs completion to Tessura"));
    return tokenFailed;
}

bool CNodeManager::updateDeployResultsWithNodeManager(NodeDataList& nodes, bool getToken)
{
    QHash<QString, QString> tokens;
    QStringList tokenFailures;
    QHash<QString, int> tokenCodes;
    if (getToken) {
        QList<TokenQuery> queries;
        {
            QMutexLocker locker(&m_mutex);
            for (const NodeDataPtr& given : qAsConst(nodes)) {
                const NodeDataPtr stored = given ? m_nodes.value(given->m_nodeId) : NodeDataPtr();
                if (stored && offTheRun(*stored, *given).isEmpty())
                    queries.append(tokenQueryOf(*stored));
            }
        }
        tokens.insert(fetchTokens(queries, tokenFailures, &tokenCodes));
    }

    // Each node is judged on its own: a changed request leaves the list, and the results of
    // every unchanged one are stored and left in the list to be published.
    bool anyToPublish = false;
    QStringList completed;
    {
        CTableLock locker(*this);
        for (int i = 0; i < nodes.size();) {
            const NodeDataPtr given = nodes.at(i);
            const NodeDataPtr stored = storedNodeLocked(given, "deploy results for this node");
            if (!stored) {
                ++i;
                continue;
            }
            if (validateNodePtr(*stored, *given)) {
                (void)dropOffTheRunLocked(*stored, *given,
                                          getToken ? QStringLiteral("deploy results")
                                                   : QStringLiteral("results' publication"),
                                          completed);
                nodes.removeAt(i);
                continue;
            }
            stored->m_installerSuccess = given->m_installerSuccess;
            stored->m_hasFailedDependency = given->m_hasFailedDependency;
            stored->m_hasOmittedComponents = given->m_hasOmittedComponents;
            stored->m_componentCount = given->m_componentCount;
            stored->m_rebootRequired = given->m_rebootRequired;
            stored->m_deployedComponents = ownCopies(given->m_deployedComponents);
            stored->m_failedDependencies = ownCopies(given->m_failedDependencies);
            setNodeState(*stored, given->m_state, QStringLiteral("deploy result"));
            stored->m_applianceIp = given->m_applianceIp;
            stored->m_operationRequestor = given->m_operationRequestor;
            stored->m_forceFlag = given->m_forceFlag;
            stored->m_softwareCompCount = given->m_softwareCompCount;
            stored->m_firmwareCompCount = given->m_firmwareCompCount;
            // A silence or a wait held beside the run's message belongs to the stored node, which
            // polls may have set or lifted since this copy was handed out: only the run's message
            // comes from the copy, and it goes where the stored node keeps it now.
            const RetCode runMessage = given->runMessage();
            if (stored->m_messageId == RC_VYK_NOT_REACHABLE || stored->m_messageId == RC_FORCE_FLAG_UNREAD)
                stored->m_runMessageId = runMessage;
            else
                stored->m_messageId = runMessage;
            stored->m_additionalMessageIds = given->m_additionalMessageIds;
            stored->m_engineErrorCode = given->m_engineErrorCode;
            stored->m_nodeStatusText = given->m_nodeStatusText;
            takeSyncStateLocked(*stored, *given);
            if (getToken) {
                // Stored before the run publishes them: whatever ends the publication (a kill
                // included), they stay owed until its answer stores what it left.
                stored->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
                given->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
                m_resultsPublishing.insert(stored->m_nodeId,
                                           qMakePair(QDateTime::currentMSecsSinceEpoch(), int(stored->m_state)));
            } else {
                m_resultsPublishing.remove(stored->m_nodeId);
                // A processor that took the results answers: a silence a poll noted before no
                // longer holds, and once the appliance has learnt the outcome no probe would lift it.
                if (stored->m_risSyncState == CNodeData::RIS_IN_SYNC)
                    (void)showProcessorAnsweringLocked(*stored);
            }
            // The run's end comes with its results; a result that carries none (0) keeps the
            // end already stored.
            if (given->m_deployEndMs > 0)
                stored->m_deployEndMs = given->m_deployEndMs;
            // Handed out to the publication in this state: its answer is taken only while the
            // node still holds it.
            given->m_handedOutState = int(stored->m_state);
            if (getToken) {
                if (tokens.contains(stored->m_nodeId)) {
                    if (stored->m_vykToken != tokens.value(stored->m_nodeId)) {
                        stored->m_vykToken = tokens.value(stored->m_nodeId);
                        stored->markTokenObtained(CNodeData::tokenClockMs());
                    }
                    given->m_vykToken = stored->m_vykToken;
                    given->m_tokenObtainedMs = stored->m_tokenObtainedMs;
                    given->m_vykIp = stored->m_vykIp;
                } else {
                    stored->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
                    // A request the stop cut is told as such where it was cut.
                    if (tokenCodes.value(stored->m_nodeId) != RC_CUT_BY_STOP)
                        KYT_LOG_ERROR(QStringLiteral("Node ID %1 failed to generate an Vyk token").arg(stored->m_nodeId));
                }
            }
            (void)saveLocked(*stored);
            anyToPublish = true;
            ++i;
        }
    }
    reportCompleted(completed, QStringLiteral("Node Manager signalling %1 Jobs completion to Tessura"));
    return !anyToPublish;
}

void CNodeManager::updateNodeDataStates(NodeDataList& nodes, CNodeData::nodeStatus state)
{
    QStringList completed;
    {
        CTableLock locker(*this);
        // The nodes of one list are stored together, in one transaction, at the end.
        CSaveBatch batch(*this);
        for (const NodeDataPtr& given : qAsConst(nodes)) {
            if (!given)
                continue;
            KYT_LOG_INFO(QStringLiteral("Updating %1 node to state %2").arg(given->m_nodeId).arg(int(state)));
            const NodeDataPtr stored = storedNodeLocked(given, "stage results for this node");
            if (!stored)
                continue;
            setNodeState(*stored, state, QStringLiteral("state published"));
            takeSyncStateLocked(*stored, *given);
            m_resultsPublishing.remove(stored->m_nodeId);
            given->m_state = state;
            // A processor that took the failure answers: a silence a poll noted before no longer
            // holds, and once the appliance shows the order failed no probe would lift it.
            if ((state == CNodeData::NODE_STAGE_FAILED || state == CNodeData::NODE_SCHEDULE_FAILED)
                && stored->m_risSyncState == CNodeData::RIS_IN_SYNC)
                (void)showProcessorAnsweringLocked(*stored);
            if (state == CNodeData::NODE_STAGE_FAILED) {
                // A node whose publication failed stays marked: the next recovery pass finds it.
                if (!checkNodeRecovery(*stored))
                    appendOnce(completed, stored->m_jobId);
            } else if (state == CNodeData::NODE_SCHEDULE_FAILED) {
                appendOnce(completed, stored->m_jobId);
            } else if (state == CNodeData::NODE_SCHEDULE_DELAYED) {
                stored->m_scheduleDelayedDateTime = given->m_scheduleDelayedDateTime;
            }
            (void)saveLocked(*stored);
        }
    }
    reportCompleted(completed, QStringLiteral("Node Manager signalling %1 Jobs completion to Tessura"));
}

void CNodeManager::updateNodeDataStates(NodeDataList& nodes)
{
    CTableLock locker(*this);
    for (const NodeDataPtr& given : qAsConst(nodes)) {
        const NodeDataPtr stored = storedNodeLocked(given, "stage results for this node");
        if (!stored)
            continue;
        KYT_LOG_INFO(QStringLiteral("Updated node state for Node ID %1 ").arg(stored->m_nodeId));
        setNodeState(*stored, given->m_state, QStringLiteral("activation published"));
        takeSyncStateLocked(*stored, *given);
        // The publication has answered: what it left owing is the recovery's from now on.
        m_resultsPublishing.remove(stored->m_nodeId);
        stored->m_messageId = given->m_messageId;
        // The message the activation told beside a silence or a wait is the run's.
        if (given->m_messageId == RC_FORCE_FLAG_UNREAD || given->m_messageId == RC_VYK_NOT_REACHABLE)
            stored->m_runMessageId = given->m_runMessageId;
        stored->m_additionalMessageIds = given->m_additionalMessageIds;
        stored->m_engineErrorCode = given->m_engineErrorCode;
        // A processor that took the activation answers: a silence a poll noted before no longer
        // holds, and once the appliance has learnt the outcome no probe would lift it.
        if (stored->m_risSyncState == CNodeData::RIS_IN_SYNC)
            (void)showProcessorAnsweringLocked(*stored);
        // The sync state is the one the publisher's walk left: 1 only once the processor shows
        // the activation. Only a host that came back with its new versions reads as activated: an
        // ActivateFailed host keeps the results its deployment left.
        if (!checkNodeRecovery(*stored) && stored->m_state == CNodeData::NODE_ACTIVATED)
            updateNodeDataAfterActivation(*stored);
        (void)saveLocked(*stored);
    }
}

int CNodeManager::updateNodeDataScheduleStatus(NodeDataList& nodes)
{
    if (nodes.isEmpty())
        return 1;
    // 1 until a node is updated; a failed save stays reported whatever follows it.
    bool updated = false;
    bool saveFailed = false;
    CTableLock locker(*this);
    for (const NodeDataPtr& given : qAsConst(nodes)) {
        const NodeDataPtr stored = storedNodeLocked(given, "schedule status node");
        if (!stored)
            continue;
        stored->m_scheduleStatus = given->m_scheduleStatus;
        KYT_LOG_INFO(QStringLiteral("Schedule Status is = %1 updated in DB.").arg(stored->m_scheduleStatus));
        updated = true;
        if (!saveLocked(*stored))
            saveFailed = true;
    }
    // The rows are written as the lock is given back.
    if (!locker.unlock())
        saveFailed = true;
    return updated && !saveFailed ? 0 : 1;
}

NodeDataPtr CNodeManager::storedNodeLocked(const NodeDataPtr& given, const char* ignored) const
{
    const NodeDataPtr stored = given ? m_nodes.value(given->m_nodeId) : NodeDataPtr();
    if (!stored)
        KYT_LOG_INFO(QStringLiteral("Node ID %1 is not present in m_nodeDataHashByNodeID, ignoring the %2")
                         .arg(given ? given->m_nodeId : QString(), QLatin1String(ignored)));
    return stored;
}

void CNodeManager::updateMessageIDData(NodeDataList& nodes, RetCode code)
{
    CTableLock locker(*this);
    for (const NodeDataPtr& given : qAsConst(nodes)) {
        const NodeDataPtr stored = storedNodeLocked(given, "stage results for this node");
        if (!stored)
            continue;
        stored->m_messageId = code;
        given->m_messageId = code;
        (void)saveLocked(*stored);
    }
}

void CNodeManager::updateTessuraCompletedList(const NodeDataList& nodes)
{
    QStringList completed;
    {
        QMutexLocker locker(&m_mutex);
        for (const NodeDataPtr& given : nodes) {
            const NodeDataPtr stored = given ? m_nodes.value(given->m_nodeId) : NodeDataPtr();
            if (!stored) {
                KYT_LOG_INFO(QStringLiteral("Unable to Signal Tessura Interface as operation completed for %1")
                                 .arg(given ? given->m_nodeId : QString()));
                continue;
            }
            if (!checkNodeRecovery(*stored))
                appendOnce(completed, stored->m_jobId);
        }
    }
    reportCompleted(completed, QStringLiteral("Signal Tessura Interface that %1 number Tessura Profiles updated"));
}

bool CNodeManager::checkForFailedStateAndUpdateTS(const NodeDataList& nodes)
{
    bool noneLeft = true;
    QStringList completed;
    {
        CTableLock locker(*this);
        for (const NodeDataPtr& given : nodes) {
            const NodeDataPtr stored = given ? m_nodes.value(given->m_nodeId) : NodeDataPtr();
            if (!stored)
                continue;
            stored->m_messageId = RC_SUCCESS;
            setNodeState(*stored, given->m_state, QStringLiteral("staging state the publisher found"));
            // The run goes on from the state it stored here.
            given->m_handedOutState = int(given->m_state);
            if (given->m_state == CNodeData::NODE_VYK_UNREACHABLE || given->m_state == CNodeData::NODE_REQUEST_CHANGED) {
                KYT_LOG_INFO(QStringLiteral("detected the state change for Node ID %1,removing from current execution")
                                 .arg(stored->m_nodeId));
                appendOnce(completed, stored->m_jobId);
                noneLeft = false;
                if (given->m_state == CNodeData::NODE_VYK_UNREACHABLE) {
                    setNodeState(*stored, CNodeData::NODE_STAGE_FAILED, QStringLiteral("its processor is unreachable"));
                    stored->m_messageId = RC_VYK_VERSION_MISMATCH;
                }
            }
            (void)saveLocked(*stored);
        }
    }
    reportCompleted(completed, QStringLiteral("Node Manager signalling %1 Jobs completion to Tessura"));
    return noneLeft;
}

bool CNodeManager::validateJobExecutionEntryWithNodeManager(CJobExecutorEntry* entry)
{
    if (!entry)
        return true;
    QStringList completed;
    {
        CTableLock locker(*this);
        const QStringList nodeIds = entry->m_nodeIds;
        for (const QString& nodeId : nodeIds) {
            const NodeDataPtr stored = m_nodes.value(nodeId);
            if (!stored) {
                KYT_LOG_INFO(QStringLiteral("CNodeData is not found for %1").arg(nodeId));
                continue;
            }
            // What the entry runs for the node: the baseline, install type and force flag the
            // engine is given, and the schedule the node was dispatched under (its copy in the
            // entry). The order may have moved while the entry waited for an earlier one.
            CNodeData ran;
            ran.m_qomId = entry->m_qomId;
            ran.m_installType = entry->m_installType;
            ran.m_forceFlag = entry->m_forceInstall;
            for (const CNodeData* copy : qAsConst(entry->m_nodes)) {
                if (copy && copy->m_nodeId == nodeId) {
                    ran.m_scheduleDateTime = copy->m_scheduleDateTime;
                    break;
                }
            }
            const QString change = COrderVerdict::changeOfRun(*stored, ran);
            if (change.isEmpty())
                continue;
            entry->m_nodeIds.removeAll(nodeId);
            entry->m_jobIds.removeAll(stored->m_jobId);
            KYT_LOG_INFO(QStringLiteral("Detected change in FwBaselinesettings, not processing further with node %1: %2")
                             .arg(nodeId, change));
            appendOnce(completed, stored->m_jobId);
            setNodeState(*stored, CNodeData::NODE_REQUEST_CHANGED, QStringLiteral("its request no longer matches the run"));
            (void)saveLocked(*stored);
        }
    }
    reportCompleted(completed, QStringLiteral("Node Manager signalling %1 Jobs completion to Tessura"));
    return entry->m_jobIds.isEmpty();
}

void CNodeManager::slotStoreRisMarks(NodeDataList nodes)
{
    NodeDataList rebuilt;
    {
        CTableLock locker(*this);
        // What a walk left is stored at once, all of one walk in one transaction: a row that
        // kept the sync state the node left would have the next start publish again what the
        // processor shows, or hold back what it does not (the recovery picks nodes from memory).
        CSaveBatch batch(*this);
        for (const NodeDataPtr& given : qAsConst(nodes)) {
            if (given && (given->m_risMarks & CNodeData::RIS_MARK_REBUILT)) {
                rebuilt.append(given);
                continue;
            }
            const NodeDataPtr stored = given ? m_nodes.value(given->m_nodeId) : NodeDataPtr();
            if (!stored)
                continue;
            const CNodeData::nodeStatus state = stored->m_state;
            const CNodeData::RISSyncStatus sync = stored->m_risSyncState;
            const RetCode message = stored->m_messageId;
            const QString silentAt = stored->m_vykSilentAt;
            applyRisMarksLocked(*stored, *given);
            if (stored->m_state != state || stored->m_risSyncState != sync || stored->m_messageId != message
                || stored->m_vykSilentAt != silentAt)
                (void)saveLocked(*stored);
        }
    }
    if (rebuilt.isEmpty())
        return;
    // A provider rebuild wrote the record it read onto the processor, whatever that record's sync
    // state said: it is a publication of that state, which a node stored since then has left
    // (an answer stored after a publication that ran before the rebuild, say). Such a node is
    // published again where any late publication's node is.
    for (const NodeDataPtr& given : qAsConst(rebuilt)) {
        given->m_risSyncState = CNodeData::RIS_IN_SYNC;
        given->m_handedOutState = int(given->m_state);
    }
    markOutdatedPublications(rebuilt);
}

void CNodeManager::applyRisMarksLocked(CNodeData& stored, const CNodeData& given)
{
    const int walkMarks = CNodeData::RIS_MARK_STATE | CNodeData::RIS_MARK_SYNC | CNodeData::RIS_MARK_MESSAGE;
    if (given.m_risMarks & walkMarks) {
        // Only what the walk changed, and only on a node that still holds what the walk started
        // from: a state, sync state or message stored since (a publication between two slices of
        // the stamp, say) is newer than anything the walk found, also where it left the sync
        // state it had.
        if (int(stored.m_state) != given.m_risStartState || int(stored.m_risSyncState) != given.m_risStartSyncState
            || int(stored.m_messageId) != given.m_risStartMessageId) {
            KYT_LOG_INFO(QStringLiteral("Node ID %1 changed while the state publisher's walk ran (state %2, sync state "
                                        "%3, message %4 when it began); what the walk found is left: state %5, sync "
                                        "state %6 and message %7 stay")
                             .arg(stored.m_nodeId)
                             .arg(given.m_risStartState)
                             .arg(given.m_risStartSyncState)
                             .arg(given.m_risStartMessageId)
                             .arg(int(stored.m_state))
                             .arg(int(stored.m_risSyncState))
                             .arg(int(stored.m_messageId)));
        } else {
            if (given.m_risMarks & CNodeData::RIS_MARK_STATE)
                setNodeState(stored, given.m_state, QStringLiteral("left by the state publisher's walk"));
            if (given.m_risMarks & CNodeData::RIS_MARK_SYNC) {
                takeSyncStateLocked(stored, given);
                // A publication went through: whatever refused before is not the last answer.
                if (stored.m_risSyncState == CNodeData::RIS_IN_SYNC)
                    stored.m_sessionRefusedAt.clear();
            }
            if (given.m_risMarks & CNodeData::RIS_MARK_MESSAGE)
                stored.m_messageId = given.m_messageId;
            KYT_LOG_INFO(QStringLiteral("Node ID %1 is in state %2 with sync state %3 and message %4 after the state "
                                        "publisher's walk")
                             .arg(stored.m_nodeId)
                             .arg(int(stored.m_state))
                             .arg(int(stored.m_risSyncState))
                             .arg(int(stored.m_messageId)));
        }
    }
    if ((given.m_risMarks & CNodeData::RIS_MARK_SILENT) && !given.m_vykIp.isEmpty() && given.m_vykIp == stored.m_vykIp) {
        if (stored.m_vykSilentAt != given.m_vykIp)
            KYT_LOG_INFO(QStringLiteral("Node ID %1: %2 left its publication without answer; its owed publication "
                                        "waits there until a check finds the processor answering")
                             .arg(stored.m_nodeId, given.m_vykIp));
        stored.m_vykSilentAt = given.m_vykIp;
        stored.m_vykSilentSinceMs = QDateTime::currentMSecsSinceEpoch();
    }
    if (given.m_risMarks & CNodeData::RIS_MARK_TOKEN_REFUSED) {
        // Where the session was refused, when that is still the node's address: another
        // processor may have taken it, and the owed-address search then looks elsewhere.
        if (!given.m_vykIp.isEmpty() && given.m_vykIp == stored.m_vykIp) {
            if (stored.m_sessionRefusedAt != given.m_vykIp)
                KYT_LOG_INFO(QStringLiteral("Node ID %1: %2 refused its server's session")
                                 .arg(stored.m_nodeId, given.m_vykIp));
            stored.m_sessionRefusedAt = given.m_vykIp;
            // Whichever path met it (a walk side by side included, which the publisher's steps
            // do not note), the session's one offer there in this poll is spent.
            m_sessionRefusals->note(stored.m_nodeId, given.m_vykIp);
        }
        dropRefusedTokenLocked(stored, given.m_vykToken);
    }
}

void CNodeManager::dropRefusedTokenLocked(CNodeData& stored, const QString& refused)
{
    // Only the token that was refused: one fetched since then is the processor's new session.
    if (refused.isEmpty() || stored.m_vykToken != refused) {
        KYT_LOG_INFO(QStringLiteral("Node ID %1: a processor refused an earlier token; the node keeps the one it holds "
                                    "now")
                         .arg(stored.m_nodeId));
        return;
    }
    // Never offered again: the next hand-over asks the appliance for a new one.
    stored.m_vykToken.clear();
    stored.m_tokenObtainedMs = -1;
    KYT_LOG_INFO(QStringLiteral("Node ID %1: its processor refused its token; the next hand-over asks for a new one")
                     .arg(stored.m_nodeId));
}
