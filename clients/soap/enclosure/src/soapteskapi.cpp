/*
 * Keeps one gSOAP context for an enclosure manager together with its endpoint, TLS settings,
 * session state and error reporting. The constructor builds the endpoint and the TLS context; if
 * that fails, the context is gone and sendMessage answers with the stored construction state.
 * login and logout fill the client's own record and pass it to sendMessage, which points
 * mp_current at the record in use. convertSoapError and the upload progress write through that
 * pointer, the attachment callbacks finding their client in soap->user. The host can be changed,
 * or an existing session key adopted, only while logged out.
 */
#include "soapteskapi.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QtGlobal>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

#include "enclosurebinding.h"
#include "napienv.h"

namespace {

// Prefixes of the enclosure manager's messages. SOAP 1.2 goes out; 1.1 is accepted on input.
const struct Namespace kTeskNamespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/", nullptr},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"c14n", "http://www.w3.org/2001/10/xml-exc-c14n#", nullptr, nullptr},
    {"ds", "http://www.w3.org/2000/09/xmldsig#", nullptr, nullptr},
    {"saml1", "urn:oasis:names:tc:SAML:1.0:assertion", nullptr, nullptr},
    {"saml2", "urn:oasis:names:tc:SAML:2.0:assertion", nullptr, nullptr},
    {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", nullptr, nullptr},
    {"xenc", "http://www.w3.org/2001/04/xmlenc#", nullptr, nullptr},
    {"wsc", "http://docs.oasis-open.org/ws-sx/ws-secureconversation/200512", nullptr, nullptr},
    {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
     "http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd", nullptr},
    {"FWU_CANCELED_BY_SYSTEM", "http://tempuri.org/FWU_CANCELED_BY_SYSTEM.xsd", nullptr, nullptr},
    {"dyvtesk", "dyvtesk.xsd", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

const char* const kSessionTokenId = "dyvtesk:DyvTeskSessionKeyToken";

// The TLS set-up of gSOAP belongs to the whole process, while clients may be created on several
// threads; call_once lets one constructor do it and makes concurrent ones wait until it has
// finished.
void initialiseTlsOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { soap_ssl_init(); });
}

bool isIpv6Text(const QString& host)
{
    // Two colons mark an IPv6 address: "::1" has its first at 0 and its last at 1, so it counts,
    // while in "host:443" first and last coincide and it does not.
    const int first = host.indexOf(QLatin1Char(':'));
    return first >= 0 && host.lastIndexOf(QLatin1Char(':')) != first;
}

bool plainHttpAllowed()
{
    return qEnvironmentVariable("KYTESXI_TESK_ALLOW_HTTP") == QLatin1String("1");
}

quint32 crcTableEntry(quint32 n)
{
    // One table entry for the bit-reversed CRC-32 polynomial: eight shifts, folding the polynomial
    // in whenever a 1 drops out at the low end. For n = 0x80 seven shifts leave 1, and the eighth
    // yields 0xEDB88320.
    quint32 c = n;
    for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    return c;
}

qint64 nowMicroseconds()
{
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return qint64(tv.tv_sec) * 1000000 + tv.tv_usec;
}

SoapTeskApi* clientOf(struct soap* soap)
{
    return soap ? static_cast<SoapTeskApi*>(soap->user) : nullptr;
}

} // namespace

const struct Namespace* teskNamespaceTable()
{
    return kTeskNamespaces;
}

// ---- construction ----

QString SoapTeskApi::buildEndpoint(const QString& host, int port)
{
    if (host.isEmpty())
        return QString();
    const QString shown = isIpv6Text(host) ? QStringLiteral("[%1]").arg(host) : host;
    if (port == DEFAULT_SOAP_PORT)
        return QStringLiteral("https://%1/dyvtesk").arg(shown);
    if (port == 80)
        return QStringLiteral("http://%1/dyvtesk").arg(shown);
    return QStringLiteral("https://%1:%2/dyvtesk").arg(shown).arg(port);
}

SoapTeskApi::SoapTeskApi(QString host, const int& port, QObject* parent)
    : QObject(parent), m_port(port)
{
    // Must be set before anything can fail: convertSoapError writes its findings through
    // mp_current, and the TLS failure path below already calls it.
    mp_current = &m_ownRecord;
    m_endpoint = buildEndpoint(host, port);
    m_endpointBytes = m_endpoint.toLatin1();
    initialiseTlsOnce();
    mp_soap = soap_new();
    if (!mp_soap) {
        m_constructionState = CE_SOCKET_WRITE_FAILED;
        m_lastErrorMessage = QStringLiteral("Connection failed");
        return;
    }
    soap_set_namespaces(mp_soap, kTeskNamespaces);
    // SOAP_C_UTFSTRING makes char strings carry UTF-8 in both directions, which the toUtf8 and
    // fromUtf8 conversions around the calls rely on.
    soap_set_mode(mp_soap, SOAP_IO_CHUNK | SOAP_XML_INDENT | SOAP_C_UTFSTRING);
    // Covers writes to a plain socket; the TLS layer writes without this flag, which is why the
    // commands also hold SIGPIPE back.
    mp_soap->socket_flags = MSG_NOSIGNAL;
    mp_soap->user = this;
    if (configureTls(host) != CE_SUCCESS) {
        m_constructionState = CE_SOCKET_WRITE_FAILED;
        (void)convertSoapError(mp_soap, &m_lastErrorMessage);
        fprintf(stderr, "Enclosure manager client: TLS set-up failed\n");
        // Released once here; every later use sees the null pointer.
        soap_destroy(mp_soap);
        soap_end(mp_soap);
        soap_free(mp_soap);
        mp_soap = nullptr;
        return;
    }
    mp_soap->recv_timeout = NapiEnv::scaledSeconds(RECEIVE_TIMEOUT_SECONDS);
    mp_soap->send_timeout = NapiEnv::scaledSeconds(SEND_TIMEOUT_SECONDS);
    mp_soap->connect_timeout = NapiEnv::scaledSeconds(CONNECT_TIMEOUT_SECONDS);
    mp_soap->fdimereadopen = &SoapTeskApi::dyvteskReadOpen;
    mp_soap->fdimeread = &SoapTeskApi::dyvteskRead;
    mp_soap->fdimereadclose = &SoapTeskApi::dyvteskReadClose;
    mp_soap->fdimewriteopen = &SoapTeskApi::dyvteskWriteOpen;
    mp_soap->fdimewrite = &SoapTeskApi::dyvteskWrite;
    mp_soap->fdimewriteclose = &SoapTeskApi::dyvteskWriteClose;
}

SoapTeskApi::~SoapTeskApi()
{
    // A session left open would stay on the enclosure manager until it refuses new log-ins.
    if (m_loggedIn && mp_soap) {
        // The farewell call reads and writes under the connect limit, so that a silent peer does
        // not hold the destructor for the normal receive time.
        mp_soap->recv_timeout = NapiEnv::scaledSeconds(CONNECT_TIMEOUT_SECONDS);
        mp_soap->send_timeout = NapiEnv::scaledSeconds(CONNECT_TIMEOUT_SECONDS);
        sendLogOut();
    }
    if (mp_soap) {
        // The order counts: soap_destroy deletes the managed C++ objects, soap_end releases the
        // remaining context memory, and only then may the context itself go.
        soap_destroy(mp_soap);
        soap_end(mp_soap);
        soap_free(mp_soap);
        mp_soap = nullptr;
    }
    wipeBytes(m_password);
}

void SoapTeskApi::wipeBytes(QByteArray& bytes)
{
    // Clearing alone would release the buffer with its contents intact. data() detaches a shared
    // array, so only this object's own copy is overwritten, not one the caller still holds.
    if (!bytes.isEmpty())
        memset(bytes.data(), 0, size_t(bytes.size()));
    bytes.clear();
}

void SoapTeskApi::wipe(bladeMpCredentialsRecord& credentials)
{
    for (std::string* text : {&credentials.username, &credentials.password}) {
        if (!text->empty())
            memset(&(*text)[0], 0, text->size());
        text->clear();
        text->shrink_to_fit();
    }
}

int SoapTeskApi::configureTls(const QString& host)
{
    // Each failure returns the same code, and the constructor then drops the whole context. The
    // order is fixed: the bundle is judged first, the SSL_CTX must exist before certificates can
    // enter its store, and the peer name is set on that same SSL_CTX.
    const bool insecure = NapiEnv::tlsInsecure();
    // The runtime gets the bundle's bytes as judged, never the path, which it would open
    // blocking; while the bundle cannot be used, no connection is made.
    QByteArray bundle;
    QString failure;
    if (!insecure && !NapiEnv::caBundle(bundle, failure))
        return CE_SOCKET_WRITE_FAILED;
    // gSOAP's own name check knows no address entries; OpenSSL checks the name instead.
    const unsigned short flags = insecure ? (SOAP_SSL_NO_AUTHENTICATION | SOAP_SSL_SKIP_HOST_CHECK)
                                          : (SOAP_SSL_DEFAULT | SOAP_SSL_SKIP_HOST_CHECK);
    if (soap_ssl_client_context(mp_soap, flags, nullptr, nullptr, nullptr, nullptr, nullptr) != SOAP_OK)
        return CE_SOCKET_WRITE_FAILED;
    if (!insecure && !bundle.isEmpty()) {
        X509_STORE* store = mp_soap->ctx ? SSL_CTX_get_cert_store(mp_soap->ctx) : nullptr;
        if (!store || !NapiEnv::addCertificates(store, bundle, failure))
            return CE_SOCKET_WRITE_FAILED;
    }
    // Without a host there is no name to check yet. The endpoint is then empty too, so login is
    // refused until setTempHost supplies both.
    if (insecure || host.isEmpty())
        return CE_SUCCESS;
    return setPeerName(host) ? CE_SUCCESS : CE_SOCKET_WRITE_FAILED;
}

bool SoapTeskApi::setPeerName(const QString& host)
{
    // The name goes into the verification parameters of the SSL_CTX, which OpenSSL copies into
    // each new connection, so it must be set before connecting. setTempHost comes here again to
    // make the check follow the new host. With no context, or with verification switched off,
    // there is nothing to set, and that counts as success.
    if (!mp_soap || NapiEnv::tlsInsecure())
        return true;
    X509_VERIFY_PARAM* param = mp_soap->ctx ? SSL_CTX_get0_param(mp_soap->ctx) : nullptr;
    if (!param)
        return false;
    QString name = host;
    // OpenSSL parses the bare address, so the brackets go: the 5 characters of "[::1]" become the
    // 3 of "::1".
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    const QByteArray bytes = name.toLatin1();
    const bool isAddress = !QHostAddress(name).isNull();
    const bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, bytes.constData()) == 1
                                 : X509_VERIFY_PARAM_set1_host(param, bytes.constData(), size_t(bytes.size())) == 1;
    if (named)
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return named;
}

// ---- session ----

int SoapTeskApi::checkEndpoint()
{
    // login asks this before it sends credentials. The construction state comes last, so
    // CE_SUCCESS means that there is an endpoint, that its transport is accepted and that the
    // context was set up.
    if (m_endpoint.isEmpty() || m_endpointBytes.isEmpty())
        return CE_LOGIN_DENIED;
    if (m_endpoint.startsWith(QLatin1String("http://")) && !plainHttpAllowed()) {
        m_lastErrorMessage = QStringLiteral("Plain HTTP refused: it would carry the password in clear");
        fprintf(stderr, "Enclosure manager client: plain HTTP endpoint refused (KYTESXI_TESK_ALLOW_HTTP=1 allows it)\n");
        return CE_UNSUPPORTED_PROTOCOL;
    }
    return m_constructionState;
}

int SoapTeskApi::login(QString user, QString password)
{
    wipeBytes(m_userName);
    wipeBytes(m_password);
    m_userName = user.toUtf8();
    m_password = password.toUtf8();
    if (m_loggedIn)
        return CE_ALREADY_LOGGED_IN;
    const int state = checkEndpoint();
    if (state != CE_SUCCESS)
        return state;
    m_ownRecord.command = TESK_LOGIN;
    const int result = sendMessage(&m_ownRecord);
    // commandLogin reads the credentials from the members, not from the record, so the password
    // may be wiped only after sendMessage has returned. It goes whatever the result was.
    wipeBytes(m_password);
    return result;
}

int SoapTeskApi::logout()
{
    if (!m_loggedIn)
        return CE_NOT_LOGGED_IN;
    m_ownRecord.command = TESK_LOGOUT;
    // sendMessage takes the header key from m_sessionKey while m_loggedIn is set, so both may be
    // cleared only afterwards. They are cleared even after a failed call: the client counts as
    // logged out either way.
    const int result = sendMessage(&m_ownRecord);
    m_sessionKey.clear();
    m_loggedIn = false;
    if (mp_soap)
        soap_free_temp(mp_soap);
    return result;
}

int SoapTeskApi::setHost(const QString& host, const int& port)
{
    return setTempHost(host, port);
}

int SoapTeskApi::setTempHost(const QString& host, const int& port)
{
    m_port = port;
    if (m_loggedIn)
        return CE_ALREADY_LOGGED_IN;
    // One endpoint form for the constructor and a later host.
    const QString endpoint = buildEndpoint(host, port);
    if (endpoint.isEmpty())
        return CE_INVALID_HOST;
    // The peer name goes first: if it cannot be set, the old endpoint stays as it was.
    if (!setPeerName(host))
        return CE_SOCKET_WRITE_FAILED;
    m_endpoint = endpoint;
    m_endpointBytes = endpoint.toLatin1();
    return CE_SUCCESS;
}

int SoapTeskApi::setSessionSecurityKeyToken(QByteArray key)
{
    // Adopts a session opened elsewhere, without a request to confirm the key. From here on the
    // client treats it as its own: logout, or else the destructor, asks the enclosure manager to
    // end it.
    if (m_loggedIn)
        return CE_ALREADY_LOGGED_IN;
    if (m_endpoint.isEmpty())
        return CE_LOGIN_DENIED;
    if (m_constructionState != CE_SUCCESS)
        return m_constructionState;
    m_sessionKey = key;
    m_loggedIn = true;
    return CE_SUCCESS;
}

int SoapTeskApi::sendMessages(QList<QByteArray> messages)
{
    Q_UNUSED(messages);
    return m_loggedIn ? CE_SUCCESS : CE_NOT_LOGGED_IN;
}

int SoapTeskApi::readSoapData(int code, void* record)
{
    Q_UNUSED(record);
    static const int known[] = {2,  3,  4,  7,  8,  9,  10, 12, 13, 14, 15, 16, 17, 18, 19,  20,  21,  22,  23, 24,
                                25, 26, 30, 31, 32, 41, 42, 51, 61, 62, 63, 64, 65, 72, 82, 83, 100, 101, 141, 151, 152};
    for (int k : known)
        if (k == code)
            return CE_SUCCESS;
    mp_current->errorText = "Unknown SOAP Command";
    mp_current->resultCode = CE_ALREADY_LOGGED_IN;
    return CE_SUCCESS;
}

teskCommonDataRecord* SoapTeskApi::initData()
{
    m_bytesSent = 0;
    m_fileSize = 0;
    m_startUs = 0;
    m_uploadPath.clear();
    teskCommonDataRecord& r = *mp_current;
    r.percentDone = 0;
    r.bytesSent = 0;
    r.transferRate = 0;
    r.elapsedMs = 0;
    r.fileSize = 0;
    r.localCrc32 = 0;
    r.localFilePath.clear();
    r.transferInProgress = false;
    return mp_current;
}

// ---- session header ----

void SoapTeskApi::clearHeader()
{
    // Only the pointer is dropped; the header's memory belongs to the context and goes when that
    // is cleaned.
    if (mp_soap)
        mp_soap->header = nullptr;
}

// Builds a WS-Security header around the session key. Its parts, including copies of both strings,
// live in context memory, so the caller's key may go afterwards and the header lasts until
// sendMessage cleans the context.
void SoapTeskApi::addSessionHeader(const std::string& key)
{
    if (!mp_soap)
        return;
    SOAP_ENV__Header* header = soap_new_SOAP_ENV__Header(mp_soap);
    _wsse__Security* security = soap_new__wsse__Security(mp_soap);
    _dyvtesk__DyvTeskSessionKeyToken* token = soap_new__dyvtesk__DyvTeskSessionKeyToken(mp_soap);
    if (!header || !security || !token)
        return;
    token->wsu__Id = soap_strdup(mp_soap, kSessionTokenId);
    token->dyvtesk__teskSessionKey = soap_strdup(mp_soap, key.c_str());
    security->dyvtesk__DyvTeskSessionKeyToken = token;
    header->wsse__Security = security;
    mp_soap->header = header;
}

// ---- failures ----

int SoapTeskApi::convertSoapError(struct soap* context, QString* text)
{
    // A failure is reported in up to three places: the current record gets the detail in errorText
    // and resultCode, text gets a short sentence, and the return value is a CE_ code or the
    // fault's own number. The cases narrow down from no context, through timeouts and failures
    // without a fault message, to the fault's detail.
    teskCommonDataRecord& r = *mp_current;
    if (!context) {
        r.errorText = "Connection failed";
        r.resultCode = CE_CONNECTION_FAILED;
        if (text)
            *text = QStringLiteral("Connection failed");
        return CE_CONNECTION_FAILED;
    }
    if (context->error == SOAP_EOF && context->errnum == 0) {
        // The enclosure manager stopped answering within the receive time.
        r.errorText = "Connection timed out";
        r.resultCode = RESULT_CONNECTION_TIMED_OUT;
        return CE_TIMED_OUT;
    }
    const bool faultReceived = context->error == SOAP_FAULT || context->error == SOAP_CLI_FAULT
        || context->error == SOAP_SVR_FAULT;
    if (!faultReceived || !context->fault) {
        const char* detail = *soap_faultstring(context);
        fprintf(stderr, "Enclosure manager client: SOAP error %d: %s\n", context->error, detail ? detail : "");
        r.errorText = "Soap Internal Error code, please refer stdsoap2.h for the code details";
        // This is gSOAP's own error number, not one assigned by the enclosure manager.
        r.resultCode = context->error;
        if (text)
            *text = QStringLiteral("Connection failed");
        return CE_TIMED_OUT;
    }
    SOAP_ENV__Detail* detail = context->fault->SOAP_ENV__Detail;
    if (!detail) {
        r.errorText = "Incorrect SOAP Version";
        r.resultCode = 1014;
        if (text)
            *text = QStringLiteral("Connection failed");
        return CE_CONNECTION_FAILED;
    }
    if (const _dyvtesk__teskFault* fault = detail->dyvtesk__teskFault) {
        const char* codeText = fault->errorCodeText;
        // The number arrives as decimal text: "4172" gives 4172, while a missing or empty text
        // gives 9999.
        r.resultCode = codeText && *codeText ? int(strtol(codeText, nullptr, 10)) : 9999;
        if (fault->errorText && *fault->errorText) {
            r.errorText = fault->errorText;
            if (text)
                *text = QStringLiteral("Connection failed");
            // A fault is never a success, whatever number it carries.
            return fault->errorCode > 0 ? fault->errorCode : CE_UNABLE_TO_CONNECT;
        }
        r.errorText = "Unknown SOAP Error";
        if (text)
            *text = QStringLiteral("Unable to connect");
        return CE_UNABLE_TO_CONNECT;
    }
    if (detail->__any && *detail->__any) {
        r.errorText = detail->__any;
        r.resultCode = CE_INVALID_CREDENTIALS;
        if (text)
            *text = QStringLiteral("Unable to connect");
        return CE_UNABLE_TO_CONNECT;
    }
    r.errorText = "SOAP Connection Failed";
    r.resultCode = CE_NOT_LOGGED_IN;
    if (text)
        *text = QStringLiteral("Connection failed");
    return CE_CONNECTION_FAILED;
}

// ---- checksum ----

quint32 SoapTeskApi::fileCrc32(const char* path)
{
    static quint32 table[256];
    static std::once_flag once;
    std::call_once(once, [] {
        for (quint32 n = 0; n < 256; ++n)
            table[n] = crcTableEntry(n);
    });
    if (!path)
        return 0;
    FILE* file = fopen(path, "rb");
    if (!file)
        return 0;
    // The value starts with all bits set and is returned without the closing inversion of the
    // usual CRC-32, so it differs from what common tools print. commandUpload compares it with the
    // number the enclosure manager returns.
    quint32 crc = 0xFFFFFFFFu;
    // Without this flag an empty file would give 0xFFFFFFFF; it gives 0, as do a null path and a
    // file that cannot be opened.
    bool any = false;
    unsigned char block[4096];
    size_t got = 0;
    while ((got = fread(block, 1, sizeof block, file)) > 0) {
        any = true;
        for (size_t i = 0; i < got; ++i)
            crc = table[(crc ^ block[i]) & 0xFFu] ^ (crc >> 8);
    }
    fclose(file);
    return any ? crc : 0;
}

// ---- attachments ----

void* SoapTeskApi::dyvteskReadOpen(struct soap* soap, void* handle, const char* id, const char* type,
                                   const char* options)
{
    Q_UNUSED(soap);
    Q_UNUSED(id);
    Q_UNUSED(type);
    Q_UNUSED(options);
    // The handle arriving here is the path that commandUpload put into the attachment's pointer;
    // the FILE returned takes its place as the handle for reading and closing.
    return handle ? fopen(static_cast<const char*>(handle), "rb") : nullptr;
}

size_t SoapTeskApi::dyvteskRead(struct soap* soap, void* handle, char* buffer, size_t length)
{
    const size_t got = handle ? fread(buffer, 1, length, static_cast<FILE*>(handle)) : 0;
    SoapTeskApi* self = clientOf(soap);
    if (!self)
        return got;
    teskCommonDataRecord& r = *self->mp_current;
    r.bytesSent = qint64(self->m_bytesSent);
    // The size test keeps the divisor at 1 or more. For 5000 bytes one percent is 50, so 1200
    // bytes already handed over show as 24. The minimum is needed because the division rounds
    // down: for 199 bytes one percent is 1, and 150 bytes would show as 150.
    r.percentDone = self->m_fileSize > 100 ? int(qMin<quint64>(100, self->m_bytesSent / (self->m_fileSize / 100))) : 0;
    // The wall clock may be set back during a transfer; the elapsed time then stays at 0 instead
    // of turning negative.
    const qint64 elapsed = qMax<qint64>(0, nowMicroseconds() - self->m_startUs);
    r.transferRate = elapsed > 1000000 ? qint64(self->m_bytesSent / quint64(elapsed / 1000000)) : qint64(self->m_bytesSent);
    r.elapsedMs = elapsed / 1000;
    self->m_bytesSent += got;
    if (got < length)
        r.percentDone = 100;
    return got;
}

void SoapTeskApi::dyvteskReadClose(struct soap* soap, void* handle)
{
    Q_UNUSED(soap);
    if (handle)
        fclose(static_cast<FILE*>(handle));
}

QString SoapTeskApi::sanitisedAttachmentName(const QByteArray& name)
{
    // Both separators count, whatever system the peer runs: "fw\bundle.bin" and "../bundle.bin"
    // both give "bundle.bin". An empty result means refusal, as for "dir/", which leaves nothing
    // after the slash.
    QByteArray base = name;
    const int slash = qMax(base.lastIndexOf('/'), base.lastIndexOf('\\'));
    if (slash >= 0)
        base = base.mid(slash + 1);
    if (base.isEmpty() || base == "." || base == "..")
        return QString();
    // char may be signed, which would make the bytes of a UTF-8 name negative and thus smaller
    // than 0x20; the cast lets them pass.
    for (char c : base)
        if (static_cast<unsigned char>(c) < 0x20)
            return QString();
    return QString::fromUtf8(base);
}

void* SoapTeskApi::dyvteskWriteOpen(struct soap* soap, const char* id, const char* type, const char* options)
{
    Q_UNUSED(id);
    Q_UNUSED(type);
    if (!options) {
        soap->error = soap_receiver_fault(soap, "Cannot save to file, because no file name was present in attachment",
                                          nullptr);
        return nullptr;
    }
    // The option: 2 bytes of type, 2 bytes of length (big-endian), then the name. The runtime
    // ends the option with a zero, which bounds a length that claims more.
    const size_t declared = (size_t(static_cast<unsigned char>(options[2])) << 8) | static_cast<unsigned char>(options[3]);
    // Length bytes 0x01 0x02 declare 258 bytes of name from offset 4 on; strnlen stops earlier if
    // the zero comes first.
    const QByteArray raw(options + 4, int(strnlen(options + 4, declared)));
    SoapTeskApi* self = clientOf(soap);
    const QString base = sanitisedAttachmentName(raw);
    if (!self || self->m_downloadFolder.isEmpty() || base.isEmpty()) {
        fprintf(stderr, "Enclosure manager client: attachment refused (no download folder or no usable file name)\n");
        soap->error = soap_receiver_fault(soap, "Attachment refused", nullptr);
        return nullptr;
    }
    const QByteArray path = QFile::encodeName(QDir(self->m_downloadFolder).filePath(base));
    fprintf(stderr, "Saving file %s\n", path.constData());
    // Never over an existing file or through a link: the name comes from the peer.
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        if (fd >= 0)
            close(fd);
        // With a nonzero errnum convertSoapError does not take this SOAP_EOF for a timeout, which
        // it recognises by errnum 0.
        soap->error = SOAP_EOF;
        soap->errnum = errno;
        return nullptr;
    }
    return file;
}

int SoapTeskApi::dyvteskWrite(struct soap* soap, void* handle, const char* buffer, size_t length)
{
    FILE* file = static_cast<FILE*>(handle);
    while (length > 0) {
        const size_t written = fwrite(buffer, 1, length, file);
        if (written == 0) {
            soap->errnum = errno;
            return -1;
        }
        buffer += written;
        length -= written;
    }
    return SOAP_OK;
}

void SoapTeskApi::dyvteskWriteClose(struct soap* soap, void* handle)
{
    Q_UNUSED(soap);
    if (handle)
        fclose(static_cast<FILE*>(handle));
}
