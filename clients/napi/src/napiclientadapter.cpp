#include "napiclientadapter.h"

#include "napiftpadapter.h"
#include "napihttpadapter.h"
#include "napisshadapter.h"
#include "napissladapter.h"
#include "napivim25adapter.h"
#include "napiwbemadapter.h"

NapiClientAdapter* NapiClientAdapter::create(Napi::ConnectionTypes type, const Napi::NapiInternalSettigs& settings,
                                             QObject* parent)
{
    switch (type) {
    case Napi::HTTP:
        return new NapiHttpAdapter(false, parent);
    case Napi::HTTPS:
        return new NapiHttpAdapter(true, parent);
    case Napi::SOAP_VIM25:
        return new NapiVim25Adapter(settings, parent);
    // Clients still to come: each answers with a fixed failure until its adapter replaces the line.
    case Napi::SSH:
        return new NapiSshAdapter(parent);
    case Napi::SSL:
        return new NapiSslAdapter(parent);
    case Napi::FTP:
        return new NapiFtpAdapter(parent);
    case Napi::WBEM:
        return new NapiWbemAdapter(parent);
    case Napi::SOAP_ENCLOSURE:
        return new NapiPendingClient(QStringLiteral("soap"), 443, parent);
    case Napi::SFTP:
    case Napi::NFS:
    case Napi::SMB:
        break;
    }
    return nullptr;
}

bool NapiClientAdapter::endsWorker(Napi::NapiCommands command, ConnectionError code) const
{
    return command == Napi::CMD_LOGIN && code != CE_SUCCESS && code != CE_ALREADY_LOGGED_IN;
}

NapiPendingClient::NapiPendingClient(const QString& scheme, int defaultPort, QObject* parent)
    : NapiClientAdapter(parent), m_scheme(scheme), m_defaultPort(defaultPort)
{
}

ConnectionError NapiPendingClient::run(Napi::NapiCommands command, NapiThread& worker)
{
    Q_UNUSED(command);
    Q_UNUSED(worker);
    return CE_NOT_SUPPORTED;
}

bool NapiPendingClient::endsWorker(Napi::NapiCommands command, ConnectionError code) const
{
    Q_UNUSED(command);
    return code != CE_SUCCESS;
}
