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
#include <unistd.h>

#include "common/logcapture.h"
#include "engineimage.h"
#include "enginereportwriter.h"
#include "enginerunrecovery.h"
#include "eventwait.h"
#include "scopedenv.h"
#include "vmware/engine/enginetestutil.h"

namespace {

const QStringList kLeftNames{QStringLiteral("inputfile.txt"), QStringLiteral("inputfiledebug.txt"),
                             QStringLiteral("jyrlaunch_new")};

// A program run from a sealed in-memory copy, in a process group of its own, as the engine
// driver runs the engine.
class CSealedCopyProcess : public CGroupLeaderProcess
{
public:
    CSealedCopyProcess(int fd, const QByteArray& name) : m_fd(fd), m_name(name), m_seconds("60")
    {
        m_argv[0] = m_name.data();
        m_argv[1] = m_seconds.data();
        m_argv[2] = nullptr;
    }

protected:
    void setupChildProcess() override
    {
        ::setpgid(0, 0);
        ::fexecve(m_fd, m_argv, environ);
        ::_exit(126);
    }

private:
    int m_fd;
    QByteArray m_name;
    QByteArray m_seconds;
    char* m_argv[3];
};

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
    // Without a record no deployment was begun: a node stored Installing was never deployed.
    EXPECT_TRUE(m_recovery->recordsEveryDeployment());

    // A record that cannot be read is no run either, and goes; which nodes it deployed is unknown.
    leaveRunFiles(engineFolder());
    ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("{\"process_group\":"), CEngineRunRecord::path()));
    EXPECT_EQ(m_recovery->check(nodeIds), CNodeManager::LeftEngineRun::NO_RUN);
    EXPECT_FALSE(QFileInfo::exists(CEngineRunRecord::path()));
    EXPECT_FALSE(anyLeft(engineFolder()));
    EXPECT_FALSE(m_recovery->recordsEveryDeployment());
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
// nothing of the engine folders is touched while it goes on: a run on record (its whole process
// group, a helper left behind by its first process included), and a process that runs a program
// from the engine folders (the engine's sealed copy included) without one. A process that merely
// works in an engine folder (an operator's shell) is logged and not waited for, nor is an engine
// process elsewhere.
TEST_F(EngineRunRecoveryTest, OnlyEngineRunsOfAnEarlierStartAreWaitedForAndTheirFolderLeftAlone)
{
    enum Folder { EngineFolder, Elsewhere };
    enum Program { SystemProgram, CopyInEngineFolder, SealedEngineCopy };
    enum Record { NoRecord, OnRecord, OnRecordLeaderGone };
    const struct {
        const char* name;
        Folder folder;
        Program program;
        Record recorded;
        bool waited;
    } cases[] = {
        {"a staging run on record", Elsewhere, SystemProgram, OnRecord, true},
        {"a shell working in an engine folder", EngineFolder, SystemProgram, NoRecord, false},
        {"the same process on record", EngineFolder, SystemProgram, OnRecord, true},
        {"a helper left in the group of a run on record", EngineFolder, SystemProgram, OnRecordLeaderGone, true},
        {"a program from an engine folder working there", EngineFolder, CopyInEngineFolder, NoRecord, true},
        {"a program from an engine folder working elsewhere", Elsewhere, CopyInEngineFolder, NoRecord, true},
        {"the engine's sealed copy working in an engine folder", EngineFolder, SealedEngineCopy, NoRecord, true},
        {"the engine's sealed copy working elsewhere", Elsewhere, SealedEngineCopy, NoRecord, false},
        {"an engine process outside the service's folders", Elsewhere, SystemProgram, NoRecord, false},
    };
    const QString copied = engineFolder() + QStringLiteral("/x64/sleeper");
    const QString sealedSource = m_script.root() + QStringLiteral("/sealed/jyr_bin_x64");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(sealedSource).absolutePath()));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), sealedSource));
    QString failure;
    const QSharedPointer<CEngineImage> image = CEngineImage::capture(sealedSource, failure);
    ASSERT_TRUE(image) << failure.toStdString();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        leaveRunFiles(engineFolder());
        QFile::remove(copied);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(copied).absolutePath()));
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), copied));
        const QString workingFolder = c.folder == EngineFolder ? engineFolder() : m_script.root();

        std::unique_ptr<QProcess> engine;
        if (c.program == SealedEngineCopy)
            engine = std::make_unique<CSealedCopyProcess>(image->fd(), QByteArrayLiteral("jyr_bin_x64"));
        else
            engine = std::make_unique<CGroupLeaderProcess>();
        engine->setWorkingDirectory(workingFolder);
        if (c.recorded == OnRecordLeaderGone)
            engine->start(QStringLiteral("/bin/sh"),
                          {QStringLiteral("-c"), QStringLiteral("sleep 60 & exec sleep 60")});
        else
            engine->start(c.program == CopyInEngineFolder ? copied
                          : c.program == SealedEngineCopy ? sealedSource
                                                          : QStringLiteral("/bin/sleep"),
                          {QStringLiteral("60")});
        ASSERT_TRUE(engine->waitForStarted(10000));
        const qint64 group = engine->processId();
        if (c.recorded != NoRecord) {
            CEngineRunRecord step = record(group);
            step.m_kind = QStringLiteral("add");
            step.m_nodeIds.clear();
            ASSERT_TRUE(step.takeIdentity());
            ASSERT_TRUE(step.store(failure)) << failure.toStdString();
            EXPECT_FALSE(QFileInfo::exists(CEngineRunRecord::path())) << "a deployment's record is never replaced";
        }
        if (c.recorded == OnRecordLeaderGone) {
            // The helper is in the group once the shell has forked it; then only the first
            // process ends.
            ASSERT_TRUE(CEventWait::until(10000, [group] {
                const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
                for (const QString& entry : entries) {
                    qint64 memberGroup = -1;
                    qint64 parent = -1;
                    if (entry.toLongLong() != group
                        && CEngineRunRecord::processGroupAndParent(entry.toLongLong(), memberGroup, parent)
                        && memberGroup == group)
                        return true;
                }
                return false;
            }));
            ::kill(static_cast<pid_t>(group), SIGKILL);
            ASSERT_TRUE(engine->waitForFinished(10000));
        }

        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        CGlobal::g_engineTmpDir = QDir(m_script.tmpDir());
        CEngineRunRecovery recovery;
        QStringList nodeIds;
        EXPECT_EQ(recovery.check(nodeIds), c.waited ? CNodeManager::LeftEngineRun::RUNNING
                                                    : CNodeManager::LeftEngineRun::NO_RUN);
        EXPECT_EQ(anyLeft(engineFolder()), c.waited);
        // A process that only works there is named in the log with its folder.
        const QString shownFolder = QFileInfo(workingFolder).canonicalFilePath();
        const bool named = log.text().contains(QStringLiteral("Process %1 (").arg(group))
                           && log.text().contains(QStringLiteral("works in %1,").arg(shownFolder));
        EXPECT_EQ(named, !c.waited && c.folder == EngineFolder) << log.text().toStdString();

        ::kill(-static_cast<pid_t>(group), SIGKILL);
        if (engine->state() != QProcess::NotRunning) {
            ASSERT_TRUE(engine->waitForFinished(10000));
        }
        (void)CEngineRunRecord::discard(true);
        ASSERT_TRUE(CEventWait::until(10000, [&recovery, &nodeIds] {
            return recovery.check(nodeIds) == CNodeManager::LeftEngineRun::NO_RUN;
        }));
        EXPECT_FALSE(anyLeft(engineFolder()));
        EXPECT_FALSE(QFileInfo::exists(CEngineRunRecord::stepPath()));
    }
}

// A process that descends from a member of a recorded run's group belongs to that run, even in
// a group of its own; without the record it only works in the engine folder.
TEST_F(EngineRunRecoveryTest, AHelperInAGroupOfItsOwnBelongsToTheRunThatStartedIt)
{
    CGroupLeaderProcess engine;
    engine.setWorkingDirectory(engineFolder());
    engine.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("setsid sleep 60 & exec sleep 60")});
    ASSERT_TRUE(engine.waitForStarted(10000));
    const qint64 group = engine.processId();
    // The helper, once it has left the group for one of its own.
    QString helper;
    qint64 helperGroup = -1;
    const auto findHelper = [&] {
        for (const CEngineRunRecovery::FolderProcess& process :
             CEngineRunRecovery::processesInFolders({m_stagingRoot}, {})) {
            qint64 parent = -1;
            if (CEngineRunRecord::processGroupAndParent(process.pid.toLongLong(), helperGroup, parent)
                && parent == group && helperGroup != group) {
                helper = process.pid;
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(CEventWait::until(10000, findHelper));

    for (const bool recorded : {false, true}) {
        SCOPED_TRACE(recorded ? "run on record" : "no record");
        bool seen = false;
        for (const CEngineRunRecovery::FolderProcess& process : CEngineRunRecovery::processesInFolders(
                 {m_stagingRoot}, recorded ? QList<qint64>{group} : QList<qint64>{})) {
            if (process.pid == helper) {
                seen = true;
                EXPECT_EQ(process.held, recorded);
                EXPECT_EQ(process.workingFolder, QFileInfo(engineFolder()).canonicalFilePath());
            }
        }
        EXPECT_TRUE(seen);
    }
    ::kill(-static_cast<pid_t>(helperGroup), SIGKILL);
}
