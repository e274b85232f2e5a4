#ifndef KYTESXI_FTPAPI_H
#define KYTESXI_FTPAPI_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

#include "connectionerror.h"
#include "curltruststore.h"
#include "qurlinfo.h"

typedef void CURL;
class FtpRemotePath;
class QIODevice;
class QUrl;

// FTP client of one connection: downloads, uploads and directory listings over libcurl's easy
// interface, directly or through an HTTP proxy. Lives on its connection worker's thread and is
// used only there (CancelTransfer excepted).
//
// Every operation starts from a reset handle and sets all of its options again, so nothing of
// an earlier transfer (upload flag, callbacks, buffers) carries over. The server is offered
// TLS (explicit FTPS) and it is used when the server takes it; SetRequireTls refuses servers
// without. With FTP credentials a proxy is only tunnelled through (CONNECT), so the credentials
// never reach it inside a proxied request. Downloads land beside the target ("<name>.part")
// and take its name only when complete; uploads go straight to the target's name, and what a
// failed or cancelled upload left there is deleted once the server had taken the upload (the
// outcome of that deletion ends the error line). Remote names reach the server as they stand, non-ASCII text as UTF-8; a name that an
// FTP command cannot carry is refused (1002).
class FtpApi : public QObject
{
    Q_OBJECT
public:
    static constexpr int DEFAULT_FTP_PORT = 21;
    static constexpr int DEFAULT_PROXY_PORT = 8080;
    // Bound on removing a failed upload's partial file; it runs within the grace that a
    // cancelling caller gives the transfer to end.
    static constexpr int UPLOAD_CLEANUP_TIMEOUT_MS = 8000;

    explicit FtpApi(QObject* parent = nullptr);
    ~FtpApi() override;

    bool SetHost(const QString& host, const int& port);
    bool SetProxyServer(const QString& host, const int& port, ConnectionProxyType type);
    bool SetUserCredentials(const QString& user, const QString& password);
    bool SetProxyCredentials(const QString& user, const QString& password);
    void SetScheme(QString scheme);
    void SetTimeoutValue(unsigned int seconds);
    unsigned int GetTimeoutValue() const;
    void SetChunkSize(unsigned long bytes);
    // Explicit FTPS required: a server that does not take TLS is refused.
    void SetRequireTls(bool require);
    // Ends the running file transfer at its next block; callable from any thread.
    void CancelTransfer();
    // Flag that cuts a running transfer short when set (owned by the caller).
    void SetAbortFlag(const std::atomic<bool>* flag);
    bool IsLoggedIn() const;
    void CloseConnection();

    QString GetHostName() const;
    int GetPortNumber() const;
    QString GetHostUsername() const;
    QString GetProxyServer() const;
    QString GetProxyUsername() const;

    // Each returns 0 or a completion code and emits RequestCompleted with it.
    [[nodiscard]] int Login(bool useProxy, QString user, QString password);
    [[nodiscard]] int GetFile(const QString& url, QString localFile, QByteArray* buffer);
    [[nodiscard]] int PutFile(QString localFile, QString url, QByteArray* buffer);
    [[nodiscard]] int ListDir(QString url, QList<QUrlInfo>* list, QByteArray* buffer, bool vNumberOnly);

    void FtpFtpDirListParse(QByteArray* data, QList<QUrlInfo>* list);
    void FtpHtmlDirListParse(QByteArray* data, QList<QUrlInfo>* list, QString path);
    int MonthToInt(QString name) const;

signals:
    void RequestCompleted(ConnectionError error);
    void TransferProgress(qint64 done, qint64 total);

private:
    struct TransferContext {
        qint64 done = 0;
        qint64 total = 0;
        int stepsReported = 0;
        FtpApi* owner = nullptr;
        QIODevice* device = nullptr;
        bool storAccepted = false; // the server took the upload and asked for its data
    };

    // The URL when it names this client's host and scheme, else an empty one.
    QUrl checkedUrl(const QString& url) const;
    // The remote names of `url`; false, logged, when a name cannot be sent.
    bool remotePath(const QUrl& url, const char* operation, FtpRemotePath* path) const;
    // True when an HTTP proxy makes the FTP requests itself (no credentials, no tunnel).
    bool fetchedByProxy() const;
    // Deletes what a failed upload left under the remote name; the sentence that says how that
    // went, for the error line.
    QString removePartialUpload(const FtpRemotePath& remote);
    // Reset handle with the options every operation shares; `tunnel` when a proxy is used.
    void prepareHandle(const QByteArray& url);
    void appendError(QByteArray* buffer, const char* operation, int code) const;
    int finish(int code);
    bool cancelled() const;
    void reportProgress();

    static size_t receiveData(char* data, size_t size, size_t count, void* context);
    static size_t sendData(char* data, size_t size, size_t count, void* context);
    // The listing's write callback: appends each block to the sink's bytes (cut short when the
    // operation is cancelled).
    static size_t ReceiveDataHandlerMemory(char* data, size_t size, size_t count, void* sink);
    static size_t readHeader(char* data, size_t size, size_t count, void* context);

    Q_DISABLE_COPY(FtpApi)

    CURL* mp_handle = nullptr; // owned
    TransferContext m_transfer;
    QString m_scheme;
    QString m_user;
    QByteArray m_password;     // wiped on destruction; never logged
    QString m_host;
    int m_port = 0;
    QString m_proxyHost;
    int m_proxyPort = 0;
    ConnectionProxyType m_proxyType = PROXY_HTTP;
    QString m_proxyUser;       // null: no proxy credentials
    QByteArray m_proxyPassword; // wiped on destruction; never logged
    bool m_proxyInUse = false;
    bool m_loggedIn = false;
    bool m_hostSet = false;
    bool m_requireTls = false;
    unsigned long m_chunkSize = 0;
    bool m_vNumberOnly = false;
    unsigned int m_timeout = 60;
    QByteArray m_caFile;       // extra CA bundle's bytes, where the TLS backend takes no shared store
    CurlTrustStore m_trust;    // trust of the running operation
    std::atomic<bool> m_cancelled{false};
    const std::atomic<bool>* mp_abort = nullptr; // not owned
};

#endif
