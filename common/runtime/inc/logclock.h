#ifndef KYTESXI_LOGCLOCK_H
#define KYTESXI_LOGCLOCK_H

#include <QString>
#include <QtGlobal>

#include <limits>

// The local time stamp of log records ("MMM-dd-yyyy hh:mm:ss:zzz ap", as CLogger::timeStamp
// writes it) without a look at the time zone for every record: the zone's offset from UTC is
// kept and looked up again whenever the minute changes, so a change of the zone (or of daylight
// saving time, which happens on a full minute) shows from the next minute on. The text of the
// current second is kept too. Not locked: used by one thread at a time (under the logger's
// mutex).
class CLogClock
{
public:
    // The stamp of the current time.
    QString stamp();
    // The stamp of an instant, given as milliseconds since the epoch (UTC).
    QString stampAt(qint64 utcMs);

private:
    void lookUpOffset(qint64 utcMs);

    static constexpr qint64 kNone = std::numeric_limits<qint64>::min();
    qint64 m_offsetMinute = kNone; // the UTC minute the kept offset was looked up in
    qint64 m_offsetMs = 0;         // local time minus UTC
    qint64 m_textSecond = kNone;   // the local second m_head and m_tail belong to
    QString m_head;                // the stamp up to its milliseconds
    QString m_tail;                // the stamp after its milliseconds
};

#endif
