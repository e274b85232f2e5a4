#include "httpapi.h"

#include <QCryptographicHash>

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "curldebug.h"
#include "curlsessionshare.h"
#include "napienv.h"
#include "napilog.h"
#include "servicestop.h"

namespace {

// Every socket a handle of this client opened and has not closed yet, with the client that
// opened it: the stop shuts the sockets of a transfer down from its own thread, and a number is
// never shut down after libcurl closed it (which another file may then get), since the close
// takes the same lock. A client's connections stay its own (the share holds TLS sessions, never
// connections), so a transfer on a connection kept from an earlier request of its client is
// reached the same way as one on a new connection.
std::mutex& socketMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unordered_map<curl_socket_t, const HttpApi*>& openSockets()
{
    static std::unordered_map<curl_socket_t, const HttpApi*> sockets;
    return sockets;
}

std::atomic<bool> g_stopCutAtProgress{true};

// The host part of a configured host text, which may be a bare name, an address (IPv6 with or
// without brackets) or a whole URL.
QString configuredHostName(const QString& configured)
{
    QString host = configured.trimmed();
    if (host.contains(QLatin1String("://")))
        host = QUrl(host, QUrl::TolerantMode).host(QUrl::FullyDecoded);
    else if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return host;
}

// Exact comparison after normalisation: addresses by value, names without letter case and
// without a trailing dot.
bool sameHost(const QString& configured, const QString& candidate)
{
    const QString a = configuredHostName(configured);
    QHostAddress addressA;
    QHostAddress addressB;
    if (addressA.setAddress(a) && addressB.setAddress(candidate))
        return addressA.isEqual(addressB, QHostAddress::StrictConversion);
    QString nameA = a.toLower();
    QString nameB = candidate.toLower();
    if (nameA.endsWith(QLatin1Char('.')))
        nameA.chop(1);
    if (nameB.endsWith(QLatin1Char('.')))
        nameB.chop(1);
    return !nameA.isEmpty() && nameA == nameB;
}

// The proxy the environment names for a transfer of this scheme, read as libcurl reads it when a
// handle names none: "<scheme>_proxy", then (but for http, whose upper-case name a web server's
// request may set) "<SCHEME>_PROXY", then "all_proxy" and "ALL_PROXY". A variable set but empty
// counts as unset, as for libcurl: the next one decides. Empty when none names a proxy.
QByteArray environmentProxy(const QString& scheme)
{
    const QByteArray lower = scheme.toLatin1() + "_proxy";
    QList<QByteArray> names{lower};
    if (lower != "http_proxy")
        names.append(lower.toUpper());
    names.append(QByteArrayLiteral("all_proxy"));
    names.append(QByteArrayLiteral("ALL_PROXY"));
    for (const QByteArray& name : qAsConst(names)) {
        const char* value = ::getenv(name.constData());
        if (value && *value)
            return QByteArray(value);
    }
    return QByteArray();
}

// Whether libcurl's no-proxy list covers the host, matched as libcurl matches it: "*" alone
// covers every host; otherwise the patterns, between commas or blanks, cover a name that equals
// one or ends in "." and one (letter case, a leading and a trailing dot aside), and an address
// that equals one or lies in its "address/bits" range.
bool noProxyCovers(const QString& host, const QByteArray& list)
{
    if (host.isEmpty() || list.isEmpty())
        return false;
    if (list == "*")
        return true;
    QString bare = host;
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
        bare = bare.mid(1, bare.size() - 2);
    QHostAddress address;
    const bool numeric = address.setAddress(bare);
    if (!numeric && bare.endsWith(QLatin1Char('.')))
        bare.chop(1);
    static const QRegularExpression separators(QStringLiteral("[ \\t,]+"));
    for (QString pattern : QString::fromLatin1(list).split(separators, Qt::SkipEmptyParts)) {
        if (numeric) {
            const int slash = pattern.indexOf(QLatin1Char('/'));
            const int bits = slash < 0 ? 0 : pattern.mid(slash + 1).toInt();
            QHostAddress network;
            if (!network.setAddress(pattern.left(slash < 0 ? pattern.size() : slash)))
                continue;
            if (bits <= 0 ? network.isEqual(address) : address.isInSubnet(network, bits))
                return true;
            continue;
        }
        if (pattern.endsWith(QLatin1Char('.')))
            pattern.chop(1);
        if (pattern.startsWith(QLatin1Char('.')))
            pattern.remove(0, 1);
        if (pattern.isEmpty())
            continue;
        if (bare.compare(pattern, Qt::CaseInsensitive) == 0)
            return true;
        if (bare.size() > pattern.size() && bare.at(bare.size() - pattern.size() - 1) == QLatin1Char('.')
            && bare.endsWith(pattern, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

const char* const HttpApi::PARTIAL_SUFFIX = ".part";
const char* const HttpApi::NO_PROXY_HOSTS = "localhost";
const char* const HttpApi::USER_AGENT_GET = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)";
const char* const HttpApi::USER_AGENT_SEND = "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; SV1)";

QByteArray HttpApi::failureText(const char* operation, const char* wording, CURLcode result, long httpCode,
                                bool withCode)
{
    QString text = QStringLiteral("====> Error (%1): %2 %3 : %4")
                       .arg(QLatin1String(operation), QLatin1String(wording))
                       .arg(int(result))
                       .arg(QString::fromUtf8(curl_easy_strerror(result)));
    if (withCode)
        text += QStringLiteral(". Extended error %1").arg(httpCode);
    return text.toUtf8();
}

HttpApi::HttpApi(bool https, QObject* parent) : QObject(parent), m_https(https)
{
    m_transfer.divisor = 1;
}

HttpApi::~HttpApi()
{
    CloseConnection();
}

// ---- configuration ----

bool HttpApi::SetHost(const QString& host, const int& port)
{
    m_hostSet = false;
    if (host.isEmpty() || port < 1)
        return false;
    m_host = host;
    m_port = port;
    m_matchedHost.clear();
    m_hostSet = true;
    return true;
}

void HttpApi::SetScheme(QString scheme)
{
    m_scheme = scheme;
}

bool HttpApi::SetUserCredentials(const QString& user, const QString& password)
{
    if (user.isEmpty() && !password.isEmpty())
        return false;
    m_user = user;
    m_password = password;
    return true;
}

bool HttpApi::SetProxyServer(const QString& host, const int& port, ConnectionProxyType type)
{
    if (host.isEmpty() || port < 1)
        return false;
    m_proxyHost = host;
    m_proxyPort = port;
    m_proxyType = type;
    return true;
}

bool HttpApi::SetProxyCredentials(const QString& user, const QString& password)
{
    if (user.isEmpty() && !password.isEmpty())
        return false;
    m_proxyUser = user;
    m_proxyPassword = password;
    return true;
}

void HttpApi::SetTimeoutValue(unsigned int seconds) { m_connectTimeout = seconds; }
void HttpApi::SetChunkSize(unsigned long bytes) { m_chunkSize = bytes; }
void HttpApi::SetStallTimeout(unsigned int seconds) { m_stallSeconds = seconds; }
void HttpApi::SetMemoryBodyLimit(qint64 bytes) { m_memoryBodyLimit = bytes > 0 ? bytes : DEFAULT_MEMORY_BODY_LIMIT; }

void HttpApi::SetDownloadLimits(qint64 maxBytes, qint64 reserveBytes)
{
    m_downloadMaxBytes = maxBytes > 0 ? maxBytes : 0;
    m_downloadReserveBytes = reserveBytes >= 0 ? reserveBytes : -1;
}

qint64 HttpApi::downloadMaxBytes() const
{
    return m_downloadMaxBytes > 0 ? m_downloadMaxBytes : NapiEnv::downloadMaxBytes();
}

qint64 HttpApi::downloadReserveBytes() const
{
    return m_downloadReserveBytes >= 0 ? m_downloadReserveBytes : NapiEnv::downloadReserveBytes();
}

void HttpApi::SetFreeSpaceProbe(const FreeSpaceProbe& probe) { m_freeSpaceProbe = probe; }
void HttpApi::enableHttpRedirection(bool enable) { m_redirect = enable; }
void HttpApi::SetPostsOnKeptConnection(bool posts) { m_postsOnKeptConnection = posts; }
void HttpApi::SetAbortFlag(const std::atomic<bool>* flag) { mp_abort = flag; }

void HttpApi::CancelTransfer()
{
    m_cancel = true;
}

void HttpApi::setStopCutAtProgressForTest(bool cuts)
{
    g_stopCutAtProgress = cuts;
}

void HttpApi::CloseConnection()
{
    m_handle.reset();
    m_sessionShareSet = false;
    m_proxyInUse = false;
}

void HttpApi::SetCryptoConfiguration(QString certificate, QString key)
{
    m_certificateType = QStringLiteral("ENG");
    m_engine = certificate;
    m_key = key;
}

void HttpApi::SetCryptoCerificates(QString certificate, QString key, QString caCertificate, QString password)
{
    m_certificateType = QStringLiteral("PEM");
    m_certificate = certificate;
    m_key = key;
    m_caCertificate = caCertificate;
    m_keyPassword = password;
}

// ---- session ----

ConnectionError HttpApi::Login(bool useProxy, QString user, QString password)
{
    if (m_loggedIn)
        return finish(CE_ALREADY_LOGGED_IN);
    m_loggedIn = false;
    if (!m_hostSet)
        return finish(CE_NO_HOST);
    m_handle.reset(curl_easy_init());
    m_sessionShareSet = false;
    m_reuseRefused = false;
    if (!m_handle)
        return finish(CE_FACADE_UNUSABLE);
    if (useProxy) {
        if (m_proxyHost.isEmpty())
            return finish(CE_NO_PROXY_HOST);
        m_proxyInUse = true;
    }
    if (!user.isEmpty())
        m_user = user;
    if (!password.isNull())
        m_password = password;
    if (!m_user.isEmpty()) {
        // Dropped by the reset that starts every operation: requests never send these.
        curl_easy_setopt(m_handle.get(), CURLOPT_USERNAME, m_user.toLatin1().constData());
        curl_easy_setopt(m_handle.get(), CURLOPT_PASSWORD, m_password.toLatin1().constData());
        curl_easy_setopt(m_handle.get(), CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    } else if (!m_password.isEmpty()) {
        return finish(CE_LOGIN_DENIED);
    }
    m_loggedIn = true;
    return finish(CE_SUCCESS);
}

QUrl HttpApi::ParseUrl(const QString& text) const
{
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid())
        return QUrl();
    const QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty() || url.scheme().isEmpty())
        return QUrl();
    if (m_host.isEmpty() || m_port < 0)
        return QUrl();
    // Exact host: a request must never reach a host that merely shares a prefix with ours. The
    // requests of one client name the same host text again and again: once it has matched, the
    // same text matches without being parsed again.
    if (host != m_matchedHost) {
        if (!sameHost(m_host, host))
            return QUrl();
        m_matchedHost = host;
    }
    if (url.scheme() != m_scheme)
        return QUrl();
    return url;
}

void HttpApi::appendCustomHeader(QString headers, curl_slist** list)
{
    // Every request passes here: the parts are read in place rather than split into copies.
    bool contentType = false;
    bool accept = false;
    for (int start = 0; !headers.isEmpty() && start <= headers.size();) {
        int end = headers.indexOf(QLatin1Char(','), start);
        if (end < 0)
            end = headers.size();
        const QStringRef part = headers.midRef(start, end - start);
        *list = curl_slist_append(*list, part.toLatin1().constData());
        const QStringRef name = part.left(part.indexOf(QLatin1Char(':')));
        if (name == QLatin1String("Content-Type"))
            contentType = true;
        else if (name == QLatin1String("Accept"))
            accept = true;
        start = end + 1;
    }
    if (!contentType)
        *list = curl_slist_append(*list, "Content-Type: text/xml");
    if (!accept)
        *list = curl_slist_append(*list, "Accept: text/xml");
}

// ---- REST operations ----

ConnectionError HttpApi::GetRestDataExt(QString url, QString headers, const QByteArray* body, void* responseBody,
                                        void* responseHeaders, QByteArray* errorText, int totalTimeout)
{
    return performRest("GetRestDataExt", REST_GET_EXT, url, headers, body, responseBody, responseHeaders, errorText,
                       totalTimeout, QString());
}

ConnectionError HttpApi::PostRestDataExt(QString url, QString headers, const QByteArray* body, void* responseBody,
                                         void* responseHeaders, QByteArray* errorText, int totalTimeout,
                                         QString method)
{
    return performRest("PostRestDataExt", REST_POST_EXT, url, headers, body, responseBody, responseHeaders,
                       errorText, totalTimeout, method);
}

ConnectionError HttpApi::DeleteRestData(QString url, QString headers, const QByteArray* body, void* responseBody,
                                        void* responseHeaders, QByteArray* errorText, int totalTimeout)
{
    return performRest("DeleteRestData", REST_DELETE, url, headers, body, responseBody, responseHeaders, errorText,
                       totalTimeout, QString());
}

ConnectionError HttpApi::GetRestData(QString url, const QByteArray* body, void* responseBody, QByteArray* errorText)
{
    return performRest("GetRestData", REST_GET, url, QString(), body, responseBody, nullptr, errorText, 0, QString());
}

ConnectionError HttpApi::PostRestData(QString url, const QByteArray* body, void* responseBody, QByteArray* errorText)
{
    return performRest("PostRestData", REST_POST, url, QString(), body, responseBody, nullptr, errorText, 0,
                       QString());
}

ConnectionError HttpApi::GetHead(const QString& url, void* responseHeaders, void* responseBody, QByteArray* errorText)
{
    return performRest("GetHead", REST_HEAD, url, QString(), nullptr, responseBody, responseHeaders, errorText, 0,
                       QString());
}

ConnectionError HttpApi::performRest(const char* operation, RestKind kind, const QString& urlText,
                                     const QString& headers, const QByteArray* body, void* responseBody,
                                     void* responseHeaders, QByteArray* errorText, int totalTimeout,
                                     const QString& method)
{
    const bool loginCheck = kind != REST_GET_EXT && kind != REST_GET;
    // Without a handle nothing can be sent, whether or not the operation checks the login.
    if ((loginCheck && !m_loggedIn) || !m_handle)
        return finish(CE_LOGIN_DENIED);
    const QUrl url = ParseUrl(urlText);
    if (url.isEmpty())
        return finish(CE_INVALID_URL);
    if (errorText)
        errorText->clear();
    // Asked before the reset below, which forgets which connection the last transfer used. A
    // connection its peer has begun to close is gone with the handle that keeps it: left in
    // libcurl's cache, it would be taken for a live one by a later request.
    bool keptConnectionClosed = false;
    if (keptConnectionClosedByPeer()) {
        CURL* fresh = curl_easy_init();
        if (fresh) {
            m_handle.reset(fresh);
            m_sessionShareSet = false;
        } else {
            keptConnectionClosed = true;
        }
    }

    const bool sends = kind == REST_POST_EXT || kind == REST_DELETE || kind == REST_POST;
    prepareHandle(url, kind == REST_HEAD ? nullptr : (sends ? USER_AGENT_SEND : USER_AGENT_GET));
    CURL* h = m_handle.get();
    // REST requests carry session tokens in custom headers, which libcurl would repeat to any
    // host a redirect names: they never follow redirects; the caller sees the 3xx status.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

    curl_slist* rawList = nullptr;
    switch (kind) {
    case REST_GET_EXT:
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        appendCustomHeader(headers, &rawList);
        break;
    case REST_POST_EXT:
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        if (method.compare(QLatin1String("PUT"), Qt::CaseInsensitive) == 0
            || method.compare(QLatin1String("PATCH"), Qt::CaseInsensitive) == 0)
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.toUpper().toLatin1().constData());
        appendCustomHeader(headers, &rawList);
        break;
    case REST_DELETE:
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
        appendCustomHeader(headers, &rawList);
        break;
    case REST_GET:
        curl_easy_setopt(h, CURLOPT_POST, 0L);
        rawList = curl_slist_append(rawList, "Content-Type: text/xml");
        break;
    case REST_POST:
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        rawList = curl_slist_append(rawList, "Content-Type: text/xml");
        rawList = curl_slist_append(rawList, "Accept: text/xml");
        rawList = curl_slist_append(rawList, "Expect:");
        break;
    case REST_HEAD:
        curl_easy_setopt(h, CURLOPT_HEADER, 1L);
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        break;
    }
    CurlSlistPtr headerList(rawList);
    if (headerList) {
        const CURLcode rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
        if (rc != CURLE_OK) {
            if (errorText)
                errorText->append(failureText(operation, "Protocol error", rc, 0, false) + ".");
            logFailure(operation, urlText, rc);
            return finish(ConnectionError(rc));
        }
    }
    if (kind != REST_GET_EXT && kind != REST_HEAD) {
        // The body is the caller's and outlives the transfer: libcurl reads it in place.
        static const QByteArray empty("");
        const QByteArray& bytes = body ? *body : empty;
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(bytes.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes.constData());
    }

    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(m_connectTimeout));
    // Every exchange is bounded: the caller's limit, or ours when it gives none.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, long(totalTimeout > 0 ? totalTimeout : DEFAULT_REST_TOTAL_TIMEOUT));
    m_transferTotalTimeout = totalTimeout > 0 ? totalTimeout : DEFAULT_REST_TOTAL_TIMEOUT;
    m_restBody = RestSink();
    m_restBody.target = static_cast<QByteArray*>(responseBody);
    m_restBody.limit = m_memoryBodyLimit;
    m_restHeaders = RestSink();
    m_restHeaders.target = static_cast<QByteArray*>(responseHeaders);
    m_restHeaders.limit = m_memoryBodyLimit;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpApi::ReceiveRestDataHandler);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &m_restBody);
    if (kind == REST_GET_EXT || kind == REST_POST_EXT || kind == REST_DELETE || kind == REST_HEAD) {
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpApi::ReceiveRestDataHandler);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &m_restHeaders);
    }
    if (kind == REST_HEAD)
        applyProxyOptions();
    else
        curl_easy_setopt(h, CURLOPT_NOPROXY, NO_PROXY_HOSTS);
    // A POST may create a resource: unless the client allows it, it never rides on a kept
    // connection that the peer may close under it. Nor does any request ride on one the peer
    // has begun to close.
    if ((isPost(kind, method) && !m_postsOnKeptConnection) || keptConnectionClosed)
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // One perform, one request on the wire: libcurl's own repeat of a request that a kept
    // connection lost before any answer is refused (the caller counts its attempts itself).
    m_requestsStarted = 0;
    m_repeatRefused = false;
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &HttpApi::beforeRequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, this);

    CURLcode result = performCuttable();
    if (m_repeatRefused) {
        // What the caller needs to know: the peer took the request and answered nothing.
        NAPI_LOG_INFO(QStringLiteral("%1 %2: the kept connection was closed under the request before any answer; "
                                     "not sent again")
                          .arg(QLatin1String(operation), NapiLog::maskUrl(urlText)));
        result = CURLE_GOT_NOTHING;
    }
    headerList.reset();
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &m_lastResponseCode);
    if (result == CURLE_OK)
        return finish(CE_SUCCESS);
    if (m_cutByStop) {
        // No failure of the peer's: the service's stop ended the wait for it.
        NAPI_LOG_INFO(QStringLiteral("%1 %2: cut by the service's stop").arg(QLatin1String(operation), NapiLog::maskUrl(urlText)));
        if (errorText && kind != REST_HEAD)
            errorText->append(QByteArrayLiteral("====> Cut by the service's stop"));
        return finish(CE_CUT_BY_STOP);
    }
    if (errorText && kind != REST_HEAD)
        errorText->append(failureText(operation, "Protocol error", result, m_lastResponseCode, true));
    if (m_restBody.overflow || m_restHeaders.overflow)
        NAPI_LOG_ERROR(QStringLiteral("%1 %2: the response passed the limit of %3 bytes kept in memory")
                           .arg(QLatin1String(operation), NapiLog::maskUrl(urlText))
                           .arg(m_memoryBodyLimit));
    logFailure(operation, urlText, result);
    return finish(ConnectionError(result));
}

// ---- shared transfer set-up ----

void HttpApi::prepareHandle(const QUrl& url, const char* userAgent)
{
    const bool hadTrust = m_sessionShareSet;
    const QByteArray previousTrust = m_sessionShareKey;
    configureHandle(url, userAgent);
    if (!hadTrust || previousTrust == m_sessionShareKey)
        return;
    // The connections this handle keeps were verified against another trust (a changed CA
    // file, verification switched): none of them may carry a request now. A new handle starts
    // without any.
    CURL* fresh = curl_easy_init();
    if (!fresh) {
        m_reuseRefused = true;
        curl_easy_setopt(m_handle.get(), CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(m_handle.get(), CURLOPT_FORBID_REUSE, 1L);
        return;
    }
    m_handle.reset(fresh);
    m_sessionShareSet = false;
    configureHandle(url, userAgent);
}

void HttpApi::configureHandle(const QUrl& url, const char* userAgent)
{
    CURL* h = m_handle.get();
    curl_easy_reset(h);
    m_errorBuffer[0] = '\0';
    m_lastResponseCode = 0;
    m_cancel = false;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_errorBuffer);
    // Connections are kept alive between the operations of one client (the reset keeps them).
    if (m_reuseRefused) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    CurlDebug::attach(h, "HTTP");
    curl_easy_setopt(h, CURLOPT_URL, url.toEncoded().constData());
    m_transferHost = url.host(QUrl::FullyEncoded);
    m_transferScheme = url.scheme().toLower();
    m_transferPort = url.port(url.scheme() == QLatin1String("https") ? DEFAULT_HTTPS_PORT : DEFAULT_HTTP_PORT);
    m_transferTotalTimeout = 0;
    m_proxyApplied = false;
    // The transfer's proxy is chosen here, once, and handed to libcurl, the choice of none
    // included (an empty text): libcurl never reads the environment itself, so the name looked up
    // before the transfer (resolveForTransfer) is always the one it connects to. A proxy named on
    // the handle replaces it (applyProxyOptions).
    m_environmentProxy = environmentProxy(m_transferScheme);
    curl_easy_setopt(h, CURLOPT_PROXY, m_environmentProxy.constData());
    curl_easy_setopt(h, CURLOPT_NOPROXY, NO_PROXY_HOSTS);
    // Sessions are shared per peer, as libcurl names it in its session cache.
    m_sessionPeer = url.host(QUrl::FullyEncoded).toLower().toUtf8() + ':'
        + QByteArray::number(url.port(url.scheme() == QLatin1String("https") ? DEFAULT_HTTPS_PORT : DEFAULT_HTTP_PORT));
    if (userAgent)
        curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
    // Peers are read as HTTP/1.1 status lines.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, long(MAX_REDIRECTS));
    applyTlsOptions();
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpApi::transferInfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    // A look-up libcurl makes itself (a redirect's host) is forgotten once its transfer is cut,
    // rather than waited for until the resolver answers: the stop keeps its bound. Its thread
    // is named for the count at the service's end as it starts.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, &HttpApi::lookupStarts);
    curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, this);
    // Every socket is opened and closed here, so that the stop can reach a transfer in any phase.
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &HttpApi::openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &HttpApi::closeSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, nullptr);
}

int HttpApi::lookupStarts(void*, void*, void* client)
{
    // libcurl starts its look-up's thread from this one right after: the new thread inherits
    // the name, and this thread takes its own back at its next callback.
    static_cast<HttpApi*>(client)->m_nameLoan.lend();
    return 0;
}

curl_socket_t HttpApi::openSocket(void* client, curlsocktype, struct curl_sockaddr* address)
{
    HttpApi* self = static_cast<HttpApi*>(client);
    self->m_nameLoan.takeBack();
    std::lock_guard<std::mutex> lock(socketMutex());
    // A transfer the stop cut opens nothing more: no new connection goes to its peer.
    if (self->m_cutByStop.load())
        return CURL_SOCKET_BAD;
    const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket != CURL_SOCKET_BAD)
        openSockets()[socket] = self;
    return socket;
}

int HttpApi::closeSocket(void*, curl_socket_t socket)
{
    std::lock_guard<std::mutex> lock(socketMutex());
    openSockets().erase(socket);
    return ::close(socket);
}

void HttpApi::cutByStop()
{
    {
        std::lock_guard<std::mutex> lock(socketMutex());
        m_cutByStop = true;
        // Whatever the transfer waits for (the connect, the TLS handshake, the answer) ends at
        // once when its socket is shut down; libcurl itself would look at the abort only about
        // once a second.
        for (const auto& open : openSockets()) {
            if (open.second == this)
                (void)::shutdown(open.first, SHUT_RDWR);
        }
    }
    // Before any socket, the transfer may wait for its name: that wait ends at once too.
    m_lookup.cut();
}

bool HttpApi::proxyForTransfer(QString& host, int& port, int& type) const
{
    // The no-proxy list libcurl is given covers the proxy named on the handle and the
    // environment's alike, and stands in for the environment's no_proxy.
    if (noProxyCovers(m_transferHost, NO_PROXY_HOSTS))
        return false;
    if (m_proxyApplied)
        return parseProxy(m_proxyHost.toLatin1(), m_proxyPort, long(m_proxyType), host, port, type);
    // The environment's proxy, as chosen for the transfer and handed to libcurl.
    return parseProxy(m_environmentProxy, 0, CURLPROXY_HTTP, host, port, type);
}

bool HttpApi::environmentProxyFor(const QString& scheme, const QString& host, QString& proxyHost, int& proxyPort)
{
    if (noProxyCovers(host, NO_PROXY_HOSTS))
        return false;
    int type = CURLPROXY_HTTP;
    return parseProxy(environmentProxy(scheme.toLower()), 0, CURLPROXY_HTTP, proxyHost, proxyPort, type);
}

bool HttpApi::parseProxy(const QByteArray& text, long setPort, long setType, QString& host, int& port, int& type)
{
    type = int(setType);
    if (text.isEmpty())
        return false;
    // Parsed by libcurl's own URL parser, as libcurl parses a proxy: a scheme that names the
    // proxy's kind (none: http), the host, a port that wins over the option's.
    std::unique_ptr<CURLU, void (*)(CURLU*)> proxy(curl_url(), &curl_url_cleanup);
    if (!proxy || curl_url_set(proxy.get(), CURLUPART_URL, text.constData(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME)
                      != CURLUE_OK)
        return false;
    const auto part = [&proxy](CURLUPart which, unsigned flags) {
        char* value = nullptr;
        if (curl_url_get(proxy.get(), which, &value, flags) != CURLUE_OK || !value)
            return QByteArray();
        const QByteArray copy(value);
        curl_free(value);
        return copy;
    };
    const QByteArray scheme = part(CURLUPART_SCHEME, 0).toLower();
    if (scheme == "https")
        type = CURLPROXY_HTTPS;
    else if (scheme == "socks5h")
        type = CURLPROXY_SOCKS5_HOSTNAME;
    else if (scheme == "socks5")
        type = CURLPROXY_SOCKS5;
    else if (scheme == "socks4a")
        type = CURLPROXY_SOCKS4A;
    else if (scheme == "socks4" || scheme == "socks")
        type = CURLPROXY_SOCKS4;
    else if (scheme != "http")
        return false; // libcurl refuses the transfer before any look-up
    host = QString::fromUtf8(part(CURLUPART_HOST, CURLU_URLDECODE));
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    const QByteArray portText = part(CURLUPART_PORT, 0);
    if (!portText.isEmpty())
        port = portText.toInt();
    else if (setPort > 0)
        port = int(setPort);
    else
        port = type == CURLPROXY_HTTPS ? DEFAULT_HTTPS_PORT : DEFAULT_PROXY_PORT_OF_LIBCURL;
    return !host.isEmpty();
}

CURLcode HttpApi::resolveForTransfer()
{
    m_resolveList.reset();
    struct Target {
        QString host;
        int port;
        bool proxy;
    };
    QList<Target> targets;
    QString proxyHost;
    int proxyPort = 0;
    int proxyType = CURLPROXY_HTTP;
    if (proxyForTransfer(proxyHost, proxyPort, proxyType)) {
        // libcurl connects to the proxy, whether named on the handle or in the environment, and
        // leaves the URL's host to it: only the proxy's name is libcurl's to look up.
        targets.append({proxyHost, proxyPort, true});
        // SOCKS4 and SOCKS5 (without a host name) take the address of the target, looked up here.
        if (proxyType == CURLPROXY_SOCKS4 || proxyType == CURLPROXY_SOCKS5)
            targets.append({m_transferHost, m_transferPort, false});
    } else {
        targets.append({m_transferHost, m_transferPort, false});
    }
    // libcurl's own bounds of a look-up: the connect's limit, and the whole transfer's.
    qint64 boundMs = qint64(m_connectTimeout > 0 ? m_connectTimeout : LIBCURL_CONNECT_TIMEOUT) * 1000;
    if (m_transferTotalTimeout > 0)
        boundMs = qMin(boundMs, qint64(m_transferTotalTimeout) * 1000);
    curl_slist* entries = nullptr;
    for (const Target& target : targets) {
        if (target.host.isEmpty() || target.port < 1 || HostLookup::isNumeric(target.host))
            continue;
        const QString key = target.host.toLower() + QLatin1Char(':') + QString::number(target.port);
        const auto kept = m_keptLookups.constFind(key);
        QByteArray addresses;
        if (kept != m_keptLookups.constEnd() && kept->age.isValid() && kept->age.elapsed() < LOOKUP_KEPT_MS) {
            addresses = kept->addresses;
        } else {
            const HostLookup::Answer answer = m_lookup.resolve(
                target.host, int(boundMs), [this] { return m_cutByStop.load() || abortRequested(); });
            CURLcode failed = CURLE_OK;
            switch (answer.outcome) {
            case HostLookup::RESOLVED:
                break;
            case HostLookup::CUT:
                failed = CURLE_ABORTED_BY_CALLBACK;
                (void)qsnprintf(m_errorBuffer, CURL_ERROR_SIZE, "Callback aborted");
                break;
            case HostLookup::TIMED_OUT:
                failed = CURLE_OPERATION_TIMEDOUT;
                (void)qsnprintf(m_errorBuffer, CURL_ERROR_SIZE, "Resolving timed out after %lld milliseconds",
                                static_cast<long long>(boundMs));
                break;
            case HostLookup::NOT_FOUND:
            case HostLookup::FAILED:
                failed = target.proxy ? CURLE_COULDNT_RESOLVE_PROXY : CURLE_COULDNT_RESOLVE_HOST;
                (void)qsnprintf(m_errorBuffer, CURL_ERROR_SIZE, "Could not resolve %s: %s",
                                target.proxy ? "proxy" : "host", target.host.toUtf8().constData());
                break;
            }
            if (failed != CURLE_OK) {
                curl_slist_free_all(entries);
                return failed;
            }
            for (const QString& address : answer.addresses) {
                if (!addresses.isEmpty())
                    addresses += ',';
                addresses += address.contains(QLatin1Char(':')) ? '[' + address.toLatin1() + ']' : address.toLatin1();
            }
            if (m_keptLookups.size() >= LOOKUPS_KEPT)
                m_keptLookups.clear();
            KeptLookup& entry = m_keptLookups[key];
            entry.addresses = addresses;
            entry.age.start();
        }
        entries = curl_slist_append(entries, (target.host.toLatin1() + ':' + QByteArray::number(target.port) + ':'
                                              + addresses).constData());
    }
    m_resolveList.reset(entries);
    // An earlier answer for the name in the handle's cache is replaced by this one.
    if (entries)
        curl_easy_setopt(m_handle.get(), CURLOPT_RESOLVE, entries);
    return CURLE_OK;
}

CURLcode HttpApi::performCuttable()
{
    m_cutByStop = false;
    // Every transfer is cut as the stop begins, or before it starts once the stop has begun; the
    // stop's own work (its walk over the processors) is spared until the service quits, and is
    // then cut the same way, at once, in whatever phase it waits, rather than at libcurl's next
    // look at its thread's end.
    const CServiceStop::Hook stopHook([this] { cutByStop(); },
                                      CServiceStop::ownWorkHere() ? CServiceStop::Hook::AtQuit
                                                                  : CServiceStop::Hook::AtStop);
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    if (!m_cutByStop.load())
        result = resolveForTransfer();
    if (result == CURLE_OK && !m_cutByStop.load()) {
        result = curl_easy_perform(m_handle.get());
        m_nameLoan.takeBack();
    } else if (result == CURLE_OK)
        result = CURLE_ABORTED_BY_CALLBACK;
    if (m_cutByStop.load() && result != CURLE_OK)
        result = CURLE_ABORTED_BY_CALLBACK;
    return result;
}

void HttpApi::applyTlsOptions()
{
    CURL* h = m_handle.get();
    // Applied whatever the scheme: a redirect may take a plain request to https.
    if (NapiEnv::tlsInsecure()) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        useSessionShare(QByteArrayLiteral("unverified"));
        return;
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const QString caFile = NapiEnv::caFile();
    const QList<QByteArray> extra = caFile.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{QFile::encodeName(caFile)};
    if (m_trust.apply(h, extra)) {
        useSessionShare(QByteArrayLiteral("verified\n") + m_trust.trustKey());
        return;
    }
    if (extra.isEmpty()) {
        useSessionShare(QByteArrayLiteral("verified-builtin"));
        return;
    }
    // A TLS backend without that hook: the bundle replaces the system store. libcurl is handed
    // the bytes judged, never the path, so that it does not open the file itself.
    NAPI_LOG_WARN(QStringLiteral("TLS backend cannot extend the system CA store; using only %1").arg(caFile));
    QString failure;
    if (!NapiEnv::caBundle(m_caBundle, failure))
        m_caBundle.clear(); // an empty bundle trusts nothing: every new TLS connection fails
    curl_blob blob{m_caBundle.data(), size_t(m_caBundle.size()), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    useSessionShare(QByteArrayLiteral("verified-bundle\n")
                    + QCryptographicHash::hash(m_caBundle, QCryptographicHash::Sha256).toHex());
}

void HttpApi::useSessionShare(const QByteArray& trustKey)
{
    // The reset that starts every operation keeps the share; it changes with the trust and when
    // the share has served its time.
    CURLSH* share = CurlSessionShare::forTrust(trustKey, m_sessionPeer);
    if (m_sessionShareSet && trustKey == m_sessionShareKey && share == m_sessionShare)
        return;
    curl_easy_setopt(m_handle.get(), CURLOPT_SHARE, share);
    m_sessionShareKey = trustKey;
    m_sessionShare = share;
    m_sessionShareSet = true;
}

bool HttpApi::isPost(RestKind kind, const QString& method)
{
    switch (kind) {
    case REST_POST:
        return true;
    case REST_POST_EXT:
        return method.compare(QLatin1String("PUT"), Qt::CaseInsensitive) != 0
            && method.compare(QLatin1String("PATCH"), Qt::CaseInsensitive) != 0;
    case REST_GET_EXT:
    case REST_GET:
    case REST_HEAD:
    case REST_DELETE:
        return false;
    }
    return false;
}

bool HttpApi::keptConnectionClosedByPeer() const
{
    // Between two exchanges an HTTP/1.1 peer has nothing to say: anything readable on the idle
    // connection is its close (a TLS close alert, which libcurl takes for a live connection, or
    // the end of the stream). A request sent on it would be lost unanswered.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (!m_handle || curl_easy_getinfo(m_handle.get(), CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK
        || socket == CURL_SOCKET_BAD)
        return false;
    pollfd idle{};
    idle.fd = socket;
    idle.events = POLLIN;
    return ::poll(&idle, 1, 0) > 0 && (idle.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int HttpApi::beforeRequest(void* client, char*, char*, int, int)
{
    HttpApi* self = static_cast<HttpApi*>(client);
    // A second request of one perform after an answer came is part of the exchange (an
    // authentication round); one after nothing came back is libcurl repeating the request on a
    // new connection because the kept one died under it.
    long headerSize = 0;
    curl_easy_getinfo(self->m_handle.get(), CURLINFO_HEADER_SIZE, &headerSize);
    if (self->m_requestsStarted > 0 && headerSize == 0) {
        self->m_repeatRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++self->m_requestsStarted;
    return CURL_PREREQFUNC_OK;
}

void HttpApi::applyProxyOptions()
{
    CURL* h = m_handle.get();
    if (m_proxyInUse) {
        m_proxyApplied = true;
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, long(m_proxyType));
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        curl_easy_setopt(h, CURLOPT_PROXY, m_proxyHost.toLatin1().constData());
        curl_easy_setopt(h, CURLOPT_PROXYPORT, long(m_proxyPort));
        if (!m_proxyUser.isNull()) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, m_proxyUser.toLatin1().constData());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, m_proxyPassword.toLatin1().constData());
        }
    }
    curl_easy_setopt(h, CURLOPT_NOPROXY, NO_PROXY_HOSTS);
}

void HttpApi::applyStallBound()
{
    const unsigned seconds = m_stallSeconds > 0 ? m_stallSeconds : unsigned(NapiEnv::scaledSeconds(DEFAULT_STALL_SECONDS));
    curl_easy_setopt(m_handle.get(), CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES);
    curl_easy_setopt(m_handle.get(), CURLOPT_LOW_SPEED_TIME, long(seconds));
}

int HttpApi::transferInfo(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    HttpApi* self = static_cast<HttpApi*>(client);
    // libcurl reports progress soon after it started a look-up: the loan ends here.
    self->m_nameLoan.takeBack();
    return self->abortRequested() ? 1 : 0;
}

bool HttpApi::abortRequested() const
{
    if (m_cancel.load(std::memory_order_relaxed) || (mp_abort && mp_abort->load(std::memory_order_relaxed))
        || (m_cutByStop.load(std::memory_order_relaxed) && g_stopCutAtProgress.load(std::memory_order_relaxed)))
        return true;
    // A transfer run on its caller's thread has nobody beside it to raise the flag: on a thread
    // that asked for it, the transfer ends once the thread is asked to end, in whatever phase it
    // waits. Other threads' transfers are left to their own bounds and flags.
    const QThread* self = QThread::currentThread();
    return self && self->isInterruptionRequested() && self->property(CUT_WHEN_THREAD_ENDS_PROPERTY).toBool();
}

ConnectionError HttpApi::finish(ConnectionError result)
{
    emit RequestCompleted(result);
    return result;
}

void HttpApi::logFailure(const char* operation, const QString& url, CURLcode result) const
{
    QString text = QStringLiteral("%1 %2 failed: %3 %4 (HTTP status %5)")
                       .arg(QLatin1String(operation), NapiLog::maskUrl(url))
                       .arg(int(result))
                       .arg(QString::fromUtf8(curl_easy_strerror(result)))
                       .arg(m_lastResponseCode);
    if (m_errorBuffer[0] != '\0')
        text += QStringLiteral(": ") + QString::fromUtf8(m_errorBuffer);
    NAPI_LOG_ERROR(text);
}

bool HttpApi::appendWithinLimit(QByteArray* target, const void* data, size_t bytes, qint64 received, qint64 limit)
{
    if (received + qint64(bytes) > limit)
        return false;
    // Nothing may be thrown through libcurl's C frames.
    try {
        target->append(static_cast<const char*>(data), int(bytes));
    } catch (...) {
        return false;
    }
    return true;
}

size_t HttpApi::ReceiveRestDataHandler(void* data, size_t size, size_t count, void* sinkData)
{
    const size_t bytes = size * count;
    RestSink* sink = static_cast<RestSink*>(sinkData);
    if (!sink || !sink->target || bytes == 0)
        return bytes;
    // Any other value than the piece size makes libcurl fail the transfer with CURLE_WRITE_ERROR.
    if (!appendWithinLimit(sink->target, data, bytes, sink->received, sink->limit)) {
        sink->overflow = true;
        return 0;
    }
    sink->received += qint64(bytes);
    return bytes;
}
