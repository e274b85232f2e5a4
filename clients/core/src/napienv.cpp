#include "napienv.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>

#include <atomic>

#include <sys/stat.h>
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

namespace {

// What the CA bundle looked like when it was last judged: judged again only when this changes,
// so that a request does not parse the bundle each time.
struct CaFileLook {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    struct timespec modified = {};
    struct timespec changed = {};

    static CaFileLook of(const QString& path)
    {
        CaFileLook look;
        struct stat st;
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return look;
        look.exists = true;
        look.device = st.st_dev;
        look.inode = st.st_ino;
        look.mode = st.st_mode;
        look.size = st.st_size;
        look.modified = st.st_mtim;
        look.changed = st.st_ctim;
        return look;
    }
    bool operator==(const CaFileLook& other) const
    {
        return exists == other.exists && device == other.device && inode == other.inode && mode == other.mode
               && size == other.size && modified.tv_sec == other.modified.tv_sec
               && modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec
               && changed.tv_nsec == other.changed.tv_nsec;
    }
};

QMutex g_caFileMutex;
QString g_caFileJudgedPath;
CaFileLook g_caFileJudgedLook;
QString g_caFileCause; // empty while the bundle is usable

// The bundle is checked at start-up; one that becomes unusable later (removed, replaced by a
// malformed or special file) makes every TLS request fail in its client with a connection
// error. The service's log names the file and the cause once, when it happens, and says when
// the bundle serves again.
void noteCaFileState(const QString& path)
{
    const CaFileLook look = CaFileLook::of(path);
    QMutexLocker locker(&g_caFileMutex);
    if (path == g_caFileJudgedPath && look == g_caFileJudgedLook)
        return;
    QString cause;
    const bool usable = CGlobal::checkCaFile(cause);
    const bool firstLook = g_caFileJudgedPath != path;
    g_caFileJudgedPath = path;
    g_caFileJudgedLook = look;
    if (usable) {
        if (!g_caFileCause.isEmpty() && !firstLook)
            KYT_LOG_INFO(QStringLiteral("KYTESXI_CA_FILE %1 can be used again").arg(path));
        g_caFileCause.clear();
        return;
    }
    if (cause == g_caFileCause)
        return;
    g_caFileCause = cause;
    const QString text = QStringLiteral("%1; every TLS request fails until it is mended").arg(cause);
    KYT_LOG_ERROR(text);
    NAPI_LOG_ERROR(text);
}

} // namespace

QString NapiEnv::caFile()
{
    const QString path = qEnvironmentVariable("KYTESXI_CA_FILE");
    if (!path.isEmpty())
        noteCaFileState(path);
    return path;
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
