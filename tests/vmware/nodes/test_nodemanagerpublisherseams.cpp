// The node manager over a database in a temporary root with the real state publisher walking
// management-processor fakes, wired as the service wires them: what the publisher's stamp,
// registration and sync walks find on the processors must end in the node table.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "eventwait.h"
#include "metatypes.h"
#include "vmware/nodes/nodetestutil.h"
#include "vmware/publisher/rismanagertestutil.h"

namespace {

const int kBoundMs = 60000;

class NodePublisherSeamTest : public RisManagerTest
{
protected:
    // A provider of an older version whose removal the processor refuses: it can be neither
    // migrated nor registered anew.
    static constexpr const char* kOldTool =
        R"({"Mode":"autodeploy","ServiceVersion":"2.7.0.0","ServiceState":"Running","LastOperationTime":""})";

    void SetUp() override
    {
        RisManagerTest::SetUp();
        registerMetaTypes();
        ASSERT_TRUE(m_db.ready());
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        mp_nodes->setVykTokenSource([](const QString&, QString& token, const QString&, const QString&) {
            token = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
            return 0;
        });

        CNodeManager* nodes = mp_nodes;
        CRisManager* publisher = m_publisher.get();
        const Qt::ConnectionType queued = Qt::QueuedConnection;
        QObject::connect(nodes, &CNodeManager::signalSetLastOperationTimeInRis, publisher,
                         &CRisManager::slotSetLastOperationTimeInRis, queued);
        QObject::connect(publisher, &CRisManager::signalSetLastOperationTimeInRisCompleted, nodes,
                         &CNodeManager::slotSetLastOperationTimeInRisCompleted, queued);
        QObject::connect(nodes, &CNodeManager::signalRegisterKYTProviderInRis, publisher,
                         &CRisManager::slotRegisterKYTProviderInRis, queued);
        QObject::connect(publisher, &CRisManager::signalRegisterKYTProviderInRisCompleted, nodes,
                         &CNodeManager::slotRegisterKYTProviderInRisCompleted, queued);
        QObject::connect(nodes, &CNodeManager::signalUpdateRISForSyncCompletedToRIS, publisher,
                         &CRisManager::slotUpdateRISForSyncFailed, queued);
        QObject::connect(publisher, &CRisManager::signalUpdateRISForSyncProcessingCompleted, nodes,
                         &CNodeManager::slotUpdateSyncInRIS, queued);
        QObject::connect(publisher, &CRisManager::signalRisMarksChanged, nodes, &CNodeManager::slotStoreRisMarks,
                         queued);
        // As the service hands it in; m_afterRecordRead lets a test store a node right after a
        // rebuild read its record (on the publisher's thread).
        publisher->setStoredNodeSource([this, nodes](const QString& nodeId) {
            NodeDataPtr record(new CNodeData());
            if (nodes->getNodeData(nodeId, record.data()) != 0)
                return NodeDataPtr();
            if (m_afterRecordRead)
                m_afterRecordRead(nodeId);
            return record;
        });
    }

    TessuraRequestPtr request(int n, int updateStatus) const
    {
        TessuraRequestPtr r(new CTessuraRequest());
        r->m_serverProfileUuid = QStringLiteral("profile-%1").arg(n);
        r->m_hostId = QStringLiteral("esx-%1").arg(n);
        r->m_hostIp = QStringLiteral("10.0.0.%1").arg(n);
        r->m_vykIp = address(n + 2);
        r->m_vcenterIp = QStringLiteral("vc-a");
        r->m_qomId = QStringLiteral("baseline-1");
        r->m_qomUri = QStringLiteral("http://127.0.0.1/baseline-1");
        r->m_installType = QStringLiteral("FirmwareOnly");
        r->m_applianceIp = QStringLiteral("127.0.0.1");
        r->m_serverHardwareId = QStringLiteral("hw-%1").arg(n);
        r->m_updateStatus = updateStatus;
        return r;
    }

    static void makeStuck(CFakeManagementProcessor& fake)
    {
        const Paths paths = prepare(fake, true, kOldTool);
        const QString provider = paths.tool.left(paths.tool.lastIndexOf(QLatin1Char('/')));
        fake.scriptStatuses("DELETE", provider, QList<int>() << 400 << 400 << 400 << 400);
    }

    CNodeData storedNode(const QString& id) const
    {
        CNodeData node;
        EXPECT_EQ(mp_nodes->getNodeData(id, &node), 0) << id.toStdString();
        return node;
    }

    // Takes one request in, leaves its node in `state` marked for republication, then runs
    // `passes` recovery passes; answers how many sync walks they handed the publisher.
    int recoverMarkedNode(CNodeData::nodeStatus state, int passes)
    {
        QSignalSpy intake(mp_nodes, &CNodeManager::signalNodeUpdateDone);
        mp_nodes->slotNodeManagerUpdateNodeData({request(0, 5)});
        EXPECT_TRUE(CEventWait::until(kBoundMs, [&] { return intake.count() > 0; }));
        NodeDataList marked{NodeDataPtr(new CNodeData(storedNode(QStringLiteral("esx-0"))))};
        marked.first()->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        mp_nodes->updateNodeDataStates(marked, state);
        const CNodeData node = storedNode(QStringLiteral("esx-0"));
        EXPECT_EQ(node.m_state, state);
        EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);

        QSignalSpy republished(mp_nodes, &CNodeManager::signalUpdateRISForSyncCompletedToRIS);
        QSignalSpy done(mp_nodes, &CNodeManager::signalRecoverySucceeded);
        for (int pass = 1; pass <= passes; ++pass) {
            mp_nodes->slotRecover();
            EXPECT_TRUE(CEventWait::until(kBoundMs, [&] { return done.count() >= pass; })) << m_log.text().toStdString();
        }
        return republished.count();
    }

    CNodeDatabaseRoot m_db;
    CNodeManager* mp_nodes = nullptr; // owned by m_db
    std::function<void(const QString& nodeId)> m_afterRecordRead; // set before the publisher's thread runs
};

TEST_F(NodePublisherSeamTest, AProviderFailureOfTheStampOrTheRegistrationIsKeptInTheNodeTable)
{
    // Server 0 is new and gets the provider registered; server 1 has a request and is stamped.
    makeStuck(m_processor);
    makeStuck(addProcessor(3));

    QSignalSpy registered(mp_nodes, &CNodeManager::signalProviderRegistrationCompleted);
    mp_nodes->slotRegisterKYTProvider({request(0, 8)});
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return registered.count() > 0; })) << m_log.text().toStdString();
    EXPECT_TRUE(registered.first().at(0).value<NodeDataList>().isEmpty());

    QSignalSpy intake(mp_nodes, &CNodeManager::signalNodeUpdateDone);
    mp_nodes->slotNodeManagerUpdateNodeData({request(1, 1)});
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return intake.count() > 0; }));
    QSignalSpy stamped(mp_nodes, &CNodeManager::signalSetLastOperationTimeCompleted);
    mp_nodes->slotSetLastOperationTime();
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return stamped.count() > 0; })) << m_log.text().toStdString();

    for (const QString& id : {QStringLiteral("esx-0"), QStringLiteral("esx-1")}) {
        SCOPED_TRACE(id.toStdString());
        const CNodeData node = storedNode(id);
        EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_PROVIDER_REGISTRATION_FAILED);
        EXPECT_EQ(node.m_messageId, RC_PROVIDER_VERSION_MODE_MISMATCH);
    }
}

// A sync walk works on the node manager's nodes as if it held them: a provider that can be
// neither migrated nor registered anew leaves the node failed in staging, in the node table as
// on the processor.
TEST_F(NodePublisherSeamTest, WhatASyncWalkLeavesOnItsNodesReachesTheNodeTable)
{
    makeStuck(m_processor);
    const Paths paths = [this] {
        Paths p;
        fillPaths(m_processor, p);
        return p;
    }();
    QSignalSpy intake(mp_nodes, &CNodeManager::signalNodeUpdateDone);
    mp_nodes->slotNodeManagerUpdateNodeData({request(0, 5)});
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return intake.count() > 0; }));
    NodeDataList marked{NodeDataPtr(new CNodeData(storedNode(QStringLiteral("esx-0"))))};
    marked.first()->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
    mp_nodes->updateNodeDataStates(marked, CNodeData::NODE_SCHEDULED);

    QSignalSpy republished(mp_nodes, &CNodeManager::signalUpdateRISForSyncCompletedToRIS);
    QSignalSpy passes(mp_nodes, &CNodeManager::signalRecoverySucceeded);
    mp_nodes->slotRecover();
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return passes.count() > 0; })) << m_log.text().toStdString();
    ASSERT_EQ(republished.count(), 1);

    const QJsonObject settings = stored(m_processor, paths.settings);
    EXPECT_EQ(settings.value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("StageFailed"));
    EXPECT_EQ(settings.value(QStringLiteral("MessageID")).toString(), QStringLiteral("ProviderVersionModeMismatch"));
    const CNodeData node = storedNode(QStringLiteral("esx-0"));
    EXPECT_EQ(node.m_state, CNodeData::NODE_STAGE_FAILED);
    EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_PROVIDER_REGISTRATION_FAILED);
}

TEST_F(NodePublisherSeamTest, ANodePublishedAgainWithSuccessIsNotPublishedAtLaterPasses)
{
    const Paths paths = prepare(m_processor, true);
    // Its last publication failed.
    EXPECT_EQ(recoverMarkedNode(CNodeData::NODE_SCHEDULED, 3), 1);
    EXPECT_EQ(stored(m_processor, paths.settings).value(QStringLiteral("RequestStatus")).toString(),
              QStringLiteral("Scheduled"));
    EXPECT_EQ(storedNode(QStringLiteral("esx-0")).m_risSyncState, CNodeData::RIS_IN_SYNC);
}

// The stamp hands its marks back after its last slice. A staging publication stored between two
// slices (the processor's provider mended meanwhile) is newer than what the stamp found there,
// though it left the sync state the stamp started from: the hand-back leaves it as it is.
TEST_F(NodePublisherSeamTest, APublicationStoredBetweenTwoSlicesOfTheStampSurvivesItsHandBack)
{
    makeStuck(m_processor);
    const int hosts = CRisManager::kStampSliceHosts + 1;
    for (int n = 1; n < hosts; ++n)
        prepare(addProcessor(n + 2), true);
    TessuraRequestList requests;
    for (int n = 0; n < hosts; ++n)
        requests.append(request(n, 1));
    QSignalSpy intake(mp_nodes, &CNodeManager::signalNodeUpdateDone);
    mp_nodes->slotNodeManagerUpdateNodeData(requests);
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return intake.count() > 0; }));

    CRisManager* const publisher = m_publisher.get();
    CNodeManager* const nodes = mp_nodes;
    CFakeManagementProcessor* const processor = &m_processor;
    QSignalSpy marks(publisher, &CRisManager::signalRisMarksChanged);
    QSignalSpy stamped(nodes, &CNodeManager::signalSetLastOperationTimeCompleted);
    QThread* thread = publisher->moveToOwnThread();
    // Both queued before the publisher's thread runs: the staging publication, as the job
    // executor stores and publishes it, runs after the stamp's first slice and before its second.
    nodes->slotSetLastOperationTime();
    ASSERT_TRUE(QMetaObject::invokeMethod(
        publisher,
        [nodes, publisher, processor] {
            processor->clearScripts();
            NodeDataPtr copy(new CNodeData());
            if (nodes->getNodeData(QStringLiteral("esx-0"), copy.data()) != 0)
                return;
            NodeDataList list{copy};
            (void)nodes->updateStageResultsWithNodeManager(list, CNodeData::NODE_STAGED, true, QString());
            publisher->slotUpdateRISForStageExecute(list, false);
        },
        Qt::QueuedConnection));
    ASSERT_TRUE(publisher->startOwnThread());
    const bool done = CEventWait::until(kBoundMs, [&] { return stamped.count() > 0; });
    ASSERT_TRUE(publisher->stopOwnThread(30000));
    delete thread;
    ASSERT_TRUE(done) << m_log.text().toStdString();

    // The stamp did find the provider stuck there, and the publication got past it.
    bool stampFoundIt = false;
    for (const QList<QVariant>& emitted : qAsConst(marks)) {
        for (const NodeDataPtr& node : emitted.at(0).value<NodeDataList>())
            stampFoundIt = stampFoundIt
                           || (node->m_nodeId == QLatin1String("esx-0")
                               && node->m_risSyncState == CNodeData::RIS_PROVIDER_REGISTRATION_FAILED);
    }
    EXPECT_TRUE(stampFoundIt);
    Paths paths; // the provider's documents as the mended registration left them
    fillPaths(m_processor, paths);
    EXPECT_EQ(stored(m_processor, paths.settings).value(QStringLiteral("RequestStatus")).toString(),
              QStringLiteral("Staged"));
    const CNodeData node = storedNode(QStringLiteral("esx-0"));
    EXPECT_EQ(node.m_state, CNodeData::NODE_STAGED);
    EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_IN_SYNC);
    EXPECT_NE(node.m_messageId, RC_PROVIDER_VERSION_MODE_MISMATCH);
}

// A provider of an older version that the processor lets the service remove: the stamp migrates
// it and rebuilds its namespaces from a node record.
const char* const kMigratableTool =
    R"({"Mode":"autodeploy","ServiceVersion":"2.7.0.0","OperationRequestor":"","ServiceState":"Running",
        "LastOperationTime":"","StagingDirectory":""})";

struct RebuildCase {
    const char* name;
    // The last server's node was stored InstalledPendingReboot (10) before the stamp began.
    bool deployedBefore;
    // While the stamp runs, the node is stored in `stored`: published between the stamp's two
    // slices (before the rebuild), or stored right after the rebuild read its record.
    bool betweenSlices;
    CNodeData::nodeStatus stored;
    // What the processor shows after the stamp, and after the next recovery pass.
    const char* shownAfterStamp;
    const char* shownAfterPass;
};

void PrintTo(const RebuildCase& c, std::ostream* os)
{
    *os << c.name;
}

const RebuildCase kRebuildCases[] = {
    {"a deploy result published between the slices", false, true, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED,
     "InstalledPendingReboot", "InstalledPendingReboot"},
    {"an activation published between the slices", true, true, CNodeData::NODE_ACTIVATED, "Activated", "Activated"},
    {"an activation stored after the rebuild read the record", true, false, CNodeData::NODE_ACTIVATED,
     "InstalledPendingReboot", "Activated"},
};

// The stamp rebuilds an out-of-date provider on the last server, in its second slice: the
// processor shows the node table's record as it is at the rebuild, and a node stored after the
// rebuild read it is published again by the next recovery pass.
class StampRebuildTest : public NodePublisherSeamTest, public ::testing::WithParamInterface<RebuildCase>
{
};

TEST_P(StampRebuildTest, ARebuiltProcessorShowsTheNodeTablesState)
{
    const RebuildCase& c = GetParam();
    const int hosts = CRisManager::kStampSliceHosts + 1;
    const int last = hosts - 1;
    const QString lastId = QStringLiteral("esx-%1").arg(last);
    prepare(m_processor, true);
    for (int n = 1; n < hosts; ++n)
        prepare(addProcessor(n + 2), true, n == last ? QByteArray(kMigratableTool) : QByteArray(
            R"({"Mode":"autodeploy","ServiceVersion":"2.8.0.0","OperationRequestor":"","ServiceState":"Running",
                "LastOperationTime":"","StagingDirectory":""})"));
    CFakeManagementProcessor& rebuilt = *m_extra.back();
    TessuraRequestList requests;
    for (int n = 0; n < hosts; ++n)
        requests.append(request(n, 1));
    QSignalSpy intake(mp_nodes, &CNodeManager::signalNodeUpdateDone);
    mp_nodes->slotNodeManagerUpdateNodeData(requests);
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return intake.count() > 0; }));
    if (c.deployedBefore) {
        NodeDataList deployed{NodeDataPtr(new CNodeData(storedNode(lastId)))};
        deployed.first()->m_state = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
        (void)mp_nodes->updateDeployResultsWithNodeManager(deployed, false);
        ASSERT_EQ(storedNode(lastId).m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    }

    CRisManager* const publisher = m_publisher.get();
    CNodeManager* const nodes = mp_nodes;
    const Qt::ConnectionType queued = Qt::QueuedConnection;
    QObject::connect(nodes, &CNodeManager::signalRisUpdateForActivation, publisher,
                     &CRisManager::slotUpdateRISForActivateResultsExecute, queued);
    QObject::connect(publisher, &CRisManager::signalActivateResultsProcessingCompleted, nodes,
                     &CNodeManager::slotUpdateTSActivatedNodes, queued);
    // The node stored as the job executor stores a deploy result, or as the reboot check (its
    // publication still to make) or an activation answer (published) stores an activation.
    const CNodeData::nodeStatus state = c.stored;
    const auto store = [nodes, lastId, state](CNodeData::RISSyncStatus syncState) {
        NodeDataPtr copy(new CNodeData());
        if (nodes->getNodeData(lastId, copy.data()) != 0)
            return NodeDataList();
        copy->m_state = state;
        NodeDataList list{copy};
        if (state == CNodeData::NODE_ACTIVATED) {
            copy->m_risSyncState = syncState;
            nodes->updateNodeDataStates(list);
        } else {
            (void)nodes->updateDeployResultsWithNodeManager(list, true);
        }
        return list;
    };
    if (!c.betweenSlices) {
        // The answer of a publication that ran before the rebuild, stored once the rebuild has
        // read the record: the processor shows the older state the rebuild wrote.
        m_afterRecordRead = [store, lastId](const QString& nodeId) {
            if (nodeId == lastId)
                (void)store(CNodeData::RIS_IN_SYNC);
        };
    }
    QSignalSpy stamped(nodes, &CNodeManager::signalSetLastOperationTimeCompleted);
    QThread* thread = publisher->moveToOwnThread();
    nodes->slotSetLastOperationTime();
    if (c.betweenSlices) {
        // Queued behind the stamp's first slice, ahead of its second.
        ASSERT_TRUE(QMetaObject::invokeMethod(
            publisher,
            [publisher, nodes, store, state] {
                NodeDataList list = store(CNodeData::RIS_MARKED_FOR_RECOVERY);
                if (list.isEmpty())
                    return;
                if (state == CNodeData::NODE_ACTIVATED) {
                    publisher->slotUpdateRISForActivateResultsExecute(list);
                } else {
                    publisher->slotUpdateRISForDeployExecute(list, false);
                    // The run's answer, as the job executor stores it: what the publication left.
                    (void)nodes->updateDeployResultsWithNodeManager(list, false);
                }
            },
            Qt::QueuedConnection));
    }
    ASSERT_TRUE(publisher->startOwnThread());
    const auto settingsShown = [&] {
        Paths paths;
        fillPaths(rebuilt, paths);
        return stored(rebuilt, paths.settings).value(QStringLiteral("RequestStatus")).toString();
    };
    bool done = CEventWait::until(kBoundMs, [&] { return stamped.count() > 0; });
    // The stamp's marks reach the node table ahead of its completion.
    const QString afterStamp = settingsShown();
    QSignalSpy passes(nodes, &CNodeManager::signalRecoverySucceeded);
    if (done) {
        nodes->slotRecover();
        done = CEventWait::until(kBoundMs, [&] { return passes.count() > 0; });
    }
    const QString afterPass = settingsShown();
    EXPECT_TRUE(publisher->stopOwnThread(30000));
    delete thread;
    ASSERT_TRUE(done) << m_log.text().toStdString();

    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Provider Migration Required"))) << m_log.text().toStdString();
    EXPECT_EQ(afterStamp, QString::fromLatin1(c.shownAfterStamp));
    EXPECT_EQ(afterPass, QString::fromLatin1(c.shownAfterPass));
    const CNodeData node = storedNode(lastId);
    EXPECT_EQ(node.m_state, c.stored);
    EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_IN_SYNC);
}

INSTANTIATE_TEST_SUITE_P(Rebuilds, StampRebuildTest, ::testing::ValuesIn(kRebuildCases));

} // namespace

// The recovery hands the sync step only the states it publishes again (a reboot awaited or under
// way, the schedule states): a node whose state has no status text, marked all the same, is not
// sent to its processor at every pass.
TEST_F(NodePublisherSeamTest, TheSyncStepIsHandedOnlyTheStatesItPublishesAgain)
{
    prepare(m_processor, true);
    EXPECT_EQ(recoverMarkedNode(CNodeData::NODE_VYK_UNREACHABLE, 2), 0);
    EXPECT_EQ(m_processor.requestLines(), QStringList());
}

// A republication the processor takes and leaves without answer for the request's whole bound is
// kept in the node table as a silence at the node's address, so that a start does not wait there
// again before a check; the stamp behind that recovery sends nothing there; and a poll's check that
// finds the address answering ends the record, unless the silence was met after that check began.
// A processor that closes the connection at once cost no wait: nothing is kept of it.
TEST_F(NodePublisherSeamTest, AnAddressThatLeftARepublicationWithoutAnswerIsKeptSilent)
{
    const QString id = QStringLiteral("esx-0");
    (void)prepare(m_processor, true);
    m_processor.setHanging(true);
    const qint64 beforeTheSilence = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(recoverMarkedNode(CNodeData::NODE_SCHEDULED, 1), 1);
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return storedNode(id).m_vykSilentAt == address(2); }))
        << m_log.text().toStdString();
    EXPECT_EQ(storedNode(id).m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << "still owed";
    const auto rowOf = [&id] {
        bool ok = false;
        CNodeData node;
        const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), id);
        EXPECT_TRUE(ok && row);
        if (row)
            (void)CNodeManager::loadNodeDataByHIntent(node, *row);
        return node;
    };
    EXPECT_EQ(rowOf().m_vykSilentAt, address(2)) << "what a start reads";

    const int sent = m_processor.requests().size();
    QSignalSpy stamped(mp_nodes, &CNodeManager::signalSetLastOperationTimeCompleted);
    mp_nodes->slotSetLastOperationTime();
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return stamped.count() > 0; }));
    EXPECT_EQ(m_processor.requests().size(), sent) << "the stamp waited where this poll's recovery met no answer";

    // A check begun before the silence was met does not end it; one begun after does.
    mp_nodes->slotStoredAddressesLearnt({}, {}, {id}, beforeTheSilence);
    EXPECT_EQ(storedNode(id).m_vykSilentAt, address(2));
    mp_nodes->slotStoredAddressesLearnt({}, {}, {id}, QDateTime::currentMSecsSinceEpoch() + 1);
    EXPECT_TRUE(storedNode(id).m_vykSilentAt.isEmpty());
    EXPECT_TRUE(rowOf().m_vykSilentAt.isEmpty());
    // Nor is a silence a check reports taken for an address the node no longer holds.
    mp_nodes->slotStoredAddressesLearnt({id}, {address(9)}, {}, QDateTime::currentMSecsSinceEpoch());
    EXPECT_TRUE(storedNode(id).m_vykSilentAt.isEmpty());
    const qint64 keptAt = QDateTime::currentMSecsSinceEpoch();
    mp_nodes->slotStoredAddressesLearnt({id}, {address(2)}, {}, keptAt);
    EXPECT_EQ(rowOf().m_vykSilentAt, address(2));

    // The processor answers again: a later pass's publication that goes through ends the record.
    // That pass begins after the silence was kept (one begun in the same millisecond counts it as
    // met in that pass, and sends nothing there).
    const qint64 silentSince = storedNode(id).m_vykSilentSinceMs;
    ASSERT_GE(silentSince, keptAt);
    ASSERT_TRUE(CEventWait::until(1000, [&] { return QDateTime::currentMSecsSinceEpoch() > silentSince; }));
    m_processor.setHanging(false);
    QSignalSpy done(mp_nodes, &CNodeManager::signalRecoverySucceeded);
    mp_nodes->slotRecover();
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return done.count() > 0; })) << m_log.text().toStdString();
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return storedNode(id).m_risSyncState == CNodeData::RIS_IN_SYNC; }));
    EXPECT_TRUE(storedNode(id).m_vykSilentAt.isEmpty());
    EXPECT_TRUE(rowOf().m_vykSilentAt.isEmpty());
}

TEST_F(NodePublisherSeamTest, AProcessorThatClosesTheConnectionAtOnceIsNotKeptSilent)
{
    const QString id = QStringLiteral("esx-0");
    (void)prepare(m_processor, true);
    m_processor.setDown(true);
    EXPECT_EQ(recoverMarkedNode(CNodeData::NODE_SCHEDULED, 1), 1);
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] {
        return m_log.text().contains(QStringLiteral("Processor %1 left a request without answer").arg(address(2)));
    })) << m_log.text().toStdString();
    // What the walk handed back is stored before its step's answer ends the pass.
    EXPECT_EQ(storedNode(id).m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << "still owed";
    EXPECT_TRUE(storedNode(id).m_vykSilentAt.isEmpty()) << "the next poll publishes there again";
}
