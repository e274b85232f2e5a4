// The request path of the management-processor REST client: construction, URLs on the
// processor, the hand-over to the REST worker, status mapping and retries.
#include "risadapter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QThread>

#include <algorithm>

#include "constants.h"
#include "global.h"
#include "log.h"
#include "napiobjectthread.h"
#include "programpaths.h"
#include "risprocessorcache.h"
#include "servicestop.h"

const char* const CRISAdapter::kSchemaDirVariable = "KYTESXI_SCHEMA_DIR";
const char* const CRISAdapter::kProviderIdHeader = "X-WVLM-RIS-Provider-ID: DYVKYT-PROVIDER";

namespace {

// libcurl's "could not connect" (nothing listens, or the route is refused).
constexpr int kCouldNotConnect = 7;

bool isWriteMethod(const QString& method)
{
    return method.compare(REST_PUT, Qt::CaseInsensitive) == 0 || method.compare(REST_PATCH, Qt::CaseInsensitive) == 0;
}

bool isRetried(RetCode code)
{
    return code == RC_FAILURE || code == RC_HTTP_SERVER_ERROR || code == RC_HTTP_OTHER_STATUS;
}

// Text of a byte buffer up to its first zero byte.
QString textOf(const QByteArray& bytes)
{
    const int end = bytes.indexOf('\0');
    return QString::fromUtf8(end < 0 ? bytes : bytes.left(end));
}

// Header lines for a log record, with the values of the headers that carry credentials or
// sessions hidden.
QString maskedHeaderText(const QByteArray& header)
{
    static const QStringList secretNames = {
        QStringLiteral("authorization"), QStringLiteral("proxy-authorization"), QStringLiteral("x-auth-token"),
        QStringLiteral("cookie"), QStringLiteral("set-cookie")};
    QStringList lines = textOf(header).split(QLatin1Char('\n'));
    for (QString& line : lines) {
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon > 0 && secretNames.contains(line.left(colon).trimmed().toLower()))
            line = line.left(colon + 1) + QStringLiteral(" ***");
    }
    return lines.join(QLatin1Char('\n')).trimmed();
}

// A processor's answer body for a log record: a short excerpt says what went wrong; the whole
// answer, of any length and content, never reaches the log.
QString loggedBody(const QByteArray& body)
{
    return CLogger::excerpt(body);
}

// A host taken from a processor address is about to become part of a file name.
bool isUsableAsFileNamePart(const QString& part)
{
    return !part.isEmpty() && !part.contains(QLatin1Char('/')) && !part.contains(QLatin1Char('\\'))
           && part != QLatin1String(".") && part != QLatin1String("..");
}

} // namespace

// ---- construction ----

CRISAdapter::CRISAdapter(const QString& baseUrl, const QString& session)
    : QObject(nullptr),
      m_baseDirectory(QCoreApplication::instance() ? CProgramPaths::applicationDirPath() : QDir::currentPath()),
      m_baseUrl(baseUrl),
      m_session(session)
{
    const QUrl url(baseUrl.trimmed(), QUrl::StrictMode);
    const QString host = url.host(QUrl::FullyDecoded);
    const bool plainPath = url.path().isEmpty() || url.path() == QLatin1String("/");
    if (!url.isValid() || url.scheme() != QLatin1String("https") || host.isEmpty() || !url.userInfo().isEmpty()
        || !plainPath || url.hasQuery() || url.hasFragment() || !isUsableAsFileNamePart(host)) {
        KYT_LOG_ERROR(QStringLiteral("RIS adapter refused the processor URL \"%1\": an https URL of a host is needed")
                          .arg(CGlobal::maskedUrl(baseUrl)));
        return;
    }
    QUrl processor;
    processor.setScheme(QStringLiteral("https"));
    processor.setHost(host);
    processor.setPort(url.port(CGlobal::peerPort(kDefaultPort)));
    m_processorUrl = processor;
    m_address = host;
}

CRISAdapter::CRISAdapter(const QString& baseDirectory) : QObject(nullptr), m_baseDirectory(baseDirectory) {}

CRISAdapter::~CRISAdapter() = default;

bool CRISAdapter::connectWorker(CNapiObjectThread* worker)
{
    if (!worker)
        return false;
    // Direct: this adapter's thread would only wait while the worker's thread ran the request;
    // it runs it itself, one at a time with every other request of the worker.
    const QMetaObject::Connection connection = connect(this, &CRISAdapter::signalExecuteNapiOperation, worker,
                                                       &CNapiObjectThread::slotExecuteNapiOperation,
                                                       Qt::DirectConnection);
    if (!connection) {
        KYT_LOG_ERROR(QStringLiteral("Failed to connect the RIS adapter of %1 to its REST worker").arg(m_address));
        return false;
    }
    return true;
}

bool CRISAdapter::disconnectWorker(CNapiObjectThread* worker)
{
    if (!worker)
        return false;
    return disconnect(this, &CRISAdapter::signalExecuteNapiOperation, worker,
                      &CNapiObjectThread::slotExecuteNapiOperation);
}

// ---- URLs ----

bool CRISAdapter::isSafeLink(const QString& link)
{
    if (!link.startsWith(QLatin1Char('/')) || link.startsWith(QLatin1String("//")))
        return false;
    for (const QChar c : link) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\'))
            return false;
    }
    return true;
}

QString CRISAdapter::requestUrl(const QString& path) const
{
    if (!m_processorUrl.isValid())
        return QString();
    if (!path.isEmpty() && !isSafeLink(path))
        return QString();
    QUrl url = m_processorUrl;
    url.setPath(path);
    // setPath keeps scheme, host and port; checked all the same, since the token goes with it.
    if (!url.isValid() || url.host() != m_processorUrl.host() || url.port() != m_processorUrl.port()
        || !url.userInfo().isEmpty())
        return QString();
    return url.toString(QUrl::FullyEncoded);
}

// ---- files ----

QString CRISAdapter::schemaDirectory() const
{
    const QString overridden = qEnvironmentVariable(kSchemaDirVariable);
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    return QDir::cleanPath(m_baseDirectory + QStringLiteral("/../schemas"));
}

QString CRISAdapter::shippedFilePath(const QString& relativeName) const
{
    return QDir(schemaDirectory()).absoluteFilePath(QFileInfo(relativeName).fileName());
}

QString CRISAdapter::registerSequenceFilePath() const
{
    if (!isUsableAsFileNamePart(m_address))
        return QString();
    const QString folder = CGlobal::g_engineTmpDir.absolutePath();
    if (!CGlobal::g_engineTmpDir.isAbsolute() || folder.isEmpty())
        return QString();
    const QString sequenceName = QFileInfo(REGISTRY_SEQUENCE).completeBaseName();
    return QDir(folder).absoluteFilePath(QStringLiteral("%1_%2.json").arg(sequenceName, m_address));
}

QString CRISAdapter::formPayloadFileName() const
{
    const QDateTime now = QDateTime::currentDateTime();
    return CGlobal::g_engineTmpDir.absoluteFilePath(QStringLiteral("%1_%2_%3.txt")
                                                        .arg(PAYLOAD_FILENAME,
                                                             now.toString(QStringLiteral("dd-MM-yyyy")),
                                                             now.toString(QStringLiteral("hh-mm-ss-z"))));
}

// ---- request path ----

RetCode CRISAdapter::validateCommandResponse(long httpStatus)
{
    return convertHttpStatus(httpStatus);
}

RetCode CRISAdapter::validateCommandResponse(long httpStatus, const QString& method)
{
    // A page read that answers 204 is an empty page, which the readers treat apart; for a write,
    // a removal or a registration "accepted" or "no content" only means it was done.
    if (method.compare(REST_GET, Qt::CaseInsensitive) != 0 && httpStatus >= 200 && httpStatus < 300)
        return RC_OK;
    return convertHttpStatus(httpStatus);
}

bool CRISAdapter::isUnreachable(int connectionCode)
{
    // Nothing listens there, the name is unknown, or not even a connection came about within
    // its limit: asking again only holds the caller (and the state publisher's lock) longer.
    return connectionCode == CE_NO_HOST || connectionCode == kCouldNotConnect || connectionCode == CE_TIMED_OUT;
}

QByteArray CRISAdapter::entityTagOf(const QByteArray& headerLines)
{
    // The lines hold every answer the exchange had (an interim one, say), each from its status
    // line on: only the last answer's tag describes the page.
    QByteArray tag;
    for (const QByteArray& raw : headerLines.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("HTTP/")) {
            tag.clear();
            continue;
        }
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "etag")
            tag = line.mid(colon + 1).trimmed();
    }
    return tag;
}

QByteArray CRISAdapter::ifMatchOf(const QByteArray& entityTag)
{
    if (entityTag.size() < 2 || !entityTag.startsWith('"') || !entityTag.endsWith('"'))
        return QByteArray();
    for (int i = 1; i < entityTag.size() - 1; ++i) {
        const char c = entityTag.at(i);
        // The request's headers travel as one comma-separated text: a tag with a comma could not.
        if (c < 0x21 || c > 0x7e || c == '"' || c == ',')
            return QByteArray();
    }
    return entityTag;
}

bool CRISAdapter::mayRefuseCondition(long httpStatus)
{
    // A bad request, "precondition required" in a form it does not take, or a header it does not
    // implement: what processors that know no If-Match answer.
    return httpStatus == 400 || httpStatus == 428 || httpStatus == 501;
}

RetCode CRISAdapter::sendOnce(const QString& url, const QString& session, const QString& method,
                              const QByteArray& body, Reply& reply, const QByteArray& ifMatch)
{
    reply = Reply();
    m_lastRequestWaited = false;
    m_failureWarned = false;
    m_pageChangedSinceRead = false;
    m_conditionRefused = false;
    m_lastHttpStatus = 0;
    if (m_stepEnd != StepEnd::None) {
        // The step lost this processor: nothing more goes to it.
        KYT_LOG_DEBUG(QStringLiteral("%1 %2 not sent: the step has given processor %3 up").arg(method, url, m_address));
        reply.refused = true;
        return m_stepEnd == StepEnd::SessionRefused ? RC_HTTP_UNAUTHORIZED : RC_FAILURE;
    }
    if (CServiceStop::cutsHere()) {
        // The stop, or for its own walk the quit, has cut this thread's work: no further request,
        // retry or write leaves for the processor.
        KYT_LOG_DEBUG(QStringLiteral("%1 %2 not sent: the service stops").arg(method, url));
        reply.refused = true;
        reply.connectionCode = CE_CUT_BY_STOP;
        m_cutByStop = true;
        endStepIfLost(StepEnd::CutByStop);
        return RC_FAILURE;
    }
    // Forgotten before the write is sent: a write that fails may still have landed.
    forgetReadAnswers(url, method);
    if (!m_requestMutex.tryLock()) {
        // The completion is awaited by blocking: a second request while one is outstanding can
        // only come from another thread, and would be a caller's mistake worth seeing at once.
        KYT_LOG_ERROR(QStringLiteral("RIS adapter of %1 already has a request outstanding; %2 %3 refused")
                          .arg(m_address, method, url));
        reply.refused = true;
        return RC_FAILURE;
    }
    if (!isSignalConnected(QMetaMethod::fromSignal(&CRISAdapter::signalExecuteNapiOperation))) {
        m_requestMutex.unlock();
        KYT_LOG_ERROR(QStringLiteral("RIS adapter of %1 is not connected to a REST worker; %2 %3 not sent")
                          .arg(m_address, method, url));
        reply.refused = true;
        return RC_FAILURE;
    }
    const CRestReplyPtr answer = CRestReply::create(m_connectLimitSeconds, ifMatch);
    KYT_LOG_DEBUG(QStringLiteral("Signalling to perform napi operation"));
    emit signalExecuteNapiOperation(url, method, session, body, answer);
    const int boundMs = CGlobal::scaledBoundMs(kCompletionWaitBoundMs);
    CRestOutcome outcome;
    CRestReply::WaitEnd waitEnd;
    reply.delivered = answer->await(boundMs, outcome, &waitEnd);
    m_requestMutex.unlock();
    if (!reply.delivered) {
        if (mp_cache)
            mp_cache->drop(m_address);
        if (waitEnd.cutByStop) {
            KYT_LOG_WARN(QStringLiteral("The stop cut the wait for the REST worker's answer after %1 ms; request %2, %3 %4")
                             .arg(waitEnd.waitedMs)
                             .arg(answer->id())
                             .arg(method, url));
            m_cutByStop = true;
            endStepIfLost(StepEnd::CutByStop);
            return RC_FAILURE;
        }
        KYT_LOG_ERROR(QStringLiteral("No answer from the REST worker within %1 ms for request %2, %3 %4")
                          .arg(boundMs)
                          .arg(answer->id())
                          .arg(method, url));
        m_lastRequestWaited = true;
        endStepIfLost(StepEnd::NoAnswer, true);
        return RC_FAILURE;
    }
    reply.code = outcome.code;
    reply.connectionCode = int(outcome.connectionCode);
    reply.httpStatus = outcome.httpStatus;
    reply.body = outcome.body;
    reply.header = outcome.headers;
    m_lastHttpStatus = reply.httpStatus;
    const RetCode code = reply.code == RC_OK ? validateCommandResponse(reply.httpStatus, method) : RC_FAILURE;
    // A processor that fails, refuses the session or has lost a page may have changed: what this
    // poll learnt about it is asked again.
    if (code != RC_OK) {
        if (mp_cache)
            mp_cache->drop(m_address);
        m_readAnswers.clear();
    }
    if (reply.connectionCode == CE_CUT_BY_STOP) {
        m_cutByStop = true;
        endStepIfLost(StepEnd::CutByStop);
    } else if (reply.code != RC_OK && reply.httpStatus == 0) {
        // Ended as the thread it ran on was asked to end (a walk's step at its bound): the
        // service's cut, whatever code the transfer ended with.
        const QThread* self = QThread::currentThread();
        if (self && self->isInterruptionRequested())
            m_cutAtBound = true;
        m_lastRequestWaited = reply.connectionCode == CE_TIMED_OUT;
        // A write's lost answer has its one record where the write is told (executeWithRetries).
        endStepIfLost(StepEnd::NoAnswer, m_lastRequestWaited, isWriteMethod(method));
    } else if (code == RC_HTTP_UNAUTHORIZED)
        endStepIfLost(StepEnd::SessionRefused);
    return code;
}

void CRISAdapter::logStepFailure(const QString& text) const
{
    if (m_cutByStop)
        KYT_LOG_WARN(QStringLiteral("%1 (the service's stop cut the request)").arg(text));
    else if (m_pageChangedSinceRead)
        // The appliance changed the page after the read the write followed; the write's caller
        // said so, and that the next read judges it afresh.
        KYT_LOG_DEBUG(QStringLiteral("%1 (the page changed since it was read)").arg(text));
    else if (m_failureWarned)
        // The failed request has its record, a WARN that says what the processor did: this only
        // names the step it failed.
        KYT_LOG_INFO(QStringLiteral("%1 (the warning above says why)").arg(text));
    else if (m_cutAtBound)
        // Told once where the request was cut; what follows from it is no news.
        KYT_LOG_DEBUG(QStringLiteral("%1 (the service cut the request at its bound)").arg(text));
    else
        KYT_LOG_ERROR(text);
}

void CRISAdapter::endStepIfLost(StepEnd end, bool waitedItsBound, bool toldByWrite)
{
    if (!m_stepEndsWhenLost || m_stepEnd != StepEnd::None)
        return;
    m_stepEnd = end;
    m_stepEndWaited = end == StepEnd::NoAnswer && waitedItsBound;
    if (toldByWrite)
        return;
    if (end == StepEnd::CutByStop) {
        KYT_LOG_WARN(QStringLiteral("The service's stop cut a request to processor %1; nothing more is sent to it in "
                                    "this step")
                         .arg(m_address));
        return;
    }
    const QThread* self = QThread::currentThread();
    if (end == StepEnd::NoAnswer && self && self->isInterruptionRequested()) {
        // The service cut the request (the bound of a walk's step): no sign of a silent processor.
        KYT_LOG_INFO(QStringLiteral("The request to processor %1 was cut short by the service; nothing more is sent to "
                                    "it in this step")
                         .arg(m_address));
        return;
    }
    KYT_LOG_ERROR(QStringLiteral("Processor %1 %2; nothing more is sent to it in this step")
                      .arg(m_address, end == StepEnd::SessionRefused ? QStringLiteral("refused the session")
                                                                     : QStringLiteral("left a request without answer")));
}

void CRISAdapter::setStepReadsRemembered(bool remembered)
{
    m_stepReadsRemembered = remembered;
    if (!remembered)
        m_readAnswers.clear();
}

void CRISAdapter::forgetReadAnswers(const QString& url, const QString& method)
{
    if (m_readAnswers.isEmpty() || method.compare(REST_GET, Qt::CaseInsensitive) == 0)
        return;
    // The namespaces' pages are documents of their own: a write to one leaves the others as
    // they were. Whatever else a request changes is not known here.
    const auto underLink = [&url, this](const QString& link) {
        if (link.isEmpty())
            return false;
        const QString base = requestUrl(link);
        return !base.isEmpty() && (url == base || url.startsWith(base + QLatin1Char('/')));
    };
    if (!isWriteMethod(method) || !(underLink(m_toolNamespaceLink) || underLink(m_osSettingsLink))) {
        m_readAnswers.clear();
        return;
    }
    const QString below = url + QLatin1Char('/');
    for (auto it = m_readAnswers.begin(); it != m_readAnswers.end();) {
        const QString& read = it.key();
        if (read == url || read.startsWith(below) || url.startsWith(read + QLatin1Char('/')))
            it = m_readAnswers.erase(it);
        else
            ++it;
    }
}

HSharedPtr CRISAdapter::parseBody(const QByteArray& body, const QString& url)
{
    // Read from the bytes up to the first zero byte, as received: a text copy of a large answer
    // would cost twice its size before reading begins.
    const int end = body.indexOf('\0');
    const QByteArray bytes = end < 0 ? body : body.left(end);
    if (std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }))
        return HSharedPtr();
    bool ok = false;
    HSharedPtr document = CHIntent::toHIntentFromJsonUtf8(bytes, ok);
    if (!ok) {
        KYT_LOG_WARN(QStringLiteral("Answer of %1 is not a JSON object; ignored").arg(url));
        return HSharedPtr();
    }
    // An object without members carries nothing: callers treat it like no document.
    if (document && document->getMemberList().isEmpty())
        return HSharedPtr();
    return document;
}

bool CRISAdapter::isEmptyObject(const QByteArray& body)
{
    const QJsonDocument parsed = QJsonDocument::fromJson(textOf(body).toUtf8());
    return parsed.isObject() && parsed.object().isEmpty();
}

void CRISAdapter::logFailedExchange(bool asError, const Reply& reply) const
{
    // Only what came back is shown: a processor that answered nothing (silent, or the connection
    // gone) has no header or body to tell of, and the failure's own record says so.
    QStringList lines;
    const QString header = maskedHeaderText(reply.header);
    if (!header.isEmpty())
        lines.append(QStringLiteral("HTTP response header is %1").arg(header));
    if (!reply.body.trimmed().isEmpty())
        lines.append(QStringLiteral("HTTP response        is %1").arg(loggedBody(reply.body)));
    lines.append(QStringLiteral("Error in NAPI operation %1").arg(0));
    for (const QString& line : qAsConst(lines)) {
        if (asError)
            KYT_LOG_ERROR(line);
        else
            KYT_LOG_INFO(line);
    }
}

RetCode CRISAdapter::executeWithRetries(const QString& url, const QString& session, const QString& method,
                                        const QByteArray& body, HSharedPtr* result,
                                        const std::function<bool()>& beforeRetry, QByteArray* answerBody,
                                        bool* linkGone, const QByteArray& ifMatch, QByteArray* answerHeaders)
{
    if (session.isNull()) {
        KYT_LOG_ERROR(QStringLiteral("VYK Session key is NULL"));
        return RC_HTTP_UNAUTHORIZED;
    }
    if (url.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("RIS request %1 refused: no usable URL on processor %2").arg(method, m_address));
        return RC_FAILURE;
    }
    const bool write = isWriteMethod(method);
    for (int attempt = 0;; ++attempt) {
        Reply reply;
        const RetCode code = sendOnce(url, session, method, body, reply, ifMatch);
        if (result)
            *result = parseBody(reply.body, url);
        if (answerBody)
            *answerBody = reply.body;
        if (answerHeaders)
            *answerHeaders = reply.header;
        if (reply.refused)
            return code;
        KYT_LOG_INFO(QStringLiteral("RetCode for NAPI operation %1").arg(int(code)));
        if (linkGone && reply.delivered && reply.httpStatus == 404) {
            // The caller knows of another place to look: asking here again only repeats the
            // same answer.
            *linkGone = true;
            return code;
        }
        if (write) {
            // A write is never repeated: a second PATCH may land on a changed document. One the
            // service cut (its stop, a walk's bound) was told so where it was cut: the processor
            // refused nothing. One that got no answer in time was not refused either: whether it
            // landed is unknown.
            if (code == RC_STATE_CHANGED_IN_SERVER_SETTINGS && reply.httpStatus == 412 && !ifMatch.isEmpty()) {
                // Conditional on a read, and the page no longer as read: the appliance wrote it
                // since. The processor refused nothing of ours; the caller tells it.
                KYT_LOG_DEBUG(QStringLiteral("%1 %2 found the page changed since the read it was conditional on "
                                             "(HTTP status 412)")
                                  .arg(method.toUpper(), url));
                m_pageChangedSinceRead = true;
            } else if (!ifMatch.isEmpty() && reply.delivered && mayRefuseCondition(reply.httpStatus)) {
                // Some processors refuse If-Match itself; the caller finds out with the same write
                // without it, and tells what that came to.
                KYT_LOG_DEBUG(QStringLiteral("%1 %2 was refused with HTTP status %3 while conditional on a read")
                                  .arg(method.toUpper(), url)
                                  .arg(reply.httpStatus));
                m_conditionRefused = true;
            } else if (code != RC_OK && reply.connectionCode != CE_CUT_BY_STOP && !m_cutAtBound) {
                if (reply.delivered && reply.httpStatus > 0)
                    KYT_LOG_WARN(QStringLiteral("%1 %2 was refused by the processor: code %3, HTTP status %4")
                                     .arg(method.toUpper(), url, QString::number(int(code)),
                                          QString::number(reply.httpStatus)));
                else
                    KYT_LOG_WARN(QStringLiteral("%1 %2 got no answer from processor %3 (connection code %4); "
                                                "not sent again%5")
                                     .arg(method.toUpper(), url, m_address)
                                     .arg(reply.connectionCode)
                                     .arg(m_stepEnd == StepEnd::NoAnswer
                                              ? QStringLiteral(", and nothing more is sent to it in this step")
                                              : QString()));
                m_failureWarned = true;
            }
            return code;
        }
        if (code == RC_OK)
            return RC_OK;
        // The worker's own bound already passed for an answer that never came: no second wait.
        if (!reply.delivered)
            return RC_FAILURE;
        // The service cut it (its stop, or the end of the thread it ran on at a walk's bound):
        // nothing is asked again, and the processor is not blamed.
        if (reply.connectionCode == CE_CUT_BY_STOP || m_cutAtBound)
            return RC_FAILURE;
        if (isUnreachable(reply.connectionCode)) {
            KYT_LOG_ERROR(QStringLiteral("%1 %2: processor %3 not reachable (connection code %4); not asked again")
                              .arg(method.toUpper(), url, m_address)
                              .arg(reply.connectionCode));
            return RC_FAILURE;
        }
        // Neither repeated nor waited for: the step is over for this processor.
        if (m_stepEnd != StepEnd::None)
            return code;
        if (m_singleAttempt) {
            KYT_LOG_INFO(QStringLiteral("%1 %2 answered with code %3 (HTTP status %4); sent once, not asked again")
                             .arg(method.toUpper(), url, QString::number(int(code)),
                                  QString::number(reply.httpStatus)));
            return code;
        }
        if (!isRetried(code)) {
            KYT_LOG_INFO(QStringLiteral("HTTP response is %1 after %2 retries; failed to interact with RIS")
                             .arg(int(code))
                             .arg(attempt));
            logFailedExchange(false, reply);
            return code;
        }
        if (attempt >= kMaxAttempts - 1) {
            const QString text =
                QStringLiteral("HTTP response is 500 or unknown after %1 retries; failed to interact with RIS").arg(attempt);
            if (m_failedReadsAreWarnings)
                KYT_LOG_WARN(text);
            else
                KYT_LOG_ERROR(text);
            m_failureWarned = m_failedReadsAreWarnings;
            logFailedExchange(!m_failedReadsAreWarnings, reply);
            return RC_FAILURE;
        }
        const int waitMs = code == RC_HTTP_SERVER_ERROR ? kServerErrorRetryWaitMs : kRetryWaitMs;
        KYT_LOG_INFO(QStringLiteral("Waiting for %1 seconds before retrying").arg(waitMs / 1000));
        if (!CServiceStop::pause(CGlobal::scaledMs(waitMs))) {
            KYT_LOG_WARN(QStringLiteral("%1 %2: the service's stop ended the wait before the next attempt")
                             .arg(method.toUpper(), url));
            return RC_FAILURE;
        }
        if (beforeRetry && beforeRetry())
            return RC_OK;
    }
}

RetCode CRISAdapter::executeNAPIClient(const QString& url, const QString& session, const QString& method,
                                       HSharedPtr& result, const QString& body, bool* linkGone,
                                       const QByteArray& ifMatch)
{
    return executeWithRetries(url, session, method, textOf(body.toUtf8()).toUtf8(), &result, {}, nullptr, linkGone,
                              ifMatch);
}

RetCode CRISAdapter::executeNAPIClientForSchema(const QString& url, const QString& session, const QString& method,
                                                HSharedPtr& result, const QByteArray& payload)
{
    Q_UNUSED(result);
    if (session.isNull()) {
        KYT_LOG_ERROR(QStringLiteral("VYK Session key is NULL"));
        return RC_FAILURE;
    }
    if (url.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("RIS upload refused: no usable URL on processor %1").arg(m_address));
        return RC_FAILURE;
    }
    Reply reply;
    const RetCode code = sendOnce(url, session, method, payload, reply);
    KYT_LOG_INFO(QStringLiteral("RetCode for NAPI operation %1").arg(int(code)));
    if (code != RC_OK) {
        KYT_LOG_ERROR(QStringLiteral("Upload %1 %2 failed: code %3, HTTP status %4")
                          .arg(method.toUpper(), url, QString::number(int(code)),
                               QString::number(reply.httpStatus)));
        logFailedExchange(true, reply);
    }
    return code;
}

RetCode CRISAdapter::funcRISGet(const QString& path, HSharedPtr& result)
{
    const QString url = requestUrl(path);
    if (url.isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("Refused link \"%1\" on processor %2: only paths on the same processor are followed")
                          .arg(path, m_address));
        result.reset();
        return RC_FAILURE;
    }
    return executeNAPIClient(url, m_session, REST_GET, result, QString());
}
