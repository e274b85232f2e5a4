// Which node states stop a command that would disturb a running deployment, how nodes leave the
// node manager (as snapshots that the receiver owns, never as pointers into the node table), the
// stored deploy mode, and processor tokens.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>

#include <sqlite3.h>

#include "common/logcapture.h"
#include "nodecommonsettings.h"
#include "orderverdict.h"
#include "nodetestutil.h"

TEST(NodeManagerTest, OnlyStatesInWhichAStepRunsAreBusy)
{
    const QList<int> running{CNodeData::NODE_STAGED, CNodeData::NODE_INSTALLING_UNUSED_7, CNodeData::NODE_DEPLOYING,
                             CNodeData::NODE_STAGING, CNodeData::NODE_ACTIVATING};
    // In the mode with reboots the wait for the reboot the service asks for is part of the run.
    const QList<int> waitingForTheServicesReboot{CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED,
                                                 CNodeData::NODE_INSTALLED_PENDING_REBOOT};
    for (bool serviceReboots : {false, true}) {
        for (int state = 0; state <= 33; ++state) {
            SCOPED_TRACE(QStringLiteral("state %1, mode with reboots %2").arg(state).arg(serviceReboots).toStdString());
            const bool busy = running.contains(state) || (serviceReboots && waitingForTheServicesReboot.contains(state));
            EXPECT_EQ(CNodeManager::isBusyState(state, serviceReboots), busy);
            // One rule: the node manager's busy is the verdict's run.
            EXPECT_EQ(CNodeManager::isBusyState(state, serviceReboots), COrderVerdict::isRunState(state, serviceReboots));
        }
    }
}

namespace {

// A node manager over a database of its own with one node per listed state.
class NodeManagerTableTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_db.ready()); }

    // Stores one node per state (host IDs esx-0, esx-1, ...) and loads them as at a start.
    CNodeManager* startWith(const QList<int>& states)
    {
        for (int i = 0; i < states.size(); ++i) {
            CNodeData node;
            node.m_nodeId = QStringLiteral("esx-%1").arg(i);
            node.m_nodeIp = QStringLiteral("10.0.0.%1").arg(i);
            node.m_jobId = QStringLiteral("profile-%1").arg(i);
            node.m_state = static_cast<CNodeData::nodeStatus>(states.at(i));
            EXPECT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
        }
        CNodeManager* nodes = m_db.restart();
        EXPECT_TRUE(m_db.loaded());
        return nodes;
    }

    CNodeDatabaseRoot m_db;
};

} // namespace

// A host's name comes from vCenter and the appliance: place markers in it or in the reason are
// text, not places for the numbers that follow.
TEST(NodeManagerTest, AStateChangeIsLoggedWithTheNameAndReasonAsGiven)
{
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    CNodeData node;
    node.m_nodeId = QStringLiteral("esx-%2-%1");
    node.m_state = CNodeData::NODE_PENDING;
    CNodeManager nodes;
    nodes.setNodeState(node, CNodeData::NODE_STAGING, QStringLiteral("asked %3 by %9"));
    EXPECT_EQ(node.m_state, CNodeData::NODE_STAGING);
    const QString expected = QStringLiteral("Node esx-%2-%1 state ") + QString::number(int(CNodeData::NODE_PENDING))
                             + QStringLiteral(" -> ") + QString::number(int(CNodeData::NODE_STAGING))
                             + QStringLiteral(": asked %3 by %9");
    EXPECT_TRUE(log.text().contains(expected)) << qPrintable(log.text());
}

TEST_F(NodeManagerTableTest, AFinishedNodeBesideARunningOneBlocksNeitherStopNorSetForGood)
{
    struct Case {
        QList<int> states;
        bool busy;
        QString refusedAddresses;
    };
    const QList<Case> cases{
        // Results waiting for their publication: 9 success, 11 up to date, 10 reboot pending.
        {{CNodeData::NODE_INSTALL_SUCCESS, CNodeData::NODE_INSTALL_UP_TO_DATE, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED},
         false, QString()},
        {{CNodeData::NODE_INSTALL_SUCCESS, CNodeData::NODE_DEPLOYING}, true, QStringLiteral("10.0.0.1")},
        {{CNodeData::NODE_STAGED, CNodeData::NODE_INSTALL_UP_TO_DATE, CNodeData::NODE_ACTIVATING}, true,
         QStringLiteral("10.0.0.0\n10.0.0.2")},
        {{CNodeData::NODE_ACTIVATE_FAILED, CNodeData::NODE_STAGE_FAILED}, false, QString()},
        {{CNodeData::NODE_STAGED, CNodeData::NODE_DEPLOYING}, true, QStringLiteral("10.0.0.0\n10.0.0.1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 states").arg(c.states.size()).toStdString());
        CNodeDatabaseRoot db;
        ASSERT_TRUE(db.ready());
        for (int i = 0; i < c.states.size(); ++i) {
            CNodeData node;
            node.m_nodeId = QStringLiteral("esx-%1").arg(i);
            node.m_nodeIp = QStringLiteral("10.0.0.%1").arg(i);
            node.m_state = static_cast<CNodeData::nodeStatus>(c.states.at(i));
            ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
        }
        CNodeManager* nodes = db.restart();
        ASSERT_TRUE(db.loaded());
        EXPECT_EQ(nodes->isCommandAllowed(), c.busy ? 1 : 0);

        QSignalSpy refused(nodes, &CNodeManager::signalSetServiceStopFailed);
        QSignalSpy toPublisher(nodes, &CNodeManager::signalSetServiceStopInRis);
        nodes->slotSetStopService();
        if (c.busy) {
            ASSERT_EQ(refused.count(), 1);
            EXPECT_EQ(refused.at(0).at(0).toString(),
                      QString::fromLatin1(CNodeManager::STOP_REFUSED_TEXT).arg(c.refusedAddresses));
            EXPECT_EQ(toPublisher.count(), 0);
        } else {
            EXPECT_EQ(refused.count(), 0);
            EXPECT_EQ(toPublisher.count(), 1);
        }
    }
}

// A host deployed and waiting for its reboot (10, 17) is in its run where the service asks for
// that reboot (the mode with reboots): like a host staging or activating, the appliance's
// clean-up and removal of vanished profiles leave it, and neither a new hardware UUID nor an
// order waiting for its force flag touches it. Where the service does not ask for the reboot, the
// same host holds an outcome and is held by nothing. A stop and the commands that change the
// configuration wait only for a step in flight: a stop parks the wait for a reboot not yet asked
// for, which the next start asks.
TEST_F(NodeManagerTableTest, AHostWaitingForTheRebootTheServiceAsksForIsInItsRun)
{
    struct Case {
        int state;
        bool serviceReboots;
        bool inRun;
        bool holdsTheStop;
    };
    const QList<Case> cases{
        {CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, false, false, false},
        {CNodeData::NODE_INSTALLED_PENDING_REBOOT, false, false, false},
        {CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, true, true, false},
        {CNodeData::NODE_INSTALLED_PENDING_REBOOT, true, true, false},
        {CNodeData::NODE_ACTIVATING, false, true, true},
        {CNodeData::NODE_ACTIVATED, true, false, false},
    };
    const QString id = QStringLiteral("esx-0");
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("state %1, mode with reboots %2").arg(c.state).arg(c.serviceReboots).toStdString());
        // Each check on a node manager of its own, started with the one node in the case's state.
        std::unique_ptr<CNodeDatabaseRoot> db;
        const auto start = [&]() {
            db.reset();
            db = std::make_unique<CNodeDatabaseRoot>();
            EXPECT_TRUE(db->ready());
            CNodeData node;
            node.m_nodeId = id;
            node.m_nodeIp = QStringLiteral("10.0.0.0");
            node.m_vykIp = QStringLiteral("10.1.0.0");
            node.m_jobId = QStringLiteral("profile-0");
            node.m_state = static_cast<CNodeData::nodeStatus>(c.state);
            EXPECT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
            CNodeManager* nodes = db->restart();
            EXPECT_TRUE(db->loaded());
            if (c.serviceReboots) {
                EXPECT_EQ(nodes->setAutoMode(true), CNodeManager::MODE_CHANGED);
            }
            nodes->setVykTokenSource([](const QString&, QString& token, const QString&, const QString&) {
                token = QStringLiteral("t");
                return 0;
            });
            return nodes;
        };
        const auto stateOf = [&](CNodeManager* nodes) {
            CNodeData node;
            return nodes->getNodeData(id, &node) == 0 ? int(node.m_state) : -1;
        };

        CNodeManager* nodes = start();
        EXPECT_EQ(nodes->isCommandAllowed(), c.holdsTheStop ? 1 : 0);
        QSignalSpy refused(nodes, &CNodeManager::signalSetServiceStopFailed);
        nodes->slotSetStopService();
        EXPECT_EQ(refused.count(), c.holdsTheStop ? 1 : 0);

        nodes = start();
        QSignalSpy deregistered(nodes, &CNodeManager::signalDeregisterProviderInRis);
        nodes->slotCleanupNodeDetails({makeRequest(id, QString())});
        EXPECT_EQ(deregistered.count(), c.inRun ? 0 : 1);

        nodes = start();
        nodes->slotRemoveNodeDataExceptThisList({QStringLiteral("profile-other")});
        EXPECT_EQ(stateOf(nodes), c.inRun ? c.state : -1);

        nodes = start();
        HostDataMultiHash hosts;
        hostData host;
        host.hostId = id;
        host.hostIp = QStringLiteral("10.0.0.0");
        host.profileUuid = QStringLiteral("profile-new");
        host.vCenterIp = QStringLiteral("vc-a");
        hosts.insert(id, host);
        nodes->slotNodeManagerUpdateHostData(hosts);
        EXPECT_EQ(stateOf(nodes), c.inRun ? c.state : int(CNodeData::NODE_REQUEST_CHANGED));

        nodes = start();
        nodes->slotOrdersAwaitingForceFlag({makeRequest(id, QStringLiteral("profile-0"))}, {});
        CNodeData node;
        ASSERT_EQ(nodes->getNodeData(id, &node), 0);
        EXPECT_EQ(node.m_messageId, c.inRun ? RC_SUCCESS : RC_FORCE_FLAG_UNREAD);
        EXPECT_EQ(int(node.m_state), c.state);
        db.reset();
    }
}

TEST_F(NodeManagerTableTest, NodeListsHandedOutAreCopiesThatLeaveTheNodeTableAlone)
{
    CNodeManager* nodes = startWith({CNodeData::NODE_REQUEST_ACCEPTED, CNodeData::NODE_REQUEST_ACCEPTED});
    QStringList ids;
    NodeDataList first;
    nodes->getNodeDataList(ids, first);
    ASSERT_EQ(first.size(), 2);
    EXPECT_EQ(ids, (QStringList{QStringLiteral("esx-0"), QStringLiteral("esx-1")}));
    for (const NodeDataPtr& node : first) {
        node->m_state = CNodeData::NODE_STAGING;
        node->m_deployedComponents.append(makeComponent(QStringLiteral("nic"), QStringLiteral("Success")));
    }

    // The node table did not see the change: no node is busy, and a new list starts afresh.
    EXPECT_EQ(nodes->isCommandAllowed(), 0);
    NodeDataList second;
    nodes->getNodeDataList(ids, second);
    ASSERT_EQ(second.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(second.at(i).data(), first.at(i).data());
        EXPECT_EQ(second.at(i)->m_state, CNodeData::NODE_REQUEST_ACCEPTED);
        EXPECT_TRUE(second.at(i)->m_deployedComponents.isEmpty());
    }

    // An unknown ID gives a default node bearing it; a single copy is the caller's as well.
    QStringList unknown{QStringLiteral("esx-9")};
    NodeDataList third;
    nodes->getNodeDataList(unknown, third);
    ASSERT_EQ(third.size(), 1);
    EXPECT_EQ(third.first()->m_nodeId, QStringLiteral("esx-9"));
    EXPECT_EQ(third.first()->m_state, CNodeData::NODE_PENDING);
    CNodeData copy;
    EXPECT_EQ(nodes->getNodeData(QStringLiteral("esx-9"), &copy), 1);
    ASSERT_EQ(nodes->getNodeData(QStringLiteral("esx-1"), &copy), 0);
    EXPECT_EQ(copy.m_jobId, QStringLiteral("profile-1"));
}

TEST_F(NodeManagerTableTest, AModeThatCannotBeStoredIsNotReportedAsSetAndTheOldModeStays)
{
    CNodeManager* nodes = startWith({CNodeData::NODE_REQUEST_ACCEPTED});
    ASSERT_FALSE(nodes->getAutoMode());

    QSignalSpy published(nodes, &CNodeManager::signalSetAutoModeInRis);
    EXPECT_EQ(nodes->setAutoMode(true), CNodeManager::MODE_CHANGED);
    EXPECT_EQ(nodes->setAutoMode(true), CNodeManager::MODE_ALREADY_SET);
    EXPECT_EQ(published.count(), 1);

    // Every later write of the settings row is refused by the file.
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(m_db.path()).constData(), &raw), SQLITE_OK);
        const char* sql = "CREATE TRIGGER refuse_mode BEFORE UPDATE ON CNodeCommonSettings BEGIN SELECT RAISE(ABORT, 'no'); END;";
        EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    }
    EXPECT_EQ(nodes->setAutoMode(false), CNodeManager::MODE_NOT_STORED);
    EXPECT_TRUE(nodes->getAutoMode());
    EXPECT_EQ(published.count(), 1);

    // A restart finds the mode the manager kept.
    EXPECT_TRUE(m_db.restart()->getAutoMode());
}

TEST_F(NodeManagerTableTest, TheModeComesFromTheOldestSettingsRowAndAMissingRowIsCreated)
{
    const auto settingsRows = [] {
        bool ok = false;
        const HIntentList rows = CHIntent::all(QStringLiteral("CNodeCommonSettings"), ok, 0, 100, QStringLiteral("h_id"), true);
        EXPECT_TRUE(ok);
        return rows;
    };
    const auto mode = [](const HSharedPtr& row) {
        bool ok = false;
        return row->gs(QStringLiteral("nodecommon_settings_mode"), ok);
    };

    // No row: the start creates one, in the mode without reboots.
    startWith({});
    for (const HSharedPtr& row : settingsRows())
        ASSERT_TRUE(row->remove());
    CNodeManager* nodes = m_db.restart();
    ASSERT_TRUE(m_db.loaded());
    EXPECT_FALSE(nodes->getAutoMode());
    HIntentList rows = settingsRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(mode(rows.first()), QStringLiteral("autodeploy"));

    // Two rows: the oldest counts, whatever its key, and its mode is read in any letter case.
    HSharedPtr oldest = rows.first();
    oldest->amm(QStringLiteral("nodecommon_settings_id"), QStringLiteral("7"));
    oldest->amm(QStringLiteral("nodecommon_settings_mode"), QStringLiteral("AUTODEPLOYREBOOT"));
    ASSERT_NE(oldest->update(true), 0);
    CNodeCommonSettings newer;
    newer.amm(QStringLiteral("nodecommon_settings_id"), QStringLiteral("1"));
    newer.amm(QStringLiteral("nodecommon_settings_mode"), QStringLiteral("autodeploy"));
    ASSERT_NE(newer.save(-1, QString()), 0);
    nodes = m_db.restart();
    ASSERT_TRUE(m_db.loaded());
    EXPECT_TRUE(nodes->getAutoMode());

    // A mode change is stored in that same row, and the next start reads it back.
    EXPECT_EQ(nodes->setAutoMode(false), CNodeManager::MODE_CHANGED);
    rows = settingsRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(mode(rows.at(0)), QStringLiteral("autodeploy"));
    EXPECT_EQ(mode(rows.at(1)), QStringLiteral("autodeploy"));
    EXPECT_EQ(nodes->setAutoMode(true), CNodeManager::MODE_CHANGED);
    EXPECT_EQ(mode(settingsRows().at(0)), QStringLiteral("autodeployreboot"));
    EXPECT_TRUE(m_db.restart()->getAutoMode());
}

TEST_F(NodeManagerTableTest, ATokenIsFetchedOnceWhileFreshAndAFailureKeepsNoneAndCountsAsFailure)
{
    CNodeManager* nodes = startWith({CNodeData::NODE_REQUEST_ACCEPTED});
    QStringList asked;
    int answer = 0;
    nodes->setVykTokenSource([&](const QString& profile, QString& token, const QString& appliance, const QString& hardware) {
        asked.append(profile + QLatin1Char('|') + appliance + QLatin1Char('|') + hardware);
        if (answer == 0)
            token = QStringLiteral("token-%1").arg(asked.size());
        return answer;
    });

    answer = 74;
    EXPECT_NE(nodes->generateVykToken(QStringLiteral("esx-0")), 0);
    CNodeData copy;
    ASSERT_EQ(nodes->getNodeData(QStringLiteral("esx-0"), &copy), 0);
    EXPECT_TRUE(copy.m_vykToken.isEmpty());

    answer = 0;
    EXPECT_EQ(nodes->generateVykToken(QStringLiteral("esx-0")), 0);
    EXPECT_EQ(nodes->generateVykToken(QStringLiteral("esx-0")), 0);
    ASSERT_EQ(nodes->getNodeData(QStringLiteral("esx-0"), &copy), 0);
    EXPECT_EQ(copy.m_vykToken, QStringLiteral("token-2"));
    EXPECT_EQ(asked.size(), 2);
    EXPECT_EQ(asked.last(), QStringLiteral("profile-0||"));
    EXPECT_NE(nodes->generateVykToken(QStringLiteral("esx-7")), 0);
}

// The stamp's token rule: a generic failure of the token request leaves the node out; after any
// other failure the node is stamped with the token it still holds, and one that holds none is
// left out with a line that says why (a stamp carries a token or is not sent).
TEST_F(NodeManagerTableTest, TheStampDropsANodeForAGenericTokenFailureAndKeepsOneThatStillHoldsAToken)
{
    struct Case {
        const char* name;
        bool holdsToken; // the node got a token earlier, now past its age
        int answer;      // the appliance interface's result for the stamp's request
        const char* stampedWith; // null: the node is left out
    };
    const Case cases[] = {
        {"token obtained", false, 0, "token-1"},
        {"token renewed", true, 0, "token-2"},
        {"generic failure, token held", true, 1, nullptr},
        {"refused by the appliance, token held", true, 74, "token-1"},
        {"refused by the appliance, no token", false, 74, nullptr},
        {"generic failure, no token", false, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        CNodeManager* nodes = startWith({CNodeData::NODE_REQUEST_ACCEPTED});
        int asked = 0;
        int answer = 0;
        nodes->setVykTokenSource([&](const QString&, QString& token, const QString&, const QString&) {
            ++asked;
            if (answer == 0)
                token = QStringLiteral("token-%1").arg(asked);
            return answer;
        });
        if (c.holdsToken) {
            ASSERT_EQ(nodes->generateVykToken(QStringLiteral("esx-0")), 0);
            nodes->setTokenMaxAgeMs(-1);
        }
        const int askedBefore = asked;
        answer = c.answer;
        QSignalSpy toPublisher(nodes, &CNodeManager::signalSetLastOperationTimeInRis);
        QSignalSpy completed(nodes, &CNodeManager::signalSetLastOperationTimeCompleted);
        nodes->slotSetLastOperationTime();
        EXPECT_EQ(asked, askedBefore + 1);
        if (c.stampedWith) {
            ASSERT_EQ(toPublisher.count(), 1);
            const NodeDataList sent = toPublisher.first().at(0).value<NodeDataList>();
            ASSERT_EQ(sent.size(), 1);
            EXPECT_EQ(sent.first()->m_vykToken, QLatin1String(c.stampedWith));
            EXPECT_EQ(completed.count(), 0);
        } else {
            EXPECT_EQ(toPublisher.count(), 0);
            EXPECT_EQ(completed.count(), 1);
        }
        const bool noted = log.text().contains(QStringLiteral(
            "Node ID esx-0 is left out of the last operation time: the appliance gave no Vyk token for it and it "
            "holds none to send"));
        EXPECT_EQ(noted, !c.stampedWith && c.answer != 1) << log.text().toStdString();
    }
}

TEST_F(NodeManagerTableTest, TheStopPathSendsSnapshotsTheReceiverOwns)
{
    CNodeManager* nodes = startWith({CNodeData::NODE_REQUEST_ACCEPTED, CNodeData::NODE_REQUEST_ACCEPTED});
    QSignalSpy toPublisher(nodes, &CNodeManager::signalSetServiceStopInRis);
    nodes->slotSetStopService();
    ASSERT_EQ(toPublisher.count(), 1);
    const NodeDataList sent = qvariant_cast<NodeDataList>(toPublisher.at(0).at(0));
    ASSERT_EQ(sent.size(), 2);
    for (const NodeDataPtr& node : sent)
        node->m_state = CNodeData::NODE_STAGING;

    // A second stop is not refused: the publisher's copies are not the node manager's nodes.
    QSignalSpy refused(nodes, &CNodeManager::signalSetServiceStopFailed);
    nodes->slotSetStopService();
    EXPECT_EQ(refused.count(), 0);
    ASSERT_EQ(toPublisher.count(), 2);
    const NodeDataList again = qvariant_cast<NodeDataList>(toPublisher.at(1).at(0));
    ASSERT_EQ(again.size(), 2);
    EXPECT_EQ(again.first()->m_state, CNodeData::NODE_REQUEST_ACCEPTED);
}
