#ifndef KYTESXI_VYKPROBEBATCH_H
#define KYTESXI_VYKPROBEBATCH_H

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <memory>

#include "servicestop.h"

class QThread;

// The reachability probes of one poll, run side by side; or, given sessions, the session checks
// of the owed-address search (CRisManager::findAddressAcceptingSession), which hold no lock of
// the state publisher's. Each probe tries its candidate
// addresses in order until one answers, exactly as CRisManager::checkVykConnectivity does; up to
// kMaxParallelProbes probes run at once, taken in list order, so a processor that never answers
// holds one lane for its connect limit instead of the whole poll. Created and read on its
// owner's thread (the appliance interface's); the probes run on lanes of its own, each a
// thread with a REST worker of its own whose requests run on that thread, all ended by the
// destructor.
class CVykProbeBatch
{
public:
    static constexpr int kMaxParallelProbes = 16;
    // The least the destructor waits for its lanes (before time scaling); it waits as long as
    // the probes under way may last when that is longer.
    static constexpr int kLaneStopBoundMs = 200000;
    // Test seam: the least the destructor waits, in milliseconds as they stand (not time-scaled);
    // 0 gives the scaled kLaneStopBoundMs back.
    static void setLaneStopBoundForTest(int ms);

    // Starts the probes of these candidate lists (one list per probe) at once.
    explicit CVykProbeBatch(const QList<QStringList>& candidateLists);
    // The same for session checks: list i is tried with session i, as
    // CRisManager::findAddressAcceptingSession does (each candidate asked once), and a probe's
    // outcome is the first candidate that accepted the session. The sessions are never logged.
    CVykProbeBatch(const QList<QStringList>& candidateLists, const QStringList& sessions);
    // Lets the probes under way end (no new one starts) and waits for the lanes, within the
    // bound of those probes.
    ~CVykProbeBatch();

    int size() const;
    QStringList candidates(int index) const;
    // The outcome of probe `index`, waited for without serving events and at most as long as
    // the probe itself may take: 0 with `answered` the first candidate that answered; otherwise
    // the last candidate's code (1 for no candidate, or when no outcome came in time, logged)
    // and `answered` empty. Once the service's stop has begun no probe starts and the wait
    // ends at once (1, logged as cut by the stop, not as the processor's silence).
    [[nodiscard]] int result(int index, QString& answered);
    // After result(index): the candidates of a session check that answered 401, and those of
    // either kind of probe that gave no answer after waiting its whole bound (a connection refused
    // or closed at once is no silence: it costs no wait).
    QStringList refused(int index) const;
    QStringList silent(int index) const;

private:
    Q_DISABLE_COPY(CVykProbeBatch)

    struct CState;
    void startLanes();
    // Runs probes taken from the shared list until none is left or the batch stops.
    static void runLane(const QSharedPointer<CState>& state);

    QSharedPointer<CState> m_state; // shared with the lanes, which may outlive a failed stop
    QList<QThread*> m_lanes;        // owned
    // Ends the probes and the waits for them as the service's stop begins; made after the lanes
    // start, ended first.
    std::unique_ptr<CServiceStop::Hook> mp_stopHook; // owned
};

#endif
