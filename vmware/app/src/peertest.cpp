#include "peertest.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <atomic>
#include <memory>

#include "dyvjyradapter_esxi.h"
#include "eventwait.h"
#include "log.h"

namespace {

// What the test thread hands back; shared, since the thread may outlive the caller's wait.
struct CPeerTestState {
    std::atomic<bool> done{false};
    int result = 0; // written before done is set, read only after done is seen
    QString peer;
    // The test's thread while the test is listed below: the thread takes its test off the list
    // before its function returns, and only then can the thread object be freed.
    QThread* thread = nullptr;
};

using CPeerTestStatePtr = std::shared_ptr<CPeerTestState>;

const QString kThreadName = QStringLiteral("PeerTest");

QMutex g_runningMutex;
// Every test whose thread has not yet left its function, awaited or left at its bound.
QList<CPeerTestStatePtr> g_running;

// Asks the test's thread to end, if it still runs its test. Under the list's lock, so the thread
// object cannot be freed meanwhile.
void cutLocked(const CPeerTestStatePtr& state)
{
    if (state->thread)
        state->thread->requestInterruption();
}

} // namespace

CPeerTest::Outcome CPeerTest::run(const QString& peer, const std::function<int()>& test, qint64 boundMs, int& result)
{
    // A test begun once the stop has begun would only be cut.
    if (stopHasBegun())
        return CUT_BY_STOP;
    const auto state = std::make_shared<CPeerTestState>();
    state->peer = peer;
    QThread* thread = QThread::create([state, test] {
        // A stop that began before this thread ran could not ask it to end.
        if (CDYVJYRAdapter_Esxi::serviceStopping())
            QThread::currentThread()->requestInterruption();
        state->result = test();
        state->done.store(true, std::memory_order_release);
        QMutexLocker locker(&g_runningMutex);
        g_running.removeOne(state);
        state->thread = nullptr;
    });
    thread->setObjectName(kThreadName);
    // Freed by this thread's loop once it has ended, whether or not anyone still waits for it.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    {
        QMutexLocker locker(&g_runningMutex);
        state->thread = thread;
        g_running.append(state);
    }
    thread->start();
    const bool ended =
        CEventWait::until(boundMs, [&state] { return state->done.load(std::memory_order_acquire) || stopHasBegun(); });
    // Looked at first: a wait the stop ended also reads as not ended, as one that reached its
    // bound does.
    if (stopHasBegun()) {
        // The stop of this thread alone (its component ends) cuts the test's requests too.
        QMutexLocker locker(&g_runningMutex);
        cutLocked(state);
        return CUT_BY_STOP;
    }
    if (!ended)
        return TIMED_OUT;
    result = state->result;
    return FINISHED;
}

bool CPeerTest::stopHasBegun()
{
    // The quit path marks the stop before it waits for anything; the thread's stop request
    // comes later and cuts every wait on it at once.
    if (CDYVJYRAdapter_Esxi::serviceStopping())
        return true;
    const QThread* self = QThread::currentThread();
    return self && self->isInterruptionRequested();
}

void CPeerTest::cutRunningTests()
{
    QMutexLocker locker(&g_runningMutex);
    for (const CPeerTestStatePtr& state : qAsConst(g_running))
        cutLocked(state);
}

bool CPeerTest::waitForLeftTests(qint64 boundMs)
{
    cutRunningTests();
    if (CEventWait::until(boundMs, [] {
            QMutexLocker locker(&g_runningMutex);
            return g_running.isEmpty();
        }))
        return true;
    QMutexLocker locker(&g_runningMutex);
    if (g_running.isEmpty())
        return true;
    for (const CPeerTestStatePtr& state : qAsConst(g_running))
        KYT_LOG_ERROR(QStringLiteral("The set command's login test of %1 (thread %2) still runs %3 ms after it was "
                                     "asked to end")
                          .arg(state->peer, kThreadName)
                          .arg(boundMs));
    return false;
}
