#include "engineprocess.h"

#include <csignal>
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

void CEngineProcess::setupChildProcess()
{
    // Runs in the child between fork and exec: only async-signal-safe calls.
    ::setpgid(0, 0);
}
