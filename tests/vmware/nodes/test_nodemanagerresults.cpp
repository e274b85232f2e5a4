// Job results reach the stored nodes and finished requests are reported to the appliance; a
// changed request leaves its run without taking the other nodes' results with it.
#include <gtest/gtest.h>

#include <QHash>
#include <QSignalSpy>

#include <algorithm>

#include "common/logcapture.h"
#include "jobexecutorentry.h"
#include "orderverdict.h"
#include "nodetestutil.h"

namespace {

class NodeResultsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_db.ready());
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        TessuraRequestList requests;
        for (int i = 1; i <= 3; ++i)
            requests.append(makeRequest(QStringLiteral("esx-%1").arg(i), QStringLiteral("profile-%1").arg(i)));
        mp_nodes->slotNodeManagerUpdateNodeData(requests);
    }

    // The job executor's own record of a stored node, as it joined the run.
    NodeDataPtr executorCopy(const QString& id)
    {
        NodeDataPtr copy(new CNodeData());
        EXPECT_EQ(mp_nodes->getNodeData(id, copy.data()), 0);
        return copy;
    }

    // A copy of the stored node (a CNodeData copy carries the record members only: the node's
    // fields travel in a fresh object).
    NodeDataPtr stored(const QString& id)
    {
        NodeDataPtr copy(new CNodeData());
        EXPECT_EQ(mp_nodes->getNodeData(id, copy.data()), 0);
        return copy;
    }

    // Every profile reported by the spy's signals, in order.
    static QStringList reported(const QSignalSpy& spy)
    {
        QStringList profiles;
        for (const QList<QVariant>& arguments : spy)
            profiles += arguments.at(0).toStringList();
        return profiles;
    }

    // Changes the stored request of a node, as a refreshed profile does.
    void changeBaseline(const QString& id)
    {
        TessuraRequestPtr changed = makeRequest(id, QStringLiteral("profile-") + id.right(1));
        changed->m_qomId = QStringLiteral("Baseline-2");
        mp_nodes->slotNodeManagerUpdateNodeData({changed});
    }

    CNodeDatabaseRoot m_db;
    CNodeManager* mp_nodes = nullptr; // owned by m_db
};

} // namespace

TEST_F(NodeResultsTest, AChangedRequestLeavesTheRunWhereverItStandsAndTheOthersResultsAreKept)
{
    // Which of the three nodes had its request changed while the engine ran.
    const QList<QList<int>> cases{{}, {1}, {3}, {1, 3}, {1, 2, 3}};
    for (const QList<int>& changedNodes : cases) {
        SCOPED_TRACE(QStringLiteral("changed %1").arg(changedNodes.size()).toStdString());
        SetUp();
        NodeDataList run;
        for (int i = 1; i <= 3; ++i)
            run.append(executorCopy(QStringLiteral("esx-%1").arg(i)));
        for (int i : changedNodes)
            changeBaseline(QStringLiteral("esx-%1").arg(i));
        for (const NodeDataPtr& node : run) {
            node->m_state = CNodeData::NODE_INSTALL_SUCCESS;
            node->m_componentCount = 4;
        }

        QSignalSpy completed(mp_nodes, &CNodeManager::signalTessuraRequestCompleted);
        const bool nothingLeft = mp_nodes->updateDeployResultsWithNodeManager(run, false);
        EXPECT_EQ(nothingLeft, changedNodes.size() == 3);
        EXPECT_EQ(run.size(), 3 - changedNodes.size());
        QStringList expectedReport;
        for (int i = 1; i <= 3; ++i) {
            const QString id = QStringLiteral("esx-%1").arg(i);
            const NodeDataPtr node = stored(id);
            if (changedNodes.contains(i)) {
                expectedReport.append(QStringLiteral("profile-%1").arg(i));
                EXPECT_EQ(node->m_state, CNodeData::NODE_REQUEST_CHANGED) << i;
                continue;
            }
            EXPECT_EQ(node->m_state, CNodeData::NODE_INSTALL_SUCCESS) << i;
            EXPECT_EQ(node->m_componentCount, 4) << i;
            EXPECT_TRUE(std::any_of(run.cbegin(), run.cend(), [&](const NodeDataPtr& n) { return n->m_nodeId == id; }));
        }
        EXPECT_EQ(reported(completed), expectedReport);
    }
}

TEST_F(NodeResultsTest, FinishedRequestsAreReportedOnceAndFailedPublicationsStayMarked)
{
    QSignalSpy completed(mp_nodes, &CNodeManager::signalTessuraRequestCompleted);

    // Stage failed: published (reported) for esx-1, not published (kept marked) for esx-2.
    NodeDataList failed{executorCopy(QStringLiteral("esx-1")), executorCopy(QStringLiteral("esx-2"))};
    failed.at(1)->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
    mp_nodes->updateNodeDataStates(failed, CNodeData::NODE_STAGE_FAILED);
    mp_nodes->updateNodeDataStates(failed, CNodeData::NODE_STAGE_FAILED);
    EXPECT_EQ(reported(completed), (QStringList{QStringLiteral("profile-1"), QStringLiteral("profile-1")}));
    EXPECT_EQ(stored(QStringLiteral("esx-2"))->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
    EXPECT_EQ(stored(QStringLiteral("esx-1"))->m_risSyncState, CNodeData::RIS_IN_SYNC);

    // Deploy results: a node left in 10 whose publication failed stays marked, whatever its state.
    completed.clear();
    NodeDataList deployed{executorCopy(QStringLiteral("esx-3")), executorCopy(QStringLiteral("esx-1"))};
    deployed.at(0)->m_state = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
    deployed.at(0)->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
    deployed.at(1)->m_state = CNodeData::NODE_INSTALL_SUCCESS;
    ASSERT_FALSE(mp_nodes->updateDeployResultsWithNodeManager(deployed, false));
    mp_nodes->updateTessuraCompletedList(deployed);
    mp_nodes->updateTessuraCompletedList(deployed);
    EXPECT_EQ(reported(completed), (QStringList{QStringLiteral("profile-1"), QStringLiteral("profile-1")}));
    EXPECT_EQ(stored(QStringLiteral("esx-3"))->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);

    // Schedule failed always ends the request; an unknown node is skipped.
    completed.clear();
    NodeDataPtr unknown(new CNodeData());
    unknown->m_nodeId = QStringLiteral("esx-9");
    NodeDataList scheduled{unknown, executorCopy(QStringLiteral("esx-2"))};
    mp_nodes->updateNodeDataStates(scheduled, CNodeData::NODE_SCHEDULE_FAILED);
    EXPECT_EQ(reported(completed), QStringList{QStringLiteral("profile-2")});
}

TEST_F(NodeResultsTest, TheStagingOutcomeTheProcessorShowedIsStoredAtOnce)
{
    struct Case {
        int publisherState;
        int storedState;
        RetCode message;
        bool stays;
    };
    const QList<Case> cases{
        {CNodeData::NODE_VYK_UNREACHABLE, CNodeData::NODE_STAGE_FAILED, RC_VYK_VERSION_MISMATCH, false},
        {CNodeData::NODE_REQUEST_CHANGED, CNodeData::NODE_REQUEST_CHANGED, RC_SUCCESS, false},
        {CNodeData::NODE_STAGING, CNodeData::NODE_STAGING, RC_SUCCESS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.publisherState);
        SetUp();
        QSignalSpy completed(mp_nodes, &CNodeManager::signalTessuraRequestCompleted);
        NodeDataPtr node = executorCopy(QStringLiteral("esx-2"));
        node->m_state = static_cast<CNodeData::nodeStatus>(c.publisherState);
        EXPECT_EQ(mp_nodes->checkForFailedStateAndUpdateTS({node}), c.stays);
        EXPECT_EQ(reported(completed), c.stays ? QStringList() : QStringList{QStringLiteral("profile-2")});

        // Saved at once: a crash now finds the same state.
        CNodeData restored;
        ASSERT_EQ(m_db.restart()->getNodeData(QStringLiteral("esx-2"), &restored), 0);
        EXPECT_EQ(int(restored.m_state), c.storedState);
        EXPECT_EQ(restored.m_messageId, c.message);
    }
}

TEST_F(NodeResultsTest, AnEntryDropsOnlyTheNodesWhoseRequestChanged)
{
    CJobExecutorEntry entry;
    entry.m_nodeIds = QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2"), QStringLiteral("esx-3")};
    entry.m_jobIds = QStringList{QStringLiteral("profile-1"), QStringLiteral("profile-2"), QStringLiteral("profile-3")};
    // Letter case is no change.
    entry.m_qomId = QStringLiteral("BASELINE-1");
    entry.m_installType = QStringLiteral("firmwareonly");
    entry.m_forceInstall = false;
    changeBaseline(QStringLiteral("esx-2"));

    QSignalSpy completed(mp_nodes, &CNodeManager::signalTessuraRequestCompleted);
    EXPECT_FALSE(mp_nodes->validateJobExecutionEntryWithNodeManager(&entry));
    EXPECT_EQ(entry.m_nodeIds, (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-3")}));
    EXPECT_EQ(entry.m_jobIds, (QStringList{QStringLiteral("profile-1"), QStringLiteral("profile-3")}));
    EXPECT_EQ(reported(completed), QStringList{QStringLiteral("profile-2")});
    CNodeData restored;
    ASSERT_EQ(m_db.restart()->getNodeData(QStringLiteral("esx-2"), &restored), 0);
    EXPECT_EQ(restored.m_state, CNodeData::NODE_REQUEST_CHANGED);
}

// The entry's check before staging asks the one verdict on each node: what the entry runs (its
// baseline, install type and force flag) and the schedule the node was dispatched under, against
// what the node's order asks now. A node leaves the entry exactly where the verdict would judge
// the order now shown changed from the one dispatched.
namespace {

// An order as dispatched, and as the appliance shows it since; whether the run's node leaves the
// run for it.
struct RunOrderCase {
    const char* name;
    QString dispatchedSchedule;
    QString baseline;
    QString installType;
    bool force;
    QString schedule;
    bool dropped;
};

QList<RunOrderCase> runOrderCases()
{
    const QString noon = QStringLiteral("2026-12-16T12:00:00Z");
    return {
        {"the same order", noon, QStringLiteral("Baseline-1"), QStringLiteral("FirmwareOnly"), false, noon, false},
        {"letter case only", noon, QStringLiteral("BASELINE-1"), QStringLiteral("firmwareonly"), false, noon, false},
        {"the same instant written otherwise", noon, QStringLiteral("Baseline-1"), QStringLiteral("FirmwareOnly"),
         false, QStringLiteral("2026-12-16T13:00:00+01:00"), false},
        {"another baseline", noon, QStringLiteral("Baseline-2"), QStringLiteral("FirmwareOnly"), false, noon, true},
        {"another install type", noon, QStringLiteral("Baseline-1"), QStringLiteral("SoftwareOnly"), false, noon, true},
        {"another force flag", noon, QStringLiteral("Baseline-1"), QStringLiteral("FirmwareOnly"), true, noon, true},
        {"moved an hour ahead", noon, QStringLiteral("Baseline-1"), QStringLiteral("FirmwareOnly"), false,
         QStringLiteral("2026-12-16T13:00:00Z"), true},
        {"dispatched without a schedule", QString(), QStringLiteral("Baseline-1"), QStringLiteral("FirmwareOnly"), false,
         noon, false},
    };
}

// The order as it was dispatched, as a request for esx-2.
TessuraRequestPtr dispatchedAs(const RunOrderCase& c)
{
    TessuraRequestPtr dispatched =
        makeRequest(QStringLiteral("esx-2"), QStringLiteral("profile-2"), c.dispatchedSchedule.isEmpty() ? 4 : 5);
    dispatched->m_scheduleDateTime = c.dispatchedSchedule;
    return dispatched;
}

// The order the appliance shows since the dispatch, as a request for esx-2.
TessuraRequestPtr shownSince(const RunOrderCase& c)
{
    TessuraRequestPtr now = makeRequest(QStringLiteral("esx-2"), QStringLiteral("profile-2"), 5);
    now->m_qomId = c.baseline;
    now->m_installType = c.installType;
    // The appliance names the force flag in the profile and the page alike.
    now->m_forceInstall = c.force;
    now->m_profileForceInstall = c.force;
    now->m_forceFlagRead = true;
    now->m_scheduleDateTime = c.schedule;
    return now;
}

} // namespace

TEST_F(NodeResultsTest, AnEntryJudgesEachNodeAsTheVerdictJudgesItsOrder)
{
    for (const RunOrderCase& c : runOrderCases()) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The order as it was dispatched: the executor's entry and its copy of the node.
        mp_nodes->slotNodeManagerUpdateNodeData({dispatchedAs(c)});
        const NodeDataPtr copy = executorCopy(QStringLiteral("esx-2"));
        CJobExecutorEntry entry;
        entry.m_nodeIds = QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2")};
        entry.m_jobIds = QStringList{QStringLiteral("profile-1"), QStringLiteral("profile-2")};
        entry.m_qomId = copy->m_qomId;
        entry.m_installType = copy->m_installType;
        entry.m_forceInstall = copy->m_forceFlag;
        const NodeDataPtr other = executorCopy(QStringLiteral("esx-1"));
        entry.m_nodes = {other.data(), copy.data()};

        // The order shown since, while the entry waited for an earlier one.
        const TessuraRequestPtr now = shownSince(c);
        const bool verdictSaysChanged = COrderVerdict::judge(*now, *copy).changed();
        ASSERT_EQ(verdictSaysChanged, c.dropped) << "the row must state what the verdict says";
        mp_nodes->slotNodeManagerUpdateNodeData({now});

        QSignalSpy completed(mp_nodes, &CNodeManager::signalTessuraRequestCompleted);
        EXPECT_FALSE(mp_nodes->validateJobExecutionEntryWithNodeManager(&entry));
        EXPECT_EQ(entry.m_nodeIds.contains(QStringLiteral("esx-2")), !c.dropped);
        EXPECT_EQ(entry.m_jobIds.contains(QStringLiteral("profile-2")), !c.dropped);
        EXPECT_TRUE(entry.m_nodeIds.contains(QStringLiteral("esx-1")));
        EXPECT_EQ(reported(completed), c.dropped ? QStringList{QStringLiteral("profile-2")} : QStringList());
        CNodeData restored;
        ASSERT_EQ(m_db.restart()->getNodeData(QStringLiteral("esx-2"), &restored), 0);
        EXPECT_EQ(restored.m_state == CNodeData::NODE_REQUEST_CHANGED, c.dropped) << int(restored.m_state);
    }
}

// The deploy results of a run come back for an order the appliance may have changed since its
// dispatch. offTheRun finds the run's order another than the stored node's exactly where the
// verdict does, and there the node leaves the run: state 3, its profile reported, nothing of the
// results taken. Elsewhere its results are stored, and the other node's always are. The node
// manager's comparison before it takes the results tells each field of the order that changed,
// the stored node's value first; a schedule moved tells none of them, and a node kept tells
// nothing.
TEST_F(NodeResultsTest, DeployResultsAreJudgedAsTheVerdictJudgesTheRunsOrder)
{
    const QHash<QString, QString> fieldLines{
        {QStringLiteral("another baseline"), QStringLiteral("NodePtr QOMID Baseline-2 NodePtrDeploy QOMID Baseline-1")},
        {QStringLiteral("another install type"),
         QStringLiteral("NodePtr installType SoftwareOnly NodePtrDeploy installType FirmwareOnly")},
        {QStringLiteral("another force flag"), QStringLiteral("NodePtr forceFlag 1 NodePtrDeploy forceFlag 0")},
    };
    for (const RunOrderCase& c : runOrderCases()) {
        SCOPED_TRACE(c.name);
        SetUp();
        ScopedLogCapture log;
        mp_nodes->slotNodeManagerUpdateNodeData({dispatchedAs(c)});
        NodeDataList run{executorCopy(QStringLiteral("esx-1")), executorCopy(QStringLiteral("esx-2"))};
        mp_nodes->slotNodeManagerUpdateNodeData({shownSince(c)});
        for (const NodeDataPtr& node : run) {
            // Handed out in the state its node still holds.
            node->m_handedOutState = int(node->m_state);
            node->m_state = CNodeData::NODE_INSTALL_SUCCESS;
            node->m_componentCount = 4;
        }
        const NodeDataPtr ran = run.last();
        const NodeDataPtr before = stored(QStringLiteral("esx-2"));
        ASSERT_EQ(!COrderVerdict::changeOfRun(*before, *ran).isEmpty(), c.dropped)
            << "the row must state what the verdict says";
        EXPECT_EQ(!CNodeManager::offTheRun(*before, *ran).isEmpty(), c.dropped);

        QSignalSpy completed(mp_nodes, &CNodeManager::signalTessuraRequestCompleted);
        EXPECT_FALSE(mp_nodes->updateDeployResultsWithNodeManager(run, false));
        EXPECT_EQ(run.size(), c.dropped ? 1 : 2);
        EXPECT_EQ(run.first()->m_nodeId, QStringLiteral("esx-1"));
        EXPECT_EQ(reported(completed), c.dropped ? QStringList{QStringLiteral("profile-2")} : QStringList());
        QStringList told;
        for (const QString& message : log.messages()) {
            if (message.startsWith(QLatin1String("NodePtr ")))
                told.append(message.trimmed());
        }
        const QString line = fieldLines.value(QLatin1String(c.name));
        EXPECT_EQ(told, line.isEmpty() ? QStringList() : QStringList{line});
        CNodeData restored;
        ASSERT_EQ(m_db.restart()->getNodeData(QStringLiteral("esx-2"), &restored), 0);
        EXPECT_EQ(restored.m_state, c.dropped ? CNodeData::NODE_REQUEST_CHANGED : CNodeData::NODE_INSTALL_SUCCESS);
        EXPECT_EQ(restored.m_componentCount, c.dropped ? 0 : 4);
        CNodeData other;
        ASSERT_EQ(m_db.manager()->getNodeData(QStringLiteral("esx-1"), &other), 0);
        EXPECT_EQ(other.m_state, CNodeData::NODE_INSTALL_SUCCESS);
    }
}

TEST_F(NodeResultsTest, StageResultsCarryTokensBothWaysAndAFailedTokenIsReported)
{
    int calls = 0;
    mp_nodes->setVykTokenSource([&](const QString& profile, QString& token, const QString&, const QString&) {
        ++calls;
        if (profile == QLatin1String("profile-2"))
            return 74;
        token = QStringLiteral("t-") + profile;
        return 0;
    });
    NodeDataList staged{executorCopy(QStringLiteral("esx-1"))};
    EXPECT_FALSE(mp_nodes->updateStageResultsWithNodeManager(staged, CNodeData::NODE_STAGED, true, QStringLiteral("9.1")));
    EXPECT_EQ(staged.first()->m_vykToken, QStringLiteral("t-profile-1"));
    EXPECT_EQ(staged.first()->m_qomVersion, QStringLiteral("9.1"));
    EXPECT_EQ(stored(QStringLiteral("esx-1"))->m_qomVersion, QStringLiteral("9.1"));

    // Staged with no version keeps the stored one; a token refused for one node is reported; the
    // other gets a token fetched for this hand-over too.
    NodeDataList both{executorCopy(QStringLiteral("esx-1")), executorCopy(QStringLiteral("esx-2"))};
    EXPECT_TRUE(mp_nodes->updateStageResultsWithNodeManager(both, CNodeData::NODE_STAGED, true, QString()));
    EXPECT_EQ(stored(QStringLiteral("esx-1"))->m_qomVersion, QStringLiteral("9.1"));
    EXPECT_EQ(stored(QStringLiteral("esx-2"))->m_state, CNodeData::NODE_STAGED);
    EXPECT_EQ(both.first()->m_vykToken, QStringLiteral("t-profile-1"));
    EXPECT_EQ(calls, 3);

    // Deploy results whose token is refused are stored and marked for republication.
    NodeDataList results{executorCopy(QStringLiteral("esx-2"))};
    results.first()->m_state = CNodeData::NODE_INSTALL_SUCCESS;
    EXPECT_FALSE(mp_nodes->updateDeployResultsWithNodeManager(results, true));
    EXPECT_EQ(stored(QStringLiteral("esx-2"))->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
}

TEST_F(NodeResultsTest, ActivationMarksRebootPendingComponentsAsSucceeded)
{
    NodeDataPtr node = executorCopy(QStringLiteral("esx-1"));
    node->m_state = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
    node->m_deployedComponents = {makeComponent(QStringLiteral("a"), QStringLiteral("successrebootrequired")),
                                  makeComponent(QStringLiteral("b"), QStringLiteral("Success, reboot required to activate new version")),
                                  makeComponent(QStringLiteral("c"), QStringLiteral("Failed"))};
    NodeDataList list{node};
    ASSERT_FALSE(mp_nodes->updateDeployResultsWithNodeManager(list, false));

    NodeDataPtr activated = executorCopy(QStringLiteral("esx-1"));
    activated->m_state = CNodeData::NODE_ACTIVATED;
    NodeDataList activation{activated};
    mp_nodes->updateNodeDataStates(activation);
    const NodeDataPtr after = stored(QStringLiteral("esx-1"));
    EXPECT_EQ(after->m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(after->m_nodeStatusText, QStringLiteral("Success"));
    QStringList results;
    bool ok = false;
    for (const HSharedPtr& component : after->m_deployedComponents)
        results.append(component->gs(QStringLiteral("DeploymentResult"), ok));
    EXPECT_EQ(results, (QStringList{QStringLiteral("Success"), QStringLiteral("Success"), QStringLiteral("Failed")}));

    // An activation whose publication failed stays marked instead.
    activated->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
    mp_nodes->updateNodeDataStates(activation);
    EXPECT_EQ(stored(QStringLiteral("esx-1"))->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
}

TEST_F(NodeResultsTest, ScheduleStatusAndFailureCodesAreStored)
{
    NodeDataList none;
    EXPECT_EQ(mp_nodes->updateNodeDataScheduleStatus(none), 1);
    NodeDataPtr node = executorCopy(QStringLiteral("esx-3"));
    node->m_scheduleStatus = QStringLiteral("Completed");
    NodeDataList list{node};
    EXPECT_EQ(mp_nodes->updateNodeDataScheduleStatus(list), 0);
    mp_nodes->updateMessageIDData(list, RC_VYK_NOT_REACHABLE);
    EXPECT_EQ(node->m_messageId, RC_VYK_NOT_REACHABLE);

    CNodeData restored;
    ASSERT_EQ(m_db.restart()->getNodeData(QStringLiteral("esx-3"), &restored), 0);
    EXPECT_EQ(restored.m_scheduleStatus, QStringLiteral("Completed"));
    EXPECT_EQ(restored.m_messageId, RC_VYK_NOT_REACHABLE);
}
