#ifndef KYTESXI_SSHDRUNNER_H
#define KYTESXI_SSHDRUNNER_H

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A private OpenSSH server for tests: its own configuration, host key, port on 127.0.0.1 and a
// test user whose password and key exist only in a temporary folder. The user is seen only by
// this server: it runs in a mount namespace of its own, where copies of the account files that
// name the user replace the machine's. Started and stopped by the test (destruction stops it).
//
// With keyboard-interactive rounds in its options it runs instead a small SSH server of
// Python's paramiko (Debian's python3-paramiko) that serves exactly those challenges, whatever
// their prompts, which sshd's PAM conversation cannot: the login of any user succeeds when every
// answer of every round is the password, and a session channel may then be opened. Its log
// names each round's count of answers and of answers that were the password.
class CSshdRunner
{
public:
    static constexpr const char* kUser = "kytesxitest";
    static constexpr const char* kSshd = "/usr/sbin/sshd";
    static constexpr const char* kPython = "/usr/bin/python3";

    struct Options {
        bool password = true;            // "password" method
        bool keyboardInteractive = true; // "keyboard-interactive" method (through PAM)
        // Type of the server's one host key (ssh-keygen -t): the only type it offers.
        QString hostKeyType = QStringLiteral("ed25519");
        // One challenge per entry, with these prompts; empty: OpenSSH.
        QList<QStringList> keyboardRounds;
    };

    explicit CSshdRunner(Options options);
    CSshdRunner() : CSshdRunner(Options()) {}
    ~CSshdRunner();

    // Makes the files and starts the server; false with the reason in `error` (a missing
    // server binary says so).
    bool start(QString* error);
    void stop();

    int port() const { return m_port; }
    QString password() const { return m_password; }
    QString home() const;
    // A private key whose public half the server accepts for the test user (OpenSSH format).
    QString clientKeyFile() const;
    // The server's host key as "SHA256:<base64>".
    QString hostKeyFingerprint() const { return m_fingerprint; }
    // A known-hosts line naming this server with its real key, or with a key it does not have
    // (always an ed25519 key, whatever type the server's own key is).
    QString knownHostsLine() const;
    QString foreignKnownHostsLine() const;
    // The server's log so far.
    QString log() const;
    // Waits (bounded) until `text` occurs at least `count` times in the log.
    bool waitForLog(const QString& text, int count, int timeoutMs) const;

private:
    bool makeFiles(QString* error);
    bool makeHostKey(QString* error);
    bool startParamiko(QString* error);
    bool run(const QString& program, const QStringList& arguments, QByteArray* output, QString* error,
             const QByteArray& input = QByteArray());

    Options m_options;
    std::unique_ptr<QTemporaryDir> mp_dir; // owned
    std::unique_ptr<QProcess> mp_process;  // owned
    int m_port = 0;
    QString m_password;
    QString m_fingerprint;
    QString m_hostKeyPublic;
    QString m_foreignKeyPublic;
};

#endif
