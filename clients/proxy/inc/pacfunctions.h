#ifndef KYTESXI_PACFUNCTIONS_H
#define KYTESXI_PACFUNCTIONS_H

#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTime>

#include <functional>

// The standard functions of proxy auto-config scripts, one public slot each, so that a script
// engine can call them on a wrapped object. Used on the thread that runs the script engine; an
// object fixes its local date and time when it is built.
class PacFunctions : public QObject
{
    Q_OBJECT
public:
    // Where the date and time functions take "now" from. The local forms use the value read
    // at construction; the "GMT" forms read it again at the call and convert it to UTC.
    typedef std::function<QDateTime()> Clock;
    // Name resolution: the first IPv4 address of a name in dotted decimal, empty when it does
    // not resolve (within its bound).
    typedef std::function<QString(const QString& hostName)> Resolver;

    // Position of a month or weekday name that is not in its list: after every listed name.
    static constexpr unsigned NOT_LISTED = 65535;
    // How long one name resolution may take before it counts as failed.
    static constexpr int RESOLVE_BOUND_MS = 5000;

    // An empty clock reads the system's local time; an empty resolver asks the system resolver
    // with the bound above.
    explicit PacFunctions(Clock clock = Clock(), Resolver resolver = Resolver(), QObject* parent = nullptr);
    ~PacFunctions() override;

    // The system resolver behind the default Resolver: bounded, never blocks the thread for
    // longer than `boundMs` (the thread's events are served meanwhile).
    static QString resolveIpv4(const QString& hostName, int boundMs = RESOLVE_BOUND_MS);
    // The names a PAC script may call: this class's own slots.
    static QStringList scriptFunctionNames();

    unsigned monthPosition(const QString& name) const;
    unsigned weekdayPosition(const QString& name) const;

public slots:
    QString dnsResolve(QString hostname);
    bool shExpMatch(QString url, QString shExp);
    bool isInNet(QString hostname, QString pattern, QString mask);
    quint32 convert_addr(QString addr);
    bool isPlainHostName(QString hostName);
    QString isResolvable(QString hostName);
    bool dnsDomainIs(QString hostName, QString domainName);
    bool localHostOrDomainIs(QString host, QString hostdom);
    QString myIpAddress();
    ushort dnsDomainLevels(QString hostName);
    bool dateRange(ushort day);
    bool dateRange(ushort day, QString gmt);
    bool dateRange(ushort day1, ushort day2);
    bool dateRange(ushort day, QString mon, ushort year);
    bool dateRange(QString mon1, QString mon2);
    bool dateRange(ushort day1, QString mon1, ushort day2, QString mon2);
    // Arguments in the order PAC scripts write them: the whole start date, then the end date.
    bool dateRange(ushort day1, QString mon1, ushort year1, ushort day2, QString mon2, ushort year2);
    bool dateRange(QString mon1, ushort year1, QString mon2, ushort year2);
    bool timeRange(ushort hour);
    bool timeRange(ushort hour1, ushort hour2);
    bool timeRange(ushort hour, QString gmt);
    bool timeRange(ushort hour1, ushort min1, ushort sec1, ushort hour2, ushort min2, ushort sec2);
    bool weekdayRange(QString wday);
    bool weekdayRange(QString wday1, QString wday2);
    bool weekdayRange(QString wday1, QString wday2, QString gmt);
    QString toLowerCase(QString url);

protected:
    Clock clock() const { return m_clock; }
    Resolver resolver() const { return m_resolver; }

private:
    QDateTime utcNow() const;
    unsigned weekdayOf(const QDate& date) const;
    bool weekdayInRange(unsigned p1, unsigned p2, unsigned today) const;

    Q_DISABLE_COPY(PacFunctions)

    QStringList m_months;
    QStringList m_weekdays;
    QDate m_currentDate;
    QTime m_currentTime;
    Clock m_clock;
    Resolver m_resolver;
};

#endif
