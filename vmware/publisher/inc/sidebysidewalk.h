#ifndef KYTESXI_SIDEBYSIDEWALK_H
#define KYTESXI_SIDEBYSIDEWALK_H

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <functional>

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
// takes no lock of the publisher's.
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
    };
    // How a processor's step ended.
    enum class Outcome {
        Done,           // the step did what it was to do
        NotDone,        // the step ended without doing it (it logged why)
        NoAnswer,       // the processor left a request without answer
        SessionRefused, // the processor refused the session
        Cut             // the step passed its bound and was cut
    };
    // A step: runs on its own thread, so it captures values only. True when it did its work.
    using Step = std::function<bool(const QString& vykIp, CRISAdapter& adapter, CRISInterface& risInterface)>;

    // The bound of one processor's part, time-scaled.
    static int stepBoundMs();
    // Test seam: the bound of one step in milliseconds as they stand (not time-scaled); 0 gives
    // the scaled kStepBoundMs back.
    static void setStepBoundForTest(int ms);

    // Runs `step` for every target; the outcomes in the targets' order. Each target's address
    // is walked once: the caller leaves out repeated ones.
    static QVector<Outcome> run(const QList<Target>& targets, const Step& step);

    // "a.b.c.d (why)" for a target whose step did not end Done or NotDone, for the walk's one
    // ERROR line; empty for the others.
    static QString notReached(const Target& target, Outcome outcome);

private:
    CSideBySideWalk() = delete;
};

#endif
