#include "log.h"

#include <QtGlobal>

#include "global.h"

namespace {

QtMessageHandler g_previousHandler = nullptr;

// Set while a Qt message is being logged: the logger's mutex is not recursive, and a warning
// raised inside the logger itself must not come back into it.
thread_local bool t_forwarding = false;

void forwardQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    CLogger* logger = CGlobal::gp_logger;
    if (!logger || t_forwarding) {
        if (g_previousHandler)
            g_previousHandler(type, context, message);
        return;
    }
    t_forwarding = true;
    CLogger::LogType logType = CLogger::LOG_WARN;
    switch (type) {
    case QtDebugMsg: logType = CLogger::LOG_DEBUG; break;
    case QtInfoMsg: logType = CLogger::LOG_INFO; break;
    case QtWarningMsg: logType = CLogger::LOG_WARN; break;
    case QtCriticalMsg:
    case QtFatalMsg: logType = CLogger::LOG_ERROR; break;
    }
    const char* file = context.file ? context.file : "qt";
    logger->postLog(CGlobal::g_gLogFilepath, logType, QByteArray(file), context.line,
                    QStringLiteral("Qt: ") + message);
    t_forwarding = false;
}

} // namespace

void installQtMessageHandler()
{
    static const bool installed = [] {
        g_previousHandler = qInstallMessageHandler(forwardQtMessage);
        return true;
    }();
    (void)installed;
}

void kytLog(CLogger::LogType type, const char* sourceFile, int line, const QString& text)
{
    CLogger* logger = CGlobal::gp_logger;
    if (!logger)
        return;
    // The compiler's file name is a literal that outlives the record: no copy of it is made.
    const QByteArray source =
        sourceFile ? QByteArray::fromRawData(sourceFile, int(qstrlen(sourceFile))) : QByteArray();
    logger->postLog(CGlobal::g_gLogFilepath, type, source, line, text);
}

bool kytDebugEnabled()
{
    const CLogger* logger = CGlobal::gp_logger;
    return logger && logger->getDebugMode();
}
