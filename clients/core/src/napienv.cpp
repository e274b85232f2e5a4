#include "napienv.h"

#include <QFile>
#include <QtGlobal>

#include <atomic>

#include <sys/statvfs.h>

#include "global.h"
#include "log.h"
#include "napilog.h"

int NapiEnv::scaledSeconds(int seconds)
{
    // Every caller bounds a peer's answer (a connection, a read, a whole request).
    const int scaled = CGlobal::scaledBoundMs(seconds * 1000) / 1000;
    return scaled < 1 ? 1 : scaled;
}

bool NapiEnv::tlsInsecure()
{
    static std::atomic<bool> warned{false};
    const bool insecure = qEnvironmentVariable("KYTESXI_TLS_INSECURE") == QLatin1String("1");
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

qint64 NapiEnv::downloadMaxBytes()
{
    return CGlobal::downloadMaxBytes();
}

qint64 NapiEnv::downloadReserveBytes()
{
    return CGlobal::downloadReserveBytes();
}

bool NapiEnv::freeSpaceOf(const QString& folder, quint64& freeBytes)
{
    struct statvfs info;
    if (folder.isEmpty() || ::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return false;
    freeBytes = quint64(info.f_bavail) * quint64(info.f_frsize);
    return true;
}
