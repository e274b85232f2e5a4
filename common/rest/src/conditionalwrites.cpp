// What the service learnt of processors' answers to conditional writes, kept beyond one step.
#include "conditionalwrites.h"

#include <QMutexLocker>

// Keeps two sets of processors under one mutex: one only grows here, the other loses a processor
// once a condition is taken.
bool CConditionalWrites::takesNoCondition(const QString& processor) const
{
    QMutexLocker locker(&m_mutex);
    return m_takesNoCondition.contains(processor);
}

bool CConditionalWrites::noteTakesNoCondition(const QString& processor)
{
    QMutexLocker locker(&m_mutex);
    // Test and insert share one lock, so just one of several concurrent callers gets true.
    if (m_takesNoCondition.contains(processor))
        return false;
    m_takesNoCondition.insert(processor);
    return true;
}

bool CConditionalWrites::noteTagMovedWithoutChange(const QString& processor)
{
    QMutexLocker locker(&m_mutex);
    if (m_tagMovesTold.contains(processor))
        return false;
    m_tagMovesTold.insert(processor);
    return true;
}

void CConditionalWrites::noteConditionTaken(const QString& processor)
{
    QMutexLocker locker(&m_mutex);
    // The next moved tag returns true again.
    m_tagMovesTold.remove(processor);
}
