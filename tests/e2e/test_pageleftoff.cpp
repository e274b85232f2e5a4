// Server settings that name another order than the one the host's node holds, through the real
// service on the fake fleet in the mode with reboots: the page alone names another install type
// while the host waits for its reboot, or it names another baseline "Pending" from the start
// while the profile names the fleet's. The page can take none of the run's states: the outcome
// goes to the node, the status report and the service's own state page once, nothing of it is
// written into that page then or over the polls that follow, no ERROR is logged, and the
// service's state page never shows the page's "Pending". Counted at the fake processor.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <ostream>

#include "e2e/fleetcycletest.h"
#include "fakeappliance.h"
#include "fakefleet.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "nodedata.h"

namespace {

enum class PageNames {
    // The install type alone changed on the page during the reboot wait ("Pending").
    AnotherInstallTypeDuringTheRebootWait,
    // Another baseline "Pending" on the page from the start; the profile names the fleet's.
    AnotherBaselineFromTheStart,
};

struct PageCase {
    const char* name;
    PageNames page;
};

void PrintTo(const PageCase& c, std::ostream* out)
{
    *out << c.name;
}

const QString kOtherType = QStringLiteral("FirmwareOnly");
const QString kOldBaseline = QStringLiteral("BL-OLD");

} // namespace

class FleetPageLeftOffTest : public FleetCycleTest, public ::testing::WithParamInterface<PageCase>
{
protected:
    // The writes of the host's processor into its server settings (the page the appliance reads).
    int serverSettingsWrites(int host)
    {
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        if (!processor)
            return -1;
        int writes = 0;
        for (const CFakeHttpRequest& request : processor->requests()) {
            if (request.path == settingsPage(*processor) && request.method != "GET")
                ++writes;
        }
        return writes;
    }

    QJsonObject serverSettingsOn(int host)
    {
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        return processor ? QJsonDocument::fromJson(processor->document(settingsPage(*processor))).object()
                         : QJsonObject();
    }
};

TEST_P(FleetPageLeftOffTest, TheOutcomeGoesOnceWhereItIsTakenAndNeverIntoThatPage)
{
    const PageCase& c = GetParam();
    CFakeFleetOptions options;
    options.hosts = 1;
    options.engineRecordFolder = rootPath(QStringLiteral("/deployments"));
    startFleet(options);
    CFakeVcenter& vcenter = m_fleet->vcenter();
    const QString baseline = QLatin1String(CFakeFleet::kBaselineId);
    const QString type = m_fleet->appliance().servers().first().installType;
    ASSERT_NE(type, kOtherType);
    const bool duringWait = c.page == PageNames::AnotherInstallTypeDuringTheRebootWait;
    if (duringWait)
        vcenter.setRebootsHeld(true);
    else
        setPendingOn(1, kOldBaseline);
    startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    const QStringList hosts = hostNames(1);
    const QString host = hosts.first();

    if (duringWait) {
        // The host waits for its reboot, its Activating shown on every peer; then the page alone
        // names another install type, "Pending", and the host comes back.
        ASSERT_EQ(waitForStates(hosts, {QStringLiteral("Activating")}, kCycleBoundMs).value(host),
                  QStringLiteral("Activating"));
        ASSERT_TRUE(waitFor([&] { return applianceViewOn(1) == QStringLiteral("Activating"); }, 200));
        ASSERT_TRUE(waitFor([&] { return storedNode(1).m_risSyncState == CNodeData::RIS_IN_SYNC; }, 200));
        CFakeManagementProcessor* processor = m_fleet->processorOf(1);
        ASSERT_NE(processor, nullptr);
        QJsonObject order = serverSettingsOn(1);
        order.insert(QStringLiteral("InstallType"), kOtherType);
        order.insert(QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}});
        processor->setDocument(settingsPage(*processor), QJsonDocument(order).toJson(QJsonDocument::Compact));
        vcenter.setRebootsHeld(false);
    }
    const int writesBefore = duringWait ? serverSettingsWrites(1) : 0;
    // What the service logs from the moment the page names the other order.
    const int logBefore = duringWait ? logText().size() : 0;

    // The run ends Activated: the node owes that page nothing once its publication has answered.
    ASSERT_EQ(waitForStates(hosts, {QStringLiteral("Activated")}, kCycleBoundMs).value(host),
              QStringLiteral("Activated"));
    ASSERT_TRUE(waitFor([&] {
        const CNodeData node = storedNode(1);
        return node.m_state == CNodeData::NODE_ACTIVATED && node.m_risSyncState == CNodeData::RIS_IN_SYNC;
    }, 200)) << "the Activated stays owed";
    const int writesAtTheOutcome = serverSettingsWrites(1);
    EXPECT_EQ(writesAtTheOutcome, writesBefore) << "the page took a state of the run";

    // Ten whole polls: nothing more goes into that page, nothing is published again.
    ASSERT_TRUE(waitForPollsBegunFromNow(10));
    EXPECT_EQ(serverSettingsWrites(1), writesAtTheOutcome);
    const CNodeData node = storedNode(1);
    EXPECT_EQ(node.m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_IN_SYNC);
    EXPECT_EQ(node.m_messageId, RC_SUCCESS);
    EXPECT_EQ(node.m_outcomeTakenMs, 0) << "the page took nothing, and its Pending is no retry";
    EXPECT_EQ(states().value(host), QStringLiteral("Activated"));
    EXPECT_EQ(requestStatusOn(1), QStringLiteral("Activated"));
    // The service's own state page took the outcome once and never the page's Pending.
    EXPECT_EQ(requestStatusesSinceOutcomeOn(1), QStringList{QStringLiteral("Activated")});
    const QStringList history = requestStatusHistoryOn(1);
    ASSERT_TRUE(history.contains(QStringLiteral("Staging"))) << history.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(history.mid(history.indexOf(QStringLiteral("Staging"))).contains(QStringLiteral("Pending")))
        << history.join(QLatin1Char(' ')).toStdString();
    // The page keeps the appliance's order as it was.
    EXPECT_EQ(applianceViewOn(1), QStringLiteral("Pending"));
    const QJsonObject page = serverSettingsOn(1);
    if (duringWait)
        EXPECT_EQ(page.value(QStringLiteral("InstallType")).toString(), kOtherType);
    else
        EXPECT_EQ(page.value(QStringLiteral("BaselineUri")).toString().section(QLatin1Char('/'), -1), kOldBaseline);
    // One run: one staging, deployment and reboot.
    EXPECT_EQ(m_fleet->engineRuns().count(QStringLiteral("validate")), 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(host), QStringList{baseline});
    EXPECT_EQ(vcenter.rebootRequests(host), 1);
    EXPECT_EQ(storedNode(1).m_qomId, baseline);
    EXPECT_EQ(storedNode(1).m_installType, type);
    // No ERROR, "deploy failed" least of all, and no republication; the page's order is named at
    // WARN once.
    QStringList errors;
    for (const QString& line : logText().mid(logBefore).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("[ERROR]")))
            errors << line;
    }
    EXPECT_EQ(errors, QStringList());
    const QString log = logText().mid(logBefore).remove(QRegularExpression(QStringLiteral("\\s")));
    EXPECT_FALSE(log.contains(QStringLiteral("deployfailed")));
    EXPECT_FALSE(log.contains(QStringLiteral("and1activationstopublishagain"))) << "the Activated was published again";
    EXPECT_EQ(log.count(QStringLiteral("nothingofitisowedtherewhilethepagenamesthatorder")), 1);
    EXPECT_TRUE(log.contains(duringWait ? QStringLiteral("(installtype\"FirmwareOnly\")")
                                        : QStringLiteral("baseline\"BL-OLD\"")));
}

INSTANTIATE_TEST_SUITE_P(PagesNamingAnotherOrder, FleetPageLeftOffTest,
                         ::testing::Values(PageCase{"AnotherInstallTypeDuringTheRebootWait",
                                                    PageNames::AnotherInstallTypeDuringTheRebootWait},
                                           PageCase{"AnotherBaselineFromTheStart", PageNames::AnotherBaselineFromTheStart}),
                         [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });
