#ifndef KYTESXI_NAPI_H
#define KYTESXI_NAPI_H

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QRecursiveMutex>
#include <QSharedPointer>
#include <QString>

#include "connectionerror.h"
#include "napienv.h"
#include "qurlinfo.h"

class LinuxFirewall;
class NapiThread;
class ProxySettings;
class QThread;
class QUrl;
struct NapiShared;

// Held by the SSH client while it creates and starts a session.
extern QMutex globalSyncMutex;

// Connection facade: one remote endpoint reached over one protocol. Created, called, polled and
// deleted on the caller's thread; its requests run on a worker (NapiThread) on a thread of its
// own. Every request call answers at once with a NapiError; the outcome arrives in the status
// record, which the caller polls with GetCurrentStatus until `completed` is set.
class Napi : public QObject
{
    Q_OBJECT
public:
    enum ConnectionTypes {
        SSH = 0,
        FTP = 1,
        SFTP = 2,
        NFS = 3,
        HTTP = 4,
        HTTPS = 5,
        SMB = 6,
        WBEM = 10,
        SSL = 12,
        SOAP_ENCLOSURE = 13,
        SOAP_VIM25 = 14
    };
    // What GetCurrentConnectionType answers on an unusable facade.
    static constexpr int NO_CONNECTION_TYPE = 16;

    enum NapiCommands {
        CMD_LOGIN = 1,
        CMD_LOGIN_SESSION_KEY = 2,
        CMD_GET_FILE = 3,
        CMD_PUT_FILE = 4,
        CMD_LIST_DIRECTORY = 5,
        CMD_SEND_RAW_DATA = 6,
        CMD_POST_REST_DATA = 7,
        CMD_POST_REST_DATA_EXT = 8,
        CMD_READ_RAW_DATA = 10,
        CMD_CLOSE = 11,
        CMD_GET_REST_DATA = 12,
        CMD_GET_REST_DATA_EXT = 13,
        CMD_READ_DMTF_DATA = 14,
        CMD_READ_SOAP_DATA = 15,
        CMD_NONE = 17,
        CMD_MODIFY_TERM_SIZE = 18,
        CMD_DELETE_REST_DATA = 19,
        CMD_GET_HEAD = 20,
        CMD_EXECUTE_WMI_COMMAND = 21,
        CMD_EXECUTE_WMI_COMMAND_AND_WAIT = 22,
        CMD_WMI_CHECK_LAST_PROCESS_STATUS = 23,
        CMD_WMI_CHECK_PROCESS_STATUS = 24,
        CMD_CLEAN_WMI_EXECUTE_LOG_FILES = 25,
        CMD_GET_CIM_SERVICES_TICKET = 26,
        CMD_GET_MANAGED_HOST_LIST = 27,
        CMD_REBOOT_HOST = 30
    };

    // Immediate result of every facade call.
    enum NapiError {
        NAPI_NO_ERROR = 0,
        NAPI_ANOTHER_CONNECTION = 1,
        NAPI_NOT_CONNECTED = 2,
        NAPI_THREAD_CREATION_FAILED = 3,
        NAPI_INTERNAL_ERROR = 4,
        NAPI_NO_HOST = 5,
        NAPI_INVALID_URL = 6,
        NAPI_SERVICE_INIT_FAILED = 7,
        NAPI_COMMAND_IN_PROGRESS = 8,
        NAPI_CLOSE_REQUIRED = 9,
        NAPI_TESK_IN_TRANSITION = 1801,
        NAPI_AUXILIARY_BLADE = 1901,
        NAPI_ACTIVATION_PENDING = 1902
    };

    // Completion code of a request; the same numbers as ConnectionError.
    typedef ConnectionError NapiConnectionErrorCode;

    // Kind of WBEM result that ReadDMTFData renders, passed on to the WBEM client unchanged:
    // the property data of the last instance enumeration, or the output of the last method call.
    enum RequestType { REQUEST_DEFAULT = 0, REQUEST_PROPERTY_DATA = 0, REQUEST_METHOD_OUTPUT = 2 };

    // Protocol of a firewall port; the underlying type is fixed so that a number outside the
    // list, cast in, is refused as a value rather than read as an invalid enumerator.
    enum ProtocolType : int { TCP = 0, UDP = 1 };
    // Proxy host answered when the browser's auto-config URL is not the one asked about.
    static constexpr const char* UNMATCHED_SCRIPT_URL_PROXY_HOST = "proxy.invalid";

    struct ProxyHostData {
        QString host;
        int port = 0;
        QString user;
        QString password;
    };

    // Parameters and results of the command that is being posted or run.
    struct CommandDataStruct {
        QString url;                 // raw-data, REST and HEAD commands; an empty argument keeps it
        QString localPath;           // GetFile, PutFile
        QString remoteUrl;           // GetFile, PutFile
        QString listingPath;         // ListDirectory
        QString requestText;         // ReadDMTFData; the command or process of the WMI calls
        RequestType requestType = REQUEST_DEFAULT;
        QList<QUrlInfo> listing;     // result of ListDirectory
        bool listingFlag = false;
        bool listMode = false;       // raw data as a list of byte arrays
        QByteArray dataBuffer;       // request body, data to send, or data read
        QList<QByteArray> bufferList;
        QByteArray errorBuffer;      // file data received into memory, or the client's error text
        // Where the protocol client writes results, set by the worker for each command to objects
        // of its own (never the caller's, which a late completion could outlive): the REST and
        // HEAD body or the adapter's copy of a SOAP command record, the header lines, GetFile's
        // HTTP response code. Null when the caller asked for none.
        void* responseBody = nullptr;
        void* responseHeaders = nullptr;
        QString headerText;          // extra request headers, separated by commas
        int soapValue = 0;
        int timeout = 0;             // total limit of PostRestDataExt and ExecuteWMICommandandWait in
                                     // seconds, 0 for the default
        int* responseCode = nullptr;
        QByteArray receivedBody;     // the worker's REST and HEAD results, handed over on completion
        QByteArray receivedHeaders;
        int receivedHttpCode = 0;
        QString token;
        bool useToken = false;
        QString method;              // verb of PostRestDataExt
    };

    // Connection settings, shared with the worker.
    struct NapiInternalSettigs {
        ConnectionTypes connectionType = HTTP;
        QString host;
        bool redirect = true;
        int port = 0;
        QString user;
        QString password;
        QString scheme;
        bool shellMode = true;
        bool sshKeyLogin = false;
        // How the SSH server's host key is trusted (see SetSshHostKeyPolicy).
        QString sshHostKeyFingerprint;
        bool sshTrustNewHostKey = false;
        // FTP: TLS required instead of taken when the server offers it.
        bool ftpRequireTls = false;
        QString keyFile1;
        QString keyFile2;
        ProxyHostData httpProxy;
        ProxyHostData httpsProxy;
        ProxyHostData ftpProxy;
        ProxyHostData sshProxy;
        NapiThread* worker = nullptr;
        unsigned receiveTimeout = 60;
        unsigned sendTimeout = 60;
        quint64 chunkSize = 51200;
        QByteArray sessionKey;
        CommandDataStruct command;
        QString certificate1;
        QString certificate2;
        QString certificate3;
        int termWidth = 0;
        int termHeight = 0;
        QThread* thread = nullptr;
        // The worker runs each command inside the call that posts it, on the caller's thread,
        // instead of on a thread of its own (see SetWorkOnCallerThread).
        bool onCallerThread = false;
        // HTTP(S): a POST may ride the connection kept from the previous request (see
        // SetPostsOnKeptConnection).
        bool postsOnKeptConnection = false;
        // Seconds without a single byte after which a transfer is given up; 0 for the default.
        unsigned stallTimeout = 0;
        // Bounds of a download into a file (see SetDownloadLimits) and where the free space is
        // read (empty: statvfs).
        qint64 downloadMaxBytes = 0;
        qint64 downloadReserveBytes = -1;
        FreeSpaceProbe freeSpaceProbe;
        // The most bytes one read of SSH or TLS output collects; 0: NapiEnv::READ_MAX_BYTES.
        qint64 readMaxBytes = 0;
    };

    // What the caller polls. A copy is handed out; `completed` tells that the code and every
    // result of the request are in place.
    struct NapiStatusStruct {
        bool completed = true;
        NapiConnectionErrorCode code = CE_NOT_CONNECTED;
        QString remoteText;  // remote URL of the running file transfer
        QString localText;   // local path of the running file transfer
        int transferState = 2; // 0 download running, 1 upload running, 2 anything else
        qint64 done = 0;
        qint64 total = 0;
        long httpStatus = 0; // final HTTP status of the last exchange, 0 when none arrived
    };

    static constexpr int TRANSFER_DOWNLOAD = 0;
    static constexpr int TRANSFER_UPLOAD = 1;
    static constexpr int TRANSFER_OTHER = 2;

    // Every status poll serves the caller's queued events, and while a request runs it waits
    // for more for at most this long (it returns as soon as the request completes).
    static constexpr int STATUS_SLICE_MS = 15;
    // After cancelling a request that outlived its wait, how long its end is awaited.
    static constexpr int CANCEL_GRACE_MS = 10000;
    // How long the destructor waits for a worker thread to end.
    static constexpr int WORKER_END_WAIT_MS = 10000;

    Napi(ConnectionTypes type, QString host, int port, QString user, QString password,
         QString keyFile1 = QString(), QString keyFile2 = QString());
    ~Napi() override;

    // ---- process-wide ----
    static int startUp();
    // Releases the network libraries, once no connection worker exists any more; while one does
    // (its connection may be inside them) nothing is released and NAPI_COMMAND_IN_PROGRESS comes
    // back. startUp() makes them usable again.
    static int shutdown();
    static void registerMetaTypes();
    static QString ErrorToString(NapiConnectionErrorCode code);
    static QString ErrorToStringNapi(NapiError error);

    // ---- requests ----
    NapiError Login(QString user = QString(), QString password = QString(), QString keyFile1 = QString(),
                    QString keyFile2 = QString());
    NapiError LoginSessionKey(QByteArray key);
    NapiError NewLogin();
    NapiError NewLoginSessionKey();
    // Virtual so that tests can stand in for a connection that never closes.
    virtual NapiError Close();
    NapiError GetFile(QString remoteUrl, QString localPath, QByteArray* buffer, QString token = QString(),
                      int* responseCode = nullptr, bool useToken = false);
    NapiError PutFile(QString remoteUrl, QString localPath, QByteArray* buffer);
    NapiError ListDirectory(QString path, QList<QUrlInfo>* listing, QByteArray* buffer, bool flag);
    NapiError ReadRawData(QByteArray* out, QString url = QString());
    NapiError ReadRawData(QList<QByteArray>* out, QString url = QString());
    NapiError SendRawData(QByteArray* data, QString url = QString());
    NapiError SendRawData(QList<QByteArray>* data, QString url = QString());
    NapiError SendRawData(void* record);
    NapiError GetRestData(QString url, const QByteArray* body, QByteArray* response);
    NapiError PostRestData(QString url, const QByteArray* body, QByteArray* response);
    NapiError GetRestDataExt(QString url, QString headers, const QByteArray* body, QByteArray* responseBody,
                             QByteArray* responseHeaders);
    NapiError PostRestDataExt(QString url, QString headers, const QByteArray* body, QByteArray* responseBody,
                              QByteArray* responseHeaders, int timeoutSeconds, QString method);
    NapiError DeleteRestData(QString url, QString headers, const QByteArray* body, QByteArray* responseBody,
                             QByteArray* responseHeaders);
    NapiError GetHead(QString url, void* headers, void* body, QByteArray* buffer);
    NapiError ReadDMTFData(RequestType type, QString request, QByteArray* out);
    NapiError readSoapData(int kind, void* record);
    NapiError ModifyTermSize(int width, int height);
    NapiError getManagedHostList(void* record);
    NapiError rebootHost(void* record);
    NapiError getCIMServicesTicket(void* record);
    // Remote command execution over WMI: no client of this library serves it, so each call is
    // posted like any request and its worker completes it with CE_NOTHING_RETURNED.
    NapiError ExecuteWMICommand(QString command);
    NapiError ExecuteWMICommandandWait(QString command, int timeoutSeconds);
    NapiError WMICheckLastProcessStatus();
    NapiError WMICheckProcessStatus(QString processId);
    NapiError CleanWMIExecuteLogFiles();

    // ---- status ----
    virtual NapiStatusStruct GetCurrentStatus();
    bool IsCurrentOperationCompleted();
    // The same answer at once, without serving the caller's events: for a caller that only
    // looks in passing (whether a facade it closed may be freed).
    bool HasCurrentOperationCompleted() const;
    bool WaitCurrentOperationCompleted(long seconds);
    // Whether one of the status calls above is under way on the caller's stack: events they
    // serve may reach the code that would free this facade, which must then wait until they
    // have returned.
    bool IsWaiting() const { return m_waiting > 0; }
    // Forgets the caller's objects that the current request was to fill: its completion, however
    // late, writes into the worker's own copies only. For a caller that gives the facade up with
    // a request still running and frees its buffers.
    void DetachCallerResults();
    void ResetConnectionStatus();

    // ---- settings ----
    NapiError SetHostAddress(QString host, int port);
    NapiError SetProxySettings(ProxyHostData proxy);
    NapiError SetCredentials(QString user, QString password);
    NapiError EnableHttpRedirect(bool enable);
    // Before the login: every command then runs to its end inside the call that posts it, on
    // the caller's thread, and no worker thread is started. For a caller that waits for each
    // answer anyway and whose commands bound themselves (the REST commands carry their own
    // total limits); it saves a thread per connection and two thread hand-offs per request.
    // Such a facade is used from one thread only, and a command cannot be cut short from
    // another: it ends within its own limits.
    NapiError SetWorkOnCallerThread(bool onCallerThread);
    // HTTP(S), before the login: a POST is sent on the connection the previous request left
    // open, as the other methods are, instead of on a new one. Still one request on the wire
    // per command: a kept connection that its peer has closed is replaced before anything is
    // sent, and one that dies under the request fails the command, which is never sent again.
    NapiError SetPostsOnKeptConnection(bool posts);
    NapiError SetConsole(bool shellMode);
    NapiError SetSSLCertificate(QString certificate1, QString certificate2, QString certificate3);
    void SetSshKeyLogin(bool keyLogin);
    // SSH host key trust: a pinned SHA-256 fingerprint ("SHA256:<base64>"), which alone decides;
    // otherwise the known-hosts file, where `trustNewHost` records an unknown host's key at first
    // contact instead of refusing it.
    NapiError SetSshHostKeyPolicy(QString pinnedFingerprint, bool trustNewHost);
    // FTP: refuse servers that do not take TLS (by default TLS is used when offered).
    NapiError SetFtpRequireTls(bool require);
    void SetReceiveDataTimeout(unsigned seconds);
    void SetSendDataTimeout(unsigned seconds);
    void SetTransferStallTimeout(unsigned seconds);
    // Bounds of a download into a file: the most bytes one file may bring (0 or less: the
    // service's setting) and the free space it must leave on the target's file system
    // (negative: the service's setting). A file past either completes with CE_FILE_TOO_LARGE or
    // CE_DISK_RESERVE and leaves nothing behind.
    void SetDownloadLimits(qint64 maxBytes, qint64 reserveBytes);
    // Where those downloads read the free space; statvfs when empty. Called on the worker's
    // thread, so it must be safe to call from there.
    void SetFreeSpaceProbe(FreeSpaceProbe probe);
    // The most bytes one read of an SSH or TLS connection collects before it stops with
    // CE_READ_SIZE_BOUND (0 or less: NapiEnv::READ_MAX_BYTES).
    void SetReadLimit(qint64 maxBytes);

    QString GetCurrentHost() const;
    int GetCurrentPort() const;
    QString GetCurrentUser() const;
    int GetCurrentConnectionType() const;
    unsigned GetReceiveDataTimeout() const;
    unsigned GetSendDataTimeout() const;
    unsigned GetTransferStallTimeout() const;
    bool GetHttpRedirectStatus() const;
    QByteArray GetSessionKey() const;
    ProxyHostData GetCurrentProxySettings() const;
    QString GeCurrentHostURL() const;

    // ---- proxy detection (browser settings, proxy auto-config scripts) ----
    ProxyHostData DetectSystemProxyData(ConnectionTypes type);
    ProxyHostData DetectSystemProxyData(QString script, QString host);
    ProxyHostData DetectSystemProxyData(QUrl url, QString script, QString host);
    ProxyHostData DetectSystemProxyDataWithScriptURL(QString scriptUrl, ConnectionTypes type);
    QString GetProxyAutoConfigScriptUrl();

    // ---- local firewall (IPv4 and IPv6 together) ----
    bool IsFirewallEnabled();
    bool IsFirewallPortEnabled(int port, ProtocolType protocol);
    // Both answer whether the port was open for either address family before the call.
    bool EnableFirewallPort(int port, ProtocolType protocol, QString unused = QString());
    bool DisableFirewallPort(int port, ProtocolType protocol);

signals:
    void sig_postCommandToThread(Napi::NapiCommands command);

public slots:
    // The worker's completion of the current request: its results into the caller's objects,
    // the code into the status, completed last; a caller waiting on this thread wakes at once.
    // Called directly on the worker's thread, with the records the facade shares with its
    // worker locked and only while the facade lives (NapiShared); nothing else calls them.
    void slot_commandCompleted(Napi::NapiConnectionErrorCode code);
    // The worker's progress of the running transfer into the status record (same calling rule).
    void slot_transferInProgress(qint64 done, qint64 total);

private slots:
    void slot_threadFinished();
    void slot_threadTerminated();
    // Arms itself again as a 5-ms single-shot timer; nothing starts it.
    void slot_timerExpired();

private:
    // Whether a request may be posted to the running worker. A request URL that names a host
    // needs no host of the facade's own.
    NapiError checkStandard(const QString& url = QString()) const;
    // Checks that a new connection may start, lets `prepare` fill the settings under the same
    // lock, and starts a worker on `command`.
    template <typename Fn>
    NapiError startConnection(NapiCommands command, bool postBeforeStart, Fn prepare);
    // A SOAP request that runs on a connection of its own, its results written into `record`.
    NapiError startSoapConnection(NapiCommands command, void* record);
    // Applies `change` to the settings, which are fixed while a worker exists.
    template <typename Fn>
    NapiError changeSettings(Fn change);
    // One setting under the lock; an unusable facade reads the empty value and ignores writes.
    template <typename T>
    T readSetting(T NapiInternalSettigs::*field) const;
    template <typename T>
    void writeSetting(T NapiInternalSettigs::*field, T value);
    NapiError createWorker(NapiCommands command, bool postBeforeStart);
    // Marks the facade busy with `command` and posts it; `prepare` fills the command data.
    template <typename Fn>
    NapiError postCommand(NapiCommands command, Fn prepare);
    void threadEnded(QThread* thread);
    // A worker on the caller's thread that has ended (after Close or a failed login) is freed
    // as soon as its command returns.
    void reapCallerThreadWorker();
    bool isCompleted() const;
    // The proxy settings, made on first use; null when they could not be made.
    ProxySettings* proxySettings();
    // Serves the calling thread's queued events, then its events for at most `milliseconds`
    // while the current request runs.
    void serveWhileRunning(int milliseconds);

    Q_DISABLE_COPY(Napi)

    QSharedPointer<NapiShared> m_shared; // shared with the worker, which may outlive a poll
    QList<QPointer<QThread>> m_threads;  // worker threads started by this facade, not yet ended
    NapiThread* mp_callerThreadWorker = nullptr; // owned; the worker of SetWorkOnCallerThread
    bool m_unusable = false;
    int m_waiting = 0; // status calls under way on the caller's thread (they nest)
    QRecursiveMutex m_pumpMutex;
    ProxySettings* mp_proxySettings = nullptr; // owned; made on first use
    LinuxFirewall* mp_firewall = nullptr;      // owned; absent when it could not be created
};

Q_DECLARE_METATYPE(Napi::NapiCommands)

#endif
