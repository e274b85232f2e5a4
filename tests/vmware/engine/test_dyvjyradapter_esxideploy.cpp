// Deploying a staged baseline: the engine's input text, and whole runs against the fake update
// engine, which reads its key from standard input, deciphers its input file and records what it
// received.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include "enginerunrecord.h"
#include "enginestagingfixture.h"
#include "nodedata.h"
#include "vcenternodedata.h"

namespace {

const QString kUser = QStringLiteral("administrator@vsphere.local");
// Shell and file syntax that must reach the engine as it stands.
const QString kPassword = QStringLiteral("Pa$$ w0rd;`id` \"x\" %1 <y>");

// The input text as the engine must read it: the run options, the option lines, the error
// policy of the generation and one block per host of the one vCenter.
QString expectedInput(const QString& componentStore, const QStringList& optionLines, bool debranded,
                      const QString& vcenterWritten, const QStringList& hosts)
{
    QStringList lines{QStringLiteral("SILENT=YES"), QStringLiteral("DRYRUN=NO"),
                      QStringLiteral("SOURCEPATH=") + componentStore};
    lines << optionLines << QStringLiteral("ONFAILEDDEPENDENCY = OmitComponent") << QStringLiteral("COMBINED_REPORT = YES")
          << (debranded ? QStringLiteral("IGNOREERRORS = All") : QStringLiteral("IGNOREERRORS = ServerNotFound,BadPassword"));
    for (const QString& host : hosts) {
        lines << QStringLiteral("[TARGETS]") << QStringLiteral("HOST=") + host << QStringLiteral("VCENTER_HOST=") + vcenterWritten
              << QStringLiteral("VCENTER_USERNAME=") + kUser << QStringLiteral("VCENTER_PASSWORD=") + kPassword
              << QStringLiteral("TARGETTYPE=vmware") << QStringLiteral("[END]");
    }
    return lines.join(QLatin1Char('\n'));
}

const QStringList kRomOnly{QStringLiteral("ROMONLY=YES")};
const QStringList kForcedRomOnly{QStringLiteral("ROMONLY=YES"), QStringLiteral("REWRITE=YES"), QStringLiteral("DOWNGRADE=YES")};
const QStringList kForcedAll{QStringLiteral("FORCEALL=YES"), QStringLiteral("REWRITE=YES"), QStringLiteral("DOWNGRADE=YES")};

// The options of force flag and install type; the type is compared without regard to case.
const struct OptionCase {
    bool force;
    const char* installType;
    QStringList lines;
} kOptionCases[] = {
    {false, "FirmwareOnly", kRomOnly},           {false, "FirmwareAndOSDrivers", {}},
    {false, "SoftwareOnly", {}},                 {true, "firmwareONLY", kForcedRomOnly},
    {true, "FIRMWAREANDOSDRIVERS", kForcedAll},  {true, "SoftwareOnly", {}},
};

// vCenters of an entry, owned here: the entry's table holds them but does not free them.
class CTargets
{
public:
    void add(CJobExecutorEntry& entry, const QString& vcenter, const QStringList& hosts, const QString& user = kUser,
             const QString& password = kPassword)
    {
        m_records.push_back(std::make_unique<CVcenterNodeData>());
        m_records.back()->vcenterUserName = user;
        m_records.back()->vcenterPassword = password;
        m_records.back()->hostList = hosts;
        entry.mp_vcenterTargets->insert(vcenter, m_records.back().get());
    }
    static void clear(CJobExecutorEntry& entry) { entry.mp_vcenterTargets->clear(); }

private:
    std::vector<std::unique_ptr<CVcenterNodeData>> m_records;
};

TEST(DeployInputTest, InputTextFollowsForceFlagInstallTypeAndGeneration)
{
    CJobExecutorEntry entry;
    CTargets targets;
    const QStringList hosts{QStringLiteral("10.0.1.1"), QStringLiteral("esx-2.example.com")};
    targets.add(entry, QStringLiteral("[fd00::5]"), hosts);
    for (const bool debranded : {true, false}) {
        for (const OptionCase& c : kOptionCases) {
            SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(debranded).arg(c.force).arg(QLatin1String(c.installType)).toStdString());
            EXPECT_EQ(CDYVJYRAdapter_Esxi::buildInputFileText(debranded, c.force, QLatin1String(c.installType),
                                                              QStringLiteral("/s/b1/swpackages"), entry.mp_vcenterTargets),
                      expectedInput(QStringLiteral("/s/b1/swpackages"), c.lines, debranded, QStringLiteral("fd00::5"), hosts));
        }
    }
    // No targets: the text ends with the error policy, with no line feed after it.
    CTargets::clear(entry);
    EXPECT_TRUE(CDYVJYRAdapter_Esxi::buildInputFileText(true, false, QString(), QStringLiteral("/s"), entry.mp_vcenterTargets)
                    .endsWith(QStringLiteral("\nIGNOREERRORS = All")));
    EXPECT_TRUE(CDYVJYRAdapter_Esxi::prepareInputFileContents(nullptr).isEmpty());
}

TEST(DeployInputTest, BlocksOfOneVcenterStayTogetherInListOrder)
{
    CJobExecutorEntry entry;
    CTargets targets;
    targets.add(entry, QStringLiteral("vc-a"), {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")});
    targets.add(entry, QStringLiteral("vc-b"), {QStringLiteral("10.0.0.3")});
    targets.add(entry, QStringLiteral("vc-empty"), {});
    const QString text = CDYVJYRAdapter_Esxi::prepareInputFileContents(entry.mp_vcenterTargets);
    ASSERT_TRUE(text.startsWith(QLatin1Char('\n')));
    const QStringList lines = text.mid(1).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 21);
    QStringList order;
    for (int block = 0; block < 3; ++block) {
        EXPECT_EQ(lines.at(block * 7), QStringLiteral("[TARGETS]"));
        EXPECT_EQ(lines.at(block * 7 + 6), QStringLiteral("[END]"));
        order << lines.at(block * 7 + 2).mid(13) + QLatin1Char('/') + lines.at(block * 7 + 1).mid(5);
    }
    const QStringList a{QStringLiteral("vc-a/10.0.0.1"), QStringLiteral("vc-a/10.0.0.2")};
    const QStringList b{QStringLiteral("vc-b/10.0.0.3")};
    EXPECT_TRUE(order == a + b || order == b + a) << order.join(QLatin1Char(' ')).toStdString();
}

TEST(DeployInputTest, VcenterAddressLosesBracketsOnlyAroundIPv6)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"[fd00::5]", "fd00::5"},       {"[fe80::1%eth0]", "fe80::1%eth0"}, {"[10.0.0.5]", "[10.0.0.5]"},
                 {"[vc.example]", "[vc.example]"}, {"fd00::5", "fd00::5"},           {"10.0.0.5", "10.0.0.5"},
                 {"[]", "[]"},                    {"[", "["},                          {"", ""}};
    for (const auto& c : cases) {
        QString cleaned = QStringLiteral("stale");
        CDYVJYRAdapter_Esxi::cleanupVcenterAddress(QLatin1String(c.in), cleaned);
        EXPECT_EQ(cleaned, QLatin1String(c.out)) << c.in;
    }
}

TEST(DeployInputTest, TargetValuesMustBeAddressesWithoutLineBreaks)
{
    const struct {
        const char* name;
        QString vcenter;
        QString host;
        QString user;
        QString password;
        bool accepted;
    } cases[] = {
        {"IPv4", QStringLiteral("10.0.0.5"), QStringLiteral("10.0.1.1"), kUser, kPassword, true},
        {"IPv6 in brackets", QStringLiteral("[fd00::5]"), QStringLiteral("fd00::1:2"), kUser, kPassword, true},
        {"host names", QStringLiteral("vc.example.com"), QStringLiteral("esx-1"), kUser, kPassword, true},
        {"line feed in password", QStringLiteral("10.0.0.5"), QStringLiteral("10.0.1.1"), kUser,
         QStringLiteral("pw\nDRYRUN=YES"), false},
        {"carriage return in user", QStringLiteral("10.0.0.5"), QStringLiteral("10.0.1.1"), QStringLiteral("admin\r"),
         kPassword, false},
        {"NUL in password", QStringLiteral("10.0.0.5"), QStringLiteral("10.0.1.1"), kUser,
         QStringLiteral("pw") + QChar(0) + QStringLiteral("x"), false},
        {"line feed in host", QStringLiteral("10.0.0.5"), QStringLiteral("10.0.1.1\n[TARGETS]"), kUser, kPassword, false},
        {"path as host", QStringLiteral("10.0.0.5"), QStringLiteral("../../etc"), kUser, kPassword, false},
        {"blank in host", QStringLiteral("10.0.0.5"), QStringLiteral("esx 1"), kUser, kPassword, false},
        {"empty host", QStringLiteral("10.0.0.5"), QString(), kUser, kPassword, false},
        {"IPv4 in brackets", QStringLiteral("[10.0.0.5]"), QStringLiteral("10.0.1.1"), kUser, kPassword, false},
        {"vCenter with a line feed", QStringLiteral("vc\nSOURCEPATH=/x"), QStringLiteral("10.0.1.1"), kUser, kPassword,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CJobExecutorEntry entry;
        CTargets targets;
        targets.add(entry, c.vcenter, {c.host}, c.user, c.password);
        QString why;
        EXPECT_EQ(CDYVJYRAdapter_Esxi::checkTargets(entry.mp_vcenterTargets, why), c.accepted);
        EXPECT_EQ(why.isEmpty(), c.accepted);
        EXPECT_FALSE(why.contains(QStringLiteral("pw"))) << why.toStdString();
    }
}

// A staged baseline "b1" and the driver ready to deploy it; each run's answers and what the fake
// engine received.
class EngineDeployTest : public CEngineStagingFixture
{
protected:
    void SetUp() override
    {
        CEngineStagingFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(m_record.isValid());
        ASSERT_EQ(stage().section(QLatin1Char('|'), 0, 0), QStringLiteral("staged"));
        QObject::connect(&m_driver, &CDYVJYRAdapter_Esxi::finishedExec, [this](RetCode code) { m_results << code; });
        m_entry.m_installType = QStringLiteral("FirmwareOnly");
        m_targets.add(m_entry, QStringLiteral("10.0.0.5"), {QStringLiteral("10.0.1.1")});
    }

    // One deployment of the entry with the fake's script; its one answer.
    int deploy(const QStringList& script = QStringList())
    {
        QDir(m_record.path()).removeRecursively();
        QDir().mkpath(m_record.path());
        QFile::remove(m_script.root() + QStringLiteral("/fakeengine.log"));
        m_script.setScript(QStringList{QStringLiteral("version=Jyrline 8.10.0"), QStringLiteral("record=") + m_record.path()}
                           + script);
        m_results.clear();
        m_driver.slotDeploy(&m_entry);
        EXPECT_EQ(m_results.size(), 1);
        return m_results.value(0, -1);
    }

    QByteArray recorded(const QString& name) const
    {
        QFile file(m_record.path() + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The arguments of the deployment's engine run, empty when there was none.
    QStringList deployRun() const
    {
        for (const QStringList& run : m_script.invocations()) {
            if (run.contains(QStringLiteral("--inputfileenc")))
                return run;
        }
        return QStringList();
    }

    QString inputFile() const { return engineFolder() + QStringLiteral("/inputfile.txt"); }

    // Neither the key pipe, nor the wrapper, nor the input file outlives a run.
    void expectRunFilesGone() const
    {
        EXPECT_FALSE(QFileInfo::exists(CGlobal::getPipeDevicePath()));
        EXPECT_FALSE(QFileInfo::exists(engineFolder() + QStringLiteral("/jyrlaunch_new")));
        EXPECT_FALSE(QFileInfo::exists(inputFile()));
        EXPECT_FALSE(QFileInfo::exists(engineFolder() + QStringLiteral("/inputfiledebug.txt")));
        EXPECT_EQ(CDYVJYRAdapter_Esxi::pid.load(), -1);
    }

    // Whether the engine process the fake recorded is gone (killed and reaped, or ended).
    bool recordedEngineGone() const
    {
        bool ok = false;
        const qint64 enginePid = recorded(QStringLiteral("pid")).toLongLong(&ok);
        return ok && enginePid > 0 && ::kill(static_cast<pid_t>(enginePid), 0) == -1 && errno == ESRCH;
    }

    QTemporaryDir m_record;
    CTargets m_targets;
    QList<int> m_results;
};

TEST_F(EngineDeployTest, EngineReceivesTheKeyAndTheExpectedInput)
{
    // A pipe left by an earlier run, open to everyone, does not stop the run and is not reused.
    QString failure;
    ASSERT_TRUE(CGlobal::makePrivateFolder(CGlobal::getPipeDeviceFolder(), failure));
    ASSERT_EQ(::mkfifo(QFile::encodeName(CGlobal::getPipeDevicePath()).constData(), 0666), 0);

    const QString componentStore = engineFolder() + QStringLiteral("/swpackages");
    const struct {
        const char* vcenter;
        const char* written;
        QStringList hosts;
    } addressCases[] = {{"10.0.0.5", "10.0.0.5", {QStringLiteral("10.0.1.1"), QStringLiteral("10.0.1.2")}},
                        {"[fd00::5]", "fd00::5", {QStringLiteral("fd00::1:1")}}};
    for (const auto& address : addressCases) {
        for (const OptionCase& c : kOptionCases) {
            SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(QLatin1String(address.vcenter)).arg(c.force).arg(QLatin1String(c.installType))
                             .toStdString());
            CTargets::clear(m_entry);
            m_targets.add(m_entry, QLatin1String(address.vcenter), address.hosts);
            m_entry.m_forceInstall = c.force;
            m_entry.m_installType = QLatin1String(c.installType);

            EXPECT_EQ(deploy(), RC_OK);
            const QByteArray key = recorded(QStringLiteral("key"));
            EXPECT_EQ(key.size(), 32);
            EXPECT_EQ(QByteArray::fromHex(key).toHex(), key);
            EXPECT_EQ(QString::fromUtf8(recorded(QStringLiteral("input"))),
                      expectedInput(componentStore, c.lines, true, QLatin1String(address.written), address.hosts));
            EXPECT_EQ(recorded(QStringLiteral("inputmode")), QByteArray("600"));
            const QStringList run = deployRun();
            ASSERT_FALSE(run.isEmpty());
            EXPECT_EQ(QFileInfo(run.first()).fileName(), QStringLiteral("jyr_bin_x64"));
            EXPECT_EQ(run.mid(1), (QStringList{QStringLiteral("--debuglogdir"), QDir(m_script.tmpDir()).canonicalPath(),
                                                QStringLiteral("--open_firewall"), QStringLiteral("--inputfileenc"),
                                                inputFile()}));
            expectRunFilesGone();
        }
    }
    // The pipe's folder stays private to the service's user.
    EXPECT_EQ(static_cast<int>(QFileInfo(CGlobal::getPipeDeviceFolder()).permissions()
                               & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                                  | QFileDevice::WriteOther)),
              0);
    EXPECT_TRUE(QFileInfo::exists(m_script.tmpDir() + QStringLiteral("/logs/Deploy_run_JYR_KYT_Logs_1.tar.gz")));
}

TEST_F(EngineDeployTest, KeysDifferFromRunToRun)
{
    EXPECT_EQ(deploy(), RC_OK);
    const QByteArray first = recorded(QStringLiteral("key"));
    EXPECT_EQ(deploy(), RC_OK);
    EXPECT_EQ(first.size(), 32);
    EXPECT_NE(recorded(QStringLiteral("key")), first);
}

TEST_F(EngineDeployTest, EngineExitCodeDecidesTheAnswer)
{
    const struct {
        int exitCode;
        int answer;
    } cases[] = {{0, RC_OK},
                 {1, RC_OK},
                 {3, RC_OK},
                 {253, RC_COMPONENT_FAILED_TO_DEPLOY},
                 {255, RC_ENGINE_GENERAL_FAILURE},
                 {252, RC_ENGINE_FAILED_TO_LAUNCH},
                 {2, RC_FAILURE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exitCode);
        EXPECT_EQ(deploy({QStringLiteral("exit.deploy=%1").arg(c.exitCode)}), c.answer);
        EXPECT_EQ(recorded(QStringLiteral("key")).size(), 32);
        expectRunFilesGone();
    }
}

// Runs in which the key never reaches the engine, or the engine outlives its bound: each is a
// failure, ends within its bound and leaves no engine process behind. An engine that never holds
// the key pipe is played by taking its input from a pipe that does not exist.
TEST_F(EngineDeployTest, RunsWithoutHandOverOrPastTheBoundFail)
{
    const QString nowhere = m_script.root() + QStringLiteral("/no-such-pipe");
    const struct {
        const char* name;
        QStringList script;
        QString enginePipe;
        int boundMs;
    } cases[] = {
        // Keeps running without the pipe: four failed hand-overs, then it is stopped.
        {"four failed key writes", {QStringLiteral("hang.deploy=60000")}, nowhere, CDYVJYRAdapter_Esxi::kDeployBoundMs},
        // Never opens the pipe and ends at once, with a success exit code.
        {"never opens the pipe", {}, nowhere, CDYVJYRAdapter_Esxi::kDeployBoundMs},
        // Takes its key, then runs past the bound (40 s before the time scale).
        {"past the bound", {QStringLiteral("hang.deploy=60000")}, QString(), 40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_driver.setEngineInputPipe(c.enginePipe);
        m_driver.setDeployBoundMs(c.boundMs);
        EXPECT_EQ(deploy(c.script), RC_FAILURE);
        EXPECT_TRUE(recordedEngineGone());
        EXPECT_EQ(recorded(QStringLiteral("key")).size(), c.enginePipe.isEmpty() ? 32 : 0);
        expectRunFilesGone();
    }
}

// The run is on record before the engine's program runs, so a service killed during it finds
// it at its next start: the engine's own process group, the entry's nodes and hosts, the engine
// folder, the bound. The record stays until the run's results have been taken. A run that
// cannot be recorded never runs the engine's program.
TEST_F(EngineDeployTest, TheRunIsOnRecordBeforeTheEngineRunsAndNeverRunsUnrecorded)
{
    CNodeData node;
    node.m_nodeId = QStringLiteral("esx-1");
    node.m_nodeIp = QStringLiteral("10.0.1.1");
    m_entry.m_nodes = QList<CNodeData*>{&node};
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    ASSERT_EQ(deploy({QStringLiteral("reports=10.0.1.1:1")}), RC_OK);
    CEngineRunRecord record;
    ASSERT_EQ(CEngineRunRecord::load(record), CEngineRunRecord::LOADED);
    bool ok = false;
    const qint64 enginePid = recorded(QStringLiteral("pid")).toLongLong(&ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(record.m_processGroup, enginePid);
    EXPECT_EQ(record.m_nodeIds, QStringList{QStringLiteral("esx-1")});
    EXPECT_EQ(record.m_hostAddresses, QStringList{QStringLiteral("10.0.1.1")});
    EXPECT_EQ(record.m_engineFolder, QDir(engineFolder()).absolutePath());
    EXPECT_EQ(record.m_stagingRoot, QDir(m_stagingRoot).absolutePath());
    EXPECT_EQ(record.m_baselineId, QStringLiteral("b1"));
    EXPECT_TRUE(record.m_debranded);
    EXPECT_EQ(record.m_installType, QStringLiteral("FirmwareOnly"));
    EXPECT_EQ(record.m_boundMs, CGlobal::scaledMs(CDYVJYRAdapter_Esxi::kDeployBoundMs));
    EXPECT_GE(record.m_startedAtMs, before);
    EXPECT_LE(record.m_startedAtMs, QDateTime::currentMSecsSinceEpoch());
    EXPECT_FALSE(record.m_bootId.isEmpty());
    EXPECT_FALSE(record.groupAlive()) << "the run has ended";

    // A folder in the way of the record's file: nothing is recorded, and nothing runs.
    ASSERT_TRUE(CEngineRunRecord::discard());
    ASSERT_TRUE(QDir().mkpath(CEngineRunRecord::path() + QStringLiteral(".part")));
    EXPECT_EQ(deploy(), RC_FAILURE);
    EXPECT_TRUE(deployRun().isEmpty());
    EXPECT_TRUE(recorded(QStringLiteral("pid")).isEmpty());
    EXPECT_EQ(CEngineRunRecord::load(record), CEngineRunRecord::ABSENT);
    expectRunFilesGone();
    ASSERT_TRUE(QDir(CEngineRunRecord::path() + QStringLiteral(".part")).removeRecursively());
    m_entry.m_nodes.clear();
}

TEST_F(EngineDeployTest, RefusedDeploymentsNeverStartTheEngine)
{
    const struct {
        const char* name;
        QString vcenter;
        QString host;
        QString user;
        QString password;
        QString baselineId;
    } cases[] = {
        {"line feed in password", QStringLiteral("10.0.0.5"), QStringLiteral("10.0.1.1"), kUser,
         QStringLiteral("pw\nDRYRUN=YES"), QStringLiteral("b1")},
        {"carriage return in user", QStringLiteral("10.0.0.5"), QStringLiteral("10.0.1.1"), QStringLiteral("admin\r"),
         kPassword, QStringLiteral("b1")},
        {"host that is a path", QStringLiteral("10.0.0.5"), QStringLiteral("../../etc"), kUser, kPassword,
         QStringLiteral("b1")},
        {"vCenter that is no address", QStringLiteral("[10.0.0.5]"), QStringLiteral("10.0.1.1"), kUser, kPassword,
         QStringLiteral("b1")},
        {"entry of another baseline", QStringLiteral("10.0.0.5"), QStringLiteral("10.0.1.1"), kUser, kPassword,
         QStringLiteral("b2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTargets::clear(m_entry);
        m_targets.add(m_entry, c.vcenter, {c.host}, c.user, c.password);
        m_entry.m_qomId = c.baselineId;
        EXPECT_EQ(deploy(), RC_FAILURE);
        EXPECT_TRUE(deployRun().isEmpty());
        expectRunFilesGone();
    }
}

TEST_F(EngineDeployTest, EngineThatFailsItsCheckNeverRuns)
{
    // The older generation: no signed hash list covers it.
    ASSERT_TRUE(QFile::remove(engineFolder() + QStringLiteral("/jyrlaunch")));
    EXPECT_EQ(deploy(), RC_ENGINE_VERIFICATION_FAILED);
    EXPECT_TRUE(m_script.invocations().isEmpty());
    expectRunFilesGone();

    // An engine binary changed after its stage.
    QFile launcher(engineFolder() + QStringLiteral("/jyrlaunch"));
    ASSERT_TRUE(launcher.open(QIODevice::WriteOnly));
    launcher.close();
    QFile binary(engineFolder() + QStringLiteral("/x64/jyr_bin_x64"));
    ASSERT_TRUE(binary.open(QIODevice::Append));
    binary.write("tampered");
    binary.close();
    EXPECT_EQ(deploy(), RC_ENGINE_VERIFICATION_FAILED);
    EXPECT_TRUE(m_script.invocations().isEmpty());
    expectRunFilesGone();
}

TEST_F(EngineDeployTest, ReportsOfAnEarlierRunAreRemovedFirst)
{
    CTargets::clear(m_entry);
    m_targets.add(m_entry, QStringLiteral("[fd00::5]"), {QStringLiteral("fd00::1:2"), QStringLiteral("10.0.1.1")});
    const QString logRoot = CGlobal::rootPath(QStringLiteral("/var/log/jyr"));
    const QString staleDetails = logRoot + QStringLiteral("/fd00..1.2/JYR_InstallDetails.xml");
    const QStringList stale{engineFolder() + QStringLiteral("/JYR_Combined_Report_20261201.xml"),
                            engineFolder() + QStringLiteral("/DYVJYR_Combined_Report.xml"),
                            engineFolder() + QStringLiteral("/jyr_combined_report_old/part.xml"), staleDetails,
                            logRoot + QStringLiteral("/10.0.1.1/JYR_InstallDetails.xml")};
    for (const QString& path : stale) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("stale"), path));
    }
    // Something beside them that is no report stays.
    const QString other = engineFolder() + QStringLiteral("/notes.xml");
    ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("keep"), other));

    // The engine writes reports for one host only: the other's old file must not survive.
    EXPECT_EQ(deploy({QStringLiteral("reports=10.0.1.1:0")}), RC_OK);
    for (const QString& path : stale.mid(0, 4))
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_FALSE(QFileInfo::exists(engineFolder() + QStringLiteral("/jyr_combined_report_old")));
    QString fresh;
    EXPECT_TRUE(CGlobal::readFromFile(fresh, engineFolder() + QStringLiteral("/JYR_Combined_Report.xml")));
    EXPECT_TRUE(fresh.contains(QStringLiteral("10.0.1.1")));
    EXPECT_TRUE(CGlobal::readFromFile(fresh, stale.last()));
    EXPECT_NE(fresh, QStringLiteral("stale"));
    EXPECT_TRUE(QFile::exists(other));
}

TEST_F(EngineDeployTest, NoFileUnderTheRootHoldsThePasswordAfterTheRun)
{
    const QString password = QStringLiteral("uNiQuE-vc-Pw-4711");
    CTargets::clear(m_entry);
    m_targets.add(m_entry, QStringLiteral("10.0.0.5"), {QStringLiteral("10.0.1.1")}, kUser, password);
    ASSERT_EQ(deploy({QStringLiteral("reports=10.0.1.1:0")}), RC_OK);
    // The engine did receive it (its record lies outside both roots).
    ASSERT_TRUE(recorded(QStringLiteral("input")).contains(password.toUtf8()));

    const QStringList roots{m_script.root(), qEnvironmentVariable("KYTESXI_ROOT")};
    int scanned = 0;
    for (const QString& root : roots) {
        ASSERT_FALSE(root.isEmpty());
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!it.fileInfo().isFile())
                continue;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            ++scanned;
            EXPECT_FALSE(file.readAll().contains(password.toUtf8())) << path.toStdString();
        }
    }
    EXPECT_GT(scanned, 0);
}

} // namespace

// Once the service's quit path has begun, every slot that would start a step leaves it: a
// deployment, a new stage, the engine steps of a stage and the clean-up of a failed download
// each start no engine program, fetch nothing, remove nothing and answer nothing, since the
// process is ending and the next start takes the nodes up where they stand.
TEST_F(EngineDeployTest, NoStepStartsOnceTheServiceStops)
{
    struct StoppingScope {
        StoppingScope() { CDYVJYRAdapter_Esxi::setServiceStopping(true); }
        ~StoppingScope() { CDYVJYRAdapter_Esxi::setServiceStopping(false); }
    };
    const struct {
        const char* name;
        std::function<void(CDYVJYRAdapter_Esxi&, CJobExecutorEntry&)> step;
    } cases[] = {
        {"a deployment", [](CDYVJYRAdapter_Esxi& driver, CJobExecutorEntry& entry) { driver.slotDeploy(&entry); }},
        {"a new stage", [](CDYVJYRAdapter_Esxi& driver, CJobExecutorEntry& entry) { driver.slotExecute(&entry); }},
        {"the engine steps of a stage", [](CDYVJYRAdapter_Esxi& driver, CJobExecutorEntry&) { driver.slotStage(); }},
        {"the end of a download",
         [](CDYVJYRAdapter_Esxi& driver, CJobExecutorEntry&) { driver.slotDownLoadCompleted(); }},
        {"the clean-up of a failed download",
         [](CDYVJYRAdapter_Esxi& driver, CJobExecutorEntry&) { driver.slotAborted(); }},
    };
    const QString bundle = m_server.bundleUrl().section(QLatin1Char('/'), -1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int runs = m_script.invocations().size();
        const int fetched = m_server.requestCount(bundle);
        m_results.clear();
        m_answers.clear();
        {
            const StoppingScope stopping;
            c.step(m_driver, m_entry);
        }
        EXPECT_EQ(m_script.invocations().size(), runs);
        EXPECT_EQ(m_server.requestCount(bundle), fetched);
        EXPECT_TRUE(m_results.isEmpty());
        EXPECT_TRUE(m_answers.isEmpty());
        EXPECT_TRUE(QFileInfo::exists(engineFolder() + QLatin1Char('/')
                                      + QLatin1String(CDYVJYRAdapter_Esxi::kEngineCompleteMark)));
    }
    // The same driver deploys as before once no stop is under way.
    EXPECT_EQ(deploy(), RC_OK);
    EXPECT_FALSE(deployRun().isEmpty());
}
