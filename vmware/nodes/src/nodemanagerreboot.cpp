// Reboot tracking: the reboot check, its timer and the reboots asked of vCenter.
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
// another: a check that comes due while one waits for vCenter runs after it. A walk is judged host
// by host: a host whose request left is judged by its answer, and one the walk never reached
// (vCenter did not answer the login in time, or stopped answering an earlier request) keeps
// waiting for the next check, for 60 minutes at most. Once a stop is on its way no walk begins
// and no further host is asked: they wait for the next start.
#include "nodemanager.h"

#include <QThread>
#include <QTimer>

#include "global.h"
#include "log.h"
#include "servicestop.h"
#include "vcenterinterface.h"

namespace {
bool isRebootState(int state)
{
    return state == CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED || state == CNodeData::NODE_INSTALLED_PENDING_REBOOT
           || state == CNodeData::NODE_ACTIVATING;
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

// Where the node keeps the run's own message now: beside a silent processor or a waiting force
// flag it shows, or as its message.
RetCode& runMessageOf(CNodeData& node)
{
    return node.m_messageId == RC_VYK_NOT_REACHABLE || node.m_messageId == RC_FORCE_FLAG_UNREAD ? node.m_runMessageId
                                                                                                : node.m_messageId;
}
} // namespace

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

void CNodeManager::setRebootUnaskedBoundMs(int boundMs)
{
    QMutexLocker locker(&m_mutex);
    m_rebootUnaskedBoundMs = boundMs;
}

void CNodeManager::setStopCut(StopCut cut)
{
    m_stopCut = std::move(cut);
}

void CNodeManager::stopIsOnItsWay()
{
    if (m_stopOnItsWay.exchange(true))
        return;
    KYT_LOG_INFO(QStringLiteral("A stop is on its way: no reboot is asked of vCenter from now on"));
    // The stop has begun: every transfer in flight is cut, so that nothing the stop does (its
    // walk over the processors, the quit) waits behind a peer that hangs.
    CServiceStop::begin();
    if (m_stopCut)
        m_stopCut();
    // A login of an earlier walk left running for its late answer ends now, on the thread that
    // made it, so that its connection's worker does not outlive the quit path.
    CVcenterInterface* vcenter = nullptr;
    {
        QMutexLocker locker(&m_mutex);
        vcenter = mp_vcenter;
    }
    if (vcenter)
        QMetaObject::invokeMethod(
            this, [vcenter] { (void)vcenter->endAnsweredLogins(true); }, Qt::QueuedConnection);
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
    // Stored with the node: a message a later walk leaves on it (a failed provider migration)
    // changes nothing about the watch.
    return node.m_state == CNodeData::NODE_ACTIVATE_FAILED && node.m_rebootWatched;
}

bool CNodeManager::isRebootWatchState(int state)
{
    return isRebootState(state) || state == CNodeData::NODE_ACTIVATE_FAILED || state == CNodeData::NODE_ACTIVATED;
}

void CNodeManager::endRebootWatchLocked(const QString& id)
{
    const bool waiting = m_pendingRebootIds.removeAll(id) > 0;
    const bool rebooted = m_rebootCompletedIds.removeAll(id) > 0;
    const bool givenUp = m_watchedGivenUpIds.removeAll(id) > 0;
    m_prevUptimeHashByNodeID.remove(id);
    m_uptimesAfterReboot.remove(id);
    m_tokenFailures.remove(id);
    m_activatingSinceMs.remove(id);
    m_unreadableSinceMs.remove(id);
    m_unaskedSinceMs.remove(id);
    if (waiting || rebooted)
        KYT_LOG_INFO(QStringLiteral("Node %1 state no longer install pending reboot, removed from pending reboot ip list")
                         .arg(id));
    else if (givenUp)
        KYT_LOG_INFO(QStringLiteral("Node %1 is no longer ActivateFailed; its reboot is no longer watched").arg(id));
}

void CNodeManager::failActivation(CNodeData& node, const QString& reason)
{
    setNodeState(node, CNodeData::NODE_ACTIVATE_FAILED, reason);
    // The activation publication tells every ActivateFailed with this one message, to the
    // processor and through its server settings to the appliance; the row and the status report
    // say the same, whether the reboot was refused, given up at a bound, never asked for (the
    // walk's login refused, its connection closed) or found no token after it.
    runMessageOf(node) = RC_REBOOT_COMMAND_EXECUTION_FAILED;
    // Stored before its processor shows it: not written yet, so a service killed before the
    // publication publishes it again.
    node.m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
}

void CNodeManager::liftActivationFailure(CNodeData& node)
{
    // A node reaches the reboot only from a deployment that succeeded: that run's message is
    // the success the Activated publication shows. A message a later walk left on the node (a
    // provider migration's) stays.
    RetCode& message = runMessageOf(node);
    if (message == RC_REBOOT_COMMAND_EXECUTION_FAILED)
        message = RC_SUCCESS;
}

void CNodeManager::giveUpRebootLocked(CNodeData& node, const QString& reason)
{
    const QString id = node.m_nodeId;
    failActivation(node, reason);
    node.m_rebootWatched = true;
    (void)saveLocked(node);
    m_pendingRebootIds.removeAll(id);
    m_activatingSinceMs.remove(id);
    m_unreadableSinceMs.remove(id);
    m_unaskedSinceMs.remove(id);
    // Still watched, with this run's readings: a reboot that shows later activates it.
    appendOnce(m_watchedGivenUpIds, id);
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
        CTableLock locker(*this);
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
        CTableLock locker(*this);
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
                m_unaskedSinceMs.remove(id);
                continue;
            }
            pending.append(id);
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
        UptimeReading reading;
        reading.askedAtClockMs = CNodeData::tokenClockMs();
        const int found = upTimeSource ? upTimeSource(id, text, collectedAtMs) : 1;
        if (found == 0) {
            reading.upTime = upTimeOf(text);
            reading.collectedAtMs = collectedAtMs;
        }
        upTimes.insert(id, reading);
        KYT_LOG_INFO(QStringLiteral("Current upTime is %1 for Node %2").arg(reading.upTime).arg(id));
    }

    QStringList givenUp;
    {
        CTableLock locker(*this);
        compareAndUpdatePendingRebootList(upTimes);
        // A reboot asked for before this start is waited for from this check's look at its host.
        for (auto it = upTimes.constBegin(); it != upTimes.constEnd(); ++it) {
            const NodeDataPtr node = m_nodes.value(it.key());
            if (node && node->m_state == CNodeData::NODE_ACTIVATING && m_pendingRebootIds.contains(it.key())
                && !m_activatingSinceMs.contains(it.key()))
                m_activatingSinceMs.insert(it.key(), it->askedAtClockMs);
        }
        // A reboot asked for that never shows is given up rather than asked for again: only by a
        // look this check took once the bound had passed. The moment the check ends is no such
        // look: the readings and their saves may have taken longer than the bound's rest.
        for (const QString& id : QStringList(m_pendingRebootIds)) {
            const NodeDataPtr node = m_nodes.value(id);
            const auto looked = upTimes.constFind(id);
            if (!node || node->m_state != CNodeData::NODE_ACTIVATING || !m_activatingSinceMs.contains(id)
                || looked == upTimes.constEnd()
                || looked->askedAtClockMs - m_activatingSinceMs.value(id) <= CGlobal::scaledMs(m_rebootShowBoundMs))
                continue;
            KYT_LOG_ERROR(QStringLiteral("The reboot of host %1 was asked for but has not shown within %2 ms; it is not "
                                         "asked for again: reboot the host by hand")
                              .arg(id)
                              .arg(CGlobal::scaledMs(m_rebootShowBoundMs)));
            giveUpRebootLocked(*node, QStringLiteral("its reboot did not show in time"));
            givenUp.append(id);
        }
    }

    NodeDataList activating;
    const qint64 walkBegunMs = QDateTime::currentMSecsSinceEpoch();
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
        CTableLock locker(*this);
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
            // Its node left the wait while the tokens were asked for: the reboot seen was the
            // old run's, and its watch has ended.
            if (!m_rebootCompletedIds.contains(id))
                continue;
            if (!gotToken.contains(id)) {
                const int failures = m_tokenFailures.value(id) + 1;
                m_tokenFailures.insert(id, failures);
                if (failures < kRebootTokenAttempts)
                    continue;
                KYT_LOG_ERROR(QStringLiteral("Unable to retrieve the Vyk token for %1").arg(id));
                failActivation(*node, QStringLiteral("no token after its reboot"));
                // Its reboot was seen: a node given up before stays ActivateFailed, no longer
                // watched.
                node->m_rebootWatched = false;
            } else {
                if (node->m_state == CNodeData::NODE_ACTIVATE_FAILED)
                    liftActivationFailure(*node);
                setNodeState(*node, CNodeData::NODE_ACTIVATED, QStringLiteral("its reboot showed"));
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
    // Both are stored owing before: one left out here is published by a later recovery pass.
    leaveOutRefusedThere(activating);
    {
        // The walk left each Activating it asked for to this publication: what goes out now stays
        // left to it, and what this walk does not publish (no token, refused there) is the next
        // recovery pass's again.
        QMutexLocker locker(&m_mutex);
        QSet<QString> sent;
        for (const NodeDataPtr& node : qAsConst(activating)) {
            if (node)
                sent.insert(node->m_nodeId);
        }
        for (auto it = m_resultsPublishing.begin(); it != m_resultsPublishing.end();) {
            if (it.value().second == int(CNodeData::NODE_ACTIVATING) && it.value().first >= walkBegunMs
                && !sent.contains(it.key()))
                it = m_resultsPublishing.erase(it);
            else
                ++it;
        }
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        for (const NodeDataPtr& node : qAsConst(activating)) {
            if (node)
                m_resultsPublishing.insert(node->m_nodeId, qMakePair(nowMs, int(node->m_state)));
        }
    }
    if (!activating.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("Connecting to RisManager for Activating"));
        emit signalRisUpdateForActivating(activating);
    }
    activated += gaveUp;
    // Stored owing before: one whose stored address the appliance no longer lists for its
    // hardware, or the search found silent, waits for the address the owed-address search finds
    // answering, and a later recovery pass publishes it there.
    for (auto it = activated.begin(); it != activated.end();) {
        if (*it && m_heldBackIds.contains((*it)->m_nodeId)) {
            KYT_LOG_INFO(QStringLiteral("Node ID %1: its stored address %2 gets no publication now; its processor is "
                                        "looked for")
                             .arg((*it)->m_nodeId, (*it)->m_vykIp));
            it = activated.erase(it);
        } else {
            ++it;
        }
    }
    leaveOutRefusedThere(activated);
    if (!activated.isEmpty()) {
        // Stored owing, and published now: a recovery pass queued behind this check leaves the
        // publication to it (within its bound) rather than publish the same outcome a second time.
        QMutexLocker locker(&m_mutex);
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        for (const NodeDataPtr& node : qAsConst(activated)) {
            if (node)
                m_resultsPublishing.insert(node->m_nodeId, qMakePair(nowMs, int(node->m_state)));
        }
    }
    if (!activated.isEmpty())
        emit signalRisUpdateForActivation(activated);
    if (stop) {
        KYT_LOG_INFO(QStringLiteral("Stopping the pending reboot timer as there are no more reboot pending nodes or "
                                    "reboot completed nodes"));
        slotNodeManagerKillTimer();
    }
}

void CNodeManager::leaveOutRefusedThere(NodeDataList& nodes)
{
    // A stored address that refused the server's session gets it once a poll, whichever path
    // comes first: the recovery's republication (the reboot check then comes after it in the
    // poll, as in the first poll after a start, when the host's reboot showed right after the
    // recovery met the refusal) or this check (the recovery then comes after it, and leaves the
    // node alone in that poll). Whatever token the appliance gives for the host, each reaches
    // whoever answers there. The node stays owing for the next recovery pass. The publisher
    // notes the offer as it carries the session there, and holds back what comes after it.
    QMutexLocker locker(&m_mutex);
    for (auto it = nodes.begin(); it != nodes.end();) {
        const NodeDataPtr& node = *it;
        if (node && refusedThereLocked(node->m_nodeId, node->m_vykIp)) {
            KYT_LOG_INFO(QStringLiteral("Node ID %1: its stored address %2 refused its server's session in this poll; "
                                        "the reboot check's publication is left to the next recovery pass")
                             .arg(node->m_nodeId, node->m_vykIp));
            it = nodes.erase(it);
        } else {
            ++it;
        }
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
        // Read for a watch that ended while the check waited for vCenter (its node left the
        // wait): it says nothing of the node now.
        if (!m_pendingRebootIds.contains(id) && !m_watchedGivenUpIds.contains(id))
            continue;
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
            m_unaskedSinceMs.remove(id);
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
        CTableLock locker(*this);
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
                        // Watched on: a host rebooted by hand shows once its uptime can be read.
                        giveUpRebootLocked(*node, QStringLiteral("its uptime stayed unreadable"));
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
    if (!rebootByVcenter.isEmpty() && isStopOnItsWay()) {
        // A walk begun now would be cut by the stop: its requests may or may not reach vCenter,
        // and a host left in doubt is never asked again. Unasked, each is asked after the start.
        int hosts = 0;
        for (const QStringList& ids : qAsConst(rebootByVcenter))
            hosts += ids.size();
        KYT_LOG_INFO(QStringLiteral("A stop is on its way: no reboot walk begins; %1 hosts stay waiting for their "
                                    "reboot and are asked after the next start")
                         .arg(hosts));
        return;
    }
    rebootHostsOutsideLock(rebootByVcenter, activating);
}

void CNodeManager::addNodesForRecovery(const QStringList& ids, const NodeDataList& withTokens)
{
    QStringList sent;
    for (const NodeDataPtr& node : withTokens)
        sent.append(node->m_nodeId);
    CTableLock locker(*this);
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
    // What each asked host was before its Activating was stored: a request that never left
    // (vCenter took no connection for it, or the stop cut it before its reboot call began) puts
    // the host back to waiting exactly as it was.
    struct BeforeAsked {
        CNodeData::nodeStatus state;
        CNodeData::RISSyncStatus syncState;
        qint64 stateSinceMs;
        qint64 outcomeTakenMs;
        bool rebootWatched;
        qint64 unaskedSinceMs;
    };
    QHash<QString, BeforeAsked> beforeAsked;
    const BeforeRebootRequest beforeRequest = [this, &asked, &heldBack, &leftOut, &beforeAsked](const QString& id) {
        CTableLock locker(*this);
        const NodeDataPtr node = m_nodes.value(id);
        // Its state changed since the walk began, or its reboot was asked for meanwhile: not this
        // walk's to ask, nor to judge.
        if (!node || !isRebootState(node->m_state) || node->m_state == CNodeData::NODE_ACTIVATING) {
            leftOut.append(id);
            return false;
        }
        // A stop accepted while the walk waited for vCenter: the hosts after it are not asked.
        if (isStopOnItsWay()) {
            KYT_LOG_INFO(QStringLiteral("The reboot of host %1 is not asked for: a stop is on its way; it is asked "
                                        "after the next start")
                             .arg(id));
            heldBack.append(id);
            return false;
        }
        const CNodeData::nodeStatus before = node->m_state;
        const CNodeData::RISSyncStatus syncBefore = node->m_risSyncState;
        const BeforeAsked was{before,
                              syncBefore,
                              node->m_stateSinceMs,
                              node->m_outcomeTakenMs,
                              node->m_rebootWatched,
                              m_unaskedSinceMs.value(id, -1)};
        setNodeState(*node, CNodeData::NODE_ACTIVATING, QStringLiteral("its reboot is asked for"));
        // Not shown on its processor until the Activating publication writes it.
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        const qint64 activatingSinceMs = node->m_stateSinceMs;
        // The row is written as the lock is given back: the request leaves only once it holds
        // Activating.
        const bool stored = saveLocked(*node) && locker.unlock();
        locker.relock();
        const NodeDataPtr now = m_nodes.value(id);
        // Still as this request left it; another path may have changed it while its row was
        // written.
        const bool stillAsLeft =
            now && now->m_state == CNodeData::NODE_ACTIVATING && now->m_stateSinceMs == activatingSinceMs;
        if (!stored) {
            // Only what is still this request's goes back; a change made meanwhile stays. The
            // node stays marked unsaved: a write of a copy taken meanwhile (Activating) must not
            // count as storing the state it goes back to.
            if (stillAsLeft) {
                setNodeState(*now, before, QStringLiteral("its Activating state could not be stored"));
                if (now->m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY)
                    now->m_risSyncState = syncBefore;
                m_rowSeq.insert(id, ++m_lastRowSeq);
                markUnsavedLocked(QStringList{id});
            }
            KYT_LOG_ERROR(QStringLiteral("The reboot of host %1 is held back: its Activating state could not be stored; "
                                         "it is asked for once it is")
                              .arg(id));
            heldBack.append(id);
            return false;
        }
        if (!stillAsLeft) {
            // It moved on while its Activating was written: not this walk's to ask, nor to judge.
            leftOut.append(id);
            return false;
        }
        m_activatingSinceMs.insert(id, CNodeData::tokenClockMs());
        m_unaskedSinceMs.remove(id);
        // Stored owed, and published by this walk once vCenter has answered: a recovery pass that
        // comes meanwhile leaves it to that publication rather than write it a second time, over
        // whatever the appliance set on the page after the first.
        m_resultsPublishing.insert(id, qMakePair(QDateTime::currentMSecsSinceEpoch(), int(CNodeData::NODE_ACTIVATING)));
        beforeAsked.insert(id, was);
        asked.append(id);
        return true;
    };
    QHash<QString, RetCode> results;
    QStringList unasked;
    for (auto it = hostsByVcenter.constBegin(); it != hostsByVcenter.constEnd(); ++it) {
        const QHash<QString, RetCode> answered =
            rebootSource ? rebootSource(it.key(), it.value(), beforeRequest) : QHash<QString, RetCode>();
        for (const QString& id : it.value()) {
            // No answer: the walk had no session for this host (vCenter did not answer the login
            // in time, or the stop cut it) or gave its session up before this host's turn (an
            // earlier request ran past its bound). Nothing was asked and nothing refused: the host
            // keeps waiting and the next check asks for it in a session of its own.
            if (rebootSource && !answered.contains(id)) {
                unasked.append(id);
                continue;
            }
            results.insert(id, answered.value(id, RC_FAILURE));
        }
    }
    // The host's reboot request never left (vCenter took no connection for one of its calls, or
    // the stop cut it before its reboot call began). It goes back to waiting as stored before the
    // walk and counts as not asked, so the next check asks for it and the unasked bound still
    // ends the asking: the time it has waited unasked is kept. Its rows are written with the
    // lock given back.
    struct BackToWaiting {
        QString id;
        CNodeData::RISSyncStatus syncActivating;
        qint64 activatingSinceMs;
    };
    QList<BackToWaiting> backToWaiting;
    QStringList notStored;
    {
        CTableLock locker(*this);
        for (auto it = results.begin(); it != results.end();) {
            const QString id = it.key();
            const NodeDataPtr node = m_nodes.value(id);
            if (it.value() != RC_VCENTER_NOT_TAKEN || !asked.contains(id) || !node
                || node->m_state != CNodeData::NODE_ACTIVATING) {
                ++it;
                continue;
            }
            it = results.erase(it);
            const BeforeAsked was = beforeAsked.value(id);
            backToWaiting.append(BackToWaiting{id, node->m_risSyncState, node->m_stateSinceMs});
            setNodeState(*node, was.state, QStringLiteral("its reboot request never reached vCenter"));
            node->m_risSyncState = was.syncState;
            node->m_stateSinceMs = was.stateSinceMs;
            node->m_outcomeTakenMs = was.outcomeTakenMs;
            node->m_rebootWatched = was.rebootWatched;
            (void)saveLocked(*node);
        }
        (void)locker.unlock(&notStored);
    }
    QStringList ids;
    {
        CTableLock locker(*this);
        // A host that cannot be asked for an hour is given up, to be rebooted by hand: no reboot
        // of it is asked for from then on, and a boot that shows later still activates it.
        const qint64 nowMs = CNodeData::tokenClockMs();
        const qint64 unaskedBoundMs = CGlobal::scaledMs(m_rebootUnaskedBoundMs);
        QStringList notTaken;
        for (const BackToWaiting& back : qAsConst(backToWaiting)) {
            const QString& id = back.id;
            const BeforeAsked was = beforeAsked.value(id);
            const NodeDataPtr node = m_nodes.value(id);
            if (notStored.contains(id)) {
                // Activating is what the store holds: the host stays in it, in doubt as before,
                // unless it moved on from its waiting state meanwhile (that change stays). It
                // stays marked unsaved, as any node whose save failed.
                if (!node || node->m_state != was.state || node->m_stateSinceMs != was.stateSinceMs) {
                    KYT_LOG_ERROR(QStringLiteral("HOST %1: its reboot request never reached vCenter, but its waiting "
                                                 "state could not be stored again; it has moved on since")
                                      .arg(id));
                    continue;
                }
                setNodeState(*node, CNodeData::NODE_ACTIVATING, QStringLiteral("its waiting state could not be stored again"));
                node->m_risSyncState = back.syncActivating;
                node->m_stateSinceMs = back.activatingSinceMs;
                m_rowSeq.insert(id, ++m_lastRowSeq);
                markUnsavedLocked(QStringList{id});
                KYT_LOG_ERROR(QStringLiteral("HOST %1: its reboot request never reached vCenter %2, but its waiting "
                                             "state could not be stored again; it stays in Activating")
                                  .arg(id, node->m_vcenterIp));
                continue;
            }
            m_activatingSinceMs.remove(id);
            if (was.unaskedSinceMs >= 0)
                m_unaskedSinceMs.insert(id, was.unaskedSinceMs);
            asked.removeAll(id);
            notTaken.append(id);
            unasked.append(id);
            KYT_LOG_WARN(QStringLiteral("HOST %1: its reboot request never reached vCenter %2; it is back in state %3 "
                                        "and asked at the next check")
                             .arg(id, node ? node->m_vcenterIp : QString())
                             .arg(int(was.state)));
        }
        for (const QString& id : qAsConst(unasked)) {
            const NodeDataPtr node = m_nodes.value(id);
            if (!node || asked.contains(id) || !isRebootState(node->m_state)
                || node->m_state == CNodeData::NODE_ACTIVATING)
                continue;
            const qint64 since = m_unaskedSinceMs.value(id, -1);
            if (since < 0) {
                m_unaskedSinceMs.insert(id, nowMs);
                if (!notTaken.contains(id))
                    KYT_LOG_WARN(QStringLiteral("The reboot of host %1 could not be asked for (no vCenter session for "
                                                "it); it keeps waiting and is asked at the next check")
                                     .arg(id));
                continue;
            }
            if (nowMs - since <= unaskedBoundMs)
                continue;
            KYT_LOG_ERROR(QStringLiteral("The reboot of host %1 could not be asked for within %2 ms; it is not asked "
                                         "for: reboot the server manually")
                              .arg(id)
                              .arg(unaskedBoundMs));
            giveUpRebootLocked(*node, QStringLiteral("its reboot could not be asked for in time"));
            ids.append(id);
        }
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
            if (wasAsked) {
                // Its request left: vCenter's failure may be a lost answer to a reboot that goes
                // on. It is never asked again, but a boot after the deployment's end that shows
                // later still makes it Activated.
                giveUpRebootLocked(*node, QStringLiteral("its reboot request was refused"));
            } else {
                failActivation(*node, QStringLiteral("its reboot request was refused"));
                (void)saveLocked(*node);
            }
            ids.append(it.key());
        }
    }
    activating = snapshotsWithTokens(ids);
    // Activating or ActivateFailed is stored; without a token it cannot be published now, and
    // a refused reboot must never pass unsaid: the recovery publishes it.
    addNodesForRecovery(ids, activating);
}
