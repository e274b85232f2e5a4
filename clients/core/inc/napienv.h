#ifndef KYTESXI_NAPIENV_H
#define KYTESXI_NAPIENV_H

#include <QString>

// The environment seams the network client library reads: root prefix of its fixed paths, the
// time scale of its waits and the TLS trust settings. Callable from any thread.
class NapiEnv
{
public:
    // `seconds` divided by the service's time scale, never below 1.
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
