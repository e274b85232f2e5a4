// The job executor with the real components around it: the job manager's intake and dispatcher,
// the node manager over a database in a temporary root, the state publisher walking three
// management-processor fakes, the engine driver staging with the fake update engine from the
// baseline server fixture, and the report processor reading reports written beside the engine.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <ostream>

#include "dyvjyradapter_esxi.h"
#include "dyvjyrfileprocessor.h"
#include "enginerunrecord.h"
#include "enginerunrecovery.h"
#include "eventwait.h"
#include "fakebaselineserver.h"
#include "fakesignedhashlist.h"
#include "jobexecutor.h"
#include "jobmanager.h"
#include "nodemanagerjobaccess.h"
#include "vmware/engine/enginetestutil.h"
#include "vmware/nodes/nodetestutil.h"
#include "vmware/publisher/rismanagertestutil.h"

namespace {

const int kRunBoundMs = 180000;
const QString kBaseline = QStringLiteral("b1");
const QString kVcenter = QStringLiteral("vc-a");

class JobExecutorPipelineTest : public RisManagerTest
{
protected:
    void SetUp() override
    {
        RisManagerTest::SetUp();
        ASSERT_TRUE(m_db.ready());
        ASSERT_TRUE(m_script.ready());
        ASSERT_TRUE(m_key.create());
        ASSERT_TRUE(publishEngine());
        ASSERT_TRUE(m_server.start());
        m_script.setScript({QStringLiteral("version=Jyrline 8.10.0"), QStringLiteral("bundleversion=2026.12.0"),
                            QStringLiteral("bundlerevision=1")});

        mp_nodes = m_db.restart();
        ASSERT_TRUE(m_db.loaded());
        mp_nodes->setVykTokenSource([](const QString&, QString& token, const QString&, const QString&) {
            token = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
            return 0;
        });

        m_fakes = {&m_processor, &addProcessor(3), &addProcessor(4)};
        for (CFakeManagementProcessor* fake : m_fakes)
            m_paths.append(prepare(*fake, true));

        m_jobs.setNodeAccess(std::make_unique<CNodeManagerJobAccess>(mp_nodes));
        m_jobs.setApplianceClock([](const QString&, bool) { return QStringLiteral("2026-12-13T08:00:00.000Z"); });
        mp_executor = m_jobs.jobExecutor();
        mp_executor->setNodeManager(mp_nodes);
        mp_executor->setCredentialSource([](const QString& vcenterIp, QString& user, QString& password) {
            if (vcenterIp != kVcenter)
                return 1;
            user = QStringLiteral("administrator");
            password = QStringLiteral("vc-secret");
            return 0;
        });
        mp_completions = std::make_unique<QSignalSpy>(mp_executor, &CJobExecutor::signalJobExecutionCompleted);
        ASSERT_EQ(m_jobs.initialize(m_publisher.get()), 0);
        CDYVJYRAdapter_Esxi* driver = mp_executor->engineDriver();
        ASSERT_NE(driver, nullptr);
        driver->setVerifier(QSharedPointer<CSecurityUtility>(new CTestKeySecurityUtility(m_key.publicKeyPem())));
        driver->setFreeSpaceSource([](const QString&, unsigned long long& bytes) {
            bytes = 8ULL << 30;
            return true;
        });
        const QString programFolder = m_script.root() + QStringLiteral("/program");
        ASSERT_TRUE(QDir().mkpath(programFolder));
        const QString gatherLogs = programFolder + QStringLiteral("/gatherlogs.sh");
        ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("#!/bin/sh\necho logs > run_JYR_KYT_Logs_1.tar.gz\n"), gatherLogs));
        ASSERT_TRUE(QFile::setPermissions(gatherLogs, QFile::permissions(gatherLogs) | QFileDevice::ExeOwner));
        driver->setProgramFolder(programFolder);

        // The node manager answers the job manager on the same thread, as a queued signal.
        QObject::connect(&m_jobs, &CJobManager::signalNodeManagerUpdateNodeData, mp_nodes,
                         &CNodeManager::slotNodeManagerUpdateNodeData);
        QObject::connect(mp_nodes, &CNodeManager::signalNodeUpdateDone, &m_jobs, &CJobManager::slotNodeUpdateDone,
                         Qt::QueuedConnection);
    }

    void TearDown() override
    {
        // The job manager frees the executor once its thread has ended, and the executor its
        // driver and its report processor.
        if (mp_executor) {
            if (CDYVJYRFileProcessor* reports = mp_executor->reportProcessor()) {
                EXPECT_TRUE(reports->stopOwnThread(30000));
            }
            EXPECT_TRUE(mp_executor->stopOwnThread(30000));
        }
        RisManagerTest::TearDown();
    }

    bool publishEngine()
    {
        return publishSignedFakeEngine(m_script.root() + QStringLiteral("/publisher"), m_server, m_key);
    }

    // The appliance's request for the server behind processor 127.0.0.<n+2>.
    TessuraRequestPtr request(int n) const
    {
        TessuraRequestPtr r(new CTessuraRequest());
        r->m_serverProfileUuid = QStringLiteral("profile-%1").arg(n);
        r->m_hostId = QStringLiteral("esx-%1").arg(n);
        r->m_hostIp = QStringLiteral("10.0.0.%1").arg(n);
        r->m_vykIp = address(n + 2);
        r->m_vcenterIp = kVcenter;
        r->m_qomId = kBaseline;
        r->m_qomUri = m_server.bundleUrl();
        r->m_installType = QStringLiteral("FirmwareOnly");
        r->m_applianceIp = QStringLiteral("127.0.0.1");
        r->m_serverHardwareId = QStringLiteral("hw-%1").arg(n);
        r->m_updateStatus = 1;
        return r;
    }

    TessuraRequestList requests(int count) const
    {
        TessuraRequestList list;
        for (int n = 0; n < count; ++n)
            list.append(request(n));
        return list;
    }

    // The engine's reports of a run over the hosts, written as the deployment is asked for (the
    // engine folder holds the staged engine by then).
    // The engine's deployment writes its reports for the first `count` processors' hosts, each
    // with one firmware component updated from 1.0 to 2.0. The engine writes them while it runs,
    // after the driver has removed an earlier run's reports, as the real engine does.
    void writeReportsAtDeploy(int count)
    {
        QStringList hosts;
        for (int n = 0; n < count; ++n)
            hosts << QStringLiteral("10.0.0.%1:0").arg(n);
        m_script.setScript({QStringLiteral("version=Jyrline 8.10.0"), QStringLiteral("bundleversion=2026.12.0"),
                            QStringLiteral("bundlerevision=1"), QStringLiteral("reports=") + hosts.join(QLatin1Char(',')),
                            QStringLiteral("reportcomponent=fw-%n.zip|System ROM|2.0|1.0")});
    }

    // The RequestStatus values each PATCH to the processor wrote, in order.
    static QStringList statusesWritten(const CFakeManagementProcessor& fake)
    {
        QStringList written;
        for (const CFakeHttpRequest& request : fake.requests()) {
            if (request.method != "PATCH" && request.method != "PUT")
                continue;
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            const QString status = body.value(QStringLiteral("RequestStatus")).toString();
            if (!status.isEmpty() && (written.isEmpty() || written.last() != status))
                written.append(status);
        }
        return written;
    }

    QString shown(int i) const
    {
        return stored(*m_fakes.at(i), m_paths.at(i).settings).value(QStringLiteral("RequestStatus")).toString();
    }

    // Installed, and activated at once when no reboot is needed.
    static bool succeeded(const CNodeData& node)
    {
        return node.m_installerSuccess
            && (node.m_state == CNodeData::NODE_INSTALL_SUCCESS || node.m_state == CNodeData::NODE_ACTIVATED);
    }

    CNodeData storedNode(const QString& id) const
    {
        CNodeData node;
        EXPECT_EQ(mp_nodes->getNodeData(id, &node), 0) << id.toStdString();
        return node;
    }

    // Runs one poll's requests until the job manager reports the deployment over.
    bool runUpdate(const TessuraRequestList& list)
    {
        m_jobs.slotTessuraQueueRead(list);
        const bool over = CEventWait::until(kRunBoundMs, [this] {
            return m_deployCompleted.count() > 0 && mp_completions->count() > 0;
        });
        EXPECT_TRUE(over) << m_log.text().toStdString();
        return over;
    }

    CNodeDatabaseRoot m_db;
    CFakeEngineScript m_script;
    CTestSigningKey m_key;
    CFakeBaselineServer m_server;
    CNodeManager* mp_nodes = nullptr; // owned by m_db
    CJobManager m_jobs;
    CJobExecutor* mp_executor = nullptr; // owned by m_jobs
    QList<CFakeManagementProcessor*> m_fakes;
    QList<Paths> m_paths;
    std::unique_ptr<QSignalSpy> mp_completions;
    QSignalSpy m_downloads{&m_jobs, &CJobManager::signalDownloadComponents};
    QSignalSpy m_batches{&m_jobs, &CJobManager::signalJobExecute};
    QSignalSpy m_deployCompleted{&m_jobs, &CJobManager::signalDeployCompleted};
};

TEST_F(JobExecutorPipelineTest, ThreeRequestsOfOneBaselineRunFromIntakeToPublishedResults)
{
    QSignalSpy& completions = *mp_completions;
    QSignalSpy downloads(mp_executor, &CJobExecutor::signalDownloadCompleted);
    QSignalSpy finished(mp_nodes, &CNodeManager::signalTessuraRequestCompleted);
    writeReportsAtDeploy(3);

    ASSERT_TRUE(runUpdate(requests(3)));

    // The engine-only download came first and brought the engine version, then one batch.
    ASSERT_EQ(downloads.count(), 1);
    EXPECT_EQ(downloads.at(0).at(0).toString(), kBaseline);
    EXPECT_EQ(downloads.at(0).at(1).toString(), QStringLiteral("8.10"));
    EXPECT_EQ(m_batches.count(), 1);
    ASSERT_EQ(completions.count(), 1) << m_log.text().toStdString();
    QStringList ids = completions.at(0).at(0).toStringList();
    ids.sort();
    EXPECT_EQ(ids, (QStringList{QStringLiteral("profile-0"), QStringLiteral("profile-1"), QStringLiteral("profile-2")}));
    EXPECT_EQ(m_deployCompleted.count(), 1);

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QStringList written = statusesWritten(*m_fakes.at(i));
        const QStringList chain{QStringLiteral("Staging"), QStringLiteral("Staged"), QStringLiteral("Installing")};
        QStringList steps = written;
        steps.erase(std::remove_if(steps.begin(), steps.end(), [&chain](const QString& s) { return !chain.contains(s); }),
                    steps.end());
        EXPECT_EQ(steps, chain) << written.join(QLatin1Char(',')).toStdString();
        ASSERT_FALSE(written.isEmpty());
        const CNodeData node = storedNode(QStringLiteral("esx-%1").arg(i));
        EXPECT_TRUE(succeeded(node)) << int(node.m_state);
        EXPECT_EQ(node.m_qomVersion, QStringLiteral("2026.12.0 1"));
        EXPECT_EQ(node.m_componentCount, 1);
        EXPECT_NE(written.last(), QStringLiteral("Installing"));
    }
    // Each request was reported finished to the appliance.
    QStringList reported;
    for (const QList<QVariant>& call : qAsConst(finished))
        reported << call.at(0).toStringList();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(reported.contains(QStringLiteral("profile-%1").arg(i)));
}

TEST_F(JobExecutorPipelineTest, AStagingFailureCompletesEveryJobWithStageFailedPublished)
{
    QSignalSpy& completions = *mp_completions;
    // The engine logs in and reports its version, but rejects the baseline in every validation.
    m_script.setScript({QStringLiteral("version=Jyrline 8.10.0"), QStringLiteral("exit.validate=255")});

    ASSERT_TRUE(runUpdate(requests(2)));

    ASSERT_EQ(completions.count(), 1);
    QStringList ids = completions.at(0).at(0).toStringList();
    ids.sort();
    EXPECT_EQ(ids, (QStringList{QStringLiteral("profile-0"), QStringLiteral("profile-1")}));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shown(i), QStringLiteral("StageFailed"));
        const CNodeData node = storedNode(QStringLiteral("esx-%1").arg(i));
        EXPECT_EQ(node.m_state, CNodeData::NODE_STAGE_FAILED);
        EXPECT_EQ(node.m_messageId, RC_DYVJYR_BASE_LINE_VALIDATION_FAILED);
    }
    EXPECT_FALSE(statusesWritten(*m_fakes.at(0)).contains(QStringLiteral("Installing")));
}

// The engine-only download found an engine older than 8.2, so the first batch was small; the
// engine that staging then ran is newer, and the job manager's next batch is sized by it.
TEST_F(JobExecutorPipelineTest, TheEngineVersionLearntWhileStagingSizesTheNextBatch)
{
    m_script.setScript({QStringLiteral("version=Jyrline 8.1.0"), QStringLiteral("bundleversion=2026.12.0"),
                        QStringLiteral("bundlerevision=1")});
    // The engine is replaced as soon as the first batch goes out, before the executor stages.
    QObject::connect(&m_jobs, &CJobManager::signalJobExecute, &m_jobs,
                     [this] {
                         m_script.setScript({QStringLiteral("version=Jyrline 8.10.0"),
                                             QStringLiteral("bundleversion=2026.12.0"),
                                             QStringLiteral("bundlerevision=1")});
                     },
                     Qt::DirectConnection);

    ASSERT_TRUE(runUpdate(requests(1)));
    ASSERT_EQ(m_batches.count(), 1);
    ASSERT_TRUE(m_jobs.baseline(kBaseline));
    EXPECT_EQ(m_jobs.baseline(kBaseline)->m_jyrVersion, QStringLiteral("8.10"));

    // Fifteen more requests: one batch of fifteen, where an engine older than 8.2 takes ten.
    // Their processors (but one) do not answer, which ends their jobs early.
    TessuraRequestList more{request(1)};
    for (int n = 40; n < 54; ++n) {
        TessuraRequestPtr r = request(n);
        r->m_vykIp = address(n);
        more.append(r);
    }
    const int completed = mp_completions->count();
    m_jobs.slotTessuraQueueRead(more);
    ASSERT_TRUE(CEventWait::until(kRunBoundMs, [&] {
        return m_batches.count() >= 2 && mp_completions->count() > completed && !m_jobs.isJobExecutorBusy();
    })) << m_log.text().toStdString();
    EXPECT_EQ(m_batches.at(1).at(0).value<JobEntryList>().size(), 15);
}

// A host that the engine failed without naming a component: the engine's error code is the one
// diagnosis, and it reaches the processor as the failure message's argument.
TEST_F(JobExecutorPipelineTest, AnEngineErrorCodeIsPublishedAsTheFailureMessageArgument)
{
    m_script.setScript({QStringLiteral("version=Jyrline 8.10.0"), QStringLiteral("bundleversion=2026.12.0"),
                        QStringLiteral("bundlerevision=1"), QStringLiteral("reports=10.0.0.0:255"),
                        QStringLiteral("reporterror=JYR-4711")});

    ASSERT_TRUE(runUpdate(requests(1)));

    EXPECT_EQ(shown(0), QStringLiteral("InstallFailed"));
    const QByteArray settings = m_fakes.at(0)->document(m_paths.at(0).settings);
    const QJsonObject shownSettings = QJsonDocument::fromJson(settings).object();
    QStringList arguments;
    const QJsonArray additional = shownSettings.value(QStringLiteral("AdditionalMessageIDs")).toArray();
    for (const QJsonValue& entry : additional) {
        for (const QJsonValue& argument : entry.toObject().value(QStringLiteral("MessageArgs")).toArray())
            arguments.append(argument.toString());
    }
    for (const QJsonValue& argument : shownSettings.value(QStringLiteral("MessageArgs")).toArray())
        arguments.append(argument.toString());
    EXPECT_TRUE(arguments.contains(QStringLiteral("JYR-4711"))) << settings.toStdString();
    EXPECT_FALSE(arguments.contains(QStringLiteral("ComponentFailedToDeploy")));
}

TEST_F(JobExecutorPipelineTest, AFailedNodeLeavesTheOtherTwoWithTheirResults)
{
    QSignalSpy& completions = *mp_completions;
    writeReportsAtDeploy(3);
    // The second server's processor runs firmware the service cannot publish to.
    m_fakes.at(1)->setFirmwareVersion(QStringLiteral("Vyk 4 v2.10"));

    ASSERT_TRUE(runUpdate(requests(3)));

    ASSERT_EQ(completions.count(), 1);
    const QStringList ids = completions.at(0).at(0).toStringList();
    EXPECT_TRUE(ids.contains(QStringLiteral("profile-0")));
    EXPECT_TRUE(ids.contains(QStringLiteral("profile-2")));
    EXPECT_FALSE(ids.contains(QStringLiteral("profile-1")));
    for (int i : {0, 2}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(succeeded(storedNode(QStringLiteral("esx-%1").arg(i))));
        EXPECT_TRUE(statusesWritten(*m_fakes.at(i)).contains(QStringLiteral("Installing")));
    }
    const CNodeData failed = storedNode(QStringLiteral("esx-1"));
    EXPECT_EQ(failed.m_state, CNodeData::NODE_STAGE_FAILED);
    EXPECT_FALSE(statusesWritten(*m_fakes.at(1)).contains(QStringLiteral("Installing")));
}

} // namespace

namespace {

// The deployment cannot be taken back, so it starts only once its nodes' Installing state is
// stored: with the node writes refused from the Staged publication on, the engine is never asked
// to deploy, the nodes end as failed installations, and their rows catch up once writes work.
TEST_F(JobExecutorPipelineTest, AnInstallingStateThatCannotBeStoredHoldsTheDeploymentBack)
{
    writeReportsAtDeploy(2);
    // Whatever happens below, the tests after this one write freely.
    struct CWritesAllowedAfter {
        ~CWritesAllowedAfter() { CDBConnection::setWriteFailures(0, 0); }
    } allowedAfter;
    // Refused from the first node write after the Staged state was stored (the executor's own
    // thread emits this right after that save).
    QObject::connect(
        mp_executor, &CJobExecutor::signalInitiateStaged, mp_executor,
        [](const NodeDataList&, bool) { CDBConnection::setWriteFailures(1, 1000000, QStringLiteral("CNodeData")); },
        Qt::DirectConnection);
    ASSERT_TRUE(runUpdate(requests(2)));
    const int refused = CDBConnection::refusedWrites();
    CDBConnection::setWriteFailures(0, 0);

    EXPECT_GT(refused, 0);
    for (const QStringList& run : m_script.invocations())
        EXPECT_FALSE(run.contains(QStringLiteral("--inputfileenc"))) << run.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("could not be stored; it is not deployed"))) << m_log.text().toStdString();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const QString id = QStringLiteral("esx-%1").arg(i);
        EXPECT_EQ(storedNode(id).m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
        EXPECT_EQ(shown(i), QStringLiteral("InstallFailed"));
    }
    // Writes work again: the rows take the state memory holds.
    EXPECT_TRUE(mp_nodes->unsavedNodeIds().contains(QStringLiteral("esx-0")));
    EXPECT_EQ(mp_nodes->retryUnsavedSaves(), 0);
    for (int i = 0; i < 2; ++i) {
        bool ok = false;
        const HSharedPtr row =
            CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), QStringLiteral("esx-%1").arg(i));
        ASSERT_TRUE(ok && row);
        EXPECT_EQ(row->gi(QStringLiteral("node_state"), ok), int(CNodeData::NODE_INSTALL_GENERAL_FAILURE));
    }
}

} // namespace

namespace {

// A run that finished with success, whose results cannot be stored (node writes refused from the
// deployment on, as a disk filled by the staging would): its record stays, the next start takes
// the results from the run's reports again, and neither node is failed for it.
TEST_F(JobExecutorPipelineTest, AFinishedRunWhoseResultsCannotBeStoredIsTakenAgainAtTheNextStart)
{
    writeReportsAtDeploy(2);
    struct CWritesAllowedAfter {
        ~CWritesAllowedAfter() { CDBConnection::setWriteFailures(0, 0); }
    } allowedAfter;
    QObject::connect(
        mp_executor, &CJobExecutor::signalDyvjyrAdapterDeploy, mp_executor,
        [](CJobExecutorEntry*) { CDBConnection::setWriteFailures(1, 1000000, QStringLiteral("CNodeData")); },
        Qt::DirectConnection);
    ASSERT_TRUE(runUpdate(requests(2)));
    EXPECT_GT(CDBConnection::refusedWrites(), 0);

    // Memory holds the results, the rows do not: the run's record is kept.
    CEngineRunRecord record;
    ASSERT_EQ(CEngineRunRecord::load(record), CEngineRunRecord::LOADED) << m_log.text().toStdString();
    EXPECT_EQ(record.m_nodeIds.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QString id = QStringLiteral("esx-%1").arg(i);
        EXPECT_TRUE(succeeded(storedNode(id))) << id.toStdString();
        EXPECT_GT(storedNode(id).m_deployEndMs, record.m_startedAtMs);
        bool ok = false;
        const HSharedPtr row = CHIntent::findOne(QStringLiteral("CNodeData"), ok, QStringLiteral("node_id"), id);
        ASSERT_TRUE(ok && row);
        EXPECT_EQ(row->gi(QStringLiteral("node_state"), ok), int(CNodeData::NODE_DEPLOYING)) << id.toStdString();
    }

    // Killed now; the next start reads the run's reports again.
    CDBConnection::setWriteFailures(0, 0);
    CNodeManager* restarted = m_db.restart();
    ASSERT_TRUE(m_db.loaded());
    mp_nodes = restarted;
    restarted->setVykTokenSource([](const QString&, QString& token, const QString&, const QString&) {
        token = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
        return 0;
    });
    restarted->setLeftEngineRun(QSharedPointer<CEngineRunRecovery>(new CEngineRunRecovery()));
    QSignalSpy deploy(restarted, &CNodeManager::signalRecoveryDeployCompletedToRIS);
    restarted->slotRecover();
    ASSERT_EQ(deploy.count(), 1) << m_log.text().toStdString();
    for (int i = 0; i < 2; ++i) {
        const CNodeData node = storedNode(QStringLiteral("esx-%1").arg(i));
        EXPECT_TRUE(succeeded(node)) << int(node.m_state);
        EXPECT_NE(node.m_messageId, RC_RECOVERY_DEPLOY_FAILED);
        EXPECT_GT(node.m_deployEndMs, 0);
    }
    EXPECT_FALSE(QFileInfo::exists(CEngineRunRecord::path()));
}

} // namespace

namespace {

// Where the sealing of the engine's copy is refused, and how often.
struct CSealRefusal {
    const char* name;
    bool atDeployment; // false: from the first stage on; true: from the deployment on
    int refusals;      // refused with EBUSY this often, then sealed; -1: every time
};

void PrintTo(const CSealRefusal& refusal, std::ostream* out)
{
    *out << refusal.name;
}

class JobExecutorSealTest : public JobExecutorPipelineTest, public ::testing::WithParamInterface<CSealRefusal>
{
protected:
    void SetUp() override
    {
        JobExecutorPipelineTest::SetUp();
        if (HasFatalFailure())
            return;
        m_armed = !GetParam().atDeployment;
        // Armed once the Installing publication is asked for: every stage's sealing lies before it,
        // and the deployment's after its answer. The deployment's own signal would be too late:
        // the driver, queued before this, may seal on its thread before a handler here ran.
        QObject::connect(
            mp_executor, &CJobExecutor::signalDeployStartToRIS, mp_executor, [this](NodeDataList) { m_armed = true; },
            Qt::DirectConnection);
        mp_executor->engineDriver()->setSealStep([this](int fd, int seals) {
            if (m_armed) {
                ++m_asked;
                if (GetParam().refusals < 0 || m_asked <= GetParam().refusals) {
                    errno = EBUSY;
                    return -1;
                }
            }
            return ::fcntl(fd, F_ADD_SEALS, seals);
        });
    }

    bool deployRan() const
    {
        for (const QStringList& run : m_script.invocations()) {
            if (run.contains(QStringLiteral("--inputfileenc")))
                return true;
        }
        return false;
    }

    QString messageShown(int i) const
    {
        return stored(*m_fakes.at(i), m_paths.at(i).settings).value(QStringLiteral("MessageID")).toString();
    }

    std::atomic<bool> m_armed{false};
    std::atomic<int> m_asked{0};
};

} // namespace

// The engine's binary is checked and run as a sealed copy of it. A sealing the kernel refuses
// for a moment (EBUSY while it still holds a page of the fresh copy) is tried again, and the
// batch stages and deploys. One refused every time refuses the staging or the deployment, told
// as the sealing that failed and never as the engine's check, and no engine program runs after
// it: a staging fails with "the engine could not be started", a deployment with its hosts'
// failed installation.
TEST_P(JobExecutorSealTest, APassingSealRefusalIsTriedAgainAndALastingOneIsToldAsTheSealing)
{
    writeReportsAtDeploy(2);
    QSignalSpy stageRefused(mp_executor->engineDriver(), &CDYVJYRAdapter_Esxi::signalDownloadFailed);
    ASSERT_TRUE(runUpdate(requests(2)));
    const QString log = m_log.text();
    EXPECT_GT(m_asked.load(), 0) << "the seam was never asked";
    EXPECT_FALSE(log.contains(QStringLiteral("failed its check"))) << log.toStdString();

    if (GetParam().refusals > 0) {
        EXPECT_GT(m_asked.load(), GetParam().refusals) << "sealed at a later attempt";
        EXPECT_EQ(stageRefused.count(), 0) << "no stage was refused, the engine-only one included";
        EXPECT_FALSE(log.contains(QStringLiteral("cannot be sealed"))) << log.toStdString();
        EXPECT_TRUE(deployRan());
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const CNodeData node = storedNode(QStringLiteral("esx-%1").arg(i));
            EXPECT_TRUE(succeeded(node)) << int(node.m_state);
            EXPECT_EQ(node.m_messageId, RC_SUCCESS);
            EXPECT_TRUE(statusesWritten(*m_fakes.at(i)).contains(QStringLiteral("Installing")));
            EXPECT_NE(shown(i), QStringLiteral("InstallFailed"));
        }
        return;
    }

    EXPECT_TRUE(log.contains(QStringLiteral("cannot be sealed: %1").arg(QString::fromLocal8Bit(::strerror(EBUSY)))))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("sealed copy could not be made"))) << log.toStdString();
    EXPECT_EQ(m_asked.load() % CEngineImage::kSealAttempts, 0) << "each capture tried the whole bound";
    EXPECT_FALSE(deployRan());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const CNodeData node = storedNode(QStringLiteral("esx-%1").arg(i));
        if (GetParam().atDeployment) {
            EXPECT_EQ(node.m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
            EXPECT_EQ(shown(i), QStringLiteral("InstallFailed"));
        } else {
            ASSERT_GT(stageRefused.count(), 0);
            EXPECT_EQ(stageRefused.at(0).at(0).value<RetCode>(), RC_DYVJYR_LAUNCH_FAILED);
            EXPECT_EQ(node.m_state, CNodeData::NODE_STAGE_FAILED);
            EXPECT_EQ(node.m_messageId, RC_DYVJYR_LAUNCH_FAILED);
            EXPECT_EQ(shown(i), QStringLiteral("StageFailed"));
            EXPECT_EQ(messageShown(i), convertRetCodeToMessageID(RC_DYVJYR_LAUNCH_FAILED));
            EXPECT_TRUE(m_script.invocations().isEmpty()) << "no engine program ran";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, JobExecutorSealTest,
    ::testing::Values(CSealRefusal{"BusyOnceAtTheFirstStage", false, 1}, CSealRefusal{"BusyOnceAtTheDeployment", true, 1},
                      CSealRefusal{"BusyForGoodAtTheFirstStage", false, -1},
                      CSealRefusal{"BusyForGoodAtTheDeployment", true, -1}),
    [](const ::testing::TestParamInfo<CSealRefusal>& info) { return std::string(info.param.name); });

namespace {

// A run's state is written onto its node, and onto its processor, only while the node is still in
// that run of that order. The entry's first publication (Staging) stores its state once the
// appliance has given the entry's processor tokens; the second host's token is held meanwhile, and
// the node manager takes that host's order to another baseline: alone, or with the change check
// taking the node back to "request changed" (3) as well. The held Staging writes nothing on that
// node nor on its processor, and the node's order is handed over; the first host's run goes on,
// and the next poll's hand-over runs the new order once.
struct CHeldStagingCase {
    const char* name;
    bool takenBackFirst; // the change check has taken the node to 3 before the Staging lands
};

void PrintTo(const CHeldStagingCase& c, std::ostream* os)
{
    *os << c.name;
}

class JobExecutorHeldStagingTest : public JobExecutorPipelineTest, public ::testing::WithParamInterface<CHeldStagingCase>
{
};

TEST_P(JobExecutorHeldStagingTest, AStagingHeldPastAChangedOrderWritesNothingAndTheNewOrderRunsOnce)
{
    const CHeldStagingCase& c = GetParam();
    const QString next = QStringLiteral("b2");
    const QString deployments = m_script.root() + QStringLiteral("/record");
    ASSERT_TRUE(QDir().mkpath(deployments));
    m_script.setScript({QStringLiteral("version=Jyrline 8.10.0"), QStringLiteral("bundleversion=2026.12.0"),
                        QStringLiteral("bundlerevision=1"), QStringLiteral("reports=10.0.0.0:0,10.0.0.1:0"),
                        QStringLiteral("reportinputhosts=1"), QStringLiteral("record=") + deployments});
    // The first token asked for the second host's processor (the Staging's) is answered only once
    // the test lets it go.
    std::mutex gate;
    std::condition_variable opened;
    int held = 0; // 0 not yet met, 1 held, 2 let go
    mp_nodes->setVykTokenSource([&](const QString& profile, QString& token, const QString&, const QString&) {
        token = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
        std::unique_lock<std::mutex> lock(gate);
        if (profile == QLatin1String("profile-1") && held == 0) {
            held = 1;
            opened.wait_for(lock, std::chrono::milliseconds(kRunBoundMs), [&] { return held == 2; });
        }
        return 0;
    });
    const auto isHeld = [&] {
        std::lock_guard<std::mutex> lock(gate);
        return held == 1;
    };
    const auto letGo = [&] {
        std::lock_guard<std::mutex> lock(gate);
        held = 2;
        opened.notify_all();
    };

    QSignalSpy handedOver(mp_nodes, &CNodeManager::signalTessuraRequestCompleted);
    m_jobs.slotTessuraQueueRead(requests(2));
    ASSERT_TRUE(CEventWait::until(kRunBoundMs, isHeld)) << m_log.text().toStdString();
    // The second host's order now names another baseline, and the node manager takes it.
    TessuraRequestPtr changed = request(1);
    changed->m_qomId = next;
    mp_nodes->slotNodeManagerUpdateNodeData({changed});
    const bool takenUp = storedNode(QStringLiteral("esx-1")).m_qomId == next;
    if (takenUp && c.takenBackFirst) {
        // The change check over the run the Staging belongs to.
        CJobExecutorEntry entry;
        entry.m_nodeIds = QStringList{QStringLiteral("esx-1")};
        entry.m_jobIds = QStringList{QStringLiteral("profile-1")};
        entry.m_qomId = kBaseline;
        entry.m_installType = QStringLiteral("FirmwareOnly");
        EXPECT_TRUE(mp_nodes->validateJobExecutionEntryWithNodeManager(&entry));
    }
    const CNodeData atRelease = storedNode(QStringLiteral("esx-1"));
    letGo();
    ASSERT_TRUE(takenUp) << "the hand-over never reached the node";
    EXPECT_EQ(atRelease.m_state, c.takenBackFirst ? CNodeData::NODE_REQUEST_CHANGED : CNodeData::NODE_REQUEST_ACCEPTED);

    // The entry runs the first host alone; the second host's order was handed over, once.
    ASSERT_TRUE(CEventWait::until(kRunBoundMs, [&] {
        return succeeded(storedNode(QStringLiteral("esx-0"))) && !m_jobs.isJobExecutorBusy();
    })) << m_log.text().toStdString();
    QStringList reported;
    for (const QList<QVariant>& call : qAsConst(handedOver))
        reported << call.at(0).toStringList();
    EXPECT_EQ(reported.count(QStringLiteral("profile-1")), 1) << reported.join(' ').toStdString();
    EXPECT_EQ(storedNode(QStringLiteral("esx-1")).m_state, CNodeData::NODE_REQUEST_CHANGED);
    EXPECT_TRUE(statusesWritten(*m_fakes.at(1)).isEmpty()) << statusesWritten(*m_fakes.at(1)).join(',').toStdString();
    // The next poll hands the new order over, and it runs in a dispatch of its own.
    m_jobs.slotTessuraQueueRead({request(0), changed});
    ASSERT_TRUE(CEventWait::until(kRunBoundMs, [&] {
        const CNodeData node = storedNode(QStringLiteral("esx-1"));
        return node.m_qomId == next && succeeded(node) && succeeded(storedNode(QStringLiteral("esx-0")))
               && !m_jobs.isJobExecutorBusy();
    })) << m_log.text().toStdString();

    // Counted at the engine: each host deployed once, the second host only with its new order.
    QFile record(deployments + QStringLiteral("/deployments"));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    const QStringList runs = QString::fromUtf8(record.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(runs.size(), 2) << runs.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(runs.first().endsWith(QStringLiteral("\t10.0.0.0"))) << runs.first().toStdString();
    EXPECT_TRUE(runs.last().endsWith(QStringLiteral("\t10.0.0.1"))) << runs.last().toStdString();
    EXPECT_TRUE(runs.last().contains(next)) << runs.last().toStdString();
    // Counted at the processors: the second host's took one run's chain, as the first host's did;
    // the held Staging never reached it.
    const QStringList chain{QStringLiteral("Staging"), QStringLiteral("Staged"), QStringLiteral("Installing")};
    for (int i = 0; i < 2; ++i) {
        QStringList steps = statusesWritten(*m_fakes.at(i));
        const std::string written = steps.join(QLatin1Char(',')).toStdString();
        steps.erase(std::remove_if(steps.begin(), steps.end(), [&chain](const QString& s) { return !chain.contains(s); }),
                    steps.end());
        EXPECT_EQ(steps, chain) << i << ": " << written;
    }
    // Every processor shows what the node table holds.
    for (int i = 0; i < 2; ++i) {
        const CNodeData node = storedNode(QStringLiteral("esx-%1").arg(i));
        EXPECT_EQ(shown(i), CNodeData::convertNodeStateToString(node.m_state)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    OrderChanges, JobExecutorHeldStagingTest,
    ::testing::Values(CHeldStagingCase{"ChangedWhileHeld", false}, CHeldStagingCase{"TakenBackWhileHeld", true}),
    [](const ::testing::TestParamInfo<CHeldStagingCase>& info) { return std::string(info.param.name); });

} // namespace
