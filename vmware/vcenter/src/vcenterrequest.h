#ifndef KYTESXI_VCENTERREQUEST_H
#define KYTESXI_VCENTERREQUEST_H

#include <QString>

#include <atomic>
#include <functional>

#include "napi.h"
#include "retcode.h"

// One vCenter request as the vCenter interface makes them: a connection of its own (vim25,
// port 443) for the calling thread, the commands posted on it with a bounded wait each, the
// completion mapped to the interface's codes, and a bounded close that logs out. Used and
// destroyed on one thread; the waits serve that thread's events.
class CVcenterRequest
{
public:
    // Bound of the close (the logout) at the end of a request, divided by the time scale.
    static constexpr int kCloseBoundMs = 2 * 60 * 1000;
    // What a run does with its command when its bound passes: cancel it, or leave it running so
    // that its late answer can still be taken (a login whose session is to be logged out). A
    // wait the stop cut always cancels: the stop waits for no peer.
    enum OnBound { CancelAtBound, KeepRunningAtBound };

    // `commandName` and `commandNumber` name the request in the failure texts
    // ("VC_GET_CIM_MANAGED_HOSTS", 6).
    CVcenterRequest(const QString& address, const QString& userName, const QString& password,
                    const QString& commandName, int commandNumber);
    // Closes the connection if that has not been done.
    ~CVcenterRequest();

    // False when the connection object could not be made (logged; the caller answers 54).
    bool created() const { return mp_napi != nullptr; }
    // Posts one command through `post` and waits for it for at most boundMs (scaled): 0, 55
    // (vCenter unreachable, or it took no connection within the connect limit: notTaken()), 56
    // (credentials refused), 97 (its answer refused), 98 (its certificate refused) or 57
    // (refused at once, another failure, or the bound passed: then the command is cancelled).
    // Each failure is logged once.
    [[nodiscard]] RetCode run(const std::function<Napi::NapiError(Napi&)>& post, int boundMs,
                              OnBound onBound = CancelAtBound);
    // True after a run that reached its bound, that the stop cut, or whose connection vCenter
    // never took: the connection is not to be used again.
    bool timedOut() const { return m_timedOut; }
    // True after a run whose connection vCenter never took within the client's connect limit
    // (55): no answer, and nothing of the request reached vCenter.
    bool notTaken() const { return m_notTaken; }
    // Of those, a run whose connection never began: vCenter's name was not looked up within the
    // connect limit (the resolver did not answer).
    bool nameNotLookedUp() const { return m_nameNotLookedUp; }
    // Set by a caller that tells such a run itself, in the words of what it means for its work (a
    // reboot walk's login asks no host, a host's reboot goes back to waiting): the run then notes
    // it at INFO only. Otherwise the run's ERROR is the failure's one record.
    void setNotTakenToldByCaller(bool told) { m_notTakenToldByCaller = told; }
    // True once the service's stop came while a run of this request was under way: what that
    // run ended with is no answer of vCenter's.
    bool cutByStop() const { return m_cutByStop.load(); }
    // After a run left running at its bound: whether its answer has come since (its command has
    // ended), and whether that answer was a success. Neither waits.
    bool leftCommandEnded() const;
    bool leftCommandSucceeded();
    // Ends the session (a logout when one is open) and the connection, each wait bounded.
    void close();

private:
    Q_DISABLE_COPY(CVcenterRequest)

    QString failureText(const char* detail) const;
    // Whether the calling thread is asked to end, which gives every wait on it up at once.
    static bool threadAskedToEnd();

    Napi* mp_napi = nullptr; // owned; deleted by close()
    QString m_address;
    QString m_commandName;
    int m_commandNumber = 0;
    bool m_timedOut = false;
    bool m_notTaken = false;
    bool m_nameNotLookedUp = false;
    bool m_notTakenToldByCaller = false;
    std::atomic<bool> m_cutByStop{false}; // raised by the stop's hook, on the thread that begins it
};

#endif
