#ifndef KYTESXI_GLOBAL_H
#define KYTESXI_GLOBAL_H

#include <QDir>
#include <QString>

class CLogger;

// All-static utility class of the service: process-wide settings, processes, files, the named
// pipe, credential encryption and signature checks. Its statics are written on the main
// thread during start-up only; every operation may be called from any thread afterwards.
class CGlobal
{
public:
    // ---- process-wide settings and start-up ----
    static QDir g_engineTmpDir;
    static QString g_gLogFilepath;
    static QString g_dyvkytESXIVersion;
    static QDir g_databaseDir;
    static CLogger* gp_logger;

    // ---- environment seams (root prefix, time scale, peer port) ----

    // ---- processes and shell commands ----

    // ---- files, folders and the named pipe ----

    // ---- credential encryption ----

    // ---- file signature verification ----

    // ---- console and removable devices ----

private:
    CGlobal() = default;
    virtual ~CGlobal() = default;
    virtual void neverInstantiated() = 0;
};

#endif
