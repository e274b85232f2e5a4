/*
 * A thread that carries one download worker and leaves its event loop through QuitThread().
 */
#include "httpdownloaderthread.h"

CHTTPDownloaderThread::CHTTPDownloaderThread(const QUrl& url, CDownloader* downloader)
    : QThread(nullptr), m_url(url), mp_downloader(downloader)
{
}

CHTTPDownloaderThread::~CHTTPDownloaderThread() = default;

void CHTTPDownloaderThread::QuitThread()
{
    quit();
}
