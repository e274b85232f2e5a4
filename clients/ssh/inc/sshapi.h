#ifndef KYTESXI_SSHAPI_H
#define KYTESXI_SSHAPI_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <atomic>

#include "connectionerror.h"

class QFile;
struct _LIBSSH2_SESSION;
struct _LIBSSH2_CHANNEL;
typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;
typedef struct _LIBSSH2_CHANNEL LIBSSH2_CHANNEL;

// SSH client of one connection: a session over a socket of its own, password,
// keyboard-interactive or public-key login, then a shell on a terminal or exec channels, and SCP
// copies in both directions. Lives on its connection worker's thread and is used only there.
//
// The session is non-blocking: every step that libssh2 answers with "try again" waits on the
// socket with poll() and ends at a deadline. The server's host key is checked before any
// credential leaves: against a pinned SHA-256 fingerprint when one is given, otherwise against
// the service's known-hosts file; a mismatch or an unknown key refuses the connection.
//
// Commands given to ExecCommand and SShExecCommand run on the remote shell as they stand. A
// caller must never build that text from outside data without quoting each value for the
// remote shell.
class SshAPI : public QObject
{
    Q_OBJECT
public:
    static constexpr int DEFAULT_PORT = 22;
    // Bound of each set-up step (handshake, login, channel open, close), in seconds before
    // time scaling.
    static constexpr int STEP_TIMEOUT_S = 30;
    // Bound of a whole SCP transfer, in seconds before time scaling. Besides it, a transfer
    // fails when no byte moves for the configured timeout or the step bound, whichever is
    // longer: the configured timeout is sized for interactive reads (1 s by default) and would
    // cut a copy short at the first hiccup of a loaded server.
    static constexpr int TRANSFER_LIMIT_S = 3600;
    // Bound of one shell write, in seconds before time scaling.
    static constexpr int WRITE_LIMIT_S = 300;
    // Silence that ends a read once output has come.
    static constexpr int SILENCE_MS = 1000;
    // Passes in a row without standard output (the socket woke for something else) that end
    // an exec read.
    static constexpr int EXEC_EMPTY_PASSES = 12;

    explicit SshAPI(QObject* parent = nullptr);
    ~SshAPI() override;

    // How the server's host key is trusted. `pinnedFingerprint`: "SHA256:<base64>" as ssh-keygen
    // prints it, or 64 hex digits; when set, it alone decides. `trustNewHost`: an unknown host's
    // key is recorded in the known-hosts file at first contact (a recorded key is still
    // enforced).
    void SetHostKeyPolicy(const QString& pinnedFingerprint, bool trustNewHost);
    // The known-hosts file (mode 0600) under the service's folder.
    static QString knownHostsPath();
    // "SHA256:<base64 without padding>" of the connected server's key; empty without session.
    QString HostKeyFingerprint() const;

    // ---- connecting: each returns 0 or the first failing step's code ----
    [[nodiscard]] int connectSSH(QString host, QString user, QString password, int port = DEFAULT_PORT);
    [[nodiscard]] int connectSSHExecMode(QString host, QString user, QString password, int port = DEFAULT_PORT);
    [[nodiscard]] int connectSSH(QString host, QString user, QString spare, QString privateKeyFile,
                                 QString passphrase, int port = DEFAULT_PORT);
    [[nodiscard]] int connectSSHExecMode(QString host, QString user, QString spare, QString privateKeyFile,
                                         QString passphrase, int port = DEFAULT_PORT);
    [[nodiscard]] int createSession(QString host, int port = DEFAULT_PORT);
    [[nodiscard]] int AuthenticateHost(QString user, QString password);
    [[nodiscard]] int AuthenticateWithKeys(QString user, QString spare, QString privateKeyFile, QString passphrase);
    [[nodiscard]] int OpenShell();
    [[nodiscard]] int OpenChannel();

    // ---- channel use ----
    // Writes the command into the shell byte for byte; the caller supplies the line end. Unread
    // output of earlier commands is dropped after every write attempt.
    [[nodiscard]] int ExecCommand(QString command);
    // Runs the command on an exec channel; a channel that already ran one is replaced first.
    [[nodiscard]] int SShExecCommand(QString command);
    // Output collected until the channel ends or stays silent: a read waits the configured
    // timeout for the first data and then ends after a second of silence. An exec read also
    // ends after 12 passes in a row that found no standard output while the socket woke.
    // 0, or 79 on a read failure, 1087 when the output reached the size bound and 1088 when the
    // read reached its deadline (SetReadBounds), with what was read before kept in `out`, which
    // never passes the bound. Shell reads take standard error too; exec reads the standard
    // stream only.
    [[nodiscard]] int ReadData(QByteArray& out);
    [[nodiscard]] int TryReadSshExecData(QByteArray& out);
    // The same read as TryReadSshExecData.
    [[nodiscard]] int ReadSshExecData(QByteArray& out);
    [[nodiscard]] int modifyPtySize(int width, int height);

    // SCP copies. GetFile writes beside the target and renames it into place only when the
    // whole file arrived, so a failed copy never leaves a partial file under the target's name.
    // The remote path is taken as it stands (blanks, quotes and text outside ASCII reach the
    // server quoted); an empty one or one with a control character is refused (1002).
    [[nodiscard]] int GetFile(QString localPath, QString remotePath);
    [[nodiscard]] int PutFile(QString localPath, QString remotePath);

    bool IsConnectionActive() const;
    // Whether output waits: data libssh2 holds already, or the socket turning readable within
    // the time.
    bool IsDataAvailableWithTime(unsigned seconds, unsigned microseconds);
    bool IsDataAvailable();
    void SetTimeoutValue(unsigned seconds);
    unsigned GetTimeoutValue() const;
    // Cuts a running wait short when the flag is set (owned by the caller).
    void SetAbortFlag(const std::atomic<bool>* flag);
    // Bounds of each read: the most bytes it collects and how long it may take in all. 0 or less
    // for either: the library's bound (NapiEnv::READ_MAX_BYTES, NapiEnv::READ_DEADLINE_S scaled).
    void SetReadBounds(qint64 maxBytes, int deadlineMs = 0);

    void CloseChannel();
    void disconnectSession();

signals:
    // Bytes done and total of the running SCP copy.
    void TransferProgress(qint64 done, qint64 total);

private:
    enum class Wait { Ready, TimedOut, Aborted };
    // Waits for the socket in the direction libssh2 is blocked on, at most `maxMs`, never past
    // `deadline`.
    Wait waitSocket(int maxMs, const QDeadlineTimer& deadline);
    int stepMs() const;
    int idleMs() const;
    int stallMs() const;
    // Connects the TCP socket of the session and keeps it; the socket, or -1 (logged).
    int connect_to_host(const QString& host, int port, const QDeadlineTimer& deadline);
    // A connected TCP socket to host:port within the deadline, or -1 (logged).
    int BSD_Sock(const QString& host, int port, const QDeadlineTimer& deadline);
    // Sends the file's bytes on an SCP channel; CE_SUCCESS, or the failure's code (logged).
    [[nodiscard]] int scp_write_file(QFile& file, LIBSSH2_CHANNEL* channel, qint64 total, const QString& remotePath,
                                     const QDeadlineTimer& deadline);
    [[nodiscard]] int checkHostKey(const QString& host, int port);
    [[nodiscard]] int openSessionChannel(LIBSSH2_CHANNEL** channel);
    [[nodiscard]] int readChannel(bool withStandardError, QByteArray& out);
    // Closes and frees a channel, waiting at most the step bound.
    void freeChannel(LIBSSH2_CHANNEL* channel);
    QString lastError() const;
    void clearSecrets();

    // libssh2's keyboard-interactive callback, which reaches the session's client through the
    // session's abstract pointer.
    friend struct SshKeyboardAnswer;

    Q_DISABLE_COPY(SshAPI)

    LIBSSH2_SESSION* mp_session = nullptr; // owned
    LIBSSH2_CHANNEL* mp_channel = nullptr; // owned
    int m_socket = -1;
    QString m_host;
    int m_port = DEFAULT_PORT;
    QByteArray m_user;
    QByteArray m_password;   // cleared after the login
    QByteArray m_privateKeyFile;
    QByteArray m_passphrase; // cleared after the login
    bool m_hostKeyVerified = false;
    bool m_shellMode = false;
    bool m_execStarted = false;
    QString m_pinnedFingerprint;
    bool m_trustNewHost = false;
    unsigned m_timeout = 1;
    qint64 m_readMaxBytes = 0; // 0: NapiEnv::READ_MAX_BYTES
    int m_readDeadlineMs = 0;  // 0: NapiEnv::READ_DEADLINE_S, scaled
    const std::atomic<bool>* mp_abort = nullptr; // not owned
};

#endif
