/*
 * Carries a command from the caller to its worker and the results back, through state guarded by
 * one mutex. commandStarted gives the worker a private copy of the settings with its own result
 * buffers. commandCompleted brings the results back under the lock and finishes through the facade
 * if it is alive, otherwise through completeLocked. Progress takes the same two ways, so a command
 * can end properly after its facade is gone.
 */
#include "napishared.h"

#include <QMutexLocker>

#include "napiclientadapter.h"

// Drops the pointers without touching the objects, which belong to the caller. It takes no lock
// itself; completeLocked calls it with the mutex held.
void NapiShared::clearCallerResults()
{
    callerListing = nullptr;
    callerData = nullptr;
    callerList = nullptr;
    callerFileBuffer = nullptr;
    callerResponseBody = nullptr;
    callerResponseHeaders = nullptr;
    callerResponseCode = nullptr;
    callerRecord = nullptr;
}

void NapiShared::commandStarted(Napi::NapiInternalSettigs& run, NapiClientAdapter* client)
{
    QMutexLocker locker(&mutex);
    status.done = 0;
    status.total = 0;
    status.transferState = Napi::TRANSFER_OTHER;
    // The copy keeps later changes to the shared settings away from the running command. The
    // result pointers are set after it, because they must lead into run's own buffers.
    run = settings;
    Napi::CommandDataStruct& c = run.command;
    c.receivedBody.clear();
    c.receivedHeaders.clear();
    c.responseBody = callerResponseBody ? &c.receivedBody : nullptr;
    c.responseHeaders = callerResponseHeaders ? &c.receivedHeaders : nullptr;
    // GetFile sets the code only on failure; otherwise the caller's value stays.
    c.receivedHttpCode = callerResponseCode ? *callerResponseCode : 0;
    c.responseCode = callerResponseCode ? &c.receivedHttpCode : nullptr;
    // A record takes the place of the body buffer chosen above. Without a client to supply its
    // target, the body pointer is null.
    if (callerRecord)
        c.responseBody = client ? client->takeRecord(callerRecord) : nullptr;
}

void NapiShared::commandCompleted(ConnectionError code, const Napi::NapiInternalSettigs& run, long httpStatus,
                                  NapiThread* endingWorker, NapiClientAdapter* client)
{
    QMutexLocker locker(&mutex);
    Napi::CommandDataStruct& command = settings.command;
    settings.sessionKey = run.sessionKey;
    // Whatever the command, results the worker holds reach the caller only while the caller
    // still has its objects.
    if (callerResponseBody && run.command.responseBody == &run.command.receivedBody)
        callerResponseBody->append(run.command.receivedBody);
    // Both appends add to what the caller's object holds: "ab" and a received "cd" give "abcd".
    // The pointer comparison admits only text gathered in run's own buffers, so a body that went
    // to a record is not appended.
    if (callerResponseHeaders && run.command.responseHeaders == &run.command.receivedHeaders)
        callerResponseHeaders->append(run.command.receivedHeaders);
    if (callerResponseCode && run.command.responseCode)
        *callerResponseCode = run.command.receivedHttpCode;
    if (client)
        client->returnRecord(callerRecord);
    // The worker's results into the command data, from where the completion copies them.
    command.dataBuffer = run.command.dataBuffer;
    command.bufferList = run.command.bufferList;
    command.listing = run.command.listing;
    command.errorBuffer = run.command.errorBuffer;
    // The entry is cleared only if it still names the ending worker; one that names another worker
    // has to stay.
    if (endingWorker && settings.worker == endingWorker) {
        settings.worker = nullptr;
        settings.thread = nullptr;
    }
    status.transferState = Napi::TRANSFER_OTHER;
    status.httpStatus = httpStatus;
    // Under the lock, so the facade cannot be gone in between.
    if (facadeAlive && facade)
        facade->slot_commandCompleted(code);
    else
        completeLocked(code);
}

// Copies the results that belong to the current command, then resets the state for the next one.
// The order matters: currentCommand, the caller's pointers and the buffers are all read before
// they are cleared. The mutex must already be held, as it is in commandCompleted.
void NapiShared::completeLocked(ConnectionError code)
{
    Napi::CommandDataStruct& command = settings.command;
    switch (currentCommand) {
    case Napi::CMD_LOGIN_SESSION_KEY:
        if (code != CE_SUCCESS)
            settings.sessionKey.clear();
        break;
    case Napi::CMD_GET_FILE:
    case Napi::CMD_PUT_FILE:
        if (callerFileBuffer)
            *callerFileBuffer = command.errorBuffer;
        break;
    case Napi::CMD_LIST_DIRECTORY:
        // The caller's listing may be the command's own, in which case there is nothing to copy.
        if (callerListing && callerListing != &command.listing)
            *callerListing = command.listing;
        if (callerFileBuffer)
            *callerFileBuffer = command.errorBuffer;
        break;
    case Napi::CMD_POST_REST_DATA:
    case Napi::CMD_POST_REST_DATA_EXT:
    case Napi::CMD_READ_RAW_DATA:
    case Napi::CMD_GET_REST_DATA:
    case Napi::CMD_GET_REST_DATA_EXT:
    case Napi::CMD_READ_DMTF_DATA:
    case Napi::CMD_DELETE_REST_DATA:
        if (callerData)
            *callerData = command.dataBuffer;
        if (callerList)
            *callerList = command.bufferList;
        break;
    default:
        break;
    }
    clearCallerResults();
    currentCommand = Napi::CMD_NONE;
    command.dataBuffer.clear();
    command.bufferList.clear();
    command.listing.clear();
    command.errorBuffer.clear();
    busy = false;
    command.responseBody = nullptr;
    command.responseHeaders = nullptr;
    command.responseCode = nullptr;
    status.code = code;
    status.completed = true;
}

void NapiShared::transferStarted(int state, const QString& remote, const QString& local)
{
    QMutexLocker locker(&mutex);
    status.transferState = state;
    status.remoteText = remote;
    status.localText = local;
}

void NapiShared::transferProgress(qint64 done, qint64 total)
{
    QMutexLocker locker(&mutex);
    // A living facade gets the numbers by a direct call on this thread, with the mutex held;
    // status is written here only when there is none.
    if (facadeAlive && facade) {
        facade->slot_transferInProgress(done, total);
        return;
    }
    status.done = done;
    status.total = total;
}

void NapiShared::workerGone(NapiThread* worker)
{
    QMutexLocker locker(&mutex);
    if (settings.worker == worker) {
        settings.worker = nullptr;
        settings.thread = nullptr;
    }
}
