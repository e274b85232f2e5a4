/*
 * Runs a worker's commands over HTTP or HTTPS on one HttpApi client, which is created with the
 * adapter and reused from command to command. run() takes its parameters from the worker's copy of
 * the settings and passes pointers into that copy, so data and error buffers fill there until
 * NapiShared::commandCompleted moves them on. The login case supplies the credentials, scheme and
 * redirect policy that the later cases do not set again.
 */
#include "napihttpadapter.h"

#include "httpapi.h"
#include "napienv.h"
#include "napithread.h"

NapiHttpAdapter::NapiHttpAdapter(bool https, QObject* parent)
    : NapiClientAdapter(parent), m_https(https), mp_client(new HttpApi(https, this))
{
    connect(mp_client, &HttpApi::TransferProgress, this, &NapiClientAdapter::progress);
}

QString NapiHttpAdapter::scheme() const
{
    return m_https ? QStringLiteral("https") : QStringLiteral("http");
}

int NapiHttpAdapter::defaultPort() const
{
    return m_https ? HttpApi::DEFAULT_HTTPS_PORT : HttpApi::DEFAULT_HTTP_PORT;
}

void NapiHttpAdapter::configure(const Napi::NapiInternalSettigs& settings)
{
    // An empty host leaves the client's host and port as they were, so a port given without a host
    // has no effect.
    if (!settings.host.isEmpty())
        mp_client->SetHost(settings.host, settings.port);
}

void NapiHttpAdapter::setAbortFlag(const std::atomic<bool>* flag)
{
    mp_client->SetAbortFlag(flag);
}

long NapiHttpAdapter::lastHttpStatus() const
{
    return mp_client->lastResponseCode();
}

ConnectionError NapiHttpAdapter::run(Napi::NapiCommands command, NapiThread& worker)
{
    Napi::NapiInternalSettigs& s = worker.run();
    Napi::CommandDataStruct& c = s.command;
    HttpApi* api = mp_client;
    // Set ahead of the switch so that it is in place for login as well as for the transfers.
    api->SetStallTimeout(s.stallTimeout);
    switch (command) {
    case Napi::CMD_LOGIN: {
        // The HTTP proxy slot serves both schemes.
        const bool useProxy = !s.httpProxy.host.isEmpty();
        // With no proxy host configured the proxy setters are skipped, and Login learns of it only
        // through its first argument.
        if (useProxy) {
            api->SetProxyServer(s.httpProxy.host, s.httpProxy.port, PROXY_HTTP);
            if (!s.httpProxy.user.isEmpty())
                api->SetProxyCredentials(s.httpProxy.user, s.httpProxy.password);
        }
        api->SetHost(s.host, s.port);
        api->SetUserCredentials(s.user, s.password);
        // The scheme comes from the settings and not from m_https, which was passed to the client
        // when it was built.
        api->SetScheme(s.scheme);
        api->enableHttpRedirection(s.redirect);
        api->SetPostsOnKeptConnection(s.postsOnKeptConnection);
        return api->Login(useProxy, QLatin1String(""), QLatin1String(""));
    }
    case Napi::CMD_GET_FILE:
        // One client serves all commands, so every case after login sets its own timeout: the send
        // value where data goes to the server or is deleted there, the receive value where data is
        // read.
        api->SetTimeoutValue(s.receiveTimeout);
        // The limits and the probe go in before GetFile, which has no parameters for them, and are
        // renewed for each download because the settings copy can differ between commands.
        api->SetDownloadLimits(s.downloadMaxBytes, s.downloadReserveBytes);
        api->SetFreeSpaceProbe(s.freeSpaceProbe);
        worker.setTransferTexts(Napi::TRANSFER_DOWNLOAD, c.remoteUrl, c.localPath);
        api->SetChunkSize(static_cast<unsigned long>(s.chunkSize));
        // commandStarted leaves c.responseCode null when the caller asked for no status code, and
        // otherwise points it at a field of the worker's copy.
        return api->GetFile(c.remoteUrl, c.localPath, &c.errorBuffer, c.token, c.responseCode, c.useToken);
    case Napi::CMD_PUT_FILE:
        api->SetTimeoutValue(s.sendTimeout);
        worker.setTransferTexts(Napi::TRANSFER_UPLOAD, c.remoteUrl, c.localPath);
        api->SetChunkSize(static_cast<unsigned long>(s.chunkSize));
        return api->PutFile(c.localPath, c.remoteUrl, &c.errorBuffer);
    case Napi::CMD_SEND_RAW_DATA:
        api->SetTimeoutValue(s.sendTimeout);
        api->SetChunkSize(static_cast<unsigned long>(s.chunkSize));
        return api->WriteHttpData(c.url, &c.dataBuffer, &c.errorBuffer);
    case Napi::CMD_POST_REST_DATA:
        api->SetTimeoutValue(s.sendTimeout);
        return api->PostRestData(c.url, &c.dataBuffer, c.responseBody, &c.errorBuffer);
    case Napi::CMD_POST_REST_DATA_EXT:
        api->SetTimeoutValue(s.sendTimeout);
        // Time limit and method come from the command data here, while the GET and DELETE calls
        // below use the scaled REST_TOTAL_TIMEOUT.
        return api->PostRestDataExt(c.url, c.headerText, &c.dataBuffer, c.responseBody, c.responseHeaders,
                                    &c.errorBuffer, c.timeout, c.method);
    case Napi::CMD_READ_RAW_DATA:
        api->SetTimeoutValue(s.receiveTimeout);
        api->SetChunkSize(static_cast<unsigned long>(s.chunkSize));
        return api->ReadHttpData(c.url, &c.dataBuffer, &c.errorBuffer);
    case Napi::CMD_GET_REST_DATA:
        api->SetTimeoutValue(s.receiveTimeout);
        api->SetChunkSize(static_cast<unsigned long>(s.chunkSize));
        return api->GetRestData(c.url, &c.dataBuffer, c.responseBody, &c.errorBuffer);
    case Napi::CMD_GET_REST_DATA_EXT:
        api->SetTimeoutValue(s.receiveTimeout);
        api->SetChunkSize(static_cast<unsigned long>(s.chunkSize));
        return api->GetRestDataExt(c.url, c.headerText, &c.dataBuffer, c.responseBody, c.responseHeaders,
                                   &c.errorBuffer, NapiEnv::scaledSeconds(REST_TOTAL_TIMEOUT));
    case Napi::CMD_DELETE_REST_DATA:
        api->SetTimeoutValue(s.sendTimeout);
        return api->DeleteRestData(c.url, c.headerText, &c.dataBuffer, c.responseBody, c.responseHeaders,
                                   &c.errorBuffer, NapiEnv::scaledSeconds(REST_TOTAL_TIMEOUT));
    case Napi::CMD_GET_HEAD:
        api->SetTimeoutValue(s.receiveTimeout);
        api->SetChunkSize(static_cast<unsigned long>(s.chunkSize));
        return api->GetHead(c.url, c.responseHeaders, c.responseBody, &c.errorBuffer);
    default:
        // CMD_LIST_DIRECTORY, which the FTP adapter serves, has no case here and ends with this
        // code.
        return CE_NOTHING_RETURNED;
    }
}
