// The job executor's own bookkeeping, with the test in the place of the state publisher and the
// engine driver: the executor runs on its thread with the real node manager, its requests to the
// partners are recorded as they leave, and the test answers them.
#include <gtest/gtest.h>

#include <QMutex>
#include <QMutexLocker>

#include <functional>

#include "dyvjyradapter_esxi.h"
#include "dyvjyrfileprocessor.h"
#include "eventwait.h"
#include "jobexecutor.h"
#include "rismanager.h"
#include "vcenternodedata.h"
#include "vmware/nodes/nodetestutil.h"

namespace {

const int kBoundMs = 30000;
const QString kBaseline = QStringLiteral("Baseline-1");

// What left the executor, in order: the request's name and its nodes or entry as they were then.
struct Sent {
    QString what;
    NodeDataList nodes;
    QStringList jobIds;
    QStringList nodeIds;
    QStringList hostIds;
    // vCenter address -> "user|password|host,host"
    QMap<QString, QString> vcenters;
    QStringList ids; // completions: the job IDs; downloads: baseline ID and engine version
};

class JobExecutorEntryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_db.ready());
        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        mp_nodes->setVykTokenSource([](const QString&, QString& token, const QString&, const QString&) {
            token = QStringLiteral("token");
            return 0;
        });
        TessuraRequestList requests;
        for (int n = 1; n <= 3; ++n)
            requests.append(request(n, n == 3));
        mp_nodes->slotNodeManagerUpdateNodeData(requests);

        mp_executor = new CJobExecutor();
        mp_executor->setNodeManager(mp_nodes);
        mp_executor->setCredentialSource([](const QString& vcenterIp, QString& user, QString& password) {
            if (vcenterIp != QLatin1String("vc-a"))
                return 1;
            user = QStringLiteral("administrator");
            password = QStringLiteral("vc-secret");
            return 0;
        });
        ASSERT_EQ(mp_executor->initialize(&m_publisher), 0);
        // The test answers in the publisher's and the driver's place.
        QObject::disconnect(mp_executor, nullptr, &m_publisher, nullptr);
        QObject::disconnect(mp_executor, nullptr, mp_executor->engineDriver(), nullptr);
        QObject::disconnect(mp_executor, nullptr, mp_executor->reportProcessor(), nullptr);
        record();
    }

    void TearDown() override
    {
        // The executor frees its driver and its report processor.
        EXPECT_TRUE(mp_executor->reportProcessor()->stopOwnThread(30000));
        EXPECT_TRUE(mp_executor->stopOwnThread(30000));
        delete mp_executor;
    }

    static TessuraRequestPtr request(int n, bool force)
    {
        TessuraRequestPtr r = makeRequest(QStringLiteral("esx-%1").arg(n), QStringLiteral("profile-%1").arg(n), 1);
        r->m_forceInstall = force;
        r->m_qomId = kBaseline;
        return r;
    }

    static JobEntryPtr job(int n, bool force = false, const QString& vcenter = QStringLiteral("vc-a"))
    {
        JobEntryPtr j(new CJobEntry());
        j->m_jobId = QStringLiteral("profile-%1").arg(n);
        j->m_hostId = QStringLiteral("esx-%1").arg(n);
        j->m_hostIp = QStringLiteral("10.0.0.%1").arg(n);
        j->m_qomId = kBaseline;
        j->m_installType = QStringLiteral("FirmwareOnly");
        j->m_forceInstall = force;
        j->m_vcenterIp = vcenter;
        return j;
    }

    static BaseLineDataPtr baseline()
    {
        BaseLineDataPtr b(new CBaseLineData());
        b->m_qomId = kBaseline;
        b->m_location = QStringLiteral("http://127.0.0.1/b.iso");
        b->m_saveLocation = QStringLiteral("/tmp/staging");
        return b;
    }

    void record()
    {
        auto nodes = [this](const char* what) {
            return [this, what](const NodeDataList& list) { add(Sent{QLatin1String(what), list, {}, {}, {}, {}, {}}); };
        };
        auto entry = [this](const char* what) {
            return [this, what](CJobExecutorEntry* e) {
                Sent sent{QLatin1String(what), {}, e->m_jobIds, e->m_nodeIds, e->m_hostIds, {}, {}};
                for (auto it = e->mp_vcenterTargets->cbegin(); it != e->mp_vcenterTargets->cend(); ++it)
                    sent.vcenters.insert(it.key(), QStringList{it.value()->vcenterUserName, it.value()->vcenterPassword,
                                                               it.value()->hostList.join(QLatin1Char(','))}
                                                       .join(QLatin1Char('|')));
                add(sent);
            };
        };
        const auto direct = Qt::DirectConnection;
        QObject::connect(mp_executor, &CJobExecutor::signalInitiateStaging, mp_executor, nodes("Staging"), direct);
        QObject::connect(mp_executor, &CJobExecutor::signalInitiateStaged, mp_executor, nodes("Staged"), direct);
        QObject::connect(mp_executor, &CJobExecutor::signalStageCompletedToRIS, mp_executor, nodes("StageFailed"), direct);
        QObject::connect(mp_executor, &CJobExecutor::signalDeployStartToRIS, mp_executor, nodes("Installing"), direct);
        QObject::connect(mp_executor, &CJobExecutor::signalDeployCompletedToRIS, mp_executor, nodes("Results"), direct);
        QObject::connect(mp_executor, &CJobExecutor::signalDyvjyrAdapterDownload, mp_executor, entry("Stage"), direct);
        QObject::connect(mp_executor, &CJobExecutor::signalDyvjyrAdapterDeploy, mp_executor, entry("Deploy"), direct);
        QObject::connect(
            mp_executor, &CJobExecutor::signalJobExecutionCompleted, mp_executor,
            [this](const QStringList& ids) { add(Sent{QStringLiteral("Completed"), {}, {}, {}, {}, {}, ids}); }, direct);
        QObject::connect(
            mp_executor, &CJobExecutor::signalDownloadCompleted, mp_executor,
            [this](const QString& id, const QString& version) {
                add(Sent{QStringLiteral("Downloaded"), {}, {}, {}, {}, {}, {id, version}});
            },
            direct);
    }

    void add(const Sent& sent)
    {
        QMutexLocker locker(&m_mutex);
        m_sent.append(sent);
    }

    // Waits for the count-th request of that name (from 1) and returns it.
    Sent waitFor(const QString& what, int count = 1)
    {
        Sent found;
        const bool seen = CEventWait::until(kBoundMs, [&] {
            QMutexLocker locker(&m_mutex);
            int seenCount = 0;
            for (const Sent& sent : qAsConst(m_sent)) {
                if (sent.what == what && ++seenCount == count) {
                    found = sent;
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(seen) << "no " << what.toStdString() << " #" << count << "; sent: " << names().toStdString();
        return found;
    }

    QString names() const
    {
        QMutexLocker locker(&m_mutex);
        QStringList list;
        for (const Sent& sent : m_sent)
            list << sent.what;
        return list.join(QLatin1Char(','));
    }

    // Runs a call on the executor's thread, as a queued answer arrives there.
    void onExecutor(std::function<void()> call)
    {
        QMetaObject::invokeMethod(mp_executor, std::move(call), Qt::QueuedConnection);
    }

    void dispatch(const JobEntryList& jobs, const BaseLineDataPtr& base = baseline())
    {
        onExecutor([this, jobs, base] { mp_executor->slotJobExecute(jobs, base); });
    }

    // Runs the current entry from its Staging publication up to the Installing request.
    void runToInstalling()
    {
        const Sent staging = waitFor(QStringLiteral("Staging"));
        onExecutor([this, staging] { mp_executor->slotStageRISUpdateCompleted(staging.nodes); });
        waitFor(QStringLiteral("Stage"));
        onExecutor([this] { mp_executor->slotCallRisMgrStaged(QStringLiteral("2026.1"), kBaseline, QStringLiteral("8.10")); });
        const Sent staged = waitFor(QStringLiteral("Staged"));
        onExecutor([this, staged] { mp_executor->slotDyvjyrAdapterDownloadCompleted(staged.nodes); });
    }

    CNodeData storedNode(const QString& id) const
    {
        CNodeData node;
        EXPECT_EQ(mp_nodes->getNodeData(id, &node), 0);
        return node;
    }

    CNodeDatabaseRoot m_db;
    CNodeManager* mp_nodes = nullptr; // owned by m_db
    CRisManager m_publisher;          // never initialized: only a connection target
    CJobExecutor* mp_executor = nullptr; // owned
    mutable QMutex m_mutex;
    QList<Sent> m_sent;
};

TEST(JobExecutorKeyTest, KeysJoinBaselineForceFlagAndInstallType)
{
    const struct {
        const char* baseline;
        bool force;
        const char* installType;
        const char* key;
    } rows[] = {
        {"B7", true, "FirmwareOnly", "B71FirmwareOnly"},
        {"B7", false, "FirmwareAndOSDrivers", "B70FirmwareAndOSDrivers"},
        {"b7", false, "firmwareonly", "b70firmwareonly"},
    };
    for (const auto& row : rows) {
        QString key;
        EXPECT_EQ(CJobExecutor::generatekey(QLatin1String(row.baseline), row.force, QLatin1String(row.installType), key), 0);
        EXPECT_EQ(key, QLatin1String(row.key));
    }
}

TEST_F(JobExecutorEntryTest, DispatchesThatCannotRunAreAnsweredAtOnce)
{
    // No jobs at all.
    dispatch({});
    EXPECT_TRUE(waitFor(QStringLiteral("Completed")).ids.isEmpty());

    // A job of a node nobody knows and a job whose baseline has no record: both finish at once,
    // the second one's node stored as failed to stage; nothing is staged.
    JobEntryPtr unknown = job(9);
    JobEntryPtr otherBaseline = job(1);
    otherBaseline->m_qomId = QStringLiteral("Baseline-2");
    dispatch({unknown, otherBaseline});
    EXPECT_EQ(waitFor(QStringLiteral("Completed"), 2).ids,
              (QStringList{QStringLiteral("profile-9"), QStringLiteral("profile-1")}));
    EXPECT_EQ(storedNode(QStringLiteral("esx-1")).m_state, CNodeData::NODE_STAGE_FAILED);
    EXPECT_FALSE(names().contains(QStringLiteral("Staging")));
}

TEST_F(JobExecutorEntryTest, JobsAreGroupedByKeyWithOneVcenterRecordPerAddress)
{
    // Two unforced jobs on two vCenters (one not configured) and a forced one: two entries.
    dispatch({job(1), job(3, true), job(2, false, QStringLiteral("vc-b"))});

    const Sent staging = waitFor(QStringLiteral("Staging"));
    ASSERT_EQ(staging.nodes.size(), 2);
    EXPECT_EQ(staging.nodes.at(0)->m_nodeId, QStringLiteral("esx-1"));
    EXPECT_EQ(staging.nodes.at(1)->m_nodeId, QStringLiteral("esx-2"));
    EXPECT_EQ(storedNode(QStringLiteral("esx-1")).m_state, CNodeData::NODE_STAGING);
    onExecutor([this, staging] { mp_executor->slotStageRISUpdateCompleted(staging.nodes); });

    const Sent stage = waitFor(QStringLiteral("Stage"));
    EXPECT_EQ(stage.jobIds, (QStringList{QStringLiteral("profile-1"), QStringLiteral("profile-2")}));
    EXPECT_EQ(stage.nodeIds, (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2")}));
    EXPECT_EQ(stage.hostIds, stage.nodeIds);
    EXPECT_EQ(stage.vcenters.value(QStringLiteral("vc-a")), QStringLiteral("administrator|vc-secret|10.0.0.1"));
    EXPECT_EQ(stage.vcenters.value(QStringLiteral("vc-b")), QStringLiteral("||10.0.0.2"));

    // The driver fails; the entry is published as StageFailed and the forced entry follows.
    onExecutor([this] { mp_executor->slotDyvjyrAdapterDownloadFailed(RC_DYVJYR_BASE_LINE_VALIDATION_FAILED); });
    const Sent failed = waitFor(QStringLiteral("StageFailed"));
    ASSERT_EQ(failed.nodes.size(), 2);
    EXPECT_EQ(storedNode(QStringLiteral("esx-2")).m_messageId, RC_DYVJYR_BASE_LINE_VALIDATION_FAILED);
    onExecutor([this, failed] { mp_executor->slotStageRISUpdateFailed(failed.nodes); });

    const Sent second = waitFor(QStringLiteral("Staging"), 2);
    ASSERT_EQ(second.nodes.size(), 1);
    EXPECT_EQ(second.nodes.at(0)->m_nodeId, QStringLiteral("esx-3"));
    EXPECT_EQ(storedNode(QStringLiteral("esx-1")).m_state, CNodeData::NODE_STAGE_FAILED);
}

// A changed request met while the run goes on (here before the engine stages) waits for the
// run's end: the node keeps the order it runs, and the run goes on for both hosts.
TEST_F(JobExecutorEntryTest, AChangedRequestMetDuringTheRunWaitsForItsEnd)
{
    dispatch({job(1), job(2)});
    const Sent staging = waitFor(QStringLiteral("Staging"));
    // The appliance changed the second server's install type meanwhile.
    TessuraRequestPtr changed = request(2, false);
    changed->m_installType = QStringLiteral("FirmwareAndOSDrivers");
    mp_nodes->slotNodeManagerUpdateNodeData({changed});
    EXPECT_NE(storedNode(QStringLiteral("esx-2")).m_installType, QStringLiteral("FirmwareAndOSDrivers"));
    onExecutor([this, staging] { mp_executor->slotStageRISUpdateCompleted(staging.nodes); });

    const Sent stage = waitFor(QStringLiteral("Stage"));
    EXPECT_EQ(stage.jobIds, (QStringList{QStringLiteral("profile-1"), QStringLiteral("profile-2")}));
    EXPECT_EQ(stage.hostIds, (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2")}));
    EXPECT_EQ(storedNode(QStringLiteral("esx-2")).m_state, CNodeData::NODE_STAGING);

    onExecutor([this] { mp_executor->slotCallRisMgrStaged(QStringLiteral("2026.1"), kBaseline, QStringLiteral("8.10")); });
    const Sent staged = waitFor(QStringLiteral("Staged"));
    ASSERT_EQ(staged.nodes.size(), 2);
    EXPECT_EQ(staged.nodes.at(0)->m_qomVersion, QStringLiteral("2026.1"));
}

TEST_F(JobExecutorEntryTest, ANodeThePublisherCouldNotServeLeavesItsEntryAlone)
{
    dispatch({job(1), job(2)});
    const Sent staging = waitFor(QStringLiteral("Staging"));
    staging.nodes.at(0)->m_state = CNodeData::NODE_VYK_UNREACHABLE;
    onExecutor([this, staging] { mp_executor->slotStageRISUpdateCompleted(staging.nodes); });

    const Sent stage = waitFor(QStringLiteral("Stage"));
    EXPECT_EQ(stage.jobIds, QStringList{QStringLiteral("profile-2")});
    EXPECT_EQ(stage.hostIds, QStringList{QStringLiteral("esx-2")});
    EXPECT_EQ(storedNode(QStringLiteral("esx-1")).m_state, CNodeData::NODE_STAGE_FAILED);
}


// A changed request met while the engine deploys leaves the run alone: both hosts' results are
// stored and published, and the changed order is taken once the run has ended.
TEST_F(JobExecutorEntryTest, AChangedRequestMetDuringTheDeploymentLeavesItsResults)
{
    dispatch({job(1), job(2)});
    runToInstalling();
    const Sent installing = waitFor(QStringLiteral("Installing"));
    ASSERT_EQ(installing.nodes.size(), 2);
    onExecutor([this, installing] { mp_executor->slotStartDeploy(installing.nodes); });
    EXPECT_EQ(waitFor(QStringLiteral("Deploy")).hostIds, (QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2")}));

    // While the engine deployed, the first server's request changed; both hosts report success.
    TessuraRequestPtr changed = request(1, true);
    mp_nodes->slotNodeManagerUpdateNodeData({changed});
    NodeDataList results;
    for (const NodeDataPtr& node : installing.nodes) {
        NodeDataPtr result = CNodeManager::snapshotOf(*node);
        result->m_state = CNodeData::NODE_INSTALL_SUCCESS;
        result->m_installerSuccess = true;
        results.append(result);
    }
    onExecutor([this] { mp_executor->slotDyvjyrAdapterGenerateReportsCompleted(RC_FAILURE); });
    onExecutor([this, results] { mp_executor->slotProcessDYVJYRReportFilesCompleted(results); });

    const Sent published = waitFor(QStringLiteral("Results"));
    ASSERT_EQ(published.nodes.size(), 2);
    EXPECT_EQ(storedNode(QStringLiteral("esx-1")).m_state, CNodeData::NODE_INSTALL_SUCCESS);
    EXPECT_EQ(storedNode(QStringLiteral("esx-2")).m_state, CNodeData::NODE_INSTALL_SUCCESS);
    onExecutor([this, published] { mp_executor->slotupdateRISForDeployCompleted(published.nodes); });
    EXPECT_EQ(waitFor(QStringLiteral("Completed")).ids,
              (QStringList{QStringLiteral("profile-1"), QStringLiteral("profile-2")}));
}

// While the engine deploys, the first server's node leaves the deployment's state with its order
// unchanged: the job manager gave the dispatch up, and the publication of its StageFailed was
// answered before the executor heard of it. The engine's results then come for both hosts, as the
// report processor makes them (records of their own that name no state). The first one is
// dropped: the node keeps StageFailed and nothing of its result is stored or published; the
// second host's result is stored and published.
TEST_F(JobExecutorEntryTest, AResultOfANodeThatLeftTheDeploymentsStateIsDropped)
{
    dispatch({job(1), job(2)});
    runToInstalling();
    const Sent installing = waitFor(QStringLiteral("Installing"));
    ASSERT_EQ(installing.nodes.size(), 2);
    onExecutor([this, installing] { mp_executor->slotStartDeploy(installing.nodes); });
    waitFor(QStringLiteral("Deploy"));

    NodeDataList givenUp{CNodeManager::snapshotOf(storedNode(QStringLiteral("esx-1")))};
    mp_nodes->updateNodeDataStates(givenUp, CNodeData::NODE_STAGE_FAILED);
    ASSERT_EQ(storedNode(QStringLiteral("esx-1")).m_state, CNodeData::NODE_STAGE_FAILED);
    NodeDataList results;
    for (const NodeDataPtr& node : installing.nodes) {
        NodeDataPtr result = NodeDataPtr::create();
        result->m_nodeId = node->m_nodeId;
        result->m_nodeIp = node->m_nodeIp;
        result->m_vykIp = node->m_vykIp;
        result->m_vcenterIp = node->m_vcenterIp;
        result->m_jobId = node->m_jobId;
        result->m_qomId = node->m_qomId;
        result->m_installType = node->m_installType;
        result->m_forceFlag = node->m_forceFlag;
        result->m_state = CNodeData::NODE_INSTALL_SUCCESS;
        result->m_installerSuccess = true;
        result->m_componentCount = 4;
        results.append(result);
    }
    onExecutor([this] { mp_executor->slotDyvjyrAdapterGenerateReportsCompleted(RC_FAILURE); });
    onExecutor([this, results] { mp_executor->slotProcessDYVJYRReportFilesCompleted(results); });

    const Sent published = waitFor(QStringLiteral("Results"));
    ASSERT_EQ(published.nodes.size(), 1);
    EXPECT_EQ(published.nodes.at(0)->m_nodeId, QStringLiteral("esx-2"));
    const CNodeData left = storedNode(QStringLiteral("esx-1"));
    EXPECT_EQ(left.m_state, CNodeData::NODE_STAGE_FAILED);
    EXPECT_FALSE(left.m_installerSuccess);
    EXPECT_EQ(left.m_componentCount, 0);
    EXPECT_EQ(storedNode(QStringLiteral("esx-2")).m_state, CNodeData::NODE_INSTALL_SUCCESS);
}

TEST_F(JobExecutorEntryTest, InstallingNotPublishedFailsTheNodesWithoutADeployment)
{
    dispatch({job(1)});
    runToInstalling();
    const Sent installing = waitFor(QStringLiteral("Installing"));
    // The publisher answered as after a results publication: the engine never ran.
    onExecutor([this, installing] { mp_executor->slotupdateRISForDeployCompleted(installing.nodes); });

    const Sent published = waitFor(QStringLiteral("Results"));
    ASSERT_EQ(published.nodes.size(), 1);
    EXPECT_EQ(published.nodes.at(0)->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
    EXPECT_EQ(published.nodes.at(0)->m_messageId, RC_DYVJYR_DEPLOYMENT_FAILED);
    EXPECT_FALSE(names().contains(QStringLiteral("Deploy")));
    EXPECT_EQ(storedNode(QStringLiteral("esx-1")).m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
}

TEST_F(JobExecutorEntryTest, AnAnswerForAGivenUpDispatchIsDropped)
{
    dispatch({job(1)});
    const Sent staging = waitFor(QStringLiteral("Staging"));
    onExecutor([this, staging] { mp_executor->slotStageRISUpdateCompleted(staging.nodes); });
    waitFor(QStringLiteral("Stage"));

    onExecutor([this] { mp_executor->slotAbandonDispatch(); });
    // The driver's late answer belongs to the dispatch that was given up.
    onExecutor([this] { mp_executor->slotCallRisMgrStaged(QString(), kBaseline, QStringLiteral("8.10")); });
    // A new dispatch runs on its own.
    dispatch({job(2)});
    const Sent next = waitFor(QStringLiteral("Staging"), 2);
    ASSERT_EQ(next.nodes.size(), 1);
    EXPECT_EQ(next.nodes.at(0)->m_nodeId, QStringLiteral("esx-2"));
    EXPECT_FALSE(names().contains(QStringLiteral("Staged")));
    EXPECT_FALSE(names().contains(QStringLiteral("Completed")));
}

TEST_F(JobExecutorEntryTest, DownloadOnlyRequestsAreAnsweredOnce)
{
    // The engine alone: staged by the driver, answered with its version; no node changes.
    JobEntryPtr engineOnly = job(1);
    engineOnly->m_kind = CJobEntry::DOWNLOAD_ENGINE_ONLY;
    const CNodeData before = storedNode(QStringLiteral("esx-1"));
    onExecutor([this, engineOnly] { mp_executor->slotDownloadComponentsOnly(engineOnly, baseline()); });
    EXPECT_EQ(waitFor(QStringLiteral("Stage")).jobIds, QStringList{QStringLiteral("profile-1")});
    onExecutor([this] { mp_executor->slotCallRisMgrStaged(QString(), kBaseline, QStringLiteral("8.10")); });
    EXPECT_EQ(waitFor(QStringLiteral("Downloaded")).ids, (QStringList{kBaseline, QStringLiteral("8.10")}));
    EXPECT_EQ(storedNode(QStringLiteral("esx-1")).m_state, before.m_state);

    // A job of a node nobody knows is answered at once, with no engine version.
    onExecutor([this] { mp_executor->slotDownloadComponentsOnly(job(9), baseline()); });
    EXPECT_EQ(waitFor(QStringLiteral("Downloaded"), 2).ids, (QStringList{kBaseline, QString()}));

    // A failed stage answers with no engine version.
    onExecutor([this] { mp_executor->slotDownloadComponentsOnly(job(3, true), baseline()); });
    waitFor(QStringLiteral("Stage"), 2);
    onExecutor([this] { mp_executor->slotDyvjyrAdapterDownloadFailed(RC_DYVJYR_LAUNCH_FAILED); });
    EXPECT_EQ(waitFor(QStringLiteral("Downloaded"), 3).ids, (QStringList{kBaseline, QString()}));
    EXPECT_FALSE(names().contains(QStringLiteral("Staging")));
}

// Where a stop (accepted, or the quit path begun) comes in the chain after the engine's staging:
// before the driver's answer that the staging ended well, before the Staged publication's
// answer, or before the Installing publication's answer; and the state the entry's node has been
// stored in by then.
struct StopPoint {
    const char* name;
    int answersBefore;
    CNodeData::nodeStatus stored;
};

class JobExecutorStopTest : public JobExecutorEntryTest, public ::testing::WithParamInterface<StopPoint>
{
};

// Once the stop has begun the chain takes no further step, also where the engine's staging ends
// after it: no Staged or Installing is stored or published and no deployment starts. The node
// stays as it was stored for the next start, which settles it as the staging (or deployment) a
// restart cut short.
TEST_P(JobExecutorStopTest, NoStepFollowsTheAnswerThatComesOnceTheStopHasBegun)
{
    const StopPoint& point = GetParam();
    dispatch({job(1)});
    const Sent staging = waitFor(QStringLiteral("Staging"));
    onExecutor([this, staging] { mp_executor->slotStageRISUpdateCompleted(staging.nodes); });
    waitFor(QStringLiteral("Stage"));
    std::function<void()> answer = [this] {
        mp_executor->slotCallRisMgrStaged(QStringLiteral("2026.1"), kBaseline, QStringLiteral("8.10"));
    };
    if (point.answersBefore >= 1) {
        onExecutor(answer);
        const Sent staged = waitFor(QStringLiteral("Staged"));
        answer = [this, staged] { mp_executor->slotDyvjyrAdapterDownloadCompleted(staged.nodes); };
    }
    if (point.answersBefore >= 2) {
        onExecutor(answer);
        const Sent installing = waitFor(QStringLiteral("Installing"));
        answer = [this, installing] { mp_executor->slotStartDeploy(installing.nodes); };
    }
    mp_nodes->stopIsOnItsWay();
    const QString before = names();
    onExecutor(answer);
    // Everything the answer set off has left once a later call on the executor's thread ran.
    onExecutor([this] { add(Sent{QStringLiteral("Served"), {}, {}, {}, {}, {}, {}}); });
    waitFor(QStringLiteral("Served"));
    EXPECT_EQ(names(), before + QStringLiteral(",Served"));
    EXPECT_EQ(storedNode(QStringLiteral("esx-1")).m_state, point.stored);
}

INSTANTIATE_TEST_SUITE_P(
    StopPoints, JobExecutorStopTest,
    ::testing::Values(StopPoint{"BeforeTheStagingAnswer", 0, CNodeData::NODE_STAGING},
                      StopPoint{"BeforeTheStagedAnswer", 1, CNodeData::NODE_STAGED},
                      StopPoint{"BeforeTheInstallingAnswer", 2, CNodeData::NODE_DEPLOYING}),
    [](const ::testing::TestParamInfo<StopPoint>& info) { return std::string(info.param.name); });

} // namespace
