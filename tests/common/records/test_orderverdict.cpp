// The one verdict of what an order is to its host's node: a row per node state, request shape
// and what the poll read of the processor's server settings; the one schedule rule; and the rule
// the state publisher's take-over and write-back ask about a Pending in the server settings.
#include <gtest/gtest.h>

#include "nodedata.h"
#include "orderverdict.h"
#include "statewriterecord.h"
#include "tessurarequest.h"

namespace {

const QString kHost = QStringLiteral("esx-1");
const QString kProfile = QStringLiteral("PROFILE-1");
const QString kBaseline = QStringLiteral("Baseline-1");
const QString kType = QStringLiteral("FirmwareOnly");
const QString kSchedule = QStringLiteral("2026-12-16T12:00:00Z");
// When the outcome was taken into the server settings.
constexpr qint64 kTakenMs = 1000000;

// OtherForce: the profile names the force flag, and the page with it. PageForceAlone: the server
// settings alone hold it, the profile not (or the page was not read: then its flag is the last
// read).
enum class Shape { Same, SameOtherCase, OtherBaseline, OtherType, OtherForce, PageForceAlone, MovedSchedule,
                   SameInstantOtherText, OtherProfile };

enum class Read {
    // The settings were not read in this poll.
    None,
    // Read "Pending", the read begun after the outcome was taken there.
    PendingAfterTaken,
    // Read "Pending", begun before the outcome was taken (or while it is still owed).
    PendingBeforeTaken,
    // Read another state after the outcome was taken.
    OtherAfterTaken,
};

CNodeData nodeIn(int state, bool scheduled, qint64 takenMs, bool shownFinished = false)
{
    CNodeData node;
    node.m_nodeId = kHost;
    node.m_jobId = kProfile;
    node.m_qomId = kBaseline;
    node.m_installType = kType;
    node.m_forceFlag = false;
    node.m_profileForceFlag = 0;
    node.m_scheduleDateTime = scheduled ? kSchedule : QString();
    node.m_state = CNodeData::nodeStatus(state);
    node.m_outcomeTakenMs = takenMs;
    node.m_orderShownFinished = shownFinished;
    return node;
}

CTessuraRequest requestOf(Shape shape, Read read, bool scheduled)
{
    CTessuraRequest request;
    request.m_hostId = kHost;
    request.m_serverProfileUuid = kProfile;
    request.m_qomId = kBaseline;
    request.m_installType = kType;
    request.m_forceInstall = false;
    request.m_forceFlagRead = read != Read::None;
    request.m_scheduleDateTime = scheduled ? kSchedule : QString();
    switch (shape) {
    case Shape::Same: break;
    case Shape::SameOtherCase:
        request.m_qomId = kBaseline.toLower();
        request.m_installType = kType.toUpper();
        request.m_serverProfileUuid = kProfile.toLower();
        break;
    case Shape::OtherBaseline: request.m_qomId = QStringLiteral("Baseline-2"); break;
    case Shape::OtherType: request.m_installType = QStringLiteral("FirmwareAndOSDrivers"); break;
    case Shape::OtherForce:
        request.m_profileForceInstall = true;
        request.m_forceInstall = true;
        break;
    case Shape::PageForceAlone: request.m_forceInstall = true; break;
    case Shape::MovedSchedule: request.m_scheduleDateTime = QStringLiteral("2026-12-16T13:00:00Z"); break;
    case Shape::SameInstantOtherText: request.m_scheduleDateTime = QStringLiteral("2026-12-16T12:00:00.000"); break;
    case Shape::OtherProfile: request.m_serverProfileUuid = QStringLiteral("PROFILE-2"); break;
    }
    // The page names the order the profile names, as the appliance writes both, with its own flag.
    request.m_settingsOrder = COrderVerdict::orderOf(request);
    request.m_settingsOrder.force = request.m_forceInstall;
    switch (read) {
    case Read::None: break;
    case Read::PendingAfterTaken:
        request.m_settingsReadMs = kTakenMs + 1;
        request.m_settingsState = QStringLiteral("Pending");
        break;
    case Read::PendingBeforeTaken:
        request.m_settingsReadMs = kTakenMs - 1;
        request.m_settingsState = QStringLiteral("Pending");
        break;
    case Read::OtherAfterTaken:
        request.m_settingsReadMs = kTakenMs + 1;
        request.m_settingsState = QStringLiteral("Scheduled");
        break;
    }
    return request;
}

} // namespace

TEST(OrderVerdictTest, EachNodeStateRequestShapeAndReadHasOneVerdict)
{
    using V = COrderVerdict;
    const struct {
        const char* what;
        int state;
        bool scheduled;
        qint64 takenMs;
        Shape shape;
        Read read;
        V::Kind expected;
    } cases[] = {
        // No order of the node's to keep.
        {"pending node", CNodeData::NODE_PENDING, false, 0, Shape::Same, Read::PendingAfterTaken, V::NEW_ORDER},
        {"request changed node, its own order", CNodeData::NODE_REQUEST_CHANGED, false, 0, Shape::Same, Read::None,
         V::NEW_ORDER},
        // Taken back from its run, whatever took it there: the order its profile now names is
        // handed over at every poll that reads it, not only at one that found it changed.
        {"request changed node, other baseline", CNodeData::NODE_REQUEST_CHANGED, false, 0, Shape::OtherBaseline,
         Read::None, V::CHANGED_AFTER_OUTCOME},
        {"request changed node, other install type", CNodeData::NODE_REQUEST_CHANGED, false, 0, Shape::OtherType,
         Read::PendingAfterTaken, V::CHANGED_AFTER_OUTCOME},
        {"uninitialized node", CNodeData::NODE_UNINITIALIZED, false, 0, Shape::Same, Read::None, V::NEW_ORDER},
        // Waiting orders.
        {"accepted, same", CNodeData::NODE_REQUEST_ACCEPTED, false, 0, Shape::Same, Read::PendingAfterTaken,
         V::WAITING_UNCHANGED},
        {"scheduled, same in other letter case", CNodeData::NODE_SCHEDULED, true, 0, Shape::SameOtherCase,
         Read::OtherAfterTaken, V::WAITING_UNCHANGED},
        {"scheduled, same instant written without a zone", CNodeData::NODE_SCHEDULED, true, 0,
         Shape::SameInstantOtherText, Read::OtherAfterTaken, V::WAITING_UNCHANGED},
        {"scheduled, force flag unread", CNodeData::NODE_SCHEDULED, true, 0, Shape::PageForceAlone, Read::None,
         V::WAITING_UNCHANGED},
        {"accepted, force flag on the page alone", CNodeData::NODE_REQUEST_ACCEPTED, false, 0, Shape::PageForceAlone,
         Read::PendingAfterTaken, V::WAITING_UNCHANGED},
        {"scheduled, moved", CNodeData::NODE_SCHEDULED, true, 0, Shape::MovedSchedule, Read::OtherAfterTaken,
         V::WAITING_CHANGED},
        {"delayed, other baseline", CNodeData::NODE_SCHEDULE_DELAYED, true, 0, Shape::OtherBaseline,
         Read::OtherAfterTaken, V::WAITING_CHANGED},
        {"accepted, other force flag read", CNodeData::NODE_REQUEST_ACCEPTED, false, 0, Shape::OtherForce,
         Read::PendingAfterTaken, V::WAITING_CHANGED},
        // A run goes on: whatever the request and the read.
        {"staging, same", CNodeData::NODE_STAGING, false, 0, Shape::Same, Read::PendingAfterTaken, V::RUN_GOES_ON},
        {"staged, other type", CNodeData::NODE_STAGED, false, 0, Shape::OtherType, Read::PendingAfterTaken,
         V::RUN_GOES_ON},
        {"installing, same", CNodeData::NODE_INSTALLING_UNUSED_7, false, 0, Shape::Same, Read::None, V::RUN_GOES_ON},
        {"deploying, other baseline", CNodeData::NODE_DEPLOYING, false, 0, Shape::OtherBaseline,
         Read::PendingAfterTaken, V::RUN_GOES_ON},
        {"activating, same read pending", CNodeData::NODE_ACTIVATING, false, kTakenMs, Shape::Same,
         Read::PendingAfterTaken, V::RUN_GOES_ON},
        // An outcome of the same order: it stands until the retry's sign.
        {"stage failed, not read", CNodeData::NODE_STAGE_FAILED, false, kTakenMs, Shape::Same, Read::None,
         V::OUTCOME_STANDS},
        {"stage failed, read before taken", CNodeData::NODE_STAGE_FAILED, false, kTakenMs, Shape::Same,
         Read::PendingBeforeTaken, V::OUTCOME_STANDS},
        {"stage failed, still owed", CNodeData::NODE_STAGE_FAILED, false, 0, Shape::Same, Read::PendingAfterTaken,
         V::OUTCOME_STANDS},
        {"install failed, read other state", CNodeData::NODE_INSTALL_GENERAL_FAILURE, false, kTakenMs, Shape::Same,
         Read::OtherAfterTaken, V::OUTCOME_STANDS},
        {"activated, force unread", CNodeData::NODE_ACTIVATED, false, kTakenMs, Shape::PageForceAlone, Read::None,
         V::OUTCOME_STANDS},
        // A force flag the server settings alone hold, "Pending" or not: no retry (the page names
        // another order than the one the node ran) and no change (the profile names none).
        {"activated, force on the page alone, pending", CNodeData::NODE_ACTIVATED, false, kTakenMs,
         Shape::PageForceAlone, Read::PendingAfterTaken, V::OUTCOME_STANDS},
        {"activated, force on the page alone, not pending", CNodeData::NODE_ACTIVATED, false, kTakenMs,
         Shape::PageForceAlone, Read::OtherAfterTaken, V::OUTCOME_STANDS},
        {"install failed, force on the page alone, pending", CNodeData::NODE_INSTALL_COMPONENT_FAILED, false,
         kTakenMs, Shape::PageForceAlone, Read::PendingAfterTaken, V::OUTCOME_STANDS},
        {"waiting for a reboot not asked, same", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, false, 0,
         Shape::Same, Read::PendingBeforeTaken, V::OUTCOME_STANDS},
        // The retry's sign.
        {"stage failed plain, retried", CNodeData::NODE_STAGE_FAILED, false, kTakenMs, Shape::Same,
         Read::PendingAfterTaken, V::RETRIED},
        {"stage failed scheduled, retried", CNodeData::NODE_STAGE_FAILED, true, kTakenMs, Shape::SameInstantOtherText,
         Read::PendingAfterTaken, V::RETRIED},
        {"install failed, retried", CNodeData::NODE_INSTALL_COMPONENT_FAILED, false, kTakenMs, Shape::Same,
         Read::PendingAfterTaken, V::RETRIED},
        {"activate failed, retried", CNodeData::NODE_ACTIVATE_FAILED, false, kTakenMs, Shape::Same,
         Read::PendingAfterTaken, V::RETRIED},
        {"schedule failed, retried", CNodeData::NODE_SCHEDULE_FAILED, true, kTakenMs, Shape::Same,
         Read::PendingAfterTaken, V::RETRIED},
        {"activated, retried", CNodeData::NODE_ACTIVATED, false, kTakenMs, Shape::Same, Read::PendingAfterTaken,
         V::RETRIED},
        // Another order over an outcome, owed or published.
        {"stage failed owed, other baseline", CNodeData::NODE_STAGE_FAILED, false, 0, Shape::OtherBaseline,
         Read::None, V::CHANGED_AFTER_OUTCOME},
        {"schedule failed owed, moved", CNodeData::NODE_SCHEDULE_FAILED, true, 0, Shape::MovedSchedule, Read::None,
         V::CHANGED_AFTER_OUTCOME},
        {"activated, other force read", CNodeData::NODE_ACTIVATED, false, kTakenMs, Shape::OtherForce,
         Read::OtherAfterTaken, V::CHANGED_AFTER_OUTCOME},
        {"activated, profile's force, page pending", CNodeData::NODE_ACTIVATED, false, kTakenMs, Shape::OtherForce,
         Read::PendingAfterTaken, V::CHANGED_AFTER_OUTCOME},
        {"activated, profile's force, page unread", CNodeData::NODE_ACTIVATED, false, kTakenMs, Shape::OtherForce,
         Read::None, V::CHANGED_AFTER_OUTCOME},
        {"reboot not asked, other type", CNodeData::NODE_INSTALLED_PENDING_REBOOT, false, 0, Shape::OtherType,
         Read::None, V::CHANGED_AFTER_OUTCOME},
        {"activated, another profile", CNodeData::NODE_ACTIVATED, false, kTakenMs, Shape::OtherProfile, Read::None,
         V::CHANGED_AFTER_OUTCOME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CNodeData node = nodeIn(c.state, c.scheduled, c.takenMs);
        const CTessuraRequest request = requestOf(c.shape, c.read, c.scheduled);
        const V::Verdict verdict = V::judge(request, node);
        EXPECT_EQ(verdict.kind, c.expected) << V::nameOf(verdict.kind);
        const bool sameOrder = c.shape == Shape::Same || c.shape == Shape::SameOtherCase
                               || c.shape == Shape::SameInstantOtherText || c.shape == Shape::PageForceAlone;
        EXPECT_EQ(verdict.changed(), !sameOrder) << verdict.change.toStdString();
    }
}

// A node keeps two force flags: the page's, which its run took, and the profile's, which its order
// was accepted under. The order is compared by the profile's (a run that took a flag the page alone
// held is no changed order once the outcome stands, and a flag the profile names later is), the
// page and a run's copy by the run's. A node of an earlier release knows only the run's: its order
// is compared by the rest until it takes another.
TEST(OrderVerdictTest, AnOrderIsComparedByTheProfilesForceFlagAndThePageByTheRunsFlag)
{
    using V = COrderVerdict;
    const struct {
        const char* what;
        int profileFlagOfNode; // -1: a row of an earlier release
        bool profileNow;
        Read read;
        V::Kind expected;
    } cases[] = {
        {"ran forced by the page alone, profile unchanged", 0, false, Read::OtherAfterTaken, V::OUTCOME_STANDS},
        {"ran forced by the page alone, its own order pending again", 0, false, Read::PendingAfterTaken, V::RETRIED},
        {"ran forced by the page alone, profile forces now", 0, true, Read::OtherAfterTaken, V::CHANGED_AFTER_OUTCOME},
        {"ran forced by both, profile drops it", 1, false, Read::OtherAfterTaken, V::CHANGED_AFTER_OUTCOME},
        {"ran forced by both, unchanged", 1, true, Read::None, V::OUTCOME_STANDS},
        {"earlier release, profile unforced", -1, false, Read::OtherAfterTaken, V::OUTCOME_STANDS},
        {"earlier release, profile forced", -1, true, Read::OtherAfterTaken, V::OUTCOME_STANDS},
        {"earlier release, its own order pending again", -1, false, Read::PendingAfterTaken, V::RETRIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CNodeData node = nodeIn(CNodeData::NODE_ACTIVATED, false, kTakenMs);
        node.m_forceFlag = true;
        node.m_profileForceFlag = c.profileFlagOfNode;
        CTessuraRequest request = requestOf(Shape::PageForceAlone, c.read, false);
        request.m_profileForceInstall = c.profileNow;
        const V::Verdict verdict = V::judge(request, node);
        EXPECT_EQ(verdict.kind, c.expected) << V::nameOf(verdict.kind);
        EXPECT_EQ(verdict.changed(), c.expected == V::CHANGED_AFTER_OUTCOME) << verdict.change.toStdString();
        // The page's flag is the run's: the page names the node's own order.
        EXPECT_TRUE(V::isOwnOrder(node, request.m_settingsOrder));
        V::Order unforced = request.m_settingsOrder;
        unforced.force = false;
        EXPECT_FALSE(V::isOwnOrder(node, unforced));
        // A run's copy is compared with the flag the run took.
        CNodeData ran = node;
        ran.m_qomId = node.m_qomId;
        ran.m_installType = node.m_installType;
        ran.m_scheduleDateTime = node.m_scheduleDateTime;
        ran.m_forceFlag = true;
        EXPECT_TRUE(V::changeOfRun(node, ran).isEmpty()) << V::changeOfRun(node, ran).toStdString();
        ran.m_forceFlag = false;
        EXPECT_FALSE(V::changeOfRun(node, ran).isEmpty());
    }
}

// A deployed host waiting for its reboot (10, or 17 as an older database may hold it): where the
// service asks for that reboot itself its run goes on until it has asked, whatever the request;
// where it does not, the host holds an outcome that the same order never retries (it would only
// install what already waits for that reboot), and another order is a new one.
TEST(OrderVerdictTest, TheRebootWaitIsARunWhereTheServiceRebootsAndAnOutcomeWhereItDoesNot)
{
    using V = COrderVerdict;
    const struct {
        const char* what;
        int state;
        bool serviceReboots;
        Shape shape;
        Read read;
        bool shownFinished;
        V::Kind expected;
    } cases[] = {
        {"reboots, 10, same", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, true, Shape::Same, Read::None, false,
         V::RUN_GOES_ON},
        {"reboots, 10, same read pending", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, true, Shape::Same,
         Read::PendingAfterTaken, true, V::RUN_GOES_ON},
        {"reboots, 10, other baseline", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, true, Shape::OtherBaseline,
         Read::PendingAfterTaken, false, V::RUN_GOES_ON},
        {"reboots, 17, other type", CNodeData::NODE_INSTALLED_PENDING_REBOOT, true, Shape::OtherType, Read::None, false,
         V::RUN_GOES_ON},
        {"no reboots, 10, same read pending", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, false, Shape::Same,
         Read::PendingAfterTaken, false, V::OUTCOME_STANDS},
        {"no reboots, 17, same shown finished", CNodeData::NODE_INSTALLED_PENDING_REBOOT, false, Shape::Same,
         Read::PendingAfterTaken, true, V::OUTCOME_STANDS},
        {"no reboots, 10, other baseline", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, false, Shape::OtherBaseline,
         Read::PendingAfterTaken, false, V::CHANGED_AFTER_OUTCOME},
        {"no reboots, 17, moved schedule", CNodeData::NODE_INSTALLED_PENDING_REBOOT, false, Shape::MovedSchedule,
         Read::None, false, V::CHANGED_AFTER_OUTCOME},
        // The mode changes nothing else: Activated is retried, Activating goes on.
        {"reboots, activated, retried", CNodeData::NODE_ACTIVATED, true, Shape::Same, Read::PendingAfterTaken, false,
         V::RETRIED},
        {"no reboots, activating, other baseline", CNodeData::NODE_ACTIVATING, false, Shape::OtherBaseline, Read::None,
         false, V::RUN_GOES_ON},
        {"reboots, activating, other baseline", CNodeData::NODE_ACTIVATING, true, Shape::OtherBaseline, Read::None,
         false, V::RUN_GOES_ON},
        {"reboots, activated, other baseline", CNodeData::NODE_ACTIVATED, true, Shape::OtherBaseline, Read::None, false,
         V::CHANGED_AFTER_OUTCOME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool scheduled = c.shape == Shape::MovedSchedule;
        const CNodeData node = nodeIn(c.state, scheduled, kTakenMs, c.shownFinished);
        EXPECT_EQ(V::judge(requestOf(c.shape, c.read, scheduled), node, c.serviceReboots).kind, c.expected)
            << V::nameOf(V::judge(requestOf(c.shape, c.read, scheduled), node, c.serviceReboots).kind);
        EXPECT_EQ(V::isRunState(c.state, c.serviceReboots), c.expected == V::RUN_GOES_ON);
        EXPECT_EQ(V::isOutcomeState(c.state, c.serviceReboots), c.expected != V::RUN_GOES_ON);
    }
}

// The appliance having shown the order finished since its outcome is a sign of the retry too;
// a request for another host is a new order to it.
// The state publisher's check before a publication takes a node back over a page naming another
// install type only while the node waits for its order: a run and an outcome stand, in either mode.
TEST(OrderVerdictTest, OnlyANodeWaitingForItsOrderIsTakenBackByAChangedPage)
{
    for (const int state : {CNodeData::NODE_REQUEST_ACCEPTED, CNodeData::NODE_SCHEDULED, CNodeData::NODE_SCHEDULE_DELAYED})
        EXPECT_TRUE(COrderVerdict::isTakenBackByChangedPage(state)) << state;
    for (const int state :
         {CNodeData::NODE_STAGING, CNodeData::NODE_STAGED, CNodeData::NODE_DEPLOYING, CNodeData::NODE_ACTIVATING,
          CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::NODE_INSTALLED_PENDING_REBOOT,
          CNodeData::NODE_ACTIVATED, CNodeData::NODE_STAGE_FAILED, CNodeData::NODE_ACTIVATE_FAILED,
          CNodeData::NODE_SCHEDULE_FAILED, CNodeData::NODE_INSTALL_COMPONENT_FAILED})
        EXPECT_FALSE(COrderVerdict::isTakenBackByChangedPage(state)) << state;
}

TEST(OrderVerdictTest, ShownFinishedIsARetryOnlyOfAPendingReadAndAnotherHostIsNew)
{
    const CTessuraRequest notRead = requestOf(Shape::Same, Read::None, false);
    const CTessuraRequest pending = requestOf(Shape::Same, Read::PendingBeforeTaken, false);
    // The appliance's showing alone retries nothing: only a Pending the page is read to show.
    EXPECT_EQ(COrderVerdict::judge(notRead, nodeIn(CNodeData::NODE_ACTIVATED, false, 0, true)).kind,
              COrderVerdict::OUTCOME_STANDS);
    EXPECT_EQ(COrderVerdict::judge(pending, nodeIn(CNodeData::NODE_ACTIVATED, false, 0, true)).kind,
              COrderVerdict::RETRIED);
    // Never while the run goes on.
    EXPECT_EQ(COrderVerdict::judge(pending, nodeIn(CNodeData::NODE_ACTIVATING, false, 0, true)).kind,
              COrderVerdict::RUN_GOES_ON);
    CTessuraRequest other = notRead;
    other.m_hostId = QStringLiteral("esx-2");
    EXPECT_EQ(COrderVerdict::judge(other, nodeIn(CNodeData::NODE_STAGING, false, 0)).kind, COrderVerdict::NEW_ORDER);
}

// The one sign of a retry, asked alike by the intake (judge), the take-over and the write-back:
// a Pending read in the server settings counts only where the page names the node's own order,
// with its outcome taken there before the read or shown finished by the appliance. A page that
// alone names another install type or baseline (the profile unchanged) retries nothing, marked
// or not, and its Pending is neither taken over nor written over; once the profile names that
// order too, it is a changed order. A page not read shows nothing.
TEST(OrderVerdictTest, OnlyThePagesOwnOrderPendingAgainIsARetry)
{
    using V = COrderVerdict;
    enum class Page { Own, OtherType, OtherBaseline, NotRead, OwnNotPending };
    const struct {
        const char* what;
        bool shownFinished;
        Page page;
        // The profile names the page's other order too.
        bool profileFollows;
        V::Kind expected;
    } cases[] = {
        {"taken, own order", false, Page::Own, false, V::RETRIED},
        {"taken, the page alone another install type", false, Page::OtherType, false, V::OUTCOME_STANDS},
        {"taken, the page alone another baseline", false, Page::OtherBaseline, false, V::OUTCOME_STANDS},
        {"taken, page not read", false, Page::NotRead, false, V::OUTCOME_STANDS},
        {"shown finished, own order", true, Page::Own, false, V::RETRIED},
        {"shown finished, the page alone another install type", true, Page::OtherType, false, V::OUTCOME_STANDS},
        {"shown finished, the page alone another baseline", true, Page::OtherBaseline, false, V::OUTCOME_STANDS},
        {"shown finished, page not read", true, Page::NotRead, false, V::OUTCOME_STANDS},
        {"shown finished, own order not pending", true, Page::OwnNotPending, false, V::OUTCOME_STANDS},
        {"taken, the profile follows with another install type", false, Page::OtherType, true,
         V::CHANGED_AFTER_OUTCOME},
        {"shown finished, the profile follows with another baseline", true, Page::OtherBaseline, true,
         V::CHANGED_AFTER_OUTCOME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CNodeData node = nodeIn(CNodeData::NODE_ACTIVATED, false, c.shownFinished ? 0 : kTakenMs, c.shownFinished);
        CTessuraRequest request = requestOf(Shape::Same, c.page == Page::NotRead ? Read::None : Read::PendingAfterTaken,
                                            false);
        if (c.page == Page::OwnNotPending)
            request.m_settingsState = QStringLiteral("Activated");
        V::Order& page = request.m_settingsOrder;
        if (c.page == Page::OtherType)
            page.installType = QStringLiteral("FirmwareAndOSDrivers");
        if (c.page == Page::OtherBaseline)
            page.baseline = QStringLiteral("Baseline-2");
        if (c.profileFollows) {
            request.m_installType = page.installType;
            request.m_qomId = page.baseline;
        }
        EXPECT_EQ(V::judge(request, node).kind, c.expected) << V::nameOf(V::judge(request, node).kind);
        if (c.page == Page::NotRead || c.page == Page::OwnNotPending)
            continue;
        // The take-over and the write-back ask the same of that Pending: a retry is taken over and
        // never written over; the node's own order not retried is written over; another order's
        // Pending is neither.
        const bool retry = c.expected == V::RETRIED;
        const bool own = c.page == Page::Own;
        EXPECT_EQ(V::isRetryPending(node, page, request.m_settingsReadMs), retry);
        EXPECT_EQ(V::isUnansweredPending(node, page, request.m_settingsReadMs), retry);
        EXPECT_EQ(V::mayWriteOverPending(node, page, request.m_settingsReadMs), own && !retry);
    }
}

// The appliance's showing counts as the order shown finished only in the word of the outcome the
// node holds, as the service publishes it: never a state of the run (the Activating before an
// Activated whose write was refused), nor another outcome; a node whose run goes on has none.
TEST(OrderVerdictTest, OnlyTheNodesOwnOutcomeWordShowsTheOrderFinished)
{
    const struct {
        int state;
        bool serviceReboots;
        const char* shown;
        bool finished;
    } cases[] = {
        {CNodeData::NODE_ACTIVATED, true, "Activated", true},
        {CNodeData::NODE_ACTIVATED, true, "activated", true},
        {CNodeData::NODE_ACTIVATED, true, "Activating", false},
        {CNodeData::NODE_ACTIVATED, false, "InstalledPendingReboot", false},
        {CNodeData::NODE_ACTIVATED, true, "", false},
        {CNodeData::NODE_STAGE_FAILED, true, "StageFailed", true},
        {CNodeData::NODE_STAGE_FAILED, true, "Staging", false},
        {CNodeData::NODE_INSTALL_COMPONENT_FAILED, true, "InstallFailed", true},
        {CNodeData::NODE_INSTALL_COMPONENT_FAILED, true, "Installing", false},
        {CNodeData::NODE_ACTIVATE_FAILED, true, "ActivateFailed", true},
        {CNodeData::NODE_ACTIVATE_FAILED, true, "Activating", false},
        {CNodeData::NODE_SCHEDULE_FAILED, true, "ScheduleFailed", true},
        {CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, false, "InstalledPendingReboot", true},
        {CNodeData::NODE_INSTALLED_PENDING_REBOOT, false, "InstalledPendingReboot", true},
        {CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, false, "Installing", false},
        // The reboot wait is the run's where the service asks for the reboot.
        {CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, true, "InstalledPendingReboot", false},
        // A deployment's end without a reboot to wait for is published in the word "Installing".
        {CNodeData::NODE_INSTALL_SUCCESS, false, "Installing", true},
        {CNodeData::NODE_INSTALL_SUCCESS, false, "Activated", false},
        {CNodeData::NODE_ACTIVATING, true, "Activating", false},
        {CNodeData::NODE_STAGING, true, "Staging", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " shown " + c.shown + (c.serviceReboots ? " with reboots" : ""));
        EXPECT_EQ(COrderVerdict::showsOwnOutcome(nodeIn(c.state, false, 0), QLatin1String(c.shown), c.serviceReboots),
                  c.finished);
    }
}

TEST(OrderVerdictTest, SchedulesCompareAsInstantsWithATimeWithoutAZoneReadAsUtc)
{
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"", "", true},
        {"2026-12-16T12:00:00Z", "", false},
        {"2026-12-16T12:00:00Z", "2026-12-16T12:00:00.000Z", true},
        {"2026-12-16T12:00:00Z", "2026-12-16T12:00:00", true},
        {"2026-12-16T12:00:00Z", "2026-12-16T13:00:00+01:00", true},
        {"2026-12-16T12:00:00Z", "2026-12-16T12:00:01Z", false},
        {"not a time", "NOT A TIME", true},
        {"not a time", "2026-12-16T12:00:00Z", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(COrderVerdict::isSameSchedule(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.same);
        EXPECT_EQ(COrderVerdict::isSameSchedule(QString::fromLatin1(c.b), QString::fromLatin1(c.a)), c.same);
    }
}

// A Pending in the server settings, read by a publisher's walk that began at readMs: taken over
// as a request only where the service has not answered it, and written over only where it is the
// node's own order not yet shown its outcome.
TEST(OrderVerdictTest, APendingInTheServerSettingsIsTakenOverOrWrittenOverByOneRule)
{
    COrderVerdict::Order own;
    own.baseline = kBaseline;
    own.installType = kType;
    own.forceKnown = false;
    COrderVerdict::Order another = own;
    another.baseline = QStringLiteral("Baseline-2");
    const struct {
        const char* what;
        int state;
        qint64 takenMs;
        bool otherOrder;
        qint64 readMs;
        bool takeOver;
        bool writeOver;
        bool shownFinished = false;
    } cases[] = {
        // The appliance showed the order finished while the node held the outcome: whatever its
        // write was answered, the same order pending again is the operator's, never written over.
        {"activated owed and shown finished, own order", CNodeData::NODE_ACTIVATED, 0, false, kTakenMs, true, false,
         true},
        {"failure owed and shown finished, own order", CNodeData::NODE_INSTALL_GENERAL_FAILURE, 0, false, kTakenMs,
         true, false, true},
        {"reboot wait shown finished, own order", CNodeData::NODE_INSTALLED_PENDING_REBOOT, 0, false, kTakenMs, false,
         true, true},
        {"waiting, own order", CNodeData::NODE_REQUEST_ACCEPTED, 0, false, kTakenMs, true, true},
        {"run goes on, own order", CNodeData::NODE_DEPLOYING, 0, false, kTakenMs, true, true},
        {"run goes on, another order", CNodeData::NODE_DEPLOYING, 0, true, kTakenMs, false, false},
        {"activated owed, own order", CNodeData::NODE_ACTIVATED, 0, false, kTakenMs, false, true},
        {"failure owed, own order", CNodeData::NODE_STAGE_FAILED, 0, false, kTakenMs, false, true},
        {"failure taken before the read, own order", CNodeData::NODE_STAGE_FAILED, kTakenMs, false, kTakenMs + 5,
         true, false},
        {"activated taken after the read began", CNodeData::NODE_ACTIVATED, kTakenMs, false, kTakenMs - 5, false,
         true},
        // Another order's Pending is no request of the node's: the intake takes orders from the
        // profile alone, and the state write leaves that page; the outcome stays in Settings.
        {"activated, another order", CNodeData::NODE_ACTIVATED, 0, true, kTakenMs, false, false},
        {"activated taken before the read, another order", CNodeData::NODE_ACTIVATED, kTakenMs, true, kTakenMs + 5,
         false, false},
        {"waiting, another order", CNodeData::NODE_REQUEST_ACCEPTED, 0, true, kTakenMs, false, false},
        // The same order pending again over a reboot wait is no retry: the wait's state goes over it.
        {"reboot wait taken before the read, own order", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, kTakenMs,
         false, kTakenMs + 5, false, true},
        {"reboot wait, another order", CNodeData::NODE_INSTALLED_PENDING_REBOOT, kTakenMs, true, kTakenMs + 5, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CNodeData node = nodeIn(c.state, false, c.takenMs, c.shownFinished);
        const COrderVerdict::Order& page = c.otherOrder ? another : own;
        EXPECT_EQ(COrderVerdict::isUnansweredPending(node, page, c.readMs), c.takeOver);
        EXPECT_EQ(COrderVerdict::mayWriteOverPending(node, page, c.readMs), c.writeOver);
        // Into the service's own Settings only where no run goes on: they hold the run's states.
        const bool runGoesOn = c.state == CNodeData::NODE_DEPLOYING;
        EXPECT_EQ(COrderVerdict::takesOverPending(node, page, c.readMs, false), c.takeOver && !runGoesOn);
    }
}

// A run that a stop or a kill cut short, as the next start finds its node: a staging (also one
// whose "Installing" was stored while no deployment was begun) fails StageFailed, a deployment
// that may have begun InstallFailed; any other state is no run cut short.
TEST(OrderVerdictTest, ARunCutShortIsAStagingUnlessADeploymentMayHaveBegun)
{
    const struct {
        int state;
        bool deploymentMayHaveRun;
        COrderVerdict::CutShort cut;
    } cases[] = {
        {CNodeData::NODE_STAGING, false, COrderVerdict::STAGING_CUT_SHORT},
        {CNodeData::NODE_STAGING, true, COrderVerdict::STAGING_CUT_SHORT},
        {CNodeData::NODE_STAGED, false, COrderVerdict::STAGING_CUT_SHORT},
        {CNodeData::NODE_DEPLOYING, false, COrderVerdict::STAGING_CUT_SHORT},
        {CNodeData::NODE_DEPLOYING, true, COrderVerdict::DEPLOYMENT_CUT_SHORT},
        {CNodeData::NODE_INSTALLING_UNUSED_7, false, COrderVerdict::DEPLOYMENT_CUT_SHORT},
        {CNodeData::NODE_ACTIVATING, false, COrderVerdict::NOT_CUT_SHORT},
        {CNodeData::NODE_STAGE_FAILED, false, COrderVerdict::NOT_CUT_SHORT},
        {CNodeData::NODE_INSTALL_GENERAL_FAILURE, true, COrderVerdict::NOT_CUT_SHORT},
        {CNodeData::NODE_REQUEST_ACCEPTED, false, COrderVerdict::NOT_CUT_SHORT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + (c.deploymentMayHaveRun ? " on record" : " none on record"));
        EXPECT_EQ(COrderVerdict::cutShortAtStart(c.state, c.deploymentMayHaveRun), c.cut);
    }
}

// A copy of a node that a publisher's walk is handed holds the outcome the server settings took
// at kTakenMs only where it is that same outcome state, entered no later than the answer: a copy
// made before the answer reached the node table. The same state entered anew since (a retry taken
// and failed again), another state, a run's state, or nothing taken, is no such copy.
TEST(OrderVerdictTest, ACopyHoldsTheOutcomeTakenOnlyWhereItsStateWasEnteredBeforeTheAnswer)
{
    const struct {
        const char* what;
        int state;
        int takenState;
        qint64 sinceMs;
        qint64 takenMs;
        bool holds;
    } cases[] = {
        {"same failure, state loaded at the start", CNodeData::NODE_STAGE_FAILED, CNodeData::NODE_STAGE_FAILED, 0,
         kTakenMs, true},
        {"same failure, entered before the answer", CNodeData::NODE_SCHEDULE_FAILED, CNodeData::NODE_SCHEDULE_FAILED,
         kTakenMs - 5, kTakenMs, true},
        {"same failure, entered at the answer", CNodeData::NODE_ACTIVATE_FAILED, CNodeData::NODE_ACTIVATE_FAILED,
         kTakenMs, kTakenMs, true},
        {"same failure entered anew since", CNodeData::NODE_SCHEDULE_FAILED, CNodeData::NODE_SCHEDULE_FAILED,
         kTakenMs + 5, kTakenMs, false},
        {"another outcome since", CNodeData::NODE_ACTIVATED, CNodeData::NODE_ACTIVATE_FAILED, 0, kTakenMs, false},
        {"a run's state, taken without an outcome", CNodeData::NODE_STAGING, CNodeData::NODE_STAGING, 0, 0, false},
        {"nothing taken", CNodeData::NODE_STAGE_FAILED, CNodeData::NODE_STAGE_FAILED, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CNodeData node = nodeIn(c.state, false, 0);
        node.m_stateSinceMs = c.sinceMs;
        EXPECT_EQ(COrderVerdict::holdsOutcomeTakenAt(node, c.takenState, c.takenMs), c.holds);
    }
}

// A node read from a row of an earlier release without a time its outcome was answered taken
// (whatever its sync state) owes that outcome to its server settings where a retry could follow it
// and the appliance was not noted to show it finished: a failure of any step, a ScheduleFailed,
// Activated. A host waiting for its reboot holds nothing to retry, a run, a wait or a new order
// holds no outcome, an order noted shown finished is retried by that note, and a taken time kept
// is the page's answer.
TEST(OrderVerdictTest, AnOutcomeWithoutATakenTimeIsOwedWhereOnlyItsWriteCouldShowARetry)
{
    const struct {
        int state;
        bool shownFinished;
        bool owed;
        qint64 takenMs = 0;
    } cases[] = {
        {CNodeData::NODE_ACTIVATED, false, false, 5},
        {CNodeData::NODE_STAGE_FAILED, false, false, 5},
        {CNodeData::NODE_INSTALL_COMPONENT_FAILED, false, true},
        {CNodeData::NODE_STAGE_FAILED, false, true},
        {CNodeData::NODE_SCHEDULE_FAILED, false, true},
        {CNodeData::NODE_INSTALL_GENERAL_FAILURE, false, true},
        {CNodeData::NODE_INSTALL_LAUNCH_FAILED, false, true},
        {CNodeData::NODE_ACTIVATE_FAILED, false, true},
        {CNodeData::NODE_ACTIVATED, false, true},
        {CNodeData::NODE_STAGE_FAILED, true, false},
        {CNodeData::NODE_SCHEDULE_FAILED, true, false},
        {CNodeData::NODE_ACTIVATED, true, false},
        {CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, false, false},
        {CNodeData::NODE_INSTALLED_PENDING_REBOOT, false, false},
        {CNodeData::NODE_STAGING, false, false},
        {CNodeData::NODE_DEPLOYING, false, false},
        {CNodeData::NODE_ACTIVATING, false, false},
        {CNodeData::NODE_SCHEDULED, false, false},
        {CNodeData::NODE_REQUEST_ACCEPTED, false, false},
        {CNodeData::NODE_PENDING, false, false},
        {CNodeData::NODE_VYK_UNREACHABLE, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + (c.shownFinished ? " shown finished" : " not shown finished")
                     + " taken " + std::to_string(c.takenMs));
        EXPECT_EQ(COrderVerdict::owesOutcomeWithoutTakenTime(nodeIn(c.state, false, c.takenMs, c.shownFinished)),
                  c.owed);
    }
}

// What a read of the server settings makes of the service's last state write there: the write
// taken where the page shows exactly it (its state in any letter case, its time stamp as the same
// instant) under the order the page named at the write or the node's own; an order placed under
// it where another order stands there; the page the appliance's where it shows anything else.
// Before a write, one question decides: nothing of the run goes to a page that names another order
// pending, or one it came to name since the service last wrote there (since the step's first
// read, where no write is known), nor while a Pending is owed back there; a page still naming the
// order it named at the last write (the node moved on by its profile) takes the state.
TEST(OrderVerdictTest, AStateWriteIsTakenOnlyWhereTheReadShowsItUnderTheOrderItWasWrittenFor)
{
    const CNodeData node = nodeIn(CNodeData::NODE_DEPLOYING, false, 0);
    COrderVerdict::Order own;
    own.baseline = kBaseline;
    own.installType = kType;
    COrderVerdict::Order older = own;
    older.baseline = QStringLiteral("Baseline-0");
    COrderVerdict::Order placed = own;
    placed.baseline = QStringLiteral("Baseline-2");
    CStateWriteRecord written;
    written.state = QStringLiteral("Installing");
    written.stamp = QStringLiteral("2026-12-17T08:00:00Z");
    written.pageOrder = older;
    written.open = true;
    const CStateWriteRecord none;
    const struct {
        const char* what;
        const CStateWriteRecord* record;
        COrderVerdict::Order page;
        const char* state;
        const char* stamp;
        COrderVerdict::PageCheck check;
    } checks[] = {
        {"no write known", &none, placed, "Installing", "2026-12-17T08:00:00Z", COrderVerdict::NO_WRITE_KNOWN},
        {"the order named at the write", &written, older, "installing", "2026-12-17T08:00:00Z",
         COrderVerdict::WRITE_TAKEN},
        {"the node's order, the stamp in another form", &written, own, "Installing", "2026-12-17T08:00:00.000Z",
         COrderVerdict::WRITE_TAKEN},
        {"another order under the write", &written, placed, "Installing", "2026-12-17T08:00:00Z",
         COrderVerdict::ORDER_UNDER_WRITE},
        {"another order, another stamp", &written, placed, "Installing", "2026-12-17T08:00:01Z",
         COrderVerdict::PAGE_MOVED_ON},
        {"another order pending", &written, placed, "Pending", "", COrderVerdict::PAGE_MOVED_ON},
        {"cancelled", &written, older, "Uninitialized", "2026-12-17T08:00:00Z", COrderVerdict::PAGE_MOVED_ON},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(COrderVerdict::checkPage(node, *c.record, c.page, QLatin1String(c.state), QLatin1String(c.stamp)),
                  c.check);
    }

    CStateWriteRecord owed = written;
    owed.pendingOwed = true;
    owed.placed = placed;
    const struct {
        const char* what;
        const CStateWriteRecord* record;
        COrderVerdict::Order step;
        const char* stepState;
        COrderVerdict::Order page;
        const char* pageState;
        COrderVerdict::StateWrite write;
    } writes[] = {
        {"the node's order", &written, own, "Staged", own, "Staged", COrderVerdict::WRITE_STATE},
        {"the order named at the last write", &written, older, "Installing", older, "Installing",
         COrderVerdict::WRITE_STATE},
        // Named since the last write, already at the step's first read: the appliance's.
        {"another order named since the last write", &written, placed, "Installing", placed, "Installing",
         COrderVerdict::ANOTHER_ORDERS_PAGE},
        {"no write known, the order of the step's first read", &none, older, "Activated", older, "Activated",
         COrderVerdict::WRITE_STATE},
        {"no write known, another order since the step's first read", &none, own, "Staged", placed, "Staged",
         COrderVerdict::ANOTHER_ORDERS_PAGE},
        {"another order pending", &written, older, "Installing", placed, "Pending", COrderVerdict::ANOTHER_ORDERS_PAGE},
        {"the node's order pending since the step's first read", &written, own, "Staged", own, "Pending",
         COrderVerdict::PENDING_LEFT},
        {"the node's order pending from the step's first read", &written, own, "Pending", own, "Pending",
         COrderVerdict::WRITE_STATE},
        {"uninitialized", &written, own, "Uninitialized", own, "Uninitialized", COrderVerdict::NOTHING_TO_SHOW},
        {"a Pending owed back", &owed, own, "Installing", own, "Installing", COrderVerdict::PENDING_OWED_BACK},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(COrderVerdict::stateWriteOf(&node, *c.record, c.step, QLatin1String(c.stepState), c.page,
                                              QLatin1String(c.pageState), kTakenMs),
                  c.write);
    }
}

// A state left off a page that names another order is recorded with that order: the same order
// there again leaves it off without another word, and only the node's own order there (while the
// node holds its outcome) makes the outcome owed once more. The record keeps it across a store.
TEST(OrderVerdictTest, AStateLeftOffAPageIsOwedAgainOnlyWhereThePageNamesTheNodesOrder)
{
    COrderVerdict::Order own;
    own.baseline = kBaseline;
    own.installType = kType;
    own.forceKnown = false;
    COrderVerdict::Order otherType = own;
    otherType.installType = QStringLiteral("FirmwareAndOSDrivers");
    COrderVerdict::Order otherBaseline = own;
    otherBaseline.baseline = QStringLiteral("BL-OLD");
    CStateWriteRecord record;
    record.leftOff = true;
    record.leftOffOrder = otherType;
    const CStateWriteRecord stored = CStateWriteRecord::fromText(record.toText());
    ASSERT_TRUE(stored.leftOff) << record.toText().toStdString();
    EXPECT_TRUE(stored.isEmpty()) << "no write is known for it";
    const struct {
        const char* what;
        int state;
        COrderVerdict::Order page;
        bool leftOffBefore;
        bool owedAgain;
    } cases[] = {
        {"the same order", CNodeData::NODE_ACTIVATED, otherType, true, false},
        {"a third order", CNodeData::NODE_ACTIVATED, otherBaseline, false, false},
        {"the node's order, its outcome held", CNodeData::NODE_ACTIVATED, own, false, true},
        {"the node's order, a failure held", CNodeData::NODE_INSTALL_GENERAL_FAILURE, own, false, true},
        // A node that waits or runs writes its next state anyway.
        {"the node's order, the node waiting", CNodeData::NODE_REQUEST_ACCEPTED, own, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CNodeData node = nodeIn(c.state, false, 0);
        EXPECT_EQ(COrderVerdict::leftOffBefore(stored, c.page), c.leftOffBefore);
        EXPECT_EQ(COrderVerdict::owedAgainAfterLeftOff(node, stored, c.page, false), c.owedAgain);
        EXPECT_FALSE(COrderVerdict::owedAgainAfterLeftOff(node, CStateWriteRecord(), c.page, false));
    }
}
