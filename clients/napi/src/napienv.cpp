/*
 * Reads the process environment for settings that redirect paths, shorten waits and control TLS
 * checks. The time scale is read once and then kept, while the other variables are read again on
 * each call. Only the TLS warning keeps further state, a flag that limits it to one report per
 * process.
 */
#include "napienv.h"

#include <QtGlobal>

#include <atomic>

#include "log.h"
#include "napilog.h"

// With a root of "/tmp/r/", "/etc/x" becomes "/tmp/r/etc/x" and "etc/x" gives the same. A root of
// "/" shrinks to an empty prefix, so absolute paths stay unchanged.
QString NapiEnv::rootPath(const QString& path)
{
    const QString root = qEnvironmentVariable("KYTESXI_ROOT");
    if (root.isEmpty())
        return path;
    QString prefix = root;
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    return path.startsWith(QLatin1Char('/')) ? prefix + path : prefix + QLatin1Char('/') + path;
}

// Integer division rounds down and the result is held at 1 or more: with a scale of 10, 25 gives 2
// and 5 gives 1 rather than 0. An unset, non-numeric or non-positive scale counts as 1.
int NapiEnv::scaledSeconds(int seconds)
{
    static const int scale = [] {
        bool ok = false;
        const int value = qEnvironmentVariableIntValue("KYTESXI_TIME_SCALE", &ok);
        return ok && value > 0 ? value : 1;
    }();
    const int scaled = seconds / scale;
    return scaled < 1 ? 1 : scaled;
}

bool NapiEnv::tlsInsecure()
{
    static std::atomic<bool> warned{false};
    const bool insecure = qEnvironmentVariable("KYTESXI_TLS_INSECURE") == QLatin1String("1");
    // The atomic exchange lets exactly one caller see false, so threads arriving together still
    // log the warning once.
    if (insecure && !warned.exchange(true)) {
        const QString text = QStringLiteral(
            "KYTESXI_TLS_INSECURE=1: TLS peer certificates and host names are NOT verified");
        KYT_LOG_WARN(text);
        NAPI_LOG_WARN(text);
    }
    return insecure;
}

QString NapiEnv::caFile()
{
    return qEnvironmentVariable("KYTESXI_CA_FILE");
}
