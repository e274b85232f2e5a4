// One poll of the appliances, from vCenter's host list to the hand-over to the node and job
// managers, and the provider registrations and deregistrations paced in small batches after it.
// Everything here runs on the interface's own thread.
#include "tessurainterface.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>

#include "eventwait.h"
#include "global.h"
#include "log.h"
#include "nodedata.h"
#include "processoraddresses.h"
#include "scheduletime.h"
#include "servicestop.h"

namespace {

const char* stateName(CTessuraInterface::PollState state)
{
    switch (state) {
    case CTessuraInterface::PollState::Idle: return "idle";
    case CTessuraInterface::PollState::Pass: return "the appliance pass";
    case CTessuraInterface::PollState::WaitingForRecovery: return "the node manager's recovery";
    case CTessuraInterface::PollState::WaitingForLastOperationTime: return "the last-operation time";
    }
    return "?";
}

} // namespace

// ---- one poll ----

void CTessuraInterface::slotPollPendingTessuraRequests(HostDataList changedHostDataList)
{
    KYT_LOG_INFO(QStringLiteral("Signal received from vCenter to process %1 number of new Hosts or Hosts with changed "
                                "configuration")
                     .arg(changedHostDataList.size()));
    // A poll that arrives while the last one still waits for an appliance (a poll cycle that
    // outlived its bound, say) would replace the appliance client and the lists under that
    // wait: it starts once the running one has returned.
    if (CEventWait::deferWhileServing(this, [this, changedHostDataList] {
            slotPollPendingTessuraRequests(changedHostDataList);
        })) {
        KYT_LOG_WARN(QStringLiteral("A new poll arrived while the last one still waits for an appliance; it starts "
                                    "once that one has returned"));
        return;
    }
    if (m_pollState != PollState::Idle) {
        // The application starts a poll only after the last one completed or after its bound on
        // a cycle ran out: the answer the last poll waited for is not coming.
        KYT_LOG_WARN(QStringLiteral("A new poll starts while the last one still waited for %1; that wait is given up")
                         .arg(QLatin1String(stateName(m_pollState))));
    }
    m_pollState = PollState::Pass;
    (void)copyTessuraApplianceListFromManagerData();
    (void)updateTessuraApplianceList();
    m_removedHostUUIDs.clear();
    m_removedProfileUUIDs.clear();
    m_removedHostProfileUUIDs.clear();
    m_batchSentUUIDs.clear();
    for (const hostData& host : qAsConst(changedHostDataList)) {
        if (host.profileUuid.isEmpty()) {
            KYT_LOG_INFO(QStringLiteral("Host %1 has no hardware UUID; no profile can name it").arg(host.hostId));
            continue;
        }
        removeDupEntriesFromHostDataHash(host.profileUuid);
        if (host.removed) {
            m_removedHostUUIDs.append(host.profileUuid);
            continue;
        }
        m_tessuraHostDataHashByTSUUID.insert(host.profileUuid, host);
        m_hostKeyByLowerUuid.insert(host.profileUuid.toLower(), host.profileUuid);
        KYT_LOG_INFO(QStringLiteral("Tessura Profile UUID %1 inserted into Host Data Cache").arg(host.profileUuid));
    }

    m_passRunning = true;
    m_pollTimings = CPollTimings();
    (void)pollTessuraRequests();
    m_passRunning = false;
    // Answers that came while the pass waited on the network, in the order they came.
    const QList<NodeDataList> registrations = m_deferredRegistrations;
    const QList<NodeDataList> deregistrations = m_deferredDeregistrations;
    m_deferredRegistrations.clear();
    m_deferredDeregistrations.clear();
    for (const NodeDataList& nodes : registrations)
        registrationAnswered(nodes);
    for (const NodeDataList& nodes : deregistrations)
        deregistrationAnswered(nodes);
    if (CServiceStop::hasBegun()) {
        // The stop cut what the pass waited for: what it found rests on waits the stop cut, not
        // on the peers' answers, so none of it is handed on (a processor is not taken for
        // silent, nor a force flag for unread); the next start polls afresh.
        KYT_LOG_INFO(QStringLiteral("The service stops: this poll's findings are not handed on"));
        m_pollState = PollState::Idle;
        return;
    }

    // The node manager forgets the nodes of profiles no appliance knows any more, once: at the
    // first pass in which every appliance gave its complete profile collection and every
    // vCenter its whole inventory. A request is missing for a host of an appliance or vCenter
    // that failed, so any earlier pass would have it drop nodes that still exist.
    const bool inventoryComplete = !m_inventoryCompleteSource || m_inventoryCompleteSource();
    if (m_firstPoll && !inventoryComplete)
        KYT_LOG_INFO(QStringLiteral("Not every vCenter gave its whole inventory; stale nodes are kept until one does"));
    if (m_firstPoll && m_passCollectedProfiles && inventoryComplete && !m_tessuraRequestHashByTSUUID.isEmpty()) {
        emit signalRemoveNodeDataExceptThisList(m_tessuraRequestHashByTSUUID.keys());
        m_firstPoll = false;
    }
    // Before the recovery: what the node manager learns here decides what it republishes, and
    // where.
    if (!m_shownFinishedUuids.isEmpty())
        emit signalOrdersShownFinished(m_shownFinishedUuids, m_shownFinishedStates, m_passStartMs);
    if (!m_answeredRequests.isEmpty())
        emit signalProcessorsAnswered(copies(m_answeredRequests));
    for (const CProcessorMove& move : qAsConst(m_processorMoves))
        emit signalProcessorAnswersElsewhere(move.nodeId, move.profileUuid, move.from, move.to);
    if (!m_storedSilentIds.isEmpty() || !m_storedAnsweringIds.isEmpty())
        emit signalStoredAddressesLearnt(m_storedSilentIds, m_storedSilentAddresses, m_storedAnsweringIds,
                                         m_passStartMs);
    emit signalOwedPublicationsHeldBack(m_heldBackNodes, m_passStartMs);
    sendRecoveryNodesSignal();
}

void CTessuraInterface::sendRecoveryNodesSignal()
{
    KYT_LOG_INFO(QStringLiteral("Signal to start recovery"));
    m_pollState = PollState::WaitingForRecovery;
    m_chainClock.start();
    emit signalRecover();
}

void CTessuraInterface::removeDupEntriesFromHostDataHash(const QString& profileUuid)
{
    const QString key = hostKeyFor(profileUuid);
    if (key.isEmpty() || key == profileUuid)
        return;
    m_tessuraHostDataHashByTSUUID.remove(key);
    m_hostKeyByLowerUuid.remove(key.toLower());
    KYT_LOG_INFO(QStringLiteral("Tessura Profile UUID %1 removed from Host Data Cache as it is not matching the new "
                                "Tessura Profile UUID %2")
                     .arg(key, profileUuid));
}

int CTessuraInterface::pollTessuraRequests()
{
    QList<TessuraAppliancePtr> appliances;
    {
        QMutexLocker locker(&m_listMutex);
        appliances = m_tessuraApplianceDataObjHash.values();
    }
    KYT_LOG_INFO(QStringLiteral("Polling for Pending requests from %1 number of Tessura Appliances").arg(appliances.size()));
    // A poll given up before its hand-over left its requests marked: this pass finds them again.
    m_tessuraChangedPendingRequests.clear();
    m_changedPendingUuids.clear();
    m_tessuraPendingFailedVykRequests.clear();
    m_completedSinceCollection.clear();
    m_answeredRequests.clear();
    m_processorMoves.clear();
    m_heldBackNodes.clear();
    m_storedSilentIds.clear();
    m_storedSilentAddresses.clear();
    m_storedAnsweringIds.clear();
    m_shownFinishedUuids.clear();
    m_shownFinishedStates.clear();
    m_forceFlagUnreadRequests.clear();
    m_passStartMs = QDateTime::currentMSecsSinceEpoch();
    // An address that refused a server's session may be offered it once in this poll.
    mp_processorAddresses->beginPoll();
    // Between two recovery passes: what a search beside the last polls found is taken before
    // this pass reads anything, and the node manager hears of it before this poll's recovery.
    takeOwedSearchFindings();
    // Cleared by any appliance that cannot be read whole in this pass.
    m_passCollectedProfiles = !appliances.isEmpty();
    int result = RC_FAILURE;
    QElapsedTimer clock;
    // Runs one step and books its time.
    const auto timed = [&clock](qint64& booked, const std::function<int()>& step) {
        clock.restart();
        const int stepResult = step();
        booked += clock.elapsed();
        return stepResult;
    };
    for (const TessuraAppliancePtr& appliance : qAsConst(appliances)) {
        result = timed(m_pollTimings.collectionMs, [&] {
            int opened = openApplianceClient(appliance);
            if (opened == RC_OK) {
                opened = loginTessura(appliance, false);
                if (opened != RC_OK)
                    KYT_LOG_INFO(QStringLiteral("Login to Tessura Appliance Failed"));
                else
                    (void)getAndUpdateTessuraDateTime(appliance);
            }
            return opened;
        });
        if (result != RC_OK) {
            m_passCollectedProfiles = false;
            closeApplianceClient();
            continue;
        }
        result = timed(m_pollTimings.collectionMs, [&] { return getTessuraServerProfiles(appliance); });
        if (result != RC_OK || !m_lastCollectionComplete)
            m_passCollectedProfiles = false;
        if (result != RC_OK) {
            KYT_LOG_INFO(QStringLiteral("Getting Server Profiles from Tessura Appliance Failed"));
        } else {
            result = timed(m_pollTimings.profileFilterMs, [&] { return filterTessuraServerProfiles(appliance); });
            if (result != RC_OK) {
                KYT_LOG_INFO(QStringLiteral("Filtering Tessura profiles failed or There are no profiles matching with "
                                            "ESXi hosts managed by Vcenter"));
            } else {
                result = timed(m_pollTimings.collectionMs, [&] { return getTessuraServerHardwares(appliance); });
                if (result != RC_OK) {
                    KYT_LOG_INFO(QStringLiteral("Getting Server Hardware data from Tessura Appliance Failed"));
                } else {
                    result = timed(m_pollTimings.hardwareFilterMs, [&] { return filterTessuraServerHardwares(appliance); });
                    if (result == RC_FAILURE)
                        KYT_LOG_INFO(QStringLiteral("Filtering Tessura Server Hardware Failed or There are no Pending "
                                                    "requests"));
                }
            }
        }
        closeApplianceClient();
    }
    // The trees are read; the next appliance or poll collects afresh. What they and the answers
    // took goes back to the system, so that one large collection does not set the service's
    // size for good.
    m_tessuraServerProfileData.reset();
    m_tessuraServerHardwareData.reset();
    CHIntent::releaseFreedMemory();
    // The nodes every appliance's read picked are searched for beside the rest of the poll.
    startOwedSearch();
    return result;
}

void CTessuraInterface::slotRecoverySucceeded()
{
    if (m_pollState != PollState::WaitingForRecovery) {
        // The node manager's reboot check reports recoveries too; only the one this poll asked
        // for continues it.
        KYT_LOG_INFO(QStringLiteral("Recovery reported while the poll is at %1; ignored")
                         .arg(QLatin1String(stateName(m_pollState))));
        return;
    }
    KYT_LOG_INFO(QStringLiteral("Signal to set last operation time"));
    m_pollState = PollState::WaitingForLastOperationTime;
    emit signalSetLastOperationTime();
}

void CTessuraInterface::slotSetLastOperationTimeCompleted()
{
    if (m_pollState != PollState::WaitingForLastOperationTime) {
        KYT_LOG_INFO(QStringLiteral("Last-operation time reported while the poll is at %1; ignored")
                         .arg(QLatin1String(stateName(m_pollState))));
        return;
    }
    if (CServiceStop::hasBegun()) {
        KYT_LOG_INFO(QStringLiteral("The service stops: this poll's requests are not handed on"));
        m_pollState = PollState::Idle;
        return;
    }
    dropRequestsCompletedSinceCollection();
    sendPendingFailedTessuraRequeststoNodeManager();
    sendPendingTessuraRequeststoJobManager();
    m_pollState = PollState::Idle;
    m_pollTimings.chainMs = m_chainClock.elapsed();
    m_lastPollTimings = m_pollTimings;
    KYT_LOG_INFO(QStringLiteral("Poll took %1 ms collecting, %2 ms on profiles, %3 ms on hardware and %4 ms in the "
                                "hand-over chain; the owed-address search it took findings from took %5 ms beside it")
                     .arg(m_pollTimings.collectionMs)
                     .arg(m_pollTimings.profileFilterMs)
                     .arg(m_pollTimings.hardwareFilterMs)
                     .arg(m_pollTimings.chainMs)
                     .arg(m_pollTimings.owedSearchMs));
    slotSendRegisterDeregisterRequests();
    KYT_LOG_INFO(QStringLiteral("Signalling Polling operation is complete"));
    emit signalPollingOperationCompleted();
}

// Copies: the receivers work on requests of their own while the next poll updates these.
void CTessuraInterface::sendPendingFailedTessuraRequeststoNodeManager()
{
    if (m_tessuraPendingFailedVykRequests.isEmpty())
        return;
    KYT_LOG_INFO(QStringLiteral("Signal Node Manager to process %1 number of Pending Requests which have failed Vyk "
                                "connectivity check")
                     .arg(m_tessuraPendingFailedVykRequests.size()));
    emit signalPendingFailedTessuraRequests(copies(m_tessuraPendingFailedVykRequests));
}

void CTessuraInterface::sendPendingTessuraRequeststoJobManager()
{
    keepOrdersAlreadyDeployed();
    holdOrdersAwaitingForceFlag();
    // The job manager hears from every poll, also one with nothing new: a scheduled batch
    // becomes due between polls, and a waiting scheduled order is handed over only when it
    // changes, so the orders still shown tell it which of its jobs were withdrawn.
    emit signalTessuraOrdersShown(shownOrders());
    if (m_tessuraChangedPendingRequests.isEmpty()) {
        emit signalTessuraQueueRead(TessuraRequestList());
        return;
    }
    KYT_LOG_INFO(QStringLiteral("Signal Job Manager to process %1 number Pending Requests")
                     .arg(m_tessuraChangedPendingRequests.size()));
    const TessuraRequestList handedOver = copies(m_tessuraChangedPendingRequests);
    // Only now is a request the job manager's: a poll given up before this point leaves its
    // requests marked, and the next poll hands them over.
    for (const TessuraRequestPtr& request : qAsConst(m_tessuraChangedPendingRequests)) {
        request->m_newOrChanged = false;
        // What was learnt of the processor's addresses belonged to the node's last order.
        mp_processorAddresses->forget(request->m_hostId);
    }
    // The registration batches slow down while the job manager works on them; orders kept
    // above start no deployment, whose end would bring the pace back.
    m_deployRunning = true;
    emit signalTessuraQueueRead(handedOver);
}

QStringList CTessuraInterface::shownOrders()
{
    QSet<QString> configured;
    {
        QMutexLocker locker(&m_listMutex);
        for (auto it = m_tessuraApplianceDataObjHash.cbegin(); it != m_tessuraApplianceDataObjHash.cend(); ++it)
            configured.insert(it.key());
    }
    // An appliance no longer configured shows nothing any more.
    for (auto it = m_shownOrdersByAppliance.begin(); it != m_shownOrdersByAppliance.end();) {
        if (configured.contains(it.key()))
            ++it;
        else
            it = m_shownOrdersByAppliance.erase(it);
    }
    QSet<QString> all;
    for (const QSet<QString>& uuids : qAsConst(m_shownOrdersByAppliance))
        all.unite(uuids);
    QStringList list = all.values();
    list.sort();
    return list;
}

void CTessuraInterface::keepOrdersAlreadyDeployed()
{
    // The appliance learns an order's outcome from the host's processor and may show it pending
    // long after the run (a lagging appliance, a processor that was not written or does not
    // answer, a start in between); this service's own memory of handed-over orders ends with
    // the process, the node table keeps the run. An order whose run goes on, or whose outcome
    // the node holds with no retry shown since, is not handed over, whatever marked it (a start,
    // a completion report, a schedule): it would refresh the node to Pending and stage, deploy
    // and reboot the host again. The node keeps its state; the recovery publishes what its
    // processor has not yet been shown. The order is judged again at every poll that reads it,
    // so a retry or a change made later is still seen.
    if (!m_orderVerdictSource)
        return;
    for (auto it = m_tessuraChangedPendingRequests.begin(); it != m_tessuraChangedPendingRequests.end();) {
        const TessuraRequestPtr request = *it;
        // The node manager's own copy (not the row, which a failed save may have left behind).
        const COrderVerdict::Verdict verdict = m_orderVerdictSource(*request);
        if (verdict.kind != COrderVerdict::OUTCOME_STANDS && verdict.kind != COrderVerdict::RUN_GOES_ON) {
            ++it;
            continue;
        }
        const QString uuid = request->m_serverProfileUuid;
        if (verdict.kind == COrderVerdict::RUN_GOES_ON)
            KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1: the run of node %2 goes on; the request%3 waits for "
                                        "its end and is not handed over now")
                             .arg(uuid, request->m_hostId,
                                  verdict.changed() ? QStringLiteral(" (") + verdict.change + QLatin1Char(')') : QString()));
        else
            KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1: node %2 already ran this request; it keeps its state "
                                        "and is not handed over again")
                             .arg(uuid, request->m_hostId));
        request->m_newOrChanged = false;
        m_changedPendingUuids.remove(uuid);
        it = m_tessuraChangedPendingRequests.erase(it);
    }
}

bool CTessuraInterface::isScheduleMissedWhileWaiting(const CTessuraRequest& request)
{
    if (!CScheduleTime::isValid(request.m_scheduleDateTime))
        return false;
    const QString now = getTessuraDateTime(request.m_applianceIp, false);
    return CScheduleTime::isValid(now)
           && CScheduleTime::minutesRemaining(request.m_scheduleDateTime, now) < -CScheduleTime::MISSED_AFTER_MINUTES;
}

void CTessuraInterface::holdOrdersAwaitingForceFlag()
{
    // An order's force flag is what the appliance wrote on the host's processor; a processor
    // that refuses that read (or whose token could not be had) has told nothing. Handed over
    // with the default, the order would run unforced and, once a later poll reads the flag,
    // look changed and run a second time. So an order its node has not run waits, for as long
    // as it takes, and runs once with the flag read. The job manager is not told: the order
    // stays among the orders shown, so a job it accepted before keeps its time. A scheduled one
    // still waiting when its time is past the job manager's grace goes over to be failed as
    // missed, which runs nothing.
    TessuraRequestList waiting;
    QSet<QString> handedOver;
    const auto missed = [this](const TessuraRequestPtr& request) {
        if (!isScheduleMissedWhileWaiting(*request))
            return false;
        KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1: its force flag is still unread %2 minutes after its "
                                    "schedule %3; it goes to the job manager as a missed schedule")
                         .arg(request->m_serverProfileUuid)
                         .arg(CScheduleTime::MISSED_AFTER_MINUTES)
                         .arg(request->m_scheduleDateTime));
        return true;
    };
    for (auto it = m_tessuraChangedPendingRequests.begin(); it != m_tessuraChangedPendingRequests.end();) {
        const TessuraRequestPtr request = *it;
        if (request->m_forceFlagRead) {
            ++it;
            continue;
        }
        if (missed(request)) {
            handedOver.insert(request->m_serverProfileUuid);
            ++it;
            continue;
        }
        m_changedPendingUuids.remove(request->m_serverProfileUuid);
        it = m_tessuraChangedPendingRequests.erase(it);
        waiting.append(request);
    }
    for (const TessuraRequestPtr& request : qAsConst(m_forceFlagUnreadRequests)) {
        // An order whose run goes on or whose outcome stands keeps the rule above: nothing is
        // handed over for it.
        if (m_orderVerdictSource) {
            const COrderVerdict::Kind kind = m_orderVerdictSource(*request).kind;
            if (kind == COrderVerdict::OUTCOME_STANDS || kind == COrderVerdict::RUN_GOES_ON)
                continue;
        }
        const QString uuid = request->m_serverProfileUuid;
        if (missed(request)) {
            if (!m_changedPendingUuids.contains(uuid)) {
                m_tessuraChangedPendingRequests.append(request);
                m_changedPendingUuids.insert(uuid);
            }
            handedOver.insert(uuid);
            continue;
        }
        if (!waiting.contains(request))
            waiting.append(request);
    }

    QSet<QString> waitingNow;
    for (const TessuraRequestPtr& request : qAsConst(waiting)) {
        const QString uuid = request->m_serverProfileUuid;
        waitingNow.insert(uuid);
        if (!m_forceFlagWaits.contains(uuid)) {
            KYT_LOG_ERROR(QStringLiteral("Tessura profile UUID %1: management processor %2 of host %3 does not let its "
                                         "server settings be read, so the force flag of its order is unknown; the "
                                         "order waits until a poll reads it")
                              .arg(uuid, request->m_vykIp, request->m_hostId));
        }
        m_forceFlagWaits.insert(uuid, request->m_hostId);
    }
    QStringList released;
    for (auto it = m_forceFlagWaits.begin(); it != m_forceFlagWaits.end();) {
        const QString uuid = it.key();
        if (waitingNow.contains(uuid)) {
            ++it;
            continue;
        }
        const TessuraRequestPtr request = m_tessuraRequestHashByTSUUID.value(uuid);
        const bool read = request && request->m_forceFlagRead;
        // An order this pass did not come to (its appliance not read, its server off) waits on.
        if (request && !read && !handedOver.contains(uuid) && !m_shownNotPendingUuids.contains(uuid)) {
            ++it;
            continue;
        }
        if (read)
            KYT_LOG_INFO(QStringLiteral("Tessura profile UUID %1: the force flag of its order is read; it waits no "
                                        "longer")
                             .arg(uuid));
        released.append(it.value());
        it = m_forceFlagWaits.erase(it);
    }
    if (!waiting.isEmpty() || !released.isEmpty())
        emit signalOrdersAwaitingForceFlag(copies(waiting), released);
}

// ---- completion reports ----

void CTessuraInterface::slotTessuraRequestCompleted(QStringList profileIds)
{
    KYT_LOG_INFO(QStringLiteral("Update completed signal received from Job Manager for %1 number of Tessura Profiles")
                     .arg(profileIds.size()));
    for (const QString& uuid : qAsConst(profileIds)) {
        if (!m_tessuraRequestHashByTSUUID.contains(uuid)) {
            KYT_LOG_INFO(QStringLiteral("tessuraRequest hash doesnot contain %1").arg(uuid));
            continue;
        }
        const TessuraRequestPtr request = m_tessuraRequestHashByTSUUID.value(uuid);
        if (!request) {
            KYT_LOG_INFO(QStringLiteral("Tessura Request is not having any data for %1").arg(uuid));
            continue;
        }
        KYT_LOG_INFO(QStringLiteral("Update completed for Tessura Profile UUID %1 Host Id %2")
                         .arg(request->m_serverProfileUuid, request->m_hostId));
        request->m_updateStatus = kStatusCompleted;
        m_completedSinceCollection.insert(uuid);
    }
}

void CTessuraInterface::dropRequestsCompletedSinceCollection()
{
    // Takes out of `list` the requests whose job ended after this poll read them, each told with
    // `text` (%1: the profile) and handed to `drop`.
    const auto dropEnded = [this](TessuraRequestList& list, const QString& text,
                                  const std::function<void(CTessuraRequest&)>& drop) {
        for (auto it = list.begin(); it != list.end();) {
            const QString uuid = (*it)->m_serverProfileUuid;
            if (!m_completedSinceCollection.contains(uuid)) {
                ++it;
                continue;
            }
            KYT_LOG_INFO(text.arg(uuid));
            drop(**it);
            it = list.erase(it);
        }
    };
    // The recovery of this very pass can end a host's job (a staging cut short by a restart is
    // reported failed); handing over the request collected before that would start the job
    // again, and a restart in between would leave the host waiting for a request the
    // appliance no longer has. The next poll asks the appliance again, so a request that is
    // still pending there (a new baseline, say) is not lost.
    dropEnded(m_tessuraChangedPendingRequests,
              QStringLiteral("Tessura profile UUID %1 ended its job after this poll read it; its request waits for the "
                             "next poll"),
              [](CTessuraRequest& request) { request.m_newOrChanged = true; });
    // A job that ended after the probe ended, as a rule, through a publication its processor
    // took: the probe's word that the processor was silent is then older than that answer, and
    // once the appliance has learnt the outcome no later probe would lift it from the node. While
    // the appliance still shows the request, the next poll probes again.
    dropEnded(m_tessuraPendingFailedVykRequests,
              QStringLiteral("Tessura profile UUID %1 ended its job after this poll found its processor silent; that "
                             "finding is not passed on"),
              [](CTessuraRequest&) {});
}

void CTessuraInterface::slotDeployCompleted()
{
    m_deployRunning = false;
}

// ---- registration and deregistration batches ----

bool CTessuraInterface::isBatchTimerActive() const
{
    return mp_batchTimer && mp_batchTimer->isActive();
}

void CTessuraInterface::slotSendRegisterDeregisterRequests()
{
    if (m_passRunning) {
        // The batch step at the end of this poll sends what is due.
        return;
    }
    if (mp_batchTimer)
        mp_batchTimer->stop();
    if (m_batchInFlight && m_batchSentClock.isValid()
        && m_batchSentClock.elapsed() < CGlobal::scaledMs(kBatchAnswerBoundMs)) {
        // One batch at a time: its answer re-arms the timer.
        return;
    }
    if (m_batchInFlight)
        KYT_LOG_WARN(QStringLiteral("The last provider batch was never answered; the next one goes out"));
    m_batchInFlight = false;
    m_batchSize = m_deployRunning ? kDeployBatchSize : kBatchSize;
    m_batchIntervalMs = m_deployRunning ? kDeployBatchIntervalMs : kBatchIntervalMs;
    if (!m_tessuraUninitializedRequestHash.isEmpty()) {
        if (sendProviderRegistrationRequestsNodeManager())
            return;
        // Every registration left has gone out in this poll: deregistrations are not held up
        // by registrations that keep failing.
    }
    if (!m_removedHostProfileUUIDs.isEmpty() || !m_removedProfileUUIDs.isEmpty())
        (void)sendDeregisterRequestsToNodeManager();
}

bool CTessuraInterface::sendProviderRegistrationRequestsNodeManager()
{
    const TessuraRequestList batch = getRequestsForBatch(m_batchSize);
    if (batch.isEmpty())
        return false;
    KYT_LOG_INFO(QStringLiteral("Signal Node Manager to process %1 number provider registration requests")
                     .arg(batch.size()));
    m_batchInFlight = true;
    m_batchSentClock.start();
    emit signalRegisterKYTProvider(copies(batch));
    return true;
}

TessuraRequestList CTessuraInterface::getRequestsForBatch(int size)
{
    TessuraRequestList batch;
    for (auto it = m_tessuraUninitializedRequestHash.constBegin();
         it != m_tessuraUninitializedRequestHash.constEnd() && batch.size() < size; ++it) {
        const TessuraRequestPtr& request = it.value();
        if (!request || m_batchSentUUIDs.contains(request->m_serverProfileUuid))
            continue;
        m_batchSentUUIDs.append(request->m_serverProfileUuid);
        batch.append(request);
    }
    return batch;
}

bool CTessuraInterface::sendDeregisterRequestsToNodeManager()
{
    KYT_LOG_INFO(QStringLiteral("sendDeregisterRequestsToNodeManager"));
    TessuraRequestList batch;
    // Each request goes out at most once per poll from either list: a request the node manager
    // holds no node for is answered at once and would otherwise go out again at every step.
    for (const QStringList* list : {&m_removedHostProfileUUIDs, &m_removedProfileUUIDs}) {
        for (const QString& uuid : *list) {
            if (batch.size() >= m_batchSize)
                break;
            const TessuraRequestPtr request = m_tessuraRequestHashByTSUUID.value(uuid);
            if (!request || m_batchSentUUIDs.contains(request->m_serverProfileUuid))
                continue;
            m_batchSentUUIDs.append(request->m_serverProfileUuid);
            batch.append(request);
        }
    }
    if (batch.isEmpty())
        return false;
    KYT_LOG_INFO(QStringLiteral("Signalling Provider deregistration for %1 number of Vyks").arg(batch.size()));
    m_batchInFlight = true;
    m_batchSentClock.start();
    emit signalCleanupNodeDetails(copies(batch));
    return true;
}

void CTessuraInterface::armBatchTimer()
{
    m_batchInFlight = false;
    if (!mp_batchTimer) {
        // Made here, on the interface's thread, so it runs there.
        mp_batchTimer = new QTimer(this);
        mp_batchTimer->setSingleShot(true);
        connect(mp_batchTimer, &QTimer::timeout, this, &CTessuraInterface::slotSendRegisterDeregisterRequests);
    }
    mp_batchTimer->start(CGlobal::scaledMs(m_batchIntervalMs));
}

void CTessuraInterface::slotProviderRegistrationCompleted(NodeDataList nodes)
{
    if (m_passRunning) {
        m_deferredRegistrations.append(nodes);
        return;
    }
    registrationAnswered(nodes);
}

void CTessuraInterface::registrationAnswered(const NodeDataList& nodes)
{
    KYT_LOG_INFO(QStringLiteral("Received %1 number nodes after provider registration").arg(nodes.size()));
    for (const NodeDataPtr& node : nodes) {
        if (!node)
            continue;
        const QString uuid = node->m_jobId;
        if (!m_tessuraUninitializedCompletedTSUUIDs.contains(uuid))
            m_tessuraUninitializedCompletedTSUUIDs.append(uuid);
        m_tessuraUninitializedRequestHash.remove(uuid);
    }
    armBatchTimer();
}

void CTessuraInterface::slotDeregisterProviderCompleted(NodeDataList nodes)
{
    if (m_passRunning) {
        m_deferredDeregistrations.append(nodes);
        return;
    }
    deregistrationAnswered(nodes);
}

void CTessuraInterface::deregistrationAnswered(const NodeDataList& nodes)
{
    KYT_LOG_INFO(QStringLiteral("slotDeregisterProviderCompleted"));
    QStringList hostIds;
    for (const NodeDataPtr& node : nodes) {
        if (!node)
            continue;
        const QString uuid = node->m_jobId;
        mp_processorAddresses->forget(node->m_nodeId);
        if (m_removedHostProfileUUIDs.contains(uuid)) {
            hostIds.append(node->m_nodeId);
            for (const QString& removed : qAsConst(m_removedHostUUIDs)) {
                if (removed.compare(uuid, Qt::CaseInsensitive) == 0) {
                    m_tessuraHostDataHashByTSUUID.remove(removed);
                    m_hostKeyByLowerUuid.remove(removed.toLower());
                    break;
                }
            }
        }
        // The interface's own request goes; the receivers only ever had copies.
        m_tessuraRequestHashByTSUUID.remove(uuid);
        m_shownNotPendingUuids.remove(uuid);
        for (auto it = m_tessuraSHUriIdHashByTSUUID.begin(); it != m_tessuraSHUriIdHashByTSUUID.end(); ++it) {
            if (it.value() == uuid) {
                m_tessuraSHUriIdHashByTSUUID.erase(it);
                break;
            }
        }
        if (m_tessuraUninitializedCompletedTSUUIDs.contains(uuid, Qt::CaseInsensitive))
            m_tessuraUninitializedCompletedTSUUIDs.removeAll(uuid);
        m_tessuraUninitializedRequestHash.remove(uuid);
        {
            QMutexLocker locker(&m_tokenTargetsMutex);
            m_tokenTargets.remove(uuid);
        }
    }
    if (!hostIds.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("Signalling signalRemoveHostData"));
        emit signalRemoveHostData(hostIds);
    }
    armBatchTimer();
}

// ---- entry points of the earlier request flow ----

RetCode CTessuraInterface::setTessuraUserName(const QString& userName)
{
    Q_UNUSED(userName);
    return RC_OK;
}

RetCode CTessuraInterface::setTessuraPassword(const QString& password)
{
    Q_UNUSED(password);
    return RC_OK;
}

RetCode CTessuraInterface::setTessuraIP(const QString& address)
{
    Q_UNUSED(address);
    return RC_OK;
}

RetCode CTessuraInterface::createLoginSession()
{
    return RC_OK;
}

RetCode CTessuraInterface::addPendingRequestsToQueue()
{
    return RC_OK;
}

RetCode CTessuraInterface::checkForTimeOut()
{
    return RC_OK;
}

RetCode CTessuraInterface::checkForQueueFill()
{
    return RC_OK;
}

RetCode CTessuraInterface::slotTessuraResignalRequestfromJobmanager()
{
    return RC_OK;
}

RetCode CTessuraInterface::slotsignalTessuraProfileList(QStringList tessuraProfileList)
{
    Q_UNUSED(tessuraProfileList);
    return RC_OK;
}

QString CTessuraInterface::convertToValidIPv6Address(const QString& address)
{
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
        return address;
    return QLatin1Char('[') + address + QLatin1Char(']');
}
