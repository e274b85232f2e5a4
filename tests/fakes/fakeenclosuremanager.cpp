/*
 * Runs a gSOAP server over TLS on the loopback address, on one thread of its own, and plays the
 * enclosure manager for tests. The operation functions at the end are what soap_serve calls: each
 * puts any default values into the response, turns its arguments into a short text and passes both
 * to answer(), which records the request and runs the handler set for that operation, if there is
 * one. The request list and the handler map are shared between the test and the serving thread, so
 * m_mutex guards both. The gSOAP context belongs to the serving thread from the end of start()
 * until stop() has joined that thread.
 */
#include "fakeenclosuremanager.h"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "enclosurebinding.h"
#include "faketls.h"
#include "soapteskapi.h"

using namespace dyvteskService;

CFakeEnclosureManager::CFakeEnclosureManager() = default;

// Without the join in stop(), destroying a std::thread that is still running would end the whole
// process.
CFakeEnclosureManager::~CFakeEnclosureManager()
{
    stop();
}

// Returns true only once the port is bound and the thread is running. `error` is written without a
// null check, so callers must pass a valid pointer. When a step fails after soap_new(), the
// context stays in mp_soap until stop() releases it.
bool CFakeEnclosureManager::start(QString* error)
{
    const CFakeTlsFiles& tls = CFakeTls::files();
    if (!tls.valid) {
        *error = tls.error;
        return false;
    }
    // gSOAP takes the key and the certificate from one file.
    m_keyFile = QDir(tls.directory).filePath(QStringLiteral("enclosure-server.pem")).toStdString();
    QFile combined(QString::fromStdString(m_keyFile));
    QFile key(tls.serverKey);
    QFile certificate(tls.serverCertificate);
    // A combined file that already exists is used as it is, so later servers with the same
    // certificate directory skip the writing.
    if (!combined.exists()) {
        if (!combined.open(QIODevice::WriteOnly) || !key.open(QIODevice::ReadOnly)
            || !certificate.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot write the server key file");
            return false;
        }
        combined.write(key.readAll());
        combined.write(certificate.readAll());
        // Closing flushes the buffered bytes; gSOAP opens the file by name further down, while
        // this QFile object is still in scope.
        combined.close();
    }
    soap_ssl_init();
    mp_soap = soap_new();
    soap_set_namespaces(mp_soap, teskNamespaceTable());
    soap_set_mode(mp_soap, SOAP_C_UTFSTRING);
    // The operations are free functions that receive only the context; fake() finds its way back
    // to this object through this pointer.
    mp_soap->user = this;
    mp_soap->bind_flags = SO_REUSEADDR;
    mp_soap->accept_timeout = -100000; // microseconds: the loop checks for stop in between
    // Positive timeouts are whole seconds: a client that stalls holds up the single serving
    // thread, and with it stop(), for about this long per wait.
    mp_soap->recv_timeout = 10;
    mp_soap->send_timeout = 10;
    // Clients are not asked for a certificate. No password is passed for the key file, so the key
    // in it has to be unencrypted.
    if (soap_ssl_server_context(mp_soap, SOAP_SSL_NO_AUTHENTICATION, m_keyFile.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr)
        != SOAP_OK) {
        *error = QStringLiteral("TLS server context failed");
        return false;
    }
    // Port 0 lets the system pick a free one, so several fakes can run side by side.
    if (!soap_valid_socket(soap_bind(mp_soap, "127.0.0.1", 0, 10))) {
        *error = QStringLiteral("bind failed");
        return false;
    }
    // Reads back which port the system picked. It arrives in network byte order: port 8080 is
    // 0x1F90, which a little-endian machine would read as 36895 without ntohs().
    struct sockaddr_in address {};
    socklen_t length = sizeof address;
    getsockname(mp_soap->master, reinterpret_cast<struct sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, because serve() uses the context at once. A client that connects before the
    // first accept waits in the listen queue.
    m_thread = std::thread([this] { serve(); });
    return true;
}

// Can be called repeatedly and after a failed start: the join and the release are each skipped
// when there is nothing to do. The join has to come first, since serve() may still be using the
// context.
void CFakeEnclosureManager::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (mp_soap) {
        soap_destroy(mp_soap);
        soap_end(mp_soap);
        soap_free(mp_soap);
        mp_soap = nullptr;
    }
}

void CFakeEnclosureManager::serve()
{
    // Connections are handled one after another. An accept that times out yields an invalid
    // socket, which leads back to the check of m_stop.
    while (!m_stop) {
        if (!soap_valid_socket(soap_accept(mp_soap)))
            continue;
        if (soap_ssl_accept(mp_soap) == SOAP_OK)
            dyvteskService::soap_serve(mp_soap);
        // Releases what this request and its response allocated in the context, which is then
        // reused for the next connection. Recorded requests survive because they hold std::string
        // copies.
        soap_destroy(mp_soap);
        soap_end(mp_soap);
    }
}

// `operation` is the bare name that answer() receives, such as "getFanInfo", without the dyvtesk__
// prefix. A second call for the same name replaces the first handler, and an empty handler brings
// the default answer back.
void CFakeEnclosureManager::setHandler(const std::string& operation, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[operation] = std::move(handler);
}

void CFakeEnclosureManager::failWithEmptyDetail(const std::string& operation)
{
    // The response argument is ignored: returning SOAP_FAULT makes gSOAP send the fault in its
    // place.
    setHandler(operation, [](struct soap* soap, void*) {
        soap_sender_fault(soap, "refused", nullptr);
        soap_faultdetail(soap); // present, but nothing in it
        return SOAP_FAULT;
    });
}

// Returns a copy, so a test can walk through it while the serving thread goes on appending.
std::vector<CFakeEnclosureManager::Request> CFakeEnclosureManager::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<std::string> CFakeEnclosureManager::operations() const
{
    // The lock is taken inside requests(); holding m_mutex here as well would deadlock, as a
    // std::mutex is not recursive.
    std::vector<std::string> names;
    for (const Request& request : requests())
        names.push_back(request.operation);
    return names;
}

void CFakeEnclosureManager::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

// Bitwise CRC-32 in its reflected form, without the usual final inversion, so results are the
// complement of zlib's crc32(). For the single byte 0xFF the register becomes 0xFFFFFF00, and
// eight shifts with a clear low bit give 0x00FFFFFF. Empty input gives 0, not the start value.
unsigned long CFakeEnclosureManager::crcOf(const unsigned char* data, int size)
{
    unsigned long crc = 0xFFFFFFFFul;
    for (int i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (0xEDB88320ul ^ (crc >> 1)) : (crc >> 1);
    }
    return size > 0 ? (crc & 0xFFFFFFFFul) : 0;
}

int CFakeEnclosureManager::answer(struct soap* soap, const char* operation, void* response, const std::string& detail)
{
    Request request;
    request.operation = operation;
    request.detail = detail;
    // Any link of this chain may be null when a request carries no session token. A token without
    // text still counts as a header, with an empty key.
    if (soap->header && soap->header->wsse__Security && soap->header->wsse__Security->dyvtesk__DyvTeskSessionKeyToken) {
        request.hasSessionHeader = true;
        const char* key = soap->header->wsse__Security->dyvtesk__DyvTeskSessionKeyToken->dyvtesk__teskSessionKey;
        request.sessionKey = key ? key : "";
    }
    // Answers go out without a header, as the enclosure manager's do.
    soap->header = nullptr;
    Handler handler;
    {
        // The request is recorded before its handler runs, so refused calls show up too. The
        // handler is copied under the lock but called after its release, which lets it use
        // setHandler() or requests() without deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
        auto found = m_handlers.find(operation);
        if (found != m_handlers.end())
            handler = found->second;
    }
    return handler ? handler(soap, response) : SOAP_OK;
}

// ---- the operations of the binding ----

namespace dyvteskService {

static CFakeEnclosureManager* fake(struct soap* soap)
{
    return static_cast<CFakeEnclosureManager*>(soap->user);
}

int dyvtesk__userLogIn(struct soap* soap, char* username, char* password, dyvtesk__userLogInResponse* response)
{
    response->DyvTeskSessionKeyToken = soap_new_dyvtesk__sessionKeyToken(soap);
    response->DyvTeskSessionKeyToken->teskSessionKey = soap_strdup(soap, CFakeEnclosureManager::kSessionKey);
    // The handler runs before this verdict is applied, so a fault from it wins over the login
    // check. The recorded detail holds the user name but not the password.
    const bool good = username && password && std::string(password) == "secret";
    const int result = fake(soap)->answer(soap, "userLogIn", response, std::string("user=") + (username ? username : ""));
    if (result == SOAP_OK && !good)
        return soap_sender_fault(soap, "Login denied", nullptr);
    return result;
}

// `name` gives both the function name and the key: getRackName defines dyvtesk__getRackName and is
// recorded as "getRackName".
#define FAKE_OPERATION_0(name)                                                                              \
    int dyvtesk__##name(struct soap* soap, dyvtesk__##name##Response* response)                              \
    {                                                                                                        \
        return fake(soap)->answer(soap, #name, response);                                                    \
    }
// std::to_string promotes the unsigned char to int, so bay 3 is recorded as "bay=3".
#define FAKE_OPERATION_BAY(name)                                                                            \
    int dyvtesk__##name(struct soap* soap, unsigned char bayNumber, dyvtesk__##name##Response* response)     \
    {                                                                                                        \
        return fake(soap)->answer(soap, #name, response, "bay=" + std::to_string(bayNumber));               \
    }
// Each bay is followed by a comma: bays 1 and 2 give "bays=1,2,", while a null array gives
// "bays=".
#define FAKE_OPERATION_BAYS(name)                                                                           \
    int dyvtesk__##name(struct soap* soap, dyvtesk__bayArray* bays, dyvtesk__##name##Response* response)    \
    {                                                                                                        \
        std::string detail = "bays=";                                                                        \
        for (unsigned char bay : bays ? bays->bay : std::vector<unsigned char>())                            \
            detail += std::to_string(bay) + ",";                                                             \
        return fake(soap)->answer(soap, #name, response, detail);                                           \
    }

FAKE_OPERATION_0(userLogOut)
FAKE_OPERATION_0(getEnclosureNetworkInfo)
FAKE_OPERATION_0(getSolutionsId)
FAKE_OPERATION_0(getTeskOrvMode)
FAKE_OPERATION_0(getVariableList)
FAKE_OPERATION_0(getRackName)
FAKE_OPERATION_0(getEnclosureInfo)
FAKE_OPERATION_0(subscribeForEvents)
FAKE_OPERATION_0(getParconReady)
FAKE_OPERATION_0(getRackTopology2)
FAKE_OPERATION_0(getComplexInfo)
FAKE_OPERATION_0(getComplexInventory)
FAKE_OPERATION_0(getNparList)
FAKE_OPERATION_0(getNparFwMismatchArrays)
FAKE_OPERATION_0(getComplexFwMismatchArray)
FAKE_OPERATION_0(getDomainInfo)
FAKE_OPERATION_BAY(getFanInfo)
FAKE_OPERATION_BAY(getPowerSupplyInfo)
FAKE_OPERATION_BAY(getPowerSupplyStatus)
FAKE_OPERATION_BAYS(getXbarStatusArray)
FAKE_OPERATION_BAY(getTeskInfo)
FAKE_OPERATION_BAY(getTeskNetworkInfo)
FAKE_OPERATION_BAY(getBladeInfo)
FAKE_OPERATION_BAY(getBladeMpInfo)
FAKE_OPERATION_BAY(getBladeMpCredentials)
FAKE_OPERATION_BAY(getBladeMezzDevInfoEx)
FAKE_OPERATION_BAYS(getBladeInfoArray)
FAKE_OPERATION_BAYS(getBladeStatusArray)
FAKE_OPERATION_BAYS(getInterconnectTrayInfoArray)

int dyvtesk__getTeskId(struct soap* soap, dyvtesk__getTeskIdResponse* response)
{
    // Set before answer(), so a handler can overwrite it.
    response->bayNumber = 2;
    return fake(soap)->answer(soap, "getTeskId", response);
}

int dyvtesk__getTeskStatus(struct soap* soap, unsigned char bayNumber, dyvtesk__getTeskStatusResponse* response)
{
    // Allocated in the context, so it lives until the response is sent, and a handler can change
    // its fields without creating it.
    response->teskStatus = soap_new_dyvtesk__teskStatus(soap);
    response->teskStatus->teskRole = 1;
    return fake(soap)->answer(soap, "getTeskStatus", response, "bay=" + std::to_string(bayNumber));
}

int dyvtesk__resetTesk(struct soap* soap, unsigned char bayNumber, int delay, dyvtesk__resetTeskResponse* response)
{
    return fake(soap)->answer(soap, "resetTesk", response,
                              "bay=" + std::to_string(bayNumber) + " delay=" + std::to_string(delay));
}

int dyvtesk__getTeskSyslog(struct soap* soap, unsigned char bayNumber, int maxsize,
                           dyvtesk__getTeskSyslogResponse* response)
{
    return fake(soap)->answer(soap, "getTeskSyslog", response,
                              "bay=" + std::to_string(bayNumber) + " max=" + std::to_string(maxsize));
}

int dyvtesk__getVariable(struct soap* soap, char* variableKey, dyvtesk__getVariableResponse* response)
{
    // The key is recorded bare, without a label; null becomes an empty text, since a std::string
    // must not be built from null.
    return fake(soap)->answer(soap, "getVariable", response, variableKey ? variableKey : "");
}

int dyvtesk__unSubscribeForEvents(struct soap* soap, int pid, dyvtesk__unSubscribeForEventsResponse* response)
{
    return fake(soap)->answer(soap, "unSubscribeForEvents", response, "pid=" + std::to_string(pid));
}

int dyvtesk__getEvent(struct soap* soap, int pid, bool wait, bool lcd, dyvtesk__getEventResponse* response)
{
    // The flags are only recorded, as in "pid=7 wait=1 lcd=0"; a wait happens only if a handler
    // blocks, and that stalls the other clients too.
    return fake(soap)->answer(soap, "getEvent", response,
                              "pid=" + std::to_string(pid) + " wait=" + std::to_string(wait) + " lcd=" + std::to_string(lcd));
}

#define FAKE_OPERATION_EVENTS(name)                                                                         \
    int dyvtesk__##name(struct soap* soap, int pid, bool wait, bool lcd, char* version,                      \
                        dyvtesk__##name##Response* response)                                                 \
    {                                                                                                        \
        return fake(soap)->answer(soap, #name, response,                                                     \
                                  "pid=" + std::to_string(pid) + " wait=" + std::to_string(wait)             \
                                      + " lcd=" + std::to_string(lcd) + " version=" + (version ? version : "")); \
    }

FAKE_OPERATION_EVENTS(getEventEx)
FAKE_OPERATION_EVENTS(getAllEventsEx)

int dyvtesk__uploadFile(struct soap* soap, int fileType, xsd__base64Binary file, dyvtesk__uploadFileResponse* response)
{
    // By default the enclosure manager confirms the checksum of what it received.
    response->crc32 = soap_strdup(soap, std::to_string(CFakeEnclosureManager::crcOf(file.__ptr, file.__size)).c_str());
    // Fixed token, so a test can look for it in the detail of a later flash call.
    response->teskFileToken = soap_strdup(soap, "token-7");
    return fake(soap)->answer(soap, "uploadFile", response,
                              "type=" + std::to_string(fileType) + " size=" + std::to_string(file.__size));
}

int dyvtesk__flashTeskRom(struct soap* soap, char* token, bool reset, dyvtesk__flashTeskRomResponse* response)
{
    return fake(soap)->answer(soap, "flashTeskRom", response,
                              std::string("token=") + (token ? token : "") + " reset=" + std::to_string(reset));
}

int dyvtesk__flashTeskRomEnhanced(struct soap* soap, char* token, bool reset, bool force,
                                  dyvtesk__flashTeskRomEnhancedResponse* response)
{
    return fake(soap)->answer(soap, "flashTeskRomEnhanced", response,
                              std::string("token=") + (token ? token : "") + " reset=" + std::to_string(reset)
                                  + " force=" + std::to_string(force));
}

int dyvtesk__initFirmwareUpdate(struct soap* soap, dyvtesk__updateData* data, int nonce,
                                dyvtesk__initFirmwareUpdateResponse* response)
{
    // Null data leaves just the nonce, and a null list counts as 0: two npars and nothing else
    // give "nonce=5 npars=2 frus=0 path=".
    std::string detail = "nonce=" + std::to_string(nonce);
    if (data) {
        detail += " npars=" + std::to_string(data->targetedNparList ? data->targetedNparList->nparNumber.size() : 0);
        detail += " frus=" + std::to_string(data->targetedFruList ? data->targetedFruList->encSlot.size() : 0);
        detail += std::string(" path=") + (data->transportPath ? data->transportPath : "");
    }
    return fake(soap)->answer(soap, "initFirmwareUpdate", response, detail);
}

int dyvtesk__setParconCommand(struct soap* soap, char* command, dyvtesk__setParconCommandResponse* response)
{
    return fake(soap)->answer(soap, "setParconCommand", response, command ? command : "");
}

} // namespace dyvteskService
