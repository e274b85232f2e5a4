// Which node states stop a command that would disturb a running deployment, and how nodes leave
// the node manager: as snapshots that the receiver owns, never as pointers into the node table.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "common/store/dbtesthelpers.h"
#include "nodedata.h"
#include "nodemanager.h"

TEST(NodeManagerTest, EveryStateShownAsStagingStagedInstallingOrActivatingIsBusy)
{
    for (int state = 0; state <= 33; ++state) {
        SCOPED_TRACE(state);
        const QString text = CNodeData::convertNodeStateToString(static_cast<CNodeData::nodeStatus>(state));
        const bool expected = text == QLatin1String("Staging") || text == QLatin1String("Staged")
                              || text == QLatin1String("Installing") || text == QLatin1String("Activating");
        EXPECT_EQ(CNodeManager::isBusyState(state), expected);
    }
    // The states that show as "Installing" without being one of the deployment's own steps.
    for (int state : {7, 8, 9, 11, 16})
        EXPECT_TRUE(CNodeManager::isBusyState(state)) << state;
    for (int state : {1, 10, 12, 18, 21, 25, 29, 32})
        EXPECT_FALSE(CNodeManager::isBusyState(state)) << state;
}

namespace {

// The process-wide node manager loaded with two pending nodes of a database of its own; emptied
// again afterwards, so later tests find no nodes.
class NodeManagerSnapshotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_database.ready());
        for (const char* id : {"esx-1", "esx-2"}) {
            CNodeData node;
            node.amm(QStringLiteral("node_id"), QLatin1String(id));
            node.amm(QStringLiteral("node_state"), int(CNodeData::NODE_PENDING));
            ASSERT_GT(node.save(-1, QString()), 0);
        }
        mp_nodes = CNodeManager::getInstance();
        ASSERT_EQ(mp_nodes->initialize(), 0);
    }

    void TearDown() override
    {
        bool ok = false;
        for (const HSharedPtr& row : CHIntent::all(QStringLiteral("CNodeData"), ok, 0, -1, QStringLiteral("h_id"), true))
            EXPECT_TRUE(row->remove());
        EXPECT_EQ(mp_nodes->initialize(), 0);
    }

    static int stateOf(const NodeDataPtr& node)
    {
        bool ok = false;
        return node->gi(QStringLiteral("node_state"), ok);
    }

    // Makes every node of the list look busy, as a receiver that writes results into its nodes.
    static void markBusy(const NodeDataList& nodes)
    {
        for (const NodeDataPtr& node : nodes)
            node->amm(QStringLiteral("node_state"), int(CNodeData::NODE_STAGING));
    }

    CTestDatabase m_database;
    CNodeManager* mp_nodes = nullptr; // not owned (process-wide singleton)
};

} // namespace

TEST_F(NodeManagerSnapshotTest, NodeListsHandedOutAreCopiesThatLeaveTheNodeTableAlone)
{
    QStringList ids;
    NodeDataList first;
    mp_nodes->getNodeDataList(ids, first);
    ASSERT_EQ(first.size(), 2);
    EXPECT_EQ(ids, (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2")}));
    markBusy(first);

    // The node table did not see the change: no node is busy, and a new list starts afresh.
    EXPECT_EQ(mp_nodes->isCommandAllowed(), 0);
    NodeDataList second;
    mp_nodes->getNodeDataList(ids, second);
    ASSERT_EQ(second.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(second.at(i).data(), first.at(i).data());
        EXPECT_EQ(stateOf(second.at(i)), CNodeData::NODE_PENDING);
    }
}

TEST_F(NodeManagerSnapshotTest, TheStopPathSendsSnapshotsTheReceiverOwns)
{
    QSignalSpy toPublisher(mp_nodes, &CNodeManager::signalSetServiceStopInRis);
    mp_nodes->slotSetStopService();
    ASSERT_EQ(toPublisher.count(), 1);
    const NodeDataList sent = qvariant_cast<NodeDataList>(toPublisher.at(0).at(0));
    ASSERT_EQ(sent.size(), 2);
    markBusy(sent);

    // A second stop is not refused: the publisher's copies are not the node manager's nodes.
    QSignalSpy refused(mp_nodes, &CNodeManager::signalSetServiceStopFailed);
    mp_nodes->slotSetStopService();
    EXPECT_EQ(refused.count(), 0);
    ASSERT_EQ(toPublisher.count(), 2);
    const NodeDataList again = qvariant_cast<NodeDataList>(toPublisher.at(1).at(0));
    ASSERT_EQ(again.size(), 2);
    EXPECT_EQ(stateOf(again.first()), CNodeData::NODE_PENDING);
}
