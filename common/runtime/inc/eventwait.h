#ifndef KYTESXI_EVENTWAIT_H
#define KYTESXI_EVENTWAIT_H

#include <QtGlobal>

#include <functional>

// The one way to wait while the calling thread keeps serving its events (timers, queued
// signals, socket notifiers), used on whatever thread waits. Waits nest: each has a loop of its
// own. A condition that another thread makes true without posting an event to this one is seen
// within kRecheckMs.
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

private:
    CEventWait() = delete;
};

#endif
