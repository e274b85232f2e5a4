#ifndef KYTESXI_DOWNLOADER_H
#define KYTESXI_DOWNLOADER_H

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QUrl>

#include <atomic>

#include "napi.h"

// Limits of one download. Every transfer and the download as a whole end within them, so the
// owner always gets its one answer.
struct CDownloadBounds {
    // No byte (less than the network client's low-speed floor) for this long ends an attempt.
    int stallSeconds = 60;
    // Connecting to the server may take this long.
    int connectSeconds = 60;
    // Longest single attempt, however steadily the bytes come.
    int transferMs = 60 * 60 * 1000;
    // Longest whole download; files not fetched by then are recorded as failed.
    int overallMs = 3 * 60 * 60 * 1000;
    // After the download is cut short, how long transfers in flight are given to end.
    int cancelGraceMs = Napi::CANCEL_GRACE_MS + 5000;
    // Most bytes one file may bring (0 or less: the service's setting, 4 GiB unless
    // KYTESXI_DOWNLOAD_MAX_BYTES says otherwise).
    qint64 maxFileBytes = 0;
    // Free space every file must leave on the target's file system (negative: the service's
    // setting, 512 MiB unless KYTESXI_DOWNLOAD_RESERVE_BYTES says otherwise).
    qint64 freeSpaceReserveBytes = -1;
    // Where the free space is read while files arrive (statvfs when empty); called on the
    // network client's threads.
    FreeSpaceProbe freeSpaceProbe;

    // The figures above through the service's time scale.
    static CDownloadBounds scaledDefaults();
};

// Download worker: fetches one file at a time from one HTTP(S) server through a network client
// of its own, up to ATTEMPTS_PER_FILE attempts per file. Lives on a thread of its own, created
// and fed by CFilesDownloader; talks to it only by queued signals.
class CDownloader : public QObject
{
    Q_OBJECT
public:
    static constexpr int ATTEMPTS_PER_FILE = 3;
    // A proxy auto-config script is a few kilobytes of text; anything past this is refused.
    static constexpr qint64 PAC_SCRIPT_MAX_BYTES = qint64(1) << 20;
    // Longest fetch of a proxy auto-config script, connection and transfer together (before
    // time scaling).
    static constexpr int PAC_FETCH_BOUND_MS = 60000;
    // Logged when a proxy auto-config script cannot be fetched; %1 the network client's error.
    static constexpr char PAC_FETCH_FAILED_TEXT[] =
        "Connection failure to proxy server, napi error %1. Failed to download proxy pac file";

    // Failures that a further attempt would only repeat: the file is past the size bound, or
    // the disk is down to its reserve.
    static bool isBoundFailure(int errorCode);

    // `serverUrl` gives host, port and scheme; `abort` is shared with the coordinator, which
    // sets it to cut every transfer short.
    CDownloader(const QUrl& serverUrl, const QString& threadName, Napi::ConnectionTypes type,
                const CDownloadBounds& bounds, QSharedPointer<std::atomic<bool>> abort);
    ~CDownloader() override;

    // The server location with the scheme's port filled in when it names none (http 80,
    // https 443; another scheme stays without a port).
    static QUrl initializePort(QUrl url);
    // A URL as it may appear in a log or a failure record: without user and password.
    static QString displayUrl(const QString& url);
    // Workers of the process that exist now, on whatever thread: from construction until
    // the worker is freed, which for a worker left behind in a transfer that would not end is
    // never. The quit path leaves the process's globals alone while any remains.
    static int liveWorkers();

    QString threadName() const { return m_threadName; }

    // The proxy the network client is given before its login; an empty host means none. Takes
    // effect from the next assignment on (a client made earlier is released, so the next one
    // carries it). Call it before the worker's thread starts or on that thread.
    void setProxySettings(const Napi::ProxyHostData& proxy);
    Napi::ProxyHostData proxySettings() const { return m_proxySettings; }

    // Fetches the proxy auto-config script at `url` (http or https, the server's certificate
    // checked) with a network client of its own, directly rather than through the worker's
    // proxy, bounded by PAC_FETCH_BOUND_MS and PAC_SCRIPT_MAX_BYTES, and returns its text. The
    // script is only handed back, never run here. Empty, after PAC_FETCH_FAILED_TEXT and its
    // cause are logged, when it cannot be fetched. Blocks the calling thread (serving its
    // events) while it runs.
    QString getProxyPacScript(const QString& url);

signals:
    // One per assignment: `fetched` is true only when the file lies complete at the
    // destination; otherwise `errorCode` is non-zero and `errMsg` says why.
    void downloadFinished(QString threadName, bool fetched, QString errMsg, QString sourceFile, int errorCode);
    void finished();

public slots:
    // One assignment; ignored when it names another worker.
    void executeDownload(QString threadName, QString sourceFile, QString destination);
    // Releases the network client and ends the worker; put off while an assignment still runs
    // below it on this thread.
    void QuitDownLoad();

private:
    // Makes the network client for the server when there is none; false (with the cause) when
    // the server location names no host.
    [[nodiscard]] bool SetUpDownloaderObject(QString& errMsg, int& errorCode);
    // A new network client for the server, with this download's limits.
    void createNapiClient();
    [[nodiscard]] bool login(QString& errMsg, int& errorCode);
    // One attempt; the completion code, or the client's refusal as a code of its own.
    int attempt(const QString& sourceFile, const QString& destination, QString& errMsg);
    void releaseClient();
    // The code of a file the shared abort cut short: CE_CUT_BY_STOP once the service's stop has
    // begun, CE_TIMED_OUT otherwise (the owner's stop or a bound).
    static int cutCode();
    bool aborted() const { return m_abort && m_abort->load(); }

    Q_DISABLE_COPY(CDownloader)

    QUrl m_url;
    QString m_threadName;
    Napi::ConnectionTypes m_connectionType = Napi::HTTP;
    CDownloadBounds m_bounds;
    QSharedPointer<std::atomic<bool>> m_abort;
    Napi* mp_napi = nullptr; // owned; created on first use, on the worker's thread
    bool m_loggedIn = false;
    Napi::ProxyHostData m_proxySettings;
};

#endif
