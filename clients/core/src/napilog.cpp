/*
 * Sends the network library's records to a log file through the shared logger, and blanks secrets
 * in text meant for logging. Posting first registers the file with the logger, then hands the
 * record over; without a logger the record is dropped. The masking functions only return changed
 * text and post does not call them, so callers mask before they post.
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

bool NapiLog::archiveIfFull(QString& archiveName)
{
    CLogger* logger = CGlobal::gp_logger;
    return logger && logger->archiveLogFile(logFilePath(), archiveName);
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
        static CLogger* registeredWith = nullptr;
        static QString registeredPath;
        // Covers both the check and the registration, so two threads posting at once cannot both
        // register the file; released before the record is posted.
        QMutexLocker locker(&mutex);
        if (registeredWith != logger || registeredPath != path) {
            // The service's own folder: a link or another user's folder in its place gets no
            // log, and records to an unregistered file go nowhere.
            QString failure;
            if (CGlobal::makePrivateFolder(QFileInfo(path).absolutePath(), failure))
                logger->registerLogFile(path, QStringLiteral("Network API %1").arg(QLatin1String(napiLibraryVersion())));
            // Remembered even when the folder was refused, so the attempt is repeated only after
            // the logger or path changes.
            registeredWith = logger;
            registeredPath = path;
        }
    }
    const QByteArray source =
        sourceFile ? QByteArray::fromRawData(sourceFile, int(qstrlen(sourceFile))) : QByteArray();
    logger->postLog(path, type, source, line, text);
}

QString NapiLog::maskUrl(const QString& url)
{
    return CGlobal::maskedUrl(url);
}

QString NapiLog::maskHeaderLine(const QString& line)
{
    static const QStringList secretNames = {
        QStringLiteral("authorization"), QStringLiteral("proxy-authorization"), QStringLiteral("x-auth-token"),
        QStringLiteral("cookie"),        QStringLiteral("set-cookie"),          QStringLiteral("entitlement-token")};
    const int colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return line;
    // The name is compared trimmed and in lower case, but the output keeps its spelling: "Cookie:
    // a=1" becomes "Cookie: ***".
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
