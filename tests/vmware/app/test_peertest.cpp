// The set command's login tests on threads of their own, and the service's stop: the stop ends a
// test's waits with the command's, and a test that still would not end is named in the log.
#include <gtest/gtest.h>

#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <atomic>

#include "common/logcapture.h"
#include "dyvjyradapter_esxi.h"
#include "eventwait.h"
#include "peertest.h"

namespace {

const QString kPeer = QStringLiteral("vCenter 192.0.2.7");

// The stop as the quit path marks it, taken back at the end of the scope.
class StopMarkScope
{
public:
    StopMarkScope() = default;
    ~StopMarkScope() { CDYVJYRAdapter_Esxi::setServiceStopping(false); }
    void mark() { CDYVJYRAdapter_Esxi::setServiceStopping(true); }
};

// A request's wait: it gives up at once when its thread is asked to end.
int waitOnAPeer()
{
    (void)CEventWait::until(60000, [] { return false; });
    return 0;
}

} // namespace

// The stop during the command's wait: the outcome is the stop's, and the test's own request is cut
// with it, so its thread ends at once rather than at the request's bound.
TEST(PeerTestTest, AStopDuringTheWaitCutsTheTestsOwnRequest)
{
    StopMarkScope stop;
    QTimer::singleShot(50, [&stop] { stop.mark(); });
    int result = -1;
    EXPECT_EQ(CPeerTest::run(kPeer, waitOnAPeer, 60000, result), CPeerTest::CUT_BY_STOP);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(CPeerTest::waitForLeftTests(10000));
}

// A test left running at its bound: the stop asks it to end, and a request's wait ends. One that
// looks at no stop is named with its peer in the log, and the quit path is told so.
TEST(PeerTestTest, TheStopEndsTestsLeftAtTheirBoundAndNamesOneThatWouldNotEnd)
{
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    QSemaphore release;
    const struct {
        const char* name;
        std::function<int()> test;
        bool ends;
    } cases[] = {
        {"a request's wait", waitOnAPeer, true},
        {"a call that looks at no stop",
         [&release] {
             (void)release.tryAcquire(1, 60000);
             return 0;
         },
         false},
    };
    const QString named = QStringLiteral("login test of %1 (thread PeerTest) still runs").arg(kPeer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int result = -1;
        ASSERT_EQ(CPeerTest::run(kPeer, c.test, 50, result), CPeerTest::TIMED_OUT);
        {
            StopMarkScope stop;
            stop.mark();
            CPeerTest::cutRunningTests();
            EXPECT_EQ(CPeerTest::waitForLeftTests(500), c.ends);
        }
        EXPECT_EQ(log.text().contains(named), !c.ends) << log.text().toStdString();
        if (!c.ends)
            release.release();
        ASSERT_TRUE(CPeerTest::waitForLeftTests(10000));
    }
}
