/*
 * Carries out login, write, read and close requests over one SslAPI connection. NapiThread passes
 * each command to run, which takes its settings and buffers from the worker's own settings, calls
 * the client and turns the outcome into a ConnectionError. Data that was read goes back through
 * those same buffers, and a command not handled here ends with CE_NOTHING_RETURNED.
 */
#include "napissladapter.h"

#include "napithread.h"
#include "sslapi.h"

NapiSslAdapter::NapiSslAdapter(QObject* parent) : NapiClientAdapter(parent), mp_client(new SslAPI(this)) {}

void NapiSslAdapter::setAbortFlag(const std::atomic<bool>* flag)
{
    mp_client->SetAbortFlag(flag);
}

ConnectionError NapiSslAdapter::run(Napi::NapiCommands command, NapiThread& worker)
{
    Napi::NapiInternalSettigs& s = worker.run();
    Napi::CommandDataStruct& c = s.command;
    SslAPI* api = mp_client;
    switch (command) {
    case Napi::CMD_LOGIN:
        // The connection's certificate texts: client certificate, its key, and a CA file trusted
        // besides the system store.
        if (!s.certificate1.isEmpty() || !s.certificate3.isEmpty())
            (void)api->SetSSLCertificates(s.certificate1, s.certificate2, s.certificate3, QString());
        return ConnectionError(api->CreateConnection(s.host, unsigned(s.port)));
    case Napi::CMD_SEND_RAW_DATA:
        api->SetTimeoutValue(s.sendTimeout);
        // The first failed write ends the loop, so buffers earlier in the list have already been
        // written when the error is returned. An empty list succeeds without writing.
        if (c.listMode) {
            // Each buffer goes with a zero byte of its own.
            for (const QByteArray& buffer : qAsConst(c.bufferList))
                if (!api->WriteData(buffer))
                    return CE_SOCKET_WRITE_FAILED;
            return CE_SUCCESS;
        }
        return api->WriteData(c.dataBuffer) ? CE_SUCCESS : CE_SOCKET_WRITE_FAILED;
    case Napi::CMD_READ_RAW_DATA: {
        api->SetTimeoutValue(s.receiveTimeout);
        api->SetReadBounds(s.readMaxBytes);
        QByteArray data;
        int rc = CE_SUCCESS;
        // With nothing available the read is skipped and rc stays CE_SUCCESS, so a caller has to
        // look at the data, not the code, to tell an empty read.
        if (api->IsDataAvailabe())
            rc = api->ReadData(data);
        if (c.listMode)
            c.bufferList.append(data);
        else
            c.dataBuffer = data;
        return ConnectionError(rc);
    }
    default:
        return CE_NOTHING_RETURNED;
    }
}

void NapiSslAdapter::close()
{
    mp_client->CloseConnection();
}
