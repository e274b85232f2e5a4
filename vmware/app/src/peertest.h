#ifndef KYTESXI_PEERTEST_H
#define KYTESXI_PEERTEST_H

#include <QtGlobal>

#include <atomic>
#include <functional>

// Runs one endpoint's login test (the set command's) on a short-lived thread of its own and
// waits for it on the calling thread within one bound, serving the caller's events meanwhile.
// The tests' own requests have bounds of their own, one after the other; this one bounds the
// whole test, so that a peer that never answers costs the command one bound and is answered
// as a time-out. The service's stop ends the wait too, and is never told as the peer's silence:
// a test the stop cut has no outcome the caller may answer with. A test still running at the
// bound or at the stop is left to end by its own bounds and its result is dropped. All-static;
// called on the command interface's thread.
class CPeerTest
{
public:
    enum Outcome { FINISHED, TIMED_OUT, CUT_BY_STOP };

    // Runs test; FINISHED with its result in result, TIMED_OUT once boundMs has passed, or
    // CUT_BY_STOP once the service's stop has begun (whether or not the test had ended by then:
    // a result met while the service takes itself apart may be the stop's doing, not the peer's).
    [[nodiscard]] static Outcome run(const std::function<int()>& test, qint64 boundMs, int& result);
    // Whether the service's stop has begun, as the calling thread sees it.
    [[nodiscard]] static bool stopHasBegun();
    // Tests left running after their bound; the quit path waits up to boundMs for them before
    // the process tears down what they use. True when none runs any more.
    [[nodiscard]] static bool waitForLeftTests(qint64 boundMs);

private:
    CPeerTest() = delete;

    static std::atomic<int> s_running;
};

#endif
