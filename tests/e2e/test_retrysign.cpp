// The one sign of an operator's retry, through the real service on the fake fleet in the mode with
// reboots: the host's own order set "Pending" again in its server settings after its outcome
// reached its peers. A page that alone names another install type, another baseline or the force
// flag after the host was Activated runs nothing (the node's own order least of all), and where the profile
// follows a poll later the new order runs once and the old one never again. The appliance showing
// the run's Activating while the Activated's write is refused notes nothing: the same order's
// Pending then is written over once the refusal ends, and the retry set once the outcome shows
// runs once. And the poll's read of the server settings for the force flag checks, as every read
// of that page does, a state write whose read-back was dropped: the Pending of an order the
// appliance placed under it goes back at that read. Every peer is read at the end; stagings,
// deployments and reboots are counted.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>

#include "e2e/fleetcycletest.h"
#include "fakeappliance.h"
#include "fakefleet.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "nodedata.h"
#include "statewriterecord.h"

namespace {

const QString kActivated = QStringLiteral("Activated");
const QString kOtherType = QStringLiteral("FirmwareOnly");
const QString kOtherBaseline = QStringLiteral("BL-NEXT");

// A write into the server settings whose InstallState names this state.
bool writesInstallState(const QByteArray& body, const QString& state)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("InstallState")).toObject().value(
               QStringLiteral("State")).toString()
           == state;
}

// The write that gives an order its State "Pending" back, alone.
bool writesPendingAlone(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object()
           == QJsonObject{{QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}}}};
}

QString baselineUriOf(const QString& baseline)
{
    return QStringLiteral("/rest/firmware-drivers/") + baseline;
}

} // namespace

class FleetRetrySignTest : public FleetCycleTest
{
protected:
    int validateRuns() const { return int(m_fleet->engineRuns().count(QStringLiteral("validate"))); }

    // One host, its deployments recorded.
    void startOneHost()
    {
        CFakeFleetOptions options;
        options.hosts = 1;
        options.engineRecordFolder = rootPath(QStringLiteral("/deployments"));
        startFleet(options);
    }

    QJsonObject serverSettingsOn(int host)
    {
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        return processor ? QJsonDocument::fromJson(processor->document(settingsPage(*processor))).object()
                         : QJsonObject();
    }

    // The log without its white space: the logger breaks long lines.
    QString compactLog() const { return logText().remove(QRegularExpression(QStringLiteral("\\s"))); }

    // The host ran `runs` orders in all, each staged, deployed and rebooted once, the last on
    // `baseline`; it shows Activated on every peer, and its node, its server settings and the
    // profile name that baseline and the install type `type`.
    void expectRanAndShown(int runs, const QStringList& deployed, const QString& type)
    {
        const QString host = CFakeFleet::hostName(1);
        EXPECT_EQ(validateRuns(), runs) << m_fleet->engineRuns().join(' ').toStdString();
        EXPECT_EQ(m_fleet->deploymentsByHost().value(host), deployed);
        EXPECT_EQ(m_fleet->vcenter().rebootRequests(host), runs) << "one reboot a run";
        expectEveryPeerShows(1, kActivated, RC_SUCCESS);
        expectBaselinesAgree(1, deployed.last());
        EXPECT_EQ(storedNode(1).m_installType, type) << "the node";
        EXPECT_EQ(serverSettingsOn(1).value(QStringLiteral("InstallType")).toString(), type) << "the server settings";
        EXPECT_EQ(m_fleet->appliance().servers().first().installType, type) << "the profile";
    }
};

namespace {

enum class PageNames { AnotherInstallType, AnotherBaseline, AnotherForceFlag };

struct PageOrderCase {
    const char* name;
    PageNames page;
    // The profile names the page's order one poll after the page did.
    bool profileFollows;
    // The page shows its order "Pending"; otherwise it keeps the outcome's state.
    bool pending = true;
};

void PrintTo(const PageOrderCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

class FleetPageOrderRetryTest : public FleetRetrySignTest, public ::testing::WithParamInterface<PageOrderCase>
{
};

// The host runs its order to Activated and the server settings take it; then only the server
// settings change, to another install type, another baseline or the force flag set, with
// "Pending" (the force flag also without it: the service then gives that order the Pending back,
// as to any order placed under its state), the profile unchanged. That is no retry of the host's
// order and no order of its own: nothing is staged, deployed or rebooted again over whole polls,
// the outcome stands on the node, the status report and the service's own page, and the page
// keeps the appliance's order pending. Where the profile names the new order one poll later, that
// order runs once (with the page's force flag where the page set it), and the old one never again.
TEST_P(FleetPageOrderRetryTest, APageNamingAnotherOrderRunsNothingOfTheHostsOrder)
{
    const PageOrderCase& c = GetParam();
    startOneHost();
    startDemoService();
    const QStringList hosts = hostNames(1);
    const QString host = hosts.first();
    const QString baseline = QLatin1String(CFakeFleet::kBaselineId);
    const QString type = m_fleet->appliance().servers().first().installType;
    ASSERT_NE(type, kOtherType);
    ASSERT_EQ(runToActivated(hosts).value(host), kActivated);
    // The server settings took the outcome, and nothing of it is owed.
    ASSERT_TRUE(waitFor([&] {
        const CNodeData node = storedNode(1);
        return node.m_outcomeTakenMs > 0 && node.m_risSyncState == CNodeData::RIS_IN_SYNC
               && !CStateWriteRecord::fromText(node.m_stateWriteRecord).isOwed() && applianceViewOn(1) == kActivated;
    })) << applianceViewOn(1).toStdString();
    ASSERT_EQ(validateRuns(), 1);

    // Only the server settings change.
    const bool otherType = c.page == PageNames::AnotherInstallType;
    const bool otherBaseline = c.page == PageNames::AnotherBaseline;
    const bool force = c.page == PageNames::AnotherForceFlag;
    ASSERT_FALSE(m_fleet->appliance().servers().first().forceInstall);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    QJsonObject page = serverSettingsOn(1);
    ASSERT_FALSE(page.value(QStringLiteral("ForceInstall")).toBool());
    if (otherType)
        page.insert(QStringLiteral("InstallType"), kOtherType);
    else if (otherBaseline)
        page.insert(QStringLiteral("BaselineUri"), baselineUriOf(kOtherBaseline));
    else
        page.insert(QStringLiteral("ForceInstall"), true);
    if (c.pending)
        page.insert(QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}});
    processor->setDocument(settingsPage(*processor), QJsonDocument(page).toJson(QJsonDocument::Compact));
    const int logBefore = logText().size();

    if (!c.profileFollows) {
        ASSERT_TRUE(waitForPollsBegunFromNow(4));
        EXPECT_EQ(validateRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
        EXPECT_EQ(m_fleet->deploymentsByHost().value(host), QStringList{baseline});
        EXPECT_EQ(m_fleet->vcenter().rebootRequests(host), 1);
        const CNodeData node = storedNode(1);
        EXPECT_EQ(node.m_state, CNodeData::NODE_ACTIVATED);
        EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_IN_SYNC);
        EXPECT_EQ(node.m_messageId, RC_SUCCESS);
        EXPECT_EQ(node.m_qomId, baseline);
        EXPECT_EQ(node.m_installType, type);
        EXPECT_FALSE(node.m_forceFlag) << "the flag its run took";
        EXPECT_EQ(node.m_profileForceFlag, 0);
        EXPECT_EQ(states().value(host), kActivated);
        EXPECT_EQ(requestStatusOn(1), kActivated) << "the service's own page";
        // That page took the outcome once and never the server settings' Pending.
        EXPECT_EQ(requestStatusesSinceOutcomeOn(1), QStringList{kActivated});
        // The appliance's page keeps its order as it set it. A flag set there without "Pending"
        // under the service's Activated is an order placed under that write: its Pending is given
        // back, and it is pending there like the others, running nothing.
        EXPECT_EQ(applianceViewOn(1), QStringLiteral("Pending"));
        const QJsonObject shown = serverSettingsOn(1);
        EXPECT_EQ(shown.value(QStringLiteral("InstallType")).toString(), otherType ? kOtherType : type);
        EXPECT_EQ(shown.value(QStringLiteral("BaselineUri")).toString().section(QLatin1Char('/'), -1),
                  otherBaseline ? kOtherBaseline : baseline);
        EXPECT_EQ(shown.value(QStringLiteral("ForceInstall")).toBool(), force);
        EXPECT_EQ(m_fleet->appliance().servers().first().baselineId, baseline) << "the profile";
        EXPECT_EQ(m_fleet->appliance().servers().first().installType, type) << "the profile";
        EXPECT_FALSE(m_fleet->appliance().servers().first().forceInstall) << "the profile";
        EXPECT_FALSE(compactLog().contains(QStringLiteral("changedafteritsoutcome")));
        EXPECT_FALSE(compactLog().contains(QStringLiteral("isretried;itistakenasaneworder")));
        EXPECT_FALSE(logText().mid(logBefore).contains(QStringLiteral("[ERROR]")));
        return;
    }

    // One whole poll reads the page alone; then the profile names its order too.
    ASSERT_TRUE(waitForPollsBegunFromNow(1));
    EXPECT_EQ(m_fleet->deploymentsByHost().value(host).size(), 1) << "the page alone ran";
    if (otherBaseline) {
        replaceBaseline(1, kOtherBaseline);
    } else {
        QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
        if (otherType)
            servers[0].installType = kOtherType;
        else
            servers[0].forceInstall = true;
        m_fleet->appliance().setServers(servers);
    }
    ASSERT_TRUE(waitFor([&] { return m_fleet->deploymentsByHost().value(host).size() >= 2; }, 200))
        << "the new order never ran";
    ASSERT_EQ(waitForStates(hosts, {kActivated}, kCycleBoundMs).value(host), kActivated);
    ASSERT_TRUE(waitForMorePolls(3));
    expectRanAndShown(2, QStringList{baseline, otherBaseline ? kOtherBaseline : baseline}, otherType ? kOtherType : type);
    const CNodeData node = storedNode(1);
    EXPECT_EQ(node.m_forceFlag, force) << "the run took the page's flag";
    EXPECT_EQ(node.m_profileForceFlag, force ? 1 : 0);
    EXPECT_EQ(serverSettingsOn(1).value(QStringLiteral("ForceInstall")).toBool(), force);
    EXPECT_FALSE(compactLog().contains(QStringLiteral("isretried;itistakenasaneworder")));
}

INSTANTIATE_TEST_SUITE_P(
    PagesNamingAnotherOrder, FleetPageOrderRetryTest,
    ::testing::Values(PageOrderCase{"AnotherInstallTypeAlone", PageNames::AnotherInstallType, false},
                      PageOrderCase{"AnotherBaselineAlone", PageNames::AnotherBaseline, false},
                      PageOrderCase{"AnotherInstallTypeThenTheProfile", PageNames::AnotherInstallType, true},
                      PageOrderCase{"AnotherBaselineThenTheProfile", PageNames::AnotherBaseline, true},
                      PageOrderCase{"ForceFlagAlone", PageNames::AnotherForceFlag, false},
                      PageOrderCase{"ForceFlagAloneNotPending", PageNames::AnotherForceFlag, false, false},
                      PageOrderCase{"ForceFlagThenTheProfile", PageNames::AnotherForceFlag, true}),
    [](const ::testing::TestParamInfo<PageOrderCase>& info) { return std::string(info.param.name); });

// The processor refuses every write of "Activated" into the server settings: the host comes back
// and its node holds Activated while the appliance shows the run's Activating at the polls that
// follow, which notes no order shown finished. The operator sets the same order "Pending"; two
// polls later the refusal ends. That Pending was no retry: the Activated goes over it once and
// shows on every peer, and nothing is staged, deployed or rebooted again. The retry set once the
// outcome shows runs once.
TEST_F(FleetRetrySignTest, AnActivatedRefusedWhileTheApplianceShowsActivatingIsNoRetryOfItsOrder)
{
    startOneHost();
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    QList<CFakeHttpResponse> refusals;
    for (int attempt = 0; attempt < 1000; ++attempt)
        refusals << CFakeHttpResponse::json(500, QByteArrayLiteral("{\"error\":\"refused\"}"));
    processor->scriptWhenBody("PATCH", settingsPage(*processor),
                              [](const QByteArray& body) { return writesInstallState(body, kActivated); }, refusals);
    startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    const QString host = CFakeFleet::hostName(1);
    const QString baseline = QLatin1String(CFakeFleet::kBaselineId);
    ASSERT_TRUE(waitFor([&] { return storedNode(1).m_state == CNodeData::NODE_ACTIVATED; }))
        << int(storedNode(1).m_state);
    // Whole polls read the appliance showing Activating, the node Activated.
    ASSERT_TRUE(waitForPollsBegunFromNow(2));
    ASSERT_EQ(applianceViewOn(1), QStringLiteral("Activating"));
    ASSERT_EQ(storedNode(1).m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_FALSE(storedNode(1).m_orderShownFinished) << "the appliance showed a state of the run";
    ASSERT_EQ(validateRuns(), 1);

    // The same order's Pending, the refusal ending two polls later.
    setPendingOn(1);
    ASSERT_TRUE(waitForPollsBegunFromNow(2));
    EXPECT_EQ(storedNode(1).m_state, CNodeData::NODE_ACTIVATED) << "taken as a retry";
    processor->clearScripts();
    expectEveryPeerShows(1, kActivated, RC_SUCCESS);
    ASSERT_TRUE(waitForPollsBegunFromNow(2));
    EXPECT_EQ(validateRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(host), QStringList{baseline});
    EXPECT_EQ(m_fleet->vcenter().rebootRequests(host), 1);
    expectEveryPeerShows(1, kActivated, RC_SUCCESS);

    // The operator's retry, once the outcome shows: it runs once.
    ASSERT_TRUE(waitFor([&] { return storedNode(1).m_outcomeTakenMs > 0; }));
    setPendingOn(1);
    ASSERT_TRUE(waitFor([&] { return m_fleet->deploymentsByHost().value(host).size() >= 2; }, 200))
        << "the retry never ran";
    ASSERT_EQ(waitForStates({host}, {kActivated}, kCycleBoundMs).value(host), kActivated);
    ASSERT_TRUE(waitForMorePolls(3));
    expectRanAndShown(2, QStringList{baseline, baseline}, m_fleet->appliance().servers().first().installType);
}

// The host's Activated goes into its server settings; the appliance places an order for another
// baseline there as it lands (the write stands over its Pending), and the processor stops
// answering right after that write's answer, so its read-back is dropped. It answers again as the
// next poll reads the appliance, which shows its new order pending. That poll's read of the server
// settings for the force flag, the first read of the page since the write, checks the write as
// every read does: the order's Pending goes back there and then, before any other step reads the
// page. Once the profile names the new baseline, it runs once. The page gives no entity tag: with
// a strong one the write would carry it and be refused, and no order would end up under it.
TEST_F(FleetRetrySignTest, TheForceFlagReadChecksAStateWriteWhoseReadBackWasDropped)
{
    startOneHost();
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    processor->setEntityTags(CFakeManagementProcessor::NoEntityTags);
    const QString page = settingsPage(*processor);
    const auto writesActivated = [](const QByteArray& body) { return writesInstallState(body, kActivated); };
    processor->mergeBeforeWriteWhenBody(
        "PATCH", page, writesActivated,
        QJsonDocument(QJsonObject{{QStringLiteral("BaselineUri"), baselineUriOf(kOtherBaseline)}})
            .toJson(QJsonDocument::Compact));
    processor->goDownAfter("PATCH", page, writesActivated);
    // The appliance learns each server's state from its processor's server settings, as the
    // fleet's own source does; the processor comes back as the poll after `comeBack` reads it.
    const auto comeBack = std::make_shared<std::atomic<bool>>(false);
    const auto upAt = std::make_shared<std::atomic<int>>(-1);
    m_fleet->appliance().setInstallStateSource([processor, comeBack, upAt](const CFakeApplianceServer&) {
        if (comeBack->exchange(false)) {
            upAt->store(processor->requests().size());
            processor->setDown(false);
        }
        return CFakeFleet::publishedState(*processor, false);
    });
    startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    ASSERT_TRUE(waitFor([&] { return compactLog().contains(QStringLiteral("couldnotbereadbackafternode")); }, 200))
        << "the Activated's read-back was never dropped";
    ASSERT_TRUE(waitFor([&] {
        const CNodeData written = storedNode(1);
        return written.m_state == CNodeData::NODE_ACTIVATED
               && CStateWriteRecord::fromText(written.m_stateWriteRecord).isOwed();
    })) << "the write is not left to be checked at a read";
    // The page holds the Activated under the order the appliance placed.
    ASSERT_TRUE(writesInstallState(processor->document(page), kActivated)) << processor->document(page).toStdString();
    ASSERT_EQ(serverSettingsOn(1).value(QStringLiteral("BaselineUri")).toString(), baselineUriOf(kOtherBaseline));

    // The appliance shows the order it placed pending; its processor answers again.
    m_fleet->appliance().setInstallStateOverride(m_fleet->hostUuid(1), QStringLiteral("Pending"));
    comeBack->store(true);
    ASSERT_TRUE(waitFor([&] {
        const QList<QByteArray> taken = processor->takenWrites(page);
        return std::any_of(taken.cbegin(), taken.cend(), writesPendingAlone);
    })) << "the order's Pending never went back";
    ASSERT_GE(upAt->load(), 0);
    // The page's first two requests since the processor answers again: the force-flag read, and
    // the Pending its check gave back.
    QStringList onThePage;
    const QList<CFakeHttpRequest> requests = processor->requests();
    for (int i = upAt->load(); i < requests.size() && onThePage.size() < 2; ++i) {
        if (requests.at(i).path == page)
            onThePage << QString::fromLatin1(requests.at(i).method)
                             + (writesPendingAlone(requests.at(i).body) ? QStringLiteral(" Pending") : QString());
    }
    EXPECT_EQ(onThePage, (QStringList{QStringLiteral("GET"), QStringLiteral("PATCH Pending")}))
        << "the force-flag read made no check";
    EXPECT_FALSE(CStateWriteRecord::fromText(storedNode(1).m_stateWriteRecord).isOwed());
    EXPECT_EQ(validateRuns(), 1);

    // The profile names the new baseline: it runs once, and the old order never again.
    m_fleet->appliance().setInstallStateOverride(m_fleet->hostUuid(1), QString());
    replaceBaseline(1, kOtherBaseline);
    const QString host = CFakeFleet::hostName(1);
    ASSERT_TRUE(waitFor([&] { return m_fleet->deploymentsByHost().value(host).size() >= 2; }, 200))
        << "the new order never ran";
    ASSERT_EQ(waitForStates({host}, {kActivated}, kCycleBoundMs).value(host), kActivated);
    ASSERT_TRUE(waitForMorePolls(3));
    expectRanAndShown(2, QStringList{QLatin1String(CFakeFleet::kBaselineId), kOtherBaseline},
                      m_fleet->appliance().servers().first().installType);
}
