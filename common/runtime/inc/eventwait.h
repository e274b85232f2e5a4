#ifndef KYTESXI_EVENTWAIT_H
#define KYTESXI_EVENTWAIT_H

#include <QtGlobal>

#include <functional>

class QObject;

// The one way to wait while the calling thread keeps serving its events (timers, queued
// signals, socket notifiers), used on whatever thread waits. Waits nest: each has a loop of its
// own. A condition that another thread makes true without posting an event to this one is seen
// within kRecheckMs. On a thread that is being stopped (QThread::requestInterruption, which
// CThreadedComponent's stop makes first) a wait ends at once, as at its deadline.
//
// Re-entry: while a thread is inside a wait it is "serving", and the slots it runs then are
// slots of the very objects whose work is suspended below, on the same stack. A slot that ends,
// frees or replaces what such work holds (a connection, a worker, the records of a pass) starts
// with deferWhileServing: on a serving thread it is put off until the thread's outermost wait has
// returned, and then runs from the thread's own event loop, after the work that waited.
class CEventWait
{
public:
    static constexpr int kRecheckMs = 10;

    // Serves events until condition() holds or timeoutMs has passed; true when it held. The
    // condition is checked before the first event, so a wait for something already done
    // costs nothing; a timeout of 0 or less only checks it.
    [[nodiscard]] static bool until(qint64 timeoutMs, const std::function<bool()>& condition);

    // Serves what is queued, then events for the whole of ms, however many arrive.
    static void serveFor(qint64 ms);

    // Whether the calling thread is inside a wait (of any depth).
    static bool isServing();
    // On a serving thread: keeps `call` and answers true; the call is posted to `receiver`'s
    // thread once the outermost wait has returned (dropped if `receiver` is gone by then), so
    // the slot that asked returns at once and runs whole later. On a thread that is not
    // serving: false, and the caller goes on.
    [[nodiscard]] static bool deferWhileServing(QObject* receiver, std::function<void()> call);

private:
    CEventWait() = delete;
};

#endif
