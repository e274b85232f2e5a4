#include "downloader.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include "eventwait.h"
#include "global.h"
#include "log.h"
#include "servicestop.h"

namespace {

// Counted from construction to destruction; read by the quit path on the main thread.
std::atomic<int> s_liveWorkers{0};

} // namespace

CDownloadBounds CDownloadBounds::scaledDefaults()
{
    CDownloadBounds bounds;
    // libcurl counts its limits in whole seconds.
    bounds.stallSeconds = qMax(1, CGlobal::scaledMs(bounds.stallSeconds * 1000) / 1000);
    bounds.connectSeconds = qMax(1, CGlobal::scaledMs(bounds.connectSeconds * 1000) / 1000);
    bounds.transferMs = CGlobal::scaledMs(bounds.transferMs);
    bounds.overallMs = CGlobal::scaledMs(bounds.overallMs);
    bounds.cancelGraceMs = CGlobal::scaledMs(bounds.cancelGraceMs);
    return bounds;
}

CDownloader::CDownloader(const QUrl& serverUrl, const QString& threadName, Napi::ConnectionTypes type,
                         const CDownloadBounds& bounds, QSharedPointer<std::atomic<bool>> abort)
    : QObject(nullptr),
      m_url(initializePort(serverUrl)),
      m_threadName(threadName),
      m_connectionType(type),
      m_bounds(bounds),
      m_abort(abort)
{
    s_liveWorkers.fetch_add(1);
}

CDownloader::~CDownloader()
{
    releaseClient();
    // Only once the client is released: until then the worker is still inside the network
    // library.
    s_liveWorkers.fetch_sub(1);
}

int CDownloader::liveWorkers()
{
    return s_liveWorkers.load();
}

bool CDownloader::isBoundFailure(int errorCode)
{
    return errorCode == CE_FILE_TOO_LARGE || errorCode == CE_DISK_RESERVE;
}

QUrl CDownloader::initializePort(QUrl url)
{
    if (url.port(-1) == -1) {
        if (url.scheme() == QLatin1String("http"))
            url.setPort(80);
        else if (url.scheme() == QLatin1String("https"))
            url.setPort(443);
    }
    return url;
}

QString CDownloader::displayUrl(const QString& url)
{
    // QUrl finds the end of the user information by the last "@" of the authority, so a
    // password that itself holds "@" is dropped whole.
    return QUrl(url).toDisplayString(QUrl::RemoveUserInfo);
}

void CDownloader::executeDownload(QString threadName, QString sourceFile, QString destination)
{
    if (threadName != m_threadName)
        return;
    KYT_LOG_INFO(QStringLiteral("Started downloading in the thread %1 from %2 to %3")
                     .arg(threadName, displayUrl(sourceFile), destination));

    QString errMsg;
    int errorCode = 0;
    bool fetched = false;
    if (aborted()) {
        // An assignment that reaches the worker after the coordinator cut the download short:
        // when the service's stop is why, the file is the stop's to leave, not a failure.
        errorCode = cutCode();
        errMsg = errorCode == CE_CUT_BY_STOP ? QStringLiteral("The service's stop came before this file started")
                                             : QStringLiteral("The download was cut short before this file started");
    } else if (SetUpDownloaderObject(errMsg, errorCode) && (m_loggedIn || login(errMsg, errorCode))) {
        for (int n = 1; n <= ATTEMPTS_PER_FILE && !fetched; ++n) {
            errorCode = attempt(sourceFile, destination, errMsg);
            fetched = errorCode == CE_SUCCESS;
            // No failure of the server's, and not tried again while the service stops: the
            // next start fetches the file.
            if (errorCode == CE_CUT_BY_STOP)
                break;
            if (!fetched) {
                KYT_LOG_WARN(QStringLiteral("Transfer of %1 to %2 failed at attempt %3 of %4 with error %5: %6")
                                 .arg(displayUrl(sourceFile), destination)
                                 .arg(n)
                                 .arg(ATTEMPTS_PER_FILE)
                                 .arg(errorCode)
                                 .arg(errMsg));
                if (aborted() || isBoundFailure(errorCode))
                    break;
            }
        }
    }
    if (fetched)
        KYT_LOG_INFO(QStringLiteral("Transfer of %1 to %2 completed").arg(displayUrl(sourceFile), destination));
    else if (errorCode == CE_CUT_BY_STOP)
        KYT_LOG_WARN(QStringLiteral("Transfer of %1 to %2 was cut by the service's stop; it is fetched at the next start")
                         .arg(displayUrl(sourceFile), destination));
    else
        KYT_LOG_ERROR(QStringLiteral("Transfer of %1 to %2 failed with error %3: %4")
                          .arg(displayUrl(sourceFile), destination)
                          .arg(errorCode)
                          .arg(errMsg));
    emit downloadFinished(m_threadName, fetched, errMsg, sourceFile, errorCode);
}

void CDownloader::QuitDownLoad()
{
    // The coordinator may retire a worker whose cancelled transfer outlived the grace period
    // while the worker still waits for that transfer: the client goes only once that wait and
    // its assignment have returned.
    if (CEventWait::deferWhileServing(this, [this] { QuitDownLoad(); }))
        return;
    releaseClient();
    emit finished();
}

bool CDownloader::SetUpDownloaderObject(QString& errMsg, int& errorCode)
{
    if (mp_napi)
        return true;
    if (m_url.host().isEmpty()) {
        errMsg = QStringLiteral("The server location names no host");
        errorCode = CE_INVALID_URL;
        KYT_LOG_ERROR(QStringLiteral("Download worker %1: %2").arg(m_threadName, errMsg));
        return false;
    }
    createNapiClient();
    return true;
}

void CDownloader::createNapiClient()
{
    mp_napi = new Napi(m_connectionType, m_url.host(), qMax(0, m_url.port(0)), QString(), QString());
    mp_napi->SetTransferStallTimeout(unsigned(qMax(1, m_bounds.stallSeconds)));
    mp_napi->SetReceiveDataTimeout(unsigned(qMax(1, m_bounds.connectSeconds)));
    mp_napi->SetSendDataTimeout(unsigned(qMax(1, m_bounds.connectSeconds)));
    mp_napi->SetDownloadLimits(m_bounds.maxFileBytes, m_bounds.freeSpaceReserveBytes);
    mp_napi->SetFreeSpaceProbe(m_bounds.freeSpaceProbe);
    if (!m_proxySettings.host.isEmpty()) {
        const Napi::NapiError refused = mp_napi->SetProxySettings(m_proxySettings);
        if (refused != Napi::NAPI_NO_ERROR)
            KYT_LOG_ERROR(QStringLiteral("Download worker %1: the proxy %2:%3 was not taken by the network client: %4")
                              .arg(m_threadName, m_proxySettings.host)
                              .arg(m_proxySettings.port)
                              .arg(Napi::ErrorToStringNapi(refused)));
    }
    m_loggedIn = false;
}

void CDownloader::setProxySettings(const Napi::ProxyHostData& proxy)
{
    m_proxySettings = proxy;
    // The user and password stay out of the log.
    KYT_LOG_INFO(proxy.host.isEmpty()
                     ? QStringLiteral("Download worker %1 fetches without a proxy").arg(m_threadName)
                     : QStringLiteral("Download worker %1 fetches through the proxy %2:%3")
                           .arg(m_threadName, proxy.host)
                           .arg(proxy.port));
    // A client keeps the proxy it was made with; the next assignment makes one with this one.
    releaseClient();
}

namespace {
// The folder a fetched proxy auto-config script passes through: the service's temporary folder
// once it is set up, the system's otherwise.
QString pacFolderBase()
{
    const QDir& serviceTemp = CGlobal::g_engineTmpDir;
    if (serviceTemp.path() != QLatin1String(".") && serviceTemp.exists())
        return serviceTemp.absolutePath();
    return QDir::tempPath();
}

void logPacFailure(int napiError, const QString& url, const QString& cause)
{
    KYT_LOG_ERROR(QString::fromLatin1(CDownloader::PAC_FETCH_FAILED_TEXT).arg(napiError));
    KYT_LOG_ERROR(QStringLiteral("Proxy auto-config script %1: %2").arg(CDownloader::displayUrl(url), cause));
}
} // namespace

QString CDownloader::getProxyPacScript(const QString& url)
{
    const QUrl location = initializePort(QUrl(url, QUrl::StrictMode));
    const bool https = location.scheme() == QLatin1String("https");
    if (!location.isValid() || (!https && location.scheme() != QLatin1String("http")) || location.host().isEmpty()
        || location.path().isEmpty()) {
        logPacFailure(Napi::NAPI_INVALID_URL, url, QStringLiteral("not an http or https location of a file"));
        return QString();
    }
    // The script arrives through the bounded file download, into a private folder of its own.
    QTemporaryDir folder(pacFolderBase() + QStringLiteral("/proxypac-XXXXXX"));
    if (!folder.isValid()) {
        logPacFailure(Napi::NAPI_INTERNAL_ERROR, url,
                      QStringLiteral("no temporary folder in %1: %2").arg(pacFolderBase(), folder.errorString()));
        return QString();
    }
    const QString target = folder.filePath(QStringLiteral("proxy.pac"));
    const int boundSeconds = qMax(1, CGlobal::scaledMs(PAC_FETCH_BOUND_MS) / 1000);

    Napi* napi = new Napi(https ? Napi::HTTPS : Napi::HTTP, location.host(), location.port(0), QString(), QString());
    napi->SetTransferStallTimeout(unsigned(boundSeconds));
    napi->SetReceiveDataTimeout(unsigned(boundSeconds));
    napi->SetSendDataTimeout(unsigned(boundSeconds));
    // The free-space reserve stays the service's own.
    napi->SetDownloadLimits(PAC_SCRIPT_MAX_BYTES, -1);

    QString script;
    // The client writes the transfer's error text here when the request completes.
    std::unique_ptr<QByteArray> buffer(new QByteArray());
    bool requestEnded = true;
    Napi::NapiError refused = napi->Login();
    if (refused == Napi::NAPI_NO_ERROR) {
        requestEnded = napi->WaitCurrentOperationCompleted(boundSeconds);
        const Napi::NapiStatusStruct login = napi->GetCurrentStatus();
        if (!requestEnded || login.code != CE_SUCCESS) {
            logPacFailure(requestEnded ? int(login.code) : int(CE_TIMED_OUT), url,
                          QStringLiteral("the login failed: %1").arg(Napi::ErrorToString(login.code)));
        } else {
            refused = napi->GetFile(url, target, buffer.get(), QStringLiteral("no_token_id"), nullptr, false);
            if (refused == Napi::NAPI_NO_ERROR) {
                requestEnded = napi->WaitCurrentOperationCompleted(boundSeconds);
                const Napi::NapiStatusStruct fetched = napi->GetCurrentStatus();
                QFile file(target);
                if (!requestEnded || fetched.code != CE_SUCCESS) {
                    const int code = requestEnded ? int(fetched.code) : int(CE_TIMED_OUT);
                    logPacFailure(code, url,
                                  QStringLiteral("the transfer failed with error %1 (HTTP status %2): %3")
                                      .arg(code)
                                      .arg(fetched.httpStatus)
                                      .arg(Napi::ErrorToString(Napi::NapiConnectionErrorCode(code))));
                } else if (file.size() > PAC_SCRIPT_MAX_BYTES || !file.open(QIODevice::ReadOnly)) {
                    logPacFailure(CE_FILE_READ, url, QStringLiteral("the fetched script cannot be read"));
                } else {
                    script = QString::fromUtf8(file.read(PAC_SCRIPT_MAX_BYTES));
                }
            } else {
                logPacFailure(refused, url, Napi::ErrorToStringNapi(refused));
            }
        }
    } else {
        logPacFailure(refused, url, Napi::ErrorToStringNapi(refused));
    }
    CGlobal::cleanUpNapiObject(napi, CGlobal::scaledBoundMs(CGlobal::kNapiCleanUpBoundMs));
    // A transfer that never ended may still write into its folder: the folder is left to it.
    // The buffer was detached from it by the clean-up.
    if (!requestEnded)
        folder.setAutoRemove(false);
    return script;
}

bool CDownloader::login(QString& errMsg, int& errorCode)
{
    const Napi::NapiError refused = mp_napi->Login();
    if (refused != Napi::NAPI_NO_ERROR) {
        errorCode = int(refused);
        errMsg = QStringLiteral("The network client refused the login: %1").arg(Napi::ErrorToStringNapi(refused));
        KYT_LOG_ERROR(QStringLiteral("Download worker %1: %2").arg(m_threadName, errMsg));
        releaseClient();
        return false;
    }
    const int boundSeconds = qMax(1, (m_bounds.connectSeconds));
    if (!mp_napi->WaitCurrentOperationCompleted(boundSeconds)) {
        errorCode = CE_TIMED_OUT;
        errMsg = QStringLiteral("The login did not end within %1 s").arg(boundSeconds);
        KYT_LOG_ERROR(QStringLiteral("Download worker %1: %2").arg(m_threadName, errMsg));
        releaseClient();
        return false;
    }
    const Napi::NapiStatusStruct status = mp_napi->GetCurrentStatus();
    if (status.code != CE_SUCCESS) {
        errorCode = int(status.code);
        errMsg = QStringLiteral("The login failed: %1").arg(Napi::ErrorToString(status.code));
        KYT_LOG_ERROR(QStringLiteral("Download worker %1: %2").arg(m_threadName, errMsg));
        releaseClient();
        return false;
    }
    m_loggedIn = true;
    return true;
}

int CDownloader::attempt(const QString& sourceFile, const QString& destination, QString& errMsg)
{
    if (!mp_napi) {
        int code = 0;
        if (!SetUpDownloaderObject(errMsg, code) || !login(errMsg, code))
            return code;
    }
    // The client writes its error text here when the request completes.
    std::unique_ptr<QByteArray> buffer(new QByteArray());
    const Napi::NapiError refused =
        mp_napi->GetFile(sourceFile, destination, buffer.get(), QStringLiteral("no_token_id"), nullptr, false);
    if (refused != Napi::NAPI_NO_ERROR) {
        // The status record still holds the previous request's outcome; a refusal is a failure
        // of its own.
        errMsg = QStringLiteral("The network client refused the request: %1").arg(Napi::ErrorToStringNapi(refused));
        return int(refused);
    }

    QDeadlineTimer deadline(qMax(1, m_bounds.transferMs));
    Napi::NapiStatusStruct status = mp_napi->GetCurrentStatus();
    while (!status.completed && !aborted() && !deadline.hasExpired())
        status = mp_napi->GetCurrentStatus();
    if (!status.completed) {
        // Cut short: the client cancels the transfer and reports only once it has ended, so
        // no late write lands after the answer.
        const bool ended = mp_napi->WaitCurrentOperationCompleted(0);
        const int code = aborted() ? cutCode() : int(CE_TIMED_OUT);
        errMsg = code == CE_CUT_BY_STOP ? QStringLiteral("Cut by the service's stop")
                 : aborted()            ? QStringLiteral("The download was cut short")
                                        : QStringLiteral("The transfer outlived its bound of %1 ms").arg(m_bounds.transferMs);
        if (!ended) {
            // A client whose transfer would not end is not used again.
            KYT_LOG_ERROR(QStringLiteral("Download worker %1: a cancelled transfer of %2 did not end; the client is dropped")
                              .arg(m_threadName, displayUrl(sourceFile)));
            // Its clean-up detaches the buffer, which then goes with this attempt.
            CGlobal::cleanUpNapiObject(mp_napi, m_bounds.cancelGraceMs);
            m_loggedIn = false;
        }
        return code;
    }
    if (status.code != CE_SUCCESS) {
        // The client's text is what the server sent (an error page, a partial file) followed by
        // its own failure line: the failure is given whole, the server's part as a short excerpt.
        const int failureAt = buffer->lastIndexOf("====> Error (");
        const QByteArray served = failureAt < 0 ? QByteArray() : buffer->left(failureAt);
        errMsg = QString::fromUtf8(failureAt < 0 ? *buffer : buffer->mid(failureAt)).trimmed();
        if (errMsg.isEmpty())
            errMsg = Napi::ErrorToString(status.code);
        if (failureAt < 0)
            errMsg = CLogger::excerpt(errMsg, errMsg.toUtf8().size());
        else if (!served.isEmpty())
            errMsg += QStringLiteral("; the server sent: ") + CLogger::excerpt(served);
        return int(status.code) != 0 ? int(status.code) : int(CE_FILE_WRITE);
    }
    errMsg.clear();
    return CE_SUCCESS;
}

int CDownloader::cutCode()
{
    // The coordinator cuts every transfer short as the service stops, since a transfer the stop
    // cut is the first to report. Whichever the worker sees first, the cut is the stop's.
    return CServiceStop::cutsHere() ? int(CE_CUT_BY_STOP) : int(CE_TIMED_OUT);
}

void CDownloader::releaseClient()
{
    if (mp_napi)
        CGlobal::cleanUpNapiObject(mp_napi, qMax(1, m_bounds.cancelGraceMs));
    mp_napi = nullptr;
    m_loggedIn = false;
}
