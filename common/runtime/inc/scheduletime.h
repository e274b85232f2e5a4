#ifndef KYTESXI_SCHEDULETIME_H
#define KYTESXI_SCHEDULETIME_H

#include <QDateTime>
#include <QString>
#include <QStringList>

// Date-time arithmetic of scheduled deployments: schedule texts as the appliance writes them,
// measured against the appliance's own clock text, never against this machine's clock. Pure
// functions without state; any thread may call them.
//
// A text is read as ISO 8601 ("yyyy-MM-ddThh:mm:ss[.zzz]" and "Z" or a numeric offset). The
// appliance keeps its clock in UTC, so a text without a zone is read as UTC too: the time zone of
// the machine the service runs on never shifts a schedule. Anything else is no valid time.
class CScheduleTime
{
public:
    // Times this service makes (a delayed batch time) are written in UTC in this pattern.
    static constexpr char GENERATED_PATTERN[] = "yyyy-MM-ddThh:mm:ss.zzzZ";
    // A delayed batch opens this much after an existing one.
    static constexpr int DELAY_STEP_SECONDS = 3600;
    // Two batches keep at least this many whole minutes between them.
    static constexpr int SLOT_DISTANCE_MINUTES = 60;
    // A gap of at least this many whole minutes between two batches admits a delayed one.
    static constexpr int DELAYED_GAP_MINUTES = 120;
    // A scheduled order counts as missed when it comes up more than this many minutes late; the
    // appliance interface and the job manager must judge it alike.
    static constexpr int MISSED_AFTER_MINUTES = 15;

    // The instant of a text; an invalid QDateTime when the text is no ISO date-time.
    static QDateTime parse(const QString& text);
    static bool isValid(const QString& text);

    // Whole minutes from now to schedule, positive while the schedule lies ahead: the difference
    // is truncated toward zero to whole seconds and then to whole minutes. 0 when either text is
    // no valid time, which is why the callers that act on due times check the clock first.
    static int minutesRemaining(const QString& schedule, const QString& now);

    // Earlier instant first; invalid texts after every valid one.
    static bool isEarlier(const QString& a, const QString& b);

    // Whether a new batch may open at t: no batch of batchTimes lies less than
    // SLOT_DISTANCE_MINUTES whole minutes before or after it. An invalid t (or batch time) counts
    // as 0 minutes away, so it is never available while there is any batch.
    static bool isTimeSlotAvailable(const QStringList& batchTimes, const QString& t);

    // Inserts t before the first entry that is later than t (an identical text is not added
    // twice); entries at the same instant under another text stay before it.
    static void insertSorted(QStringList& list, const QString& t);
    // Earliest first, in place; invalid texts last.
    static void sortStringList(QStringList& list);

    // Where requests without a slot of their own are delayed to: one step after the first batch
    // that is followed by a gap of DELAYED_GAP_MINUTES or more, else one step after the last
    // batch; empty without batches.
    static QString approximateDelayedDateTime(const QStringList& batchTimes);

    // source + seconds, written in GENERATED_PATTERN (UTC); empty for an invalid source.
    static QString addSeconds(const QString& source, int seconds);
};

#endif
