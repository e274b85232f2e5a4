#ifndef KYTESXI_NAPIENV_H
#define KYTESXI_NAPIENV_H

#include <QString>

// The environment seams the network client library reads: root prefix of its fixed paths, the
// time scale of its waits and the TLS trust settings. Callable from any thread.
//
// TODO(lead, merge): rootPath() and scaledSeconds() stand in for CGlobal::rootPath(path) and
// CGlobal::scaledMs(ms) (seconds: scaledMs(seconds * 1000) / 1000, at least 1); switch both
// over and drop them here.
class NapiEnv
{
public:
    // `path` with the value of KYTESXI_ROOT in front when that is set.
    static QString rootPath(const QString& path);

    // `seconds` divided by KYTESXI_TIME_SCALE (read once; default 1), never below 1.
    static int scaledSeconds(int seconds);

    // KYTESXI_TLS_INSECURE=1: TLS peers are not verified. Logged as a WARN the first time it
    // is seen, so a switched-off check never goes unnoticed.
    static bool tlsInsecure();

    // Extra CA bundle named by KYTESXI_CA_FILE, trusted besides the system store; empty if unset.
    static QString caFile();

private:
    NapiEnv() = delete;
};

#endif
