#ifndef KYTESXI_FTPSERVERRUNNER_H
#define KYTESXI_FTPSERVERRUNNER_H

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A private FTP server for tests: pyftpdlib (Debian's python3-pyftpdlib) on 127.0.0.1 with a
// free port, a root folder of its own and one test user whose password reaches the server on
// its standard input. Started and stopped by the test (destruction stops it).
class CFtpServerRunner
{
public:
    static constexpr const char* kUser = "kytesxi";
    static constexpr const char* kPython = "/usr/bin/python3";

    // `bytesPerSecond` > 0 slows every data transfer down to that rate.
    explicit CFtpServerRunner(int bytesPerSecond = 0);
    ~CFtpServerRunner();

    // False with the reason in `error` (a missing pyftpdlib says so).
    bool start(QString* error);
    void stop();

    int port() const { return m_port; }
    QString password() const { return m_password; }
    // The folder the test user sees as "/".
    QString root() const;
    // "ftp://127.0.0.1:<port>" + path.
    QString url(const QString& path) const;

private:
    int m_rate = 0;
    std::unique_ptr<QTemporaryDir> mp_dir; // owned
    std::unique_ptr<QProcess> mp_process;  // owned
    int m_port = 0;
    QString m_password;
};

#endif
