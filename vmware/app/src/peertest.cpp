#include "peertest.h"

#include <QThread>

#include <memory>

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
    if (!CEventWait::until(boundMs, [&state] { return state->done.load(std::memory_order_acquire); }))
        return TIMED_OUT;
    result = state->result;
    return FINISHED;
}

bool CPeerTest::waitForLeftTests(qint64 boundMs)
{
    return CEventWait::until(boundMs, [] { return s_running.load() == 0; });
}
