#ifndef KYTESXI_NAPIENV_H
#define KYTESXI_NAPIENV_H

#include <QByteArray>
#include <QString>

#include <functional>

typedef struct x509_store_st X509_STORE;

// Reads the free space (bytes an unprivileged writer may still use) of the file system that
// holds `folder`; false when it cannot be read.
using FreeSpaceProbe = std::function<bool(const QString& folder, quint64& freeBytes)>;

// The environment seams the network client library reads: root prefix of its fixed paths, the
// time scale of its waits and the TLS trust settings. Callable from any thread.
class NapiEnv
{
public:
    // Bounds of one read of a peer's output (SSH command output, a TLS peer's answer): the most
    // bytes it collects, unless a connection sets its own, and how long it may take in all, in
    // seconds before time scaling. A peer that sends without end meets one or the other.
    static constexpr qint64 READ_MAX_BYTES = qint64(256) * 1024 * 1024;
    static constexpr int READ_DEADLINE_S = 600;

    // `seconds` divided by the service's time scale, never below 1.
    static int scaledSeconds(int seconds);

    // KYTESXI_TLS_INSECURE=1: TLS peers are not verified. Logged as a WARN the first time it
    // is seen, so a switched-off check never goes unnoticed.
    static bool tlsInsecure();

    // Path of the extra CA bundle named by KYTESXI_CA_FILE; empty if unset. A bundle that has
    // become unusable since it was last looked at is named in the service's log (once per
    // cause). TLS clients take caBundle() instead and never open the file themselves.
    static QString caFile();
    // The extra CA bundle as judged: true with its bytes in `pem` (empty when KYTESXI_CA_FILE is
    // unset); false while the file cannot be used, with `failure` naming the setting, the file
    // and the cause: a new TLS connection then fails before anything is sent. The file is read
    // without ever blocking and only as a regular file, again whenever it changes on disk.
    [[nodiscard]] static bool caBundle(QByteArray& pem, QString& failure);
    // Adds the certificates (and revocation lists) of a PEM bundle to `store`, as OpenSSL loads
    // a CA file; false with the cause when it holds none or one cannot be added.
    [[nodiscard]] static bool addCertificates(X509_STORE* store, const QByteArray& pem, QString& failure);

    // The service's download bounds (KYTESXI_DOWNLOAD_MAX_BYTES, KYTESXI_DOWNLOAD_RESERVE_BYTES).
    static qint64 downloadMaxBytes();
    static qint64 downloadReserveBytes();
    // The free space of `folder`'s file system through statvfs, without a log record (it is read
    // again and again while a download runs).
    static bool freeSpaceOf(const QString& folder, quint64& freeBytes);

private:
    NapiEnv() = delete;
};

#endif
