#ifndef KYTESXI_NAPILOG_H
#define KYTESXI_NAPILOG_H

#include <QByteArray>
#include <QString>

#include "logger.h"

// The network client library's own log ("kytesxi_napi.log") and the masking of secrets in what
// goes into any log. Callable from any thread; records go through the global logger and are
// dropped while there is none.
class NapiLog
{
public:
    static QString logFilePath();
    // Archives the library's log under the rule of the service's main log (same size threshold,
    // numbered zip archives beside it, "kytesxi_napi_1.zip" the newest). True with the archive's
    // name when one was made; false when the log is smaller or there is no logger.
    static bool archiveIfFull(QString& archiveName);

    static void post(CLogger::LogType type, const char* sourceFile, int line, const QString& text);

    // The URL with any user name and password replaced by "***".
    static QString maskUrl(const QString& url);

    // A header line with the value of a credential header (Authorization, Proxy-Authorization,
    // X-Auth-Token, Cookie, Set-Cookie, Entitlement-Token) replaced by "***".
    static QString maskHeaderLine(const QString& line);

    // A comma-separated header text as the REST calls take it, each part masked.
    static QString maskHeaderText(const QString& headers);

private:
    NapiLog() = delete;
};

#define NAPI_LOG_INFO(text) NapiLog::post(CLogger::LOG_INFO, __FILE__, __LINE__, (text))
#define NAPI_LOG_WARN(text) NapiLog::post(CLogger::LOG_WARN, __FILE__, __LINE__, (text))
#define NAPI_LOG_ERROR(text) NapiLog::post(CLogger::LOG_ERROR, __FILE__, __LINE__, (text))

#endif
