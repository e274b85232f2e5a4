// An ActivateFailed told with one message on every peer, whichever way the host's reboot
// failed: the node table, the status report, the processor's state page and the install state
// the appliance reads all say "RebootCommandExecutionFailed", and the operator is told to reboot
// the server by hand. A host given up whose reboot shows later is Activated everywhere with its
// run's own message again.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <ostream>

#include "e2e/fleetcycletest.h"
#include "fakefleet.h"
#include "fakevcenter.h"
#include "nodedata.h"
#include "retcode.h"

namespace {

// How the host's reboot fails.
enum class RebootFailure {
    // vCenter refuses every reboot request: asked, and refused.
    Refused,
    // vCenter takes the request but the host never goes down: given up at the bound of its wait.
    NeverShows,
    // The walk's login is refused (the vCenter password was changed there): nothing is asked.
    LoginRefused,
    // vCenter closes the walk's login connection unanswered: nothing is asked.
    ConnectionClosed,
};

struct CActivateFailedCase {
    const char* name;
    RebootFailure failure;
};

void PrintTo(const CActivateFailedCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

class FleetActivateFailedTest : public FleetCycleTest, public ::testing::WithParamInterface<CActivateFailedCase>
{
protected:
    bool failsAtTheLogin() const
    {
        return GetParam().failure == RebootFailure::LoginRefused || GetParam().failure == RebootFailure::ConnectionClosed;
    }

    // The reboot walk's login fails from now on; the deploy mode's change is made without one.
    void failTheLogins()
    {
        if (GetParam().failure == RebootFailure::LoginRefused)
            m_fleet->vcenter().setCredentials(m_settings.value(QStringLiteral("FLEET_VCENTER_USER")),
                                              QStringLiteral("changed-in-vcenter"));
        else
            m_fleet->vcenter().failStep(QStringLiteral("Login"), CFakeVcenter::CloseConnection);
    }
};

// A one-host fleet whose reboot fails as the case says: the host ends ActivateFailed, with the
// one message on every peer, asked to reboot once when a request left (never again), not at all
// when the walk could not log in. One never seen going down is given up at the bound, and once
// its boot shows after all, it is Activated on every peer with the run's message, "Success".
TEST_P(FleetActivateFailedTest, EveryPeerTellsTheActivateFailedWithOneMessage)
{
    CFakeFleetOptions options;
    options.hosts = 1;
    startFleet(options);
    CFakeVcenter& vcenter = m_fleet->vcenter();
    if (GetParam().failure == RebootFailure::Refused)
        vcenter.failStep(QStringLiteral("RebootHost_Task"), CFakeVcenter::SoapFault);
    if (GetParam().failure == RebootFailure::NeverShows)
        vcenter.setRebootsRestartHosts(false);
    startDemoService();
    const QString host = CFakeFleet::hostName(1);
    QString output;
    if (failsAtTheLogin()) {
        // Deployed without a reboot first: the hosts wait for theirs when the walk's login fails.
        ASSERT_EQ(configure(QStringLiteral("autodeploy"), &output), 0) << output.toStdString();
        ASSERT_EQ(waitForStates({host}, {QStringLiteral("InstalledPendingReboot")}, kCycleBoundMs).value(host),
                  QStringLiteral("InstalledPendingReboot"));
        failTheLogins();
        ASSERT_EQ(runFrontEnd({QStringLiteral("set"), QStringLiteral("--mode"), QStringLiteral("autodeployreboot")},
                              &output),
                  0)
            << output.toStdString();
    } else {
        ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    }

    const QMap<QString, QString> failed = waitForStates({host}, {QStringLiteral("ActivateFailed")}, kCycleBoundMs);
    ASSERT_EQ(failed.value(host), QStringLiteral("ActivateFailed")) << m_fleet->stateDocument(1).toStdString();
    expectFailureShownEverywhere(1, QStringLiteral("ActivateFailed"), RC_REBOOT_COMMAND_EXECUTION_FAILED);
    EXPECT_EQ(storedNode(1).m_messageId, RC_REBOOT_COMMAND_EXECUTION_FAILED) << "the row's own message";
    const int asked = failsAtTheLogin() ? 0 : 1;
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_EQ(vcenter.rebootRequests(host), asked) << "asked once at most, never again";
    EXPECT_EQ(storedNode(1).m_state, CNodeData::NODE_ACTIVATE_FAILED);
    EXPECT_EQ(deployRuns(), 1) << m_fleet->engineRuns().join(' ').toStdString();
    if (GetParam().failure != RebootFailure::NeverShows)
        return;

    // The host went down after all: its boot shows at a later check.
    QList<CFakeVcenterHost> hosts = vcenter.hosts();
    for (CFakeVcenterHost& entry : hosts) {
        entry.uptimeSeconds = 1;
        entry.bootTime = QDateTime::currentDateTimeUtc();
    }
    vcenter.setHosts(hosts);
    ASSERT_EQ(waitForStates({host}, {QStringLiteral("Activated")}, kCycleBoundMs).value(host), QStringLiteral("Activated"));
    expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
    EXPECT_EQ(applianceStateOn(1).value(QStringLiteral("MessageID")).toString(), convertRetCodeToMessageID(RC_SUCCESS));
    const QString action = userActionOf(host);
    EXPECT_TRUE(action.startsWith(resolutionOf(RC_SUCCESS))) << action.toStdString();
    EXPECT_FALSE(action.contains(resolutionOf(RC_REBOOT_COMMAND_EXECUTION_FAILED))) << action.toStdString();
    EXPECT_EQ(vcenter.rebootRequests(host), 1) << "never asked again";
}

INSTANTIATE_TEST_SUITE_P(
    RebootFailures, FleetActivateFailedTest,
    ::testing::Values(CActivateFailedCase{"Refused", RebootFailure::Refused},
                      CActivateFailedCase{"NeverShows", RebootFailure::NeverShows},
                      CActivateFailedCase{"LoginRefused", RebootFailure::LoginRefused},
                      CActivateFailedCase{"ConnectionClosed", RebootFailure::ConnectionClosed}),
    [](const ::testing::TestParamInfo<CActivateFailedCase>& info) { return std::string(info.param.name); });
