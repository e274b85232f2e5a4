// A deployment run left behind by an earlier start, as the start-up recovery sees it through
// CEngineRunRecovery: no record means no run (and what runs leave is removed), a recorded group
// that still runs is waited for up to its bound and then stopped, and an ended run is judged only
// by the reports it wrote since it began.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <memory>

#include <sys/stat.h>

#include "enginereportwriter.h"
#include "enginerunrecovery.h"
#include "scopedenv.h"
#include "vmware/engine/enginetestutil.h"

namespace {

const QStringList kLeftNames{QStringLiteral("inputfile.txt"), QStringLiteral("inputfiledebug.txt"),
                             QStringLiteral("jyrlaunch_new")};

class EngineRunRecoveryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_script.ready());
        m_rootEnv = std::make_unique<CScopedEnv>("KYTESXI_ROOT", QFile::encodeName(m_script.root()));
        m_stagingRoot = m_script.tmpDir() + QStringLiteral("/stagingdirectory");
        m_logRoot = CGlobal::rootPath(QStringLiteral("/var/log/jyr"));
        ASSERT_TRUE(QDir().mkpath(engineFolder()));
        m_recovery = std::make_unique<CEngineRunRecovery>();
    }

    QString engineFolder(const QString& baseline = QStringLiteral("b1")) const
    {
        return m_stagingRoot + QLatin1Char('/') + baseline;
    }

    // The files a deployment run leaves in an engine folder, and one that is no run's.
    void leaveRunFiles(const QString& folder)
    {
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const QString& name : kLeftNames)
            ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("left"), folder + QLatin1Char('/') + name));
        ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("keep"), folder + QStringLiteral("/notes.xml")));
    }

    bool anyLeft(const QString& folder) const
    {
        for (const QString& name : kLeftNames) {
            if (QFileInfo::exists(folder + QLatin1Char('/') + name))
                return true;
        }
        return false;
    }

    // A run of b1 for two nodes, begun a second ago, with a bound of a minute.
    CEngineRunRecord record(qint64 group) const
    {
        CEngineRunRecord run;
        run.m_processGroup = group;
        run.m_baselineId = QStringLiteral("b1");
        run.m_stagingRoot = m_stagingRoot;
        run.m_engineFolder = engineFolder();
        run.m_debranded = true;
        run.m_installType = QStringLiteral("FirmwareOnly");
        run.m_nodeIds = QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2")};
        run.m_hostAddresses = QStringList{QStringLiteral("10.0.1.1"), QStringLiteral("10.0.1.2")};
        run.m_startedAtMs = QDateTime::currentMSecsSinceEpoch() - 1000;
        run.m_boundMs = 60000;
        return run;
    }

    // A group number no process has any more: a program that ran and was reaped.
    static qint64 endedGroup()
    {
        CGroupLeaderProcess process;
        process.start(QStringLiteral("/bin/sleep"), {QStringLiteral("10")});
        process.waitForStarted(10000);
        const qint64 group = process.processId();
        ::kill(-static_cast<pid_t>(group), SIGKILL);
        process.waitForFinished(10000);
        return group;
    }

    NodeDataList installingNodes() const
    {
        NodeDataList nodes;
        for (int i = 1; i <= 2; ++i) {
            NodeDataPtr node(new CNodeData());
            node->m_nodeId = QStringLiteral("esx-%1").arg(i);
            node->m_nodeIp = QStringLiteral("10.0.1.%1").arg(i);
            node->m_qomId = QStringLiteral("b1");
            node->m_installType = QStringLiteral("FirmwareOnly");
            node->m_state = CNodeData::NODE_DEPLOYING;
            nodes.append(node);
        }
        return nodes;
    }

    // Every file below the folder gets this modification time.
    static void backdate(const QString& folder, const QDateTime& when)
    {
        QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
        }
    }

    CFakeEngineScript m_script;
    std::unique_ptr<CScopedEnv> m_rootEnv;
    QString m_stagingRoot;
    QString m_logRoot;
    std::unique_ptr<CEngineRunRecovery> m_recovery;
};

} // namespace

TEST_F(EngineRunRecoveryTest, WithoutARecordNoRunIsWaitedForAndWhatRunsLeaveIsRemoved)
{
    leaveRunFiles(engineFolder());
    leaveRunFiles(engineFolder(QStringLiteral("b2")));
    QString failure;
    ASSERT_TRUE(CGlobal::makePrivateFolder(CGlobal::getPipeDeviceFolder(), failure)) << failure.toStdString();
    ASSERT_EQ(::mkfifo(QFile::encodeName(CGlobal::getPipeDevicePath()).constData(), 0600), 0);

    QStringList nodeIds{QStringLiteral("stale")};
    EXPECT_EQ(m_recovery->check(nodeIds), CNodeManager::LeftEngineRun::NO_RUN);
    EXPECT_FALSE(anyLeft(engineFolder()));
    EXPECT_FALSE(anyLeft(engineFolder(QStringLiteral("b2"))));
    EXPECT_TRUE(QFile::exists(engineFolder() + QStringLiteral("/notes.xml")));
    EXPECT_FALSE(QFileInfo::exists(CGlobal::getPipeDevicePath()));
    EXPECT_TRUE(m_recovery->results(installingNodes()).isEmpty());

    // A record that cannot be read is no run either, and goes.
    leaveRunFiles(engineFolder());
    ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("{\"process_group\":"), CEngineRunRecord::path()));
    EXPECT_EQ(m_recovery->check(nodeIds), CNodeManager::LeftEngineRun::NO_RUN);
    EXPECT_FALSE(QFileInfo::exists(CEngineRunRecord::path()));
    EXPECT_FALSE(anyLeft(engineFolder()));
}

TEST_F(EngineRunRecoveryTest, ARunStillGoingIsWaitedForUntilItsBoundThenStopped)
{
    leaveRunFiles(engineFolder());
    CGroupLeaderProcess engine;
    engine.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(engine.waitForStarted(10000));
    CEngineRunRecord run = record(engine.processId());
    ASSERT_TRUE(run.takeIdentity());
    QString failure;
    ASSERT_TRUE(run.store(failure)) << failure.toStdString();

    QStringList nodeIds;
    EXPECT_EQ(m_recovery->check(nodeIds), CNodeManager::LeftEngineRun::RUNNING);
    EXPECT_EQ(nodeIds, run.m_nodeIds);
    // Its input is the engine's while it runs.
    EXPECT_TRUE(QFileInfo::exists(engineFolder() + QStringLiteral("/inputfile.txt")));
    EXPECT_EQ(engine.state(), QProcess::Running);

    run.m_startedAtMs = QDateTime::currentMSecsSinceEpoch() - run.m_boundMs - 1;
    ASSERT_TRUE(run.store(failure));
    EXPECT_EQ(m_recovery->check(nodeIds), CNodeManager::LeftEngineRun::ENDED);
    EXPECT_TRUE(engine.waitForFinished(10000));
    // It wrote nothing: cut off.
    EXPECT_TRUE(m_recovery->results(installingNodes()).isEmpty());
    m_recovery->settled(true);
    EXPECT_FALSE(QFileInfo::exists(CEngineRunRecord::path()));
    EXPECT_FALSE(anyLeft(engineFolder()));
}

// An ended run's results come from the reports written since it began, never from older ones.
TEST_F(EngineRunRecoveryTest, AnEndedRunIsJudgedByTheReportsItWroteSinceItBegan)
{
    const struct {
        const char* name;
        bool write;
        bool stale;
        bool combinedOnly;
    } cases[] = {
        {"reports of the run", true, false, false},
        {"a combined report only", true, false, true},
        {"reports of an earlier run only", true, true, false},
        {"no report", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_stagingRoot).removeRecursively();
        QDir(m_logRoot).removeRecursively();
        leaveRunFiles(engineFolder());
        const CEngineRunRecord run = record(endedGroup());
        QString failure;
        ASSERT_TRUE(run.store(failure)) << failure.toStdString();

        CEngineReportWriter writer(m_stagingRoot, QStringLiteral("b1"), m_logRoot, CEngineReportWriter::NewEngine);
        CEngineReportWriter::Host good;
        good.address = QStringLiteral("10.0.1.1");
        good.returnCode = QStringLiteral("1");
        CEngineReportWriter::Host failing;
        failing.address = QStringLiteral("10.0.1.2");
        failing.returnCode = QStringLiteral("253");
        if (c.combinedOnly) {
            good.writeInstallDetails = false;
            failing.writeInstallDetails = false;
        }
        if (c.write)
            ASSERT_TRUE(writer.writeRun({good, failing}));
        else
            ASSERT_TRUE(writer.prepareEngineFolder());
        if (c.stale) {
            const QDateTime earlier = QDateTime::fromMSecsSinceEpoch(run.m_startedAtMs).addSecs(-60);
            backdate(m_stagingRoot, earlier);
            backdate(m_logRoot, earlier);
        }

        QStringList nodeIds;
        ASSERT_EQ(m_recovery->check(nodeIds), CNodeManager::LeftEngineRun::ENDED);
        EXPECT_EQ(nodeIds, run.m_nodeIds);
        const NodeDataList results = m_recovery->results(installingNodes());
        if (!c.write || c.stale) {
            EXPECT_TRUE(results.isEmpty());
        } else {
            ASSERT_EQ(results.size(), 2);
            EXPECT_EQ(results.at(0)->m_nodeId, QStringLiteral("esx-1"));
            EXPECT_EQ(results.at(1)->m_nodeId, QStringLiteral("esx-2"));
            EXPECT_EQ(results.at(0)->m_qomId, QStringLiteral("b1"));
            if (c.combinedOnly) {
                // Reports of its own, but none for the hosts: failed by the reports, not cut off.
                for (const NodeDataPtr& result : results) {
                    EXPECT_EQ(result->m_state, CNodeData::NODE_INSTALL_GENERAL_FAILURE);
                    EXPECT_EQ(result->m_messageId, RC_DYVJYR_DEPLOYMENT_FAILED);
                }
            }
            // The run's end is when it wrote its last report, not the moment it was looked at.
            for (const NodeDataPtr& result : results) {
                EXPECT_GE(result->m_deployEndMs, run.m_startedAtMs / 1000 * 1000);
                EXPECT_LE(result->m_deployEndMs, QDateTime::currentMSecsSinceEpoch());
            }
            if (!c.combinedOnly) {
                EXPECT_EQ(results.at(0)->m_state, CNodeData::NODE_INSTALL_SUCCESS_REBOOT_REQUIRED);
                EXPECT_EQ(results.at(0)->m_messageId, RC_SUCCESS);
                EXPECT_EQ(results.at(1)->m_state, CNodeData::NODE_INSTALL_COMPONENT_FAILED);
                EXPECT_EQ(results.at(1)->m_messageId, RC_DYVJYR_DEPLOYMENT_FAILED);
            }
        }
        m_recovery->settled(true);
        EXPECT_FALSE(QFileInfo::exists(CEngineRunRecord::path()));
        EXPECT_FALSE(anyLeft(engineFolder()));
        EXPECT_TRUE(QFile::exists(engineFolder() + QStringLiteral("/notes.xml")));
    }

    // Results that could not be stored: the run's files go, its record stays for the next start.
    leaveRunFiles(engineFolder());
    QString failure;
    ASSERT_TRUE(record(endedGroup()).store(failure)) << failure.toStdString();
    QStringList nodeIds;
    ASSERT_EQ(m_recovery->check(nodeIds), CNodeManager::LeftEngineRun::ENDED);
    m_recovery->settled(false);
    EXPECT_TRUE(QFileInfo::exists(CEngineRunRecord::path()));
    EXPECT_FALSE(anyLeft(engineFolder()));
}

// Every run of the engine that an earlier start left, not only a deployment, is waited for, and
// nothing of the engine folders is touched while it goes on: a run on record, and a process that
// works in an engine folder without one. An engine process elsewhere is not waited for.
TEST_F(EngineRunRecoveryTest, AnyEngineRunOfAnEarlierStartIsWaitedForAndItsFolderLeftAlone)
{
    const struct {
        const char* name;
        bool recorded;
        bool inEngineFolder;
        bool waited;
    } cases[] = {
        {"a staging run on record", true, false, true},
        {"a process in an engine folder without a record", false, true, true},
        {"an engine process outside the service's folders", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        leaveRunFiles(engineFolder());
        CGroupLeaderProcess engine;
        engine.setWorkingDirectory(c.inEngineFolder ? engineFolder() : m_script.root());
        engine.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        ASSERT_TRUE(engine.waitForStarted(10000));
        if (c.recorded) {
            CEngineRunRecord step = record(engine.processId());
            step.m_kind = QStringLiteral("add");
            step.m_nodeIds.clear();
            ASSERT_TRUE(step.takeIdentity());
            QString failure;
            ASSERT_TRUE(step.store(failure)) << failure.toStdString();
            EXPECT_FALSE(QFileInfo::exists(CEngineRunRecord::path())) << "a deployment's record is never replaced";
        }
        CEngineRunRecovery recovery;
        QStringList nodeIds;
        EXPECT_EQ(recovery.check(nodeIds), c.waited ? CNodeManager::LeftEngineRun::RUNNING
                                                    : CNodeManager::LeftEngineRun::NO_RUN);
        EXPECT_EQ(anyLeft(engineFolder()), c.waited);

        ::kill(-static_cast<pid_t>(engine.processId()), SIGKILL);
        ASSERT_TRUE(engine.waitForFinished(10000));
        EXPECT_EQ(recovery.check(nodeIds), CNodeManager::LeftEngineRun::NO_RUN);
        EXPECT_FALSE(anyLeft(engineFolder()));
        EXPECT_FALSE(QFileInfo::exists(CEngineRunRecord::stepPath()));
    }
}
