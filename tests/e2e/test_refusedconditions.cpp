// A processor that refuses the service's conditional writes of the server settings although
// nothing changed there, through the real service on the fake fleet in the mode with reboots: its
// strong entity tag moves once each read is answered (it keeps an access time on the page), or it
// refuses If-Match itself (428) and takes the same write without it. Every state of the run still
// reaches the page and the appliance, nothing runs twice, and one WARN names the processor for the
// whole run. Control: the appliance's cancel landing under the service's state write on such a
// processor is shown by the read after the refusal, and stands on every peer. Counted at the fake
// processor: the PATCHes of the page, the If-Match each carried and the ones it refused for it.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <functional>
#include <ostream>

#include "e2e/fleetcycletest.h"
#include "fakefleet.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "nodedata.h"
#include "statewriterecord.h"

namespace {

QString stateOf(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("InstallState")).toObject()
        .value(QStringLiteral("State")).toString();
}

struct RefusingCase {
    const char* name;
    std::function<void(CFakeManagementProcessor&)> processor;
    // The appliance cancels the order right before the service's Activated lands.
    bool cancelUnderActivated;
    // After the first refusal, whether the page is written without If-Match only.
    bool conditionDropped;
};

void PrintTo(const RefusingCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

class FleetRefusedConditionTest : public FleetCycleTest, public ::testing::WithParamInterface<RefusingCase>
{
};

TEST_P(FleetRefusedConditionTest, EveryStateReachesAPageThatRefusesConditionsWithNothingChanged)
{
    const RefusingCase& c = GetParam();
    CFakeFleetOptions options;
    options.hosts = 1;
    options.engineRecordFolder = rootPath(QStringLiteral("/deployments"));
    options.applianceShowsPageState = true;
    startFleet(options);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    processor->setEntityTags(CFakeManagementProcessor::StrongEntityTags);
    c.processor(*processor);
    const QString page = settingsPage(*processor);
    if (c.cancelUnderActivated) {
        const QByteArray cancel =
            QJsonDocument(QJsonObject{{QStringLiteral("InstallState"),
                                       QJsonObject{{QStringLiteral("State"), QStringLiteral("Uninitialized")}}}})
                .toJson(QJsonDocument::Compact);
        processor->mergeBeforeWriteWhenBody(
            "PATCH", page, [](const QByteArray& body) { return stateOf(body) == QLatin1String("Activated"); }, cancel);
    }
    startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    const QString host = hostNames(1).first();
    const QString baseline = QLatin1String(CFakeFleet::kBaselineId);

    ASSERT_EQ(waitForStates({host}, {QStringLiteral("Activated")}, kCycleBoundMs).value(host), QStringLiteral("Activated"));
    if (c.cancelUnderActivated) {
        // The refused Activated stays owed until a read judges it: that read finds the cancel.
        ASSERT_TRUE(waitFor([&] {
            const CNodeData node = storedNode(1);
            return node.m_risSyncState == CNodeData::RIS_IN_SYNC
                   && !CStateWriteRecord::fromText(node.m_stateWriteRecord).isOwed();
        })) << "the Activated stays owed";
        ASSERT_TRUE(waitForMorePolls(1));
        EXPECT_EQ(applianceViewOn(1), QStringLiteral("Uninitialized")) << "the cancel stands at the appliance";
        EXPECT_EQ(stateOf(processor->document(page)), QStringLiteral("Uninitialized")) << "and on the page";
        int activatedTaken = 0;
        for (const QByteArray& body : processor->takenWrites(page))
            activatedTaken += stateOf(body) == QLatin1String("Activated") ? 1 : 0;
        EXPECT_EQ(activatedTaken, 0) << "nothing went over the cancel";
        EXPECT_EQ(storedNode(1).m_state, CNodeData::NODE_ACTIVATED);
    } else {
        expectEveryPeerShows(1, QStringLiteral("Activated"));
        // Every state of the run reached the page, in the run's order.
        QStringList taken;
        for (const QByteArray& body : processor->takenWrites(page)) {
            const QString state = stateOf(body);
            if (!state.isEmpty() && (taken.isEmpty() || taken.last() != state))
                taken.append(state);
        }
        for (const char* state : {"Staging", "Installing", "Activating", "Activated"})
            EXPECT_TRUE(taken.contains(QLatin1String(state))) << state << ": " << taken.join(' ').toStdString();
        EXPECT_EQ(taken.value(taken.size() - 1), QStringLiteral("Activated")) << taken.join(' ').toStdString();
    }
    // Refused for its condition at least once, and never sent with it without end.
    const int refused = processor->refusedConditionalWrites(page);
    EXPECT_GE(refused, 1);
    int conditional = 0;
    int patches = 0;
    for (const CFakeHttpRequest& request : processor->requests()) {
        if (request.method != "PATCH" || request.path != page)
            continue;
        ++patches;
        conditional += request.hasHeader("If-Match") ? 1 : 0;
    }
    if (c.conditionDropped) {
        EXPECT_EQ(conditional, 1) << "the condition is not sent again to a processor that refuses it";
    }
    EXPECT_LT(refused, patches);
    // Nothing ran twice: one staging, one deployment and one reboot, of the host's own order.
    EXPECT_EQ(m_fleet->engineRuns().count(QStringLiteral("validate")), 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(host), QStringList{baseline});
    EXPECT_EQ(m_fleet->vcenter().rebootRequests(host), 1);
    // One WARN names the processor for the whole run (the control's earlier states fall back on its
    // moving tag as well); the refusal that was the appliance's cancel is told at INFO, once.
    // (Records may be wrapped over lines: compared without white space.)
    static const QRegularExpression space(QStringLiteral("\\s"));
    const QString log = logText().remove(space);
    const QString warned = QStringLiteral("Processor%1refused").arg(processor->address());
    EXPECT_EQ(log.count(warned), 1) << log.toStdString();
    if (c.cancelUnderActivated) {
        EXPECT_EQ(log.count(QStringLiteral("notwrittenintotheserversettings:thepagechangedsinceitwasread")), 1)
            << log.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Processors, FleetRefusedConditionTest,
    ::testing::Values(
        RefusingCase{"TagMovesAtEachRead",
                     [](CFakeManagementProcessor& p) { p.setTagChurn(CFakeManagementProcessor::TagMovesAtEachRead); },
                     false, false},
        RefusingCase{"RefusesTheConditionWith428", [](CFakeManagementProcessor& p) { p.refuseConditionalWrites(428); },
                     false, true},
        RefusingCase{"CancelUnderTheWriteOnAMovingTag",
                     [](CFakeManagementProcessor& p) { p.setTagChurn(CFakeManagementProcessor::TagMovesAtEachRead); },
                     true, false}),
    [](const ::testing::TestParamInfo<RefusingCase>& info) { return std::string(info.param.name); });
