/*
 * Passes log lines to the global logger and drops them while none is set.
 */
#include "log.h"

#include "global.h"

void kytLog(CLogger::LogType type, const char* sourceFile, int line, const QString& text)
{
    CLogger* logger = CGlobal::gp_logger;
    if (!logger)
        return;
    logger->postLog(CGlobal::g_gLogFilepath, type, QByteArray(sourceFile), line, text);
}
