// Recovery passes after a restart and at every poll, and the reboot check: every pass answers the
// poll exactly once, interrupted work is settled and published, a host is rebooted at most once
// per run, and only a falling uptime counts as its reboot.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QThread>

#include "nodetestutil.h"

namespace {

// An engine run left behind by an earlier start, as the test steers it: whether it runs, the
// nodes it deployed to, and the results its reports give (none: it wrote no report).
class CLeftRunStandIn : public CNodeManager::LeftEngineRun
{
public:
    State check(QStringList& ids) override
    {
        ++checks;
        ids = nodeIds;
        return state;
    }
    NodeDataList results(const NodeDataList& nodes) override
    {
        NodeDataList given;
        for (const NodeDataPtr& node : nodes) {
            askedFor.append(node->m_nodeId);
            if (!reports.contains(node->m_nodeId))
                continue;
            // A result as the report processor makes it: the node with the engine's outcome.
            const NodeDataPtr result = CNodeManager::snapshotOf(*node);
            result->m_state = reports.value(node->m_nodeId);
            result->m_messageId = result->m_state == CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED ? RC_SUCCESS
                                                                                                 : RC_DYVJYR_DEPLOYMENT_FAILED;
            given.append(result);
        }
        return given;
    }
    void settled() override
    {
        ++settledCount;
        state = NO_RUN;
    }

    State state = NO_RUN;
    QStringList nodeIds;
    QHash<QString, CNodeData::nodeStatus> reports;
    int checks = 0;
    int settledCount = 0;
    QStringList askedFor;
};

// The peers of the node manager as thin stand-ins the test steers: tokens always granted,
// uptimes as the test sets them, reboots recorded.
class NodeRecoveryTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_db.ready()); }

    void store(const QString& id, CNodeData::nodeStatus state, CNodeData::RISSyncStatus sync = CNodeData::RIS_IN_SYNC,
               int upTime = -1)
    {
        CNodeData node;
        node.m_nodeId = id;
        node.m_nodeIp = QStringLiteral("10.0.0.") + id.section(QLatin1Char('-'), 1);
        node.m_vykIp = QStringLiteral("10.1.0.") + id.section(QLatin1Char('-'), 1);
        node.m_vcenterIp = QStringLiteral("vc-a");
        node.m_jobId = QStringLiteral("profile-") + id;
        node.m_state = state;
        node.m_risSyncState = sync;
        node.m_uptime = upTime;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
    }

    // A service start: a new manager over the same file, with the stand-ins in place.
    CNodeManager* start()
    {
        CNodeManager* nodes = m_db.restart();
        EXPECT_TRUE(m_db.loaded());
        nodes->setVykTokenSource([this](const QString& profile, QString& token, const QString&, const QString&) {
            if (m_tokensRefused)
                return 1;
            token = QStringLiteral("token-") + profile;
            return 0;
        });
        nodes->setUpTimeSource([this](const QString& hostId, QString& upTime) {
            if (!m_upTimes.contains(hostId))
                return 1;
            upTime = m_upTimes.value(hostId);
            return 0;
        });
        nodes->setRebootSource([this](const QString& vcenterIp, const QStringList& hostIds) {
            QHash<QString, RetCode> results;
            for (const QString& id : hostIds) {
                m_reboots.append(vcenterIp + QLatin1Char('/') + id);
                results.insert(id, RC_OK);
            }
            return results;
        });
        m_leftRun.reset(new CLeftRunStandIn());
        nodes->setLeftEngineRun(m_leftRun);
        return nodes;
    }

    NodeDataPtr stored(CNodeManager* nodes, const QString& id)
    {
        NodeDataPtr copy(new CNodeData());
        EXPECT_EQ(nodes->getNodeData(id, copy.data()), 0) << id.toStdString();
        return copy;
    }

    static QStringList idsOf(const NodeDataList& nodes)
    {
        QStringList ids;
        for (const NodeDataPtr& node : nodes)
            ids.append(node->m_nodeId);
        return ids;
    }

    // The publisher's answer: every processor written.
    static NodeDataList published(const QVariant& sent)
    {
        NodeDataList nodes = qvariant_cast<NodeDataList>(sent);
        for (const NodeDataPtr& node : nodes)
            node->m_risSyncState = CNodeData::RIS_IN_SYNC;
        return nodes;
    }

    static QStringList reported(const QSignalSpy& spy)
    {
        QStringList profiles;
        for (const QList<QVariant>& arguments : spy)
            profiles += arguments.at(0).toStringList();
        return profiles;
    }

    CNodeDatabaseRoot m_db;
    QHash<QString, QString> m_upTimes;
    QStringList m_reboots;
    QSharedPointer<CLeftRunStandIn> m_leftRun;
    bool m_tokensRefused = false;
};

// The uptime the store holds for a node.
int storedUpTime(const QString& id)
{
    bool ok = false;
    const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id = {%1}").arg(id));
    return row.isNull() ? -2 : row->gi(QStringLiteral("node_uptime"), ok);
}

} // namespace

TEST_F(NodeRecoveryTest, ARestartSettlesInterruptedWorkPublishesItAndAnswersThePollOnce)
{
    store(QStringLiteral("esx-23"), CNodeData::NODE_STAGING);
    store(QStringLiteral("esx-22"), CNodeData::NODE_DEPLOYING);
    store(QStringLiteral("esx-21"), CNodeData::NODE_STAGE_FAILED, CNodeData::RIS_MARKED_FOR_RECOVERY);
    store(QStringLiteral("esx-10"), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::RIS_IN_SYNC, 5000);
    store(QStringLiteral("esx-17"), CNodeData::NODE_INSTALLED_PENDING_REBOOT, CNodeData::RIS_IN_SYNC, 7000);
    store(QStringLiteral("esx-2"), CNodeData::NODE_REQUEST_ACCEPTED);
    CNodeManager* nodes = start();
    m_upTimes = {{QStringLiteral("esx-10"), QStringLiteral("5100")}, {QStringLiteral("esx-17"), QStringLiteral("7100")}};

    QSignalSpy answered(nodes, &CNodeManager::signalRecoverySucceeded);
    QSignalSpy stage(nodes, &CNodeManager::signalRecoveryStageCompletedToRIS);
    QSignalSpy deploy(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS);
    QSignalSpy completed(nodes, &CNodeManager::signalTessuraRequestCompleted);

    nodes->slotRecover();
    ASSERT_EQ(stage.count(), 1);
    EXPECT_EQ(answered.count(), 0);
    const NodeDataList staged = published(stage.at(0).at(0));
    EXPECT_TRUE(stage.at(0).at(1).toBool());
    EXPECT_EQ(idsOf(staged), (QStringList{QStringLiteral("esx-23"), QStringLiteral("esx-21")}));
    for (const NodeDataPtr& node : staged) {
        EXPECT_EQ(node->m_state, CNodeData::NODE_STAGE_FAILED);
        EXPECT_EQ(node->m_messageId, RC_RECOVERY_STAGE_FAILED);
        EXPECT_FALSE(node->m_vykToken.isEmpty());
    }
    nodes->slotRecoverStage(staged);

    ASSERT_EQ(deploy.count(), 1);
    const NodeDataList deployed = published(deploy.at(0).at(0));
    ASSERT_EQ(idsOf(deployed), QStringList{QStringLiteral("esx-22")});
    EXPECT_EQ(deployed.first()->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
    EXPECT_EQ(deployed.first()->m_messageId, RC_RECOVERY_DEPLOY_FAILED);
    EXPECT_EQ(answered.count(), 0);
    nodes->slotRecoverDeploy(deployed);

    // The hosts waiting for a reboot went to the reboot check, and the pass answered once.
    EXPECT_EQ(answered.count(), 1);
    EXPECT_EQ(nodes->pendingRebootIds(), (QStringList{QStringLiteral("esx-10"), QStringLiteral("esx-17")}));
    EXPECT_EQ(reported(completed),
              (QStringList{QStringLiteral("profile-esx-23"), QStringLiteral("profile-esx-21"), QStringLiteral("profile-esx-22")}));
    EXPECT_TRUE(m_reboots.isEmpty());

    // A late second answer of a step continues no pass.
    nodes->slotRecoverDeploy(deployed);
    EXPECT_EQ(answered.count(), 1);

    // The settled states were stored.
    CNodeManager* again = start();
    EXPECT_EQ(stored(again, QStringLiteral("esx-23"))->m_state, CNodeData::NODE_STAGE_FAILED);
    EXPECT_EQ(stored(again, QStringLiteral("esx-23"))->m_messageId, RC_RECOVERY_STAGE_FAILED);
    EXPECT_EQ(stored(again, QStringLiteral("esx-22"))->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
    EXPECT_EQ(stored(again, QStringLiteral("esx-22"))->m_risSyncState, CNodeData::RIS_IN_SYNC);
}

TEST_F(NodeRecoveryTest, EveryPassAnswersOnceAndFailedPublicationsAreRetriedByLaterPasses)
{
    store(QStringLiteral("esx-21"), CNodeData::NODE_STAGE_FAILED, CNodeData::RIS_MARKED_FOR_RECOVERY);
    store(QStringLiteral("esx-10"), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::RIS_MARKED_FOR_RECOVERY);
    store(QStringLiteral("esx-29"), CNodeData::NODE_SCHEDULED, CNodeData::RIS_MARKED_FOR_RECOVERY);
    CNodeManager* nodes = start();
    QSignalSpy answered(nodes, &CNodeManager::signalRecoverySucceeded);
    QSignalSpy sync(nodes, &CNodeManager::signalUpdateRISForSyncCompletedToRIS);
    QSignalSpy stage(nodes, &CNodeManager::signalRecoveryStageCompletedToRIS);
    QSignalSpy deploy(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS);

    // While an engine run of an earlier start works on, the first pass waits for it: nothing is
    // settled or published, and a second request meanwhile is answered by that pass's answer.
    m_leftRun->state = CNodeManager::LeftEngineRun::RUNNING;
    nodes->slotRecover();
    nodes->slotRecover();
    nodes->slotCheckLeftEngineRun();
    EXPECT_EQ(answered.count(), 0);
    EXPECT_EQ(sync.count() + stage.count() + deploy.count(), 0);
    EXPECT_EQ(m_leftRun->checks, 2);
    EXPECT_EQ(m_leftRun->settledCount, 0);
    m_leftRun->state = CNodeManager::LeftEngineRun::ENDED;
    nodes->slotCheckLeftEngineRun();
    EXPECT_EQ(m_leftRun->settledCount, 1);

    // A pass whose publisher never answers is ended by the next request, with its own answer.
    ASSERT_EQ(sync.count(), 1);
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(sync.at(0).at(0))), QStringList{QStringLiteral("esx-29")});
    EXPECT_EQ(answered.count(), 0);
    nodes->slotRecover();
    EXPECT_EQ(answered.count(), 1);
    // The left run is looked for by the first pass only.
    EXPECT_EQ(m_leftRun->checks, 3);

    // The next pass again republishes everything that is still marked, a node left in 10
    // among the deploy results.
    ASSERT_EQ(sync.count(), 2);
    nodes->slotUpdateSyncInRIS();
    ASSERT_EQ(stage.count(), 1);
    NodeDataList staged = qvariant_cast<NodeDataList>(stage.at(0).at(0));
    staged.first()->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY; // failed again
    nodes->slotRecoverStage(staged);
    ASSERT_EQ(deploy.count(), 1);
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(deploy.at(0).at(0))), QStringList{QStringLiteral("esx-10")});
    nodes->slotRecoverDeploy(published(deploy.at(0).at(0)));
    EXPECT_EQ(answered.count(), 2);

    // The stage failure that failed again is tried by the next pass.
    nodes->slotRecover();
    nodes->slotUpdateSyncInRIS();
    ASSERT_EQ(stage.count(), 2);
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(stage.at(1).at(0))), QStringList{QStringLiteral("esx-21")});
    nodes->slotRecoverStage(published(stage.at(1).at(0)));
    EXPECT_EQ(answered.count(), 3);
    EXPECT_EQ(deploy.count(), 1);
    EXPECT_EQ(m_leftRun->checks, 3);
}

// The engine run the service was killed in went on and ended: its reports decide the results of
// the nodes it left Installing, which are published as deploy results and, where the host needs
// a reboot, handed to the reboot check, in auto mode rebooted once. A node of the run that had
// taken its results before the kill keeps them; an Installing node the run did not hold fails
// as interrupted work does; the run is settled once.
TEST_F(NodeRecoveryTest, AnEngineRunThatEndedAfterTheKillIsJudgedByItsReports)
{
    store(QStringLiteral("esx-1"), CNodeData::NODE_DEPLOYING, CNodeData::RIS_IN_SYNC, 5000);
    store(QStringLiteral("esx-2"), CNodeData::NODE_DEPLOYING, CNodeData::RIS_IN_SYNC, 5000);
    store(QStringLiteral("esx-3"), CNodeData::NODE_DEPLOYING);
    store(QStringLiteral("esx-4"), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::RIS_IN_SYNC, 6000);
    ASSERT_EQ(start()->setAutoMode(true), CNodeManager::MODE_CHANGED);
    CNodeManager* nodes = start();
    m_leftRun->state = CNodeManager::LeftEngineRun::ENDED;
    m_leftRun->nodeIds = QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2"), QStringLiteral("esx-4")};
    m_leftRun->reports = {{QStringLiteral("esx-1"), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED},
                          {QStringLiteral("esx-2"), CNodeData::NODE_INSTALL_COMPONENT_FAILED},
                          {QStringLiteral("esx-4"), CNodeData::NODE_INSTALL_GENERAL_FAILURE}};
    m_upTimes = {{QStringLiteral("esx-1"), QStringLiteral("5100")}, {QStringLiteral("esx-4"), QStringLiteral("6100")}};
    QSignalSpy answered(nodes, &CNodeManager::signalRecoverySucceeded);
    QSignalSpy deploy(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS);

    nodes->slotRecover();
    EXPECT_EQ(m_leftRun->askedFor, (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2")}));
    EXPECT_EQ(m_leftRun->settledCount, 1);
    ASSERT_EQ(deploy.count(), 1);
    const NodeDataList sent = published(deploy.at(0).at(0));
    ASSERT_EQ(idsOf(sent), (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2"), QStringLiteral("esx-3")}));
    EXPECT_EQ(sent.at(0)->m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    EXPECT_EQ(sent.at(0)->m_messageId, RC_SUCCESS);
    EXPECT_EQ(sent.at(1)->m_state, CNodeData::NODE_INSTALL_COMPONENT_FAILED);
    EXPECT_EQ(sent.at(1)->m_messageId, RC_DYVJYR_DEPLOYMENT_FAILED);
    EXPECT_EQ(sent.at(2)->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
    EXPECT_EQ(sent.at(2)->m_messageId, RC_RECOVERY_DEPLOY_FAILED);
    EXPECT_TRUE(m_reboots.isEmpty()) << "no reboot before the results are published";
    nodes->slotRecoverDeploy(sent);

    EXPECT_EQ(answered.count(), 1);
    EXPECT_EQ(m_reboots, (QStringList{QStringLiteral("vc-a/esx-1"), QStringLiteral("vc-a/esx-4")}));
    EXPECT_EQ(stored(nodes, QStringLiteral("esx-4"))->m_messageId, RC_SUCCESS) << "taken before the kill, kept";
    // The reboots show: activated, and no host rebooted twice, also across a restart.
    m_upTimes = {{QStringLiteral("esx-1"), QStringLiteral("20")}, {QStringLiteral("esx-4"), QStringLiteral("30")}};
    nodes->moveRebootPendingToActivated();
    EXPECT_EQ(stored(nodes, QStringLiteral("esx-1"))->m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(stored(nodes, QStringLiteral("esx-2"))->m_state, CNodeData::NODE_INSTALL_COMPONENT_FAILED);
    CNodeManager* restarted = start();
    restarted->slotRecover();
    EXPECT_EQ(m_reboots.size(), 2);
    EXPECT_EQ(stored(restarted, QStringLiteral("esx-1"))->m_state, CNodeData::NODE_ACTIVATED);
}

// A run that wrote no report was cut off: its nodes fail as interrupted work, as they always did.
TEST_F(NodeRecoveryTest, AnEngineRunWithoutReportsLeavesItsNodesInstallFailed)
{
    store(QStringLiteral("esx-1"), CNodeData::NODE_DEPLOYING);
    CNodeManager* nodes = start();
    m_leftRun->state = CNodeManager::LeftEngineRun::ENDED;
    m_leftRun->nodeIds = QStringList{QStringLiteral("esx-1")};
    QSignalSpy deploy(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS);
    nodes->slotRecover();
    EXPECT_EQ(m_leftRun->askedFor, QStringList{QStringLiteral("esx-1")});
    EXPECT_EQ(m_leftRun->settledCount, 1);
    ASSERT_EQ(deploy.count(), 1);
    const NodeDataList sent = qvariant_cast<NodeDataList>(deploy.at(0).at(0));
    ASSERT_EQ(idsOf(sent), QStringList{QStringLiteral("esx-1")});
    EXPECT_EQ(sent.first()->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
    EXPECT_EQ(sent.first()->m_messageId, RC_RECOVERY_DEPLOY_FAILED);
}

TEST_F(NodeRecoveryTest, OnlyAFallingUptimeActivatesAndUnreadableUptimesAreUnknown)
{
    store(QStringLiteral("esx-1"), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    CNodeManager* nodes = start();
    QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);

    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("5000"));
    nodes->handlePendingRebootNodes({stored(nodes, QStringLiteral("esx-1"))});
    for (const char* reading : {"5100", "abc", "", "40"}) {
        EXPECT_EQ(activation.count(), 0) << reading;
        m_upTimes.insert(QStringLiteral("esx-1"), QString::fromLatin1(reading));
        nodes->moveRebootPendingToActivated();
    }
    ASSERT_EQ(activation.count(), 1);
    const NodeDataList sent = qvariant_cast<NodeDataList>(activation.at(0).at(0));
    ASSERT_EQ(idsOf(sent), QStringList{QStringLiteral("esx-1")});
    EXPECT_EQ(sent.first()->m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(sent.first()->m_vykToken, QStringLiteral("token-profile-esx-1"));
    EXPECT_TRUE(m_reboots.isEmpty());
    EXPECT_TRUE(nodes->pendingRebootIds().isEmpty());
}

// Killed after the host's reboot showed but before its node was activated (here: no token yet):
// the store still holds the uptime from before the reboot, so the restarted service sees the
// reboot again although the host has been up a while since, activates the node without a second
// reboot, and only then stores the host's new uptime as the one later checks start from.
TEST_F(NodeRecoveryTest, ARebootSeenJustBeforeARestartIsSeenAgainAfterIt)
{
    store(QStringLiteral("esx-1"), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    CNodeManager* nodes = start();
    ASSERT_EQ(nodes->setAutoMode(true), CNodeManager::MODE_CHANGED);
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("5000"));
    nodes->handlePendingRebootNodes({stored(nodes, QStringLiteral("esx-1"))});
    ASSERT_EQ(m_reboots.size(), 1);
    m_tokensRefused = true;
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("30"));
    nodes->moveRebootPendingToActivated();
    EXPECT_EQ(nodes->rebootCompletedIds(), QStringList{QStringLiteral("esx-1")});
    EXPECT_EQ(stored(nodes, QStringLiteral("esx-1"))->m_state, CNodeData::NODE_ACTIVATING);
    EXPECT_EQ(storedUpTime(QStringLiteral("esx-1")), 5000);

    m_tokensRefused = false;
    CNodeManager* restarted = start();
    QSignalSpy activation(restarted, &CNodeManager::signalRisUpdateForActivation);
    // The pass hands the host to the reboot check, which looks at once.
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("45"));
    restarted->slotRecover();
    ASSERT_EQ(activation.count(), 1);
    EXPECT_EQ(stored(restarted, QStringLiteral("esx-1"))->m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(m_reboots.size(), 1);
    EXPECT_EQ(storedUpTime(QStringLiteral("esx-1")), 45);
}

// Stored as Activating but the reboot never showed (the service was stopped between storing the
// request and sending it): after the bound the node is given up as ActivateFailed and published,
// and the host is not asked to reboot, then or later.
TEST_F(NodeRecoveryTest, AnActivatingHostWhoseRebootNeverShowsIsGivenUpAndNotRebootedAgain)
{
    store(QStringLiteral("esx-1"), CNodeData::NODE_ACTIVATING, CNodeData::RIS_IN_SYNC, 5000);
    CNodeManager* first = start();
    ASSERT_EQ(first->setAutoMode(true), CNodeManager::MODE_CHANGED);
    CNodeManager* nodes = start();
    nodes->setRebootShowBoundMs(1000);
    QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("5100"));
    nodes->slotRecover();
    EXPECT_EQ(nodes->pendingRebootIds(), QStringList{QStringLiteral("esx-1")});
    QThread::msleep(1100);
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("5200"));
    nodes->moveRebootPendingToActivated();

    ASSERT_EQ(activation.count(), 1);
    const NodeDataList sent = qvariant_cast<NodeDataList>(activation.at(0).at(0));
    ASSERT_EQ(idsOf(sent), QStringList{QStringLiteral("esx-1")});
    EXPECT_EQ(sent.first()->m_state, CNodeData::NODE_ACTIVATE_FAILED);
    const NodeDataPtr node = stored(nodes, QStringLiteral("esx-1"));
    EXPECT_EQ(node->m_state, CNodeData::NODE_ACTIVATE_FAILED);
    EXPECT_EQ(node->m_messageId, RC_REBOOT_ERROR);
    EXPECT_TRUE(nodes->pendingRebootIds().isEmpty());
    nodes->moveRebootPendingToActivated();
    EXPECT_TRUE(m_reboots.isEmpty());
    EXPECT_EQ(nodes->isCommandAllowed(), 0) << "the node no longer holds commands off";
}

TEST_F(NodeRecoveryTest, InAutoModeAHostIsRebootedOncePerRunAlsoAcrossARestart)
{
    store(QStringLiteral("esx-1"), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    CNodeManager* nodes = start();
    ASSERT_EQ(nodes->setAutoMode(true), CNodeManager::MODE_CHANGED);
    QSignalSpy activating(nodes, &CNodeManager::signalRisUpdateForActivating);

    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("5000"));
    nodes->handlePendingRebootNodes({stored(nodes, QStringLiteral("esx-1"))});
    EXPECT_EQ(m_reboots, QStringList{QStringLiteral("vc-a/esx-1")});
    ASSERT_EQ(activating.count(), 1);
    EXPECT_EQ(qvariant_cast<NodeDataList>(activating.at(0).at(0)).first()->m_state, CNodeData::NODE_ACTIVATING);
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("5100"));
    nodes->moveRebootPendingToActivated();
    EXPECT_EQ(m_reboots.size(), 1);

    // Killed before the reboot showed: the restarted service tracks the host, and reboots it
    // no second time.
    CNodeManager* restarted = start();
    EXPECT_TRUE(restarted->getAutoMode());
    QSignalSpy answered(restarted, &CNodeManager::signalRecoverySucceeded);
    QSignalSpy activation(restarted, &CNodeManager::signalRisUpdateForActivation);
    restarted->slotRecover();
    EXPECT_EQ(answered.count(), 1);
    EXPECT_EQ(restarted->pendingRebootIds(), QStringList{QStringLiteral("esx-1")});
    restarted->moveRebootPendingToActivated();
    EXPECT_EQ(m_reboots.size(), 1);

    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("30"));
    restarted->moveRebootPendingToActivated();
    EXPECT_EQ(m_reboots.size(), 1);
    ASSERT_EQ(activation.count(), 1);
    EXPECT_EQ(stored(restarted, QStringLiteral("esx-1"))->m_state, CNodeData::NODE_ACTIVATED);
}

TEST_F(NodeRecoveryTest, CleanUpRemovesOnlyDeregisteredNodesAndEveryRemovalIsAnswered)
{
    store(QStringLiteral("esx-1"), CNodeData::NODE_ACTIVATED);
    store(QStringLiteral("esx-2"), CNodeData::NODE_DEPLOYING);
    store(QStringLiteral("esx-3"), CNodeData::NODE_STAGE_FAILED);
    CNodeManager* nodes = start();
    QSignalSpy toPublisher(nodes, &CNodeManager::signalDeregisterProviderInRis);
    QSignalSpy appliance(nodes, QOverload<NodeDataList>::of(&CNodeManager::signalDeregisterProviderCompleted));
    QSignalSpy command(nodes, QOverload<>::of(&CNodeManager::signalDeregisterProviderCompleted));
    QSignalSpy jobQueue(nodes, &CNodeManager::signalRemoveNodesFromJobQueue);

    const TessuraRequestList vanished{makeRequest(QStringLiteral("esx-1"), QString()),
                                      makeRequest(QStringLiteral("esx-2"), QString()),
                                      makeRequest(QStringLiteral("esx-3"), QString())};
    nodes->slotCleanupNodeDetails(vanished);
    ASSERT_EQ(toPublisher.count(), 1);
    // The node being installed stays out.
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(toPublisher.at(0).at(0))),
              (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-3")}));

    // A deregister command overlapping the clean-up is answered too, each by its own completion.
    nodes->slotDeregisterProvider();
    nodes->slotDeregisterProviderInRisCompleted({QStringLiteral("10.1.0.1")});
    EXPECT_EQ(command.count(), 0);
    ASSERT_EQ(appliance.count(), 1);
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(appliance.at(0).at(0))), QStringList{QStringLiteral("esx-1")});
    ASSERT_EQ(jobQueue.count(), 1);
    EXPECT_EQ(jobQueue.at(0).at(0).toStringList(), QStringList{QStringLiteral("profile-esx-1")});
    nodes->slotDeregisterProviderInRisCompleted({});
    EXPECT_EQ(command.count(), 1);

    // A clean-up whose completion lists no processor still answers the appliance interface.
    nodes->slotCleanupNodeDetails({makeRequest(QStringLiteral("esx-3"), QString())});
    nodes->slotDeregisterProviderInRisCompleted({});
    ASSERT_EQ(appliance.count(), 2);
    EXPECT_TRUE(qvariant_cast<NodeDataList>(appliance.at(1).at(0)).isEmpty());

    // Only the deregistered node left the table and the database.
    CNodeManager* restarted = start();
    QStringList ids;
    NodeDataList all;
    restarted->getNodeDataList(ids, all);
    EXPECT_EQ(ids, (QStringList{QStringLiteral("esx-2"), QStringLiteral("esx-3")}));
}

TEST_F(NodeRecoveryTest, RegistrationNeverReplacesAStoredNodeAndTheStampFollowsTheStateRule)
{
    store(QStringLiteral("esx-1"), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    store(QStringLiteral("esx-2"), CNodeData::NODE_DEPLOYING);
    CNodeManager* nodes = start();
    QSignalSpy registration(nodes, &CNodeManager::signalRegisterKYTProviderInRis);
    nodes->slotRegisterKYTProvider({makeRequest(QStringLiteral("esx-1"), QStringLiteral("p-1")),
                                    makeRequest(QStringLiteral("esx-3"), QStringLiteral("p-3"))});
    ASSERT_EQ(registration.count(), 1);
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(registration.at(0).at(0))),
              (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-3")}));
    EXPECT_EQ(stored(nodes, QStringLiteral("esx-1"))->m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    EXPECT_EQ(stored(nodes, QStringLiteral("esx-3"))->m_state, CNodeData::NODE_UNINITIALIZED);

    // First stamp: every node but the uninitialized one; later stamps: not the one installing.
    QSignalSpy stamp(nodes, &CNodeManager::signalSetLastOperationTimeInRis);
    nodes->slotSetLastOperationTime();
    nodes->slotSetLastOperationTime();
    ASSERT_EQ(stamp.count(), 2);
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(stamp.at(0).at(0))),
              (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2")}));
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(stamp.at(1).at(0))), QStringList{QStringLiteral("esx-1")});

    // A node without a token that is refused one, whatever the code, is not stamped (a
    // restarted service holds no token yet).
    CNodeManager* restarted = start();
    restarted->setVykTokenSource([](const QString&, QString&, const QString&, const QString&) { return 74; });
    QSignalSpy refusedStamp(restarted, &CNodeManager::signalSetLastOperationTimeInRis);
    QSignalSpy completed(restarted, &CNodeManager::signalSetLastOperationTimeCompleted);
    restarted->slotSetLastOperationTime();
    EXPECT_EQ(refusedStamp.count(), 0);
    EXPECT_EQ(completed.count(), 1);
}
