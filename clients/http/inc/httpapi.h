#ifndef KYTESXI_HTTPAPI_H
#define KYTESXI_HTTPAPI_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <curl/curl.h>

#include <atomic>
#include <memory>

#include "connectionerror.h"
#include "curltruststore.h"
#include "hostlookup.h"
#include "napienv.h"
#include "qurlinfo.h"

class QFile;
class QIODevice;

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// HTTP and HTTPS client over one libcurl easy handle. Lives on its connection worker's thread;
// every operation is synchronous, starts from a reset handle, performs one transfer, emits
// RequestCompleted and returns the same ConnectionError. An HTTP error status on a REST call is
// no failure: the caller reads it from the captured status line or lastResponseCode().
class HttpApi : public QObject
{
    Q_OBJECT
public:
    // Callback data of the file operations; filled anew by each of them.
    struct TransferData {
        bool cancel = false;
        qint64 done = 0;
        qint64 total = 0;
        int steps = 0;
        int divisor = 1;
        HttpApi* owner = nullptr;     // emits TransferProgress; null: no progress signals
        QIODevice* device = nullptr;  // local file written (download) or read (upload)
        QByteArray* buffer = nullptr; // memory target or source when there is no device
        qint64 offset = 0;            // read position in the memory source of an upload
        qint64 limit = 0;             // most bytes a download into `buffer` may bring
        bool overflow = false;        // the download into `buffer` passed `limit`
        // Bounds of a download into a file (`device`): the most bytes it may bring (0: none)
        // and the free space it must leave in `folder` (negative: none), read through `probe`.
        qint64 maxBytes = 0;
        qint64 reserveBytes = -1;
        QString folder;
        const FreeSpaceProbe* probe = nullptr;
        qint64 nextSpaceCheck = 0;    // `done` at which the free space is read again
        int status = 0;               // status code of the response whose headers arrive
        bool tooLarge = false;        // the file announced or brought more than maxBytes
        bool spaceLow = false;        // the file would have left less than reserveBytes free
        quint64 freeSeen = 0;         // the free space that stopped it
    };

    // Where a REST exchange collects its body or its header lines.
    struct RestSink {
        QByteArray* target = nullptr; // null: what arrives is not kept
        qint64 limit = 0;
        qint64 received = 0;
        bool overflow = false;
    };

    static constexpr int DEFAULT_HTTP_PORT = 80;
    static constexpr int DEFAULT_HTTPS_PORT = 443;
    static constexpr int DEFAULT_PROXY_PORT = 8080;
    // The port libcurl takes for a proxy whose text names none, where the handle's proxy port
    // option is not set (an HTTPS proxy: 443).
    static constexpr int DEFAULT_PROXY_PORT_OF_LIBCURL = 1080;
    // libcurl's no-proxy option on every transfer: these hosts never go through a proxy, named
    // on the handle or in the environment (whose no_proxy the option replaces).
    static const char* const NO_PROXY_HOSTS;
    static constexpr unsigned DEFAULT_CONNECT_TIMEOUT = 60;
    // Total limit of a REST exchange whose caller gives none (0).
    static constexpr int DEFAULT_REST_TOTAL_TIMEOUT = 300;
    // libcurl's connect limit when none is set (seconds), which bounds its look-ups as well.
    static constexpr int LIBCURL_CONNECT_TIMEOUT = 300;
    // How long a name's addresses serve a client's later transfers (libcurl's own DNS cache
    // keeps them as long), and how many names a client keeps.
    static constexpr qint64 LOOKUP_KEPT_MS = 60000;
    static constexpr int LOOKUPS_KEPT = 16;
    // A file transfer slower than LOW_SPEED_BYTES per second for this long is given up (before
    // time scaling).
    static constexpr unsigned DEFAULT_STALL_SECONDS = 60;
    static constexpr long LOW_SPEED_BYTES = 1024;
    static constexpr int MAX_REDIRECTS = 10;
    // Most bytes a response kept in memory (REST body, REST headers, a read into memory) may
    // bring; past it the transfer fails with CURLE_WRITE_ERROR. Downloads into files are not
    // bound by it.
    static constexpr qint64 DEFAULT_MEMORY_BODY_LIMIT = 64 * 1024 * 1024;
    // At most this much of a failed transfer's body goes into the caller's error buffer.
    static constexpr int ERROR_EXCERPT_BYTES = 4096;
    // While a download into a file runs, the free space is read again after this many bytes.
    static constexpr qint64 FREE_SPACE_CHECK_BYTES = 1 << 20;
    // File name suffix of a download in progress; the file gets its name once complete.
    static const char* const PARTIAL_SUFFIX;

    explicit HttpApi(bool https, QObject* parent = nullptr);
    ~HttpApi() override;

    // ---- configuration ----
    bool SetHost(const QString& host, const int& port);
    void SetScheme(QString scheme);
    bool SetUserCredentials(const QString& user, const QString& password);
    bool SetProxyServer(const QString& host, const int& port, ConnectionProxyType type);
    bool SetProxyCredentials(const QString& user, const QString& password);
    void SetTimeoutValue(unsigned int seconds);
    void SetChunkSize(unsigned long bytes);
    void SetStallTimeout(unsigned int seconds);
    // Bound of responses kept in memory; 0 or less restores DEFAULT_MEMORY_BODY_LIMIT.
    void SetMemoryBodyLimit(qint64 bytes);
    qint64 memoryBodyLimit() const { return m_memoryBodyLimit; }
    // Bounds of downloads into files: the most bytes one file may bring (0 or less: the
    // service's setting, NapiEnv::downloadMaxBytes) and the free space it must leave on the
    // target's file system (negative: the service's setting, NapiEnv::downloadReserveBytes).
    // A file past either fails with CE_FILE_TOO_LARGE or CE_DISK_RESERVE, refused before its
    // body where its announced length already tells.
    void SetDownloadLimits(qint64 maxBytes, qint64 reserveBytes);
    qint64 downloadMaxBytes() const;
    qint64 downloadReserveBytes() const;
    // Where the free space is read; NapiEnv::freeSpaceOf when empty.
    void SetFreeSpaceProbe(const FreeSpaceProbe& probe);
    void enableHttpRedirection(bool enable);
    // Whether a POST may ride a connection kept from an earlier request (default: no, a POST
    // takes a new connection). Either way a REST operation puts its request on the wire once:
    // a kept connection its peer has closed is replaced before the request, and libcurl's
    // repeat of a request that a kept connection lost unanswered is refused.
    void SetPostsOnKeptConnection(bool posts);
    void CloseConnection();
    // A flag, owned by the caller and set from any thread, that aborts the running transfer.
    void SetAbortFlag(const std::atomic<bool>* flag);
    // A QThread property: on a thread that carries it set to true, a transfer ends once the
    // thread is asked to end (QThread::requestInterruption), in whatever phase it waits. For a
    // thread whose transfers run on it with nobody beside them to raise the abort flag.
    static constexpr const char* CUT_WHEN_THREAD_ENDS_PROPERTY = "cutTransfersWhenThreadEnds";
    void CancelTransfer();
    // Tests: whether libcurl's progress callback also ends a transfer the stop cut (default
    // yes). Off, only the stop's hook reaches it, by shutting its sockets down.
    static void setStopCutAtProgressForTest(bool cuts);
    void SetCryptoConfiguration(QString certificate, QString key);
    void SetCryptoCerificates(QString certificate, QString key, QString caCertificate, QString password);

    QString GetHostName() const { return m_host; }
    int GetPortNumber() const { return m_port; }
    QString GetHostUsername() const { return m_user; }
    QString GetHostPassword() const { return m_password; }
    QString GetProxyServer() const { return m_proxyHost; }
    QString GetProxyUsername() const { return m_proxyUser; }
    QString GetProxyPassword() const { return m_proxyPassword; }
    unsigned int GetTimeoutValue() const { return m_connectTimeout; }
    bool getHttpRedirectionStatus() const { return m_redirect; }
    bool IsLoggedIn() const { return m_loggedIn; }
    // Final HTTP status of the last transfer, 0 when no response arrived.
    long lastResponseCode() const { return m_lastResponseCode; }
    // The proxy every transfer of `scheme` to `host` goes through where the client names none:
    // the one the service's environment names, chosen as libcurl chooses it ("<scheme>_proxy",
    // "<SCHEME>_PROXY" but for http, "all_proxy", "ALL_PROXY"; a variable set but empty counts
    // as unset), none for a host of NO_PROXY_HOSTS (the environment's no_proxy is not read).
    // Its host (without brackets) and port; false when such a transfer goes direct.
    static bool environmentProxyFor(const QString& scheme, const QString& host, QString& proxyHost, int& proxyPort);

    // ---- session and requests ----
    ConnectionError Login(bool useProxy, QString user, QString password);
    QUrl ParseUrl(const QString& text) const;
    static void appendCustomHeader(QString headers, curl_slist** list);

    ConnectionError GetRestDataExt(QString url, QString headers, const QByteArray* body, void* responseBody,
                                   void* responseHeaders, QByteArray* errorText, int totalTimeout);
    ConnectionError PostRestDataExt(QString url, QString headers, const QByteArray* body, void* responseBody,
                                    void* responseHeaders, QByteArray* errorText, int totalTimeout,
                                    QString method);
    ConnectionError DeleteRestData(QString url, QString headers, const QByteArray* body, void* responseBody,
                                   void* responseHeaders, QByteArray* errorText, int totalTimeout);
    ConnectionError GetRestData(QString url, const QByteArray* body, void* responseBody, QByteArray* errorText);
    ConnectionError PostRestData(QString url, const QByteArray* body, void* responseBody, QByteArray* errorText);
    ConnectionError GetHead(const QString& url, void* responseHeaders, void* responseBody, QByteArray* errorText);

    // ---- file transfers ----
    // A download (GetFile, ReadHttpData) that the service's stop cut ends with CE_CUT_BY_STOP,
    // whatever libcurl ended it with, as the REST requests do.
    ConnectionError GetFile(const QString& url, QString localPath, QByteArray* buffer, QString token,
                            int* httpCode, bool useToken);
    ConnectionError ReadHttpData(QString url, QByteArray* data, QByteArray* errorText);
    ConnectionError PutFile(QString localPath, QString url, QByteArray* errorText);
    ConnectionError WriteHttpData(QString url, QByteArray* data, QByteArray* errorText);
    ConnectionError ListDir(const QString& url, QList<QUrlInfo>* entries);

    // ---- libcurl callbacks ----
    // `sink` is a RestSink, or null to drop what arrives.
    // Appends a received piece to a body kept in memory unless that would pass `limit` bytes
    // (counting `received` already kept) or the allocation fails; false then, and the write
    // callback makes libcurl fail the transfer.
    static bool appendWithinLimit(QByteArray* target, const void* data, size_t bytes, qint64 received,
                                  qint64 limit);
    static size_t ReceiveRestDataHandler(void* data, size_t size, size_t count, void* sink);
    static size_t ReceiveDataHandler(void* data, size_t size, size_t count, void* transfer);
    static size_t SendDataHandler(char* data, size_t size, size_t count, void* transfer);
    static size_t GetContentLength(char* data, size_t size, size_t count, void* transfer);

signals:
    void RequestCompleted(ConnectionError error);
    void TransferProgress(qint64 done, qint64 total);

private:
    enum RestKind { REST_GET_EXT, REST_POST_EXT, REST_DELETE, REST_GET, REST_POST, REST_HEAD };

    static const char* const USER_AGENT_GET;
    static const char* const USER_AGENT_SEND;

    // The text a failed operation leaves in the caller's error buffer:
    // "====> Error (<operation>): <wording> <code> : <libcurl text>[. Extended error <status>]".
    static QByteArray failureText(const char* operation, const char* wording, CURLcode result, long httpCode,
                                  bool withCode);

    ConnectionError performRest(const char* operation, RestKind kind, const QString& url, const QString& headers,
                                const QByteArray* body, void* responseBody, void* responseHeaders,
                                QByteArray* errorText, int totalTimeout, const QString& method);
    // Options every transfer starts from: reset handle, URL, HTTP/1.1, protocols, TLS checks,
    // abort hook.
    void prepareHandle(const QUrl& url, const char* userAgent);
    // The options of prepareHandle on the current handle.
    void configureHandle(const QUrl& url, const char* userAgent);
    void applyTlsOptions();
    // Puts the handle in the TLS session share of this trust set and the transfer's peer.
    void useSessionShare(const QByteArray& trustKey);
    // Whether a REST request is a POST (it may create a resource each time it arrives).
    static bool isPost(RestKind kind, const QString& method);
    // Whether the connection the last transfer left kept has something to read: its peer closed it.
    bool keptConnectionClosedByPeer() const;
    // libcurl's hook before each request of a perform: refuses a repeat of an unanswered one.
    static int beforeRequest(void* client, char* primaryIp, char* localIp, int primaryPort, int localPort);
    void applyProxyOptions();
    void applyStallBound();
    // Options every file and raw-data transfer shares; the transfer record starts afresh.
    void prepareTransfer(bool followRedirects);
    // A transfer that writes into m_transfer's device or buffer and learns the announced length.
    void prepareDownload(bool followRedirects);
    // A transfer that reads from m_transfer's device or buffer; the answer's body is not kept.
    void prepareUpload(bool followRedirects);
    // Performs the prepared transfer, through the proxy when one is in use, and keeps its status.
    CURLcode performTransfer();
    ConnectionError finish(ConnectionError result);
    ConnectionError checkMemoryTransfer(const QString& urlText, const QByteArray* data, QByteArray* errorText,
                                        QUrl& url);
    void logFailure(const char* operation, const QString& url, CURLcode result) const;
    bool abortRequested() const;
    void applyProgress(TransferData* transfer);

    static int transferInfo(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    // libcurl's hook on the transfer's thread just before it starts a look-up of its own (a
    // redirect's host): the thread lends the look-up's
    // thread its name for the count at the service's end (HostLookup::NameLoan).
    static int lookupStarts(void* resolverState, void* reserved, void* client);
    // libcurl's socket open and close, which keep the sockets of each client known to its stop.
    static curl_socket_t openSocket(void* client, curlsocktype purpose, struct curl_sockaddr* address);
    static int closeSocket(void* client, curl_socket_t socket);
    // Runs the prepared perform so that the service's stop cuts it in whatever phase it waits
    // (CURLE_ABORTED_BY_CALLBACK then, with m_cutByStop set); one the calling thread makes as the
    // stop's own work only once the service quits.
    CURLcode performCuttable();
    // The stop's hook for a transfer in flight: marks it cut, ends its name look-up and shuts its
    // sockets down.
    void cutByStop();
    // The proxy the prepared transfer goes through, the one libcurl was handed: the one named on
    // the handle, else the environment's for the URL's scheme (environmentProxyFor), none for a
    // host of NO_PROXY_HOSTS. Its host (without brackets), port and kind (CURLPROXY_*); false
    // when the transfer goes direct.
    bool proxyForTransfer(QString& host, int& port, int& type) const;
    // A proxy text as libcurl parses it (a scheme naming the kind, else `setType`; the host; a
    // port that wins over `setPort`, else libcurl's default): false when it names no proxy
    // libcurl would connect to.
    static bool parseProxy(const QByteArray& text, long setPort, long setType, QString& host, int& port, int& type);
    // Looks up, on a look-up thread the stop can walk away from, each name the prepared transfer
    // would have libcurl look up (the URL's host, or the proxy's, proxyForTransfer), and hands libcurl the
    // addresses (CURLOPT_RESOLVE): the URL keeps the name, for SNI and the certificate's name
    // check. CURLE_OK, or the transfer's result as libcurl would give it (host or proxy not
    // resolved, timed out, aborted) with the error buffer filled.
    CURLcode resolveForTransfer();

    Q_DISABLE_COPY(HttpApi)

    bool m_https = false;
    QString m_certificateType = QStringLiteral("PEM");
    QString m_certificate;
    QString m_key;
    QString m_caCertificate;
    QString m_keyPassword;
    QString m_engine;
    CurlEasyPtr m_handle;
    TransferData m_transfer;
    QString m_scheme;
    QString m_user;
    QString m_password;
    QString m_host;
    int m_port = -1;
    mutable QString m_matchedHost; // the last request host text found to be m_host
    bool m_redirect = true;
    QString m_proxyHost;
    int m_proxyPort = -1;
    ConnectionProxyType m_proxyType = PROXY_HTTP;
    QString m_proxyUser;
    QString m_proxyPassword;
    bool m_proxyInUse = false;
    bool m_loggedIn = false;
    bool m_hostSet = false;
    QFile* mp_targetFile = nullptr; // not owned: the download's own file object while it runs
    unsigned long m_chunkSize = 0;
    unsigned int m_connectTimeout = DEFAULT_CONNECT_TIMEOUT;
    unsigned int m_stallSeconds = 0;
    qint64 m_memoryBodyLimit = DEFAULT_MEMORY_BODY_LIMIT;
    qint64 m_downloadMaxBytes = 0;      // 0: the service's setting
    qint64 m_downloadReserveBytes = -1; // negative: the service's setting
    FreeSpaceProbe m_freeSpaceProbe;
    RestSink m_restBody;
    RestSink m_restHeaders;
    long m_lastResponseCode = 0;
    QByteArray m_caBundle; // the extra bundle's bytes, where the TLS backend takes no shared store
    CurlTrustStore m_trust;
    QByteArray m_sessionShareKey; // the trust set whose TLS session share the handle uses
    QByteArray m_sessionPeer;     // "host:port" of the transfer being prepared
    CURLSH* m_sessionShare = nullptr; // not owned: that share (CurlSessionShare's)
    bool m_sessionShareSet = false;
    bool m_reuseRefused = false; // the trust changed and no new handle could be made
    int m_requestsStarted = 0;   // requests the current REST perform put on the wire
    bool m_repeatRefused = false; // the current REST perform's repeat was refused
    bool m_postsOnKeptConnection = false;
    const std::atomic<bool>* mp_abort = nullptr; // not owned
    std::atomic<bool> m_cancel{false};
    // The name look-ups of this client's transfers; an answer serves later transfers to the same
    // host and port for as long as libcurl would keep it.
    struct KeptLookup {
        QByteArray addresses; // libcurl's form: "a.b.c.d,[v6]"
        QElapsedTimer age;
    };
    HostLookup m_lookup;
    HostLookup::NameLoan m_nameLoan; // the transfer's thread's name, lent to libcurl's look-up
    QHash<QString, KeptLookup> m_keptLookups; // by "host:port"
    CurlSlistPtr m_resolveList;   // the addresses handed to the transfer under way
    QString m_transferHost;       // the URL's host, as libcurl looks it up
    QString m_transferScheme;     // the URL's scheme in lower case, which names its proxy variable
    int m_transferPort = 0;
    int m_transferTotalTimeout = 0; // seconds, 0 when the transfer has no total bound
    bool m_proxyApplied = false;    // the transfer goes through m_proxyHost
    QByteArray m_environmentProxy;  // the environment's proxy for the transfer, as handed to libcurl; empty: none
    std::atomic<bool> m_cutByStop{false}; // the service's stop cut the current transfer
    char m_errorBuffer[CURL_ERROR_SIZE] = {};
};

#endif
