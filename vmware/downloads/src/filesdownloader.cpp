/*
 * Fetches a list of URLs into one folder with several workers, each on a thread of its own.
 * executeDownload() starts them and gives each a first file; their reports reach
 * compDownloadFinished(), which notes a failure and then sends that worker its next file or
 * retires it. Retiring the last worker ends the run through finishOnce(). abortAll() is the common
 * early end and works through a flag shared with the workers. The mutex guards the failure list
 * and the finished flag; the queue and worker tables are used without a lock, from the
 * coordinator's slots.
 */
#include "filesdownloader.h"

#include <QDir>
#include <QMutexLocker>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>

#include "httpdownloaderthread.h"
#include "log.h"

namespace {

// curl's "aborted by callback": the owner stopped the download.
const int kCancelledByOwner = 42;

} // namespace

CFilesDownloader::CFilesDownloader(int connType)
    : QObject(nullptr), m_connectionType(connType), m_abort(new std::atomic<bool>(false))
{
}

CFilesDownloader::~CFilesDownloader()
{
    // Normally every worker has ended by now. When the owner ends the coordinator early, the
    // transfers are cut short first, so that each worker thread can leave its event loop.
    m_abort->store(true);
    const QList<QThread*> threads = m_workerThreads;
    for (QThread* thread : threads) {
        thread->quit();
        if (!thread->wait(qMax(1, m_bounds.cancelGraceMs))) {
            // Deleting a running thread would end the process; it is left to end on its own.
            KYT_LOG_ERROR(QStringLiteral("A download worker thread did not end within %1 ms and is left behind")
                              .arg(m_bounds.cancelGraceMs));
            continue;
        }
        delete thread;
    }
}

void CFilesDownloader::setBaseUrl(const QString& baseUrl) { m_baseUrl = baseUrl; }
void CFilesDownloader::setTargetDirectory(const QString& folder)
{
    // Trailing slashes go, as targetPathFor() adds its own: "/stage//" becomes "/stage". The size
    // test keeps a lone "/" from becoming empty.
    m_targetDirectory = folder;
    while (m_targetDirectory.size() > 1 && m_targetDirectory.endsWith(QLatin1Char('/')))
        m_targetDirectory.chop(1);
}
void CFilesDownloader::setFileUrlList(const QStringList& urls) { m_fileUrlList = urls; }
void CFilesDownloader::setBounds(const CDownloadBounds& bounds) { m_bounds = bounds; }

QList<CDownloadFailure> CFilesDownloader::failures() const
{
    QMutexLocker locker(&m_mutex);
    return m_failures;
}

bool CFilesDownloader::succeeded() const
{
    QMutexLocker locker(&m_mutex);
    return m_finished && m_failures.isEmpty();
}

bool CFilesDownloader::isFinished() const
{
    QMutexLocker locker(&m_mutex);
    return m_finished;
}

QString CFilesDownloader::targetPathFor(const QString& folder, const QString& url)
{
    // The name comes from the server's list: it must stay a plain name inside the folder.
    const QString path = QUrl(url).path(QUrl::FullyDecoded);
    // Percent escapes are decoded before the cut at the last slash, so an encoded slash cannot
    // survive in the name: "/a%2Fb.rpm" gives "b.rpm". A query is not part of the path, and a URL
    // ending in a slash gives an empty name, which is refused.
    const QString name = path.section(QLatin1Char('/'), -1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char('\0')))
        return QString();
    return folder + QLatin1Char('/') + name;
}

// Each path through here leads to finishOnce(): at once for a wrong connection type or an empty
// list, otherwise when the workers are done or the time bound cuts them short. An empty list
// records no failure and so counts as success.
void CFilesDownloader::executeDownload()
{
    if (m_connectionType != Napi::HTTP && m_connectionType != Napi::HTTPS) {
        KYT_LOG_ERROR(QStringLiteral("Downloads need an HTTP or HTTPS connection type, not %1; %2 files fail")
                          .arg(m_connectionType)
                          .arg(m_fileUrlList.size()));
        for (const QString& url : qAsConst(m_fileUrlList))
            recordFailure(url, targetPathFor(m_targetDirectory, url), CE_UNSUPPORTED_PROTOCOL,
                          QStringLiteral("Unsupported connection type"));
        m_fileUrlList.clear();
        finishOnce();
        return;
    }
    if (m_fileUrlList.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("No files to download"));
        finishOnce();
        return;
    }

    mp_overallTimer = new QTimer(this);
    mp_overallTimer->setSingleShot(true);
    connect(mp_overallTimer, &QTimer::timeout, this, &CFilesDownloader::slotOverallBoundReached);
    mp_overallTimer->start(qMax(1, m_bounds.overallMs));

    createDownLoaderObjects();
    KYT_LOG_INFO(QStringLiteral("A total %1 threads has been created to download %2 files")
                     .arg(m_downloaderHash.size())
                     .arg(m_fileUrlList.size()));
    // A copy of the names, because a worker that finds the list used up is retired and leaves the
    // hash during the loop.
    const QStringList names = m_downloaderHash.keys();
    for (const QString& name : names)
        sendDownloadCommand(name);
}

void CFilesDownloader::createDownLoaderObjects()
{
    const int workers = qMin(m_fileUrlList.size(), MAX_WORKERS);
    for (int i = 0; i < workers; ++i)
        createHttpDownloaderObjectAndThread();
}

void CFilesDownloader::createHttpDownloaderObjectAndThread()
{
    const QString name = QStringLiteral("thread%1").arg(m_threadCounter++);
    const QUrl url(m_baseUrl);
    auto* worker = new CDownloader(url, name, Napi::ConnectionTypes(m_connectionType), m_bounds, m_abort);
    auto* thread = new CHTTPDownloaderThread(url, worker);
    thread->setObjectName(QStringLiteral("download-%1").arg(name));
    // From here on queued calls to the worker run on the new thread. The thread object itself
    // still belongs to the coordinator's thread, so it takes the direct connection below for
    // QuitThread to run at once on the worker's thread.
    worker->moveToThread(thread);
    // The hash holds the workers still in service and shrinks as they retire; the thread list
    // stays whole, for the destructor to end and delete each thread.
    m_downloaderHash.insert(name, worker);
    m_workerThreads.append(thread);
    // The worker ends its thread once retired, and is freed on that thread as it ends.
    connect(worker, &CDownloader::finished, thread, &CHTTPDownloaderThread::QuitThread, Qt::DirectConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    // Assignments cross to the worker's thread; each worker takes only those that name it.
    connect(this, &CFilesDownloader::compDownload, worker, &CDownloader::executeDownload, Qt::QueuedConnection);
    // Reports cross from the worker's thread to the coordinator's.
    connect(worker, &CDownloader::downloadFinished, this, &CFilesDownloader::compDownloadFinished,
            Qt::QueuedConnection);
    // Started last, with the connections in place. An assignment emitted before the event loop
    // runs waits in the worker's queue.
    thread->start(QThread::InheritPriority);
}

// Gives the named worker the next usable file, or retires it when none is left. Unusable entries
// are recorded and passed over in the loop, so one call may use up several URLs but sends at most
// one command.
void CFilesDownloader::sendDownloadCommand(const QString& threadName)
{
    CDownloader* worker = m_downloaderHash.value(threadName);
    if (!worker)
        return;
    while (!m_abort->load() && !m_fileUrlList.isEmpty()) {
        const QString url = m_fileUrlList.takeFirst();
        const QString target = targetPathFor(m_targetDirectory, url);
        if (target.isEmpty()) {
            recordFailure(url, target, CE_INVALID_URL, QStringLiteral("The URL names no usable file name"));
            continue;
        }
        // "/a/x.rpm" and "/b/x.rpm" both land on "x.rpm" in the folder. A claim is never taken
        // back, so the second is refused even when the first fetch has failed.
        if (m_claimedTargets.contains(target)) {
            // Two workers must never write one file; the second URL is refused.
            recordFailure(url, target, CE_INVALID_URL, QStringLiteral("Another URL of the list lands on the same file"));
            continue;
        }
        m_claimedTargets.append(target);
        // Noted before the signal goes out, as compDownloadFinished() ignores a report from a
        // worker that is not in flight.
        m_inFlight.insert(threadName, url);
        m_inFlightTarget.insert(threadName, target);
        KYT_LOG_INFO(QStringLiteral("Sending download command for the file %1 at %2")
                         .arg(target.section(QLatin1Char('/'), -1), target));
        emit compDownload(threadName, url, target);
        return;
    }
    retire(threadName);
}

void CFilesDownloader::retire(const QString& threadName)
{
    CDownloader* worker = m_downloaderHash.take(threadName);
    if (worker) {
        // Queued: the worker quits on its own thread. The connection goes again at once, so
        // the next retirement reaches only its own worker.
        const QMetaObject::Connection quit =
            connect(this, &CFilesDownloader::Quitdownload, worker, &CDownloader::QuitDownLoad, Qt::QueuedConnection);
        if (quit)
            emit Quitdownload();
        else
            QMetaObject::invokeMethod(worker, &CDownloader::QuitDownLoad, Qt::QueuedConnection);
        disconnect(quit);
    }
    if (m_downloaderHash.isEmpty()) {
        KYT_LOG_INFO(QStringLiteral("All the threads have tried downloading their files"));
        finishOnce();
    }
}

void CFilesDownloader::compDownloadFinished(QString threadName, bool fetched, QString errMsg, QString sourceFile,
                                            int errorCode)
{
    if (!m_inFlight.contains(threadName))
        return; // already given up at the end of the grace period
    const QString target = m_inFlightTarget.take(threadName);
    // The worker counts as idle from here, so an abortAll() below retires it with the other idle
    // ones.
    m_inFlight.remove(threadName);
    // A failure reported with code 0 is kept as CE_INTERNAL_ERROR, so that its record cannot look
    // like a success.
    if (!fetched)
        recordFailure(sourceFile, target, errorCode != 0 ? errorCode : int(CE_INTERNAL_ERROR), errMsg);
    // The service stops: no other file starts, each is left to the next start.
    if (!fetched && errorCode == CE_CUT_BY_STOP)
        abortAll(CE_CUT_BY_STOP, QStringLiteral("The service's stop cut the download; the next start fetches it"));
    // Past a bound the download is over: the other files would only fill the disk further, or
    // come from a server that sends what it should not.
    if (!fetched && CDownloader::isBoundFailure(errorCode))
        abortAll(kCancelledByOwner, QStringLiteral("The download was stopped: %1 %2")
                                        .arg(CDownloader::displayUrl(sourceFile),
                                             errorCode == CE_FILE_TOO_LARGE
                                                 ? QStringLiteral("passed the download size bound")
                                                 : QStringLiteral("would leave less than the free-space reserve")));
    // After an abort begun just above, the worker has already left the hash and this returns at
    // once. During an abort begun earlier, the worker is still there and this call retires it.
    sendDownloadCommand(threadName);
}

void CFilesDownloader::QuitDownLoad()
{
    if (!isFinished())
        abortAll(kCancelledByOwner, QStringLiteral("The download was stopped by its owner"));
    // Goes out at once, while downloadFinished may still be waiting for busy workers or for the
    // end of the grace period.
    emit finished();
}

void CFilesDownloader::slotOverallBoundReached()
{
    KYT_LOG_ERROR(QStringLiteral("The download did not end within %1 ms; it is cut short").arg(m_bounds.overallMs));
    abortAll(CE_TIMED_OUT, QStringLiteral("The download outlived its bound of %1 ms").arg(m_bounds.overallMs));
}

void CFilesDownloader::abortAll(int code, const QString& why)
{
    // Only the first call acts, so the first reason is the one recorded for the waiting files.
    // With 2 files in flight and 3 waiting, the 3 fail here with this code; the 2 are settled by
    // their own reports or by slotGraceEnded().
    if (m_abort->exchange(true))
        return;
    emit abortDownload();
    for (const QString& url : qAsConst(m_fileUrlList))
        recordFailure(url, targetPathFor(m_targetDirectory, url), code, why);
    m_fileUrlList.clear();
    // Idle workers are retired at once; busy ones report after their cancelled transfer.
    const QStringList names = m_downloaderHash.keys();
    for (const QString& name : names) {
        if (!m_inFlight.contains(name))
            retire(name);
    }
    if (m_downloaderHash.isEmpty()) {
        finishOnce();
        return;
    }
    mp_graceTimer = new QTimer(this);
    mp_graceTimer->setSingleShot(true);
    connect(mp_graceTimer, &QTimer::timeout, this, &CFilesDownloader::slotGraceEnded);
    mp_graceTimer->start(qMax(1, m_bounds.cancelGraceMs));
}

void CFilesDownloader::slotGraceEnded()
{
    const QStringList names = m_inFlight.keys();
    for (const QString& name : names) {
        KYT_LOG_ERROR(QStringLiteral("Download worker %1 did not end its cancelled transfer").arg(name));
        recordFailure(m_inFlight.value(name), m_inFlightTarget.value(name), CE_TIMED_OUT,
                      QStringLiteral("The transfer did not end after it was cut short"));
    }
    // From here a late report finds no entry and is dropped, so its file is not recorded twice.
    m_inFlight.clear();
    m_inFlightTarget.clear();
    const QStringList workers = m_downloaderHash.keys();
    for (const QString& name : workers)
        retire(name);
    finishOnce();
}

void CFilesDownloader::recordFailure(const QString& url, const QString& target, int code, const QString& text)
{
    CDownloadFailure failure;
    failure.url = CDownloader::displayUrl(url);
    failure.target = target;
    failure.errorCode = code;
    failure.errorText = text;
    if (code == CE_CUT_BY_STOP)
        KYT_LOG_WARN(QStringLiteral("Download of %1 was cut by the service's stop: %2").arg(failure.url, text));
    else
        KYT_LOG_ERROR(QStringLiteral("Download of %1 failed with error %2: %3").arg(failure.url).arg(code).arg(text));
    QMutexLocker locker(&m_mutex);
    m_failures.append(failure);
}

void CFilesDownloader::finishOnce()
{
    {
        // The flag lets one caller pass, since the last retire() and abortAll() may both arrive
        // here. The inner block lets go of the mutex before failures() takes it again and before
        // the signal reaches its receivers.
        QMutexLocker locker(&m_mutex);
        if (m_finished)
            return;
        m_finished = true;
    }
    if (mp_overallTimer)
        mp_overallTimer->stop();
    if (mp_graceTimer)
        mp_graceTimer->stop();
    const QList<CDownloadFailure> failed = failures();
    // all_of() is also true for an empty list, so the empty case has to be tested first below.
    const bool allCut = std::all_of(failed.cbegin(), failed.cend(),
                                    [](const CDownloadFailure& failure) { return failure.errorCode == CE_CUT_BY_STOP; });
    if (failed.isEmpty())
        KYT_LOG_INFO(QStringLiteral("Every file of the download has arrived"));
    else if (allCut)
        KYT_LOG_WARN(QStringLiteral("%1 files of the download were cut by the service's stop; the next start fetches "
                                    "them")
                         .arg(failed.size()));
    else
        KYT_LOG_ERROR(QStringLiteral("%1 files of the download did not arrive").arg(failed.size()));
    emit downloadFinished();
}

// The downloader must belong to the calling thread and have no parent, or moveToThread() refuses
// it. This object takes it over and deletes it in its destructor.
CFilesDownloaderThread::CFilesDownloaderThread(CFilesDownloader* downloader)
    : QThread(nullptr), mp_filesDownloader(downloader)
{
    setObjectName(QStringLiteral("download-coordinator"));
    if (mp_filesDownloader) {
        mp_filesDownloader->moveToThread(this);
        connect(this, &QThread::started, mp_filesDownloader, &CFilesDownloader::executeDownload);
    }
}

CFilesDownloaderThread::~CFilesDownloaderThread()
{
    if (isRunning()) {
        quit();
        // The coordinator's slots are short; a coordinator thread that will not end is a fault.
        if (!wait(Napi::WORKER_END_WAIT_MS)) {
            KYT_LOG_ERROR(QStringLiteral("The download coordinator's thread did not end; its coordinator is left behind"));
            return;
        }
    }
    // With the thread ended, no slot of the coordinator can be running. Its own destructor then
    // ends the worker threads.
    delete mp_filesDownloader;
}
