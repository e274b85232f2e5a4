#ifndef KYTESXI_NAPIENV_H
#define KYTESXI_NAPIENV_H

#include <QString>

#include <functional>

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

    // Extra CA bundle named by KYTESXI_CA_FILE, trusted besides the system store; empty if unset.
    // A bundle that has become unusable since it was last looked at is named in the service's
    // log (once per cause), since its client only reports a failed connection.
    static QString caFile();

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
