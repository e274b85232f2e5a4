#include "peertest.h"

#include <QThread>

#include <memory>

#include "dyvjyradapter_esxi.h"
#include "eventwait.h"

std::atomic<int> CPeerTest::s_running{0};

namespace {

// What the test thread hands back; shared, since the thread may outlive the caller's wait.
struct CPeerTestState {
    std::atomic<bool> done{false};
    int result = 0; // written before done is set, read only after done is seen
};

} // namespace

CPeerTest::Outcome CPeerTest::run(const std::function<int()>& test, qint64 boundMs, int& result)
{
    // A test begun once the stop has begun would only be cut.
    if (stopHasBegun())
        return CUT_BY_STOP;
    const auto state = std::make_shared<CPeerTestState>();
    ++s_running;
    QThread* thread = QThread::create([state, test] {
        state->result = test();
        state->done.store(true, std::memory_order_release);
        --s_running;
    });
    thread->setObjectName(QStringLiteral("PeerTest"));
    // Freed by this thread's loop once it has ended, whether or not anyone still waits for it.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    const bool ended =
        CEventWait::until(boundMs, [&state] { return state->done.load(std::memory_order_acquire) || stopHasBegun(); });
    // Looked at first: a wait the stop ended also reads as not ended, as one that reached its
    // bound does.
    if (stopHasBegun())
        return CUT_BY_STOP;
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

bool CPeerTest::waitForLeftTests(qint64 boundMs)
{
    return CEventWait::until(boundMs, [] { return s_running.load() == 0; });
}
