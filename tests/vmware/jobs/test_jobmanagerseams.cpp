// The job manager with the real node manager over a database in a temporary root and the real
// state publisher walking management-processor fakes, and no executor behind it: what reaches the
// processors and the node table when the job manager itself publishes a node's state.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "eventwait.h"
#include "jobmanager.h"
#include "metatypes.h"
#include "nodemanagerjobaccess.h"
#include "vmware/nodes/nodetestutil.h"
#include "vmware/publisher/rismanagertestutil.h"

namespace {

const int kBoundMs = 60000;
const QString kBaseline = QStringLiteral("b1");

class JobManagerSeamTest : public RisManagerTest
{
protected:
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
        m_paths = prepare(m_processor, true);

        m_jobs.setNodeAccess(std::make_unique<CNodeManagerJobAccess>(mp_nodes));
        m_jobs.setApplianceClock([](const QString&, bool) { return QStringLiteral("2026-12-13T08:00:00.000Z"); });
        // As the service wires them: each answer comes back as a queued signal.
        QObject::connect(&m_jobs, &CJobManager::signalNodeManagerUpdateNodeData, mp_nodes,
                         &CNodeManager::slotNodeManagerUpdateNodeData, Qt::QueuedConnection);
        QObject::connect(mp_nodes, &CNodeManager::signalNodeUpdateDone, &m_jobs, &CJobManager::slotNodeUpdateDone,
                         Qt::QueuedConnection);
        QObject::connect(&m_jobs, &CJobManager::signalUpdateRISForStateChange, m_publisher.get(),
                         &CRisManager::slotUpdateRISForStateChange, Qt::QueuedConnection);
        QObject::connect(m_publisher.get(), &CRisManager::signalStateChangeCompleted, &m_jobs,
                         &CJobManager::slotStateChangeCompleted, Qt::QueuedConnection);
    }

    TessuraRequestPtr request() const
    {
        TessuraRequestPtr r(new CTessuraRequest());
        r->m_serverProfileUuid = QStringLiteral("profile-0");
        r->m_hostId = QStringLiteral("esx-0");
        r->m_hostIp = QStringLiteral("10.0.0.1");
        r->m_vykIp = firstAddress();
        r->m_vcenterIp = QStringLiteral("vc-a");
        r->m_qomId = kBaseline;
        r->m_qomUri = QStringLiteral("http://127.0.0.1/b1");
        r->m_installType = QStringLiteral("FirmwareOnly");
        r->m_applianceIp = QStringLiteral("127.0.0.1");
        r->m_updateStatus = 1;
        return r;
    }

    CNodeData storedNode(const QString& id) const
    {
        CNodeData node;
        EXPECT_EQ(mp_nodes->getNodeData(id, &node), 0) << id.toStdString();
        return node;
    }

    CNodeDatabaseRoot m_db;
    CNodeManager* mp_nodes = nullptr; // owned by m_db
    CJobManager m_jobs;
    Paths m_paths;
    QSignalSpy m_downloads{&m_jobs, &CJobManager::signalDownloadComponents};
    QSignalSpy m_batches{&m_jobs, &CJobManager::signalJobExecute};
};

TEST_F(JobManagerSeamTest, AGivenUpDispatchIsShownAsStageFailedOnTheProcessor)
{
    m_jobs.slotTessuraQueueRead({request()});
    ASSERT_TRUE(CEventWait::until(kBoundMs, [this] { return m_downloads.count() > 0; }));
    m_jobs.slotComponentDownloadCompleted(kBaseline, QStringLiteral("8.10"));
    ASSERT_EQ(m_batches.count(), 1);

    // The executor never answers the batch.
    QSignalSpy published(m_publisher.get(), &CRisManager::signalStateChangeCompleted);
    m_jobs.slotGiveUpDispatch();
    ASSERT_TRUE(CEventWait::until(kBoundMs, [&] { return published.count() > 0 && !m_jobs.isJobExecutorBusy(); }))
        << m_log.text().toStdString();

    const QJsonObject shown = stored(m_processor, m_paths.settings);
    EXPECT_EQ(shown.value(QStringLiteral("RequestStatus")).toString(), QStringLiteral("StageFailed"));
    EXPECT_EQ(shown.value(QStringLiteral("MessageID")).toString(), convertRetCodeToMessageID(RC_DYVJYR_EXECUTION_ERROR));
    // Stored owed before its publication went out; in sync once the job manager took the answer.
    EXPECT_TRUE(CEventWait::until(
        kBoundMs, [this] { return storedNode(QStringLiteral("esx-0")).m_risSyncState == CNodeData::RIS_IN_SYNC; }));
    const CNodeData node = storedNode(QStringLiteral("esx-0"));
    EXPECT_EQ(node.m_state, CNodeData::NODE_STAGE_FAILED);
    EXPECT_EQ(node.m_risSyncState, CNodeData::RIS_IN_SYNC);
}

} // namespace
