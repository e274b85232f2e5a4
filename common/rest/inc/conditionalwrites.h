#ifndef KYTESXI_CONDITIONALWRITES_H
#define KYTESXI_CONDITIONALWRITES_H

#include <QMutex>
#include <QSet>
#include <QString>

// What the service learnt, beyond one step, of how processors answer a write of their server
// settings conditional on the read it was judged on (If-Match): those that refuse the condition
// itself and take the same write without it, and those whose refusals the log has told. Shared by
// the publisher's steps, on whichever thread each runs (guarded by its own lock).
class CConditionalWrites
{
public:
    CConditionalWrites() = default;

    // Whether writes to this processor go without the condition: it refused one that it then took
    // without it, and sending the condition again would only be refused again.
    bool takesNoCondition(const QString& processor) const;
    // The processor refused a conditional write that it took without the condition. True the first
    // time: the caller tells it, once.
    bool noteTakesNoCondition(const QString& processor);
    // A write went to this processor without its condition, the page's tag having moved with
    // nothing changed there. True the first time since a conditional write last landed there: the
    // caller tells it, once, not at every poll.
    bool noteTagMovedWithoutChange(const QString& processor);
    // A conditional write landed there: a later run of refusals is news again.
    void noteConditionTaken(const QString& processor);

private:
    Q_DISABLE_COPY(CConditionalWrites)

    mutable QMutex m_mutex;            // guards the two sets
    QSet<QString> m_takesNoCondition;
    QSet<QString> m_tagMovesTold;
};

#endif
