#ifndef KYTESXI_NAPISHARED_H
#define KYTESXI_NAPISHARED_H

#include <QList>
#include <QMutex>

#include <atomic>

#include "napi.h"

class NapiClientAdapter;
class NapiThread;

// The records a facade shares with its worker: settings, status and the current request. Held
// by both through a QSharedPointer, so a worker that outlives its facade never touches freed
// memory. Every field is guarded by `mutex` except `abort`, which is read inside transfers.
struct NapiShared {
    mutable QMutex mutex;
    Napi::NapiInternalSettigs settings;
    Napi::NapiStatusStruct status;
    bool busy = false;
    Napi::NapiCommands currentCommand = Napi::CMD_NONE;
    // The caller's objects, where the completion copies results; none while idle and once the
    // facade is gone. The worker never writes into them while a command runs.
    QList<QUrlInfo>* callerListing = nullptr;
    QByteArray* callerData = nullptr;
    QList<QByteArray>* callerList = nullptr;
    QByteArray* callerFileBuffer = nullptr;
    QByteArray* callerResponseBody = nullptr;    // REST and HEAD: the body is appended
    QByteArray* callerResponseHeaders = nullptr; // REST and HEAD: the header lines are appended
    int* callerResponseCode = nullptr;           // GetFile
    void* callerRecord = nullptr;                // SOAP command record, copied by the adapter
    bool facadeAlive = true;
    // The facade, on the caller's thread: its completion and progress slots are called with
    // the lock held, and only while facadeAlive.
    Napi* facade = nullptr;
    // Set by the facade to cut the running transfer short (wait limit, destruction).
    std::atomic<bool> abort{false};

    void clearCallerResults();

    // The worker's start of a command, run on the worker's thread: `run` becomes its working
    // copy of the settings, with the result pointers aimed at the worker's own objects (and
    // `client`'s copy of the caller's record, taken while the caller still has it).
    void commandStarted(Napi::NapiInternalSettigs& run, NapiClientAdapter* client);
    // The worker's end of a command, run on the worker's thread. `run` is the worker's working
    // copy of the settings; its results reach the caller's objects that are still registered.
    // `endingWorker` is the worker when it ends after this command, so the link is gone before
    // the caller can see `completed`. Completed is written last.
    void commandCompleted(ConnectionError code, const Napi::NapiInternalSettigs& run, long httpStatus,
                          NapiThread* endingWorker, NapiClientAdapter* client);
    // The completion of the current request with `code`, with the lock held: the command's
    // results into the caller's objects still registered, then the status, completed last.
    void completeLocked(ConnectionError code);
    void transferStarted(int state, const QString& remote, const QString& local);
    void transferProgress(qint64 done, qint64 total);
    // The worker is being destroyed: its link goes.
    void workerGone(NapiThread* worker);
};

#endif
