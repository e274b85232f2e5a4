#include "servicewatch.h"

#include "global.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The process's state letter and start time from /proc; false when it cannot be read (the
// process is gone, or no /proc).
bool readProcessStat(pid_t pid, char& state, QByteArray& startTime)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.readAll();
    // The program name in parentheses may hold blanks and parentheses itself; the fields
    // that follow start after the last ')'.
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    // The third field of the line (the first after the name) is the state, the 22nd the start
    // time.
    if (fields.size() < 20 || fields.at(0).isEmpty())
        return false;
    state = fields.at(0).at(0);
    startTime = fields.at(19);
    return true;
}

} // namespace

CServiceWatch::~CServiceWatch()
{
    if (m_handle >= 0)
        ::close(m_handle);
}

bool CServiceWatch::lookAtLock(bool& held, pid_t& holder) const
{
    held = false;
    holder = 0;
    const int fd = ::open(QFile::encodeName(m_pidFile).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool looked = ::fcntl(fd, F_GETLK, &lock) == 0;
    // This process holds no lock on the file, so closing its descriptor gives none up.
    ::close(fd);
    if (!looked)
        return false;
    held = lock.l_type != F_UNLCK;
    holder = held && lock.l_pid > 0 ? lock.l_pid : 0;
    return true;
}

bool CServiceWatch::attach(const QString& pidFile, QString& why)
{
    // Attached again, it lets go of the process it watched before.
    if (m_handle >= 0)
        ::close(m_handle);
    m_handle = -1;
    m_pid = 0;
    m_startTime.clear();
    m_attached = false;
    m_pidFile = pidFile;
    bool held = false;
    pid_t holder = 0;
    if (!lookAtLock(held, holder)) {
        why = QStringLiteral("its pid file %1 cannot be looked at: %2").arg(pidFile, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!held) {
        why = QStringLiteral("no service holds its pid file %1 any more").arg(pidFile);
        return false;
    }
    m_pid = holder;
    m_attached = true;
    if (m_pid == 0)
        return true;
    m_handle = CGlobal::openProcessHandle(m_pid);
    if (m_handle < 0) {
        char state = 0;
        if (!readProcessStat(m_pid, state, m_startTime))
            m_startTime.clear();
    }
    if (processEnded()) {
        why = QStringLiteral("the service (process %1) holding its pid file %2 has ended").arg(m_pid).arg(pidFile);
        m_attached = false;
        return false;
    }
    // The lock looked at before the handle was made may have changed hands in between: the
    // process watched must still be the holder now.
    if (!lookAtLock(held, holder) || !held || holder != m_pid) {
        why = QStringLiteral("the service holding its pid file %1 changed while it was looked at").arg(pidFile);
        m_attached = false;
        return false;
    }
    return true;
}

bool CServiceWatch::processEnded() const
{
    if (m_handle >= 0) {
        // A process handle reads as ready once the process has ended, also while it waits to be
        // reaped by its parent.
        struct pollfd ready = {};
        ready.fd = m_handle;
        ready.events = POLLIN;
        const int result = ::poll(&ready, 1, 0);
        return result > 0 && ready.revents != 0;
    }
    if (::kill(m_pid, 0) != 0 && errno == ESRCH)
        return true;
    char state = 0;
    QByteArray startTime;
    if (!readProcessStat(m_pid, state, startTime))
        return false;
    // A zombie has ended; another start time is another process under the same number.
    return state == 'Z' || state == 'X' || (!m_startTime.isEmpty() && startTime != m_startTime);
}

bool CServiceWatch::isGone() const
{
    if (!m_attached)
        return false;
    if (m_pid > 0)
        return processEnded();
    bool held = false;
    pid_t holder = 0;
    return lookAtLock(held, holder) && !held;
}
