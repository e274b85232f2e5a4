#include "engineprocess.h"

#include <QFile>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CEngineProcess::~CEngineProcess()
{
    // Never leave a run behind unwatched when its owner goes.
    if (state() != QProcess::NotRunning)
        killGroup();
}

void CEngineProcess::killGroup()
{
    const qint64 pid = processId();
    if (pid > 0)
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
    kill();
    waitForFinished(kReapBoundMs);
}

void CEngineProcess::setStandardInputPipe(const QString& path)
{
    m_standardInputPipe = QFile::encodeName(path);
}

void CEngineProcess::setupChildProcess()
{
    // Runs in the child between fork and exec: only async-signal-safe calls.
    ::setpgid(0, 0);
    if (m_standardInputPipe.isEmpty())
        return;
    // Opening for reading without O_NONBLOCK would wait for a writer, and the writer (the
    // service) only writes once the start is confirmed. Reads then block again, so the program
    // waits for its key.
    const int fd = ::open(m_standardInputPipe.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid() && flags >= 0
        && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        ::dup2(fd, STDIN_FILENO);
    ::close(fd);
}
