#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>

#include "eventwait.h"

// What a wait must do: see a condition made true by an event it serves itself, by another
// thread without any event, and by a wait nested inside it; and end at its deadline with false.
TEST(EventWait, SeesConditionsFromItsOwnEventsOtherThreadsAndNestedWaits)
{
    bool byTimer = false;
    QTimer::singleShot(20, [&byTimer] { byTimer = true; });
    EXPECT_TRUE(CEventWait::until(10000, [&byTimer] { return byTimer; }));

    std::atomic<bool> byThread{false};
    QThread* other = QThread::create([&byThread] {
        QThread::msleep(20);
        byThread = true;
    });
    other->start();
    EXPECT_TRUE(CEventWait::until(10000, [&byThread] { return byThread.load(); }));
    other->wait();
    delete other;

    // A slot that itself waits runs inside the outer wait; both come back.
    bool inner = false;
    bool outer = false;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(10, [&inner] { inner = true; });
        EXPECT_TRUE(CEventWait::until(10000, [&inner] { return inner; }));
        outer = true;
    });
    EXPECT_TRUE(CEventWait::until(10000, [&outer] { return outer; }));
}

TEST(EventWait, EndsAtItsDeadlineWithFalseAndServesEventsMeanwhile)
{
    int served = 0;
    QTimer ticking;
    QObject::connect(&ticking, &QTimer::timeout, [&served] { ++served; });
    ticking.start(5);

    EXPECT_FALSE(CEventWait::until(60, [] { return false; }));
    EXPECT_GT(served, 0);

    const int before = served;
    CEventWait::serveFor(60);
    EXPECT_GT(served, before);

    // Already true: no event is needed, and a zero timeout only checks.
    EXPECT_TRUE(CEventWait::until(0, [] { return true; }));
    EXPECT_FALSE(CEventWait::until(0, [] { return false; }));
}
