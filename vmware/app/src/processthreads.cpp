#include "processthreads.h"

#include <QDir>
#include <QFile>

#include "hostlookup.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <set>

namespace {
// The name Qt gives the threads of its thread pools (the system keeps 15 characters of it).
const QString kQtPooledThread = QStringLiteral("Thread (pooled)");
} // namespace

QStringList CProcessThreads::othersThanCaller()
{
    const QString self = QString::number(static_cast<long long>(::syscall(SYS_gettid)));
    QStringList others;
    // Read while no transfer's thread takes libcurl's look-up name on loan or gives it back, so
    // that a thread carrying it only for that moment is never taken for a look-up.
    HostLookup::withLoansHeld([&self, &others](const std::set<long>& lending) {
        const QStringList ids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& id : ids) {
            if (id == self)
                continue;
            QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(id));
            // A thread that ended between the listing and this read is gone: not counted.
            if (!comm.open(QIODevice::ReadOnly))
                continue;
            const QString name = QString::fromLocal8Bit(comm.readAll()).trimmed();
            if (name == kQtPooledThread)
                continue;
            // A name look-up the stop walked away from: it holds nothing of the service's and
            // ends when its resolver answers.
            if (name == QLatin1String(HostLookup::THREAD_NAME))
                continue;
            // The same for one that libcurl started itself and forgot once the stop cut its
            // transfer; a transfer's thread that carries the name on loan is counted.
            if (name == QLatin1String(HostLookup::LIBRARY_THREAD_NAME) && !lending.count(id.toLong()))
                continue;
            others << QStringLiteral("%1 (%2)").arg(name, id);
        }
    });
    return others;
}
