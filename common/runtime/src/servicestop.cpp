#include "servicestop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>

namespace {

std::atomic<bool> g_begun{false};
thread_local int t_ownWork = 0;

// The hooks form a list guarded by one mutex, held also while they are called: a hook that
// ends while the stop begins waits for its call to return.
std::mutex& hookMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Wakes the pauses as the stop begins.
std::mutex& pauseMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::condition_variable& pauseEnded()
{
    static std::condition_variable condition;
    return condition;
}

CServiceStop::Hook*& firstHook()
{
    static CServiceStop::Hook* first = nullptr;
    return first;
}

} // namespace

void CServiceStop::begin()
{
    std::lock_guard<std::mutex> lock(hookMutex());
    if (g_begun.exchange(true))
        return;
    for (Hook* hook = firstHook(); hook; hook = hook->mp_next)
        hook->m_onStop();
    {
        std::lock_guard<std::mutex> pauses(pauseMutex());
    }
    pauseEnded().notify_all();
}

bool CServiceStop::pause(int ms)
{
    std::unique_lock<std::mutex> lock(pauseMutex());
    // The flag rises before begin() takes this mutex: a pause that saw it low is woken.
    return !pauseEnded().wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0), [] { return cutsHere(); });
}

bool CServiceStop::hasBegun()
{
    return g_begun.load();
}

bool CServiceStop::cutsHere()
{
    return t_ownWork == 0 && g_begun.load();
}

bool CServiceStop::ownWorkHere()
{
    return t_ownWork > 0;
}

void CServiceStop::resetForTest()
{
    std::lock_guard<std::mutex> lock(hookMutex());
    g_begun = false;
}

CServiceStop::OwnWork::OwnWork()
{
    ++t_ownWork;
}

CServiceStop::OwnWork::~OwnWork()
{
    --t_ownWork;
}

CServiceStop::Hook::Hook(std::function<void()> onStop) : m_onStop(std::move(onStop))
{
    std::lock_guard<std::mutex> lock(hookMutex());
    mp_next = firstHook();
    if (mp_next)
        mp_next->mp_prev = this;
    firstHook() = this;
    // Registered after the stop began: its transfer or wait is cut at once all the same.
    if (g_begun.load())
        m_onStop();
}

CServiceStop::Hook::~Hook()
{
    std::lock_guard<std::mutex> lock(hookMutex());
    if (mp_prev)
        mp_prev->mp_next = mp_next;
    else
        firstHook() = mp_next;
    if (mp_next)
        mp_next->mp_prev = mp_prev;
}
