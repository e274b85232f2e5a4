#ifndef KYTESXI_NAPITESTUTIL_H
#define KYTESXI_NAPITESTUTIL_H

#include <QElapsedTimer>
#include <QtGlobal>

#include "napi.h"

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

// Peers are loopback fakes: a proxy from the environment must not step in between.
inline void clearProxyEnvironment()
{
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        qunsetenv(name);
}

#endif
