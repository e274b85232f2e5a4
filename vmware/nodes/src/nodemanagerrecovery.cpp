// Recovery passes and reboot tracking.
//
// A pass is asked for by every poll and answers it exactly once with signalRecoverySucceeded,
// whatever happens: each step that waits for the publisher is bounded by a watchdog, an answer
// is taken only by the step that waits for it, and a new request ends a pass still running.
// Every pass republishes every node whose publication failed (sync state 2), whatever its state;
// the first one also settles the work a restart interrupted.
//
// A deployment run of the update engine outlives a service that is killed. The first pass waits
// for a run left on record (within the run's own bound) before it answers, so nothing is staged
// or deployed meanwhile; then the run's reports decide its hosts' results, as after a run the
// service saw end. Only a run that left no report of its own was cut off: its hosts, still
// Installing, fail as every other interrupted deployment does.
//
// The reboot check never ends a pass. A reboot counts only for the run whose results the node
// holds: the host booted after that run's deployment ended, or its uptime fell below a reading
// taken after that end. In "autodeployreboot" mode a host is rebooted once per run, and only once
// its uptime can be read: its node is stored as Activating (24) just before its own request leaves
// (a state that cannot be stored sends nothing), so a kill in the middle of the requests leaves one
// host in doubt at most, and a node in 24 is never rebooted again, across restarts too;
// republishing it is the recovery's work. A node in 24 whose reboot does not show within a bound
// is given up as ActivateFailed (a service killed between storing 24 and sending the request has
// sent nothing), and so is one whose uptime stays unreadable; both stay watched while they are
// ActivateFailed, and a reboot that shows later makes them Activated. One check never runs inside
// another: a check that comes due while one waits for vCenter runs after it.
#include "nodemanager.h"

#include <QThread>
#include <QTimer>

#include "global.h"
#include "log.h"
#include "vcenterinterface.h"

namespace {
bool isRebootState(int state)
{
    return state == CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED || state == CNodeData::NODE_INSTALLED_PENDING_REBOOT
           || state == CNodeData::NODE_ACTIVATING;
}

bool isDeployResultState(int state)
{
    return state >= CNodeData::NODE_INSTALL_SUCCESS && state <= CNodeData::NODE_INSTALLING_UNUSED_16;
}

void appendOnce(QStringList& list, const QString& value)
{
    if (!list.contains(value))
        list.append(value);
}

// An uptime text as a number of seconds; -1 when it is none (unknown is not zero).
int upTimeOf(const QString& text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    return ok && value >= 0 ? value : -1;
}

// The states whose failed publication the sync step publishes again: a reboot awaited or under
// way, and the schedule states. Others either have steps of their own or nothing to publish
// (a processor with old firmware, a force flag being read, a changed request).
bool isSyncRepublishedState(CNodeData::nodeStatus state)
{
    switch (state) {
    case CNodeData::NODE_INSTALLED_PENDING_REBOOT:
    case CNodeData::NODE_ACTIVATING:
    case CNodeData::NODE_SCHEDULED:
    case CNodeData::NODE_SCHEDULE_DELAYED:
    case CNodeData::NODE_SCHEDULE_FAILED:
        return true;
    default:
        return false;
    }
}

// The states some step of a pass publishes again once marked, whose mark holds back nothing
// else: the sync step's, and Activated and ActivateFailed, which the activation step writes. A
// stage failure or a deploy result marked would be taken out of the run that owns it and have
// its completion report held back until a pass published it again.
bool isRepublishedByAPass(CNodeData::nodeStatus state)
{
    return isSyncRepublishedState(state) || state == CNodeData::NODE_ACTIVATED || state == CNodeData::NODE_ACTIVATE_FAILED;
}
} // namespace

NodeDataList CNodeManager::snapshotsWithTokens(const QStringList& ids)
{
    // Each hand-over asks for its own token, so a token a processor refused is not offered to it
    // again.
    QList<TokenQuery> queries;
    {
        QMutexLocker locker(&m_mutex);
        for (const QString& id : ids) {
            const NodeDataPtr node = m_nodes.value(id);
            if (node)
                queries.append(tokenQueryOf(*node));
        }
    }
    QStringList failed;
    const QHash<QString, QString> tokens = fetchTokens(queries, failed);
    NodeDataList snapshots;
    QMutexLocker locker(&m_mutex);
    for (const QString& id : ids) {
        const NodeDataPtr node = m_nodes.value(id);
        if (!node || failed.contains(id))
            continue;
        if (tokens.contains(id)) {
            node->m_vykToken = tokens.value(id);
            node->markTokenObtained(CNodeData::tokenClockMs());
        } else if (node->m_vykToken.isEmpty()) {
            continue; // removed and added again while the appliance answered
        }
        snapshots.append(snapshotOf(*node));
    }
    return snapshots;
}

void CNodeManager::slotRecover()
{
    if (m_waitingForLeftRun) {
        // The poll that asked first is still waiting; the one answer at the end serves this one.
        KYT_LOG_INFO(QStringLiteral("Node recovery is still waiting for the update engine run of an earlier start"));
        return;
    }
    if (m_recoveryStep != STEP_IDLE)
        finishRecoveryPass(QStringLiteral("a new pass was asked for"));
    ++m_recoveryPass;
    KYT_LOG_INFO(QStringLiteral("Node recovery is verifying whether recovery is required (pass %1)").arg(m_recoveryPass));
    // Every poll also brings the rows of failed saves up to date.
    (void)retryUnsavedSaves();
    if (m_firstRecovery)
        recoverNodesAtServiceStartup();
    else
        recoverNodesAtPollingInterval();
}

void CNodeManager::recoverNodesAtServiceStartup()
{
    if (!settleInterruptedWork()) {
        // The poll waits: nothing may be staged or deployed while that run works on.
        KYT_LOG_INFO(QStringLiteral("The update engine run of an earlier start is still running; recovery waits for it"));
        m_waitingForLeftRun = true;
        m_leftRunChecks = 0;
        if (!mp_leftRunTimer) {
            mp_leftRunTimer = new QTimer(this);
            connect(mp_leftRunTimer, &QTimer::timeout, this, &CNodeManager::slotCheckLeftEngineRun);
        }
        mp_leftRunTimer->start(CGlobal::scaledMs(kLeftRunCheckIntervalMs));
        return;
    }
    m_firstRecovery = false;
    // What the start settled is now marked like any later pass's nodes.
    recoverNodesAtPollingInterval();
}

void CNodeManager::recoverNodesAtPollingInterval()
{
    selectRecoveryLists();
    runRecoveryFrom(STEP_SYNC);
}

void CNodeManager::slotCheckLeftEngineRun()
{
    if (!m_waitingForLeftRun)
        return;
    if (!settleInterruptedWork()) {
        if (++m_leftRunChecks % 30 == 0)
            KYT_LOG_INFO(QStringLiteral("Node Manager waited for JYR to exit for %1 minutes").arg(30));
        return;
    }
    if (mp_leftRunTimer)
        mp_leftRunTimer->stop();
    m_waitingForLeftRun = false;
    m_firstRecovery = false;
    recoverNodesAtPollingInterval();
}

bool CNodeManager::takeLeftRunResults(QStringList& tookResults)
{
    QSharedPointer<LeftEngineRun> leftRun;
    {
        QMutexLocker locker(&m_mutex);
        leftRun = m_leftRun;
    }
    if (!leftRun)
        return true;
    QStringList runNodeIds;
    switch (leftRun->check(runNodeIds)) {
    case LeftEngineRun::NO_RUN: return true;
    case LeftEngineRun::RUNNING: return false;
    case LeftEngineRun::ENDED: break;
    }
    // Only nodes the run left Installing take its results: one that moved on already took them
    // before the restart (its reboot may even have been asked for), and must not take them twice.
    NodeDataList installing;
    {
        QMutexLocker locker(&m_mutex);
        for (const QString& id : qAsConst(runNodeIds)) {
            const NodeDataPtr node = m_nodes.value(id);
            if (node && (node->m_state == CNodeData::NODE_DEPLOYING || node->m_state == CNodeData::NODE_INSTALLING_UNUSED_7))
                installing.append(snapshotOf(*node));
        }
    }
    // No results: the run wrote no report, its nodes were cut off and fail below.
    NodeDataList results = installing.isEmpty() ? NodeDataList() : leftRun->results(installing);
    if (!results.isEmpty()) {
        // Published by this pass's deploy step, as a failed publication is.
        for (const NodeDataPtr& result : qAsConst(results))
            result->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        QStringList resultIds;
        for (const NodeDataPtr& result : qAsConst(results))
            resultIds.append(result->m_nodeId);
        (void)updateDeployResultsWithNodeManager(results, false);
        for (const NodeDataPtr& result : qAsConst(results)) {
            KYT_LOG_INFO(QStringLiteral("Node ID %1 takes the result of the update engine run of an earlier start: state %2")
                             .arg(result->m_nodeId)
                             .arg(int(result->m_state)));
            tookResults.append(result->m_nodeId);
        }
        // The record goes only with the results stored: with a row behind its memory (a full
        // disk) the next start reads the reports again rather than failing a finished run.
        if (!ensureStored(resultIds)) {
            KYT_LOG_ERROR(QStringLiteral("The results of the update engine run of an earlier start could not all be "
                                         "stored; its record is kept"));
            leftRun->settled(false);
            return true;
        }
    }
    leftRun->settled(true);
    return true;
}

bool CNodeManager::settleInterruptedWork()
{
    QStringList tookResults;
    if (!takeLeftRunResults(tookResults))
        return false;
    QMutexLocker locker(&m_mutex);
    // The nodes the restart interrupted are stored together, in one transaction, at the end.
    CSaveBatch batch(*this);
    KYT_LOG_INFO(QStringLiteral("%1 number of nodes to be verified").arg(m_nodes.size()));
    for (const QString& id : qAsConst(m_nodeOrder)) {
        const NodeDataPtr node = m_nodes.value(id);
        // A result the engine's reports gave stands as it is, whatever it says (0 is no state).
        const int state = tookResults.contains(id) ? 0 : int(node->m_state);
        switch (state) {
        case CNodeData::NODE_STAGED:
        case CNodeData::NODE_STAGING:
            // The restart ended the staging: it failed, and the processor has to learn it.
            setNodeState(*node, CNodeData::NODE_STAGE_FAILED, QStringLiteral("a restart ended its staging"));
            node->m_messageId = RC_RECOVERY_STAGE_FAILED;
            node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            KYT_LOG_INFO(QStringLiteral("Node ID %1 marked to recover to stageFailed state").arg(id));
            (void)saveLocked(*node);
            break;
        case CNodeData::NODE_INSTALLING_UNUSED_7:
        case CNodeData::NODE_DEPLOYING:
            setNodeState(*node, CNodeData::NODE_INSTALL_GENERAL_FAILURE, QStringLiteral("a restart ended its deployment"));
            node->m_messageId = RC_RECOVERY_DEPLOY_FAILED;
            node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            KYT_LOG_INFO(QStringLiteral("Node ID %1 marked to recover to deployFailed state").arg(id));
            (void)saveLocked(*node);
            break;
        case CNodeData::NODE_STAGE_FAILED:
            if (node->m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY) {
                node->m_messageId = RC_RECOVERY_STAGE_FAILED;
                (void)saveLocked(*node);
            }
            break;
        case CNodeData::NODE_INSTALL_GENERAL_FAILURE:
        case CNodeData::NODE_INSTALL_BAD_PARAMETER:
        case CNodeData::NODE_INSTALL_COMPONENT_FAILED:
        case CNodeData::NODE_INSTALL_LAUNCH_FAILED:
            if (node->m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY) {
                node->m_messageId = RC_RECOVERY_DEPLOY_FAILED;
                (void)saveLocked(*node);
            }
            break;
        default:
            break;
        }
        // Hosts waiting for their reboot go back to the reboot check. The uptime stored by this
        // run's tracking came back with the node and is its previous uptime, so a reboot during
        // the restart (or seen just before it) shows at the first check; one collected before
        // the run's deployment ended belongs to an earlier run and is no previous reading of
        // this one. A node given up at a bound goes back to being watched for its reboot.
        if (isRebootState(node->m_state) || isWatchedGivenUp(*node)) {
            appendOnce(m_passRebootIds, id);
            if (node->m_deployEndMs <= 0 || node->m_uptimeCollectedMs > node->m_deployEndMs)
                m_passRebootUptimes.insert(id, node->m_uptime);
            else if (node->m_uptime >= 0)
                KYT_LOG_INFO(QStringLiteral("Node ID %1: its stored uptime %2 was read before its deployment ended and "
                                            "does not count for this run")
                                 .arg(id)
                                 .arg(node->m_uptime));
        }
    }
    return true;
}

void CNodeManager::selectRecoveryLists()
{
    QMutexLocker locker(&m_mutex);
    m_passSyncIds.clear();
    m_passStageIds.clear();
    m_passDeployIds.clear();
    m_passActivateIds.clear();
    for (const QString& id : qAsConst(m_nodeOrder)) {
        const NodeDataPtr node = m_nodes.value(id);
        if (node->m_risSyncState != CNodeData::RIS_MARKED_FOR_RECOVERY)
            continue;
        // Each state is published the way its own step publishes it.
        if (node->m_state == CNodeData::NODE_STAGE_FAILED)
            m_passStageIds.append(id);
        else if (isDeployResultState(node->m_state))
            m_passDeployIds.append(id);
        else if (node->m_state == CNodeData::NODE_ACTIVATED || node->m_state == CNodeData::NODE_ACTIVATE_FAILED)
            m_passActivateIds.append(id);
        else if (isSyncRepublishedState(node->m_state))
            m_passSyncIds.append(id);
    }
    KYT_LOG_INFO(QStringLiteral("Recovery pass %1: %2 states, %3 stage failures, %4 deploy results and %5 activations "
                                "to publish again, %6 hosts waiting for a reboot")
                     .arg(m_recoveryPass)
                     .arg(m_passSyncIds.size())
                     .arg(m_passStageIds.size())
                     .arg(m_passDeployIds.size())
                     .arg(m_passActivateIds.size())
                     .arg(m_passRebootIds.size()));
}

void CNodeManager::runRecoveryFrom(RecoveryStep step)
{
    const QList<QPair<RecoveryStep, QStringList*>> steps{{STEP_SYNC, &m_passSyncIds},
                                                         {STEP_STAGE, &m_passStageIds},
                                                         {STEP_DEPLOY, &m_passDeployIds},
                                                         {STEP_ACTIVATE, &m_passActivateIds}};
    for (const auto& entry : steps) {
        if (entry.first < step)
            continue;
        const QStringList ids = *entry.second;
        entry.second->clear();
        if (!ids.isEmpty() && sendRecoveryStep(entry.first, ids))
            return;
    }
    // The hosts waiting for a reboot go to the reboot check, which works on by its own timer.
    NodeDataList rebootPending;
    QHash<QString, int> previousUptimes;
    {
        QMutexLocker locker(&m_mutex);
        for (const QString& id : qAsConst(m_passRebootIds)) {
            const NodeDataPtr node = m_nodes.value(id);
            if (node)
                rebootPending.append(snapshotOf(*node));
        }
        m_passRebootIds.clear();
        previousUptimes.swap(m_passRebootUptimes);
    }
    if (!rebootPending.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("Number of nodes waiting to be rebooted is %1").arg(rebootPending.size()));
        enterRebootTracking(rebootPending, previousUptimes);
    }
    finishRecoveryPass(QStringLiteral("done"));
}

bool CNodeManager::sendRecoveryStep(RecoveryStep step, const QStringList& ids)
{
    const NodeDataList nodes = snapshotsWithTokens(ids);
    if (nodes.isEmpty()) {
        // No token for any of them: they stay marked and the next pass tries again.
        KYT_LOG_ERROR(QStringLiteral("Recovery pass %1: no processor token for the %2 nodes of step %3")
                          .arg(m_recoveryPass)
                          .arg(ids.size())
                          .arg(int(step)));
        return false;
    }
    m_recoveryStep = step;
    m_stepIds.clear();
    for (const NodeDataPtr& node : nodes)
        m_stepIds.append(node->m_nodeId);
    if (!mp_recoveryWatchdog) {
        mp_recoveryWatchdog = new QTimer(this);
        mp_recoveryWatchdog->setSingleShot(true);
        connect(mp_recoveryWatchdog, &QTimer::timeout, this, &CNodeManager::slotRecoveryStepTimedOut);
    }
    mp_recoveryWatchdog->start(CGlobal::scaledMs(m_recoveryStepBoundMs));
    KYT_LOG_INFO(QStringLiteral("Connecting to RisManager to publish %1 nodes again (pass %2, step %3)")
                     .arg(nodes.size())
                     .arg(m_recoveryPass)
                     .arg(int(step)));
    switch (step) {
    case STEP_SYNC: emit signalUpdateRISForSyncCompletedToRIS(nodes); break;
    case STEP_STAGE: emit signalRecoveryStageCompletedToRIS(nodes, true); break;
    case STEP_DEPLOY: emit signalRecoveryDeployCompletedToRIS(nodes, true); break;
    case STEP_ACTIVATE: emit signalRisUpdateForActivation(nodes); break;
    case STEP_IDLE:
    case STEP_REBOOTS: break;
    }
    return true;
}

void CNodeManager::finishRecoveryPass(const QString& why)
{
    if (mp_recoveryWatchdog)
        mp_recoveryWatchdog->stop();
    m_recoveryStep = STEP_IDLE;
    m_stepIds.clear();
    m_passSyncIds.clear();
    m_passStageIds.clear();
    m_passDeployIds.clear();
    m_passActivateIds.clear();
    KYT_LOG_INFO(QStringLiteral("Recovery pass %1 ended: %2").arg(m_recoveryPass).arg(why));
    emit signalRecoverySucceeded();
}

void CNodeManager::slotRecoveryStepTimedOut()
{
    if (m_recoveryStep == STEP_IDLE)
        return;
    // The nodes of the step stay marked: the next pass publishes them again.
    KYT_LOG_ERROR(QStringLiteral("Recovery pass %1: the publisher did not answer step %2 within %3 ms, going on")
                      .arg(m_recoveryPass)
                      .arg(int(m_recoveryStep))
                      .arg(CGlobal::scaledMs(m_recoveryStepBoundMs)));
    const RecoveryStep next = static_cast<RecoveryStep>(int(m_recoveryStep) + 1);
    m_recoveryStep = STEP_IDLE;
    runRecoveryFrom(next);
}

// ---- the publisher's answers to the steps ----

void CNodeManager::slotUpdateSyncInRIS()
{
    // The answer carries no nodes: what the publisher found stays unknown here, so the nodes keep
    // their mark and are published again by later passes.
    if (m_recoveryStep != STEP_SYNC) {
        KYT_LOG_INFO(QStringLiteral("Sync publication answered while no recovery step waits for it"));
        return;
    }
    runRecoveryFrom(STEP_STAGE);
}

void CNodeManager::slotRecoverStage(NodeDataList nodes)
{
    // Checked first: an answer that comes after its step was given up must not write an old
    // state onto a node that has started a new run since.
    if (m_recoveryStep != STEP_STAGE) {
        KYT_LOG_INFO(QStringLiteral("Stage publication answered while no recovery step waits for it"));
        markOutdatedPublications(nodes);
        return;
    }
    // Even the awaited answer is taken only by a node still as it was handed out: one that took a
    // new request or a new run meanwhile keeps the state it moved to.
    NodeDataList awaited = awaitedAnswers(nodes, QStringLiteral("stage"));
    updateNodeDataStates(awaited, CNodeData::NODE_STAGE_FAILED);
    runRecoveryFrom(STEP_DEPLOY);
}

void CNodeManager::slotRecoverDeploy(NodeDataList nodes)
{
    if (m_recoveryStep != STEP_DEPLOY) {
        KYT_LOG_INFO(QStringLiteral("Deploy publication answered while no recovery step waits for it"));
        markOutdatedPublications(nodes);
        return;
    }
    // The reboot check works on while the publisher walks: a host whose reboot was asked for
    // (Activating) or seen (Activated) meanwhile must not be set back to waiting for it, or the
    // next check asks vCenter for a second reboot, or none watches the host any more.
    NodeDataList awaited = awaitedAnswers(nodes, QStringLiteral("deploy"));
    (void)updateDeployResultsWithNodeManager(awaited, false);
    updateTessuraCompletedList(awaited);
    runRecoveryFrom(STEP_ACTIVATE);
}

void CNodeManager::markOutdatedPublications(const NodeDataList& nodes)
{
    QMutexLocker locker(&m_mutex);
    for (const NodeDataPtr& given : nodes) {
        const NodeDataPtr stored = given ? m_nodes.value(given->m_nodeId) : NodeDataPtr();
        // Written onto the processor while the node had moved on: the processor now shows a
        // state the node left, so the node is published again by the next pass.
        if (!stored || given->m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY || stored->m_state == given->m_state
            || stored->m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY)
            continue;
        if (!isRepublishedByAPass(stored->m_state)) {
            // Its own next publication (the run or the request it moved on to) shows its state.
            KYT_LOG_INFO(QStringLiteral("Node ID %1: a late publication wrote state %2 while the node is in state %3, "
                                        "which its own next publication shows")
                             .arg(stored->m_nodeId)
                             .arg(int(given->m_state))
                             .arg(int(stored->m_state)));
            continue;
        }
        KYT_LOG_WARN(QStringLiteral("Node ID %1: a late publication wrote state %2 while the node is in state %3; it is "
                                    "published again")
                         .arg(stored->m_nodeId)
                         .arg(int(given->m_state))
                         .arg(int(stored->m_state)));
        stored->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        (void)saveLocked(*stored);
    }
}

NodeDataList CNodeManager::awaitedActivationAnswers(const NodeDataList& nodes)
{
    return awaitedAnswers(nodes, QStringLiteral("activation"));
}

NodeDataList CNodeManager::awaitedAnswers(const NodeDataList& nodes, const QString& answer)
{
    // An answer to a publication is the node's only while the node is still in the state it was
    // handed out in: one that moved on since (its reboot asked for or seen, a new request, a new
    // run) must not be set back to the state the publisher was given.
    NodeDataList awaited;
    NodeDataList outdated;
    {
        QMutexLocker locker(&m_mutex);
        for (const NodeDataPtr& given : nodes) {
            if (!given)
                continue;
            const NodeDataPtr stored = m_nodes.value(given->m_nodeId);
            const int handedOut = given->m_handedOutState >= 0 ? given->m_handedOutState : int(given->m_state);
            if (stored && int(stored->m_state) == handedOut) {
                awaited.append(given);
                continue;
            }
            if (stored)
                KYT_LOG_INFO(QStringLiteral("Node ID %1: the %2 answer for state %3 comes while the node is in state %4; "
                                            "it changes no state")
                                 .arg(stored->m_nodeId, answer)
                                 .arg(handedOut)
                                 .arg(int(stored->m_state)));
            outdated.append(given);
        }
    }
    markOutdatedPublications(outdated);
    return awaited;
}

bool CNodeManager::answersActivationStep(const NodeDataList& nodes) const
{
    if (m_recoveryStep != STEP_ACTIVATE || nodes.isEmpty())
        return false;
    for (const NodeDataPtr& node : nodes) {
        if (!node || !m_stepIds.contains(node->m_nodeId))
            return false;
    }
    return true;
}

void CNodeManager::slotUpdateTSActivatedNodes(NodeDataList nodes)
{
    // The same answer comes for the reboot check's activations: only the nodes this pass sent
    // continue it.
    const bool stepAnswer = answersActivationStep(nodes);
    NodeDataList awaited = awaitedActivationAnswers(nodes);
    updateNodeDataStates(awaited);
    if (!stepAnswer)
        return;
    slotRecoverActivate(awaited);
}

void CNodeManager::slotRecoverActivate(NodeDataList recoveredNodeList)
{
    updateTessuraCompletedList(recoveredNodeList);
    runRecoveryFrom(STEP_REBOOTS);
}

void CNodeManager::slotSetNodeStateToStageFailed()
{
    if (m_recoveryStep != STEP_IDLE)
        runRecoveryFrom(STEP_STAGE);
}

void CNodeManager::slotSetNodeStateToDeployFailed()
{
    if (m_recoveryStep != STEP_IDLE)
        runRecoveryFrom(STEP_DEPLOY);
}

void CNodeManager::slotSetNodeStateToActivated()
{
    if (m_recoveryStep != STEP_IDLE)
        runRecoveryFrom(STEP_ACTIVATE);
}

void CNodeManager::slotUpdateRISForSyncFailedNodes()
{
    if (m_recoveryStep != STEP_IDLE)
        runRecoveryFrom(STEP_SYNC);
}

void CNodeManager::slotHandlePendingRebootNodes()
{
    if (m_recoveryStep != STEP_IDLE)
        runRecoveryFrom(STEP_REBOOTS);
}

// ---- reboot tracking ----

void CNodeManager::setRebootCheckIntervalMs(int intervalMs)
{
    m_rebootCheckIntervalMs = intervalMs;
}

void CNodeManager::setRebootShowBoundMs(int boundMs)
{
    QMutexLocker locker(&m_mutex);
    m_rebootShowBoundMs = boundMs;
}

void CNodeManager::setRecoveryStepBoundMs(int boundMs)
{
    m_recoveryStepBoundMs = boundMs;
}

void CNodeManager::setUptimeUnreadableBoundMs(int boundMs)
{
    QMutexLocker locker(&m_mutex);
    m_uptimeUnreadableBoundMs = boundMs;
}

QStringList CNodeManager::pendingRebootIds()
{
    QMutexLocker locker(&m_mutex);
    return m_pendingRebootIds;
}

QStringList CNodeManager::rebootCompletedIds()
{
    QMutexLocker locker(&m_mutex);
    return m_rebootCompletedIds;
}

QStringList CNodeManager::watchedGivenUpIds()
{
    QMutexLocker locker(&m_mutex);
    return m_watchedGivenUpIds;
}

bool CNodeManager::isWatchedGivenUp(const CNodeData& node)
{
    return node.m_state == CNodeData::NODE_ACTIVATE_FAILED && node.m_messageId == RC_REBOOT_ERROR;
}

void CNodeManager::handlePendingRebootNodes(const NodeDataList& nodes)
{
    // A deploy run's hand-over starts a tracking of its own: no earlier uptime counts.
    enterRebootTracking(nodes, QHash<QString, int>());
}

void CNodeManager::enterRebootTracking(const NodeDataList& nodes, const QHash<QString, int>& previousUptimes)
{
    bool pending = false;
    {
        QMutexLocker locker(&m_mutex);
        for (const NodeDataPtr& given : nodes) {
            if (!given || !(isRebootState(given->m_state) || isWatchedGivenUp(*given)))
                continue;
            const QString& id = given->m_nodeId;
            const NodeDataPtr node = m_nodes.value(id);
            // A host whose reboot was seen is being activated; its stored uptime is the one from
            // before the reboot and has to stay so until then.
            if (!node || m_pendingRebootIds.contains(id) || m_rebootCompletedIds.contains(id))
                continue;
            if (!isRebootState(node->m_state)) {
                // Given up at a bound by an earlier start: watched again, from its stored uptime.
                if (!isWatchedGivenUp(*node) || m_watchedGivenUpIds.contains(id))
                    continue;
                m_watchedGivenUpIds.append(id);
                const int previous = previousUptimes.value(id, -1);
                if (previous >= 0)
                    m_prevUptimeHashByNodeID.insert(id, previous);
                continue;
            }
            // A new run's hand-over ends the watch of an earlier give-up.
            m_watchedGivenUpIds.removeAll(id);
            m_pendingRebootIds.append(id);
            const int previous = previousUptimes.value(id, -1);
            if (previous >= 0) {
                m_prevUptimeHashByNodeID.insert(id, previous);
                continue;
            }
            m_prevUptimeHashByNodeID.remove(id);
            // The stored uptime is this tracking's from now on: a restart before the first
            // reading must not take one from an earlier run for the previous one.
            if (node->m_uptime != -1) {
                node->m_prevUptime = node->m_uptime;
                node->m_uptime = -1;
                node->m_uptimeCollectedMs = 0;
                (void)saveLocked(*node);
            }
        }
        pending = !m_pendingRebootIds.isEmpty() || !m_watchedGivenUpIds.isEmpty();
        if (pending)
            KYT_LOG_INFO(QStringLiteral("No Of Pending Reboot Nodes is %1").arg(m_pendingRebootIds.size()));
    }
    if (!pending)
        return;
    // The timer lives on this object's thread.
    if (QThread::currentThread() == thread())
        slotNodeManagerStartTimer();
    else
        QMetaObject::invokeMethod(this, &CNodeManager::slotNodeManagerStartTimer, Qt::QueuedConnection);
}

void CNodeManager::slotNodeManagerStartTimer()
{
    if (mp_rebootTimer)
        return;
    KYT_LOG_INFO(QStringLiteral("Starting the reboot timer."));
    mp_rebootTimer = new QTimer(this);
    connect(mp_rebootTimer, &QTimer::timeout, this, &CNodeManager::moveRebootPendingToActivated);
    mp_rebootTimer->start(CGlobal::scaledMs(m_rebootCheckIntervalMs));
    moveRebootPendingToActivated();
}

void CNodeManager::slotNodeManagerKillTimer()
{
    if (!mp_rebootTimer)
        return;
    mp_rebootTimer->stop();
    mp_rebootTimer->deleteLater();
    mp_rebootTimer = nullptr;
}

void CNodeManager::moveRebootPendingToActivated()
{
    // A check's vCenter and appliance requests serve this thread's events while they wait, the
    // timer's among them: a check that came due meanwhile runs after it, never inside it, where
    // it would ask for the reboots the running one is about to ask for.
    if (m_rebootCheckRunning) {
        KYT_LOG_INFO(QStringLiteral("A reboot check is running; the one due now runs after it"));
        m_rebootCheckOwed = true;
        return;
    }
    m_rebootCheckRunning = true;
    do {
        m_rebootCheckOwed = false;
        runRebootCheck();
    } while (m_rebootCheckOwed);
    m_rebootCheckRunning = false;
}

void CNodeManager::runRebootCheck()
{
    // Inputs under the lock; uptimes, tokens and reboots outside it.
    QStringList pending;
    UpTimeSource upTimeSource;
    {
        QMutexLocker locker(&m_mutex);
        // Rows that a failed save left behind catch up first, at every tick.
        if (!m_unsavedIds.isEmpty())
            (void)retryUnsavedLocked(QStringList(m_unsavedIds), QStringLiteral("reboot check"));
        // A node given up at a bound is watched until it leaves ActivateFailed (a new request).
        for (const QString& id : QStringList(m_watchedGivenUpIds)) {
            const NodeDataPtr node = m_nodes.value(id);
            if (node && isWatchedGivenUp(*node)) {
                pending.append(id);
                continue;
            }
            KYT_LOG_INFO(
                QStringLiteral("Node %1 is no longer ActivateFailed; its reboot is no longer watched").arg(id));
            m_watchedGivenUpIds.removeAll(id);
            m_prevUptimeHashByNodeID.remove(id);
        }
        for (const QString& id : QStringList(m_pendingRebootIds)) {
            const NodeDataPtr node = m_nodes.value(id);
            if (!node || !isRebootState(node->m_state)) {
                KYT_LOG_INFO(QStringLiteral("Node %1 state no longer install pending reboot, removed from pending reboot "
                                            "ip list")
                                 .arg(id));
                m_pendingRebootIds.removeAll(id);
                m_prevUptimeHashByNodeID.remove(id);
                m_activatingSinceMs.remove(id);
                m_unreadableSinceMs.remove(id);
                continue;
            }
            pending.append(id);
            if (node->m_state == CNodeData::NODE_ACTIVATING && !m_activatingSinceMs.contains(id))
                m_activatingSinceMs.insert(id, CNodeData::tokenClockMs());
        }
        upTimeSource = m_upTimeSource;
        if (!upTimeSource && mp_vcenter) {
            CVcenterInterface* vcenter = mp_vcenter;
            upTimeSource = [vcenter](const QString& hostId, QString& upTime, qint64& collectedAtMs) {
                return vcenter->getUpTimeForHostIP(hostId, upTime, collectedAtMs);
            };
        }
    }
    QHash<QString, UptimeReading> upTimes;
    for (const QString& id : qAsConst(pending)) {
        QString text;
        qint64 collectedAtMs = 0;
        const int found = upTimeSource ? upTimeSource(id, text, collectedAtMs) : 1;
        UptimeReading reading;
        if (found == 0) {
            reading.upTime = upTimeOf(text);
            reading.collectedAtMs = collectedAtMs;
        }
        upTimes.insert(id, reading);
        KYT_LOG_INFO(QStringLiteral("Current upTime is %1 for Node %2").arg(reading.upTime).arg(id));
    }

    QStringList givenUp;
    {
        QMutexLocker locker(&m_mutex);
        compareAndUpdatePendingRebootList(upTimes);
        // A reboot asked for that never shows is given up rather than asked for again.
        const qint64 nowMs = CNodeData::tokenClockMs();
        for (const QString& id : QStringList(m_pendingRebootIds)) {
            const NodeDataPtr node = m_nodes.value(id);
            if (!node || node->m_state != CNodeData::NODE_ACTIVATING || !m_activatingSinceMs.contains(id)
                || nowMs - m_activatingSinceMs.value(id) <= CGlobal::scaledMs(m_rebootShowBoundMs))
                continue;
            KYT_LOG_ERROR(QStringLiteral("The reboot of host %1 was asked for but has not shown within %2 ms; it is not "
                                         "asked for again: reboot the host by hand")
                              .arg(id)
                              .arg(CGlobal::scaledMs(m_rebootShowBoundMs)));
            setNodeState(*node, CNodeData::NODE_ACTIVATE_FAILED, QStringLiteral("its reboot did not show in time"));
            // Stored before its processor shows it: not written yet, so a service killed before the
            // publication publishes it again.
            node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            node->m_messageId = RC_REBOOT_ERROR;
            (void)saveLocked(*node);
            m_pendingRebootIds.removeAll(id);
            m_activatingSinceMs.remove(id);
            // Still watched, with this run's readings: a reboot that shows later activates it.
            appendOnce(m_watchedGivenUpIds, id);
            givenUp.append(id);
        }
    }

    NodeDataList activating;
    rebootNodes(upTimes, activating, givenUp);
    NodeDataList gaveUp = snapshotsWithTokens(givenUp);
    addNodesForRecovery(givenUp, gaveUp);

    // Rebooted hosts: a fresh token, then Activated; given up as ActivateFailed after the
    // last attempt.
    const QStringList completed = rebootCompletedIds();
    // A host back from its reboot gets a fresh token, as its activation is the run's last word.
    const NodeDataList withTokens = snapshotsWithTokens(completed);
    NodeDataList activated;
    bool stop = false;
    {
        QMutexLocker locker(&m_mutex);
        QStringList gotToken;
        for (const NodeDataPtr& snapshot : withTokens)
            gotToken.append(snapshot->m_nodeId);
        for (const QString& id : completed) {
            const NodeDataPtr node = m_nodes.value(id);
            if (!node) {
                m_rebootCompletedIds.removeAll(id);
                m_uptimesAfterReboot.remove(id);
                continue;
            }
            if (!gotToken.contains(id)) {
                const int failures = m_tokenFailures.value(id) + 1;
                m_tokenFailures.insert(id, failures);
                if (failures < kRebootTokenAttempts)
                    continue;
                KYT_LOG_ERROR(QStringLiteral("Unable to retrieve the Vyk token for %1").arg(id));
                setNodeState(*node, CNodeData::NODE_ACTIVATE_FAILED, QStringLiteral("no token after its reboot"));
            } else {
                setNodeState(*node, CNodeData::NODE_ACTIVATED, QStringLiteral("its reboot showed"));
                // A node given up at a bound whose reboot showed after all: the give-up's message
                // no longer holds.
                if (node->m_messageId == RC_REBOOT_ERROR)
                    node->m_messageId = RC_SUCCESS;
            }
            // Stored before its processor shows it: not written yet, so a service killed before
            // the publication publishes it again.
            node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            // From now on the host's new uptime is the one later checks compare with.
            if (m_uptimesAfterReboot.contains(id)) {
                const UptimeReading after = m_uptimesAfterReboot.take(id);
                node->m_prevUptime = node->m_uptime;
                node->m_uptime = after.upTime;
                node->m_uptimeCollectedMs = after.collectedAtMs;
            }
            (void)saveLocked(*node);
            m_rebootCompletedIds.removeAll(id);
            m_tokenFailures.remove(id);
            activated.append(snapshotOf(*node));
        }
        stop = m_pendingRebootIds.isEmpty() && m_rebootCompletedIds.isEmpty() && m_watchedGivenUpIds.isEmpty();
    }
    if (!activating.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("Connecting to RisManager for Activating"));
        emit signalRisUpdateForActivating(activating);
    }
    activated += gaveUp;
    if (!activated.isEmpty())
        emit signalRisUpdateForActivation(activated);
    if (stop) {
        KYT_LOG_INFO(QStringLiteral("Stopping the pending reboot timer as there are no more reboot pending nodes or "
                                    "reboot completed nodes"));
        slotNodeManagerKillTimer();
    }
}

void CNodeManager::compareAndUpdatePendingRebootList(const QHash<QString, UptimeReading>& upTimes)
{
    // The uptimes of one check are stored together, in one transaction, at the end.
    CSaveBatch batch(*this);
    for (auto it = upTimes.constBegin(); it != upTimes.constEnd(); ++it) {
        const QString& id = it.key();
        const UptimeReading& reading = it.value();
        const NodeDataPtr node = m_nodes.value(id);
        if (!node || reading.upTime < 0)
            continue; // unknown: neither a reboot nor a new reading
        // A reboot counts for this run only: once the run's end is known, a reading vCenter
        // returned before it (a host cache not refreshed since) says nothing of this run.
        const qint64 endMs = node->m_deployEndMs;
        bool rebooted = false;
        if (endMs > 0) {
            if (reading.collectedAtMs <= endMs) {
                KYT_LOG_INFO(QStringLiteral("Node %1: uptime %2 was read before its deployment ended; it waits for a "
                                            "later reading")
                                 .arg(id)
                                 .arg(reading.upTime));
                continue;
            }
            // Booted after the run ended: rebooted, also when no earlier reading was seen (a
            // host rebooted by hand before its first reading, or while the service was down).
            // The reading's moment is when vCenter was asked, so vCenter's delay in answering
            // cannot move a boot later; the whole-second uptime can, by up to a second. vCenter's
            // own uptime figure can lag behind the host: a boot within that lag before the end
            // counts as this run's.
            if (reading.collectedAtMs - qint64(reading.upTime) * 1000 - kUptimeResolutionMs > endMs) {
                KYT_LOG_INFO(QStringLiteral("Node %1 booted after its deployment ended").arg(id));
                rebooted = true;
            }
        }
        const int previous = m_prevUptimeHashByNodeID.value(id, -1);
        if (rebooted || (previous >= 0 && reading.upTime < previous)) {
            KYT_LOG_INFO(QStringLiteral("Node %1 completed reboot").arg(id));
            appendOnce(m_rebootCompletedIds, id);
            m_tokenFailures.insert(id, 0);
            m_pendingRebootIds.removeAll(id);
            m_watchedGivenUpIds.removeAll(id);
            m_prevUptimeHashByNodeID.remove(id);
            // The stored uptime stays the one from before the reboot until the node is
            // activated: a service stopped in between sees the reboot again after its
            // restart, where the new uptime would have hidden it for ever.
            m_uptimesAfterReboot.insert(id, reading);
            m_activatingSinceMs.remove(id);
            m_unreadableSinceMs.remove(id);
            continue;
        }
        m_prevUptimeHashByNodeID.insert(id, reading.upTime);
        node->m_prevUptime = node->m_uptime;
        node->m_uptime = reading.upTime;
        node->m_uptimeCollectedMs = reading.collectedAtMs;
        (void)saveLocked(*node);
    }
}

void CNodeManager::rebootNodes(const QHash<QString, UptimeReading>& upTimes, NodeDataList& activating,
                               QStringList& givenUp)
{
    QHash<QString, QStringList> rebootByVcenter;
    {
        QMutexLocker locker(&m_mutex);
        if (m_autoMode) {
            const qint64 nowMs = CNodeData::tokenClockMs();
            for (const QString& id : QStringList(m_pendingRebootIds)) {
                const NodeDataPtr node = m_nodes.value(id);
                // A node in 24 had its reboot requested: never a second one.
                if (!node || node->m_state == CNodeData::NODE_ACTIVATING)
                    continue;
                // A reboot asked for while the uptime cannot be read could never be seen: the
                // request waits for the first tick that reads one.
                if (upTimes.value(id).upTime < 0) {
                    const qint64 since = m_unreadableSinceMs.value(id, -1);
                    if (since < 0) {
                        m_unreadableSinceMs.insert(id, nowMs);
                    } else if (nowMs - since > CGlobal::scaledMs(m_uptimeUnreadableBoundMs)) {
                        KYT_LOG_ERROR(QStringLiteral("The uptime of host %1 has not been readable for %2 ms, so its reboot "
                                                     "could not be seen; it is not asked for: reboot the host by hand")
                                          .arg(id)
                                          .arg(CGlobal::scaledMs(m_uptimeUnreadableBoundMs)));
                        setNodeState(*node, CNodeData::NODE_ACTIVATE_FAILED, QStringLiteral("its uptime stayed unreadable"));
                        // Stored before its processor shows it: not written yet, so a service killed before the
                        // publication publishes it again.
                        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
                        node->m_messageId = RC_REBOOT_ERROR;
                        (void)saveLocked(*node);
                        m_pendingRebootIds.removeAll(id);
                        m_unreadableSinceMs.remove(id);
                        // Watched on: a host rebooted by hand shows once its uptime can be read.
                        appendOnce(m_watchedGivenUpIds, id);
                        givenUp.append(id);
                        continue;
                    }
                    KYT_LOG_WARN(QStringLiteral("The reboot of host %1 waits for a readable uptime").arg(id));
                    continue;
                }
                m_unreadableSinceMs.remove(id);
                rebootByVcenter[node->m_vcenterIp].append(id);
            }
        }
    }
    rebootHostsOutsideLock(rebootByVcenter, activating);
}

void CNodeManager::addNodesForRecovery(const QStringList& ids, const NodeDataList& withTokens)
{
    QStringList sent;
    for (const NodeDataPtr& node : withTokens)
        sent.append(node->m_nodeId);
    QMutexLocker locker(&m_mutex);
    for (const QString& id : ids) {
        const NodeDataPtr node = m_nodes.value(id);
        if (!node || sent.contains(id))
            continue;
        // No token to publish it with now: a later recovery pass publishes it.
        KYT_LOG_WARN(QStringLiteral("Node ID %1 in state %2 is not published for want of a Vyk token; marked for "
                                    "recovery")
                         .arg(id)
                         .arg(int(node->m_state)));
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        (void)saveLocked(*node);
    }
}

void CNodeManager::rebootHostsOutsideLock(const QHash<QString, QStringList>& hostsByVcenter, NodeDataList& activating)
{
    if (hostsByVcenter.isEmpty())
        return;
    RebootSource rebootSource;
    {
        QMutexLocker locker(&m_mutex);
        rebootSource = m_rebootSource;
        if (!rebootSource && mp_vcenter) {
            CVcenterInterface* vcenter = mp_vcenter;
            rebootSource = [vcenter](const QString& vcenterIp, const QStringList& hostIds,
                                     const BeforeRebootRequest& beforeRequest) {
                return vcenter->rebootHosts(vcenterIp, hostIds, beforeRequest);
            };
        }
    }
    // Each host's Activating is stored right before its own request leaves, so a service killed
    // in the middle of the walk leaves one host in doubt at most: the hosts after it are still
    // stored as waiting and are asked for after the restart. One that cannot be stored is not
    // asked for; it keeps its state and a later tick asks once the store takes it.
    QStringList asked;
    QStringList heldBack;
    QStringList leftOut;
    const BeforeRebootRequest beforeRequest = [this, &asked, &heldBack, &leftOut](const QString& id) {
        QMutexLocker locker(&m_mutex);
        const NodeDataPtr node = m_nodes.value(id);
        // Its state changed since the walk began, or its reboot was asked for meanwhile: not this
        // walk's to ask, nor to judge.
        if (!node || !isRebootState(node->m_state) || node->m_state == CNodeData::NODE_ACTIVATING) {
            leftOut.append(id);
            return false;
        }
        const CNodeData::nodeStatus before = node->m_state;
        const CNodeData::RISSyncStatus syncBefore = node->m_risSyncState;
        setNodeState(*node, CNodeData::NODE_ACTIVATING, QStringLiteral("its reboot is asked for"));
        // Not shown on its processor until the Activating publication writes it.
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        if (!saveLocked(*node)) {
            setNodeState(*node, before, QStringLiteral("its Activating state could not be stored"));
            node->m_risSyncState = syncBefore;
            KYT_LOG_ERROR(QStringLiteral("The reboot of host %1 is held back: its Activating state could not be stored; "
                                         "it is asked for once it is")
                              .arg(id));
            heldBack.append(id);
            return false;
        }
        m_activatingSinceMs.insert(id, CNodeData::tokenClockMs());
        asked.append(id);
        return true;
    };
    QHash<QString, RetCode> results;
    for (auto it = hostsByVcenter.constBegin(); it != hostsByVcenter.constEnd(); ++it) {
        const QHash<QString, RetCode> answered =
            rebootSource ? rebootSource(it.key(), it.value(), beforeRequest) : QHash<QString, RetCode>();
        for (const QString& id : it.value())
            results.insert(id, answered.value(id, RC_FAILURE));
    }
    QStringList ids;
    {
        QMutexLocker locker(&m_mutex);
        for (auto it = results.constBegin(); it != results.constEnd(); ++it) {
            const NodeDataPtr node = m_nodes.value(it.key());
            if (!node || heldBack.contains(it.key()) || leftOut.contains(it.key()))
                continue;
            const bool wasAsked = asked.contains(it.key());
            if (it.value() == RC_OK && wasAsked) {
                ids.append(it.key());
                continue;
            }
            // Not asked by this walk and no longer waiting for its request (its state changed, or
            // its request left from elsewhere): nothing of this walk's answer is about it.
            if (!wasAsked && (!isRebootState(node->m_state) || node->m_state == CNodeData::NODE_ACTIVATING))
                continue;
            KYT_LOG_ERROR(QStringLiteral("Reboot of host %1 through vCenter %2 refused (%3)")
                              .arg(it.key(), node->m_vcenterIp)
                              .arg(int(it.value())));
            setNodeState(*node, CNodeData::NODE_ACTIVATE_FAILED, QStringLiteral("its reboot request was refused"));
            // Stored before its processor shows it: not written yet, so a service killed before the
            // publication publishes it again.
            node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            if (wasAsked) {
                // Its request left: vCenter's failure may be a lost answer to a reboot that goes
                // on. It is never asked again, but a boot after the deployment's end that shows
                // later still makes it Activated.
                node->m_messageId = RC_REBOOT_ERROR;
                m_pendingRebootIds.removeAll(it.key());
                m_activatingSinceMs.remove(it.key());
                appendOnce(m_watchedGivenUpIds, it.key());
            }
            (void)saveLocked(*node);
            ids.append(it.key());
        }
    }
    activating = snapshotsWithTokens(ids);
    // Activating or ActivateFailed is stored; without a token it cannot be published now, and
    // a refused reboot must never pass unsaid: the recovery publishes it.
    addNodesForRecovery(ids, activating);
}

void CNodeManager::slotReviewActivationStatus(NodeDataList nodes)
{
    // The publisher answers a list without an Activated node (a recovery step of ActivateFailed
    // nodes only) with this signal: that answer belongs to the step that waits for it.
    const bool stepAnswer = answersActivationStep(nodes);
    NodeDataList awaited = awaitedActivationAnswers(nodes);
    if (stepAnswer) {
        updateNodeDataStates(awaited);
        updateTessuraCompletedList(awaited);
        runRecoveryFrom(STEP_REBOOTS);
        return;
    }
    // The publisher's outcome of "Activating": a failed write is republished by the recovery.
    QMutexLocker locker(&m_mutex);
    for (const NodeDataPtr& given : qAsConst(awaited)) {
        const NodeDataPtr stored = storedNodeLocked(given, "stage results for this node");
        if (!stored)
            continue;
        stored->m_risSyncState = given->m_risSyncState;
        (void)saveLocked(*stored);
    }
}
