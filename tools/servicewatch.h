#ifndef KYTESXI_SERVICEWATCH_H
#define KYTESXI_SERVICEWATCH_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <sys/types.h>

// The front end's watch on the service process that answers its command: the process that
// holds the pid file's lock when the command is written. Lives on the front end's one thread.
class CServiceWatch
{
public:
    CServiceWatch() = default;
    ~CServiceWatch();

    // Finds the process holding the pid file's lock and keeps hold of it (a process handle where
    // the kernel offers one, so that a later process with the same number is never taken for
    // it). False (why set) when no process holds the lock or the one that held it has ended.
    [[nodiscard]] bool attach(const QString& pidFile, QString& why);
    // True once the watched process has ended. A holder this process cannot see (another pid
    // namespace shows it as 0) is watched through the lock alone: gone once no process holds it.
    [[nodiscard]] bool isGone() const;
    // The watched process's number, 0 when it is watched through the lock alone.
    pid_t pid() const { return m_pid; }

private:
    Q_DISABLE_COPY(CServiceWatch)

    // The process holding the pid file's lock: held false when none does (or the file is gone),
    // holder 0 when it is in a pid namespace this process cannot see.
    bool lookAtLock(bool& held, pid_t& holder) const;
    bool processEnded() const;

    QString m_pidFile;
    pid_t m_pid = 0;
    int m_handle = -1; // owned: the process handle (pidfd), -1 where the kernel has none
    // Without a handle: the process's start time in /proc, so that a new process given the same
    // number reads as the old one having ended.
    QByteArray m_startTime;
    bool m_attached = false;
};

#endif
