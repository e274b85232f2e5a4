// Keeping the service's Settings namespace and the appliance's server settings in step, and
// rebuilding the tool namespaces from a node record.
#include "risinterface.h"

#include <QDateTime>

#include "constants.h"
#include "dyvtoolsns.h"
#include "dyvtoolssettingsns.h"
#include "dyvtoolssysteminventoryns.h"
#include "global.h"
#include "log.h"
#include "nodedata.h"
#include "operatingsystemsettingsns.h"
#include "orderverdict.h"
#include "risadapter.h"

namespace {

const QString kInstallState = QStringLiteral("InstallState");
const QString kInstallSchedule = QStringLiteral("InstallSchedule");
const QString kState = QStringLiteral("State");
const QString kBaselineUri = QStringLiteral("BaselineUri");
const QString kRequestStatus = QStringLiteral("RequestStatus");
const QString kMessageId = QStringLiteral("MessageID");
const QString kAdditionalMessageIds = QStringLiteral("AdditionalMessageIDs");
const QString kViaMode = QStringLiteral("InstallOrStageOccurredViaMode");
const QString kDelayedDateTime = QStringLiteral("ScheduledDelayedDateTime");
const QString kOperationRequestor = QStringLiteral("OperationRequestor");
const QString kPending = QStringLiteral("Pending");
const QString kUninitialized = QStringLiteral("Uninitialized");
const QString kOsAdministrator = QStringLiteral("OS Administrator");

bool sameWord(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A text member, or "" when it is missing or holds no text.
QString textOf(const CHIntent& object, const QString& member)
{
    bool ok = false;
    const QString value = object.gs(member, ok);
    return ok ? value : QString(QLatin1String(""));
}

HSharedPtr childOf(const CHIntent& object, const QString& member)
{
    bool ok = false;
    const HSharedPtr child = object.gh(member, ok);
    return ok ? child : HSharedPtr();
}

// Documents built from a node replace whatever kind the processor had for these members.
template <typename T>
void put(CHIntent& document, const QString& member, const T& value)
{
    document.removeMember(member);
    document.amm(member, value);
}

void putList(CHIntent& document, const QString& member, const HIntentList& value)
{
    document.removeMember(member);
    document.amm(member, value, true);
}

// Text written into Settings when the appliance changed a running order.
QString failedStateFor(const QString& requestStatus)
{
    if (sameWord(requestStatus, QStringLiteral("staging")) || sameWord(requestStatus, QStringLiteral("staged")))
        return QStringLiteral("StageFailed");
    if (sameWord(requestStatus, QStringLiteral("installing"))
        || sameWord(requestStatus, QStringLiteral("installedpendingreboot")))
        return QStringLiteral("InstallFailed");
    if (sameWord(requestStatus, QStringLiteral("activating")) || sameWord(requestStatus, QStringLiteral("activated")))
        return QStringLiteral("ActivateFailed");
    return QString();
}

// An order as the log names it.
QString describeOrder(const COrderVerdict::Order& order)
{
    return QStringLiteral("baseline \"%1\" (install type \"%2\")").arg(order.baseline, order.installType);
}

} // namespace

COrderVerdict::Order CRISInterface::orderOfServerSettings(const COperatingSystemSettingsNS& os)
{
    COrderVerdict::Order order;
    const QString uri = textOf(os, kBaselineUri);
    order.baseline = uri.mid(uri.lastIndexOf(QLatin1Char('/')) + 1);
    order.installType = textOf(os, QStringLiteral("InstallType"));
    bool ok = false;
    order.force = os.gb(QStringLiteral("ForceInstall"), ok);
    order.forceKnown = ok;
    const HSharedPtr schedule = childOf(os, kInstallSchedule);
    if (!schedule.isNull())
        order.schedule = textOf(*schedule, QStringLiteral("DateTime"));
    return order;
}

// ---- taking an order over ----


int CRISInterface::syncOStoDYVTools()
{
    if (initialize(OS_SETTINGS_NS) != RC_OK)
        return RC_FAILURE;
    const COperatingSystemSettingsNS& os = osSettingsDocument();
    const HSharedPtr installState = childOf(os, kInstallState);
    if (installState.isNull())
        return RC_FAILURE;
    bool ok = false;
    const QString state = installState->gs(kState, ok);
    if (!ok || !sameWord(state, kPending))
        return RC_FAILURE;
    const QSharedPointer<const CNodeData> node = nodeOfOrder();
    if (node && !COrderVerdict::takesOverPending(*node, orderOfServerSettings(os), osSettingsReadMs(), serviceReboots())) {
        // The node's run goes on, whose states Settings hold until its end, whatever order the
        // page shows pending; or the node's own order, whose outcome the node holds and the page
        // has not yet been seen to take: that Pending is the order before its outcome, not a
        // request; or another order than the node's, which the intake takes from the profile
        // alone (and the node then holds it) and the state write leaves alone: copied here, the
        // service's own page would show a Pending nobody runs, beside the outcome written next.
        // Settings keep the run's state or the outcome.
        KYT_LOG_INFO(QStringLiteral("Node %1 is in state %2; the order the server settings show pending is not taken "
                                    "over into its Settings")
                         .arg(node->m_nodeId)
                         .arg(int(node->m_state)));
        return RC_FAILURE;
    }
    // The order's own fields go over one by one; only the options decide the outcome.
    setString(DYVTOOLS_SETTINGS_NS, kRequestStatus, state);
    setBool(DYVTOOLS_SETTINGS_NS, QStringLiteral("IgnoreWarnings"), true);
    setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("UriBaseline"), textOf(os, kBaselineUri));
    setString(DYVTOOLS_SETTINGS_NS, kMessageId, QString(QLatin1String("")));
    HSharedPtr options(new CHIntent());
    setInstallForceType(os, options);
    return setHIntent(DYVTOOLS_SETTINGS_NS, QStringLiteral("InstallationOptions"), options);
}

int CRISInterface::setInstallForceType(const COperatingSystemSettingsNS& os, QSharedPointer<CHIntent>& options)
{
    if (options.isNull())
        options = HSharedPtr(new CHIntent());
    bool ok = false;
    bool force = os.gb(QStringLiteral("ForceInstall"), ok);
    if (!ok)
        force = false;
    const QString installType = textOf(os, QStringLiteral("InstallType"));
    const bool firmwareOnly = sameWord(installType, QStringLiteral("FirmwareOnly"));
    const bool firmwareAndDrivers = sameWord(installType, QStringLiteral("FirmwareAndOSDrivers"));
    bool rewrite = false;
    bool downgrade = false;
    bool firmware = false;
    bool software = false;
    if (force) {
        rewrite = downgrade = firmware = firmwareOnly || firmwareAndDrivers;
        software = firmwareAndDrivers;
    } else {
        firmware = firmwareOnly;
    }
    put(*options, QStringLiteral("Rewrite"), rewrite);
    put(*options, QStringLiteral("Downgrade"), downgrade);
    put(*options, QStringLiteral("FirmwareOnly"), firmware);
    put(*options, QStringLiteral("SoftwareOnly"), software);
    return RC_OK;
}

// ---- who ordered the operation ----

int CRISInterface::setOperationRequestor()
{
    if (!m_risAdapter.checkOSSettingsExists())
        return setString(DYVTOOLS_NS, kOperationRequestor, kOsAdministrator);
    if (initialize(OS_SETTINGS_NS) != RC_OK)
        return RC_FAILURE;
    const HSharedPtr installState = childOf(osSettingsDocument(), kInstallState);
    if (installState.isNull())
        return RC_FAILURE;
    const QString state = textOf(*installState, kState);
    KYT_LOG_INFO(QStringLiteral("state is  %1").arg(state));
    if (sameWord(state, kPending))
        return setString(DYVTOOLS_NS, kOperationRequestor, QStringLiteral("DYVTessura"));
    if (sameWord(state, kUninitialized))
        return setString(DYVTOOLS_NS, kOperationRequestor, kOsAdministrator);
    return RC_OK;
}

int CRISInterface::syncFromRIS(bool readTools, bool readServerSettings)
{
    if (readTools) {
        RetCode code = m_risAdapter.getDYVToolsNS(toolsDocument());
        if (code != RC_OK)
            return code;
        code = m_risAdapter.getDYVToolsSettingsNS(settingsDocument());
        if (code != RC_OK)
            return code;
    }
    int serverSettingsCode = RC_OK;
    if (readServerSettings) {
        m_risAdapter.updateOSSettingsLinks();
        serverSettingsCode = m_risAdapter.getOperatingSystemSettingsNS(osSettingsDocument());
        if (serverSettingsCode == RC_OK)
            checkPageRead(osSettingsDocument());
        syncOStoDYVTools();
    }
    if (setOperationRequestor() != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("Failed to set the operation requestor"));
    } else {
        KYT_LOG_INFO(QStringLiteral("Successfully set the Operation Requestor to %1")
                         .arg(getString(DYVTOOLS_NS, kOperationRequestor)));
    }
    return serverSettingsCode;
}

// ---- change detection and the overwrite rule ----

int CRISInterface::compareOSSettingsNSState(const COperatingSystemSettingsNS& fresh,
                                            const COperatingSystemSettingsNS& cached)
{
    bool stateDiffers = true;
    const HSharedPtr freshState = childOf(fresh, kInstallState);
    const HSharedPtr cachedState = childOf(cached, kInstallState);
    bool ok = false;
    const QString freshWord = freshState.isNull() ? QString() : freshState->gs(kState, ok);
    if (ok && !cachedState.isNull())
        stateDiffers = !sameWord(freshWord, textOf(*cachedState, kState));

    bool uriDiffers = true;
    bool freshOk = false;
    bool cachedOk = false;
    const QString freshUri = fresh.gs(kBaselineUri, freshOk);
    const QString cachedUri = cached.gs(kBaselineUri, cachedOk);
    if (freshOk && cachedOk)
        uriDiffers = !sameWord(freshUri, cachedUri);

    // A new state alone is the appliance moving the same order along; only a new state for a
    // new baseline is a different order.
    return stateDiffers && uriDiffers ? 1 : 0;
}

bool CRISInterface::isScheduleFieldSyncRequired(const COperatingSystemSettingsNS& fresh, QSharedPointer<CHIntent>& out)
{
    const HSharedPtr schedule = getHIntent(DYVTOOLS_SETTINGS_NS, QStringLiteral("Schedule"));
    const HSharedPtr freshSchedule = childOf(fresh, kInstallSchedule);
    if (schedule.isNull() || freshSchedule.isNull() || !freshSchedule->hasMember(kDelayedDateTime))
        return false;
    // A copy: the fresh read is the caller's, and only the write may change the page.
    const HSharedPtr installSchedule(new CHIntent(*freshSchedule));
    bool ok = false;
    const QString serverValue = installSchedule->gs(kDelayedDateTime, ok);
    const QString settingsValue = textOf(*schedule, kDelayedDateTime);
    if (ok && serverValue == settingsValue)
        return false;
    put(*installSchedule, kDelayedDateTime, settingsValue);
    out = installSchedule;
    return true;
}

// ---- writing the state back ----

namespace {

const QString kStamp = QStringLiteral("InstalledStateTimestamp");

QString installStateWord(const COperatingSystemSettingsNS& page)
{
    const HSharedPtr state = childOf(page, kInstallState);
    return state.isNull() ? QString() : textOf(*state, kState);
}

QString installStamp(const COperatingSystemSettingsNS& page)
{
    const HSharedPtr state = childOf(page, kInstallState);
    return state.isNull() ? QString() : textOf(*state, kStamp);
}

} // namespace

QString CRISInterface::pageChangeOf(const COperatingSystemSettingsNS& now, const COperatingSystemSettingsNS& judgedOn)
{
    const COrderVerdict::Order order = orderOfServerSettings(now);
    const COrderVerdict::Order before = orderOfServerSettings(judgedOn);
    // The order as the verdict compares it, and a schedule that came or went, which it does not
    // count as a change of an order accepted without one.
    QString change = COrderVerdict::changeOf(order, before);
    if (change.isEmpty() && !COrderVerdict::isSameSchedule(order.schedule, before.schedule))
        change = QStringLiteral("schedule \"%1\" (was \"%2\")").arg(order.schedule, before.schedule);
    if (change.isEmpty() && order.forceKnown != before.forceKnown)
        change = QStringLiteral("a force flag %1")
                     .arg(order.forceKnown ? QStringLiteral("set") : QStringLiteral("gone"));
    if (change.isEmpty() && !sameWord(installStateWord(now), installStateWord(judgedOn)))
        change = QStringLiteral("state \"%1\" (was \"%2\")").arg(installStateWord(now), installStateWord(judgedOn));
    if (change.isEmpty() && installStamp(now) != installStamp(judgedOn))
        change = QStringLiteral("the state's stamp \"%1\" (was \"%2\")").arg(installStamp(now), installStamp(judgedOn));
    return change;
}

bool CRISInterface::isOverWriteOSSettingsNSState(const COperatingSystemSettingsNS& fresh,
                                                 const COperatingSystemSettingsNS& cached, qint64 freshReadMs,
                                                 COrderVerdict::StateWrite* kind)
{
    const QString freshState = installStateWord(fresh);
    if (!freshState.isEmpty())
        KYT_LOG_INFO(QStringLiteral("stateStr=%1").arg(freshState));
    if (sameWord(freshState, kPending))
        KYT_LOG_INFO(QStringLiteral("oldStateStr=%1").arg(installStateWord(cached)));
    // The page the step began with names the order; `cached` may be an empty document where the
    // step had not read the page before, and then shows no state of its own.
    const COrderVerdict::StateWrite verdict = COrderVerdict::stateWriteOf(
        nodeOfOrder().data(), stateWriteRecord(), orderOfServerSettings(osSettingsDocument()), installStateWord(cached),
        orderOfServerSettings(fresh), freshState,
        freshReadMs >= 0 ? freshReadMs : QDateTime::currentMSecsSinceEpoch());
    if (kind)
        *kind = verdict;
    return verdict == COrderVerdict::WRITE_STATE;
}

CRISInterface::StateCopy CRISInterface::setTSState(const COperatingSystemSettingsNS& fresh)
{
    return writeStateBack(fresh, osSettingsDocument(), QDateTime::currentMSecsSinceEpoch());
}

CRISInterface::StateCopy CRISInterface::writeStateBack(const COperatingSystemSettingsNS& fresh,
                                                       const COperatingSystemSettingsNS& previous, qint64 freshReadMs)
{
    const QSharedPointer<const CNodeData> node = nodeOfOrder();
    const CStateWriteRecord record = stateWriteRecord();
    const COrderVerdict::Order pageOrder = orderOfServerSettings(fresh);
    COrderVerdict::StateWrite verdict = COrderVerdict::NOTHING_TO_SHOW;
    (void)isOverWriteOSSettingsNSState(fresh, previous, freshReadMs, &verdict);
    switch (verdict) {
    case COrderVerdict::ANOTHER_ORDERS_PAGE: {
        // The page names another order than the node's, pending or placed since the service last
        // wrote there, whatever state it shows: the appliance's request, or a page changed alone.
        // It can take nothing of this run, so nothing of it is owed there any more: sent again at
        // every poll, it would only be left off again. An order the profile names reaches the
        // node through the intake, and the page then names the node's own order.
        if (COrderVerdict::leftOffBefore(record, pageOrder)) {
            KYT_LOG_DEBUG(QStringLiteral("The server settings still name the order of %1; node %2's state %3 is not "
                                         "written there")
                              .arg(describeOrder(pageOrder), node->m_nodeId)
                              .arg(int(node->m_state)));
            return StateCopy{StateCopy::STILL_LEFT_OFF, RC_STATE_CHANGED_IN_SERVER_SETTINGS};
        }
        CStateWriteRecord leftOff = record;
        leftOff.leftOff = true;
        leftOff.leftOffOrder = pageOrder;
        if (!storeStateWriteRecord(leftOff)) {
            // Not recorded: the page is read again at the next publication, which ends it then.
            KYT_LOG_INFO(QStringLiteral("The server settings name the order of %1, not the one node %2 holds; its "
                                        "state %3 is not written there, and that could not be recorded")
                             .arg(describeOrder(pageOrder), node->m_nodeId)
                             .arg(int(node->m_state)));
            return StateCopy{StateCopy::LEFT_OFF_UNRECORDED, RC_STATE_CHANGED_IN_SERVER_SETTINGS};
        }
        KYT_LOG_WARN(QStringLiteral("The server settings name the order of %1, not the one node %2 holds (%3): its "
                                    "state %4 is not written there, and nothing of it is owed there while the page "
                                    "names that order")
                         .arg(describeOrder(pageOrder), node->m_nodeId, describeOrder(COrderVerdict::pageOrderOf(*node)))
                         .arg(int(node->m_state)));
        return StateCopy{StateCopy::LEFT_OFF, RC_STATE_CHANGED_IN_SERVER_SETTINGS};
    }
    case COrderVerdict::PENDING_OWED_BACK:
        // The Pending owed back to an order placed under the service's state is not yet written:
        // nothing of this run goes there meanwhile, and the Pending stays owed.
        KYT_LOG_INFO(QStringLiteral("The server settings still owe the order of %1 its State \"Pending\"; node %2's "
                                    "state %3 is not written there")
                         .arg(describeOrder(record.placed), node->m_nodeId)
                         .arg(int(node->m_state)));
        return StateCopy{StateCopy::PENDING_OWED_BACK, RC_STATE_CHANGED_IN_SERVER_SETTINGS};
    case COrderVerdict::PENDING_LEFT:
        // Another order's Pending, or the operator's retry of an outcome the page already took:
        // a request the service has not answered. Nothing of this run goes over it.
        KYT_LOG_INFO(QStringLiteral("The server settings show a request pending that is not the one node %1 holds in "
                                    "state %2; its state is not written over it")
                         .arg(node ? node->m_nodeId : QString())
                         .arg(node ? int(node->m_state) : 0));
        return StateCopy{StateCopy::PENDING_LEFT, RC_STATE_CHANGED_IN_SERVER_SETTINGS};
    case COrderVerdict::NOTHING_TO_SHOW:
        // An appliance that holds no order there (uninitialized) has nothing to be shown.
        KYT_LOG_INFO(QStringLiteral("State in TS name space is uninitialized; skipping update to TS"));
        return StateCopy{StateCopy::NOTHING_TO_SHOW, RC_OK};
    case COrderVerdict::WRITE_STATE:
        break;
    }
    const CDYVToolsSettingsNS& settings = settingsDocument();
    bool ok = false;
    HIntentList additional = settings.ghl(kAdditionalMessageIds, ok);
    if (!ok)
        additional.clear();

    QStringList names;
    QList<QSharedPointer<CHIntent> > objects;
    const HSharedPtr cachedState = childOf(osSettingsDocument(), kInstallState);
    if (cachedState.isNull()) {
        KYT_LOG_INFO(QStringLiteral("No InstallState in the server settings; the state is not written back"));
    } else {
        HSharedPtr state(new CHIntent());
        state->amm(kState, textOf(settings, kRequestStatus));
        state->amm(kMessageId, textOf(settings, kMessageId));
        if (cachedState->hasMember(kAdditionalMessageIds))
            state->amm(kAdditionalMessageIds, additional, true);
        if (cachedState->hasMember(kViaMode))
            state->amm(kViaMode, textOf(settings, kViaMode));
        state->amm(kStamp, QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
        names.append(kInstallState);
        objects.append(state);
    }
    HSharedPtr schedule;
    if (isScheduleFieldSyncRequired(fresh, schedule)) {
        names.append(kInstallSchedule);
        objects.append(schedule);
    }
    if (names.isEmpty())
        return StateCopy{StateCopy::NOTHING_TO_SHOW, RC_OK};
    const bool checked = node && !cachedState.isNull();
    if (checked) {
        // What the write carries and the order the page named before it are stored with the node
        // before it goes out: the appliance writes this page too, and nothing makes our write wait
        // for it. An order it places meanwhile ends up under our state, which only a read after
        // the write shows, and a kill or a lost answer must not lose that check.
        CStateWriteRecord next;
        next.pageOrder = pageOrder;
        next.state = textOf(*objects.first(), kState);
        next.stamp = textOf(*objects.first(), kStamp);
        next.delayedSchedule = schedule.isNull() ? QString() : textOf(*schedule, kDelayedDateTime);
        next.open = true;
        if (!storeStateWriteRecord(next)) {
            KYT_LOG_ERROR(QStringLiteral("Node %1's state %2 is not written into the server settings: the record of the "
                                         "write could not be stored first")
                              .arg(node->m_nodeId, next.state));
            return StateCopy{StateCopy::NOT_TAKEN, RC_FAILURE};
        }
    }
    // Only onto the page as `fresh` showed it: the verdict above was made on that read.
    const int written = setServerSettingsFields(OS_SETTINGS_NS, names, objects, &fresh);
    if (written != RC_OK) {
        if (m_risAdapter.lastWriteFoundPageChanged())
            // The appliance's change, not a refusal of the processor's: its one record.
            KYT_LOG_INFO(QStringLiteral("%1 not written into the server settings: the page changed since it was read; "
                                        "the next read of the page judges the write afresh")
                             .arg(checked ? QStringLiteral("Node %1's state %2").arg(node->m_nodeId, textOf(*objects.first(), kState))
                                          : QStringLiteral("%1 on processor %2")
                                                .arg(names.join(QStringLiteral(", ")), m_risAdapter.processorAddress())));
        else if (checked && written == RC_STATE_CHANGED_IN_SERVER_SETTINGS)
            KYT_LOG_INFO(QStringLiteral("Node %1's state write into the server settings was refused (%2): the page "
                                        "changed since it was read; the next read of the page checks it")
                             .arg(node->m_nodeId)
                             .arg(written));
        else if (checked)
            KYT_LOG_INFO(QStringLiteral("Node %1's state write into the server settings was not answered as taken (%2); "
                                        "it may have landed, and the next read of the page checks it")
                             .arg(node->m_nodeId)
                             .arg(written));
        return StateCopy{StateCopy::NOT_TAKEN, written};
    }
    if (!checked)
        return StateCopy{StateCopy::TAKEN, RC_OK};
    // Taken from this answer on: a kill during the read below must not leave it unnoted.
    tellStateTaken(textOf(*objects.first(), kState));
    return checkAfterStateWrite(*node);
}

CRISInterface::StateCopy CRISInterface::copyEndedByCheck(int checked)
{
    // The check answers 15 only once it gave the Pending back; any other failure leaves it owed.
    return checked == RC_STATE_CHANGED_IN_SERVER_SETTINGS ? StateCopy{StateCopy::PENDING_GIVEN_BACK, checked}
                                                          : StateCopy{StateCopy::NOT_TAKEN, checked};
}

CRISInterface::StateCopy CRISInterface::checkAfterStateWrite(const CNodeData& node)
{
    COperatingSystemSettingsNS after;
    if (m_risAdapter.getOperatingSystemSettingsNS(after) != RC_OK) {
        // Not shown taken: the write stays open, and the next read of the page (the next step's,
        // the next poll's recovery, the first after a start) checks it before anything else goes
        // there.
        KYT_LOG_WARN(QStringLiteral("The server settings could not be read back after node %1's state was written; "
                                    "the write is checked at the next read of the page")
                         .arg(node.m_nodeId));
        m_risAdapter.noteFailureWarned();
        return StateCopy{StateCopy::NOT_TAKEN, RC_FAILURE};
    }
    const int checked = checkStateWrite(after, node, true);
    if (checked != RC_OK)
        return copyEndedByCheck(checked);
    // The appliance wrote the state since (a cancel, another state) under the order the write
    // was for: the state was shown there, and the page is the appliance's. Under another order
    // the page is that order's.
    const COrderVerdict::Order shown = orderOfServerSettings(after);
    if (COrderVerdict::namesOrderOfWrite(node, stateWriteRecord(), shown))
        return StateCopy{StateCopy::TAKEN, RC_OK};
    KYT_LOG_INFO(QStringLiteral("The server settings took the order of %1 while node %2's state was written there, "
                                "and the appliance has written its state since; the page is left as it is")
                     .arg(describeOrder(shown), node.m_nodeId));
    return StateCopy{StateCopy::ORDER_TAKEN_DURING_WRITE, RC_STATE_CHANGED_IN_SERVER_SETTINGS};
}

int CRISInterface::checkStateWrite(const COperatingSystemSettingsNS& page, const CNodeData& node, bool afterWrite)
{
    CStateWriteRecord record = stateWriteRecord();
    const COrderVerdict::Order shown = orderOfServerSettings(page);
    const COrderVerdict::PageCheck check =
        COrderVerdict::checkPage(node, record, shown, installStateWord(page), installStamp(page));
    switch (check) {
    case COrderVerdict::NO_WRITE_KNOWN:
        return RC_OK;
    case COrderVerdict::WRITE_TAKEN:
    case COrderVerdict::PAGE_MOVED_ON:
        if (record.isOwed()) {
            if (record.pendingOwed && check == COrderVerdict::PAGE_MOVED_ON)
                KYT_LOG_INFO(QStringLiteral("The server settings no longer hold node %1's state %2 over the order of "
                                            "%3; the Pending owed to it is given up, the page is the appliance's")
                                 .arg(node.m_nodeId, record.state, describeOrder(record.placed)));
            record.open = false;
            record.pendingOwed = false;
            // Closing it is no write: a store that failed leaves it open, and the next read checks
            // it once more.
            if (!storeStateWriteRecord(record))
                KYT_LOG_WARN(QStringLiteral("Node %1's state-write record could not be closed; the next read checks it "
                                            "again")
                                 .arg(node.m_nodeId));
        }
        return RC_OK;
    case COrderVerdict::ORDER_UNDER_WRITE:
        break;
    }
    // Our state stands over the new order's Pending, and the appliance would show the new order
    // with the old run's states and never offer it again: its Pending goes back, alone, as the
    // appliance wrote it. It is owed from now on, stored before it goes out; nothing more of this
    // run goes there (the verdict before every write).
    if (pendingBackRefused()) {
        // This operation tried it already: owed, and written again by the next one.
        KYT_LOG_INFO(QStringLiteral("The server settings still hold node %1's state %2 over the order of %3; the "
                                    "Pending owed back is written again by the next step that reads the page")
                         .arg(node.m_nodeId, record.state, describeOrder(shown)));
        return RC_FAILURE;
    }
    record.pendingOwed = true;
    record.placed = shown;
    if (!storeStateWriteRecord(record)) {
        KYT_LOG_ERROR(QStringLiteral("The server settings hold node %1's state %2 over the order of %3; the Pending "
                                     "owed back could not be recorded and is not written now")
                          .arg(node.m_nodeId, record.state, describeOrder(shown)));
        return RC_FAILURE;
    }
    COperatingSystemSettingsNS pendingAgain(page);
    HSharedPtr pending(new CHIntent());
    pending->amm(kState, kPending);
    pendingAgain.removeMember(kInstallState);
    pendingAgain.amm(kInstallState, pending, true);
    // Only onto the page as this read showed it: a cancel or another state the appliance wrote
    // since is the appliance's, and the Pending stays owed for the next read to judge.
    const int code = patchServerSettings(pendingAgain, QStringList{kInstallState}, MEMBER_HINTENT, &page);
    const QString where = afterWrite ? QStringLiteral("while node %1's state %2 of the order of %3 was written over it")
                                     : QStringLiteral("under node %1's state %2 of the order of %3");
    const QString what = QStringLiteral("The server settings took the order of %1 ").arg(describeOrder(shown))
                         + where.arg(node.m_nodeId, record.state, describeOrder(COrderVerdict::pageOrderOf(node)));
    if (code != RC_OK) {
        notePendingBackRefused();
        // Refused or unanswered: still owed. The next poll reads the page first and writes it only
        // where the page still holds exactly that state under that order.
        if (m_risAdapter.lastWriteFoundPageChanged()) {
            // The appliance wrote the page since this read: its change, no refusal of the
            // processor's, and its one record.
            KYT_LOG_INFO(what + QStringLiteral("; its State \"Pending\" is not written back: the page changed since it "
                                               "was read; it stays owed, and the next read of the page judges it afresh"));
            return RC_FAILURE;
        }
        KYT_LOG_WARN(what + QStringLiteral("; writing its State \"Pending\" back failed (%1); it stays owed and is "
                                           "written again at the next poll")
                                .arg(int(code)));
        m_risAdapter.noteFailureWarned();
        return code == RC_STATE_CHANGED_IN_SERVER_SETTINGS ? RC_FAILURE : int(code);
    }
    record.open = false;
    record.pendingOwed = false;
    if (!storeStateWriteRecord(record))
        KYT_LOG_WARN(QStringLiteral("Node %1's state-write record could not be closed; the next read checks it again")
                         .arg(node.m_nodeId));
    KYT_LOG_WARN(what + QStringLiteral("; State \"Pending\" is written back for that order, and nothing more of this "
                                       "run goes there"));
    return RC_STATE_CHANGED_IN_SERVER_SETTINGS;
}

bool CRISInterface::pageNamesNodeOrderAgain()
{
    const QSharedPointer<const CNodeData> node = nodeOfOrder();
    if (!node || !isLoaded(OS_SETTINGS_NS))
        return false;
    CStateWriteRecord record = stateWriteRecord();
    const COrderVerdict::Order shown = orderOfServerSettings(osSettingsDocument());
    if (!COrderVerdict::owedAgainAfterLeftOff(*node, record, shown, serviceReboots()))
        return false;
    const COrderVerdict::Order leftFor = record.leftOffOrder;
    record.leftOff = false;
    record.leftOffOrder = COrderVerdict::Order();
    if (!storeStateWriteRecord(record)) {
        // Still recorded: the next read of the page asks again.
        KYT_LOG_WARN(QStringLiteral("The server settings name node %1's order again; that could not be recorded, and "
                                    "its state is owed to them from the next read on")
                         .arg(node->m_nodeId));
        return false;
    }
    KYT_LOG_INFO(QStringLiteral("The server settings name node %1's order again, no longer the order of %2; its "
                                "state %3 is owed to them once more")
                     .arg(node->m_nodeId, describeOrder(leftFor))
                     .arg(int(node->m_state)));
    return true;
}

CRISInterface::StateCopy CRISInterface::syncDYVToolstoOS()
{
    const StateCopy unread{StateCopy::NOT_TAKEN, RC_FAILURE};
    // Only a loaded Settings document may be copied into the appliance's document: an empty
    // one would wipe the order's state there.
    if (initialize(DYVTOOLS_SETTINGS_NS) != RC_OK) {
        m_risAdapter.logStepFailure(
            QStringLiteral("Failed to read the Settings name space; server settings not synchronised"));
        return unread;
    }
    const QString requestStatus = textOf(settingsDocument(), kRequestStatus);
    initialize(DYVTOOLS_NS);

    // A change can only be seen against a copy that was read: a copy read only now has seen
    // no order of the appliance's that the service took over.
    const bool readBefore = isLoaded(OS_SETTINGS_NS);
    if (initialize(OS_SETTINGS_NS) != RC_OK) {
        KYT_LOG_INFO(QStringLiteral("Failed to read OS Settings name space"));
        return unread;
    }
    COperatingSystemSettingsNS fresh;
    const qint64 freshReadMs = QDateTime::currentMSecsSinceEpoch();
    if (m_risAdapter.getOperatingSystemSettingsNS(fresh) != RC_OK) {
        KYT_LOG_INFO(QStringLiteral("Failed to read OS Settings name space"));
        return unread;
    }
    const COperatingSystemSettingsNS neverRead;
    const COperatingSystemSettingsNS& previous = readBefore ? osSettingsDocument() : neverRead;
    // What the service wrote there last is checked before anything else of this step goes there.
    if (const QSharedPointer<const CNodeData> node = nodeOfOrder()) {
        const int checked = checkStateWrite(fresh, *node, false);
        if (checked != RC_OK)
            return copyEndedByCheck(checked);
    }

    if (compareOSSettingsNSState(fresh, osSettingsDocument()) == 0) {
        KYT_LOG_DEBUG(QStringLiteral("No state mismatch in TS"));
        // Published only where the server settings took it: the appliance learns the state
        // from there, and the sign of a retry counts from that write.
        return writeStateBack(fresh, previous, freshReadMs);
    }
    KYT_LOG_INFO(QStringLiteral("State mismatch in TS detected"));
    // Where the node of the order is known, its run goes on to its end (or its outcome stands)
    // whatever the appliance ordered meanwhile: Settings keep what happened, never a failure made
    // up for it, and the new order waits in the server settings for the node's verdict.
    const QString failedState = nodeOfOrder() ? QString() : failedStateFor(requestStatus);
    if (!failedState.isEmpty()) {
        const int code = setString(DYVTOOLS_SETTINGS_NS, kRequestStatus, failedState);
        if (code != RC_OK)
            return StateCopy{StateCopy::NOT_TAKEN, code};
    }
    // A page that names another order takes nothing of the node's, changed or not: the step is
    // done with it. Whatever else the copy came to, the order changed under the step.
    const StateCopy copied = writeStateBack(fresh, previous, freshReadMs);
    if (copied.leftOff())
        return copied;
    return StateCopy{StateCopy::ORDER_CHANGED, RC_STATE_CHANGED_IN_SERVER_SETTINGS};
}

// ---- rebuilding from a node ----

int CRISInterface::initializeWithNodeData(CNodeData* node, bool autoReboot)
{
    KYT_LOG_INFO(QStringLiteral("Initialize DYVKYT RIS Provider namespaces"));
    if (!node) {
        KYT_LOG_ERROR(QStringLiteral("No node given to rebuild the DYVKYT namespaces from"));
        return RC_FAILURE;
    }
    int code = initialize(DYVTOOLS_NS);
    if (code != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("DYVKYT namespace initialization failed."));
        return code;
    }
    code = initialize(DYVTOOLS_SETTINGS_NS);
    if (code != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("DYVKYT Settings namespace initialization failed."));
        return code;
    }
    KYT_LOG_DEBUG(QStringLiteral("DYVKYT Settings namespace initialized successfully"));

    // Each document goes into the cache once it is written, so that later writes of this
    // operation compare against what the processor now holds.
    CDYVToolsSettingsNS settings;
    code = m_risAdapter.getDYVToolsSettingsNS(settings);
    if (code != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("DYVKYT settings get namespace failed."));
        return code;
    }
    KYT_LOG_DEBUG(QStringLiteral("DYVKYT settings get namespace successful"));
    put(settings, kRequestStatus, CNodeData::convertNodeStateToString(node->m_state));
    put(settings, QStringLiteral("UriBaseline"), node->m_qomUri);
    put(settings, QStringLiteral("UriBaselineVersion"), node->m_qomVersion);
    code = m_risAdapter.putDYVToolsSettingsNS(settings);
    if (code != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("DYVKYT settings put namespace failed."));
        return code;
    }
    KYT_LOG_DEBUG(QStringLiteral("DYVKYT settings put namespace successful"));
    settingsDocument() = settings;

    CDYVToolsSystemInventoryNS inventory;
    put(inventory, QStringLiteral("HasOmittedComponents"), node->m_hasOmittedComponents);
    put(inventory, QStringLiteral("HasFailedDependencies"), node->m_hasFailedDependency);
    put(inventory, QStringLiteral("RebootRequiredAfterDeploy"), node->m_rebootRequired);
    put(inventory, QStringLiteral("ComponentCount"), qlonglong(node->m_componentCount));
    put(inventory, QStringLiteral("FirmwareComponentCount"), qlonglong(node->m_firmwareCompCount));
    put(inventory, QStringLiteral("SoftwareAndDriverComponentCount"), qlonglong(node->m_softwareCompCount));
    putList(inventory, QStringLiteral("FailedDependencyComponents"), node->m_failedDependencies);
    putList(inventory, QStringLiteral("ComponentInventory"), node->m_deployedComponents);
    put(inventory, QStringLiteral("NodeStatus"), node->m_nodeStatusText);
    code = m_risAdapter.putDYVToolsSystemInventoryNS(inventory);
    if (code != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("DYVKYT system inventory put namespace failed."));
        return code;
    }
    KYT_LOG_DEBUG(QStringLiteral("DYVKYT system inventory put namespace successful"));
    inventoryDocument() = inventory;

    CDYVToolsNS tool;
    code = m_risAdapter.getDYVToolsNS(tool);
    if (code != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("DYVKYT get namespace failed."));
        return code;
    }
    KYT_LOG_DEBUG(QStringLiteral("DYVKYT get namespace successful"));
    put(tool, QStringLiteral("Mode"), autoReboot ? QStringLiteral("autodeployreboot") : QStringLiteral("autodeploy"));
    put(tool, QStringLiteral("StagingDirectory"),
        CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("stagingdirectory")) + QLatin1Char('/')
            + node->m_qomId);
    put(tool, kOperationRequestor, node->m_operationRequestor);
    code = m_risAdapter.putDYVToolsNS(tool);
    if (code != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("DYVKYT put namespace failed."));
        return code;
    }
    KYT_LOG_DEBUG(QStringLiteral("DYVKYT put namespace successful"));
    toolsDocument() = tool;
    return code;
}
