// CGlobal declares the disposal of a connection object so that every layer can reach it, but only
// the network library knows the object: the definition lives here, and the runtime needs none of it.
#include "global.h"

#include <QElapsedTimer>

#include "log.h"
#include "napi.h"

void CGlobal::cleanUpNapiObject(Napi*& napi, int boundMs)
{
    if (!napi)
        return;
    napi->Close();
    QElapsedTimer elapsed;
    elapsed.start();
    // Each status call lets the calling thread's events run for a short while.
    while (!napi->GetCurrentStatus().completed) {
        if (elapsed.elapsed() >= boundMs) {
            // A worker may still use the object: deleting it now could crash the process, so it
            // is given up instead.
            KYT_LOG_ERROR(QStringLiteral("Network connection did not close within %1 ms; its object is abandoned")
                              .arg(boundMs));
            napi = nullptr;
            return;
        }
    }
    delete napi;
    napi = nullptr;
}
