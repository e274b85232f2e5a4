// The log records' time stamp without a zone look-up per record: the same text as the local
// time formatted by Qt, across daylight-saving changes, and a change of the zone shows from the
// next minute on.
#include <gtest/gtest.h>

#include <QDateTime>

#include <ctime>

#include "logclock.h"
#include "logger.h"
#include "scopedenv.h"

namespace {

// The stamp of an instant as the logger wrote it with a zone look-up for every record.
QString lookedUpStamp(qint64 utcMs)
{
    ::tzset();
    return CLogger::timeStamp(QDateTime::fromMSecsSinceEpoch(utcMs, Qt::LocalTime));
}

qint64 utcMs(int year, int month, int day, int hour, int minute, int second, int ms)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), Qt::UTC).toMSecsSinceEpoch();
}

} // namespace

TEST(LogClock, StampsMatchTheLocalTimeAcrossDaylightSavingChanges)
{
    // Zones given as rules, so that no zone file is needed.
    const char* const zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30",
                                 "<-0330>3:30<-0230>,M3.2.0,M11.1.0"};
    const qint64 instants[] = {
        utcMs(2024, 1, 5, 13, 4, 5, 7),
        utcMs(2024, 1, 5, 0, 30, 0, 0),
        // Around the spring and autumn changes of Central Europe and of the US east coast.
        utcMs(2024, 3, 31, 0, 59, 59, 999), utcMs(2024, 3, 31, 1, 0, 0, 0), utcMs(2024, 10, 27, 0, 59, 59, 500),
        utcMs(2024, 10, 27, 1, 0, 0, 1), utcMs(2024, 3, 10, 6, 59, 59, 999), utcMs(2024, 3, 10, 7, 0, 0, 0),
        utcMs(2024, 11, 3, 5, 59, 59, 999), utcMs(2024, 11, 3, 6, 0, 0, 0),
        // Noon and midnight on the 12-hour clock, a leap day, the year's end.
        utcMs(2024, 2, 29, 12, 0, 0, 0), utcMs(2024, 12, 31, 23, 59, 59, 999), utcMs(1970, 1, 1, 0, 0, 0, 0)};
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        CScopedEnv tz("TZ", zone);
        CLogClock clock;
        for (const qint64 instant : instants) {
            SCOPED_TRACE(instant);
            const QString expected = lookedUpStamp(instant);
            EXPECT_EQ(clock.stampAt(instant).toStdString(), expected.toStdString());
            // The kept second and offset give the same text again, and for the next milliseconds.
            EXPECT_EQ(clock.stampAt(instant).toStdString(), expected.toStdString());
            EXPECT_EQ(clock.stampAt(instant + 1).toStdString(), lookedUpStamp(instant + 1).toStdString());
        }
    }
    ::tzset();
}

TEST(LogClock, AChangeOfTheZoneShowsFromTheNextMinuteOn)
{
    CScopedEnv tz("TZ", "UTC0");
    CLogClock clock;
    const qint64 start = utcMs(2024, 6, 1, 10, 0, 30, 0);
    EXPECT_EQ(clock.stampAt(start).toStdString(), lookedUpStamp(start).toStdString());
    {
        CScopedEnv moved("TZ", "<+0530>-5:30");
        // Within the minute the kept offset holds ...
        const QString sameMinute = clock.stampAt(start + 10000);
        EXPECT_TRUE(sameMinute.contains(QStringLiteral("10:00:40:000"))) << sameMinute.toStdString();
        // ... from the next minute on the new zone is used.
        const qint64 next = start + 60000;
        const QString nextMinute = clock.stampAt(next);
        EXPECT_EQ(nextMinute.toStdString(), lookedUpStamp(next).toStdString());
        EXPECT_TRUE(nextMinute.contains(QStringLiteral("03:31:30:000"))) << nextMinute.toStdString();
    }
    // And back.
    const qint64 later = start + 120000;
    EXPECT_EQ(clock.stampAt(later).toStdString(), lookedUpStamp(later).toStdString());
    ::tzset();
}

// A record's stamp is taken through the kept clock; it still reads as the local time now.
TEST(LogClock, TheCurrentStampIsTheLocalTimeNow)
{
    CLogClock clock;
    const QDateTime before = QDateTime::currentDateTime();
    const QString stamp = clock.stamp();
    const QDateTime after = QDateTime::currentDateTime();
    bool found = false;
    for (QDateTime t = before; t <= after && !found; t = t.addMSecs(1))
        found = CLogger::timeStamp(t) == stamp;
    EXPECT_TRUE(found) << stamp.toStdString();
}
