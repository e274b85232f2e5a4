/*
 * Carries out CIM operations against a WBEM server as single HTTP POSTs to /cimom. An operation
 * writes its parameters as XML and passes them through intrinsic() or, for method calls, straight
 * to call(). That function has post() do the transfer, then checks the HTTP status, the CIMError
 * header and the XML in turn, before the operation turns the result element into paths, instances
 * or text. "Connected" means only that connect() once got an answer and stored the endpoint:
 * post() opens a fresh libcurl handle per request. The last failure is kept in m_error, which the
 * next request overwrites.
 */
#include "cimclient.h"

#include <QDomElement>
#include <QFile>
#include <QUrl>

#include <curl/curl.h>

#include "cimtrace.h"
#include "global.h"
#include "httpapi.h"
#include "napienv.h"
#include "napilog.h"

// Namespace that connect() and probe() ask for class names. The server need not have it: connect()
// accepts a CIM error as an answer, and probe() does not look at the body.
const char* const CimClient::INTEROP_NAMESPACE = "root/PG_InterOp";

namespace {

// Destination of one libcurl transfer. The target belongs to the caller and must outlive the
// transfer. The overflow flag lets post() tell an abort caused by the size limit from other
// transfer failures.
struct AnswerSink {
    QByteArray* target = nullptr;
    bool overflow = false;
};

// libcurl callback for both body and header data, called repeatedly with pieces of the answer.
// Returning a number other than the bytes offered makes libcurl abort the transfer, so the 0 on
// overflow ends it at once, and the piece that would cross the limit is not stored.
size_t receive(void* data, size_t size, size_t count, void* userData)
{
    AnswerSink* sink = static_cast<AnswerSink*>(userData);
    const size_t bytes = size * count;
    // Both sides are widened to 64 bits before adding, so the sum cannot wrap and slip under the
    // limit. An answer of exactly MAX_ANSWER_BYTES is still accepted.
    if (qint64(sink->target->size()) + qint64(bytes) > CimClient::MAX_ANSWER_BYTES) {
        sink->overflow = true;
        return 0;
    }
    sink->target->append(static_cast<const char*>(data), int(bytes));
    return bytes;
}

// Finds a header by name, ignoring letter case, and gives the first match. A missing header and
// one with an empty value both come back empty, so callers cannot tell them apart.
QByteArray headerValue(const QByteArray& headers, const QByteArray& name)
{
    for (const QByteArray& line : headers.split('\n')) {
        const int colon = line.indexOf(':');
        // A status line such as "HTTP/1.1 200 OK" has no colon and is passed over. Only the first
        // colon splits the line, so a value may contain more of them; trimming also removes the
        // carriage return left by splitting at line feeds.
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// Keeps the punctuation of object paths readable and escapes the rest as UTF-8 bytes: "root/cimv2"
// is unchanged, while a key value "a b" becomes "a%20b". Line breaks are escaped too, so a value
// cannot end its header line early.
QByteArray encodedHeaderValue(const QString& text)
{
    return QUrl::toPercentEncoding(text, "/:.=,\"_");
}

// Child elements in document order, without text nodes or comments. A null parent gives an empty
// list, which is why an answer with no IRETURNVALUE reads as an empty enumeration and not as a
// failure.
QList<QDomElement> children(const QDomElement& parent)
{
    QList<QDomElement> list;
    for (QDomElement child = parent.firstChildElement(); !child.isNull(); child = child.nextSiblingElement())
        list.append(child);
    return list;
}

} // namespace

CimClient::CimClient() = default;

// Ends in the same state as an explicit disconnect(); nothing is sent to the server, as no session
// is held there.
CimClient::~CimClient()
{
    disconnect();
}

// Records and traces a failure, and returns false so that callers can write "return failed(...)".
// call() passes in the fields of m_error itself, which works because assigning a QString to itself
// leaves it unchanged.
bool CimClient::failed(CimError::Kind kind, int code, const QString& description)
{
    m_error.kind = kind;
    m_error.code = code;
    m_error.description = description;
    CimTrace::write(CimTrace::LEVEL1, QStringLiteral("failed: %1").arg(m_error.toString()));
    return false;
}

// Tests the endpoint with a real request and stores it only if a CIM server answered. It uses
// call() with a local endpoint because intrinsic() refuses to run before m_connected is set. After
// a failed attempt the client is not connected, even if it was before.
bool CimClient::connect(const QString& host, unsigned port, bool https, const QString& user, const QString& password)
{
    m_connected = false;
    Endpoint endpoint{host, port, https, user, password};
    QByteArray parameters;
    CimXmlWriter::appendIParamBoolean(parameters, QStringLiteral("DeepInheritance"), false);
    const QByteArray body = CimXmlWriter::intrinsicRequest(QStringLiteral("EnumerateClassNames"),
                                                           QLatin1String(INTEROP_NAMESPACE), parameters);
    QDomElement result;
    // A CIM error, for instance for an unknown namespace, still counts as success: the server
    // accepted the login, read the request and replied in CIM-XML. Transport, HTTP and protocol
    // errors do not, so a 401 ends here.
    if (!call(endpoint, QStringLiteral("EnumerateClassNames"), true, QLatin1String(INTEROP_NAMESPACE), body, &result)
        && m_error.kind != CimError::Cim) {
        NAPI_LOG_ERROR(QStringLiteral("WBEM: connect to %1:%2 failed: %3").arg(host).arg(port).arg(m_error.toString()));
        return false;
    }
    m_endpoint = endpoint;
    m_connected = true;
    // Clears a CIM error that was accepted above, so that a successful connect does not leave an
    // old failure behind.
    m_error = CimError();
    return true;
}

// Checks whether something answers HTTP at this address, without touching the stored endpoint or
// the connected state. It calls post() and not call(), so a status such as 500 or a body that is
// not CIM-XML still counts as reached.
bool CimClient::probe(const QString& host, unsigned port, bool https, const QString& user, const QString& password)
{
    Endpoint endpoint{host, port, https, user, password};
    const QByteArray body = CimXmlWriter::intrinsicRequest(QStringLiteral("EnumerateClassNames"),
                                                           QLatin1String(INTEROP_NAMESPACE), QByteArray());
    long status = 0;
    QByteArray answer;
    QByteArray headers;
    if (!post(endpoint, QStringLiteral("EnumerateClassNames"), QLatin1String(INTEROP_NAMESPACE), body, &status, &answer,
              &headers))
        return false;
    // Without credentials a refusal still shows a CIM server there; with them it must let us in.
    return user.isEmpty() || (status != 401 && status != 403);
}

// May be called repeatedly. Afterwards operations fail with "not connected" until connect()
// succeeds again; m_error is left as it was.
void CimClient::disconnect()
{
    m_connected = false;
    m_endpoint.password.fill(QChar(0));
    m_endpoint = Endpoint();
}

// Performs one HTTP exchange. True means only that a complete answer arrived, whatever its status;
// judging it is left to call() and probe(). The three output pointers must not be null, and the
// byte arrays should start empty because received data is appended to them.
bool CimClient::post(const Endpoint& endpoint, const QString& method, const QString& objectHeader,
                     const QByteArray& body, long* status, QByteArray* answer, QByteArray* headers)
{
    // Reset before any check, so that whatever m_error holds afterwards belongs to this request.
    m_error = CimError();
    // A value read from an earlier answer may hold what XML cannot carry; such a request would
    // not be read as sent, so it is not sent at all.
    if (!CimXmlWriter::isXmlText(body))
        return failed(CimError::Request, 0, QStringLiteral("a value holds a character that XML 1.0 cannot carry"));
    // Decided by the scheme alone, not the port: plain HTTP to 5988 passes without a user name,
    // and is refused with one before any connection is opened.
    if (!endpoint.https && !endpoint.user.isEmpty())
        return failed(CimError::Transport, CURLE_LOGIN_DENIED,
                      QStringLiteral("credentials are never sent over plain HTTP"));
    CurlEasyPtr handle(curl_easy_init());
    if (!handle)
        return failed(CimError::Transport, CURLE_FAILED_INIT, QStringLiteral("no libcurl handle"));
    CURL* h = handle.get();
    QUrl url;
    url.setScheme(endpoint.https ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(endpoint.host);
    url.setPort(int(endpoint.port));
    url.setPath(QStringLiteral("/cimom"));
    // The empty host is tested separately because QUrl does not have to treat a URL without a host
    // as invalid.
    if (!url.isValid() || endpoint.host.isEmpty())
        return failed(CimError::Transport, CURLE_URL_MALFORMAT, QStringLiteral("invalid host %1").arg(endpoint.host));
    char errorText[CURL_ERROR_SIZE] = {};
    const QByteArray urlText = url.toEncoded();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_URL, urlText.constData());
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
    // requests run on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so the message and the login stay with the configured host. The
    // 3xx status reaches call(), which reports it as an HTTP error.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Credentials go to the named server only, never through a proxy from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(NapiEnv::scaledSeconds(CONNECT_TIMEOUT_S)));
    // Limits the whole transfer, connecting included. The floor of one second applies after
    // scaling: 240000 stays as it is, 200 becomes 1000, and 0, which libcurl would read as no
    // limit, also becomes 1000.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(qMax(1000, CGlobal::scaledMs(m_timeoutMs))));
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size keeps libcurl from measuring the body as a C string. The body itself is
    // not copied by libcurl, so the caller's array must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.constData());
    const QByteArray user = endpoint.user.toUtf8();
    QByteArray password = endpoint.password.toUtf8();
    // With Basic as the only permitted scheme, libcurl sends the login with the first request and
    // does not wait for a 401 challenge. Without a user name no login is set at all.
    if (!endpoint.user.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.constData());
    }
    if (NapiEnv::tlsInsecure()) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 makes libcurl check that the certificate names the host; checking the peer
        // alone would accept a valid certificate issued for another server.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // CA files trusted in addition to the system store: one from the environment, one set on
        // this client. Either may be unset, and empty paths are left out.
        QList<QByteArray> extra;
        for (const QString& file : {NapiEnv::caFile(), m_trustStore}) {
            if (!file.isEmpty())
                extra << QFile::encodeName(file);
        }
        // A failure here does not stop the request, and verification stays on. A server whose
        // certificate depends on one of the extra files will then fail in the TLS handshake. The
        // warning appears only if there were files to add.
        if (!m_trust.apply(h, extra, QStringLiteral("WBEM: ")) && !extra.isEmpty())
            NAPI_LOG_WARN(QStringLiteral("WBEM: the TLS backend cannot extend the system CA store; the CA files are not used"));
    }
    // Also the source of the header trace below. The Authorization header is not in this list, as
    // libcurl builds it from the login options. "Expect:" without a value removes the header
    // libcurl may add to larger POSTs, which would otherwise make it wait for a "100 Continue".
    QList<QByteArray> lines = {
        "Content-Type: application/xml; charset=\"utf-8\"",
        "CIMProtocolVersion: 1.0",
        "CIMOperation: MethodCall",
        // Both values in the %-escaped UTF-8 of their header definitions.
        "CIMMethod: " + encodedHeaderValue(method),
        "CIMObject: " + encodedHeaderValue(objectHeader),
        "Expect:",
    };
    curl_slist* raw = nullptr;
    for (const QByteArray& line : lines)
        raw = curl_slist_append(raw, line.constData());
    // Takes ownership of the list. libcopy semantics do not apply to header lists in libcurl, so
    // this must stay alive until the transfer is over.
    CurlSlistPtr headerList(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    // Body and headers have separate sinks, so the size limit applies to each on its own.
    AnswerSink bodySink{answer};
    AnswerSink headerSink{headers};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &bodySink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &receive);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &headerSink);

    // Written before the transfer, so that a request that hangs or times out still shows in the
    // trace.
    CimTrace::write(CimTrace::LEVEL1, QStringLiteral("%1 %2 on %3").arg(method, objectHeader, NapiLog::maskUrl(url.toString())));
    for (const QByteArray& line : lines)
        CimTrace::write(CimTrace::LEVEL3, NapiLog::maskHeaderLine(QString::fromLatin1(line)));
    CimTrace::write(CimTrace::LEVEL4, QString::fromUtf8(CimTrace::redact(body)));
    const CURLcode rc = curl_easy_perform(h);
    password.fill('\0');
    // Read before the result is checked. The status is 0 when the transfer ended before any
    // response line arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
    if (rc != CURLE_OK) {
        // An abort by receive() shows up in libcurl as a general write error, so the size limit is
        // named here instead. Otherwise the detailed message is preferred; the buffer starts
        // zeroed, and if libcurl left it empty the standard text for the code is used.
        const QString why = bodySink.overflow ? QStringLiteral("answer larger than %1 bytes").arg(MAX_ANSWER_BYTES)
                                              : QString::fromLatin1(errorText[0] ? errorText : curl_easy_strerror(rc));
        return failed(CimError::Transport, int(rc), why);
    }
    CimTrace::write(CimTrace::LEVEL1, QStringLiteral("HTTP status %1").arg(*status));
    for (const QByteArray& line : headers->split('\n'))
        if (!line.trimmed().isEmpty())
            CimTrace::write(CimTrace::LEVEL3, NapiLog::maskHeaderLine(QString::fromLatin1(line.trimmed())));
    CimTrace::write(CimTrace::LEVEL4, QString::fromUtf8(CimTrace::redact(*answer)));
    return true;
}

// Sends a request and judges the answer from the outside in: transport, HTTP status, CIMError
// header, then the XML. Each stage sets its own error kind, which connect() relies on to recognise
// a CIM error. The endpoint is a parameter so that connect() can try one that is not stored yet.
bool CimClient::call(const Endpoint& endpoint, const QString& method, bool intrinsic, const QString& objectHeader,
                     const QByteArray& body, QDomElement* result)
{
    long status = 0;
    QByteArray answer;
    QByteArray headers;
    if (!post(endpoint, method, objectHeader, body, &status, &answer, &headers))
        return false;
    // The description is the server's CIMError header, and is empty when it sent none; the status
    // code is kept either way.
    if (status != 200)
        return failed(CimError::Http, int(status), QString::fromLatin1(headerValue(headers, "CIMError")));
    // A server can refuse the message as a whole with this header even under status 200, so it is
    // checked before the body is parsed.
    const QByteArray cimError = headerValue(headers, "CIMError");
    if (!cimError.isEmpty())
        return failed(CimError::Protocol, 0, QStringLiteral("server refused the request: %1").arg(QString::fromLatin1(cimError)));
    // readResponse() fills m_error itself. Only protocol errors go to the log, while a CIM error
    // is a regular reply from the server. Passing the fields through failed() again adds the trace
    // line.
    if (!CimXmlReader::readResponse(answer, method, intrinsic, result, &m_error)) {
        if (m_error.kind == CimError::Protocol)
            NAPI_LOG_ERROR(QStringLiteral("WBEM: %1: %2").arg(method, m_error.toString()));
        return failed(m_error.kind, m_error.code, m_error.description);
    }
    return true;
}

// Common route of the intrinsic operations. Method and namespace go to both the headers and the
// message from the same arguments, so the two agree. Operations that return nothing pass a null
// result.
bool CimClient::intrinsic(const QString& method, const QString& ns, const QByteArray& parameters, QDomElement* result)
{
    // Reported as a transport error with a libcurl code, so callers can treat it like an
    // unreachable server.
    if (!m_connected)
        return failed(CimError::Transport, CURLE_COULDNT_CONNECT, QStringLiteral("not connected"));
    return call(m_endpoint, method, true, ns, CimXmlWriter::intrinsicRequest(method, ns, parameters), result);
}

// Reads the answers that consist of names. The list is built locally and handed over at the end,
// so one unreadable name fails the whole call and leaves the caller's list untouched.
bool CimClient::readNames(const QDomElement& result, const QString& ns, QList<CimObjectPath>* names)
{
    QList<CimObjectPath> read;
    for (QDomElement child : children(result)) {
        // Some answers wrap each path in an OBJECTPATH element; its first child is then the path
        // itself. Names that come unwrapped are read directly.
        if (child.tagName() == QLatin1String("OBJECTPATH"))
            child = child.firstChildElement();
        CimObjectPath path;
        if (!CimXmlReader::readObjectPath(child, ns, &path))
            return failed(CimError::Protocol, 0, QStringLiteral("unreadable object name <%1>").arg(child.tagName()));
        read.append(path);
    }
    *names = read;
    return true;
}

// Reads answers that may mix instances and classes, either bare or inside a VALUE.OBJECT wrapper.
// As in readNames(), the caller's list changes only if every element could be read.
bool CimClient::readObjects(const QDomElement& result, const QString& ns, QList<CimObject>* objects)
{
    QList<CimObject> read;
    for (const QDomElement& child : children(result)) {
        CimObject object;
        QDomElement body = child;
        if (child.tagName() == QLatin1String("VALUE.OBJECTWITHPATH")
            || child.tagName() == QLatin1String("VALUE.OBJECTWITHLOCALPATH")
            || child.tagName() == QLatin1String("VALUE.OBJECT")) {
            const QList<QDomElement> parts = children(child);
            if (parts.isEmpty())
                return failed(CimError::Protocol, 0, QStringLiteral("empty %1").arg(child.tagName()));
            // The object is the last part, and a path precedes it only when there are exactly two.
            // A VALUE.OBJECT holding just an INSTANCE therefore gives an object whose path stays
            // empty.
            body = parts.last();
            if (parts.size() == 2 && !CimXmlReader::readObjectPath(parts.first(), ns, &object.path))
                return failed(CimError::Protocol, 0, QStringLiteral("unreadable object path"));
        }
        if (body.tagName() == QLatin1String("INSTANCE")) {
            if (!CimXmlReader::readInstance(body, &object.instance))
                return failed(CimError::Protocol, 0, QStringLiteral("unreadable instance"));
            // The path is stored in the instance as well, so it remains known when the instance is
            // used apart from its CimObject.
            object.instance.setPath(object.path);
        } else if (body.tagName() == QLatin1String("CLASS")) {
            object.isInstance = false;
            // Classes are not parsed; their XML is kept as text and can be passed on as received.
            object.classXml = CimXmlReader::elementText(body);
        } else {
            return failed(CimError::Protocol, 0, QStringLiteral("unexpected <%1>").arg(body.tagName()));
        }
        read.append(object);
    }
    *objects = read;
    return true;
}

// The names are read only if the request succeeded; otherwise the error from the request stands.
bool CimClient::enumerateInstanceNames(const QString& ns, const QString& className, QList<CimObjectPath>* names)
{
    QByteArray p;
    CimXmlWriter::appendIParamClassName(p, QStringLiteral("ClassName"), className);
    QDomElement result;
    return intrinsic(QStringLiteral("EnumerateInstanceNames"), ns, p, &result) && readNames(result, ns, names);
}

bool CimClient::enumerateInstances(const QString& ns, const QString& className, bool deepInheritance, bool localOnly,
                                   bool includeQualifiers, bool includeClassOrigin,
                                   const CimPropertyList& properties, QList<CimInstance>* instances)
{
    QByteArray p;
    CimXmlWriter::appendIParamClassName(p, QStringLiteral("ClassName"), className);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("DeepInheritance"), deepInheritance);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("LocalOnly"), localOnly);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("IncludeQualifiers"), includeQualifiers);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("IncludeClassOrigin"), includeClassOrigin);
    CimXmlWriter::appendIParamPropertyList(p, properties);
    QDomElement result;
    if (!intrinsic(QStringLiteral("EnumerateInstances"), ns, p, &result))
        return false;
    QList<CimInstance> read;
    for (const QDomElement& named : children(result)) {
        CimObjectPath path;
        CimInstance instance;
        // A missing INSTANCENAME or INSTANCE yields a null element, which the reader rejects, so
        // all three conditions end in the same error and no partial list is returned.
        if (named.tagName() != QLatin1String("VALUE.NAMEDINSTANCE")
            || !CimXmlReader::readObjectPath(named.firstChildElement(QStringLiteral("INSTANCENAME")), ns, &path)
            || !CimXmlReader::readInstance(named.firstChildElement(QStringLiteral("INSTANCE")), &instance))
            return failed(CimError::Protocol, 0, QStringLiteral("unreadable named instance"));
        instance.setPath(path);
        read.append(instance);
    }
    *instances = read;
    return true;
}

bool CimClient::enumerateClassNames(const QString& ns, const QString& className, bool deepInheritance,
                                    QStringList* names)
{
    QByteArray p;
    // Without a class name the parameter is left out, which asks for the classes from the top of
    // the hierarchy; an empty name would not be a valid CLASSNAME.
    if (!className.isEmpty())
        CimXmlWriter::appendIParamClassName(p, QStringLiteral("ClassName"), className);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("DeepInheritance"), deepInheritance);
    QDomElement result;
    if (!intrinsic(QStringLiteral("EnumerateClassNames"), ns, p, &result))
        return false;
    QStringList read;
    for (const QDomElement& child : children(result)) {
        const QString name = child.attribute(QStringLiteral("NAME"));
        // A single element that is not a CLASSNAME, or whose name is not a legal CIM name, fails
        // the whole enumeration.
        if (child.tagName() != QLatin1String("CLASSNAME") || !isLegalCimName(name))
            return failed(CimError::Protocol, 0, QStringLiteral("unreadable class name"));
        read << name;
    }
    *names = read;
    return true;
}

bool CimClient::enumerateClasses(const QString& ns, const QString& className, bool deepInheritance, bool localOnly,
                                 bool includeQualifiers, bool includeClassOrigin, QList<QByteArray>* classes)
{
    QByteArray p;
    // As in enumerateClassNames(), no class name means starting at the top of the hierarchy.
    if (!className.isEmpty())
        CimXmlWriter::appendIParamClassName(p, QStringLiteral("ClassName"), className);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("DeepInheritance"), deepInheritance);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("LocalOnly"), localOnly);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("IncludeQualifiers"), includeQualifiers);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("IncludeClassOrigin"), includeClassOrigin);
    QDomElement result;
    if (!intrinsic(QStringLiteral("EnumerateClasses"), ns, p, &result))
        return false;
    QList<QByteArray> read;
    for (const QDomElement& child : children(result)) {
        if (child.tagName() != QLatin1String("CLASS"))
            return failed(CimError::Protocol, 0, QStringLiteral("unexpected <%1>").arg(child.tagName()));
        read << CimXmlReader::elementText(child);
    }
    *classes = read;
    return true;
}

bool CimClient::getClass(const QString& ns, const QString& className, bool localOnly, bool includeQualifiers,
                         bool includeClassOrigin, const CimPropertyList& properties, QByteArray* classXml)
{
    QByteArray p;
    CimXmlWriter::appendIParamClassName(p, QStringLiteral("ClassName"), className);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("LocalOnly"), localOnly);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("IncludeQualifiers"), includeQualifiers);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("IncludeClassOrigin"), includeClassOrigin);
    CimXmlWriter::appendIParamPropertyList(p, properties);
    QDomElement result;
    if (!intrinsic(QStringLiteral("GetClass"), ns, p, &result))
        return false;
    const QDomElement element = result.firstChildElement(QStringLiteral("CLASS"));
    // A successful reply without a CLASS element is an error here, unlike in the enumerations,
    // where an empty answer is a valid result.
    if (element.isNull())
        return failed(CimError::Protocol, 0, QStringLiteral("no CLASS in the answer"));
    *classXml = CimXmlReader::elementText(element);
    return true;
}

bool CimClient::getInstance(const QString& ns, const CimObjectPath& path, bool localOnly, bool includeQualifiers,
                            bool includeClassOrigin, const CimPropertyList& properties, CimInstance* instance)
{
    QByteArray p;
    CimXmlWriter::appendIParamInstanceName(p, QStringLiteral("InstanceName"), path);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("LocalOnly"), localOnly);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("IncludeQualifiers"), includeQualifiers);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("IncludeClassOrigin"), includeClassOrigin);
    CimXmlWriter::appendIParamPropertyList(p, properties);
    QDomElement result;
    if (!intrinsic(QStringLiteral("GetInstance"), ns, p, &result))
        return false;
    CimInstance read;
    if (!CimXmlReader::readInstance(result.firstChildElement(QStringLiteral("INSTANCE")), &read))
        return failed(CimError::Protocol, 0, QStringLiteral("no readable INSTANCE in the answer"));
    // The INSTANCE in the answer carries no path, so the requested one is attached, with the
    // namespace that was actually asked. The instance can then be used in later calls.
    CimObjectPath local = path;
    local.setNameSpace(ns);
    read.setPath(local);
    *instance = read;
    return true;
}

// The instance to change is identified by the path inside the CimInstance, as no other path is
// passed, so it must be set beforehand. A null property list stands for all properties.
bool CimClient::modifyInstance(const QString& ns, const CimInstance& instance, bool includeQualifiers,
                               const CimPropertyList& properties)
{
    QByteArray p;
    CimXmlWriter::appendIParamNamedInstance(p, QStringLiteral("ModifiedInstance"), instance);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("IncludeQualifiers"), includeQualifiers);
    CimXmlWriter::appendIParamPropertyList(p, properties);
    return intrinsic(QStringLiteral("ModifyInstance"), ns, p, nullptr);
}

bool CimClient::deleteInstance(const QString& ns, const CimObjectPath& path)
{
    QByteArray p;
    CimXmlWriter::appendIParamInstanceName(p, QStringLiteral("InstanceName"), path);
    return intrinsic(QStringLiteral("DeleteInstance"), ns, p, nullptr);
}

bool CimClient::deleteClass(const QString& ns, const QString& className)
{
    QByteArray p;
    CimXmlWriter::appendIParamClassName(p, QStringLiteral("ClassName"), className);
    return intrinsic(QStringLiteral("DeleteClass"), ns, p, nullptr);
}

bool CimClient::getProperty(const QString& ns, const CimObjectPath& path, const QString& name, CimValue* value)
{
    QByteArray p;
    CimXmlWriter::appendIParamInstanceName(p, QStringLiteral("InstanceName"), path);
    CimXmlWriter::appendIParamString(p, QStringLiteral("PropertyName"), name);
    QDomElement result;
    if (!intrinsic(QStringLiteral("GetProperty"), ns, p, &result))
        return false;
    // The value is read as a string whatever the property's declared type: a uint16 of 5 comes
    // back as type string with the text "5". Callers that need the real type must get it
    // elsewhere, for example from the instance.
    if (!CimXmlReader::readValue(result, CIMTYPE_STRING, value))
        return failed(CimError::Protocol, 0, QStringLiteral("unreadable property value"));
    return true;
}

bool CimClient::setProperty(const QString& ns, const CimObjectPath& path, const QString& name, const CimValue& value)
{
    QByteArray p;
    CimXmlWriter::appendIParamInstanceName(p, QStringLiteral("InstanceName"), path);
    CimXmlWriter::appendIParamString(p, QStringLiteral("PropertyName"), name);
    CimXmlWriter::appendPropertyValueIParameter(p, QStringLiteral("NewValue"), value);
    return intrinsic(QStringLiteral("SetProperty"), ns, p, nullptr);
}

bool CimClient::getQualifier(const QString& ns, const QString& name, QByteArray* declarationXml)
{
    QByteArray p;
    CimXmlWriter::appendIParamString(p, QStringLiteral("QualifierName"), name);
    QDomElement result;
    if (!intrinsic(QStringLiteral("GetQualifier"), ns, p, &result))
        return false;
    const QDomElement element = result.firstChildElement(QStringLiteral("QUALIFIER.DECLARATION"));
    if (element.isNull())
        return failed(CimError::Protocol, 0, QStringLiteral("no QUALIFIER.DECLARATION in the answer"));
    // The output may be null, in which case the call only checks that the qualifier exists.
    if (declarationXml)
        *declarationXml = CimXmlReader::elementText(element);
    return true;
}

bool CimClient::setQualifier(const QString& ns, const QByteArray& declarationXml)
{
    // An empty declaration is not a CIM-XML element: refused before anything is sent.
    if (declarationXml.trimmed().isEmpty())
        return failed(CimError::Cim, 4, QStringLiteral("empty qualifier declaration"));
    QByteArray p;
    // The declaration goes in as markup, not as escaped text, so it has to be a well-formed
    // element already. post() checks its characters but not its structure.
    CimXmlWriter::appendIParamRaw(p, QStringLiteral("QualifierDeclaration"), declarationXml);
    return intrinsic(QStringLiteral("SetQualifier"), ns, p, nullptr);
}

bool CimClient::enumerateQualifiers(const QString& ns, QList<QByteArray>* declarations)
{
    QDomElement result;
    if (!intrinsic(QStringLiteral("EnumerateQualifiers"), ns, QByteArray(), &result))
        return false;
    QList<QByteArray> read;
    for (const QDomElement& child : children(result))
        read << CimXmlReader::elementText(child);
    *declarations = read;
    return true;
}

bool CimClient::deleteQualifier(const QString& ns, const QString& name)
{
    QByteArray p;
    CimXmlWriter::appendIParamString(p, QStringLiteral("QualifierName"), name);
    return intrinsic(QStringLiteral("DeleteQualifier"), ns, p, nullptr);
}

namespace {

// Parameters shared by the four association operations. Empty filters are left out, which means no
// restriction. References and ReferenceNames have no AssocClass or ResultRole, so their callers
// pass empty strings for these.
void appendAssociationFilters(QByteArray& p, const CimObjectPath& path, const QString& assocClass,
                              const QString& resultClass, const QString& role, const QString& resultRole)
{
    CimXmlWriter::appendIParamObjectName(p, QStringLiteral("ObjectName"), path);
    if (!assocClass.isEmpty())
        CimXmlWriter::appendIParamClassName(p, QStringLiteral("AssocClass"), assocClass);
    if (!resultClass.isEmpty())
        CimXmlWriter::appendIParamClassName(p, QStringLiteral("ResultClass"), resultClass);
    if (!role.isEmpty())
        CimXmlWriter::appendIParamString(p, QStringLiteral("Role"), role);
    if (!resultRole.isEmpty())
        CimXmlWriter::appendIParamString(p, QStringLiteral("ResultRole"), resultRole);
}

// Kept apart from the filters because only the operations that return whole objects take these
// parameters; those returning names do not.
void appendObjectFlags(QByteArray& p, bool includeQualifiers, bool includeClassOrigin,
                       const CimPropertyList& properties)
{
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("IncludeQualifiers"), includeQualifiers);
    CimXmlWriter::appendIParamBoolean(p, QStringLiteral("IncludeClassOrigin"), includeClassOrigin);
    CimXmlWriter::appendIParamPropertyList(p, properties);
}

} // namespace

bool CimClient::associators(const QString& ns, const CimObjectPath& path, const QString& assocClass,
                            const QString& resultClass, const QString& role, const QString& resultRole,
                            bool includeQualifiers, bool includeClassOrigin, const CimPropertyList& properties,
                            QList<CimObject>* objects)
{
    QByteArray p;
    appendAssociationFilters(p, path, assocClass, resultClass, role, resultRole);
    appendObjectFlags(p, includeQualifiers, includeClassOrigin, properties);
    QDomElement result;
    return intrinsic(QStringLiteral("Associators"), ns, p, &result) && readObjects(result, ns, objects);
}

bool CimClient::associatorNames(const QString& ns, const CimObjectPath& path, const QString& assocClass,
                                const QString& resultClass, const QString& role, const QString& resultRole,
                                QList<CimObjectPath>* names)
{
    QByteArray p;
    appendAssociationFilters(p, path, assocClass, resultClass, role, resultRole);
    QDomElement result;
    return intrinsic(QStringLiteral("AssociatorNames"), ns, p, &result) && readNames(result, ns, names);
}

bool CimClient::references(const QString& ns, const CimObjectPath& path, const QString& resultClass,
                           const QString& role, bool includeQualifiers, bool includeClassOrigin,
                           const CimPropertyList& properties, QList<CimObject>* objects)
{
    QByteArray p;
    appendAssociationFilters(p, path, QString(), resultClass, role, QString());
    appendObjectFlags(p, includeQualifiers, includeClassOrigin, properties);
    QDomElement result;
    return intrinsic(QStringLiteral("References"), ns, p, &result) && readObjects(result, ns, objects);
}

bool CimClient::referenceNames(const QString& ns, const CimObjectPath& path, const QString& resultClass,
                               const QString& role, QList<CimObjectPath>* names)
{
    QByteArray p;
    appendAssociationFilters(p, path, QString(), resultClass, role, QString());
    QDomElement result;
    return intrinsic(QStringLiteral("ReferenceNames"), ns, p, &result) && readNames(result, ns, names);
}

// Calls a method on an instance or class. Return value and output parameters are both read
// completely before either is handed over, so after a failure the caller's variables are
// unchanged.
bool CimClient::invokeMethod(const QString& ns, const CimObjectPath& path, const QString& method,
                             const QList<CimParamValue>& in, CimValue* returnValue, QList<CimParamValue>* out)
{
    // Needed here as well, because extrinsic calls bypass intrinsic() and its check.
    if (!m_connected)
        return failed(CimError::Transport, CURLE_COULDNT_CONNECT, QStringLiteral("not connected"));
    // This copy serves only the CIMObject header, which names the object by namespace and path
    // without a host. The message is built from the original path and the namespace.
    CimObjectPath target = path;
    target.setNameSpace(ns);
    target.setHost(QString());
    QDomElement result;
    if (!call(m_endpoint, method, false, target.toString(), CimXmlWriter::extrinsicRequest(method, ns, path, in),
              &result))
        return false;
    CimValue value;
    const QDomElement returned = result.firstChildElement(QStringLiteral("RETURNVALUE"));
    // A method without a return value is valid and leaves a null value of type string.
    if (!returned.isNull()) {
        CIMType type = CIMTYPE_STRING;
        const QString typeName = returned.attribute(QStringLiteral("PARAMTYPE"));
        // A missing PARAMTYPE means string, while an unknown type name is an error. With PARAMTYPE
        // "uint32" and the text 0, the result is a uint32 value with the item "0".
        if ((!typeName.isEmpty() && !cimTypeFromName(typeName, &type)) || !CimXmlReader::readValue(returned, type, &value))
            return failed(CimError::Protocol, 0, QStringLiteral("unreadable return value"));
    }
    QList<CimParamValue> parameters;
    for (const QDomElement& child : children(result)) {
        // Passes over RETURNVALUE, which was read above and sits beside the output parameters.
        if (child.tagName() != QLatin1String("PARAMVALUE"))
            continue;
        CimParamValue parameter;
        if (!CimXmlReader::readParamValue(child, &parameter))
            return failed(CimError::Protocol, 0, QStringLiteral("unreadable output parameter"));
        parameters.append(parameter);
    }
    *returnValue = value;
    *out = parameters;
    return true;
}

// Language and query text go to the server as given, so a syntax error comes back as a CIM error.
// Results may arrive without a path, which readObjects() allows.
bool CimClient::execQuery(const QString& ns, const QString& language, const QString& query, QList<CimObject>* objects)
{
    QByteArray p;
    CimXmlWriter::appendIParamString(p, QStringLiteral("QueryLanguage"), language);
    CimXmlWriter::appendIParamString(p, QStringLiteral("Query"), query);
    QDomElement result;
    return intrinsic(QStringLiteral("ExecQuery"), ns, p, &result) && readObjects(result, ns, objects);
}
