#ifndef KYTESXI_CURLTRUSTSTORE_H
#define KYTESXI_CURLTRUSTSTORE_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVector>

#include <curl/curl.h>

typedef struct x509_store_st X509_STORE;

// The certificates a libcurl handle verifies its TLS peer against: libcurl's own CA bundle
// and folder, plus the extra CA files a client trusts. Left to itself, libcurl parses the whole
// bundle again for every handshake of a new handle, which with OpenSSL 3 costs more CPU than
// the request it serves; here each set of files is parsed once per process into a store that
// every handshake shares (OpenSSL counts its references and locks its look-ups). A file that
// changes on disk gives a new store on the next request. Every file is read here, without
// blocking and only as a regular file (libcurl never opens one itself), so a FIFO named as a
// bundle fails the handshakes instead of holding the thread; while no store can be made, the
// connections a client keeps go on under the trust they were verified with.
//
// One object per client: it holds the store of the client's running transfer and is the data
// of the handle's TLS context hook, so it must outlive the transfer. Used from one thread at a
// time; the shared stores are guarded inside.
class CurlTrustStore
{
public:
    CurlTrustStore() = default;
    ~CurlTrustStore();

    // Makes `handle` verify against the shared store of libcurl's trust and `extraFiles`. A file
    // that cannot be read fails the handshake with CURLE_SSL_CACERT_BADFILE, logged as an
    // error that starts with `logPrefix` ("FTP: ", say). False when the TLS backend has no
    // context hook: then the handle keeps libcurl's own trust and the caller decides what to
    // do with its extra files.
    bool apply(CURL* handle, const QList<QByteArray>& extraFiles, const QString& logPrefix = QString());

    // Identity of the set of files the last apply() trusts (paths and the digest of each file's
    // content); empty before that or when the backend has no context hook.
    QByteArray trustKey() const { return m_trustKey; }

    // Stores parsed since the process started; lets tests see that handshakes share them.
    static int storesBuilt();

private:
    CurlTrustStore(const CurlTrustStore&) = delete;
    CurlTrustStore& operator=(const CurlTrustStore&) = delete;

    static CURLcode contextHook(CURL* handle, void* sslContext, void* data);

    // One trusted file as it stands on disk.
    struct FileState {
        QByteArray path;
        bool present = false;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedSeconds = 0;
        qint64 modifiedNanoseconds = 0;
        qint64 changedSeconds = 0;
        qint64 changedNanoseconds = 0;

        static FileState of(const QByteArray& path);
        bool operator==(const FileState& other) const;
        bool operator!=(const FileState& other) const { return !(*this == other); }
    };

    struct LastLookUp;
    static LastLookUp& lastLookUp();
    // Takes the store and identity of the last look-up when the files stood as `state` then;
    // false when they did not (or nothing was looked up yet).
    bool takeLastLookUp(const QVector<FileState>& state, const QByteArray& systemPath);
    // Makes this client's store and identity the last look-up, for files standing as `state`.
    void rememberLookUp(const QVector<FileState>& state, const QByteArray& systemPath) const;

    X509_STORE* mp_store = nullptr; // one reference of its own
    QByteArray m_trustKey;
    // The files as they stood when mp_store was taken (libcurl's bundle first), and libcurl's CA
    // folder then.
    QVector<FileState> m_filesState;
    QByteArray m_systemPath;
};

#endif
