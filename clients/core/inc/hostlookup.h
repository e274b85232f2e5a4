#ifndef KYTESXI_HOSTLOOKUP_H
#define KYTESXI_HOSTLOOKUP_H

#include <QHash>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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
    // What the look-up threads that libcurl starts itself are called (a redirect's host, a
    // proxy it reads from the environment). Such a thread takes the name of the thread that
    // starts it, the transfer's: that thread carries this name on loan (NameLoan) from just
    // before libcurl starts its look-up until its own next step. A look-up the stop cut is
    // forgotten by libcurl (CURLOPT_QUICK_EXIT) and ends with its resolver's answer, so the
    // count at the service's end leaves these threads out too, but never a thread that only
    // carries the name on loan (withLoansHeld).
    static const char* const LIBRARY_THREAD_NAME;

    // The calling thread's loan of LIBRARY_THREAD_NAME. Used on one thread: the one whose name
    // it lends.
    class NameLoan
    {
    public:
        NameLoan() = default;
        NameLoan(const NameLoan&) = delete;
        NameLoan& operator=(const NameLoan&) = delete;
        ~NameLoan() { takeBack(); }
        // Just before a library starts a thread from this one: this thread takes
        // LIBRARY_THREAD_NAME, which the new thread inherits. Nothing when already lent.
        void lend();
        // This thread takes its own name back; nothing when none is lent.
        void takeBack()
        {
            if (m_lent)
                giveBack();
        }

    private:
        void giveBack();

        bool m_lent = false;
        long m_thread = 0;
        char m_ownName[16] = {};
    };
    // Calls `read` while no thread takes LIBRARY_THREAD_NAME on loan or gives it back, with the
    // ids of the threads that carry it on loan: every other thread that carries it then is a
    // library's look-up thread. `read` must not lend or give back a name itself.
    static void withLoansHeld(const std::function<void(const std::set<long>& lending)>& read);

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
    // Whether some caller waits right now for its look-up of `name` (letter case aside): a wait
    // of a caller's that meets its bound meanwhile is held by the resolver, not by the peer.
    static bool awaited(const QString& name);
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
