#ifndef KYTESXI_POLLCYCLESTATE_H
#define KYTESXI_POLLCYCLESTATE_H

#include <QtGlobal>

// Whether a poll cycle runs and since when. A cycle whose completion has not arrived within the
// bound is given up at the next tick, so one lost completion cannot stop every later poll. Used
// by the application on the main thread; times are milliseconds of one monotonic clock.
class CPollCycleState
{
public:
    enum Decision {
        START_CYCLE,         // no cycle runs: start one
        SKIP_TICK,           // a cycle runs and is not overdue
        RESTART_OVERDUE_CYCLE // a cycle runs past its bound: give it up and start a new one
    };

    explicit CPollCycleState(qint64 boundMs);

    // A poll tick at nowMs; for START_CYCLE and RESTART_OVERDUE_CYCLE the new cycle counts as
    // started at nowMs.
    Decision onTick(qint64 nowMs);
    // The running cycle reported its completion.
    void onCompleted();
    bool inProgress() const;

private:
    qint64 m_boundMs;
    bool m_inProgress = false;
    qint64 m_startedMs = 0;
};

#endif
