#ifndef KYTESXI_STORELOG_H
#define KYTESXI_STORELOG_H

#include <QString>

#include "logger.h"

// Diagnostics of the object store: the database log once start-up has registered it, the main
// log until then (the front end before its set-up, tests). Never the standard channels, which
// the service points at /dev/null. Does nothing before the global logger exists.
void storeLog(CLogger::LogType type, const char* sourceFile, int line, const QString& text);

#define STORE_LOG_ERROR(text) storeLog(CLogger::LOG_ERROR, __FILE__, __LINE__, (text))
#define STORE_LOG_WARN(text) storeLog(CLogger::LOG_WARN, __FILE__, __LINE__, (text))
#define STORE_LOG_INFO(text) storeLog(CLogger::LOG_INFO, __FILE__, __LINE__, (text))

#endif
