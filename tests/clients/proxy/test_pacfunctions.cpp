// The PAC helper functions called directly: the date, time and weekday ranges at fixed
// instants through the injected clock, and the name and address tests with a table resolver.
#include <gtest/gtest.h>

#include <QHash>
#include <QHostInfo>

#include <functional>

#include "pacfunctions.h"

namespace {

// Local time two hours ahead of UTC, so that the "GMT" forms fall on another hour and, near
// midnight, on another day than the local forms.
QDateTime at(int year, int month, int day, int hour = 12, int minute = 0, int second = 0)
{
    // The offset is fixed at 7200 seconds, so neither the time zone of the machine nor its
    // daylight saving rules can move a case. The default hour of 12 is 10:00 UTC on the same date,
    // so cases that give no hour have the same day in local and UTC terms.
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::OffsetFromUTC, 2 * 3600);
}

// The returned clock gives the same instant however often it is read, which matters because the
// GMT forms read it again after construction.
PacFunctions::Clock fixedClock(const QDateTime& instant)
{
    // The capture is a copy. Callers pass temporaries such as at(2024, 7, 22), and a reference to
    // one would dangle by the time the clock is read.
    return [instant] { return instant; };
}

// Names the tests know; everything else does not resolve. No test reaches a real resolver.
PacFunctions::Resolver tableResolver()
{
    // The third key is looked up at run time, so myIpAddress() finds loopback whatever the machine
    // running the tests is called.
    const QHash<QString, QString> table = {
        {QStringLiteral("intranet.corp.test"), QStringLiteral("10.1.2.3")},
        {QStringLiteral("www.example.test"), QStringLiteral("192.0.2.10")},
        {QHostInfo::localHostName(), QStringLiteral("127.0.0.1")},
    };
    // QHash::value() gives a default-constructed QString for a missing key, so an unknown name
    // comes back as an empty address and not as an error. The lambda holds its own copy of the
    // table, which outlives this function.
    return [table](const QString& name) { return table.value(name); };
}

// One row of a range table. The row holds a call and not its result, because the object to call
// does not exist until runRangeTable() builds one for the instant of the row.
struct RangeCase {
    const char* label;
    QDateTime instant;
    // Gets the freshly built object by reference. The wrapper lets capturing and non-capturing
    // lambdas share one table.
    std::function<bool(PacFunctions&)> call;
    bool expected;
};

// Runs each row on its own and reports a mismatch with the label and the instant. EXPECT is used
// instead of ASSERT, so one wrong row does not hide the rows after it.
void runRangeTable(const std::vector<RangeCase>& cases)
{
    for (const RangeCase& c : cases) {
        // A new object is needed for each row: the local forms answer for the instant at which the
        // object was constructed, so a shared object would test every row at the time of the
        // first.
        PacFunctions pac(fixedClock(c.instant), tableResolver());
        EXPECT_EQ(c.call(pac), c.expected) << c.label << " at " << c.instant.toString(Qt::ISODate).toStdString();
    }
}

// Month names match in upper case only. These constants have namespace scope, so the lambdas in
// the tables can use them with an empty capture list.
const QString JAN = QStringLiteral("JAN");
const QString FEB = QStringLiteral("FEB");
const QString MAR = QStringLiteral("MAR");
const QString JUN = QStringLiteral("JUN");
const QString AUG = QStringLiteral("AUG");
const QString NOV = QStringLiteral("NOV");
const QString DEC = QStringLiteral("DEC");
// As the last argument this word switches a range to UTC. It has to match exactly, and the "gmt"
// rows further down show what another spelling does.
const QString GMT = QStringLiteral("GMT");

} // namespace

// A single number is read as a day or as a year depending on its size: 1 is a day of the month,
// 1995 a year. Both ends of a range are included, so dateRange(1, 15) holds on the 15th and fails
// on the 16th.
TEST(PacFunctionsDates, DayYearAndMonthRanges)
{
    // Month ranges do not wrap over the new year. NOV to FEB fails in December because 12 is past
    // 2, and in January because 1 is before 11. With years given the same kind of span works: JUN
    // 2023 to FEB 2024 contains January 2024. For the GMT rows, 1 March 00:30 less two hours is 29
    // February 22:30, so day 1 fails, while 2 March 01:00 is 1 March 23:00 and passes. An unknown
    // month as start lies after every date, and as end it sets no limit.
    runRangeTable({
        {"dateRange(1) on the first", at(2024, 3, 1), [](PacFunctions& p) { return p.dateRange(1); }, true},
        {"dateRange(1) on the second", at(2024, 3, 2), [](PacFunctions& p) { return p.dateRange(1); }, false},
        {"dateRange(1995) in 1995", at(1995, 6, 15), [](PacFunctions& p) { return p.dateRange(1995); }, true},
        {"dateRange(1995) in 1996", at(1996, 1, 1), [](PacFunctions& p) { return p.dateRange(1995); }, false},
        {"dateRange(1, 15) on the 15th", at(2024, 5, 15), [](PacFunctions& p) { return p.dateRange(1, 15); }, true},
        {"dateRange(1, 15) on the 16th", at(2024, 5, 16), [](PacFunctions& p) { return p.dateRange(1, 15); }, false},
        {"dateRange(1995, 1997) first day", at(1995, 1, 1, 0), [](PacFunctions& p) { return p.dateRange(1995, 1997); }, true},
        {"dateRange(1995, 1997) last day", at(1997, 12, 31, 23, 59, 59), [](PacFunctions& p) { return p.dateRange(1995, 1997); }, true},
        {"dateRange(1995, 1997) after", at(1998, 1, 1, 0), [](PacFunctions& p) { return p.dateRange(1995, 1997); }, false},
        {"dateRange(24, DEC) on 24 Dec", at(2024, 12, 24), [](PacFunctions& p) { return p.dateRange(24, DEC); }, true},
        {"dateRange(24, DEC) on 24 Nov", at(2024, 11, 24), [](PacFunctions& p) { return p.dateRange(24, DEC); }, false},
        // 00:30 local on the first is still the last day of February in UTC.
        {"dateRange(1, GMT) local first, UTC 29th", at(2024, 3, 1, 0, 30), [](PacFunctions& p) { return p.dateRange(1, GMT); }, false},
        {"dateRange(1, GMT) local second, UTC first", at(2024, 3, 2, 1, 0), [](PacFunctions& p) { return p.dateRange(1, GMT); }, true},
        {"dateRange(15, MAR, 2024) that day", at(2024, 3, 15), [](PacFunctions& p) { return p.dateRange(15, MAR, 2024); }, true},
        {"dateRange(15, MAR, 2024) a year later", at(2025, 3, 15), [](PacFunctions& p) { return p.dateRange(15, MAR, 2024); }, false},
        {"dateRange(JAN, MAR) in February", at(2024, 2, 10), [](PacFunctions& p) { return p.dateRange(JAN, MAR); }, true},
        {"dateRange(JAN, MAR) in April", at(2024, 4, 1), [](PacFunctions& p) { return p.dateRange(JAN, MAR); }, false},
        {"dateRange(NOV, FEB) in December", at(2024, 12, 10), [](PacFunctions& p) { return p.dateRange(NOV, FEB); }, false},
        {"dateRange(NOV, FEB) in January", at(2024, 1, 10), [](PacFunctions& p) { return p.dateRange(NOV, FEB); }, false},
        {"dateRange(1, JUN, 15, AUG) 1 June", at(2024, 6, 1, 0), [](PacFunctions& p) { return p.dateRange(1, JUN, 15, AUG); }, true},
        {"dateRange(1, JUN, 15, AUG) 20 July", at(2024, 7, 20), [](PacFunctions& p) { return p.dateRange(1, JUN, 15, AUG); }, true},
        {"dateRange(1, JUN, 15, AUG) 15 August", at(2024, 8, 15, 23, 59, 59), [](PacFunctions& p) { return p.dateRange(1, JUN, 15, AUG); }, true},
        {"dateRange(1, JUN, 15, AUG) 16 August", at(2024, 8, 16), [](PacFunctions& p) { return p.dateRange(1, JUN, 15, AUG); }, false},
        {"dateRange(1, JUN, 15, AUG) 31 May", at(2024, 5, 31), [](PacFunctions& p) { return p.dateRange(1, JUN, 15, AUG); }, false},
        {"dateRange(JUN, 2023, FEB, 2024) January 2024", at(2024, 1, 5), [](PacFunctions& p) { return p.dateRange(JUN, 2023, FEB, 2024); }, true},
        {"dateRange(JUN, 2023, FEB, 2024) March 2024", at(2024, 3, 5), [](PacFunctions& p) { return p.dateRange(JUN, 2023, FEB, 2024); }, false},
        {"dateRange(JUN, 2023, FEB, 2024) May 2023", at(2023, 5, 31), [](PacFunctions& p) { return p.dateRange(JUN, 2023, FEB, 2024); }, false},
        // Six arguments in the order scripts write them: day, month, year of the start, then of the end.
        {"dateRange(1, JAN, 1995, 31, DEC, 1997) mid 1996", at(1996, 6, 6), [](PacFunctions& p) { return p.dateRange(1, JAN, 1995, 31, DEC, 1997); }, true},
        {"dateRange(1, JAN, 1995, 31, DEC, 1997) last day", at(1997, 12, 31), [](PacFunctions& p) { return p.dateRange(1, JAN, 1995, 31, DEC, 1997); }, true},
        {"dateRange(1, JAN, 1995, 31, DEC, 1997) day before", at(1994, 12, 31), [](PacFunctions& p) { return p.dateRange(1, JAN, 1995, 31, DEC, 1997); }, false},
        {"dateRange(1, JAN, 1995, 31, DEC, 1997) day after", at(1998, 1, 1), [](PacFunctions& p) { return p.dateRange(1, JAN, 1995, 31, DEC, 1997); }, false},
        // Lower-case names are not in the list: they sort after every month.
        {"dateRange(jan, MAR) matches nothing", at(2024, 2, 1), [](PacFunctions& p) { return p.dateRange(QStringLiteral("jan"), MAR); }, false},
        {"dateRange(JAN, mar) is open at its end", at(2024, 12, 1), [](PacFunctions& p) { return p.dateRange(JAN, QStringLiteral("mar")); }, true},
        {"dateRange(24, dec) never", at(2024, 12, 24), [](PacFunctions& p) { return p.dateRange(24, QStringLiteral("dec")); }, false},
    });
}

// With one or two arguments whole hours are compared, so the last hour counts in full:
// timeRange(9, 17) still holds at 17:30 and ends at 18:00. With six arguments the comparison goes
// down to the second and includes both ends, so 17:00:00 is inside and 17:00:01 is outside.
TEST(PacFunctionsDates, TimeRanges)
{
    // A start after the end gives an empty range, unlike weekdays: 20:00 is past 17 but not before
    // 9, so timeRange(17, 9) fails. The "gmt" row runs at 12:15 local on purpose. The local hour
    // is 12 and would match, so a false result shows that the misspelt word is not simply dropped.
    runRangeTable({
        {"timeRange(0) at midnight", at(2024, 7, 22, 0, 0, 0), [](PacFunctions& p) { return p.timeRange(0); }, true},
        {"timeRange(0) at 00:59:59", at(2024, 7, 22, 0, 59, 59), [](PacFunctions& p) { return p.timeRange(0); }, true},
        {"timeRange(0) at 01:00", at(2024, 7, 22, 1, 0, 0), [](PacFunctions& p) { return p.timeRange(0); }, false},
        {"timeRange(13) at 13:59:59", at(2024, 7, 22, 13, 59, 59), [](PacFunctions& p) { return p.timeRange(13); }, true},
        {"timeRange(13) at 12:59:59", at(2024, 7, 22, 12, 59, 59), [](PacFunctions& p) { return p.timeRange(13); }, false},
        {"timeRange(9, 17) at 17:30", at(2024, 7, 22, 17, 30), [](PacFunctions& p) { return p.timeRange(9, 17); }, true},
        {"timeRange(9, 17) at 18:00", at(2024, 7, 22, 18, 0), [](PacFunctions& p) { return p.timeRange(9, 17); }, false},
        {"timeRange(17, 9) does not wrap", at(2024, 7, 22, 20, 0), [](PacFunctions& p) { return p.timeRange(17, 9); }, false},
        {"timeRange(8,30,0,17,0,0) at 08:30:00", at(2024, 7, 22, 8, 30, 0), [](PacFunctions& p) { return p.timeRange(8, 30, 0, 17, 0, 0); }, true},
        {"timeRange(8,30,0,17,0,0) at 08:29:59", at(2024, 7, 22, 8, 29, 59), [](PacFunctions& p) { return p.timeRange(8, 30, 0, 17, 0, 0); }, false},
        {"timeRange(8,30,0,17,0,0) at 12:15:00", at(2024, 7, 22, 12, 15, 0), [](PacFunctions& p) { return p.timeRange(8, 30, 0, 17, 0, 0); }, true},
        {"timeRange(8,30,0,17,0,0) at 17:00:00", at(2024, 7, 22, 17, 0, 0), [](PacFunctions& p) { return p.timeRange(8, 30, 0, 17, 0, 0); }, true},
        {"timeRange(8,30,0,17,0,0) at 17:00:01", at(2024, 7, 22, 17, 0, 1), [](PacFunctions& p) { return p.timeRange(8, 30, 0, 17, 0, 0); }, false},
        // 12:xx local is 10:xx UTC.
        {"timeRange(10, GMT) at 12:15 local", at(2024, 7, 22, 12, 15), [](PacFunctions& p) { return p.timeRange(10, GMT); }, true},
        {"timeRange(12, GMT) at 12:15 local", at(2024, 7, 22, 12, 15), [](PacFunctions& p) { return p.timeRange(12, GMT); }, false},
        {"timeRange(12, gmt) needs GMT exactly", at(2024, 7, 22, 12, 15), [](PacFunctions& p) { return p.timeRange(12, QStringLiteral("gmt")); }, false},
    });
}

// Weekday ranges do wrap over the end of the week, unlike months and hours: FRI to MON holds on
// Friday, Saturday, Sunday and Monday and fails on Tuesday.
TEST(PacFunctionsDates, WeekdayRanges)
{
    // These names are local to the test, which is why the lambdas below capture with [=]. Each
    // lambda keeps its own copies, so the rows do not depend on the lifetime of these variables.
    const QString MON = QStringLiteral("MON");
    const QString FRI = QStringLiteral("FRI");
    const QString SUN = QStringLiteral("SUN");
    // 19 July 2024 is a Friday, 22 July a Monday.
    runRangeTable({
        {"weekdayRange(MON) on Monday", at(2024, 7, 22), [=](PacFunctions& p) { return p.weekdayRange(MON); }, true},
        {"weekdayRange(MON) on Tuesday", at(2024, 7, 23), [=](PacFunctions& p) { return p.weekdayRange(MON); }, false},
        {"weekdayRange(FRI, MON) on Friday", at(2024, 7, 19), [=](PacFunctions& p) { return p.weekdayRange(FRI, MON); }, true},
        {"weekdayRange(FRI, MON) on Saturday", at(2024, 7, 20), [=](PacFunctions& p) { return p.weekdayRange(FRI, MON); }, true},
        {"weekdayRange(FRI, MON) on Sunday", at(2024, 7, 21), [=](PacFunctions& p) { return p.weekdayRange(FRI, MON); }, true},
        {"weekdayRange(FRI, MON) on Monday", at(2024, 7, 22), [=](PacFunctions& p) { return p.weekdayRange(FRI, MON); }, true},
        {"weekdayRange(FRI, MON) on Tuesday", at(2024, 7, 23), [=](PacFunctions& p) { return p.weekdayRange(FRI, MON); }, false},
        {"weekdayRange(MON, FRI) on Wednesday", at(2024, 7, 24), [=](PacFunctions& p) { return p.weekdayRange(MON, FRI); }, true},
        {"weekdayRange(MON, FRI) on Saturday", at(2024, 7, 20), [=](PacFunctions& p) { return p.weekdayRange(MON, FRI); }, false},
        {"weekdayRange(mon) never", at(2024, 7, 22), [=](PacFunctions& p) { return p.weekdayRange(QStringLiteral("mon")); }, false},
        {"weekdayRange(MON, fri) open at its end: Saturday", at(2024, 7, 20), [=](PacFunctions& p) { return p.weekdayRange(MON, QStringLiteral("fri")); }, true},
        {"weekdayRange(MON, fri) open at its end: Sunday", at(2024, 7, 21), [=](PacFunctions& p) { return p.weekdayRange(MON, QStringLiteral("fri")); }, false},
        {"weekdayRange(fri, MON) runs from Sunday: Sunday", at(2024, 7, 21), [=](PacFunctions& p) { return p.weekdayRange(QStringLiteral("fri"), MON); }, true},
        {"weekdayRange(fri, MON) runs from Sunday: Friday", at(2024, 7, 19), [=](PacFunctions& p) { return p.weekdayRange(QStringLiteral("fri"), MON); }, false},
        // Monday 01:00 local is Sunday 23:00 UTC.
        {"weekdayRange(SUN, GMT) early Monday local", at(2024, 7, 22, 1, 0), [=](PacFunctions& p) { return p.weekdayRange(SUN, GMT); }, true},
        {"weekdayRange(MON, GMT) early Monday local", at(2024, 7, 22, 1, 0), [=](PacFunctions& p) { return p.weekdayRange(MON, GMT); }, false},
        {"weekdayRange(FRI, SUN, GMT) early Monday local", at(2024, 7, 22, 1, 0), [=](PacFunctions& p) { return p.weekdayRange(FRI, SUN, GMT); }, true},
        {"weekdayRange(FRI, SUN, gmt) needs GMT exactly", at(2024, 7, 22, 1, 0), [=](PacFunctions& p) { return p.weekdayRange(FRI, SUN, QStringLiteral("gmt")); }, false},
    });
}

// Pins down which forms see a clock that moves on while the object lives.
TEST(PacFunctionsDates, LocalFormsKeepTheInstantOfConstructionGmtFormsReadTheClockAgain)
{
    // Has to be declared before the object, because the clock holds a reference to it.
    QDateTime now = at(2024, 7, 22, 9, 0);
    // The capture is by reference, unlike in fixedClock(), so that the assignment below changes
    // what the clock returns. Construction happens at 09:00 local.
    PacFunctions pac([&now] { return now; });
    now = at(2024, 7, 22, 15, 0);
    // The clock already says 15:00, but the local form still answers for hour 9 of construction.
    EXPECT_TRUE(pac.timeRange(9));
    // 15:00 local is 13:00 UTC. Had the GMT form kept the instant of construction, it would see
    // hour 7 and fail.
    EXPECT_TRUE(pac.timeRange(13, GMT));
}

// Covers the pure text tests and the address tests. The text rules are literal: case counts,
// dnsDomainIs compares the end of the host, and shExpMatch has to cover the whole text, so "*.pdf"
// does not match a URL that goes on with "?x".
TEST(PacFunctionsNames, HostNameAndPatternTests)
{
    PacFunctions pac(fixedClock(at(2024, 7, 22)), tableResolver());
    // Holds a finished result and not a call, unlike RangeCase: these functions do not depend on
    // the time, so one object can serve every row.
    struct Case {
        const char* label;
        bool actual;
        bool expected;
    };
    const Case cases[] = {
        {"isPlainHostName without dot", pac.isPlainHostName(QStringLiteral("intranet")), true},
        {"isPlainHostName with dot", pac.isPlainHostName(QStringLiteral("www.example.test")), false},
        {"dnsDomainIs suffix", pac.dnsDomainIs(QStringLiteral("www.example.test"), QStringLiteral(".example.test")), true},
        {"dnsDomainIs other domain", pac.dnsDomainIs(QStringLiteral("www.example.test"), QStringLiteral(".other.test")), false},
        {"dnsDomainIs host shorter than domain", pac.dnsDomainIs(QStringLiteral("test"), QStringLiteral(".example.test")), false},
        {"dnsDomainIs is case-sensitive", pac.dnsDomainIs(QStringLiteral("www.Example.test"), QStringLiteral(".example.test")), false},
        {"localHostOrDomainIs equal", pac.localHostOrDomainIs(QStringLiteral("www.example.test"), QStringLiteral("www.example.test")), true},
        {"localHostOrDomainIs plain host", pac.localHostOrDomainIs(QStringLiteral("www"), QStringLiteral("www.example.test")), true},
        {"localHostOrDomainIs other domain", pac.localHostOrDomainIs(QStringLiteral("www.other.test"), QStringLiteral("www.example.test")), false},
        {"localHostOrDomainIs empty host", pac.localHostOrDomainIs(QString(), QStringLiteral("www.example.test")), true},
        {"shExpMatch leading star", pac.shExpMatch(QStringLiteral("http://www.example.test/a/b.pdf"), QStringLiteral("*.pdf")), true},
        {"shExpMatch star spans slashes", pac.shExpMatch(QStringLiteral("http://www.example.test/a/b"), QStringLiteral("http://*/b")), true},
        {"shExpMatch whole text only", pac.shExpMatch(QStringLiteral("http://www.example.test/a.pdf?x"), QStringLiteral("*.pdf")), false},
        {"shExpMatch question mark", pac.shExpMatch(QStringLiteral("host7"), QStringLiteral("host?")), true},
        {"shExpMatch question mark needs a character", pac.shExpMatch(QStringLiteral("host"), QStringLiteral("host?")), false},
        {"shExpMatch set", pac.shExpMatch(QStringLiteral("web2.test"), QStringLiteral("web[123].test")), true},
        {"shExpMatch set range", pac.shExpMatch(QStringLiteral("webc.test"), QStringLiteral("web[a-c].test")), true},
        {"shExpMatch outside the set", pac.shExpMatch(QStringLiteral("web4.test"), QStringLiteral("web[123].test")), false},
        {"shExpMatch is case-sensitive", pac.shExpMatch(QStringLiteral("WWW.example.test"), QStringLiteral("www.*")), false},
        {"shExpMatch many stars stay cheap", pac.shExpMatch(QString(2000, QLatin1Char('a')), QStringLiteral("*a*a*a*a*a*a*a*a*b")), false},
        {"isInNet inside", pac.isInNet(QStringLiteral("10.1.2.3"), QStringLiteral("10.0.0.0"), QStringLiteral("255.0.0.0")), true},
        {"isInNet outside", pac.isInNet(QStringLiteral("11.1.2.3"), QStringLiteral("10.0.0.0"), QStringLiteral("255.0.0.0")), false},
        {"isInNet number above 255", pac.isInNet(QStringLiteral("10.1.2.300"), QStringLiteral("10.0.0.0"), QStringLiteral("255.0.0.0")), false},
        {"isInNet resolves a name", pac.isInNet(QStringLiteral("intranet.corp.test"), QStringLiteral("10.1.0.0"), QStringLiteral("255.255.0.0")), true},
        {"isInNet unresolvable name", pac.isInNet(QStringLiteral("unknown.test"), QStringLiteral("0.0.0.0"), QStringLiteral("0.0.0.0")), false},
        {"isInNet short mask refused", pac.isInNet(QStringLiteral("10.1.2.3"), QStringLiteral("192.168.0.0"), QStringLiteral("255.255")), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.label;

    // The level is the number of dots, so a plain name and an empty one both give 0.
    EXPECT_EQ(pac.dnsDomainLevels(QStringLiteral("www.example.test")), 2);
    EXPECT_EQ(pac.dnsDomainLevels(QStringLiteral("intranet")), 0);
    EXPECT_EQ(pac.dnsDomainLevels(QString()), 0);
    // The value is 0xFFFFFF00, which is above the range of a signed 32-bit integer, so the result
    // and the literal have to be unsigned.
    EXPECT_EQ(pac.convert_addr(QStringLiteral("255.255.255.0")), 4294967040u);
    // The first number goes into the highest byte: 10, 1, 2, 3 become 0A, 01, 02, 03.
    EXPECT_EQ(pac.convert_addr(QStringLiteral("10.1.2.3")), 0x0A010203u);
    EXPECT_EQ(pac.convert_addr(QStringLiteral("10.1")), 0x0A010000u);
    EXPECT_EQ(pac.toLowerCase(QStringLiteral("WWW.Example.TEST")), QStringLiteral("www.example.test"));
}

// The lookups have to go through the injected function; a call to the system resolver could not
// know the .test names of the table.
TEST(PacFunctionsNames, ResolutionGoesThroughTheResolver)
{
    PacFunctions pac(fixedClock(at(2024, 7, 22)), tableResolver());
    EXPECT_EQ(pac.dnsResolve(QStringLiteral("www.example.test")), QStringLiteral("192.0.2.10"));
    EXPECT_EQ(pac.dnsResolve(QStringLiteral("unknown.test")), QString());
    // The result is the address text and not a bool. In a script a non-empty string counts as true
    // and an empty one as false, so it still works as a condition.
    EXPECT_EQ(pac.isResolvable(QStringLiteral("intranet.corp.test")), QStringLiteral("10.1.2.3"));
    EXPECT_TRUE(pac.isResolvable(QStringLiteral("unknown.test")).isEmpty());
    // The local host name resolves to loopback only.
    EXPECT_EQ(pac.myIpAddress(), QStringLiteral("127.0.0.1"));
}

// Calls the static resolver directly, without an object or a table. Each expected answer is an
// IPv4 address or an empty string.
TEST(PacFunctionsNames, SystemResolverAnswersLiteralsAndLocalhostOnly)
{
    // Loopback names and literals only: nothing here leaves the machine.
    EXPECT_EQ(PacFunctions::resolveIpv4(QStringLiteral("127.0.0.1")), QStringLiteral("127.0.0.1"));
    // A valid IPv6 literal still gives an empty result, because only IPv4 addresses are returned.
    EXPECT_EQ(PacFunctions::resolveIpv4(QStringLiteral("::1")), QString());
    EXPECT_EQ(PacFunctions::resolveIpv4(QString()), QString());
    EXPECT_EQ(PacFunctions::resolveIpv4(QStringLiteral("localhost")), QStringLiteral("127.0.0.1"));
}

// Guards the set of names that a script can call. A function added to or removed from that set
// needs a change both in the list below and in the count.
TEST(PacFunctionsNames, ScriptSeesOnlyThePacFunctions)
{
    const QStringList names = PacFunctions::scriptFunctionNames();
    for (const char* name : {"dnsResolve", "shExpMatch", "isInNet", "convert_addr", "isPlainHostName", "isResolvable",
                             "dnsDomainIs", "localHostOrDomainIs", "myIpAddress", "dnsDomainLevels", "dateRange",
                             "timeRange", "weekdayRange", "toLowerCase"})
        EXPECT_TRUE(names.contains(QLatin1String(name))) << name;
    // The loop proves that the 14 names are present; the size then rules out additional ones.
    EXPECT_EQ(names.size(), 14);
    // QObject declares deleteLater as a public slot, so a listing that took in inherited slots
    // would expose it.
    EXPECT_FALSE(names.contains(QStringLiteral("deleteLater")));
}
