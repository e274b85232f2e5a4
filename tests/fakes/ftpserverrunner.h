#ifndef KYTESXI_FTPSERVERRUNNER_H
#define KYTESXI_FTPSERVERRUNNER_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A private FTP server for tests on 127.0.0.1 with a port and a root folder of its own, one of
// two real servers:
// - pyftpdlib (Debian's python3-pyftpdlib): one test user whose password reaches the server on
//   its standard input; plain FTP only.
//   With `otherWrite` off it has no rename right (the one with which pyftpdlib grants RNFR and
//   RNTO), as a server that takes uploads but refuses renaming.
// - vsftpd (Debian's vsftpd): a configuration written at start in the temporary folder, an
//   anonymous login (any password) with write, rename and delete rights, or with `otherWrite`
//   off the usual anonymous upload: new files only, no rename, delete or overwrite; as root it keeps its
//   usual privilege separation (sessions as the "ftp" user, chrooted to the root folder), as
//   another user it runs as that user. With TLS it presents the test certificate of CFakeTls
//   (trust it through KYTESXI_CA_FILE) and offers, or insists on, explicit FTPS.
// Started and stopped by the test (destruction stops it).
class CFtpServerRunner
{
public:
    enum class Server { PyFtpdLib, Vsftpd };
    enum class Tls {
        None,     // plain FTP only
        Offered,  // AUTH TLS answered, plain sessions allowed too
        Required, // logins and data only over TLS
    };
    struct Options {
        Server server = Server::PyFtpdLib;
        Tls tls = Tls::None; // vsftpd only
        int bytesPerSecond = 0; // > 0 slows every data transfer down to that rate
        bool otherWrite = true;  // rename (vsftpd: also delete and overwrite) allowed
    };

    static constexpr const char* kUser = "kytesxi"; // pyftpdlib's test user
    static constexpr const char* kAnonymous = "anonymous"; // vsftpd's login
    static constexpr const char* kPython = "/usr/bin/python3";
    static constexpr const char* kVsftpd = "/usr/sbin/vsftpd";

    explicit CFtpServerRunner(Options options);
    explicit CFtpServerRunner(int bytesPerSecond = 0);
    ~CFtpServerRunner();

    // False with the reason in `error` (a missing server says which package to install).
    bool start(QString* error);
    void stop();

    // "pyftpdlib", "vsftpd", "vsftpd_ftps_offered", "vsftpd_ftps_required", and
    // "pyftpdlib_no_rename" or "vsftpd_anonymous_upload" without other write: for test names.
    static QString describe(const Options& options);

    const Options& options() const { return m_options; }
    int port() const { return m_port; }
    QString user() const;
    QString password() const { return m_password; }
    // The folder the login sees as "/".
    QString root() const;
    // "ftp://127.0.0.1:<port>" + path.
    QString url(const QString& path) const;
    // A folder under root() that the server may write into, made with its parents.
    bool makeFolder(const QString& relative) const;
    // A file under root() that the server may read, and with `replaceable` overwrite too.
    bool writeFile(const QString& relative, const QByteArray& content, bool replaceable = false) const;
    // vsftpd's log so far (its FTP commands and answers); empty for pyftpdlib.
    QString log() const;

private:
    bool startPyFtpdLib(QString* error);
    bool startVsftpd(QString* error);
    bool writeVsftpdConfig(int port, QString* error) const;
    bool waitForGreeting(int timeoutMs) const;
    QString vsftpdConfig() const;
    void stopVsftpdSessions();

    Options m_options;
    std::unique_ptr<QTemporaryDir> mp_dir; // owned
    std::unique_ptr<QProcess> mp_process;  // owned
    int m_port = 0;
    QString m_password;
};

#endif
