// Two hosts deployed in the mode without reboots, vCenter holding every reboot, and the mode then
// set to reboot hosts: both are asked to reboot and wait for it (Activating). As the first one's
// Activating goes to its processor, the appliance gives that host's order another install type:
// in its profile and in the server settings, as it does, or in the server settings alone. The
// write of Activating into the server settings keeps off that Pending, and every later
// publication finds the page changed: none of them takes the host out of its reboot wait. Once
// the hosts are back, an order the profile names runs once; a page alone runs nothing. Every
// peer is read at the end, and stagings, deployments and reboot requests counted per host.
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

struct RebootWaitTypeCase {
    const char* name;
    // The appliance's profile names the new install type too; else the server settings alone.
    bool inProfile;
};

void PrintTo(const RebootWaitTypeCase& c, std::ostream* out)
{
    *out << c.name;
}

const QString kOtherType = QStringLiteral("FirmwareOnly");

} // namespace

// Both hosts deployed in the mode without reboots, each waiting for its reboot, which vCenter
// holds.
class RebootsHeldFleetTest : public FleetCycleTest
{
protected:
    int validateRuns() const { return int(m_fleet->engineRuns().count(QStringLiteral("validate"))); }

    void deployBothWithRebootsHeld()
    {
        CFakeFleetOptions options;
        options.hosts = 2;
        options.engineRecordFolder = rootPath(QStringLiteral("/deployments"));
        startFleet(options);
        m_fleet->vcenter().setRebootsHeld(true);
        startDemoService();
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeploy"), &output), 0) << output.toStdString();
        const QStringList hosts = hostNames(2);
        const QString waiting = QStringLiteral("InstalledPendingReboot");
        const QMap<QString, QString> deployed = waitForStates(hosts, {waiting}, kCycleBoundMs);
        ASSERT_EQ(deployed.value(hosts.first()), waiting);
        ASSERT_EQ(deployed.value(hosts.last()), waiting);
    }
};

class FleetRebootWaitInstallTypeTest : public RebootsHeldFleetTest, public ::testing::WithParamInterface<RebootWaitTypeCase>
{
protected:
    // The install type of the host's order on the node, in the server settings and in the profile.
    void expectInstallTypes(int host, const QString& node, const QString& page, const QString& profile)
    {
        EXPECT_EQ(storedNode(host).m_installType, node) << host << ": the node";
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        ASSERT_NE(processor, nullptr);
        EXPECT_EQ(QJsonDocument::fromJson(processor->document(settingsPage(*processor))).object().value(
                      QStringLiteral("InstallType")).toString(),
                  page)
            << host << ": the server settings";
        EXPECT_EQ(m_fleet->appliance().servers().at(host - 1).installType, profile) << host << ": the profile";
    }
};

TEST_P(FleetRebootWaitInstallTypeTest, NoPublicationTakesTheHostOutOfItsRebootWait)
{
    const RebootWaitTypeCase& c = GetParam();
    const QStringList hosts = hostNames(2);
    deployBothWithRebootsHeld();
    if (HasFatalFailure())
        return;
    CFakeVcenter& vcenter = m_fleet->vcenter();
    QString output;
    const QString waiting = QStringLiteral("InstalledPendingReboot");
    ASSERT_TRUE(waitFor([&] { return applianceViewOn(1) == waiting && applianceViewOn(2) == waiting; }, 200));
    const QString baseline = QLatin1String(CFakeFleet::kBaselineId);
    const QString type = m_fleet->appliance().servers().first().installType;
    ASSERT_NE(type, kOtherType);
    const int validatesBefore = validateRuns();

    // The Activating the reboot check publishes for the first host: the read of the server settings
    // for its write waits, and the appliance's order lands meanwhile.
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    processor->holdReadAfterWrite(
        statePage(*processor),
        [](const QByteArray& body) {
            return QJsonDocument::fromJson(body).object().value(QStringLiteral("RequestStatus")).toString()
                   == QLatin1String("Activating");
        },
        settingsPage(*processor), kCycleBoundMs, CFakeManagementProcessor::AnswerAtRelease);
    ASSERT_EQ(setMode(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    ASSERT_TRUE(processor->waitForHeldRead(kCycleBoundMs)) << "the Activating never went to the first processor";
    if (c.inProfile) {
        QList<CFakeApplianceServer> servers = m_fleet->appliance().servers();
        servers[0].installType = kOtherType;
        m_fleet->appliance().setServers(servers);
    }
    QJsonObject order = QJsonDocument::fromJson(processor->document(settingsPage(*processor))).object();
    order.insert(QStringLiteral("InstallType"), kOtherType);
    order.insert(QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}});
    processor->setDocument(settingsPage(*processor), QJsonDocument(order).toJson(QJsonDocument::Compact));
    processor->releaseHeldRead();

    // Whole polls with their recovery of the owed Activating: the host keeps waiting for its
    // reboot, nothing is staged, deployed or asked to reboot again, and the Pending stays.
    ASSERT_TRUE(waitFor([&] { return vcenter.rebootRequests(hosts.last()) == 1; }, 200));
    ASSERT_TRUE(waitForMorePolls(3));
    EXPECT_EQ(storedNode(1).m_state, CNodeData::NODE_ACTIVATING);
    EXPECT_EQ(states().value(hosts.first()), QStringLiteral("Activating"));
    EXPECT_EQ(requestStatusOn(1), QStringLiteral("Activating")) << "the processor's state page";
    EXPECT_EQ(applianceViewOn(1), QStringLiteral("Pending")) << "the order set is left alone";
    EXPECT_EQ(validateRuns(), validatesBefore);
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()), QStringList{baseline});
    EXPECT_EQ(vcenter.rebootRequests(hosts.first()), 1);
    EXPECT_EQ(vcenter.rebootRequests(hosts.last()), 1);
    EXPECT_FALSE(logText().contains(QStringLiteral("Change in request detected,Failed"))) << "a publication took the host back";

    // The hosts come back: the run ends Activated, and only an order the profile names runs after it.
    vcenter.setRebootsHeld(false);
    if (c.inProfile) {
        ASSERT_TRUE(waitFor([&] { return m_fleet->deploymentsByHost().value(hosts.first()).size() >= 2; }, 200))
            << "the new order never ran";
    }
    EXPECT_EQ(waitForStates(hosts, {QStringLiteral("Activated")}, kCycleBoundMs).value(hosts.first()),
              QStringLiteral("Activated"));
    ASSERT_TRUE(waitForMorePolls(3));

    const int runs = c.inProfile ? 2 : 1;
    EXPECT_EQ(validateRuns(), validatesBefore + runs - 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()).size(), runs);
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.last()), QStringList{baseline});
    EXPECT_EQ(vcenter.rebootRequests(hosts.first()), runs) << "one reboot a run";
    EXPECT_EQ(vcenter.rebootRequests(hosts.last()), 1);
    EXPECT_EQ(vcenter.heldReboots(), 0);
    expectEveryPeerShows(2, QStringLiteral("Activated"), RC_SUCCESS);
    expectBaselinesAgree(2, baseline);
    expectBaselinesAgree(1, baseline);
    if (c.inProfile) {
        expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
        expectInstallTypes(1, kOtherType, kOtherType, kOtherType);
    } else {
        // The page's Pending is no order of the profile's: the run's Activated stands on the node,
        // the status report and the state page, and never goes over that Pending.
        const CNodeData node = storedNode(1);
        EXPECT_EQ(node.m_state, CNodeData::NODE_ACTIVATED);
        EXPECT_EQ(node.m_messageId, RC_SUCCESS);
        EXPECT_EQ(states().value(hosts.first()), QStringLiteral("Activated"));
        EXPECT_EQ(requestStatusOn(1), QStringLiteral("Activated"));
        EXPECT_EQ(applianceViewOn(1), QStringLiteral("Pending"));
        expectInstallTypes(1, type, kOtherType, type);
        // Logged once, naming the page's order; nothing of the run is owed to that page after it
        // (the log wraps long lines).
        EXPECT_EQ(logText().remove(QRegularExpression(QStringLiteral("\\s"))).count(
                      QStringLiteral("Theserversettingsnametheorderofbaseline\"%1\"(installtype\"%2\"),notthe")
                          .arg(baseline, kOtherType)),
                  1);
    }
    expectInstallTypes(2, type, type, type);
}

INSTANTIATE_TEST_SUITE_P(OrdersDuringTheRebootWait, FleetRebootWaitInstallTypeTest,
                         ::testing::Values(RebootWaitTypeCase{"InTheProfileAndTheServerSettings", true},
                                           RebootWaitTypeCase{"InTheServerSettingsAlone", false}),
                         [](const ::testing::TestParamInfo<RebootWaitTypeCase>& info) {
                             return std::string(info.param.name);
                         });

namespace {

struct ModeChangeCase {
    const char* name;
    // The first host's processor answers nothing (else: refuses the Activated's write into its
    // server settings) from the host's reboot until two polls after its Activated.
    bool silent;
};

void PrintTo(const ModeChangeCase& c, std::ostream* out)
{
    *out << c.name;
}

// A write into the server settings whose InstallState names this state.
bool writesInstallState(const QByteArray& body, const QString& state)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("InstallState")).toObject().value(
               QStringLiteral("State")).toString()
           == state;
}

} // namespace

class FleetModeChangeOutcomeTest : public RebootsHeldFleetTest, public ::testing::WithParamInterface<ModeChangeCase>
{
};

// Two hosts deployed in the mode without reboots, their orders shown finished by the appliance,
// vCenter holding every reboot; the mode is then set to reboot hosts, and both wait for their
// reboot (Activating on every peer). The appliance sets the first host's same order pending again,
// and the reboots are let go; the first host's Activated cannot reach its server settings for two
// polls (refused, or the processor silent). What the appliance showed finished belonged to the
// install without reboot: the same order's Pending is no retry. Nothing is staged, deployed or
// rebooted again, and once the processor takes it the Activated goes over that Pending and shows
// on every peer.
TEST_P(FleetModeChangeOutcomeTest, WhatTheApplianceShowedBeforeTheModeChangeRetriesNothing)
{
    const ModeChangeCase& c = GetParam();
    const QStringList hosts = hostNames(2);
    deployBothWithRebootsHeld();
    if (HasFatalFailure())
        return;
    CFakeVcenter& vcenter = m_fleet->vcenter();
    QString output;
    const QString waiting = QStringLiteral("InstalledPendingReboot");
    ASSERT_TRUE(waitFor([&] { return storedNode(1).m_orderShownFinished; }))
        << "the appliance's showing the install was never noted";
    const int validatesBefore = validateRuns();
    const QString baseline = QLatin1String(CFakeFleet::kBaselineId);

    ASSERT_EQ(setMode(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    ASSERT_TRUE(waitFor([&] {
        return requestStatusOn(1) == QStringLiteral("Activating") && applianceViewOn(1) == QStringLiteral("Activating")
               && storedNode(2).m_state == CNodeData::NODE_ACTIVATING;
    })) << requestStatusOn(1).toStdString();
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    setPendingOn(1);
    ASSERT_TRUE(waitForPollsBegunFromNow(1));
    if (c.silent) {
        processor->setDown(true);
    } else {
        QList<CFakeHttpResponse> refusals;
        for (int attempt = 0; attempt < 1000; ++attempt)
            refusals << CFakeHttpResponse::json(500, QByteArrayLiteral("{\"error\":\"refused\"}"));
        processor->scriptWhenBody(
            "PATCH", settingsPage(*processor),
            [](const QByteArray& body) { return writesInstallState(body, QStringLiteral("Activated")); }, refusals);
    }
    vcenter.setRebootsHeld(false);
    ASSERT_TRUE(waitFor([&] { return storedNode(1).m_state == CNodeData::NODE_ACTIVATED; }))
        << int(storedNode(1).m_state);
    ASSERT_TRUE(waitForPollsBegunFromNow(2));
    EXPECT_EQ(storedNode(1).m_state, CNodeData::NODE_ACTIVATED) << "taken back by the order's own Pending";
    if (c.silent)
        processor->setDown(false);
    else
        processor->clearScripts();

    expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
    ASSERT_TRUE(waitForPollsBegunFromNow(2));
    EXPECT_EQ(validateRuns(), validatesBefore) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()), QStringList{baseline});
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.last()), QStringList{baseline});
    EXPECT_EQ(vcenter.rebootRequests(hosts.first()), 1);
    EXPECT_EQ(vcenter.rebootRequests(hosts.last()), 1);
    expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
    expectEveryPeerShows(2, QStringLiteral("Activated"), RC_SUCCESS);
    expectBaselinesAgree(1, baseline);
    expectBaselinesAgree(2, baseline);
}

INSTANTIATE_TEST_SUITE_P(ModeChanges, FleetModeChangeOutcomeTest,
                         ::testing::Values(ModeChangeCase{"ActivatedWriteRefused", false},
                                           ModeChangeCase{"ProcessorSilent", true}),
                         [](const ::testing::TestParamInfo<ModeChangeCase>& info) {
                             return std::string(info.param.name);
                         });
