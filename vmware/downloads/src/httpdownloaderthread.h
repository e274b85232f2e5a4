#ifndef KYTESXI_HTTPDOWNLOADERTHREAD_H
#define KYTESXI_HTTPDOWNLOADERTHREAD_H

#include <QThread>
#include <QUrl>

class CDownloader;

// The thread of one download worker; made and owned by CFilesDownloader on the coordinator's
// thread, where its own slots run. The worker is moved onto it and freed on it as it ends.
class CHTTPDownloaderThread : public QThread
{
    Q_OBJECT
public:
    // `url` is the server location the worker fetches from, kept for the thread's name and logs.
    CHTTPDownloaderThread(const QUrl& url, CDownloader* downloader);
    ~CHTTPDownloaderThread() override;

    QUrl url() const { return m_url; }
    CDownloader* downloader() const { return mp_downloader; }

public slots:
    // The worker is done: its thread leaves its event loop.
    void QuitThread();

private:
    Q_DISABLE_COPY(CHTTPDownloaderThread)

    QUrl m_url;
    CDownloader* mp_downloader = nullptr; // not owned: freed on this thread as it ends
};

#endif
