#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "common/logcapture.h"
#include "global.h"

namespace {

const QByteArray kUnchanged("unchanged");

// Captures the global log and offers a scratch folder.
class GlobalProcessTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_scratch.isValid()); }

    QString scratch(const QString& name) const { return m_scratch.filePath(name); }

    ScopedLogCapture m_log;
    QTemporaryDir m_scratch;
};

} // namespace

TEST_F(GlobalProcessTest, RunHandsBackTrimmedOutputErrorAndExitCode)
{
    QByteArray output = kUnchanged;
    QByteArray error = kUnchanged;
    int exitCode = -1;
    ASSERT_TRUE(CGlobal::runProcess(QString(), QStringLiteral("/bin/sh"),
                                    {QStringLiteral("-c"), QStringLiteral("printf '  out text \\n\\n'; printf '\\t err \\n' >&2; exit 3")},
                                    output, error, exitCode));
    EXPECT_EQ(output, QByteArray("out text"));
    EXPECT_EQ(error, QByteArray("err"));
    EXPECT_EQ(exitCode, 3);

    // Arguments reach the program unchanged: nothing in them is shell text.
    output = kUnchanged;
    ASSERT_TRUE(CGlobal::runProcess(QString(), QStringLiteral("printf"),
                                    {QStringLiteral("%s|%s"), QStringLiteral("$(id) ; `x`"), QStringLiteral("a b")}, output));
    EXPECT_EQ(output, QByteArray("$(id) ; `x`|a b"));
}

TEST_F(GlobalProcessTest, RunInWorkingFolderWithInputClosed)
{
    QByteArray output;
    ASSERT_TRUE(CGlobal::runProcess(m_scratch.path(), QStringLiteral("pwd"), {QStringLiteral("-P")}, output));
    EXPECT_EQ(QString::fromLocal8Bit(output), QDir(m_scratch.path()).canonicalPath());

    // A program that reads its input ends at once instead of waiting for it until the bound.
    output = kUnchanged;
    QByteArray error;
    int exitCode = -1;
    EXPECT_TRUE(CGlobal::runProcessBounded(QString(), QStringLiteral("cat"), QStringList(), output, error, exitCode, 20000));
    EXPECT_TRUE(output.isEmpty());
    EXPECT_EQ(exitCode, 0);
}

TEST_F(GlobalProcessTest, RunFailuresLeaveOutParametersAndAreLogged)
{
    struct Case
    {
        const char* name;
        QString program;
        QStringList args;
        int boundMs;
        const char* logged;
    };
    const Case cases[] = {
        {"program does not exist", QStringLiteral("/nonexistent/kytesxi-program"), {}, 60000, "Could not start /nonexistent/kytesxi-program"},
        {"program outlives its bound", QStringLiteral("sleep"), {QStringLiteral("30")}, 300, "sleep did not end within 300 ms and was killed"},
        {"program killed by a signal", QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("kill -9 $$")}, 60000, "/bin/sh ended abnormally"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray output = kUnchanged;
        QByteArray error = kUnchanged;
        int exitCode = 77;
        EXPECT_FALSE(CGlobal::runProcessBounded(QString(), c.program, c.args, output, error, exitCode, c.boundMs));
        EXPECT_EQ(output, kUnchanged);
        EXPECT_EQ(error, kUnchanged);
        EXPECT_EQ(exitCode, 77);
        EXPECT_TRUE(m_log.text().contains(QLatin1String(c.logged))) << m_log.text().toStdString();
    }
}

TEST_F(GlobalProcessTest, DetachedProgramRunsOnAndIsProbedByPid)
{
    long long pid = -1;
    ASSERT_TRUE(CGlobal::runProcessDetached(m_scratch.path(), QStringLiteral("sleep"), {QStringLiteral("30")}, pid, false));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(CGlobal::isProcessRunning(pid));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("kill(%1,0) returned 0 errno=0").arg(pid)));
    ::kill(static_cast<pid_t>(pid), SIGKILL);

    // A pid that has been reaped no longer exists.
    QProcess ended;
    ended.start(QStringLiteral("true"), QStringList());
    ASSERT_TRUE(ended.waitForStarted(10000));
    const long long endedPid = ended.processId();
    ASSERT_TRUE(ended.waitForFinished(10000));

    struct Case
    {
        long long pid;
        bool running;
    };
    const Case cases[] = {{-1, false}, {0, false}, {QCoreApplication::applicationPid(), true}, {endedPid, false}};
    for (const Case& c : cases)
        EXPECT_EQ(CGlobal::isProcessRunning(c.pid), c.running) << c.pid;
}

TEST_F(GlobalProcessTest, KillByNameEndsEveryProcessOfThatName)
{
    const QString name = QStringLiteral("kytk%1").arg(QCoreApplication::applicationPid());
    const QString program = scratch(name);
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
    QProcess first;
    QProcess second;
    for (QProcess* process : {&first, &second}) {
        process->start(program, {QStringLiteral("30")});
        ASSERT_TRUE(process->waitForStarted(10000));
    }

    EXPECT_TRUE(CGlobal::killSystemProcesses({name, QStringLiteral("kytesxi-no-such-program")}));
    for (QProcess* process : {&first, &second}) {
        ASSERT_TRUE(process->waitForFinished(10000));
        EXPECT_EQ(process->exitStatus(), QProcess::CrashExit);
    }
    EXPECT_TRUE(CGlobal::killSystemProcesses(QStringList()));
}

TEST_F(GlobalProcessTest, ShellCommandsTakeOutsideValuesOnlyAsPositionalParameters)
{
    const QString marker = scratch(QStringLiteral("injected"));
    const QString hostile = QStringLiteral("x; touch '%1'").arg(marker);
    QByteArray output;
    ASSERT_TRUE(CGlobal::execCmdWithOutput(QStringLiteral("printf '  [%s]  ' \"$1\""), output, {hostile}));
    EXPECT_EQ(output, QStringLiteral("[%1]").arg(hostile).toUtf8());
    EXPECT_TRUE(CGlobal::execCmdWithoutOutput(QStringLiteral("exit 3")) ) << "the shell ran; its status is not ours";
    EXPECT_FALSE(QFile::exists(marker));

    output = kUnchanged;
    EXPECT_FALSE(CGlobal::execCmdWithOutput(QStringLiteral("sleep 30"), output, QStringList(), 300));
    EXPECT_EQ(output, kUnchanged);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("[WARN] :: ")));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Warning: Failed to exec sleep 30.")));

    // A shell that dies of a signal did not run the command through.
    output = kUnchanged;
    EXPECT_FALSE(CGlobal::execCmdWithOutput(QStringLiteral("printf partial; kill -SEGV $$"), output));
    EXPECT_EQ(output, kUnchanged);
}

TEST_F(GlobalProcessTest, ExecuteCollectsOutputThroughFileWhoseNameNeverReachesShell)
{
    const QString outputFile = scratch(QStringLiteral("out; touch injected"));
    QByteArray content;
    ASSERT_TRUE(CGlobal::execute(QStringLiteral("printf 'hello\\n'"), content, outputFile, QStringList(), true));
    EXPECT_EQ(content, QByteArray("hello\n"));
    EXPECT_FALSE(QFile::exists(outputFile)) << "removed after reading";
    EXPECT_FALSE(QFile::exists(scratch(QStringLiteral("injected"))));

    const QString missing = scratch(QStringLiteral("no/such/folder/out.txt"));
    content = kUnchanged;
    EXPECT_FALSE(CGlobal::execute(QStringLiteral("printf x"), content, missing, QStringList(), true));
    EXPECT_EQ(content, kUnchanged);
    // The log cuts long records into lines, wherever the temporary folder puts the cut.
    EXPECT_TRUE(m_log.text().remove(QRegularExpression(QStringLiteral("\\s"))).contains(missing));

    // A shell that dies of a signal is a failure, whatever its output file holds.
    content = kUnchanged;
    EXPECT_FALSE(CGlobal::execute(QStringLiteral("printf partial; kill -SEGV $$"), content, outputFile, QStringList(),
                                  false));
    EXPECT_EQ(content, kUnchanged);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Shell command ended abnormally")));
}

TEST_F(GlobalProcessTest, BootTimeIsNowLessUptime)
{
    QFile uptimeFile(QStringLiteral("/proc/uptime"));
    ASSERT_TRUE(uptimeFile.open(QIODevice::ReadOnly));
    const double uptime = QString::fromLatin1(uptimeFile.readAll()).section(QLatin1Char(' '), 0, 0).toDouble();
    const QDateTime expected = QDateTime::currentDateTime().addMSecs(-static_cast<qint64>(uptime * 1000));

    QDateTime boot;
    ASSERT_TRUE(CGlobal::getLastBootTime(boot));
    EXPECT_LE(qAbs(boot.msecsTo(expected)), 5000) << boot.toString(Qt::ISODate).toStdString();
}

TEST_F(GlobalProcessTest, FreeDiskSpaceMatchesDfInBytesAlsoBeyondFourGiB)
{
    QProcess df;
    df.start(QStringLiteral("df"), {QStringLiteral("--output=avail"), QStringLiteral("-B1"), m_scratch.path()});
    ASSERT_TRUE(df.waitForFinished(30000));
    const QList<QByteArray> lines = df.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    bool ok = false;
    const unsigned long long reported = lines.at(1).trimmed().toULongLong(&ok);
    ASSERT_TRUE(ok);

    unsigned long long bytes = 0;
    ASSERT_TRUE(CGlobal::getFreeDiskSpace(m_scratch.path(), bytes));
    const unsigned long long slack = 256ull << 20; // other writers on the same file system
    EXPECT_LE(bytes, reported + slack);
    EXPECT_GE(bytes + slack, reported);
    if (reported > (5ull << 30)) {
        EXPECT_GT(bytes, 4ull << 30);
    }
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("space available in bytes  is %1").arg(bytes)));

    bytes = 12345;
    EXPECT_FALSE(CGlobal::getFreeDiskSpace(scratch(QStringLiteral("missing/folder")), bytes));
    EXPECT_EQ(bytes, 12345ull);
}
