#include "engineprocess.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "enginerunrecord.h"
#include "global.h"
#include "log.h"

namespace {
// The byte that lets a held run go on.
const char kGo = 'g';
// Exit code of a held run that was not let go.
const int kNotReleasedExit = 127;
} // namespace

CEngineProcess::CEngineProcess()
{
    connect(this, &QProcess::started, this, &CEngineProcess::recordStep);
    connect(this, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this, &CEngineProcess::discardStep);
}

CEngineProcess::~CEngineProcess()
{
    closeHold();
    // Never leave a run behind unwatched when its owner goes.
    if (state() != QProcess::NotRunning)
        killGroup();
    discardStep();
}

void CEngineProcess::recordStep()
{
    const qint64 group = processId();
    if (m_held || group <= 1)
        return;
    CEngineRunRecord record;
    record.m_processGroup = group;
    record.m_startedAtMs = QDateTime::currentMSecsSinceEpoch();
    record.m_boundMs = CGlobal::scaledBoundMs(kStepRecordBoundMs);
    record.m_engineFolder = QDir(workingDirectory()).absolutePath();
    record.m_baselineId = QFileInfo(record.m_engineFolder).fileName();
    record.m_stagingRoot = QFileInfo(record.m_engineFolder).absolutePath();
    record.m_kind = QStringLiteral("engine");
    for (const QString& argument : arguments()) {
        if (argument == QLatin1String("-v") || !argument.startsWith(QLatin1Char('-'))) {
            record.m_kind = argument;
            break;
        }
    }
    if (!record.takeIdentity())
        KYT_LOG_WARN(QStringLiteral("The start time of JYR process group %1 could not be read").arg(group));
    QString failure;
    if (!record.store(failure)) {
        // Still found by the next start among the processes that run from the engine folders.
        KYT_LOG_WARN(QStringLiteral("The JYR run %1 (process group %2) could not be recorded: %3")
                         .arg(record.m_kind)
                         .arg(group)
                         .arg(failure));
        return;
    }
    m_recordedGroup = group;
}

void CEngineProcess::discardStep()
{
    if (m_recordedGroup <= 0)
        return;
    // Only the record of this run: another run may have recorded itself since.
    CEngineRunRecord record;
    if (CEngineRunRecord::load(record, true) == CEngineRunRecord::LOADED && record.m_processGroup == m_recordedGroup)
        (void)CEngineRunRecord::discard(true);
    m_recordedGroup = -1;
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

bool CEngineProcess::holdStart()
{
    closeHold();
    m_held = true;
    int ends[2] = {-1, -1};
    // Close-on-exec: no program that another thread starts meanwhile keeps an end open.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    m_holdRead = ends[0];
    m_holdWrite = ends[1];
    return true;
}

bool CEngineProcess::releaseStart()
{
    bool told = false;
    if (m_holdWrite >= 0) {
        ssize_t written = -1;
        do {
            written = ::write(m_holdWrite, &kGo, 1);
        } while (written < 0 && errno == EINTR);
        told = written == 1;
    }
    closeHold();
    return told;
}

void CEngineProcess::cancelStart()
{
    // The child reads the end of the pipe instead of the byte and ends.
    closeHold();
}

void CEngineProcess::setExecutableImage(int fd, const QString& shownProgram, const QStringList& args)
{
    m_imageFd = fd;
    m_imageArgs.clear();
    m_imageArgs << QFile::encodeName(shownProgram);
    for (const QString& arg : args)
        m_imageArgs << arg.toLocal8Bit();
    m_imageArgv.clear();
    for (QByteArray& arg : m_imageArgs)
        m_imageArgv.push_back(arg.data());
    m_imageArgv.push_back(nullptr);
}

void CEngineProcess::closeHold()
{
    if (m_holdRead >= 0)
        ::close(m_holdRead);
    if (m_holdWrite >= 0)
        ::close(m_holdWrite);
    m_holdRead = -1;
    m_holdWrite = -1;
}

void CEngineProcess::setupChildProcess()
{
    // Runs in the child between fork and exec: only async-signal-safe calls.
    ::setpgid(0, 0);
    if (m_holdRead >= 0) {
        // The parent records the run's group before it lets the program start; without the
        // byte (the parent gave up, or died) the program never runs.
        ::close(m_holdWrite);
        pollfd gate = {m_holdRead, POLLIN, 0};
        char byte = 0;
        int ready = -1;
        do {
            ready = ::poll(&gate, 1, kHoldBoundMs);
        } while (ready < 0 && errno == EINTR);
        if (ready != 1 || ::read(m_holdRead, &byte, 1) != 1 || byte != kGo)
            ::_exit(kNotReleasedExit);
        ::close(m_holdRead);
    }
    if (!m_standardInputPipe.isEmpty())
        takeStandardInputPipe();
    if (m_imageFd >= 0) {
        // The verified copy itself, never the file on disk that another writer may have changed
        // since; should it not start, nothing else is run in its place.
        ::fexecve(m_imageFd, m_imageArgv.data(), environ);
        ::_exit(kImageNotExecutedExit);
    }
}

void CEngineProcess::takeStandardInputPipe()
{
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
