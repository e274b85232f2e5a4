#ifndef KYTESXI_PEERTEST_H
#define KYTESXI_PEERTEST_H

#include <QString>
#include <QtGlobal>

#include <functional>

// Runs one endpoint's login test (the set command's) on a short-lived thread of its own and
// waits for it on the calling thread within one bound, serving the caller's events meanwhile.
// The tests' own requests have bounds of their own, one after the other; this one bounds the
// whole test, so that a peer that never answers costs the command one bound and is answered
// as a time-out. The service's stop ends the wait too, and is never told as the peer's silence:
// a test the stop cut has no outcome the caller may answer with. The stop also cuts the test's
// own requests, as it cuts every other wait, so that its thread ends with the service; a test
// left running at its bound is left to end by its own bounds, or by the stop, and its result is
// dropped. All-static; called on the command interface's thread (cutRunningTests and
// waitForLeftTests on the quit path's).
class CPeerTest
{
public:
    enum Outcome { FINISHED, TIMED_OUT, CUT_BY_STOP };

    // Runs test for `peer` ("vCenter 10.0.0.5", named in the log); FINISHED with its result in
    // result, TIMED_OUT once boundMs has passed, or CUT_BY_STOP once the service's stop has begun
    // (whether or not the test had ended by then: a result met while the service takes itself
    // apart may be the stop's doing, not the peer's).
    [[nodiscard]] static Outcome run(const QString& peer, const std::function<int()>& test, qint64 boundMs,
                                     int& result);
    // Whether the service's stop has begun, as the calling thread sees it.
    [[nodiscard]] static bool stopHasBegun();
    // The stop has begun: every test still running is asked to end, and the waits of its
    // requests give up at once.
    static void cutRunningTests();
    // The quit path waits up to boundMs for the tests still running before the process tears
    // down what they use. True when none runs any more; otherwise each one left is named in the
    // log.
    [[nodiscard]] static bool waitForLeftTests(qint64 boundMs);

private:
    CPeerTest() = delete;
};

#endif
