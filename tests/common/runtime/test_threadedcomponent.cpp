#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QThread>

#include <atomic>

#include "eventwait.h"
#include "threadedcomponent.h"

namespace {

// The thread object a component makes has no parent: whoever deletes the component must not be
// left with a thread object nobody frees.
TEST(ThreadedComponent, DeletingTheComponentFreesAThreadThatIsNotRunning)
{
    struct Case {
        const char* name;
        bool start;
    };
    const Case cases[] = {{"never started", false}, {"started and stopped", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* component = new CThreadedComponent(QStringLiteral("worker"));
        QPointer<QThread> thread = component->moveToOwnThread();
        ASSERT_FALSE(thread.isNull());
        if (c.start) {
            ASSERT_TRUE(component->startOwnThread());
            ASSERT_TRUE(component->stopOwnThread(10000));
        }
        delete component;
        EXPECT_TRUE(thread.isNull());
    }
    CThreadedComponent::stopAllThreads(10000);
}

// A component its owner deletes from the thread's end runs its destructor on that thread while
// the thread is still finishing: the thread object is then freed by the thread it belongs to,
// once its end is over, and only once even when the owner asked for the same.
TEST(ThreadedComponent, AComponentDeletedAtItsThreadsEndHandsTheThreadBackToItsOwner)
{
    auto* component = new CThreadedComponent(QStringLiteral("worker"));
    QPointer<CThreadedComponent> alive(component);
    QPointer<QThread> thread = component->moveToOwnThread();
    QObject::connect(thread.data(), &QThread::finished, component, &QObject::deleteLater);
    QObject::connect(thread.data(), &QThread::finished, thread.data(), &QObject::deleteLater);
    ASSERT_TRUE(component->startOwnThread());
    ASSERT_TRUE(component->stopOwnThread(10000));
    EXPECT_TRUE(alive.isNull());
    ASSERT_FALSE(thread.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(thread.isNull());
    CThreadedComponent::stopAllThreads(10000);
}

// A component busy in a long wait (a slow peer's answer) still ends at its stop within the
// stop's bound: the stop gives its waits up.
TEST(ThreadedComponent, AComponentWaitingForASlowPeerEndsAtItsStop)
{
    auto* component = new CThreadedComponent(QStringLiteral("waiter"));
    QPointer<QThread> thread = component->moveToOwnThread();
    std::atomic<bool> waiting{false};
    std::atomic<bool> gaveUp{false};
    ASSERT_TRUE(component->startOwnThread());
    QMetaObject::invokeMethod(component, [&] {
        waiting = true;
        gaveUp = !CEventWait::until(600000, [] { return false; });
    }, Qt::QueuedConnection);
    ASSERT_TRUE(CEventWait::until(10000, [&waiting] { return waiting.load(); }));

    EXPECT_TRUE(component->stopOwnThread(2000));
    EXPECT_TRUE(gaveUp.load());
    delete component;
    CThreadedComponent::stopAllThreads(10000);
}

} // namespace
