/*
 * Tells each tick whether to start a cycle, skip, or replace one that outran its bound.
 */
#include "pollcyclestate.h"

CPollCycleState::CPollCycleState(qint64 boundMs)
    : m_boundMs(boundMs)
{
}

CPollCycleState::Decision CPollCycleState::onTick(qint64 nowMs)
{
    Decision decision = START_CYCLE;
    if (m_inProgress) {
        // Skipping keeps the start time: with bound 1000, a cycle begun at 0 skips at 999 and
        // restarts at 1000.
        if (nowMs - m_startedMs < m_boundMs)
            return SKIP_TICK;
        decision = RESTART_OVERDUE_CYCLE;
    }
    m_inProgress = true;
    m_startedMs = nowMs;
    return decision;
}

void CPollCycleState::onCompleted()
{
    m_inProgress = false;
}

bool CPollCycleState::inProgress() const
{
    return m_inProgress;
}
