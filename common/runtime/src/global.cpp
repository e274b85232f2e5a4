/*
 * Defines CGlobal's static members; the logger pointer starts out null.
 */
#include "global.h"

#include "logger.h"

QDir CGlobal::g_engineTmpDir;
QString CGlobal::g_gLogFilepath;
QString CGlobal::g_dyvkytESXIVersion = QStringLiteral("2.8.0.0");
QDir CGlobal::g_databaseDir;
CLogger* CGlobal::gp_logger = nullptr;
