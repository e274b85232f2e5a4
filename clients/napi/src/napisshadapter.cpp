#include "napisshadapter.h"

#include <QUrl>

#include "napithread.h"
#include "sshapi.h"

bool NapiSshAdapter::remotePathOf(const QString& remote, QString& path)
{
    path.clear();
    // Only a text that names the ssh scheme is read as a URL; anything else is a path on the
    // server, never decoded, so a "%" in a file name stays what it is.
    const QUrl tolerant(remote);
    if (tolerant.scheme().compare(QLatin1String("ssh"), Qt::CaseInsensitive) == 0) {
        const QUrl url(remote, QUrl::StrictMode);
        if (!url.isValid())
            return false;
        path = url.path(QUrl::FullyDecoded);
    } else {
        path = remote;
    }
    if (path.isEmpty())
        return false;
    for (const QChar c : qAsConst(path)) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

NapiSshAdapter::NapiSshAdapter(QObject* parent) : NapiClientAdapter(parent), mp_client(new SshAPI(this))
{
    connect(mp_client, &SshAPI::TransferProgress, this, &NapiClientAdapter::progress);
}

int NapiSshAdapter::defaultPort() const
{
    return SshAPI::DEFAULT_PORT;
}

void NapiSshAdapter::setAbortFlag(const std::atomic<bool>* flag)
{
    mp_client->SetAbortFlag(flag);
}

ConnectionError NapiSshAdapter::run(Napi::NapiCommands command, NapiThread& worker)
{
    Napi::NapiInternalSettigs& s = worker.run();
    Napi::CommandDataStruct& c = s.command;
    SshAPI* api = mp_client;
    switch (command) {
    case Napi::CMD_LOGIN: {
        api->SetHostKeyPolicy(s.sshHostKeyFingerprint, s.sshTrustNewHostKey);
        int rc;
        if (s.sshKeyLogin)
            rc = s.shellMode ? api->connectSSH(s.host, s.user, QString(), s.keyFile1, s.keyFile2, s.port)
                             : api->connectSSHExecMode(s.host, s.user, QString(), s.keyFile1, s.keyFile2, s.port);
        else
            rc = s.shellMode ? api->connectSSH(s.host, s.user, s.password, s.port)
                             : api->connectSSHExecMode(s.host, s.user, s.password, s.port);
        // The worker's copy of the secrets is not needed past the login.
        s.password.fill(QChar(0));
        s.password.clear();
        s.keyFile2.fill(QChar(0));
        s.keyFile2.clear();
        return ConnectionError(rc);
    }
    case Napi::CMD_GET_FILE: {
        api->SetTimeoutValue(s.receiveTimeout);
        worker.setTransferTexts(Napi::TRANSFER_DOWNLOAD, c.remoteUrl, c.localPath);
        QString remote;
        if (!remotePathOf(c.remoteUrl, remote))
            return CE_INVALID_URL;
        return ConnectionError(api->GetFile(c.localPath, remote));
    }
    case Napi::CMD_PUT_FILE: {
        api->SetTimeoutValue(s.sendTimeout);
        worker.setTransferTexts(Napi::TRANSFER_UPLOAD, c.remoteUrl, c.localPath);
        QString remote;
        if (!remotePathOf(c.remoteUrl, remote))
            return CE_INVALID_URL;
        return ConnectionError(api->PutFile(c.localPath, remote));
    }
    case Napi::CMD_SEND_RAW_DATA: {
        api->SetTimeoutValue(s.sendTimeout);
        // The command is the buffer's text up to its first zero byte.
        const int end = c.dataBuffer.indexOf('\0');
        const QString text = QString::fromUtf8(end < 0 ? c.dataBuffer : c.dataBuffer.left(end));
        return ConnectionError(s.shellMode ? api->ExecCommand(text) : api->SShExecCommand(text));
    }
    case Napi::CMD_READ_RAW_DATA: {
        api->SetTimeoutValue(s.receiveTimeout);
        api->SetReadBounds(s.readMaxBytes);
        QByteArray data;
        // The read itself waits for data up to the receive timeout. A look at the socket first
        // would miss output that libssh2 has already taken off the socket while it waited for
        // the command's start (answer and output in one segment): the socket then stays quiet
        // and the read would end empty after the whole timeout.
        const int rc = s.shellMode ? api->ReadData(data) : api->TryReadSshExecData(data);
        if (c.listMode)
            c.bufferList.append(data);
        else
            c.dataBuffer = data;
        if (rc != CE_SUCCESS)
            return ConnectionError(rc);
        return data.isEmpty() ? CE_NOTHING_RETURNED : CE_SUCCESS;
    }
    case Napi::CMD_MODIFY_TERM_SIZE:
        return ConnectionError(api->modifyPtySize(s.termWidth, s.termHeight));
    default:
        return CE_NOTHING_RETURNED;
    }
}

void NapiSshAdapter::close()
{
    mp_client->CloseChannel();
    mp_client->disconnectSession();
}
