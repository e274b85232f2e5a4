#ifndef KYTESXI_FILESDOWNLOADER_H
#define KYTESXI_FILESDOWNLOADER_H

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

#include "downloader.h"

class QTimer;

// One file that did not arrive. The URL is shown without user information.
struct CDownloadFailure {
    QString url;
    QString target;     // where it should have landed; empty when no safe name could be made
    int errorCode = 0;  // never 0: the network client's completion code or refusal (among them
                        // CE_FILE_TOO_LARGE and CE_DISK_RESERVE, after which the rest of the
                        // download is stopped), or CE_INVALID_URL (unusable name), CE_TIMED_OUT
                        // (bound reached)
    QString errorText;
};

// Parallel download coordinator: fetches a list of complete file URLs from one server into one
// folder with up to MAX_WORKERS workers (CDownloader), each on a thread of its own, and answers
// its owner exactly once with downloadFinished(). Lives on its own thread (CFilesDownloaderThread).
//
// Use, from the owner's thread:
//   auto* coordinator = new CFilesDownloader(Napi::HTTP);
//   coordinator->setBaseUrl(base); coordinator->setTargetDirectory(folder);
//   coordinator->setFileUrlList(urls);            // optional: coordinator->setBounds(...)
//   auto* thread = new CFilesDownloaderThread(coordinator);   // moves the coordinator
//   connect(coordinator, &CFilesDownloader::downloadFinished, owner, &Owner::slotDone);
//   connect(thread, &QThread::finished, thread, &QObject::deleteLater);
//   thread->start();
//   ... in slotDone: coordinator->failures() / succeeded(), then thread->quit().
// Each file lands flat in the folder under the URL's last path segment, written as
// "<name>.part" and renamed once whole; a file that failed leaves nothing under its name.
class CFilesDownloader : public QObject
{
    Q_OBJECT
public:
    static constexpr int MAX_WORKERS = 5;

    // Workers are made for Napi::HTTP and Napi::HTTPS; with any other type every file fails.
    explicit CFilesDownloader(int connType = Napi::HTTP);
    ~CFilesDownloader() override;

    // Set before the coordinator's thread starts.
    void setBaseUrl(const QString& baseUrl);
    void setTargetDirectory(const QString& folder);
    void setFileUrlList(const QStringList& urls);
    void setBounds(const CDownloadBounds& bounds);

    // Valid once downloadFinished() has come; callable from any thread.
    QList<CDownloadFailure> failures() const;
    [[nodiscard]] bool succeeded() const;
    bool isFinished() const;

    // Where a URL's file lands in `folder`; empty when the URL's last segment is no safe file
    // name (empty, ".", ".." or holding "/" or "\").
    static QString targetPathFor(const QString& folder, const QString& url);

signals:
    // Exactly once per coordinator, after every file has been fetched or recorded as failed.
    void downloadFinished();
    // Emitted by QuitDownLoad().
    void finished();
    // The download is being cut short (a bound, or the owner's stop); downloadFinished still
    // follows once the transfers in flight have ended.
    void abortDownload();
    // One assignment for the named worker: file URL and target path. Every worker hears it and
    // only the one it names takes it.
    void compDownload(QString threadName, QString sourceFile, QString destination);
    // Tells a retired worker to quit; connected to that one worker just before it is sent.
    void Quitdownload();

public slots:
    // Starts the work; runs on the coordinator's thread (connected to its thread's started()).
    void executeDownload();
    // A worker's report.
    void compDownloadFinished(QString threadName, bool fetched, QString errMsg, QString sourceFile, int errorCode);
    // The owner's stop: transfers in flight are cut short, the files not yet fetched recorded
    // as failed and the answer given, if it has not been given yet.
    void QuitDownLoad();

private slots:
    void slotOverallBoundReached();
    void slotGraceEnded();

private:
    // Up to MAX_WORKERS workers, one per file while files last.
    void createDownLoaderObjects();
    // One worker on a thread of its own, connected to this coordinator and started.
    void createHttpDownloaderObjectAndThread();
    // Hands the next file to the named worker, or retires it when nothing is left.
    void sendDownloadCommand(const QString& threadName);
    void retire(const QString& threadName);
    void recordFailure(const QString& url, const QString& target, int code, const QString& text);
    // Cuts the download short: nothing more is handed out and running transfers are cancelled.
    void abortAll(int code, const QString& why);
    void finishOnce();

    Q_DISABLE_COPY(CFilesDownloader)

    int m_connectionType = Napi::HTTP;
    QString m_baseUrl;
    QString m_targetDirectory;
    QStringList m_fileUrlList;                // still to hand out
    CDownloadBounds m_bounds = CDownloadBounds::scaledDefaults();
    QSharedPointer<std::atomic<bool>> m_abort;
    mutable QMutex m_mutex;                   // guards the failures and the finished flag
    QList<CDownloadFailure> m_failures;
    bool m_finished = false;
    QHash<QString, CDownloader*> m_downloaderHash; // live workers by name, not owned
    QHash<QString, QString> m_inFlight;       // worker name -> URL it is fetching
    QHash<QString, QString> m_inFlightTarget; // worker name -> target path
    QStringList m_claimedTargets;             // targets handed out, so no two workers share one
    QList<QThread*> m_workerThreads;          // owned; ended and freed by the destructor
    unsigned m_threadCounter = 0;
    QTimer* mp_overallTimer = nullptr;        // owned (child), made on the coordinator's thread
    QTimer* mp_graceTimer = nullptr;          // owned (child)
};

// The coordinator's thread; owns the coordinator and deletes it once it has ended.
class CFilesDownloaderThread : public QThread
{
    Q_OBJECT
public:
    // Moves the coordinator onto this thread and connects started() to executeDownload().
    explicit CFilesDownloaderThread(CFilesDownloader* downloader);
    ~CFilesDownloaderThread() override;

    CFilesDownloader* downloader() const { return mp_filesDownloader; }

private:
    Q_DISABLE_COPY(CFilesDownloaderThread)
    CFilesDownloader* mp_filesDownloader = nullptr; // owned
};

#endif
