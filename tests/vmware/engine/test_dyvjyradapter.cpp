// The engine launcher against the fake update engine: exit codes, bounds, the version answer,
// the wrapper, arguments that never pass a shell, the bundle description and the log collection.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include "dyvjyradapter.h"
#include "dyvtoolssysteminventoryns.h"
#include "enginerunrecord.h"
#include "enginetestutil.h"
#include "global.h"
#include "retcode.h"

namespace {

// Each test gets its own temporary root with a fake engine of the debranded kind in it. A test
// steers the fake through m_script.setScript and reads back what was run through
// m_script.invocations.
class DYVJYRAdapterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_script.ready());
        m_engineFolder = m_script.root() + QStringLiteral("/engine");
        ASSERT_TRUE(CFakeEngineScript::installEngine(m_engineFolder, true));
    }

    // Owns the temporary root that the engine folder lies in. The adapters are local to the test
    // bodies, so they are gone before the root is removed.
    CFakeEngineScript m_script;
    QString m_engineFolder;
};

TEST_F(DYVJYRAdapterTest, ExitCodesMapToReturnCodes)
{
    // 2 and 4 stand for the codes without a meaning of their own, which must all end as RC_FAILURE
    // and not be passed through as numbers.
    const struct {
        int exitCode;
        int expected;
    } cases[] = {{0, RC_ENGINE_SUCCESS},           {1, RC_ENGINE_SUCCESS_REBOOT_REQUIRED},
                 {3, RC_ENGINE_UP_TO_DATE},        {255, RC_ENGINE_GENERAL_FAILURE},
                 {254, RC_ENGINE_BAD_PARAMETER},   {253, RC_COMPONENT_FAILED_TO_DEPLOY},
                 {252, RC_ENGINE_FAILED_TO_LAUNCH}, {2, RC_FAILURE},
                 {4, RC_FAILURE}};
    CDYVJYRAdapter adapter(m_engineFolder);
    for (const auto& c : cases) {
        // Rewrites the whole configuration, so nothing of the previous round is left. The key
        // names the command word, here login, whose exit code is set.
        m_script.setScript({QStringLiteral("exit.login=%1").arg(c.exitCode)});
        EXPECT_EQ(adapter.runDYVJYR({QStringLiteral("login")}, 60000, true), c.expected) << "exit code " << c.exitCode;
    }
}

TEST_F(DYVJYRAdapterTest, ArgumentsReachTheEngineVerbatimWithoutAShell)
{
    const QString marker = m_script.root() + QStringLiteral("/injected");
    // Each argument would change under a shell: "a b" would split, "$(touch ...)" would create the
    // marker, ";" would end the command and "<" would redirect its input.
    const QStringList args = {QStringLiteral("login"), QStringLiteral("a b"), QStringLiteral("$(touch ") + marker + QLatin1Char(')'),
                              QStringLiteral(";"), QStringLiteral("<"), QStringLiteral("/dev/null")};
    CDYVJYRAdapter adapter(m_engineFolder);
    EXPECT_EQ(adapter.runDYVJYR(args, 60000, true), RC_ENGINE_SUCCESS);

    long long pid = -1;
    // Version 8.10 sends this run through the wrapper script, so the arguments have to survive
    // that script too, not just the direct start above.
    ASSERT_EQ(adapter.runDYVJYRDetached(args, pid, true, QStringLiteral("8.10")), 0);
    EXPECT_EQ(adapter.waitForDetachedRun(60000, 1000), RC_ENGINE_SUCCESS);

    const QList<QStringList> runs = m_script.invocations();
    ASSERT_EQ(runs.size(), 2);
    for (const QStringList& run : runs) {
        // The first field of a logged run is the program path, so the arguments start at index 1.
        // Fields are separated by tabs in the log, so a test argument must not contain one.
        EXPECT_EQ(run.mid(1), args);
        EXPECT_EQ(QFileInfo(run.first()).fileName(), QStringLiteral("jyr_bin_x64"));
    }
    EXPECT_FALSE(QFile::exists(marker));
}

TEST_F(DYVJYRAdapterTest, MissingEngineIsAFailureNeverAMappedCode)
{
    CDYVJYRAdapter adapter(m_script.root() + QStringLiteral("/no-engine-here"));
    EXPECT_EQ(adapter.runDYVJYR({QStringLiteral("login")}, 60000, true), RC_FAILURE);
    long long pid = -1;
    EXPECT_EQ(adapter.runDYVJYRDetached({QStringLiteral("add")}, pid, true, QString()), 1);
    // Waiting after a start that failed must report a failure as well, not the success of a run
    // that never was.
    EXPECT_EQ(adapter.waitForDetachedRun(60000, 1000), RC_FAILURE);
    QString version = QStringLiteral("untouched");
    // An engine that cannot be run has a code of its own, apart from the version mismatch, and the
    // caller's version text is left as it was.
    EXPECT_EQ(adapter.checkDYVJYRVersion(true, version, false), RC_DYVJYR_EXECUTION_ERROR);
    EXPECT_EQ(version, QStringLiteral("untouched"));
}

TEST_F(DYVJYRAdapterTest, RunsThatOutliveTheirBoundAreKilledAndFail)
{
    // The fake would hang for 60 seconds, far beyond the bound of 300 milliseconds, so a quick
    // return can only come from the run being cut off.
    m_script.setScript({QStringLiteral("hang.login=60000"), QStringLiteral("hang.add=60000")});
    CDYVJYRAdapter adapter(m_engineFolder);
    EXPECT_EQ(adapter.runDYVJYR({QStringLiteral("login")}, 300, true), RC_FAILURE);

    long long pid = -1;
    ASSERT_EQ(adapter.runDYVJYRDetached({QStringLiteral("add")}, pid, true, QString()), 0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(adapter.waitForDetachedRun(300, 100), RC_FAILURE);
    // The process must be gone by the time the wait returns; the test gives it no further time to
    // end.
    EXPECT_FALSE(CGlobal::isProcessRunning(pid));
}

TEST_F(DYVJYRAdapterTest, DetachedRunEndsWithItsMappedExitCode)
{
    m_script.setScript({QStringLiteral("exit.add=253")});
    CDYVJYRAdapter adapter(m_engineFolder);
    long long pid = -1;
    ASSERT_EQ(adapter.runDYVJYRDetached({QStringLiteral("add")}, pid, true, QString()), 0);
    // 253 gives the same code as in the table for runDYVJYR, so both ways of running the engine
    // share one mapping.
    EXPECT_EQ(adapter.waitForDetachedRun(60000, 1000), RC_COMPONENT_FAILED_TO_DEPLOY);
}

TEST_F(DYVJYRAdapterTest, WrapperIsUsedFromVersion84ComparedAsNumbers)
{
    const QString wrapper = m_engineFolder + QStringLiteral("/jyrlaunch_new");
    // 8.10 and 10.0 are the telling rows: compared as text, or 8.10 as a decimal fraction, they
    // would rank below 8.4 and miss the wrapper. An empty or unreadable version runs the engine
    // directly, and so does an engine that is not debranded, whatever its version.
    const struct {
        const char* version;
        bool debranded;
        bool wrapped;
    } cases[] = {{"8.4", true, true},    {"8.10", true, true}, {"10.0", true, true}, {"8.3", true, false},
                 {"", true, false},      {"x.y", true, false}, {"9.0", false, false}};
    // Adds the other generation's binary and launcher beside the debranded ones from SetUp. The
    // last row needs them, since it runs with debranded set to false.
    ASSERT_TRUE(CFakeEngineScript::installEngine(m_engineFolder, false));
    CDYVJYRAdapter adapter(m_engineFolder);
    for (const auto& c : cases) {
        // Without this, the wrapper of an earlier row would still be there and the rows that
        // expect none would fail.
        QFile::remove(wrapper);
        long long pid = -1;
        ASSERT_EQ(adapter.runDYVJYRDetached({QStringLiteral("add")}, pid, c.debranded, QString::fromLatin1(c.version)), 0);
        EXPECT_EQ(adapter.waitForDetachedRun(60000, 1000), RC_ENGINE_SUCCESS) << c.version;
        EXPECT_EQ(QFile::exists(wrapper), c.wrapped) << c.version;
        // Qt keeps one hex digit each for owner, current user, group and others, from high to low.
        // The mask 0x7077 drops the current user's digit, which repeats rights already covered by
        // the others, and 0x7055 is then rwx for the owner and r-x for group and others.
        if (c.wrapped) {
            // Owner, group and others: 0755.
            EXPECT_EQ(QFile::permissions(wrapper) & 0x7077, QFileDevice::Permissions(0x7055)) << c.version;
        }
    }
    // A wrapper already there is replaced, never appended to.
    ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("stale text\n"), wrapper));
    ASSERT_TRUE(adapter.createJyrlaunchScript(wrapper));
    QString text;
    ASSERT_TRUE(CGlobal::readFromFile(text, wrapper));
    EXPECT_FALSE(text.contains(QStringLiteral("stale")));
    // An eval would have the shell parse the arguments a second time, and they would no longer
    // reach the engine verbatim.
    EXPECT_FALSE(text.contains(QStringLiteral("eval")));
}

TEST_F(DYVJYRAdapterTest, VersionAnswersAreJudgedAsNumbers)
{
    // The lowest version accepted is 7.4, and 7.10 passes because 10 is compared with 4 as a
    // number. The text keeps major and minor only: "7.4.1" gives "7.4", and a lone "8" gives
    // "8.0". A version that is too old is still reported to the caller, so it can be named in a
    // message.
    const struct {
        const char* answer;
        const char* text;
        int expected;
    } cases[] = {{"Jyrline 7.4.1", "7.4", RC_OK},
                 {"Jyrline 7.3.9", "7.3", RC_DYVJYR_VERSION_MISMATCH},
                 {"Jyrline 8.10.0", "8.10", RC_OK},
                 {"Jyrline 10.0.0", "10.0", RC_OK},
                 {"Jyrline 8", "8.0", RC_OK},
                 {"JYRLINE 7.10", "7.10", RC_OK},
                 {"Jyrline 6.12", "6.12", RC_DYVJYR_VERSION_MISMATCH},
                 {"garbage", nullptr, RC_DYVJYR_VERSION_MISMATCH},
                 {"Jyrline", nullptr, RC_DYVJYR_VERSION_MISMATCH}};
    CDYVJYRAdapter adapter(m_engineFolder);
    for (const auto& c : cases) {
        m_script.setScript({QStringLiteral("version=") + QString::fromLatin1(c.answer)});
        QString version;
        EXPECT_EQ(adapter.checkDYVJYRVersion(true, version, false), c.expected) << c.answer;
        // The rows without a text are answers with no version in them; for those only the return
        // code is checked.
        if (c.text) {
            EXPECT_EQ(version, QString::fromLatin1(c.text)) << c.answer;
        }
    }
    // The major numbers are equal, so the minor ones decide: 10 is at least 4, 3 is not.
    EXPECT_TRUE(CDYVJYRAdapter::versionAtLeast(QStringLiteral("8.10"), 8, 4));
    EXPECT_FALSE(CDYVJYRAdapter::versionAtLeast(QStringLiteral("8.3"), 8, 4));
}

TEST_F(DYVJYRAdapterTest, BundleVersionComesFromTheFirstDescription)
{
    const QString folder = m_script.root() + QStringLiteral("/bundle");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("<b><version value=\"1.0\"/></b>"), folder + QStringLiteral("/bp1.xml")));
    // The description is chosen by number, and its upper-case name must not hide it. If bp1.xml
    // were taken instead, the text would read "1.0".
    const QString first = folder + QStringLiteral("/BP0.XML");
    // A revision is added after a blank, and an empty or absent one adds nothing, not even the
    // blank. Without a version element, or with XML that breaks off, the result is 1 and the
    // caller's text stays "kept".
    const struct {
        const char* xml;
        int result;
        const char* text;
    } cases[] = {{"<bundle><version value=\"2017.04.0\" revision=\"1\"/></bundle>", 0, "2017.04.0 1"},
                 {"<bundle><version value=\"2017.04.0\" revision=\"\"/></bundle>", 0, "2017.04.0"},
                 {"<bundle><version value=\"2017.04.0\"/></bundle>", 0, "2017.04.0"},
                 {"<bundle><name>x</name></bundle>", 1, "kept"},
                 {"<bundle><version", 1, "kept"}};
    CDYVJYRAdapter adapter(m_engineFolder);
    for (const auto& c : cases) {
        ASSERT_TRUE(CGlobal::writeToFile(QString::fromLatin1(c.xml), first));
        QString path;
        ASSERT_TRUE(adapter.getBPXMLFile(folder, path));
        EXPECT_EQ(path, QFileInfo(first).absoluteFilePath());
        // Set anew in each round, so that a failing row cannot pass on the text of the row before
        // it.
        QString text = QStringLiteral("kept");
        EXPECT_EQ(adapter.readQOMVersion(text, folder), c.result) << c.xml;
        EXPECT_EQ(text, QString::fromLatin1(c.text)) << c.xml;
    }
    QString text = QStringLiteral("kept");
    EXPECT_EQ(adapter.readQOMVersion(text, QString()), 1); // the engine folder holds none
    EXPECT_EQ(text, QStringLiteral("kept"));
}

TEST(DYVJYRAdapterActivationTest, RebootPendingComponentsSucceedAndFailedOnesAreNamed)
{
    CDYVToolsSystemInventoryNS inventory;
    HIntentList components;
    const QStringList results = {QStringLiteral("SuccessRebootRequired"), QStringLiteral("GeneralFailure"),
                                 QStringLiteral("Success"), QStringLiteral("FailedToRunComponent")};
    for (int i = 0; i < results.size(); ++i) {
        HSharedPtr component(new CHIntent());
        // Names the components A to D in the order of the results, so B and D are the two that
        // failed.
        component->amm(QStringLiteral("ComponentName"), QString(QLatin1Char('A' + i)));
        component->amm(QStringLiteral("DeploymentResult"), results.at(i));
        components.append(component);
    }
    inventory.amm(QStringLiteral("ComponentInventory"), components, false);
    QString failed = QStringLiteral("earlier");
    CDYVJYRAdapter adapter;
    EXPECT_EQ(adapter.updateActivationResults(inventory, failed), 0);
    // Failed names are appended to what the caller already had, separated by commas, so earlier
    // failures are not lost. A, which only waits for a reboot, is not among them.
    EXPECT_EQ(failed, QStringLiteral("earlier,B,D"));
    bool ok = false;
    const HIntentList after = inventory.ghl(QStringLiteral("ComponentInventory"), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(after.size(), 4);
    // The pending reboot is rewritten to plain success in the inventory itself, while a real
    // failure keeps its result.
    EXPECT_EQ(after.at(0)->gs(QStringLiteral("DeploymentResult"), ok), QStringLiteral("Success"));
    EXPECT_EQ(after.at(1)->gs(QStringLiteral("DeploymentResult"), ok), QStringLiteral("GeneralFailure"));
}

class GatherLogsTest : public DYVJYRAdapterTest
{
protected:
    void SetUp() override
    {
        // Must come first: it checks the temporary root and fills in the engine folder that the
        // tests pass to the adapter.
        DYVJYRAdapterTest::SetUp();
        m_programFolder = m_script.root() + QStringLiteral("/program");
        ASSERT_TRUE(QDir().mkpath(m_programFolder));
        // Two archives, in the script's working folder, and its arguments beside the program.
        const QString script = m_programFolder + QStringLiteral("/gatherlogs.sh");
        // The script writes one argument per line, which shows where each argument begins and
        // ends. Of its two archives, a_ is written last but sorts first by name, and it is the one
        // the tests expect to be kept. Only %1 is replaced by arg; the %s is left for printf.
        ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("#!/bin/sh\n"
                                                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"%1/args\"\n"
                                                        "echo one > b_JYR_KYT_Logs_2.tar.gz\n"
                                                        "echo \"$RUN\" > a_JYR_KYT_Logs_1.tar.gz\n")
                                             .arg(m_programFolder),
                                         script));
        ASSERT_TRUE(QFile::setPermissions(script, QFile::permissions(script) | QFileDevice::ExeOwner));
    }

    QStringList logFolderEntries() const
    {
        // Hidden files are listed too, so a leftover with a leading dot would show up. Sorting by
        // name gives the comparisons a fixed order.
        return QDir(m_script.tmpDir() + QStringLiteral("/logs")).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    QString m_programFolder;
};

TEST_F(GatherLogsTest, KeepsOneArchivePerTagAndNothingInTheProgramFolder)
{
    CDYVJYRAdapter adapter(m_engineFolder);
    adapter.setProgramFolder(m_programFolder);
    adapter.gatherLogs(QStringLiteral("Stage"), true);
    EXPECT_EQ(logFolderEntries(), QStringList{QStringLiteral("Stage_a_JYR_KYT_Logs_1.tar.gz")});

    QString args;
    ASSERT_TRUE(CGlobal::readFromFile(args, m_programFolder + QStringLiteral("/args")));
    // The debug option and its folder arrive as one argument with a blank inside, hence two lines
    // and not three. The path is compared in canonical form, with symbolic links resolved.
    EXPECT_EQ(args.trimmed().split(QLatin1Char('\n')),
              (QStringList{QStringLiteral("-s"), QStringLiteral("--debuglogdir ") + QDir(m_script.tmpDir()).canonicalPath()}));

    // Two runs with the same tag leave one archive, because the second replaces the first. The
    // Stage archive has another tag and stays.
    adapter.gatherLogs(QStringLiteral("Deploy"), false);
    adapter.gatherLogs(QStringLiteral("Deploy"), false);
    EXPECT_EQ(logFolderEntries(), (QStringList{QStringLiteral("Deploy_a_JYR_KYT_Logs_1.tar.gz"),
                                               QStringLiteral("Stage_a_JYR_KYT_Logs_1.tar.gz")}));
    ASSERT_TRUE(CGlobal::readFromFile(args, m_programFolder + QStringLiteral("/args")));
    // With false as the second parameter the debug option is left out and only "-s" is passed.
    EXPECT_EQ(args.trimmed(), QStringLiteral("-s"));

    // Nothing of the script's work stays: neither in the program folder nor beside the logs.
    EXPECT_TRUE(QDir(m_programFolder).entryList({QStringLiteral("*.tar.gz")}, QDir::Files).isEmpty());
    EXPECT_TRUE(QDir(m_script.tmpDir()).entryList({QStringLiteral("gatherlogs-*")}, QDir::Dirs).isEmpty());
}

TEST_F(GatherLogsTest, MissingScriptLeavesEverythingAlone)
{
    CDYVJYRAdapter adapter(m_engineFolder);
    // This folder is never created, so there is no script to start. The call returns nothing, and
    // the test can judge it only by the log folder staying empty.
    adapter.setProgramFolder(m_script.root() + QStringLiteral("/elsewhere"));
    adapter.gatherLogs(QStringLiteral("Stage"), true);
    EXPECT_TRUE(logFolderEntries().isEmpty());
}

} // namespace

// Every run of the engine but the deployment (which records itself before its program starts) is
// on record while it goes, so that a service killed meanwhile waits for it at its next start;
// its record goes when it ends, and a deployment's record is never touched by it.
TEST_F(DYVJYRAdapterTest, EveryRunIsOnRecordWhileItGoes)
{
    // Two seconds leave time to read the record while the engine still runs. Without the delay the
    // run could end first and take its record with it.
    m_script.setScript({QStringLiteral("hang.add=2000")});
    CDYVJYRAdapter adapter(m_engineFolder);
    long long pid = -1;
    ASSERT_EQ(adapter.runDYVJYRDetached({QStringLiteral("add")}, pid, true, QString()), 0);
    CEngineRunRecord step;
    ASSERT_EQ(CEngineRunRecord::load(step, true), CEngineRunRecord::LOADED);
    // The pid handed back is also the number of the process group, so the engine leads a group of
    // its own and the whole group can be found through the record.
    EXPECT_EQ(step.m_processGroup, pid);
    EXPECT_EQ(step.m_kind, QStringLiteral("add"));
    EXPECT_EQ(step.m_engineFolder, QDir(m_engineFolder).absolutePath());
    // The run has its record under stepPath; the file under path, kept for a deployment, must not
    // appear.
    EXPECT_FALSE(QFileInfo::exists(CEngineRunRecord::path()));
    EXPECT_EQ(adapter.waitForDetachedRun(60000, 100), RC_ENGINE_SUCCESS);
    EXPECT_FALSE(QFileInfo::exists(CEngineRunRecord::stepPath()));

    // This call returns only after the run has ended, so the test can check just that no record is
    // left, not that there was one meanwhile.
    EXPECT_EQ(adapter.runDYVJYR({QStringLiteral("login")}, 60000, true), RC_ENGINE_SUCCESS);
    EXPECT_FALSE(QFileInfo::exists(CEngineRunRecord::stepPath()));
}
