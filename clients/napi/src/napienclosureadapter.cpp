/*
 * Runs the worker's commands against one SOAP client and turns its integer results into
 * ConnectionError codes. Inputs and outputs travel through the worker's settings, so a log-in
 * leaves its session key there. The caller's record is handled apart from that: takeRecord()
 * copies it in before the work, and returnRecord() copies it back afterwards.
 */
#include "napienclosureadapter.h"

#include "napithread.h"

// A port of 0 means none was given and selects the client's default. The client gets this adapter
// as its parent.
NapiEnclosureAdapter::NapiEnclosureAdapter(const Napi::NapiInternalSettigs& settings, QObject* parent)
    : NapiClientAdapter(parent),
      mp_client(new SoapTeskApi(settings.host, settings.port == 0 ? SoapTeskApi::DEFAULT_SOAP_PORT : settings.port,
                                this))
{
}

NapiEnclosureAdapter::~NapiEnclosureAdapter() = default;

// Hands out the adapter's own copy, so the work does not touch the caller's memory until
// returnRecord(). A null input gives null and leaves a blank record behind.
void* NapiEnclosureAdapter::takeRecord(void* callerRecord)
{
    m_record = teskCommonDataRecord();
    m_recordTaken = callerRecord != nullptr;
    if (!callerRecord)
        return nullptr;
    m_record = *static_cast<const teskCommonDataRecord*>(callerRecord);
    return &m_record;
}

void NapiEnclosureAdapter::returnRecord(void* callerRecord)
{
    // Without a record taken before, m_record is only blank, and copying it would wipe the
    // caller's data.
    if (m_recordTaken && callerRecord)
        *static_cast<teskCommonDataRecord*>(callerRecord) = m_record;
    m_record = teskCommonDataRecord();
    m_recordTaken = false;
}

ConnectionError NapiEnclosureAdapter::run(Napi::NapiCommands command, NapiThread& worker)
{
    Napi::NapiInternalSettigs& s = worker.run();
    // The facade posts a session-key log-in as a log-in; it remembers which one it was.
    if (command == Napi::CMD_LOGIN && worker.facadeCommand() == Napi::CMD_LOGIN_SESSION_KEY)
        command = Napi::CMD_LOGIN_SESSION_KEY;
    switch (command) {
    case Napi::CMD_LOGIN: {
        const int code = mp_client->login(s.user, s.password);
        // The key is replaced or cleared on every log-in, so a failed one leaves no stale key
        // behind.
        if (code == CE_SUCCESS)
            s.sessionKey = mp_client->getCurrentSessionSecurityKeyToken();
        else
            s.sessionKey.clear();
        return ConnectionError(code);
    }
    case Napi::CMD_LOGIN_SESSION_KEY:
        (void)mp_client->setHost(s.host, s.port);
        return ConnectionError(mp_client->setSessionSecurityKeyToken(s.sessionKey));
    case Napi::CMD_SEND_RAW_DATA:
        return ConnectionError(mp_client->sendMessage(s.command.responseBody));
    case Napi::CMD_READ_RAW_DATA:
        s.command.bufferList = mp_client->getMessages();
        return CE_SUCCESS;
    case Napi::CMD_READ_SOAP_DATA:
        return ConnectionError(mp_client->readSoapData(s.command.soapValue, s.command.responseBody));
    // Commands without a case here complete with this code and do not reach the client.
    default:
        return CE_NOTHING_RETURNED;
    }
}
