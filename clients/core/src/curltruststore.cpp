#include "curltruststore.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

#include <atomic>

#include "global.h"
#include "napienv.h"
#include "napilog.h"

namespace {

// Distinct sets of files seen by a process are few (libcurl's bundle, the configured extra
// bundle, a WBEM trust store); a bound keeps a stream of rewritten files from piling up stores.
const int kMaxCachedStores = 16;

std::atomic<int> g_storesBuilt{0};

QString openSslReason()
{
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0)
        return QStringLiteral("unreadable");
    char text[256] = {};
    ERR_error_string_n(error, text, sizeof(text));
    return QString::fromLatin1(text);
}

// Most bytes of a CA file that its digest reads; a bundle is a few hundred kilobytes.
const qint64 kMaxDigestedBytes = qint64(64) << 20;
// Files whose digest is remembered at once.
const int kMaxDigestedFiles = 64;

// A trusted file's bytes, read without ever blocking and only from a regular file: a FIFO or a
// device named where a CA bundle belongs would otherwise hold the transfer's thread in open()
// for good. False with the cause when it cannot be read so.
bool readTrustedFile(const QByteArray& path, QByteArray& content, QString& failure)
{
    if (!CGlobal::readRegularFile(QFile::decodeName(path), kMaxDigestedBytes, content, failure))
        return false;
    if (content.size() > kMaxDigestedBytes) {
        failure = QStringLiteral("it is larger than %1 bytes").arg(kMaxDigestedBytes);
        return false;
    }
    return true;
}

QByteArray timeText(const struct timespec& time)
{
    return QByteArray::number(qlonglong(time.tv_sec)) + '.' + QByteArray::number(qlonglong(time.tv_nsec));
}

// SHA-256 of a file's content, read again whenever its state on disk (inode, size, times of
// modification and of change) is not the one it was read in: a rewrite that keeps the size
// and sets the modification time back still changes the time of change. Empty when the file
// cannot be read.
QByteArray contentDigest(const QByteArray& path, const struct stat& info)
{
    static QMutex mutex;
    static QHash<QByteArray, QPair<QByteArray, QByteArray>> digests; // path -> (state, digest)
    const QByteArray state = QByteArray::number(qulonglong(info.st_ino)) + '\0' + QByteArray::number(qlonglong(info.st_size))
                             + '\0' + timeText(info.st_mtim) + '\0' + timeText(info.st_ctim);
    {
        QMutexLocker lock(&mutex);
        const auto known = digests.constFind(path);
        if (known != digests.constEnd() && known->first == state)
            return known->second;
    }
    QByteArray content;
    QString failure;
    if (!readTrustedFile(path, content, failure))
        return QByteArray();
    const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
    QMutexLocker lock(&mutex);
    if (digests.size() >= kMaxDigestedFiles)
        digests.clear();
    digests.insert(path, qMakePair(state, digest));
    return digest;
}

// A file's identity for the cache and for the TLS sessions that trust it: its path and the
// digest of its content, so that a replaced or rewritten bundle is read again and its sessions
// are never resumed under the old one.
QByteArray fileKey(const QByteArray& path)
{
    struct stat info = {};
    QByteArray key = path;
    if (!path.isEmpty() && ::stat(path.constData(), &info) == 0) {
        const QByteArray digest = contentDigest(path, info);
        // Unreadable: its state on disk stands in, and loading it fails the handshake anyway.
        key += '\0' + (digest.isEmpty() ? QByteArray::number(qulonglong(info.st_ino)) + '\0' + timeText(info.st_ctim)
                                         : digest);
    }
    return key + '\n';
}

class SharedStores
{
public:
    ~SharedStores()
    {
        for (X509_STORE* store : qAsConst(m_stores))
            X509_STORE_free(store);
    }

    // A new reference to the store of these files, or null (with `failure`) when one of them
    // cannot be read.
    // `key` receives the identity of the set of files.
    X509_STORE* acquire(const QByteArray& caFile, const QByteArray& caPath, const QList<QByteArray>& extraFiles,
                        QByteArray& key, QString& failure)
    {
        key = fileKey(caFile) + caPath + '\n';
        for (const QByteArray& file : extraFiles)
            key += fileKey(file);
        QMutexLocker lock(&m_mutex);
        X509_STORE* store = m_stores.value(key, nullptr);
        if (!store) {
            store = build(caFile, caPath, extraFiles, failure);
            if (!store)
                return nullptr;
            if (m_stores.size() >= kMaxCachedStores) {
                // Handles still at work keep their own references.
                for (X509_STORE* old : qAsConst(m_stores))
                    X509_STORE_free(old);
                m_stores.clear();
            }
            m_stores.insert(key, store);
        }
        X509_STORE_up_ref(store);
        return store;
    }

private:
    static X509_STORE* build(const QByteArray& caFile, const QByteArray& caPath, const QList<QByteArray>& extraFiles,
                             QString& failure)
    {
        X509_STORE* store = X509_STORE_new();
        if (!store) {
            failure = QStringLiteral("no memory for a certificate store");
            return nullptr;
        }
        // What libcurl sets on a store it fills itself: the trusted certificates are tried first,
        // and a trusted intermediate ends a chain.
        X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        QList<QByteArray> files;
        if (!caFile.isEmpty())
            files << caFile;
        files << extraFiles;
        for (const QByteArray& file : qAsConst(files)) {
            QByteArray content;
            QString cause;
            if (!readTrustedFile(file, content, cause) || !NapiEnv::addCertificates(store, content, cause)) {
                failure = QStringLiteral("cannot load the CA file %1: %2").arg(QFile::decodeName(file), cause);
                X509_STORE_free(store);
                return nullptr;
            }
        }
        // The folder is looked up by hash at handshake time, as libcurl does with it.
        if (!caPath.isEmpty() && X509_STORE_load_path(store, caPath.constData()) != 1) {
            failure = QStringLiteral("cannot use the CA folder %1: %2").arg(QFile::decodeName(caPath), openSslReason());
            X509_STORE_free(store);
            return nullptr;
        }
        ++g_storesBuilt;
        return store;
    }

    QMutex m_mutex;
    QHash<QByteArray, X509_STORE*> m_stores; // one reference each
};

SharedStores& sharedStores()
{
    static SharedStores stores;
    return stores;
}

} // namespace

// The files as the last client that looked them up found them, and the store and identity they
// gave: a new client (a processor's connection, made for each processor of a walk) whose files
// look the same takes both without the look-up's second look at the files and its digests.
struct CurlTrustStore::LastLookUp {
    QMutex mutex;
    QVector<FileState> filesState;
    QByteArray systemPath;
    QByteArray trustKey;
    X509_STORE* store = nullptr; // one reference of its own
};

CurlTrustStore::LastLookUp& CurlTrustStore::lastLookUp()
{
    // Never freed: clients of any thread may ask until the very end of the process.
    static LastLookUp* const last = new LastLookUp();
    return *last;
}

bool CurlTrustStore::takeLastLookUp(const QVector<FileState>& state, const QByteArray& systemPath)
{
    LastLookUp& last = lastLookUp();
    QMutexLocker lock(&last.mutex);
    if (!last.store || last.filesState != state || last.systemPath != systemPath)
        return false;
    X509_STORE_up_ref(last.store);
    mp_store = last.store;
    m_trustKey = last.trustKey;
    return true;
}

void CurlTrustStore::rememberLookUp(const QVector<FileState>& state, const QByteArray& systemPath) const
{
    LastLookUp& last = lastLookUp();
    QMutexLocker lock(&last.mutex);
    if (last.store == mp_store && last.filesState == state && last.systemPath == systemPath)
        return;
    X509_STORE_up_ref(mp_store);
    X509_STORE_free(last.store);
    last.store = mp_store;
    last.filesState = state;
    last.systemPath = systemPath;
    last.trustKey = m_trustKey;
}

CurlTrustStore::~CurlTrustStore()
{
    X509_STORE_free(mp_store);
}

bool CurlTrustStore::apply(CURL* handle, const QList<QByteArray>& extraFiles, const QString& logPrefix)
{
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &CurlTrustStore::contextHook) != CURLE_OK) {
        X509_STORE_free(mp_store);
        mp_store = nullptr;
        m_trustKey.clear();
        m_filesState.clear();
        return false;
    }
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this);

    // libcurl's built-in trust, read before it is switched off on the handle.
    char* caFile = nullptr;
    char* caPath = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CAINFO, &caFile);
    curl_easy_getinfo(handle, CURLINFO_CAPATH, &caPath);
    const QByteArray systemFile(caFile);
    const QByteArray systemPath(caPath);
    // Every request looks at the files again, so a changed file is read on the next one; files
    // that look as they did at this client's last request keep its store and identity, without
    // the digests and the process-wide look-ups.
    QVector<FileState> state;
    state.reserve(extraFiles.size() + 1);
    state.append(FileState::of(systemFile));
    for (const QByteArray& file : extraFiles)
        state.append(FileState::of(file));
    if (!mp_store || state != m_filesState || systemPath != m_systemPath) {
        const QByteArray keptTrust = m_trustKey;
        X509_STORE_free(mp_store);
        mp_store = nullptr;
        m_trustKey.clear();
        m_filesState.clear();
        if (takeLastLookUp(state, systemPath)) {
            m_filesState = state;
            m_systemPath = systemPath;
        } else {
            QString failure;
            mp_store = sharedStores().acquire(systemFile, systemPath, extraFiles, m_trustKey, failure);
            if (mp_store) {
                m_filesState = state;
                m_systemPath = systemPath;
                rememberLookUp(state, systemPath);
            } else {
                // No new connection can be verified (the hook fails each handshake), but the
                // connections a client keeps were verified under the trust it had: they go on,
                // so its identity stays until the files give a store again.
                m_trustKey = keptTrust;
                NAPI_LOG_ERROR(logPrefix + failure);
            }
        }
    }
    // libcurl would parse its bundle into each handshake's own store; the hook puts the shared
    // one in its place.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    return true;
}

CurlTrustStore::FileState CurlTrustStore::FileState::of(const QByteArray& path)
{
    FileState state;
    state.path = path;
    struct stat info = {};
    if (path.isEmpty() || ::stat(path.constData(), &info) != 0)
        return state;
    // The fields a file's digest is remembered under: a rewrite that keeps the size and sets the
    // modification time back still changes the time of change.
    state.present = true;
    state.inode = quint64(info.st_ino);
    state.size = qint64(info.st_size);
    state.modifiedSeconds = qint64(info.st_mtim.tv_sec);
    state.modifiedNanoseconds = qint64(info.st_mtim.tv_nsec);
    state.changedSeconds = qint64(info.st_ctim.tv_sec);
    state.changedNanoseconds = qint64(info.st_ctim.tv_nsec);
    return state;
}

bool CurlTrustStore::FileState::operator==(const FileState& other) const
{
    return present == other.present && inode == other.inode && size == other.size
           && modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds
           && changedSeconds == other.changedSeconds && changedNanoseconds == other.changedNanoseconds
           && path == other.path;
}

int CurlTrustStore::storesBuilt()
{
    return g_storesBuilt.load();
}

CURLcode CurlTrustStore::contextHook(CURL* handle, void* sslContext, void* data)
{
    Q_UNUSED(handle);
    const CurlTrustStore* self = static_cast<const CurlTrustStore*>(data);
    if (!self->mp_store)
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), self->mp_store);
    return CURLE_OK;
}
