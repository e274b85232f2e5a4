#ifndef KYTESXI_SERVICESTOP_H
#define KYTESXI_SERVICESTOP_H

#include <functional>
#include <mutex>

// The service's stop as every network client and every wait on a peer sees it, whatever thread
// it runs on. Once the stop has begun (begin(), from the quit path or when the node manager
// accepts a stop or deregister command) every transfer in flight is cut, in whatever phase it
// waits, and every later one is cut before it reaches its peer; a wait for a batch of lanes
// ends as well. Only the stop's own work is spared: a thread inside an OwnWork scope makes its
// transfers as if no stop had begun (they keep their own bounds), until the service quits
// (quit()): from then on the stop's own work is cut as well, in whatever phase it waits.
//
// The clients take part through hooks: a hook registered here is called once when it is reached
// (the stop's begin, or for one that spares the stop's own work the quit; at once when it
// registers later), on the thread that reaches it, and must only raise
// flags, shut sockets down and wake waiters: it takes no lock that is held while a hook
// registers or ends, and logs nothing.
class CServiceStop
{
public:
    // Begins the stop: the flag rises and every registered hook is called. Later calls do
    // nothing. Any thread.
    static void begin();
    // The service quits: the stop begins if it has not, and the stop's own work is cut too (the
    // hooks registered for the quit are called). Later calls do nothing. Any thread.
    static void quit();
    // Whether the stop has begun.
    static bool hasBegun();
    // Whether the service quits (quit()).
    static bool hasQuit();
    // Whether the stop cuts a transfer or wait made on the calling thread now: the service quits,
    // or the stop has begun and the thread is not inside an OwnWork scope.
    static bool cutsHere();
    // Whether the calling thread is inside an OwnWork scope.
    static bool ownWorkHere();
    // Sleeps for ms unless the stop cuts it (see cutsHere), without serving events: a pause
    // between two attempts at a peer. False when the stop ended it (or had begun already).
    [[nodiscard]] static bool pause(int ms);

    // Marks the calling thread's transfers as the stop's own work (the walk that tells every
    // processor that the service stopped, deregister's walk) while it lives. Nests.
    class OwnWork
    {
    public:
        OwnWork();
        ~OwnWork();
        OwnWork(const OwnWork&) = delete;
        OwnWork& operator=(const OwnWork&) = delete;
    };

    // A hook called when the stop reaches it, for as long as this object lives: as the stop
    // begins (AtStop), or, for the stop's own work, which the stop spares, as the service quits
    // (AtQuit). Its end waits for a call under way, so the hook's captures may go with it.
    class Hook
    {
    public:
        enum Reach { AtStop, AtQuit };
        explicit Hook(std::function<void()> onStop, Reach reach = AtStop);
        ~Hook();
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;

    private:
        friend class CServiceStop;
        std::function<void()> m_onStop;
        Reach m_reach = AtStop;
        Hook* mp_next = nullptr; // not owned
        Hook* mp_prev = nullptr; // not owned
    };

    // Tests only: the stop and the quit taken back, so that one process can try it more than once.
    static void resetForTest();

private:
    CServiceStop() = delete;
    // Calls the hooks of one reach (a Hook::Reach) and wakes the pauses.
    static void reachHooks(int reach);
};

#endif
