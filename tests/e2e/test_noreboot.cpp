// A host deployed in the mode without reboots waits for a reboot the service does not ask for:
// no run goes on there. The same order set pending again keeps its outcome (nothing is staged or
// deployed again, the reboot watch goes on and the reboot, once it shows, makes it Activated on
// every peer); another baseline is a new order, deployed once, and the watch of the old run ends.
#include <gtest/gtest.h>

#include <QDateTime>

#include <ostream>

#include "e2e/fleetcycletest.h"
#include "fakefleet.h"
#include "fakevcenter.h"
#include "nodedata.h"
#include "retcode.h"

namespace {

struct NoRebootCase {
    const char* name;
    // Empty: the operator sets the same order pending again; else the baseline ordered instead.
    const char* baseline;
};

void PrintTo(const NoRebootCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

class FleetNoRebootTest : public FleetCycleTest, public ::testing::WithParamInterface<NoRebootCase>
{
protected:
    int validateRuns() const { return int(m_fleet->engineRuns().count(QStringLiteral("validate"))); }

    // The service's line for a node whose reboot watch ended because its state moved on.
    static QString watchEndedLine(const QString& host)
    {
        return QStringLiteral("Node %1 state no longer install pending reboot").arg(host);
    }
};

// Two hosts deployed without reboots, both waiting for theirs; the first one's order is set
// pending again on its processor as the case says, once the wait shows there.
TEST_P(FleetNoRebootTest, AnOrderOverTheRebootWaitIsTakenOnlyWhenItChanged)
{
    const NoRebootCase& c = GetParam();
    const QString waiting = QStringLiteral("InstalledPendingReboot");
    CFakeFleetOptions options;
    options.hosts = 2;
    options.engineRecordFolder = rootPath(QStringLiteral("/deployments"));
    startFleet(options);
    startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeploy"), &output), 0) << output.toStdString();
    const QStringList hosts = hostNames(2);
    const QMap<QString, QString> deployed = waitForStates(hosts, {waiting}, kCycleBoundMs);
    ASSERT_EQ(deployed.value(hosts.first()), waiting);
    ASSERT_EQ(deployed.value(hosts.last()), waiting);
    // The wait reached the server settings, and the node knows it was taken there: a Pending
    // read there from now on carries the sign of an operator's retry.
    ASSERT_TRUE(waitFor([&] { return applianceViewOn(1) == waiting && storedNode(1).m_outcomeTakenMs > 0; }, 200));
    const int validatesBefore = validateRuns();
    const QString first = QLatin1String(CFakeFleet::kBaselineId);
    const QString next = QLatin1String(c.baseline);

    if (next.isEmpty()) {
        setPendingOn(1);
    } else {
        replaceBaseline(1, next);
        setPendingOn(1, next);
    }

    if (next.isEmpty()) {
        ASSERT_TRUE(waitForMorePolls(3));
        EXPECT_EQ(validateRuns(), validatesBefore) << m_fleet->engineRuns().join(' ').toStdString();
        EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()), QStringList{first});
        EXPECT_EQ(storedNode(1).m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
        EXPECT_EQ(states().value(hosts.first()), waiting);
        EXPECT_EQ(requestStatusOn(1), waiting) << "the processor's state page";
        EXPECT_FALSE(logText().contains(watchEndedLine(hosts.first())));
        // The operator reboots the host: the watch that went on sees it, and the host is
        // Activated on every peer, the Pending set over its wait included.
        QList<CFakeVcenterHost> vcenterHosts = m_fleet->vcenter().hosts();
        ASSERT_FALSE(vcenterHosts.isEmpty());
        vcenterHosts.first().uptimeSeconds = 1;
        vcenterHosts.first().bootTime = QDateTime::currentDateTimeUtc();
        m_fleet->vcenter().setHosts(vcenterHosts);
        EXPECT_EQ(waitForStates({hosts.first()}, {QStringLiteral("Activated")}, kCycleBoundMs).value(hosts.first()),
                  QStringLiteral("Activated"));
        expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
    } else {
        ASSERT_TRUE(waitFor([&] { return m_fleet->deploymentsByHost().value(hosts.first()).size() >= 2; }, 200))
            << "the new baseline was never deployed";
        EXPECT_EQ(waitForStates({hosts.first()}, {waiting}, kCycleBoundMs).value(hosts.first()), waiting);
        ASSERT_TRUE(waitForMorePolls(2));
        EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()), (QStringList{first, next}));
        EXPECT_EQ(validateRuns(), validatesBefore + 1) << m_fleet->engineRuns().join(' ').toStdString();
        EXPECT_TRUE(logText().contains(watchEndedLine(hosts.first()))) << "the old run's reboot watch went on";
        EXPECT_EQ(storedNode(1).m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
        expectEveryPeerShows(1, waiting);
    }
    // Nothing asked for a reboot, and the other host kept its wait, deployed once.
    EXPECT_TRUE(rebooted().isEmpty()) << rebooted().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.last()), QStringList{first});
    EXPECT_EQ(storedNode(2).m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    EXPECT_EQ(states().value(hosts.last()), waiting);
    EXPECT_EQ(applianceViewOn(2), waiting);
    expectBaselinesAgree(1, next.isEmpty() ? first : next);
    expectBaselinesAgree(2, first);
}

INSTANTIATE_TEST_SUITE_P(OrdersOverTheWait, FleetNoRebootTest,
                         ::testing::Values(NoRebootCase{"SameOrderSetPendingAgain", ""},
                                           NoRebootCase{"AnotherBaseline", "BL-NEXT"}),
                         [](const ::testing::TestParamInfo<NoRebootCase>& info) { return std::string(info.param.name); });
