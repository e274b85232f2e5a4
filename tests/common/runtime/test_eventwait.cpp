#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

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

// The one re-entry rule: a slot that asks to be put off while its thread serves inside a wait
// runs after every wait of the thread has returned, whole and in the order asked, and never for
// an object that is gone by then; on a thread that waits for nothing it runs at once.
TEST(EventWait, CallsPutOffWhileServingRunAfterTheOutermostWait)
{
    QStringList order;
    QObject receiver;
    auto deferred = std::make_unique<QObject>();
    QObject* gone = deferred.get();
    EXPECT_FALSE(CEventWait::isServing());
    EXPECT_FALSE(CEventWait::deferWhileServing(&receiver, [&order] { order << QStringLiteral("never"); }));

    bool innerDone = false;
    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(CEventWait::isServing());
        EXPECT_TRUE(CEventWait::deferWhileServing(&receiver, [&order] { order << QStringLiteral("first"); }));
        EXPECT_TRUE(CEventWait::deferWhileServing(gone, [&order] { order << QStringLiteral("gone"); }));
        // A nested wait returning does not let them run yet: the outer one still serves.
        QTimer::singleShot(0, [&] {
            EXPECT_TRUE(CEventWait::deferWhileServing(&receiver, [&order] { order << QStringLiteral("second"); }));
        });
        CEventWait::serveFor(20);
        EXPECT_TRUE(order.isEmpty());
        innerDone = true;
    });
    EXPECT_TRUE(CEventWait::until(10000, [&innerDone] { return innerDone; }));
    deferred.reset();
    EXPECT_TRUE(order.isEmpty()) << "nothing runs inside the wait that served the request";
    EXPECT_FALSE(CEventWait::isServing());

    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(order, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
}

// A thread that is being stopped waits no more: its waits end at once, so the work under way
// returns to the loop that is to end.
TEST(EventWait, AThreadBeingStoppedEndsItsWaitsAtOnce)
{
    std::atomic<bool> waiting{false};
    std::atomic<bool> gaveUp{false};
    QThread* thread = QThread::create([&] {
        waiting = true;
        gaveUp = !CEventWait::until(600000, [] { return false; });
        CEventWait::serveFor(600000);
    });
    thread->start();
    ASSERT_TRUE(CEventWait::until(10000, [&waiting] { return waiting.load(); }));
    thread->requestInterruption();
    EXPECT_TRUE(thread->wait(10000));
    EXPECT_TRUE(gaveUp.load());
    delete thread;
}
