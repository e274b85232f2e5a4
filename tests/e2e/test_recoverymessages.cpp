// The message a failure is told with, across a restart, on every peer: a failure a run ended in
// before the stop keeps the run's message while its publication or its results are owed, and
// the node table, the status report, the processor and the appliance all show that one.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QVector>

#include <ostream>

#include "e2e/fleetcycletest.h"
#include "fakefleet.h"
#include "fakemanagementprocessor.h"
#include "nodedata.h"
#include "retcode.h"

namespace {

// What a run ended in, and what of it its processor refused.
enum class OwedFailure {
    // A deployment whose engine reported a failed component; the processor refuses the deploy
    // results, so they stay owed.
    InstallFailedResultsRefused,
    // A staging whose check failed; the processor refuses the StageFailed.
    StageFailedRefused,
};

struct COwedFailureCase {
    const char* name;
    OwedFailure failure;
};

void PrintTo(const COwedFailureCase& owed, std::ostream* out)
{
    *out << owed.name;
}

} // namespace

class FleetOwedFailureTest : public FleetCycleTest, public ::testing::WithParamInterface<COwedFailureCase>
{
protected:
    static constexpr int kRefusals = 1000;

    QString stateText() const
    {
        return GetParam().failure == OwedFailure::StageFailedRefused ? QStringLiteral("StageFailed")
                                                                     : QStringLiteral("InstallFailed");
    }

    // The processor refuses the write that shows the failure: the StageFailed on its state page,
    // or the deploy results on its inventory page.
    void refuseTheFailure(CFakeManagementProcessor& processor)
    {
        const QString ns = processor.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"));
        ASSERT_FALSE(ns.isEmpty());
        QList<CFakeHttpResponse> refusals;
        for (int i = 0; i < kRefusals; ++i)
            refusals << CFakeHttpResponse::json(500, QByteArray("{}"));
        if (GetParam().failure == OwedFailure::StageFailedRefused) {
            const auto stageFailed = [](const QByteArray& body) { return body.contains("StageFailed"); };
            for (const QByteArray& method : {QByteArray("PATCH"), QByteArray("PUT")})
                processor.scriptWhenBody(method, ns + QStringLiteral("/settings"), stageFailed, refusals);
        } else {
            processor.scriptStatuses("PUT", ns + QStringLiteral("/systeminventory"),
                                     QVector<int>(kRefusals, 500).toList());
        }
    }

    // The engine's runs of the one kind the failure came from.
    int failingRuns() const
    {
        return int(m_fleet->engineRuns().count(GetParam().failure == OwedFailure::StageFailedRefused
                                                   ? QStringLiteral("validate")
                                                   : QStringLiteral("deploy")));
    }

    bool waitForSync(const QString& host, CNodeData::RISSyncStatus sync)
    {
        const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
        while (storedNode(host).m_risSyncState != sync && !deadline.hasExpired())
            QThread::msleep(200);
        return storedNode(host).m_risSyncState == sync;
    }
};

// The failure is owed when the service is killed and still refused after the start: the start
// keeps the run's message (never "interrupted by a restart"), the node table and the status
// report tell it meanwhile, and once the processor takes the writes, it and the appliance show
// that same message. Nothing is staged or deployed again.
TEST_P(FleetOwedFailureTest, AFailureOwedAcrossARestartIsShownWithItsRunsMessage)
{
    CFakeFleetOptions options;
    options.hosts = 1;
    if (GetParam().failure == OwedFailure::StageFailedRefused)
        options.engineValidateFailure = 10;
    else
        options.failingComponents = {1};
    // Long enough for the refusal to be in place before the results come.
    options.engineDeployMs = 3000;
    startFleet(options);
    QProcess* service = startDemoService();
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    const QString host = CFakeFleet::hostName(1);
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    {
        const QDeadlineTimer deadline = boundWithinBudget(kCycleBoundMs);
        while (processor->resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt")).isEmpty()
               && !deadline.hasExpired())
            QThread::msleep(20);
    }
    refuseTheFailure(*processor);
    if (HasFatalFailure())
        return;

    const QMap<QString, QString> failed = waitForStates({host}, {stateText()}, kCycleBoundMs);
    ASSERT_EQ(failed.value(host), stateText());
    ASSERT_TRUE(waitForSync(host, CNodeData::RIS_MARKED_FOR_RECOVERY));
    const CNodeData before = storedNode(host);
    const RetCode runMessage = before.m_messageId;
    ASSERT_NE(runMessage, RC_SUCCESS);
    ASSERT_NE(runMessage, RC_RECOVERY_STAGE_FAILED);
    ASSERT_NE(runMessage, RC_RECOVERY_DEPLOY_FAILED);
    const int runs = failingRuns();

    service->kill();
    ASSERT_TRUE(service->waitForFinished(kCycleBoundMs));
    startDemoService();
    // The start-up recovery has run and published again, in vain.
    ASSERT_TRUE(waitForMorePolls(2));
    const CNodeData after = storedNode(host);
    EXPECT_EQ(after.m_state, before.m_state);
    EXPECT_EQ(after.m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << "still refused";
    EXPECT_EQ(after.m_messageId, runMessage) << "the node table keeps the run's message";
    const QString action = userActionOf(host);
    EXPECT_TRUE(action.contains(resolutionOf(runMessage))) << action.toStdString();

    processor->clearScripts();
    ASSERT_TRUE(waitForSync(host, CNodeData::RIS_IN_SYNC));
    expectFailureShownEverywhere(1, stateText(), runMessage);
    EXPECT_EQ(failingRuns(), runs) << "nothing staged or deployed again: "
                                   << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(deployRuns(), GetParam().failure == OwedFailure::StageFailedRefused ? 0 : 1);
    EXPECT_TRUE(m_fleet->vcenter().rebootedHosts().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FleetOwedFailureTest,
    ::testing::Values(COwedFailureCase{"InstallFailedResultsRefused", OwedFailure::InstallFailedResultsRefused},
                      COwedFailureCase{"StageFailedRefused", OwedFailure::StageFailedRefused}),
    [](const ::testing::TestParamInfo<COwedFailureCase>& info) { return std::string(info.param.name); });
