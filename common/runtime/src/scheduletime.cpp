#include "scheduletime.h"

QDateTime CScheduleTime::parse(const QString& text)
{
    // A date alone would parse as midnight; a schedule always names its time.
    if (!text.contains(QLatin1Char('T')))
        return QDateTime();
    QDateTime instant = QDateTime::fromString(text.trimmed(), Qt::ISODate);
    if (!instant.isValid())
        return QDateTime();
    if (instant.timeSpec() == Qt::LocalTime)
        instant.setTimeSpec(Qt::UTC);
    return instant;
}

bool CScheduleTime::isValid(const QString& text)
{
    return parse(text).isValid();
}

int CScheduleTime::minutesRemaining(const QString& schedule, const QString& now)
{
    const QDateTime s = parse(schedule);
    const QDateTime n = parse(now);
    if (!s.isValid() || !n.isValid())
        return 0;
    // Integer division truncates toward zero in both steps, so 59 s either way is 0 minutes.
    const qint64 seconds = (s.toMSecsSinceEpoch() - n.toMSecsSinceEpoch()) / 1000;
    return static_cast<int>(seconds / 60);
}

bool CScheduleTime::isEarlier(const QString& a, const QString& b)
{
    const QDateTime x = parse(a);
    const QDateTime y = parse(b);
    if (!x.isValid())
        return false;
    if (!y.isValid())
        return true;
    return x.toMSecsSinceEpoch() < y.toMSecsSinceEpoch();
}

bool CScheduleTime::isTimeSlotAvailable(const QStringList& batchTimes, const QString& t)
{
    for (const QString& s : batchTimes) {
        const int m = minutesRemaining(s, t);
        if (m > -SLOT_DISTANCE_MINUTES && m < SLOT_DISTANCE_MINUTES)
            return false;
    }
    return true;
}

void CScheduleTime::insertSorted(QStringList& list, const QString& t)
{
    if (list.contains(t))
        return;
    for (int i = 0; i < list.size(); ++i) {
        if (isEarlier(t, list.at(i))) {
            list.insert(i, t);
            return;
        }
    }
    list.append(t);
}

void CScheduleTime::sortStringList(QStringList& list)
{
    // Lists are short (one entry per batch time); a stable selection keeps equal instants in
    // their order.
    for (int i = 0; i < list.size(); ++i) {
        int earliest = i;
        for (int j = i + 1; j < list.size(); ++j) {
            if (isEarlier(list.at(j), list.at(earliest)))
                earliest = j;
        }
        if (earliest != i)
            list.move(earliest, i);
    }
}

QString CScheduleTime::approximateDelayedDateTime(const QStringList& batchTimes)
{
    if (batchTimes.isEmpty())
        return QString();
    for (int i = 0; i + 1 < batchTimes.size(); ++i) {
        if (minutesRemaining(batchTimes.at(i + 1), batchTimes.at(i)) >= DELAYED_GAP_MINUTES)
            return addSeconds(batchTimes.at(i), DELAY_STEP_SECONDS);
    }
    return addSeconds(batchTimes.last(), DELAY_STEP_SECONDS);
}

QString CScheduleTime::addSeconds(const QString& source, int seconds)
{
    const QDateTime instant = parse(source);
    if (!instant.isValid())
        return QString();
    // Written in UTC whatever zone the source named, so the literal "Z" is always true.
    return instant.addSecs(seconds).toUTC().toString(QLatin1String(GENERATED_PATTERN));
}
