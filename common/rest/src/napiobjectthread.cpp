#include "napiobjectthread.h"

#include <QThread>
#include <QUrl>

#include <memory>

#include "constants.h"
#include "global.h"
#include "log.h"
#include "napi.h"
#include "napienv.h"
#include "napilog.h"
#include "retcode.h"
#include "risadapter.h"

namespace {

// What one request reads and writes. The facade hands its results into these when the request
// completes, which may be after a facade that could not be closed was abandoned (left alive), so
// they must outlive any such facade.
struct RequestBuffers {
    QByteArray body;
    QByteArray responseBody;
    QByteArray responseHeaders;
};

// A token travels inside a comma-separated header text: no separator, no line break.
bool isHeaderValueSafe(const QString& value)
{
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char(','))
            return false;
    }
    return true;
}

bool sameMethod(const QString& method, const QString& constant)
{
    return method.compare(constant, Qt::CaseInsensitive) == 0;
}

// False when the login was refused or did not complete with success; `code` tells why.
bool login(Napi& napi, Napi::NapiConnectionErrorCode& code)
{
    if (napi.Login() != Napi::NAPI_NO_ERROR) {
        code = napi.GetCurrentStatus().code;
        return false;
    }
    if (!napi.WaitCurrentOperationCompleted(NapiEnv::scaledSeconds(CNapiObjectThread::kLoginBoundSeconds))) {
        code = CE_TIMED_OUT;
        return false;
    }
    code = napi.GetCurrentStatus().code;
    return code == CE_SUCCESS;
}

// Waits for the posted request with its bound; false when it did not end even after being cut
// short, so its buffers are still in use.
bool awaitRequest(Napi& napi, Napi::NapiStatusStruct& status)
{
    if (!napi.WaitCurrentOperationCompleted(NapiEnv::scaledSeconds(CNapiObjectThread::kRequestBoundSeconds)))
        return false;
    status = napi.GetCurrentStatus();
    return true;
}

// An answer whose requester no longer waits for it goes nowhere; only the log says so.
void reportDropped(quint64 requestId, const QString& what)
{
    KYT_LOG_WARN(QStringLiteral("Answer of REST request %1 (%2) arrived after its requester stopped waiting; dropped")
                     .arg(requestId)
                     .arg(what));
}

void release(Napi*& napi, std::unique_ptr<RequestBuffers>& buffers)
{
    // A facade given up with its transfer still running forgets these buffers first: its late
    // completion writes only into the worker's own copies, so they go with the request.
    CGlobal::cleanUpNapiObject(napi, CGlobal::scaledBoundMs(CGlobal::kNapiCleanUpBoundMs));
    buffers.reset();
}

} // namespace

CNapiObjectThread::CNapiObjectThread() : QObject(nullptr)
{
    m_clock.start();
}

CNapiObjectThread::~CNapiObjectThread()
{
    QMutexLocker locker(&m_requestMutex);
    // Each facade stops its own worker thread, with a bound, from whichever thread this runs on.
    for (KeptConnection& kept : m_kept)
        delete kept.facade;
    m_kept.clear();
    m_keptCount = 0;
    freeClosedConnections(true);
}

void CNapiObjectThread::retireConnection(Napi* facade)
{
    // The close runs on the facade's own thread while this one serves the next request; the
    // facade is freed once that request is answered, by when its thread has normally ended.
    if (facade->Close() == Napi::NAPI_NO_ERROR) {
        m_closing.append(facade);
        return;
    }
    CGlobal::cleanUpNapiObject(facade, CGlobal::scaledBoundMs(CGlobal::kNapiCleanUpBoundMs));
}

void CNapiObjectThread::freeClosedConnections(bool all)
{
    // Deleting a facade waits, bounded, for its worker thread to end: only one whose close has
    // completed is freed in passing; the others at a later turn.
    for (int i = m_closing.size() - 1; i >= 0; --i) {
        if (all || m_closing.at(i)->HasCurrentOperationCompleted())
            delete m_closing.takeAt(i);
    }
}

Napi* CNapiObjectThread::takeConnection(const QString& host, int port, int& code, bool appliance)
{
    closeKeptConnections(true);
    // An appliance's facade sends POSTs on its kept connection: it never serves a processor, nor
    // a processor's an appliance.
    for (int i = 0; i < m_kept.size(); ++i) {
        const KeptConnection& kept = m_kept.at(i);
        if (kept.port == port && kept.appliance == appliance && kept.host == host) {
            Napi* facade = m_kept.takeAt(i).facade;
            m_keptCount = m_kept.size();
            return facade;
        }
    }
    Napi* napi = new Napi(Napi::HTTPS, host, port, QString(), QString(), QString(), QString());
    napi->EnableHttpRedirect(false);
    // This thread waits for every answer anyway, and each REST command bounds itself: running it
    // here saves a thread per processor and two hand-offs per request.
    napi->SetWorkOnCallerThread(true);
    // The appliance's login is a POST; one new connection for each would undo the kept one.
    if (appliance)
        napi->SetPostsOnKeptConnection(true);
    Napi::NapiConnectionErrorCode loginCode = CE_SUCCESS;
    if (!login(*napi, loginCode)) {
        code = loginCode;
        CGlobal::cleanUpNapiObject(napi, CGlobal::scaledBoundMs(CGlobal::kNapiCleanUpBoundMs));
        return nullptr;
    }
    code = CE_SUCCESS;
    return napi;
}

void CNapiObjectThread::keepConnection(const QString& host, int port, Napi* facade, bool appliance)
{
    KeptConnection kept;
    kept.host = host;
    kept.port = port;
    kept.appliance = appliance;
    kept.facade = facade;
    kept.lastUseMs = m_clock.elapsed();
    kept.idleBoundMs = appliance ? kKeptApplianceIdleMs : kKeptConnectionIdleMs;
    m_kept.append(kept);
    while (m_kept.size() > kMaxKeptConnections)
        retireConnection(m_kept.takeFirst().facade);
    m_keptCount = m_kept.size();
}

void CNapiObjectThread::closeKeptConnections(bool idleOnly)
{
    const qint64 now = m_clock.elapsed();
    for (int i = m_kept.size() - 1; i >= 0; --i) {
        // Real time, never shrunk by the time scale: the bound stays inside the peer's own
        // keep-alive, which runs on the peer's clock. Shrunk, it closed a connection between two
        // requests of one pass whenever a busy machine paused the worker for a moment.
        if (idleOnly && now - m_kept.at(i).lastUseMs < m_kept.at(i).idleBoundMs)
            continue;
        retireConnection(m_kept.takeAt(i).facade);
    }
    m_keptCount = m_kept.size();
}

void CNapiObjectThread::slotCloseKeptConnections()
{
    runSerially([this]() { closeKeptConnections(false); });
}

void CNapiObjectThread::slotExecuteNapiOperation(QString urlPath, QString operation, QString vykSession,
                                                 QByteArray schemaData, CRestReplyPtr reply)
{
    if (!reply) {
        KYT_LOG_ERROR(QStringLiteral("REST request %1 %2 refused: it has no reply to answer through")
                          .arg(operation, NapiLog::maskUrl(urlPath)));
        return;
    }
    runSerially([=]() {
        const CRestOutcome outcome =
            executeNapiOperation(urlPath, operation, vykSession, schemaData, reply->connectLimitSeconds(),
                                 reply->ifMatch());
        // The request's text is needed only when nobody waits for its answer any more.
        if (!reply->complete(outcome))
            reportDropped(reply->id(), QStringLiteral("%1 %2").arg(operation, NapiLog::maskUrl(urlPath)));
    });
}

void CNapiObjectThread::slotExecuteTessuraRestOperation(QString tessuraIP, QString operation, QString urlPath,
                                                        QString header, QByteArray request, CRestReplyPtr reply)
{
    if (!reply) {
        KYT_LOG_ERROR(QStringLiteral("Appliance request %1 %2 refused: it has no reply to answer through")
                          .arg(operation, NapiLog::maskUrl(urlPath)));
        return;
    }
    runSerially([=]() {
        answer(reply, executeTessuraRestOperation(tessuraIP, operation, urlPath, header, request),
               QStringLiteral("%1 %2").arg(operation, NapiLog::maskUrl(urlPath)));
        KYT_LOG_INFO(QStringLiteral("Completed napi operation."));
    });
}

void CNapiObjectThread::answer(const CRestReplyPtr& reply, const CRestOutcome& outcome, const QString& what)
{
    if (!reply->complete(outcome))
        reportDropped(reply->id(), what);
}

// A request or close from another thread waits for the lock. Should one arrive on the thread of
// a request under way (through events served inside it; the facades of this worker serve none),
// it waits its turn instead of running in the middle of that request.
void CNapiObjectThread::runSerially(const std::function<void()>& request)
{
    QMutexLocker locker(&m_requestMutex);
    if (m_busy) {
        m_pending.append(request);
        return;
    }
    m_busy = true;
    request();
    while (!m_pending.isEmpty())
        m_pending.takeFirst()();
    freeClosedConnections(false);
    m_busy = false;
}

CRestOutcome CNapiObjectThread::executeNapiOperation(const QString& urlPath, const QString& operation,
                                                     const QString& vykSession, const QByteArray& body,
                                                     int connectLimitSeconds, const QByteArray& ifMatch)
{
    KYT_LOG_INFO(QStringLiteral("Performing requested napi operation=%1, url=%2 ")
                     .arg(operation, NapiLog::maskUrl(urlPath)));
    RetCode code = RC_FAILURE;
    Napi::NapiConnectionErrorCode connectionCode = CE_INTERNAL_ERROR;
    long httpStatus = 0;
    QByteArray responseBody;
    QByteArray responseHeaders;

    const QUrl url(urlPath, QUrl::StrictMode);
    const bool get = sameMethod(operation, REST_GET);
    const bool post = sameMethod(operation, REST_POST);
    const bool remove = sameMethod(operation, REST_DELETE);
    const bool write = sameMethod(operation, REST_PUT) || sameMethod(operation, REST_PATCH);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()
        || !url.userInfo().isEmpty()) {
        KYT_LOG_ERROR(QStringLiteral("REST request refused: \"%1\" is no https URL of a processor")
                          .arg(NapiLog::maskUrl(urlPath)));
    } else if (!get && !post && !remove && !write) {
        KYT_LOG_ERROR(QStringLiteral("REST request refused: unknown method \"%1\" for %2").arg(operation, urlPath));
    } else if (!isHeaderValueSafe(vykSession)) {
        KYT_LOG_ERROR(QStringLiteral("REST request refused: the session token for %1 holds characters that "
                                     "cannot travel in a header")
                          .arg(urlPath));
    } else if (!ifMatch.isEmpty() && (!write || !isHeaderValueSafe(QString::fromLatin1(ifMatch)))) {
        // Sent without its condition, the write would land on whatever the page holds now.
        KYT_LOG_ERROR(QStringLiteral("REST request refused: %1 %2 is to be conditional on an entity tag that cannot "
                                     "travel in an If-Match header")
                          .arg(operation, NapiLog::maskUrl(urlPath)));
    } else {
        const QString host = url.host();
        // The adapters name the port in every URL; the peer port is read only for one that does not.
        int port = url.port();
        if (port < 0)
            port = CGlobal::peerPort(CRISAdapter::kDefaultPort);
        int loginCode = CE_SUCCESS;
        Napi* napi = takeConnection(host, port, loginCode);
        if (!napi) {
            connectionCode = Napi::NapiConnectionErrorCode(loginCode);
            KYT_LOG_ERROR(QStringLiteral("REST login for %1 failed: %2")
                              .arg(urlPath, Napi::ErrorToString(connectionCode)));
        } else {
            // A kept facade serves requests of several limits: each request sets its own, and
            // one without a limit of its own gets the facade's default back.
            // Reads use the receive limit as their connect limit, the other methods the send limit.
            const unsigned limit = connectLimitSeconds > 0 ? unsigned(NapiEnv::scaledSeconds(connectLimitSeconds))
                                                           : unsigned(kDefaultConnectLimitSeconds);
            napi->SetReceiveDataTimeout(limit);
            napi->SetSendDataTimeout(limit);
            auto buffers = std::make_unique<RequestBuffers>();
            buffers->body = body;
            bool requestEnded = true;
            // A request without a session (a reachability probe) carries no token header at all.
            QString headerText = QStringLiteral("Content-Type: application/json");
            if (!vykSession.isEmpty())
                headerText.prepend(QStringLiteral("X-Auth-Token: %1,").arg(vykSession));
            if (!get && !post)
                headerText += QLatin1Char(',') + QLatin1String(CRISAdapter::kProviderIdHeader);
            if (!ifMatch.isEmpty())
                headerText += QStringLiteral(",If-Match: ") + QString::fromLatin1(ifMatch);
            const int transferLimit = NapiEnv::scaledSeconds(kRequestBoundSeconds);
            Napi::NapiError posted = Napi::NAPI_NO_ERROR;
            if (post) {
                KYT_LOG_INFO(QStringLiteral("Performing PostRest Data for %1").arg(urlPath));
                posted = napi->PostRestDataExt(urlPath, headerText, &buffers->body, &buffers->responseBody,
                                               &buffers->responseHeaders, transferLimit, operation);
                KYT_LOG_INFO(QStringLiteral("Napi Error code for PostRestDataExt = %1").arg(int(posted)));
            } else if (get) {
                KYT_LOG_DEBUG(QStringLiteral("Performing GetRest Data for %1").arg(urlPath));
                posted = napi->GetRestDataExt(urlPath, headerText, &buffers->body, &buffers->responseBody,
                                              &buffers->responseHeaders);
            } else if (remove) {
                KYT_LOG_DEBUG(QStringLiteral("Performing DeleteRest Data for %1").arg(urlPath));
                posted = napi->DeleteRestData(urlPath, headerText, &buffers->body, &buffers->responseBody,
                                              &buffers->responseHeaders);
            } else {
                KYT_LOG_DEBUG(QStringLiteral("Performing %1 operation for %2").arg(operation, urlPath));
                posted = napi->PostRestDataExt(urlPath, headerText, &buffers->body, &buffers->responseBody,
                                               &buffers->responseHeaders, transferLimit, operation);
            }
            Napi::NapiStatusStruct status;
            if (posted != Napi::NAPI_NO_ERROR) {
                KYT_LOG_ERROR(QStringLiteral("REST request %1 %2 not started: %3")
                                  .arg(operation, urlPath, Napi::ErrorToStringNapi(posted)));
                connectionCode = napi->GetCurrentStatus().code;
            } else if (!(requestEnded = awaitRequest(*napi, status))) {
                KYT_LOG_ERROR(QStringLiteral("REST request %1 %2 did not end; its connection is abandoned")
                                  .arg(operation, urlPath));
                connectionCode = CE_TIMED_OUT;
            } else if (status.code == CE_CUT_BY_STOP) {
                // No failure of the processor's: the stop cut the request where it waited.
                connectionCode = status.code;
                KYT_LOG_WARN(QStringLiteral("REST request %1 %2 cut by the service's stop").arg(operation, urlPath));
            } else if (status.code != CE_SUCCESS && QThread::currentThread()->isInterruptionRequested()) {
                // No failure of the processor's either: the thread the request ran on was asked to
                // end (a walk's step cut at its bound), which ended the transfer where it waited.
                connectionCode = status.code;
                KYT_LOG_INFO(QStringLiteral("REST request %1 %2 cut short by the service: the work it served has "
                                            "ended")
                                 .arg(operation, urlPath));
            } else if (status.code != CE_SUCCESS) {
                connectionCode = status.code;
                // Without a complete answer the status line proves nothing (a 200 whose body was
                // cut off is no success). A write's failure has its one record where the adapter
                // tells what became of the write (never sent again): here only the transfer's detail.
                const QString failed = QStringLiteral("REST request %1 %2 failed: %3")
                                           .arg(operation, urlPath, Napi::ErrorToString(status.code));
                if (write)
                    KYT_LOG_INFO(failed);
                else
                    KYT_LOG_ERROR(failed);
                httpStatus = status.httpStatus;
            } else {
                code = RC_OK;
                connectionCode = CE_SUCCESS;
                httpStatus = status.httpStatus;
            }
            if (requestEnded) {
                responseBody = buffers->responseBody;
                responseHeaders = buffers->responseHeaders;
            }
            // Only a facade whose request went through is kept: after any failure the next
            // request starts on a new facade and a new connection.
            if (code == RC_OK)
                keepConnection(host, port, napi);
            else
                release(napi, buffers);
        }
        if (code != RC_OK) {
            responseBody.clear();
            responseHeaders.clear();
        }
    }
    KYT_LOG_INFO(QStringLiteral("Update response and header received by Napi operation to RIS Adapter"));
    CRestOutcome outcome;
    outcome.code = code;
    outcome.connectionCode = connectionCode;
    outcome.httpStatus = httpStatus;
    outcome.body = responseBody;
    outcome.headers = responseHeaders;
    return outcome;
}

CRestOutcome CNapiObjectThread::executeTessuraRestOperation(const QString& tessuraIP, const QString& operation,
                                                            const QString& urlPath, const QString& header,
                                                            const QByteArray& request)
{
    Napi::NapiConnectionErrorCode code = CE_INTERNAL_ERROR;
    long httpStatus = 0;
    QByteArray responseBody;
    QByteArray responseHeaders;
    const bool get = sameMethod(operation, REST_GET);
    const bool post = sameMethod(operation, REST_POST);
    if (!get && !post) {
        KYT_LOG_ERROR(QStringLiteral("Appliance request refused: unknown method \"%1\" for %2")
                          .arg(operation, NapiLog::maskUrl(urlPath)));
    } else {
        // The appliance's connection is kept from one request to the next, as a processor's is.
        const int port = CGlobal::peerPort(CRISAdapter::kDefaultPort);
        int loginCode = CE_SUCCESS;
        Napi* napi = takeConnection(tessuraIP, port, loginCode, true);
        if (!napi) {
            code = Napi::NapiConnectionErrorCode(loginCode);
            KYT_LOG_ERROR(QStringLiteral("Appliance login for %1 failed: %2")
                              .arg(NapiLog::maskUrl(urlPath), Napi::ErrorToString(code)));
        } else {
            auto buffers = std::make_unique<RequestBuffers>();
            buffers->body = request;
            Napi::NapiError posted = Napi::NAPI_NO_ERROR;
            if (post) {
                KYT_LOG_INFO(QStringLiteral("Performing POST for %1").arg(NapiLog::maskUrl(urlPath)));
                // Bounded like every other exchange: a stalled appliance must not hold the worker.
                posted = napi->PostRestDataExt(urlPath, header, &buffers->body, &buffers->responseBody,
                                               &buffers->responseHeaders, NapiEnv::scaledSeconds(kRequestBoundSeconds),
                                               QString());
            } else {
                KYT_LOG_INFO(QStringLiteral("Performing GET for %1").arg(NapiLog::maskUrl(urlPath)));
                posted = napi->GetRestDataExt(urlPath, header, &buffers->body, &buffers->responseBody,
                                              &buffers->responseHeaders);
            }
            Napi::NapiStatusStruct status;
            if (posted != Napi::NAPI_NO_ERROR) {
                KYT_LOG_ERROR(QStringLiteral("Appliance request %1 %2 not started: %3")
                                  .arg(operation, NapiLog::maskUrl(urlPath), Napi::ErrorToStringNapi(posted)));
                code = napi->GetCurrentStatus().code;
            } else if (!awaitRequest(*napi, status)) {
                KYT_LOG_ERROR(QStringLiteral("Appliance request %1 %2 did not end; its connection is abandoned")
                                  .arg(operation, NapiLog::maskUrl(urlPath)));
                code = CE_TIMED_OUT;
            } else {
                code = status.code;
                httpStatus = status.httpStatus;
                responseBody = buffers->responseBody;
                responseHeaders = buffers->responseHeaders;
            }
            // Only a facade whose request went through is kept: after any failure the next
            // request starts on a new facade and a new connection.
            if (code == CE_SUCCESS)
                keepConnection(tessuraIP, port, napi, true);
            else
                release(napi, buffers);
        }
    }
    CRestOutcome outcome;
    outcome.code = code == CE_SUCCESS ? RC_OK : RC_FAILURE;
    outcome.connectionCode = code;
    outcome.httpStatus = httpStatus;
    outcome.body = responseBody;
    outcome.headers = responseHeaders;
    return outcome;
}
