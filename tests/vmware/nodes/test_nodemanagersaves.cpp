// Saves that fail: the store refuses node writes (as a full disk does) through its write-failure
// seam, under the real node manager. A node whose save failed is saved again until its row shows
// what memory holds; a host's reboot leaves only after its Activating state is stored; and a
// restart at any of these points reboots no host twice.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QSignalSpy>

#include <algorithm>

#include "common/logcapture.h"
#include "eventwait.h"
#include "nodetestutil.h"

namespace {

const QString kNodeClass = QStringLiteral("CNodeData");
const QString kHost = QStringLiteral("esx-1");
// Every node write from now on is refused, until the test lets them through again.
const int kManyWrites = 1000000;
// The save-retry timer runs every 30 s before scaling; the wait for it is generous.
const int kRetryBoundMs = 60000;

// Node writes refused while it lives (or until allow()); every write goes through afterwards.
class CRefusedNodeWrites
{
public:
    CRefusedNodeWrites() { CDBConnection::setWriteFailures(1, kManyWrites, kNodeClass); }
    ~CRefusedNodeWrites() { allow(); }
    void allow() { CDBConnection::setWriteFailures(0, 0); }

private:
    Q_DISABLE_COPY(CRefusedNodeWrites)
};

// The node as its row holds it; a node with the state -1 when there is no row.
CNodeData rowOf(const QString& id)
{
    CNodeData node;
    node.m_state = static_cast<CNodeData::nodeStatus>(-1);
    bool ok = false;
    const HSharedPtr row = CHIntent::findOne(kNodeClass, ok, QStringLiteral("node_id"), id);
    if (ok && row)
        (void)CNodeManager::loadNodeDataByHIntent(node, *row);
    return node;
}

// A host in auto mode whose deployment left it waiting for its reboot (state 10), with the
// manager's peers as stand-ins the test steers: tokens granted, uptimes as set, reboots recorded
// together with the state its row held when the request left.
class NodeSavesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_db.ready());
        CNodeData node;
        node.m_nodeId = kHost;
        node.m_nodeIp = QStringLiteral("10.0.0.1");
        node.m_vykIp = QStringLiteral("10.1.0.1");
        node.m_vcenterIp = QStringLiteral("vc-a");
        node.m_jobId = QStringLiteral("profile-1");
        node.m_state = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
        CNodeManager* first = start();
        ASSERT_EQ(first->setAutoMode(true), CNodeManager::MODE_CHANGED);
        mp_nodes = start();
        m_upTimes.insert(kHost, QStringLiteral("5000"));
    }

    void TearDown() override { CDBConnection::setWriteFailures(0, 0); }

    // A service start: a new manager loading the same file (no write is refused here).
    CNodeManager* start()
    {
        CDBConnection::setWriteFailures(0, 0);
        CNodeManager* nodes = m_db.restart();
        EXPECT_TRUE(m_db.loaded());
        nodes->setVykTokenSource([](const QString& profile, QString& token, const QString&, const QString&) {
            token = QStringLiteral("token-") + profile;
            return 0;
        });
        nodes->setUpTimeSource([this](const QString& hostId, QString& upTime, qint64& collectedAtMs) {
            if (!m_upTimes.contains(hostId))
                return 1;
            upTime = m_upTimes.value(hostId);
            collectedAtMs = QDateTime::currentMSecsSinceEpoch();
            return 0;
        });
        nodes->setRebootSource([this](const QString&, const QStringList& hostIds,
                                      const CNodeManager::BeforeRebootRequest& beforeRequest) {
            QHash<QString, RetCode> results;
            for (const QString& id : hostIds) {
                if (!beforeRequest(id)) {
                    results.insert(id, RC_FAILURE);
                    continue;
                }
                m_reboots.append(id);
                m_rowStateAtReboot.append(int(rowOf(id).m_state));
                results.insert(id, RC_OK);
            }
            return results;
        });
        mp_nodes = nodes;
        return nodes;
    }

    // The stored node as the job executor hands it over after its deploy run.
    NodeDataPtr snapshotOfStored(const QString& id = kHost)
    {
        NodeDataPtr copy(new CNodeData());
        EXPECT_EQ(mp_nodes->getNodeData(id, copy.data()), 0);
        return copy;
    }

    CNodeData inMemory(const QString& id = kHost)
    {
        CNodeData node;
        EXPECT_EQ(mp_nodes->getNodeData(id, &node), 0);
        return node;
    }

    // The row shows what memory shows.
    void expectRowAsMemory(const QString& id = kHost)
    {
        const CNodeData memory = inMemory(id);
        const CNodeData row = rowOf(id);
        EXPECT_EQ(int(row.m_state), int(memory.m_state));
        EXPECT_EQ(row.m_uptime, memory.m_uptime);
        EXPECT_EQ(row.m_prevUptime, memory.m_prevUptime);
        EXPECT_EQ(int(row.m_messageId), int(memory.m_messageId));
        EXPECT_EQ(row.m_nodeStatusText, memory.m_nodeStatusText);
        EXPECT_TRUE(mp_nodes->unsavedNodeIds().isEmpty());
    }

    // The publisher's answer to an activation: every processor written.
    static NodeDataList published(const QSignalSpy& spy, int call)
    {
        NodeDataList nodes = qvariant_cast<NodeDataList>(spy.at(call).at(0));
        for (const NodeDataPtr& node : nodes)
            node->m_risSyncState = CNodeData::RIS_IN_SYNC;
        return nodes;
    }

    CNodeDatabaseRoot m_db;
    CNodeManager* mp_nodes = nullptr; // owned by m_db
    QHash<QString, QString> m_upTimes;
    QStringList m_reboots;
    QList<int> m_rowStateAtReboot;
};

} // namespace

TEST_F(NodeSavesTest, TheRebootWaitsUntilItsActivatingStateIsStoredAndLeavesOnce)
{
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    {
        CRefusedNodeWrites refused;
        mp_nodes->handlePendingRebootNodes({snapshotOfStored()});
        mp_nodes->moveRebootPendingToActivated();
        // Nothing left while 24 could not be stored, and memory does not claim it either.
        EXPECT_TRUE(m_reboots.isEmpty());
        EXPECT_EQ(inMemory().m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
        EXPECT_EQ(rowOf(kHost).m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
        EXPECT_EQ(mp_nodes->unsavedNodeIds(), QStringList{kHost});
        EXPECT_EQ(mp_nodes->pendingRebootIds(), QStringList{kHost});
        EXPECT_TRUE(log.text().contains(QStringLiteral("The reboot of host esx-1 is held back")));
    }
    // The store takes writes again: the next tick stores 24 and only then asks, once.
    mp_nodes->moveRebootPendingToActivated();
    ASSERT_EQ(m_reboots, QStringList{kHost});
    EXPECT_EQ(m_rowStateAtReboot, QList<int>{int(CNodeData::NODE_ACTIVATING)});
    expectRowAsMemory();
    for (int tick = 0; tick < 3; ++tick)
        mp_nodes->moveRebootPendingToActivated();
    EXPECT_EQ(m_reboots.size(), 1);
}

// The reboot's Activating is written with the table's lock given back, and another path may move
// the node on meanwhile (an activation answer stands for any here). When that write is refused,
// the reboot is held back and only what is still as the request left it would go back: the
// change made meanwhile stays, and no reboot is asked for a node that left its wait.
TEST_F(NodeSavesTest, ARefusedActivatingGoesBackWithoutUndoingWhatChangedMeanwhile)
{
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    bool movedOn = false;
    mp_nodes->setRowWriteSeam([this, &movedOn](const QStringList& ids) {
        if (movedOn || !ids.contains(kHost) || inMemory().m_state != CNodeData::NODE_ACTIVATING)
            return;
        movedOn = true;
        NodeDataList answer{snapshotOfStored()};
        answer.first()->m_state = CNodeData::NODE_ACTIVATE_FAILED;
        answer.first()->m_messageId = RC_REBOOT_COMMAND_EXECUTION_FAILED;
        mp_nodes->updateNodeDataStates(answer);
    });
    {
        CRefusedNodeWrites refused;
        mp_nodes->handlePendingRebootNodes({snapshotOfStored()});
        ASSERT_TRUE(movedOn);
        EXPECT_TRUE(m_reboots.isEmpty());
        EXPECT_EQ(inMemory().m_state, CNodeData::NODE_ACTIVATE_FAILED);
        EXPECT_EQ(int(inMemory().m_messageId), int(RC_REBOOT_COMMAND_EXECUTION_FAILED));
        EXPECT_EQ(rowOf(kHost).m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
        EXPECT_EQ(mp_nodes->unsavedNodeIds(), QStringList{kHost});
        EXPECT_TRUE(log.text().contains(QStringLiteral("The reboot of host esx-1 is held back"))) << log.text().toStdString();
    }
    // Writes go through again: the row catches up with the change, and nothing is asked of a host
    // that no longer waits for its reboot.
    ASSERT_EQ(mp_nodes->retryUnsavedSaves(), 0);
    mp_nodes->moveRebootPendingToActivated();
    EXPECT_TRUE(m_reboots.isEmpty());
    expectRowAsMemory();
    EXPECT_EQ(rowOf(kHost).m_state, CNodeData::NODE_ACTIVATE_FAILED);
}

// Two copies of one node on their way to its row, as two threads' saves meet: the older one waits
// for the row writer while another path changes the node, and that newer copy's write is refused.
// The older copy's row then commits. It holds less than memory does, so the node stays unsaved,
// and the retry stores the newer copy.
TEST_F(NodeSavesTest, AnOlderCopyStoredAfterTheNewerOnesWriteWasRefusedLeavesTheNodeUnsaved)
{
    bool changed = false;
    mp_nodes->setRowWriteSeam([this, &changed](const QStringList& ids) {
        if (changed || !ids.contains(kHost))
            return;
        changed = true;
        CDBConnection::setWriteFailures(1, 1, kNodeClass);
        NodeDataList newer{snapshotOfStored()};
        mp_nodes->updateMessageIDData(newer, RC_REBOOT_COMMAND_EXECUTION_FAILED);
    });
    NodeDataList older{snapshotOfStored()};
    mp_nodes->updateMessageIDData(older, RC_VYK_NOT_REACHABLE);
    ASSERT_TRUE(changed);
    EXPECT_EQ(CDBConnection::refusedWrites(), 1);
    // The row holds the older copy, memory the newer one.
    EXPECT_EQ(int(rowOf(kHost).m_messageId), int(RC_VYK_NOT_REACHABLE));
    EXPECT_EQ(int(inMemory().m_messageId), int(RC_REBOOT_COMMAND_EXECUTION_FAILED));
    EXPECT_EQ(mp_nodes->unsavedNodeIds(), QStringList{kHost}) << "the older copy's row unmarked the node";

    EXPECT_EQ(mp_nodes->retryUnsavedSaves(), 0);
    expectRowAsMemory();
    EXPECT_EQ(int(rowOf(kHost).m_messageId), int(RC_REBOOT_COMMAND_EXECUTION_FAILED));
}

TEST_F(NodeSavesTest, SavesRefusedAfterTheRebootAreMadeOnceWritesWorkAndAtTheStop)
{
    QSignalSpy activation(mp_nodes, &CNodeManager::signalRisUpdateForActivation);
    mp_nodes->handlePendingRebootNodes({snapshotOfStored()});
    ASSERT_EQ(m_reboots.size(), 1);
    {
        CRefusedNodeWrites refused;
        m_upTimes.insert(kHost, QStringLiteral("30"));
        mp_nodes->moveRebootPendingToActivated();
        ASSERT_EQ(activation.count(), 1);
        mp_nodes->slotUpdateTSActivatedNodes(published(activation, 0));
        // Memory is Activated, the row is behind and the node is kept for another save.
        EXPECT_EQ(inMemory().m_state, CNodeData::NODE_ACTIVATED);
        EXPECT_EQ(rowOf(kHost).m_state, CNodeData::NODE_ACTIVATING);
        EXPECT_EQ(mp_nodes->unsavedNodeIds(), QStringList{kHost});
        // Retries while the store still refuses keep it, also the stop's last one.
        EXPECT_EQ(mp_nodes->retryUnsavedSaves(), 1);
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        EXPECT_EQ(mp_nodes->saveUnsavedAtStop(1000), 1);
        EXPECT_TRUE(log.text().contains(QStringLiteral("Stop: node esx-1 could not be stored"))) << log.text().toStdString();
        EXPECT_EQ(rowOf(kHost).m_state, CNodeData::NODE_ACTIVATING);
    }
    // The save-retry timer brings the row up to date by itself.
    EXPECT_TRUE(CEventWait::until(kRetryBoundMs, [this] { return mp_nodes->unsavedNodeIds().isEmpty(); }));
    expectRowAsMemory();
    EXPECT_EQ(rowOf(kHost).m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(m_reboots.size(), 1);

    // The stop's last attempt stores what a refused save left behind.
    {
        CRefusedNodeWrites refused;
        NodeDataList done = published(activation, 0);
        done.first()->m_messageId = RC_ACTIVATION_FAILED_DETAIL;
        mp_nodes->updateNodeDataStates(done);
        EXPECT_EQ(mp_nodes->unsavedNodeIds(), QStringList{kHost});
    }
    EXPECT_EQ(mp_nodes->saveUnsavedAtStop(1000), 0);
    expectRowAsMemory();
}

// Killed (a new manager loads the same file) while node saves fail, at two points: before the
// Activating state could be stored (nothing was sent), and after the reboot left while the
// Activated state could not be stored. Either way the host is rebooted exactly once and ends
// Activated, with its row as memory shows it.
TEST_F(NodeSavesTest, ARestartWhileSavesFailRebootsNoHostTwice)
{
    struct Case {
        const char* point;
        bool rebootedBefore;
    };
    const Case cases[] = {{"Activating not stored", false}, {"Activated not stored after the reboot", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        m_reboots.clear();
        m_upTimes.insert(kHost, QStringLiteral("5000"));
        CNodeData node = inMemory();
        node.m_state = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
        node.m_uptime = -1;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
        start();
        if (c.rebootedBefore) {
            mp_nodes->handlePendingRebootNodes({snapshotOfStored()});
            ASSERT_EQ(m_reboots.size(), 1);
        }
        {
            CRefusedNodeWrites refused;
            if (c.rebootedBefore) {
                m_upTimes.insert(kHost, QStringLiteral("30"));
                mp_nodes->moveRebootPendingToActivated();
                EXPECT_EQ(inMemory().m_state, CNodeData::NODE_ACTIVATED);
            } else {
                mp_nodes->handlePendingRebootNodes({snapshotOfStored()});
                EXPECT_TRUE(m_reboots.isEmpty());
            }
            EXPECT_EQ(mp_nodes->unsavedNodeIds(), QStringList{kHost});
        }

        // The restarted service: its first poll's recovery hands the host to the reboot check.
        start();
        mp_nodes->slotRecover();
        // An Activating stored before the kill was never shown on the processor: the pass
        // publishes it again first, and goes on once that is answered.
        mp_nodes->slotUpdateSyncInRIS();
        if (!c.rebootedBefore) {
            EXPECT_EQ(m_reboots.size(), 1);
            m_upTimes.insert(kHost, QStringLiteral("30"));
        } else {
            m_upTimes.insert(kHost, QStringLiteral("45"));
        }
        for (int tick = 0; tick < 3 && inMemory().m_state != CNodeData::NODE_ACTIVATED; ++tick)
            mp_nodes->moveRebootPendingToActivated();
        EXPECT_EQ(inMemory().m_state, CNodeData::NODE_ACTIVATED);
        EXPECT_EQ(m_reboots, QStringList{kHost});
        expectRowAsMemory();
    }
}

// A poll's intake stores its nodes together: when that one write is refused, every node of the
// pass is kept unsaved (the existing ones keep their old rows, the new ones have none), nothing
// of it is stored half, and the save-retry stores them all, the new ones once each.
TEST_F(NodeSavesTest, APassWhoseWriteIsRefusedKeepsAllItsNodesUnsavedUntilTheRetryStoresThem)
{
    const QStringList existing = {QStringLiteral("esx-a1"), QStringLiteral("esx-a2"), QStringLiteral("esx-a3")};
    const QStringList added = {QStringLiteral("esx-b1"), QStringLiteral("esx-b2")};
    TessuraRequestList first;
    for (const QString& id : existing)
        first.append(makeRequest(id, QStringLiteral("profile-") + id, 1));
    mp_nodes->slotNodeManagerUpdateNodeData(first);
    for (const QString& id : existing)
        ASSERT_EQ(rowOf(id).m_qomId, QStringLiteral("Baseline-1")) << id.toStdString();

    TessuraRequestList second;
    for (const QString& id : existing + added) {
        TessuraRequestPtr request = makeRequest(id, QStringLiteral("profile-") + id, 1);
        request->m_qomId = QStringLiteral("Baseline-2");
        second.append(request);
    }
    // Only the next node write is refused: the pass's own, which counts as one.
    CDBConnection::setWriteFailures(1, 1, kNodeClass);
    mp_nodes->slotNodeManagerUpdateNodeData(second);
    EXPECT_EQ(CDBConnection::countedWrites(), 1);
    EXPECT_EQ(CDBConnection::refusedWrites(), 1);
    QStringList unsaved = mp_nodes->unsavedNodeIds();
    std::sort(unsaved.begin(), unsaved.end());
    EXPECT_EQ(unsaved, existing + added);
    for (const QString& id : existing) {
        EXPECT_EQ(inMemory(id).m_qomId, QStringLiteral("Baseline-2")) << id.toStdString();
        EXPECT_EQ(rowOf(id).m_qomId, QStringLiteral("Baseline-1")) << id.toStdString();
    }
    for (const QString& id : added)
        EXPECT_EQ(int(rowOf(id).m_state), -1) << id.toStdString();

    // The save-retry timer stores the whole pass, in one more write.
    ASSERT_TRUE(CEventWait::until(kRetryBoundMs, [this] { return mp_nodes->unsavedNodeIds().isEmpty(); }));
    EXPECT_EQ(CDBConnection::countedWrites(), 2);
    bool ok = false;
    QHash<QString, int> rows;
    for (const HSharedPtr& row : CHIntent::all(kNodeClass, ok, 0, -1, QStringLiteral("h_id"), true))
        ++rows[row->gs(QStringLiteral("node_id"), ok)];
    for (const QString& id : existing + added) {
        expectRowAsMemory(id);
        EXPECT_EQ(rowOf(id).m_qomId, QStringLiteral("Baseline-2")) << id.toStdString();
        EXPECT_EQ(rows.value(id), 1) << id.toStdString();
    }
}
