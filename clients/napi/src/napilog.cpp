/*
 * Writes records to one log file through the global logger and blanks out credentials in URLs and
 * headers. post() registers the file when needed, then passes the record on; without a logger the
 * record is dropped. It does not mask its text, so callers apply the mask functions beforehand.
 */
#include "napilog.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QUrl>

#include "global.h"
#include "napienv.h"
#include "napiversion.h"

QString NapiLog::logFilePath()
{
    return CGlobal::rootPath(QStringLiteral("/var/tmp/kytesxi/kytesxi_napi.log"));
}

void NapiLog::post(CLogger::LogType type, const char* sourceFile, int line, const QString& text)
{
    CLogger* logger = CGlobal::gp_logger;
    if (!logger)
        return;
    const QString path = logFilePath();
    {
        // The file joins the logger the first time a record goes to it (per logger and path).
        static QMutex mutex;
        // Only the latest pair is remembered, shared by all threads. A new logger object or a
        // changed path fails the comparison and registers the file again.
        static CLogger* registeredWith = nullptr;
        static QString registeredPath;
        QMutexLocker locker(&mutex);
        if (registeredWith != logger || registeredPath != path) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            logger->registerLogFile(path, QStringLiteral("Network API %1").arg(QLatin1String(napiLibraryVersion())));
            registeredWith = logger;
            registeredPath = path;
        }
    }
    logger->postLog(path, type, QByteArray(sourceFile), line, text);
}

QString NapiLog::maskUrl(const QString& url)
{
    const int schemeEnd = url.indexOf(QLatin1String("://"));
    const int authorityStart = schemeEnd < 0 ? 0 : schemeEnd + 3;
    int authorityEnd = url.size();
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const int at = url.indexOf(stop, authorityStart);
        if (at >= 0 && at < authorityEnd)
            authorityEnd = at;
    }
    // The last '@' of the authority ends the user information, which may itself hold '@'.
    const int at = url.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
    if (at < authorityStart)
        return url;
    return url.left(authorityStart) + QStringLiteral("***@") + url.mid(at + 1);
}

QString NapiLog::maskHeaderLine(const QString& line)
{
    static const QStringList secretNames = {
        QStringLiteral("authorization"), QStringLiteral("proxy-authorization"), QStringLiteral("x-auth-token"),
        QStringLiteral("cookie"),        QStringLiteral("set-cookie"),          QStringLiteral("entitlement-token")};
    const int colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return line;
    // Trimming and lower-casing let " Cookie" match, as a name looks after maskHeaderText has
    // split a list at ", ". A line without a secret name comes back unchanged.
    if (!secretNames.contains(line.left(colon).trimmed().toLower()))
        return line;
    return line.left(colon + 1) + QStringLiteral(" ***");
}

QString NapiLog::maskHeaderText(const QString& headers)
{
    QStringList parts = headers.split(QLatin1Char(','));
    for (QString& part : parts)
        part = maskHeaderLine(part);
    return parts.join(QLatin1Char(','));
}
