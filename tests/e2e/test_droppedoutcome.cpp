// A run's outcome the processor took on the service's state page while every write into the
// server settings is dropped (the connection closed unanswered, the write without effect): the
// server settings keep showing the order "Pending", and each poll's stamp takes that page over.
// The outcome stands on the processor all along (no RequestStatus it received after the outcome
// says "Pending"), the node keeps it, and once the drops end the server settings take it too.
// Nothing runs again.
#include <gtest/gtest.h>

#include <QVector>

#include "e2e/fleetcycletest.h"
#include "fakefleet.h"
#include "fakehttpserver.h"
#include "fakemanagementprocessor.h"
#include "nodedata.h"

namespace {

struct DroppedOutcomeCase {
    const char* name;
    // The engine's exit code for every deployment.
    int deployFailure;
    const char* outcome;
    int reboots;
};

std::ostream& operator<<(std::ostream& out, const DroppedOutcomeCase& c)
{
    return out << c.name;
}

// Enough dropped writes to outlast the polls the test watches; the rest is cleared.
constexpr int kDroppedWrites = 1000;

} // namespace

class FleetDroppedOutcomeTest : public FleetCycleTest, public ::testing::WithParamInterface<DroppedOutcomeCase>
{
protected:
    // Every write into the first host's server settings is dropped until the test clears it.
    void dropServerSettingsWrites(CFakeManagementProcessor& processor)
    {
        CFakeHttpResponse dropped;
        dropped.closeWithoutAnswer = true;
        const QList<CFakeHttpResponse> drops = QVector<CFakeHttpResponse>(kDroppedWrites, dropped).toList();
        for (const QByteArray& method : {QByteArrayLiteral("PATCH"), QByteArrayLiteral("PUT")})
            processor.script(method, settingsPage(processor), drops);
    }

    // The writes into the server settings the processor received (each one dropped while the
    // fault holds).
    static int serverSettingsWrites(CFakeManagementProcessor& processor)
    {
        int writes = 0;
        for (const CFakeHttpRequest& request : processor.requests()) {
            if (request.path == settingsPage(processor) && (request.method == "PATCH" || request.method == "PUT"))
                ++writes;
        }
        return writes;
    }
};

TEST_P(FleetDroppedOutcomeTest, AnOutcomeTakenOnTheStatePageIsNeverShownPendingThere)
{
    const DroppedOutcomeCase& c = GetParam();
    const QString outcome = QLatin1String(c.outcome);
    CFakeFleetOptions options;
    options.hosts = 2;
    options.engineFailure = c.deployFailure;
    startFleet(options);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    dropServerSettingsWrites(*processor);
    startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    const QStringList hosts = hostNames(2);
    ASSERT_EQ(waitForStates(hosts, {outcome}, kCycleBoundMs).value(hosts.first()), outcome);
    ASSERT_TRUE(waitFor([&] { return requestStatusesSinceOutcomeOn(1).value(0) == outcome; }, 200))
        << requestStatusHistoryOn(1).join(' ').toStdString();

    // Polls while the drops go on, each with its stamp's take-over of the page still "Pending".
    const int settingsWritesBefore = serverSettingsWrites(*processor);
    ASSERT_TRUE(waitForMorePolls(3));
    EXPECT_GT(serverSettingsWrites(*processor), settingsWritesBefore) << "the owed outcome is written again";
    EXPECT_EQ(applianceViewOn(1), QStringLiteral("Pending")) << "the drops kept the server settings";
    const QStringList during = requestStatusesSinceOutcomeOn(1);
    EXPECT_FALSE(during.contains(QStringLiteral("Pending"))) << during.join(' ').toStdString();
    EXPECT_EQ(requestStatusOn(1), outcome);
    EXPECT_EQ(states().value(hosts.first()), outcome);

    // The drops end: the server settings take the outcome, and every peer shows it.
    processor->clearScripts();
    ASSERT_TRUE(waitFor([&] { return applianceViewOn(1) == outcome; }, 200)) << applianceViewOn(1).toStdString();
    ASSERT_TRUE(waitForMorePolls(2));
    const QStringList after = requestStatusesSinceOutcomeOn(1);
    EXPECT_FALSE(after.contains(QStringLiteral("Pending"))) << after.join(' ').toStdString();
    expectPublished(1, outcome);
    EXPECT_EQ(CNodeData::convertNodeStateToString(storedNode(1).m_state), outcome);
    EXPECT_EQ(applianceViewOn(1), outcome);
    EXPECT_EQ(applianceViewOn(2), outcome);
    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->vcenter().rebootedHosts().count(hosts.first()), c.reboots);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FleetDroppedOutcomeTest,
    ::testing::Values(DroppedOutcomeCase{"Activated", 0, "Activated", 1},
                      DroppedOutcomeCase{"InstallFailed", 255, "InstallFailed", 0}),
    [](const ::testing::TestParamInfo<DroppedOutcomeCase>& info) { return std::string(info.param.name); });
