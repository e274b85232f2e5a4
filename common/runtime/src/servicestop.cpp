#include "servicestop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>

namespace {

std::atomic<bool> g_begun{false};
std::atomic<bool> g_quit{false};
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

// Calls the hooks that `reach` reaches and wakes the pauses, whose cut it may be; with the hooks'
// mutex held.
void CServiceStop::reachHooks(int reach)
{
    for (Hook* hook = firstHook(); hook; hook = hook->mp_next) {
        if (hook->m_reach == reach)
            hook->m_onStop();
    }
    {
        std::lock_guard<std::mutex> pauses(pauseMutex());
    }
    pauseEnded().notify_all();
}

void CServiceStop::begin()
{
    std::lock_guard<std::mutex> lock(hookMutex());
    if (g_begun.exchange(true))
        return;
    reachHooks(Hook::AtStop);
}

void CServiceStop::quit()
{
    std::lock_guard<std::mutex> lock(hookMutex());
    if (!g_begun.exchange(true))
        reachHooks(Hook::AtStop);
    if (g_quit.exchange(true))
        return;
    reachHooks(Hook::AtQuit);
}

bool CServiceStop::hasQuit()
{
    return g_quit.load();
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
    return g_quit.load() || (t_ownWork == 0 && g_begun.load());
}

bool CServiceStop::ownWorkHere()
{
    return t_ownWork > 0;
}

void CServiceStop::resetForTest()
{
    std::lock_guard<std::mutex> lock(hookMutex());
    g_begun = false;
    g_quit = false;
}

CServiceStop::OwnWork::OwnWork()
{
    ++t_ownWork;
}

CServiceStop::OwnWork::~OwnWork()
{
    --t_ownWork;
}

CServiceStop::Hook::Hook(std::function<void()> onStop, Reach reach) : m_onStop(std::move(onStop)), m_reach(reach)
{
    std::lock_guard<std::mutex> lock(hookMutex());
    mp_next = firstHook();
    if (mp_next)
        mp_next->mp_prev = this;
    firstHook() = this;
    // Registered after the stop (or the quit) reached it: its transfer or wait is cut at once all
    // the same.
    if (reach == AtStop ? g_begun.load() : g_quit.load())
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
