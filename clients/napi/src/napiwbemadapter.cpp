#include "napiwbemadapter.h"

#include <QDomDocument>

#include "napithread.h"
#include "wbemapi.h"

NapiWbemAdapter::NapiWbemAdapter(QObject* parent) : NapiClientAdapter(parent), mp_client(new WBEMApi(this)) {}

int NapiWbemAdapter::defaultPort() const
{
    return int(WBEMApi::DEFAULT_PORT);
}

ConnectionError NapiWbemAdapter::run(Napi::NapiCommands command, NapiThread& worker)
{
    Napi::NapiInternalSettigs& s = worker.run();
    Napi::CommandDataStruct& c = s.command;
    WBEMApi* api = mp_client;
    switch (command) {
    case Napi::CMD_LOGIN: {
        api->SetUserCredentials(s.user, s.password);
        api->SetHost(s.host, unsigned(s.port));
        // The client keeps what it needs; the worker's copy of the secret goes.
        s.password.fill(QChar(0));
        s.password.clear();
        // Second certificate text: a CA file trusted besides the system store; first: kept only.
        const int rc = api->ConnectToWBEMServer(s.certificate2, s.certificate1);
        if (rc == WBEMApi::WBEM_CONNECTED)
            return CE_SUCCESS;
        api->DisconnectWBEMServer();
        return ConnectionError(rc);
    }
    case Napi::CMD_SEND_RAW_DATA: {
        QByteArray request = c.dataBuffer;
        if (c.listMode)
            request = c.bufferList.isEmpty() ? QByteArray() : c.bufferList.join();
        QDomDocument document;
        if (!document.setContent(request))
            return CE_WBEM_BAD_REQUEST_XML;
        const int rc = api->InvokeAction(document);
        return rc == WBEMApi::WBEM_ACTION_DONE ? CE_SUCCESS : ConnectionError(rc);
    }
    case Napi::CMD_READ_RAW_DATA: {
        QByteArray data = api->ReadDMTFxml();
        // The caller gets the fragments up to the first zero byte, as a C string would carry them.
        const int zero = data.indexOf('\0');
        if (zero >= 0)
            data.truncate(zero);
        if (c.listMode)
            c.bufferList.append(data);
        else
            c.dataBuffer = data;
        return CE_SUCCESS;
    }
    case Napi::CMD_READ_DMTF_DATA:
        return ConnectionError(
            api->ReadDMTFData(WBEMApi::RequestType(int(c.requestType)), c.requestText, &c.dataBuffer));
    default:
        return CE_NOTHING_RETURNED;
    }
}

void NapiWbemAdapter::close()
{
    mp_client->DisconnectWBEMServer();
}
