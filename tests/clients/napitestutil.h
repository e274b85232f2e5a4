#ifndef KYTESXI_NAPITESTUTIL_H
#define KYTESXI_NAPITESTUTIL_H

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QtGlobal>

#include "napi.h"
#include "napithread.h"

// Polls a facade until its request has completed or `timeoutMs` has passed; the caller's
// events are served meanwhile (every poll pumps them).
inline Napi::NapiStatusStruct waitForCompletion(Napi& napi, int timeoutMs = 30000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    Napi::NapiStatusStruct status = napi.GetCurrentStatus();
    while (!status.completed && elapsed.elapsed() < timeoutMs)
        status = napi.GetCurrentStatus();
    return status;
}

// Waits (bounded) until every worker thread of the process has gone.
inline bool waitForNoWorkers(int timeoutMs = 10000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (NapiThread::liveCount() != 0 && elapsed.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return NapiThread::liveCount() == 0;
}

// Peers are loopback fakes: a proxy from the environment must not step in between.
inline void clearProxyEnvironment()
{
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        qunsetenv(name);
}

#endif
