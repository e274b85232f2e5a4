// The deployment run's record: written whole and private, read back exactly, refused when it is
// no record; and the liveness of the recorded process group, which must not be fooled by a
// process that ended unreaped, a number handed to a later process, or a machine that booted since.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "enginerunrecord.h"
#include "enginetestutil.h"

namespace {

// Checks a stored deployment run from two sides: the file that holds it, and the live process
// group it names. Every test but the bound test's plain arithmetic works on real files or
// processes. Most records start from one sample, and a test changes only the fields its case is
// about. The storage tests keep a CFakeEngineScript for their whole body, because the record's
// path lies in its temporary folder. The liveness tests put a real process group in place of the
// sample's number before they ask about it.
CEngineRunRecord sampleRecord()
{
    CEngineRunRecord record;
    record.m_processGroup = 4242;
    record.m_leaderStartTicks = 777;
    record.m_bootId = QStringLiteral("boot-1");
    record.m_baselineId = QStringLiteral("b1");
    record.m_stagingRoot = QStringLiteral("/s");
    record.m_engineFolder = QStringLiteral("/s/b1");
    record.m_debranded = true;
    record.m_forceFlag = true;
    record.m_installType = QStringLiteral("FirmwareOnly");
    record.m_nodeIds = QStringList{QStringLiteral("esx-1"), QStringLiteral("esx-2")};
    record.m_hostAddresses = QStringList{QStringLiteral("10.0.1.1"), QStringLiteral("fd00::1")};
    // Too large for 32 bits and not a whole second, so a start time cut to either would show when
    // the record is read back.
    record.m_startedAtMs = 1700000000123;
    record.m_boundMs = 36000;
    return record;
}

} // namespace

TEST(EngineRunRecordTest, StoredWholePrivateAndReadBackExactly)
{
    CFakeEngineScript root;
    ASSERT_TRUE(root.ready());
    CEngineRunRecord absent;
    EXPECT_EQ(CEngineRunRecord::load(absent), CEngineRunRecord::ABSENT);

    const CEngineRunRecord written = sampleRecord();
    QString failure;
    ASSERT_TRUE(written.store(failure)) << failure.toStdString();
    const QFileDevice::Permissions mode = QFileInfo(CEngineRunRecord::path()).permissions();
    EXPECT_TRUE(mode.testFlag(QFileDevice::ReadOwner) && mode.testFlag(QFileDevice::WriteOwner));
    // Qt's separate ReadUser, WriteUser and ExeUser flags tell what the current user may do, so
    // they are left out of this mask.
    EXPECT_EQ(int(mode & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                          | QFileDevice::WriteOther | QFileDevice::ExeOther)),
              0);
    EXPECT_EQ(QFileInfo(CEngineRunRecord::path()).absolutePath(), root.tmpDir());
    EXPECT_FALSE(QFileInfo::exists(CEngineRunRecord::path() + QStringLiteral(".part")));

    // The fields are compared one by one, so a field added to the record is covered only once it
    // has a value in sampleRecord() and a line here.
    CEngineRunRecord read;
    ASSERT_EQ(CEngineRunRecord::load(read), CEngineRunRecord::LOADED);
    EXPECT_EQ(read.m_processGroup, written.m_processGroup);
    EXPECT_EQ(read.m_leaderStartTicks, written.m_leaderStartTicks);
    EXPECT_EQ(read.m_bootId, written.m_bootId);
    EXPECT_EQ(read.m_baselineId, written.m_baselineId);
    EXPECT_EQ(read.m_stagingRoot, written.m_stagingRoot);
    EXPECT_EQ(read.m_engineFolder, written.m_engineFolder);
    EXPECT_EQ(read.m_debranded, written.m_debranded);
    EXPECT_EQ(read.m_forceFlag, written.m_forceFlag);
    EXPECT_EQ(read.m_installType, written.m_installType);
    EXPECT_EQ(read.m_nodeIds, written.m_nodeIds);
    EXPECT_EQ(read.m_hostAddresses, written.m_hostAddresses);
    EXPECT_EQ(read.m_startedAtMs, written.m_startedAtMs);
    EXPECT_EQ(read.m_boundMs, written.m_boundMs);

    // A second record replaces the first whole.
    CEngineRunRecord second = sampleRecord();
    second.m_nodeIds = QStringList{QStringLiteral("esx-9")};
    ASSERT_TRUE(second.store(failure));
    // The target still holds esx-1 and esx-2 from the first load, so finding esx-9 alone also
    // shows that a load replaces the lists and does not append to them.
    ASSERT_EQ(CEngineRunRecord::load(read), CEngineRunRecord::LOADED);
    EXPECT_EQ(read.m_nodeIds, second.m_nodeIds);

    EXPECT_TRUE(CEngineRunRecord::discard());
    EXPECT_EQ(CEngineRunRecord::load(read), CEngineRunRecord::ABSENT);
    // Discarding when there is no record counts as success, so callers need not check first.
    EXPECT_TRUE(CEngineRunRecord::discard());
}

TEST(EngineRunRecordTest, AFileThatIsNoRecordIsRefused)
{
    CFakeEngineScript root;
    ASSERT_TRUE(root.ready());
    // The cases run from broken JSON to well-formed objects with one bad value: group 0, which
    // kill() would take as the caller's own group, and a number where a node ID text belongs.
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {
        {"empty", QByteArray()},
        {"cut short", QByteArray(R"({"process_group":4242,"baseline_id":"b1")")},
        {"no object", QByteArray("[1,2]")},
        {"no group", QByteArray(R"({"process_group":0,"baseline_id":"b1","engine_folder":"/s/b1","started_at_ms":5,)"
                                R"("bound_ms":5,"node_ids":[],"host_addresses":[]})")},
        {"node IDs no texts", QByteArray(R"({"process_group":4242,"baseline_id":"b1","engine_folder":"/s/b1",)"
                                         R"("started_at_ms":5,"bound_ms":5,"node_ids":[1],"host_addresses":[]})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile file(CEngineRunRecord::path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.content);
        file.close();
        CEngineRunRecord read = sampleRecord();
        // The marker shows that a refused load leaves the caller's record as it was, with no
        // half-filled fields.
        read.m_baselineId = QStringLiteral("untouched");
        EXPECT_EQ(CEngineRunRecord::load(read), CEngineRunRecord::UNREADABLE);
        EXPECT_EQ(read.m_baselineId, QStringLiteral("untouched"));
    }
    // A link in its place is never followed.
    ASSERT_TRUE(QFile::remove(CEngineRunRecord::path()));
    const QString elsewhere = root.root() + QStringLiteral("/elsewhere.json");
    QString failure;
    // The link's target is a complete record that would load from its proper place, so the refusal
    // can only come from the link.
    ASSERT_TRUE(sampleRecord().store(failure)) << failure.toStdString();
    ASSERT_TRUE(QFile::rename(CEngineRunRecord::path(), elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, CEngineRunRecord::path()));
    CEngineRunRecord read;
    EXPECT_EQ(CEngineRunRecord::load(read), CEngineRunRecord::UNREADABLE);
}

TEST(EngineRunRecordTest, TheRecordedGroupIsAliveOnlyWhileOneOfItsOwnProcessesRuns)
{
    // The process leads a group of its own, which is why its process ID can serve as the group
    // number below.
    CGroupLeaderProcess run;
    run.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(run.waitForStarted(10000));
    CEngineRunRecord record = sampleRecord();
    record.m_processGroup = run.processId();
    // Comes after the group number is set and while the process lives, since the identity taken is
    // that of this running leader.
    ASSERT_TRUE(record.takeIdentity());
    EXPECT_EQ(record.m_bootId, CEngineRunRecord::currentBootId());
    EXPECT_FALSE(record.m_bootId.isEmpty());
    EXPECT_TRUE(record.groupAlive());

    // The same number with another start time is a later process: not the run.
    CEngineRunRecord reused = record;
    // Only the start time differs, by one tick; group number and boot ID still match the living
    // process.
    reused.m_leaderStartTicks = record.m_leaderStartTicks + 1;
    EXPECT_FALSE(reused.groupAlive());
    reused.killGroup();
    EXPECT_TRUE(record.groupAlive()) << "a group that is not the run's is never killed";
    // A machine that booted since has none of the run's processes.
    CEngineRunRecord rebooted = record;
    rebooted.m_bootId = QStringLiteral("another-boot");
    EXPECT_FALSE(rebooted.groupAlive());

    record.killGroup();
    // The sleep would last 60 seconds, so an end within 10 shows that killGroup() caused it. The
    // wait also reaps the process before the group is asked about again.
    EXPECT_TRUE(run.waitForFinished(10000));
    EXPECT_FALSE(record.groupAlive());
}

TEST(EngineRunRecordTest, AProcessThatEndedUnreapedRunsNoMore)
{
    // A bare fork leaves the reaping to this test, whereas QProcess would collect its ended child
    // by itself.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Child and parent both call setpgid, so the group exists whichever of them runs first. The
    // child leaves through _exit, which skips the exit handlers it inherited from the test
    // program.
    if (child == 0) {
        ::setpgid(0, 0);
        ::_exit(0);
    }
    ::setpgid(child, child);
    CEngineRunRecord record = sampleRecord();
    record.m_processGroup = child;
    // With the sample's 777 ticks the group would be refused as a later process, and the unreaped
    // state would go untested.
    record.m_leaderStartTicks = -1;
    record.m_bootId.clear();
    // Until it is reaped the group still answers a signal probe.
    const QDateTime deadline = QDateTime::currentDateTime().addSecs(10);
    QString state;
    while (QDateTime::currentDateTime() < deadline) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
        // The state letter follows the program name, which stands in parentheses and may contain
        // some itself, so the text is cut at the last one: "12 (a) b) Z 1" gives "Z".
        state = stat.open(QIODevice::ReadOnly) ? QString::fromLatin1(stat.readAll()).section(QLatin1Char(')'), -1).trimmed().left(1)
                                               : QString();
        if (state == QLatin1String("Z"))
            break;
        ::usleep(10000);
    }
    ASSERT_EQ(state, QStringLiteral("Z"));
    ASSERT_EQ(::kill(-child, 0), 0);
    // The probe above has just succeeded, so a false here must come from looking at the state of
    // the group's processes.
    EXPECT_FALSE(record.groupAlive());
    int status = 0;
    // Reaping comes last, because it removes the very process the checks above need.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}

TEST(EngineRunRecordTest, TheBoundCountsFromTheRecordedStart)
{
    CEngineRunRecord record = sampleRecord();
    // The bound itself still belongs to the run: 1700000000123 + 36000 = 1700000036123 is not past
    // it, and one millisecond later is.
    EXPECT_FALSE(record.pastBound(record.m_startedAtMs + record.m_boundMs));
    EXPECT_TRUE(record.pastBound(record.m_startedAtMs + record.m_boundMs + 1));
}
