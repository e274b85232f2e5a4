/*
 * Answers the calls a proxy auto-config script makes about host names, addresses, dates and times.
 * Name lookups go through dnsResolve to the resolver given at construction, and isInNet then
 * compares the addresses as 32-bit numbers. Local date and time tests use the values stored by the
 * constructor, whereas the GMT forms ask the clock again through utcNow. Date and time ranges are
 * compared by inRange and do not wrap around; weekday ranges do, through weekdayInRange.
 */
#include "pacfunctions.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QMetaMethod>
#include <QRegularExpression>

#include <tuple>

#include "eventwait.h"
#include "napilog.h"

namespace {

// Inclusive range test on tuples compared element by element (year, then month, then day ...).
template <typename T>
bool inRange(const T& low, const T& value, const T& high)
{
    // Needs only operator<, which integers and tuples both have. When low lies after high, as with
    // hours 22 to 6, no value passes.
    return !(value < low) && !(high < value);
}

// One element of a shell pattern at `p`: how long it is and whether it accepts `c`.
// "?" takes any character, "[...]" any character of the set (ranges with "-", "!" or "^" in
// front for the complement); an unclosed "[" and everything else stand for themselves.
int matchElement(const QString& pattern, int p, QChar c, bool& accepts)
{
    const QChar first = pattern.at(p);
    if (first == QLatin1Char('?')) {
        accepts = true;
        return 1;
    }
    if (first == QLatin1Char('[')) {
        int i = p + 1;
        bool negate = false;
        if (i < pattern.size() && (pattern.at(i) == QLatin1Char('!') || pattern.at(i) == QLatin1Char('^'))) {
            negate = true;
            ++i;
        }
        const int setStart = i;
        // A "]" right at the start belongs to the set.
        int close = pattern.indexOf(QLatin1Char(']'), i < pattern.size() && pattern.at(i) == QLatin1Char(']') ? i + 1 : i);
        if (close >= 0) {
            bool inSet = false;
            for (int k = setStart; k < close; ++k) {
                // A range needs a character on both sides of the "-" inside the brackets. In
                // "[a-]" the position k + 2 is the closing bracket itself, so "a" and "-" are
                // taken as single characters.
                if (k + 2 < close && pattern.at(k + 1) == QLatin1Char('-')) {
                    if (c >= pattern.at(k) && c <= pattern.at(k + 2))
                        inSet = true;
                    // Together with the loop's own step this passes all three characters of the
                    // range.
                    k += 2;
                } else if (pattern.at(k) == c) {
                    inSet = true;
                }
            }
            accepts = inSet != negate;
            return close - p + 1;
        }
    }
    // Also reached for a "[" without a closing bracket, which then matches only a literal "[".
    accepts = first == c;
    return 1;
}

// Whole-text shell wildcard match. Linear backtracking over the last "*" only, so no pattern
// can make a script spin inside a native call.
bool wildcardMatch(const QString& text, const QString& pattern)
{
    int t = 0;
    int p = 0;
    int starP = -1;
    int starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern.at(p) == QLatin1Char('*')) {
            // Remembers where the star stands and where its match begins; at first it covers no
            // text at all. A later star replaces an earlier one, which never has to be tried
            // again.
            starP = p++;
            starT = t;
            continue;
        }
        if (p < pattern.size()) {
            bool accepts = false;
            const int length = matchElement(pattern, p, text.at(t), accepts);
            if (accepts) {
                p += length;
                ++t;
                continue;
            }
        }
        if (starP < 0)
            return false;
        // On a mismatch the last star takes one more character and the rest of the pattern is
        // tried again. With "*.com" against "a.b.com" the star grows from nothing to "a.b" before
        // ".com" fits.
        p = starP + 1;
        t = ++starT;
    }
    // The text is used up, so only stars, which can match nothing, may remain in the pattern.
    while (p < pattern.size() && pattern.at(p) == QLatin1Char('*'))
        ++p;
    return p == pattern.size();
}

bool isDottedQuadText(const QString& text)
{
    static const QRegularExpression quad(QStringLiteral("^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$"));
    return quad.match(text).hasMatch();
}

} // namespace

PacFunctions::PacFunctions(Clock clock, Resolver resolver, QObject* parent)
    : QObject(parent),
      m_months({QStringLiteral("JAN"), QStringLiteral("FEB"), QStringLiteral("MAR"), QStringLiteral("APR"),
                QStringLiteral("MAY"), QStringLiteral("JUN"), QStringLiteral("JUL"), QStringLiteral("AUG"),
                QStringLiteral("SEP"), QStringLiteral("OCT"), QStringLiteral("NOV"), QStringLiteral("DEC")}),
      m_weekdays({QStringLiteral("SUN"), QStringLiteral("MON"), QStringLiteral("TUE"), QStringLiteral("WED"),
                  QStringLiteral("THU"), QStringLiteral("FRI"), QStringLiteral("SAT")}),
      m_clock(clock ? clock : Clock([] { return QDateTime::currentDateTime(); })),
      m_resolver(resolver ? resolver : Resolver([](const QString& name) { return resolveIpv4(name); }))
{
    // Reading the clock once keeps date and time from the same moment, even around midnight.
    const QDateTime current = m_clock();
    m_currentDate = current.date();
    m_currentTime = current.time();
}

PacFunctions::~PacFunctions() = default;

QString PacFunctions::resolveIpv4(const QString& hostName, int boundMs)
{
    if (hostName.isEmpty())
        return QString();
    QHostAddress literal;
    // A literal address needs no lookup. An IPv6 literal gives an empty result, because callers
    // work with IPv4 only.
    if (literal.setAddress(hostName))
        return literal.protocol() == QAbstractSocket::IPv4Protocol ? literal.toString() : QString();

    // The system resolver has no time limit of its own; its answer is awaited here with one,
    // and a late answer is dropped with the context object.
    QObject context;
    // The callback writes to these two locals by reference. It is tied to the context object, so
    // it cannot run after this function has returned.
    QHostInfo answer;
    bool answered = false;
    const int lookupId = QHostInfo::lookupHost(hostName, &context, [&](const QHostInfo& info) {
        answer = info;
        answered = true;
    });
    (void)CEventWait::until(boundMs, [&answered] { return answered; });
    if (!answered) {
        QHostInfo::abortHostLookup(lookupId);
        NAPI_LOG_WARN(QStringLiteral("Proxy auto-config: resolving %1 took longer than %2 ms; taken as not resolvable")
                          .arg(hostName)
                          .arg(boundMs));
        return QString();
    }
    if (answer.error() != QHostInfo::NoError)
        return QString();
    const QList<QHostAddress> addresses = answer.addresses();
    // The first IPv4 address in the resolver's order wins; a name with IPv6 addresses only counts
    // as not resolvable.
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address.toString();
    }
    return QString();
}

QStringList PacFunctions::scriptFunctionNames()
{
    QStringList names;
    const QMetaObject& meta = staticMetaObject;
    // Starting at methodOffset leaves out the slots inherited from QObject. The meta object is
    // that of this class, so slots of derived classes are not offered to scripts either.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Public)
            continue;
        const QString name = QString::fromLatin1(method.name());
        // Overloads appear as separate methods with the same name; dateRange is listed once.
        if (!names.contains(name))
            names.append(name);
    }
    return names;
}

unsigned PacFunctions::monthPosition(const QString& name) const
{
    // The comparison is exact and case-sensitive: "FEB" gives 1, "feb" gives NOT_LISTED. Positions
    // count from 0, which is why callers compare them with month() - 1.
    const int at = m_months.indexOf(name);
    return at < 0 ? NOT_LISTED : unsigned(at);
}

unsigned PacFunctions::weekdayPosition(const QString& name) const
{
    const int at = m_weekdays.indexOf(name);
    return at < 0 ? NOT_LISTED : unsigned(at);
}

QDateTime PacFunctions::utcNow() const
{
    return m_clock().toUTC();
}

unsigned PacFunctions::weekdayOf(const QDate& date) const
{
    // Qt counts Monday 1 to Sunday 7; the list starts with Sunday.
    return unsigned(date.dayOfWeek() % 7);
}

// ---- names and addresses ----

QString PacFunctions::dnsResolve(QString hostname)
{
    return m_resolver(hostname);
}

bool PacFunctions::shExpMatch(QString url, QString shExp)
{
    return wildcardMatch(url, shExp);
}

bool PacFunctions::isInNet(QString hostname, QString pattern, QString mask)
{
    // A pattern or mask that is not four numbers would widen the network to anything.
    if (pattern.split(QLatin1Char('.')).size() < 4 || mask.split(QLatin1Char('.')).size() < 4)
        return false;
    QString address;
    // A dotted address is used as it stands, without asking the resolver. Other text has to
    // resolve first, and a failed lookup means not in the network.
    if (isDottedQuadText(hostname)) {
        const QStringList parts = hostname.split(QLatin1Char('.'));
        for (const QString& part : parts) {
            if (part.toUInt() > 255)
                return false;
        }
        address = hostname;
    } else {
        address = dnsResolve(hostname);
        if (address.isEmpty())
            return false;
    }
    return ((convert_addr(address) ^ convert_addr(pattern)) & convert_addr(mask)) == 0;
}

quint32 PacFunctions::convert_addr(QString addr)
{
    // Parts that are missing or not numbers count as 0.
    const QStringList parts = addr.split(QLatin1Char('.'));
    quint32 result = 0;
    for (int i = 0; i < 4; ++i) {
        const quint32 part = i < parts.size() ? parts.at(i).toUInt() & 0xFFu : 0u;
        result = (result << 8) | part;
    }
    return result;
}

bool PacFunctions::isPlainHostName(QString hostName)
{
    return !hostName.contains(QLatin1Char('.'));
}

QString PacFunctions::isResolvable(QString hostName)
{
    // Returns the address itself, not a boolean; an unresolved name gives an empty string, which a
    // script's condition treats as false.
    return dnsResolve(hostName);
}

bool PacFunctions::dnsDomainIs(QString hostName, QString domainName)
{
    return hostName.size() >= domainName.size() && hostName.endsWith(domainName, Qt::CaseSensitive);
}

bool PacFunctions::localHostOrDomainIs(QString host, QString hostdom)
{
    return host == hostdom || hostdom.startsWith(host, Qt::CaseSensitive);
}

QString PacFunctions::myIpAddress()
{
    return dnsResolve(QHostInfo::localHostName());
}

ushort PacFunctions::dnsDomainLevels(QString hostName)
{
    return ushort(hostName.count(QLatin1Char('.')));
}

QString PacFunctions::toLowerCase(QString url)
{
    return url.toLower();
}

// ---- dates ----

bool PacFunctions::dateRange(ushort day)
{
    // One number can mean a day or a year; no day is above 31, so 2024 is compared with the year.
    if (day > 31)
        return m_currentDate.year() == day;
    return m_currentDate.day() == day;
}

bool PacFunctions::dateRange(ushort day, QString gmt)
{
    // The second argument is either the word "GMT" or a month name. A name that is not listed
    // gives 65535, which equals no month, so the result is false.
    if (gmt == QLatin1String("GMT"))
        return utcNow().date().day() == day;
    return m_currentDate.day() == day && unsigned(m_currentDate.month() - 1) == monthPosition(gmt);
}

bool PacFunctions::dateRange(ushort day1, ushort day2)
{
    // One value above 31 is enough for both to be read as years.
    if (day1 > 31 || day2 > 31)
        return inRange(int(day1), m_currentDate.year(), int(day2));
    return inRange(int(day1), m_currentDate.day(), int(day2));
}

bool PacFunctions::dateRange(ushort day, QString mon, ushort year)
{
    return m_currentDate.day() == day && unsigned(m_currentDate.month() - 1) == monthPosition(mon)
        && m_currentDate.year() == year;
}

bool PacFunctions::dateRange(QString mon1, QString mon2)
{
    // JAN is 0 and DEC is 11, so OCT to MAR asks for 9 up to 2 and is never true.
    return inRange(monthPosition(mon1), unsigned(m_currentDate.month() - 1), monthPosition(mon2));
}

bool PacFunctions::dateRange(ushort day1, QString mon1, ushort day2, QString mon2)
{
    // The month stands first, so the day matters only in the two end months. From 15 MAR to 10
    // APR, 20 March is (2, 20) and lies between (2, 15) and (3, 10).
    const auto current = std::make_tuple(unsigned(m_currentDate.month() - 1), unsigned(m_currentDate.day()));
    return inRange(std::make_tuple(monthPosition(mon1), unsigned(day1)), current,
                   std::make_tuple(monthPosition(mon2), unsigned(day2)));
}

bool PacFunctions::dateRange(ushort day1, QString mon1, ushort year1, ushort day2, QString mon2, ushort year2)
{
    // With the year in front a range may cross New Year: 1 January 2024 is (2024, 0, 1), between
    // (2023, 11, 20) and (2024, 0, 5).
    const auto current = std::make_tuple(unsigned(m_currentDate.year()), unsigned(m_currentDate.month() - 1),
                                         unsigned(m_currentDate.day()));
    return inRange(std::make_tuple(unsigned(year1), monthPosition(mon1), unsigned(day1)), current,
                   std::make_tuple(unsigned(year2), monthPosition(mon2), unsigned(day2)));
}

bool PacFunctions::dateRange(QString mon1, ushort year1, QString mon2, ushort year2)
{
    const auto current = std::make_tuple(unsigned(m_currentDate.year()), unsigned(m_currentDate.month() - 1));
    return inRange(std::make_tuple(unsigned(year1), monthPosition(mon1)), current,
                   std::make_tuple(unsigned(year2), monthPosition(mon2)));
}

// ---- times ----

bool PacFunctions::timeRange(ushort hour)
{
    return m_currentTime.hour() == hour;
}

bool PacFunctions::timeRange(ushort hour1, ushort hour2)
{
    // The end hour counts in full: 9 to 17 still holds at 17:59.
    return inRange(int(hour1), m_currentTime.hour(), int(hour2));
}

bool PacFunctions::timeRange(ushort hour, QString gmt)
{
    if (gmt != QLatin1String("GMT"))
        return false;
    return utcNow().time().hour() == hour;
}

bool PacFunctions::timeRange(ushort hour1, ushort min1, ushort sec1, ushort hour2, ushort min2, ushort sec2)
{
    // Compared to the second with both ends included, so 17:00:00 as the end excludes 17:00:01.
    const auto current = std::make_tuple(m_currentTime.hour(), m_currentTime.minute(), m_currentTime.second());
    return inRange(std::make_tuple(int(hour1), int(min1), int(sec1)), current,
                   std::make_tuple(int(hour2), int(min2), int(sec2)));
}

// ---- weekdays ----

bool PacFunctions::weekdayInRange(unsigned p1, unsigned p2, unsigned today) const
{
    // Only weekday ranges go on past the end of their unit (FRI to MON).
    if (p1 <= p2)
        return p1 <= today && today <= p2;
    // FRI to MON is 5 to 1: Saturday (6) passes the first test, Sunday (0) the second, and
    // Wednesday (3) neither.
    return today >= p1 || today <= p2;
}

bool PacFunctions::weekdayRange(QString wday)
{
    return weekdayOf(m_currentDate) == weekdayPosition(wday);
}

bool PacFunctions::weekdayRange(QString wday1, QString wday2)
{
    // With "GMT" in second place this is a test for a single day, not a range.
    if (wday2 == QLatin1String("GMT"))
        return weekdayOf(utcNow().date()) == weekdayPosition(wday1);
    return weekdayInRange(weekdayPosition(wday1), weekdayPosition(wday2), weekdayOf(m_currentDate));
}

bool PacFunctions::weekdayRange(QString wday1, QString wday2, QString gmt)
{
    if (gmt != QLatin1String("GMT"))
        return false;
    return weekdayInRange(weekdayPosition(wday1), weekdayPosition(wday2), weekdayOf(utcNow().date()));
}
