#ifndef KYTESXI_LOG_H
#define KYTESXI_LOG_H

#include <QString>

#include "logger.h"

// Posts one record to the service's main log with the caller's source position. Does nothing
// before the global logger exists.
void kytLog(CLogger::LogType type, const char* sourceFile, int line, const QString& text);
// Whether a DEBUG record would be written now: the service leaves debug mode off, so the text
// of a DEBUG record is not even built unless it is.
bool kytDebugEnabled();

// Routes Qt's own messages (warnings about connections, queued types, files) into the main log,
// so they are not lost once the standard channels point at /dev/null. Idempotent.
void installQtMessageHandler();

#define KYT_LOG_INFO(text) kytLog(CLogger::LOG_INFO, __FILE__, __LINE__, (text))
#define KYT_LOG_WARN(text) kytLog(CLogger::LOG_WARN, __FILE__, __LINE__, (text))
#define KYT_LOG_ERROR(text) kytLog(CLogger::LOG_ERROR, __FILE__, __LINE__, (text))
#define KYT_LOG_DEBUG(text)                                                                                            \
    do {                                                                                                               \
        if (kytDebugEnabled())                                                                                         \
            kytLog(CLogger::LOG_DEBUG, __FILE__, __LINE__, (text));                                                    \
    } while (false)

#endif
