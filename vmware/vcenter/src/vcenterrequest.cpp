#include "vcenterrequest.h"

#include <QElapsedTimer>
#include <QThread>

#include <new>

#include "connectionerror.h"
#include "eventwait.h"
#include "global.h"
#include "log.h"
#include "servicestop.h"

CVcenterRequest::CVcenterRequest(const QString& address, const QString& userName, const QString& password,
                                 const QString& commandName, int commandNumber)
    : m_address(address), m_commandName(commandName), m_commandNumber(commandNumber)
{
    mp_napi = new (std::nothrow) Napi(Napi::SOAP_VIM25, address, 443, userName, password, QString(), QString());
    if (!mp_napi)
        KYT_LOG_ERROR(QStringLiteral("NAPI object failed to allocate"));
}

CVcenterRequest::~CVcenterRequest()
{
    close();
}

QString CVcenterRequest::failureText(const char* detail) const
{
    return QStringLiteral("Failed to execute NAPI command %1(%2)%3 for vCenter %4")
        .arg(m_commandNumber)
        .arg(m_commandName, QLatin1String(detail), m_address);
}

bool CVcenterRequest::threadAskedToEnd()
{
    // CEventWait gives a wait up at once on a thread that is asked to end.
    const QThread* self = QThread::currentThread();
    return self && self->isInterruptionRequested();
}

RetCode CVcenterRequest::run(const std::function<Napi::NapiError(Napi&)>& post, int boundMs, OnBound onBound)
{
    if (!mp_napi)
        return RC_VCENTER_CLIENT_ALLOCATION_FAILED;
    // Once the service's stop has begun the client cuts every call to vCenter, in whatever phase
    // it waits. The cut is marked on this request when the stop comes before its call has ended:
    // whatever the call then ends with says nothing about the vCenter. A call that ended before
    // the stop stays vCenter's answer.
    Napi* const napi = mp_napi;
    std::atomic<bool> posted{false};
    const CServiceStop::Hook stopHook([this, napi, &posted] {
        if (!posted.load() || !napi->HasCurrentOperationCompleted())
            m_cutByStop.store(true);
    });
    const Napi::NapiError result = post(*mp_napi);
    posted.store(true);
    if (result != Napi::NAPI_NO_ERROR) {
        KYT_LOG_ERROR(failureText(""));
        KYT_LOG_INFO(QStringLiteral("Napi error code %1").arg(int(result)));
        return RC_VCENTER_QUERY_FAILED;
    }
    const int scaledBound = CGlobal::scaledBoundMs(boundMs);
    QElapsedTimer waited;
    waited.start();
    if (!CEventWait::until(scaledBound, [napi] { return napi->GetCurrentStatus().completed; })) {
        // A vCenter that does not answer must not hold up the poll or the reboots: the command is
        // cancelled, and its session still logged out on the way; or, where the caller takes
        // its late answer, left running.
        m_timedOut = true;
        // A wait the stop of this thread cut short says nothing about the vCenter.
        if (threadAskedToEnd())
            m_cutByStop.store(true);
        if (m_cutByStop.load())
            KYT_LOG_WARN(failureText(" - the stop cut the wait for its answer")
                         + QStringLiteral(" after %1 ms; the request is cancelled").arg(waited.elapsed()));
        else if (onBound == KeepRunningAtBound)
            KYT_LOG_ERROR(failureText(" - no answer")
                          + QStringLiteral(" within %1 ms; it is given up, and its answer still taken when it comes")
                                .arg(scaledBound));
        else
            KYT_LOG_ERROR(failureText(" - no answer")
                          + QStringLiteral(" within %1 ms; the request is cancelled").arg(scaledBound));
        if (onBound == CancelAtBound || m_cutByStop.load())
            (void)mp_napi->WaitCurrentOperationCompleted(0);
        return RC_VCENTER_QUERY_FAILED;
    }
    const int code = mp_napi->GetCurrentStatus().code;
    if (code != CE_SUCCESS && m_cutByStop.load()) {
        // The stop cut the call where it waited (connect, handshake or answer): what ended it
        // says nothing about the vCenter, so it is told as a wait the stop cut.
        m_timedOut = true;
        KYT_LOG_WARN(failureText(" - the stop cut the wait for its answer")
                     + QStringLiteral(" after %1 ms; the request is cancelled").arg(waited.elapsed()));
        return RC_VCENTER_QUERY_FAILED;
    }
    if (code == CE_NOT_TAKEN || code == CE_NAME_NOT_LOOKED_UP) {
        // vCenter took no connection within the client's limits (a connect or a TLS handshake
        // left unanswered), or its name was not looked up within the connect limit: as for a
        // wait past the bound, nothing of the request reached it, and the connection is not used
        // again. Its callers still see a connection failure. A resolver that does not answer is
        // told as such, not as vCenter's silence.
        m_timedOut = true;
        m_notTaken = true;
        m_nameNotLookedUp = code == CE_NAME_NOT_LOOKED_UP;
        if (m_notTakenToldByCaller && m_nameNotLookedUp)
            KYT_LOG_INFO(QStringLiteral("The name of vCenter %1 was not looked up for a call within the connect limit")
                             .arg(m_address));
        else if (m_notTakenToldByCaller)
            KYT_LOG_INFO(QStringLiteral("vCenter %1 took no connection for a call within the connect limit").arg(m_address));
        else if (m_nameNotLookedUp)
            KYT_LOG_ERROR(failureText(" - no connection: the name was not looked up within the connect limit")
                          + QStringLiteral("; nothing reached it"));
        else
            KYT_LOG_ERROR(failureText(" - no connection: vCenter took none within the connect limit"));
        return RC_VCENTER_CONNECTION_FAILED;
    }
    switch (code) {
    case CE_SUCCESS:
        return RC_OK;
    case CE_CONNECTION_FAILED:
        KYT_LOG_ERROR(failureText(" - Connection Error"));
        return RC_VCENTER_CONNECTION_FAILED;
    case CE_LOGIN_DENIED:
        KYT_LOG_ERROR(failureText(" - Invalid Credentails"));
        return RC_VCENTER_AUTHENTICATION_FAILED;
    case CE_SSL_PEER_UNVERIFIED:
        KYT_LOG_ERROR(failureText(" - Certificate refused: no trusted authority signed it, or it does not name the "
                                  "vCenter; trust its authority through the system store or KYTESXI_CA_FILE"));
        return RC_VCENTER_CERTIFICATE_UNTRUSTED;
    case CE_ANSWER_REFUSED:
        KYT_LOG_ERROR(failureText(" - Answer refused: it does not decode or lacks what the command needs"));
        return RC_VCENTER_ANSWER_REFUSED;
    default:
        KYT_LOG_ERROR(failureText(" - Generic Error"));
        KYT_LOG_INFO(QStringLiteral("Napi error code %1").arg(code));
        return RC_VCENTER_QUERY_FAILED;
    }
}

bool CVcenterRequest::leftCommandEnded() const
{
    return !mp_napi || mp_napi->HasCurrentOperationCompleted();
}

bool CVcenterRequest::leftCommandSucceeded()
{
    return mp_napi && mp_napi->HasCurrentOperationCompleted() && mp_napi->GetCurrentStatus().code == CE_SUCCESS;
}

void CVcenterRequest::close()
{
    if (!mp_napi)
        return;
    // Not connected: a failed command has ended the connection and its session already. Still
    // busy: a cancelled command has not ended yet, and deleting the connection cancels it.
    if (mp_napi->Close() == Napi::NAPI_NO_ERROR) {
        const int scaledBound = CGlobal::scaledBoundMs(kCloseBoundMs);
        Napi* const napi = mp_napi;
        QElapsedTimer waited;
        waited.start();
        if (!CEventWait::until(scaledBound, [napi] { return napi->GetCurrentStatus().completed; })) {
            if (CServiceStop::hasBegun() || threadAskedToEnd())
                KYT_LOG_WARN(QStringLiteral("The stop cut the wait for vCenter %1 to end the session after %2 ms; the "
                                            "logout is cut short")
                                 .arg(m_address)
                                 .arg(waited.elapsed()));
            else
                KYT_LOG_ERROR(QStringLiteral("vCenter %1 did not end the session within %2 ms; the logout is cut short")
                                  .arg(m_address)
                                  .arg(scaledBound));
            (void)mp_napi->WaitCurrentOperationCompleted(0);
        }
    }
    // The connection waits (bounded) for its worker to end, so nothing of it outlives the request.
    delete mp_napi;
    mp_napi = nullptr;
    KYT_LOG_INFO(QStringLiteral("Closed NAPI connection"));
}
