#include "eventwait.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <limits>

namespace {

// Blocks in the thread's event dispatcher until an event arrives or the deadline's slice ends.
// processEvents rather than exec(): exec() refuses to run while the application is leaving,
// and the quit path itself waits through here.
void serveOneSlice(QEventLoop& loop, QTimer& wake, qint64 sliceMs)
{
    wake.start(static_cast<int>(qBound<qint64>(0, sliceMs, std::numeric_limits<int>::max())));
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    wake.stop();
}

} // namespace

bool CEventWait::until(qint64 timeoutMs, const std::function<bool()>& condition)
{
    if (condition())
        return true;
    QDeadlineTimer deadline(qMax<qint64>(timeoutMs, 0));
    QEventLoop loop;
    QTimer wake;
    wake.setSingleShot(true);
    while (!deadline.hasExpired()) {
        serveOneSlice(loop, wake, qMin<qint64>(deadline.remainingTime(), kRecheckMs));
        if (condition())
            return true;
    }
    return false;
}

void CEventWait::serveFor(qint64 ms)
{
    QDeadlineTimer deadline(qMax<qint64>(ms, 0), Qt::PreciseTimer);
    QEventLoop loop;
    // What is already queued is served even by a wait of no length.
    loop.processEvents(QEventLoop::AllEvents);
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!deadline.hasExpired())
        serveOneSlice(loop, wake, deadline.remainingTime());
}
