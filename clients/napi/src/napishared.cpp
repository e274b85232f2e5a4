#include "napishared.h"

#include <QMutexLocker>

void NapiShared::clearCallerResults()
{
    callerListing = nullptr;
    callerData = nullptr;
    callerList = nullptr;
    callerFileBuffer = nullptr;
}

void NapiShared::commandCompleted(ConnectionError code, const Napi::NapiInternalSettigs& run, long httpStatus,
                                  NapiThread* endingWorker)
{
    QMutexLocker locker(&mutex);
    Napi::CommandDataStruct& command = settings.command;
    settings.sessionKey = run.sessionKey;
    switch (currentCommand) {
    case Napi::CMD_LOGIN_SESSION_KEY:
        if (code != CE_SUCCESS)
            settings.sessionKey.clear();
        break;
    case Napi::CMD_GET_FILE:
    case Napi::CMD_PUT_FILE:
        if (callerFileBuffer)
            *callerFileBuffer = run.command.errorBuffer;
        break;
    case Napi::CMD_LIST_DIRECTORY:
        if (callerListing && callerListing != &run.command.listing)
            *callerListing = run.command.listing;
        if (callerFileBuffer)
            *callerFileBuffer = run.command.errorBuffer;
        break;
    case Napi::CMD_POST_REST_DATA:
    case Napi::CMD_POST_REST_DATA_EXT:
    case Napi::CMD_READ_RAW_DATA:
    case Napi::CMD_GET_REST_DATA:
    case Napi::CMD_GET_REST_DATA_EXT:
    case Napi::CMD_READ_DMTF_DATA:
    case Napi::CMD_DELETE_REST_DATA:
        if (callerData)
            *callerData = run.command.dataBuffer;
        if (callerList)
            *callerList = run.command.bufferList;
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
    if (endingWorker && settings.worker == endingWorker) {
        settings.worker = nullptr;
        settings.thread = nullptr;
    }
    status.transferState = Napi::TRANSFER_OTHER;
    status.httpStatus = httpStatus;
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
