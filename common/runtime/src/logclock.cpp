#include "logclock.h"

#include <QDateTime>

#include <ctime>

#include "logger.h"

namespace {

qint64 floorDiv(qint64 value, qint64 divisor)
{
    qint64 quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0)))
        --quotient;
    return quotient;
}

// Stands where the milliseconds go while the rest of the stamp is formatted once a second.
const QString kMarker = QStringLiteral("\x01\x01\x01");

} // namespace

QString CLogClock::stamp()
{
    return stampAt(QDateTime::currentMSecsSinceEpoch());
}

QString CLogClock::stampAt(qint64 utcMs)
{
    const qint64 minute = floorDiv(utcMs, 60000);
    if (minute != m_offsetMinute) {
        lookUpOffset(utcMs);
        m_offsetMinute = minute;
    }
    const qint64 localMs = utcMs + m_offsetMs;
    const qint64 second = floorDiv(localMs, 1000);
    if (second != m_textSecond) {
        // The wall-clock fields of the local time, formatted by the same rules as every other
        // stamp; a UTC date-time needs no zone look-up of its own.
        const QDateTime fields = QDateTime::fromMSecsSinceEpoch(second * 1000, Qt::UTC);
        const QString text = CLogger::timeStamp(fields, kMarker);
        const int at = text.indexOf(kMarker);
        m_head = text.left(at);
        m_tail = text.mid(at + kMarker.size());
        m_textSecond = second;
    }
    const int ms = static_cast<int>(localMs - second * 1000);
    QString result;
    result.reserve(m_head.size() + 3 + m_tail.size());
    result += m_head;
    result += QLatin1Char(static_cast<char>('0' + ms / 100));
    result += QLatin1Char(static_cast<char>('0' + ms / 10 % 10));
    result += QLatin1Char(static_cast<char>('0' + ms % 10));
    result += m_tail;
    return result;
}

void CLogClock::lookUpOffset(qint64 utcMs)
{
    // tzset reads TZ and the zone file again; localtime_r alone keeps what it read first.
    ::tzset();
    const std::time_t seconds = static_cast<std::time_t>(floorDiv(utcMs, 1000));
    struct tm local = {};
    if (::localtime_r(&seconds, &local) == nullptr) {
        m_offsetMs = 0;
        return;
    }
    m_offsetMs = static_cast<qint64>(local.tm_gmtoff) * 1000;
}
