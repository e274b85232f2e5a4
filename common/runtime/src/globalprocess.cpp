// Processes and shell commands of CGlobal: bounded runs of programs, detached starts, liveness
// probes, kills, boot time, free disk space and disposal of network connection objects.
#include "global.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log.h"

namespace {
const char kShell[] = "/bin/sh";
const char kUptimeFile[] = "/proc/uptime";
const int kKillAllBoundMs = 30000;
// Time a killed child gets to be reaped before the call gives up on it.
const int kReapBoundMs = 5000;

QString errnoText(int cause)
{
    return QString::fromLocal8Bit(std::strerror(cause));
}

bool runBounded(const QString& workDir, const QString& program, const QStringList& args, int timeoutMs,
                QByteArray* output, QByteArray* error, int* exitCode)
{
    if (timeoutMs <= 0)
        timeoutMs = CGlobal::kProcessRunBoundMs;
    QProcess process;
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.start(program, args, QIODevice::ReadWrite);
    if (!process.waitForStarted(CGlobal::kProcessStartBoundMs)) {
        KYT_LOG_ERROR(QStringLiteral("Could not start %1: %2").arg(program, process.errorString()));
        return false;
    }
    // Nothing is ever written to a child: a program that reads its input sees the end at once
    // instead of waiting for it.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kReapBoundMs);
            KYT_LOG_ERROR(QStringLiteral("%1 did not end within %2 ms and was killed").arg(program).arg(timeoutMs));
        } else {
            KYT_LOG_ERROR(QStringLiteral("Waiting for %1 failed: %2").arg(program, process.errorString()));
        }
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        KYT_LOG_ERROR(QStringLiteral("%1 ended abnormally: %2").arg(program, process.errorString()));
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput().trimmed();
    if (error)
        *error = process.readAllStandardError().trimmed();
    if (exitCode)
        *exitCode = process.exitCode();
    return true;
}

// "sh -c command sh positional..." hands the values to the script as $1, $2, ... so that they
// are never parsed as shell text.
QStringList shellArguments(const QString& command, const QStringList& positional)
{
    QStringList args{QStringLiteral("-c"), command, QStringLiteral("sh")};
    args << positional;
    return args;
}
} // namespace

bool CGlobal::runProcess(const QString& workDir, const QString& program, const QStringList& args)
{
    return runBounded(workDir, program, args, kProcessRunBoundMs, nullptr, nullptr, nullptr);
}

bool CGlobal::runProcess(const QString& workDir, const QString& program, const QStringList& args,
                         QByteArray& output)
{
    return runBounded(workDir, program, args, kProcessRunBoundMs, &output, nullptr, nullptr);
}

bool CGlobal::runProcess(const QString& workDir, const QString& program, const QStringList& args,
                         QByteArray& output, QByteArray& error)
{
    return runBounded(workDir, program, args, kProcessRunBoundMs, &output, &error, nullptr);
}

bool CGlobal::runProcess(const QString& workDir, const QString& program, const QStringList& args,
                         QByteArray& output, QByteArray& error, int& exitCode)
{
    return runBounded(workDir, program, args, kProcessRunBoundMs, &output, &error, &exitCode);
}

bool CGlobal::runProcessBounded(const QString& workDir, const QString& program, const QStringList& args,
                                QByteArray& output, QByteArray& error, int& exitCode, int timeoutMs)
{
    return runBounded(workDir, program, args, timeoutMs, &output, &error, &exitCode);
}

bool CGlobal::runProcessDetached(const QString& workDir, const QString& program, const QStringList& args,
                                 long long& pid, bool unusedFlag)
{
    Q_UNUSED(unusedFlag)
    qint64 started = -1;
    if (!QProcess::startDetached(program, args, workDir, &started)) {
        KYT_LOG_ERROR(QStringLiteral("Could not start %1 detached").arg(program));
        return false;
    }
    pid = started;
    return true;
}

bool CGlobal::execCmdWithoutOutput(const QString& command, const QStringList& positional, int timeoutMs)
{
    // The command's own exit status is the caller's business; only whether it ran counts.
    int exitCode = 0;
    QByteArray output;
    QByteArray error;
    return runBounded(QString(), QString::fromLatin1(kShell), shellArguments(command, positional), timeoutMs,
                      &output, &error, &exitCode);
}

bool CGlobal::execCmdWithOutput(const QString& command, QByteArray& output, const QStringList& positional,
                                int timeoutMs)
{
    KYT_LOG_DEBUG(QStringLiteral("exec command: %1").arg(command));
    QProcess process;
    process.start(QString::fromLatin1(kShell), shellArguments(command, positional));
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        KYT_LOG_WARN(QStringLiteral("Warning: Failed to exec %1.").arg(command));
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kReapBoundMs);
        }
        return false;
    }
    // A shell killed by a signal has not run the command to its end; its output proves nothing.
    if (process.exitStatus() != QProcess::NormalExit) {
        KYT_LOG_WARN(QStringLiteral("Warning: %1 ended abnormally: %2").arg(command, process.errorString()));
        return false;
    }
    output = process.readAllStandardOutput().trimmed();
    return true;
}

bool CGlobal::execute(const QString& command, QByteArray& content, const QString& outputFile,
                      const QStringList& unusedList, bool cleanUpOutput)
{
    Q_UNUSED(unusedList)
    const bool removable = cleanUpOutput && !outputFile.endsWith(QLatin1String("/dev/null"));
    if (removable && QFile::exists(outputFile))
        QFile::remove(outputFile);

    // The output file is attached by the process object, so its name never passes the shell.
    QProcess process;
    process.setStandardOutputFile(outputFile);
    process.start(QString::fromLatin1(kShell), shellArguments(command, QStringList()));
    if (!process.waitForStarted(kProcessStartBoundMs)) {
        // Also what an output file that cannot be created leads to.
        KYT_LOG_ERROR(QStringLiteral("Could not run the shell command with its output in %1: %2")
                          .arg(outputFile, process.errorString()));
        return false;
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(kShellCommandBoundMs)) {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kReapBoundMs);
            KYT_LOG_ERROR(
                QStringLiteral("Shell command did not end within %1 ms and was killed").arg(kShellCommandBoundMs));
        } else {
            KYT_LOG_ERROR(QStringLiteral("Waiting for the shell command failed: %1").arg(process.errorString()));
        }
        return false;
    }
    // A shell killed by a signal may have left its output half written.
    if (process.exitStatus() != QProcess::NormalExit) {
        KYT_LOG_ERROR(QStringLiteral("Shell command ended abnormally: %1").arg(process.errorString()));
        return false;
    }

    QFile file(outputFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KYT_LOG_ERROR(QStringLiteral("Could not open the file : ") + outputFile);
        return false;
    }
    content = file.readAll();
    file.close();
    if (removable)
        file.remove();
    return true;
}

bool CGlobal::isProcessRunning(long long pid)
{
    // 0 and negative numbers address process groups, never one process.
    if (pid <= 0)
        return false;
    errno = 0;
    const int result = ::kill(static_cast<pid_t>(pid), 0);
    const int cause = errno;
    KYT_LOG_INFO(QStringLiteral("kill(%1,0) returned %2 errno=%3").arg(pid).arg(result).arg(cause));
    // Only "no such process" means gone; "not permitted" still means it exists.
    return !(result == -1 && cause == ESRCH);
}

int CGlobal::openProcessHandle(long long pid)
{
    if (pid <= 0)
        return -1;
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

bool CGlobal::killSystemProcesses(const QStringList& names)
{
    if (names.isEmpty())
        return true;
    // "--" ends the options, so a name can never be taken for one.
    QStringList args{QStringLiteral("-q"), QStringLiteral("-9"), QStringLiteral("--")};
    args << names;
    int exitCode = 0;
    QByteArray output;
    QByteArray error;
    // killall's status only says whether a process matched; only whether it ran counts here.
    return runBounded(QString(), QStringLiteral("killall"), args, kKillAllBoundMs, &output, &error, &exitCode);
}

void CGlobal::sleep(int ms)
{
    if (ms <= 0)
        return;
    struct timespec request;
    request.tv_sec = ms / 1000;
    request.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    ::nanosleep(&request, nullptr);
}

bool CGlobal::getLastBootTime(QDateTime& bootTime)
{
    const QDateTime now = QDateTime::currentDateTime();
    QFile file(QString::fromLatin1(kUptimeFile));
    bool ok = false;
    double uptime = 0.0;
    if (file.open(QIODevice::ReadOnly))
        uptime = QString::fromLatin1(file.readAll()).simplified().section(QLatin1Char(' '), 0, 0).toDouble(&ok);
    if (!ok || uptime < 0) {
        KYT_LOG_ERROR(QStringLiteral("Could not read the uptime from %1").arg(QString::fromLatin1(kUptimeFile)));
        bootTime = now;
        return false;
    }
    bootTime = now.addSecs(-static_cast<qint64>(uptime));
    return true;
}

bool CGlobal::getFreeDiskSpace(const QString& path, unsigned long long& bytes)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0) {
        KYT_LOG_ERROR(QStringLiteral("Could not read the free space of %1: %2").arg(path, errnoText(errno)));
        return false;
    }
    // Space an unprivileged writer may still use, as df's "Available" column shows it.
    bytes = static_cast<unsigned long long>(info.f_bavail) * static_cast<unsigned long long>(info.f_frsize);
    KYT_LOG_INFO(QStringLiteral("space available in bytes  is %1").arg(bytes));
    return true;
}

