#include "soapvmwareapi.h"

#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <csignal>
#include <ctime>
#include <mutex>

// The shared Fault module first: the binding only declares the Fault types it refers to.
#include "envH.h"
#include "dyvvim25ServiceVimBindingProxy.h"

#include "connectionerror.h"
#include "global.h"
#include "logger.h"
#include "napienv.h"
#include "napilog.h"

using namespace dyvvim25Service;

#define VIM_DEBUG(text) SoapVMwareApi::writeDebugLog((text), QStringLiteral(__FILE__), QString::number(__LINE__))

const char* const SoapVMwareApi::TEXT_CONNECTION_FAILED = "Connection failed";
const char* const SoapVMwareApi::TEXT_UNABLE_TO_CONNECT = "Unable to connect";
const char* const SoapVMwareApi::TEXT_ANSWER_REFUSED = "Answer refused";
const char* const SoapVMwareApi::TEXT_CERTIFICATE_REFUSED = "Certificate refused";
const char* const SoapVMwareApi::FAULT_LOOKUP_TIMED_OUT = "Lookup timeout";
const char* const SoapVMwareApi::NO_SIG_CHECK_OPTION = "--nosigcheck";

namespace {

// Codes the SOAP error conversion writes into the command record.
const int RECORD_TIMED_OUT = 1015;
const int RECORD_NO_SOAP12_DETAIL = 1014;
const int RECORD_UNKNOWN_DETAIL = 1013;
const int RECORD_EMPTY_DETAIL = 1007;
const int RECORD_TYPED_DETAIL = 9999;

// A DNS name: labels of letters, digits, '-' and '_', joined by dots. Nothing that could change
// the URL it goes into ("/", "@", "?", "#", ":", blanks, line ends).
bool isDnsName(const QString& host)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9_]([A-Za-z0-9_-]{0,62})(\\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,62}))*\\.?$"));
    return host.size() <= 253 && pattern.match(host).hasMatch();
}

// The host as it goes into the URL and as the certificate must name it; false when the text is
// neither an IP address nor a DNS name.
bool splitHost(const QString& host, QString& urlHost, QString& certificateHost, bool& isAddress)
{
    QString bare = host;
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        bare = host.mid(1, host.size() - 2);
    QHostAddress address;
    if (address.setAddress(bare) && !bare.contains(QLatin1Char('%'))) {
        isAddress = true;
        certificateHost = bare;
        urlHost = address.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(bare) : bare;
        return true;
    }
    if (bare != host || !isDnsName(host))
        return false;
    isAddress = false;
    certificateHost = host;
    urlHost = host;
    return true;
}

// The runtime ends a connect that the peer leaves unanswered at the connect limit, and a TLS
// handshake at its receive limit, with a "Timeout" fault and no system error (a name that does not resolve has no system
// error either, and a fault of its own): the peer took no connection, and nothing of the call
// reached it.
bool connectFault(const struct soap* context, const char* fault)
{
    return context && context->error == SOAP_TCP_ERROR && context->errnum == 0 && context->fault
           && context->fault->faultstring && std::strcmp(context->fault->faultstring, fault) == 0;
}

// The connect's own look-up of the name did not end within the connect limit (the resolver did
// not answer): no connection, and nothing reached vCenter.
bool lookupNotAnswered(const struct soap* context)
{
    return connectFault(context, SoapVMwareApi::FAULT_LOOKUP_TIMED_OUT);
}

bool connectNotTaken(const struct soap* context)
{
    return connectFault(context, "Timeout") || lookupNotAnswered(context);
}

// What a call that got no connection ends with: CE_NAME_NOT_LOOKED_UP where the name was not
// looked up in time, CE_NOT_TAKEN where vCenter took none; CE_SUCCESS where it got one.
int notTakenCode(const struct soap* context)
{
    if (lookupNotAnswered(context))
        return CE_NAME_NOT_LOOKED_UP;
    return connectNotTaken(context) ? CE_NOT_TAKEN : CE_SUCCESS;
}

QString faultText(const struct soap* context)
{
    if (!context)
        return QString();
    QString text;
    if (context->fault && context->fault->faultstring)
        text = QString::fromUtf8(context->fault->faultstring);
    if (context->fault && context->fault->detail && context->fault->detail->__any) {
        const QString detail = QString::fromUtf8(context->fault->detail->__any);
        text = text.isEmpty() ? detail : QStringLiteral("%1 (%2)").arg(text, detail);
    }
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

// SIGPIPE is held back on the worker's thread while it talks to vCenter, so a peer that closes
// its end during a TLS write makes the call fail instead of ending the service.
class PipeSignalBlock
{
public:
    PipeSignalBlock()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~PipeSignalBlock()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!m_wasPending && sigismember(&pending, SIGPIPE) == 1) {
            const struct timespec noWait = {0, 0};
            sigtimedwait(&m_pipe, nullptr, &noWait);
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_wasPending = false;
};

void initialiseTlsOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { soap_ssl_init(); });
}

// What the certificate check of one TLS context needs: the runtime's own check, which still
// decides, and the client's mark for a refused certificate. Owned by the context.
struct CertificateWatch {
    SSL_verify_cb runtimeCheck;
    bool* refused; // not owned: the client, which outlives its binding's context
};

void freeCertificateWatch(void*, void* watch, CRYPTO_EX_DATA*, int, long, void*)
{
    delete static_cast<CertificateWatch*>(watch);
}

int certificateWatchIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeCertificateWatch);
    return index;
}

// The verification decides as the runtime's own check does; it only remembers, for the error
// conversion, that a certificate was refused: the runtime reports that handshake failure as any
// other connection failure, which would send the operator looking at the network.
int noteRefusedCertificate(int ok, X509_STORE_CTX* store)
{
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SSL_CTX* tls = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
    const auto* watch = tls ? static_cast<CertificateWatch*>(SSL_CTX_get_ex_data(tls, certificateWatchIndex())) : nullptr;
    if (!watch)
        return ok;
    const int verdict = watch->runtimeCheck ? watch->runtimeCheck(ok, store) : ok;
    if (!verdict)
        *watch->refused = true;
    return verdict;
}

// Puts the watch between the context and the runtime's check; false when it could not.
bool watchCertificates(SSL_CTX* tls, bool* refused)
{
    if (!tls || certificateWatchIndex() < 0)
        return false;
    // A context set up again keeps its watch, so the check never ends up calling itself.
    if (auto* kept = static_cast<CertificateWatch*>(SSL_CTX_get_ex_data(tls, certificateWatchIndex()))) {
        kept->refused = refused;
        SSL_CTX_set_verify(tls, SSL_CTX_get_verify_mode(tls), &noteRefusedCertificate);
        return true;
    }
    auto* watch = new CertificateWatch{SSL_CTX_get_verify_callback(tls), refused};
    if (SSL_CTX_set_ex_data(tls, certificateWatchIndex(), watch) != 1) {
        delete watch;
        return false;
    }
    SSL_CTX_set_verify(tls, SSL_CTX_get_verify_mode(tls), &noteRefusedCertificate);
    return true;
}

// The name a TLS context's handshakes present (SNI): the client's, which outlives its binding's
// context. The runtime presents the host it connects to, which is an address once the client has
// looked the name up itself.
int serverNameIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void presentServerName(const SSL* ssl, int where, int)
{
    if (!(where & SSL_CB_HANDSHAKE_START))
        return;
    SSL_CTX* tls = SSL_get_SSL_CTX(ssl);
    const auto* name = tls ? static_cast<const QByteArray*>(SSL_CTX_get_ex_data(tls, serverNameIndex())) : nullptr;
    // Before the client's hello is written, so the hello carries the name.
    if (name && !name->isEmpty())
        (void)SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name->constData());
}

// Has the context's handshakes present `name`; false when the context has another callback of
// its own there.
bool presentNameOnHandshake(SSL_CTX* tls, const QByteArray* name)
{
    if (!tls || serverNameIndex() < 0)
        return false;
    const auto current = SSL_CTX_get_info_callback(tls);
    if (current && current != &presentServerName)
        return false;
    if (SSL_CTX_set_ex_data(tls, serverNameIndex(), const_cast<QByteArray*>(name)) != 1)
        return false;
    SSL_CTX_set_info_callback(tls, &presentServerName);
    return true;
}

} // namespace

// ---- construction ----

SoapVMwareApi::SoapVMwareApi(QString host, const int& port, QObject* parent)
    : QObject(parent), m_host(host), m_port(port)
{
    initialiseTlsOnce();
    // Default modes: no keep-alive, so every call has a connection of its own; the session
    // lives on in the cookie the context keeps.
    mp_binding = std::make_unique<VimBindingProxy>(SOAP_IO_DEFAULT, SOAP_IO_DEFAULT);
    struct soap* context = mp_binding->soap;
    // Texts are UTF-8 both ways, as std::string holds them: without this the runtime takes them
    // for Latin-1, sends a non-ASCII password double-encoded and hands back names garbled.
    soap_set_mode(context, SOAP_C_UTFSTRING);
    context->connect_timeout = NapiEnv::scaledSeconds(CONNECT_TIMEOUT_SECONDS);
    context->send_timeout = NapiEnv::scaledSeconds(SEND_TIMEOUT_SECONDS);
    context->recv_timeout = NapiEnv::scaledSeconds(RECEIVE_TIMEOUT_SECONDS);
    context->socket_flags = MSG_NOSIGNAL;
    setCallTimeLimitMs(0);
    // Every call opens a connection of its own (no keep-alive), so the connect hook sees each.
    context->user = this;
    mp_defaultOpen = context->fopen;
    mp_defaultSend = context->fsend;
    mp_defaultReceive = context->frecv;
    context->fopen = &SoapVMwareApi::openHook;
    mp_defaultCloseSocket = context->fclosesocket;
    context->fclosesocket = &SoapVMwareApi::closeSocketHook;
    context->fsend = &SoapVMwareApi::sendHook;
    context->frecv = &SoapVMwareApi::receiveHook;
    context->feltbegin = &SoapVMwareApi::elementBeginHook;
    mp_currentRecord = &m_defaultRecord;

    if (host.isEmpty())
        return;
    QString urlHost;
    QString certificateHost;
    bool isAddress = false;
    if (!splitHost(host, urlHost, certificateHost, isAddress)) {
        // Without an endpoint every entry point refuses, as for an empty host.
        VIM_DEBUG(QStringLiteral("vCenter address refused, it is neither an IP address nor a host name: %1")
                      .arg(QString::fromLatin1(QUrl::toPercentEncoding(NapiLog::maskUrl(host).left(256), "@:[]"))));
        return;
    }
    m_hostUrl = QStringLiteral("https://") + urlHost;
    // The vCenter listens on the HTTPS port; tests move it with the peer-port override.
    const int peerPort = CGlobal::peerPort(DEFAULT_SOAP_PORT);
    m_endpoint = m_hostUrl + (peerPort == DEFAULT_SOAP_PORT ? QString() : QStringLiteral(":%1").arg(peerPort))
                 + QStringLiteral("/sdk");
    m_endpointBytes = m_endpoint.toLatin1();
    mp_binding->soap_endpoint = m_endpointBytes.constData();
}

SoapVMwareApi::~SoapVMwareApi()
{
    // A session nobody closed (the facade went before its close command) is not left to
    // vCenter's expiry.
    if (m_loggedIn) {
        PipeSignalBlock pipeBlock;
        farewellLogout();
    }
    // The proxy ends its context and everything decoded in it (replies, the service content).
    mp_binding.reset();
}

int SoapVMwareApi::setSessionSecurityKeyToken(QByteArray token)
{
    Q_UNUSED(token);
    return 0;
}

void SoapVMwareApi::setCallTimeLimitMs(int milliseconds)
{
    m_callTimeLimitMs = milliseconds > 0 ? milliseconds : NapiEnv::scaledSeconds(CALL_TIMEOUT_SECONDS) * 1000;
    // The runtime bounds each message transfer by the same limit, also inside its own waits.
    mp_binding->soap->transfer_timeout = -int(qMin<qint64>(qint64(m_callTimeLimitMs) * 1000, INT_MAX));
}

// ---- the runtime's callbacks ----

bool SoapVMwareApi::callMustEnd()
{
    const bool cancelled = callCut();
    if (!cancelled && !m_callDeadline.hasExpired())
        return false;
    if (!m_callEndLogged) {
        m_callEndLogged = true;
        VIM_DEBUG(cancelled ? QStringLiteral("Request to %1 cancelled").arg(m_host)
                            : QStringLiteral("SOAP call to %1 passed its limit of %2 ms").arg(m_host).arg(m_callTimeLimitMs));
    }
    return true;
}

int SoapVMwareApi::sendHook(struct soap* context, const char* data, size_t length)
{
    SoapVMwareApi* self = static_cast<SoapVMwareApi*>(context->user);
    if (self->callMustEnd()) {
        context->errnum = 0;
        return SOAP_EOF;
    }
    return self->mp_defaultSend(context, data, length);
}

size_t SoapVMwareApi::receiveHook(struct soap* context, char* buffer, size_t length)
{
    SoapVMwareApi* self = static_cast<SoapVMwareApi*>(context->user);
    // vCenter's silence is waited out here, in short slices, instead of inside the runtime, so
    // that a cancel and the call's limit end the wait; the stall limit stays the runtime's.
    const QDeadlineTimer stall(qint64(NapiEnv::scaledSeconds(RECEIVE_TIMEOUT_SECONDS)) * 1000);
    while (true) {
        if (self->callMustEnd()) {
            context->errnum = 0;
            return 0;
        }
        if (context->ssl && SSL_has_pending(context->ssl) == 1)
            break;
        const qint64 callLeft =
            self->m_callDeadline.isForever() ? qint64(CANCEL_POLL_MS) : self->m_callDeadline.remainingTime();
        const qint64 remaining = qMin(stall.remainingTime(), callLeft);
        struct pollfd socket = {context->socket, POLLIN, 0};
        const int ready = ::poll(&socket, 1, int(qBound<qint64>(0, remaining, CANCEL_POLL_MS)));
        if (ready < 0 && errno != EINTR)
            break; // the runtime's read reports the socket's error
        if (ready > 0 && (!context->ssl || applicationDataReady(context)))
            break;
        if (stall.hasExpired()) {
            // What the runtime itself reports when its receive limit passes.
            context->errnum = 0;
            return 0;
        }
    }
    return self->mp_defaultReceive(context, buffer, length);
}

int SoapVMwareApi::elementBeginHook(struct soap* context, const char* tag)
{
    SoapVMwareApi* self = static_cast<SoapVMwareApi*>(context->user);
    if (!self->m_collectScopes || !tag)
        return SOAP_OK;
    const char* colon = std::strrchr(tag, ':');
    if (std::strcmp(colon ? colon + 1 : tag, "val") != 0)
        return SOAP_OK;
    // The runtime keeps a value of a type it does not know as the literal text of its content,
    // which loses the declarations made on the value element and around it. They are taken
    // here, innermost first, so that the summary's prefixes mean later what the server declared.
    // Every value of an answer has the same ones as a rule: their text is made once and
    // reused for as long as the declarations stay the same.
    std::vector<ScopeEntry> entries;
    for (const struct soap_nlist* entry = context->nlist; entry; entry = entry->next) {
        const char* prefix = entry->id;
        const auto declared = std::find_if(entries.cbegin(), entries.cend(), [prefix](const ScopeEntry& known) {
            return std::strcmp(known.prefix, prefix) == 0;
        });
        if (declared != entries.cend())
            continue;
        const char* uri = entry->ns;
        if (!uri && entry->index >= 0 && context->local_namespaces) {
            const struct Namespace& known = context->local_namespaces[entry->index];
            uri = known.out ? known.out : known.ns;
        }
        entries.push_back(ScopeEntry{prefix, uri});
    }
    const bool same = entries.size() == self->m_scopeKey.size()
                      && std::equal(entries.cbegin(), entries.cend(), self->m_scopeKey.cbegin(),
                                    [](const ScopeEntry& entry, const std::pair<QByteArray, QByteArray>& known) {
                                        return known.first == entry.prefix
                                               && (entry.uri ? known.second == entry.uri : known.second.isNull());
                                    });
    if (!same) {
        self->m_scopeKey.clear();
        QString scope;
        for (const ScopeEntry& entry : entries) {
            self->m_scopeKey.emplace_back(QByteArray(entry.prefix), entry.uri ? QByteArray(entry.uri) : QByteArray());
            if (!entry.uri)
                continue;
            const QString value = QString::fromUtf8(entry.uri).toHtmlEscaped();
            scope += entry.prefix[0] == '\0'
                         ? QStringLiteral(" xmlns=\"%1\"").arg(value)
                         : QStringLiteral(" xmlns:%1=\"%2\"").arg(QString::fromUtf8(entry.prefix), value);
        }
        self->m_scopeText = scope;
    }
    self->m_valueScopes.push_back(self->m_scopeText);
    return SOAP_OK;
}

bool SoapVMwareApi::applicationDataReady(struct soap* context)
{
    // A readable TLS socket may carry only the protocol's own records (session tickets after
    // the handshake); a look without blocking tells them from the answer, the peer's end or an
    // error, which are all for the runtime to read.
    const int flags = ::fcntl(context->socket, F_GETFL);
    const bool blocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
    if (blocking)
        ::fcntl(context->socket, F_SETFL, flags | O_NONBLOCK);
    char byte = 0;
    const int peeked = SSL_peek(context->ssl, &byte, 1);
    const int error = peeked > 0 ? SSL_ERROR_NONE : SSL_get_error(context->ssl, peeked);
    if (blocking)
        ::fcntl(context->socket, F_SETFL, flags);
    if (error == SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return false;
    }
    return true;
}

// ---- entry points ----

int SoapVMwareApi::login(QString user, QString password)
{
    m_user = user.toStdString();
    m_password = password.toStdString();
    if (m_endpoint.isEmpty())
        return CE_LOGIN_DENIED;
    mp_currentRecord->command = VC_LOGIN;
    return sendMessage(mp_currentRecord);
}

int SoapVMwareApi::getManagedHostList(QString user, QString password, void* record)
{
    m_user = user.toStdString();
    m_password = password.toStdString();
    if (m_endpoint.isEmpty())
        return CE_LOGIN_DENIED;
    return sendMessage(record);
}

int SoapVMwareApi::rebootHost(QString user, QString password, void* record)
{
    return getManagedHostList(user, password, record);
}

int SoapVMwareApi::getCIMServicesTicket(QString user, QString password, void* record)
{
    return getManagedHostList(user, password, record);
}

int SoapVMwareApi::installPatch(std::string location, bool noSigCheck)
{
    if (m_endpoint.isEmpty())
        return CE_LOGIN_DENIED;
    PipeSignalBlock pipeBlock;
    return runPatchInstall(location, noSigCheck);
}

int SoapVMwareApi::sendMessage(void* record)
{
    auto* command = static_cast<vmwCommonDataRecord*>(record);
    if (!command) {
        VIM_DEBUG(QStringLiteral("No command record given"));
        return CE_INTERNAL_ERROR;
    }
    PipeSignalBlock pipeBlock;
    return runCommand(command);
}

int SoapVMwareApi::runCommand(vmwCommonDataRecord* record)
{
    VIM_DEBUG(QStringLiteral("Command name = %1").arg(record->command));
    switch (record->command) {
    case VC_INSTALL_PATCH:
        mp_currentRecord = record;
        return installPatch(record->patchLocation, record->noSigCheck);
    case VC_LOGIN:
    case VC_GET_CIM_SERVICES_TICKET:
    case VC_GET_CIM_MANAGED_HOSTS:
    case VC_REBOOT_HOST:
        break;
    default:
        return CE_SUCCESS;
    }

    if (m_endpoint.isEmpty())
        return CE_LOGIN_DENIED;
    const int opened = openSession();
    if (opened != CE_SUCCESS)
        return opened;
    switch (record->command) {
    case VC_REBOOT_HOST:
        return rebootHostByAddress(record);
    case VC_GET_CIM_MANAGED_HOSTS:
        return listHosts(record);
    default:
        return CE_SUCCESS;
    }
}

// ---- session ----

int SoapVMwareApi::configureTls()
{
    struct soap* context = mp_binding->soap;
    const bool insecure = NapiEnv::tlsInsecure();
    // Every command opens connections of its own: while the extra CA bundle cannot be used, each
    // fails here, before anything is sent, with the setting named. The bundle's bytes as judged
    // go into the context's store; the runtime is never given the path, which it would open
    // blocking (a FIFO there would hold this thread for good).
    QByteArray bundle;
    QString bundleFailure;
    if (!insecure && !NapiEnv::caBundle(bundle, bundleFailure)) {
        soap_set_sender_error(context, "TLS set-up", soap_strdup(context, bundleFailure.toUtf8().constData()),
                              SOAP_SSL_ERROR);
        logFailure(QStringLiteral("TLS set-up"));
        return convertSoapError(context, &m_lastErrorMessage);
    }
    if (m_tlsConfigured)
        return CE_SUCCESS;
    // gSOAP's own name check knows no IP address entries; OpenSSL checks the name instead.
    const unsigned short flags = insecure ? (SOAP_SSL_NO_AUTHENTICATION | SOAP_SSL_SKIP_HOST_CHECK)
                                          : (SOAP_SSL_DEFAULT | SOAP_SSL_SKIP_HOST_CHECK);
    if (soap_ssl_client_context(context, flags, nullptr, nullptr, nullptr, nullptr, nullptr) != SOAP_OK) {
        logFailure(QStringLiteral("TLS set-up"));
        return convertSoapError(context, &m_lastErrorMessage);
    }
    if (!insecure && !bundle.isEmpty()) {
        X509_STORE* store = context->ctx ? SSL_CTX_get_cert_store(context->ctx) : nullptr;
        QString failure;
        if (!store || !NapiEnv::addCertificates(store, bundle, failure)) {
            soap_set_sender_error(context, "TLS set-up", "the KYTESXI_CA_FILE bundle cannot be trusted", SOAP_SSL_ERROR);
            logFailure(QStringLiteral("TLS set-up"));
            return convertSoapError(context, &m_lastErrorMessage);
        }
    }
    QString urlHost;
    QString certificateHost;
    bool isAddress = false;
    splitHost(m_host, urlHost, certificateHost, isAddress);
    if (!isAddress) {
        m_serverName = certificateHost.toLatin1();
        if (!presentNameOnHandshake(context->ctx, &m_serverName)) {
            soap_set_sender_error(context, "TLS set-up", "the vCenter name cannot be presented", SOAP_SSL_ERROR);
            logFailure(QStringLiteral("TLS set-up"));
            return convertSoapError(context, &m_lastErrorMessage);
        }
    }
    if (!insecure) {
        const QByteArray name = certificateHost.toLatin1();
        X509_VERIFY_PARAM* param = context->ctx ? SSL_CTX_get0_param(context->ctx) : nullptr;
        const bool named = param
            && (isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()) == 1
                          : X509_VERIFY_PARAM_set1_host(param, name.constData(), size_t(name.size())) == 1);
        if (!named) {
            soap_set_sender_error(context, "TLS set-up", "the vCenter name cannot be checked", SOAP_SSL_ERROR);
            logFailure(QStringLiteral("TLS set-up"));
            return convertSoapError(context, &m_lastErrorMessage);
        }
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (!watchCertificates(context->ctx, &m_certificateRefused)) {
            soap_set_sender_error(context, "TLS set-up", "the certificate check cannot be followed", SOAP_SSL_ERROR);
            logFailure(QStringLiteral("TLS set-up"));
            return convertSoapError(context, &m_lastErrorMessage);
        }
    }
    m_tlsConfigured = true;
    return CE_SUCCESS;
}

// 0, or the runtime's error with the context left as the call ended.
int SoapVMwareApi::retrieveServiceContent()
{
    ns2__ManagedObjectReference serviceInstance;
    serviceInstance.__item = "ServiceInstance";
    serviceInstance.type = "ServiceInstance";
    ns2__RetrieveServiceContentRequestType request;
    request._USCOREthis = &serviceInstance;
    _ns2__RetrieveServiceContentResponse response;
    const int result = mp_binding->RetrieveServiceContent(&request, response);
    if (result != SOAP_OK)
        return result;
    ns2__ServiceContent* content = response.returnval;
    if (!content || !content->sessionManager || !content->rootFolder || !content->propertyCollector) {
        soap_set_receiver_error(mp_binding->soap, "RetrieveServiceContent",
                                "the service content lacks the session manager, root folder or property collector",
                                SOAP_NO_DATA);
        return mp_binding->soap->error;
    }
    m_soapVariables.serviceContent = content;
    return SOAP_OK;
}

int SoapVMwareApi::openSession()
{
    // A session that a login or a former command left open serves the next command too, so a
    // series of commands on one connection costs one login.
    if (m_loggedIn)
        return CE_SUCCESS;
    const int tls = configureTls();
    if (tls != CE_SUCCESS)
        return tls;
    if (retrieveServiceContent() != SOAP_OK) {
        logFailure(QStringLiteral("RetrieveServiceContent"));
        return convertSoapError(mp_binding->soap, &m_lastErrorMessage);
    }
    ns2__LoginRequestType request;
    request._USCOREthis = m_soapVariables.serviceContent->sessionManager;
    request.userName = m_user;
    request.password = m_password;
    _ns2__LoginResponse response;
    if (mp_binding->Login(&request, response) != SOAP_OK) {
        // Refused credentials and an unreachable vCenter alike: the caller hears "login denied";
        // but a connection vCenter never took carried no credentials to refuse.
        logFailure(QStringLiteral("Login"));
        if (connectNotTaken(mp_binding->soap))
            return convertSoapError(mp_binding->soap, &m_lastErrorMessage);
        return CE_LOGIN_DENIED;
    }
    m_loggedIn = true;
    return CE_SUCCESS;
}

int SoapVMwareApi::logout()
{
    ns2__ManagedObjectReference* sessionManager =
        m_soapVariables.serviceContent ? m_soapVariables.serviceContent->sessionManager : nullptr;
    int result = SOAP_NO_DATA;
    if (sessionManager) {
        ns2__LogoutRequestType request;
        request._USCOREthis = sessionManager;
        _ns2__LogoutResponse response;
        result = mp_binding->Logout(&request, response);
    }
    // The session is over either way; its cookie must not travel with later calls.
    m_loggedIn = false;
    soap_free_cookies(mp_binding->soap);
    return result;
}

void SoapVMwareApi::endSessionAfterFailure(ns2__ManagedObjectReference* view)
{
    if (aborted()) {
        // Cancelled: only the logout goes out, and the view ends with the session.
        farewellLogout();
        return;
    }
    ns2__ServiceContent* content = m_soapVariables.serviceContent;
    if (view && content && content->viewManager) {
        ns2__DestroyViewRequestType request;
        request._USCOREthis = view;
        _ns2__DestroyViewResponse response;
        if (mp_binding->DestroyView(&request, response) != SOAP_OK)
            logFailure(QStringLiteral("DestroyView"));
    }
    if (logout() != SOAP_OK) {
        logFailure(QStringLiteral("Logout"));
        VIM_DEBUG(QStringLiteral("Logout Failed"));
    }
}

int SoapVMwareApi::Close()
{
    if (!m_loggedIn) {
        // Nothing to end: no command opened a session, or a failed one has ended it already.
        return CE_SUCCESS;
    }
    PipeSignalBlock pipeBlock;
    if (aborted()) {
        farewellLogout();
        return CE_SUCCESS;
    }
    struct soap* context = mp_binding->soap;
    int result = configureTls();
    if (result != CE_SUCCESS) {
        VIM_DEBUG(QStringLiteral("Logout Failed=%1").arg(m_lastErrorMessage));
        return result;
    }
    if (retrieveServiceContent() != SOAP_OK) {
        logFailure(QStringLiteral("RetrieveServiceContent"));
        result = convertSoapError(context, &m_lastErrorMessage);
        VIM_DEBUG(QStringLiteral("Logout Failed=%1").arg(m_lastErrorMessage));
        return result;
    }
    if (logout() != SOAP_OK) {
        logFailure(QStringLiteral("Logout"));
        VIM_DEBUG(QStringLiteral("Logout Failed"));
    }
    return CE_SUCCESS;
}

void SoapVMwareApi::farewellLogout()
{
    if (!m_loggedIn)
        return;
    if (CServiceStop::hasBegun()) {
        // Once the service stops nothing more goes to vCenter, whose request may just have been
        // cut unanswered: the session ends at vCenter's own expiry of idle sessions.
        VIM_DEBUG(QStringLiteral("Logout from %1 not sent: the service stops; the session is left to expire")
                      .arg(m_host));
        m_loggedIn = false;
        soap_free_cookies(mp_binding->soap);
        return;
    }
    struct soap* context = mp_binding->soap;
    const int savedLimit = m_callTimeLimitMs;
    const int savedConnect = context->connect_timeout;
    m_farewell = true;
    setCallTimeLimitMs(FAREWELL_LOGOUT_MS);
    context->connect_timeout = -FAREWELL_LOGOUT_MS * 1000; // negative: microseconds
    if (logout() != SOAP_OK) {
        logFailure(QStringLiteral("Logout"));
        VIM_DEBUG(QStringLiteral("Logout Failed"));
    }
    context->connect_timeout = savedConnect;
    setCallTimeLimitMs(savedLimit);
    m_farewell = false;
}

// ---- commands ----

int SoapVMwareApi::rebootHostByAddress(vmwCommonDataRecord* record)
{
    ns2__ServiceContent* content = m_soapVariables.serviceContent;
    if (!content->searchIndex) {
        VIM_DEBUG(QStringLiteral("FindByIp on %1: the service content names no search index").arg(m_host));
        endSessionAfterFailure(nullptr);
        return CE_INVALID_HOST;
    }
    ns2__ManagedObjectReference* host = nullptr;
    if (!record->hostUuid.empty()) {
        host = findHostByUuid(*record);
    } else {
        ns2__FindByIpRequestType find;
        find._USCOREthis = content->searchIndex;
        find.ip = record->hostAddress;
        find.vmSearch = false;
        _ns2__FindByIpResponse found;
        if (mp_binding->FindByIp(&find, found) != SOAP_OK)
            logFailure(QStringLiteral("FindByIp"));
        else if (!found.returnval)
            VIM_DEBUG(QStringLiteral("FindByIp on %1: no host has the address %2")
                          .arg(m_host, QString::fromStdString(record->hostAddress)));
        host = found.returnval;
    }
    // Each call has a connection of its own: one that vCenter never took, before the reboot's
    // own or for it, tells that the reboot was not asked.
    if (!host) {
        const int notTaken = notTakenCode(mp_binding->soap);
        endSessionAfterFailure(nullptr);
        return notTaken != CE_SUCCESS ? notTaken : CE_INVALID_HOST;
    }
    // Cancelled while the host was found: the reboot is not sent, and nothing of it left.
    if (aborted()) {
        endSessionAfterFailure(nullptr);
        return CE_TIMED_OUT;
    }
    // From here on the reboot may reach vCenter, however the call ends. The mark is raised
    // before the cancel is looked at again: a caller that cancelled and then found it lowered
    // can count on this look to see its cancel, so the reboot is not sent.
    if (record->rebootCallBegun)
        record->rebootCallBegun->store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (aborted()) {
        endSessionAfterFailure(nullptr);
        return CE_TIMED_OUT;
    }
    ns2__RebootHostRequestType reboot;
    reboot._USCOREthis = host;
    reboot.force = true;
    _ns2__RebootHost_USCORETaskResponse started;
    if (mp_binding->RebootHost_USCORETask(&reboot, started) != SOAP_OK) {
        logFailure(QStringLiteral("RebootHost_Task"));
        const int notTaken = notTakenCode(mp_binding->soap);
        endSessionAfterFailure(nullptr);
        return notTaken != CE_SUCCESS ? notTaken : CE_NOTHING_RETURNED;
    }
    return CE_SUCCESS;
}

ns2__ManagedObjectReference* SoapVMwareApi::findHostByUuid(const vmwCommonDataRecord& record)
{
    const QString uuid = QString::fromStdString(record.hostUuid);
    ns2__FindByUuidRequestType find;
    find._USCOREthis = m_soapVariables.serviceContent->searchIndex;
    find.uuid = record.hostUuid;
    find.vmSearch = false;
    _ns2__FindByUuidResponse found;
    if (mp_binding->FindByUuid(&find, found) != SOAP_OK) {
        logFailure(QStringLiteral("FindByUuid"));
        return nullptr;
    }
    if (!found.returnval) {
        VIM_DEBUG(QStringLiteral("FindByUuid on %1: no host has the hardware UUID %2").arg(m_host, uuid));
        return nullptr;
    }
    if (record.hostName.empty())
        return found.returnval;
    // Hardware UUIDs are not unique on every vendor's boards: the host found must also be the
    // one the caller means, or nothing is rebooted.
    const QString wanted = QString::fromStdString(record.hostName);
    QString name;
    if (!readHostName(found.returnval, name))
        return nullptr;
    if (name != wanted) {
        VIM_DEBUG(QStringLiteral("FindByUuid on %1: the host with hardware UUID %2 is %3, not %4")
                      .arg(m_host, uuid, name, wanted));
        return nullptr;
    }
    return found.returnval;
}

bool SoapVMwareApi::readHostName(ns2__ManagedObjectReference* host, QString& name)
{
    bool no = false;
    ns2__ObjectSpec objectSpec;
    objectSpec.obj = host;
    objectSpec.skip = &no;
    ns2__PropertySpec propertySpec;
    propertySpec.type = "HostSystem";
    propertySpec.all = &no;
    propertySpec.pathSet = {"name"};
    ns2__PropertyFilterSpec filter;
    filter.propSet.push_back(&propertySpec);
    filter.objectSet.push_back(&objectSpec);
    ns2__RetrievePropertiesRequestType retrieve;
    retrieve._USCOREthis = m_soapVariables.serviceContent->propertyCollector;
    retrieve.specSet.push_back(&filter);
    _ns2__RetrievePropertiesResponse properties;
    if (mp_binding->RetrieveProperties(&retrieve, properties) != SOAP_OK) {
        logFailure(QStringLiteral("RetrieveProperties"));
        return false;
    }
    for (const ns2__ObjectContent* object : properties.returnval) {
        if (!object)
            continue;
        for (const ns2__DynamicProperty* property : object->propSet) {
            if (property
                && QString::fromStdString(property->name).compare(QLatin1String("name"), Qt::CaseInsensitive) == 0) {
                name = propertyText(property->val).trimmed();
                return true;
            }
        }
    }
    VIM_DEBUG(QStringLiteral("RetrieveProperties on %1: the host %2 has no name")
                  .arg(m_host, QString::fromStdString(host->__item)));
    return false;
}

int SoapVMwareApi::listHosts(vmwCommonDataRecord* record)
{
    mp_currentRecord = record;
    ns2__ServiceContent* content = m_soapVariables.serviceContent;
    struct soap* context = mp_binding->soap;

    ns2__CreateContainerViewRequestType create;
    create._USCOREthis = content->viewManager;
    create.container = content->rootFolder;
    create.type.push_back("HostSystem");
    create.recursive = true;
    _ns2__CreateContainerViewResponse created;
    int result = SOAP_OK;
    if (!content->viewManager) {
        result = soap_set_receiver_error(context, "CreateContainerView", "the service content names no view manager",
                                         SOAP_NO_DATA);
    } else {
        result = mp_binding->CreateContainerView(&create, created);
        if (result == SOAP_OK && !created.returnval)
            result = soap_set_receiver_error(context, "CreateContainerView", "no view returned", SOAP_NO_DATA);
    }
    if (result != SOAP_OK) {
        logFailure(QStringLiteral("CreateContainerView"));
        const int code = convertSoapError(context, &m_lastErrorMessage);
        endSessionAfterFailure(nullptr);
        return code;
    }
    ns2__ManagedObjectReference* view = created.returnval;

    std::string traversalName = "traverseEntities";
    bool no = false;
    bool yes = true;
    ns2__TraversalSpec traversal;
    traversal.name = &traversalName;
    traversal.type = "ContainerView";
    traversal.path = "view";
    traversal.skip = &no;
    ns2__ObjectSpec objectSpec;
    objectSpec.obj = view;
    objectSpec.skip = &yes;
    objectSpec.selectSet.push_back(&traversal);
    ns2__PropertySpec propertySpec;
    propertySpec.type = "HostSystem";
    propertySpec.all = &no;
    propertySpec.pathSet = {"name", "summary"};
    ns2__PropertyFilterSpec filter;
    filter.propSet.push_back(&propertySpec);
    filter.objectSet.push_back(&objectSpec);
    filter.reportMissingObjectsInResults = &no;
    ns2__RetrievePropertiesRequestType retrieve;
    retrieve._USCOREthis = content->propertyCollector;
    retrieve.specSet.push_back(&filter);
    _ns2__RetrievePropertiesResponse properties;
    m_valueScopes.clear();
    m_collectScopes = true;
    const int retrieved = mp_binding->RetrieveProperties(&retrieve, properties);
    m_collectScopes = false;
    if (retrieved != SOAP_OK) {
        logFailure(QStringLiteral("RetrieveProperties"));
        const int code = convertSoapError(context, &m_lastErrorMessage);
        endSessionAfterFailure(view);
        return code;
    }
    size_t values = 0;
    for (const ns2__ObjectContent* object : properties.returnval)
        values += object ? object->propSet.size() : 0;
    if (values != m_valueScopes.size()) {
        // Not one scope per value: none is used rather than a wrong one.
        VIM_DEBUG(QStringLiteral("RetrieveProperties on %1: %2 namespace scopes for %3 values; summaries are read "
                                 "with the xsi prefix only")
                      .arg(m_host)
                      .arg(m_valueScopes.size())
                      .arg(values));
        m_valueScopes.clear();
    }
    // The view ends with the session, which Close ends.
    size_t valueIndex = 0;
    {
        // Several lines per host: written together once the answer is read, not one by one.
        const HeldDebugLines held;
        for (const ns2__ObjectContent* object : properties.returnval) {
            if (object)
                readObjectContent(*object, record, valueIndex);
        }
    }
    m_valueScopes.clear();
    return CE_SUCCESS;
}

// ---- failures ----

void SoapVMwareApi::logFailure(const QString& operation)
{
    const struct soap* context = mp_binding->soap;
    // A fault's detail is the server's own XML, of any length: a short excerpt says enough.
    const QString fault = faultText(context);
    VIM_DEBUG(QStringLiteral("%1 on %2 failed: SOAP error %3, %4")
                  .arg(operation, m_host)
                  .arg(context->error)
                  .arg(CLogger::excerpt(fault, fault.toUtf8().size())));
}

int SoapVMwareApi::convertSoapError(struct soap* context, QString* text)
{
    vmwCommonDataRecord* record = mp_currentRecord;
    if (!context)
        return CE_INTERNAL_ERROR;
    const bool certificateRefused = m_certificateRefused;
    m_certificateRefused = false;
    if (context->error == SOAP_SSL_ERROR && certificateRefused) {
        record->errorCode = CE_SSL_PEER_UNVERIFIED;
        record->errorText = "The vCenter certificate was refused: no trusted authority signed it, or it does not name the vCenter";
        if (text)
            *text = QLatin1String(TEXT_CERTIFICATE_REFUSED);
        return CE_SSL_PEER_UNVERIFIED;
    }
    if (lookupNotAnswered(context)) {
        record->errorCode = RECORD_TIMED_OUT;
        record->errorText = "The name of the vCenter was not looked up within the connect limit";
        if (text)
            *text = QLatin1String(TEXT_UNABLE_TO_CONNECT);
        return CE_NAME_NOT_LOOKED_UP;
    }
    if (connectNotTaken(context)) {
        record->errorCode = RECORD_TIMED_OUT;
        record->errorText = "vCenter took no connection within the connect limit";
        if (text)
            *text = QLatin1String(TEXT_UNABLE_TO_CONNECT);
        return CE_NOT_TAKEN;
    }
    // End of input without a system error is how the runtime reports a receive timeout.
    if (context->error == SOAP_EOF && context->errnum == 0) {
        record->errorCode = RECORD_TIMED_OUT;
        record->errorText = "Connection timed out";
        return CE_TIMED_OUT;
    }
    const SOAP_ENV__Fault* fault = context->fault;
    if (!fault) {
        record->errorCode = context->error;
        record->errorText = "Soap Internal Error code, please refer stdsoap2.h for the code details";
        if (text)
            *text = QLatin1String(TEXT_CONNECTION_FAILED);
        return CE_TIMED_OUT;
    }
    if (soap_xml_error_check(context->error) || context->error == SOAP_NO_DATA) {
        // Something answered, but not with what the call needs (XML that does not decode, a
        // reply without its parts): the vCenter was reached, its answer refused. Told apart from
        // a connection failure, which would send the operator looking at the network.
        record->errorCode = context->error;
        record->errorText = "Answer refused: it does not decode or lacks what the call needs";
        if (text)
            *text = QLatin1String(TEXT_ANSWER_REFUSED);
        return CE_ANSWER_REFUSED;
    }
    const SOAP_ENV__Detail* detail = fault->SOAP_ENV__Detail;
    if (!detail) {
        // Every SOAP 1.1 fault, vCenter's included, and every failure of the runtime itself.
        record->errorCode = RECORD_NO_SOAP12_DETAIL;
        record->errorText = "Incorrect SOAP Version";
        if (text)
            *text = QLatin1String(TEXT_CONNECTION_FAILED);
        return CE_CONNECTION_FAILED;
    }
    if (detail->fault && detail->__type != 0) {
        // The binding declares no fault element of its own, so a typed detail carries no code.
        record->errorCode = RECORD_TYPED_DETAIL;
        record->errorText = "Unknown SOAP Error";
        if (text)
            *text = QLatin1String(TEXT_UNABLE_TO_CONNECT);
        return CE_UNABLE_TO_CONNECT;
    }
    if (detail->__any && detail->__any[0] != '\0') {
        record->errorCode = RECORD_UNKNOWN_DETAIL;
        record->errorText = detail->__any;
        if (text)
            *text = QLatin1String(TEXT_UNABLE_TO_CONNECT);
        return CE_UNABLE_TO_CONNECT;
    }
    record->errorCode = RECORD_EMPTY_DETAIL;
    record->errorText = "SOAP Connection Failed";
    if (text)
        *text = QLatin1String(TEXT_CONNECTION_FAILED);
    return CE_CONNECTION_FAILED;
}
