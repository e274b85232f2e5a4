/*
 * Picks the client that serves a connection type and holds the default rule for which results end
 * the worker. The two SOAP types need the connection settings already at construction, while the
 * others are built from the parent alone. A null result means that the type has no client, so
 * callers must test for it before they use the adapter.
 */
#include "napiclientadapter.h"

#include "napienclosureadapter.h"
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
    case Napi::SSH:
        return new NapiSshAdapter(parent);
    case Napi::SSL:
        return new NapiSslAdapter(parent);
    case Napi::FTP:
        return new NapiFtpAdapter(parent);
    case Napi::WBEM:
        return new NapiWbemAdapter(parent);
    case Napi::SOAP_ENCLOSURE:
        return new NapiEnclosureAdapter(settings, parent);
    // No client serves these types: the worker completes their commands with CE_NOTHING_RETURNED.
    case Napi::SFTP:
    case Napi::NFS:
    case Napi::SMB:
        break;
    }
    return nullptr;
}

// Only a failed log-in ends the worker. CE_ALREADY_LOGGED_IN is exempt because a session exists
// that later commands can use, and a failed send or read leaves the worker running.
bool NapiClientAdapter::endsWorker(Napi::NapiCommands command, ConnectionError code) const
{
    return command == Napi::CMD_LOGIN && code != CE_SUCCESS && code != CE_ALREADY_LOGGED_IN;
}
