/*
 * Sends libcurl's trace of a transfer to the log, one masked line at a time, while debug mode is
 * on. attach hooks DebugFunction to a handle, and libcurl then calls it during the transfer. Text
 * and header chunks are split into lines that pass through maskedLine before they are posted.
 * Payload and raw TLS data are reported only as byte counts.
 */
#include "curldebug.h"

#include <QList>

#include "global.h"
#include "napilog.h"

void CurlDebug::attach(CURL* handle, const char* label)
{
    // Read once per call: a handle keeps this setting until attach is called on it again.
    const bool on = CGlobal::gp_logger && CGlobal::gp_logger->getDebugMode();
    curl_easy_setopt(handle, CURLOPT_VERBOSE, on ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, on ? &CurlDebug::DebugFunction : nullptr);
    // libcurl stores the bare pointer, so the label must outlive the handle's use of it.
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, on ? const_cast<char*>(label) : nullptr);
}

QString CurlDebug::maskedLine(curl_infotype type, const QByteArray& line)
{
    QString text = QString::fromLatin1(line).trimmed();
    if (text.isEmpty())
        return QString();
    switch (type) {
    case CURLINFO_HEADER_OUT:
    case CURLINFO_HEADER_IN:
        // The FTP login sends its password as a command of its own.
        if (text.startsWith(QLatin1String("PASS "), Qt::CaseInsensitive))
            return QStringLiteral("PASS ***");
        text = NapiLog::maskHeaderLine(text);
        break;
    default:
        break;
    }
    // Runs for libcurl's own text lines too, which skip the header masking above.
    CGlobal::maskUsernameAndPassword(text);
    return text;
}

int CurlDebug::DebugFunction(CURL* handle, curl_infotype type, char* data, size_t size, void* label)
{
    Q_UNUSED(handle);
    const QString prefix = label ? QString::fromLatin1(static_cast<const char*>(label)) : QStringLiteral("curl");
    const char* direction = nullptr;
    switch (type) {
    case CURLINFO_TEXT:
        direction = "*";
        break;
    case CURLINFO_HEADER_IN:
        direction = "<";
        break;
    case CURLINFO_HEADER_OUT:
        direction = ">";
        break;
    case CURLINFO_DATA_IN:
    case CURLINFO_SSL_DATA_IN:
        NapiLog::post(CLogger::LOG_DEBUG, __FILE__, __LINE__,
                      QStringLiteral("%1 <= %2 bytes").arg(prefix).arg(qulonglong(size)));
        return 0;
    case CURLINFO_DATA_OUT:
    case CURLINFO_SSL_DATA_OUT:
        NapiLog::post(CLogger::LOG_DEBUG, __FILE__, __LINE__,
                      QStringLiteral("%1 => %2 bytes").arg(prefix).arg(qulonglong(size)));
        return 0;
    default:
        return 0;
    }
    // The data has no terminating null, so its size bounds the copy. The cap of 1048576 bytes
    // keeps the size within an int, and what lies beyond it is not logged. A chunk "A\r\nB\r\n"
    // splits into "A\r", "B\r" and an empty piece: maskedLine trims the first two, and the last is
    // skipped below.
    const QList<QByteArray> lines = QByteArray(data, int(qMin<size_t>(size, size_t(1) << 20))).split('\n');
    for (const QByteArray& line : lines) {
        const QString text = maskedLine(type, line);
        if (!text.isEmpty())
            NapiLog::post(CLogger::LOG_DEBUG, __FILE__, __LINE__,
                          QStringLiteral("%1 %2 %3").arg(prefix, QLatin1String(direction), text));
    }
    return 0;
}
