// The operator's cancel made in the moment between the service's read of the server settings and
// the "Pending" it writes back there, through the real service on the fake fleet in the mode with
// reboots. The host's order is staging; the appliance writes another order's baseline right after
// the service's "Staging" landed there (its first of two writes), so that order stands under the
// service's state, and the answer to that write is lost: the next read of the page, by the run's
// next step, finds it and writes "Pending" back to it. The operator cancels that order (the page
// and the appliance then show "Uninitialized") right before that write. Where the page gives a
// strong entity tag, the write carries the tag of the read it was judged on and the processor
// refuses it: the cancel stands on every peer, the run's outcome is not written over it, and the
// cancelled order never runs, also once the profile names it. Where the page gives none, the write
// goes unconditional as it always did and lands over the cancel. Counted at the fake processor:
// the PATCHes of the page and the If-Match each carried.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <ostream>

#include "e2e/fleetcycletest.h"
#include "fakefleet.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "nodedata.h"
#include "statewriterecord.h"

namespace {

const QString kPlaced = QStringLiteral("BL-2");

bool writesState(const QByteArray& body, const QString& state)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("InstallState")).toObject()
               .value(QStringLiteral("State")).toString()
           == state;
}

bool isPendingAlone(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object()
           == QJsonObject{{QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}}}};
}

struct CancelCase {
    const char* name;
    CFakeManagementProcessor::EntityTags tags;
};

void PrintTo(const CancelCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

class FleetCancelWindowTest : public FleetCycleTest, public ::testing::WithParamInterface<CancelCase>
{
};

TEST_P(FleetCancelWindowTest, ACancelBeforeThePendingOwedBackStandsWhereThePageGivesAStrongTag)
{
    const CancelCase& c = GetParam();
    const bool strong = c.tags == CFakeManagementProcessor::StrongEntityTags;
    CFakeFleetOptions options;
    options.hosts = 1;
    options.engineRecordFolder = rootPath(QStringLiteral("/deployments"));
    options.applianceShowsPageState = true;
    startFleet(options);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    processor->setEntityTags(c.tags);
    const QString page = settingsPage(*processor);
    const QString baseline = QLatin1String(CFakeFleet::kBaselineId);
    processor->loseAnswerWhenBody(
        "PATCH", page, [](const QByteArray& body) { return writesState(body, QStringLiteral("Staging")); },
        QJsonDocument(QJsonObject{{QStringLiteral("BaselineUri"), QStringLiteral("/rest/firmware-drivers/") + kPlaced}})
            .toJson(QJsonDocument::Compact));
    const QByteArray cancel =
        QJsonDocument(QJsonObject{{QStringLiteral("InstallState"),
                                   QJsonObject{{QStringLiteral("State"), QStringLiteral("Uninitialized")}}}})
            .toJson(QJsonDocument::Compact);
    processor->mergeBeforeWriteWhenBody("PATCH", page, isPendingAlone, cancel);
    startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    const QString host = hostNames(1).first();

    // The Pending owed back went out once, judged on the read that found the order under the state.
    ASSERT_TRUE(waitFor([&] {
        for (const CFakeHttpRequest& request : processor->requests()) {
            if (request.method == "PATCH" && request.path == page && isPendingAlone(request.body))
                return true;
        }
        return false;
    })) << processor->requestLines().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(processor->droppedRequests().contains(QStringLiteral("PATCH ") + page + QStringLiteral(" (before answer)")));

    // The run goes on to its outcome, which the page, naming the other order, is not given.
    ASSERT_EQ(waitForStates({host}, {QStringLiteral("Activated")}, kCycleBoundMs).value(host), QStringLiteral("Activated"));
    ASSERT_TRUE(waitFor([&] {
        const CNodeData node = storedNode(1);
        return node.m_state == CNodeData::NODE_ACTIVATED && node.m_risSyncState == CNodeData::RIS_IN_SYNC;
    }, 200)) << "the Activated stays owed";

    const auto pendingBack = [&](QList<QByteArray>* conditions) {
        int sent = 0;
        for (const CFakeHttpRequest& request : processor->requests()) {
            if (request.method != "PATCH" || request.path != page)
                continue;
            if (conditions)
                conditions->append(request.header("If-Match"));
            sent += isPendingAlone(request.body) ? 1 : 0;
        }
        return sent;
    };
    const auto pendingTaken = [&] {
        int taken = 0;
        for (const QByteArray& body : processor->takenWrites(page))
            taken += isPendingAlone(body) ? 1 : 0;
        return taken;
    };
    if (!strong) {
        // As it always was: unconditional, and over the cancel.
        QList<QByteArray> conditions;
        EXPECT_EQ(pendingBack(&conditions), 1);
        for (const QByteArray& condition : conditions)
            EXPECT_TRUE(condition.isNull()) << condition.toStdString();
        EXPECT_EQ(pendingTaken(), 1) << "the Pending went over the cancel";
        return;
    }

    // The appliance's profile names the cancelled order too: it would run now if it were pending.
    replaceBaseline(1, kPlaced);
    ASSERT_TRUE(waitForPollsBegunFromNow(4));

    // Refused, never sent again: every write of the page was conditional on the read it followed.
    QList<QByteArray> conditions;
    EXPECT_EQ(pendingBack(&conditions), 1);
    EXPECT_EQ(pendingTaken(), 0);
    ASSERT_FALSE(conditions.isEmpty());
    for (const QByteArray& condition : conditions)
        EXPECT_TRUE(condition.startsWith('"')) << condition.toStdString();
    // The cancel stands on the page and at the appliance.
    const QJsonObject settings = QJsonDocument::fromJson(processor->document(page)).object();
    EXPECT_EQ(settings.value(QStringLiteral("BaselineUri")).toString().section(QLatin1Char('/'), -1), kPlaced);
    EXPECT_EQ(applianceViewOn(1), QStringLiteral("Uninitialized"));
    // Nothing of it ran: one staging, one deployment and one reboot, of the host's own order.
    EXPECT_EQ(m_fleet->engineRuns().count(QStringLiteral("validate")), 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(host), QStringList{baseline});
    EXPECT_EQ(m_fleet->vcenter().rebootRequests(host), 1);
    // The node holds its own order's outcome, owes the page nothing and is shown so.
    const CNodeData node = storedNode(1);
    EXPECT_EQ(node.m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(node.m_qomId, baseline);
    EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_IN_SYNC);
    EXPECT_FALSE(CStateWriteRecord::fromText(node.m_stateWriteRecord).isOwed());
    EXPECT_EQ(states().value(host), QStringLiteral("Activated"));
    EXPECT_EQ(requestStatusOn(1), QStringLiteral("Activated"));
    // The refusal is the appliance's change, told once as such: no processor blamed for a refused
    // write, and no WARN or ERROR of the step that found the Pending still owed.
    const QString log = logText().remove(QRegularExpression(QStringLiteral("\\s")));
    EXPECT_EQ(log.count(QStringLiteral("isnotwrittenback:thepagechangedsinceitwasread")), 1) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("wasrefusedbytheprocessor"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("backfailed"))) << log.toStdString();
    static const QRegularExpression recordStart(QStringLiteral("(?=\\[[A-Z]+\\]::)"));
    for (const QString& record : log.split(recordStart, Qt::SkipEmptyParts)) {
        if (!record.startsWith(QLatin1String("[ERROR]")) && !record.startsWith(QLatin1String("[WARN]")))
            continue;
        for (const char* step : {"Failedtosync", "FailedtoupdateOSSettings"})
            EXPECT_FALSE(record.contains(QLatin1String(step))) << step << ": " << record.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(EntityTags, FleetCancelWindowTest,
                         ::testing::Values(CancelCase{"StrongTag", CFakeManagementProcessor::StrongEntityTags},
                                           CancelCase{"NoTag", CFakeManagementProcessor::NoEntityTags}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });
