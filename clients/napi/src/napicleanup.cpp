// CGlobal declares the disposal of a connection object so that every layer can reach it, but only
// the network library knows the object: the definition lives here, and the runtime needs none of it.
#include "global.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>

#include "eventwait.h"
#include "log.h"
#include "napi.h"

namespace {

// What a connection whose command a stop cancels gets to end (curl looks at its abort flag at
// least once a second): left running, its worker thread would outlive the quit path.
const qint64 kStopGraceMs = 2000;

// Frees a facade once none of its status calls is under way, from the thread's own event loop
// after its waits have returned (the thread's event dispatcher carries the call).
void deleteOnceIdle(const QPointer<Napi>& napi)
{
    if (!napi)
        return;
    if (!napi->IsWaiting()) {
        delete napi.data();
        return;
    }
    QObject* thread = QAbstractEventDispatcher::instance();
    if (!thread || !CEventWait::deferWhileServing(thread, [napi] { deleteOnceIdle(napi); }))
        KYT_LOG_ERROR(QStringLiteral("A network connection in use by a wait could not be freed after it; its object is "
                                     "abandoned"));
}

} // namespace

void CGlobal::cleanUpNapiObject(Napi*& napi, int boundMs)
{
    if (!napi)
        return;
    napi->Close();
    QElapsedTimer elapsed;
    elapsed.start();
    // Each status call lets the calling thread's events run for a short while.
    const QThread* self = QThread::currentThread();
    bool cancelled = false;
    while (!napi->GetCurrentStatus().completed) {
        // A thread that is being stopped waits for no peer (its waits end at once): the command
        // is cancelled, and only the cancel is awaited, for a short grace without serving events.
        if (!cancelled && self && self->isInterruptionRequested()) {
            cancelled = true;
            (void)napi->WaitCurrentOperationCompleted(0);
            QElapsedTimer grace;
            grace.start();
            while (!napi->HasCurrentOperationCompleted() && grace.elapsed() < qMin<qint64>(kStopGraceMs, boundMs))
                QThread::msleep(10);
            if (napi->HasCurrentOperationCompleted())
                break;
        }
        // Past the bound, or the cancel not ended within its grace: the connection is given up.
        if (elapsed.elapsed() >= boundMs || cancelled) {
            // A worker may still use the object: deleting it now could crash the process, so it
            // is given up instead. Its late completion writes nothing of the caller's, whose
            // buffers may go now.
            napi->DetachCallerResults();
            // On a thread being stopped only the stop's grace was waited, not the bound.
            if (cancelled)
                KYT_LOG_ERROR(QStringLiteral("Network connection did not close within the stop's grace of %1 ms after "
                                             "its command was cancelled; its object is abandoned")
                                  .arg(qMin<qint64>(kStopGraceMs, boundMs)));
            else
                KYT_LOG_ERROR(QStringLiteral("Network connection did not close within %1 ms; its object is abandoned")
                                  .arg(boundMs));
            napi = nullptr;
            return;
        }
    }
    if (napi->IsWaiting()) {
        // Reached from an event served inside one of the facade's own status calls: that call
        // still reads the facade when the event returns, so it is freed once the thread's
        // waits are over.
        deleteOnceIdle(QPointer<Napi>(napi));
        napi = nullptr;
        return;
    }
    delete napi;
    napi = nullptr;
}
