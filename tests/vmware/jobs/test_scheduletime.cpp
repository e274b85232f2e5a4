// Schedule arithmetic against the appliance clock: whole minutes truncated toward zero, the
// 60-minute slot rule, where delayed batches go, ordering by instant, and the engine-version
// batch size.
#include <gtest/gtest.h>

#include <ctime>

#include "jobmanager.h"
#include "scheduletime.h"

namespace {

// Puts a clock time on one fixed UTC day, so that rows built with it differ only in time of day.
// The text goes in as given, with or without milliseconds, which lets a test spell one instant in
// two ways.
QString at(const char* hhmmss)
{
    return QStringLiteral("2026-03-01T%1Z").arg(QLatin1String(hhmmss));
}

} // namespace

// The result is schedule minus now, so a schedule in the past is negative. Truncation works on the
// whole difference: 09:44:01 against 10:00:00 is -959 seconds and gives -15, while one second
// earlier is exactly -960 and gives -16.
TEST(ScheduleTimeTest, MinutesAreWholeAndTruncatedTowardZero)
{
    const struct {
        QString schedule;
        QString now;
        int minutes;
    } cases[] = {
        {at("10:00:59.999"), at("10:00:00.000"), 0},
        {at("10:01:00.000"), at("10:00:00.000"), 1},
        {at("10:00:00"), at("10:01:30"), -1},
        {at("10:00:00"), at("10:00:59"), 0},
        {at("10:00:00"), at("10:01:01"), -1},
        {at("10:01:59"), at("10:00:00"), 1},
        {at("11:00:00"), at("10:00:00"), 60},
        {at("09:44:01"), at("10:00:00"), -15},
        {at("09:44:00"), at("10:00:00"), -16},
        // Offsets compare as instants.
        {QStringLiteral("2026-03-01T12:00:00+02:00"), at("10:00:00"), 0},
        // No readable time: 0, which is why the dispatcher checks its clock before acting.
        {at("10:00:00"), QString(), 0},
        {QStringLiteral("tomorrow"), at("10:00:00"), 0},
        {QStringLiteral("2026-03-01"), at("10:00:00"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.schedule + QLatin1String(" vs ") + c.now).toStdString());
        EXPECT_EQ(CJobManager::minutesRemainingForSchedule(c.schedule, c.now), c.minutes);
    }
}

// EST+5 is five hours behind UTC. Were the zoneless 10:00 read as local time, it would be 15:00
// UTC and the first result 300 instead of 0.
TEST(ScheduleTimeTest, ATimeWithoutZoneIsUtcWhateverTheHostZone)
{
    // A null array means the variable was unset, which differs from set but empty; the restore
    // below relies on that.
    const QByteArray saved = qgetenv("TZ");
    qputenv("TZ", "EST+5");
    tzset();
    // Both results are taken while the foreign zone is in force and checked only after the old one
    // is back.
    const int minutes = CScheduleTime::minutesRemaining(QStringLiteral("2026-03-01T10:00:00"), at("10:00:00"));
    const QString delayed = CScheduleTime::addSeconds(QStringLiteral("2026-03-01T10:00:00"), 3600);
    if (saved.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", saved);
    // Without this second call the C library could keep the foreign zone for later tests in the
    // same process.
    tzset();
    EXPECT_EQ(minutes, 0);
    EXPECT_EQ(delayed, QStringLiteral("2026-03-01T11:00:00.000Z"));
}

// The distance counts in both directions and in whole minutes: 11:00 is exactly 60 from both
// neighbours and fits, but 09:00:01 is 59 minutes 59 seconds before 10:00, counts as 59 and is
// refused. An unreadable candidate passes only while there is no batch to compare it with.
TEST(ScheduleTimeTest, ANewBatchKeepsSixtyWholeMinutesFromEveryOther)
{
    const struct {
        QStringList batches;
        QString candidate;
        bool available;
    } cases[] = {
        {{}, at("10:00:00"), true},
        {{}, QStringLiteral("garbage"), true},
        {{at("10:00:00"), at("12:00:00")}, at("11:00:00"), true},
        {{at("10:00:00"), at("12:00:00")}, at("09:00:00"), true},
        {{at("10:00:00"), at("12:00:00")}, at("13:00:00"), true},
        {{at("10:00:00"), at("12:00:00")}, at("10:59:00"), false},
        {{at("10:00:00"), at("12:00:00")}, at("11:01:00"), false},
        {{at("10:00:00")}, at("10:30:00"), false},
        {{at("10:00:00")}, at("09:30:00"), false},
        {{at("10:00:00")}, at("08:59:00"), true},
        {{at("10:00:00")}, at("09:00:01"), false},
        {{at("10:00:00")}, QStringLiteral("garbage"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.batches.join(QLatin1Char(',')) + QLatin1String(" + ") + c.candidate).toStdString());
        EXPECT_EQ(CScheduleTime::isTimeSlotAvailable(c.batches, c.candidate), c.available);
    }
}

// A two-hour gap leaves 60 minutes on either side of the new batch, as the slot rule demands. With
// 10:00, 11:00 and 13:00 the gap after 11:00 qualifies, giving 12:00; with 12:59 it is 119
// minutes, so the time falls an hour after the last batch, at 13:59.
TEST(ScheduleTimeTest, DelayedTimeIsAnHourAfterTheFirstBatchFollowedByATwoHourGap)
{
    const struct {
        QStringList batches;
        QString delayed;
    } cases[] = {
        {{}, QString()},
        {{at("10:00:00")}, QStringLiteral("2026-03-01T11:00:00.000Z")},
        {{at("10:00:00"), at("11:00:00"), at("13:00:00")}, QStringLiteral("2026-03-01T12:00:00.000Z")},
        {{at("10:00:00"), at("11:00:00"), at("12:59:00")}, QStringLiteral("2026-03-01T13:59:00.000Z")},
        // Written in UTC whatever zone the batch time named.
        {{QStringLiteral("2026-03-01T12:00:00+02:00")}, QStringLiteral("2026-03-01T11:00:00.000Z")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batches.join(QLatin1Char(',')).toStdString());
        EXPECT_EQ(CScheduleTime::approximateDelayedDateTime(c.batches), c.delayed);
    }
}

// 12:00+02:00 is 10:00 UTC, so it belongs between 09:00 and 11:00, though as text it would follow
// both. An unreadable entry is kept and goes last.
TEST(ScheduleTimeTest, BatchTimesAreOrderedByInstantNotByText)
{
    QStringList list{at("11:00:00"), QStringLiteral("not a time"), QStringLiteral("2026-03-01T12:00:00+02:00"),
                     at("09:00:00")};
    CScheduleTime::sortStringList(list);
    EXPECT_EQ(list, QStringList({at("09:00:00"), QStringLiteral("2026-03-01T12:00:00+02:00"), at("11:00:00"),
                                 QStringLiteral("not a time")}));

    // The list begins in order and is carried through all the inserts below, so each check builds
    // on the one before.
    QStringList batches{at("10:00:00.000"), at("12:00:00")};
    CScheduleTime::insertSorted(batches, at("10:00:00.000"));
    EXPECT_EQ(batches.size(), 2) << "an identical text is not added twice";
    CScheduleTime::insertSorted(batches, at("10:00:00"));
    EXPECT_EQ(batches, QStringList({at("10:00:00.000"), at("10:00:00"), at("12:00:00")}))
        << "the same instant under another text goes after it";
    CScheduleTime::insertSorted(batches, QStringLiteral("2026-03-01T11:30:00+02:00"));
    EXPECT_EQ(batches.first(), QStringLiteral("2026-03-01T11:30:00+02:00")) << "09:30 UTC";
}

// The larger size starts at 8.2. Read as text or as a decimal, 8.10 would fall below 8.2 and get
// 10. A missing minor does not stop 10 from getting 20, but a version with an unreadable part,
// such as v9 or 8.x, gets the smaller size.
TEST(ScheduleTimeTest, BatchSizeComparesMajorAndMinorAsNumbers)
{
    const struct {
        const char* version;
        int size;
    } cases[] = {
        {"8.2", 20}, {"8.1", 10}, {"8.10", 20}, {"8.3", 20},  {"10", 20},  {"10.1", 20}, {"7.99", 10},
        {"8", 10},   {"8.2.1", 20}, {"", 10},   {"8.x", 10}, {"v9", 10}, {"8..2", 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CJobManager::batchSizeForEngineVersion(QLatin1String(c.version)), c.size) << c.version;
}
