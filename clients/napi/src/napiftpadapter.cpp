/*
 * Translates a worker's commands into calls on one FtpApi client that is created in the
 * constructor and reused. run() works on the settings copy held by the worker, so the listing and
 * the error buffer land in that copy and not in the caller's objects. CMD_LOGIN has to come first,
 * because only that case gives the client its proxy, credentials, scheme and TLS setting.
 */
#include "napiftpadapter.h"

#include "ftpapi.h"
#include "napithread.h"

NapiFtpAdapter::NapiFtpAdapter(QObject* parent) : NapiClientAdapter(parent), mp_client(new FtpApi(this))
{
    connect(mp_client, &FtpApi::TransferProgress, this, &NapiClientAdapter::progress);
}

int NapiFtpAdapter::defaultPort() const
{
    return FtpApi::DEFAULT_FTP_PORT;
}

void NapiFtpAdapter::configure(const Napi::NapiInternalSettigs& settings)
{
    if (!settings.host.isEmpty())
        (void)mp_client->SetHost(settings.host, settings.port);
}

void NapiFtpAdapter::setAbortFlag(const std::atomic<bool>* flag)
{
    // Only the pointer is handed on, so the flag has to stay alive for as long as the client may
    // read it.
    mp_client->SetAbortFlag(flag);
}

ConnectionError NapiFtpAdapter::run(Napi::NapiCommands command, NapiThread& worker)
{
    Napi::NapiInternalSettigs& s = worker.run();
    Napi::CommandDataStruct& c = s.command;
    FtpApi* api = mp_client;
    switch (command) {
    case Napi::CMD_LOGIN: {
        const bool useProxy = !s.ftpProxy.host.isEmpty();
        if (useProxy) {
            (void)api->SetProxyServer(s.ftpProxy.host, s.ftpProxy.port, PROXY_HTTP);
            if (!s.ftpProxy.user.isEmpty())
                (void)api->SetProxyCredentials(s.ftpProxy.user, s.ftpProxy.password);
        }
        (void)api->SetHost(s.host, s.port);
        (void)api->SetUserCredentials(s.user, s.password);
        api->SetScheme(QStringLiteral("ftp"));
        api->SetRequireTls(s.ftpRequireTls);
        // The client keeps what it needs; the worker's copy of the secret goes.
        s.password.fill(QChar(0));
        s.password.clear();
        return ConnectionError(api->Login(useProxy, QString(), QString()));
    }
    case Napi::CMD_GET_FILE:
        api->SetTimeoutValue(s.receiveTimeout);
        api->SetChunkSize(static_cast<unsigned long>(s.chunkSize));
        // The texts are set before the transfer because GetFile returns only with its outcome.
        worker.setTransferTexts(Napi::TRANSFER_DOWNLOAD, c.remoteUrl, c.localPath);
        return ConnectionError(api->GetFile(c.remoteUrl, c.localPath, &c.errorBuffer));
    case Napi::CMD_PUT_FILE:
        api->SetTimeoutValue(s.sendTimeout);
        api->SetChunkSize(static_cast<unsigned long>(s.chunkSize));
        worker.setTransferTexts(Napi::TRANSFER_UPLOAD, c.remoteUrl, c.localPath);
        // PutFile takes the local path first, GetFile the remote one.
        return ConnectionError(api->PutFile(c.localPath, c.remoteUrl, &c.errorBuffer));
    case Napi::CMD_LIST_DIRECTORY:
        api->SetChunkSize(static_cast<unsigned long>(s.chunkSize));
        return ConnectionError(api->ListDir(c.listingPath, &c.listing, &c.errorBuffer, c.listingFlag));
    default:
        // Raw data and REST commands have no case here and end without a call on the client.
        return CE_NOTHING_RETURNED;
    }
}
