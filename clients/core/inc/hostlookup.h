#ifndef KYTESXI_HOSTLOOKUP_H
#define KYTESXI_HOSTLOOKUP_H

#include <QHash>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A name look-up that the caller can walk away from. The system resolver has no way to be
// interrupted: a look-up runs on a thread of its own, named THREAD_NAME, which the caller's wait
// leaves at once when cut() is called (the service's stop), when its abort test says so or at
// its bound. The thread is then abandoned: it ends by itself once the resolver answers, and its
// answer is dropped. Used by one caller thread at a time; cut() from any thread.
class HostLookup
{
public:
    // What the threads of the look-ups are called (the system keeps 15 characters): the service's
    // count of the threads still running at its end leaves them out, as nothing waits for them.
    static const char* const THREAD_NAME;

    enum Outcome {
        RESOLVED,  // addresses holds at least one numeric address
        NOT_FOUND, // the resolver answered that the name has no address
        FAILED,    // the resolver failed otherwise (failure says how)
        TIMED_OUT, // no answer within the bound
        CUT        // cut() or the abort test ended the wait
    };
    struct Answer {
        Outcome outcome = FAILED;
        QStringList addresses; // numeric, IPv6 without brackets, in the resolver's order
        QString failure;
    };
    // The resolver a look-up thread calls; tests replace it (setResolverForTest).
    using Resolver = std::function<int(const std::string& name, std::vector<std::string>& addresses,
                                       std::string& failure)>;
    // What a Resolver answers: one of the Outcome values RESOLVED, NOT_FOUND or FAILED.

    HostLookup() = default;
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Looks `name` up (TCP addresses of any family) and waits at most `boundMs` for the answer;
    // `abortAsked`, when given, is asked every ABORT_POLL_MS on the calling thread and ends the
    // wait as cut() does. A cut() made before this call is forgotten: the caller checks its own
    // flag first.
    [[nodiscard]] Answer resolve(const QString& name, int boundMs, const std::function<bool()>& abortAsked = {});
    // Looks every name up side by side, each on a look-up thread of its own, and waits at most
    // `boundMs` for all their answers, or until `abortAsked` says so (asked every ABORT_POLL_MS).
    // `serve`, when given, is called for each pause between two looks at the answers (with its
    // length in ms) instead of a plain wait, so that the caller's events are served meanwhile.
    // Every name comes back; one not answered is TIMED_OUT, or CUT once the abort was asked.
    [[nodiscard]] static QHash<QString, Answer> resolveAll(const QStringList& names, int boundMs,
                                                           const std::function<bool()>& abortAsked,
                                                           const std::function<void(int)>& serve = {});
    // Ends the wait of the look-up under way, if any, at once. Takes only this object's locks and
    // logs nothing, so the stop's hooks may call it.
    void cut();

    // Whether `host` is a numeric address (IPv6 with or without brackets): nothing to look up.
    static bool isNumeric(const QString& host);
    // Look-up threads that have not ended yet (those abandoned still wait for their resolver).
    static int threadsRunning();
    // Tests: the resolver the threads call; an empty one restores the system's.
    static void setResolverForTest(Resolver resolver);

    static const int ABORT_POLL_MS = 50;

private:
    // What the look-up threads of one wait and their waiter share; the threads keep it after the
    // waiter left.
    struct Slot {
        bool done = false;
        int outcome = FAILED;
        std::vector<std::string> addresses;
        std::string failure;
    };
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool cut = false;
        int pending = 0;
        std::vector<Slot> results; // one per name, in the caller's order
    };
    static void run(const std::shared_ptr<Shared>& shared, size_t slot, const std::string& name,
                    const Resolver& resolver);
    // Starts a thread for each name of `names` and waits as resolveAll says.
    static std::vector<Answer> lookUp(const std::shared_ptr<Shared>& shared, const QStringList& names, int boundMs,
                                      const std::function<bool()>& abortAsked,
                                      const std::function<void(int)>& serve);
    static int systemResolve(const std::string& name, std::vector<std::string>& addresses, std::string& failure);

    std::mutex m_currentMutex;
    std::shared_ptr<Shared> m_current; // the look-up being waited for, if any
};

#endif
