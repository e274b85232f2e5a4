// When an outcome counts as taken by the server settings, through the real service: from the
// answer of the write that put the outcome's state there, whatever else of its publication is
// still owed (an InstallFailed whose deploy results the processor refused is retried at once and
// runs once; nothing of the old run is written over the retry); never from a write whose answer
// was lost (that outcome is written again, over a Pending of the same order too, and a retry
// counts from the answer of that write); and, after an upgrade from a database that kept no time
// for it, from the first write of this version (a StageFailed published shortly before the
// upgrade and retried after the start runs once, instead of the appliance showing Pending for
// good). What a processor is owed is stored before its publication goes out: a kill in the middle
// of a StageFailed's publication leaves it owed, and a message the state page refused is written
// again with its state. After an upgrade from the release before last an ActivateFailed ends with
// one message everywhere, and from the last release a retry of an InstallFailed it still owed runs
// once. Every peer is read at the end against the node table; stagings, deployments and reboots
// are counted.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <sqlite3.h>

#include "e2e/fleetcycletest.h"
#include "fakeappliance.h"
#include "fakefleet.h"
#include "fakemanagementprocessor.h"
#include "fakevcenter.h"
#include "nodedata.h"
#include "risadapter.h"
#include "statewriterecord.h"

namespace {

// The processor's SystemInventory page, where the service writes a node's deploy results.
QString inventoryPage(CFakeManagementProcessor& processor)
{
    return processor.resourcePath(CFakeManagementProcessor::kProviderId, QStringLiteral("dyvkyt"))
           + QStringLiteral("/systeminventory");
}

// A write into the server settings whose InstallState names this state.
bool writesState(const QByteArray& body, const QString& state)
{
    const QJsonObject installState =
        QJsonDocument::fromJson(body).object().value(QStringLiteral("InstallState")).toObject();
    return installState.value(QStringLiteral("State")).toString() == state;
}

} // namespace

class FleetTakenOutcomeTest : public FleetCycleTest
{
protected:
    int validateRuns() const { return int(m_fleet->engineRuns().count(QStringLiteral("validate"))); }

    // Two hosts whose runs fail as given (the engine's exit code for every staging check, every
    // deployment), their deployments recorded.
    void startFailingFleet(int validateFailure, int deployFailure)
    {
        CFakeFleetOptions options;
        options.hosts = 2;
        options.engineValidateFailure = validateFailure;
        options.engineFailure = deployFailure;
        options.engineRecordFolder = rootPath(QStringLiteral("/deployments"));
        startFleet(options);
    }

    // The service started and set to reboot hosts itself: the run begins.
    QProcess* startServiceInRebootMode()
    {
        QProcess* service = startDemoService();
        QString output;
        EXPECT_EQ(configure(QStringLiteral("autodeployreboot"), &output), 0) << output.toStdString();
        return service;
    }

    // The first host, retried once its cause was mended (validatesBefore staging checks ran
    // until then, deployedBefore deployments each host), ends Activated on every peer, staged,
    // deployed and rebooted once more; the other is neither deployed nor rebooted again.
    void expectTheRetryRanOnce(int validatesBefore, int deployedBefore)
    {
        const QStringList hosts = hostNames(2);
        EXPECT_EQ(waitForStates({hosts.first()}, {QStringLiteral("Activated")}, kCycleBoundMs).value(hosts.first()),
                  QStringLiteral("Activated"));
        ASSERT_TRUE(waitForMorePolls(2));
        expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
        EXPECT_EQ(validateRuns(), validatesBefore + 1) << m_fleet->engineRuns().join(' ').toStdString();
        EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()).size(), deployedBefore + 1);
        EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.last()).size(), deployedBefore);
        EXPECT_EQ(m_fleet->vcenter().rebootRequests(hosts.first()), 1);
        EXPECT_EQ(m_fleet->vcenter().rebootRequests(hosts.last()), 0);
        expectBaselinesAgree(1, QLatin1String(CFakeFleet::kBaselineId));
        expectBaselinesAgree(2, QLatin1String(CFakeFleet::kBaselineId));
    }

    // The node's baseline is the one its processor's server settings name and the appliance's
    // profile names: no peer shows a state under another order.
    void expectBaselineShownEverywhere(int host)
    {
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        ASSERT_NE(processor, nullptr) << host;
        const CNodeData node = storedNode(host);
        const QString pageUri = QJsonDocument::fromJson(processor->document(settingsPage(*processor)))
                                    .object()
                                    .value(QStringLiteral("BaselineUri"))
                                    .toString();
        EXPECT_EQ(pageUri.section(QLatin1Char('/'), -1), node.m_qomId) << host << ": the server settings";
        QString profileBaseline;
        for (const CFakeApplianceServer& server : m_fleet->appliance().servers()) {
            if (server.uuid == m_fleet->hostUuid(host))
                profileBaseline = server.baselineId;
        }
        EXPECT_EQ(profileBaseline, node.m_qomId) << host << ": the appliance's profile";
    }

    // The writes of `state` into the server settings that the host's processor took (each one
    // that had its effect, also where its answer was lost).
    int stateWritesTaken(int host, const QString& state)
    {
        CFakeManagementProcessor* processor = m_fleet->processorOf(host);
        if (!processor)
            return -1;
        int taken = 0;
        for (const QByteArray& body : processor->takenWrites(settingsPage(*processor))) {
            if (writesState(body, state))
                ++taken;
        }
        return taken;
    }

    // A fleet whose engine fails the way `outcome` needs (StageFailed, InstallFailed, or none for
    // Activated) runs both hosts to that outcome, shown everywhere, in the mode with reboots; then
    // the service is killed.
    void runBothHostsToOutcomeAndKill(const QString& outcome)
    {
        startFailingFleet(outcome == QStringLiteral("StageFailed") ? 10 : 0,
                          outcome == QStringLiteral("InstallFailed") ? 255 : 0);
        runToPublishedFailureAndKill(startServiceInRebootMode(), outcome);
    }

    // Both hosts end in `failed` on every peer, its write taken and the read after it made (a
    // kill before that read leaves the write to be checked and written again after the start);
    // then the service is killed.
    void runToPublishedFailureAndKill(QProcess* service, const QString& failed)
    {
        for (int host = 1; host <= 2; ++host) {
            ASSERT_TRUE(waitFor([&] {
                const CNodeData node = storedNode(host);
                return applianceViewOn(host) == failed && node.m_outcomeTakenMs > 0
                       && !CStateWriteRecord::fromText(node.m_stateWriteRecord).isOwed();
            })) << host << ": " << applianceViewOn(host).toStdString();
        }
        service->kill();
        ASSERT_TRUE(service->waitForFinished(kCycleBoundMs));
    }

    // Rewrites the host's row in the database of the stopped service.
    bool rewriteRow(int host, const std::function<void(CNodeData&)>& change)
    {
        if (!openDatabase())
            return false;
        bool ok = false;
        const HSharedPtr row =
            CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), CFakeFleet::hostName(host));
        bool stored = false;
        if (ok && row) {
            CNodeData node;
            (void)CNodeManager::loadNodeDataByHIntent(node, *row);
            change(node);
            stored = CNodeManager::saveNodeDataToDB(node) == 0;
        }
        CDBConnectionPool::getInstance()->reset();
        return stored;
    }
};

// Both hosts fail their deployment. The first host's processor refuses the write of its deploy
// results, then takes the InstallFailed into its server settings, where the appliance shows it;
// at that moment the operator mends the cause and sets the order pending again. The retry counts
// from that write: the owed results are no reason to write InstallFailed over it, the host runs
// once more and ends Activated on every peer, and the other host keeps its failure.
TEST_F(FleetTakenOutcomeTest, AnInstallFailedWhoseResultsTheProcessorRefusedIsRetriedAtOnceAndRunsOnce)
{
    startFailingFleet(0, 255);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    // The results of the failed deployment, not the staging's emptying of the page.
    processor->scriptWhenBody("PUT", inventoryPage(*processor),
                              [](const QByteArray& body) { return body.contains("GeneralFailure"); },
                              {CFakeHttpResponse::json(500, QByteArrayLiteral("{\"error\":\"refused\"}"))});
    startServiceInRebootMode();
    ASSERT_TRUE(waitFor([&] { return applianceViewOn(1) == QStringLiteral("InstallFailed"); }, 5))
        << applianceViewOn(1).toStdString();
    setPendingOn(1);
    ASSERT_TRUE(waitFor([&] { return applianceViewOn(2) == QStringLiteral("InstallFailed"); }));
    ASSERT_TRUE(logText().contains(QStringLiteral("Failed to update the deployment result in System Inventory RIS")));
    const int validatesBefore = validateRuns();
    ASSERT_TRUE(m_fleet->setEngineDeployFailure(0));

    // Two whole polls read the retry: the InstallFailed went into the server settings once, and
    // no republication of what its run still owed wrote it over the retry.
    ASSERT_TRUE(waitForPollsBegunFromNow(2));
    EXPECT_EQ(stateWritesTaken(1, QStringLiteral("InstallFailed")), 1);
    EXPECT_NE(applianceViewOn(1), QStringLiteral("InstallFailed"));

    expectTheRetryRanOnce(validatesBefore, 1);
    EXPECT_TRUE(waitForActivatedResults(1)) << inventoryOn(1).value(QStringLiteral("NodeStatus")).toString().toStdString();
    EXPECT_EQ(stateWritesTaken(1, QStringLiteral("InstallFailed")), 1);
    EXPECT_EQ(deployRuns(), 2);
    // The other host keeps its failure on every peer, the node table's message on the processor.
    expectEveryPeerShows(2, QStringLiteral("InstallFailed"));
    EXPECT_EQ(stateWritesTaken(2, QStringLiteral("InstallFailed")), 1);
}

// Both hosts fail their staging. The first host's server settings take the StageFailed, but the
// answer of that write is lost, and the operator's retry lands on the page in that same moment.
// Nothing showed the service that the page took the failure: it counts as not taken, and the next
// recovery writes it there again, over that Pending of the same order (no read could tell the
// retry from the order before its outcome). Nothing runs; a retry set once the page shows the
// failure again counts from the answer of that second write and runs once.
TEST_F(FleetTakenOutcomeTest, AStageFailedWhoseWriteLostItsAnswerIsWrittenAgainAndARetryCountsFromThatWrite)
{
    const QString failed = QStringLiteral("StageFailed");
    startFailingFleet(10, 0);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    processor->loseAnswerWhenBody(
        "PATCH", settingsPage(*processor), [failed](const QByteArray& body) { return writesState(body, failed); },
        QJsonDocument(QJsonObject{{QStringLiteral("InstallState"), QJsonObject{{QStringLiteral("State"),
                                                                                QStringLiteral("Pending")}}}})
            .toJson(QJsonDocument::Compact));
    startServiceInRebootMode();
    ASSERT_TRUE(waitFor([&] { return stateWritesTaken(1, failed) == 1; }))
        << processor->droppedRequests().join(' ').toStdString();
    ASSERT_TRUE(processor->droppedRequests().contains(QStringLiteral("PATCH ") + settingsPage(*processor)
                                                      + QStringLiteral(" (before answer)")));
    ASSERT_TRUE(waitFor([&] { return applianceViewOn(2) == failed; }));
    const int validatesAtTheFailure = validateRuns();

    // Written again, over the Pending, and counted as taken from that answer.
    ASSERT_TRUE(waitFor([&] { return stateWritesTaken(1, failed) == 2; })) << applianceViewOn(1).toStdString();
    ASSERT_TRUE(waitFor([&] { return storedNode(1).m_outcomeTakenMs > 0; }));
    ASSERT_TRUE(waitForPollsBegunFromNow(2));
    EXPECT_EQ(applianceViewOn(1), failed);
    EXPECT_EQ(stateWritesTaken(1, failed), 2);
    EXPECT_EQ(validateRuns(), validatesAtTheFailure) << m_fleet->engineRuns().join(' ').toStdString();
    expectEveryPeerShows(1, failed);

    // The operator sets the order pending again once the page shows the failure: it runs once.
    ASSERT_TRUE(m_fleet->setEngineValidateFailure(0));
    setPendingOn(1);
    expectTheRetryRanOnce(validatesAtTheFailure, 0);
    EXPECT_EQ(stateWritesTaken(1, failed), 2);
    expectEveryPeerShows(2, failed);
    EXPECT_EQ(stateWritesTaken(2, failed), 1);
}

namespace {

struct UpgradeCase {
    const char* name;
    // The node table loses the columns this version added (a database of the version before).
    bool previousShape;
    // That version had noted the order shown finished before it stopped.
    bool notedShownFinished;
    // The first recovery after the start writes the StageFailed into the server settings again.
    bool writtenAgain;
};

std::ostream& operator<<(std::ostream& out, const UpgradeCase& c)
{
    return out << c.name;
}

// Runs the statements on the database file in this process, beside the service's store (which
// would put the dropped columns back at once); false at the first one that fails.
bool execOnFile(const QString& file, const QStringList& statements)
{
    sqlite3* db = nullptr;
    bool done = sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    for (const QString& sql : statements) {
        if (done)
            done = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return done;
}

// The node table's columns that hold these members (their names carry the member's kind).
QStringList columnsOf(const QString& file, const QStringList& members)
{
    QStringList columns;
    sqlite3* db = nullptr;
    sqlite3_stmt* info = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "PRAGMA table_info(\"CNodeData\")", -1, &info, nullptr) == SQLITE_OK) {
        while (sqlite3_step(info) == SQLITE_ROW) {
            const QString column = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
            for (const QString& member : members) {
                if (column.startsWith(member + QStringLiteral("_h_")))
                    columns.append(column);
            }
        }
    }
    sqlite3_finalize(info);
    sqlite3_close(db);
    return columns;
}

} // namespace

class FleetUpgradeRetryTest : public FleetTakenOutcomeTest, public ::testing::WithParamInterface<UpgradeCase>
{
protected:
    // Rewrites the host's row in the database of the stopped service as the version before this
    // one left a published failure: "in sync", and its order noted shown finished or not.
    bool storeAsPublished(int host, bool shownFinished)
    {
        return rewriteRow(host, [shownFinished](CNodeData& node) {
            node.m_risSyncState = CNodeData::RIS_IN_SYNC;
            node.m_orderShownFinished = shownFinished;
        });
    }
};

// Both hosts fail their staging, and the failure is published into their server settings; the
// service is killed. With the database of the version before this one (the columns this version
// added dropped; that version's "in sync" proves nothing of the write) and the order not yet noted
// shown finished, the first recovery after the start writes each failure there again, and the
// operator's retry of the first host set after that write runs once: the appliance does not show
// Pending for good. That version's note of the order shown finished, with no taken time beside it,
// changes nothing of that (no earlier release ended the note at a change of state). Control: the
// database is of this version: nothing is written again, and the retry runs once all the same. The
// other host keeps its failure on every peer and is never staged again.
TEST_P(FleetUpgradeRetryTest, AStageFailedPublishedBeforeTheUpgradeRetriedAfterTheStartRunsOnce)
{
    const UpgradeCase& c = GetParam();
    const QString failed = QStringLiteral("StageFailed");
    startFailingFleet(10, 0);
    runToPublishedFailureAndKill(startServiceInRebootMode(), failed);
    if (HasFatalFailure())
        return;
    for (int host = 1; host <= 2; ++host)
        ASSERT_TRUE(storeAsPublished(host, c.notedShownFinished)) << host;
    if (c.previousShape) {
        const QStringList added =
            columnsOf(databaseFile(), {QStringLiteral("node_outcome_taken_at"), QStringLiteral("node_vyk_silent"),
                                       QStringLiteral("node_state_write"), QStringLiteral("node_owed_rule")});
        ASSERT_EQ(added.size(), 4) << added.join(' ').toStdString();
        QStringList drops;
        for (const QString& column : added)
            drops << QStringLiteral("ALTER TABLE \"CNodeData\" DROP COLUMN \"%1\"").arg(column);
        ASSERT_TRUE(execOnFile(databaseFile(), drops));
        ASSERT_TRUE(columnsOf(databaseFile(), {QStringLiteral("node_outcome_taken_at")}).isEmpty());
    }
    const int failuresWritten[] = {stateWritesTaken(1, failed), stateWritesTaken(2, failed)};
    const int validatesBefore = validateRuns();
    ASSERT_TRUE(m_fleet->setEngineValidateFailure(0));

    startDemoService();
    if (c.writtenAgain) {
        // The retry is set once the server settings took the failure from this version.
        for (int host = 1; host <= 2; ++host) {
            ASSERT_TRUE(waitFor([&] { return stateWritesTaken(host, failed) > failuresWritten[host - 1]; }))
                << host << ": the failure is not written again";
        }
    } else {
        ASSERT_TRUE(waitForPollsBegunFromNow(1));
    }
    setPendingOn(1);

    expectTheRetryRanOnce(validatesBefore, 0);
    // Written again once, where it was owed, and never otherwise.
    const int again = c.writtenAgain ? 1 : 0;
    EXPECT_EQ(stateWritesTaken(1, failed), failuresWritten[0] + again);
    EXPECT_EQ(stateWritesTaken(2, failed), failuresWritten[1] + again);
    expectEveryPeerShows(2, failed);
    // Its failure counts as taken: from this version's write where it was written again.
    if (c.writtenAgain || !c.previousShape) {
        EXPECT_GT(storedNode(2).m_outcomeTakenMs, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Databases, FleetUpgradeRetryTest,
    ::testing::Values(UpgradeCase{"PreviousShapeNotYetNotedShownFinished", true, false, true},
                      UpgradeCase{"PreviousShapeNotedShownFinished", true, true, true},
                      UpgradeCase{"ThisVersionsShape", false, false, false}),
    [](const ::testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

namespace {

struct KillCase {
    const char* name;
    // Killed while the read after the StageFailed's write into the server settings is held (the
    // page took it); otherwise while the server settings' read before that write is held (only
    // the service's own state page took it, the appliance still shows "Staging").
    bool serverSettingsTookIt;
    // The operator sets the first host's order pending again while the service is down.
    bool retried;
};

std::ostream& operator<<(std::ostream& out, const KillCase& c)
{
    return out << c.name;
}

// A write onto the processor's state page whose RequestStatus names this state.
bool writesRequestStatus(const QByteArray& body, const QString& state)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("RequestStatus")).toString() == state;
}

} // namespace

class FleetStageFailedKillTest : public FleetTakenOutcomeTest, public ::testing::WithParamInterface<KillCase>
{
};

// Both hosts fail their staging. The service is killed in the middle of the first host's
// StageFailed publication, a read of its server settings held at its processor, while the other
// host's failure may not yet be published at all. Started again, the first host's processor and
// the appliance end showing the failure with its message, or, where the operator set the order
// pending again after the server settings took the failure, that retry runs once; the other host
// shows its failure on every peer and is never staged again. Without the failure stored owed
// before its publication, and its taken time stored at the answer of its write, the first host
// stayed "in sync" with no taken time: the appliance showed "Staging" for good, and a retry never
// ran.
TEST_P(FleetStageFailedKillTest, AKillDuringAStageFailedsPublicationLeavesItOwedAndARetryRunsOnce)
{
    const KillCase& c = GetParam();
    const QString failed = QStringLiteral("StageFailed");
    startFailingFleet(10, 0);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    if (c.serverSettingsTookIt)
        processor->holdReadAfterWrite(
            settingsPage(*processor), [failed](const QByteArray& body) { return writesState(body, failed); },
            settingsPage(*processor), kCycleBoundMs);
    else
        processor->holdReadAfterWrite(
            statePage(*processor), [failed](const QByteArray& body) { return writesRequestStatus(body, failed); },
            settingsPage(*processor), kCycleBoundMs);
    QProcess* service = startServiceInRebootMode();
    ASSERT_TRUE(processor->waitForHeldRead(kCycleBoundMs));
    service->kill();
    ASSERT_TRUE(service->waitForFinished(kCycleBoundMs));
    processor->releaseHeldRead();
    EXPECT_EQ(stateWritesTaken(1, failed), c.serverSettingsTookIt ? 1 : 0);
    EXPECT_EQ(storedNode(1).m_state, CNodeData::NODE_STAGE_FAILED);
    const int validatesBefore = validateRuns();
    if (c.retried) {
        ASSERT_TRUE(m_fleet->setEngineValidateFailure(0));
        setPendingOn(1);
    }

    startDemoService();
    if (c.retried) {
        expectTheRetryRanOnce(validatesBefore, 0);
        EXPECT_EQ(stateWritesTaken(1, failed), 1);
    } else {
        ASSERT_TRUE(waitFor([&] { return applianceViewOn(1) == failed; })) << applianceViewOn(1).toStdString();
        ASSERT_TRUE(waitForPollsBegunFromNow(1));
        expectEveryPeerShows(1, failed, storedNode(2).m_messageId);
        EXPECT_EQ(validateRuns(), validatesBefore);
    }
    expectEveryPeerShows(2, failed);
    EXPECT_EQ(stateWritesTaken(2, failed), 1);
    expectBaselineShownEverywhere(1);
    expectBaselineShownEverywhere(2);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, FleetStageFailedKillTest,
                         ::testing::Values(KillCase{"BeforeTheServerSettingsTookIt", false, false},
                                           KillCase{"AfterTheServerSettingsTookIt", true, false},
                                           KillCase{"AfterTheServerSettingsTookItRetriedWhileDown", true, true}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// Both hosts fail their staging; the first host's processor refuses the write of the failure's
// message into its state page once (the request and every repetition of it). The failure stays owed with its message, and the next
// recovery writes both: the node table, the status report, the processor and the appliance end
// showing the same failure with the same message, as the other host's do.
TEST_F(FleetTakenOutcomeTest, AStageFailedWhoseMessageWasRefusedOnceEndsShownWithItsMessageEverywhere)
{
    startFailingFleet(10, 0);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    // The failure's message, not the "Success" the staging wrote before it; refused at every
    // repetition the write gets.
    QList<CFakeHttpResponse> refusals;
    for (int attempt = 0; attempt < CRISAdapter::kMaxAttempts; ++attempt)
        refusals << CFakeHttpResponse::json(500, QByteArrayLiteral("{\"error\":\"refused\"}"));
    processor->scriptWhenBody("PATCH", statePage(*processor),
                              [](const QByteArray& body) {
                                  const QJsonObject written = QJsonDocument::fromJson(body).object();
                                  return written.contains(QStringLiteral("MessageID"))
                                         && written.value(QStringLiteral("MessageID")).toString()
                                                != QStringLiteral("Success");
                              },
                              refusals);
    startServiceInRebootMode();
    ASSERT_TRUE(waitFor([&] {
        return applianceViewOn(2) == QStringLiteral("StageFailed")
               && storedNode(2).m_risSyncState == CNodeData::RIS_IN_SYNC;
    }));
    const RetCode message = storedNode(2).m_messageId;
    ASSERT_NE(message, RC_SUCCESS);
    // Every repetition of the failure's message write was refused, and it was written after.
    const auto messageWrites = [&] {
        int writes = 0;
        for (const CFakeHttpRequest& request : processor->requests()) {
            if (request.path == statePage(*processor) && request.method == "PATCH"
                && request.body.contains(convertRetCodeToMessageID(message).toUtf8())
                && QJsonDocument::fromJson(request.body).object().contains(QStringLiteral("MessageID")))
                ++writes;
        }
        return writes;
    };
    ASSERT_TRUE(waitFor([&] { return messageWrites() > CRISAdapter::kMaxAttempts; })) << messageWrites();
    expectFailureShownEverywhere(1, QStringLiteral("StageFailed"), message);
    expectEveryPeerShows(1, QStringLiteral("StageFailed"), message);
    expectFailureShownEverywhere(2, QStringLiteral("StageFailed"), message);
    expectBaselineShownEverywhere(1);
}

class FleetUpgradeRowTest : public FleetTakenOutcomeTest
{
};

// The release before last left the first host ActivateFailed with its message of then (40),
// "in sync", in a table without the columns later releases added. The first recovery after the
// start writes the failure into its server settings again, with the one message every
// ActivateFailed is told (44): the node table, the status report, the processor and the appliance
// all show that message, not the row 40 while the peers show 44.
TEST_F(FleetUpgradeRowTest, AnActivateFailedOfTheReleaseBeforeLastEndsWithOneMessageEverywhere)
{
    startFailingFleet(10, 0);
    runToPublishedFailureAndKill(startServiceInRebootMode(), QStringLiteral("StageFailed"));
    ASSERT_TRUE(rewriteRow(1, [](CNodeData& node) {
        node.m_state = CNodeData::NODE_ACTIVATE_FAILED;
        node.m_messageId = RC_REBOOT_ERROR;
        node.m_risSyncState = CNodeData::RIS_IN_SYNC;
        node.m_orderShownFinished = false;
    }));
    const QStringList added = columnsOf(databaseFile(), {QStringLiteral("node_outcome_taken_at"),
                                                         QStringLiteral("node_vyk_silent"),
                                                         QStringLiteral("node_owed_rule")});
    ASSERT_EQ(added.size(), 3) << added.join(' ').toStdString();
    QStringList drops;
    for (const QString& column : added)
        drops << QStringLiteral("ALTER TABLE \"CNodeData\" DROP COLUMN \"%1\"").arg(column);
    ASSERT_TRUE(execOnFile(databaseFile(), drops));

    startDemoService();
    expectFailureShownEverywhere(1, QStringLiteral("ActivateFailed"), RC_REBOOT_COMMAND_EXECUTION_FAILED);
    expectEveryPeerShows(1, QStringLiteral("ActivateFailed"), RC_REBOOT_COMMAND_EXECUTION_FAILED);
    expectEveryPeerShows(2, QStringLiteral("StageFailed"));
    expectBaselineShownEverywhere(1);
}

namespace {

// The node table as an earlier release left it: each release added columns, and this version adds
// what the table lacks with the value that says "not known".
enum class EarlierTable {
    // A release before the outcome's taken time was kept: no taken time, no silent address, no
    // state write, no owed rule.
    NoTakenTime,
    // f126395 (the rows' names say "three back", as they were when written): a taken time, noted
    // where a publication ended "in sync"; no reboot-required text, no state write, no owed rule.
    TakenTimeAtSync,
    // dcc9f0e ("two back"): a taken time noted only once nothing else of the publication was
    // owed; no state write, no owed rule.
    TakenTimeOnceNothingOwed,
    // 1f87e47 and 8f72b76 ("last release"): this version's columns, its rows holding owed rule 1
    // (outcomes stored owed, their taken time noted at the write's answer; 1f87e47 kept the mark
    // across changes of state, and the two cannot be told apart).
    FirstOwedRule,
};

struct EarlierRowCase {
    const char* name;
    // The outcome the earlier release stored for the first host.
    const char* outcome;
    EarlierTable table;
    // The sync state the earlier release left on the row.
    CNodeData::RISSyncStatus sync;
    // What the server settings show at the start: "Pending" where every write of an install state
    // was refused while the earlier release ran (or the operator set a retry while the service was
    // down: no read tells the two apart), "Staging" where a kill cut the failure's publication.
    const char* pageShows;
    // The earlier release had noted the order shown finished by the appliance.
    bool shownFinished;
    // It kept the time its write of the outcome into the server settings was answered.
    bool taken;
};

std::ostream& operator<<(std::ostream& out, const EarlierRowCase& c)
{
    return out << c.name;
}

// The columns the earlier release's node table lacks.
QStringList columnsLackedBy(EarlierTable table)
{
    switch (table) {
    case EarlierTable::NoTakenTime:
        return {QStringLiteral("node_outcome_taken_at"), QStringLiteral("node_vyk_silent"),
                QStringLiteral("node_state_write"), QStringLiteral("node_owed_rule")};
    case EarlierTable::TakenTimeAtSync:
        return {QStringLiteral("node_reboot_required"), QStringLiteral("node_state_write"),
                QStringLiteral("node_owed_rule")};
    case EarlierTable::TakenTimeOnceNothingOwed:
        return {QStringLiteral("node_state_write"), QStringLiteral("node_owed_rule")};
    case EarlierTable::FirstOwedRule:
        break;
    }
    return QStringList();
}

} // namespace

class FleetEarlierReleaseRowTest : public FleetTakenOutcomeTest, public ::testing::WithParamInterface<EarlierRowCase>
{
};

// Both hosts run their order to the outcome; the service is killed, and the first host's row is
// written as an earlier release leaves it, its server settings as they were when it stopped. After
// the start, that row decides nothing the page has not shown: the order's own Pending (or the run's
// Staging) is written over once with the outcome, which then shows on every peer, and nothing is
// staged, deployed or rebooted again; a retry set once the outcome shows runs once. No earlier
// release ended its mark of the order shown finished at a change of state, so a mark without a
// taken time is no sign either: an Activated whose write was refused after the host had been
// marked at an earlier outcome (10 in the mode without reboots, before a mode change) is written
// over the order's own Pending once, and its order runs once in all. A mark beside a taken time
// counts: the Pending set while the service was down is a retry and runs once, with no outcome
// written over it. The other host, a row of this version, keeps its outcome and is never run again.
TEST_P(FleetEarlierReleaseRowTest, ARowOfAnEarlierReleaseRunsNothingTwiceAndItsOutcomeShowsEverywhere)
{
    const EarlierRowCase& c = GetParam();
    const QString outcome = QLatin1String(c.outcome);
    const bool activated = outcome == QStringLiteral("Activated");
    runBothHostsToOutcomeAndKill(outcome);
    if (HasFatalFailure())
        return;
    const CNodeData other = storedNode(2);
    ASSERT_TRUE(rewriteRow(1, [&c](CNodeData& node) {
        node.m_risSyncState = c.sync;
        if (!c.taken)
            node.m_outcomeTakenMs = 0;
        node.m_orderShownFinished = c.shownFinished;
        node.m_stateWriteRecord.clear();
        if (c.table == EarlierTable::FirstOwedRule) {
            // The record that release leaves of its last write answered: the run's state before
            // the refused Activated.
            CStateWriteRecord before;
            before.pageOrder = COrderVerdict::orderOf(node);
            before.state = QStringLiteral("Activating");
            before.stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
            node.m_stateWriteRecord = before.toText();
        }
    }));
    ASSERT_TRUE(!c.taken || storedNode(1).m_outcomeTakenMs > 0);
    const QStringList lacked = columnsLackedBy(c.table);
    const QStringList added = columnsOf(databaseFile(), lacked);
    ASSERT_EQ(added.size(), lacked.size()) << added.join(' ').toStdString();
    QStringList changes;
    for (const QString& column : added)
        changes << QStringLiteral("ALTER TABLE \"CNodeData\" DROP COLUMN \"%1\"").arg(column);
    if (c.table == EarlierTable::FirstOwedRule) {
        const QStringList rule = columnsOf(databaseFile(), {QStringLiteral("node_owed_rule")});
        ASSERT_EQ(rule.size(), 1);
        changes << QStringLiteral("UPDATE \"CNodeData\" SET \"%1\" = 1").arg(rule.first());
    }
    ASSERT_TRUE(execOnFile(databaseFile(), changes));
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    QJsonObject page = QJsonDocument::fromJson(processor->document(settingsPage(*processor))).object();
    page.insert(QStringLiteral("InstallState"),
                QJsonObject{{QStringLiteral("State"), QLatin1String(c.pageShows)}});
    processor->setDocument(settingsPage(*processor), QJsonDocument(page).toJson(QJsonDocument::Compact));
    if (QLatin1String(c.pageShows) == QLatin1String("Staging")) {
        QJsonObject state = QJsonDocument::fromJson(processor->document(statePage(*processor))).object();
        state.insert(QStringLiteral("RequestStatus"), QStringLiteral("Staging"));
        processor->setDocument(statePage(*processor), QJsonDocument(state).toJson(QJsonDocument::Compact));
    }
    const QStringList hosts = hostNames(2);
    const int written = stateWritesTaken(1, outcome);
    const int validatesBefore = validateRuns();
    const int deployedBefore = m_fleet->deploymentsByHost().value(hosts.first()).size();
    const int rebootsBefore = m_fleet->vcenter().rebootRequests(hosts.first());
    ASSERT_TRUE(m_fleet->setEngineValidateFailure(0));
    ASSERT_TRUE(m_fleet->setEngineDeployFailure(0));

    startDemoService();
    int retriesWritten = 0;
    if (!(c.shownFinished && c.taken)) {
        // The outcome goes over what the page shows, once; whole polls read it there after.
        ASSERT_TRUE(waitFor([&] { return stateWritesTaken(1, outcome) == written + 1; }))
            << applianceViewOn(1).toStdString();
        ASSERT_TRUE(waitFor([&] { return storedNode(1).m_outcomeTakenMs > 0; }));
        ASSERT_TRUE(waitForPollsBegunFromNow(2));
        EXPECT_EQ(validateRuns(), validatesBefore) << m_fleet->engineRuns().join(' ').toStdString();
        EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()).size(), deployedBefore);
        EXPECT_EQ(m_fleet->vcenter().rebootRequests(hosts.first()), rebootsBefore);
        if (activated) {
            // The order ran once in all: one staging, one deployment, one reboot.
            EXPECT_EQ(deployedBefore, 1);
            EXPECT_EQ(rebootsBefore, 1);
        }
        EXPECT_EQ(stateWritesTaken(1, outcome), written + 1);
        expectEveryPeerShows(1, outcome);
        retriesWritten = 1;
        // The operator's retry, set once the outcome shows.
        setPendingOn(1);
    }
    // The retry runs once and ends Activated on every peer.
    if (activated) {
        ASSERT_TRUE(waitFor([&] { return m_fleet->deploymentsByHost().value(hosts.first()).size() > deployedBefore; }))
            << "the retry never ran";
    }
    EXPECT_EQ(waitForStates({hosts.first()}, {QStringLiteral("Activated")}, kCycleBoundMs).value(hosts.first()),
              QStringLiteral("Activated"));
    ASSERT_TRUE(waitForMorePolls(2));
    expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
    EXPECT_EQ(validateRuns(), validatesBefore + 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()).size(), deployedBefore + 1);
    EXPECT_EQ(m_fleet->vcenter().rebootRequests(hosts.first()), rebootsBefore + 1);
    if (!activated) {
        EXPECT_EQ(stateWritesTaken(1, outcome), written + retriesWritten) << "the old outcome went over the retry";
    }
    // The other host keeps its outcome and is never run again.
    expectEveryPeerShows(2, CNodeData::convertNodeStateToString(other.m_state));
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.last()).size(), other.m_state == CNodeData::NODE_STAGE_FAILED ? 0 : 1);
    EXPECT_EQ(m_fleet->vcenter().rebootRequests(hosts.last()), activated ? 1 : 0);
    expectBaselineShownEverywhere(1);
    expectBaselineShownEverywhere(2);
}

INSTANTIATE_TEST_SUITE_P(
    EarlierRows, FleetEarlierReleaseRowTest,
    ::testing::Values(
        EarlierRowCase{"TwoBackActivatedEveryWriteRefused", "Activated", EarlierTable::TakenTimeOnceNothingOwed,
                       CNodeData::RIS_MARKED_FOR_RECOVERY, "Pending", false, false},
        EarlierRowCase{"TwoBackInstallFailedEveryWriteRefused", "InstallFailed", EarlierTable::TakenTimeOnceNothingOwed,
                       CNodeData::RIS_MARKED_FOR_RECOVERY, "Pending", false, false},
        EarlierRowCase{"TwoBackStageFailedKilledDuringItsPublication", "StageFailed",
                       EarlierTable::TakenTimeOnceNothingOwed, CNodeData::RIS_IN_SYNC, "Staging", false, false},
        EarlierRowCase{"TwoBackShownFinishedWithoutTakenTimeRetriedWhileDown", "InstallFailed",
                       EarlierTable::TakenTimeOnceNothingOwed, CNodeData::RIS_IN_SYNC, "Pending", true, false},
        EarlierRowCase{"TwoBackShownFinishedAndTakenRetriedWhileDown", "InstallFailed",
                       EarlierTable::TakenTimeOnceNothingOwed, CNodeData::RIS_IN_SYNC, "Pending", true, true},
        EarlierRowCase{"NoTakenTimeInstallFailedEveryWriteRefused", "InstallFailed", EarlierTable::NoTakenTime,
                       CNodeData::RIS_IN_SYNC, "Pending", false, false},
        EarlierRowCase{"NoTakenTimeShownFinishedRetriedWhileDown", "StageFailed", EarlierTable::NoTakenTime,
                       CNodeData::RIS_IN_SYNC, "Pending", true, false},
        // Activated over a refused write, marked at an earlier outcome: as each earlier release
        // leaves it (state 18, sync 2, taken 0, shown finished), the appliance showing the order's
        // own Pending.
        EarlierRowCase{"ThreeBackActivatedMarkedBeforeItsWriteWasRefused", "Activated", EarlierTable::TakenTimeAtSync,
                       CNodeData::RIS_MARKED_FOR_RECOVERY, "Pending", true, false},
        EarlierRowCase{"TwoBackActivatedMarkedBeforeItsWriteWasRefused", "Activated",
                       EarlierTable::TakenTimeOnceNothingOwed, CNodeData::RIS_MARKED_FOR_RECOVERY, "Pending", true,
                       false},
        EarlierRowCase{"LastReleaseActivatedMarkedBeforeItsWriteWasRefused", "Activated", EarlierTable::FirstOwedRule,
                       CNodeData::RIS_MARKED_FOR_RECOVERY, "Pending", true, false}),
    [](const ::testing::TestParamInfo<EarlierRowCase>& info) { return std::string(info.param.name); });

namespace {

struct InSyncRowCase {
    const char* name;
    // The outcome the release left "in sync" for the first host.
    const char* outcome;
    // That release had noted the order shown finished (its rows hold the mark across a change of
    // state, and the load reads no mark without a time).
    bool shownFinished;
    // The operator set the order pending again while the service was stopped.
    bool retried;
};

std::ostream& operator<<(std::ostream& out, const InSyncRowCase& c)
{
    return out << c.name;
}

} // namespace

class FleetEarlierInSyncRowTest : public FleetTakenOutcomeTest, public ::testing::WithParamInterface<InSyncRowCase>
{
};

// Both hosts run their order to the outcome; the service is killed, and the first host's row is
// written as a release that stored its outcomes owed before their publication and noted their
// taken time at the write's answer (owed rule 1) would leave it "in sync" without that time. That
// release's own account says the page took the outcome: the operator's Pending of the same order,
// set while the service was stopped, is a retry. It runs once (one more staging check, deployment
// and reboot), nothing of the old outcome is written over it, and every peer ends showing the new
// Activated. Without a retry nothing runs and nothing is written: every peer keeps showing the
// outcome, which the node now holds as taken. The other host keeps its outcome and is never run
// again.
TEST_P(FleetEarlierInSyncRowTest, ARetrySetWhileStoppedOverAnInSyncOutcomeWithoutATakenTimeRunsOnce)
{
    const InSyncRowCase& c = GetParam();
    const QString outcome = QLatin1String(c.outcome);
    const bool activated = outcome == QStringLiteral("Activated");
    runBothHostsToOutcomeAndKill(outcome);
    if (HasFatalFailure())
        return;
    const CNodeData other = storedNode(2);
    ASSERT_TRUE(rewriteRow(1, [&c](CNodeData& node) {
        node.m_risSyncState = CNodeData::RIS_IN_SYNC;
        node.m_outcomeTakenMs = 0;
        node.m_orderShownFinished = c.shownFinished;
    }));
    const QStringList rule = columnsOf(databaseFile(), {QStringLiteral("node_owed_rule")});
    ASSERT_EQ(rule.size(), 1);
    ASSERT_TRUE(execOnFile(databaseFile(), {QStringLiteral("UPDATE \"CNodeData\" SET \"%1\" = 1").arg(rule.first())}));
    if (c.retried)
        setPendingOn(1);
    const QStringList hosts = hostNames(2);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    const int writesBefore = processor->takenWrites(settingsPage(*processor)).size();
    const int validatesBefore = validateRuns();
    const int deployedBefore = m_fleet->deploymentsByHost().value(hosts.first()).size();
    const int rebootsBefore = m_fleet->vcenter().rebootRequests(hosts.first());
    ASSERT_TRUE(m_fleet->setEngineValidateFailure(0));
    ASSERT_TRUE(m_fleet->setEngineDeployFailure(0));
    // The install states the service wrote into the first host's server settings since the start.
    const auto statesWritten = [&] {
        QStringList states;
        const QList<QByteArray> writes = processor->takenWrites(settingsPage(*processor));
        for (int i = writesBefore; i < writes.size(); ++i) {
            const QString state = QJsonDocument::fromJson(writes.at(i))
                                      .object()
                                      .value(QStringLiteral("InstallState"))
                                      .toObject()
                                      .value(QStringLiteral("State"))
                                      .toString();
            if (!state.isEmpty())
                states.append(state);
        }
        return states;
    };

    startDemoService();
    if (c.retried) {
        ASSERT_TRUE(waitFor([&] { return validateRuns() > validatesBefore; }))
            << "the retry never ran: " << applianceViewOn(1).toStdString();
        EXPECT_EQ(waitForStates({hosts.first()}, {QStringLiteral("Activated")}, kCycleBoundMs).value(hosts.first()),
                  QStringLiteral("Activated"));
        ASSERT_TRUE(waitForMorePolls(2));
        expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
    } else {
        ASSERT_TRUE(waitForPollsBegunFromNow(3));
        expectEveryPeerShows(1, outcome);
    }
    const int ran = c.retried ? 1 : 0;
    EXPECT_EQ(validateRuns(), validatesBefore + ran) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()).size(), deployedBefore + ran);
    EXPECT_EQ(m_fleet->vcenter().rebootRequests(hosts.first()), rebootsBefore + ran);
    const QStringList states = statesWritten();
    if (c.retried) {
        // The run's own states, then its Activated: nothing of the old outcome over the retry.
        EXPECT_FALSE(states.isEmpty());
        EXPECT_NE(states.value(0), outcome) << states.join(' ').toStdString();
        EXPECT_EQ(states.count(outcome), activated ? 1 : 0) << states.join(' ').toStdString();
        EXPECT_EQ(states.value(states.size() - 1), QStringLiteral("Activated")) << states.join(' ').toStdString();
    } else {
        EXPECT_EQ(states, QStringList()) << "written again";
        EXPECT_GT(storedNode(1).m_outcomeTakenMs, 0) << "the outcome counts as taken from the load";
    }
    // The other host keeps its outcome and is never run again.
    expectEveryPeerShows(2, CNodeData::convertNodeStateToString(other.m_state));
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.last()).size(), other.m_state == CNodeData::NODE_STAGE_FAILED ? 0 : 1);
    EXPECT_EQ(m_fleet->vcenter().rebootRequests(hosts.last()), activated ? 1 : 0);
    expectBaselineShownEverywhere(1);
    expectBaselineShownEverywhere(2);
}

INSTANTIATE_TEST_SUITE_P(
    InSyncRows, FleetEarlierInSyncRowTest,
    ::testing::Values(InSyncRowCase{"ActivatedRetriedWhileStopped", "Activated", false, true},
                      InSyncRowCase{"ActivatedMarkedRetriedWhileStopped", "Activated", true, true},
                      InSyncRowCase{"InstallFailedRetriedWhileStopped", "InstallFailed", false, true},
                      InSyncRowCase{"StageFailedMarkedRetriedWhileStopped", "StageFailed", true, true},
                      InSyncRowCase{"ActivatedNotRetried", "Activated", false, false},
                      InSyncRowCase{"InstallFailedMarkedNotRetried", "InstallFailed", true, false}),
    [](const ::testing::TestParamInfo<InSyncRowCase>& info) { return std::string(info.param.name); });

// Both hosts are staged. While the first host's Staging is being written, its processor is given a
// provider of an older version that it refuses to remove: the next step of its staging cannot
// bring the provider up to date, and the host fails its staging with the provider's message,
// shown on its processor and to the appliance; that failure counts as taken from the answer of its
// write. The operator lets the processor replace the provider and sets the order pending again
// once the failure shows: the retry runs once and ends Activated on every peer. The other host is
// staged, deployed and rebooted once.
TEST_F(FleetTakenOutcomeTest, AProviderFailuresStageFailedRetriedOnceItShowsRunsOnce)
{
    const QString failed = QStringLiteral("StageFailed");
    startFailingFleet(0, 0);
    CFakeManagementProcessor* processor = m_fleet->processorOf(1);
    ASSERT_NE(processor, nullptr);
    processor->holdReadAfterWrite(
        statePage(*processor),
        [](const QByteArray& body) { return writesRequestStatus(body, QStringLiteral("Staging")); },
        settingsPage(*processor), kCycleBoundMs);
    startServiceInRebootMode();
    ASSERT_TRUE(processor->waitForHeldRead(kCycleBoundMs));
    const QString tool = toolPageOf(*processor);
    const QString provider = tool.left(tool.lastIndexOf(QLatin1Char('/')));
    QJsonObject older = QJsonDocument::fromJson(processor->document(tool)).object();
    older.insert(QStringLiteral("ServiceVersion"), QStringLiteral("2.7.0.0"));
    processor->setDocument(tool, QJsonDocument(older).toJson(QJsonDocument::Compact));
    QList<int> refusals;
    for (int attempt = 0; attempt < 1000; ++attempt)
        refusals << 400;
    processor->scriptStatuses("DELETE", provider, refusals);
    processor->releaseHeldRead();

    ASSERT_TRUE(waitFor([&] { return applianceViewOn(1) == failed && storedNode(1).m_outcomeTakenMs > 0; }))
        << applianceViewOn(1).toStdString();
    const QStringList hosts = hostNames(2);
    ASSERT_EQ(waitForStates({hosts.last()}, {QStringLiteral("Activated")}, kCycleBoundMs).value(hosts.last()),
              QStringLiteral("Activated"));
    const int validatesBefore = validateRuns();

    const int failuresWritten = stateWritesTaken(1, failed);
    processor->clearScripts();
    setPendingOn(1);
    EXPECT_EQ(waitForStates({hosts.first()}, {QStringLiteral("Activated")}, kCycleBoundMs).value(hosts.first()),
              QStringLiteral("Activated"));
    ASSERT_TRUE(waitForMorePolls(2));
    expectEveryPeerShows(1, QStringLiteral("Activated"), RC_SUCCESS);
    expectEveryPeerShows(2, QStringLiteral("Activated"), RC_SUCCESS);
    EXPECT_EQ(validateRuns(), validatesBefore + 1) << m_fleet->engineRuns().join(' ').toStdString();
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.first()).size(), 1);
    EXPECT_EQ(m_fleet->deploymentsByHost().value(hosts.last()).size(), 1);
    EXPECT_EQ(m_fleet->vcenter().rebootRequests(hosts.first()), 1);
    EXPECT_EQ(m_fleet->vcenter().rebootRequests(hosts.last()), 1);
    // Nothing of the old run went over the retry.
    EXPECT_EQ(stateWritesTaken(1, failed), failuresWritten);
    expectBaselineShownEverywhere(1);
    expectBaselineShownEverywhere(2);
}
