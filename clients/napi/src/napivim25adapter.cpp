/*
 * Serves VMware management requests through a SoapVMwareApi client, with results collected in a
 * record of the caller's type. takeRecord copies the caller's record into m_record, run hands the
 * client the record pointer found in the command, and returnRecord copies the entries back. A
 * failed login or host request ends the worker, while a failed raw message leaves it running.
 */
#include "napivim25adapter.h"

#include "napithread.h"
#include "soapvmwareapi.h"

NapiVim25Adapter::NapiVim25Adapter(const Napi::NapiInternalSettigs& settings, QObject* parent)
    : NapiClientAdapter(parent), mp_client(new SoapVMwareApi(settings.host, settings.port, this))
{
}

NapiVim25Adapter::~NapiVim25Adapter() = default;

void NapiVim25Adapter::setAbortFlag(const std::atomic<bool>* flag)
{
    mp_client->setAbortFlag(flag);
}

void* NapiVim25Adapter::takeRecord(void* callerRecord)
{
    m_record = vmwCommonDataRecord();
    m_recordTaken = false;
    if (!callerRecord)
        return nullptr;
    // The untyped pointer must really point to a vmwCommonDataRecord, as nothing checks it.
    // Working on a copy means that the caller's record is not touched until returnRecord.
    m_record = *static_cast<const vmwCommonDataRecord*>(callerRecord);
    m_recordTaken = true;
    return &m_record;
}

void NapiVim25Adapter::returnRecord(void* callerRecord)
{
    // The caller's list with the new entries appended; a caller that is gone gets nothing.
    if (m_recordTaken && callerRecord)
        *static_cast<vmwCommonDataRecord*>(callerRecord) = m_record;
    // Clearing both fields makes a second return without a new takeRecord do nothing.
    m_record = vmwCommonDataRecord();
    m_recordTaken = false;
}

QString NapiVim25Adapter::scheme() const
{
    return QStringLiteral("soap");
}

int NapiVim25Adapter::defaultPort() const
{
    return SoapVMwareApi::DEFAULT_SOAP_PORT;
}

ConnectionError NapiVim25Adapter::run(Napi::NapiCommands command, NapiThread& worker)
{
    // The settings are read only here: user and password are passed again with the ticket, host
    // list and reboot requests, so they must not be wiped after the login.
    const Napi::NapiInternalSettigs& s = worker.run();
    void* record = s.command.responseBody;
    switch (command) {
    case Napi::CMD_LOGIN:
        return ConnectionError(mp_client->login(s.user, s.password));
    case Napi::CMD_SEND_RAW_DATA:
        return ConnectionError(mp_client->sendMessage(record));
    case Napi::CMD_GET_CIM_SERVICES_TICKET:
        return ConnectionError(mp_client->getCIMServicesTicket(s.user, s.password, record));
    case Napi::CMD_GET_MANAGED_HOST_LIST:
        return ConnectionError(mp_client->getManagedHostList(s.user, s.password, record));
    case Napi::CMD_REBOOT_HOST:
        return ConnectionError(mp_client->rebootHost(s.user, s.password, record));
    default:
        return CE_NOTHING_RETURNED;
    }
}

void NapiVim25Adapter::close()
{
    mp_client->Close();
}

bool NapiVim25Adapter::endsWorker(Napi::NapiCommands command, ConnectionError code) const
{
    // Success keeps the worker for further commands. An unsupported command also keeps it, since
    // its CE_NOTHING_RETURNED comes with a command outside the list below.
    if (code == CE_SUCCESS)
        return false;
    return command == Napi::CMD_LOGIN || command == Napi::CMD_GET_CIM_SERVICES_TICKET
        || command == Napi::CMD_GET_MANAGED_HOST_LIST || command == Napi::CMD_REBOOT_HOST;
}
