#include "orderverdict.h"

#include "nodedata.h"
#include "scheduletime.h"
#include "statewriterecord.h"
#include "tessurarequest.h"

namespace {

bool sameText(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A field one side leaves empty says nothing about the other's (a page without a baseline URI).
bool differsWhereBothKnown(const QString& a, const QString& b)
{
    return !a.isEmpty() && !b.isEmpty() && !sameText(a, b);
}

bool isTakenBefore(const CNodeData& node, qint64 readStartedMs)
{
    return node.m_outcomeTakenMs > 0 && readStartedMs > 0 && node.m_outcomeTakenMs <= readStartedMs;
}

// A host installed and waiting for its reboot holds no outcome to try again: the same order set
// pending there would only install what already waits for that reboot. It keeps its outcome
// until the reboot ends the wait; another order is a new one.
bool admitsRetry(int state)
{
    return !COrderVerdict::isRebootWaitState(state);
}

// What shows that the outcome the node holds reached its peers, so that the same order pending
// again is the operator's: a read of the server settings begun after the outcome was answered as
// taken there, or the appliance's showing the order finished while the node held that outcome. The
// mark is ended by any change of the node's state (a reboot the mode change led to included): it
// belongs to the outcome it was read for. A host waiting for its reboot has no outcome to retry.
bool outcomeShownBefore(const CNodeData& node, qint64 readStartedMs)
{
    return COrderVerdict::isOutcomeState(node.m_state) && admitsRetry(node.m_state)
           && (node.m_orderShownFinished || isTakenBefore(node, readStartedMs));
}

// The same order on the page at two reads: every field as it was, one the earlier read left empty
// included (a baseline named where the page named none is an order placed). The service's own
// write changes none of these fields.
bool isSamePageOrder(const COrderVerdict::Order& earlier, const COrderVerdict::Order& later)
{
    return sameText(earlier.baseline, later.baseline) && sameText(earlier.installType, later.installType)
           && earlier.forceKnown == later.forceKnown && (!earlier.forceKnown || earlier.force == later.force)
           && COrderVerdict::isSameSchedule(earlier.schedule, later.schedule);
}

} // namespace

COrderVerdict::Order COrderVerdict::orderOf(const CTessuraRequest& request)
{
    Order order;
    order.profile = request.m_serverProfileUuid;
    order.host = request.m_hostId;
    order.baseline = request.m_qomId;
    order.installType = request.m_installType;
    // The profile's flag, not the page's: a flag the server settings alone name (with "Pending"
    // or without) asks for nothing the profile does not, and the page's flag read anew at every
    // poll would otherwise make an outcome's order look changed and run it again.
    order.force = request.m_profileForceInstall;
    order.forceKnown = true;
    order.schedule = request.m_scheduleDateTime;
    return order;
}

COrderVerdict::Order COrderVerdict::orderOf(const CNodeData& node)
{
    Order order;
    order.profile = node.m_jobId;
    order.host = node.m_nodeId;
    order.baseline = node.m_qomId;
    order.installType = node.m_installType;
    order.force = node.m_profileForceFlag == 1;
    order.forceKnown = node.m_profileForceFlag >= 0;
    order.schedule = node.m_scheduleDateTime;
    return order;
}

COrderVerdict::Order COrderVerdict::pageOrderOf(const CNodeData& node)
{
    Order order = orderOf(node);
    order.force = node.m_forceFlag;
    order.forceKnown = true;
    return order;
}

QString COrderVerdict::changeOf(const Order& now, const Order& accepted)
{
    if (!sameText(now.profile, accepted.profile))
        return QStringLiteral("profile %1 (was %2)").arg(now.profile, accepted.profile);
    if (!sameText(now.baseline, accepted.baseline))
        return QStringLiteral("baseline %1 (was %2)").arg(now.baseline, accepted.baseline);
    if (!sameText(now.installType, accepted.installType))
        return QStringLiteral("install type %1 (was %2)").arg(now.installType, accepted.installType);
    if (now.forceKnown && accepted.forceKnown && now.force != accepted.force)
        return QStringLiteral("force flag %1 (was %2)").arg(now.force ? 1 : 0).arg(accepted.force ? 1 : 0);
    // An order accepted without a schedule is compared by what it asks besides: the time it
    // shows is no change of it.
    if (!accepted.schedule.isEmpty() && !isSameSchedule(now.schedule, accepted.schedule))
        return QStringLiteral("schedule \"%1\" (was \"%2\")").arg(now.schedule, accepted.schedule);
    return QString();
}

QString COrderVerdict::changeOfRun(const CNodeData& stored, const CNodeData& ran)
{
    // A run's copy carries what was run and the schedule it was dispatched under; what says whom
    // it was run for stays the stored node's. A copy without a schedule is compared by the rest,
    // as an order accepted without one is.
    // The run took the page's force flag: compared with the one the stored node would run now.
    Order runOrder = pageOrderOf(stored);
    runOrder.baseline = ran.m_qomId;
    runOrder.installType = ran.m_installType;
    runOrder.force = ran.m_forceFlag;
    runOrder.schedule = ran.m_scheduleDateTime;
    return changeOf(pageOrderOf(stored), runOrder);
}

bool COrderVerdict::isSameSchedule(const QString& a, const QString& b)
{
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() && b.isEmpty();
    const QDateTime first = CScheduleTime::parse(a);
    const QDateTime second = CScheduleTime::parse(b);
    if (first.isValid() && second.isValid())
        return first == second;
    return sameText(a, b);
}

bool COrderVerdict::isRebootWaitState(int state)
{
    return state == CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED || state == CNodeData::NODE_INSTALLED_PENDING_REBOOT;
}

bool COrderVerdict::isRunState(int state, bool serviceReboots)
{
    // Where the service reboots hosts itself, the run goes on until the reboot it asks for has
    // shown: a deployed host waits in 10 (or 17) for the reboot check's next tick to ask.
    if (serviceReboots && isRebootWaitState(state))
        return true;
    switch (state) {
    case CNodeData::NODE_STAGING:
    case CNodeData::NODE_STAGED:
    case CNodeData::NODE_INSTALLING_UNUSED_7:
    case CNodeData::NODE_DEPLOYING:
    case CNodeData::NODE_ACTIVATING:
        return true;
    default:
        return false;
    }
}

bool COrderVerdict::isWaitingState(int state)
{
    return state == CNodeData::NODE_REQUEST_ACCEPTED || state == CNodeData::NODE_SCHEDULED
           || state == CNodeData::NODE_SCHEDULE_DELAYED;
}

bool COrderVerdict::hasReachedDeployment(int state)
{
    return (state >= CNodeData::NODE_INSTALL_SUCCESS && state <= CNodeData::NODE_ACTIVATED)
           || state == CNodeData::NODE_ACTIVATING || state == CNodeData::NODE_ACTIVATE_FAILED;
}

bool COrderVerdict::isTakenBackByChangedPage(int state)
{
    return isWaitingState(state);
}

bool COrderVerdict::isOutcomeState(int state, bool serviceReboots)
{
    if (isRunState(state, serviceReboots))
        return false;
    return (state >= CNodeData::NODE_INSTALL_SUCCESS && state <= CNodeData::NODE_ACTIVATED)
           || state == CNodeData::NODE_STAGE_FAILED || state == CNodeData::NODE_ACTIVATE_FAILED
           || state == CNodeData::NODE_SCHEDULE_FAILED;
}

COrderVerdict::CutShort COrderVerdict::cutShortAtStart(int state, bool deploymentMayHaveRun)
{
    switch (state) {
    case CNodeData::NODE_STAGING:
    case CNodeData::NODE_STAGED:
        return STAGING_CUT_SHORT;
    case CNodeData::NODE_DEPLOYING:
        // Its "Installing" is stored before the deployment is handed to the engine, and the
        // engine's program runs only once the run naming the node is on record: without one,
        // nothing was deployed and only the staging's end was cut.
        return deploymentMayHaveRun ? DEPLOYMENT_CUT_SHORT : STAGING_CUT_SHORT;
    case CNodeData::NODE_INSTALLING_UNUSED_7:
        // Stored by an older version, which kept no record of its runs.
        return DEPLOYMENT_CUT_SHORT;
    default:
        return NOT_CUT_SHORT;
    }
}

bool COrderVerdict::isRetryPending(const CNodeData& node, const Order& pageOrder, qint64 readStartedMs)
{
    // Only the page the appliance writes its order into says what is pending: an order it names
    // is the appliance's (the profile follows, or not), and a page not read says nothing. The
    // outcome must have reached the peers first, by the write's answer before this read began (an
    // earlier read may show the order's own Pending that the outcome has not yet replaced) or by
    // the appliance's showing it finished: the one sign a write whose answer was lost, or that
    // stays refused, leaves.
    return readStartedMs > 0 && isOwnOrder(node, pageOrder) && outcomeShownBefore(node, readStartedMs);
}

bool COrderVerdict::showsRetry(const CTessuraRequest& request, const CNodeData& node)
{
    return sameText(request.m_settingsState, QStringLiteral("Pending"))
           && isRetryPending(node, request.m_settingsOrder, request.m_settingsReadMs);
}

bool COrderVerdict::showsOwnOutcome(const CNodeData& node, const QString& shownState, bool serviceReboots)
{
    if (!isOutcomeState(node.m_state, serviceReboots))
        return false;
    // The word the service publishes for that outcome, where the appliance learns it: any other
    // (the Activating before an Activated whose write was refused, say) was shown before the
    // outcome reached it.
    const QString word = CNodeData::convertNodeStateToString(node.m_state);
    return !word.isEmpty() && sameText(shownState, word);
}

COrderVerdict::Verdict COrderVerdict::judge(const CTessuraRequest& request, const CNodeData& node, bool serviceReboots)
{
    Verdict verdict;
    if (!sameText(node.m_nodeId, request.m_hostId))
        return verdict;
    verdict.change = changeOf(orderOf(request), orderOf(node));
    if (isRunState(node.m_state, serviceReboots))
        verdict.kind = RUN_GOES_ON;
    else if (isWaitingState(node.m_state))
        verdict.kind = verdict.changed() ? WAITING_CHANGED : WAITING_UNCHANGED;
    else if (isOutcomeState(node.m_state, serviceReboots))
        verdict.kind = verdict.changed()                                          ? CHANGED_AFTER_OUTCOME
                       : admitsRetry(node.m_state) && showsRetry(request, node) ? RETRIED
                                                                                : OUTCOME_STANDS;
    else if (node.m_state == CNodeData::NODE_REQUEST_CHANGED && verdict.changed())
        // Whatever took the node back, its run ended there, and the order now asks for another:
        // handed over like any order changed after an outcome, at every poll that reads it until
        // the node takes it. Called merely new, it was handed over only by a poll that found it
        // changed itself, and one that had met it during the run had already let it go.
        verdict.kind = CHANGED_AFTER_OUTCOME;
    else
        verdict.kind = NEW_ORDER;
    return verdict;
}

const char* COrderVerdict::nameOf(Kind kind)
{
    switch (kind) {
    case NEW_ORDER: return "a new order";
    case WAITING_UNCHANGED: return "waiting and unchanged";
    case WAITING_CHANGED: return "waiting and changed";
    case RUN_GOES_ON: return "its run goes on";
    case OUTCOME_STANDS: return "its outcome stands";
    case RETRIED: return "retried";
    case CHANGED_AFTER_OUTCOME: return "changed after its outcome";
    }
    return "unknown";
}

bool COrderVerdict::holdsOutcomeTakenAt(const CNodeData& node, int takenState, qint64 takenMs)
{
    return takenMs > 0 && int(node.m_state) == takenState && isOutcomeState(node.m_state)
           && node.m_stateSinceMs <= takenMs;
}

bool COrderVerdict::owesOutcomeWithoutTakenTime(const CNodeData& node)
{
    return node.m_outcomeTakenMs <= 0 && isOutcomeState(node.m_state) && admitsRetry(node.m_state)
           && !node.m_orderShownFinished;
}

bool COrderVerdict::isOwnOrder(const CNodeData& node, const Order& pageOrder)
{
    return isOwnOrder(pageOrderOf(node), pageOrder);
}

bool COrderVerdict::isOwnOrder(const Order& accepted, const Order& pageOrder)
{
    return !differsWhereBothKnown(pageOrder.baseline, accepted.baseline)
           && !differsWhereBothKnown(pageOrder.installType, accepted.installType)
           && (!pageOrder.forceKnown || pageOrder.force == accepted.force)
           && (pageOrder.schedule.isEmpty() || isSameSchedule(pageOrder.schedule, accepted.schedule));
}

COrderVerdict::PageCheck COrderVerdict::checkPage(const CNodeData& node, const CStateWriteRecord& record,
                                                  const Order& pageOrder, const QString& pageState,
                                                  const QString& pageStamp)
{
    if (record.isEmpty())
        return NO_WRITE_KNOWN;
    if (!record.isShownBy(pageState, pageStamp))
        return PAGE_MOVED_ON;
    // The page compared with the order it named at the write, not only with the read right before
    // it: an order whose fields came in one request and its Pending in another shows here however
    // the two fell around the write and its read-back.
    if (namesOrderOfWrite(node, record, pageOrder))
        return WRITE_TAKEN;
    return ORDER_UNDER_WRITE;
}

bool COrderVerdict::namesOrderOfWrite(const CNodeData& node, const CStateWriteRecord& record, const Order& pageOrder)
{
    return isOwnOrder(node, pageOrder) || isSamePageOrder(record.pageOrder, pageOrder);
}

COrderVerdict::StateWrite COrderVerdict::stateWriteOf(const CNodeData* node, const CStateWriteRecord& record,
                                                      const Order& stepOrder, const QString& stepState,
                                                      const Order& pageOrder, const QString& pageState,
                                                      qint64 readStartedMs)
{
    const bool pagePending = sameText(pageState, QStringLiteral("Pending"));
    if (node) {
        if (record.pendingOwed)
            return PENDING_OWED_BACK;
        // The order the page named when the service last wrote there: the page may still name it
        // after the node moved on by its profile while the appliance left the page as it was.
        // Without such a write, the order the step began with.
        const Order& kept = record.isEmpty() ? stepOrder : record.pageOrder;
        if (!isOwnOrder(*node, pageOrder) && (pagePending || !isOwnOrder(kept, pageOrder)))
            return ANOTHER_ORDERS_PAGE;
        if (pagePending && !mayWriteOverPending(*node, pageOrder, readStartedMs))
            return PENDING_LEFT;
    }
    if (pageState.isEmpty() || sameText(pageState, QStringLiteral("Uninitialized")))
        return NOTHING_TO_SHOW;
    // A Pending the step's first read did not show is a request placed since.
    if (pagePending && !sameText(stepState, QStringLiteral("Pending")))
        return PENDING_LEFT;
    return WRITE_STATE;
}

bool COrderVerdict::isUnansweredPending(const CNodeData& node, const Order& pageOrder, qint64 readStartedMs)
{
    return isOwnOrder(node, pageOrder)
           && (!isOutcomeState(node.m_state) || isRetryPending(node, pageOrder, readStartedMs));
}

bool COrderVerdict::mayWriteOverPending(const CNodeData& node, const Order& pageOrder, qint64 readStartedMs)
{
    return isOwnOrder(node, pageOrder) && !isRetryPending(node, pageOrder, readStartedMs);
}

bool COrderVerdict::takesOverPending(const CNodeData& node, const Order& pageOrder, qint64 readStartedMs,
                                     bool serviceReboots)
{
    return !isRunState(node.m_state, serviceReboots) && isUnansweredPending(node, pageOrder, readStartedMs);
}

bool COrderVerdict::leftOffBefore(const CStateWriteRecord& record, const Order& pageOrder)
{
    return record.leftOff && isSamePageOrder(record.leftOffOrder, pageOrder);
}

bool COrderVerdict::owedAgainAfterLeftOff(const CNodeData& node, const CStateWriteRecord& record,
                                          const Order& pageOrder, bool serviceReboots)
{
    return record.leftOff && isOwnOrder(node, pageOrder) && isOutcomeState(node.m_state, serviceReboots);
}
