// The command codes of SoapTeskApi::sendMessage: one SOAP operation (or a short chain) each,
// answer values copied into the caller's record and result areas.

#include "soapteskapi.h"

#include <QtGlobal>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "enclosurebinding.h"
#include "soapteskcall.h"

using namespace dyvteskService;
using namespace teskcopy;

namespace {

// The value of the last extra-data entry called `name` (and not `skip`), or `current`.
std::string lastExtra(const std::vector<dyvtesk__extraData>& entries, const char* name, const std::string& current,
                      const char* skip = nullptr)
{
    // Repeated names are allowed, and the last one wins. With skip set to "ERROR", the values
    // "1.2" and then "ERROR" give "1.2". When no entry matches, current comes back, so a caller
    // passing its record's own field keeps the old value; a matching entry without an item gives
    // an empty string.
    std::string value = current;
    for (const dyvtesk__extraData& e : entries)
        if (e.name && strcmp(e.name, name) == 0 && !(skip && e.__item && strcmp(e.__item, skip) == 0))
            value = text(e.__item);
    return value;
}

// Only ports named "NIC…" are kept, at most the table's size.
void filterNics(bladeNicInfoArray& out, const std::vector<dyvtesk__bladeNicInfo>& nics)
{
    // Starting from an empty list keeps ports of an earlier blade out of a reused record, and
    // nicCount stays equal to the length of nics. The prefix test is case-sensitive.
    out.nicCount = 0;
    out.nics.clear();
    bool dropped = false;
    for (const dyvtesk__bladeNicInfo& nic : nics) {
        if (!nic.port || strncmp(nic.port, "NIC", 3) != 0)
            continue;
        if (out.nicCount >= bladeNicInfoArray::kMaxNics) {
            dropped = true;
            continue;
        }
        out.nics.push_back({text(nic.port), text(nic.macAddress)});
        ++out.nicCount;
    }
    if (dropped)
        fprintf(stderr, "Enclosure manager client: NIC list cut to %d entries\n", bladeNicInfoArray::kMaxNics);
}

// One hexadecimal pair of the solutions identifier; a pair missing at the end reads as 0.
unsigned hexPair(const std::string& id, size_t index)
{
    // Pair 1 of "10A2" starts at character 2 and gives 0xA2; pair 2 would start at 4, the end of
    // the text, and reads as 0. A single last digit is read on its own, so pair 1 of "10A" gives
    // 0xA.
    const size_t at = index * 2;
    if (at >= id.size())
        return 0;
    return unsigned(strtoul(id.substr(at, 2).c_str(), nullptr, 16));
}

std::string lowerHex(unsigned value)
{
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%x", value);
    return buffer;
}

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// A peer that closed its end makes the TLS layer's writes raise SIGPIPE; it is held back on this
// thread while a command runs and dropped afterwards.
class PipeSignalBlock
{
public:
    PipeSignalBlock()
    {
        // The mask belongs to the calling thread, and the former one is kept for the destructor.
        // Blocks may nest, as when commandLogin logs out again inside sendMessage: the inner one
        // then restores a mask in which SIGPIPE is still blocked.
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~PipeSignalBlock()
    {
        // Pending signals must be taken out before the old mask returns, or SIGPIPE would be
        // delivered at that moment and by default end the process. The zero timeout makes
        // sigtimedwait poll: it returns the signal number while one is pending and -1 otherwise,
        // which ends the loop.
        struct timespec none {};
        while (sigtimedwait(&m_pipe, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }

private:
    sigset_t m_pipe;
    sigset_t m_previous;
};

} // namespace

// Reads the error state that the last gSOAP call left in the context, so it has to run before
// another call replaces that state.
int SoapTeskApi::fail()
{
    return convertSoapError(mp_soap, &m_lastErrorMessage);
}

// Runs before each operation, not once per command, because the context's header field also
// receives the header of an answer. sendMessage settles whether a header is sent and with which
// key; commandLogin and sendLogOut change both.
void SoapTeskApi::prepareCall()
{
    if (m_headerWanted)
        addSessionHeader(m_headerKey);
    else
        clearHeader();
}

// Logs out without a record, for the destructor and for a log-in that has to be abandoned. It does
// not go through fail, so the current record keeps the error that led here, and a failed log-out
// is only printed. The caller must make sure that mp_soap is not null.
void SoapTeskApi::sendLogOut()
{
    PipeSignalBlock pipeBlock;
    m_headerWanted = true;
    m_headerKey = m_sessionKey.toStdString();
    prepareCall();
    dyvtesk__userLogOutResponse out;
    if (soap_call_dyvtesk__userLogOut(mp_soap, endpoint(), "", &out) != SOAP_OK)
        fprintf(stderr, "Enclosure manager client: log-out failed (gSOAP error %d)\n", mp_soap->error);
}

// Runs one command: it cleans the context, settles the session header and lets dispatch choose the
// operation from r.command. The void pointer is cast without a check, so it must really point to a
// teskCommonDataRecord.
int SoapTeskApi::sendMessage(void* record)
{
    if (!record)
        return CE_INTERNAL_ERROR;
    teskCommonDataRecord& r = *static_cast<teskCommonDataRecord*>(record);
    // The pointer stays after the return, and convertSoapError, initData and readSoapData write
    // through it. The record therefore has to outlive such calls, until another sendMessage
    // replaces it.
    mp_current = &r;
    if (!mp_soap)
        return m_constructionState;
    PipeSignalBlock pipeBlock;
    // What the previous command decoded is not needed any more: its values were copied out.
    soap_destroy(mp_soap);
    soap_end(mp_soap);
    // Every command but the identity reads and the log-in itself names its session: the
    // client's key once logged in, otherwise the key the caller's record carries.
    const int code = r.command;
    m_headerWanted = code != TESK_GET_TESK_INFO && code != TESK_GET_TESK_ID && code != TESK_LOGIN;
    m_headerKey = m_loggedIn ? m_sessionKey.toStdString() : r.sessionKey;
    // The former header lay in memory that has just been released, so its pointer must not survive
    // into the next call.
    clearHeader();
    return dispatch(r);
}

namespace {
// Marks the session as over in the record only, after a log-out, a reset or a flash that the
// enclosure manager accepted. The client's own m_sessionKey and m_loggedIn are not touched; logout
// clears those.
void endSession(teskCommonDataRecord& r)
{
    resetOutcome(r);
    r.sessionKey.clear();
    r.sessionActive = false;
    r.eventSubscribed = false;
}
} // namespace


// A typical case makes its request, copies the decoded values into the area behind r.result, and
// returns. The cast in area<T> is unchecked, so the caller has to supply the type that belongs to
// the command; with a null pointer the request is still made and the answer dropped. A failed
// TESK_CALL leaves dispatch at once, before anything is copied. Strings are copied because the
// decoded ones belong to the context and go with the next command.
int SoapTeskApi::dispatch(teskCommonDataRecord& r)
{
    switch (r.command) {
    // These codes succeed without a request and leave the record as it is.
    case 2:
    case 5:
    case 21:
        return CE_SUCCESS;
    case TESK_GET_RACK_NAME: {
        dyvtesk__getRackNameResponse out;
        TESK_CALL(getRackName, &out);
        if (auto* name = area<std::string>(r.result))
            *name = text(out.rackName);
        resetOutcome(r);
        return CE_SUCCESS;
    }
    case TESK_GET_ENCLOSURE_INFO: {
        dyvtesk__getEnclosureInfoResponse out;
        TESK_CALL(getEnclosureInfo, &out);
        auto* info = area<enclosureInfoRecord>(r.result);
        // The answer may lack its structure. The caller's area then keeps its former contents
        // while the command still counts as a success; the other cases with such a test behave
        // alike.
        if (info && out.enclosureInfo) {
            const dyvtesk__enclosureInfo& e = *out.enclosureInfo;
            info->enclosureId = e.EnclosureId;
            info->monarchEncFlag = e.monarchEncFlag;
            info->partNumber = text(e.partNumber);
            info->serialNumber = text(e.serialNumber);
            info->name = text(e.name);
            info->enclosureName = text(e.enclosureName);
        }
        resetOutcome(r);
        return CE_SUCCESS;
    }
    case TESK_GET_TESK_INFO: {
        dyvtesk__getTeskInfoResponse out;
        // The bay number travels as one byte, so it should lie between 0 and 255; 257 would be
        // sent as 1. No session header goes along, as sendMessage exempts this command.
        TESK_CALL(getTeskInfo, static_cast<unsigned char>(r.teskBayNumber), &out);
        auto* info = area<teskInfoRecord>(r.result);
        if (info && out.teskInfo) {
            const dyvtesk__teskInfo& t = *out.teskInfo;
            info->bayNumber = t.bayNumber;
            info->youAreHere = t.youAreHere;
            info->name = text(t.name);
            info->partNumber = text(t.partNumber);
            info->sparePartNumber = text(t.sparePartNumber);
            info->serialNumber = text(t.serialNumber);
            info->uuid = text(t.uuid);
            info->assetTag = text(t.assetTag);
            info->manufacturer = text(t.manufacturer);
            info->mmHeight = t.mmHeight;
            info->mmWidth = t.mmWidth;
            info->mmDepth = t.mmDepth;
            info->hwVersion = text(t.hwVersion);
            info->fwVersion = text(t.fwVersion);
            if (t.fwVersionEx) {
                info->fwVersionType = t.fwVersionEx->versionType;
                if (t.fwVersionEx->version)
                    info->fwVersionEx = t.fwVersionEx->version;
                info->fwMismatch = t.fwVersionEx->mismatch;
            }
            info->build = lastExtra(t.extraData, "Build", info->build);
        }
        resetOutcome(r);
        return CE_SUCCESS;
    }
    case TESK_GET_TESK_STATUS: {
        dyvtesk__getTeskStatusResponse out;
        TESK_CALL(getTeskStatus, static_cast<unsigned char>(r.teskBayNumber), &out);
        auto* status = area<teskStatusRecord>(r.result);
        if (status && out.teskStatus) {
            const dyvtesk__teskStatus& s = *out.teskStatus;
            status->bayNumber = s.bayNumber;
            status->teskName = text(s.teskName);
            status->teskRole = s.teskRole;
            status->operationalStatus = s.operationalStatus;
            status->uid = s.uid;
            status->restartCause = s.restartCause;
            status->teskRedundancy = s.teskRedundancy;
            copyChecks(status->checks, s.diagnosticChecks);
        }
        resetOutcome(r);
        return CE_SUCCESS;
    }
    case TESK_GET_TESK_NETWORK_INFO: {
        dyvtesk__getTeskNetworkInfoResponse out;
        TESK_CALL(getTeskNetworkInfo, static_cast<unsigned char>(r.teskBayNumber), &out);
        auto* net = area<teskNetworkInfoRecord>(r.result);
        if (net && out.networkInfo) {
            const dyvtesk__teskNetworkInfo& n = *out.networkInfo;
            net->bayNumber = n.bayNumber;
            net->dhcpEnabled = n.dhcpEnabled;
            net->dynDnsEnabled = n.dynDnsEnabled;
            net->macAddress = text(n.macAddress);
            net->ipAddress = text(n.ipAddress);
            net->netmask = text(n.netmask);
            net->gateway = text(n.gateway);
            // The count covers all DNS servers in the answer, but only the first address is kept;
            // an empty list gives 0 and an empty string.
            net->dnsCount = int(n.dns.size());
            net->dns = n.dns.empty() ? std::string() : n.dns.front();
            net->elinkIpAddress = text(n.elinkIpAddress);
            net->linkActive = n.linkActive;
        }
        resetOutcome(r);
        return CE_SUCCESS;
    }
    case TESK_GET_TESK_ID: {
        dyvtesk__getTeskIdResponse out;
        TESK_CALL(getTeskId, &out);
        if (auto* bay = area<int>(r.result))
            *bay = out.bayNumber;
        resetOutcome(r);
        return CE_SUCCESS;
    }
    case TESK_FLASH_TESK: {
        // The token is the one an upload left in fileToken. The copy provides the writable buffer
        // that data() hands to the call, and it lives until the call is done.
        QByteArray token = QByteArray::fromStdString(r.fileToken);
        if (r.enhancedFlash) {
            dyvtesk__flashTeskRomEnhancedResponse out;
            TESK_CALL(flashTeskRomEnhanced, token.data(), true, true, &out);
        } else {
            dyvtesk__flashTeskRomResponse out;
            TESK_CALL(flashTeskRom, token.data(), true, &out);
        }
        endSession(r);
        return CE_SUCCESS;
    }
    case TESK_UPLOAD_FILE:
        return commandUpload(r);
    case TESK_LOGIN:
        return commandLogin(r);
    case TESK_LOGOUT: {
        dyvtesk__userLogOutResponse out;
        TESK_CALL(userLogOut, &out);
        endSession(r);
        return CE_SUCCESS;
    }
    case TESK_RESET: {
        dyvtesk__resetTeskResponse out;
        TESK_CALL(resetTesk, static_cast<unsigned char>(r.teskBayNumber), r.resetDelay, &out);
        endSession(r);
        return CE_SUCCESS;
    }
    case TESK_GET_SYSLOG: {
        dyvtesk__getTeskSyslogResponse out;
        TESK_CALL(getTeskSyslog, static_cast<unsigned char>(r.teskBayNumber), r.syslogMaxSize, &out);
        if (r.syslogTarget) {
            // Never more than the answer holds, whatever length it announces.
            const size_t actual = out.logContents ? strlen(out.logContents) : 0;
            // With 300 bytes of log, an announced 500 copies 300, an announced 100 copies the
            // first 100, and a negative length copies nothing.
            const size_t wanted = out.syslogStrlen > 0 ? size_t(out.syslogStrlen) : 0;
            r.syslogTarget->assign(out.logContents ? out.logContents : "", qMin(actual, wanted));
        }
        resetOutcome(r);
        return CE_SUCCESS;
    }
    case TESK_SUBSCRIBE_EVENTS: {
        dyvtesk__subscribeForEventsResponse out;
        // TESK_CALL is not used because a failure must first mark the record as unsubscribed. On
        // success the pid is kept, since reading events and unsubscribing send it back.
        prepareCall();
        if (soap_call_dyvtesk__subscribeForEvents(mp_soap, endpoint(), "", &out) != SOAP_OK) {
            r.eventPid = 0;
            r.eventSubscribed = false;
            return fail();
        }
        r.eventPid = out.pid;
        r.eventSubscribed = true;
        return CE_SUCCESS;
    }
    case TESK_UNSUBSCRIBE_EVENTS: {
        dyvtesk__unSubscribeForEventsResponse out;
        prepareCall();
        // Saved before the record is cleared, as the request still needs the number. The record
        // counts as unsubscribed even if the call then fails.
        const int pid = r.eventPid;
        r.eventPid = 0;
        r.eventSubscribed = false;
        if (soap_call_dyvtesk__unSubscribeForEvents(mp_soap, endpoint(), "", pid, &out) != SOAP_OK)
            return fail();
        return CE_SUCCESS;
    }
    case TESK_GET_EVENT: {
        dyvtesk__getEventResponse out;
        prepareCall();
        auto* event = area<eventStruct>(r.result);
        if (soap_call_dyvtesk__getEvent(mp_soap, endpoint(), "", r.eventPid, true, false, &out) != SOAP_OK) {
            // A failure leaves event 0 with time stamp "0", so that an earlier event in the
            // caller's area is not taken for a new one; numValue keeps its value.
            if (event) {
                event->eventTimeStamp = "0";
                event->event = 0;
            }
            return fail();
        }
        if (event) {
            event->event = out.event;
            event->eventTimeStamp = text(out.eventTimeStamp);
            event->numValue = out.numValue;
        }
        return CE_SUCCESS;
    }
    case TESK_GET_BLADE_INFO: {
        dyvtesk__getBladeInfoResponse out;
        TESK_CALL(getBladeInfo, static_cast<unsigned char>(r.bayNumber), &out);
        auto* blade = area<bladeInfoRecord>(r.result);
        if (blade && out.bladeInfo) {
            const dyvtesk__bladeInfo& b = *out.bladeInfo;
            blade->bayNumber = b.bayNumber;
            blade->presence = b.presence;
            blade->bladeType = b.bladeType;
            blade->serialNumber = text(b.serialNumber);
            blade->partNumber = text(b.partNumber);
            blade->name = text(b.name);
            blade->serverName = text(b.serverName);
            blade->romVersion = text(b.romVersion);
            filterNics(blade->nics, b.nics);
        }
        return CE_SUCCESS;
    }
    case TESK_GET_BLADE_INFO_ARRAY: {
        dyvtesk__bayArray bays = bayArray(r);
        dyvtesk__getBladeInfoArrayResponse out;
        TESK_CALL(getBladeInfoArray, &bays, &out);
        // Blades are appended in the order of the answer and the list is not cleared, so a caller
        // that reuses one keeps the old entries in front.
        if (auto* list = area<QList<bladeInfoRecord>>(r.result)) {
            for (const dyvtesk__bladeInfo& b : out.bladeInfo) {
                bladeInfoRecord blade;
                blade.bayNumber = b.bayNumber;
                blade.presence = b.presence;
                blade.bladeType = b.bladeType;
                blade.width = b.width;
                blade.height = b.height;
                blade.serialNumber = text(b.serialNumber);
                blade.partNumber = text(b.partNumber);
                blade.name = text(b.name);
                blade.serverName = text(b.serverName);
                blade.romVersion = text(b.romVersion);
                filterNics(blade.nics, b.nics);
                for (const dyvtesk__fwVersionEx& v : b.fwVersionExArray)
                    blade.fwVersions.append(version(v));
                list->append(blade);
            }
        }
        resetOutcome(r);
        return CE_SUCCESS;
    }
    case TESK_GET_BLADE_STATUS_ARRAY: {
        dyvtesk__bayArray bays = bayArray(r);
        dyvtesk__getBladeStatusArrayResponse out;
        TESK_CALL(getBladeStatusArray, &bays, &out);
        if (auto* list = area<QList<bladeStatusRecord>>(r.result))
            for (const dyvtesk__bladeStatus& s : out.bladeStatus)
                list->append({s.bayNumber, s.presence, s.operationalStatus});
        resetOutcome(r);
        return CE_SUCCESS;
    }
    case TESK_GET_BLADE_MP_INFO: {
        dyvtesk__getBladeMpInfoResponse out;
        TESK_CALL(getBladeMpInfo, static_cast<unsigned char>(r.bayNumber), &out);
        auto* mp = area<bladeMpInfoRecord>(r.result);
        if (mp && out.bladeMpInfo) {
            const dyvtesk__bladeMpInfo& m = *out.bladeMpInfo;
            mp->bayNumber = m.bayNumber;
            mp->modelName = text(m.modelName);
            mp->ipAddress = text(m.ipAddress);
            mp->macAddress = text(m.macAddress);
            mp->fwVersion = text(m.fwVersion);
            // An entry that says "ERROR" is passed over, so the last other value, or the one
            // already in the record, stays.
            mp->picFwVersion = lastExtra(m.extraData, "picFwVersion", mp->picFwVersion, "ERROR");
        }
        return CE_SUCCESS;
    }
    case TESK_GET_BLADE_MP_CREDENTIALS: {
        // Secrets: copied to the caller only, never written to any log or trace.
        dyvtesk__getBladeMpCredentialsResponse out;
        TESK_CALL(getBladeMpCredentials, static_cast<unsigned char>(r.bayNumber), &out);
        if (auto* credentials = area<bladeMpCredentialsRecord>(r.result)) {
            credentials->username = text(out.username);
            credentials->password = text(out.password);
        }
        // The decoded password would otherwise remain in context memory, which is later released
        // without being cleared. This has to follow the copying above; the caller's copy can be
        // cleared with SoapTeskApi::wipe.
        if (out.password)
            memset(out.password, 0, strlen(out.password));
        return CE_SUCCESS;
    }
    case TESK_GET_BLADE_MEZZ_DEV_INFO: {
        dyvtesk__getBladeMezzDevInfoExResponse out;
        TESK_CALL(getBladeMezzDevInfoEx, static_cast<unsigned char>(r.bayNumber), &out);
        if (auto* mezz = area<bladeMezzDevInfoExRecord>(r.result)) {
            mezz->bayNumber = out.bayNumber;
            // This is the number the answer announces, not the length of the list filled below.
            mezz->deviceCount = out.mezzDevCount;
            for (const dyvtesk__mezzDevInfoEx& d : out.mezzDevInfoEx)
                mezz->devices.append({d.mezzNumber, text(d.productName), text(d.partNumber), text(d.serialNumber)});
        }
        return CE_SUCCESS;
    }
    case TESK_GET_PARCON_READY: {
        dyvtesk__getParconReadyResponse out;
        TESK_CALL(getParconReady, &out);
        if (auto* ready = area<bool>(r.result))
            *ready = out.ready;
        resetOutcome(r);
        return CE_SUCCESS;
    }
    case TESK_INIT_FIRMWARE_UPDATE:
        return commandInitFirmwareUpdate(r);
    case TESK_SET_PARCON_COMMAND: {
        // The caller's text goes to the partition controller as it stands (see the class note).
        const QByteArray* command = area<QByteArray>(r.result);
        // Here r.result is input, and the reply goes to r.result2. data() detaches this copy, so
        // the caller's text cannot be changed through the pointer. Without a command an empty one
        // is sent.
        QByteArray copy = command ? *command : QByteArray();
        dyvtesk__setParconCommandResponse out;
        TESK_CALL(setParconCommand, copy.data(), &out);
        if (auto* reply = area<QString>(r.result2))
            *reply = QString::fromUtf8(out.returnCodeOk ? out.returnCodeOk : "");
        resetOutcome(r);
        return CE_SUCCESS;
    }
    case TESK_GET_INTERCONNECT_DEVICES:
        return commandInterconnect(r, true);
    case TESK_GET_INTERCONNECT_TRAYS:
        return commandInterconnect(r, false);
    case TESK_GET_FIPS_MODE: {
        dyvtesk__getEnclosureNetworkInfoResponse out;
        TESK_CALL(getEnclosureNetworkInfo, &out);
        // The record says "not present" first, and only a FipsMode entry clears that again. A
        // missing field therefore still returns CE_SUCCESS and shows in the record alone. The
        // first entry with the name decides, unlike in lastExtra, and a value other than
        // "FIPS-OFF", even an empty one, reads as on.
        r.errorText = "FipsMode field does not present in the response of GETENCLOSURENETWORKINFO";
        r.resultCode = 4172;
        for (const dyvtesk__extraData& e : out.extraData) {
            if (!e.name || strcmp(e.name, "FipsMode") != 0)
                continue;
            // Set both ways, so the answer never depends on what the caller's bool held.
            if (auto* fips = area<bool>(r.result))
                *fips = text(e.__item) != "FIPS-OFF";
            resetOutcome(r);
            break;
        }
        return CE_SUCCESS;
    }
    case TESK_GET_SOLUTIONS_ID: {
        dyvtesk__getSolutionsIdResponse out;
        TESK_CALL(getSolutionsId, &out);
        auto* id = area<solutionsIdRecord>(r.result);
        if (!id)
            return CE_SUCCESS;
        const std::string solutions = text(out.solutionsID);
        const unsigned flags = hexPair(solutions, 0);
        // Pair 0 holds the flags; with neither 0x10 nor 0x20 the identifier is invalid and the
        // four parts stay as they were. "10010A0B0C" gives "1", "a", "b" and, because 0x10 is set,
        // "0" as the fourth part; "20010A0B0C" takes the fourth from pair 4 and gives "c". With
        // both flags set, 0x10 decides.
        if (!(flags & 0x10) && !(flags & 0x20)) {
            id->valid = false;
            return CE_SUCCESS;
        }
        id->valid = true;
        id->first = lowerHex(hexPair(solutions, 1));
        id->second = lowerHex(hexPair(solutions, 2));
        id->third = lowerHex(hexPair(solutions, 3));
        id->fourth = (flags & 0x10) ? std::string("0") : lowerHex(hexPair(solutions, 4));
        return CE_SUCCESS;
    }
    case TESK_GET_ORV_MODE: {
        dyvtesk__getTeskOrvModeResponse out;
        TESK_CALL(getTeskOrvMode, &out);
        auto* mode = area<teskOrvModeRecord>(r.result);
        if (mode && out.orvMode) {
            mode->isOrvMode = out.orvMode->isOrvMode;
            mode->orvUrl = text(out.orvMode->orvUrl);
            mode->orvDomainId = text(out.orvMode->orvDomainId);
            mode->orvDomainName = text(out.orvMode->orvDomainName);
        }
        return CE_SUCCESS;
    }
    case TESK_GET_FIRMWARE_MANAGED:
        return commandFirmwareManaged(r);
    case TESK_GET_EVENT_EX:
        return commandEventEx(r);
    case TESK_GET_ALL_EVENTS_EX:
        return commandAllEventsEx(r);
    case TESK_GET_FAN_INFO:
    case TESK_GET_POWER_SUPPLY_INFO:
    case TESK_GET_POWER_SUPPLY_STATUS:
    case TESK_GET_RACK_TOPOLOGY:
    case TESK_GET_XBAR_STATUS_ARRAY:
        return commandInfrastructure(r);
    case TESK_GET_COMPLEX_INVENTORY:
        return commandComplexInventory(r);
    case TESK_GET_COMPLEX_INFO:
        return commandComplexInfo(r);
    case TESK_GET_DOMAIN_INFO:
        return commandDomains(r);
    // No request is made for an unknown code. The return value is still CE_SUCCESS, so the caller
    // learns of it only from resultCode and errorText.
    default:
        r.errorText = "Unknown SOAP Command";
        r.resultCode = CE_ALREADY_LOGGED_IN;
        return CE_SUCCESS;
    }
}

// Opens a session in three requests: the log-in, then the bay number, then the status of that bay,
// which supplies the role. The client's m_sessionKey and m_loggedIn are set only after all three
// succeed, so an unfinished log-in does not count as a session and the destructor does not try to
// end it.
int SoapTeskApi::commandLogin(teskCommonDataRecord& r)
{
    auto failed = [&r, this](int code) {
        r.sessionActive = false;
        r.sessionKey.clear();
        return code;
    };
    dyvtesk__userLogInResponse out;
    clearHeader();
    if (soap_call_dyvtesk__userLogIn(mp_soap, endpoint(), "", m_userName.data(), m_password.data(), &out) != SOAP_OK)
        return failed(fail());
    // A successful call without a usable key is a refusal. There is no key to log out with either,
    // so failed is enough and abandon is not needed.
    if (!out.DyvTeskSessionKeyToken || !out.DyvTeskSessionKeyToken->teskSessionKey
        || !*out.DyvTeskSessionKeyToken->teskSessionKey) {
        r.errorText = "The log-in answer carries no session key";
        r.resultCode = CE_LOGIN_DENIED;
        return failed(CE_LOGIN_DENIED);
    }
    r.sessionKey = out.DyvTeskSessionKeyToken->teskSessionKey;
    // sendMessage switched the header off for the log-in; the requests that follow need it, with
    // the new key.
    m_headerWanted = true;
    m_headerKey = r.sessionKey;
    // A session opened on the enclosure manager is closed again when the log-in cannot finish.
    auto abandon = [&](int code) {
        // sendLogOut takes its key from m_sessionKey, so the new key is put there for the moment
        // and the former value restored. The callers pass fail() as the argument, so it is
        // evaluated before the log-out overwrites the error state in the context.
        const QByteArray saved = m_sessionKey;
        m_sessionKey = QByteArray::fromStdString(m_headerKey);
        sendLogOut();
        m_sessionKey = saved;
        return failed(code);
    };
    dyvtesk__getTeskIdResponse id;
    prepareCall();
    if (soap_call_dyvtesk__getTeskId(mp_soap, endpoint(), "", &id) != SOAP_OK)
        return abandon(fail());
    r.teskBayNumber = id.bayNumber;
    dyvtesk__getTeskStatusResponse status;
    prepareCall();
    if (soap_call_dyvtesk__getTeskStatus(mp_soap, endpoint(), "", static_cast<unsigned char>(r.teskBayNumber), &status)
        != SOAP_OK)
        return abandon(fail());
    // An answer without a status gives role 0 and does not undo the log-in.
    r.teskRole = status.teskStatus ? status.teskStatus->teskRole : 0;
    r.sessionActive = true;
    resetOutcome(r);
    r.eventSubscribed = false;
    m_sessionKey = QByteArray::fromStdString(r.sessionKey);
    m_loggedIn = true;
    return CE_SUCCESS;
}

int SoapTeskApi::commandUpload(teskCommonDataRecord& r)
{
    // Kept in a member because the attachment callbacks get this buffer as their handle and open
    // the file from it while the request is being sent.
    m_uploadPath = QByteArray::fromStdString(r.uploadFilePath);
    struct stat info {};
    if (m_uploadPath.isEmpty() || lstat(m_uploadPath.constData(), &info) != 0) {
        r.errorText = "Unable to get firmware file info : " + r.uploadFilePath;
        r.resultCode = CE_CONNECTION_FAILED;
        return CE_CONNECTION_FAILED;
    }
    m_bytesSent = 0;
    m_fileSize = quint64(info.st_size);
    r.bytesSent = 0;
    r.percentDone = 0;
    r.transferRate = 0;
    r.elapsedMs = 0;
    r.fileSize = qint64(info.st_size);
    r.transferInProgress = true;
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    m_startUs = qint64(tv.tv_sec) * 1000000 + tv.tv_usec;
    // This reads the whole file before it is read again for sending; the file must not change in
    // between, or the comparison below fails.
    r.localCrc32 = fileCrc32(m_uploadPath.constData());
    r.localFilePath = r.uploadFilePath;

    // Streamed from the file through the attachment callbacks; the handle is the path.
    xsd__base64Binary file;
    file.__ptr = reinterpret_cast<unsigned char*>(m_uploadPath.data());
    // __size is an int, so a file above 2147483647 bytes is given as 0 instead of a wrapped value.
    // Progress uses the 64-bit m_fileSize.
    file.__size = m_fileSize <= quint64(INT_MAX) ? int(m_fileSize) : 0;
    file.id = nullptr;
    file.type = soap_strdup(mp_soap, "application/octet-stream");
    file.options = soap_dime_option(mp_soap, 0, m_uploadPath.constData());
    dyvtesk__uploadFileResponse out;
    // Without DIME output the runtime would inline __size bytes from __ptr, which holds the
    // path, not the contents: the attachment must go out as DIME, streamed by the callbacks.
    soap_set_omode(mp_soap, SOAP_ENC_DIME);
    prepareCall();
    const int sent = soap_call_dyvtesk__uploadFile(mp_soap, endpoint(), "", r.uploadFileType, file, &out);
    // Cleared before the result is looked at, so that a failed upload does not leave DIME on for
    // later commands.
    soap_clr_omode(mp_soap, SOAP_ENC_DIME);
    if (sent != SOAP_OK)
        return fail();
    // The checksum comes back as decimal text: "305419896" is 0x12345678. A missing text has to
    // count as an error by itself, because it would read as 0, which fileCrc32 also gives for an
    // empty file.
    const quint32 remote = quint32(strtoul(out.crc32 ? out.crc32 : "", nullptr, 10));
    if (!out.crc32 || remote != r.localCrc32) {
        r.errorText = "File Transferred with CRC error";
        r.resultCode = CE_UNABLE_TO_CONNECT;
        return CE_UNABLE_TO_CONNECT;
    }
    r.fileToken = text(out.teskFileToken);
    resetOutcome(r);
    r.transferInProgress = false;
    return CE_SUCCESS;
}

int SoapTeskApi::commandFirmwareManaged(teskCommonDataRecord& r)
{
    // These outcomes give 1017 both as resultCode and as return value, with a text naming the step
    // that stopped, instead of the details fail would report.
    auto own = [&r](const char* message) {
        r.errorText = message;
        r.resultCode = 1017;
        return 1017;
    };
    dyvtesk__getVariableListResponse list;
    prepareCall();
    if (soap_call_dyvtesk__getVariableList(mp_soap, endpoint(), "", &list) != SOAP_OK)
        return own("getVariableList failed");
    if (list.variableKey.empty())
        return own("Variable list is empty");
    bool found = false;
    // Up to three requests are made: the variable is looked for in the list, then read, and
    // qomVersion is asked for only if the value is TRUE. Name and value are compared without
    // regard to case.
    for (const std::string& key : list.variableKey)
        found = found || equalsIgnoringCase(key, "firmwareManaged");
    if (!found)
        return own("firmwareManaged variable not found");
    char managedKey[] = "firmwareManaged";
    dyvtesk__getVariableResponse managed;
    TESK_CALL(getVariable, managedKey, &managed);
    resetOutcome(r);
    auto* record = area<firmwareManagedRecord>(r.result);
    // Another value, or none, ends here as a success without touching the caller's area, so
    // firmwareManaged must be false beforehand for the answer to be readable from it.
    if (!managed.variableValue || !equalsIgnoringCase(managed.variableValue, "TRUE"))
        return CE_SUCCESS;
    if (record)
        record->firmwareManaged = true;
    char versionKey[] = "qomVersion";
    dyvtesk__getVariableResponse version;
    TESK_CALL(getVariable, versionKey, &version);
    resetOutcome(r);
    if (record && version.variableValue)
        record->qomVersion = version.variableValue;
    return CE_SUCCESS;
}

// Serves both interconnect commands with one request for bays 1 to 8; devices chooses which kind
// of array is filled. Both array pointers below view the same r.result, so only the one that
// matches devices may be used.
int SoapTeskApi::commandInterconnect(teskCommonDataRecord& r, bool devices)
{
    dyvtesk__bayArray bays;
    for (unsigned char bay = 1; bay <= 8; ++bay)
        bays.bay.push_back(bay);
    dyvtesk__getInterconnectTrayInfoArrayResponse out;
    TESK_CALL(getInterconnectTrayInfoArray, &bays, &out);
    // Bays without a connection are skipped and the rest packed together: with trays in bays 1 and
    // 3 only, entry 0 holds bay 1 and entry 1 holds bay 3. An entry's position is thus not its
    // bay, which is stored in bayNumber.
    int filled = 0;
    // However long the answer is, at most 8 trays are looked at, so filled indexes nothing beyond
    // entry 7 of the caller's array.
    const size_t examined = qMin<size_t>(8, out.interconnectTrayInfo.size());
    auto* deviceArray = area<interconnectDeviceArrayRecord>(r.result);
    auto* trayArray = area<interconnectTrayArrayRecord>(r.result);
    for (size_t i = 0; i < examined; ++i) {
        const dyvtesk__interconnectTrayInfo& t = out.interconnectTrayInfo[i];
        if (t.interconnectTrayType == INTERCONNECT_TRAY_TYPE_NO_CONNECTION)
            continue;
        if (devices && deviceArray) {
            interconnectDeviceRecord& d = deviceArray->devices[filled];
            d.bayNumber = t.bayNumber;
            // The name is tried before the tray type, and the order decides: a name containing the
            // letters "ol", in either case, gives OLDEV even on a SAS tray. The type counts only
            // when no name pattern fits.
            const QString name = QString::fromUtf8(t.name ? t.name : "");
            if (name.contains(QLatin1String("OL"), Qt::CaseInsensitive)
                || name.contains(QLatin1String("Orvel Link"), Qt::CaseInsensitive))
                d.deviceType = "OLDEV";
            else if (name.contains(QLatin1String("SAN Switch"), Qt::CaseInsensitive)
                     || name.contains(QLatin1String("Fabric Switch"), Qt::CaseInsensitive))
                d.deviceType = "FCSWITCH";
            else if (t.interconnectTrayType == INTERCONNECT_TRAY_TYPE_SAS)
                d.deviceType = "SAS";
            else
                d.deviceType = "UNKNOWNDEV";
            d.inBandIpAddress = text(t.inBandIpAddress);
            d.partNumber = text(t.partNumber);
            d.serialNumber = text(t.serialNumber);
            d.name = text(t.name);
            d.ethernetPortRoute = t.ethernetPortRoute;
            d.swmFWVersion = lastExtra(t.extraData, "swmFWVersion", d.swmFWVersion);
        } else if (!devices && trayArray) {
            interconnectTrayRecord& d = trayArray->trays[filled];
            d.bayNumber = t.bayNumber;
            d.trayType = t.interconnectTrayType;
            d.inBandIpAddress = text(t.inBandIpAddress);
            d.partNumber = text(t.partNumber);
            d.serialNumber = text(t.serialNumber);
            d.name = text(t.name);
            d.ethernetPortRoute = t.ethernetPortRoute;
            d.manufacturer = text(t.manufacturer);
            d.swmFWVersion = lastExtra(t.extraData, "swmFWVersion", d.swmFWVersion);
        }
        ++filled;
    }
    // Entries from this count onward keep whatever the caller's array held, so readers must stop
    // at it.
    if (devices && deviceArray)
        deviceArray->deviceCount = filled;
    if (!devices && trayArray)
        trayArray->trayCount = filled;
    return CE_SUCCESS;
}

int SoapTeskApi::commandInitFirmwareUpdate(teskCommonDataRecord& r)
{
    // Here r.result is the request, not an answer area, and without it nothing is sent. The lists
    // and the path are locals whose addresses go into data, so they must live until the call has
    // returned.
    const auto* request = area<firmwareUpdateRequestRecord>(r.result);
    if (!request) {
        r.errorText = "No firmware update request";
        r.resultCode = CE_INTERNAL_ERROR;
        return CE_INTERNAL_ERROR;
    }
    dyvtesk__nparList npars;
    // char may be signed; the cast makes a byte of 0xC8 go out as 200, not as -56.
    for (char npar : request->targetedNpars)
        npars.nparNumber.push_back(static_cast<unsigned char>(npar));
    dyvtesk__fruList frus;
    for (const fwuFruInfo& fru : request->targetedFrus)
        {
        dyvtesk__encSlot slot;
        slot.encNum = fru.enclosureNumber;
        slot.slotNum = fru.fruNumber;
        frus.encSlot.push_back(slot);
    }
    QByteArray path = request->transportPath;
    dyvtesk__updateData data;
    data.updateType = request->updateType;
    data.targetType = request->targetType;
    data.targetedNparList = &npars;
    data.targetedFruList = &frus;
    data.allowDownrev = request->allowDownrev;
    data.noExecute = request->noExecute;
    data.forceReinstall = false;
    data.updateTimeout = request->updateTimeout;
    data.defaultAction = request->defaultAction;
    data.transportMethod = request->transportMethod;
    data.transportPath = path.data();
    dyvtesk__initFirmwareUpdateResponse out;
    TESK_CALL(initFirmwareUpdate, &data, request->processNonce, &out);
    // An explicit refusal in the answer is a failure, not a started update.
    const std::string answer = text(out.returnCodeOk);
    // Only "0" and "false", in upper or lower case, refuse the update. An empty or missing answer
    // is taken as accepted, since the call itself succeeded.
    if (equalsIgnoringCase(answer, "false") || answer == "0") {
        r.errorText = "initFirmwareUpdate refused: " + answer;
        r.resultCode = 1017;
        return 1017;
    }
    resetOutcome(r);
    return CE_SUCCESS;
}
