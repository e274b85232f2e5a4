#include "storelog.h"

#include <QByteArray>

#include "global.h"

void storeLog(CLogger::LogType type, const char* sourceFile, int line, const QString& text)
{
    CLogger* logger = CGlobal::gp_logger;
    if (!logger)
        return;
    const QString databaseLog = CGlobal::databaseLogPath();
    logger->postLog(logger->hasLogFile(databaseLog) ? databaseLog : CGlobal::g_gLogFilepath, type,
                    QByteArray(sourceFile), line, text);
}
