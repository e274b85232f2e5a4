#ifndef KYTESXI_FAKETLS_H
#define KYTESXI_FAKETLS_H

#include <QString>

// Test CA and a server certificate signed by it, made once per process with the `openssl`
// command in a temporary folder that lives until the process ends. The server certificate names
// 127.0.0.1 to 127.0.0.<kLoopbackHostsInCertificate>, ::1 and localhost. Nothing of it is kept
// anywhere else.
struct CFakeTlsFiles {
    bool valid = false;
    QString error;            // why the files could not be made
    QString directory;
    QString caCertificate;    // PEM; hand to KYTESXI_CA_FILE to trust the fakes
    QString serverCertificate; // PEM
    QString serverKey;        // PEM, EC P-256
    QString otherCaCertificate; // a second CA that signed nothing the fakes present
};

class CFakeTls
{
public:
    static constexpr int kLoopbackHostsInCertificate = 254;

    static const CFakeTlsFiles& files();

private:
    CFakeTls() = delete;
};

#endif
