// Recovery passes (the reboot tracking they hand hosts to is in nodemanagerreboot.cpp).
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
// Only what the restart itself ended is told as ended by a restart (75 for a staging, 76 for a
// deployment), and the processor is shown that same message. A node stored Installing whose
// deployment no engine run on record names was never deployed: the stop or the kill came between
// its Installing and the engine's start, and it is a staging cut short like the others. A failure a run reached before
// the stop keeps the message it ended with, whatever is still owed to its processor.
#include "nodemanager.h"

#include <QDateTime>
#include <QTimer>

#include "global.h"
#include "log.h"
#include "orderverdict.h"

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
    m_recoveryPassStartMs = QDateTime::currentMSecsSinceEpoch();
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

bool CNodeManager::takeLeftRunResults(QStringList& tookResults, std::function<bool(const QString&)>& mayHaveDeployed)
{
    // Without the engine's side nothing tells a deployment that never began from one cut off.
    mayHaveDeployed = [](const QString&) { return true; };
    QSharedPointer<LeftEngineRun> leftRun;
    {
        QMutexLocker locker(&m_mutex);
        leftRun = m_leftRun;
    }
    if (!leftRun)
        return true;
    QStringList runNodeIds;
    const LeftEngineRun::State state = leftRun->check(runNodeIds);
    if (state == LeftEngineRun::RUNNING)
        return false;
    const bool everyOneRecorded = leftRun->recordsEveryDeployment();
    mayHaveDeployed = [everyOneRecorded, runNodeIds](const QString& id) {
        return !everyOneRecorded || runNodeIds.contains(id);
    };
    if (state == LeftEngineRun::NO_RUN)
        return true;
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
        // Published by this pass's deploy step, as a failed publication is. Each is its node's
        // only while the node is still installing as the run left it.
        for (const NodeDataPtr& result : qAsConst(results)) {
            result->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            for (const NodeDataPtr& node : qAsConst(installing)) {
                if (result && node->m_nodeId == result->m_nodeId)
                    result->m_handedOutState = node->m_handedOutState;
            }
        }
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
    std::function<bool(const QString&)> mayHaveDeployed;
    if (!takeLeftRunResults(tookResults, mayHaveDeployed))
        return false;
    CTableLock locker(*this);
    // The nodes the restart interrupted are stored together, in one transaction, at the end.
    CSaveBatch batch(*this);
    KYT_LOG_INFO(QStringLiteral("%1 number of nodes to be verified").arg(m_nodes.size()));
    for (const QString& id : qAsConst(m_nodeOrder)) {
        const NodeDataPtr node = m_nodes.value(id);
        // A result the engine's reports gave stands as it is, whatever it says.
        const COrderVerdict::CutShort cut = tookResults.contains(id)
                                                ? COrderVerdict::NOT_CUT_SHORT
                                                : COrderVerdict::cutShortAtStart(int(node->m_state), mayHaveDeployed(id));
        switch (cut) {
        case COrderVerdict::STAGING_CUT_SHORT:
            // The restart ended the staging: it failed, and the processor has to learn it. Like
            // any failed staging it stands: the same order runs again only once the operator
            // sets it pending again after this failure reached the server settings.
            if (node->m_state == CNodeData::NODE_DEPLOYING)
                KYT_LOG_INFO(QStringLiteral("Node ID %1 was stored Installing, but no deployment of the update engine "
                                            "was begun for it")
                                 .arg(id));
            setNodeState(*node, CNodeData::NODE_STAGE_FAILED, QStringLiteral("a restart ended its staging"));
            node->m_messageId = RC_RECOVERY_STAGE_FAILED;
            node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            KYT_LOG_INFO(QStringLiteral("Node ID %1 marked to recover to stageFailed state").arg(id));
            (void)saveLocked(*node);
            break;
        case COrderVerdict::DEPLOYMENT_CUT_SHORT:
            setNodeState(*node, CNodeData::NODE_INSTALL_GENERAL_FAILURE, QStringLiteral("a restart ended its deployment"));
            node->m_messageId = RC_RECOVERY_DEPLOY_FAILED;
            node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
            KYT_LOG_INFO(QStringLiteral("Node ID %1 marked to recover to deployFailed state").arg(id));
            (void)saveLocked(*node);
            break;
        case COrderVerdict::NOT_CUT_SHORT:
            // A failure the run itself ended in (a stage failure, an install failure) is no work
            // the restart cut off, even while its publication or its results are still owed: it
            // keeps its run's message, and the recovery publishes that one. So does one whose
            // processor was silent or whose next order waits for its flag beside it.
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
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    // A bound on the run's answer: a busy machine answers no faster at a shrunk time scale, and
    // a pass that took over too early would publish the results a second time beside the run.
    const qint64 publishingBoundMs = CGlobal::scaledBoundMs(m_recoveryStepBoundMs);
    const QSet<QString> heldBack = m_heldBackIds;
    for (const QString& id : qAsConst(m_nodeOrder)) {
        const NodeDataPtr node = m_nodes.value(id);
        if (node->m_risSyncState != CNodeData::RIS_MARKED_FOR_RECOVERY)
            continue;
        if (heldBack.contains(id)) {
            // Its stored address is not where the server's session may go in this poll; the
            // owed-address search looks for the processor, and a later pass publishes there.
            KYT_LOG_INFO(QStringLiteral("Node ID %1: its stored address %2 gets no republication in this pass")
                             .arg(id, node->m_vykIp));
            continue;
        }
        const auto publishing = m_resultsPublishing.constFind(id);
        if (publishing != m_resultsPublishing.constEnd()) {
            // Its run (or the reboot check) publishes these results now: a second publication
            // would race it, and one that ends after the run's would show a state the node may
            // have left by then. A node that has moved on since is published as its new state says.
            if (int(node->m_state) != publishing.value().second) {
                m_resultsPublishing.erase(publishing);
            } else if (nowMs - publishing.value().first < publishingBoundMs) {
                KYT_LOG_INFO(QStringLiteral("Node ID %1: its run is publishing its results; this pass leaves them "
                                            "to it")
                                 .arg(id));
                continue;
            } else {
                KYT_LOG_WARN(QStringLiteral("Node ID %1: its run has not stored what its results' publication left "
                                            "within %2 ms; they are published again")
                                 .arg(id)
                                 .arg(publishingBoundMs));
                m_resultsPublishing.erase(publishing);
            }
        }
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

bool CNodeManager::silentSinceThisPassLocked(const CNodeData& node) const
{
    return !node.m_vykSilentAt.isEmpty() && node.m_vykSilentAt == node.m_vykIp
           && node.m_vykSilentSinceMs >= m_recoveryPassStartMs && m_recoveryPassStartMs > 0;
}

bool CNodeManager::refusedThereLocked(const QString& nodeId, const QString& address) const
{
    // Not the token: the appliance may hand out a new one at every request, and each reaches
    // whoever answers there all the same. What counts is the address and the server.
    const NodeDataPtr node = m_nodes.value(nodeId);
    if (!node || address.isEmpty() || node->m_vykIp != address || node->m_sessionRefusedAt != address)
        return false;
    return m_sessionRefusals->refusedThisPoll(nodeId, address);
}

bool CNodeManager::sendRecoveryStep(RecoveryStep step, const QStringList& chosen)
{
    QStringList ids;
    {
        QMutexLocker locker(&m_mutex);
        for (const QString& id : chosen) {
            const NodeDataPtr node = m_nodes.value(id);
            if (node && silentSinceThisPassLocked(*node)) {
                // An earlier step of this pass found its processor silent there: it stays marked.
                KYT_LOG_INFO(QStringLiteral("Node ID %1: %2 left a publication of this pass without answer; this pass "
                                            "sends nothing more there")
                                 .arg(id, node->m_vykIp));
                continue;
            }
            if (node && refusedThereLocked(id, node->m_vykIp)) {
                // The reboot check met the refusal there in this poll, or an earlier step of this
                // pass did: the session's one offer of the poll is spent, and the next pass tries
                // the address again.
                KYT_LOG_INFO(QStringLiteral("Node ID %1: its stored address %2 refused its server's session in this "
                                            "poll; this pass sends nothing there")
                                 .arg(id, node->m_vykIp));
                continue;
            }
            ids.append(id);
        }
    }
    if (ids.isEmpty())
        return false;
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
    {
        QMutexLocker locker(&m_mutex);
        for (const NodeDataPtr& node : nodes)
            m_stepIds.append(node->m_nodeId);
    }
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
    CTableLock locker(*this);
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
    CTableLock locker(*this);
    for (const NodeDataPtr& given : qAsConst(awaited)) {
        const NodeDataPtr stored = storedNodeLocked(given, "stage results for this node");
        if (!stored)
            continue;
        takeSyncStateLocked(*stored, *given);
        // The publication has answered: what it left owing is the recovery's from now on.
        m_resultsPublishing.remove(stored->m_nodeId);
        (void)saveLocked(*stored);
    }
}
