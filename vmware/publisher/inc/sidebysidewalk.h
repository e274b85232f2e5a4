#ifndef KYTESXI_SIDEBYSIDEWALK_H
#define KYTESXI_SIDEBYSIDEWALK_H

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <functional>

class CNapiObjectThread;
class CNodeData;
class CRISAdapter;
class CRISInterface;

// The walks that end the service's work on the processors (the stop's "Stopped", deregister's
// removal of the provider): one step per processor, the processors side by side, each step on a
// thread of its own with a REST worker of its own, at most kLanes at once, and each within a
// short bound of its own. A step past its bound is cut (its thread is asked to end, which ends
// its transfer in whatever phase it waits) and its processor left as it is, so one processor
// that never answers holds one lane for one bound, never the walk or the stop behind it.
// run() blocks its caller (the publisher's thread) until every step has ended or been cut, and
// takes no lock of the publisher's. A step whose processor has no session asks the appliance for
// one first, on its own thread and within its own bound (see SessionSource). The service's quit
// ends every walk under way: nothing more starts, and the steps in flight are cut (cutForQuit).
class CSideBySideWalk
{
public:
    static constexpr int kLanes = 64;
    // Each processor's part of the walk, before time scaling.
    static constexpr int kStepBoundMs = 10000;
    // How long the steps cut at their bound are given to end once the walk is over, in real
    // time: libcurl sees a cut at its next progress call, about once a second.
    static constexpr int kCutEndBoundMs = 2000;

    struct Target {
        QString vykIp;   // an IP address (CRisManager::processorBaseUrl gives a URL for it)
        QString session; // the processor's session token; null sends nothing that needs one
        // The step's own copy of the node whose order the processor shows: the take-over asks
        // the order verdict with it before it copies a Pending. Null when none is known.
        QSharedPointer<const CNodeData> node;
        // The node table holds the address silent: a step without session asks for none, as the
        // processor there may no longer be the node's.
        bool heldSilent = false;
    };
    // How a processor's step ended.
    enum class Outcome {
        Done,           // the step did what it was to do
        NotDone,        // the step ended without doing it (it logged why)
        NoAnswer,       // the processor left a request without answer
        SessionRefused, // the processor refused the session
        Cut,            // the step passed its bound and was cut
        // No session: the appliance refused one or left the request without answer
        NoSession,
        // No session: its step passed its bound while the appliance was asked for one
        NoSessionInTime,
        // No session: not asked for, as the appliance had given none earlier in this walk
        SessionNotAsked,
        // No session, and none asked for: the node table holds the address silent
        SessionHeldBack,
        QuitCut,   // the service's quit cut the step in flight
        QuitFirst  // the service's quit came before the step began
    };
    // A step: runs on its own thread, so it captures values only. True when it did its work.
    using Step = std::function<bool(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface)>;
    // Asks the appliance for the session of the node's processor: its requests go through
    // `worker`, whose requests run on the calling thread (the step's), so that they are the
    // stop's own work and the step's bound and the quit's cut reach them. 0 with `token`, else
    // the appliance's failure code. Called on a step's thread.
    using SessionSource = std::function<int(const CNodeData& node, CNapiObjectThread& worker, QString& token)>;

    // The bound of one processor's part, time-scaled.
    static int stepBoundMs();
    // Test seam: the bound of one step in milliseconds as they stand (not time-scaled); 0 gives
    // the scaled kStepBoundMs back.
    static void setStepBoundForTest(int ms);

    // Runs `step` for every target; the outcomes in the targets' order. Each target's address
    // is walked once: the caller leaves out repeated ones. A target without session that may ask
    // for one gets it from `sessions` first, one request at a time until the appliance has
    // answered one; once it has refused one or left one without answer, no step asks again.
    static QVector<Outcome> run(const QList<Target>& targets, const Step& step,
                                const SessionSource& sessions = SessionSource());

    // The service quits: every walk under way starts no further step and cuts those in flight
    // (their threads are asked to end, which ends their transfers), and a walk that begins from
    // now on starts none. This is the quit's own cut: the stop's, which spares the stop's own
    // walk, does not reach the steps. Any thread; never taken back (the process ends).
    static void cutForQuit();
    // Tests only: the quit taken back.
    static void resetQuitForTest();

    // "a.b.c.d (why)" for a target whose step did not end Done, for the walk's one ERROR line;
    // empty for one that did.
    static QString notReached(const Target& target, Outcome outcome);

private:
    CSideBySideWalk() = delete;
};

#endif
