// What an order is to its host, through the real service: an operator's retry of a failed host
// runs once, whatever failed (the staging, the deployment, the reboot), whenever it is set once
// the failure shows on the processor (the first poll after, any later one, across a restart);
// an order for another baseline set while the host deploys or waits for its reboot waits for the
// run's end and then runs once, and the run never writes its states over it; the same order set
// during the reboot wait starts nothing. Every peer is read at the end, and the stagings,
// deployments and reboots are counted.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>

#include "e2e/fleetcycletest.h"
#include "fakeappliance.h"
#include "fakebaselineserver.h"
#include "fakefleet.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "nodedata.h"

namespace {

// How the failed host's reboot fails, where the run gets that far.
enum class RebootFault {
    None,
    // vCenter refuses every reboot request.
    Refused,
    // vCenter takes the request, but the host never goes down: given up at the bound of its wait.
    NeverShows,
};

struct RetryCase {
    const char* name;
    // The engine's exit code for every staging check or every deployment until the retry.
    int validateFailure;
    int deployFailure;
    RebootFault reboot;
    const char* failedState;
    RetryAt at;
    // Deployments once the retried host is Activated: one more than before the retry.
    int deploymentsAtEnd;
};

std::ostream& operator<<(std::ostream& out, const RetryCase& c)
{
    return out << c.name;
}

// What goes wrong with the run's state write that lands over another order, and with the check
// after it.
enum class StateWriteFault {
    None,
    // The order's Pending written back is refused (500) once, or at three polls in a row.
    WriteBackRefusedOnce,
    WriteBackRefusedThrice,
    // The state write lands, and its answer is lost (the connection closed unanswered).
    AnswerLost,
    // The service is killed while the read after the write waits for its answer, and started
    // again.
    KilledBeforeTheReadBack,
};

} // namespace

class FleetRetryTest : public FleetCycleTest
{
protected:
    int validateRuns() const { return int(m_fleet->engineRuns().count(QStringLiteral("validate"))); }

    // The State a write of the server settings (a request's body) puts there; empty for none.
    static QString stateWritten(const QByteArray& body)
    {
        return QJsonDocument::fromJson(body).object().value(QStringLiteral("InstallState")).toObject()
            .value(QStringLiteral("State")).toString();
    }

    // Two hosts run one baseline (their deployments exiting with deployFailure). As the first
    // host's run writes `state` into its server settings, the operator orders another baseline
    // for it: the appliance's write lands after the service's read of the page for that write and
    // before the write itself (the processor holds the read's answer meanwhile). The state written
    // stands over the order at first; then State "Pending" goes back alone and nothing of the old
    // run is written there any more: the next write is the new run's own staging. The new baseline
    // runs once after the old run, and every peer is read at the end.
    //
    // With a fault, the check after the write cannot be made at once, or the Pending does not go
    // back at once: it goes back at the next read of the page (the next step's, the next poll's
    // recovery, the first after a start), and the new baseline still runs once.
    //
    // By default the processor's page gives no entity tag. Where it gives a strong one
    // (`tags`), the write judged on that read carries it and is refused (412) instead: the order
    // never ends up under the state, nothing has to go back, and the next write there is the new
    // run's staging.
    void orderAnotherBaselineAsTheRunWrites(const QString& state, int deployFailure,
                                            StateWriteFault fault = StateWriteFault::None,
                                            CFakeManagementProcessor::EntityTags tags
                                            = CFakeManagementProcessor::NoEntityTags)
    {
        const bool tagged = tags == CFakeManagementProcessor::StrongEntityTags;
        CFakeFleetOptions options;
        options.hosts = 2;
        options.engineFailure = deployFailure;
        options.engineRecordFolder = rootPath(QStringLiteral("/deployments"));
        startFleet(options);
        ASSERT_NE(m_fleet->processorOf(1), nullptr);
        m_fleet->processorOf(1)->setEntityTags(tags);
        QProcess* service = startDemoService();
        QString output;
        ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
        CFakeManagementProcessor* processor = m_fleet->processorOf(1);
        ASSERT_NE(processor, nullptr);
        ASSERT_TRUE(waitFor([&] { return !statePage(*processor).isEmpty(); })) << "no provider registered";
        const QString page = settingsPage(*processor);
        processor->holdReadAfterWrite(
            statePage(*processor),
            [state](const QByteArray& body) {
                return QJsonDocument::fromJson(body).object().value(QStringLiteral("RequestStatus")).toString() == state;
            },
            page, kCycleBoundMs);
        ASSERT_TRUE(processor->waitForHeldRead(kCycleBoundMs)) << "the run never read its server settings to write "
                                                               << state.toStdString();
        EXPECT_EQ(storedNode(1).m_qomId, QLatin1String(CFakeFleet::kBaselineId));

        // The service has read the page for its write; the appliance's order lands now.
        const QString first = QLatin1String(CFakeFleet::kBaselineId);
        const QString next = QStringLiteral("BL-NEXT");
        const int writesBefore = processor->takenWrites(page).size();
        replaceBaseline(1, next);
        setPendingOn(1, next);
        if (deployFailure != 0) {
            // Both hosts' deployments (one run) have ended: the new baseline's will succeed.
            ASSERT_TRUE(m_fleet->setEngineDeployFailure(0));
        }
        const auto writesTheState = [state](const QByteArray& body) { return stateWritten(body) == state; };
        const auto writesPendingAlone = [](const QByteArray& body) {
            return QJsonDocument::fromJson(body).object()
                   == QJsonObject{{QStringLiteral("InstallState"),
                                   QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}}}};
        };
        switch (fault) {
        case StateWriteFault::None:
            break;
        case StateWriteFault::WriteBackRefusedOnce:
        case StateWriteFault::WriteBackRefusedThrice:
        {
            QList<CFakeHttpResponse> refusals;
            for (int i = fault == StateWriteFault::WriteBackRefusedOnce ? 1 : 3; i > 0; --i)
                refusals.append(CFakeHttpResponse::json(500, "{}"));
            processor->scriptWhenBody("PATCH", page, writesPendingAlone, refusals);
        }
            break;
        case StateWriteFault::AnswerLost:
            processor->loseAnswerWhenBody("PATCH", page, writesTheState);
            break;
        case StateWriteFault::KilledBeforeTheReadBack:
            // Replaces the hold of the read before the write, which lets that read go.
            processor->holdReadAfterWrite(page, writesTheState, page, kCycleBoundMs);
            ASSERT_TRUE(processor->waitForHeldRead(kCycleBoundMs)) << "the write was never read back";
            service->kill();
            ASSERT_TRUE(service->waitForFinished(kStartBoundMs));
            break;
        }
        processor->releaseHeldRead();
        if (fault == StateWriteFault::KilledBeforeTheReadBack)
            startDemoService();

        const QStringList hosts = hostNames(2);
        const auto writesSinceTheOrder = [&] { return processor->takenWrites(page).mid(writesBefore); };
        if (tagged) {
            // The run's write was tried and refused: the order's Pending stands, and the next
            // write there is the new run's staging.
            ASSERT_TRUE(waitFor([&] { return !writesSinceTheOrder().isEmpty(); }, 50))
                << "nothing was written after the run's " << state.toStdString();
            EXPECT_EQ(stateWritten(writesSinceTheOrder().first()), QStringLiteral("Staging"))
                << writesSinceTheOrder().first().toStdString();
            const QList<CFakeHttpRequest> requests = processor->requests();
            EXPECT_TRUE(std::any_of(requests.cbegin(), requests.cend(), [&](const CFakeHttpRequest& request) {
                return request.path == page && request.method == "PATCH" && writesTheState(request.body);
            })) << "the run's " << state.toStdString() << " was never tried";
        }
        if (!tagged) {
            // The run's write lands over the order; the order's Pending goes back right after it.
            const QDeadlineTimer handedBack = boundWithinBudget(fault == StateWriteFault::None ? 60000 : kCycleBoundMs);
            while (writesSinceTheOrder().size() < 2 && !handedBack.hasExpired())
                QThread::msleep(20);
            const QList<QByteArray> written = writesSinceTheOrder();
            ASSERT_GE(written.size(), 2) << "nothing was written after the run's " << state.toStdString();
            EXPECT_EQ(stateWritten(written.at(0)), state);
            EXPECT_EQ(QJsonDocument::fromJson(written.at(1)).object(),
                      (QJsonObject{{QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"), QStringLiteral("Pending")}}}}))
                << "the order's Pending did not go back alone: " << written.at(1).toStdString();
        }
        // The old run's states never show for the new baseline before it is deployed.
        bool oldStateShown = false;
        ASSERT_TRUE(waitFor([&] {
            const bool secondRun = m_fleet->deploymentsByHost().value(hosts.first()).size() >= 2;
            const QString shown = applianceViewOn(1);
            if (!secondRun && (shown == QLatin1String("Activating") || shown == QLatin1String("Activated")
                               || shown == QLatin1String("InstalledPendingReboot")
                               || shown == QLatin1String("InstallFailed")))
                oldStateShown = true;
            return secondRun;
        }, 50)) << "the new baseline was never deployed";
        // Until the Pending goes back, the page shows the state written over the order: only
        // without a fault does it go back at once.
        if (fault == StateWriteFault::None) {
            EXPECT_FALSE(oldStateShown) << "the old run's state was shown for the new order";
        }
        EXPECT_EQ(waitForStates({hosts.first()}, {QStringLiteral("Activated")}, kCycleBoundMs).value(hosts.first()),
                  QStringLiteral("Activated"));
        ASSERT_TRUE(waitForMorePolls(2));

        // After the Pending, the page took nothing until the new run's staging.
        const QList<QByteArray> written = writesSinceTheOrder();
        const int staging = tagged ? 0 : 2;
        ASSERT_GT(written.size(), staging);
        EXPECT_EQ(stateWritten(written.at(staging)), QStringLiteral("Staging")) << written.at(staging).toStdString();
        EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()), (QStringList{first, next}));
        EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.last()), QStringList{first});
        EXPECT_EQ(m_fleet->vcenter().rebootedHosts().count(hosts.first()), deployFailure != 0 ? 1 : 2);
        EXPECT_EQ(m_fleet->vcenter().rebootedHosts().count(hosts.last()), deployFailure != 0 ? 0 : 1);
        expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
        expectBaselinesAgree(1, next);
        expectBaselinesAgree(2, first);
        if (deployFailure != 0) {
            const QString failed = QStringLiteral("InstallFailed");
            EXPECT_EQ(states().value(hosts.last()), failed);
            EXPECT_EQ(CNodeData::convertNodeStateToString(storedNode(2).m_state), failed);
            EXPECT_EQ(applianceViewOn(2), failed);
        } else {
            expectEveryPeerShows(2, QStringLiteral("Activated"), RC_SUCCESS);
        }
    }
};

class FleetFailureRetryTest : public FleetRetryTest, public ::testing::WithParamInterface<RetryCase>
{
};

// Both hosts fail in one run. The moment the failure reaches the first host's server settings
// (the processor took it, before any poll has read it there), at the first, second or third poll
// after that, or while the service is stopped from that moment, the operator mends the cause and
// sets that host's order pending again. The host runs once more and ends Activated on every peer;
// the other keeps its failure and is neither staged, deployed nor rebooted again.
TEST_P(FleetFailureRetryTest, ARetrySetOnceTheFailureShowsRunsOnce)
{
    const RetryCase& c = GetParam();
    const QString failed = QLatin1String(c.failedState);
    CFakeFleetOptions options;
    options.hosts = 2;
    options.engineValidateFailure = c.validateFailure;
    options.engineFailure = c.deployFailure;
    options.engineRecordFolder = rootPath(QStringLiteral("/deployments"));
    startFleet(options);
    CFakeVcenter& vcenter = m_fleet->vcenter();
    if (c.reboot == RebootFault::Refused)
        vcenter.failStep(QStringLiteral("RebootHost_Task"), CFakeVcenter::SoapFault);
    if (c.reboot == RebootFault::NeverShows)
        vcenter.setRebootsRestartHosts(false);
    QProcess* service = startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    const QStringList hosts = hostNames(2);
    // The moment the failure reaches the server settings, where the appliance reads it: no poll
    // has read it there yet.
    ASSERT_TRUE(waitFor([&] { return applianceViewOn(1) == failed; }, 5)) << applianceViewOn(1).toStdString();
    if (c.at == RetryAt::AfterARestart) {
        // Stopped once the node holds that the server settings took the failure: one killed
        // before owes it, and its start writes the failure over any retry, as it should.
        ASSERT_TRUE(waitFor([&] { return storedNode(1).m_outcomeTakenMs > 0; }, 20));
        service->kill();
        ASSERT_TRUE(service->waitForFinished(kCycleBoundMs));
    } else {
        ASSERT_TRUE(waitForPollsBegunFromNow(pollsBeforeTheRetry(c.at)));
    }
    setPendingOn(1);
    // The other host's run has failed as well before the cause is mended. Compared with the
    // failure itself: the first host may already be taking up its retry.
    ASSERT_TRUE(waitFor([&] { return CNodeData::convertNodeStateToString(storedNode(2).m_state) == failed; }))
        << int(storedNode(2).m_state);
    const int validatesBefore = validateRuns();
    const QMap<QString, int> rebootsBefore = vcenter.rebootRequestCounts();
    ASSERT_TRUE(m_fleet->setEngineValidateFailure(0));
    ASSERT_TRUE(m_fleet->setEngineDeployFailure(0));
    vcenter.clearFailures();
    vcenter.setRebootsRestartHosts(true);
    if (c.at == RetryAt::AfterARestart)
        startDemoService();

    EXPECT_EQ(waitForStates({hosts.first()}, {QStringLiteral("Activated")}, kCycleBoundMs).value(hosts.first()),
              QStringLiteral("Activated"));
    ASSERT_TRUE(waitForMorePolls(2));
    expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
    EXPECT_EQ(validateRuns(), validatesBefore + 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(deployRuns(), c.deploymentsAtEnd);
    // The retried host asked to reboot once more, the other never again.
    EXPECT_EQ(vcenter.rebootRequests(hosts.first()), rebootsBefore.value(hosts.first()) + 1);
    EXPECT_EQ(vcenter.rebootRequests(hosts.last()), rebootsBefore.value(hosts.last()));
    EXPECT_EQ(rebooted().count(hosts.first()), c.reboot == RebootFault::NeverShows ? 2 : 1);
    // Each host's deployments: the first run's, where it got that far, and the retry's.
    const int deployedBefore = c.validateFailure != 0 ? 0 : 1;
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()).size(), deployedBefore + 1);
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.last()).size(), deployedBefore);
    // The other host keeps its failure on every peer.
    EXPECT_EQ(states().value(hosts.last()), failed);
    EXPECT_EQ(CNodeData::convertNodeStateToString(storedNode(2).m_state), failed);
    EXPECT_EQ(applianceViewOn(2), failed);
    expectBaselinesAgree(1, QLatin1String(CFakeFleet::kBaselineId));
    expectBaselinesAgree(2, QLatin1String(CFakeFleet::kBaselineId));
}

INSTANTIATE_TEST_SUITE_P(
    FailureKinds, FleetFailureRetryTest,
    ::testing::Values(
        RetryCase{"StageFailedRetriedAtTheNextPoll", 10, 0, RebootFault::None, "StageFailed",
                  RetryAt::FirstPoll, 1},
        RetryCase{"StageFailedRetriedAtTheSecondPoll", 10, 0, RebootFault::None, "StageFailed",
                  RetryAt::SecondPoll, 1},
        RetryCase{"StageFailedRetriedAtTheThirdPoll", 10, 0, RebootFault::None, "StageFailed",
                  RetryAt::ThirdPoll, 1},
        RetryCase{"StageFailedRetriedAcrossARestart", 10, 0, RebootFault::None, "StageFailed",
                  RetryAt::AfterARestart, 1},
        RetryCase{"InstallFailedRetriedAtTheNextPoll", 0, 255, RebootFault::None, "InstallFailed",
                  RetryAt::FirstPoll, 2},
        RetryCase{"InstallFailedRetriedAtTheThirdPoll", 0, 255, RebootFault::None, "InstallFailed",
                  RetryAt::ThirdPoll, 2},
        RetryCase{"InstallFailedRetriedAcrossARestart", 0, 255, RebootFault::None, "InstallFailed",
                  RetryAt::AfterARestart, 2},
        RetryCase{"ActivateFailedAfterARefusedRebootRetriedAtTheNextPoll", 0, 0, RebootFault::Refused,
                  "ActivateFailed", RetryAt::FirstPoll, 2},
        RetryCase{"ActivateFailedAfterARefusedRebootRetriedAtTheSecondPoll", 0, 0, RebootFault::Refused,
                  "ActivateFailed", RetryAt::SecondPoll, 2},
        RetryCase{"ActivateFailedAfterARefusedRebootRetriedAcrossARestart", 0, 0, RebootFault::Refused,
                  "ActivateFailed", RetryAt::AfterARestart, 2},
        RetryCase{"ActivateFailedAfterAGivenUpRebootRetriedAtTheNextPoll", 0, 0, RebootFault::NeverShows,
                  "ActivateFailed", RetryAt::FirstPoll, 2},
        RetryCase{"ActivateFailedAfterAGivenUpRebootRetriedAcrossARestart", 0, 0, RebootFault::NeverShows,
                  "ActivateFailed", RetryAt::AfterARestart, 2}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// While the first host deploys, the operator asks for another baseline for it, and the order
// lands in the server settings just as the run writes "Installing" there: after the service's read
// of the page for that write and before the write. The run goes on to its end (none of its later
// states written over the new order), the new order's Pending goes back at once, and then the new
// baseline runs once: two deployments for the host, each with its own baseline, and one reboot
// each; the other host runs once.
TEST_F(FleetRetryTest, AnotherBaselineOrderedWhileTheHostDeploysRunsOnceTheRunHasEnded)
{
    orderAnotherBaselineAsTheRunWrites(QStringLiteral("Installing"), 0);
}

// Two runs of one host, each ended by a reboot. The first run's reboot is seen and the host is
// Activated; then another baseline is ordered for it, and the second run asks for the host's
// reboot once more. While that host stays down (vCenter has the request, the host has not
// restarted) its uptime runs on from the first reboot, and the checks that read it see no reboot:
// the node waits in Activating. Once the host comes back, its new boot is this run's reboot, and
// the host is Activated with the new baseline on every peer: two deployments, two reboot
// requests, two reboots seen.
TEST_F(FleetRetryTest, EachRunOfAHostIsActivatedByItsOwnRebootAndNoneBefore)
{
    CFakeFleetOptions options;
    options.hosts = 1;
    options.engineRecordFolder = rootPath(QStringLiteral("/deployments"));
    startFleet(options);
    startDemoService();
    CFakeVcenter& vcenter = m_fleet->vcenter();
    const QString host = CFakeFleet::hostName(1);
    const QString first = QLatin1String(CFakeFleet::kBaselineId);
    const QString next = QStringLiteral("BL-NEXT");
    ASSERT_EQ(runToActivated({host}).value(host), QStringLiteral("Activated"));
    ASSERT_EQ(vcenter.rebootRequests(host), 1);
    const QString rebootSeen = QStringLiteral("Node %1 completed reboot").arg(host);
    EXPECT_EQ(logText().count(rebootSeen), 1);

    vcenter.setRebootsHeld(true);
    replaceBaseline(1, next);
    setPendingOn(1, next);
    // The second run ends in its own reboot request, or (where its reboot is taken as seen
    // without one) Activated.
    ASSERT_TRUE(waitFor([&] {
        return vcenter.heldReboots() == 1
               || (m_fleet->deploymentsByHost().value(host).size() >= 2
                   && storedNode(1).m_state == CNodeData::NODE_ACTIVATED);
    })) << "the second run never ended";
    ASSERT_EQ(vcenter.heldReboots(), 1) << "the second run was taken as rebooted without a reboot";
    // The host stays down for three whole polls, each of which reads its uptime from vCenter
    // anew, and two checks of it after them: no reboot is seen.
    ASSERT_TRUE(waitForMorePolls(3));
    const QRegularExpression uptimeRead(QStringLiteral("Current upTime is [0-9]+ for Node %1\\b")
                                            .arg(QRegularExpression::escape(host)));
    const int readsBefore = logText().count(uptimeRead);
    // (A reboot seen meanwhile ends the reading, as the host leaves the reboot check.)
    ASSERT_TRUE(waitFor([&] {
        const QString log = logText();
        return log.count(uptimeRead) >= readsBefore + 2 || log.count(rebootSeen) > 1;
    })) << "the host's uptime was not read again";
    EXPECT_EQ(storedNode(1).m_state, CNodeData::NODE_ACTIVATING);
    EXPECT_EQ(logText().count(rebootSeen), 1) << "a reboot was seen where there was none";

    vcenter.setRebootsHeld(false);
    EXPECT_EQ(waitForStates({host}, {QStringLiteral("Activated")}, kCycleBoundMs).value(host),
              QStringLiteral("Activated"));
    ASSERT_TRUE(waitForMorePolls(2));
    EXPECT_EQ(logText().count(rebootSeen), 2);
    EXPECT_EQ(vcenter.rebootRequests(host), 2);
    EXPECT_EQ(m_fleet->deploymentsByHost().value(host), (QStringList{first, next}));
    EXPECT_EQ(deployRuns(), 2);
    expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
    expectBaselinesAgree(1, next);
}

class FleetTaggedOrderRaceTest : public FleetRetryTest, public ::testing::WithParamInterface<const char*>
{
};

// The same order placed between the read and the write, on a page that gives a strong entity tag:
// the run's write carries the read's tag and is refused, so neither its state nor its outcome
// ever stands over the order; the new baseline runs once after the old run.
TEST_P(FleetTaggedOrderRaceTest, AnotherBaselineOrderedBetweenTheReadAndATaggedWriteRunsOnce)
{
    orderAnotherBaselineAsTheRunWrites(QLatin1String(GetParam()), 0, StateWriteFault::None,
                                       CFakeManagementProcessor::StrongEntityTags);
}

INSTANTIATE_TEST_SUITE_P(TaggedPage, FleetTaggedOrderRaceTest, ::testing::Values("Installing", "Activated"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

namespace {

struct OutcomeRaceCase {
    const char* name;
    // The outcome the first run writes when the order lands, and the engine's exit code for its
    // deployments.
    const char* outcome;
    int deployFailure;
};

std::ostream& operator<<(std::ostream& out, const OutcomeRaceCase& c)
{
    return out << c.name;
}

} // namespace

class FleetOutcomeWriteRaceTest : public FleetRetryTest, public ::testing::WithParamInterface<OutcomeRaceCase>
{
};

// The same race at the write of the run's outcome: the new order lands between the service's read
// of the server settings and its write of Activated or InstallFailed. The outcome's write lands over
// the order, the order's Pending goes back at once, and the new baseline runs once.
TEST_P(FleetOutcomeWriteRaceTest, AnotherBaselineOrderedAsTheOutcomeIsWrittenRunsOnce)
{
    orderAnotherBaselineAsTheRunWrites(QLatin1String(GetParam().outcome), GetParam().deployFailure);
}

INSTANTIATE_TEST_SUITE_P(
    OutcomeWrites, FleetOutcomeWriteRaceTest,
    ::testing::Values(OutcomeRaceCase{"Activated", "Activated", 0},
                      OutcomeRaceCase{"InstallFailed", "InstallFailed", 255}),
    [](const ::testing::TestParamInfo<OutcomeRaceCase>& info) { return std::string(info.param.name); });

namespace {

struct StateWriteFaultCase {
    const char* name;
    const char* state;
    int deployFailure;
    StateWriteFault fault;
};

std::ostream& operator<<(std::ostream& out, const StateWriteFaultCase& c)
{
    return out << c.name;
}

} // namespace

class FleetStateWriteFaultTest : public FleetRetryTest, public ::testing::WithParamInterface<StateWriteFaultCase>
{
};

// The same race with something going wrong on the way: the order's Pending written back is
// refused once or at three polls, the state write's answer is lost, or the service is killed before
// its read after the write and started again. The Pending still goes back (once the processor takes
// it, before anything else of the old run goes there), and the new baseline runs once.
TEST_P(FleetStateWriteFaultTest, AnotherBaselineOrderedAsTheRunWritesRunsOnceWhateverGoesWrong)
{
    orderAnotherBaselineAsTheRunWrites(QLatin1String(GetParam().state), GetParam().deployFailure, GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(
    StateWrites, FleetStateWriteFaultTest,
    ::testing::Values(
        StateWriteFaultCase{"InstallingWriteBackRefusedOnce", "Installing", 0, StateWriteFault::WriteBackRefusedOnce},
        StateWriteFaultCase{"InstallingAnswerLost", "Installing", 0, StateWriteFault::AnswerLost},
        StateWriteFaultCase{"ActivatedWriteBackRefusedThrice", "Activated", 0, StateWriteFault::WriteBackRefusedThrice},
        StateWriteFaultCase{"ActivatedAnswerLost", "Activated", 0, StateWriteFault::AnswerLost},
        StateWriteFaultCase{"ActivatedKilledBeforeTheReadBack", "Activated", 0, StateWriteFault::KilledBeforeTheReadBack},
        StateWriteFaultCase{"InstallFailedWriteBackRefusedOnce", "InstallFailed", 255,
                            StateWriteFault::WriteBackRefusedOnce}),
    [](const ::testing::TestParamInfo<StateWriteFaultCase>& info) { return std::string(info.param.name); });

namespace {

// Where the host's reboot wait stands when the operator sets the order.
enum class RebootWait {
    // The service asked vCenter for the reboot (Activating); the host is still down.
    Asked,
    // The deployment ended and the reboot is still to be asked for: vCenter lists no uptime
    // for the host, and a reboot that could not be seen is not asked for until it does.
    ToAsk,
};

struct RebootWaitCase {
    const char* name;
    RebootWait wait;
    // The baseline the operator orders while the host waits for its reboot; empty: the same
    // order set pending again.
    const char* baseline;
    // Whole polls that meet the host back from its reboot with its processor silent: every
    // connection closed unanswered, or (hanging) every request taken and never answered.
    int silentPolls = 0;
    bool hanging = false;
};

std::ostream& operator<<(std::ostream& out, const RebootWaitCase& c)
{
    return out << c.name;
}

} // namespace

class FleetRebootWaitOrderTest : public FleetRetryTest, public ::testing::WithParamInterface<RebootWaitCase>
{
protected:
    // vCenter lists the host without its uptime (hidden) or as it is again.
    void hideUptimeOf(int host, bool hidden)
    {
        QList<CFakeVcenterHost> hosts = m_fleet->vcenter().hosts();
        ASSERT_GE(hosts.size(), host);
        CFakeVcenterHost& listed = hosts[host - 1];
        listed.summaryXml.clear();
        if (hidden)
            listed.summaryXml = CFakeVcenter::summaryXml(listed).remove(QRegularExpression(QStringLiteral("<uptime>[^<]*</uptime>")));
        m_fleet->vcenter().setHosts(hosts);
    }
};

// The first host's deployment has ended and it waits for the reboot the service asks for, still
// to be asked or asked and the host still down, when the operator sets its order pending again,
// or another baseline. Nothing starts while the host waits: no staging, no deployment, no second
// reboot request. Once the host is back the run ends Activated; the same order was that run's and
// runs no more, another baseline then runs once, its Pending never written over by the old run.
// Where the host's processor answers nothing at the polls that meet it back, the node keeps the
// run's Activated across them, and once the processor answers the Activated is published and
// the other baseline runs after it. Every peer is read at the end.
TEST_P(FleetRebootWaitOrderTest, AnOrderSetDuringTheRebootWaitStartsNothingUntilTheRunHasEnded)
{
    const RebootWaitCase& c = GetParam();
    const QString next = QLatin1String(c.baseline);
    const bool changed = !next.isEmpty();
    const bool asked = c.wait == RebootWait::Asked;
    CFakeFleetOptions options;
    options.hosts = 2;
    options.engineRecordFolder = rootPath(QStringLiteral("/deployments"));
    startFleet(options);
    CFakeVcenter& vcenter = m_fleet->vcenter();
    if (asked)
        vcenter.setRebootsHeld(true);
    else
        hideUptimeOf(1, true);
    startDemoService();
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    const QStringList hosts = hostNames(2);
    const QString first = QLatin1String(CFakeFleet::kBaselineId);
    const CNodeData::nodeStatus waiting =
        asked ? CNodeData::NODE_ACTIVATING : CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
    ASSERT_TRUE(waitFor([&] {
        return storedNode(1).m_state == waiting && vcenter.rebootRequests(hosts.first()) == (asked ? 1 : 0)
               && (asked ? applianceViewOn(1) == QLatin1String("Activating")
                         : logText().contains(QLatin1String("waits for a readable uptime")));
    }, 100)) << "the first host never waited for its reboot";
    const int validatesBefore = validateRuns();
    const int statusWritesBefore = requestStatusHistoryOn(1).size();

    if (changed)
        replaceBaseline(1, next);
    setPendingOn(1, next);
    // Whole polls read the order while the host waits: it waits for the run's end.
    ASSERT_TRUE(waitForMorePolls(3));
    EXPECT_EQ(storedNode(1).m_state, waiting);
    EXPECT_EQ(validateRuns(), validatesBefore) << "nothing staged during the reboot wait";
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()), QStringList{first});
    EXPECT_EQ(vcenter.rebootRequests(hosts.first()), asked ? 1 : 0) << "no reboot request but the run's";
    EXPECT_EQ(applianceViewOn(1), QStringLiteral("Pending")) << "the order set is left alone";
    // The service's own Settings keep the run's state: no walk takes the Pending over into them.
    EXPECT_FALSE(requestStatusHistoryOn(1).mid(statusWritesBefore).contains(QStringLiteral("Pending")))
        << requestStatusHistoryOn(1).join(' ').toStdString();
    EXPECT_EQ(requestStatusOn(1), asked ? QStringLiteral("Activating") : QStringLiteral("InstalledPendingReboot"));

    // The hosts come back; the old run's Activated never goes over another order's Pending.
    bool overwritten = false;
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    if (c.silentPolls > 0 && c.hanging)
        processor->setHanging(true);
    else if (c.silentPolls > 0)
        m_fleet->setProcessorsSilent({1}, true);
    if (asked)
        vcenter.setRebootsHeld(false);
    else
        hideUptimeOf(1, false);
    if (c.silentPolls > 0) {
        // The host is back and its Activated owed to a processor that answers nothing: the polls
        // that meet the order now take nothing of the run from the node, and start nothing.
        ASSERT_TRUE(waitFor([&] { return storedNode(1).m_state == CNodeData::NODE_ACTIVATED; }))
            << "the first host's reboot never showed";
        ASSERT_TRUE(waitForPollsBegunFromNow(c.silentPolls));
        const CNodeData held = storedNode(1);
        EXPECT_EQ(held.m_state, CNodeData::NODE_ACTIVATED) << "the run's outcome was ended by an order not handed over";
        EXPECT_EQ(held.m_qomId, first);
        EXPECT_EQ(held.m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << "the Activated is still owed";
        EXPECT_EQ(states().value(hosts.first()), QStringLiteral("Activated"));
        EXPECT_EQ(validateRuns(), validatesBefore);
        if (c.hanging)
            processor->setHanging(false);
        else
            m_fleet->setProcessorsSilent({1}, false);
    }
    if (changed) {
        ASSERT_TRUE(waitFor([&] {
            const bool secondRun = m_fleet->deploymentsByHost().value(hosts.first()).size() >= 2;
            const QString shown = applianceViewOn(1);
            if (!secondRun && (shown == QLatin1String("Activating") || shown == QLatin1String("Activated")))
                overwritten = true;
            return secondRun;
        })) << "the new baseline was never deployed";
        EXPECT_FALSE(overwritten) << "the run wrote its state over the new order's Pending";
    }
    EXPECT_EQ(waitForStates(hosts, {QStringLiteral("Activated")}, kCycleBoundMs).value(hosts.first()),
              QStringLiteral("Activated"));
    ASSERT_TRUE(waitForMorePolls(3));

    expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
    expectEveryPeerShows(2, QStringLiteral("Activated"), RC_SUCCESS);
    if (changed) {
        // The old run's Activated reached the service's own Settings before the new run began.
        const QStringList shown = requestStatusHistoryOn(1).mid(statusWritesBefore);
        const int activated = int(shown.indexOf(QStringLiteral("Activated")));
        EXPECT_TRUE(activated >= 0 && activated < shown.indexOf(QStringLiteral("Staging")))
            << shown.join(' ').toStdString();
    }
    expectBaselinesAgree(1, changed ? next : first);
    expectBaselinesAgree(2, first);
    EXPECT_EQ(validateRuns(), validatesBefore + (changed ? 1 : 0)) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()), changed ? (QStringList{first, next}) : QStringList{first});
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.last()), QStringList{first});
    EXPECT_EQ(vcenter.rebootRequests(hosts.first()), changed ? 2 : 1) << "one reboot a run";
    EXPECT_EQ(vcenter.rebootRequests(hosts.last()), 1);
    EXPECT_EQ(vcenter.heldReboots(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    OrdersDuringTheRebootWait, FleetRebootWaitOrderTest,
    ::testing::Values(RebootWaitCase{"TheSameOrderWhileTheRebootIsAsked", RebootWait::Asked, ""},
                      RebootWaitCase{"AnotherBaselineWhileTheRebootIsAsked", RebootWait::Asked, "BL-NEXT"},
                      RebootWaitCase{"TheSameOrderBeforeTheRebootIsAsked", RebootWait::ToAsk, ""},
                      RebootWaitCase{"AnotherBaselineBeforeTheRebootIsAsked", RebootWait::ToAsk, "BL-NEXT"},
                      RebootWaitCase{"AnotherBaselineWhileTheRebootIsAskedProcessorSilentOnePoll", RebootWait::Asked,
                                     "BL-NEXT", 1},
                      RebootWaitCase{"AnotherBaselineWhileTheRebootIsAskedProcessorSilentTwoPolls", RebootWait::Asked,
                                     "BL-NEXT", 2},
                      RebootWaitCase{"AnotherBaselineWhileTheRebootIsAskedProcessorHangingOnePoll", RebootWait::Asked,
                                     "BL-NEXT", 1, true}),
    [](const ::testing::TestParamInfo<RebootWaitCase>& info) { return std::string(info.param.name); });

namespace {

struct SilentRetryCase {
    const char* name;
    // The engine's exit code for every staging check until the retry: 0 runs to Activated.
    int validateFailure;
    const char* outcome;
};

std::ostream& operator<<(std::ostream& out, const SilentRetryCase& c)
{
    return out << c.name;
}

} // namespace

class FleetSilentRetryTest : public FleetRetryTest, public ::testing::WithParamInterface<SilentRetryCase>
{
};

// An operator's retry of an Activated or a failed host, set once every peer shows the outcome and
// a whole poll read it there, while the host's processor answers nothing: the poll that meets the
// Pending cannot read the processor, and the node keeps its outcome through it (shown with the
// processor unreachable). Once the processor answers the order runs once more and every peer
// shows the host Activated; the other host keeps what it had.
TEST_P(FleetSilentRetryTest, ARetryMetWhileTheProcessorIsSilentRunsOnceItAnswers)
{
    const SilentRetryCase& c = GetParam();
    const QString outcome = QLatin1String(c.outcome);
    CFakeFleetOptions options;
    options.hosts = 2;
    options.engineValidateFailure = c.validateFailure;
    options.engineRecordFolder = rootPath(QStringLiteral("/deployments"));
    startFleet(options);
    CFakeVcenter& vcenter = m_fleet->vcenter();
    startDemoService();
    const QStringList hosts = hostNames(2);
    const QString baseline = QLatin1String(CFakeFleet::kBaselineId);
    QString output;
    ASSERT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
    ASSERT_TRUE(waitFor([&] {
        const CNodeData node = storedNode(1);
        return CNodeData::convertNodeStateToString(node.m_state) == outcome
               && node.m_risSyncState == CNodeData::RIS_IN_SYNC && node.m_outcomeTakenMs > 0
               && applianceViewOn(1) == outcome;
    }, 200)) << "the first host's " << outcome.toStdString() << " never reached its processor";
    ASSERT_TRUE(waitFor([&] { return CNodeData::convertNodeStateToString(storedNode(2).m_state) == outcome; }));
    ASSERT_TRUE(waitForPollsBegunFromNow(1));
    const int validatesBefore = validateRuns();
    const QStringList deployedBefore = m_fleet->deploymentsByHost().value(hosts.first());
    const QMap<QString, int> rebootsBefore = vcenter.rebootRequestCounts();

    m_fleet->setProcessorsSilent({1}, true);
    setPendingOn(1);
    ASSERT_TRUE(m_fleet->setEngineValidateFailure(0));
    ASSERT_TRUE(waitForPollsBegunFromNow(1));
    const CNodeData held = storedNode(1);
    EXPECT_EQ(CNodeData::convertNodeStateToString(held.m_state), outcome) << "the poll that could not read the "
                                                                             "processor took the retry up";
    EXPECT_EQ(held.m_messageId, RC_VYK_NOT_REACHABLE);
    EXPECT_EQ(states().value(hosts.first()), outcome);
    EXPECT_EQ(validateRuns(), validatesBefore) << "nothing runs while the processor is silent";
    m_fleet->setProcessorsSilent({1}, false);

    ASSERT_TRUE(waitFor([&] { return validateRuns() > validatesBefore; }, 200)) << "the retry never ran";
    EXPECT_EQ(waitForStates({hosts.first()}, {QStringLiteral("Activated")}, kCycleBoundMs).value(hosts.first()),
              QStringLiteral("Activated"));
    ASSERT_TRUE(waitForMorePolls(3));
    expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
    EXPECT_TRUE(waitForActivatedResults(1));
    EXPECT_EQ(validateRuns(), validatesBefore + 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()), deployedBefore + QStringList{baseline});
    EXPECT_EQ(vcenter.rebootRequests(hosts.first()), rebootsBefore.value(hosts.first()) + 1);
    EXPECT_EQ(vcenter.rebootRequests(hosts.last()), rebootsBefore.value(hosts.last()));
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.last()).size(), c.validateFailure != 0 ? 0 : 1);
    if (c.validateFailure != 0) {
        EXPECT_EQ(states().value(hosts.last()), outcome);
        EXPECT_EQ(CNodeData::convertNodeStateToString(storedNode(2).m_state), outcome);
        EXPECT_EQ(applianceViewOn(2), outcome);
    } else {
        expectEveryPeerShows(2, QStringLiteral("Activated"), RC_SUCCESS);
    }
    expectBaselinesAgree(1, baseline);
    expectBaselinesAgree(2, baseline);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FleetSilentRetryTest,
                         ::testing::Values(SilentRetryCase{"Activated", 0, "Activated"},
                                           SilentRetryCase{"StageFailed", 10, "StageFailed"}),
                         [](const ::testing::TestParamInfo<SilentRetryCase>& info) {
                             return std::string(info.param.name);
                         });
