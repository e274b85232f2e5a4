#include "eventwait.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <limits>

namespace {

using DeferredCall = QPair<QPointer<QObject>, std::function<void()>>;

// Per thread: how deep in waits it is, and the calls put off until the outermost one returns.
thread_local int t_servingDepth = 0;
thread_local QList<DeferredCall>* t_deferred = nullptr;

// Marks the thread serving for the scope of one wait; the outermost one hands the calls put off
// meanwhile to the event loop, where they run after the work that waited.
class CServingScope
{
public:
    CServingScope() { ++t_servingDepth; }
    ~CServingScope()
    {
        if (--t_servingDepth > 0 || !t_deferred)
            return;
        const QList<DeferredCall> calls = *t_deferred;
        delete t_deferred;
        t_deferred = nullptr;
        for (const DeferredCall& call : calls) {
            if (call.first)
                QMetaObject::invokeMethod(call.first.data(), call.second, Qt::QueuedConnection);
        }
    }
    Q_DISABLE_COPY(CServingScope)
};

// Blocks in the thread's event dispatcher until an event arrives or the deadline's slice ends.
// processEvents rather than exec(): exec() refuses to run while the application is leaving,
// and the quit path itself waits through here.
void serveOneSlice(QEventLoop& loop, QTimer& wake, qint64 sliceMs)
{
    wake.start(static_cast<int>(qBound<qint64>(0, sliceMs, std::numeric_limits<int>::max())));
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    wake.stop();
}

// A thread that is being stopped (its owner asked it to end) waits no more: what it waits for is
// given up, as at a deadline, so its work returns to the event loop that is to end.
bool stopping()
{
    const QThread* self = QThread::currentThread();
    return self && self->isInterruptionRequested();
}

} // namespace

bool CEventWait::until(qint64 timeoutMs, const std::function<bool()>& condition)
{
    if (condition())
        return true;
    CServingScope serving;
    QDeadlineTimer deadline(qMax<qint64>(timeoutMs, 0));
    QEventLoop loop;
    QTimer wake;
    wake.setSingleShot(true);
    while (!deadline.hasExpired() && !stopping()) {
        serveOneSlice(loop, wake, qMin<qint64>(deadline.remainingTime(), kRecheckMs));
        if (condition())
            return true;
    }
    return false;
}

void CEventWait::serveFor(qint64 ms)
{
    CServingScope serving;
    QDeadlineTimer deadline(qMax<qint64>(ms, 0), Qt::PreciseTimer);
    QEventLoop loop;
    // What is already queued is served even by a wait of no length.
    loop.processEvents(QEventLoop::AllEvents);
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!deadline.hasExpired() && !stopping())
        serveOneSlice(loop, wake, qMin<qint64>(deadline.remainingTime(), kRecheckMs));
}

bool CEventWait::isServing()
{
    return t_servingDepth > 0;
}

bool CEventWait::deferWhileServing(QObject* receiver, std::function<void()> call)
{
    if (t_servingDepth == 0 || !receiver)
        return false;
    if (!t_deferred)
        t_deferred = new QList<DeferredCall>();
    t_deferred->append(DeferredCall(QPointer<QObject>(receiver), std::move(call)));
    return true;
}
