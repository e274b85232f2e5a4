#include "napienv.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>

#include <atomic>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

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
QByteArray g_caFileBytes; // the bundle as last judged usable
QString g_caFileCause;    // empty while the bundle is usable

// The bundle is checked at start-up; one that becomes unusable later (removed, replaced by a
// malformed or special file) makes every new TLS connection fail in its client before anything
// is sent, while connections already open go on. The service's log names the file and the
// cause once, when it happens, and says when the bundle serves again. The file is read here
// only, without blocking and only as a regular file, and the clients trust the bytes judged:
// none of them opens it, so a FIFO put in its place holds no thread.
bool judgeCaFile(const QString& path, QByteArray& bytes, QString& failure)
{
    const CaFileLook look = CaFileLook::of(path);
    QMutexLocker locker(&g_caFileMutex);
    if (path != g_caFileJudgedPath || !(look == g_caFileJudgedLook)) {
        QByteArray content;
        QString cause;
        const bool usable = CGlobal::readCaFile(content, cause);
        const bool firstLook = g_caFileJudgedPath != path;
        g_caFileJudgedPath = path;
        // Judged again at the next look when the file changed while it was read.
        g_caFileJudgedLook = CaFileLook::of(path) == look ? look : CaFileLook();
        if (usable) {
            if (!g_caFileCause.isEmpty() && !firstLook)
                KYT_LOG_INFO(QStringLiteral("KYTESXI_CA_FILE %1 can be used again").arg(path));
            g_caFileCause.clear();
            g_caFileBytes = content;
        } else {
            g_caFileBytes.clear();
            if (cause != g_caFileCause) {
                g_caFileCause = cause;
                const QString text = QStringLiteral("%1; new TLS connections fail until it is mended").arg(cause);
                KYT_LOG_ERROR(text);
                NAPI_LOG_ERROR(text);
            }
        }
    }
    bytes = g_caFileBytes;
    failure = g_caFileCause;
    return failure.isEmpty();
}

} // namespace

QString NapiEnv::caFile()
{
    const QString path = qEnvironmentVariable("KYTESXI_CA_FILE");
    if (!path.isEmpty()) {
        QByteArray bytes;
        QString failure;
        (void)judgeCaFile(path, bytes, failure);
    }
    return path;
}

bool NapiEnv::caBundle(QByteArray& pem, QString& failure)
{
    pem.clear();
    failure.clear();
    const QString path = qEnvironmentVariable("KYTESXI_CA_FILE");
    if (path.isEmpty())
        return true;
    return judgeCaFile(path, pem, failure);
}

bool NapiEnv::addCertificates(X509_STORE* store, const QByteArray& pem, QString& failure)
{
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), pem.size()), &BIO_free);
    STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!infos) {
        failure = QStringLiteral("OpenSSL refuses the bundle");
        ERR_clear_error();
        return false;
    }
    // What X509_STORE_load_file takes from a PEM file: its certificates and revocation lists.
    int added = 0;
    bool fine = true;
    for (int i = 0; i < sk_X509_INFO_num(infos) && fine; ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509) {
            fine = X509_STORE_add_cert(store, info->x509) == 1;
            ++added;
        }
        if (fine && info->crl) {
            fine = X509_STORE_add_crl(store, info->crl) == 1;
            ++added;
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    if (!fine || added == 0) {
        failure = fine ? QStringLiteral("the bundle holds no PEM certificate")
                       : QStringLiteral("a certificate of the bundle cannot be added to the store");
        return false;
    }
    return true;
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
