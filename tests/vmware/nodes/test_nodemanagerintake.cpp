// Nodes survive a restart whole, and appliance requests become nodes: created for new hosts,
// refreshed for known ones without ever losing a running deployment's state.
#include <gtest/gtest.h>

#include <functional>

#include <QDateTime>
#include <QSignalSpy>

#include "nodetestutil.h"

namespace {

// Whether the node table keeps its node from the order: its run goes on or its outcome stands.
bool keepsNodeFrom(CNodeManager& nodes, const CTessuraRequest& order)
{
    const COrderVerdict::Kind kind = nodes.judgeOrder(order).kind;
    return kind == COrderVerdict::OUTCOME_STANDS || kind == COrderVerdict::RUN_GOES_ON;
}

class NodeIntakeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_db.ready());
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
    }

    // A copy of the stored node (a CNodeData copy carries the record members only: the node's
    // fields travel in a fresh object).
    NodeDataPtr stored(const QString& id)
    {
        NodeDataPtr copy(new CNodeData());
        EXPECT_EQ(mp_nodes->getNodeData(id, copy.data()), 0) << id.toStdString();
        return copy;
    }

    // Sets a stored node's state the way the job executor does, on its copy of the node.
    void setState(const QString& id, CNodeData::nodeStatus state)
    {
        NodeDataPtr given = stored(id);
        NodeDataList list{given};
        EXPECT_FALSE(mp_nodes->updateStageResultsWithNodeManager(list, state, false, QString()));
    }

    // A new node taken in with its order ("profile-" + its id), the service's reboot mode set first.
    QString takeNodeInMode(int index, bool serviceReboots)
    {
        if (mp_nodes->getAutoMode() != serviceReboots) {
            EXPECT_EQ(mp_nodes->setAutoMode(serviceReboots), CNodeManager::MODE_CHANGED);
        }
        const QString id = QStringLiteral("esx-%1").arg(index);
        mp_nodes->slotNodeManagerUpdateNodeData({makeRequest(id, QStringLiteral("profile-") + id)});
        return id;
    }

    // The node's order deployed a minute ago, waiting for its reboot.
    void deployWaitingForReboot(const QString& id)
    {
        NodeDataPtr result(new CNodeData());
        result->m_nodeId = id;
        result->m_qomId = QStringLiteral("Baseline-1");
        result->m_installType = QStringLiteral("FirmwareOnly");
        result->m_state = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
        result->m_installerSuccess = true;
        result->m_deployEndMs = QDateTime::currentMSecsSinceEpoch() - 60000;
        NodeDataList list{result};
        ASSERT_FALSE(mp_nodes->updateDeployResultsWithNodeManager(list, false));
    }

    CNodeDatabaseRoot m_db;
    CNodeManager* mp_nodes = nullptr; // owned by m_db
};

} // namespace

TEST_F(NodeIntakeTest, ANodeInStateTenWithItsInventoryComesBackWholeAfterARestart)
{
    mp_nodes->slotNodeManagerUpdateNodeData({makeRequest(QStringLiteral("esx-1"), QStringLiteral("profile-1"))});

    NodeDataPtr result(new CNodeData());
    result->m_nodeId = QStringLiteral("esx-1");
    result->m_qomId = QStringLiteral("baseline-1"); // letter case is no change of request
    result->m_installType = QStringLiteral("firmwareonly");
    result->m_state = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
    result->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
    result->m_installerSuccess = true;
    result->m_hasFailedDependency = true;
    result->m_hasOmittedComponents = true;
    result->m_componentCount = 2;
    result->m_firmwareCompCount = 1;
    result->m_softwareCompCount = 1;
    result->m_nodeStatusText = QStringLiteral("SuccessRebootRequired");
    result->m_messageId = RC_SUCCESS;
    result->m_additionalMessageIds = {RC_VYK_VERSION_MISMATCH, RC_VYK_NOT_REACHABLE};
    result->m_deployedComponents = {makeComponent(QStringLiteral("nic"), QStringLiteral("SuccessRebootRequired")),
                                    makeComponent(QStringLiteral("bios"), QStringLiteral("Success"))};
    result->m_failedDependencies = {makeComponent(QStringLiteral("raid"), QStringLiteral("Failed"))};
    NodeDataList list{result};
    ASSERT_FALSE(mp_nodes->updateDeployResultsWithNodeManager(list, false));

    CNodeManager* restarted = m_db.restart();
    ASSERT_TRUE(m_db.loaded());
    CNodeData node;
    ASSERT_EQ(restarted->getNodeData(QStringLiteral("esx-1"), &node), 0);
    EXPECT_EQ(node.m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
    EXPECT_TRUE(node.m_installerSuccess);
    EXPECT_TRUE(node.m_hasFailedDependency);
    EXPECT_TRUE(node.m_hasOmittedComponents);
    EXPECT_EQ(node.m_componentCount, 2);
    EXPECT_EQ(node.m_firmwareCompCount, 1);
    EXPECT_EQ(node.m_softwareCompCount, 1);
    EXPECT_EQ(node.m_nodeStatusText, QStringLiteral("SuccessRebootRequired"));
    EXPECT_EQ(node.m_additionalMessageIds, (QList<RetCode>{RC_VYK_VERSION_MISMATCH, RC_VYK_NOT_REACHABLE}));
    EXPECT_EQ(node.m_jobId, QStringLiteral("profile-1"));
    EXPECT_EQ(node.m_vcenterIp, QStringLiteral("vc-a"));
    EXPECT_EQ(node.m_serverHardwareId, QStringLiteral("hw-esx-1"));
    EXPECT_EQ(node.m_qomVersion, QStringLiteral("NA"));
    ASSERT_EQ(node.m_deployedComponents.size(), 2);
    bool ok = false;
    EXPECT_EQ(node.m_deployedComponents.at(0)->gs(QStringLiteral("ComponentName"), ok), QStringLiteral("nic"));
    EXPECT_EQ(node.m_deployedComponents.at(0)->gs(QStringLiteral("DeploymentResult"), ok),
              QStringLiteral("SuccessRebootRequired"));
    EXPECT_EQ(node.m_deployedComponents.at(1)->gs(QStringLiteral("ComponentName"), ok), QStringLiteral("bios"));
    ASSERT_EQ(node.m_failedDependencies.size(), 1);
    EXPECT_EQ(node.m_failedDependencies.at(0)->gs(QStringLiteral("ComponentName"), ok), QStringLiteral("raid"));

    // A new request (another baseline: the same order would not take the node back over its
    // run) clears the results, and a restart does not bring them back.
    TessuraRequestPtr next = makeRequest(QStringLiteral("esx-1"), QStringLiteral("profile-1"));
    next->m_qomId = QStringLiteral("Baseline-2");
    restarted->slotNodeManagerUpdateNodeData({next});
    CNodeManager* again = m_db.restart();
    ASSERT_EQ(again->getNodeData(QStringLiteral("esx-1"), &node), 0);
    EXPECT_EQ(node.m_state, CNodeData::NODE_REQUEST_ACCEPTED);
    EXPECT_TRUE(node.m_deployedComponents.isEmpty());
    EXPECT_TRUE(node.m_failedDependencies.isEmpty());
    EXPECT_EQ(node.m_componentCount, 0);
    EXPECT_FALSE(node.m_installerSuccess);
    // The failed publication is still owed.
    EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
}

TEST_F(NodeIntakeTest, AHostIdThatLooksLikeConditionSyntaxIsStoredAndFoundAsItStands)
{
    // Two IDs that a condition built from text would confuse.
    const QString tricky = QStringLiteral("esx} OR node_id = {esx-2");
    mp_nodes->slotNodeManagerUpdateNodeData(
        {makeRequest(QStringLiteral("esx-2"), QStringLiteral("profile-2")), makeRequest(tricky, QStringLiteral("profile-t"))});
    setState(tricky, CNodeData::NODE_STAGE_FAILED);

    CNodeManager* restarted = m_db.restart();
    CNodeData node;
    ASSERT_EQ(restarted->getNodeData(tricky, &node), 0);
    EXPECT_EQ(node.m_state, CNodeData::NODE_STAGE_FAILED);
    ASSERT_EQ(restarted->getNodeData(QStringLiteral("esx-2"), &node), 0);
    EXPECT_EQ(node.m_state, CNodeData::NODE_REQUEST_ACCEPTED);
}

TEST_F(NodeIntakeTest, RequestStatusAndCurrentStateDecideTheRefreshedState)
{
    struct Case {
        int current;
        int requestStatus;
        int expected;
    };
    const QList<Case> cases{
        {CNodeData::NODE_REQUEST_ACCEPTED, 5, CNodeData::NODE_SCHEDULED},
        {CNodeData::NODE_ACTIVATED, 6, CNodeData::NODE_SCHEDULE_DELAYED},
        {CNodeData::NODE_INSTALL_SUCCESS, 3, CNodeData::NODE_REQUEST_ACCEPTED},
        {CNodeData::NODE_STAGE_FAILED, 4, CNodeData::NODE_REQUEST_ACCEPTED},
        // A run is working on these: the state stays until the run ends.
        {CNodeData::NODE_DEPLOYING, 5, CNodeData::NODE_DEPLOYING},
        {CNodeData::NODE_STAGING, 4, CNodeData::NODE_STAGING},
        {CNodeData::NODE_STAGED, 6, CNodeData::NODE_STAGED},
        {CNodeData::NODE_ACTIVATING, 4, CNodeData::NODE_ACTIVATING},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("from %1 with status %2").arg(c.current).arg(c.requestStatus).toStdString());
        const QString id = QStringLiteral("esx-%1").arg(i++);
        mp_nodes->slotNodeManagerUpdateNodeData({makeRequest(id, QStringLiteral("profile"))});
        setState(id, static_cast<CNodeData::nodeStatus>(c.current));
        TessuraRequestPtr refresh = makeRequest(id, QStringLiteral("profile"), c.requestStatus);
        refresh->m_qomId = QStringLiteral("Baseline-2");
        mp_nodes->slotNodeManagerUpdateNodeData({refresh});
        const NodeDataPtr node = stored(id);
        EXPECT_EQ(int(node->m_state), c.expected);
        // Another order is taken over an outcome or a wait; while a run goes on the node keeps
        // the order it runs, and the other waits for the run's end.
        const bool running = c.expected == c.current && c.current != CNodeData::NODE_REQUEST_ACCEPTED;
        EXPECT_EQ(node->m_qomId, running ? QStringLiteral("Baseline-1") : QStringLiteral("Baseline-2"));
    }
    EXPECT_EQ(mp_nodes->isCommandAllowed(), 1);
}

TEST_F(NodeIntakeTest, IntakeCreatesRefreshesAndRecordsUnreachableProcessors)
{
    QSignalSpy done(mp_nodes, &CNodeManager::signalNodeUpdateDone);

    // Unreachable at intake, on the appliance's path: recorded, and nothing is signalled.
    mp_nodes->slotPendingFailedTessuraRequests({makeRequest(QStringLiteral("esx-1"), QStringLiteral("p-1"), 4, 2)});
    EXPECT_EQ(done.count(), 0);
    NodeDataPtr node = stored(QStringLiteral("esx-1"));
    EXPECT_EQ(node->m_state, CNodeData::NODE_REQUEST_ACCEPTED);
    EXPECT_EQ(node->m_risSyncState, CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE);
    EXPECT_EQ(node->m_messageId, RC_VYK_NOT_REACHABLE);
    EXPECT_EQ(node->m_qomVersion, QStringLiteral("NA"));
    EXPECT_EQ(node->m_operationRequestor, QString::fromLatin1(CNodeManager::OPERATION_REQUESTOR));

    // Reachable again, with the host moved to another vCenter; the same host twice in one list
    // ends with the second request's values.
    TessuraRequestPtr moved = makeRequest(QStringLiteral("esx-1"), QStringLiteral("p-1"));
    moved->m_vcenterIp = QStringLiteral("vc-b");
    TessuraRequestPtr later = makeRequest(QStringLiteral("esx-1"), QStringLiteral("p-1b"));
    later->m_vcenterIp = QStringLiteral("vc-b");
    mp_nodes->slotNodeManagerUpdateNodeData({moved, later});
    ASSERT_EQ(done.count(), 1);
    node = stored(QStringLiteral("esx-1"));
    EXPECT_EQ(node->m_risSyncState, CNodeData::RIS_IN_SYNC);
    EXPECT_EQ(node->m_messageId, RC_SUCCESS);
    EXPECT_EQ(node->m_vcenterIp, QStringLiteral("vc-b"));
    EXPECT_EQ(node->m_jobId, QStringLiteral("p-1b"));
    EXPECT_EQ(node->m_qomVersion, QString(""));

    // An empty list still answers the job manager; a request without a host makes no node.
    TessuraRequestPtr hostless = makeRequest(QStringLiteral("esx-9"), QStringLiteral("p-9"));
    hostless->m_hostId.clear();
    mp_nodes->slotNodeManagerUpdateNodeData({hostless});
    mp_nodes->slotNodeManagerUpdateNodeData({});
    EXPECT_EQ(done.count(), 3);
    QStringList ids;
    NodeDataList all;
    mp_nodes->getNodeDataList(ids, all);
    EXPECT_EQ(ids, QStringList{QStringLiteral("esx-1")});
}

namespace {

hostData vcenterHost(const QString& id, const QString& uuid, const QString& vcenter = QStringLiteral("vc-b"))
{
    hostData host;
    host.hostId = id;
    host.hostIp = QStringLiteral("10.0.9.1");
    host.profileUuid = uuid;
    host.vCenterIp = vcenter;
    return host;
}

} // namespace

// The hosts vCenter lists: unknown ones become Pending nodes, a changed hardware UUID marks its
// node RequestChanged (not while a run works on it), and what changed is in the rows, so a
// restart finds it.
TEST_F(NodeIntakeTest, VcenterHostsCreateAndChangeNodesAndEveryChangeIsStored)
{
    mp_nodes->slotNodeManagerUpdateNodeData({makeRequest(QStringLiteral("esx-1"), QStringLiteral("uuid-1")),
                                             makeRequest(QStringLiteral("esx-2"), QStringLiteral("uuid-2")),
                                             makeRequest(QStringLiteral("esx-3"), QStringLiteral("uuid-3"))});
    setState(QStringLiteral("esx-2"), CNodeData::NODE_DEPLOYING);

    hostData removed = vcenterHost(QStringLiteral("esx-gone"), QStringLiteral("uuid-gone"));
    removed.removed = true;
    const struct {
        const char* what;
        hostData host;
        bool present;
        int state;
        const char* jobId;
        const char* vcenter;
    } cases[] = {
        {"unknown host", vcenterHost(QStringLiteral("esx-new"), QStringLiteral("uuid-new")), true, CNodeData::NODE_PENDING,
         "uuid-new", "vc-b"},
        {"known host with a new hardware UUID", vcenterHost(QStringLiteral("esx-1"), QStringLiteral("uuid-1b")), true,
         CNodeData::NODE_REQUEST_CHANGED, "uuid-1b", "vc-a"},
        {"known host in a deployment with a new hardware UUID", vcenterHost(QStringLiteral("esx-2"), QStringLiteral("uuid-2b")),
         true, CNodeData::NODE_DEPLOYING, "uuid-2b", "vc-a"},
        {"known host whose UUID differs in letter case only", vcenterHost(QStringLiteral("esx-3"), QStringLiteral("UUID-3")),
         true, CNodeData::NODE_REQUEST_ACCEPTED, "uuid-3", "vc-a"},
        {"known host whose UUID vCenter does not tell", vcenterHost(QStringLiteral("esx-3"), QString()), true,
         CNodeData::NODE_REQUEST_ACCEPTED, "uuid-3", "vc-a"},
        {"host vCenter removed", removed, false, 0, "", ""},
        {"host without an ID", vcenterHost(QString(), QStringLiteral("uuid-x")), false, 0, "", ""},
    };
    HostDataMultiHash hosts;
    for (const auto& c : cases)
        hosts.insert(c.host.hostId, c.host);
    mp_nodes->slotNodeManagerUpdateHostData(hosts);
    EXPECT_TRUE(mp_nodes->unsavedNodeIds().isEmpty());

    CNodeManager* restarted = m_db.restart();
    ASSERT_TRUE(m_db.loaded());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CNodeData node;
        ASSERT_EQ(restarted->getNodeData(c.host.hostId, &node), c.present ? 0 : 1);
        if (!c.present)
            continue;
        EXPECT_EQ(int(node.m_state), c.state);
        EXPECT_EQ(node.m_jobId, QLatin1String(c.jobId));
        EXPECT_EQ(node.m_vcenterIp, QLatin1String(c.vcenter));
    }
    QStringList ids;
    NodeDataList all;
    restarted->getNodeDataList(ids, all);
    EXPECT_EQ(ids.size(), 4);
}

// A node made from a vCenter host whose save fails is kept for another save, not lost.
TEST_F(NodeIntakeTest, AVcenterHostWhoseSaveFailsIsSavedAgainLater)
{
    const QString id = QStringLiteral("esx-new");
    HostDataMultiHash hosts;
    hosts.insert(id, vcenterHost(id, QStringLiteral("uuid-new")));
    CDBConnection::setWriteFailures(1, 1000000, QStringLiteral("CNodeData"));
    mp_nodes->slotNodeManagerUpdateHostData(hosts);
    CDBConnection::setWriteFailures(0, 0);
    EXPECT_EQ(mp_nodes->unsavedNodeIds(), QStringList{id});

    EXPECT_EQ(mp_nodes->retryUnsavedSaves(), 0);
    CNodeManager* restarted = m_db.restart();
    CNodeData node;
    ASSERT_EQ(restarted->getNodeData(id, &node), 0);
    EXPECT_EQ(node.m_state, CNodeData::NODE_PENDING);
    EXPECT_EQ(node.m_jobId, QStringLiteral("uuid-new"));
}

// A request whose processor did not answer, for a node that already ran that very order: the
// node keeps its run (state, results, processor, hardware, bundle, flag) and shows the processor
// unreachable with the run's message held, a publication still owed stays owed; the next answer
// of the processor ends that and shows the run's message again, and an address it answers on
// that differs is taken in place, as does a publication the processor takes. A retry of the
// outcome, or another order over it, leaves the node as it is too, until a poll that reads the
// processor takes it up. Any other request refreshes the node as before, except that a Scheduled
// node keeps its schedule.
TEST_F(NodeIntakeTest, ASilentProcessorLeavesTheRunOfTheOrderItsNodeRanAlone)
{
    const QString id = QStringLiteral("esx-1");
    const QString profile = QStringLiteral("profile-1");
    mp_nodes->slotNodeManagerUpdateNodeData({makeRequest(id, profile)});
    const auto deployed = [&](CNodeData::nodeStatus state, CNodeData::RISSyncStatus sync, RetCode message) {
        NodeDataPtr result(new CNodeData());
        result->m_nodeId = id;
        result->m_qomId = QStringLiteral("Baseline-1");
        result->m_installType = QStringLiteral("FirmwareOnly");
        result->m_state = CNodeData::NODE_INSTALL_SUCCESS;
        result->m_installerSuccess = true;
        result->m_componentCount = 1;
        result->m_nodeStatusText = QStringLiteral("Success");
        result->m_messageId = message;
        result->m_deployedComponents = {makeComponent(QStringLiteral("nic"), QStringLiteral("Success"))};
        NodeDataList list{result};
        ASSERT_FALSE(mp_nodes->updateDeployResultsWithNodeManager(list, false));
        NodeDataPtr node = stored(id);
        node->m_state = state;
        node->m_risSyncState = sync;
        node->m_messageId = message;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(*node), 0);
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
    };
    // What a silent processor's request carries after a start: no address, hardware or bundle,
    // a force flag not read.
    const auto silent = [&] {
        TessuraRequestPtr request = makeRequest(id, profile, 4, 2);
        request->m_vykIp.clear();
        request->m_serverHardwareId.clear();
        request->m_qomUri.clear();
        request->m_forceInstall = true;
        request->m_forceFlagRead = false;
        return request;
    };

    const struct {
        const char* what;
        CNodeData::nodeStatus state;
        CNodeData::RISSyncStatus sync;
        RetCode message;
        CNodeData::RISSyncStatus syncWhileSilent;
    } cases[] = {
        {"Activated, shown", CNodeData::NODE_ACTIVATED, CNodeData::RIS_IN_SYNC, RC_SUCCESS, CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE},
        {"Activated, its publication owed", CNodeData::NODE_ACTIVATED, CNodeData::RIS_MARKED_FOR_RECOVERY, RC_SUCCESS,
         CNodeData::RIS_MARKED_FOR_RECOVERY},
        {"ActivateFailed, reboot by hand", CNodeData::NODE_ACTIVATE_FAILED, CNodeData::RIS_IN_SYNC, RC_REBOOT_COMMAND_EXECUTION_FAILED,
         CNodeData::RIS_VYK_UNREACHABLE_AT_INTAKE},
        {"Activating", CNodeData::NODE_ACTIVATING, CNodeData::RIS_MARKED_FOR_RECOVERY, RC_SUCCESS,
         CNodeData::RIS_MARKED_FOR_RECOVERY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        deployed(c.state, c.sync, c.message);
        for (int poll = 0; poll < 2; ++poll)
            mp_nodes->slotPendingFailedTessuraRequests({silent()});
        NodeDataPtr node = stored(id);
        EXPECT_EQ(node->m_state, c.state);
        EXPECT_EQ(node->m_risSyncState, c.syncWhileSilent);
        EXPECT_EQ(node->m_messageId, RC_VYK_NOT_REACHABLE);
        EXPECT_EQ(node->m_runMessageId, c.message);
        EXPECT_EQ(node->m_vykIp, QStringLiteral("10.1.0.1"));
        EXPECT_EQ(node->m_serverHardwareId, QStringLiteral("hw-esx-1"));
        EXPECT_FALSE(node->m_qomUri.isEmpty());
        EXPECT_FALSE(node->m_forceFlag);
        EXPECT_TRUE(node->m_installerSuccess);
        EXPECT_EQ(node->m_componentCount, 1);
        EXPECT_EQ(node->m_deployedComponents.size(), 1);

        // The processor answers, on another of its addresses, after a restart.
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        TessuraRequestPtr answered = makeRequest(id, profile);
        answered->m_vykIp = QStringLiteral("10.2.0.1");
        mp_nodes->slotProcessorsAnswered({answered});
        node = stored(id);
        EXPECT_EQ(node->m_state, c.state);
        EXPECT_EQ(node->m_messageId, c.message);
        EXPECT_EQ(node->m_risSyncState, c.sync == CNodeData::RIS_MARKED_FOR_RECOVERY ? c.sync : CNodeData::RIS_IN_SYNC);
        EXPECT_EQ(node->m_vykIp, QStringLiteral("10.2.0.1"));
        EXPECT_TRUE(node->m_installerSuccess);
        node->m_vykIp = QStringLiteral("10.1.0.1");
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(*node), 0);
        mp_nodes = m_db.restart();
    }

    // The processor answers the recovery's activation publication instead of a poll's probe (it
    // came back after the probe). The publication carries the node as it was handed out, still
    // "unreachable"; one the processor took shows the run's message again, one it did not take
    // leaves the node as the polls saw it.
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "publication taken" : "publication not taken");
        deployed(CNodeData::NODE_ACTIVATED, CNodeData::RIS_MARKED_FOR_RECOVERY, RC_SUCCESS);
        mp_nodes->slotPendingFailedTessuraRequests({silent()});
        NodeDataPtr published = stored(id);
        ASSERT_EQ(published->m_messageId, RC_VYK_NOT_REACHABLE);
        published->m_risSyncState = taken ? CNodeData::RIS_IN_SYNC : CNodeData::RIS_MARKED_FOR_RECOVERY;
        NodeDataList list{published};
        mp_nodes->updateNodeDataStates(list);
        const NodeDataPtr node = stored(id);
        EXPECT_EQ(node->m_state, CNodeData::NODE_ACTIVATED);
        EXPECT_EQ(node->m_messageId, taken ? RC_SUCCESS : RC_VYK_NOT_REACHABLE);
        EXPECT_EQ(node->m_risSyncState, published->m_risSyncState);
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        EXPECT_EQ(stored(id)->m_messageId, taken ? RC_SUCCESS : RC_VYK_NOT_REACHABLE) << "as stored";
    }

    // The same through the publication of owed deploy results, whose copy was handed out while
    // the node showed the processor silent: one the processor took shows the run's message again
    // (never the silence, nor no message at all); one it did not take leaves the silence held.
    // A copy handed out before a poll noted the silence stores the run's message beside it.
    for (const bool taken : {false, true}) {
        for (const bool silentWhenHandedOut : {true, false}) {
            SCOPED_TRACE(std::string(taken ? "results taken" : "results not taken")
                         + (silentWhenHandedOut ? ", handed out silent" : ", handed out before the silence"));
            deployed(CNodeData::NODE_INSTALL_GENERAL_FAILURE, CNodeData::RIS_MARKED_FOR_RECOVERY, RC_DYVJYR_EXECUTION_ERROR);
            NodeDataPtr handedOut = stored(id);
            mp_nodes->slotPendingFailedTessuraRequests({silent()});
            if (silentWhenHandedOut)
                handedOut = stored(id);
            const NodeDataPtr published = handedOut;
            published->m_risSyncState = taken ? CNodeData::RIS_IN_SYNC : CNodeData::RIS_MARKED_FOR_RECOVERY;
            NodeDataList list{published};
            (void)mp_nodes->updateDeployResultsWithNodeManager(list, false);
            const NodeDataPtr node = stored(id);
            EXPECT_EQ(node->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
            EXPECT_EQ(node->m_messageId, taken ? RC_DYVJYR_EXECUTION_ERROR : RC_VYK_NOT_REACHABLE);
            if (!taken) {
                EXPECT_EQ(node->m_runMessageId, RC_DYVJYR_EXECUTION_ERROR);
            }
            mp_nodes = m_db.restart();
            ASSERT_TRUE(m_db.loaded());
            EXPECT_EQ(stored(id)->m_messageId, taken ? RC_DYVJYR_EXECUTION_ERROR : RC_VYK_NOT_REACHABLE) << "as stored";
        }
    }

    // The order shown finished on the appliance since: the same order pending again is a retry,
    // and so is another baseline over the outcome an order changed after it. Met with a silent
    // processor, neither is taken up: only a poll that reads the processor hands an order to the
    // job manager, and the node keeps its outcome until then. That poll takes it up.
    for (const bool otherBaseline : {false, true}) {
        SCOPED_TRACE(otherBaseline ? "another baseline" : "a retry");
        mp_nodes->slotNodeManagerUpdateNodeData({makeRequest(id, profile)});
        deployed(CNodeData::NODE_ACTIVATED, CNodeData::RIS_IN_SYNC, RC_SUCCESS);
        mp_nodes->slotOrdersShownFinished({profile.toUpper()}, {QStringLiteral("Activated")},
                                          QDateTime::currentMSecsSinceEpoch() + 1000);
        EXPECT_TRUE(stored(id)->m_orderShownFinished);
        TessuraRequestPtr order = silent();
        if (otherBaseline)
            order->m_qomId = QStringLiteral("Baseline-2");
        const COrderVerdict::Kind kind = otherBaseline ? COrderVerdict::CHANGED_AFTER_OUTCOME : COrderVerdict::RETRIED;
        for (int poll = 0; poll < 2; ++poll)
            mp_nodes->slotPendingFailedTessuraRequests({order});
        NodeDataPtr node = stored(id);
        EXPECT_EQ(node->m_state, CNodeData::NODE_ACTIVATED);
        EXPECT_EQ(node->m_qomId, QStringLiteral("Baseline-1"));
        EXPECT_TRUE(node->m_orderShownFinished);
        EXPECT_EQ(node->m_messageId, RC_VYK_NOT_REACHABLE);
        // The poll that reaches the processor reads its server settings, the order's force flag
        // among them.
        order->m_forceInstall = false;
        readPendingOnItsPage(order);
        EXPECT_EQ(mp_nodes->judgeOrder(*order).kind, kind) << "judged alike once the processor answers";
        order->m_vykConnectivity = 0;
        mp_nodes->slotNodeManagerUpdateNodeData({order});
        node = stored(id);
        EXPECT_EQ(node->m_state, CNodeData::NODE_REQUEST_ACCEPTED);
        EXPECT_EQ(node->m_qomId, order->m_qomId);
        EXPECT_FALSE(node->m_orderShownFinished);
        EXPECT_EQ(node->m_messageId, RC_SUCCESS);
    }

    // A Scheduled node whose processor's schedule could not be read keeps waiting for it.
    mp_nodes->slotNodeManagerUpdateNodeData({makeRequest(id, profile, 5)});
    ASSERT_EQ(stored(id)->m_state, CNodeData::NODE_SCHEDULED);
    mp_nodes->slotPendingFailedTessuraRequests({silent()});
    EXPECT_EQ(stored(id)->m_state, CNodeData::NODE_SCHEDULED);
    EXPECT_EQ(stored(id)->m_messageId, RC_VYK_NOT_REACHABLE);

    // A waiting node keeps the schedule it was accepted under while its processor is silent,
    // whatever time the profile now shows and whatever state the request reports: once the
    // processor answers, a schedule moved meanwhile is seen as moved.
    for (const int reported : {4, 5, 6}) {
        SCOPED_TRACE(reported);
        TessuraRequestPtr accepted = makeRequest(id, profile, 6);
        accepted->m_scheduled = true;
        accepted->m_scheduleDateTime = QStringLiteral("2026-03-01T10:40:00Z");
        accepted->m_scheduleDelayedDateTime = QStringLiteral("2026-03-01T11:00:00.000Z");
        accepted->m_scheduleStatus = QStringLiteral("Waiting");
        accepted->m_scheduledType = QStringLiteral("OneTime");
        mp_nodes->slotNodeManagerUpdateNodeData({accepted});
        ASSERT_EQ(stored(id)->m_state, CNodeData::NODE_SCHEDULE_DELAYED);
        TessuraRequestPtr moved = silent();
        moved->m_updateStatus = reported;
        moved->m_scheduleDateTime = QStringLiteral("2026-03-01T12:30:00Z");
        moved->m_scheduleDelayedDateTime.clear();
        moved->m_scheduleStatus.clear();
        mp_nodes->slotPendingFailedTessuraRequests({moved});
        const NodeDataPtr node = stored(id);
        EXPECT_EQ(node->m_state, reported == 5 ? CNodeData::NODE_SCHEDULED : CNodeData::NODE_SCHEDULE_DELAYED);
        EXPECT_EQ(node->m_scheduleDateTime, accepted->m_scheduleDateTime);
        EXPECT_EQ(node->m_scheduleDelayedDateTime, accepted->m_scheduleDelayedDateTime);
        EXPECT_EQ(node->m_scheduleStatus, accepted->m_scheduleStatus);
        EXPECT_EQ(node->m_scheduledType, accepted->m_scheduledType);
        EXPECT_TRUE(node->m_scheduledNode);
        EXPECT_EQ(node->m_messageId, RC_VYK_NOT_REACHABLE);
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        EXPECT_EQ(stored(id)->m_scheduleDateTime, accepted->m_scheduleDateTime) << "as stored";
    }
}

// A node that owes its processor a publication is offered to the poll, and takes the address
// where its processor accepted its server's session in place, stored: its state, results and the
// owed publication stay, a run's message held behind "unreachable" is shown again. Only a node
// still as the poll found it moves: the same profile, the address the poll found dead and the
// publication still owed.
TEST_F(NodeIntakeTest, AnOwingNodeTakesTheAddressWhereItsProcessorAnswersOnlyAsThePollFoundIt)
{
    const QString id = QStringLiteral("esx-1");
    const QString profile = QStringLiteral("profile-1");
    const QString dead = QStringLiteral("10.1.0.1");
    const QString found = QStringLiteral("10.2.0.1");
    mp_nodes->slotNodeManagerUpdateNodeData({makeRequest(id, profile)});
    mp_nodes->slotNodeManagerUpdateNodeData({makeRequest(QStringLiteral("esx-2"), QStringLiteral("profile-2"))});
    const auto owing = [&](CNodeData::RISSyncStatus sync) {
        NodeDataPtr node = stored(id);
        node->m_state = CNodeData::NODE_ACTIVATED;
        node->m_risSyncState = sync;
        node->m_installerSuccess = true;
        node->m_messageId = RC_VYK_NOT_REACHABLE;
        node->m_runMessageId = RC_SUCCESS;
        node->m_vykIp = dead;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(*node), 0);
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
    };

    owing(CNodeData::RIS_MARKED_FOR_RECOVERY);
    const NodeDataList offered = mp_nodes->nodesOwingPublication();
    ASSERT_EQ(offered.size(), 1) << "only the node that owes a publication";
    EXPECT_EQ(offered.first()->m_nodeId, id);
    EXPECT_EQ(offered.first()->m_vykIp, dead);
    EXPECT_EQ(offered.first()->m_serverHardwareId, QStringLiteral("hw-esx-1"));
    EXPECT_EQ(offered.first()->m_applianceIp, QStringLiteral("appliance-1"));

    const struct {
        const char* what;
        QString profile;
        QString from;
    } changed[] = {{"another profile's order", QStringLiteral("profile-9"), dead},
                   {"another address since", profile, QStringLiteral("10.3.0.1")}};
    for (const auto& c : changed) {
        SCOPED_TRACE(c.what);
        mp_nodes->slotProcessorAnswersElsewhere(id, c.profile, c.from, found);
        EXPECT_EQ(stored(id)->m_vykIp, dead);
    }
    owing(CNodeData::RIS_IN_SYNC);
    mp_nodes->slotProcessorAnswersElsewhere(id, profile, dead, found);
    EXPECT_EQ(stored(id)->m_vykIp, dead) << "published since: nothing is owed";

    owing(CNodeData::RIS_MARKED_FOR_RECOVERY);
    mp_nodes->slotProcessorAnswersElsewhere(id, profile, dead, found);
    mp_nodes = m_db.restart();
    ASSERT_TRUE(m_db.loaded());
    const NodeDataPtr node = stored(id);
    EXPECT_EQ(node->m_vykIp, found);
    EXPECT_EQ(node->m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(node->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << "the publication is still owed";
    EXPECT_TRUE(node->m_installerSuccess);
    EXPECT_EQ(node->m_messageId, RC_SUCCESS);
    EXPECT_EQ(stored(QStringLiteral("esx-2"))->m_vykIp, QStringLiteral("10.1.0.2"));
}

// What the appliance shows of an order is a word on its run only when the poll that read it began
// after the run ended: a lagging appliance that still shows the order as it stood while the run
// went on marks nothing, so the order shown pending again after that is no retry and is not run a
// second time, also after a restart. A read begun after the end marks the order shown finished,
// and the order pending again is then a retry.
TEST_F(NodeIntakeTest, OnlyAReadBegunAfterTheRunsEndShowsItsOrderFinished)
{
    const struct {
        const char* what;
        QString host;
        qint64 readAfterEndMs;
        bool shownFinished;
    } cases[] = {
        {"read begun a second before the run's end", QStringLiteral("esx-1"), -1000, false},
        {"read begun a second after the run's end", QStringLiteral("esx-2"), 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString profile = QStringLiteral("profile-") + c.host;
        mp_nodes->slotNodeManagerUpdateNodeData({makeRequest(c.host, profile)});
        const qint64 endMs = QDateTime::currentMSecsSinceEpoch();
        NodeDataPtr result(new CNodeData());
        result->m_nodeId = c.host;
        result->m_qomId = QStringLiteral("Baseline-1");
        result->m_installType = QStringLiteral("FirmwareOnly");
        result->m_state = CNodeData::NODE_INSTALL_SUCCESS;
        result->m_installerSuccess = true;
        result->m_deployEndMs = endMs;
        NodeDataList list{result};
        ASSERT_FALSE(mp_nodes->updateDeployResultsWithNodeManager(list, false));
        const TessuraRequestPtr pending = readPendingOnItsPage(makeRequest(c.host, profile, 1));
        ASSERT_TRUE(keepsNodeFrom(*mp_nodes, *pending)) << "the run itself";

        // The poll's reads began then; what it read shows the order neither pending nor
        // scheduled, and the order shows pending again after it.
        mp_nodes->slotOrdersShownFinished({profile}, {QStringLiteral("Installing")}, endMs + c.readAfterEndMs);
        EXPECT_EQ(stored(c.host)->m_orderShownFinished, c.shownFinished);
        EXPECT_EQ(keepsNodeFrom(*mp_nodes, *pending), !c.shownFinished) << "kept from a second run";
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        EXPECT_EQ(stored(c.host)->m_orderShownFinished, c.shownFinished);
        EXPECT_EQ(keepsNodeFrom(*mp_nodes, *pending), !c.shownFinished) << "kept from a second run after a restart";
    }
}

// What the appliance showed counts as the order shown finished only where the node held the
// outcome it holds now before the poll's read began: a read begun while the run went on (the
// reboot the service asks for, waited for or watched) shows a state of that run, whatever the
// node has reached by the time the note is taken, so the same order pending again is no retry.
// A start loads each state as in place before any read of its own.
TEST_F(NodeIntakeTest, TheAppliancesViewCountsOnlyForAnOutcomeInPlaceBeforeTheReadBegan)
{
    const struct {
        const char* what;
        bool serviceReboots;
        // The states the node passes through before the read begins, and after.
        QList<CNodeData::nodeStatus> before;
        QList<CNodeData::nodeStatus> after;
        bool shownFinished;
    } cases[] = {
        {"activating at the read, its reboot refused after", true, {CNodeData::NODE_ACTIVATING},
         {CNodeData::NODE_ACTIVATE_FAILED}, false},
        {"waiting for the service's reboot at the read, refused after", true, {},
         {CNodeData::NODE_ACTIVATING, CNodeData::NODE_ACTIVATE_FAILED}, false},
        {"activating at the read, activated after", true, {CNodeData::NODE_ACTIVATING}, {CNodeData::NODE_ACTIVATED},
         false},
        {"installed at the read, given up after (watching the reboot)", false, {}, {CNodeData::NODE_ACTIVATE_FAILED},
         false},
        {"installed before the read (watching the reboot)", false, {}, {}, true},
        {"activate failed before the read", true, {CNodeData::NODE_ACTIVATING, CNodeData::NODE_ACTIVATE_FAILED}, {},
         true},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString id = takeNodeInMode(i++, c.serviceReboots);
        const QString profile = QStringLiteral("profile-") + id;
        deployWaitingForReboot(id);
        if (HasFatalFailure())
            return;
        for (CNodeData::nodeStatus state : c.before)
            setState(id, state);
        // A millisecond before the next change: whatever follows reached its state after it.
        const qint64 readAtMs =
            c.after.isEmpty() ? QDateTime::currentMSecsSinceEpoch() + 1000 : QDateTime::currentMSecsSinceEpoch() - 1;
        for (CNodeData::nodeStatus state : c.after)
            setState(id, state);

        mp_nodes->slotOrdersShownFinished({profile}, {CNodeData::convertNodeStateToString(stored(id)->m_state)},
                                          readAtMs);
        EXPECT_EQ(stored(id)->m_orderShownFinished, c.shownFinished);
        // The same order shown pending again: an operator's retry only where it was shown finished.
        const TessuraRequestPtr same = readPendingOnItsPage(makeRequest(id, profile, 1));
        const COrderVerdict::Kind kind = mp_nodes->judgeOrder(*same).kind;
        if (COrderVerdict::isOutcomeState(stored(id)->m_state, c.serviceReboots)
            && !COrderVerdict::isRebootWaitState(stored(id)->m_state)) {
            EXPECT_EQ(kind, c.shownFinished ? COrderVerdict::RETRIED : COrderVerdict::OUTCOME_STANDS);
        }
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        EXPECT_EQ(stored(id)->m_orderShownFinished, c.shownFinished) << "after a restart";
    }

    // After a start, each state counts as in place before the start's own reads.
    const QString id = QStringLiteral("esx-0");
    ASSERT_FALSE(stored(id)->m_orderShownFinished);
    mp_nodes->slotOrdersShownFinished({QStringLiteral("profile-esx-0")},
                                      {CNodeData::convertNodeStateToString(stored(id)->m_state)},
                                      QDateTime::currentMSecsSinceEpoch());
    EXPECT_TRUE(stored(id)->m_orderShownFinished);
}

// The appliance's showing the order finished belongs to the outcome it was read for: once the
// node leaves it (the reboot a mode change to reboots asked for, and the Activated after it; a
// watched reboot turning an ActivateFailed into Activated), the same order pending again, read
// before the new outcome is taken anywhere, is that order's own Pending and starts nothing; also
// after a restart. An outcome still held keeps its mark, and the Pending is a retry.
TEST_F(NodeIntakeTest, TheOrderShownFinishedEndsWithTheOutcomeItWasReadFor)
{
    const struct {
        const char* what;
        bool serviceReboots;
        // The states the node passes through before the appliance's read, then the mode it is
        // set to, then the states after the read.
        QList<CNodeData::nodeStatus> before;
        bool rebootsAfter;
        QList<CNodeData::nodeStatus> after;
        bool retried;
    } cases[] = {
        {"installed without reboots, the mode set to reboots, activated", false, {}, true,
         {CNodeData::NODE_ACTIVATING, CNodeData::NODE_ACTIVATED}, false},
        {"installed without reboots, the mode set to reboots, reboot refused", false, {}, true,
         {CNodeData::NODE_ACTIVATING, CNodeData::NODE_ACTIVATE_FAILED}, false},
        {"activate failed, its watched reboot shows", true, {CNodeData::NODE_ACTIVATING, CNodeData::NODE_ACTIVATE_FAILED},
         true, {CNodeData::NODE_ACTIVATED}, false},
        {"activated, nothing after", true, {CNodeData::NODE_ACTIVATING, CNodeData::NODE_ACTIVATED}, true, {}, true},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString id = takeNodeInMode(i++, c.serviceReboots);
        const QString profile = QStringLiteral("profile-") + id;
        deployWaitingForReboot(id);
        if (HasFatalFailure())
            return;
        for (CNodeData::nodeStatus state : c.before)
            setState(id, state);
        mp_nodes->slotOrdersShownFinished({profile}, {CNodeData::convertNodeStateToString(stored(id)->m_state)},
                                          QDateTime::currentMSecsSinceEpoch() + 1000);
        ASSERT_TRUE(stored(id)->m_orderShownFinished) << "what the appliance showed";
        if (mp_nodes->getAutoMode() != c.rebootsAfter) {
            ASSERT_EQ(mp_nodes->setAutoMode(c.rebootsAfter), CNodeManager::MODE_CHANGED);
        }
        const TessuraRequestPtr same = readPendingOnItsPage(makeRequest(id, profile, 1));
        if (!c.serviceReboots) {
            EXPECT_EQ(mp_nodes->judgeOrder(*same).kind, COrderVerdict::RUN_GOES_ON) << "the reboot wait, now a run";
        }
        for (CNodeData::nodeStatus state : c.after)
            setState(id, state);
        const COrderVerdict::Kind expected = c.retried ? COrderVerdict::RETRIED : COrderVerdict::OUTCOME_STANDS;
        EXPECT_EQ(stored(id)->m_orderShownFinished, c.retried);
        EXPECT_EQ(mp_nodes->judgeOrder(*same).kind, expected);
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        EXPECT_EQ(mp_nodes->judgeOrder(*same).kind, expected) << "after a restart";
    }
}

// A deployed host waiting for its reboot (10, or 17 from an older database): where the service
// asks for that reboot itself, its run goes on, so another order waits for the run's end and
// what the appliance shows meanwhile is no word on the run; where the service only watches for
// the reboot, another order is taken (the node to 2) and the same one never runs again, whatever
// the appliance showed.
TEST_F(NodeIntakeTest, TheRebootWaitIsARunOnlyWhereTheServiceAsksForTheReboot)
{
    const struct {
        const char* what;
        int state;
        bool serviceReboots;
    } cases[] = {
        {"10 with reboots", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, true},
        {"17 with reboots", CNodeData::NODE_INSTALLED_PENDING_REBOOT, true},
        {"10 without reboots", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, false},
        {"17 without reboots", CNodeData::NODE_INSTALLED_PENDING_REBOOT, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString id = takeNodeInMode(i++, c.serviceReboots);
        const QString profile = QStringLiteral("profile-") + id;
        setState(id, static_cast<CNodeData::nodeStatus>(c.state));
        const TessuraRequestPtr same = readPendingOnItsPage(makeRequest(id, profile, 1));
        mp_nodes->slotOrdersShownFinished({profile}, {QStringLiteral("InstalledPendingReboot")},
                                          QDateTime::currentMSecsSinceEpoch() + 1000);
        EXPECT_EQ(stored(id)->m_orderShownFinished, !c.serviceReboots) << "what the appliance showed meanwhile";
        EXPECT_EQ(mp_nodes->judgeOrder(*same).kind,
                  c.serviceReboots ? COrderVerdict::RUN_GOES_ON : COrderVerdict::OUTCOME_STANDS);

        const TessuraRequestPtr other = makeRequest(id, profile, 1);
        other->m_qomId = QStringLiteral("Baseline-2");
        mp_nodes->slotNodeManagerUpdateNodeData({other});
        const NodeDataPtr node = stored(id);
        EXPECT_EQ(int(node->m_state), c.serviceReboots ? c.state : int(CNodeData::NODE_REQUEST_ACCEPTED));
        EXPECT_EQ(node->m_qomId, c.serviceReboots ? QStringLiteral("Baseline-1") : QStringLiteral("Baseline-2"));
    }
}

// An order waiting for its force flag: a host without a node gets one, Pending (1), showing
// the wait; a node that ran an earlier order keeps its flag, address, state and results and shows
// the wait over its own message; a node in the middle of a run is left alone. Released, each
// shows its own message again; handed over at last, the order's refresh clears the wait.
TEST_F(NodeIntakeTest, AnOrderWaitingForItsForceFlagShowsOnItsNodeAndChangesNothingElse)
{
    // esx-2 ran a forced order; esx-3 is staging another.
    TessuraRequestPtr ran = makeRequest(QStringLiteral("esx-2"), QStringLiteral("profile-2"));
    ran->m_forceInstall = true;
    TessuraRequestPtr running = makeRequest(QStringLiteral("esx-3"), QStringLiteral("profile-3"));
    mp_nodes->slotNodeManagerUpdateNodeData({ran, running});
    setState(QStringLiteral("esx-2"), CNodeData::NODE_ACTIVATED);
    setState(QStringLiteral("esx-3"), CNodeData::NODE_STAGING);

    // The waiting orders carry what the poll read, the flag unread.
    TessuraRequestPtr fresh = makeRequest(QStringLiteral("esx-1"), QStringLiteral("profile-1"));
    TessuraRequestPtr retry = makeRequest(QStringLiteral("esx-2"), QStringLiteral("profile-2"));
    retry->m_vykIp = QStringLiteral("10.1.9.2");
    TessuraRequestPtr next = makeRequest(QStringLiteral("esx-3"), QStringLiteral("profile-3"));
    mp_nodes->slotOrdersAwaitingForceFlag({fresh, retry, next}, {});

    const NodeDataPtr made = stored(QStringLiteral("esx-1"));
    EXPECT_EQ(made->m_state, CNodeData::NODE_PENDING);
    EXPECT_EQ(made->m_messageId, RC_FORCE_FLAG_UNREAD);
    const NodeDataPtr kept = stored(QStringLiteral("esx-2"));
    EXPECT_EQ(kept->m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_TRUE(kept->m_forceFlag);
    EXPECT_EQ(kept->m_vykIp, QStringLiteral("10.1.0.2"));
    EXPECT_EQ(kept->m_messageId, RC_FORCE_FLAG_UNREAD);
    EXPECT_EQ(kept->m_runMessageId, RC_SUCCESS);
    const NodeDataPtr busy = stored(QStringLiteral("esx-3"));
    EXPECT_EQ(busy->m_state, CNodeData::NODE_STAGING);
    EXPECT_EQ(busy->m_messageId, RC_SUCCESS);
    // What was shown is stored: a restart finds it.
    CNodeManager* restarted = m_db.restart();
    ASSERT_TRUE(m_db.loaded());
    mp_nodes = restarted;
    EXPECT_EQ(stored(QStringLiteral("esx-2"))->m_messageId, RC_FORCE_FLAG_UNREAD);

    // esx-2's order is no longer shown pending; esx-1's is read and handed over.
    mp_nodes->slotOrdersAwaitingForceFlag({}, {QStringLiteral("esx-2")});
    EXPECT_EQ(stored(QStringLiteral("esx-2"))->m_messageId, RC_SUCCESS);
    fresh->m_forceInstall = true;
    fresh->m_forceFlagRead = true;
    mp_nodes->slotNodeManagerUpdateNodeData({fresh});
    const NodeDataPtr taken = stored(QStringLiteral("esx-1"));
    EXPECT_EQ(taken->m_state, CNodeData::NODE_REQUEST_ACCEPTED);
    EXPECT_TRUE(taken->m_forceFlag);
    EXPECT_EQ(taken->m_messageId, RC_SUCCESS);
}

// A request of the very order whose outcome a node holds (a failure, owed or shown, or any state
// of its run) does not take the node back to a waiting state, on the job manager's path nor on
// the silent processor's: state, results and an owed publication stay; a silent processor shows
// as it does for a run; a plain order's StageFailed found at a start stands as well. Another
// baseline, or a schedule read anew, is a request like any other.
TEST_F(NodeIntakeTest, ARequestOfTheSameOrderNeverTakesANodeBackOverItsOutcome)
{
    const QString when = QStringLiteral("2031-01-02T03:04:00.000Z");
    const struct {
        const char* what;
        CNodeData::nodeStatus state;
        bool scheduled;
        bool restartBefore;
        bool silent;
        // What the request asks beyond the order the node holds: another baseline, or another
        // schedule read from the processor.
        bool otherBaseline;
        bool otherScheduleRead;
        int expected;
    } cases[] = {
        {"plain StageFailed, owed, handed over", CNodeData::NODE_STAGE_FAILED, false, false, false, false, false, 21},
        {"plain StageFailed, owed, silent", CNodeData::NODE_STAGE_FAILED, false, false, true, false, false, 21},
        {"scheduled StageFailed after a start, handed over", CNodeData::NODE_STAGE_FAILED, true, true, false, false, false, 21},
        {"scheduled StageFailed after a start, silent", CNodeData::NODE_STAGE_FAILED, true, true, true, false, false, 21},
        {"ScheduleFailed, handed over", CNodeData::NODE_SCHEDULE_FAILED, true, false, false, false, false, 31},
        {"ScheduleFailed after a start, silent", CNodeData::NODE_SCHEDULE_FAILED, true, true, true, false, false, 31},
        {"InstallFailed, handed over", CNodeData::NODE_INSTALL_COMPONENT_FAILED, false, false, false, false, false, 14},
        {"schedule read as it was", CNodeData::NODE_SCHEDULE_FAILED, true, false, false, false, true, 31},
        // A plain failure a start found (a staging the stop cut short included) stands too: only
        // the operator's retry runs it again.
        {"plain StageFailed found at a start", CNodeData::NODE_STAGE_FAILED, false, true, false, false, false, 21},
        // Controls: a new order runs.
        {"StageFailed, another baseline", CNodeData::NODE_STAGE_FAILED, true, false, false, true, false, 29},
        {"ScheduleFailed, another schedule read", CNodeData::NODE_SCHEDULE_FAILED, true, false, false, false, true, 29},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString id = QStringLiteral("esx-%1").arg(i++);
        const QString profile = QStringLiteral("profile-") + id;
        const auto order = [&](int status, int connectivity) {
            TessuraRequestPtr request = makeRequest(id, profile, status, connectivity);
            if (c.scheduled) {
                request->m_scheduleDateTime = when;
                request->m_scheduled = true;
            }
            return request;
        };
        mp_nodes->slotNodeManagerUpdateNodeData({order(c.scheduled ? 5 : 1, 0)});
        const auto failed = [&](CNodeData::nodeStatus state) {
            NodeDataPtr given = stored(id);
            given->m_messageId = RC_DYVJYR_EXECUTION_ERROR;
            NodeDataList list{given};
            EXPECT_FALSE(mp_nodes->updateStageResultsWithNodeManager(list, state, false, QString()));
        };
        failed(c.state);
        // Its publication failed: owed to the processor.
        NodeDataPtr node = stored(id);
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(*node), 0);
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        if (!c.restartBefore) {
            // The outcome came while this start runs.
            failed(CNodeData::NODE_STAGING);
            failed(c.state);
        }

        // The processor still shows the order as it was: pending, or scheduled at its time.
        TessuraRequestPtr again = order(c.scheduled ? 5 : 1, c.silent ? 2 : 0);
        if (c.otherBaseline)
            again->m_qomId = QStringLiteral("Baseline-2");
        if (c.otherScheduleRead) {
            again->m_forceFlagRead = true;
            // The same instant written another way, or another one.
            again->m_scheduleDateTime = c.expected == int(c.state) ? QStringLiteral("2031-01-02T03:04:00Z")
                                                                    : QStringLiteral("2031-01-02T05:04:00.000Z");
        }
        for (int poll = 0; poll < 2; ++poll) {
            if (c.silent)
                mp_nodes->slotPendingFailedTessuraRequests({again});
            else
                mp_nodes->slotNodeManagerUpdateNodeData({again});
        }
        node = stored(id);
        EXPECT_EQ(int(node->m_state), c.expected);
        if (c.expected != int(c.state))
            continue;
        EXPECT_EQ(node->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << "the owed publication stays";
        EXPECT_EQ(node->m_messageId, c.silent ? RC_VYK_NOT_REACHABLE : RC_DYVJYR_EXECUTION_ERROR);
        if (c.silent) {
            EXPECT_EQ(node->m_runMessageId, RC_DYVJYR_EXECUTION_ERROR) << "held beside the silence";
            TessuraRequestPtr answered = order(c.scheduled ? 5 : 1, 0);
            mp_nodes->slotProcessorsAnswered({answered});
            node = stored(id);
            EXPECT_EQ(int(node->m_state), c.expected);
            EXPECT_EQ(node->m_messageId, RC_DYVJYR_EXECUTION_ERROR) << "shown again once it answers";
            EXPECT_EQ(node->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
        }
        const bool kept = keepsNodeFrom(*mp_nodes, *order(c.scheduled ? 5 : 1, 0));
        EXPECT_TRUE(kept) << "not handed to the job manager";
    }
}

// A StageFailed or ScheduleFailed counts as shown finished only where a poll that began after
// the server settings took it reads its order not pending, and the same order read "Pending" in the
// server settings by such a poll is the operator's retry: one read earlier, or while the failure is
// owed, may show a state of the run or an order its processor never told otherwise. When the
// failure was taken there is kept across a restart.
TEST_F(NodeIntakeTest, AFailureShowsItsOrderFinishedOnlyOnceAReadBegunAfterItWasPublished)
{
    const QString id = QStringLiteral("esx-1");
    const QString profile = QStringLiteral("profile-1");
    TessuraRequestPtr request = makeRequest(id, profile, 5);
    request->m_scheduleDateTime = QStringLiteral("2031-01-02T03:04:00.000Z");
    mp_nodes->slotNodeManagerUpdateNodeData({request});
    for (const CNodeData::nodeStatus state : {CNodeData::NODE_STAGE_FAILED, CNodeData::NODE_SCHEDULE_FAILED}) {
        SCOPED_TRACE(int(state));
        setState(id, CNodeData::NODE_SCHEDULED);
        setState(id, state);
        NodeDataPtr node = stored(id);
        node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(*node), 0);
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        const qint64 later = QDateTime::currentMSecsSinceEpoch() + 60000;
        mp_nodes->slotRecover();
        const QStringList shown{CNodeData::convertNodeStateToString(state)};
        mp_nodes->slotOrdersShownFinished({profile}, shown, later);
        EXPECT_FALSE(stored(id)->m_orderShownFinished) << "owed";
        TessuraRequestPtr retry(new CTessuraRequest(*request));
        retry->m_forceFlagRead = true;
        retry->m_settingsState = QStringLiteral("Pending");
        retry->m_settingsReadMs = later;
        EXPECT_EQ(mp_nodes->judgeOrder(*retry).kind, COrderVerdict::OUTCOME_STANDS) << "owed";

        // Taken into the server settings at takenMs: a read that began before says nothing.
        const qint64 takenMs = QDateTime::currentMSecsSinceEpoch();
        node = stored(id);
        node->m_risSyncState = CNodeData::RIS_IN_SYNC;
        node->m_outcomeTakenMs = takenMs;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(*node), 0);
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        EXPECT_EQ(stored(id)->m_outcomeTakenMs, takenMs) << "kept across a restart";
        mp_nodes->slotOrdersShownFinished({profile}, shown, takenMs - 1);
        EXPECT_FALSE(stored(id)->m_orderShownFinished) << "read before the failure was taken";
        retry->m_settingsReadMs = takenMs - 1;
        EXPECT_EQ(mp_nodes->judgeOrder(*retry).kind, COrderVerdict::OUTCOME_STANDS) << "read before it was taken";
        EXPECT_TRUE(keepsNodeFrom(*mp_nodes, *request));
        retry->m_settingsReadMs = takenMs + 1;
        EXPECT_EQ(mp_nodes->judgeOrder(*retry).kind, COrderVerdict::RETRIED) << "pending again after it was taken";
        mp_nodes->slotOrdersShownFinished({profile}, shown, later);
        EXPECT_TRUE(stored(id)->m_orderShownFinished);
        // Shown finished, a Pending of the same order is a retry whenever its page was read.
        const TessuraRequestPtr again = readPendingOnItsPage(TessuraRequestPtr(new CTessuraRequest(*request)), takenMs - 1);
        EXPECT_FALSE(keepsNodeFrom(*mp_nodes, *again)) << "pending again, it is an operator's retry";
        mp_nodes->slotNodeManagerUpdateNodeData({again});
        EXPECT_EQ(stored(id)->m_state, CNodeData::NODE_SCHEDULED);
        EXPECT_EQ(stored(id)->m_outcomeTakenMs, 0) << "a new state is not yet taken";
    }
}

// An InstallFailed the server settings took while its deploy results are still owed (sync state
// 2) is retried by the same order read "Pending" there by a poll begun after that write, and not
// by one begun before. Taking up the retry ends what the old run still owed: nothing of it is
// published any more, also after a start.
TEST_F(NodeIntakeTest, ARetryOfAnOutcomeTakenWhileItsResultsAreOwedEndsWhatTheOldRunOwed)
{
    const QString id = QStringLiteral("esx-1");
    TessuraRequestPtr request = makeRequest(id, QStringLiteral("profile-1"), 1);
    mp_nodes->slotNodeManagerUpdateNodeData({request});
    setState(id, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
    const qint64 takenMs = QDateTime::currentMSecsSinceEpoch();
    NodeDataPtr node = stored(id);
    node->m_risSyncState = CNodeData::RIS_MARKED_FOR_RECOVERY;
    node->m_outcomeTakenMs = takenMs;
    ASSERT_EQ(CNodeManager::saveNodeDataToDB(*node), 0);
    mp_nodes = m_db.restart();
    ASSERT_TRUE(m_db.loaded());

    TessuraRequestPtr retry(new CTessuraRequest(*request));
    retry->m_forceFlagRead = true;
    retry->m_settingsState = QStringLiteral("Pending");
    retry->m_settingsReadMs = takenMs - 1;
    mp_nodes->slotNodeManagerUpdateNodeData({retry});
    node = stored(id);
    EXPECT_EQ(node->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE) << "read before the write was taken";
    EXPECT_EQ(node->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << "still owed";

    retry->m_settingsReadMs = takenMs + 1;
    EXPECT_EQ(mp_nodes->judgeOrder(*retry).kind, COrderVerdict::RETRIED);
    mp_nodes->slotNodeManagerUpdateNodeData({retry});
    mp_nodes = m_db.restart();
    ASSERT_TRUE(m_db.loaded());
    node = stored(id);
    EXPECT_EQ(node->m_state, CNodeData::NODE_REQUEST_ACCEPTED);
    EXPECT_EQ(node->m_risSyncState, CNodeData::RIS_IN_SYNC) << "the old run owes nothing any more";
    EXPECT_TRUE(mp_nodes->nodesOwingPublication().isEmpty());
}

// The delay the job manager sets for a waiting order is stored on its node as its ScheduleDelayed
// goes out, not only once the processor answered: a publication refused, or cut short by a stop,
// leaves a node that still waits for that time after a restart, whatever its processor shows.
TEST_F(NodeIntakeTest, ADelayIsStoredAsItsPublicationStartsAndOutlastsARestart)
{
    const QString schedule = QStringLiteral("2026-03-01T10:40:00.000Z");
    const QString delayed = QStringLiteral("2026-03-01T11:00:00.000Z");
    TessuraRequestPtr request = makeRequest(QStringLiteral("esx-1"), QStringLiteral("profile-1"), 5);
    request->m_scheduleDateTime = schedule;
    request->m_scheduled = true;
    mp_nodes->slotNodeManagerUpdateNodeData({request});

    NodeDataPtr given = stored(QStringLiteral("esx-1"));
    given->m_scheduleDelayedDateTime = delayed;
    NodeDataList list{given};
    EXPECT_FALSE(mp_nodes->updateStageResultsWithNodeManager(list, CNodeData::NODE_SCHEDULE_DELAYED, false, QString()));

    mp_nodes = m_db.restart();
    ASSERT_TRUE(m_db.loaded());
    const NodeDataPtr node = stored(QStringLiteral("esx-1"));
    EXPECT_EQ(node->m_state, CNodeData::NODE_SCHEDULE_DELAYED);
    EXPECT_EQ(node->m_scheduleDateTime, schedule);
    EXPECT_EQ(node->m_scheduleDelayedDateTime, delayed);
}

// Two nodes carry different requests where they name another host, or where the order verdict
// finds that one asks for something else than the other (profile, baseline, install type, force
// flag): the processor's and vCenter's addresses, the schedule and letter case are no change.
TEST(NodeRequestChangeTest, TwoNodesDifferWhereTheVerdictFindsAnotherOrderOrAnotherHost)
{
    const struct {
        const char* name;
        std::function<void(CNodeData&)> change;
        bool differs;
    } cases[] = {
        {"the same request", [](CNodeData&) {}, false},
        {"another host", [](CNodeData& n) { n.m_nodeId = QStringLiteral("esx-2"); }, true},
        {"the host in other letter case", [](CNodeData& n) { n.m_nodeId = QStringLiteral("ESX-1"); }, false},
        {"another profile", [](CNodeData& n) { n.m_jobId = QStringLiteral("profile-2"); }, true},
        {"another baseline", [](CNodeData& n) { n.m_qomId = QStringLiteral("Baseline-2"); }, true},
        {"the baseline in other letter case", [](CNodeData& n) { n.m_qomId = QStringLiteral("BASELINE-1"); }, false},
        {"another install type", [](CNodeData& n) { n.m_installType = QStringLiteral("SoftwareOnly"); }, true},
        {"the install type in other letter case", [](CNodeData& n) { n.m_installType = QStringLiteral("firmwareonly"); },
         false},
        {"another force flag", [](CNodeData& n) { n.m_forceFlag = true; }, true},
        {"other processor and vCenter addresses",
         [](CNodeData& n) {
             n.m_vykIp = QStringLiteral("10.1.0.9");
             n.m_vcenterIp = QStringLiteral("vc-b");
         },
         false},
        {"another schedule", [](CNodeData& n) { n.m_scheduleDateTime = QStringLiteral("2026-12-16T13:00:00Z"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = [](CNodeData& node) {
            node.m_nodeId = QStringLiteral("esx-1");
            node.m_jobId = QStringLiteral("profile-1");
            node.m_vykIp = QStringLiteral("10.1.0.1");
            node.m_vcenterIp = QStringLiteral("vc-a");
            node.m_qomId = QStringLiteral("Baseline-1");
            node.m_installType = QStringLiteral("FirmwareOnly");
            node.m_scheduleDateTime = QStringLiteral("2026-12-16T12:00:00Z");
        };
        CNodeData first;
        made(first);
        CNodeData second;
        made(second);
        c.change(second);
        EXPECT_EQ(CNodeManager::checkForRequestChange(&first, &second), c.differs);
        EXPECT_EQ(CNodeManager::checkForRequestChange(&second, &first), c.differs);
    }
    CNodeData node;
    EXPECT_TRUE(CNodeManager::checkForRequestChange(&node, nullptr));
    EXPECT_FALSE(CNodeManager::checkForRequestChange(nullptr, nullptr));
}
