// Recovery passes after a restart and at every poll, and the reboot check: every pass answers the
// poll exactly once, interrupted work is settled and published, a host is rebooted at most once
// per run, and only a falling uptime counts as its reboot.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>

#include <sqlite3.h>

#include <functional>
#include <thread>

#include "common/logcapture.h"
#include "eventwait.h"
#include "global.h"
#include "nodetestutil.h"
#include "statewriterecord.h"

namespace {

// The state the store holds for a node; -1 when it has no row.
int storedRowState(const QString& id)
{
    bool ok = false;
    const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id = {%1}").arg(id));
    return row.isNull() ? -1 : row->gi(QStringLiteral("node_state"), ok);
}

int storedRowMessage(const QString& id)
{
    bool ok = false;
    const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id = {%1}").arg(id));
    return row.isNull() ? -1 : row->gi(QStringLiteral("node_message_id"), ok);
}

int storedRowSync(const QString& id)
{
    bool ok = false;
    const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id = {%1}").arg(id));
    return row.isNull() ? -1 : row->gi(QStringLiteral("node_ris_sync_state"), ok);
}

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
    void settled(bool recordDone) override
    {
        recordKept = recordKept || !recordDone;
        ++settledCount;
        state = NO_RUN;
    }
    bool recordsEveryDeployment() const override { return everyDeploymentRecorded; }

    State state = NO_RUN;
    // False: a record was found that could not be read.
    bool everyDeploymentRecorded = true;
    QStringList nodeIds;
    QHash<QString, CNodeData::nodeStatus> reports;
    int checks = 0;
    int settledCount = 0;
    bool recordKept = false;
    QStringList askedFor;
};

// The peers of the node manager as thin stand-ins the test steers: tokens always granted,
// uptimes as the test sets them, reboots recorded.
class NodeRecoveryTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_db.ready()); }
    void TearDown() override { CDBConnection::setWriteFailures(0, 0); }

    void store(const QString& id, CNodeData::nodeStatus state, CNodeData::RISSyncStatus sync = CNodeData::RIS_IN_SYNC,
               int upTime = -1, qint64 deployEndMs = 0, qint64 upTimeCollectedMs = 0)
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
        node.m_deployEndMs = deployEndMs;
        node.m_uptimeCollectedMs = upTimeCollectedMs;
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
        nodes->setUpTimeSource([this](const QString& hostId, QString& upTime, qint64& collectedAtMs) {
            if (!m_upTimes.contains(hostId))
                return 1;
            // vCenter answers late (or the machine is loaded): the answer comes that long after
            // the question.
            if (m_upTimeAnswerDelayMs > 0)
                QThread::msleep(static_cast<unsigned long>(m_upTimeAnswerDelayMs));
            upTime = m_upTimes.value(hostId);
            collectedAtMs = m_collectedAt.value(hostId, QDateTime::currentMSecsSinceEpoch());
            return 0;
        });
        nodes->setRebootSource([this](const QString& vcenterIp, const QStringList& hostIds,
                                      const CNodeManager::BeforeRebootRequest& beforeRequest) {
            QHash<QString, RetCode> results;
            for (const QString& id : hostIds) {
                // A kill in the middle of the walk: no further request leaves.
                if (m_requestsBeforeKill == 0)
                    break;
                if (!beforeRequest(id)) {
                    results.insert(id, RC_FAILURE);
                    continue;
                }
                // vCenter took no connection for this host's request: it never left, and the
                // walk asks no host after it in this session.
                if (m_rebootsNotTaken.removeOne(id)) {
                    results.insert(id, RC_VCENTER_NOT_TAKEN);
                    break;
                }
                // What the store holds of every host of the walk as this request leaves.
                QStringList rows;
                for (const QString& other : hostIds)
                    rows.append(other + QLatin1Char('=') + QString::number(storedRowState(other)));
                m_rowsAtRequest.append(rows.join(QLatin1Char(' ')));
                m_reboots.append(vcenterIp + QLatin1Char('/') + id);
                // What happens while vCenter has the request and has not answered.
                if (m_whileRebootAsked)
                    m_whileRebootAsked();
                results.insert(id, m_rebootFails.contains(id) ? RC_FAILURE : RC_OK);
                if (m_requestsBeforeKill > 0 && --m_requestsBeforeKill == 0) {
                    // Killed: nothing this service does from here on reaches the store.
                    CDBConnection::setWriteFailures(1, 1000000, QStringLiteral("CNodeData"));
                    break;
                }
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

    // A host stored as Activating, its reboot asked for before this start, in the mode with
    // reboots; the started manager waits 1 s for a reboot to show.
    CNodeManager* startWithAHostWhoseRebootWasAsked()
    {
        store(QStringLiteral("esx-1"), CNodeData::NODE_ACTIVATING, CNodeData::RIS_IN_SYNC, 5000);
        CNodeManager* first = start();
        EXPECT_EQ(first->setAutoMode(true), CNodeManager::MODE_CHANGED);
        CNodeManager* nodes = start();
        nodes->setRebootShowBoundMs(1000);
        return nodes;
    }

    // The one activation publication sent: the host given up as ActivateFailed.
    static void expectGivenUpAndPublished(const QSignalSpy& activation)
    {
        ASSERT_EQ(activation.count(), 1);
        const NodeDataList sent = qvariant_cast<NodeDataList>(activation.at(0).at(0));
        ASSERT_EQ(idsOf(sent), QStringList{QStringLiteral("esx-1")});
        EXPECT_EQ(sent.first()->m_state, CNodeData::NODE_ACTIVATE_FAILED);
    }

    static QStringList idsOf(const NodeDataList& nodes)
    {
        QStringList ids;
        for (const NodeDataPtr& node : nodes)
            ids.append(node->m_nodeId);
        return ids;
    }

    // The publisher's answer: every processor written.
    // A recovery pass whose republication of states (Activating stored before its request left,
    // say) is answered as the publisher answers it, so that the pass goes on to the reboot check.
    static void recoverAnsweringSync(CNodeManager* nodes)
    {
        QSignalSpy sync(nodes, &CNodeManager::signalUpdateRISForSyncCompletedToRIS);
        nodes->slotRecover();
        if (!sync.isEmpty())
            nodes->slotUpdateSyncInRIS();
    }

    static NodeDataList published(const QVariant& sent)
    {
        NodeDataList nodes = qvariant_cast<NodeDataList>(sent);
        for (const NodeDataPtr& node : nodes)
            node->m_risSyncState = CNodeData::RIS_IN_SYNC;
        return nodes;
    }

    // Every row of the node table as a release that wrote `rule` into node_owed_rule left it (-1:
    // one before the column, which gains it so at the upgrade); the connections are closed first.
    void storeOwedRuleOfEveryRow(int rule)
    {
        CDBConnectionPool::getInstance()->reset();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(m_db.path()).constData(), &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        QString column;
        sqlite3_stmt* info = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA table_info(\"CNodeData\")", -1, &info, nullptr) == SQLITE_OK) {
            while (sqlite3_step(info) == SQLITE_ROW) {
                const QString name = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
                if (name.startsWith(QLatin1String("node_owed_rule_h_")))
                    column = name;
            }
        }
        sqlite3_finalize(info);
        const QByteArray sql = QStringLiteral("UPDATE \"CNodeData\" SET \"%1\" = %2").arg(column).arg(rule).toUtf8();
        const int updated = column.isEmpty() ? SQLITE_ERROR : sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_EQ(updated, SQLITE_OK) << column.toStdString();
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
    // When vCenter returned each host's uptime; now when absent.
    QHash<QString, qint64> m_collectedAt;
    QStringList m_reboots;
    std::function<void()> m_whileRebootAsked;
    // Hosts whose reboot request leaves but comes back failed (a fault, or an answer lost).
    QStringList m_rebootFails;
    // Hosts whose next reboot request meets a connection vCenter never takes.
    QStringList m_rebootsNotTaken;
    // Per reboot request: "id=state" of every host of its walk as the store holds them.
    QStringList m_rowsAtRequest;
    // The requests that leave before the service is killed (-1: no kill).
    int m_requestsBeforeKill = -1;
    // How long each uptime answer takes.
    int m_upTimeAnswerDelayMs = 0;
    QSharedPointer<CLeftRunStandIn> m_leftRun;
    bool m_tokensRefused = false;
};

// A node of one order ("BL-1" of its own profile) in the given state, as a row of the node
// table holds it; its processor's address follows its number.
CNodeData rowNode(const char* id, CNodeData::nodeStatus state, CNodeData::RISSyncStatus sync, bool marked)
{
    CNodeData node;
    node.m_nodeId = QLatin1String(id);
    node.m_vykIp = QStringLiteral("10.1.0.") + node.m_nodeId.section(QLatin1Char('-'), 1);
    node.m_jobId = QStringLiteral("profile-") + node.m_nodeId;
    node.m_qomId = QStringLiteral("BL-1");
    node.m_state = state;
    node.m_risSyncState = sync;
    node.m_orderShownFinished = marked;
    return node;
}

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
    // The deployment of esx-22 began (its run is on record) and was cut off before any report.
    m_leftRun->state = CNodeManager::LeftEngineRun::ENDED;
    m_leftRun->nodeIds = QStringList{QStringLiteral("esx-22")};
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
        EXPECT_FALSE(node->m_vykToken.isEmpty());
    }
    // Only the staging the restart ended is told as ended by it; the stage failure whose
    // publication was owed keeps its own message.
    EXPECT_EQ(staged.at(0)->m_messageId, RC_RECOVERY_STAGE_FAILED);
    EXPECT_NE(staged.at(1)->m_messageId, RC_RECOVERY_STAGE_FAILED);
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

// A failure a run ended in before the stop, whose publication or results are still owed, is no
// work the restart cut off: the start keeps the run's message (also where a silent processor or
// a waiting force flag is shown beside it), hands the node to the step that publishes it with
// that message, and stores nothing else. Only the staging and deployment the restart ended are
// told as ended by a restart.
TEST_F(NodeRecoveryTest, AFailureARunEndedInKeepsItsMessageAcrossARestart)
{
    struct Row {
        const char* id;
        CNodeData::nodeStatus state;
        RetCode message;
        RetCode runMessage; // held beside 47 or 77
        CNodeData::nodeStatus stateAfter;
        RetCode messageAfter;
    };
    const QList<Row> rows = {
        {"esx-1", CNodeData::NODE_STAGE_FAILED, RC_DYVJYR_BASE_LINE_VALIDATION_FAILED, RC_SUCCESS,
         CNodeData::NODE_STAGE_FAILED, RC_DYVJYR_BASE_LINE_VALIDATION_FAILED},
        {"esx-2", CNodeData::NODE_STAGE_FAILED, RC_VYK_NOT_REACHABLE, RC_DYVJYR_BASE_LINE_VALIDATION_FAILED,
         CNodeData::NODE_STAGE_FAILED, RC_VYK_NOT_REACHABLE},
        // Told as ended by a restart at an earlier start, and still owed: still that.
        {"esx-3", CNodeData::NODE_STAGE_FAILED, RC_RECOVERY_STAGE_FAILED, RC_SUCCESS, CNodeData::NODE_STAGE_FAILED,
         RC_RECOVERY_STAGE_FAILED},
        {"esx-4", CNodeData::NODE_STAGING, RC_SUCCESS, RC_SUCCESS, CNodeData::NODE_STAGE_FAILED,
         RC_RECOVERY_STAGE_FAILED},
        {"esx-5", CNodeData::NODE_INSTALL_COMPONENT_FAILED, RC_DYVJYR_DEPLOYMENT_FAILED, RC_SUCCESS,
         CNodeData::NODE_INSTALL_COMPONENT_FAILED, RC_DYVJYR_DEPLOYMENT_FAILED},
        {"esx-6", CNodeData::NODE_INSTALL_GENERAL_FAILURE, RC_FORCE_FLAG_UNREAD, RC_DYVJYR_DEPLOYMENT_FAILED,
         CNodeData::NODE_INSTALL_GENERAL_FAILURE, RC_FORCE_FLAG_UNREAD},
        {"esx-7", CNodeData::NODE_INSTALL_LAUNCH_FAILED, RC_VYK_NOT_REACHABLE, RC_RECOVERY_DEPLOY_FAILED,
         CNodeData::NODE_INSTALL_LAUNCH_FAILED, RC_VYK_NOT_REACHABLE},
        {"esx-8", CNodeData::NODE_DEPLOYING, RC_SUCCESS, RC_SUCCESS, CNodeData::NODE_INSTALL_GENERAL_FAILURE,
         RC_RECOVERY_DEPLOY_FAILED},
        // Stored Installing while no deployment was begun for it: its staging was cut short.
        {"esx-9", CNodeData::NODE_DEPLOYING, RC_SUCCESS, RC_SUCCESS, CNodeData::NODE_STAGE_FAILED,
         RC_RECOVERY_STAGE_FAILED},
    };
    for (const Row& row : rows) {
        store(QLatin1String(row.id), row.state,
              row.state == CNodeData::NODE_STAGING || row.state == CNodeData::NODE_DEPLOYING
                  ? CNodeData::RIS_IN_SYNC
                  : CNodeData::RIS_MARKED_FOR_RECOVERY);
    }
    {
        // The messages as the run left them.
        CNodeManager* before = start();
        for (const Row& row : rows) {
            NodeDataPtr node = stored(before, QLatin1String(row.id));
            ASSERT_TRUE(node);
            node->m_messageId = row.message;
            node->m_runMessageId = row.runMessage;
            ASSERT_EQ(CNodeManager::saveNodeDataToDB(*node), 0);
        }
    }
    CNodeManager* nodes = start();
    // The deployment of esx-8 is on record, cut off before any report; none names esx-9.
    m_leftRun->state = CNodeManager::LeftEngineRun::ENDED;
    m_leftRun->nodeIds = QStringList{QStringLiteral("esx-8")};
    QSignalSpy stage(nodes, &CNodeManager::signalRecoveryStageCompletedToRIS);
    QSignalSpy deploy(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS);
    nodes->slotRecover();
    ASSERT_EQ(stage.count(), 1);
    NodeDataList sent = published(stage.at(0).at(0));
    nodes->slotRecoverStage(published(stage.at(0).at(0)));
    ASSERT_EQ(deploy.count(), 1);
    sent += published(deploy.at(0).at(0));
    EXPECT_EQ(idsOf(sent), (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2"), QStringLiteral("esx-3"),
                                        QStringLiteral("esx-4"), QStringLiteral("esx-9"), QStringLiteral("esx-5"),
                                        QStringLiteral("esx-6"), QStringLiteral("esx-7"), QStringLiteral("esx-8")}));

    CNodeManager* again = start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const RetCode runAfter = row.stateAfter == row.state ? row.runMessage : RC_SUCCESS;
        for (const NodeDataPtr& node : qAsConst(sent)) {
            if (node->m_nodeId != QLatin1String(row.id))
                continue;
            EXPECT_EQ(node->m_state, row.stateAfter);
            EXPECT_EQ(node->m_messageId, row.messageAfter) << "handed to the publisher";
            EXPECT_EQ(node->m_runMessageId, runAfter) << "handed to the publisher";
        }
        const NodeDataPtr kept = stored(again, QLatin1String(row.id));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->m_state, row.stateAfter);
        // The stage publication is answered as taken: a silence held beside a failure its
        // processor took no longer holds (the deploy answer is not given here).
        const bool lifted = row.stateAfter == CNodeData::NODE_STAGE_FAILED && row.messageAfter == RC_VYK_NOT_REACHABLE;
        EXPECT_EQ(kept->m_messageId, lifted ? row.runMessage : row.messageAfter) << "stored";
        EXPECT_EQ(kept->m_runMessageId, lifted ? RC_SUCCESS : runAfter) << "stored";
    }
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
// taken its results before the kill keeps them; an Installing node the run does not name was
// never deployed and fails as the staging cut short that it was; the run is settled once.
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
    QSignalSpy stage(nodes, &CNodeManager::signalRecoveryStageCompletedToRIS);
    QSignalSpy deploy(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS);

    nodes->slotRecover();
    EXPECT_EQ(m_leftRun->askedFor, (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2")}));
    EXPECT_EQ(m_leftRun->settledCount, 1);
    ASSERT_EQ(stage.count(), 1);
    const NodeDataList cut = published(stage.at(0).at(0));
    ASSERT_EQ(idsOf(cut), QStringList{QStringLiteral("esx-3")});
    EXPECT_EQ(cut.first()->m_state, CNodeData::NODE_STAGE_FAILED);
    EXPECT_EQ(cut.first()->m_messageId, RC_RECOVERY_STAGE_FAILED);
    nodes->slotRecoverStage(cut);
    ASSERT_EQ(deploy.count(), 1);
    const NodeDataList sent = published(deploy.at(0).at(0));
    ASSERT_EQ(idsOf(sent), (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2")}));
    EXPECT_EQ(sent.at(0)->m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    EXPECT_EQ(sent.at(0)->m_messageId, RC_SUCCESS);
    EXPECT_EQ(sent.at(1)->m_state, CNodeData::NODE_INSTALL_COMPONENT_FAILED);
    EXPECT_EQ(sent.at(1)->m_messageId, RC_DYVJYR_DEPLOYMENT_FAILED);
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

// A node stored Installing is a deployment cut short only where one may have begun for it: the
// engine's record names it, or a record could not be read. Stored Installing while no record
// names it (the stop or the kill came between its Installing and the engine's start), it was
// never deployed and fails as a staging cut short, with the restart's staging message.
TEST_F(NodeRecoveryTest, ANodeStoredInstallingFailsAsADeploymentOnlyWhereOneMayHaveBegun)
{
    const struct {
        const char* what;
        CNodeManager::LeftEngineRun::State run;
        bool named;
        bool everyRecordRead;
        CNodeData::nodeStatus after;
        RetCode message;
    } rows[] = {
        {"no run on record", CNodeManager::LeftEngineRun::NO_RUN, false, true, CNodeData::NODE_STAGE_FAILED,
         RC_RECOVERY_STAGE_FAILED},
        {"a run on record for other nodes", CNodeManager::LeftEngineRun::ENDED, false, true,
         CNodeData::NODE_STAGE_FAILED, RC_RECOVERY_STAGE_FAILED},
        {"its run on record, no report", CNodeManager::LeftEngineRun::ENDED, true, true,
         CNodeData::NODE_INSTALL_GENERAL_FAILURE, RC_RECOVERY_DEPLOY_FAILED},
        {"an unreadable record", CNodeManager::LeftEngineRun::NO_RUN, false, false,
         CNodeData::NODE_INSTALL_GENERAL_FAILURE, RC_RECOVERY_DEPLOY_FAILED},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const QString id = QStringLiteral("esx-%1").arg(++n);
        store(id, CNodeData::NODE_DEPLOYING);
        CNodeManager* nodes = start();
        m_leftRun->state = row.run;
        m_leftRun->nodeIds = row.named ? QStringList{id} : QStringList{QStringLiteral("esx-99")};
        m_leftRun->everyDeploymentRecorded = row.everyRecordRead;
        QSignalSpy stage(nodes, &CNodeManager::signalRecoveryStageCompletedToRIS);
        QSignalSpy deploy(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS);
        nodes->slotRecover();
        QSignalSpy& step = row.after == CNodeData::NODE_STAGE_FAILED ? stage : deploy;
        ASSERT_EQ(step.count(), 1);
        const NodeDataList sent = published(step.at(0).at(0));
        ASSERT_EQ(idsOf(sent), QStringList{id});
        EXPECT_EQ(sent.first()->m_state, row.after);
        EXPECT_EQ(sent.first()->m_messageId, row.message);
        // Answered as published, so that the next row's start finds nothing of this one owed.
        if (row.after == CNodeData::NODE_STAGE_FAILED)
            nodes->slotRecoverStage(sent);
        else
            nodes->slotRecoverDeploy(sent);
        const NodeDataPtr kept = stored(start(), id);
        EXPECT_EQ(kept->m_state, row.after) << "stored";
        EXPECT_EQ(kept->m_messageId, row.message) << "stored";
    }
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

// A host waiting for a reboot the service does not ask for is given a new order, which runs to its
// own wait before the reboot check's next tick. The old run's watch ends where the node left its
// wait, not at that tick: the new run's watch starts afresh, and a boot that came before the new
// run's deployment ended (the host rebooted between the two runs) is no reboot of the new run,
// whatever the old run's last reading was.
TEST_F(NodeRecoveryTest, ANewRunReachingItsWaitBetweenTwoTicksIsWatchedAfresh)
{
    const QString id = QStringLiteral("esx-1");
    store(id, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    CNodeManager* nodes = start();
    QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);
    m_upTimes.insert(id, QStringLiteral("6000"));
    nodes->handlePendingRebootNodes({stored(nodes, id)});
    ASSERT_EQ(nodes->pendingRebootIds(), QStringList{id});
    ASSERT_EQ(storedUpTime(id), 6000);

    // The new order is taken up and its run reaches the same wait, with no tick in between.
    TessuraRequestPtr order = makeRequest(id, QStringLiteral("profile-") + id, 1);
    order->m_qomId = QStringLiteral("Baseline-2");
    nodes->slotNodeManagerUpdateNodeData({order});
    ASSERT_EQ(stored(nodes, id)->m_state, CNodeData::NODE_REQUEST_ACCEPTED);
    EXPECT_TRUE(nodes->pendingRebootIds().isEmpty()) << "the old run's watch went on";
    const NodeDataPtr result = stored(nodes, id);
    result->m_state = CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED;
    result->m_deployEndMs = QDateTime::currentMSecsSinceEpoch() - 1000;
    NodeDataList results{result};
    ASSERT_FALSE(nodes->updateDeployResultsWithNodeManager(results, false));
    nodes->handlePendingRebootNodes({stored(nodes, id)});

    // The host was rebooted a minute ago, before the new run's deployment ended.
    m_upTimes.insert(id, QStringLiteral("60"));
    nodes->moveRebootPendingToActivated();
    EXPECT_TRUE(activation.isEmpty());
    EXPECT_EQ(stored(nodes, id)->m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    EXPECT_EQ(nodes->pendingRebootIds(), QStringList{id});
    EXPECT_TRUE(nodes->rebootCompletedIds().isEmpty());
}

// A host back from its reboot whose processor token never comes is ActivateFailed after the last
// attempt, with the one message every ActivateFailed carries, and published so; it is not asked
// to reboot again.
TEST_F(NodeRecoveryTest, ARebootWithoutATokenAfterItIsActivateFailedWithTheRebootMessage)
{
    store(QStringLiteral("esx-1"), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    CNodeManager* nodes = start();
    ASSERT_EQ(nodes->setAutoMode(true), CNodeManager::MODE_CHANGED);
    QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("5000"));
    nodes->handlePendingRebootNodes({stored(nodes, QStringLiteral("esx-1"))});
    ASSERT_EQ(m_reboots.size(), 1);
    m_tokensRefused = true;
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("30"));
    for (int check = 1; check < CNodeManager::kRebootTokenAttempts; ++check)
        nodes->moveRebootPendingToActivated();
    EXPECT_EQ(stored(nodes, QStringLiteral("esx-1"))->m_state, CNodeData::NODE_ACTIVATING);
    EXPECT_TRUE(activation.isEmpty());

    nodes->moveRebootPendingToActivated();
    const NodeDataPtr node = stored(nodes, QStringLiteral("esx-1"));
    EXPECT_EQ(node->m_state, CNodeData::NODE_ACTIVATE_FAILED);
    EXPECT_EQ(node->m_messageId, RC_REBOOT_COMMAND_EXECUTION_FAILED);
    EXPECT_EQ(node->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY) << "owed until its publication is answered";
    EXPECT_EQ(storedRowState(QStringLiteral("esx-1")), int(CNodeData::NODE_ACTIVATE_FAILED));
    ASSERT_EQ(activation.count(), 1);
    const NodeDataList sent = qvariant_cast<NodeDataList>(activation.at(0).at(0));
    ASSERT_EQ(idsOf(sent), QStringList{QStringLiteral("esx-1")});
    EXPECT_EQ(sent.first()->m_state, CNodeData::NODE_ACTIVATE_FAILED);
    EXPECT_EQ(sent.first()->m_messageId, RC_REBOOT_COMMAND_EXECUTION_FAILED);
    EXPECT_EQ(m_reboots.size(), 1);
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
    recoverAnsweringSync(restarted);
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
    CNodeManager* nodes = startWithAHostWhoseRebootWasAsked();
    QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("5100"));
    nodes->slotRecover();
    EXPECT_EQ(nodes->pendingRebootIds(), QStringList{QStringLiteral("esx-1")});
    QThread::msleep(1100);
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("5200"));
    nodes->moveRebootPendingToActivated();

    expectGivenUpAndPublished(activation);
    const NodeDataPtr node = stored(nodes, QStringLiteral("esx-1"));
    EXPECT_EQ(node->m_state, CNodeData::NODE_ACTIVATE_FAILED);
    EXPECT_EQ(node->m_messageId, RC_REBOOT_COMMAND_EXECUTION_FAILED);
    EXPECT_TRUE(nodes->pendingRebootIds().isEmpty());
    nodes->moveRebootPendingToActivated();
    EXPECT_TRUE(m_reboots.isEmpty());
    EXPECT_EQ(nodes->isCommandAllowed(), 0) << "the node no longer holds commands off";
}

// The same host, and the first check's look at it answered only after the bound has passed (a
// slow vCenter, a loaded machine): that look was taken within the bound, so nothing is given up
// until a check looks again; that one gives the host up without a reboot request.
TEST_F(NodeRecoveryTest, ALookAskedWithinTheRebootBoundGivesNothingUpHoweverLateItsAnswerComes)
{
    CNodeManager* nodes = startWithAHostWhoseRebootWasAsked();
    QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("5100"));
    m_upTimeAnswerDelayMs = 1100;
    nodes->slotRecover();
    EXPECT_EQ(nodes->pendingRebootIds(), QStringList{QStringLiteral("esx-1")});
    EXPECT_EQ(stored(nodes, QStringLiteral("esx-1"))->m_state, CNodeData::NODE_ACTIVATING);
    EXPECT_EQ(storedRowState(QStringLiteral("esx-1")), int(CNodeData::NODE_ACTIVATING));
    EXPECT_TRUE(activation.isEmpty());

    m_upTimeAnswerDelayMs = 0;
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("5200"));
    nodes->moveRebootPendingToActivated();
    expectGivenUpAndPublished(activation);
    EXPECT_EQ(storedRowState(QStringLiteral("esx-1")), int(CNodeData::NODE_ACTIVATE_FAILED));
    EXPECT_TRUE(nodes->pendingRebootIds().isEmpty());
    EXPECT_TRUE(m_reboots.isEmpty());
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
    recoverAnsweringSync(restarted);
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

// The reboot walk stores Activating owed before it asks vCenter and publishes it once vCenter
// has answered. A poll's recovery pass that comes while vCenter has the request leaves it to that
// publication: Activating goes out once (a second write would land over whatever the appliance
// set on the page after the first). Only an answer that left it owed has a later pass publish it.
TEST_F(NodeRecoveryTest, TheActivatingTheRebootWalkStoresGoesOutOnce)
{
    const QString id = QStringLiteral("esx-1");
    store(id, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    CNodeManager* nodes = start();
    ASSERT_EQ(nodes->setAutoMode(true), CNodeManager::MODE_CHANGED);
    QSignalSpy activating(nodes, &CNodeManager::signalRisUpdateForActivating);
    // A pass publishes an owed Activating again through its sync step.
    QSignalSpy republished(nodes, &CNodeManager::signalUpdateRISForSyncCompletedToRIS);
    m_whileRebootAsked = [nodes] { recoverAnsweringSync(nodes); };
    m_upTimes.insert(id, QStringLiteral("5000"));
    nodes->handlePendingRebootNodes({stored(nodes, id)});
    m_whileRebootAsked = nullptr;
    ASSERT_EQ(m_reboots, QStringList{QStringLiteral("vc-a/esx-1")});
    ASSERT_EQ(activating.count(), 1);
    EXPECT_EQ(republished.count(), 0) << "the Activating was published a second time by the pass";
    ASSERT_EQ(stored(nodes, id)->m_state, CNodeData::NODE_ACTIVATING);

    // A pass while the walk's publication is out leaves it to it.
    recoverAnsweringSync(nodes);
    EXPECT_EQ(republished.count(), 0);

    // The publication answers with the write refused: still owed, and the next pass publishes it.
    nodes->slotReviewActivationStatus(qvariant_cast<NodeDataList>(activating.at(0).at(0)));
    EXPECT_EQ(storedRowSync(id), int(CNodeData::RIS_MARKED_FOR_RECOVERY));
    recoverAnsweringSync(nodes);
    ASSERT_EQ(republished.count(), 1);
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(republished.at(0).at(0))), QStringList{id});
}

// The walk stores Activating owed and asks vCenter, but gets no token to publish it with: that
// Activating is not the walk's publication any more, and the next pass publishes it, rather than
// leave it to a publication that never went out until the pass's bound has passed.
TEST_F(NodeRecoveryTest, AnActivatingTheRebootWalkCouldNotPublishGoesOutWithTheNextPass)
{
    const QString id = QStringLiteral("esx-1");
    store(id, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    CNodeManager* nodes = start();
    ASSERT_EQ(nodes->setAutoMode(true), CNodeManager::MODE_CHANGED);
    QSignalSpy activating(nodes, &CNodeManager::signalRisUpdateForActivating);
    QSignalSpy republished(nodes, &CNodeManager::signalUpdateRISForSyncCompletedToRIS);
    m_upTimes.insert(id, QStringLiteral("5000"));
    m_tokensRefused = true;
    nodes->handlePendingRebootNodes({stored(nodes, id)});
    m_tokensRefused = false;
    ASSERT_EQ(m_reboots, QStringList{QStringLiteral("vc-a/esx-1")});
    EXPECT_EQ(activating.count(), 0);
    ASSERT_EQ(stored(nodes, id)->m_state, CNodeData::NODE_ACTIVATING);
    EXPECT_EQ(storedRowSync(id), int(CNodeData::RIS_MARKED_FOR_RECOVERY));

    recoverAnsweringSync(nodes);
    ASSERT_EQ(republished.count(), 1) << "the pass left the Activating to a publication that never went out";
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(republished.at(0).at(0))), QStringList{id});
    EXPECT_EQ(m_reboots.size(), 1);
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

namespace {
const qint64 kMinuteMs = 60 * 1000;
} // namespace

// A reboot counts for the run whose results the node holds only: the host must have booted
// after that run's deployment ended. Each case is one node found waiting for its reboot at a
// start (state 10, the run ended ten minutes ago), with the uptime its row kept and the readings
// two checks then see.
TEST_F(NodeRecoveryTest, ARebootCountsOnlyWhenTheHostBootedAfterThisRunsDeploymentEnded)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 end = now - 10 * kMinuteMs;
    const struct {
        const char* name;
        qint64 deployEnd;      // 0: unknown (a row of an earlier version)
        int storedUptime;      // -1: none
        qint64 storedAt;       // when vCenter returned it
        int firstReading;      // collected at firstAt
        qint64 firstAt;
        int secondReading;     // collected now
        bool activated;
    } cases[] = {
        {"an earlier run's uptime, the host rebooted before this run ended", end, 5000, now - 70 * kMinuteMs, 2400, now,
         2460, false},
        {"the same row without a known end: the stored uptime is the previous one", 0, 5000, now - 70 * kMinuteMs, 2400,
         now, 2460, true},
        {"this run's uptime, then a lower one", end, 5000, end + kMinuteMs, 4000, now, 4060, true},
        {"rebooted by hand before the first reading", end, -1, 0, 30, now, 90, true},
        {"a reading returned before the end counts for nothing", end, -1, 0, 5000, end - kMinuteMs, 4000, false},
    };
    const int count = int(sizeof(cases) / sizeof(cases[0]));
    for (int i = 0; i < count; ++i)
        store(QStringLiteral("esx-%1").arg(i), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::RIS_IN_SYNC,
              cases[i].storedUptime, cases[i].deployEnd, cases[i].storedAt);
    CNodeManager* nodes = start();
    for (int i = 0; i < count; ++i) {
        const QString id = QStringLiteral("esx-%1").arg(i);
        m_upTimes.insert(id, QString::number(cases[i].firstReading));
        m_collectedAt.insert(id, cases[i].firstAt);
    }
    nodes->slotRecover();
    m_collectedAt.clear();
    for (int i = 0; i < count; ++i)
        m_upTimes.insert(QStringLiteral("esx-%1").arg(i), QString::number(cases[i].secondReading));
    nodes->moveRebootPendingToActivated();

    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        const NodeDataPtr node = stored(nodes, QStringLiteral("esx-%1").arg(i));
        EXPECT_EQ(node->m_state, cases[i].activated ? CNodeData::NODE_ACTIVATED
                                                    : CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    }
    EXPECT_TRUE(m_reboots.isEmpty());
}

// The boot time a reading gives is the moment vCenter was asked less the uptime, which vCenter
// gives in whole seconds: a host counts as rebooted for this run when that boot lies after the
// deployment's end by more than the second the uptime may have lost. Each case is one host handed
// over after its run (no earlier reading) and read once, at an explicit time.
TEST_F(NodeRecoveryTest, AHostCountsAsRebootedWhenItsReadingPutsItsBootAfterTheEnd)
{
    const qint64 end = QDateTime::currentMSecsSinceEpoch() - 10 * kMinuteMs;
    const struct {
        const char* name;
        qint64 readAt;  // when vCenter was asked, from the end
        int upTime;     // what it gave, whole seconds
        bool rebooted;
    } cases[] = {
        {"booted 5 s after the end, read a minute later", 65000, 60, true},
        {"booted 2 s after the end, read with 0.7 s cut off its uptime", 12700, 10, true},
        {"not rebooted, read just after the end", 200, 5000, false},
        {"booted 20 s before the end", 10000, 30, false},
        {"booted 0.4 s before the end, read with 0.9 s cut off its uptime", 9500, 9, false},
    };
    const int count = int(sizeof(cases) / sizeof(cases[0]));
    for (int i = 0; i < count; ++i)
        store(QStringLiteral("esx-%1").arg(i), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::RIS_IN_SYNC,
              -1, end);
    CNodeManager* nodes = start();
    NodeDataList handed;
    for (int i = 0; i < count; ++i) {
        const QString id = QStringLiteral("esx-%1").arg(i);
        m_upTimes.insert(id, QString::number(cases[i].upTime));
        m_collectedAt.insert(id, end + cases[i].readAt);
        handed.append(stored(nodes, id));
    }
    nodes->handlePendingRebootNodes(handed);

    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(stored(nodes, QStringLiteral("esx-%1").arg(i))->m_state,
                  cases[i].rebooted ? CNodeData::NODE_ACTIVATED : CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    }
}

// In auto mode each host's Activating is stored right before its own request. Killed after the
// first request of three left: only that host was stored as asked for; after the restart it is
// never asked again (its reboot is judged by its uptime), and the two whose requests never left
// are asked for then.
TEST_F(NodeRecoveryTest, ARebootWalkCutByAKillLeavesOneHostInDoubtAndAsksForTheOthersAfterTheRestart)
{
    const qint64 end = QDateTime::currentMSecsSinceEpoch() - 10 * kMinuteMs;
    for (const char* id : {"esx-1", "esx-2", "esx-3"}) {
        store(QString::fromLatin1(id), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::RIS_IN_SYNC, -1, end);
        m_upTimes.insert(QString::fromLatin1(id), QStringLiteral("5000"));
    }
    ASSERT_EQ(start()->setAutoMode(true), CNodeManager::MODE_CHANGED);
    CNodeManager* nodes = start();
    m_requestsBeforeKill = 1;
    nodes->slotRecover();
    ASSERT_EQ(m_reboots, QStringList{QStringLiteral("vc-a/esx-1")});
    ASSERT_EQ(m_rowsAtRequest.size(), 1);
    EXPECT_EQ(m_rowsAtRequest.first(), QStringLiteral("esx-1=24 esx-2=10 esx-3=10"));

    m_requestsBeforeKill = -1;
    m_rowsAtRequest.clear();
    CDBConnection::setWriteFailures(0, 0);
    CNodeManager* restarted = start();
    recoverAnsweringSync(restarted);
    EXPECT_EQ(m_reboots, (QStringList{QStringLiteral("vc-a/esx-1"), QStringLiteral("vc-a/esx-2"),
                                      QStringLiteral("vc-a/esx-3")}));
    // Each request left with its own host stored as asked for, and no other.
    ASSERT_EQ(m_rowsAtRequest.size(), 2);
    EXPECT_EQ(m_rowsAtRequest.at(0), QStringLiteral("esx-2=24 esx-3=10"));
    EXPECT_EQ(m_rowsAtRequest.at(1), QStringLiteral("esx-2=24 esx-3=24"));

    // The host in doubt did reboot: it shows by its boot time, with no reading before it.
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("30"));
    restarted->moveRebootPendingToActivated();
    EXPECT_EQ(stored(restarted, QStringLiteral("esx-1"))->m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(m_reboots.size(), 3);
}

// vCenter takes no connection for the first host's reboot request, so the request never left:
// the host goes back to waiting for its request as it was stored before the walk, in memory and
// in its row, unpublished, and the next check asks for it (and for the host after it, which that
// walk did not reach); it is rebooted once and activated, never given up.
TEST_F(NodeRecoveryTest, AHostWhoseRebootRequestVcenterNeverTookIsAskedAgainAtTheNextCheck)
{
    const qint64 end = QDateTime::currentMSecsSinceEpoch() - 10 * kMinuteMs;
    for (const char* id : {"esx-1", "esx-2"}) {
        store(QString::fromLatin1(id), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::RIS_IN_SYNC, -1, end);
        m_upTimes.insert(QString::fromLatin1(id), QStringLiteral("5000"));
    }
    ASSERT_EQ(start()->setAutoMode(true), CNodeManager::MODE_CHANGED);
    CNodeManager* nodes = start();
    QSignalSpy activating(nodes, &CNodeManager::signalRisUpdateForActivating);
    QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);
    m_rebootsNotTaken = QStringList{QStringLiteral("esx-1")};
    nodes->slotRecover();

    EXPECT_TRUE(m_reboots.isEmpty());
    EXPECT_TRUE(m_rebootsNotTaken.isEmpty()) << "the walk reached the first host";
    const NodeDataPtr back = stored(nodes, QStringLiteral("esx-1"));
    EXPECT_EQ(back->m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    EXPECT_EQ(back->m_risSyncState, CNodeData::RIS_IN_SYNC);
    for (const char* id : {"esx-1", "esx-2"})
        EXPECT_EQ(storedRowState(QString::fromLatin1(id)), int(CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED)) << id;
    EXPECT_EQ(nodes->pendingRebootIds(), (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2")}));
    EXPECT_TRUE(activating.isEmpty()) << "no processor is shown an Activating that was not asked for";
    EXPECT_TRUE(activation.isEmpty());

    // The next check asks for both, each once.
    nodes->moveRebootPendingToActivated();
    EXPECT_EQ(m_reboots, (QStringList{QStringLiteral("vc-a/esx-1"), QStringLiteral("vc-a/esx-2")}));
    EXPECT_EQ(stored(nodes, QStringLiteral("esx-1"))->m_state, CNodeData::NODE_ACTIVATING);
    EXPECT_EQ(storedRowState(QStringLiteral("esx-1")), int(CNodeData::NODE_ACTIVATING));
    nodes->moveRebootPendingToActivated();
    EXPECT_EQ(m_reboots.size(), 2);

    for (const char* id : {"esx-1", "esx-2"})
        m_upTimes.insert(QString::fromLatin1(id), QStringLiteral("30"));
    nodes->moveRebootPendingToActivated();
    EXPECT_EQ(m_reboots.size(), 2);
    for (const char* id : {"esx-1", "esx-2"})
        EXPECT_EQ(storedRowState(QString::fromLatin1(id)), int(CNodeData::NODE_ACTIVATED)) << id;
}

// vCenter takes no connection for a host's reboot request walk after walk: each walk puts it back
// to waiting, but the time it has waited unasked is kept, so a check once the unasked bound has
// passed since the first such walk gives it up (ActivateFailed, watched, never asked), though the
// walk just before it put it back.
TEST_F(NodeRecoveryTest, AHostWhoseRebootRequestVcenterNeverTakesWalkAfterWalkIsGivenUpAtItsBound)
{
    const QString id = QStringLiteral("esx-1");
    store(id, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::RIS_IN_SYNC, -1,
          QDateTime::currentMSecsSinceEpoch() - 10 * kMinuteMs);
    m_upTimes.insert(id, QStringLiteral("5000"));
    ASSERT_EQ(start()->setAutoMode(true), CNodeManager::MODE_CHANGED);
    CNodeManager* nodes = start();
    const int unaskedBoundMs = 300;
    nodes->setRebootUnaskedBoundMs(CGlobal::timeScale() * unaskedBoundMs);
    for (int walk = 0; walk < 10; ++walk)
        m_rebootsNotTaken.append(id);

    QElapsedTimer sinceFirst;
    sinceFirst.start();
    nodes->slotRecover();
    ASSERT_EQ(m_rebootsNotTaken.size(), 9) << "the walk reached the host";
    EXPECT_EQ(storedRowState(id), int(CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED));
    // Walks within the bound put it back each time.
    nodes->moveRebootPendingToActivated();
    ASSERT_EQ(m_rebootsNotTaken.size(), 8);
    EXPECT_EQ(storedRowState(id), int(CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED));

    ASSERT_TRUE(CEventWait::until(30000, [&] { return sinceFirst.elapsed() > unaskedBoundMs + 50; }));
    nodes->moveRebootPendingToActivated();
    EXPECT_EQ(m_rebootsNotTaken.size(), 7) << "the walk reached the host";
    const NodeDataPtr givenUp = stored(nodes, id);
    EXPECT_EQ(givenUp->m_state, CNodeData::NODE_ACTIVATE_FAILED);
    EXPECT_EQ(storedRowState(id), int(CNodeData::NODE_ACTIVATE_FAILED));
    EXPECT_TRUE(givenUp->m_rebootWatched);
    EXPECT_EQ(givenUp->m_messageId, RC_REBOOT_COMMAND_EXECUTION_FAILED);
    EXPECT_TRUE(nodes->pendingRebootIds().isEmpty());

    // Given up: no walk asks for it again.
    nodes->moveRebootPendingToActivated();
    EXPECT_EQ(m_rebootsNotTaken.size(), 7);
    EXPECT_TRUE(m_reboots.isEmpty());
}

// A reboot asked for while the host's uptime cannot be read could never be seen: the request
// waits for the first check that reads one, and a host whose uptime stays unreadable is given up.
TEST_F(NodeRecoveryTest, AnAutoModeRebootWaitsForAReadableUptime)
{
    store(QStringLiteral("esx-1"), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    store(QStringLiteral("esx-2"), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    ASSERT_EQ(start()->setAutoMode(true), CNodeManager::MODE_CHANGED);
    CNodeManager* nodes = start();
    nodes->setUptimeUnreadableBoundMs(200);
    QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);
    nodes->handlePendingRebootNodes({stored(nodes, QStringLiteral("esx-1")), stored(nodes, QStringLiteral("esx-2"))});
    EXPECT_TRUE(m_reboots.isEmpty());

    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("5000"));
    nodes->moveRebootPendingToActivated();
    EXPECT_EQ(m_reboots, QStringList{QStringLiteral("vc-a/esx-1")});

    ASSERT_TRUE(CEventWait::until(5000, [&] {
        nodes->moveRebootPendingToActivated();
        return activation.count() > 0;
    }));
    const NodeDataList sent = qvariant_cast<NodeDataList>(activation.at(0).at(0));
    ASSERT_EQ(idsOf(sent), QStringList{QStringLiteral("esx-2")});
    EXPECT_EQ(sent.first()->m_state, CNodeData::NODE_ACTIVATE_FAILED);
    EXPECT_EQ(stored(nodes, QStringLiteral("esx-2"))->m_messageId, RC_REBOOT_COMMAND_EXECUTION_FAILED);
    EXPECT_EQ(m_reboots, QStringList{QStringLiteral("vc-a/esx-1")});
}

// A node given up at a bound (its reboot asked for but not shown; its uptime unreadable) is
// ActivateFailed but stays watched: a boot after its deployment's end that shows later makes it
// Activated, stored and published, so its processor sees ActivateFailed, then Activated. A new
// request ends the watch, a restart does not, and no host is asked to reboot on the way.
TEST_F(NodeRecoveryTest, ANodeGivenUpAtABoundIsActivatedWhenItsRebootShowsLater)
{
    const qint64 end = QDateTime::currentMSecsSinceEpoch() - 10 * kMinuteMs;
    const struct {
        const char* id;
        CNodeData::nodeStatus stored; // 24: asked for by an earlier start; 10: waiting for its request
        bool readable;                // whether its uptime can be read until it is given up
        const char* afterGiveUp;      // what happens then: "boots", "stays up", "new request"
        CNodeData::nodeStatus expected;
    } cases[] = {
        {"esx-1", CNodeData::NODE_ACTIVATING, true, "boots", CNodeData::NODE_ACTIVATED},
        {"esx-2", CNodeData::NODE_ACTIVATING, true, "stays up", CNodeData::NODE_ACTIVATE_FAILED},
        {"esx-3", CNodeData::NODE_ACTIVATING, true, "new request", CNodeData::NODE_REQUEST_ACCEPTED},
        {"esx-4", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, false, "boots", CNodeData::NODE_ACTIVATED},
    };
    for (const auto& c : cases)
        store(QString::fromLatin1(c.id), c.stored, CNodeData::RIS_IN_SYNC, -1, end);
    ASSERT_EQ(start()->setAutoMode(true), CNodeManager::MODE_CHANGED);
    CNodeManager* nodes = start();
    nodes->setRebootShowBoundMs(100);
    nodes->setUptimeUnreadableBoundMs(100);
    QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);
    for (const auto& c : cases) {
        if (c.readable)
            m_upTimes.insert(QString::fromLatin1(c.id), QStringLiteral("5000"));
    }
    nodes->slotRecover();
    ASSERT_TRUE(CEventWait::until(5000, [&] {
        nodes->moveRebootPendingToActivated();
        return nodes->pendingRebootIds().isEmpty();
    }));
    for (const auto& c : cases)
        ASSERT_EQ(stored(nodes, QString::fromLatin1(c.id))->m_state, CNodeData::NODE_ACTIVATE_FAILED) << c.id;

    for (const auto& c : cases) {
        const QString id = QString::fromLatin1(c.id);
        const QByteArray what(c.afterGiveUp);
        m_upTimes.insert(id, what == "stays up" ? QStringLiteral("5100") : QStringLiteral("30"));
        if (what == "new request")
            nodes->slotNodeManagerUpdateNodeData({makeRequest(id, QStringLiteral("profile-") + id)});
    }
    nodes->moveRebootPendingToActivated();
    // Activated only after the bound: ActivateFailed, then Activated, each published.
    QHash<QString, QList<int>> publishedStates;
    for (const QList<QVariant>& arguments : qAsConst(activation)) {
        for (const NodeDataPtr& node : qvariant_cast<NodeDataList>(arguments.at(0)))
            publishedStates[node->m_nodeId].append(int(node->m_state));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const QString id = QString::fromLatin1(c.id);
        EXPECT_EQ(stored(nodes, id)->m_state, c.expected);
        EXPECT_EQ(storedRowState(id), int(c.expected));
        if (c.expected == CNodeData::NODE_ACTIVATED) {
            EXPECT_EQ(publishedStates.value(id),
                      (QList<int>{CNodeData::NODE_ACTIVATE_FAILED, CNodeData::NODE_ACTIVATED}));
            EXPECT_EQ(stored(nodes, id)->m_messageId, RC_SUCCESS);
        }
    }
    EXPECT_EQ(nodes->watchedGivenUpIds(), QStringList{QStringLiteral("esx-2")});

    // The watch outlives a restart: the host that stayed up boots while the service is down.
    m_upTimes.insert(QStringLiteral("esx-2"), QStringLiteral("40"));
    CNodeManager* restarted = start();
    QSignalSpy republished(restarted, &CNodeManager::signalRisUpdateForActivation);
    restarted->slotRecover();
    // Its ActivateFailed was never answered here: the pass publishes it again first.
    ASSERT_EQ(republished.count(), 1);
    restarted->slotReviewActivationStatus(published(republished.at(0).at(0)));
    EXPECT_EQ(stored(restarted, QStringLiteral("esx-2"))->m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(storedRowState(QStringLiteral("esx-2")), int(CNodeData::NODE_ACTIVATED));
    EXPECT_TRUE(restarted->watchedGivenUpIds().isEmpty());
    EXPECT_TRUE(m_reboots.isEmpty()) << m_reboots.join(QLatin1Char(' ')).toStdString();
}

// A reboot request that left but came back failed is ActivateFailed, as a refusal is; but vCenter's
// failure may be an answer lost on the way back, so the host stays watched: a boot after its
// deployment's end that shows later makes it Activated. It is never asked again either way.
TEST_F(NodeRecoveryTest, AHostWhoseRebootRequestLeftButFailedIsActivatedOnceItsBootShows)
{
    const qint64 end = QDateTime::currentMSecsSinceEpoch() - 10 * kMinuteMs;
    const struct {
        const char* id;
        const char* upTimeLater; // "30": it did reboot; "5100": it stayed up
        CNodeData::nodeStatus expected;
    } cases[] = {
        {"esx-1", "30", CNodeData::NODE_ACTIVATED},
        {"esx-2", "5100", CNodeData::NODE_ACTIVATE_FAILED},
    };
    for (const auto& c : cases) {
        store(QString::fromLatin1(c.id), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::RIS_IN_SYNC, -1, end);
        m_upTimes.insert(QString::fromLatin1(c.id), QStringLiteral("5000"));
        m_rebootFails.append(QString::fromLatin1(c.id));
    }
    ASSERT_EQ(start()->setAutoMode(true), CNodeManager::MODE_CHANGED);
    CNodeManager* nodes = start();
    QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);
    NodeDataList handed;
    for (const auto& c : cases)
        handed.append(stored(nodes, QString::fromLatin1(c.id)));
    nodes->handlePendingRebootNodes(handed);
    for (const auto& c : cases)
        ASSERT_EQ(storedRowState(QString::fromLatin1(c.id)), int(CNodeData::NODE_ACTIVATE_FAILED)) << c.id;
    ASSERT_EQ(m_reboots.size(), 2);

    for (const auto& c : cases)
        m_upTimes.insert(QString::fromLatin1(c.id), QString::fromLatin1(c.upTimeLater));
    nodes->moveRebootPendingToActivated();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const QString id = QString::fromLatin1(c.id);
        EXPECT_EQ(stored(nodes, id)->m_state, c.expected);
        EXPECT_EQ(storedRowState(id), int(c.expected));
    }
    ASSERT_EQ(activation.count(), 1);
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(activation.at(0).at(0))), QStringList{QStringLiteral("esx-1")});
    EXPECT_EQ(m_reboots.size(), 2);
}

// Each state the reboot check stores (Activating before the request, ActivateFailed for a refused
// one, Activated once the reboot shows) is stored as not yet on the processor: a service killed
// before the publication's answer publishes it again after its restart, where a row left "in
// sync" would leave the processor showing the state before for ever.
TEST_F(NodeRecoveryTest, ARebootOutcomeKilledBeforeItsPublicationIsPublishedAfterTheRestart)
{
    const qint64 end = QDateTime::currentMSecsSinceEpoch() - 10 * kMinuteMs;
    store(QStringLiteral("esx-1"), CNodeData::NODE_ACTIVATING, CNodeData::RIS_IN_SYNC, -1, end);
    store(QStringLiteral("esx-2"), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::RIS_IN_SYNC, -1, end);
    store(QStringLiteral("esx-3"), CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::RIS_IN_SYNC, -1, end);
    const QStringList ids{QStringLiteral("esx-1"), QStringLiteral("esx-2"), QStringLiteral("esx-3")};
    for (const QString& id : ids)
        m_upTimes.insert(id, QStringLiteral("5000"));
    m_rebootFails.append(QStringLiteral("esx-3"));
    ASSERT_EQ(start()->setAutoMode(true), CNodeManager::MODE_CHANGED);
    CNodeManager* nodes = start();
    NodeDataList handed;
    for (const QString& id : ids)
        handed.append(stored(nodes, id));
    nodes->handlePendingRebootNodes(handed);
    m_upTimes.insert(QStringLiteral("esx-1"), QStringLiteral("30"));
    nodes->moveRebootPendingToActivated();
    // No publication has answered: the service is killed here.
    const QList<int> states{CNodeData::NODE_ACTIVATED, CNodeData::NODE_ACTIVATING, CNodeData::NODE_ACTIVATE_FAILED};
    for (int i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids.at(i).toStdString());
        EXPECT_EQ(storedRowState(ids.at(i)), states.at(i));
        EXPECT_EQ(storedRowSync(ids.at(i)), int(CNodeData::RIS_MARKED_FOR_RECOVERY));
    }

    CNodeManager* restarted = start();
    QSignalSpy syncStep(restarted, &CNodeManager::signalUpdateRISForSyncCompletedToRIS);
    QSignalSpy activationStep(restarted, &CNodeManager::signalRisUpdateForActivation);
    restarted->slotRecover();
    ASSERT_EQ(syncStep.count(), 1);
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(syncStep.at(0).at(0))), QStringList{QStringLiteral("esx-2")});
    restarted->slotUpdateSyncInRIS();
    ASSERT_GE(activationStep.count(), 1);
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(activationStep.at(0).at(0))),
              (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-3")}));
    EXPECT_EQ(m_reboots.size(), 2);
}

// The publisher answers a recovery step after the step was given up, while the node has moved
// on: the answer writes no state, and the node is published again by the next pass.
TEST_F(NodeRecoveryTest, ALateStepAnswerChangesNoStateAndMarksANodeThatMovedOn)
{
    store(QStringLiteral("esx-1"), CNodeData::NODE_STAGE_FAILED, CNodeData::RIS_MARKED_FOR_RECOVERY);
    CNodeManager* nodes = start();
    nodes->setRecoveryStepBoundMs(50);
    QSignalSpy answered(nodes, &CNodeManager::signalRecoverySucceeded);
    QSignalSpy stage(nodes, &CNodeManager::signalRecoveryStageCompletedToRIS);
    QSignalSpy sync(nodes, &CNodeManager::signalUpdateRISForSyncCompletedToRIS);
    nodes->slotRecover();
    ASSERT_EQ(stage.count(), 1);
    ASSERT_TRUE(CEventWait::until(5000, [&] { return answered.count() == 1; }));

    // The node moved on: scheduled anew, and shown so.
    NodeDataPtr moved = stored(nodes, QStringLiteral("esx-1"));
    moved->m_risSyncState = CNodeData::RIS_IN_SYNC;
    NodeDataList list{moved};
    nodes->updateNodeDataStates(list, CNodeData::NODE_SCHEDULED);
    ASSERT_EQ(stored(nodes, QStringLiteral("esx-1"))->m_risSyncState, CNodeData::RIS_IN_SYNC);

    nodes->slotRecoverStage(published(stage.at(0).at(0)));
    const NodeDataPtr node = stored(nodes, QStringLiteral("esx-1"));
    EXPECT_EQ(node->m_state, CNodeData::NODE_SCHEDULED);
    EXPECT_EQ(node->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
    EXPECT_EQ(answered.count(), 1);

    nodes->slotRecover();
    ASSERT_EQ(sync.count(), 1);
    const NodeDataList again = qvariant_cast<NodeDataList>(sync.at(0).at(0));
    ASSERT_EQ(idsOf(again), QStringList{QStringLiteral("esx-1")});
    EXPECT_EQ(again.first()->m_state, CNodeData::NODE_SCHEDULED);
}

// A run's results are stored owed to the processors before the run publishes them: a pass
// while that publication is under way leaves them to it, its answer stores what it left, and a
// service killed before that answer publishes them again after the restart, nothing else.
TEST_F(NodeRecoveryTest, DeployResultsStoredBeforeTheirPublicationStayOwedUntilItAnswers)
{
    store(QStringLiteral("esx-1"), CNodeData::NODE_REQUEST_ACCEPTED);
    store(QStringLiteral("esx-2"), CNodeData::NODE_REQUEST_ACCEPTED);
    const QStringList ids{QStringLiteral("esx-1"), QStringLiteral("esx-2")};
    CNodeManager* nodes = start();
    recoverAnsweringSync(nodes); // the start's pass
    NodeDataList results;
    for (const QString& id : ids) {
        NodeDataPtr result = stored(nodes, id);
        result->m_state = id == ids.first() ? CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED
                                            : CNodeData::NODE_INSTALL_COMPONENT_FAILED;
        results.append(result);
    }
    ASSERT_FALSE(nodes->updateDeployResultsWithNodeManager(results, true));
    for (const QString& id : ids) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_EQ(storedRowSync(id), int(CNodeData::RIS_MARKED_FOR_RECOVERY));
    }

    // A poll's pass while the run publishes: nothing of it is handed out again.
    QSignalSpy deployStep(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS);
    recoverAnsweringSync(nodes);
    EXPECT_EQ(deployStep.count(), 0);

    // Killed before the publication answered: the next start publishes both again.
    CNodeManager* restarted = start();
    QSignalSpy againStep(restarted, &CNodeManager::signalRecoveryDeployCompletedToRIS);
    recoverAnsweringSync(restarted);
    ASSERT_EQ(againStep.count(), 1);
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(againStep.at(0).at(0))), ids);
    restarted->slotRecoverDeploy(published(againStep.at(0).at(0)));
    for (const QString& id : ids) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_EQ(storedRowSync(id), int(CNodeData::RIS_IN_SYNC));
    }

    // Without a kill the run's answer stores what the publication left, and no pass repeats it.
    NodeDataList again{stored(restarted, ids.first())};
    ASSERT_FALSE(restarted->updateDeployResultsWithNodeManager(again, true));
    EXPECT_EQ(storedRowSync(ids.first()), int(CNodeData::RIS_MARKED_FOR_RECOVERY));
    again.first()->m_risSyncState = CNodeData::RIS_IN_SYNC;
    ASSERT_FALSE(restarted->updateDeployResultsWithNodeManager(again, false));
    EXPECT_EQ(storedRowSync(ids.first()), int(CNodeData::RIS_IN_SYNC));
    QSignalSpy noStep(restarted, &CNodeManager::signalRecoveryDeployCompletedToRIS);
    recoverAnsweringSync(restarted);
    EXPECT_EQ(noStep.count(), 0);
}

// The reboot check stores the outcome it saw as owed before its publication goes out. A poll's
// recovery pass that comes while that publication is out leaves it to it: the outcome goes out
// once. Only an answer that left it owed (the write refused) has a later pass publish it again.
TEST_F(NodeRecoveryTest, AnOutcomeTheRebootCheckPublishesGoesOutOnce)
{
    const QString id = QStringLiteral("esx-1");
    store(id, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
    CNodeManager* nodes = start();
    QSignalSpy activation(nodes, &CNodeManager::signalRisUpdateForActivation);
    m_upTimes.insert(id, QStringLiteral("5000"));
    nodes->handlePendingRebootNodes({stored(nodes, id)});
    m_upTimes.insert(id, QStringLiteral("40"));
    nodes->moveRebootPendingToActivated();
    ASSERT_EQ(activation.count(), 1);
    ASSERT_EQ(stored(nodes, id)->m_state, CNodeData::NODE_ACTIVATED);
    EXPECT_EQ(storedRowSync(id), int(CNodeData::RIS_MARKED_FOR_RECOVERY));

    // A poll's pass queued behind the check, its publication not yet answered.
    recoverAnsweringSync(nodes);
    EXPECT_EQ(activation.count(), 1) << "the Activated was published a second time";

    // The check's publication answers with the write refused: still owed, and the next pass
    // publishes it.
    nodes->slotUpdateTSActivatedNodes(qvariant_cast<NodeDataList>(activation.at(0).at(0)));
    EXPECT_EQ(storedRowSync(id), int(CNodeData::RIS_MARKED_FOR_RECOVERY));
    recoverAnsweringSync(nodes);
    ASSERT_EQ(activation.count(), 2);
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(activation.at(1).at(0))), QStringList{id});
    nodes->slotUpdateTSActivatedNodes(published(activation.at(1).at(0)));
    EXPECT_EQ(storedRowSync(id), int(CNodeData::RIS_IN_SYNC));
    recoverAnsweringSync(nodes);
    EXPECT_EQ(activation.count(), 2);
    EXPECT_EQ(stored(nodes, id)->m_state, CNodeData::NODE_ACTIVATED);
}

// The recovery leaves a run's results to the run's own publication only up to its bound on an
// answer: a run whose publication answer is lost (the node's state unchanged, its results still
// owed) has them published again by the first pass once that bound has passed.
TEST_F(NodeRecoveryTest, ResultsWhosePublicationAnswerIsLostArePublishedAgainOnceTheBoundPasses)
{
    const QString id = QStringLiteral("esx-1");
    store(id, CNodeData::NODE_REQUEST_ACCEPTED);
    CNodeManager* nodes = start();
    const int boundMs = 400;
    nodes->setRecoveryStepBoundMs(boundMs);
    recoverAnsweringSync(nodes); // the start's pass
    NodeDataPtr result = stored(nodes, id);
    result->m_state = CNodeData::NODE_INSTALL_COMPONENT_FAILED;
    NodeDataList results{result};
    QElapsedTimer sinceStored;
    sinceStored.start();
    ASSERT_FALSE(nodes->updateDeployResultsWithNodeManager(results, true));

    QSignalSpy deployStep(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS);
    recoverAnsweringSync(nodes);
    if (sinceStored.elapsed() < CGlobal::scaledBoundMs(boundMs)) {
        EXPECT_EQ(deployStep.count(), 0) << "left to the run within the bound";
    }
    // The run's answer never comes.
    ASSERT_TRUE(CEventWait::until(20 * boundMs, [&] { return sinceStored.elapsed() > CGlobal::scaledBoundMs(boundMs); }));
    deployStep.clear();
    recoverAnsweringSync(nodes);
    ASSERT_EQ(deployStep.count(), 1);
    EXPECT_EQ(idsOf(qvariant_cast<NodeDataList>(deployStep.at(0).at(0))), QStringList{id});
    nodes->slotRecoverDeploy(published(deployStep.at(0).at(0)));
    EXPECT_EQ(storedRowSync(id), int(CNodeData::RIS_IN_SYNC));
    EXPECT_EQ(stored(nodes, id)->m_state, CNodeData::NODE_INSTALL_COMPONENT_FAILED);
}

// Rows of a release before the owed rule (-1): it noted the taken time only once nothing else of
// the publication was owed, and answered "in sync" where a kill cut a failure's publication. Every
// outcome a retry could follow without a taken time, whatever its sync state, is owed and written
// again by the first pass, and none is stamped taken at the load: a Pending read before that
// write's answer is never a retry. Its mark of the order shown finished is no sign without a taken
// time (that release kept it across changes of state); a row with a taken time was taken, a reboot
// wait or a waiting order holds nothing owed.
TEST_F(NodeRecoveryTest, RowsOfTheLastReleaseOweEveryOutcomeNoPageWasSeenToTake)
{
    struct Row {
        const char* id;
        CNodeData::nodeStatus state;
        CNodeData::RISSyncStatus sync;
        qint64 takenMs;
        bool shownFinished;
        bool owed;
    };
    const QList<Row> rows = {
        {"esx-18", CNodeData::NODE_ACTIVATED, CNodeData::RIS_MARKED_FOR_RECOVERY, 0, false, true},
        {"esx-12", CNodeData::NODE_INSTALL_GENERAL_FAILURE, CNodeData::RIS_MARKED_FOR_RECOVERY, 0, false, true},
        {"esx-21", CNodeData::NODE_STAGE_FAILED, CNodeData::RIS_IN_SYNC, 0, false, true},
        {"esx-25", CNodeData::NODE_ACTIVATE_FAILED, CNodeData::RIS_IN_SYNC, 0, false, true},
        {"esx-14", CNodeData::NODE_INSTALL_COMPONENT_FAILED, CNodeData::RIS_IN_SYNC, 0, true, true},
        {"esx-31", CNodeData::NODE_SCHEDULE_FAILED, CNodeData::RIS_IN_SYNC, 5000, false, false},
        {"esx-10", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::RIS_IN_SYNC, 0, false, false},
        {"esx-2", CNodeData::NODE_REQUEST_ACCEPTED, CNodeData::RIS_IN_SYNC, 0, false, false},
    };
    for (const Row& row : rows) {
        store(QLatin1String(row.id), row.state, row.sync);
        bool ok = false;
        const HSharedPtr stored =
            CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), QLatin1String(row.id));
        ASSERT_TRUE(ok && stored);
        CNodeData node;
        (void)CNodeManager::loadNodeDataByHIntent(node, *stored);
        node.m_outcomeTakenMs = row.takenMs;
        node.m_orderShownFinished = row.shownFinished;
        node.m_risSyncState = row.sync;
        ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
    }
    storeOwedRuleOfEveryRow(-1);
    CNodeManager* nodes = start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const NodeDataPtr node = stored(nodes, QLatin1String(row.id));
        EXPECT_EQ(node->m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY, row.owed || row.sync == CNodeData::RIS_MARKED_FOR_RECOVERY);
        EXPECT_EQ(node->m_outcomeTakenMs, row.takenMs) << "stamped taken at the load";
        // The order's own Pending, read at once: a retry only where the row holds a taken time.
        if (COrderVerdict::isOutcomeState(row.state) && !COrderVerdict::isRebootWaitState(row.state)) {
            CTessuraRequest pending;
            pending.m_hostId = QLatin1String(row.id);
            pending.m_serverProfileUuid = QStringLiteral("profile-") + QLatin1String(row.id);
            pending.m_settingsState = QStringLiteral("Pending");
            pending.m_settingsReadMs = QDateTime::currentMSecsSinceEpoch();
            const COrderVerdict::Kind kind = COrderVerdict::judge(pending, *node, false).kind;
            EXPECT_EQ(kind, row.takenMs > 0 ? COrderVerdict::RETRIED : COrderVerdict::OUTCOME_STANDS);
        }
    }
}

// What the load makes of the mark of an order shown finished, by the rule the row was written
// under. Not every earlier release ended the mark at a change of state, so on a row of any of them
// (before the owed rule, -1; the rule that first stored the taken time at the write's answer, 1) a
// mark without a taken time may be an earlier outcome's: it is dropped, and the row is read as one
// without it. An outcome owed is then no retry's: written over the order's own Pending (owed
// already, or owed by the rule of unmarked rows from before the owed rule). An outcome a row of
// rule 1 holds "in sync" counts as taken from the load, marked or not (that release's own account).
// A mark beside a taken time keeps counting, and this version's rows keep theirs.
TEST_F(NodeRecoveryTest, AnEarlierReleasesMarkWithoutATakenTimeDecidesNothing)
{
    struct Row {
        const char* id;
        CNodeData::nodeStatus state;
        CNodeData::RISSyncStatus sync;
        qint64 takenMs;
        bool marked;
    };
    // Activated over a refused write after a mode change, the mark read at 10 before it; a failure
    // marked and "in sync"; a mark beside a taken time; an unmarked failure "in sync"; a mark
    // carried into a run.
    const QList<Row> rows = {
        {"esx-18", CNodeData::NODE_ACTIVATED, CNodeData::RIS_MARKED_FOR_RECOVERY, 0, true},
        {"esx-21", CNodeData::NODE_STAGE_FAILED, CNodeData::RIS_IN_SYNC, 0, true},
        {"esx-14", CNodeData::NODE_INSTALL_COMPONENT_FAILED, CNodeData::RIS_IN_SYNC, 5000, true},
        {"esx-12", CNodeData::NODE_INSTALL_GENERAL_FAILURE, CNodeData::RIS_IN_SYNC, 0, false},
        {"esx-24", CNodeData::NODE_ACTIVATING, CNodeData::RIS_IN_SYNC, 0, true},
    };
    // The rule every row holds; 0 leaves it as this version writes it.
    for (const int rule : {-1, 1, 0}) {
        SCOPED_TRACE(rule);
        for (const Row& row : rows) {
            CNodeData node = rowNode(row.id, row.state, row.sync, row.marked);
            node.m_outcomeTakenMs = row.takenMs;
            ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
        }
        if (rule != 0)
            storeOwedRuleOfEveryRow(rule);
        const qint64 startedMs = QDateTime::currentMSecsSinceEpoch();
        CNodeManager* nodes = start();
        for (const Row& row : rows) {
            SCOPED_TRACE(row.id);
            const NodeDataPtr node = stored(nodes, QLatin1String(row.id));
            const bool markKept = row.marked && (rule == 0 || row.takenMs > 0);
            EXPECT_EQ(node->m_orderShownFinished, markKept);
            const bool takenAtLoad = rule == 1 && row.takenMs <= 0 && row.sync == CNodeData::RIS_IN_SYNC
                                     && COrderVerdict::isOutcomeState(row.state);
            if (takenAtLoad) {
                EXPECT_GE(node->m_outcomeTakenMs, startedMs);
            } else {
                EXPECT_EQ(node->m_outcomeTakenMs, row.takenMs);
            }
            const bool owedUnmarked =
                rule == -1 && row.takenMs <= 0 && !markKept && COrderVerdict::isOutcomeState(row.state);
            EXPECT_EQ(node->m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY,
                      row.sync == CNodeData::RIS_MARKED_FOR_RECOVERY || owedUnmarked);
            if (COrderVerdict::isOutcomeState(row.state)) {
                // The order's own Pending, read now: a retry's, or written over with the outcome.
                const bool retry = markKept || row.takenMs > 0 || takenAtLoad;
                EXPECT_EQ(COrderVerdict::mayWriteOverPending(*node, COrderVerdict::orderOf(*node),
                                                             QDateTime::currentMSecsSinceEpoch()),
                          !retry);
            }
        }
    }
}

// An outcome a row of the rule before this one (1: outcomes stored owed before their publication,
// the taken time noted at the write's answer) holds "in sync" without a taken time, marked or not:
// that release's own account says the page took it, so the load gives it a taken time before any
// read of this run, and stores it, and a Pending of its order read after the start is a retry by
// the verdict's one rule, never written over. Every outcome word a retry may follow. What the load
// leaves alone: an outcome owed (still owed, no time), one whose state write is still open (owed
// again), a host waiting for its reboot, a run's state, a row of this version (rule 2, whose
// sync state and mark are its own), and a row from before rule 1, whose "in sync" proved nothing
// (owed).
TEST_F(NodeRecoveryTest, AnOutcomeTheRuleBeforeThisLeftInSyncWithoutATakenTimeIsRetriedByAPendingReadAfterTheLoad)
{
    struct Row {
        const char* id;
        CNodeData::nodeStatus state;
        CNodeData::RISSyncStatus sync;
        bool marked;
        bool writeOpen;
        // Rule 1 gives it a taken time at the load.
        bool taken;
    };
    const QList<Row> rows = {
        {"esx-18", CNodeData::NODE_ACTIVATED, CNodeData::RIS_IN_SYNC, false, false, true},
        {"esx-21", CNodeData::NODE_STAGE_FAILED, CNodeData::RIS_IN_SYNC, true, false, true},
        {"esx-12", CNodeData::NODE_INSTALL_GENERAL_FAILURE, CNodeData::RIS_IN_SYNC, false, false, true},
        {"esx-25", CNodeData::NODE_ACTIVATE_FAILED, CNodeData::RIS_IN_SYNC, true, false, true},
        {"esx-31", CNodeData::NODE_SCHEDULE_FAILED, CNodeData::RIS_IN_SYNC, false, false, true},
        {"esx-14", CNodeData::NODE_INSTALL_COMPONENT_FAILED, CNodeData::RIS_MARKED_FOR_RECOVERY, true, false, false},
        {"esx-15", CNodeData::NODE_INSTALL_LAUNCH_FAILED, CNodeData::RIS_IN_SYNC, false, true, false},
        {"esx-10", CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED, CNodeData::RIS_IN_SYNC, false, false, false},
        {"esx-24", CNodeData::NODE_ACTIVATING, CNodeData::RIS_IN_SYNC, false, false, false},
    };
    // The rule every row holds; 0 leaves it as this version writes it.
    for (const int rule : {1, 0, -1}) {
        SCOPED_TRACE(rule);
        for (const Row& row : rows) {
            CNodeData node = rowNode(row.id, row.state, row.sync, row.marked);
            if (row.writeOpen) {
                CStateWriteRecord write;
                write.pageOrder = COrderVerdict::orderOf(node);
                write.state = CNodeData::convertNodeStateToString(row.state);
                write.stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
                write.open = true;
                node.m_stateWriteRecord = write.toText();
            }
            ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
        }
        if (rule != 0)
            storeOwedRuleOfEveryRow(rule);
        const qint64 startedMs = QDateTime::currentMSecsSinceEpoch();
        CNodeManager* nodes = start();
        const qint64 loadedMs = QDateTime::currentMSecsSinceEpoch();
        // The first read of this run, begun once the load is done.
        const qint64 readMs = loadedMs + 1;
        QHash<QString, qint64> takenAt;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.id);
            const NodeDataPtr node = stored(nodes, QLatin1String(row.id));
            const bool taken = rule == 1 && row.taken;
            const bool owed = row.sync == CNodeData::RIS_MARKED_FOR_RECOVERY || row.writeOpen
                              || (rule == -1 && COrderVerdict::isOutcomeState(row.state)
                                  && !COrderVerdict::isRebootWaitState(row.state));
            if (taken) {
                EXPECT_GE(node->m_outcomeTakenMs, startedMs);
                EXPECT_LE(node->m_outcomeTakenMs, loadedMs);
                takenAt.insert(node->m_nodeId, node->m_outcomeTakenMs);
            } else {
                EXPECT_EQ(node->m_outcomeTakenMs, 0) << "stamped taken at the load";
            }
            EXPECT_EQ(node->m_risSyncState == CNodeData::RIS_MARKED_FOR_RECOVERY, owed);
            EXPECT_EQ(node->m_orderShownFinished, row.marked && rule == 0);
            if (!COrderVerdict::isOutcomeState(row.state) || COrderVerdict::isRebootWaitState(row.state))
                continue;
            // The order's own Pending, read once the load is done.
            CTessuraRequest pending;
            pending.m_hostId = node->m_nodeId;
            pending.m_serverProfileUuid = node->m_jobId;
            pending.m_qomId = node->m_qomId;
            pending.m_settingsState = QStringLiteral("Pending");
            pending.m_settingsReadMs = readMs;
            const bool retry = taken || (rule == 0 && row.marked);
            EXPECT_EQ(COrderVerdict::judge(pending, *node, false).kind,
                      retry ? COrderVerdict::RETRIED : COrderVerdict::OUTCOME_STANDS);
            EXPECT_EQ(COrderVerdict::mayWriteOverPending(*node, COrderVerdict::orderOf(*node), readMs), !retry);
        }
        // Stored with the row: a restart finds the same time, and its rule is this version's.
        CNodeManager* again = start();
        for (auto it = takenAt.cbegin(); it != takenAt.cend(); ++it) {
            SCOPED_TRACE(it.key().toStdString());
            EXPECT_EQ(stored(again, it.key())->m_outcomeTakenMs, it.value());
            EXPECT_EQ(stored(again, it.key())->m_risSyncState, CNodeData::RIS_IN_SYNC);
        }
    }
}

// A node table of the version before the outcome's taken time was kept: each node "in sync", as
// that version said whatever its write did. Opened by this version, the column is added, and the
// first pass after the start publishes again every outcome a retry could follow, each by the step
// that publishes its state (a kill before that pass changes nothing); the stage failure's answer
// gives it the time a retry counts from. That version's note of the order shown finished is no
// sign without a time (it kept the note across changes of state). A waiting order, and the same
// rows written by this version (the time kept, none taken yet, the note counting) are published
// by no pass.
TEST_F(NodeRecoveryTest, AnUpgradedTablePublishesAgainTheOutcomesOnlyTheirWriteCouldShowRetried)
{
    struct Row {
        const char* id;
        CNodeData::nodeStatus state;
        bool shownFinished;
    };
    const QList<Row> rows = {
        {"esx-21", CNodeData::NODE_STAGE_FAILED, false},
        {"esx-31", CNodeData::NODE_SCHEDULE_FAILED, false},
        {"esx-12", CNodeData::NODE_INSTALL_GENERAL_FAILURE, false},
        {"esx-25", CNodeData::NODE_ACTIVATE_FAILED, true},
        {"esx-18", CNodeData::NODE_ACTIVATED, true},
        {"esx-2", CNodeData::NODE_REQUEST_ACCEPTED, false},
    };
    const auto storeRows = [&] {
        for (const Row& row : rows) {
            store(QLatin1String(row.id), row.state);
            bool ok = false;
            const HSharedPtr stored =
                CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), QLatin1String(row.id));
            ASSERT_TRUE(ok && stored);
            CNodeData node;
            (void)CNodeManager::loadNodeDataByHIntent(node, *stored);
            node.m_orderShownFinished = row.shownFinished;
            ASSERT_EQ(CNodeManager::saveNodeDataToDB(node), 0);
        }
    };
    // What the first pass hands to each step: sync, stage, deploy, activation.
    QStringList activation;
    const auto firstPass = [&](CNodeManager* nodes, QStringList& sync, QStringList& stage, QStringList& deploy) {
        QSignalSpy syncStep(nodes, &CNodeManager::signalUpdateRISForSyncCompletedToRIS);
        QSignalSpy stageStep(nodes, &CNodeManager::signalRecoveryStageCompletedToRIS);
        QSignalSpy deployStep(nodes, &CNodeManager::signalRecoveryDeployCompletedToRIS);
        QSignalSpy activationStep(nodes, &CNodeManager::signalRisUpdateForActivation);
        nodes->slotRecover();
        if (!syncStep.isEmpty()) {
            sync = idsOf(qvariant_cast<NodeDataList>(syncStep.at(0).at(0)));
            nodes->slotUpdateSyncInRIS();
        }
        if (!stageStep.isEmpty()) {
            NodeDataList staged = published(stageStep.at(0).at(0));
            stage = idsOf(staged);
            for (const NodeDataPtr& node : staged)
                node->m_outcomeTakenMs = QDateTime::currentMSecsSinceEpoch();
            nodes->slotRecoverStage(staged);
        }
        if (!deployStep.isEmpty()) {
            deploy = idsOf(qvariant_cast<NodeDataList>(deployStep.at(0).at(0)));
            nodes->slotRecoverDeploy(published(deployStep.at(0).at(0)));
        }
        activation.clear();
        for (const QList<QVariant>& arguments : activationStep)
            activation += idsOf(qvariant_cast<NodeDataList>(arguments.at(0)));
        activation.sort();
    };

    // This version's table: nothing is owed.
    storeRows();
    QStringList sync;
    QStringList stage;
    QStringList deploy;
    firstPass(start(), sync, stage, deploy);
    EXPECT_TRUE(sync.isEmpty() && stage.isEmpty() && deploy.isEmpty() && activation.isEmpty())
        << (sync + stage + deploy + activation).join(' ').toStdString();

    // The same rows in the table of the version before.
    storeRows();
    CDBConnectionPool::getInstance()->reset();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(m_db.path()).constData(), &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        const int dropped = sqlite3_exec(db, "ALTER TABLE \"CNodeData\" DROP COLUMN \"node_outcome_taken_at_h_LONGLONG\"",
                                         nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_EQ(dropped, SQLITE_OK);
    }
    // A start that is killed before its first pass: the next one finds the same owed outcomes.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const NodeDataPtr node = stored(start(), QLatin1String(row.id));
        const bool owed = row.state != CNodeData::NODE_REQUEST_ACCEPTED;
        EXPECT_EQ(node->m_risSyncState, owed ? CNodeData::RIS_MARKED_FOR_RECOVERY : CNodeData::RIS_IN_SYNC);
        EXPECT_EQ(node->m_outcomeTakenMs, 0);
    }
    CNodeManager* nodes = start();
    firstPass(nodes, sync, stage, deploy);
    EXPECT_EQ(sync, QStringList{QStringLiteral("esx-31")});
    EXPECT_EQ(stage, QStringList{QStringLiteral("esx-21")});
    EXPECT_EQ(deploy, QStringList{QStringLiteral("esx-12")});
    EXPECT_EQ(activation, (QStringList{QStringLiteral("esx-18"), QStringLiteral("esx-25")}));
    // The stage failure's write answered: a retry counts from that answer, also after a start.
    const NodeDataPtr taken = stored(start(), QStringLiteral("esx-21"));
    EXPECT_EQ(taken->m_risSyncState, CNodeData::RIS_IN_SYNC);
    EXPECT_GT(taken->m_outcomeTakenMs, 0);
}

namespace {

// An Activated written over the order of baseline BL-1, no read yet showing it taken.
CStateWriteRecord openActivatedWrite()
{
    CStateWriteRecord open;
    open.pageOrder.baseline = QStringLiteral("BL-1");
    open.state = QStringLiteral("Activated");
    open.stamp = QStringLiteral("2026-12-17T08:00:00Z");
    open.open = true;
    return open;
}

} // namespace

// A state write into a processor's server settings is recorded with its node, in the node table
// and its row at once, before the write goes out: a start after a kill between the write and the
// read that shows it taken finds it open, and the node owed (its state is published again, after
// a read that checks the write first), whatever its sync state says. A record closed by that read,
// or none, owes nothing; a node the table does not hold records nothing. A table of an earlier
// version gains the column empty.
TEST_F(NodeRecoveryTest, AStateWriteRecordIsStoredBeforeTheWriteAndAnOpenOneIsOwedAfterAStart)
{
    const CStateWriteRecord open = openActivatedWrite();
    CStateWriteRecord closed = open;
    closed.open = false;
    CStateWriteRecord pendingOwed = closed;
    pendingOwed.pendingOwed = true;
    pendingOwed.placed.baseline = QStringLiteral("BL-2");
    const struct {
        const char* id;
        const CStateWriteRecord* record;
        bool owed;
    } rows[] = {
        {"esx-18", &open, true},
        {"esx-19", &pendingOwed, true},
        {"esx-20", &closed, false},
        {"esx-21", nullptr, false},
    };
    for (const auto& row : rows)
        store(QLatin1String(row.id), CNodeData::NODE_ACTIVATED);
    CNodeManager* nodes = start();
    for (const auto& row : rows) {
        if (row.record) {
            EXPECT_TRUE(nodes->storeStateWriteRecord(QLatin1String(row.id), row.record->toText())) << row.id;
        }
    }
    EXPECT_FALSE(nodes->storeStateWriteRecord(QStringLiteral("esx-99"), open.toText()));
    // Killed: nothing but the stores wrote the rows.
    nodes = start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        const NodeDataPtr node = stored(nodes, QLatin1String(row.id));
        EXPECT_EQ(node->m_stateWriteRecord, row.record ? row.record->toText() : QString());
        EXPECT_EQ(node->m_risSyncState, row.owed ? CNodeData::RIS_MARKED_FOR_RECOVERY : CNodeData::RIS_IN_SYNC);
    }
    const CStateWriteRecord back = CStateWriteRecord::fromText(stored(nodes, QStringLiteral("esx-19"))->m_stateWriteRecord);
    EXPECT_TRUE(back.pendingOwed);
    EXPECT_EQ(back.placed.baseline, QStringLiteral("BL-2"));
    EXPECT_EQ(back.stamp, open.stamp);

    CDBConnectionPool::getInstance()->reset();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(m_db.path()).constData(), &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        const int dropped =
            sqlite3_exec(db, "ALTER TABLE \"CNodeData\" DROP COLUMN \"node_state_write_h_STRING\"", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_EQ(dropped, SQLITE_OK);
    }
    nodes = start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_TRUE(stored(nodes, QLatin1String(row.id))->m_stateWriteRecord.isEmpty());
        if (row.record) {
            EXPECT_TRUE(nodes->storeStateWriteRecord(QLatin1String(row.id), row.record->toText()));
        }
    }

    // Removed with it, an owed record names the order that may be left under the old run's state.
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    nodes->slotRemoveNodeDataExceptThisList({QStringLiteral("profile-other")});
    EXPECT_TRUE(log.text().contains(QRegularExpression(
        QStringLiteral("WARN.*esx-18 is removed while its state write \"Activated\".*not shown taken; .*\"BL-1\""))))
        << log.text().toStdString();
    EXPECT_TRUE(log.text().contains(QRegularExpression(
        QStringLiteral("WARN.*esx-19 is removed .*Pending owed back there was not written; .*\"BL-2\""))));
    EXPECT_FALSE(log.text().contains(QStringLiteral("esx-20 is removed")));
}

namespace {

// The state-write record a node's row holds; empty for none or no row.
QString storedRowRecord(const QString& id)
{
    bool ok = false;
    const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id = {%1}").arg(id));
    return row.isNull() ? QString() : row->gs(QStringLiteral("node_state_write"), ok);
}

} // namespace

// A record's store writes its one column outside the node table's lock. A whole-row save that
// comes between the store's commit and the write going out (another thread's result, a pass's
// batch) writes the record the node already holds, never the one before it: killed then, the
// start finds the write open and the node owed.
TEST_F(NodeRecoveryTest, AWholeRowSaveRacingARecordsStoreNeverPutsAnOlderRecordBack)
{
    CStateWriteRecord closed = openActivatedWrite();
    closed.open = false;
    CStateWriteRecord open = openActivatedWrite();
    open.stamp = QStringLiteral("2026-12-17T09:00:00Z");
    const QString id = QStringLiteral("esx-18");
    const struct {
        const char* name;
        std::function<void(CNodeManager*)> save;
    } rows[] = {
        {"a result's save of the node",
         [id](CNodeManager* nodes) {
             NodeDataList given;
             QStringList ids{id};
             nodes->getNodeDataList(ids, given);
             nodes->updateMessageIDData(given, RC_FAILURE);
         }},
        {"a walk's marks stored in one transaction",
         [id](CNodeManager* nodes) {
             NodeDataList given;
             QStringList ids{id};
             nodes->getNodeDataList(ids, given);
             given.first()->m_risMarks = CNodeData::RIS_MARK_MESSAGE;
             given.first()->m_risStartState = int(given.first()->m_state);
             given.first()->m_risStartSyncState = int(given.first()->m_risSyncState);
             given.first()->m_risStartMessageId = int(given.first()->m_messageId);
             given.first()->m_messageId = RC_FAILURE;
             nodes->slotStoreRisMarks(given);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        store(id, CNodeData::NODE_ACTIVATED);
        CNodeManager* nodes = start();
        ASSERT_TRUE(nodes->storeStateWriteRecord(id, closed.toText()));
        bool raced = false;
        nodes->setStateWriteColumnWriter([&](const QString& nodeId, const QString& record) {
            const int written = CNodeManager::writeStateWriteColumn(nodeId, record);
            // On this thread: a store that still held the table's lock here would never return.
            if (written == 1 && !raced) {
                raced = true;
                row.save(nodes);
            }
            return written;
        });
        ASSERT_TRUE(nodes->storeStateWriteRecord(id, open.toText()));
        ASSERT_TRUE(raced);
        EXPECT_EQ(storedRowRecord(id), open.toText());
        EXPECT_EQ(storedRowMessage(id), int(RC_FAILURE)) << "the racing save was not stored";
        // Killed right after: the write is owed its check.
        nodes = start();
        const NodeDataPtr node = stored(nodes, id);
        EXPECT_EQ(node->m_stateWriteRecord, open.toText());
        EXPECT_EQ(node->m_risSyncState, CNodeData::RIS_MARKED_FOR_RECOVERY);
    }
}

// A whole row is written from a copy of its node taken under the table's lock, once the lock is
// given back. A newer change of the same node that comes in between (another thread's save, a
// record's store) wins: a copy older than what its row holds is not written, and the row takes the
// state-write record the node holds when it is written, never the one of its copy. The node's row
// and memory end alike, and a start finds the newer record.
TEST_F(NodeRecoveryTest, AWholeRowFromItsCopyNeverPutsAnOlderStateOrRecordOverANewerOne)
{
    CStateWriteRecord closed = openActivatedWrite();
    closed.open = false;
    CStateWriteRecord open = openActivatedWrite();
    open.stamp = QStringLiteral("2026-12-17T09:00:00Z");
    const QString id = QStringLiteral("esx-18");
    const auto messageOf = [id](CNodeManager* nodes, RetCode code) {
        NodeDataList given;
        QStringList ids{id};
        nodes->getNodeDataList(ids, given);
        nodes->updateMessageIDData(given, code);
    };
    const struct {
        const char* name;
        // What comes between the copy of the node's save (message RC_FAILURE) and its write.
        std::function<void(CNodeManager*)> meanwhile;
        int rowMessage;
        const CStateWriteRecord* rowRecord;
    } rows[] = {
        {"a later save of the node, committed first",
         [&](CNodeManager* nodes) { messageOf(nodes, RC_REBOOT_COMMAND_EXECUTION_FAILED); },
         int(RC_REBOOT_COMMAND_EXECUTION_FAILED), &closed},
        {"a later record's store",
         [&](CNodeManager* nodes) { EXPECT_TRUE(nodes->storeStateWriteRecord(id, open.toText())); }, int(RC_FAILURE),
         &open},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        store(id, CNodeData::NODE_ACTIVATED);
        CNodeManager* nodes = start();
        ASSERT_TRUE(nodes->storeStateWriteRecord(id, closed.toText()));
        bool raced = false;
        nodes->setRowWriteSeam([&](const QStringList& ids) {
            // On this thread, with the lock given back: a save that still held it would never
            // return.
            if (!raced && ids.contains(id)) {
                raced = true;
                row.meanwhile(nodes);
            }
        });
        messageOf(nodes, RC_FAILURE);
        ASSERT_TRUE(raced);
        CNodeData memory;
        ASSERT_EQ(nodes->getNodeData(id, &memory), 0);
        EXPECT_EQ(int(memory.m_messageId), row.rowMessage);
        EXPECT_EQ(memory.m_stateWriteRecord, row.rowRecord->toText());
        EXPECT_EQ(storedRowMessage(id), row.rowMessage);
        EXPECT_EQ(storedRowRecord(id), row.rowRecord->toText());
        EXPECT_TRUE(nodes->unsavedNodeIds().isEmpty());
        nodes = start();
        EXPECT_EQ(stored(nodes, id)->m_stateWriteRecord, row.rowRecord->toText());
    }
}

// Two stores of one node's record at once (the publisher's and a walk's, say) run one after the
// other: each changes the node and commits its column before the other begins, so both go out
// and the node and its row end with the later record. Crossed, the earlier one's commit would come
// after the later one's change and fail as if something had ended what was owed.
TEST_F(NodeRecoveryTest, TwoStoresOfOneNodeAtOnceBothGoOutAndEndWithTheLaterRecord)
{
    CStateWriteRecord first = openActivatedWrite();
    first.stamp = QStringLiteral("2026-12-17T09:00:00Z");
    CStateWriteRecord later = openActivatedWrite();
    later.stamp = QStringLiteral("2026-12-17T10:00:00Z");
    const QString id = QStringLiteral("esx-18");
    store(id, CNodeData::NODE_ACTIVATED);
    CNodeManager* nodes = start();
    // The bound of the first store's wait for the later one to cross it: reached whenever the
    // stores do not cross, so it is kept short.
    const int crossBoundMs = CScopedEnv::slowedBoundMs(2000);
    QSemaphore firstInItsWrite;
    QSemaphore laterWritten;
    nodes->setStateWriteColumnWriter([&](const QString& nodeId, const QString& record) {
        if (record == first.toText()) {
            firstInItsWrite.release();
            (void)laterWritten.tryAcquire(1, crossBoundMs);
        }
        const int written = CNodeManager::writeStateWriteColumn(nodeId, record);
        if (record == later.toText())
            laterWritten.release();
        return written;
    });
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    bool firstStored = false;
    std::thread firstStore([&] { firstStored = nodes->storeStateWriteRecord(id, first.toText()); });
    ASSERT_TRUE(firstInItsWrite.tryAcquire(1, CScopedEnv::slowedBoundMs(60000)));
    const bool laterStored = nodes->storeStateWriteRecord(id, later.toText());
    firstStore.join();
    EXPECT_TRUE(firstStored);
    EXPECT_TRUE(laterStored);
    EXPECT_EQ(nodes->stateWriteRecordOf(id), later.toText());
    EXPECT_EQ(storedRowRecord(id), later.toText());
    EXPECT_FALSE(log.text().contains(QStringLiteral("was ended while its state write was recorded"))) << log.text().toStdString();
}

// A store that finds the node gone from its row (removed while the record was on its way, the
// lock given back) fails: nothing of it is stored, no row comes back, and the caller sends
// nothing. One that cannot write its row fails as well and leaves the node its earlier record.
TEST_F(NodeRecoveryTest, AStoreForARemovedNodeOrAFailedWriteFailsAndLeavesTheRecordItHad)
{
    const CStateWriteRecord open = openActivatedWrite();
    CStateWriteRecord closed = open;
    closed.open = false;
    const QString id = QStringLiteral("esx-18");
    store(id, CNodeData::NODE_ACTIVATED);
    CNodeManager* nodes = start();
    ASSERT_TRUE(nodes->storeStateWriteRecord(id, closed.toText()));

    // The write refused as a full disk refuses it.
    CDBConnection::setWriteFailures(1, 1, QStringLiteral("CNodeData"));
    EXPECT_FALSE(nodes->storeStateWriteRecord(id, open.toText()));
    CDBConnection::setWriteFailures(0, 0);
    EXPECT_EQ(nodes->stateWriteRecordOf(id), closed.toText());
    EXPECT_EQ(storedRowRecord(id), closed.toText());

    // The node removed (its profile gone) between its change and the column's write.
    nodes->setStateWriteColumnWriter([nodes](const QString& nodeId, const QString& record) {
        nodes->slotRemoveNodeDataExceptThisList({QStringLiteral("profile-other")});
        return CNodeManager::writeStateWriteColumn(nodeId, record);
    });
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    EXPECT_FALSE(nodes->storeStateWriteRecord(id, open.toText()));
    EXPECT_TRUE(log.text().contains(QRegularExpression(
        QStringLiteral("ERROR.*esx-18 was removed from the node table; its state write is not recorded and does not go out"))))
        << log.text().toStdString();
    EXPECT_EQ(storedRowState(id), -1) << "the store brought the removed node's row back";
    EXPECT_TRUE(nodes->stateWriteRecordOf(id).isEmpty());
    nodes = start();
    NodeDataList all;
    QStringList ids;
    nodes->getNodeDataList(ids, all);
    EXPECT_TRUE(ids.isEmpty());
}

// A deregister command ends what the service still owed the processors it removed itself from:
// each owed record is told and cleared, in its row too, so that no start takes it up again. A
// processor the removal did not reach keeps its record.
TEST_F(NodeRecoveryTest, ADeregisterEndsTheOwedStateWritesOfTheProcessorsItReached)
{
    const CStateWriteRecord open = openActivatedWrite();
    store(QStringLiteral("esx-18"), CNodeData::NODE_ACTIVATED);
    store(QStringLiteral("esx-19"), CNodeData::NODE_ACTIVATED);
    CNodeManager* nodes = start();
    ASSERT_TRUE(nodes->storeStateWriteRecord(QStringLiteral("esx-18"), open.toText()));
    ASSERT_TRUE(nodes->storeStateWriteRecord(QStringLiteral("esx-19"), open.toText()));

    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    nodes->slotDeregisterProvider();
    nodes->slotDeregisterProviderInRisCompleted({QStringLiteral("10.1.0.18")});
    EXPECT_TRUE(log.text().contains(QRegularExpression(
        QStringLiteral("WARN.*esx-18 is deregistered while its state write \"Activated\".*not shown taken; .*\"BL-1\""))))
        << log.text().toStdString();
    EXPECT_FALSE(log.text().contains(QStringLiteral("esx-19 is deregistered")));

    nodes = start();
    EXPECT_TRUE(stored(nodes, QStringLiteral("esx-18"))->m_stateWriteRecord.isEmpty());
    EXPECT_EQ(stored(nodes, QStringLiteral("esx-19"))->m_stateWriteRecord, open.toText());
}
