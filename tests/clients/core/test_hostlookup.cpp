// The look-up a caller can walk away from: its thread, its cut, its bound, its answers.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "clients/lookuptestutil.h"
#include "hostlookup.h"
#include "scopedenv.h"

namespace {

int threadsNamed(const char* name)
{
    int count = 0;
    const QStringList ids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& id : ids) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(id));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == QByteArray(name))
            ++count;
    }
    return count;
}

bool waitFor(const std::function<bool()>& condition, int boundMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() > CScopedEnv::slowedBoundMs(boundMs))
            return false;
        QThread::msleep(5);
    }
    return true;
}

} // namespace

// A resolver that does not answer holds no caller: the cut (the service's stop, from another
// thread), the caller's abort test and the bound each end the wait at once, long before the
// resolver would. The look-up's thread carries the name the service's last count of its threads
// leaves out, and ends by itself once the resolver answers, its answer dropped; the same object
// then looks names up again.
TEST(HostLookupTest, AResolverThatDoesNotAnswerHoldsNoCaller)
{
    enum Ending { Cut, Abort, Bound };
    struct Case {
        const char* name;
        Ending ending;
        HostLookup::Outcome outcome;
    };
    const Case cases[] = {
        {"cut from another thread", Cut, HostLookup::CUT},
        {"the caller's abort test", Abort, HostLookup::CUT},
        {"the bound", Bound, HostLookup::TIMED_OUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int namedBefore = threadsNamed(HostLookup::THREAD_NAME);
        CScopedTestResolver resolver(CScopedTestResolver::Answers{{"vcenter.example", "127.0.0.7"}}, {"slow.example"});
        HostLookup lookup;
        std::atomic<bool> abort{false};
        std::atomic<bool> returned{false};
        std::atomic<qint64> endAskedMs{-1};
        QElapsedTimer clock;
        clock.start();
        std::thread ender([&] {
            if (c.ending == Bound || !resolver.waitUntilAsked("slow.example", CScopedEnv::slowedBoundMs(10000)))
                return;
            endAskedMs = clock.elapsed();
            if (c.ending == Cut)
                lookup.cut();
            else
                abort = true;
            // A cut that does not end the wait is seen in seconds, not at the bound far beyond:
            // the resolver then answers, and the look-up ends with its answer instead of the cut.
            if (!waitFor([&returned] { return returned.load(); }, 3000))
                resolver.release();
        });
        const int boundMs = c.ending == Bound ? 200 : 600000;
        const HostLookup::Answer answer =
            lookup.resolve(QStringLiteral("slow.example"), boundMs, [&abort] { return abort.load(); });
        returned = true;
        const qint64 endedMs = clock.elapsed();
        ender.join();
        EXPECT_EQ(answer.outcome, c.outcome);
        EXPECT_TRUE(answer.addresses.isEmpty());
        if (c.ending == Bound) {
            EXPECT_GE(endedMs, 200);
        } else {
            ASSERT_GE(endAskedMs.load(), 0);
            EXPECT_LT(endedMs - endAskedMs.load(), CScopedEnv::slowedBoundMs(1000));
        }
        // Left behind, still waiting for its resolver, under its own name.
        EXPECT_EQ(HostLookup::threadsRunning(), 1);
        EXPECT_EQ(threadsNamed(HostLookup::THREAD_NAME), namedBefore + 1);
        resolver.release();
        EXPECT_TRUE(waitFor([] { return HostLookup::threadsRunning() == 0; }, 10000));

        const HostLookup::Answer next = lookup.resolve(QStringLiteral("vcenter.example"), 600000);
        EXPECT_EQ(next.outcome, HostLookup::RESOLVED);
        EXPECT_EQ(next.addresses, QStringList{QStringLiteral("127.0.0.7")});
        EXPECT_EQ(lookup.resolve(QStringLiteral("unknown.example"), 600000).outcome, HostLookup::NOT_FOUND);
    }
}

// The system's resolver, as the threads ask it without a test's: numeric addresses come back as
// text, and an address needs no look-up at all.
TEST(HostLookupTest, TheSystemResolverAnswersNumericAddresses)
{
    HostLookup lookup;
    const HostLookup::Answer answer = lookup.resolve(QStringLiteral("localhost"), CScopedEnv::slowedBoundMs(10000));
    ASSERT_EQ(answer.outcome, HostLookup::RESOLVED) << answer.failure.toStdString();
    for (const QString& address : answer.addresses)
        EXPECT_TRUE(HostLookup::isNumeric(address)) << address.toStdString();
    EXPECT_TRUE(answer.addresses.contains(QStringLiteral("127.0.0.1")) || answer.addresses.contains(QStringLiteral("::1")));
    for (const char* numeric : {"127.0.0.1", "::1", "[::1]", "10.0.0.4"})
        EXPECT_TRUE(HostLookup::isNumeric(QLatin1String(numeric))) << numeric;
    for (const char* name : {"localhost", "vcenter.example", "", "[vcenter]"})
        EXPECT_FALSE(HostLookup::isNumeric(QLatin1String(name))) << name;
}

// A library's look-up thread started while its starter lends it the look-up name carries that
// name for good, while the starter is listed as lending it (the count at the service's end takes
// it for what it is) and carries its own name again once it takes it back.
TEST(HostLookupTest, AThreadStartedDuringTheLoanKeepsTheLookUpNameAndTheLenderGetsItsOwnBack)
{
    const auto nameOf = [](long thread) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(thread));
        return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
    };
    const auto lending = [] {
        std::set<long> lenders;
        HostLookup::withLoansHeld([&lenders](const std::set<long>& now) { lenders = now; });
        return lenders;
    };
    std::atomic<long> lender{0};
    std::atomic<long> started{0};
    std::atomic<int> step{0};
    std::atomic<bool> release{false};
    std::thread transfer([&] {
        (void)::pthread_setname_np(::pthread_self(), "RestWorker");
        lender = long(::syscall(SYS_gettid));
        HostLookup::NameLoan loan;
        loan.lend();
        loan.lend(); // a second loan keeps the first's own name
        std::thread library([&] {
            started = long(::syscall(SYS_gettid));
            while (!release)
                QThread::msleep(5);
        });
        (void)waitFor([&] { return started.load() != 0; }, 10000);
        step = 1;
        (void)waitFor([&] { return step.load() == 2; }, 10000);
        loan.takeBack();
        step = 3;
        (void)waitFor([&] { return step.load() == 4; }, 10000);
        release = true;
        library.join();
    });
    ASSERT_TRUE(waitFor([&] { return step.load() == 1; }, 10000));
    EXPECT_EQ(nameOf(lender), QByteArray(HostLookup::LIBRARY_THREAD_NAME));
    EXPECT_EQ(nameOf(started), QByteArray(HostLookup::LIBRARY_THREAD_NAME));
    EXPECT_EQ(lending(), std::set<long>{lender.load()});
    step = 2;
    ASSERT_TRUE(waitFor([&] { return step.load() == 3; }, 10000));
    EXPECT_EQ(nameOf(lender), QByteArray("RestWorker"));
    EXPECT_EQ(nameOf(started), QByteArray(HostLookup::LIBRARY_THREAD_NAME));
    EXPECT_TRUE(lending().empty());
    step = 4;
    transfer.join();
}
