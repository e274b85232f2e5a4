/*
 * Resolves host names on detached threads, because a blocking resolver call cannot be interrupted
 * while its caller must be able to give up. lookUp starts a thread for each name and waits until
 * all have answered, the bound passes, or the wait is cut or aborted. The threads and the waiter
 * meet in a Shared state that each side keeps alive, so a late answer still has a place to land.
 * resolve publishes that state so that cut can end its wait from another thread. Process-wide
 * tables beside this record the names being awaited and the threads that carry a borrowed name.
 */
#include "hostlookup.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

const char* const HostLookup::THREAD_NAME = "kytesxi-lookup";
const char* const HostLookup::LIBRARY_THREAD_NAME = "kytesxi-curldns";

namespace {

std::atomic<int> g_threadsRunning{0};

std::mutex& resolverMutex()
{
    static std::mutex mutex;
    return mutex;
}

// While this is empty, run uses systemResolve.
HostLookup::Resolver& resolverForTest()
{
    static HostLookup::Resolver resolver;
    return resolver;
}

// The threads that carry LIBRARY_THREAD_NAME on loan, and the lock under which a loan is taken
// or given back together with its thread's name. Never freed: a transfer may still give its
// name back while the process tears its static objects down.
std::mutex& loanMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::set<long>& lendingThreads()
{
    static std::set<long>* threads = new std::set<long>;
    return *threads;
}

// The names callers wait for right now, with the number of waits for each (lower case).
std::mutex& awaitedMutex()
{
    // Not freed either, so a wait that ends during process exit can still remove its names.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

QHash<QString, int>& awaitedNames()
{
    static QHash<QString, int>* names = new QHash<QString, int>;
    return *names;
}

// Lists the names of one wait among those awaited for as long as it lasts.
class AwaitedScope
{
public:
    // Counts waits rather than marking names: two waits for "Host" and "host" bring "host" to 2,
    // and it stays listed until both have ended.
    explicit AwaitedScope(const QStringList& names)
    {
        for (const QString& name : names)
            m_names << name.toLower();
        std::lock_guard<std::mutex> lock(awaitedMutex());
        for (const QString& name : qAsConst(m_names))
            ++awaitedNames()[name];
    }
    ~AwaitedScope()
    {
        std::lock_guard<std::mutex> lock(awaitedMutex());
        for (const QString& name : qAsConst(m_names)) {
            auto it = awaitedNames().find(name);
            if (it != awaitedNames().end() && --it.value() <= 0)
                awaitedNames().erase(it);
        }
    }
    AwaitedScope(const AwaitedScope&) = delete;
    AwaitedScope& operator=(const AwaitedScope&) = delete;

private:
    QStringList m_names;
};

} // namespace

bool HostLookup::awaited(const QString& name)
{
    std::lock_guard<std::mutex> lock(awaitedMutex());
    // value() gives 0 for an unknown name and adds no entry, unlike operator[].
    return awaitedNames().value(name.toLower()) > 0;
}

// Either the whole loan is made or none of it: on each failure the thread keeps its own name, no
// entry stays in the set, and m_lent stays false. A second call during a loan does nothing, so the
// saved name is not overwritten by the borrowed one.
void HostLookup::NameLoan::lend()
{
    if (m_lent)
        return;
    char own[sizeof(m_ownName)] = {};
    if (::pthread_getname_np(::pthread_self(), own, sizeof(own)) != 0)
        return;
    const long thread = long(::syscall(SYS_gettid));
    std::lock_guard<std::mutex> lock(loanMutex());
    try {
        // Inserted before the renaming, as this is the step that can throw.
        lendingThreads().insert(thread);
    } catch (const std::bad_alloc&) {
        // Without the entry the count would take this thread for a look-up: no loan.
        return;
    }
    if (::pthread_setname_np(::pthread_self(), LIBRARY_THREAD_NAME) != 0) {
        lendingThreads().erase(thread);
        return;
    }
    std::copy(own, own + sizeof(own), m_ownName);
    m_thread = thread;
    m_lent = true;
}

// Must run on the thread that called lend, since it renames the calling thread, and only while a
// loan is held.
void HostLookup::NameLoan::giveBack()
{
    std::lock_guard<std::mutex> lock(loanMutex());
    (void)::pthread_setname_np(::pthread_self(), m_ownName);
    lendingThreads().erase(m_thread);
    m_lent = false;
}

// The lock is held while the callback runs, so names and entries agree throughout. The callback
// must not lend or give back a name itself: the mutex is not recursive.
void HostLookup::withLoansHeld(const std::function<void(const std::set<long>& lending)>& read)
{
    std::lock_guard<std::mutex> lock(loanMutex());
    read(lendingThreads());
}

bool HostLookup::isNumeric(const QString& host)
{
    QString bare = host;
    // "[::1]" is tested as "::1", while "[]" becomes empty and is not numeric.
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
        bare = bare.mid(1, bare.size() - 2);
    return !bare.isEmpty() && QHostAddress().setAddress(bare);
}

int HostLookup::threadsRunning()
{
    return g_threadsRunning.load();
}

void HostLookup::setResolverForTest(Resolver resolver)
{
    // Look-ups already started go on with the copy they took.
    std::lock_guard<std::mutex> lock(resolverMutex());
    resolverForTest() = std::move(resolver);
}

int HostLookup::systemResolve(const std::string& name, std::vector<std::string>& addresses, std::string& failure)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type given, getaddrinfo does not repeat each address for stream, datagram
    // and raw sockets.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (result != 0) {
        failure = ::gai_strerror(result);
        // As Qt tells a name that is not known.
        return (result == EAI_NONAME || result == EAI_NODATA || result == EAI_FAIL) ? NOT_FOUND : FAILED;
    }
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (entry->ai_family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        else if (entry->ai_family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        if (!raw || !::inet_ntop(entry->ai_family, raw, text, sizeof(text)))
            continue;
        const std::string address(text);
        bool seen = false;
        // A linear search keeps the resolver's order of preference: A, B, A becomes A, B.
        for (const std::string& known : addresses)
            seen = seen || known == address;
        if (!seen)
            addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) {
        failure = "no IPv4 or IPv6 address";
        return NOT_FOUND;
    }
    return RESOLVED;
}

// The thread's whole life: nothing of Qt's, and nothing of the caller's but what it shares, since
// it may outlive the caller and, at the service's end, the process's static objects.
void HostLookup::run(const std::shared_ptr<Shared>& shared, size_t slot, const std::string& name,
                     const Resolver& resolver)
{
    std::vector<std::string> addresses;
    std::string failure;
    // Called without the lock, so a slow name holds up neither the other answers nor the waiter.
    const int outcome = resolver ? resolver(name, addresses, failure) : systemResolve(name, addresses, failure);
    std::lock_guard<std::mutex> lock(shared->mutex);
    Slot& answer = shared->results[slot];
    answer.outcome = outcome;
    answer.addresses = std::move(addresses);
    answer.failure = std::move(failure);
    answer.done = true;
    // Lowered in the same locked step that marks the slot done, so a waiter that sees 0 finds
    // every slot filled.
    --shared->pending;
    shared->changed.notify_all();
}

// Answers come back in the order of the names, one for each, whether or not its thread has
// finished.
std::vector<HostLookup::Answer> HostLookup::lookUp(const std::shared_ptr<Shared>& shared, const QStringList& names,
                                                   int boundMs, const std::function<bool()>& abortAsked,
                                                   const std::function<void(int)>& serve)
{
    Resolver resolver;
    {
        std::lock_guard<std::mutex> lock(resolverMutex());
        resolver = resolverForTest();
    }
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // Sized before any thread starts, since run indexes the slots and lowers the count.
        shared->results.resize(size_t(names.size()));
        shared->pending = names.size();
    }
    for (int i = 0; i < names.size(); ++i) {
        const std::string target = names.at(i).toStdString();
        const size_t slot = size_t(i);
        try {
            // Counted before the thread exists, so that one not yet scheduled is already included;
            // the handler below takes it back if none starts.
            ++g_threadsRunning;
            std::thread([shared, slot, target, resolver] {
                // Named before anything else, so that the count of the threads at the service's
                // end never takes it for one of the service's own.
                (void)::pthread_setname_np(::pthread_self(), THREAD_NAME);
                run(shared, slot, target, resolver);
                --g_threadsRunning;
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the look-up runs here, ended only by the resolver's own bound.
            --g_threadsRunning;
            run(shared, slot, target, resolver);
        }
    }

    const AwaitedScope awaiting(names);
    // The bound counts from here, after the starts. With 0 or less the loop ends at once and only
    // answers already present are taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs > 0 ? boundMs : 0);
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (shared->pending > 0 && !shared->cut) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The time left is cut to whole milliseconds, so a remaining 0.4 ms reads as 0 and is
        // raised to 1, which avoids a wait of no length.
        const int slice = int(left < ABORT_POLL_MS ? (left > 0 ? left : 1) : ABORT_POLL_MS);
        if (serve) {
            // The callback runs unlocked, so the threads can store their answers meanwhile.
            lock.unlock();
            serve(slice);
            lock.lock();
        } else {
            shared->changed.wait_for(lock, std::chrono::milliseconds(slice));
        }
        // Not asked once all have answered, so a complete result is not turned into a cut one.
        if (shared->pending > 0 && !shared->cut && abortAsked) {
            lock.unlock();
            const bool aborted = abortAsked();
            lock.lock();
            // Combined with the old value, because cut() may have set the flag while the lock was
            // released.
            shared->cut = shared->cut || aborted;
        }
    }
    std::vector<Answer> answers(shared->results.size());
    for (size_t i = 0; i < shared->results.size(); ++i) {
        const Slot& slot = shared->results[i];
        Answer& answer = answers[i];
        // Finished slots keep their answers even when the wait ended early: with two of three
        // names answered at the bound, only the third is TIMED_OUT.
        if (!slot.done) {
            answer.outcome = shared->cut ? CUT : TIMED_OUT;
            continue;
        }
        answer.outcome = Outcome(slot.outcome);
        for (const std::string& address : slot.addresses)
            answer.addresses << QString::fromStdString(address);
        answer.failure = QString::fromLocal8Bit(slot.failure.c_str());
        if (answer.outcome == RESOLVED && answer.addresses.isEmpty())
            answer.outcome = NOT_FOUND;
    }
    return answers;
}

HostLookup::Answer HostLookup::resolve(const QString& name, int boundMs, const std::function<bool()>& abortAsked)
{
    // A fresh state for each call, so neither an earlier cut nor a late thread of the previous
    // look-up touches this one.
    const auto shared = std::make_shared<Shared>();
    {
        std::lock_guard<std::mutex> lock(m_currentMutex);
        m_current = shared;
    }
    Answer answer;
    // Asked once the look-up can be cut: a cut from now on reaches it, an earlier one is seen here.
    if (abortAsked && abortAsked())
        answer.outcome = CUT;
    else
        answer = lookUp(shared, QStringList{name}, boundMs, abortAsked, {}).front();
    // The mutex is not held during the look-up itself; otherwise cut() would block until the wait
    // it should end was over.
    std::lock_guard<std::mutex> lock(m_currentMutex);
    m_current.reset();
    return answer;
}

// Its state is not published in m_current, so cut() does not reach it; only abortAsked or the
// bound ends it early. A name given twice is looked up twice, and the later answer stays in the
// result.
QHash<QString, HostLookup::Answer> HostLookup::resolveAll(const QStringList& names, int boundMs,
                                                         const std::function<bool()>& abortAsked,
                                                         const std::function<void(int)>& serve)
{
    QHash<QString, Answer> result;
    if (names.isEmpty())
        return result;
    const std::vector<Answer> answers = lookUp(std::make_shared<Shared>(), names, boundMs, abortAsked, serve);
    for (int i = 0; i < names.size(); ++i)
        result.insert(names.at(i), answers[size_t(i)]);
    return result;
}

void HostLookup::cut()
{
    // Held throughout, so resolve cannot reset m_current while it is used here.
    std::lock_guard<std::mutex> currentLock(m_currentMutex);
    if (!m_current)
        return;
    std::lock_guard<std::mutex> lock(m_current->mutex);
    m_current->cut = true;
    m_current->changed.notify_all();
}
